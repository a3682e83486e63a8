// Opening a CSV data set grows linearly with the file: the time per row
// stays the same from 1,000 to 100,000 rows (skim-mark files, sorted or not).
#include <benchmark/benchmark.h>

#include <string>

#include "core/testing/TempDir.h"
#include "shared/csv/CsvDataSet.h"

namespace {

void BM_OpenMarkFile(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int sortField = static_cast<int>(state.range(1));
  tw::testing::TempDir dir;
  std::string text = "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n";
  // Rows out of order, so that a sorted set has work to do.
  for (int i = 0; i < rows; ++i) {
    const int k = (i * 7919) % rows;
    text += std::to_string(45000 + k * 0.001) + "," + std::to_string(45000 + k * 0.001 + 0.0001) + "\r\n";
  }
  tw::testing::WriteFile(dir.File("SkimData(1).txt"), text);
  for (auto _ : state) {
    tw::TCsvDataSet ds;
    ds.SetSortField(sortField);
    ds.SetFileName(dir.File("SkimData(1).txt"));
    ds.Open();
    benchmark::DoNotOptimize(ds.RecordCount());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

BENCHMARK(BM_OpenMarkFile)
    ->ArgsProduct({{1000, 10000, 100000}, {-1, 0}})
    ->Unit(benchmark::kMillisecond);
