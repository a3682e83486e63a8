#pragma once
// A logger data tree in a temporary folder: archive index databases as the
// service keeps them (<base>/Data/DB/Channel(n).gal, clips in
// <base>/Data/Channel(n)/) with entries added through the updater and clip
// files of chosen sizes.
#include <gtest/gtest.h>

#include <string>

#include "core/testing/TempDir.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioListUpdater.h"
#include "core/Files.h"

namespace tw::commands_test {

constexpr double kSec = 1.0 / 86400.0;

struct Archive {
  std::string base;
  int channel;
  std::string dbPath;
  std::string clipDir;
  AudioListFile file;
  TAudioListUpdater updater;

  Archive(const std::string& baseDir, int ch)
      : base(IncludeTrailingSlash(baseDir)),
        channel(ch),
        dbPath(base + "Data/DB/Channel(" + std::to_string(ch + 1) + ").gal"),
        clipDir(base + "Data/Channel(" + std::to_string(ch + 1) + ")/") {
    ForceDirectories(ExtractFileDir(dbPath));
    ForceDirectories(clipDir);
    AudioListFile f;
    EXPECT_TRUE(f.Open(dbPath, AudioListFile::Mode::Create));
    EXPECT_GT(TAudioListStream::CreateList(&f, 100, clipDir, 1e10, 1e12), 0);
    f.Close();
    EXPECT_TRUE(file.Open(dbPath, AudioListFile::Mode::ReadWrite));
    EXPECT_EQ(updater.Open(&file, dbPath), kAlOk);
  }

  // Files an entry as the archiver does (MP3, UTC times) and writes its clip
  // file: fileBytes bytes of fill (none when negative).
  int32_t Add(DayTime start, int32_t lengthMs, double indexBytes, int32_t session, int64_t fileBytes,
              bool recording = false, char fill = 'a') {
    TAudioClipTransferObject e;
    e.Flags = ClipFlag(acf_UTC_TIMES) | (recording ? ClipFlag(acf_RECORDING) : 0);
    e.ClipType = act_MPEG3;
    e.FileSize = indexBytes;
    e.Length = lengthMs;
    e.Rate = 48000;
    e.Channels = 1;
    e.DateFiled = start;
    e.UseCount = session;
    e.FiledBy = "archiver";
    EXPECT_EQ(updater.AddEntry(e, false, false), kAlOk);
    if (fileBytes >= 0) tw::testing::WriteFile(ClipFile(e.Id), std::string(static_cast<size_t>(fileBytes), fill));
    return e.Id;
  }

  std::string ClipFile(int32_t id) const { return clipDir + ClipFilePrefix(id) + ".mp3"; }
};

}  // namespace tw::commands_test
