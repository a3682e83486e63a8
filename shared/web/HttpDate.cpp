/*
 * Writes day counts as HTTP dates and reads three date layouts back. Reading first cuts the text
 * into words, numbers and single signs, then walks these tokens with one index that the helper
 * lambdas move forward. A token of the wrong kind or an impossible date ends in the same
 * exception, which quotes the whole text. The writer raises nothing of its own and returns an
 * empty string for a value out of range.
 */
#include "shared/web/HttpDate.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/TextCodec.h"

namespace tw {

namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Returns 1 to 12, and 0 for other words. The reader relies on the 0 twice: to recognise a leading
// day name and to reject an unknown month.
int MonthIndex(std::string_view word) {
  for (int i = 0; i < 12; ++i)
    if (SameTextIgnoreCase(word, kMonths[i])) return i + 1;
  return 0;
}

// value is filled for numbers only; text holds the characters as they were written.
struct DateToken {
  enum Kind { Word, Number, Other } kind;
  std::string text;
  int64_t value = 0;
};

std::vector<DateToken> DateTokens(std::string_view s) {
  std::vector<DateToken> out;
  size_t i = 0;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) <= 32) {
      ++i;
    } else if (isAlpha(c)) {
      size_t st = i;
      while (i < s.size() && isAlpha(s[i])) ++i;
      out.push_back({DateToken::Word, std::string(s.substr(st, i - st))});
    } else if (isDigit(c)) {
      size_t st = i;
      int64_t v = 0;
      while (i < s.size() && isDigit(s[i])) {
        // Further digits are skipped once the value reaches 100000000. A long run of digits thus
        // cannot overflow, and the value is still far too large to pass the range checks.
        if (v < 100000000) v = v * 10 + (s[i] - '0');
        ++i;
      }
      out.push_back({DateToken::Number, std::string(s.substr(st, i - st)), v});
    } else {
      // A sign is a token of its own even between digits or letters: "06-Nov-1994" becomes 06, -,
      // Nov, -, 1994.
      out.push_back({DateToken::Other, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

[[noreturn]] void BadDate(std::string_view text) {
  throw std::invalid_argument("The text \"" + std::string(text) + "\" is not a valid HTTP date.");
}
}  // namespace

std::string DateTimeToGMTStr(DayTime value) {
  // Years 1 … 9999 only.
  if (!std::isfinite(value) || value < -693593.0 || value >= 2958466.0) return {};
  DateTimeParts p = DecodeDateTime(value);
  // The date is encoded again without its time, so the weekday is that of the day being printed.
  DayTime date;
  if (!TryEncodeDate(p.year, p.month, p.day, date)) return {};
  char buf[64];
  // DayOfWeek counts from 1 for Sunday, hence the - 1: day 0, a Saturday, gives 7 and picks
  // kDays[6].
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[DayOfWeek(date) - 1], p.day,
                kMonths[p.month - 1], p.year, p.hour, p.minute, p.second);
  return buf;
}

DayTime GMTStrToDateTime(std::string_view text) {
  std::vector<DateToken> t = DateTokens(text);
  size_t i = 0;
  // Null past the last token, so the look-ahead tests also work on text that ends early.
  auto at = [&](size_t k) -> const DateToken* { return k < t.size() ? &t[k] : nullptr; };
  auto isOther = [&](size_t k, char c) { return at(k) && at(k)->kind == DateToken::Other && at(k)->text[0] == c; };
  // number, expect and month consume a token or raise; at and isOther only look.
  auto number = [&]() -> int64_t {
    if (!at(i) || at(i)->kind != DateToken::Number) BadDate(text);
    return t[i++].value;
  };
  auto expect = [&](char c) {
    if (!isOther(i, c)) BadDate(text);
    ++i;
  };
  auto month = [&]() -> int {
    if (!at(i) || at(i)->kind != DateToken::Word) BadDate(text);
    int m = MonthIndex(t[i++].text);
    if (m == 0) BadDate(text);
    return m;
  };
  // A header name before the date.
  if (at(0) && at(0)->kind == DateToken::Word && isOther(1, ':')) i = 2;
  // The day name and its comma.
  if (at(i) && at(i)->kind == DateToken::Word && MonthIndex(at(i)->text) == 0) ++i;
  if (isOther(i, ',')) ++i;
  int64_t year, mon, day, hh, mm, ss;
  // With header name and day name skipped, a word here can only be the month, which marks the
  // asctime layout; the other two begin with the day number.
  if (at(i) && at(i)->kind == DateToken::Word) {
    // asctime: month day hh:mm:ss year
    mon = month();
    day = number();
    hh = number();
    expect(':');
    mm = number();
    expect(':');
    ss = number();
    year = number();
  } else {
    day = number();
    // Optional hyphens let "06-Nov-24" and "06 Nov 2024" share this branch.
    if (isOther(i, '-')) ++i;
    mon = month();
    if (isOther(i, '-')) ++i;
    year = number();
    // 24 becomes 2024. The asctime branch takes its year as written.
    if (year < 100) year += 2000;
    hh = number();
    expect(':');
    mm = number();
    expect(':');
    ss = number();
  }
  // These limits catch plain range errors, such as hour 25 or second 60; a day that its month
  // lacks, such as 31 Feb, passes them and is refused by TryEncodeDate. Tokens after the seconds,
  // or after the asctime year, are not looked at.
  DayTime date, time;
  if (year > 9999 || day > 31 || hh > 23 || mm > 59 || ss > 59 ||
      !TryEncodeDate(static_cast<int>(year), static_cast<int>(mon), static_cast<int>(day), date) ||
      !TryEncodeTime(static_cast<int>(hh), static_cast<int>(mm), static_cast<int>(ss), 0, time))
    BadDate(text);
  // Whole days plus a fraction: 08:49:37 is 31777 of 86400 seconds, about 0.3678.
  return date + time;
}

}  // namespace tw
