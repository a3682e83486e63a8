// Loading a configuration grows linearly with its size: the time per line
// stays the same from 1,000 to 100,000 lines, whether the extra lines are
// keys, sections or table rows.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/config/AudioLoggerOptions.h"
#include "shared/config/ConfigObject.h"

namespace {

enum Extra { kKeys, kSections, kRows };

// Starts from the saved text of a default set of 8 groups and appends the extra lines, so each
// case loads a complete configuration.
std::string ConfigText(int lines, Extra extra) {
  tw::TAudioLoggerOptions o(8);
  tw::TGxKeyValueSections base;
  o.SaveToConfig(base);
  std::string text = base.SaveToText();
  switch (extra) {
    case kKeys:
      text += "[EXTRA]\r\n";
      for (int i = 0; i < lines; ++i) text += "Key" + std::to_string(i) + "=value\r\n";
      break;
    case kSections:
      for (int i = 0; i < lines; ++i) text += "[Section" + std::to_string(i) + "]\r\n";
      break;
    case kRows:
      // The column heading is row 0 and is included in the count: 1000 lines mean DATA_0 to
      // DATA_999.
      text += "[GPI]\r\nGPIDataCount=" + std::to_string(lines) + "\r\nDATA_0=\"Input:N\",\"Channel:N\",\"Relay:N\"\r\n";
      for (int i = 1; i < lines; ++i) text += "DATA_" + std::to_string(i) + "=1,0,2\r\n";
      break;
  }
  return text;
}

void LoadOptions(benchmark::State& state, Extra extra) {
  const int lines = static_cast<int>(state.range(0));
  // Built once outside the timed loop, so that only loading is measured.
  const std::string text = ConfigText(lines, extra);
  for (auto _ : state) {
    // New objects in every pass keep one load from finding the lines of the one before.
    tw::TGxKeyValueSections c;
    c.LoadFromText(text);
    tw::TAudioLoggerOptions o(8);
    o.LoadFromConfig(c);
    benchmark::DoNotOptimize(o.GPIDelayData().size());
  }
  // Only the added lines count as items, which makes the rate comparable between sizes; the base
  // text is left out.
  state.SetItemsProcessed(state.iterations() * lines);
}

void BM_ConfigWithExtraKeys(benchmark::State& state) { LoadOptions(state, kKeys); }
void BM_ConfigWithExtraSections(benchmark::State& state) { LoadOptions(state, kSections); }
void BM_ConfigWithGpiRows(benchmark::State& state) { LoadOptions(state, kRows); }

}  // namespace

// Runs with 1000, 10000 and 100000 lines.
BENCHMARK(BM_ConfigWithExtraKeys)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigWithExtraSections)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigWithGpiRows)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
