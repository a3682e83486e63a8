#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"

namespace tw {
namespace {

DayTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

DayTime Duration(int h, int mi, int s) {
  DayTime t = 0;
  EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, t));
  return t;
}

struct PatternCase {
  const char* pattern;
  DayTime value;
  const char* expected;
};

// The patterns the player writes, with the C locale's names.
TEST(DateFormatTest, PatternTable) {
  const DayTime afternoon = At(2026, 3, 7, 14, 5, 9, 250);  // a Saturday
  const PatternCase cases[] = {
      {"hh:NN:SS AM/PM", afternoon, "02:05:09 PM"},
      {"hh:NN:SS am/pm", afternoon, "02:05:09 pm"},
      {"hh:NN:SS ampm DDD, MMM DD", afternoon, "02:05:09 PM Sat, Mar 07"},
      {"hh:NN:SS ampm DDD, MMM DD YYYY", afternoon, "02:05:09 PM Sat, Mar 07 2026"},
      {"DDD MMM DD YY", afternoon, "Sat Mar 07 26"},
      {"DDD MMM DD YYYY", afternoon, "Sat Mar 07 2026"},
      {"DDD", afternoon, "Sat"},
      {"DDD, MMM DD hh:nn AM/PM", afternoon, "Sat, Mar 07 02:05 PM"},
      {"DDD MMM DD h:nn:ss AM/PM", afternoon, "Sat Mar 07 2:05:09 PM"},
      {"DDD MMM DD YYYY hh:nn:ss AM/PM", afternoon, "Sat Mar 07 2026 02:05:09 PM"},
      {"DDD DD", afternoon, "Sat 07"},
      {"HH:NN:SS", afternoon, "14:05:09"},
      {"HH:NN.SS", afternoon, "14:05.09"},
      {"hh:nn:ss", afternoon, "14:05:09"},  // no AM/PM: the 24-hour clock
      {"hh:nn:ss.zzz", afternoon, "14:05:09.250"},
      {"dddd d mmmm", afternoon, "Saturday 7 March"},
      {"yyyy-mm-dd hh:mm", afternoon, "2026-03-07 14:05"},  // m after an hour is the minutes
      {"h A/P", afternoon, "2 P"},
      {"tt", afternoon, "14:05:09"},
      {"t", afternoon, "14:05"},
      {"c", afternoon, "03/07/26 14:05:09"},
      {"c", At(2026, 3, 7), "03/07/26"},
      {"\"hh\" hh 'at' h:nn", afternoon, "hh 14 at 14:05"},
      // An AM/PM after the next hour does not count for the first one.
      {"hh hh AM/PM", afternoon, "14 02 PM"},
      {"h:nn AM/PM", At(2026, 3, 7, 0, 30), "12:30 AM"},
      {"h:nn AM/PM", At(2026, 3, 7, 12, 0), "12:00 PM"},
      {"hh:NN:SS AM/PM", At(2026, 3, 7, 23, 59, 59, 999), "11:59:59 PM"},
      // Durations of the marks and the file player.
      {"n:ss", Duration(0, 3, 7), "3:07"},
      {"n:ss", Duration(0, 59, 59), "59:59"},
      {"h:nn:ss", Duration(1, 2, 3), "1:02:03"},
      {"HH:NN:SS", 2.0 + Duration(3, 0, 1), "03:00:01"},  // the time of a duration over a day
  };
  TFormatSettings c;
  for (const PatternCase& pc : cases)
    EXPECT_EQ(FormatDateTime(pc.pattern, pc.value, c), pc.expected) << pc.pattern;
}

// The locale gives names, AM/PM texts, separators and the long time format.
TEST(DateFormatTest, LocaleNamesAndFormats) {
  const DayTime afternoon = At(2026, 3, 7, 14, 5, 9);
  TFormatSettings c;
  ASSERT_TRUE(LoadLocaleFormatSettings("C", c));
  EXPECT_EQ(FormatDateTime("hh:NN:SS ampm DDD MMM DD tt", afternoon, c), "02:05:09 PM Sat Mar 07 14:05:09");

  TFormatSettings de, deLatin1, us, fi;
  if (!LoadLocaleFormatSettings("de_DE.UTF-8", de) || !LoadLocaleFormatSettings("de_DE", deLatin1) ||
      !LoadLocaleFormatSettings("en_US.UTF-8", us) || !LoadLocaleFormatSettings("fi_FI.UTF-8", fi))
    GTEST_SKIP() << "locales de_DE, en_US and fi_FI are not installed (Debian package locales-all)";
  EXPECT_EQ(FormatDateTime("DDD MMM DD YY", afternoon, de), "Sa Mär 07 26");
  EXPECT_EQ(FormatDateTime("dddd, d. mmmm", afternoon, de), "Samstag, 7. März");
  EXPECT_EQ(FormatDateTime("mmmm ddd", afternoon, deLatin1), "März Sa");  // an ISO 8859-1 locale, in UTF-8
  EXPECT_EQ(FormatDateTime("hh:NN ampm", afternoon, de), "02:05 ");         // German has no AM/PM texts
  EXPECT_EQ(FormatDateTime("tt|ddddd", afternoon, de), "14:05:09|07.03.2026");
  EXPECT_EQ(FormatDateTime("tt|t|ddddd", afternoon, us), "02:05:09 PM|02:05 PM|03/07/2026");
  EXPECT_EQ(FormatDateTime("HH:NN.SS|tt", afternoon, fi), "14.05.09|14.05.09");  // the time separator is "."
}

// The process's settings follow the environment's locale; the painters and
// windows format local times converted by the machine's zone rules.
TEST(DateFormatTest, EnvironmentLocaleAndZone) {
  testing::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  const DayTime summerUtc = At(2026, 7, 1, 12, 0, 0);
  const DayTime winterUtc = At(2026, 1, 15, 12, 0, 0);
  {
    testing::ScopedEnv all("LC_ALL", "C");
    ReloadFormatSettings();
    EXPECT_EQ(FormatDateTime("hh:NN:SS AM/PM DDD", UtcToLocal(summerUtc)), "08:00:00 AM Wed");
    EXPECT_EQ(FormatDateTime("hh:NN:SS AM/PM DDD", UtcToLocal(winterUtc)), "07:00:00 AM Thu");
  }
  {
    testing::ScopedEnv all("LC_ALL", "");
    testing::ScopedEnv time("LC_TIME", "de_DE.UTF-8");
    ReloadFormatSettings();
    TFormatSettings probe;
    if (LoadLocaleFormatSettings("de_DE.UTF-8", probe)) {
      EXPECT_EQ(FormatDateTime("DDD DD MMM", UtcToLocal(summerUtc)), "Mi 01 Jul");
    }
  }
  {
    ScopedFormatLocale named("no_such_locale");
    EXPECT_FALSE(named.Loaded());
    EXPECT_EQ(FormatDateTime("DDD MMM", summerUtc), "Wed Jul");  // the C locale's names
  }
  ReloadFormatSettings();
}

}  // namespace
}  // namespace tw
