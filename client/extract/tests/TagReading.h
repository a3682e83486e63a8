#pragma once
// Reading extracted files back in tests: the ID3v2 frames in file order (our
// own walk of the bytes), and mutagen's view of the file as an independent
// reader (mutagen-inspect, and mutagen without its 2.4 translation, which
// would drop the TYER, TDAT and TIME frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/DataStream.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "client/audio/MadMp3DecoderStream.h"

namespace tw::testing {

#define TW_REQUIRE_MUTAGEN() \
  if (!::tw::testing::HaveProgram("mutagen-inspect")) GTEST_SKIP() << "mutagen-inspect is not installed (python3-mutagen)"

struct TId3v2Read {
  bool Valid = false;
  int Version = 0;
  size_t Size = 0;  // header and frames
  std::vector<std::pair<std::string, std::string>> Frames;  // id, body
};

inline uint32_t SyncSafeAt(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 7 | (static_cast<uint8_t>(b[at + i]) & 0x7F);
  return v;
}

inline TId3v2Read ReadId3v2(const std::string& file) {
  TId3v2Read r;
  if (file.size() < 10 || file.compare(0, 3, "ID3") != 0) return r;
  r.Version = file[3];
  r.Size = 10 + SyncSafeAt(file, 6);
  if (r.Size > file.size()) return r;
  for (size_t at = 10; at + 10 <= r.Size;) {
    const std::string id = file.substr(at, 4);
    const uint32_t n = SyncSafeAt(file, at + 4);
    if (at + 10 + n > r.Size) return r;
    r.Frames.emplace_back(id, file.substr(at + 10, n));
    at += 10 + n;
  }
  r.Valid = true;
  return r;
}

inline std::vector<std::string> FrameIds(const TId3v2Read& r) {
  std::vector<std::string> ids;
  for (const auto& f : r.Frames) ids.push_back(f.first);
  return ids;
}

// Expects every one of ids among the tag's frames.
inline void ExpectFrameIds(const TId3v2Read& r, std::initializer_list<const char*> ids) {
  const std::vector<std::string> have = FrameIds(r);
  for (const char* id : ids)
    EXPECT_NE(std::find(have.begin(), have.end(), id), have.end()) << id << " in " << ::testing::PrintToString(have);
}

// mutagen-inspect's lines for the file.
inline std::vector<std::string> MutagenInspect(const std::string& path) {
  std::string out;
  RunProgram({"mutagen-inspect", path}, &out);
  return SplitLines(out);
}

// Expects every one of lines among mutagen-inspect's for the file (when it
// is installed).
inline void ExpectMutagenLines(const std::string& path, std::initializer_list<const char*> lines) {
  if (!HaveProgram("mutagen-inspect")) return;
  const std::vector<std::string> have = MutagenInspect(path);
  for (const char* line : lines)
    EXPECT_NE(std::find(have.begin(), have.end(), line), have.end()) << line << " in " << ::testing::PrintToString(have);
}

// "<ID>=<text>" per ID3v2 frame in file order, as mutagen reads them without
// translating to 2.4, after a first line "version <major>".
inline std::vector<std::string> MutagenFrames(const std::string& path) {
  std::string out;
  RunProgram({"/usr/bin/python3", "-c",
              "import sys\n"
              "from mutagen.id3 import ID3\n"
              "t = ID3(sys.argv[1], translate=False)\n"
              "print('version %d' % t.version[1])\n"
              "for f in t.values(): print(f.pprint().splitlines()[0])\n",
              path},
             &out);
  return SplitLines(out);
}

// MP3 audio (the bytes after a tag) decoded: interleaved samples, rate, channels.
struct TDecodedMp3 {
  std::vector<int16_t> Samples;
  int Rate = 0;
  int Channels = 0;
  double Seconds() const { return Rate > 0 && Channels > 0 ? double(Samples.size()) / Rate / Channels : 0; }
  // The tone of the middle half (the edges ring in the codec's filters).
  double MiddleToneHz() const {
    const std::vector<int16_t> middle(Samples.begin() + Samples.size() / 4, Samples.end() - Samples.size() / 4);
    return ToneFrequency(middle, static_cast<uint32_t>(Rate));
  }
};

inline TDecodedMp3 DecodeMp3(const std::string& audio) {
  TDecodedMp3 d;
  TMadMp3Decoder decoder(new TMemoryDataStream(audio), static_cast<int64_t>(audio.size()), false, true, true);
  d.Rate = decoder.SampleRate();
  d.Channels = decoder.Channels();
  int16_t buf[4096];
  for (int64_t n; (n = decoder.Read(buf, sizeof buf)) > 0;) d.Samples.insert(d.Samples.end(), buf, buf + n / 2);
  return d;
}

// Expects the decoded audio to last about `seconds` (within one) and its
// middle to be a tone of about hz.
inline void ExpectToneOf(const TDecodedMp3& d, double seconds, double hz) {
  ASSERT_GT(d.Rate, 0) << "no audio decoded";
  EXPECT_NEAR(d.Seconds(), seconds, 1.0);
  EXPECT_NEAR(d.MiddleToneHz(), hz, 5);
}

// A tagged MP3 file read back: its bytes, its ID3v2 tag and the audio behind it.
struct TTaggedMp3 {
  std::string File;
  TId3v2Read Tag;
  std::string Audio;
};

inline TTaggedMp3 ReadTaggedMp3(const std::string& path) {
  TTaggedMp3 t;
  t.File = ReadFile(path);
  t.Tag = ReadId3v2(t.File);
  if (t.Tag.Valid) t.Audio = t.File.substr(t.Tag.Size);
  return t;
}

}  // namespace tw::testing
