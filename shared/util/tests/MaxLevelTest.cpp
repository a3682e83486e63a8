/*
 * Tests a peak meter that reports the highest of its last few readings, and the stereo form that
 * runs one window per side. A simple maximum over a queue serves as the reference for long runs;
 * short hand-worked sequences cover expiry, clearing and window lengths below one.
 */
#include "shared/util/MaxLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace tw {
namespace {

TEST(MaxLevelTest, SlidingPeakMatchesANaiveMaximum) {
  // The fixed seed gives the same readings on each run, so a reported window and reading number
  // can be reproduced.
  std::mt19937 rng(7);
  for (int window : {1, 2, 3, 5, 10, 37}) {
    TMaxLevel meter(window);
    std::deque<int32_t> last;
    for (int n = 0; n < 2000; ++n) {
      // runs of falling values make the peak leave the window often
      int32_t v = (n % 50 < 25) ? static_cast<int32_t>(rng() % 32768) : 32767 - n % 50 * 600;
      meter.AddReading(v);
      last.push_back(v);
      // The reference holds at most window readings, fewer at the start, when the meter too must
      // judge only what it has seen.
      if (static_cast<int>(last.size()) > window) last.pop_front();
      ASSERT_EQ(meter.MaxValue(), *std::max_element(last.begin(), last.end())) << "window " << window << " reading " << n;
    }
  }
}

TEST(MaxLevelTest, WindowOfThreeAndClear) {
  TMaxLevel m(3);
  // The 9 counts for three readings (9, 2, 1). The first 0 pushes it out, leaving 2, 1, 0 with the
  // maximum 2.
  struct Step {
    int32_t reading, max;
  } steps[] = {{5, 5}, {9, 9}, {2, 9}, {1, 9}, {0, 2}, {0, 1}, {0, 0}};
  for (const Step& s : steps) {
    m.AddReading(s.reading);
    EXPECT_EQ(m.MaxValue(), s.max) << s.reading;
  }
  m.AddReading(30000);
  m.Clear();
  EXPECT_EQ(m.MaxValue(), 0);
  for (int32_t v : {4, 3, 2}) m.AddReading(v);
  EXPECT_EQ(m.MaxValue(), 4);
  m.AddReading(1);  // 4 leaves: the window starts afresh after Clear
  EXPECT_EQ(m.MaxValue(), 3);
}

TEST(MaxLevelTest, WindowBelowOneIsOneReading) {
  for (int window : {0, -5}) {
    TMaxLevel m(window);
    EXPECT_EQ(m.WindowLength(), 1);
    m.AddReading(100);
    // With one reading kept, the lower 7 replaces 100 at once.
    m.AddReading(7);
    EXPECT_EQ(m.MaxValue(), 7);
  }
}

TEST(MaxLevelTest, StereoMeterKeepsBothSides) {
  TMaxStereoLevel s(2);
  s.AddReading(10, 1);
  s.AddReading(3, 20);
  EXPECT_EQ(s.LeftMax(), 10);
  EXPECT_EQ(s.RightMax(), 20);
  // The third pair drops the first: left keeps 3 and 2, right keeps 20 and 4, so just the left
  // peak falls.
  s.AddReading(2, 4);
  EXPECT_EQ(s.LeftMax(), 3);
  EXPECT_EQ(s.RightMax(), 20);
  s.Clear();
  EXPECT_EQ(s.LeftMax(), 0);
  EXPECT_EQ(s.RightMax(), 0);
}

}  // namespace
}  // namespace tw
