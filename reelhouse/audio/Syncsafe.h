#pragma once
// The sync-safe integers of ID3v2 tags: four bytes of seven bits each, the
// first byte the most significant.
#include <cstdint>

namespace tw {

inline constexpr int kSyncSafeBitsPerByte = 7;

// The value of the four bytes in stored order (the first byte in the high
// byte of the argument); at most 2^28 - 1.
inline constexpr uint32_t SyncSafeToInteger(uint32_t value) {
  uint32_t result = 0;
  for (int shift = 24; shift >= 0; shift -= 8)
    result = (result << kSyncSafeBitsPerByte) | ((value >> shift) & ((1u << kSyncSafeBitsPerByte) - 1));
  return result;
}

}  // namespace tw
