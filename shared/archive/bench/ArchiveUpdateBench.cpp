// What the archiver's index update costs per segment on a full archive (the
// entry added with room made, which removes the oldest entry and its clip
// file, then the entry completed), over archives of a day, of three years in
// 4-h segments and of three years in 30-min segments (in one session, and in
// a session per segment): the same at every size.
//
// And the removal of the oldest entry alone, in a clip folder of 50 and of
// 50,000 files: the same in both. The first removal in a folder reads it
// once for the whole process; the runs measure the removals after it.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "shared/archive/AudioListUpdater.h"
#include "shared/archive/AudioStreamReader.h"
#include "shared/archive/testing/ArchiveFixture.h"

namespace {

using tw::testing::ArchiveFixture;
using tw::testing::ArchiveShape;

// Filling the large archives takes a while: each is made once per run.
ArchiveFixture& Archive(const ArchiveShape& shape) {
  static std::map<std::tuple<int32_t, int32_t, int32_t>, std::unique_ptr<ArchiveFixture>> made;
  auto& a = made[{shape.Entries, shape.SegmentMinutes, shape.SegmentsPerSession}];
  if (!a) a = std::make_unique<ArchiveFixture>(shape);
  return *a;
}

void BM_NewSegment(benchmark::State& state) {
  const ArchiveShape shape{static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                           static_cast<int32_t>(state.range(2))};
  ArchiveFixture& archive = Archive(shape);
  if (!archive.Error().empty()) {
    state.SkipWithError(archive.Error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!archive.FileSegment()) {
      state.SkipWithError("a segment cannot be filed");
      break;
    }
  }
  state.counters["entries"] = shape.Entries;
}

// The id of the oldest entry, 0 when there is none.
int32_t OldestId(const std::string& indexFile) {
  tw::AudioListFile file;
  tw::TAudioListStreamReader reader;
  if (!file.Open(indexFile, tw::AudioListFile::Mode::ReadOnly) || reader.Open(&file, 16) != tw::kAlOk ||
      reader.GotoEntry(0) != tw::kAlOk)
    return 0;
  return reader.Id();
}

// Removes the oldest entry through an updater of its own, as the archiver's would.
bool RemoveOldest(const std::string& indexFile, int32_t id) {
  tw::AudioListFile file;
  tw::TAudioListUpdater updater;
  return file.Open(indexFile, tw::AudioListFile::Mode::ReadWrite) && updater.Open(&file, indexFile) == tw::kAlOk &&
         updater.DeleteEntry(id) == tw::kAlOk;
}

void BM_RemoveOldest(benchmark::State& state) {
  constexpr int32_t kEntries = 50;
  const int64_t clipFiles = state.range(0);
  static std::map<int64_t, std::unique_ptr<ArchiveFixture>> made;
  auto& archive = made[clipFiles];
  if (!archive) {
    archive = std::make_unique<ArchiveFixture>(ArchiveShape{kEntries, 30, 0});
    // The rest of the folder: clip files of entries in slots the index does not use.
    for (int64_t k = kEntries; k < clipFiles; ++k) {
      const int32_t id = tw::MakeClipId(static_cast<int32_t>(k % 16 + 1), static_cast<int32_t>(10000 + k / 16));
      tw::testing::WriteFile(archive->ClipFolder() + tw::ClipFilePrefix(id) + ".mp3", "");
    }
  }
  if (!archive->Error().empty()) {
    state.SkipWithError(archive->Error().c_str());
    return;
  }
  auto removeAndRefill = [&](int32_t id) { return RemoveOldest(archive->IndexFile(), id) && archive->FileSegment(); };
  if (!removeAndRefill(OldestId(archive->IndexFile()))) {
    state.SkipWithError("the oldest entry cannot be removed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const int32_t id = OldestId(archive->IndexFile());
    state.ResumeTiming();
    if (!RemoveOldest(archive->IndexFile(), id)) {
      state.SkipWithError("the oldest entry cannot be removed");
      break;
    }
    state.PauseTiming();
    const bool refilled = archive->FileSegment();
    state.ResumeTiming();
    if (!refilled) {
      state.SkipWithError("a segment cannot be filed");
      break;
    }
  }
  state.counters["clip files"] = static_cast<double>(clipFiles);
}

}  // namespace

BENCHMARK(BM_NewSegment)
    ->ArgNames({"entries", "minutes", "per_session"})
    ->Args({6, 240, 0})
    ->Args({6576, 240, 0})
    ->Args({52608, 30, 0})
    ->Args({52608, 30, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RemoveOldest)->ArgName("clip_files")->Arg(50)->Arg(50000)->Unit(benchmark::kMillisecond);
