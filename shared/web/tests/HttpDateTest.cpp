/*
 * Checks HTTP dates in both directions around one known moment, built from its parts and not by
 * the reader under test. Accepted spellings have to give that moment's day count, and malformed or
 * impossible dates have to raise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "shared/web/HttpDate.h"

using namespace tw;

namespace {
const char* kNov1994 = "Sun, 06 Nov 1994 08:49:37 GMT";
}  // namespace

TEST(HttpDateTest, BothWays) {
  DayTime nov = [] {
    DateTimeParts p;
    p.year = 1994, p.month = 11, p.day = 6, p.hour = 8, p.minute = 49, p.second = 37;
    return EncodeDateTime(p);
  }();
  EXPECT_EQ(DateTimeToGMTStr(nov), kNov1994);
  EXPECT_EQ(DateTimeToGMTStr(0), "Sat, 30 Dec 1899 00:00:00 GMT");
  EXPECT_EQ(DateTimeToGMTStr(std::nan("")), "");
  EXPECT_EQ(DateTimeToGMTStr(1e9), "");

  // From 6 Nov 1994 to 6 Nov 2024 are 30 * 365 + 8 leap days = 10958 days.
  struct Row {
    const char* text;
    double value;
  } rows[] = {
      {kNov1994, nov},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", nov},
      {"Wednesday, 06-Nov-24 08:49:37 GMT", nov + 10958},  // two-digit years are 2000 + yy
      {"Sun Nov  6 08:49:37 1994", nov},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT", nov},
      {"06 nov 1994 08:49:37", nov},
  };
  // 1e-9 of a day is under 0.1 ms, so rounding passes but an error of one second does not.
  for (const Row& r : rows) EXPECT_NEAR(GMTStrToDateTime(r.text), r.value, 1e-9) << r.text;
  EXPECT_EQ(DateTimeToGMTStr(GMTStrToDateTime(kNov1994)), kNov1994);
  // In turn: an unknown month, no text, no time, a day the month lacks, and an hour out of range.
  for (const char* bad : {"Sun, 06 Foo 1994 08:49:37 GMT", "", "Sun, 06 Nov 1994", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:00:00 GMT"})
    EXPECT_THROW(GMTStrToDateTime(bad), std::invalid_argument) << bad;
}
