/*
 * Reads the system clocks as 100-ns tick counts, can overlay scheduled wall-clock shifts for
 * tests, and converts between ticks, fractional day counts, calendar parts and local time. Callers
 * reach the current clock through one atomic pointer, which SetClock swaps and GetClock reads.
 * Calendar work passes through day numbers relative to 1970, which the two civil-date helpers
 * convert in opposite directions. Encoding and decoding then rebase those numbers to the 1899
 * epoch.
 */
#include "platform/time/Clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/Numbers.h"

namespace tw {

DayTime Clock::NowDays() { return TicksToDays(NowTicks()); }

FileTimeTicks SystemClock::NowTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The seconds are widened to 64 bits before the multiplication, and nanoseconds below a full
  // tick are dropped.
  return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 + kUnixEpochTicks;
}

int64_t SystemClock::MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

// The cast keeps the low 32 bits, so unsigned differences stay right across the wrap: 5 -
// 4294967290 gives 11.
uint32_t SystemClock::TickMs() { return static_cast<uint32_t>(static_cast<uint64_t>(MonotonicTicks() / kTicksPerMs)); }

SteppedClock::SteppedClock(std::vector<ClockStep> steps) : fSteps(std::move(steps)) {
  // OffsetAt stops at the first step still ahead, so it relies on this order.
  std::stable_sort(fSteps.begin(), fSteps.end(), [](const ClockStep& a, const ClockStep& b) { return a.At < b.At; });
}

FileTimeTicks SteppedClock::NowTicks() {
  const FileTimeTicks now = fSystem.NowTicks();
  return now + OffsetAt(now);
}

// Adds up the steps already reached. A slew grows with elapsed time and then keeps its final
// amount: 100 ppm over 10,000,000 ticks ends at 1000 ticks and stays there.
int64_t SteppedClock::OffsetAt(FileTimeTicks system) const {
  double by = 0;
  for (const ClockStep& s : fSteps) {
    if (s.At > system) break;
    by += static_cast<double>(s.By);
    if (s.For > 0) by += s.Ppm * 1e-6 * static_cast<double>(std::min(system - s.At, s.For));
  }
  // Rounding once, after the sum, lets fractions from several slews add up first.
  return static_cast<int64_t>(std::llround(by));
}

// The field count tells a step from a slew. "1000:-250" becomes a step one second after the Unix
// epoch with By = -2,500,000 ticks.
std::vector<ClockStep> ParseClockSteps(const std::string& text) {
  std::vector<ClockStep> steps;
  for (const std::vector<std::string_view>& fields : ListItemFields(text)) {
    const std::optional<int64_t> when = ParseInt64(fields[0]);
    if (!when || fields.size() < 2 || fields.size() > 3) continue;
    const FileTimeTicks from = UnixNsToTicks(*when * 1000000);
    if (fields.size() == 2) {
      if (const std::optional<int64_t> by = ParseInt64(fields[1])) steps.push_back({from, *by * kTicksPerMs});
      continue;
    }
    const std::optional<double> ppm = ParseFloat(fields[1]);
    const std::optional<int64_t> ms = ParseInt64(fields[2]);
    // A slew needs a positive length and a rate within 100,000 ppm, a tenth of real time. NaN
    // fails the comparison and is left out too.
    if (ppm && ms && *ms > 0 && std::fabs(*ppm) <= 1e5) steps.push_back({from, 0, *ms * kTicksPerMs, *ppm});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const ClockStep& a, const ClockStep& b) { return a.At < b.At; });
  return steps;
}

void SystemClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
SystemClock gSystemClock;
std::atomic<Clock*> gClock{&gSystemClock};
}  // namespace

// Acquire pairs with the release in SetClock, so a thread that sees a new clock also sees the
// writes made before it was installed.
Clock& GetClock() { return *gClock.load(std::memory_order_acquire); }
void SetClock(Clock* clock) { gClock.store(clock ? clock : &gSystemClock, std::memory_order_release); }

DayTime TicksToDays(FileTimeTicks t) {
  // Division is floored for negative values to keep the remainder from 0 up to a day. Twelve hours
  // before the epoch gives days = -1 and half a day of rest, so -0.5.
  int64_t rel = t - kDayTimeEpochTicks;
  // Whole days and the remaining fraction kept apart for precision.
  int64_t days = rel >= 0 ? rel / kTicksPerDay : -((-rel + kTicksPerDay - 1) / kTicksPerDay);
  int64_t rest = rel - days * kTicksPerDay;
  return static_cast<double>(days) + static_cast<double>(rest) / static_cast<double>(kTicksPerDay);
}

FileTimeTicks DaysToTicks(DayTime d) {
  double whole = std::floor(d);
  double frac = d - whole;
  // A fraction just below 1 may round to 86400000 ms; the sum below then carries it into the next
  // day.
  int64_t ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
  return kDayTimeEpochTicks + static_cast<int64_t>(whole) * kTicksPerDay + ms * kTicksPerMs;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

namespace {
// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The shift for negative years makes the division round
  // down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first makes every year 365 days long for the division.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}
}  // namespace

bool TryEncodeDate(int year, int month, int day, DayTime& out) {
  // On failure out is left unchanged.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
        kUnixEpochDays;
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, DayTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  out = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
  return true;
}

// 1899-12-29 06:00 becomes -1 - 0.25 = -1.25, which DecodeDateTime splits back into day -1 and a
// quarter day.
DayTime EncodeDateTime(const DateTimeParts& p) {
  DayTime d = 0, t = 0;
  if (!TryEncodeDate(p.year, p.month, p.day, d) || !TryEncodeTime(p.hour, p.minute, p.second, p.msec, t))
    throw std::invalid_argument("Invalid date or time");
  // Before 1899-12-30 the time of day counts away from zero, as on the platform.
  return d >= 0 ? d + t : d - t;
}

DateTimeParts DecodeDateTime(DayTime dt) {
  DateTimeParts p;
  // Work in whole milliseconds to avoid 23:59:59.9995 rounding to the next day wrongly.
  double whole = dt >= 0 ? std::floor(dt) : std::ceil(dt);
  double frac = std::fabs(dt - whole);
  int64_t ms = std::llround(frac * 86400000.0);
  int64_t day = static_cast<int64_t>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    day += dt >= 0 ? 1 : -1;
  }
  CivilFromDays(day - static_cast<int64_t>(kUnixEpochDays), p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  return p;
}

int DayOfWeek(DayTime d) {
  int64_t day = static_cast<int64_t>(std::floor(d));
  // 1899-12-30 was a Saturday (7).
  int64_t w = ((day % 7) + 7) % 7;  // 0 = Saturday
  // The doubled remainder keeps negative days in range: day -1 gives 6, a Friday.
  return static_cast<int>(w == 0 ? 7 : w);
}

int LocalOffsetMinutes(DayTime utc) {
  // Flooring also picks the second at or before the given time for dates before 1970.
  time_t t = static_cast<time_t>(std::floor(DaysToUnixSeconds(utc)));
  struct tm lt{};
  localtime_r(&t, &lt);
  return static_cast<int>(lt.tm_gmtoff / 60);
}

DayTime UtcToLocal(DayTime utc) { return utc + LocalOffsetMinutes(utc) / 1440.0; }

DayTime LocalToUtc(DayTime local) {
  // Two passes find the offset in force at the resulting UTC time.
  DayTime guess = local - LocalOffsetMinutes(local) / 1440.0;
  // If the offset rises from 60 to 120 minutes at 01:00 UTC, local 01:30 first yields 23:30 the
  // day before; the offset there is 60, giving the right 00:30.
  return local - LocalOffsetMinutes(guess) / 1440.0;
}

std::string FormatDayTime(DayTime d, bool withMs) {
  DateTimeParts p = DecodeDateTime(d);
  char buf[40];
  if (withMs)
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
             p.second, p.msec);
  else
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

}  // namespace tw
