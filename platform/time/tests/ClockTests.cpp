#include <gtest/gtest.h>

#include "platform/time/Clock.h"
#include "platform/time/FakeClock.h"

using namespace tw;

TEST(ClockTest, ConversionsAgree) {
  // 2026-12-15 12:00:00 UTC
  int64_t unix = 1797336000;
  FileTimeTicks t = UnixSecondsToTicks(unix);
  EXPECT_EQ(t, unix * 10000000LL + 116444736000000000LL);
  DayTime d = TicksToDays(t);
  EXPECT_DOUBLE_EQ(d, unix / 86400.0 + 25569.0);
  EXPECT_EQ(DaysToTicks(d), t);
  DateTimeParts p = DecodeDateTime(d);
  EXPECT_EQ(p.year, 2026);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 15);
  EXPECT_EQ(p.hour, 12);
  EXPECT_EQ(DayOfWeek(d), 3);  // Tuesday
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime({1900, 1, 1, 12, 0, 0, 0}), 2.5);
  DayTime x;
  EXPECT_FALSE(TryEncodeDate(2026, 2, 29, x));
  EXPECT_EQ(FormatDayTime(d), "2026-12-15 12:00:00");
}

TEST(ClockTest, FakeClockIsInstalledAndAdvances) {
  FakeClock fake;
  ScopedClock scope(&fake);
  FileTimeTicks t0 = GetClock().NowTicks();
  GetClock().SleepMs(1500);
  EXPECT_EQ(GetClock().NowTicks() - t0, 15000000);
  EXPECT_EQ(GetClock().TickMs(), 1500u);
}

namespace tw {
namespace {

// The test hook's list: steps "<Unix ms>:<ms>" and slews "<Unix ms>:<ppm>:<ms>",
// in time order whatever the list's; what cannot be read is left out. The
// wall clock reads each step from its time on, and a slew's share of the
// time since it began, up to its length.
TEST(ClockTest, SteppedClockStepsAndSlewsAsItsListSays) {
  const std::vector<ClockStep> steps = ParseClockSteps("2000:500:10000,1000:40,x:5,3000:1:2:3,4000:-60,5000:9:0");
  ASSERT_EQ(steps.size(), 3u);
  const FileTimeTicks t0 = UnixNsToTicks(0);
  EXPECT_EQ(steps[0].At, t0 + 1000 * kTicksPerMs);
  EXPECT_EQ(steps[0].By, 40 * kTicksPerMs);
  EXPECT_EQ(steps[1].For, 10000 * kTicksPerMs);
  EXPECT_EQ(steps[1].Ppm, 500);
  const SteppedClock clock(steps);
  struct Row {
    int64_t atMs, offsetUs;
  } rows[] = {{999, 0}, {1000, 40000}, {2000, 40000}, {3000, 40500}, {4000, 41000 - 60000}, {12000, 45000 - 60000}, {20000, 45000 - 60000}};
  for (const Row& r : rows) EXPECT_EQ(clock.OffsetAt(t0 + r.atMs * kTicksPerMs), r.offsetUs * 10) << r.atMs;
}

}  // namespace
}  // namespace tw
