#pragma once
// The time of a recorder's audio. A block's audio ends at the time its frame
// count since the run began says, anchored to the clock at the run's start:
// the device's callback comes after that (a loaded machine runs it late), so
// the anchor is the earliest time the callbacks of the run's first blocks
// allow, and a late callback later on moves no stamp.
//
// Two clocks are read at each callback. The monotonic clock never steps: the
// audio's frame count is measured against it, and a sound card's clock that
// drifts against it (tens of ppm) is followed, a millisecond at a time, where
// a whole window of callbacks lead the count or one comes before it. The wall
// clock gives the stamps their UTC time: its distance from the monotonic
// clock changes only when it steps (NTP sets a clock that was off, an
// operator corrects it). A change of more than a frame's worth is a step:
// the stamps follow the wall clock from that block on, and the stamp tells
// it. A smaller one is followed a millisecond a block, so the stamps of a run
// never fall but for a step back.
#include <cstdint>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {

// What the two clocks read when the device handed a block back.
struct TClockReading {
  FileTimeTicks Wall = 0;
  int64_t Mono = 0;
};
// Both clocks of GetClock(), read together (again when a thread switch came
// between the reads).
TClockReading ReadClocks();

// A departure of the wall clock from the audio's time of more than this is a step.
constexpr int64_t kClockStepTicks = 50 * kTicksPerMs;

class TRecordClock {
 public:
  TRecordClock(uint32_t sampleRate, uint32_t blockFrames);

  // The time of one block: the UTC time its audio ends, in whole
  // milliseconds. Where the wall clock stepped just before the block, Step
  // is by how much (negative back) and Before the time the block would have
  // had without it. Lost is audio the device lost without counting it, found
  // because every callback came later than the count by it: it lies just
  // before this block.
  struct Stamp {
    FileTimeTicks Time = 0;
    int64_t Step = 0;
    FileTimeTicks Before = 0;
    int64_t Lost = 0;
  };

  // The first block of a run, after lostFrames the device did not record
  // (none for the first run of the recording): readings holds its own
  // callback's reading and those of the blocks after it in the run.
  Stamp BeginRun(uint64_t lostFrames, const std::vector<TClockReading>& readings);
  // The next block of the run.
  Stamp Next(const TClockReading& reading);

  bool Running() const { return fRunning; }
  // The stamp given last (0 before the first).
  FileTimeTicks LastStamp() const { return fLast; }
  // The audio of one block.
  FileTimeTicks BlockTicks() const { return CountTicks(fBlockFrames); }
  FileTimeTicks FramesTicks(uint64_t frames) const { return CountTicks(frames); }

 private:
  int64_t CountTicks(uint64_t frames) const;
  // The stamp of the block that ends the frames counted so far, with the
  // step (if any) taken from reading.
  Stamp Make(const TClockReading& reading);

  uint32_t fRate;
  uint32_t fBlockFrames;
  bool fRunning = false;
  uint64_t fFrames = 0;   // frames since the recording began, to the end of the last block
  int64_t fAnchor = 0;    // the monotonic time of the recording's frame 0
  int64_t fOffset = 0;    // the wall clock less the monotonic clock, as the stamps follow it
  FileTimeTicks fLast = 0;
  int64_t fAhead = 0;     // still to add to the anchor, a millisecond a block
  // The lowest lead of the callbacks over the frame count in the windows running now.
  int64_t fLongLow = 0, fShortLow = 0, fLastShortLow = 0;
  uint64_t fLongFrom = 0, fShortFrom = 0;
};

}  // namespace tw
