/*
 * Turns day counts into text by expanding pattern letters, using names and formats drawn from a
 * system locale. Loading a locale translates its strftime formats into the same pattern language
 * that the formatter reads, so both halves must agree on the letters. The process-wide settings
 * are an immutable object behind a shared pointer: a change installs a new object under the mutex,
 * and a formatting call already running keeps the one it took. Formats may refer to other formats,
 * so both the translation and the expansion carry a depth limit.
 */
#include "platform/time/DateFormat.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/TextCodec.h"

namespace tw {

namespace {

// ---- Locale data ----

// The name of the locale that decides date and time texts.
std::string EnvironmentTimeLocale() {
  // The order is the precedence: LC_ALL overrides LC_TIME, which overrides LANG. A variable set to
  // an empty string counts as unset.
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "C";
}

// A text of the locale's code set as UTF-8 (unchanged when it cannot be converted).
std::string ToUtf8(const char* text, const std::string& codeset) {
  std::string in = text ? text : "";
  // ASCII text is already valid UTF-8, so that code set needs no conversion.
  if (in.empty() || codeset.empty() || codeset == "UTF-8" || codeset == "ANSI_X3.4-1968") return in;
  iconv_t cd = iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  // A UTF-8 character takes at most four bytes, so this leaves room even when each input byte is a
  // character of its own.
  std::string out(in.size() * 4 + 4, '\0');
  char* src = in.data();
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  // The descriptor is already closed here, so both outcomes release it. A failed conversion
  // discards the partial output and returns the original bytes.
  if (rc == static_cast<size_t>(-1)) return in;
  // iconv lowered dstLeft by what it wrote; the difference is the length of the result.
  out.resize(out.size() - dstLeft);
  return out;
}

// Literal text in a pattern.
void AppendLiteral(std::string& out, const std::string& text) {
  if (text.empty()) return;
  // Quoting keeps letters from being read as pattern letters: a bare "de" would print a day
  // number. Text that holds a double quote is wrapped in single quotes.
  char quote = text.find('"') == std::string::npos ? '"' : '\'';
  out += quote;
  out += text;
  out += quote;
}

// Turns a strftime format of the locale into the formatter's pattern. The
// literal equal to `separator` becomes `separatorToken`; with dropSeconds the
// seconds and the literal before them are left out (the short time format).
class StrftimeTranslator {
 public:
  StrftimeTranslator(locale_t loc, const std::string& codeset) : fLoc(loc), fCodeset(codeset) {}

  // Literal text is gathered until the next conversion and then written ahead of its token.
  // "%d.%m.%Y" with separator "." and token '/' becomes dd/mm/yyyy, so the formatter can later put
  // in whatever separator the settings hold.
  std::string Translate(const std::string& fmt, const std::string& separator, char separatorToken, bool dropSeconds,
                        int depth = 0) {
    std::string out;
    std::string literal;
    auto flush = [&] {
      // The whole literal must match: with "." as separator, ". " is kept as quoted text.
      if (!separator.empty() && literal == separator)
        out += separatorToken;
      else
        AppendLiteral(out, literal);
      literal.clear();
    };
    for (size_t i = 0; i < fmt.size(); ++i) {
      char c = fmt[i];
      // A percent sign at the very end has no conversion letter and is kept as text.
      if (c != '%' || i + 1 >= fmt.size()) {
        literal += c;
        continue;
      }
      c = fmt[++i];
      // Flags, widths and the E and O modifiers change nothing here.
      while ((c == '-' || c == '_' || c == '0' || c == '^' || c == '#' || c == 'E' || c == 'O' ||
              std::isdigit(static_cast<unsigned char>(c))) &&
             i + 1 < fmt.size())
        c = fmt[++i];
      if (c == '%' || c == 'n' || c == 't') {
        literal += c == '%' ? '%' : ' ';
        continue;
      }
      if (c == 'S' && dropSeconds) {
        // Clearing the pending literal removes the separator before the seconds, while text after
        // them survives: "%I:%M:%S %p" becomes hh:nn" "ampm.
        literal.clear();
        continue;
      }
      flush();
      switch (c) {
        // The 12-hour and 24-hour conversions share a token because the formatter chooses the
        // clock by looking for an AM/PM marker further on.
        case 'H': case 'I': out += "hh"; break;
        case 'k': case 'l': out += "h"; break;
        // Minutes are written as nn, since mm means the month unless it follows an hour.
        case 'M': out += "nn"; break;
        case 'S': out += "ss"; break;
        case 'p': case 'P': out += "ampm"; break;
        case 'd': out += "dd"; break;
        case 'e': out += "d"; break;
        case 'm': out += "mm"; break;
        case 'y': out += "yy"; break;
        case 'Y': case 'G': out += "yyyy"; break;
        case 'b': case 'h': out += "mmm"; break;
        case 'B': out += "mmmm"; break;
        case 'a': out += "ddd"; break;
        case 'A': out += "dddd"; break;
        // These composites have fixed separators of their own, so the nested call is given those
        // instead of the locale's.
        case 'R': out += Translate("%H:%M", ":", ':', dropSeconds, depth + 1); break;
        case 'T': out += Translate("%H:%M:%S", ":", ':', dropSeconds, depth + 1); break;
        case 'D': out += Translate("%m/%d/%y", "/", '/', dropSeconds, depth + 1); break;
        case 'F': out += Translate("%Y-%m-%d", "-", '-', dropSeconds, depth + 1); break;
        case 'r': case 'X': case 'x':
          // A locale format could refer to itself; past this depth the reference adds nothing,
          // which ends the recursion.
          if (depth < 2) {
            nl_item item = c == 'r' ? T_FMT_AMPM : c == 'X' ? T_FMT : D_FMT;
            out += Translate(Info(item), separator, separatorToken, dropSeconds, depth + 1);
          }
          break;
        default: break;  // zone names, week numbers and the like are not shown
      }
    }
    flush();
    return out;
  }

  // The returned string is a copy, so it stays valid after the locale is freed.
  std::string Info(nl_item item) const { return ToUtf8(nl_langinfo_l(item, fLoc), fCodeset); }

 private:
  locale_t fLoc;
  std::string fCodeset;
};

// The first literal between two conversions of a strftime format ("%H:%M" -> ":").
std::string FirstSeparator(const std::string& fmt, locale_t loc, const std::string& codeset) {
  std::string expanded = fmt;
  // The locale's own references to other formats are followed once.
  for (int round = 0; round < 2; ++round) {
    // Only a format that consists of a single composite is expanded, as its separator would
    // otherwise stay hidden.
    if (expanded == "%r") expanded = ToUtf8(nl_langinfo_l(T_FMT_AMPM, loc), codeset);
    if (expanded == "%T" || expanded == "%R") expanded = "%H:%M";
    if (expanded == "%D") expanded = "%m/%d/%y";
    if (expanded == "%F") expanded = "%Y-%m-%d";
  }
  size_t first = expanded.find('%');
  if (first == std::string::npos || first + 2 > expanded.size()) return {};
  size_t start = first + 2;
  size_t next = expanded.find('%', start);
  // With one conversion, or two side by side, there is no separator and the caller falls back to
  // its default. For "%d.%m.%Y", start is 2 and next is 3, which yields ".".
  if (next == std::string::npos || next == start) return {};
  return expanded.substr(start, next - start);
}

// ---- Formatting ----

void AppendNumber(std::string& out, int value, int digits) {
  // The digit count is a minimum that leaves out the sign: 7 with two digits gives "07", but a
  // longer number is never cut.
  std::string s = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(s.size()) < digits) out.append(static_cast<size_t>(digits) - s.size(), '0');
  out += s;
}

// Whether an hour at `pos` is on the 12-hour clock: an AM/PM, A/P or AMPM
// follows before the next hour letter (the first 'a' outside quotes decides).
bool Use12HourClock(std::string_view f, size_t pos) {
  // Quoted text is skipped so that an a or h inside a literal cannot decide the clock.
  bool quoted = false;
  char quote = 0;
  for (size_t p = pos; p < f.size(); ++p) {
    char c = f[p];
    if (quoted) {
      if (c == quote) quoted = false;
      continue;
    }
    if (c == '"' || c == '\'') {
      quoted = true;
      quote = c;
    } else if (c == 'a' || c == 'A') {
      // The search ends here either way: in "hh aaa am/pm" the weekday comes first, so the hour
      // stays on the 24-hour clock.
      const std::string_view at = f.substr(p);
      return StartsWithAsciiIgnoreCase(at, "AM/PM") || StartsWithAsciiIgnoreCase(at, "A/P") ||
             StartsWithAsciiIgnoreCase(at, "AMPM");
    } else if (c == 'h' || c == 'H') {
      // Each hour needs its own marker: in "hh:nn - hh:nn am/pm" only the second is on the 12-hour
      // clock.
      return false;
    }
  }
  return false;
}

// Formats one point in time. The parts are decoded once and shared by nested formats, which append
// to the same output. The settings are held by reference and must outlive the object.
class Formatter {
 public:
  Formatter(DayTime d, const TFormatSettings& s) : fSettings(s), fParts(DecodeDateTime(d)), fDate(d) {}

  // level is the nesting depth. Formats from the settings are expanded by calling this again with
  // level + 1, and at level 2 such references print nothing, so a format that names itself still
  // ends.
  void Append(std::string_view f, int level) {
    char lastToken = 0;
    size_t i = 0;
    while (i < f.size()) {
      const char starter = f[i];
      char token = static_cast<char>(std::toupper(static_cast<unsigned char>(starter)));
      if (token >= 'A' && token <= 'Z') {
        // Only letters update lastToken, so separators and quoted text between hour and minutes do
        // not matter. In "h:mm mm" the first run is minutes; it is recorded as N, so the second is
        // the month.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      size_t count = 1;
      // Measures the run of identical characters and moves i past it. The comparison is
      // case-sensitive, so "Mm" is two runs of one.
      auto takeRun = [&] {
        size_t j = i + 1;
        while (j < f.size() && f[j] == starter) ++j;
        count = j - i;
        i = j;
      };
      switch (token) {
        case 'Y':
          takeRun();
          if (count <= 2)
            AppendNumber(fOut, fParts.year % 100, 2);
          else
            AppendNumber(fOut, fParts.year, 4);
          break;
        case 'M':
          takeRun();
          // The run length doubles as the minimum digit count: March is 3 for m and 03 for mm.
          if (count <= 2)
            AppendNumber(fOut, fParts.month, static_cast<int>(count));
          else
            fOut += count == 3 ? fSettings.ShortMonthNames[Month()] : fSettings.LongMonthNames[Month()];
          break;
        case 'D':
          takeRun();
          if (count <= 2)
            AppendNumber(fOut, fParts.day, static_cast<int>(count));
          else if (count == 3)
            fOut += fSettings.ShortDayNames[WeekDay()];
          else if (count == 4)
            fOut += fSettings.LongDayNames[WeekDay()];
          else if (level < 2)
            Append(count == 5 ? fSettings.ShortDateFormat : fSettings.LongDateFormat, level + 1);
          break;
        case 'H': {
          takeRun();
          int h = fParts.hour;
          // i already stands behind the hour run, so the search does not stop at this hour's own
          // letters.
          if (Use12HourClock(f, i)) {
            // Midnight shows as 12 and 13 as 1, while noon stays 12.
            if (h == 0)
              h = 12;
            else if (h > 12)
              h -= 12;
          }
          AppendNumber(fOut, h, count >= 2 ? 2 : 1);
          break;
        }
        case 'N':
          takeRun();
          AppendNumber(fOut, fParts.minute, count >= 2 ? 2 : 1);
          break;
        case 'S':
          takeRun();
          AppendNumber(fOut, fParts.second, count >= 2 ? 2 : 1);
          break;
        case 'Z':
          takeRun();
          // The run length sets the zero padding, not the precision: 7 ms is "7" for z and "007"
          // for zzz.
          AppendNumber(fOut, fParts.msec, count > 3 ? 3 : static_cast<int>(count));
          break;
        case 'T':
          takeRun();
          if (level < 2) Append(count == 1 ? fSettings.ShortTimeFormat : fSettings.LongTimeFormat, level + 1);
          break;
        case 'C':
          takeRun();
          if (level < 2) {
            Append(fSettings.ShortDateFormat, level + 1);
            // The parts are rounded to the millisecond, so a time 0.4 ms after midnight counts as
            // midnight and prints the date alone.
            if (fParts.hour || fParts.minute || fParts.second || fParts.msec) {
              fOut += ' ';
              Append(fSettings.LongTimeFormat, level + 1);
            }
          }
          break;
        case 'A': {
          const std::string_view at = f.substr(i);
          if (StartsWithAsciiIgnoreCase(at, "AM/PM")) {
            // The letters are copied from the pattern itself, which keeps their case: "am/pm" at
            // 15:00 gives "pm".
            fOut.append(f.substr(fParts.hour >= 12 ? i + 3 : i, 2));
            i += 5;
          } else if (StartsWithAsciiIgnoreCase(at, "A/P")) {
            fOut += f[fParts.hour >= 12 ? i + 2 : i];
            i += 3;
          } else if (StartsWithAsciiIgnoreCase(at, "AMPM")) {
            fOut += fParts.hour >= 12 ? fSettings.TimePMString : fSettings.TimeAMString;
            // Four letters must be tested before three, because AAAA also begins with AAA.
            i += 4;
          } else if (StartsWithAsciiIgnoreCase(at, "AAAA")) {
            fOut += fSettings.LongDayNames[WeekDay()];
            i += 4;
          } else if (StartsWithAsciiIgnoreCase(at, "AAA")) {
            fOut += fSettings.ShortDayNames[WeekDay()];
            i += 3;
          } else {
            fOut += starter;
            ++i;
          }
          break;
        }
        case '/':
          fOut += fSettings.DateSeparator;
          ++i;
          break;
        case ':':
          fOut += fSettings.TimeSeparator;
          ++i;
          break;
        case '"':
        case '\'': {
          // Only the same kind of quote closes the literal, so the other kind can appear inside
          // it. Without a closing quote the literal runs to the end of the pattern.
          size_t end = f.find(starter, i + 1);
          if (end == std::string_view::npos) end = f.size();
          fOut.append(f.substr(i + 1, end - i - 1));
          i = end < f.size() ? end + 1 : end;
          break;
        }
        default:
          // The original character is copied, not its upper-case form; UTF-8 sequences pass
          // through byte by byte.
          fOut += starter;
          ++i;
          break;
      }
    }
  }

  std::string Take() { return std::move(fOut); }

 private:
  // Turns month 1 to 12 into an index from 0. WeekDay does the same for 1 to 7, matching the
  // Sunday-first name arrays.
  size_t Month() const { return static_cast<size_t>(fParts.month - 1) % 12; }
  size_t WeekDay() const { return static_cast<size_t>(DayOfWeek(fDate) - 1) % 7; }

  const TFormatSettings& fSettings;
  DateTimeParts fParts;
  DayTime fDate;
  std::string fOut;
};

std::mutex gSettingsMutex;
// Null until first use. The mutex guards this pointer; the settings behind it are not modified
// once stored.
std::shared_ptr<const TFormatSettings> gSettings;

std::shared_ptr<const TFormatSettings> EnvironmentSettings() {
  auto s = std::make_shared<TFormatSettings>();
  // The result can be ignored because a failed load still leaves usable defaults in the object.
  LoadLocaleFormatSettings("", *s);
  return s;
}

}  // namespace

bool LoadLocaleFormatSettings(const std::string& localeName, TFormatSettings& out) {
  // Resetting first means a locale that cannot be opened leaves the defaults, not remains of
  // earlier settings.
  out = TFormatSettings{};
  std::string name = localeName.empty() ? EnvironmentTimeLocale() : localeName;
  // LC_CTYPE is included because the code set is read from it. A separate locale object leaves the
  // program's global locale alone.
  locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (!loc) return false;
  const std::string codeset = nl_langinfo_l(CODESET, loc);
  StrftimeTranslator tr(loc, codeset);
  for (int i = 0; i < 7; ++i) {
    out.ShortDayNames[static_cast<size_t>(i)] = tr.Info(static_cast<nl_item>(ABDAY_1 + i));
    out.LongDayNames[static_cast<size_t>(i)] = tr.Info(static_cast<nl_item>(DAY_1 + i));
  }
  for (int i = 0; i < 12; ++i) {
    out.ShortMonthNames[static_cast<size_t>(i)] = tr.Info(static_cast<nl_item>(ABMON_1 + i));
    out.LongMonthNames[static_cast<size_t>(i)] = tr.Info(static_cast<nl_item>(MON_1 + i));
  }
  out.TimeAMString = tr.Info(AM_STR);
  out.TimePMString = tr.Info(PM_STR);
  const std::string dateFmt = tr.Info(D_FMT);
  const std::string timeFmt = tr.Info(T_FMT);
  // The separators must be known before the formats are translated, since Translate replaces them
  // with '/' and ':'.
  out.DateSeparator = FirstSeparator(dateFmt, loc, codeset);
  out.TimeSeparator = FirstSeparator(timeFmt, loc, codeset);
  if (out.DateSeparator.empty()) out.DateSeparator = "/";
  if (out.TimeSeparator.empty()) out.TimeSeparator = ":";
  out.ShortDateFormat = tr.Translate(dateFmt, out.DateSeparator, '/', false);
  out.LongDateFormat = "dddd\", \"" + out.ShortDateFormat;
  out.LongTimeFormat = tr.Translate(timeFmt, out.TimeSeparator, ':', false);
  // The short time is the long one without its seconds: "%H:%M:%S" gives hh:nn.
  out.ShortTimeFormat = tr.Translate(timeFmt, out.TimeSeparator, ':', true);
  freelocale(loc);
  return true;
}

std::shared_ptr<const TFormatSettings> DefaultFormatSettings() {
  // The lock is held while loading, so threads that arrive together at first use load the settings
  // once.
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  if (!gSettings) gSettings = EnvironmentSettings();
  return gSettings;
}

void ReloadFormatSettings() {
  // Loading happens before the lock is taken, so readers wait only for the pointer swap.
  auto s = EnvironmentSettings();
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = std::move(s);
}

void SetDefaultFormatSettings(const TFormatSettings& settings) {
  auto s = std::make_shared<const TFormatSettings>(settings);
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = std::move(s);
}

std::string FormatDateTime(std::string_view pattern, DayTime d, const TFormatSettings& settings) {
  Formatter f(d, settings);
  f.Append(pattern, 0);
  return f.Take();
}

std::string FormatDateTime(std::string_view pattern, DayTime d) {
  // The local pointer keeps the settings alive for the whole call, even if another thread replaces
  // them meanwhile.
  auto s = DefaultFormatSettings();
  return FormatDateTime(pattern, d, *s);
}

ScopedFormatLocale::ScopedFormatLocale(const std::string& localeName) {
  TFormatSettings s;
  fLoaded = LoadLocaleFormatSettings(localeName, s);
  // Installed even when loading failed, so the scope then runs on the defaults and Loaded reports
  // it.
  SetDefaultFormatSettings(s);
}

}  // namespace tw
