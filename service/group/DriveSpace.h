#pragma once
// Size and free space of the volume that holds a folder.
#include <cstdint>
#include <functional>
#include <string>

namespace tw {

// Both counts are first set to 0. When the folder exists and the volume's
// geometry can be read: TotalBytes = the volume's size, FreeBytes = what an
// unprivileged user may still use; true. Otherwise false and both stay 0.
bool GetDriveSpace(const std::string& folder, uint64_t& TotalBytes, uint64_t& FreeBytes);

// Same signature; lets callers and tests stand in another volume.
using TGetDriveSpaceProc = std::function<bool(const std::string& folder, uint64_t& TotalBytes, uint64_t& FreeBytes)>;

}  // namespace tw
