#include "service/archiver/PcmTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {
namespace pcm_timeline_test {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kBlock = kRate / 60;  // frames of one block
constexpr int64_t kStart = 133000000000000000;

// The end of block k (its frames counted from the stream's start) by the
// frame count alone.
int64_t CountEnd(int64_t k) { return kStart + (k + 1) * kTicksPerSecond / 60; }

// Feeds `blocks` blocks; stamp(k) gives how much later than its count block
// k is stamped (the audio lost before it and how late it was handed back).
// Stamps are whole milliseconds, as the recorder takes them.
void Feed(TPcmTimeline& t, int64_t blocks, const std::function<int64_t(int64_t)>& late) {
  for (int64_t k = 0; k < blocks; ++k) {
    const int64_t stamp = CountEnd(k) + late(k);
    t.Add(kBlock, stamp - stamp % kTicksPerMs);
  }
}

// A machine that hands each buffer back up to 1.5 ms late, varying.
int64_t Jitter(int64_t k) { return (k * 7 % 16) * kTicksPerMs / 10; }

// Blocks 600 to 614 (the recorder's fifteen buffers) handed back together
// when block 615 would have been, and `lost` of audio gone after them.
std::function<int64_t(int64_t)> Stall(int64_t lost) {
  return [lost](int64_t k) -> int64_t {
    if (k >= 600 && k < 615) return CountEnd(615) - CountEnd(k) + lost + Jitter(k);
    return (k >= 615 ? lost : 0) + Jitter(k);
  };
}

TEST(PcmTimelineTest, AudioLostIsFoundFromTheStampsAndNothingElseIs) {
  const int64_t ms = kTicksPerMs;
  struct Row {
    const char* name;
    std::function<int64_t(int64_t)> late;
    int64_t lost;  // what the timeline should find, within a millisecond
  } rows[] = {
      {"on time", Jitter, 0},
      {"a stall that the buffers bridged", Stall(0), 0},
      {"a stall that lost 9 ms", Stall(9 * ms), 9 * ms},
      {"a stall that lost 120 ms", Stall(120 * ms), 120 * ms},
      {"two stalls that lost 9 and 20 ms",
       [](int64_t k) { return Stall(9 * ms)(k) + (k >= 2000 ? 20 * ms : 0); }, 29 * ms},
      {"handed back 3 ms late for a minute", [](int64_t k) { return (k >= 600 ? 3 * ms : 0) + Jitter(k); }, 0},
      {"late by half a second for a moment",
       [](int64_t k) { return (k >= 600 && k < 630 ? 500 * ms : 0) + Jitter(k); }, 0},
      {"a device clock that runs fast", [](int64_t k) { return -k * ms / 300 + Jitter(k); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TPcmTimeline t;
    t.Reset(kStart, kRate);
    Feed(t, 3600, row.late);
    EXPECT_NEAR(static_cast<double>(t.Lost()), static_cast<double>(row.lost), static_cast<double>(ms));
    EXPECT_EQ(t.Frames(), 3600 * kBlock);
  }
}

TEST(PcmTimelineTest, FramesAfterLostAudioAreTimedLaterAndTimesNeverStepBack) {
  TPcmTimeline t;
  t.Reset(kStart, kRate);
  Feed(t, 1800, Stall(40 * kTicksPerMs));
  // Before the stall: the frame count.
  EXPECT_EQ(t.TimeAt(0), kStart);
  EXPECT_EQ(t.TimeAt(300 * kBlock), kStart + 5 * kTicksPerSecond);
  // After it, the audio lost with it.
  EXPECT_NEAR(static_cast<double>(t.TimeAt(1200 * kBlock)),
              static_cast<double>(kStart + 20 * kTicksPerSecond + 40 * kTicksPerMs), static_cast<double>(kTicksPerMs));
  int64_t before = t.TimeAt(0);
  for (double frame = 0; frame <= 1800.0 * kBlock; frame += kBlock / 4.0) {
    const int64_t now = t.TimeAt(frame);
    ASSERT_GE(now, before) << frame;
    before = now;
  }
  // A device clock that runs slow (300 ppm, 18 ms in the minute): the times
  // keep up with the stamps, within the tolerance.
  t.Reset(kStart, kRate);
  Feed(t, 3600, [](int64_t k) { return k * kTicksPerMs / 200 + Jitter(k); });
  EXPECT_NEAR(static_cast<double>(t.TimeAt(3600.0 * kBlock)), static_cast<double>(CountEnd(3599) + 18 * kTicksPerMs),
              5.0 * kTicksPerMs);
  // A new stream starts from its own start.
  t.Reset(kStart + kTicksPerHour, kRate);
  EXPECT_EQ(t.Lost(), 0);
  EXPECT_EQ(t.TimeAt(kRate), kStart + kTicksPerHour + kTicksPerSecond);
}

}  // namespace pcm_timeline_test
}  // namespace tw
