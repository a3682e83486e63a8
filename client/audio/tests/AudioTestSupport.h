#pragma once
// Helpers for the decoder tests: fixtures made with sox, lame and flac,
// WAVE images built byte by byte, a forward-only source, whole-stream reads
// and binding scopes for the decoder libraries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "core/LittleEndian.h"
#include "core/testing/TempDir.h"
#include "platform/audio/AudioDevice.h"
#include "platform/dynlib/RuntimeLibrary.h"

namespace tw::testing {

// Skips the test when one of the fixture tools is missing.
#define TW_REQUIRE_TOOLS(...)                                              \
  for (const char* tool : {__VA_ARGS__})                                   \
    if (!::tw::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed"

// Runs a fixture tool; false (with the command in the failure) when it fails.
inline ::testing::AssertionResult Tool(const std::vector<std::string>& argv) {
  if (RunProgram(argv) == 0) return ::testing::AssertionSuccess();
  std::string line;
  for (const auto& a : argv) line += a + " ";
  return ::testing::AssertionFailure() << "failed: " << line;
}

// A sox tone file: "sox -n -r <rate> -c <channels> -b <bits> <path> synth
// <seconds> <synth...>" (further effects may follow the synth). A ".raw"
// path gets signed little-endian samples.
inline ::testing::AssertionResult SoxSynth(const std::string& path, int rate, int channels, int bits, double seconds,
                                           const std::vector<std::string>& synth) {
  std::vector<std::string> argv = {"sox", "-V1", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                   "-b", std::to_string(bits)};
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".raw") == 0) argv.insert(argv.end(), {"-e", "signed", "-L"});
  argv.insert(argv.end(), {path, "synth", std::to_string(seconds)});
  argv.insert(argv.end(), synth.begin(), synth.end());
  return Tool(argv);
}

// A FLAC file made by flac from raw samples that sox makes; the samples are
// left in *raw. Extra flac arguments go before the file names.
inline ::testing::AssertionResult FlacFixture(const std::string& flacPath, int rate, int channels, int bits,
                                              double seconds, const std::vector<std::string>& synth,
                                              const std::vector<std::string>& flacArgs, std::string* raw) {
  const std::string rawPath = flacPath + ".raw";
  auto made = SoxSynth(rawPath, rate, channels, bits, seconds, synth);
  if (!made) return made;
  std::vector<std::string> argv = {"flac", "--silent", "-f", "--force-raw-format", "--endian=little",
                                   "--sign=signed", "--channels=" + std::to_string(channels),
                                   "--bps=" + std::to_string(bits), "--sample-rate=" + std::to_string(rate)};
  argv.insert(argv.end(), flacArgs.begin(), flacArgs.end());
  argv.insert(argv.end(), {"-o", flacPath, rawPath});
  made = Tool(argv);
  if (made && raw) *raw = ReadFile(rawPath);
  return made;
}

// A forward-only source: Seek answers the position and never moves.
class TForwardOnlyStream : public TDataStream {
 public:
  explicit TForwardOnlyStream(std::string bytes) : fBytes(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(fBytes.size()) - fPos);
    if (n <= 0) return 0;
    std::memcpy(buffer, fBytes.data() + fPos, static_cast<size_t>(n));
    fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, Origin origin) override {
    if (offset != 0 || origin == soEnd) ++fMoveRequests;
    return fPos;
  }
  int fMoveRequests = 0;

 private:
  std::string fBytes;
  int64_t fPos = 0;
};

// Everything a stream still delivers, read in pieces of the given size.
inline std::string ReadAll(TDataStream& s, int64_t piece = 5000) {
  std::string all, buf(static_cast<size_t>(piece), '\0');
  for (int64_t n; (n = s.Read(buf.data(), piece)) > 0;) all.append(buf.data(), static_cast<size_t>(n));
  return all;
}

inline std::string ReadN(TDataStream& s, int64_t count) {
  std::string buf(static_cast<size_t>(count), '\0');
  int64_t done = 0;
  for (int64_t n; done < count && (n = s.Read(buf.data() + done, count - done)) > 0;) done += n;
  buf.resize(static_cast<size_t>(done));
  return buf;
}

// Two byte strings alike; on failure, their sizes and the first difference
// rather than the bytes.
inline ::testing::AssertionResult SameBytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
                                       << i;
}

// One channel of interleaved 16-bit PCM.
inline std::vector<int16_t> Channel16(const std::string& pcm, int channels, int channel) {
  std::vector<int16_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(pcm.data());
  for (size_t i = static_cast<size_t>(channel) * 2; i + 2 <= pcm.size(); i += static_cast<size_t>(channels) * 2)
    out.push_back(static_cast<int16_t>(GetLE16(p + i)));
  return out;
}

// RIFF pieces.
inline std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }
// A chunk with its size field (the true size unless given) and its pad byte.
inline std::string Chunk(const std::string& id, const std::string& body, int64_t sizeField = -1) {
  std::string c = id + Le32(static_cast<uint32_t>(sizeField >= 0 ? sizeField : static_cast<int64_t>(body.size()))) + body;
  if (body.size() & 1) c += '\0';
  return c;
}
// The 16-byte plain format.
inline std::string FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
}
// "RIFF" <size> "WAVE" and the chunks; the RIFF size is the true one unless given.
inline std::string Riff(const std::string& chunks, int64_t sizeField = -1) {
  return "RIFF" + Le32(static_cast<uint32_t>(sizeField >= 0 ? sizeField : static_cast<int64_t>(chunks.size()) + 4)) +
         "WAVE" + chunks;
}

// Binds one decoder library from a candidate list for the life of a test,
// then restores the default binding.
class TLibraryScope {
 public:
  TLibraryScope(TRuntimeLibrary& lib, std::vector<std::string> candidates) : fLib(lib) {
    fLib.SetCandidates(std::move(candidates));
    fLib.Init();
  }
  ~TLibraryScope() {
    fLib.SetCandidates({});
    fLib.Init();
  }

 private:
  TRuntimeLibrary& fLib;
};

}  // namespace tw::testing

namespace tw {

// The mix formats of the virtual outputs the player tests play on.
inline const audio::PcmFormat kMix16{44100, 2, 16, false};
inline const audio::PcmFormat kMixFloat{48000, 2, 32, true};

inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace tw
