#pragma once
#include "shared/core/DataStream.h"
