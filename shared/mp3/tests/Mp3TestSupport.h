#pragma once
// Helpers for the encoder tests: binding scopes, the stand-in library's
// probes, MPEG frame headers and PCM fixtures.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/mp3/LameEncoder.h"

#include "shared/mpeg/MpegFrameHeader.h"

namespace tw::testing {

// Binds one library for the life of a test, then restores the default binding.
class BindingScope {
 public:
  explicit BindingScope(const std::string& lib) { fHandle = LoadLameEncoderLib(lib); }
  ~BindingScope() {
    SetLameLibraryCandidates({});
    InitLameEncoderLib();
  }
  void* Handle() const { return fHandle; }

 private:
  void* fHandle;
};

// Probes exported by the stand-in library.
struct StubProbe {
  int (*encodeCalls)() = nullptr;
  int (*lastSamples)() = nullptr;
  void (*setResults)(int, int) = nullptr;
  void (*setInitResult)(int) = nullptr;
  void (*reset)() = nullptr;
  int (*mode)() = nullptr;

  explicit StubProbe(void* h) {
    encodeCalls = reinterpret_cast<int (*)()>(dlsym(h, "tw_lame_stub_encode_calls"));
    lastSamples = reinterpret_cast<int (*)()>(dlsym(h, "tw_lame_stub_last_samples"));
    setResults = reinterpret_cast<void (*)(int, int)>(dlsym(h, "tw_lame_stub_set_results"));
    setInitResult = reinterpret_cast<void (*)(int)>(dlsym(h, "tw_lame_stub_set_init_result"));
    reset = reinterpret_cast<void (*)()>(dlsym(h, "tw_lame_stub_reset"));
    mode = reinterpret_cast<int (*)()>(dlsym(h, "tw_lame_stub_mode"));
    if (reset) reset();
  }
  bool Ok() const { return encodeCalls && lastSamples && setResults && setInitResult && reset && mode; }
};

// One MPEG audio frame header, decoded.
struct MpegHeader {
  bool valid = false;
  int version = 0;  // 1 = MPEG-1, 2 = MPEG-2, 25 = MPEG-2.5
  int layer = 0;
  bool crc = false;
  int kbps = 0;
  int sampleRate = 0;
  int channelMode = 0;  // 0 stereo, 1 joint, 2 dual, 3 mono
  bool copyright = false;
  bool original = false;
  int frameBytes = 0;
};

// The layer III frame header at p (the project's header decoder, in the
// fields these tests look at); not valid for other layers.
inline MpegHeader ParseMpegHeader(const uint8_t* p, size_t n) {
  MpegHeader h;
  TMPEGData d;
  if (n < 4 || !DecodeMpegHeader(MpegHeaderAt(p), d) || d.Layer != 3) return h;
  h.version = d.Version == 3 ? 25 : d.Version;
  h.layer = 3;
  h.crc = d.ErrorProtection;
  h.kbps = d.BitRate;
  h.sampleRate = d.SampleRate;
  h.channelMode = d.Mode;
  h.copyright = d.Copyright;
  h.original = d.Original;
  h.frameBytes = d.FrameLength;
  h.valid = true;
  return h;
}

// Counts the frames of a stream that is nothing but back-to-back frames;
// -1 when a frame header is missing where one should start. A stream still
// being encoded (!complete) may end inside its last frame.
inline int CountMpegFrames(const std::vector<uint8_t>& mp3, bool complete = true) {
  size_t pos = 0;
  int frames = 0;
  while (pos + 4 <= mp3.size()) {
    MpegHeader h = ParseMpegHeader(mp3.data() + pos, mp3.size() - pos);
    if (!h.valid) return -1;
    pos += h.frameBytes;
    ++frames;
  }
  return pos == mp3.size() || (!complete && pos > mp3.size()) ? frames : -1;
}

// Interleaved 16-bit PCM of a 440 Hz tone (both channels alike).
inline std::vector<uint8_t> TonePcm(int sampleRate, int channels, double seconds) {
  size_t frames = static_cast<size_t>(sampleRate * seconds);
  std::vector<uint8_t> pcm(frames * channels * 2);
  for (size_t i = 0; i < frames; ++i) {
    auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / sampleRate));
    for (int c = 0; c < channels; ++c) {
      pcm[(i * channels + c) * 2] = static_cast<uint8_t>(s & 0xFF);
      pcm[(i * channels + c) * 2 + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
    }
  }
  return pcm;
}

}  // namespace tw::testing
