#pragma once
// MPEG audio frames as they lie in a clip file: a walk over the frames of a
// file, which tells how many bytes the whole frames take and how long they
// play. The archiver writes the clips of a session as
// one stream cut into files, so a clip may begin with the tail of a frame
// whose head ends the clip before it; a clip that was cut off (the service
// was killed, the disk was full) ends in at most one broken frame.
#include <cstdint>
#include <string>

namespace tw {

struct TMpegFrameWalk {
  uint64_t Frames = 0;
  uint64_t FirstFrame = 0;   // offset of the first whole frame
  uint64_t WholeBytes = 0;   // bytes from the start up to the end of the last whole frame
  uint64_t Samples = 0;
  int SampleRate = 0;        // of the first frame; 0 without frames
  // Play time of the whole frames in milliseconds, rounded down.
  int64_t Milliseconds() const { return SampleRate > 0 ? static_cast<int64_t>(Samples * 1000 / SampleRate) : 0; }
};

// Walks the frames of the file from its first frame (within the first 4 KiB:
// a header followed by another of the same version, layer and sample rate, or
// by the end of the file) while each frame is whole and of that kind. A file
// that cannot be read gives an empty walk (and false).
bool WalkMpegFrames(const std::string& fileName, TMpegFrameWalk& walk);

}  // namespace tw
