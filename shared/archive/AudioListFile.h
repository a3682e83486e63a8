#pragma once
// The file stream an archive index database is read and written through:
// a file descriptor with a current position, all transfers done with
// pread/pwrite so that several streams (and threads) may share one file.
#include "core/BlockFile.h"

namespace tw {

using AudioListFile = TBlockFile;

}  // namespace tw
