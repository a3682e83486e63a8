#pragma once
// The time of a recorder's audio. A block's audio ends at the time its frame
// count since the run began says, anchored to the clock at the run's start.
// Where the device tells when a block's last frame was recorded, that is
// the block's time on the monotonic clock; else it is the device's callback,
// which comes after it (a loaded machine runs it late): the anchor is then
// the earliest time the callbacks of the run's first blocks allow, and a late
// callback later on moves no stamp.
//
// Two clocks are read at each callback. The monotonic clock never steps: the
// audio's frame count is measured against it, and a sound card's clock that
// drifts against it is followed, a millisecond at a time, where a whole
// window of blocks lead the count or one comes before it. The wall clock
// gives the stamps their UTC time: its distance from the monotonic clock is
// followed as it moves. A change that the readings of the blocks after it
// confirm is followed from the block that shows it; one that they do not
// (the two clocks read apart because a thread switch came between the
// reads) is passed over. A change of kClockStepTicks or more is a step, and
// the stamp tells it. A stamp falls only where the clock was set back: by a
// step, or by a smaller change, which the stamps follow at once as well.
#include <cstdint>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {

// What the two clocks read when the device handed a block back.
struct TClockReading {
  FileTimeTicks Wall = 0;
  int64_t Mono = 0;
  // The two clocks could not be read together (a thread switch came between
  // the reads every time): the wall clock's distance from the monotonic one
  // is not known from this reading.
  bool Split = false;
  // Mono is the device's own time of the block's last frame, not the callback's.
  bool Captured = false;
};
// Both clocks of `clock` (the shared one by default), read together: again
// when a thread switch came between the reads, and marked Split when it
// came every time.
TClockReading ReadClocks();
TClockReading ReadClocks(Clock& clock);
// The reading as of the moment the device recorded the block's last frame
// (capturedAt on the monotonic clock, 0 when the device cannot tell).
TClockReading AtCapture(const TClockReading& reading, int64_t capturedAt);

class TRecordClock {
 public:
  TRecordClock(uint32_t sampleRate, uint32_t blockFrames);

  // The readings of the blocks after a block that a change of the wall
  // clock needs before the block can be stamped.
  static constexpr size_t kConfirmingReadings = 2;

  // The time of one block: the UTC time its audio ends, in whole
  // milliseconds. Where the wall clock stepped just before the block, Step
  // is by how much (negative back) and Before the time the block would have
  // had without it. Lost is audio the device lost without counting it, found
  // because every block came later than the count by it: it lies just
  // before this block.
  struct Stamp {
    FileTimeTicks Time = 0;
    int64_t Step = 0;
    FileTimeTicks Before = 0;
    int64_t Lost = 0;
  };

  // The first block of a run, after lostFrames the device did not record
  // (none for the first run of the recording): readings holds its own
  // reading and those of the blocks after it in the run.
  Stamp BeginRun(uint64_t lostFrames, const std::vector<TClockReading>& readings);
  // The next block of the run; following holds the readings of the blocks
  // after it that have come (needed where Unconfirmed says so).
  Stamp Next(const TClockReading& reading, const std::vector<TClockReading>& following = {});
  // True when the wall clock of this reading (of the next block) departs from
  // the stamps' so far: the readings after it tell whether it moved.
  bool Unconfirmed(const TClockReading& reading) const;

  bool Running() const { return fRunning; }
  // The stamp given last (0 before the first).
  FileTimeTicks LastStamp() const { return fLast; }
  // The audio of one block.
  FileTimeTicks BlockTicks() const { return CountTicks(fBlockFrames); }
  FileTimeTicks FramesTicks(uint64_t frames) const { return CountTicks(frames); }

 private:
  int64_t CountTicks(uint64_t frames) const;
  int64_t Departure(const TClockReading& reading) const;
  // The departure of the wall clock this reading shows that the readings
  // after it confirm (0 when none, or when they do not).
  int64_t ConfirmedDeparture(const TClockReading& reading, const std::vector<TClockReading>& following) const;
  // The stamp of the block that ends the frames counted so far, with the
  // wall clock followed by `departure`.
  Stamp Make(int64_t departure);
  // Follows the device's clock by the lead of a block's reading over the count.
  int64_t FollowLead(const TClockReading& reading);

  uint32_t fRate;
  uint32_t fBlockFrames;
  bool fRunning = false;
  uint64_t fFrames = 0;   // frames since the recording began, to the end of the last block
  int64_t fAnchor = 0;    // the monotonic time of the recording's frame 0
  int64_t fOffset = 0;    // the wall clock less the monotonic clock, as the stamps follow it
  FileTimeTicks fLast = 0;
  int64_t fAhead = 0;     // still to add to the anchor, a millisecond a block
  // The lowest lead of the blocks over the frame count in the windows running now.
  int64_t fLongLow = 0, fShortLow = 0, fLastShortLow = 0;
  uint64_t fLongFrom = 0, fShortFrom = 0;
  bool fCaptured = false;  // the readings of the run are the device's own times
};

}  // namespace tw
