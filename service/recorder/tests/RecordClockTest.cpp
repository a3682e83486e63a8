// The time of a recorder's audio, from the readings of the two clocks at
// each callback: late callbacks, a sound card's drift, lost audio and steps
// of the wall clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "service/recorder/RecordClock.h"

namespace tw {
namespace {

constexpr uint32_t kRate = 48000, kFrames = 800;                // a sixtieth of a second
constexpr int64_t kBlock = 166666;                              // its audio, 100-ns units (rounded down)
constexpr int64_t kMono0 = 5000 * kTicksPerSecond;              // the monotonic clock at frame 0
constexpr FileTimeTicks kWall0 = 133000000000000000 - kMono0;  // the wall clock less the monotonic one
constexpr int64_t kUs = kTicksPerMs / 1000;

// Where block k's audio ended on the monotonic clock.
int64_t OnTime(int k) { return kMono0 + int64_t(k + 1) * kFrames * kTicksPerSecond / kRate; }

// Blocks fed to a clock: each block's callback late by lateUs (and the wall
// clock `offset` from the monotonic one), the run begun with the first `ahead`.
struct Feed {
  TRecordClock clock{kRate, kFrames};
  std::vector<TRecordClock::Stamp> stamps;

  void Begin(const std::vector<TClockReading>& readings, uint64_t lost = 0) {
    stamps.push_back(clock.BeginRun(lost, readings));
  }
  void Next(const TClockReading& r) { stamps.push_back(clock.Next(r)); }
  int Steps() const {
    int n = 0;
    for (const auto& s : stamps) n += s.Step != 0;
    return n;
  }
};

TClockReading At(int64_t mono, int64_t offset = kWall0) { return {mono + offset, mono}; }

// A run timed by its first blocks' callbacks: the earliest time they allow,
// however late some of them ran.
TEST(RecordClockTest, TheFirstBlocksOfARunAreTimedByTheBlocksAfterThem) {
  struct Row {
    const char* what;
    std::vector<int64_t> lateUs;  // how late each block's callback ran
    int64_t expectedLateUs;       // how late the run is timed
  } rows[] = {
      {"on time", {0, 0, 0, 0, 0}, 0},
      {"within a millisecond", {300, 900, 100, 700, 500, 950}, 100},
      // The first three came back together 53 ms late, then on time.
      {"a late start", {53000, 37300, 20600, 4000, 200, 600}, 200},
      // Late all through the window: as late as the least late of them.
      {"late throughout", {30000, 25000, 20000, 20400, 22000}, 20000},
      {"one block", {40000}, 40000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<TClockReading> readings;
    for (size_t k = 0; k < r.lateUs.size(); ++k) readings.push_back(At(OnTime(int(k)) + r.lateUs[k] * kUs));
    Feed f;
    f.Begin(readings);
    for (size_t k = 1; k < readings.size(); ++k) f.Next(readings[k]);
    for (size_t k = 0; k < f.stamps.size(); ++k) {
      // Whole milliseconds, never before the audio can have ended.
      const int64_t late = f.stamps[k].Time - kWall0 - OnTime(int(k)) - r.expectedLateUs * kUs;
      EXPECT_GE(late, 0) << k;
      EXPECT_LT(late, kTicksPerMs) << k;
      EXPECT_EQ(f.stamps[k].Time % kTicksPerMs, 0) << k;
    }
    EXPECT_EQ(f.Steps(), 0);
  }
}

// A callback that runs late later on (the machine was busy) moves no stamp:
// the blocks keep the time their frame count says.
TEST(RecordClockTest, ALateCallbackLeavesTheStampsOnTheirAudio) {
  Feed f;
  f.Begin({At(OnTime(0) + 200 * kUs)});
  for (int k = 1; k < 400; ++k) {
    // Blocks 100 to 110 come back together, 180 ms late for the first.
    const int64_t late = k >= 100 && k <= 110 ? (OnTime(110) - OnTime(k)) + 2000 * kUs : 300 * kUs;
    f.Next(At(OnTime(k) + late));
  }
  for (int k = 1; k < 400; ++k) {
    const int64_t step = f.stamps[k].Time - f.stamps[k - 1].Time;
    EXPECT_GE(step, kBlock - kTicksPerMs) << k;
    EXPECT_LE(step, kBlock + kTicksPerMs) << k;
  }
  EXPECT_EQ(f.Steps(), 0);
  EXPECT_LT(std::llabs(f.stamps[399].Time - kWall0 - OnTime(399) - 200 * kUs), kTicksPerMs);
}

// The wall clock steps while the monotonic clock runs on: a step of more
// than a frame's worth shows in the stamp of the block after it, which then
// follows the wall clock; a smaller one is followed a millisecond a block,
// and the stamps keep rising.
TEST(RecordClockTest, AStepOfTheWallClockIsFollowedFromTheBlockAfterIt) {
  struct Row {
    int64_t stepMs;
    bool told;
  } rows[] = {{200, true}, {1500, true}, {2000, true}, {3600000, true}, {-2000, true},
              {-3600000, true}, {60, true}, {30, false}, {-30, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stepMs);
    const int64_t by = r.stepMs * kTicksPerMs;
    Feed f;
    f.Begin({At(OnTime(0) + 300 * kUs)});
    for (int k = 1; k < 200; ++k) f.Next(At(OnTime(k) + 300 * kUs, kWall0 + (k >= 100 ? by : 0)));
    ASSERT_EQ(f.Steps(), r.told ? 1 : 0);
    const TRecordClock::Stamp& at = f.stamps[100];
    if (r.told) {
      EXPECT_EQ(at.Step, by);
      EXPECT_NEAR(double(at.Before - f.stamps[99].Time), double(kBlock), double(kTicksPerMs));
      EXPECT_NEAR(double(at.Time - at.Before), double(by), double(kTicksPerMs));
    }
    for (int k = 1; k < 200; ++k) {
      if (r.told && k == 100) continue;
      const int64_t step = f.stamps[k].Time - f.stamps[k - 1].Time;
      EXPECT_GT(step, kBlock - 3 * kTicksPerMs) << k;
      EXPECT_LT(step, kBlock + 3 * kTicksPerMs) << k;
    }
    // From a few blocks after the step on, the stamps read the new wall clock.
    for (int k = 140; k < 200; ++k)
      EXPECT_LT(std::llabs(f.stamps[k].Time - (kWall0 + by) - OnTime(k) - 300 * kUs), kTicksPerMs) << k;
  }
}

// A sound card's clock drifts against the monotonic clock (by 200 ppm
// here, more than any card): the stamps follow the callbacks, slow or fast,
// a millisecond at a time at the most.
TEST(RecordClockTest, TheDriftOfTheSoundCardIsFollowed) {
  for (double ppm : {200.0, -200.0}) {
    SCOPED_TRACE(ppm);
    // The card records frames at rate × (1 + ppm): its callbacks come earlier
    // (fast) or later (slow) than the nominal count says.
    auto callback = [&](int k) {
      const double nominal = double(OnTime(k) - kMono0);
      return kMono0 + int64_t(nominal / (1 + ppm * 1e-6)) + 300 * kUs;
    };
    Feed f;
    f.Begin({At(callback(0))});
    const int blocks = 60 * 120;  // two minutes
    for (int k = 1; k < blocks; ++k) f.Next(At(callback(k)));
    for (int k = 1; k < blocks; ++k) {
      const int64_t step = f.stamps[k].Time - f.stamps[k - 1].Time;
      EXPECT_GE(step, kBlock - 2 * kTicksPerMs) << k;
      EXPECT_LE(step, kBlock + 2 * kTicksPerMs) << k;
    }
    // After two minutes (24 ms of drift) still within the drift of a window
    // (2 ms at this rate) and the tolerance of the callbacks.
    for (int k = blocks - 600; k < blocks; ++k) {
      const int64_t lead = (kWall0 + callback(k)) - f.stamps[k].Time;
      EXPECT_GT(lead, -2 * kTicksPerMs) << k;
      EXPECT_LT(lead, 5 * kTicksPerMs) << k;
    }
    EXPECT_EQ(f.Steps(), 0);
  }
}

// Audio lost: counted by the device, the run after it begins where its
// audio does; not counted, every callback after it is late by it, and after
// half a second the stamps take it in and tell it.
TEST(RecordClockTest, LostAudioShowsInTheStamps) {
  {
    Feed f;
    f.Begin({At(OnTime(0) + 300 * kUs)});
    for (int k = 1; k < 60; ++k) f.Next(At(OnTime(k) + 300 * kUs));
    // 12000 frames (250 ms) lost before block 75 (blocks 60 to 74).
    std::vector<TClockReading> run;
    for (int k = 75; k < 105; ++k) run.push_back(At(OnTime(k) + 300 * kUs));
    f.Begin(run, 15 * kFrames);
    EXPECT_NEAR(double(f.stamps.back().Time - f.stamps[59].Time), double(16 * kBlock), double(kTicksPerMs));
  }
  {
    Feed f;
    f.Begin({At(OnTime(0) + 300 * kUs)});
    // From block 60 on, 300 ms later than the frames count (they were not counted).
    for (int k = 1; k < 150; ++k) f.Next(At(OnTime(k) + 300 * kUs + (k >= 60 ? 3000 * kTicksPerMs / 10 : 0)));
    int64_t lost = 0;
    for (const auto& s : f.stamps) lost += s.Lost;
    EXPECT_NEAR(double(lost), double(300 * kTicksPerMs), double(kTicksPerMs));
    EXPECT_LT(std::llabs(f.stamps[149].Time - kWall0 - OnTime(149) - 300 * kTicksPerMs - 300 * kUs), kTicksPerMs);
    EXPECT_EQ(f.Steps(), 0);
  }
}

}  // namespace
}  // namespace tw
