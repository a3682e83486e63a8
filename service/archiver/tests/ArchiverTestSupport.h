#pragma once
// Fixtures for the archiver and live-stream tests: spool files filled with
// synthetic blocks, an archive index in a temporary data tree, a look at the
// index entries, and clip decoding with the lame tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioStreamReader.h"
#include "core/Files.h"
#include "shared/spool/AudioLogFifo.h"
#include "core/testing/Wait.h"

namespace tw::archiver_test {

// Ticks of a UTC calendar time.
inline int64_t Utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  DateTimeParts p;
  p.year = y, p.month = mo, p.day = d, p.hour = h, p.minute = mi, p.second = s, p.msec = ms;
  return DaysToTicks(EncodeDateTime(p));
}

// One spool block of 1/60 s of a stereo tone; the phase runs on with n.
inline std::vector<uint8_t> ToneBlock(uint32_t rate, int64_t n) {
  const uint32_t frames = rate / 60;
  std::vector<uint8_t> pcm(frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(n * frames + i) / rate;
    const auto l = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
    const auto r = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 660 * t));
    pcm[i * 4] = static_cast<uint8_t>(l & 0xFF);
    pcm[i * 4 + 1] = static_cast<uint8_t>((l >> 8) & 0xFF);
    pcm[i * 4 + 2] = static_cast<uint8_t>(r & 0xFF);
    pcm[i * 4 + 3] = static_cast<uint8_t>((r >> 8) & 0xFF);
  }
  return pcm;
}

// Stamp of block k of a run that starts at `first`: whole milliseconds.
inline int64_t BlockStamp(int64_t first, int64_t k) { return first + (k * 1000 + 30) / 60 * kTicksPerMs; }

// Appends `count` blocks stamped first, first + 1/60 s, ...; answers the last stamp.
inline int64_t WriteRun(TAudioLogFifoWritter& w, uint32_t rate, int64_t first, int64_t count, int64_t phase = 0) {
  int64_t last = 0;
  for (int64_t k = 0; k < count; ++k) {
    const std::vector<uint8_t> pcm = ToneBlock(rate, phase + k);
    last = BlockStamp(first, k);
    w.AddData(pcm.data(), static_cast<uint16_t>(pcm.size()), 0, TicksToDays(last));
  }
  return last;
}

// A data tree as the service keeps it: spool, index and clip folder.
struct ArchiveTree {
  tw::testing::TempDir tmp{"twarchiver"};
  std::string spool = tmp.Path() + "/Spool/Channel(1).fifo";
  std::string index = tmp.Path() + "/Data/DB/Channel(1).gal";
  std::string clipDir = tmp.Path() + "/Data/Channel(1)/";

  ArchiveTree() {
    ForceDirectories(ExtractFileDir(spool));
    ForceDirectories(ExtractFileDir(index));
    ForceDirectories(clipDir);
  }
  void CreateSpool(uint32_t rate, uint16_t minutes, uint32_t firstSession = 7) {
    TAudioLogFifoWritter::CreateLogFile(spool, true, firstSession, rate, 2, 4, minutes);
  }
  void CreateIndex(int32_t maxEntries = 50, double largestEntry = 4e6, double maxSpace = 1e9) {
    AudioListFile f;
    ASSERT_TRUE(f.Open(index, AudioListFile::Mode::Create));
    ASSERT_GT(TAudioListStream::CreateList(&f, maxEntries, clipDir, largestEntry, maxSpace), 0);
  }
};

struct Entry {
  int32_t id = 0;
  int64_t start = 0;  // ticks
  int32_t length = 0;
  int32_t rate = 0;
  uint16_t channels = 0;
  TAudioClipFlags flags = 0;
  TAudioClipType type = act_UNKNOWN;
  double size = 0;
  std::string title, filedBy;
  int32_t useCount = 0;
  std::string clip;
};

// The live entries, oldest first.
inline std::vector<Entry> Entries(const std::string& index) {
  std::vector<Entry> out;
  AudioListFile f;
  EXPECT_TRUE(f.Open(index, AudioListFile::Mode::ReadOnly));
  TAudioListStreamReader r;
  EXPECT_EQ(r.Open(&f, 16), kAlOk);
  for (int32_t p = 0; r.GotoEntry(p) == kAlOk; ++p) {
    Entry e;
    e.id = r.Id();
    e.start = DaysToTicks(r.DateFiled());
    e.length = r.Length();
    e.rate = r.Rate();
    e.channels = r.Channels();
    e.flags = r.Flags();
    e.type = r.ClipType();
    e.size = r.FileSize();
    e.title = r.Title();
    e.filedBy = r.FiledBy();
    e.useCount = r.UseCount();
    e.clip = r.GetClipFileName(index);
    out.push_back(e);
  }
  return out;
}

// Decodes an MP3 file with the lame tool; answers the seconds of audio, or
// -1 when it does not decode.
inline double DecodedSeconds(const std::string& mp3, const std::string& wav) {
  if (tw::testing::RunProgram({"lame", "--quiet", "--decode", mp3, wav}) != 0) return -1;
  const std::string bytes = tw::testing::ReadFile(wav);
  // The WAVE header lame writes: channels at 22, rate at 24, data after 44.
  if (bytes.size() < 44) return -1;
  auto le16 = [&](size_t o) { return static_cast<uint8_t>(bytes[o]) | static_cast<uint8_t>(bytes[o + 1]) << 8; };
  auto le32 = [&](size_t o) { return static_cast<uint32_t>(le16(o)) | static_cast<uint32_t>(le16(o + 2)) << 16; };
  const uint32_t channels = le16(22), rate = le32(24);
  if (channels == 0 || rate == 0) return -1;
  return static_cast<double>(bytes.size() - 44) / (channels * 2.0 * rate);
}

// Decodes an MP3 file with sox (libmad, which finds the first frame after a
// stream's cut-off start) into raw 16-bit PCM; answers the seconds, or -1.
inline double SoxSeconds(const std::string& mp3, const std::string& raw, int channels, int rate) {
  if (tw::testing::RunProgram({"sox", "-V1", mp3, "-t", "s16", "-c", std::to_string(channels), raw}) != 0) return -1;
  return static_cast<double>(tw::testing::ReadFile(raw).size()) / (channels * 2.0 * rate);
}

// Polls until `done` holds or the time is up.
using tw::testing::WaitUntil;

}  // namespace tw::archiver_test
