#pragma once
// Date-time texts for people: one formatter for the patterns the programs
// write ("hh:NN:SS AM/PM", "DDD MMM DD YY", "n:ss", ...), with the names and
// formats of the user's locale (LC_ALL, else LC_TIME, else LANG).
//
// Pattern letters (case-insensitive; a run of the same character counts):
//   d dd            day of the month, without / with a leading zero
//   ddd dddd        the locale's short / long weekday name
//   ddddd dddddd    the short date format / the long date format
//   m mm            month number; right after an hour (h, hh) the minutes
//   mmm mmmm        the locale's short / long month name
//   yy yyyy         two-digit / four-digit year
//   h hh            hour (12-hour clock when AM/PM, A/P or AMPM follows
//                   before the next hour letter)
//   n nn, s ss      minutes, seconds; z zzz milliseconds
//   AM/PM A/P       "AM"/"PM" or "A"/"P" in the case written
//   AMPM            the locale's AM or PM text
//   aaa aaaa        short / long weekday name
//   t tt            the short / long time format
//   c               short date, and the long time when the time is not 0
//   /  :            the locale's date and time separators
//   "…" '…'         literal text
// Everything else is copied as it stands. Texts are UTF-8.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/time/Clock.h"

namespace tw {

struct TFormatSettings {
  // Sunday first.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  // Formats in the formatter's own pattern letters.
  std::string ShortDateFormat = "mm/dd/yy";
  std::string LongDateFormat = "dddd\", \"mm/dd/yy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
};

// The settings of a locale ("" = the one the environment names). False, with
// the settings of the C locale in out, when the locale is not installed.
bool LoadLocaleFormatSettings(const std::string& localeName, TFormatSettings& out);

// The process's settings, read from the environment at first use.
std::shared_ptr<const TFormatSettings> DefaultFormatSettings();
// Reads the environment again (after the program or a test changed it).
void ReloadFormatSettings();
// Replaces the process's settings.
void SetDefaultFormatSettings(const TFormatSettings& settings);

std::string FormatDateTime(std::string_view pattern, DayTime d, const TFormatSettings& settings);
std::string FormatDateTime(std::string_view pattern, DayTime d);  // the process's settings

// The process's settings taken from a named locale for the life of a scope
// (tests); the environment's come back at its end.
class ScopedFormatLocale {
 public:
  explicit ScopedFormatLocale(const std::string& localeName);
  ~ScopedFormatLocale() { ReloadFormatSettings(); }
  ScopedFormatLocale(const ScopedFormatLocale&) = delete;
  ScopedFormatLocale& operator=(const ScopedFormatLocale&) = delete;
  // False when the locale is not installed (the C locale's settings are used).
  bool Loaded() const { return fLoaded; }

 private:
  bool fLoaded = false;
};

}  // namespace tw
