#pragma once
// A database laid out as the service keeps it, in a temporary folder:
// <tmp>/Data/DB/Channel(1).gal with its clips in <tmp>/Data/Channel(1)/.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/testing/TempDir.h"
#include "shared/archive/AudioList.h"
#include "core/Files.h"

namespace tw::archive_test {

struct ArchiveFolder {
  tw::testing::TempDir tmp{"twarchive"};
  std::string dbPath = tmp.Path() + "/Data/DB/Channel(1).gal";
  std::string clipDir = tmp.Path() + "/Data/Channel(1)/";

  ArchiveFolder() {
    ForceDirectories(ExtractFileDir(dbPath));
    ForceDirectories(clipDir);
  }

  // Creates the database; fails the test when CreateList does.
  void Create(int32_t maxEntries, double largestEntry, double maxSpace) {
    AudioListFile f;
    ASSERT_TRUE(f.Open(dbPath, AudioListFile::Mode::Create));
    ASSERT_EQ(TAudioListStream::CreateList(&f, maxEntries, clipDir, largestEntry, maxSpace),
              AudioListFileSize(std::clamp(maxEntries, 10, 65500)));
  }

  std::string ClipFile(int32_t id, const std::string& ext = ".mp3") const { return clipDir + ClipFilePrefix(id) + ext; }
};

}  // namespace tw::archive_test

#include <functional>

#include "shared/archive/AudioListUpdater.h"
#include "shared/archive/AudioStreamReader.h"

namespace tw::archive_test {

inline std::string FileBytes(const std::string& path) { return tw::testing::ReadFile(path); }

// A database with an updater open on it; entries get a clip and a plot file.
struct UpdaterFixture : ArchiveFolder {
  AudioListFile file;
  TAudioListUpdater updater;

  void OpenDb(int32_t maxEntries, double largestEntry, double maxSpace) {
    Create(maxEntries, largestEntry, maxSpace);
    ASSERT_TRUE(file.Open(dbPath, AudioListFile::Mode::ReadWrite));
    ASSERT_EQ(updater.Open(&file, dbPath), kAlOk);
  }

  // Adds an entry as the archiver does (UTC times, MP3) and writes its files.
  int32_t Add(double size, bool recording = false, bool purge = false, int32_t* result = nullptr,
              int32_t lengthMs = 60000) {
    TAudioClipTransferObject e;
    e.Flags = ClipFlag(acf_UTC_TIMES) | (recording ? ClipFlag(acf_RECORDING) : 0);
    e.ClipType = act_MPEG3;
    e.FileSize = size;
    e.Length = lengthMs;
    e.Rate = 44100;
    e.Channels = 2;
    e.FiledBy = "archiver";
    const int32_t r = updater.AddEntry(e, purge, true);
    if (result) *result = r;
    if (r != kAlOk) return 0;
    tw::testing::WriteFile(ClipFile(e.Id), std::string(static_cast<size_t>(size > 5000 ? 5000 : size), 'm'));
    tw::testing::WriteFile(ClipFile(e.Id, ".plt"), "plot");
    return e.Id;
  }

  // Ids of the live entries, oldest first, as a reader sees them.
  std::vector<int32_t> LiveIds() {
    AudioListFile f;
    EXPECT_TRUE(f.Open(dbPath, AudioListFile::Mode::ReadOnly));
    TAudioListStreamReader r;
    EXPECT_EQ(r.Open(&f, 16), kAlOk);
    std::vector<int32_t> ids;
    for (int32_t p = 0; r.GotoEntry(p) == kAlOk; ++p) ids.push_back(r.Id());
    return ids;
  }
};

}  // namespace tw::archive_test
