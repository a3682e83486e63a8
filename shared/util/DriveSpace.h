#pragma once
// The volume that holds a folder: its size, its free space and its serial
// number. The logger checks its data tree with them; the clients build the
// machine id they show the file-share server from them.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tw {

// Both counts are first set to 0. When the folder exists and the volume's
// geometry can be read: TotalBytes = the volume's size, FreeBytes = what an
// unprivileged user may still use; true. Otherwise false and both stay 0.
bool GetDriveSpace(const std::string& folder, uint64_t& TotalBytes, uint64_t& FreeBytes);

// Same signature; lets callers and tests stand in another volume.
using TGetDriveSpaceProc = std::function<bool(const std::string& folder, uint64_t& TotalBytes, uint64_t& FreeBytes)>;

// A path that names no volume (empty, or not absolute).
class EArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The serial number of the volume that holds path (the nearest folder of it
// that exists): the file system id the volume reports, folded to 32 bits;
// for a volume that reports none, the machine's id (/etc/machine-id). 0 when
// neither can be had. Raises EArgumentError for an empty or relative path.
uint32_t GetVolumeSerialNumber(const std::string& path);

// The serial of a file system id and the text of a machine id: the id's two
// 32-bit halves combined by exclusive or; for id 0 the first eight
// hexadecimal digits of machineId; 0 when both give nothing.
uint32_t VolumeSerialFromIds(uint64_t fileSystemId, std::string_view machineId);

}  // namespace tw
