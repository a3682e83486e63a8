#pragma once
// The times of the PCM that one MP3 stream is made of. Its frames follow
// each other at the sample rate from the stream's start, except where the
// recorder lost audio: a sound device records nothing while it holds no
// buffer, so when the recorder falls behind by all its buffers (a machine
// starved for a quarter of a second), the frames of that moment are gone
// and the count of frames runs behind the clock from there on.
//
// Each block's stamp (the time the device handed it back) tells: it never
// comes before the block's last frame was recorded, and comes late by the
// time the device took to hand it back. Blocks handed back late come late
// for a while; after lost audio every block comes late by the audio lost.
// So the lowest lead of the stamps over the frame count is the measure:
// once every block of a whole window leads by more than a few milliseconds
// above the lowest lead seen, the audio before them was lost, and the
// frames from the last block that kept the lowest lead on are timed later
// by the rise. Times never step back, so a device whose clock runs fast is
// still timed by its frames.
#include <cstdint>
#include <vector>

namespace tw {

class TPcmTimeline {
 public:
  // window: how long all blocks must lead above the lowest lead before it
  // counts as lost audio; tolerance: how far above it they may lead without
  // (stamps are whole milliseconds, and a loaded machine hands buffers back
  // some milliseconds late). Both in 100-ns units.
  explicit TPcmTimeline(int64_t windowTicks = 10000000, int64_t toleranceTicks = 40000);

  // A new stream whose first frame was recorded at `start`, at `rate` frames per second.
  void Reset(int64_t start, uint32_t rate);
  // The next `frames` frames, in a block stamped `stamp`.
  void Add(uint64_t frames, int64_t stamp);

  uint64_t Frames() const { return fFrames; }
  // The time of the place `frame` frames after the stream's start, rounded
  // to whole 100-ns units. Never less at a later place.
  int64_t TimeAt(double frame) const;
  // How much later than their count the latest frames are timed: the audio
  // the stream has lost so far.
  int64_t Lost() const { return fShift; }

 private:
  struct Step {
    uint64_t frame;  // from this frame on
    int64_t shift;   // the frames are timed this much later than their count
  };
  int64_t CountTime(uint64_t frames) const;

  const int64_t fWindow, fTolerance;
  int64_t fStart = 0;
  uint32_t fRate = 0;
  uint64_t fFrames = 0;
  int64_t fShift = 0;
  bool fHaveFloor = false;
  int64_t fFloor = 0;     // the lowest lead seen, with the shift so far
  uint64_t fLastLow = 0;     // where the last block that kept near the lowest lead ended
  int64_t fHighLowest = 0;   // the lowest lead of the blocks since
  std::vector<Step> fSteps;
  int64_t fBaseShift = 0;  // of the frames before the first step kept
};

}  // namespace tw
