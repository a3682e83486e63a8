// The time of a recorder's audio, from the readings of the two clocks at
// each callback: late callbacks, a sound card's drift, lost audio and steps
// of the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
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

// Blocks fed to a clock as the recorder feeds it: each block with the
// readings of the blocks after it that a departure of the wall clock needs
// (those that have come: all of them here).
struct Feed {
  TRecordClock clock{kRate, kFrames};
  std::vector<TRecordClock::Stamp> stamps;

  void Begin(const std::vector<TClockReading>& readings, uint64_t lost = 0) {
    stamps.push_back(clock.BeginRun(lost, readings));
  }
  void Next(const TClockReading& r) { stamps.push_back(clock.Next(r)); }
  // The blocks of a run after its first, each with the readings after it.
  void Run(const std::vector<TClockReading>& readings, size_t from = 1) {
    for (size_t k = from; k < readings.size(); ++k) {
      const size_t to = std::min(readings.size(), k + 1 + 6);
      stamps.push_back(clock.Next(readings[k], std::vector<TClockReading>(readings.begin() + k + 1,
                                                                          readings.begin() + to)));
    }
  }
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

// The wall clock moves while the monotonic clock runs on: a step (50 ms or
// more, to the millisecond) shows in the stamp of the first block that reads
// it, which then follows the wall clock; a smaller move is followed there
// as well, without a word, a move back by stamps that fall by it.
TEST(RecordClockTest, AMoveOfTheWallClockIsFollowedFromTheFirstBlockThatReadsIt) {
  struct Row {
    int64_t stepUs;
    bool told;
  } rows[] = {{200000, true},  {1500000, true}, {2000000, true}, {3600000000, true}, {-2000000, true},
              {-3600000000, true}, {60000, true}, {50000, true},  {-50000, true},     {49600, true},
              {49400, false},  {30000, false},  {1500, false},   {-30000, false},    {-49400, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stepUs);
    const int64_t by = r.stepUs * kUs;
    std::vector<TClockReading> readings;
    for (int k = 0; k < 200; ++k) readings.push_back(At(OnTime(k) + 300 * kUs, kWall0 + (k >= 100 ? by : 0)));
    Feed f;
    f.Begin({readings[0]});
    f.Run(readings);
    ASSERT_EQ(f.Steps(), r.told ? 1 : 0);
    const TRecordClock::Stamp& at = f.stamps[100];
    if (r.told) {
      EXPECT_EQ(at.Step, by);
      EXPECT_NEAR(double(at.Before - f.stamps[99].Time), double(kBlock), double(kTicksPerMs));
      EXPECT_NEAR(double(at.Time - at.Before), double(by), double(kTicksPerMs));
    }
    // The block that reads it is on the new wall clock.
    for (int k = 1; k < 200; ++k) {
      const int64_t onClock = (kWall0 + (k >= 100 ? by : 0)) + OnTime(k) + 300 * kUs;
      EXPECT_LT(std::llabs(f.stamps[k].Time - onClock), kTicksPerMs) << k;
      if (r.told && k == 100) continue;
      const int64_t step = f.stamps[k].Time - f.stamps[k - 1].Time;
      if (k == 100) {
        EXPECT_NEAR(double(step), double(kBlock + by), double(kTicksPerMs)) << k;
      } else {
        EXPECT_GT(step, kBlock - 2 * kTicksPerMs) << k;
        EXPECT_LT(step, kBlock + 2 * kTicksPerMs) << k;
      }
    }
  }
}

// A reading whose wall clock departs from the stamps and that the readings
// after it do not confirm is passed over: one block's clocks read apart.
TEST(RecordClockTest, ADepartureTheNextReadingsDoNotShowIsPassedOver) {
  for (int64_t offMs : {60, -60, 30, -3600000}) {
    SCOPED_TRACE(offMs);
    std::vector<TClockReading> readings;
    for (int k = 0; k < 200; ++k) readings.push_back(At(OnTime(k) + 300 * kUs, kWall0 + (k == 100 ? offMs * kTicksPerMs : 0)));
    Feed f;
    f.Begin({readings[0]});
    f.Run(readings);
    EXPECT_EQ(f.Steps(), 0);
    for (int k = 1; k < 200; ++k)
      EXPECT_LT(std::llabs(f.stamps[k].Time - kWall0 - OnTime(k) - 300 * kUs), kTicksPerMs) << k;
  }
}

// A clock the test holds between its reads, as a loaded machine holds the
// recorder's thread: sometimes once, sometimes on every try, for up to 80 ms.
class HeldClock final : public Clock {
 public:
  FileTimeTicks NowTicks() override { return kWall0 + Read(); }
  int64_t MonotonicTicks() override { return Read(); }
  uint32_t TickMs() override { return 0; }
  void SleepMs(uint32_t) override {}
  // The next reading: its callback comes at `at` on the monotonic clock.
  void NextReading(int64_t at, uint32_t seed) {
    fNow = at;
    fSeed = seed;
    fHoldEvery = seed % 3 == 0;  // a third of the readings: every read is held
    fHoldOnce = seed % 3 == 1;
  }

 private:
  int64_t Read() {
    const int64_t now = fNow;
    fSeed = fSeed * 1103515245u + 12345u;
    if (fHoldEvery || std::exchange(fHoldOnce, false)) fNow += int64_t(fSeed % 800) * 1000;  // 0 to 80 ms
    return now;
  }
  int64_t fNow = 0;
  uint32_t fSeed = 1;
  bool fHoldEvery = false, fHoldOnce = false;
};

// The two clocks of one reading may be read apart, however often and long
// the thread is held: no reading is taken for a step.
TEST(RecordClockTest, ClocksReadApartByAThreadSwitchAreNeverAStep) {
  HeldClock clock;
  std::vector<TClockReading> readings;
  uint32_t seed = 7;
  for (int k = 0; k < 100000; ++k) {
    seed = seed * 69069u + 1u;
    clock.NextReading(OnTime(k) + 300 * kUs, seed >> 8);
    readings.push_back(ReadClocks(clock));
  }
  size_t split = 0;
  for (const TClockReading& r : readings) split += r.Split;
  EXPECT_GT(split, 20000u);  // the seam held every read of a third of them
  Feed f;
  f.Begin(std::vector<TClockReading>(readings.begin(), readings.begin() + 30));
  f.Run(readings);
  EXPECT_EQ(f.Steps(), 0);
  for (int k = 1; k < 100000; ++k) {
    const int64_t step = f.stamps[k].Time - f.stamps[k - 1].Time;
    ASSERT_GT(step, kBlock - 2 * kTicksPerMs) << k;
    ASSERT_LT(step, kBlock + 2 * kTicksPerMs) << k;
  }
}

// A block the device itself times (its last frame's time) is timed by it,
// however late its callback ran.
TEST(RecordClockTest, TheDevicesOwnTimeOfABlockTimesItHoweverLateTheCallback) {
  Feed f;
  std::vector<TClockReading> readings;
  for (int k = 0; k < 600; ++k) {
    // Late by 5 to 40 ms, all through.
    const int64_t late = (5 + (k * 13) % 36) * kTicksPerMs;
    readings.push_back(AtCapture(At(OnTime(k) + late), OnTime(k)));
  }
  f.Begin(std::vector<TClockReading>(readings.begin(), readings.begin() + 30));
  f.Run(readings);
  for (int k = 0; k < 600; ++k) {
    const int64_t off = f.stamps[k].Time - kWall0 - OnTime(k);
    EXPECT_GE(off, 0) << k;
    EXPECT_LT(off, kTicksPerMs) << k;
  }
  EXPECT_EQ(f.Steps(), 0);
}

// A sound card's clock drifts against the monotonic clock (by 200 ppm
// here, more than any card): the stamps follow the callbacks, slow or fast,
// a millisecond at a time at the most; where the device times its blocks,
// within a millisecond or two all through.
TEST(RecordClockTest, TheDriftOfTheSoundCardIsFollowed) {
  struct Row {
    double ppm;
    bool captured;    // the device times its blocks
    int64_t lowUs, highUs;  // how far the audio's time may lie after its stamps
  } rows[] = {{200, false, -2000, 5000}, {-200, false, -2000, 5000}, {500, true, -1000, 2000}, {-500, true, -1000, 2000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ppm);
    SCOPED_TRACE(r.captured);
    // The card records frames at rate × (1 + ppm): its blocks end earlier
    // (fast) or later (slow) than the nominal count says.
    auto ended = [&](int k) {
      const double nominal = double(OnTime(k) - kMono0);
      return kMono0 + int64_t(nominal / (1 + r.ppm * 1e-6));
    };
    auto reading = [&](int k) {
      const int64_t callback = ended(k) + (r.captured ? (k * 7 % 20) * kTicksPerMs : 300 * kUs);
      return r.captured ? AtCapture(At(callback), ended(k)) : At(callback);
    };
    Feed f;
    f.Begin({reading(0)});
    const int blocks = 60 * 120;  // two minutes
    for (int k = 1; k < blocks; ++k) f.Next(reading(k));
    for (int k = 1; k < blocks; ++k) {
      const int64_t step = f.stamps[k].Time - f.stamps[k - 1].Time;
      EXPECT_GE(step, kBlock - 2 * kTicksPerMs) << k;
      EXPECT_LE(step, kBlock + 2 * kTicksPerMs) << k;
    }
    // After two minutes (24 or 60 ms of drift) still within the drift of a
    // window (2 ms at 200 ppm, less with the device's own times) and the
    // tolerance of the callbacks.
    for (int k = r.captured ? 600 : blocks - 600; k < blocks; ++k) {
      const int64_t lead = (kWall0 + ended(k) + (r.captured ? 0 : 300 * kUs)) - f.stamps[k].Time;
      EXPECT_GT(lead, r.lowUs * kUs) << k;
      EXPECT_LT(lead, r.highUs * kUs) << k;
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
