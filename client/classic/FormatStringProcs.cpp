/*
 * Turns the logger's UTC day counts into local time and into the texts, request paths and file
 * names the clients use. The text functions that take a UTC time convert it through
 * UtcToLocalDateTime, which answers 0 outside the supported years, and then format the local
 * value. The reverse conversion asks the system's zone rules for each instant and uses the zone
 * cache only outside that range. The cache is one shared object behind a mutex, filled at first
 * use by sampling the zone rules over the current year.
 */
#include "client/classic/FormatStringProcs.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/DateFormat.h"

namespace tw {

namespace {

// The years the platform's conversions cover: 1601-01-01 to 9999-12-31.
constexpr DayTime kFirstConvertible = -109205.0;
// Exclusive bound, midnight after the last day, so that every time of day on 9999-12-31 still
// passes.
constexpr DayTime kPastLastConvertible = 2958466.0;

// Keeps NaN, infinities and far-off values away from the casts to time_t, where an out-of-range
// double is undefined.
bool Convertible(DayTime d) { return std::isfinite(d) && d >= kFirstConvertible && d < kPastLastConvertible; }

// OffsetMinutes is positive east of UTC. Both fields count in the comparison, so a change of
// offset that leaves the daylight flag alone is noticed too.
struct ZoneReading {
  long OffsetMinutes = 0;
  bool Daylight = false;
  bool operator!=(const ZoneReading& o) const { return OffsetMinutes != o.OffsetMinutes || Daylight != o.Daylight; }
};

ZoneReading ZoneAt(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  return {lt.tm_gmtoff / 60, lt.tm_isdst > 0};
}

// Guards both gZone and gZoneFilled.
std::mutex gZoneLock;
TTimeZoneCache gZone;
bool gZoneFilled = false;

// Samples the zone once a day to find what changes, then bisects to the second. On an early return
// z holds the all-zero defaults.
void FillZone(TTimeZoneCache& z) {
  z = TTimeZoneCache();
  // localtime_r need not look at TZ again by itself; this makes a zone changed since the last call
  // take effect.
  tzset();
  const int year = DecodeDateTime(UtcToLocal(GetClock().NowDays())).year;
  DayTime jan1 = 0;
  if (!TryEncodeDate(year, 1, 1, jan1)) return;
  // One reading a day over the year (with a day on either side), then the
  // exact second of each change.
  const time_t from = static_cast<time_t>(DaysToUnixSeconds(jan1 - 1));
  const time_t to = static_cast<time_t>(DaysToUnixSeconds(jan1 + (IsLeapYear(year) ? 366 : 365) + 1));
  bool haveStandard = false, haveDaylight = false, haveDaylightStart = false, haveStandardStart = false;
  ZoneReading prev = ZoneAt(from);
  // Keeps the first offset seen of each kind. The sign is turned because the cache holds what is
  // added to local time to get UTC: UTC+1 is 60 minutes, stored as -60 / 1440 of a day.
  auto note = [&](const ZoneReading& r) {
    if (r.Daylight && !haveDaylight) {
      z.DaylightOffset = -r.OffsetMinutes / 1440.0;
      haveDaylight = true;
    } else if (!r.Daylight && !haveStandard) {
      z.StandardOffset = -r.OffsetMinutes / 1440.0;
      haveStandard = true;
    }
  };
  note(prev);
  for (time_t t = from + 86400; t <= to; t += 86400) {
    ZoneReading cur = ZoneAt(t);
    note(cur);
    if (cur != prev) {
      time_t lo = t - 86400, hi = t;  // prev holds at lo, cur at hi
      // Halves the one-day span until hi is the first second with the new reading, about 17 steps.
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (ZoneAt(mid) != prev)
          hi = mid;
        else
          lo = mid;
      }
      // The clock reading just before the change, in this year only.
      const DayTime before = UnixSecondsToDays(static_cast<double>(hi)) + prev.OffsetMinutes / 1440.0;
      // The extra day on either side can belong to the neighbouring year. As an example of the
      // value, a zone at UTC+1 that changes at 01:00 UTC gives 02:00, the old clock's reading.
      if (DecodeDateTime(before).year == year) {
        if (cur.Daylight && !prev.Daylight && !haveDaylightStart) {
          z.DaylightStart = before;
          haveDaylightStart = true;
        } else if (!cur.Daylight && prev.Daylight && !haveStandardStart) {
          z.StandardStart = before;
          haveStandardStart = true;
        }
      }
    }
    prev = cur;
  }
  // Both kinds of reading and at least one change within the year are needed; otherwise the cache
  // describes a single offset.
  if (haveDaylight && haveStandard && (haveDaylightStart || haveStandardStart)) {
    z.HasDaylight = true;
  } else {
    // No daylight rules this year: one offset for the whole year.
    if (!haveStandard) z.StandardOffset = z.DaylightOffset;
    // With equal offsets a reader gets the same result whichever of the two it picks.
    z.DaylightOffset = z.StandardOffset;
    z.DaylightStart = z.StandardStart = 0;
    z.HasDaylight = false;
  }
}

// Whether the local clock at t reads the wanted fields.
bool ReadsAs(time_t t, const struct tm& want, bool daylight) {
  // mktime accepts impossible clock readings and shifts them, so the result is turned back into
  // local fields and compared with what was asked for.
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return false;
  return lt.tm_year == want.tm_year && lt.tm_mon == want.tm_mon && lt.tm_mday == want.tm_mday &&
         lt.tm_hour == want.tm_hour && lt.tm_min == want.tm_min && lt.tm_sec == want.tm_sec &&
         (lt.tm_isdst > 0) == daylight;
}

std::string DigitsOf(const char* format, int a, int b, int c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}
// Zero-padded to a fixed width, so the digits can be joined without separators: 5 March 2005 is
// 20050305.
std::string DateDigits(const DateTimeParts& p) { return DigitsOf("%04d%02d%02d", p.year, p.month, p.day); }
std::string TimeDigits(const DateTimeParts& p) { return DigitsOf("%02d%02d%02d", p.hour, p.minute, p.second); }

// A name that stays one folder or file name.
std::string OneFolderName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0') continue;
    out += c == '/' ? '_' : c;
  }
  // Compared after trimming because JoinPathParts trims each part: " .. " would otherwise pass
  // here and become ".." in the path.
  std::string_view t = Trim(out);
  if (t == "." || t == "..") return "_";
  return out;
}

// The weekday of a date, 1 = Monday to 7 = Sunday.
int IsoWeekday(DayTime d) { return (DayOfWeek(d) + 5) % 7 + 1; }

// Patterns with ":" as it stands (the formatter would take the locale's
// time separator).
constexpr const char* kTimeOfDay = "h\":\"nn\":\"ss am/pm";
constexpr const char* kDateAndTime = "ddd\", \"mmm dd yyyy\" -- \"h\":\"nn\":\"ss am/pm";

}  // namespace

// ---- Time zone ----

void InitTimeZoneInfo() {
  TTimeZoneCache z;
  // The slow sampling works on a local copy, and the lock is held only while the result is stored.
  FillZone(z);
  std::lock_guard<std::mutex> lock(gZoneLock);
  gZone = z;
  gZoneFilled = true;
}

const TTimeZoneCache& TimeZoneCache() {
  {
    // The lock must be released before InitTimeZoneInfo, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(gZoneLock);
    if (gZoneFilled) return gZone;
  }
  InitTimeZoneInfo();
  return gZone;
}

DayTime NthDayOfWeekOfMonth(int Year, int Month, int DayOfWeek, int Nth) {
  if (DayOfWeek < 1 || DayOfWeek > 7 || Nth < 1 || Month < 1 || Month > 12) return 0;
  DayTime first = 0;
  if (!TryEncodeDate(Year, Month, 1, first)) return 0;
  // Day of the month of the first such weekday. March 2005 began on a Tuesday (2), so for Sunday
  // (7) this is 1 + 12 % 7 = 6. A fifth Sunday would be day 34, and going back a week gives the
  // 27th.
  const int firstDay = 1 + (DayOfWeek - IsoWeekday(first) + 7) % 7;
  int day = firstDay + 7 * (Nth - 1);
  const int last = DaysInMonth(Year, Month);
  while (day > last) day -= 7;
  return first + (day - 1);
}

DayTime UtcToLocalDateTime(DayTime UtcTime) {
  if (!Convertible(UtcTime)) return 0;
  return UtcToLocal(UtcTime);
}

DayTime LocalToUtcCached(DayTime LocalTime) {
  // Outside the range the system's conversion is not used; the standard offset of the current year
  // is applied instead.
  if (!Convertible(LocalTime)) return LocalTime + TimeZoneCache().StandardOffset;
  const double seconds = DaysToUnixSeconds(LocalTime);
  // struct tm holds whole seconds, so the fraction is set aside and added back at the end.
  // Rounding down keeps it non-negative before 1970 too: -1.25 becomes -2 and 0.75.
  const double whole = std::floor(seconds);
  const time_t asUtc = static_cast<time_t>(whole);
  struct tm want {};
  // Only splits the value into calendar fields; no zone shift is meant here.
  gmtime_r(&asUtc, &want);
  // Works on a copy because mktime rewrites the fields it is given, and want is needed again for
  // the comparisons.
  auto convert = [&](int isdst) {
    struct tm t = want;
    t.tm_isdst = isdst;
    return mktime(&t);
  };
  time_t result = convert(-1);
  // In the repeated hour both readings exist: take the daylight one.
  const time_t daylight = convert(1);
  // With clocks going back from 03:00 to 02:00, 02:30 passes this check and takes the earlier
  // instant. Outside daylight time the check fails and the system's own choice stands, unless
  // neither reading matches, which marks a skipped hour.
  if (ReadsAs(daylight, want, true)) {
    result = daylight;
  } else if (!ReadsAs(result, want, false) && !ReadsAs(result, want, true)) {
    // A reading the change to daylight time skips: the offset before it.
    result = convert(0);
  }
  return UnixSecondsToDays(static_cast<double>(result) + (seconds - whole));
}

// ---- Texts ----

std::string LocalDateTimeText(bool TimeOnly, DayTime UtcTime) {
  // 0 stands for "no time" in every zone (east of UTC it would read as a
  // positive local value).
  if (!(UtcTime > 0)) return {};
  const DayTime local = UtcToLocalDateTime(UtcTime);
  // Catches both the 0 of an out-of-range time and a small UTC value that falls to zero or below
  // west of UTC.
  if (!(local > 0)) return {};
  return FormatDateTime(TimeOnly ? kTimeOfDay : kDateAndTime, local);
}

std::string RelativeDayText(DayTime Date) {
  const double today = std::floor(UtcToLocal(GetClock().NowDays()));
  // Both sides are whole days, so the exact comparisons below hold. A future date gives a negative
  // n and falls through to the weekday name.
  const double n = today - std::trunc(Date);
  if (n == 0) return "Today";
  if (n == 1) return "Yesterday";
  // From 7 days back a bare weekday name would repeat one already used for a nearer day.
  if (n > 6) return FormatDateTime("ddd mmm dd", Date);
  return FormatDateTime("dddd", Date);
}

std::string DayText(DayTime Date) { return FormatDateTime("dd\" - \"ddd", Date); }

std::string WeekRangeText(DayTime Date) {
  const DayTime day = std::floor(Date);
  const DateTimeParts p = DecodeDateTime(day);
  DayTime first = 0;
  if (!TryEncodeDate(p.year, p.month, 1, first)) return {};
  const DayTime last = first + DaysInMonth(p.year, p.month) - 1;
  // For Wednesday 2 March 2005 this is 28 February. The limits below move the start to 1 March and
  // leave the end at 6 March: "Mar 01 to 06".
  const DayTime monday = day - (IsoWeekday(day) - 1);
  const DayTime start = std::max(monday, first);
  const DayTime end = std::min(monday + 6, last);
  if (start == end) return FormatDateTime("mmm dd", start);
  return FormatDateTime("mmm dd", start) + " to " + FormatDateTime("dd", end);
}

std::string DurationText(DayTime Days) {
  if (!(Days > 0) || !std::isfinite(Days)) return {};
  // Whole milliseconds first, so that a value a hair below a day does not
  // read as "0 days 00:00:00".
  const int64_t ms = std::llround(Days * 86400000.0);
  // 1.5 days is 129600000 ms, which reads "1 days 12:00:00". Milliseconds left over after the last
  // whole second are dropped.
  const int64_t days = ms / 86400000;
  const int64_t secs = ms % 86400000 / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld days %02d:%02d:%02d", static_cast<long long>(days),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::string ThousandsText(double Value) {
  if (!(Value > 0) || !std::isfinite(Value)) return {};
  return FormatThousands(RoundHalfEven(Value));
}

std::string BuildMp3Request(int Channel, DayTime StartTime, DayTime EndTime) {
  const DateTimeParts s = DecodeDateTime(StartTime);
  const DateTimeParts e = DecodeDateTime(EndTime);
  return "/Logger?command=mp3&channel=" + std::to_string(Channel) + "&StartDate=" + DateDigits(s) +
         "&StartTime=" + TimeDigits(s) + "+&EndDate=" + DateDigits(e) + "+&EndTime=" + TimeDigits(e);
}

std::string FileStampText(std::string_view Name, int Channel, DayTime UtcTime) {
  const DateTimeParts p = DecodeDateTime(UtcToLocalDateTime(UtcTime));
  char hex[16];
  // Two digits are the minimum, not a limit: 3 gives 03, 26 gives 1A and 300 gives 12C.
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(Channel));
  std::string out = std::string(hex) + " " + DateDigits(p) + " " + TimeDigits(p);
  if (!Name.empty()) out += " " + std::string(Name);
  return out;
}

std::string JoinPathParts(std::string_view Part1, std::string_view Part2, std::string_view Part3,
                          std::string_view Part4) {
  std::string out = "/";
  for (std::string_view part : {Part1, Part2, Part3, Part4}) {
    // A folder left out is passed as an empty string and must not leave a double slash; with no
    // parts at all the result is "/".
    if (part.empty()) continue;
    out += Trim(part);
    out += '/';
  }
  return out;
}

std::string DatedPathText(std::string_view Name, int Channel, unsigned Flags, DayTime UtcTime) {
  const DayTime local = UtcToLocalDateTime(UtcTime);
  // The cleaned name serves both the folder and the file stamp, so without kDatedPathName the file
  // name also ends after the time digits.
  const std::string name = (Flags & kDatedPathName) ? OneFolderName(Name) : std::string();
  const std::string year = (Flags & kDatedPathYear) ? FormatDateTime("yyyy", local) : std::string();
  const std::string month = (Flags & kDatedPathMonth) ? FormatDateTime("mm mmmm", local) : std::string();
  const std::string day = (Flags & kDatedPathDay) ? FormatDateTime("dd dddd", local) : std::string();
  return JoinPathParts(name, year, month, day) + FileStampText(name, Channel, UtcTime);
}

}  // namespace tw
