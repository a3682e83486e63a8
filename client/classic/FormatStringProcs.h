#pragma once
// Date, time and text helpers of the classic player and the monitor: the
// logger's UTC times as local times and as the texts the clients show (day
// labels, week ranges, times of day, durations), the clip request of the
// control protocol, and the folder and file names of extracted clips.
//
// Every time is a day count (days since 1899-12-30, fraction = time of day);
// the logger's times are UTC, local times follow the machine's TZ rules.
// Names of days and months follow the user's locale (platform/time's
// formatter).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/Clock.h"

namespace tw {

// ---- Time zone ----

// What the machine's zone rules say about the current year. The offsets are
// what turns local time into UTC (UTC = local + offset), in days; the start
// moments are local wall-clock times of this year: DaylightStart the
// standard-time clock reading at which daylight time begins, StandardStart
// the daylight-time reading at which it ends.
struct TTimeZoneCache {
  bool HasDaylight = false;
  DayTime StandardOffset = 0;
  DayTime DaylightOffset = 0;
  DayTime DaylightStart = 0;
  DayTime StandardStart = 0;
};

// Fills the cache from the zone rules (TZ) for the year of the clock's now.
// Runs once at first use; call it again after the zone changed.
void InitTimeZoneInfo();
// The cache (filled at first use).
const TTimeZoneCache& TimeZoneCache();

// The date of the Nth given weekday of a month (DayOfWeek 1 = Monday to
// 7 = Sunday); an Nth beyond the month's last such weekday (5 for "last")
// gives the last one. 0 when the date cannot be formed.
DayTime NthDayOfWeekOfMonth(int Year, int Month, int DayOfWeek, int Nth);

// UTC to local through the zone rules for that instant; 0 when the value
// lies outside the years 1601 to 9999.
DayTime UtcToLocalDateTime(DayTime UtcTime);
// Local to UTC through the zone rules for that instant; in the hour that a
// change back to standard time repeats, the daylight reading is taken; a
// clock reading that the change to daylight time skips is read in the
// offset before the change.
DayTime LocalToUtcCached(DayTime LocalTime);

// ---- Texts (a UTC time unless said otherwise) ----

// Empty for a time or a local value that is not positive; TimeOnly: "H:NN:SS am/pm";
// otherwise "DDD, MMM DD YYYY -- H:NN:SS am/pm".
std::string LocalDateTimeText(bool TimeOnly, DayTime UtcTime);
// Of a local date against today's local date: "Today", "Yesterday", the
// weekday name for 2 to 6 days ago and for the future, "DDD MMM DD" beyond.
std::string RelativeDayText(DayTime Date);
// "DD - DDD" (07 - Mon).
std::string DayText(DayTime Date);
// The part of Date's week (Monday to Sunday) inside Date's month:
// "Mar 25 to 31", "Apr 01 to 07", or "MMM DD" for one day.
std::string WeekRangeText(DayTime Date);
// A positive day count as "<days> days HH:NN:SS" (0 days 00:02:05); else empty.
std::string DurationText(DayTime Days);
// A positive value rounded, with "," between thousands; else empty.
std::string ThousandsText(double Value);

// The clip request: "/Logger?command=mp3&channel=3&StartDate=20050314&
// StartTime=093000+&EndDate=20050314+&EndTime=100000" (the times as given,
// UTC; the "+" signs are part of the request).
std::string BuildMp3Request(int Channel, DayTime StartTime, DayTime EndTime);
// Two upper-case hexadecimal digits of Channel, " YYYYMMDD HHNNSS" of the
// local time, and " " + Name when Name is not empty (03 20050314 093000 News).
std::string FileStampText(std::string_view Name, int Channel, DayTime UtcTime);
// "/" followed, for each non-empty part in order, by the trimmed part and "/".
std::string JoinPathParts(std::string_view Part1, std::string_view Part2, std::string_view Part3,
                          std::string_view Part4);

// Folder flags of DatedPathText.
enum : unsigned {
  kDatedPathName = 1,   // the name
  kDatedPathYear = 2,   // "YYYY"
  kDatedPathMonth = 4,  // "MM MMMM"
  kDatedPathDay = 8,    // "DD DDDD"
};
// JoinPathParts of the flagged folders (of the local time) followed by
// FileStampText: /News/2005/03 March/14 Monday/03 20050314 093000 News.
// The name (which may come from the server's channel names) is kept to one
// folder: "/" in it becomes "_", and "." or ".." alone become "_".
std::string DatedPathText(std::string_view Name, int Channel, unsigned Flags, DayTime UtcTime);

}  // namespace tw
