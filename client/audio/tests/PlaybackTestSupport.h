#pragma once
// Helpers for the converter, player and playback tests: PCM made on the fly,
// a queue that stands in for the UI thread, a virtual sound backend with a
// chosen mix format, and tone measurements of what was played.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "core/LittleEndian.h"
#include "platform/audio/VirtualAudio.h"
#include "client/audio/AudioPlaybackModule.h"

namespace tw::testing {

// 16-bit PCM of a sine (the same on every channel) or, with hz 0, a ramp
// whose samples count the frames (channel c holds frame + c). Seekable;
// `frames` -1 makes it endless. Counts its destruction in *freed.
class TGeneratedPcm : public TDataStream {
 public:
  TGeneratedPcm(uint32_t rate, uint16_t channels, int64_t frames, double hz, double amplitude,
                std::atomic<int>* freed = nullptr)
      : fRate(rate), fChannels(channels), fFrames(frames), fHz(hz), fAmplitude(amplitude), fFreed(freed) {}
  ~TGeneratedPcm() override {
    if (fFreed) ++*fFreed;
  }
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t align = 2 * fChannels;
    int64_t frames = count / align;
    if (fFrames >= 0) frames = std::min(frames, std::max<int64_t>(0, fFrames - fPos));
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < frames; ++i, ++fPos)
      for (int c = 0; c < fChannels; ++c) PutLE16(out + (i * fChannels + c) * 2, uint16_t(Sample(fPos, c)));
    return frames * align;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, Origin origin) override {
    const int64_t align = 2 * fChannels;
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPos * align : GetSize();
    fPos = std::max<int64_t>(0, (base + offset) / align);
    ++fSeeks;
    return fPos * align;
  }
  int64_t GetSize() override { return fFrames >= 0 ? fFrames * 2 * fChannels : INT64_MAX / 4; }
  int16_t Sample(int64_t frame, int channel) const {
    if (fHz == 0) return int16_t((frame + channel) & 0x7FFF);
    return int16_t(std::lround(fAmplitude * 32767.0 * std::sin(2.0 * M_PI * fHz * double(frame) / fRate)));
  }
  int fSeeks = 0;

 private:
  uint32_t fRate;
  uint16_t fChannels;
  int64_t fFrames, fPos = 0;
  double fHz, fAmplitude;
  std::atomic<int>* fFreed;
};

// Stands in for the UI thread: posts queue up and run when the test drains them.
class TUiQueue {
 public:
  TUiThreadPost Poster() {
    return [this](std::function<void()> f) {
      std::lock_guard<std::mutex> g(fM);
      fQueue.push_back(std::move(f));
      ++fPosted;
      fCv.notify_all();
    };
  }
  // Runs what is queued now; returns how many.
  size_t Drain() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> g(fM);
      q.swap(fQueue);
    }
    for (auto& f : q) f();
    return q.size();
  }
  // Runs posts as they come until done() holds; false on time-out.
  template <class F>
  bool RunUntil(F&& done, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      Drain();
      if (done()) return true;
      std::unique_lock<std::mutex> lk(fM);
      if (fCv.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                         [&] { return !fQueue.empty(); }))
        continue;
      if (std::chrono::steady_clock::now() > end) return false;
    }
  }
  // Waits (without running anything) until `count` posts have come.
  bool WaitPosted(size_t count, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lk(fM);
    return fCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return fPosted >= count; });
  }
  size_t Posted() {
    std::lock_guard<std::mutex> g(fM);
    return fPosted;
  }

 private:
  std::mutex fM;
  std::condition_variable fCv;
  std::deque<std::function<void()>> fQueue;
  size_t fPosted = 0;
};

// A virtual backend installed as the process-wide one for the life of a
// test, with the given mix format and default device period.
class TVirtualRender {
 public:
  explicit TVirtualRender(const audio::PcmFormat& mix, int64_t defaultPeriod = 100000,
                          const audio::VirtualSettings& settings = {}) {
    fBackend = audio::InstallVirtualBackend(settings);
    audio::RenderSettings r;
    r.mixFormat = mix;
    r.defaultPeriod = defaultPeriod;
    r.minimumPeriod = std::min<int64_t>(defaultPeriod, 30000);
    fBackend->SetRenderSettings(r);
  }
  ~TVirtualRender() { audio::SetAudioBackend(nullptr); }
  audio::VirtualAudioBackend& Backend() { return *fBackend; }
  // Everything output `index` played, in order.
  std::vector<uint8_t> Played(int index = 0) const {
    std::vector<uint8_t> all;
    for (const audio::PlayedBuffer& p : fBackend->Played(index)) all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
  }

 private:
  std::shared_ptr<audio::VirtualAudioBackend> fBackend;
};

// One channel of interleaved samples as doubles of full scale.
inline std::vector<double> FloatChannel(const std::vector<uint8_t>& bytes, int channels, int channel) {
  std::vector<double> out;
  for (size_t i = size_t(channel) * 4; i + 4 <= bytes.size(); i += size_t(channels) * 4) out.push_back(GetLEFloat(&bytes[i]));
  return out;
}
inline std::vector<double> Pcm16Channel(const std::vector<uint8_t>& bytes, int channels, int channel) {
  std::vector<double> out;
  for (size_t i = size_t(channel) * 2; i + 2 <= bytes.size(); i += size_t(channels) * 2)
    out.push_back(GetLEi16(&bytes[i]) / 32767.0);
  return out;
}

// The stretch of samples above a threshold, its length, the rising zero
// crossings per second inside it, and its peak.
struct ToneMeasure {
  size_t first = 0, length = 0;
  double hz = 0, peak = 0;
};
inline ToneMeasure MeasureTone(const std::vector<double>& s, double rate, double threshold = 0.01) {
  ToneMeasure m;
  size_t a = 0, b = s.size();
  while (a < b && std::fabs(s[a]) < threshold) ++a;
  while (b > a && std::fabs(s[b - 1]) < threshold) --b;
  m.first = a;
  m.length = b - a;
  if (m.length < 2) return m;
  // Skip the edges, where the filters ring.
  size_t edge = std::min(m.length / 10, size_t(rate / 50));
  int crossings = 0;
  size_t firstCross = 0, lastCross = 0;
  for (size_t i = a + edge + 1; i < b - edge; ++i) {
    m.peak = std::max(m.peak, std::fabs(s[i]));
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) firstCross = i;
      lastCross = i;
      ++crossings;
    }
  }
  if (crossings > 1) m.hz = (crossings - 1) * rate / double(lastCross - firstCross);
  return m;
}

}  // namespace tw::testing
