#pragma once
// The play time of an MP3 stream as it is written: the frame headers of the
// bytes appended so far tell how many samples the frames before the
// stream's end play. The end may lie inside a frame (the encoder hands out
// frames in pieces); its samples then count in proportion to its bytes, so
// the time of a place in the stream follows its bytes, as the clip cuts do.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tw {

class TMp3StreamTime {
 public:
  // A new stream: nothing written.
  void Reset();
  // count more bytes of the stream.
  void Add(const uint8_t* data, size_t count);

  uint64_t Bytes() const { return fTotal; }
  // False once the bytes were no MPEG audio where a frame had to begin;
  // the times then mean nothing.
  bool Known() const { return !fBroken && fRate > 0; }
  // Sample rate of the stream's frames (0 before the first header).
  int SampleRate() const { return fRate; }
  // Samples played by the bytes so far, in proportion inside the last frame.
  double SamplesAtEnd() const;
  // The same in 100-ns units; 0 while not Known().
  int64_t TicksAtEnd() const;
  // The place in the stream's bytes where sample `sample` (counted from the
  // stream's first) begins, in proportion inside its frame, as the clip cuts
  // are timed; none while the frame that holds it has not begun (or is no
  // longer among the latest frames).
  std::optional<uint64_t> ByteOfSample(double sample) const;

 private:
  uint64_t fTotal = 0;
  uint64_t fNextHeader = 0;  // where the next frame begins
  uint8_t fHead[4] = {};
  int fHeadHave = 0;          // bytes of the next header seen so far
  bool fBroken = false;
  int fRate = 0;
  uint64_t fSamplesBefore = 0;  // of the frames before the current one
  uint64_t fFrameStart = 0;
  uint32_t fFrameLength = 0;    // 0 before the first frame
  uint32_t fFrameSamples = 0;
  // The latest frames: where each begins, its length and the samples before it.
  struct Frame {
    uint64_t Start = 0;
    uint32_t Length = 0;
    uint64_t SamplesBefore = 0;
    uint32_t Samples = 0;
  };
  std::deque<Frame> fRecent;
};

}  // namespace tw
