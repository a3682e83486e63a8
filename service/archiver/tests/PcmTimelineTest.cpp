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
constexpr int64_t kMs = kTicksPerMs;

// The stamp of block k (whole milliseconds, as the recorder gives them)
// where the audio's time runs at `pace` against its frames and `offset(k)`
// is added to it from block k on.
int64_t Stamp(int64_t k, double pace = 1, int64_t offset = 0) {
  const double end = static_cast<double>(kStart) + pace * static_cast<double>((k + 1) * kTicksPerSecond) / 60;
  const int64_t t = static_cast<int64_t>(std::ceil((end + static_cast<double>(offset)) / kMs)) * kMs;
  return t;
}

// A block's frames are timed back from its stamp, a place between two
// blocks on the block before it; the places before the first frame and
// after the last at the sample rate from there.
TEST(PcmTimelineTest, FramesAreTimedByTheStampOfTheirBlock) {
  TPcmTimeline t;
  t.Reset(kStart, kRate);
  for (int64_t k = 0; k < 10; ++k) t.Add(kBlock, Stamp(k));
  // A leap of 40 ms from block 10 on: the clock was moved ahead.
  for (int64_t k = 10; k < 20; ++k) t.Add(kBlock, Stamp(k, 1, 40 * kMs));
  const double block = static_cast<double>(kBlock);
  EXPECT_EQ(t.TimeAt(-576), kStart - 120000);               // the encoder's delay before the first frame
  EXPECT_EQ(t.TimeAt(0), kStart);
  EXPECT_NEAR(double(t.TimeAt(5 * block)), double(Stamp(4)), 1);
  EXPECT_NEAR(double(t.TimeAt(5.5 * block)), double(Stamp(5)) - 83333, 1);
  EXPECT_NEAR(double(t.TimeAt(10 * block)), double(Stamp(9)), 1);  // the boundary: on the block before the leap
  EXPECT_NEAR(double(t.TimeAt(10 * block + 1)), double(Stamp(10, 1, 40 * kMs)) - 166666 + 208, 2);
  EXPECT_NEAR(double(t.TimeAt(20 * block + 480)), double(Stamp(19, 1, 40 * kMs)) + 100000, 1);  // the padding after
  EXPECT_EQ(t.Frames(), 20 * kBlock);
}

// The pace of the stamps: a card 500 ppm slow takes 1.0005 s of the clock
// per second of its frames; measured anew after a cut.
TEST(PcmTimelineTest, ThePaceOfTheStampsIsMeasuredSinceTheyLastLeftALine) {
  TPcmTimeline t;
  t.Reset(kStart, kRate);
  EXPECT_DOUBLE_EQ(t.TicksPerFrame(), 1e7 / kRate);
  for (int64_t k = 0; k < 60 * 60; ++k) t.Add(kBlock, Stamp(k, 1.0005));
  EXPECT_NEAR(t.TicksPerFrame() / (1e7 / kRate), 1.0005, 2e-6);
  t.ForgetPace();
  for (int64_t k = 3600; k < 3600 + 60 * 5; ++k) t.Add(kBlock, Stamp(k, 1.0005));
  EXPECT_DOUBLE_EQ(t.TicksPerFrame(), 1e7 / kRate);  // not ten seconds since
  EXPECT_EQ(t.PaceStretch(), 0);
  // The block that left the line begins the pace: a step of an hour there
  // is no part of it.
  t.ForgetPace();
  for (int64_t k = 3900; k < 3900 + 60 * 20; ++k) t.Add(kBlock, Stamp(k, 1.0005, 3600 * kTicksPerSecond));
  EXPECT_NEAR(t.TicksPerFrame() / (1e7 / kRate), 1.0005, 1e-4);  // the stamps' millisecond over 20 s
  EXPECT_NEAR(t.PaceStretch(), 20.0 * kTicksPerSecond, kTicksPerSecond / 60.0 * 2);
}

// A clip is read in proportion to its bytes on a line from its start: it can
// end at a block while some such line passes every stamp before within the
// tolerance. A steady pace other than the sample rate's (a card's drift)
// keeps one line; a change of pace, a small leap of the clock and a step back
// do not.
TEST(PcmTimelineTest, AClipHoldsItsStampsOnOneLineWithinTheTolerance) {
  struct Row {
    const char* what;
    std::function<int64_t(int64_t)> stamp;
    int64_t firstOff;  // the first block the line cannot reach (-1: none within ten minutes)
  } rows[] = {
      {"the sample rate's pace", [](int64_t k) { return Stamp(k); }, -1},
      {"a card 500 ppm fast", [](int64_t k) { return Stamp(k, 1 / 1.0005); }, -1},
      {"a card 500 ppm slow", [](int64_t k) { return Stamp(k, 1.0005); }, -1},
      // After five minutes at the sample rate's pace, a slew of 500 ppm: the
      // line bends about 6 ms over the next seconds.
      {"a slew begins",
       [](int64_t k) {
         const int64_t at = 5 * 60 * 60;
         return k < at ? Stamp(k) : Stamp(k) + static_cast<int64_t>(0.0005 * double(k - at) * 166666.7);
       },
       -2},
      {"a leap of 4 ms", [](int64_t k) { return Stamp(k, 1, k >= 6000 ? 4 * kMs : 0); }, 6000},
      {"a leap of 40 ms", [](int64_t k) { return Stamp(k, 1, k >= 6000 ? 40 * kMs : 0); }, 6000},
      {"a step back of 60 ms", [](int64_t k) { return Stamp(k, 1, k >= 6000 ? -60 * kMs : 0); }, 6000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TClipCorridor c;
    c.Reset(0, kStart);
    int64_t off = -1;
    for (int64_t k = 0; k < 60 * 600 && off < 0; ++k) {
      const double end = static_cast<double>((k + 1) * kBlock);
      if (!c.Fits(end, r.stamp(k))) off = k;
      else c.Add(end, r.stamp(k));
    }
    if (r.firstOff == -2) {
      // Within half a minute of the bend.
      EXPECT_GT(off, 5 * 60 * 60);
      EXPECT_LT(off, 5 * 60 * 60 + 30 * 60);
    } else {
      EXPECT_EQ(off, r.firstOff);
    }
  }
}

}  // namespace pcm_timeline_test
}  // namespace tw
