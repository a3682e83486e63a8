#pragma once
// A clock that tests move by hand. Sleep advances it instead of waiting.
#include <atomic>
#include <mutex>

#include "platform/time/Clock.h"

namespace tw {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(FileTimeTicks start = UnixSecondsToTicks(1767225600) /* 2026-01-01 */) : fNow(start) {}
  FileTimeTicks NowTicks() override { return fNow.load(); }
  // The tick counts on with the monotonic time; SetTick moves it alone.
  int64_t MonotonicTicks() override { return fMono.load(); }
  uint32_t TickMs() override { return fTick.load(); }
  void SleepMs(uint32_t ms) override { Advance(ms); }
  void Advance(uint32_t ms) {
    fNow += static_cast<int64_t>(ms) * kTicksPerMs;
    fMono += static_cast<int64_t>(ms) * kTicksPerMs;
    fTick += ms;
  }
  // Sets the wall clock alone, as a step of the clock does.
  void SetNow(FileTimeTicks t) { fNow = t; }
  void SetNowDays(DayTime d) { fNow = DaysToTicks(d); }
  void SetTick(uint32_t t) { fTick = t; }

 private:
  std::atomic<FileTimeTicks> fNow;
  std::atomic<int64_t> fMono{0};
  std::atomic<uint32_t> fTick{0};
};

// Installs a clock for the life of a scope.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { SetClock(c); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace tw
