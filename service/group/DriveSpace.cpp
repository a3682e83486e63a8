/*
 * Turns the block counts that statvfs reports for a folder's volume into bytes.
 */
#include "service/group/DriveSpace.h"

#include <sys/statvfs.h>

#include "core/Files.h"

namespace tw {

bool GetDriveSpace(const std::string& folder, uint64_t& TotalBytes, uint64_t& FreeBytes) {
  TotalBytes = 0;
  FreeBytes = 0;
  if (folder.empty() || !DirectoryExists(folder)) return false;
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return false;
  // POSIX counts blocks in f_frsize units, so f_bsize serves only when that is 0; 4096 × 1000
  // blocks gives 4096000 bytes.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  TotalBytes = unit * static_cast<uint64_t>(vfs.f_blocks);
  FreeBytes = unit * static_cast<uint64_t>(vfs.f_bavail);
  return true;
}

}  // namespace tw
