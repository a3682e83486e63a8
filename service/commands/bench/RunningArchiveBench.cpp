// The archive's side of requests in the running logger: the real tapewarden
// (service/testing's harness, the virtual sound devices) over an archive
// filed beforehand through the project's own index code as the archiver
// files it (a day, or three years of 30-minute segments), archiving on in
// segments of a minute. A probe waits until the archiver writes the index
// (it files a segment: the one it recorded completed, the next added), then
// asks at once for the clip of the newest finished ten seconds, three times
// back to back over HTTP: a probe's time is the longest of the three
// ("quiet_max_ms": the longest of the same asked half a minute later, when
// nothing is filed; "first_ms": the logger's first request, before the
// probes, which reads the whole index). And the sessions list of an archive of a session per
// segment, over HTTP.
//
//   build/bench/tw_commands_bench --benchmark_filter='Logger' --benchmark_repetitions=3
//
// Each repetition runs a logger of its own (a probe takes up to a minute).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/Numbers.h"
#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/archive/testing/ArchiveFixture.h"

namespace tw {
namespace {

using namespace tw::testing;

// The logger of one run: channel 1 archived at 64 kbit/s in 30-minute
// segments (the fixture's) kept for as many days as it holds, the test's segments of a
// minute, over an archive of `entries` segments, a session each when
// perSession is 1.
std::unique_ptr<TRunningLogger> StartLogger(benchmark::State& state, int32_t entries, int32_t perSession) {
  TLoggerSetup setup;
  setup.Prefix = "tw-archive-bench";
  setup.Options = [entries](TAudioLoggerOptions& o) {
    o.ChannelGroup(0)->ArchiveBitRate1 = br_64;
    o.ChannelGroup(0)->ArchiveSplitTimeMinutes1 = 30;
    o.ChannelGroup(0)->ArchiveMaxDays1 = static_cast<uint16_t>(std::max(1, entries / 48));
    o.ChannelGroup(1)->Mode = acm_Off;
  };
  std::string error;
  setup.Prepare = [&](const TempDir& home) {
    ArchiveFixture archive(ArchiveShape{entries, 30, perSession, 0}, home.Path());
    error = archive.Error();
  };
  setup.Environment = {"TAPEWARDEN_TEST_SEGMENT_MINUTES=1"};
  setup.StartTimeOutMs = 120000;
  auto logger = std::make_unique<TRunningLogger>(setup);
  if (!logger->Start() || !error.empty()) {
    state.SkipWithError((error.empty() ? logger->Error() : error).c_str());
    return nullptr;
  }
  return logger;
}

timespec Modified(const std::string& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mtim;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LoggerClipWhileFiling(benchmark::State& state) {
  const int32_t entries = static_cast<int32_t>(state.range(0));
  std::unique_ptr<TRunningLogger> logger = StartLogger(state, entries, 0);
  if (!logger) return;
  const std::string index = ArchiveIndexFileName(logger->Home().Path() + "/", 0);
  // The archiver has begun: its first segment is filed.
  const timespec started = Modified(index);
  if (!WaitUntil([&] { return !SameTime(Modified(index), started); }, 90000, 1)) {
    state.SkipWithError("the archiver does not write the index");
    return;
  }
  // The logger's first request reads the whole index ("first_ms"); the
  // probes measure the requests after it.
  const DayTime firstAt = GetClock().NowDays();
  const auto first0 = std::chrono::steady_clock::now();
  logger->Get(Mp3Query(0, firstAt - 20 * kOneSecond, firstAt - 10 * kOneSecond));
  const double first = MsSince(first0);
  double longest = 0, total = 0, quiet = 0;
  int probes = 0, within20 = 0;
  for (auto _ : state) {
    const timespec before = Modified(index);
    if (!WaitUntil([&] { return !SameTime(Modified(index), before); }, 90000, 1)) {
      state.SkipWithError("the archiver files no segment");
      break;
    }
    bool served = true;
    auto threeClips = [&] {
      double longestOfThree = 0;
      for (int i = 0; i < 3; ++i) {
        const DayTime now = GetClock().NowDays();
        const auto t0 = std::chrono::steady_clock::now();
        const TLoggerReply r = logger->Get(Mp3Query(0, now - 20 * kOneSecond, now - 10 * kOneSecond));
        longestOfThree = std::max(longestOfThree, MsSince(t0));
        served = served && r.Code == 200;
      }
      return longestOfThree;
    };
    const double probe = threeClips();
    state.SetIterationTime(probe / 1000);
    // The same half a minute later, while the archiver only encodes: what a
    // clip costs in this logger on this machine when nothing is filed.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    quiet = std::max(quiet, threeClips());
    if (!served) {
      state.SkipWithError("the clip is not served");
      break;
    }
    longest = std::max(longest, probe);
    total += probe;
    ++probes;
    if (probe <= 20) ++within20;
    std::fprintf(stderr, "probe %d: %.1f ms\n", probes, probe);
  }
  state.counters["first_ms"] = first;
  state.counters["entries"] = entries;
  state.counters["max_ms"] = longest;
  state.counters["mean_ms"] = probes ? total / probes : 0;
  state.counters["within_20ms"] = within20;
  state.counters["probes"] = probes;
  state.counters["quiet_max_ms"] = quiet;
}

void BM_LoggerSessions(benchmark::State& state) {
  const int32_t entries = static_cast<int32_t>(state.range(0));
  std::unique_ptr<TRunningLogger> logger = StartLogger(state, entries, static_cast<int32_t>(state.range(1)));
  if (!logger) return;
  size_t rows = 0;
  double longest = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const TLoggerReply r = logger->Get("command=sessions&channel=0");
    const double ms = MsSince(t0);
    state.SetIterationTime(ms / 1000);
    longest = std::max(longest, ms);
    if (r.Code != 200) {
      state.SkipWithError("the sessions are not listed");
      break;
    }
    rows = CsvRows(r.Body).size() - 1;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["max_ms"] = longest;
}

// A day and three years of 30-minute segments; six probes a run.
BENCHMARK(BM_LoggerClipWhileFiling)
    ->ArgName("entries")
    ->Arg(48)
    ->Arg(52608)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggerSessions)
    ->ArgNames({"entries", "per_session"})
    ->Args({52608, 1})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
