#include "client/util/VolumeProcs.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

#include "shared/util/DriveSpace.h"

namespace tw {

namespace fs = std::filesystem;

std::string IncludeTrailingBackslashEx(std::string_view Text) {
  std::string out(Text);
  if (!out.empty() && out.back() != '/' && out.back() != ':') out += '/';
  return out;
}

namespace {

// The nearest folder of an absolute, normal path that exists.
fs::path NearestExisting(fs::path p) {
  std::error_code ec;
  while (!p.empty() && p != p.root_path() && !fs::exists(p, ec)) p = p.parent_path();
  return p.empty() ? fs::path("/") : p;
}

// The mount point of the file system that holds an existing path: the
// highest folder above it on the same device.
fs::path MountPointOf(fs::path p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return p;
  const dev_t dev = st.st_dev;
  while (p != p.root_path()) {
    const fs::path parent = p.parent_path();
    struct stat ps {};
    if (::stat(parent.c_str(), &ps) != 0 || ps.st_dev != dev) break;
    p = parent;
  }
  return p;
}

}  // namespace

std::string GetVolumeRoot(const std::string& FileName) {
  if (FileName.empty()) return {};
  if (FileName.size() >= 2 && FileName[0] == '/' && FileName[1] == '/') {
    size_t at = 0;
    int slashes = 0;
    for (; at < FileName.size(); ++at)
      if (FileName[at] == '/' && ++slashes == 4) break;
    return IncludeTrailingBackslashEx(FileName.substr(0, at < FileName.size() ? at + 1 : at));
  }
  std::error_code ec;
  fs::path full = fs::absolute(fs::path(FileName), ec);
  if (ec) return {};
  full = full.lexically_normal();
  return IncludeTrailingBackslashEx(MountPointOf(NearestExisting(full)).string());
}

uint32_t GetVolumeSerial(const std::string& FileName) {
  const std::string root = GetVolumeRoot(FileName);
  if (root.empty() || root.rfind("//", 0) == 0) return 0;
  try {
    return GetVolumeSerialNumber(root);
  } catch (...) {
    // A volume whose serial cannot be read counts as one without a serial
    // (0), as a network path does.
    return 0;
  }
}

void VolumeSpaceFromCounts(uint64_t BlockSize, uint64_t Blocks, uint64_t FreeBlocks, double& Total, double& Free) {
  Total = static_cast<double>(static_cast<unsigned __int128>(BlockSize) * Blocks);
  Free = static_cast<double>(static_cast<unsigned __int128>(BlockSize) * FreeBlocks);
}

void GetVolumeSpace(const std::string& FileName, double& Total, double& Free) {
  Total = 0;
  Free = 0;
  const std::string root = GetVolumeRoot(FileName);
  if (root.empty() || root.rfind("//", 0) == 0) return;
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0) return;
  VolumeSpaceFromCounts(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize, vfs.f_blocks, vfs.f_bavail, Total, Free);
}

}  // namespace tw
