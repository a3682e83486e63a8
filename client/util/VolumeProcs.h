#pragma once
// The volume that holds a path: its root, serial number and size. The
// classic player builds its file-share machine id from them, and its
// extraction dialog shows the free space with them. Paths use "/"; a
// network name ("//server/share/...") keeps its server and share part.
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Text with "/" appended unless it is empty or ends with "/" or ":".
std::string IncludeTrailingBackslashEx(std::string_view Text);
// "" for an empty name. A network name: up to and including its fourth
// "/" (//srv/share/), or all of it. Any other name: the mount point of the
// file system that holds its fully expanded form (or would hold it, for a
// path that does not exist yet). Always with a trailing "/".
std::string GetVolumeRoot(const std::string& FileName);
// The serial number of that volume; 0 when it cannot be had.
uint32_t GetVolumeSerial(const std::string& FileName);
// Total and free bytes of that volume (free: what an unprivileged user may
// still use); both 0 when they cannot be had.
void GetVolumeSpace(const std::string& FileName, double& Total, double& Free);
// The sizes of a volume of Blocks blocks, FreeBlocks of them free, of
// BlockSize bytes each, as exact products of the 64-bit counts.
void VolumeSpaceFromCounts(uint64_t BlockSize, uint64_t Blocks, uint64_t FreeBlocks, double& Total, double& Free);

}  // namespace tw
