// Reading a channel's session and mark lists as the logger sends them: the
// marks are matched against the sorted sessions, so the time per line stays
// nearly flat from 10,000 to 300,000 sessions with as many marks (300,000 of
// each take well under a second in the release build).
#include <benchmark/benchmark.h>

#include <string>

#include "client/logger/SentrovaRequestModule.h"
#include "client/testing/FakeLogger.h"

namespace {

void BM_SessionsAndMarks(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string sessions = tw::testing::TFakeLogger::SessionsTable(count);
  const std::string marks = tw::testing::TFakeLogger::MarkersTable(count);
  for (auto _ : state) {
    tw::TSentrovaChannelInfo entry;
    tw::ParseChannelSessions(std::string_view(sessions), entry);
    tw::ParseChannelMarkers(std::string_view(marks), entry);
    if (entry.Markers.size() != static_cast<size_t>(count)) state.SkipWithError("marks were lost");
    benchmark::DoNotOptimize(entry.Markers.data());
  }
  state.SetItemsProcessed(state.iterations() * count * 2);
}

}  // namespace

BENCHMARK(BM_SessionsAndMarks)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
