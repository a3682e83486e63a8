#pragma once
// MPEG audio frame headers (MPEG-1, MPEG-2 and MPEG-2.5, layers I to III):
// the four header bytes decoded, and the search for the first frame of a
// stream in a buffer.
#include <cstddef>
#include <cstdint>

namespace tw {

struct TMpegAudioHeader {
  int Version = 0;          // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
  int Layer = 0;            // 1 .. 3
  int BitRate = 0;          // bits per second
  int SampleRate = 0;       // Hz
  int Channels = 0;         // 1 (single channel) or 2
  bool Padding = false;
  bool Crc = false;
  int FrameBytes = 0;       // the whole frame, padding included
  int SamplesPerFrame = 0;  // per channel
};

// The header at p (n bytes from there); false for anything that is not one,
// free-format frames (no bit rate) included.
bool ParseMpegAudioHeader(const uint8_t* p, size_t n, TMpegAudioHeader* header);

// Offset of the first frame in the buffer whose header is followed, one
// frame on, by a header of the same version, layer and rate (or by the end of
// the buffer); -1 when there is none.
int64_t FindMpegAudioStart(const uint8_t* p, size_t n, TMpegAudioHeader* header);

}  // namespace tw
