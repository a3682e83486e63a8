/*
 * Asks statvfs for the size of the volume behind a folder and for its id, which becomes a 32-bit
 * serial. GetVolumeSerialNumber picks the folder to ask about and gathers the raw ids;
 * VolumeSerialFromIds turns them into the number without touching the file system. Nothing is kept
 * between calls.
 */
#include "shared/util/DriveSpace.h"

#include <sys/statvfs.h>

#include <cctype>

#include "core/Files.h"

namespace tw {

bool GetDriveSpace(const std::string& folder, uint64_t& TotalBytes, uint64_t& FreeBytes) {
  TotalBytes = 0;
  FreeBytes = 0;
  if (folder.empty() || !DirectoryExists(folder)) return false;
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return false;
  // statvfs counts blocks in f_frsize units; f_bsize stands in only when that is 0.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  TotalBytes = unit * static_cast<uint64_t>(vfs.f_blocks);
  FreeBytes = unit * static_cast<uint64_t>(vfs.f_bavail);
  return true;
}

uint32_t VolumeSerialFromIds(uint64_t fileSystemId, std::string_view machineId) {
  // Id 0x0000000100000002 folds to 3.
  if (fileSystemId != 0) return static_cast<uint32_t>(fileSystemId ^ (fileSystemId >> 32));
  uint32_t serial = 0;
  int digits = 0;
  for (char c : machineId) {
    if (digits == 8) break;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // Leading white space is skipped, but any other non-hex character before the eighth digit
      // ends the scan and gives 0.
      if (std::isspace(static_cast<unsigned char>(c)) && digits == 0) continue;
      break;
    }
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    serial = serial << 4 | static_cast<uint32_t>(v);
    ++digits;
  }
  return digits == 8 ? serial : 0;
}

uint32_t GetVolumeSerialNumber(const std::string& path) {
  if (path.empty() || path[0] != '/') throw EArgumentError("The path \"" + path + "\" names no volume!");
  // The volume of a path that does not exist yet is the one of its nearest existing folder.
  std::string folder = ExcludeTrailingSlash(path);
  while (!folder.empty() && !DirectoryExists(folder)) folder = ExtractFileDir(folder);
  if (folder.empty()) folder = "/";
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  std::string machineId;
  // Read only when needed, since a nonzero id makes the text irrelevant.
  if (vfs.f_fsid == 0) machineId = ReadWholeFile("/etc/machine-id").value_or("");
  return VolumeSerialFromIds(static_cast<uint64_t>(vfs.f_fsid), machineId);
}

}  // namespace tw
