// The engine's settings from the environment.
#include "service/engine/EngineSettings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/time/Clock.h"

namespace tw {

namespace {

constexpr uint64_t kMaxRetryMs = 24ull * 3600 * 1000;  // a day
constexpr int64_t kMaxStallMs = 24ll * 3600 * 1000;
constexpr uint64_t kMaxSegmentMinutes = 24 * 60;
constexpr uint64_t kMaxSpoolMinutes = 65535;

// The decimal number a variable holds; def when it is unset or holds anything else.
uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != 0) return def;
  return n;
}

// The number a variable holds when it lies in 1 … max; def otherwise.
uint64_t EnvInRange(const char* name, uint64_t max, uint64_t def) {
  const uint64_t n = EnvNumber(name, def);
  return n >= 1 && n <= max ? n : def;
}

uint32_t PollsMs(int polls, uint32_t pollMs) {
  const uint64_t ms = static_cast<uint64_t>(std::max(polls, 0)) * pollMs;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

uint32_t TArchiveModuleSettings::StartWaitMs() const { return PollsMs(StartPolls, PollMs); }

uint32_t TArchiveModuleSettings::ThreadStopWaitMs() const { return PollsMs(ThreadStopPolls, PollMs); }

TArchiveModuleSettings TArchiveModuleSettings::FromEnvironment() {
  TArchiveModuleSettings s;
  s.SettleMs = static_cast<uint32_t>(EnvNumber("TAPEWARDEN_TEST_SETTLE_MS", s.SettleMs));
  s.SpoolMinutes = static_cast<uint16_t>(EnvInRange("TAPEWARDEN_TEST_SPOOL_MINUTES", kMaxSpoolMinutes, s.SpoolMinutes));
  s.SegmentMinutes = static_cast<int64_t>(EnvInRange("TAPEWARDEN_TEST_SEGMENT_MINUTES", kMaxSegmentMinutes, 0));
  s.ArchiverRetryMs =
      static_cast<uint32_t>(EnvInRange("TAPEWARDEN_TEST_ARCHIVER_RETRY_MS", kMaxRetryMs, s.ArchiverRetryMs));
  s.RecorderRetryMs =
      static_cast<uint32_t>(EnvInRange("TAPEWARDEN_TEST_RECORDER_RETRY_MS", kMaxRetryMs, s.RecorderRetryMs));
  const char* stalls = std::getenv("TAPEWARDEN_TEST_SPOOL_STALLS");
  s.SpoolStalls = ParseSpoolStalls(stalls ? stalls : "");
  return s;
}

std::vector<TFifoWriteStall> ParseSpoolStalls(const std::string& text) {
  // The list has the form of the clock's steps; a stall is never negative.
  std::vector<TFifoWriteStall> stalls;
  for (const ClockStep& step : ParseClockSteps(text)) {
    if (step.For > 0 || step.By < 0 || step.By / kTicksPerMs > kMaxStallMs) continue;
    stalls.push_back({step.At, static_cast<uint32_t>(step.By / kTicksPerMs)});
  }
  return stalls;
}

}  // namespace tw
