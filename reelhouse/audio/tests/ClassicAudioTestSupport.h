#pragma once
// Helpers for the classic player's audio tests: the decoder library the
// build made (bound for every test unless a test binds another), MP3
// fixtures made with sox and lame, and sources that fail or stall.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelhouse/audio/FrMp3DecDll.h"
#include "core/DataStream.h"
#include "core/testing/TempDir.h"
#include "client/audio/tests/AudioTestSupport.h"
#include "core/testing/Wait.h"

namespace tw::testing {

// The build's libmp3dec.so, found by the tests in place of the executable's
// folder (the test programs live elsewhere).
inline const bool kMp3DecCandidatesSet = [] {
  SetMp3DecLibraryCandidates({TW_MP3DEC_LIBRARY});
  return true;
}();

// Binds another decoder library (or none) for the life of a scope; the next
// use after it binds the build's library again.
class TMp3DecScope {
 public:
  explicit TMp3DecScope(std::vector<std::string> candidates) {
    UnloadMp3DecLibrary();
    SetMp3DecLibraryCandidates(std::move(candidates));
  }
  ~TMp3DecScope() {
    UnloadMp3DecLibrary();
    SetMp3DecLibraryCandidates({TW_MP3DEC_LIBRARY});
  }
};

// A tone as 16-bit WAVE and as CBR MP3 (lame, no tag frame).
struct TMp3Fixture {
  std::string Wave;
  std::string Mp3;
};
inline ::testing::AssertionResult MakeMp3Fixture(const TempDir& dir, const std::string& name, int rate, int channels,
                                                 double seconds, int kbps, TMp3Fixture* out) {
  const std::string wav = dir.File(name + ".wav"), mp3 = dir.File(name + ".mp3");
  auto made = SoxSynth(wav, rate, channels, 16, seconds, {"sine", "1000", "sine", "1500", "vol", "0.5"});
  if (!made) return made;
  made = Tool({"lame", "--quiet", "-t", "--cbr", "-b", std::to_string(kbps), wav, mp3});
  if (!made) return made;
  out->Wave = ReadFile(wav);
  out->Mp3 = ReadFile(mp3);
  return ::testing::AssertionSuccess();
}

// A suite whose tests share one 44.1 kHz stereo 128 kbit/s tone MP3 of
// DurationMs, made once (Fixture()); the tests are skipped without sox and
// lame.
template <int DurationMs>
class TToneMp3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram("sox") || !HaveProgram("lame")) return;
    sDir = new TempDir;
    sFixture = new TMp3Fixture;
    if (!MakeMp3Fixture(*sDir, "tone", 44100, 2, DurationMs / 1000.0, 128, sFixture)) sFixture->Mp3.clear();
  }
  static void TearDownTestSuite() {
    delete sFixture;
    delete sDir;
    sFixture = nullptr;
    sDir = nullptr;
  }
  void SetUp() override {
    TW_REQUIRE_TOOLS("sox", "lame");
    ASSERT_FALSE(sFixture->Mp3.empty());
  }
  static const TMp3Fixture& Fixture() { return *sFixture; }

 private:
  inline static TempDir* sDir = nullptr;
  inline static TMp3Fixture* sFixture = nullptr;
};

// An ID3v2.3 tag of `size` bytes behind its 10-byte header (the size field
// sync-safe), padded with zeros after one text frame.
inline std::string Id3Tag(uint32_t size) {
  std::string tag = "ID3";
  tag += '\x03';
  tag += '\0';
  tag += '\0';
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((size >> shift) & 0x7F);
  std::string body = "TIT2" + std::string("\0\0\0\x06\0\0", 6) + std::string("\0Title", 6);
  body.resize(size, '\0');
  return tag + body;
}

// A source that delivers its bytes and then fails every read.
class TFailingStream : public TDataStream {
 public:
  explicit TFailingStream(std::string bytes) : fBytes(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(fBytes.size()) - fPos);
    if (n <= 0) throw EStreamError("The source is gone!");
    std::memcpy(buffer, fBytes.data() + fPos, static_cast<size_t>(n));
    fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, Origin) override { return fPos; }

 private:
  std::string fBytes;
  int64_t fPos = 0;
};

// Waits until a condition holds; false after ms.
}  // namespace tw::testing
