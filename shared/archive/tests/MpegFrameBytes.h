#pragma once
// MPEG audio frames for clip files in tests: valid headers, silent payload.
#include <cstdint>
#include <string>

#include "shared/archive/MpegFrames.h"

namespace tw::archive_test {

// n frames of MPEG-1 layer III; b2 is the header's third byte (0x90: 128
// kbit/s at 44.1 kHz, 417 bytes a frame; 0x54: 64 kbit/s at 48 kHz).
inline std::string MpegFrames(int n, uint8_t b2 = 0x90) {
  const uint8_t header[4] = {0xFF, 0xFB, b2, 0x00};
  const uint32_t length = DecodeMpegFrameHeader(header)->Length;
  std::string frame(length, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>(header[i]);
  std::string out;
  for (int i = 0; i < n; ++i) out += frame;
  return out;
}

}  // namespace tw::archive_test
