#pragma once
// MPEG audio frames as they lie in a clip file: the 4-byte frame header and a
// walk over the frames from the start of a file, which tells how many bytes
// the whole frames take and how long they play. The archiver writes its clips
// as a plain run of frames, so a clip that was cut off (the service was
// killed, the disk was full) ends in at most one broken frame.
#include <cstdint>
#include <optional>
#include <string>

namespace tw {

struct TMpegFrameHeader {
  int Version = 0;        // 1 = MPEG-1, 2 = MPEG-2, 25 = MPEG-2.5
  int Layer = 0;          // 1, 2 or 3
  int BitRateKbps = 0;
  int SampleRate = 0;     // Hz
  int Samples = 0;        // sample frames the frame holds
  uint32_t Length = 0;    // bytes, header included
  bool Padding = false;
};

// The frame header in the 4 bytes at p; none when they are not one (no
// sync, a reserved version, layer, bit rate or sample rate, or the free
// bit rate, whose frames have no length of their own).
std::optional<TMpegFrameHeader> DecodeMpegFrameHeader(const uint8_t* p);

struct TMpegFrameWalk {
  uint64_t Frames = 0;
  uint64_t WholeBytes = 0;   // bytes from the start up to the end of the last whole frame
  uint64_t Samples = 0;
  int SampleRate = 0;        // of the first frame; 0 without frames
  // Play time of the whole frames in milliseconds, rounded down.
  int64_t Milliseconds() const { return SampleRate > 0 ? static_cast<int64_t>(Samples * 1000 / SampleRate) : 0; }
};

// Walks the frames of the file from its first byte while each frame is whole
// and of the first frame's version, layer and sample rate. A file that cannot
// be read gives an empty walk (and false).
bool WalkMpegFrames(const std::string& fileName, TMpegFrameWalk& walk);

}  // namespace tw
