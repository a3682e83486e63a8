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
