#pragma once
// One clock for all code: UTC now in two forms, the monotonic time, a
// wrapping millisecond tick and sleep. Tests install a fake clock through
// SetClock.
//
// The wall clock (NowTicks) can step: NTP sets a clock that is off, an
// operator corrects a mis-set one. The monotonic clock (MonotonicTicks, and
// TickMs taken from it) never steps, so a wait never stretches or skips, and
// the difference of the two shows a step of the wall clock the moment it
// happens.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tw {

// 100-ns units since 1601-01-01 UTC.
using FileTimeTicks = int64_t;
// Days since 1899-12-30, fraction = time of day.
using DayTime = double;

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerHour = 60 * kTicksPerMinute;
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1970 in ticks since 1601
constexpr double kUnixEpochDays = 25569.0;                  // 1970 in days since 1899-12-30
constexpr int64_t kDayTimeEpochTicks = 94353120000000000LL; // 1899-12-30 in ticks since 1601

class Clock {
 public:
  virtual ~Clock() = default;
  virtual FileTimeTicks NowTicks() = 0;     // UTC
  virtual DayTime NowDays();                // UTC, derived from NowTicks
  virtual int64_t MonotonicTicks() = 0;     // 100-ns units from an arbitrary start; never steps
  virtual uint32_t TickMs() = 0;            // wraps every ~49.7 days
  virtual void SleepMs(uint32_t ms) = 0;
};

class SystemClock final : public Clock {
 public:
  FileTimeTicks NowTicks() override;
  int64_t MonotonicTicks() override;
  uint32_t TickMs() override;
  void SleepMs(uint32_t ms) override;
};

// The system clock with its wall clock moved at given times, for tests of
// what a step or a slew of the clock does to a running program: from the
// system's UTC time At (100-ns ticks) on, the wall clock reads By ticks more
// (or less), and where For is set it also runs Ppm millionths fast (or slow,
// negative) for For ticks, as NTP slews a clock; the monotonic clock stays
// the system's.
struct ClockStep {
  FileTimeTicks At = 0;
  int64_t By = 0;
  int64_t For = 0;
  double Ppm = 0;
};
class SteppedClock final : public Clock {
 public:
  explicit SteppedClock(std::vector<ClockStep> steps);
  FileTimeTicks NowTicks() override;
  int64_t MonotonicTicks() override { return fSystem.MonotonicTicks(); }
  uint32_t TickMs() override { return fSystem.TickMs(); }
  void SleepMs(uint32_t ms) override { fSystem.SleepMs(ms); }
  // How far the wall clock reads from the system's at the system time `system`.
  int64_t OffsetAt(FileTimeTicks system) const;

 private:
  SystemClock fSystem;
  std::vector<ClockStep> fSteps;  // in time order
};
// The steps of a list "<Unix ms>:<ms>,…" (each the system time at which the
// wall clock steps, and by how many milliseconds, negative back) with slews
// "<Unix ms>:<ppm>:<ms>" among them (from that time, that many millionths
// fast or slow, for that many milliseconds), in time order; items that
// cannot be read are left out.
std::vector<ClockStep> ParseClockSteps(const std::string& text);

// A departure of the wall clock from the time of the audio of this much or
// more (to the millisecond) is a step of the clock: said once, and the
// archive is cut there. Less is followed without a word.
constexpr int64_t kClockStepTicks = 50 * kTicksPerMs;

// The process-wide clock. Never null; defaults to the system clock.
Clock& GetClock();
// Installs a clock (nullptr restores the system clock). The caller keeps it alive.
void SetClock(Clock* clock);

// Conversions.
inline FileTimeTicks UnixNsToTicks(int64_t unixNs) { return unixNs / 100 + kUnixEpochTicks; }
inline int64_t TicksToUnixNs(FileTimeTicks t) { return (t - kUnixEpochTicks) * 100; }
inline FileTimeTicks UnixSecondsToTicks(int64_t s) { return s * kTicksPerSecond + kUnixEpochTicks; }
inline int64_t TicksToUnixSeconds(FileTimeTicks t) {
  int64_t d = t - kUnixEpochTicks;
  return d >= 0 ? d / kTicksPerSecond : -((-d + kTicksPerSecond - 1) / kTicksPerSecond);
}
DayTime TicksToDays(FileTimeTicks t);
FileTimeTicks DaysToTicks(DayTime d);  // rounded to the nearest millisecond like the platform

// The calendar that times read from files must lie in: from 1601-01-01 up to,
// not including, 10000-01-01. Every conversion and every sum of a time and a
// span of some days stays far from overflow inside it.
constexpr DayTime kOneSecond = 1.0 / 86400;    // a second as a day count
constexpr DayTime kMinDayTime = -109205.0;   // 1601-01-01
constexpr DayTime kMaxDayTime = 2958466.0;   // 10000-01-01
constexpr FileTimeTicks kMaxFileTimeTicks = kDayTimeEpochTicks + 2958466LL * kTicksPerDay;
constexpr bool IsFileTimeInRange(FileTimeTicks t) { return t >= 0 && t < kMaxFileTimeTicks; }
// False for NaN and the infinities as well.
constexpr bool IsDayTimeInRange(DayTime d) { return d >= kMinDayTime && d < kMaxDayTime; }
inline DayTime UnixSecondsToDays(double s) { return s / 86400.0 + kUnixEpochDays; }
inline double DaysToUnixSeconds(DayTime d) { return (d - kUnixEpochDays) * 86400.0; }

// Calendar parts of a day count (proleptic Gregorian, no time zone).
struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
};
bool TryEncodeDate(int year, int month, int day, DayTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, DayTime& out);
DayTime EncodeDateTime(const DateTimeParts& p);  // throws std::invalid_argument on bad parts
DateTimeParts DecodeDateTime(DayTime d);          // to the millisecond, rounded
int DayOfWeek(DayTime d);                         // 1 = Sunday … 7 = Saturday
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Local time (only where a person reads it), through the machine's TZ rules.
DayTime UtcToLocal(DayTime utc);
DayTime LocalToUtc(DayTime local);
// Offset of local time from UTC in minutes at the given UTC time (east positive).
int LocalOffsetMinutes(DayTime utc);

// "yyyy-mm-dd hh:nn:ss" with an optional ".zzz".
std::string FormatDayTime(DayTime d, bool withMs = false);

}  // namespace tw
