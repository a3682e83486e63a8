// What the archive side of a request costs as the archive grows: the clips of
// a 10 s range (its search, and the frames before its start that reach into
// the clip before it) at the oldest, a middle and the newest clip, at the
// start of the newest session and in the segment being recorded; the same
// while the archiver files segments beside it, and after each of its writes
// (a day and three years of 30-minute segments); and the sessions list. Over
// archives of a day, of three years in 4-h segments and of three years in
// 30-min segments (in one session, in 37, and in a session per segment),
// filled as the archiver fills them. The day's figures are the ones to keep;
// a list of many sessions is set beside the cost of writing its rows alone,
// and the first request after a start (the whole index read) is shown too.
//
//   build/bench/tw_commands_bench --benchmark_filter='Archive'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "core/Numbers.h"
#include "service/commands/ArchiveTimeline.h"
#include "service/commands/ClientCommands.h"
#include "service/commands/ClipFrames.h"
#include "shared/archive/testing/ArchiveFixture.h"

namespace {

using tw::testing::ArchiveFixture;
using tw::testing::ArchiveShape;

// Bytes of each clip file: enough for the frame search to read a window.
constexpr int64_t kClipBytes = 1024;

// The archive of a shape, made once per run, its newest segment being
// recorded.
ArchiveFixture& Archive(int32_t entries, int32_t minutes, int32_t perSession) {
  static std::map<std::tuple<int32_t, int32_t, int32_t>, std::unique_ptr<ArchiveFixture>> made;
  auto& a = made[{entries, minutes, perSession}];
  if (!a) {
    a = std::make_unique<ArchiveFixture>(ArchiveShape{entries, minutes, perSession, kClipBytes});
    if (a->Error().empty()) a->StartSegment();
  }
  return *a;
}

ArchiveFixture* ArchiveOf(benchmark::State& state) {
  ArchiveFixture& a = Archive(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                              static_cast<int32_t>(state.range(2)));
  if (!a.Error().empty()) {
    state.SkipWithError(a.Error().c_str());
    return nullptr;
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
  return &a;
}

enum Kind { kOldest, kMiddle, kNewest, kSessionStart, kRecording };

// The segment whose first 10 s a request of this kind asks for (the first
// bytes of its clip, and the frames before them).
int64_t SegmentOf(const ArchiveFixture& a, Kind kind) {
  const int64_t last = a.Segments() - 1;  // being recorded
  const int64_t first = a.Segments() - a.Shape().Entries;  // the oldest listed
  switch (kind) {
    case kOldest: return first + 1;  // the oldest may go as room is made
    case kMiddle: return (first + last) / 2;
    case kNewest: return last - 1;
    case kSessionStart: {
      int64_t n = last;
      while (n > first + 1 && a.SegmentSession(n - 1) == a.SegmentSession(last)) --n;
      return n;
    }
    case kRecording: return last;
  }
  return last;
}

// One clip request's archive side: the range's clips, put on frames.
bool Clips(const ArchiveFixture& a, int64_t segment) {
  const tw::DayTime from = a.SegmentStart(segment);
  std::string error;
  auto r = tw::FindArchiveClips(a.IndexFile(), from, from + 10 * tw::kOneSecond, error);
  if (!r) return false;
  tw::AlignClipRangeToFrames(a.IndexFile(), *r);
  return true;
}

void BM_ArchiveClip(benchmark::State& state) {
  ArchiveFixture* a = ArchiveOf(state);
  if (!a) return;
  const int64_t segment = SegmentOf(*a, static_cast<Kind>(state.range(3)));
  for (auto _ : state) {
    if (!Clips(*a, segment)) {
      state.SkipWithError("the range is not found");
      break;
    }
  }
}

// Clip requests of the newest finished segment while the archiver files
// segments beside them (these runs come last: they change the archives);
// "max_ms" is the longest request.
void BM_ArchiveClipWhileFiling(benchmark::State& state) {
  ArchiveFixture* a = ArchiveOf(state);
  if (!a) return;
  std::atomic<bool> stop{false};
  std::thread archiver([&] {
    while (!stop) {
      const int32_t id = a->StartSegment();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!a->FinishSegment(id)) break;
    }
  });
  double longest = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The newest finished segment as it is now.
    const bool found = Clips(*a, a->Segments() - 2);
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!found) {
      state.SkipWithError("the range is not found");
      break;
    }
  }
  stop = true;
  archiver.join();
  a->StartSegment();  // the newest being recorded again, for the runs after
  state.counters["max_ms"] = longest;
}

// A clip request after each write of the archiver, as the running logger
// sees them: the archiver completes its segment or files the next (making
// room: the oldest goes), then a request on a thread of its own (as each
// request of the control server runs) asks for the newest finished
// segment. Only the request is timed; "max_ms" is the longest.
void BM_ArchiveClipAfterEachWrite(benchmark::State& state) {
  ArchiveFixture* a = ArchiveOf(state);
  if (!a) return;
  int32_t recording = 0;  // the fixture's newest is being recorded: complete it first
  {
    tw::AudioListFile file;
    tw::TAudioListStream db;
    if (file.Open(a->IndexFile(), tw::AudioListFile::Mode::ReadOnly) && db.Open(&file, 1) == tw::kAlOk &&
        db.Count() > 0) {
      const int32_t slot = db.PositionList()[static_cast<size_t>(db.Count() - 1)];
      if (auto v = db.fGetVersionEntry(slot)) recording = tw::MakeClipId(*v, slot);
    }
  }
  Clips(*a, a->Segments() - 2);  // the index read whole once, as at the first request after a start
  double longest = 0;
  for (auto _ : state) {
    if (recording) {
      if (!a->FinishSegment(recording)) break;
      recording = 0;
    } else {
      recording = a->StartSegment();
    }
    bool found = false;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread request([&] { found = Clips(*a, a->Segments() - 2); });
    request.join();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    longest = std::max(longest, ms);
    if (!found) {
      state.SkipWithError("the range is not found");
      break;
    }
  }
  if (!recording) a->StartSegment();  // the newest being recorded again, for the runs after
  state.counters["max_ms"] = longest;
}

void BM_ArchiveSessions(benchmark::State& state) {
  ArchiveFixture* a = ArchiveOf(state);
  if (!a) return;
  std::string text, error;
  for (auto _ : state) {
    if (!tw::ListSessionsText(a->IndexFile(), text, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(std::count(text.begin(), text.end(), '\n') - 1);
}

// The rows of a sessions list written from numbers alone: what a list of
// that many rows cannot cost less than.
void BM_ArchiveSessionRowsAlone(benchmark::State& state) {
  const int64_t rows = state.range(0);
  std::string text;
  for (auto _ : state) {
    text = "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n";
    for (int64_t i = 0; i < rows; ++i) {
      const double start = 44197 + i / 48.0;
      text += "\"" + tw::FormatFloat(start) + "\",\"" + tw::FormatFloat(start + 1 / 48.0) + "\",\"" +
              tw::FormatFloat(14400000.0 + static_cast<double>(i)) + "\"\r\n";
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The first request after a start: the whole index read.
void BM_ArchiveFirstRead(benchmark::State& state) {
  ArchiveFixture* a = ArchiveOf(state);
  if (!a) return;
  for (auto _ : state) {
    tw::AudioListFile file;
    if (!file.Open(a->IndexFile(), tw::AudioListFile::Mode::ReadOnly) || !tw::TArchiveTimeline::Read(file, nullptr)) {
      state.SkipWithError("the index cannot be read");
      break;
    }
  }
}

// Entries, segment minutes, segments per session (0: one session).
void Shapes(benchmark::internal::Benchmark* b, bool kinds) {
  for (auto shape : {std::tuple{6, 240, 0}, std::tuple{6576, 240, 0}, std::tuple{52608, 30, 0},
                     std::tuple{52608, 30, 1422}, std::tuple{52608, 30, 1}}) {
    const auto [entries, minutes, perSession] = shape;
    if (!kinds) {
      b->Args({entries, minutes, perSession});
      continue;
    }
    for (int kind : {kOldest, kMiddle, kNewest, kSessionStart, kRecording})
      b->Args({entries, minutes, perSession, kind});
  }
}

BENCHMARK(BM_ArchiveClip)
    ->ArgNames({"entries", "minutes", "per_session", "kind"})
    ->Apply([](benchmark::internal::Benchmark* b) { Shapes(b, true); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveSessions)
    ->ArgNames({"entries", "minutes", "per_session"})
    ->Apply([](benchmark::internal::Benchmark* b) { Shapes(b, false); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveSessionRowsAlone)->ArgName("rows")->Arg(1)->Arg(37)->Arg(52608)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveFirstRead)
    ->ArgNames({"entries", "minutes", "per_session"})
    ->Apply([](benchmark::internal::Benchmark* b) { Shapes(b, false); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveClipAfterEachWrite)
    ->ArgNames({"entries", "minutes", "per_session"})
    ->Args({48, 30, 0})
    ->Args({52608, 30, 0})
    ->Args({52608, 30, 1})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveClipWhileFiling)
    ->ArgNames({"entries", "minutes", "per_session"})
    ->Apply([](benchmark::internal::Benchmark* b) { Shapes(b, false); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
