#pragma once
// The status records of a channel group module.
#include "service/group/LoggerModStatus.h"
