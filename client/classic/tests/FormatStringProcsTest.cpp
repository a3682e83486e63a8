// The date, time and text helpers in fixed zones, a fixed clock and the C
// locale's names.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client/classic/FormatStringProcs.h"
#include "client/classic/StringProcs.h"
#include "client/classic/tests/ClientTestSupport.h"
#include "core/testing/TempDir.h"
#include "platform/time/DateFormat.h"
#include "platform/time/FakeClock.h"

using namespace tw;
using tw::testing::At;
using tw::testing::ScopedTimeZone;

namespace {

// POSIX zone rules count offsets west of Greenwich as positive, so CET-1 is one hour ahead of UTC.
// M3.5.0 is the last Sunday of March, at 02:00 when no hour is given; M10.5.0/3 is the last Sunday
// of October at 03:00 daylight time.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Daylight time runs from the first Sunday of October to the first Sunday of April. The rule names
// no years, so it holds for whichever year a test picks.
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
// Without a daylight name the zone stays five hours behind UTC all year.
constexpr const char* kNewYorkNoDst = "EST5";

// The helpers' clock and names for one test.
class FormatStringProcsTest : public ::testing::Test {
 protected:
  FormatStringProcsTest() : fLocale("C") {}
  void SetNow(DayTime utc) { fClock.SetNowDays(utc); }
  // Must stand before fScoped, which takes its address: members are destroyed in reverse order, so
  // the clock outlives the scope that refers to it.
  FakeClock fClock;
  ScopedClock fScoped{&fClock};
  ScopedFormatLocale fLocale;
};

}  // namespace

// The two Berlin rows differ only in the year, so change dates kept from 2005 (27 March) would
// fail for 2009 (29 March). A zone without daylight time has equal offsets and 0 for both dates.
TEST_F(FormatStringProcsTest, ZoneCacheFollowsTheRulesOfTheClocksYear) {
  struct Row {
    const char* Zone;
    int Year;
    bool HasDaylight;
    double StandardHours, DaylightHours;  // UTC = local + offset
    DayTime DaylightStart, StandardStart;
  } rows[] = {
      {kBerlin, 2005, true, -1, -2, At(2005, 3, 27, 2), At(2005, 10, 30, 3)},
      {kBerlin, 2009, true, -1, -2, At(2009, 3, 29, 2), At(2009, 10, 25, 3)},
      // Southern hemisphere: daylight time begins in October and ends in April.
      {kSydney, 2005, true, -10, -11, At(2005, 10, 2, 2), At(2005, 4, 3, 3)},
      {kNewYorkNoDst, 2005, false, 5, 5, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.Zone) + " " + std::to_string(r.Year));
    ScopedTimeZone tz(r.Zone);
    SetNow(At(r.Year, 6, 1, 12));
    // Comes after the zone and the clock are set, because the cache is expected to describe both.
    InitTimeZoneInfo();
    const TTimeZoneCache& z = TimeZoneCache();
    EXPECT_EQ(z.HasDaylight, r.HasDaylight);
    // Offsets are fractions of a day; times 24 they are hours, -1 for Berlin in winter.
    EXPECT_NEAR(z.StandardOffset * 24, r.StandardHours, 1e-9);
    EXPECT_NEAR(z.DaylightOffset * 24, r.DaylightHours, 1e-9);
    // The change times are local clock readings, 02:00 standard and 03:00 daylight time. The
    // tolerance of 1e-8 day is just under a millisecond.
    EXPECT_NEAR(z.DaylightStart, r.DaylightStart, 1e-8);
    EXPECT_NEAR(z.StandardStart, r.StandardStart, 1e-8);
  }
}

TEST_F(FormatStringProcsTest, LocalAndUtcConvertWithTheRulesOfTheInstant) {
  // The cache holds 2005; the conversions must not depend on it.
  SetNow(At(2005, 6, 1, 12));
  struct Row {
    const char* Zone;
    DayTime Local, Utc;
    const char* What;
  } rows[] = {
      {kBerlin, At(2005, 1, 15, 12), At(2005, 1, 15, 11), "winter"},
      {kBerlin, At(2005, 7, 15, 12), At(2005, 7, 15, 10), "summer"},
      {kBerlin, At(2012, 7, 15, 12), At(2012, 7, 15, 10), "summer of another year"},
      {kBerlin, At(2006, 1, 2, 12), At(2006, 1, 2, 11), "after New Year"},
      {kBerlin, At(2005, 10, 30, 3, 0, 1), At(2005, 10, 30, 2, 0, 1), "just after the repeated hour"},
      {kSydney, At(2005, 1, 15, 12), At(2005, 1, 15, 1), "southern summer"},
      {kSydney, At(2005, 7, 15, 12), At(2005, 7, 15, 2), "southern winter"},
      {kNewYorkNoDst, At(2005, 7, 15, 12), At(2005, 7, 15, 17), "no daylight rules"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.Zone) + ": " + r.What);
    ScopedTimeZone tz(r.Zone);
    InitTimeZoneInfo();
    // Each row must hold in both directions, so its local time may not be one that occurs twice.
    // Berlin's July row is 12:00 less two hours, 10:00 UTC; Sydney's January row is 12:00 less
    // eleven, 01:00 UTC.
    EXPECT_NEAR(LocalToUtcCached(r.Local), r.Utc, 1e-8);
    EXPECT_NEAR(UtcToLocalDateTime(r.Utc), r.Local, 1e-8);
  }
  // The last InitTimeZoneInfo call ran under kNewYorkNoDst and none follows here, yet the results
  // below must be Berlin's.
  ScopedTimeZone tz(kBerlin);
  // 02:30 comes twice on 30 October 2005: the daylight reading (00:30 UTC),
  // whose local time reads back as 02:30.
  EXPECT_NEAR(LocalToUtcCached(At(2005, 10, 30, 2, 30)), At(2005, 10, 30, 0, 30), 1e-8);
  // The clock went back at 01:00 UTC, so 01:30 UTC is one hour behind local time and 00:30 UTC
  // two: both read 02:30. Only the way from local time to UTC needs a choice.
  EXPECT_NEAR(UtcToLocalDateTime(At(2005, 10, 30, 1, 30)), At(2005, 10, 30, 2, 30), 1e-8);
  // 02:30 on 27 March 2005 never shows on the clock: read in standard time.
  EXPECT_NEAR(LocalToUtcCached(At(2005, 3, 27, 2, 30)), At(2005, 3, 27, 1, 30), 1e-8);
  // The fraction of a second survives.
  EXPECT_NEAR(LocalToUtcCached(At(2005, 7, 15, 12) + 0.25 / 86400), At(2005, 7, 15, 10) + 0.25 / 86400, 1e-9);
  // Out of range.
  EXPECT_EQ(UtcToLocalDateTime(At(1600, 12, 31)), 0);
  // A day count millions of years ahead gives 0, like the date before 1601 above.
  EXPECT_EQ(UtcToLocalDateTime(1e9), 0);
}

TEST_F(FormatStringProcsTest, NthDayOfWeekOfMonthTakesTheLastForAMissingFifth) {
  // DayOfWeek runs from 1 for Monday to 7 for Sunday. The Sundays of March 2005 are 6, 13, 20 and
  // 27; a fifth would be 3 April, so the 27th is expected. A month, weekday or count out of range
  // gives 0.
  struct Row {
    int Year, Month, DayOfWeek, Nth;
    DayTime Expected;
  } rows[] = {
      {2005, 3, 7, 5, At(2005, 3, 27)},  // March 2005 has four Sundays: the fourth
      {2009, 3, 7, 5, At(2009, 3, 29)},  // March 2009 has five: the fifth
      {2005, 3, 7, 1, At(2005, 3, 6)},
      {2005, 3, 1, 1, At(2005, 3, 7)},   // first Monday
      {2005, 2, 1, 4, At(2005, 2, 28)},
      {2024, 2, 4, 5, At(2024, 2, 29)},  // leap day is the fifth Thursday
      {2005, 13, 7, 1, 0},
      {2005, 3, 0, 1, 0},
      {2005, 3, 8, 1, 0},
      {2005, 3, 7, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.Year) + "-" + std::to_string(r.Month) + " dow " + std::to_string(r.DayOfWeek) +
                 " n " + std::to_string(r.Nth));
    // Whole day counts are exact in a double, so no tolerance is needed.
    EXPECT_EQ(NthDayOfWeekOfMonth(r.Year, r.Month, r.DayOfWeek, r.Nth), r.Expected);
  }
}

TEST_F(FormatStringProcsTest, TimeAndDayTextsInLocalTime) {
  ScopedTimeZone tz(kBerlin);
  InitTimeZoneInfo();
  const DayTime utc = At(2005, 3, 14, 8, 30);  // 09:30 in Berlin
  EXPECT_EQ(LocalDateTimeText(true, utc), "9:30:00 am");
  EXPECT_EQ(LocalDateTimeText(false, utc), "Mon, Mar 14 2005 -- 9:30:00 am");
  // Berlin is two hours ahead in July: 20:05:09 UTC is 22:05:09 local.
  EXPECT_EQ(LocalDateTimeText(true, At(2005, 7, 1, 20, 5, 9)), "10:05:09 pm");
  EXPECT_EQ(LocalDateTimeText(true, 0), "");
  EXPECT_EQ(LocalDateTimeText(false, -5), "");

  EXPECT_EQ(DayText(At(2005, 3, 7)), "07 - Mon");

  SetNow(At(2005, 3, 14, 11));  // Monday noon in Berlin
  // Only the date counts: 23:59 is still "Today" although the clock says noon. Six days back gets
  // the weekday name, but seven days back would bear today's own name, so the date is written out.
  // Tomorrow gets its weekday name as well.
  struct Row {
    DayTime Date;
    const char* Text;
  } days[] = {
      {At(2005, 3, 14, 23, 59), "Today"},  {At(2005, 3, 13, 1), "Yesterday"}, {At(2005, 3, 11), "Friday"},
      {At(2005, 3, 8), "Tuesday"},         {At(2005, 3, 7), "Mon Mar 07"},    {At(2005, 3, 15), "Tuesday"},
  };
  for (const Row& r : days) EXPECT_EQ(RelativeDayText(r.Date), r.Text) << FormatDayTime(r.Date);

  // A week runs from Monday to Sunday and is cut to the month of the given date. 30 March 2005
  // lies in the week of 28 March to 3 April, which leaves "Mar 28 to 31"; a single remaining day
  // is written without "to".
  struct Week {
    DayTime Date;
    const char* Text;
  } weeks[] = {
      {At(2005, 3, 30), "Mar 28 to 31"},  // the Sunday lies in April
      {At(2005, 4, 1), "Apr 01 to 03"},   // the Monday lies in March
      {At(2005, 4, 6), "Apr 04 to 10"},
      {At(2005, 10, 31), "Oct 31"},       // a month that ends on a Monday
      {At(2005, 5, 1, 18), "May 01"},     // a month that starts on a Sunday
  };
  for (const Week& w : weeks) EXPECT_EQ(WeekRangeText(w.Date), w.Text) << FormatDayTime(w.Date);
}

TEST_F(FormatStringProcsTest, DurationAndThousands) {
  EXPECT_EQ(DurationText(125 / 86400.0), "0 days 00:02:05");
  EXPECT_EQ(DurationText(3 + 0.5), "3 days 12:00:00");
  // This is about nine microseconds short of a day. The rounding to seconds must carry into the
  // day count, not only into the clock part.
  EXPECT_EQ(DurationText(1 - 1e-10), "1 days 00:00:00");  // not "0 days 00:00:00"
  EXPECT_EQ(DurationText(0), "");
  EXPECT_EQ(DurationText(-1), "");
  // The fraction is dropped from the text. Zero and negative numbers give an empty text, not "0".
  EXPECT_EQ(ThousandsText(1234567.4), "1,234,567");
  EXPECT_EQ(ThousandsText(999), "999");
  EXPECT_EQ(ThousandsText(0), "");
  EXPECT_EQ(ThousandsText(-5), "");
}

TEST_F(FormatStringProcsTest, ClipRequestAndExtractionPaths) {
  // The request carries UTC as given, in any zone.
  ScopedTimeZone tz(kBerlin);
  // The channel is decimal and not padded here, unlike in the file stamps below. The plus signs,
  // which stand for spaces in a query string, belong to the expected text.
  EXPECT_EQ(BuildMp3Request(3, At(2005, 3, 14, 9, 30), At(2005, 3, 14, 10)),
            "/Logger?command=mp3&channel=3&StartDate=20050314&StartTime=093000+&EndDate=20050314+&EndTime=100000");
  // The clip crosses New Year, so start and end must each carry their own date.
  EXPECT_EQ(BuildMp3Request(12, At(2005, 12, 31, 23, 59, 59), At(2006, 1, 1, 0, 0, 1)),
            "/Logger?command=mp3&channel=12&StartDate=20051231&StartTime=235959+&EndDate=20060101+&EndTime=000001");

  const DayTime utc = At(2005, 3, 14, 8, 30);  // 09:30 local
  EXPECT_EQ(FileStampText("News", 3, utc), "03 20050314 093000 News");
  // The channel is written as two hexadecimal digits, 14 as 0E, and an empty name leaves no
  // trailing space.
  EXPECT_EQ(FileStampText("", 14, utc), "0E 20050314 093000");
  // Flags 15 turns on the name, year, month and day folders; with 0 the file lies directly under
  // the root. The name joins the file stamp only when its flag is set. Blanks around it are
  // trimmed for the folder but kept in the stamp. Slashes in a name become underscores, so that it
  // cannot lead to a parent folder.
  struct Row {
    const char* Name;
    unsigned Flags;
    const char* Path;
  } rows[] = {
      {"News", 15, "/News/2005/03 March/14 Monday/03 20050314 093000 News"},
      {"News", 0, "/03 20050314 093000"},
      {"News", kDatedPathName, "/News/03 20050314 093000 News"},
      {"News", kDatedPathYear | kDatedPathDay, "/2005/14 Monday/03 20050314 093000"},
      {"  News  ", kDatedPathName, "/News/03 20050314 093000   News  "},
      {"", 15, "/2005/03 March/14 Monday/03 20050314 093000"},
      // A name from the server stays one folder.
      {"../../etc", kDatedPathName, "/.._.._etc/03 20050314 093000 .._.._etc"},
      {"..", kDatedPathName, "/_/03 20050314 093000 _"},
  };
  for (const Row& r : rows) EXPECT_EQ(DatedPathText(r.Name, 3, r.Flags, utc), r.Path) << r.Name << " " << r.Flags;
  // Parts are trimmed and empty ones skipped, so no double slash appears; four empty parts leave
  // the single root slash.
  EXPECT_EQ(JoinPathParts(" a ", "", "b", ""), "/a/b/");
  EXPECT_EQ(JoinPathParts("", "", "", ""), "/");
}

TEST(StringProcsTest, SeparatorHelpers) {
  // The four helpers share one signature, so one table can drive them through a function pointer.
  // Name is there for the failure message, as a pointer would print only an address.
  struct Row {
    std::string (*Fn)(std::string_view, char);
    const char* Name;
    const char* In;
    char Ch;
    const char* Out;
  } rows[] = {
      {IncludeTrailingChar, "IncludeTrailing", "", '/', ""},
      {IncludeTrailingChar, "IncludeTrailing", "a", '/', "a/"},
      {IncludeTrailingChar, "IncludeTrailing", "a/", '/', "a/"},
      {ExcludeTrailingChar, "ExcludeTrailing", "\\", '\\', "\\"},
      {ExcludeTrailingChar, "ExcludeTrailing", "C:\\", '\\', "C:\\"},
      {ExcludeTrailingChar, "ExcludeTrailing", "C:\\Data\\", '\\', "C:\\Data"},
      {ExcludeTrailingChar, "ExcludeTrailing", "/data/", '/', "/data"},
      {ExcludeTrailingChar, "ExcludeTrailing", "", '/', ""},
      {ExcludeTrailingChar, "ExcludeTrailing", "ab", '/', "ab"},
      {IncludeLeadingChar, "IncludeLeading", "", '/', "/"},
      {IncludeLeadingChar, "IncludeLeading", "a", '/', "/a"},
      {IncludeLeadingChar, "IncludeLeading", "/a", '/', "/a"},
      {ExcludeLeadingChar, "ExcludeLeading", "/a", '/', "a"},
      {ExcludeLeadingChar, "ExcludeLeading", "a", '/', "a"},
      {ExcludeLeadingChar, "ExcludeLeading", "", '/', ""},
  };
  for (const Row& r : rows) EXPECT_EQ(r.Fn(r.In, r.Ch), r.Out) << r.Name << "(\"" << r.In << "\")";
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '-'), "a-b-c");
  EXPECT_EQ(SlashesToBackslashes("a/b/c"), "a\\b\\c");
  EXPECT_EQ(BackslashesToSlashes("a\\b\\c"), "a/b/c");
}

TEST(StringProcsTest, HttpDatesInEveryForm) {
  const DayTime moment = At(2005, 3, 14, 8, 30, 5);
  for (const char* text : {
           "Mon, 14 Mar 2005 08:30:05 GMT",
           "Date: Mon, 14 Mar 2005 08:30:05 GMT",
           "Monday, 14-Mar-05 08:30:05 GMT",  // RFC 850: this century, not 1905
           "Mon Mar 14 08:30:05 2005",
           "mon, 14 mar 2005 08:30:05 +0100",  // names without case; the zone is ignored
       }) {
    // The text with "+0100" would be 07:30:05 UTC if its zone counted; the test expects 08:30:05
    // for it as for the others.
    EXPECT_DOUBLE_EQ(ParseHttpDate(text), moment) << text;
  }
  // An empty text, an unknown month, missing seconds and plain words must each raise the exception
  // instead of yielding some date.
  for (const char* bad : {"", "Mon, 14 Foo 2005 08:30:05 GMT", "Mon, 14 Mar 2005 08:30 GMT", "yesterday"})
    EXPECT_THROW(ParseHttpDate(bad), std::invalid_argument) << bad;
}
