#pragma once
// What the player tests share: a virtual input recorded into a small spool,
// a stand-in owner that serves the player's find and read callbacks from a
// spool reader the way the channel group does, and the click analysis of what
// a virtual output played.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/VirtualAudio.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/player/AudioLogPlayer.h"
#include "service/recorder/AudioLoggerRecorder.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw::playertest {

// Small blocks: 400 frames of 16-bit stereo (1600 bytes) per 1/60 s.
constexpr uint32_t kRate = 24000;
constexpr int64_t kDelay2s = 2 * kTicksPerSecond;
// Recording time before a player starts, so that it finds its place on a block
// of steady recording: the first block of a recording may be stamped late by
// the start-up of the recorder, and the player takes that block's time stamp
// for its start.
constexpr int kSpoolLeadMs = 2300;
// How late a player may start on a loaded machine: it takes the time stamp
// of the block it finds, which the recorder gives late by as much as its
// callback came late.
constexpr int64_t kLateStart = 20 * kTicksPerMs;
// The GPI word stamped into every recorded block.
constexpr uint32_t kGpiWord = 0x00A5;

inline void SleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline audio::PcmFormat PlayFormat(uint32_t rate = kRate) {
  audio::PcmFormat f;
  f.sampleRate = rate;
  f.channels = 2;
  f.bitsPerSample = 16;
  return f;
}

// A virtual backend whose input 0 clicks on every whole UTC second.
inline std::shared_ptr<audio::VirtualAudioBackend> InstallClickBackend(
    std::map<int, audio::VirtualOutputSettings> outputs = {}) {
  audio::VirtualSettings s;
  audio::VirtualInputSettings click;
  click.source = audio::VirtualSource::Click;
  s.inputs[0] = click;
  s.outputs = std::move(outputs);
  return audio::InstallVirtualBackend(s);
}

// A spool of two minutes (the smallest ring the format takes) and the
// recorder that feeds it from a virtual input.
class Recording {
 public:
  explicit Recording(const testing::TempDir& dir) : fFile(dir.File("Channels_1_2.qal")) {
    TAudioLogFifoWritter::CreateLogFile(fFile, true, 1, kRate, 2, 4, 2);
  }
  ~Recording() { Stop(); }

  const std::string& File() const { return fFile; }
  TAudioLogFifoHeader Header() const {
    TAudioLogFifoReader r(fFile, nullptr, frm_STEREO);
    TAudioLogFifoHeader h;
    r.ReadHeader(h);
    return h;
  }
  std::shared_ptr<TAudioLogFifoWritter> Writer() const { return fWriter; }

  // Opens a writer (a new session) and records input `input` into it.
  void Start(int input = 0) {
    fWriter = std::make_shared<TAudioLogFifoWritter>(fFile);
    fRecorder = std::make_unique<TAudioLoggerRecorder>(input, 2, kRate, 4, kRate / 60);
    TAudioLogFifoWritter* w = fWriter.get();
    fRecorder->SetOnRecorderData([w](TAudioLoggerRecorder*, const uint8_t* data, uint32_t bytes, DayTime stamp,
                                     int&) { w->AddData(data, uint16_t(bytes), kGpiWord, stamp); });
    fRecorder->RecordStart();
  }
  void Stop() {
    if (!fRecorder) return;
    fRecorder->Terminate();
    fRecorder->WaitFor(4000);
    fRecorder.reset();
    fWriter->FlushHeader();
    fWriter.reset();
  }
  int RecorderError() const { return fRecorder ? fRecorder->LastError() : 0; }

 private:
  std::string fFile;
  std::shared_ptr<TAudioLogFifoWritter> fWriter;
  std::unique_ptr<TAudioLoggerRecorder> fRecorder;
};

// Serves a player from its own spool reader, with the channel group's rules:
// a block of another session comes with -17 and LastBlock, no block yet with
// 0 and no data, a failed read with -3.
class StandInOwner {
 public:
  StandInOwner(const std::string& file, std::shared_ptr<TAudioLogFifoWritter> writer)
      : fReader(file, std::move(writer), frm_STEREO) {}

  void Attach(TAudioLogPlayer& p) {
    p.SetOnFindClosestTimeProc([this](TAudioLogPlayer*, int64_t requested, int32_t& index, uint32_t& session,
                                      int64_t& stamp) {
      TAudioLogFifoDataBlockHeader h;
      index = -1;
      fReader.FindClosestLoggedTime(requested, index, h);
      stamp = 0;
      if (index >= 0) {
        session = h.SessionId;
        stamp = h.TimeStamp;
      }
      std::lock_guard<std::mutex> g(fM);
      ++fFinds;
    });
    p.SetOnReadData([this](TAudioLogPlayer*, PAudioLogFifoDataBlock data, uint32_t session, bool& last, int& rc) {
      data->Header.DataBytesUsed = 0;
      rc = -17;
      try {
        if (!fReader.ReadNextDataBlock(data)) {
          rc = 0;
        } else if (data->Header.SessionId == session) {
          last = false;
          rc = 0;
        } else {
          last = true;
          std::lock_guard<std::mutex> g(fM);
          ++fSessionChanges;
        }
      } catch (...) {
        rc = -3;
      }
    });
    p.SetOnPlayerDone([this](TAudioLogPlayer* sender) {
      std::lock_guard<std::mutex> g(fM);
      ++fDone;
      fDoneCode = sender->LastErrorCode();
      fCv.notify_all();
    });
  }

  void Bind(std::shared_ptr<TAudioLogFifoWritter> w) { fReader.SetFifoWritter(std::move(w)); }

  bool WaitDone(int ms) {
    std::unique_lock<std::mutex> lk(fM);
    return fCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return fDone > 0; });
  }
  int Done() {
    std::lock_guard<std::mutex> g(fM);
    return fDone;
  }
  int DoneCode() {
    std::lock_guard<std::mutex> g(fM);
    return fDoneCode;
  }
  int SessionChanges() {
    std::lock_guard<std::mutex> g(fM);
    return fSessionChanges;
  }

 private:
  TAudioLogFifoReader fReader;
  std::mutex fM;
  std::condition_variable fCv;
  int fFinds = 0, fSessionChanges = 0, fDone = 0, fDoneCode = 0;
};

// Waits until the player reports a played block (true) or ms pass.
inline bool WaitPlaying(TAudioLogPlayer& p, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    int64_t stamp, delta;
    uint32_t gpi;
    TAudioLogPlayerTimeAdustMode mode;
    p.GetTimeStatus(stamp, delta, gpi, mode);
    if (stamp != 0) return true;
    SleepFor(10);
  }
  return false;
}

// UTC times (100-ns ticks) at which the clicks began on the output, from the
// left channel of what it played.
inline std::vector<int64_t> ClickOnsets(const std::vector<audio::PlayedBuffer>& played, uint32_t rate) {
  std::vector<int64_t> onsets;
  const int threshold = audio::PeakForLevel(-12) / 2;
  bool high = false;
  for (const audio::PlayedBuffer& b : played) {
    const int64_t frames = int64_t(b.data.size() / 4);
    for (int64_t f = 0; f < frames; ++f) {
      const uint8_t* p = b.data.data() + f * 4;
      int v = int16_t(uint16_t(p[0] | (p[1] << 8)));
      bool now = std::abs(v) > threshold;
      if (now && !high) onsets.push_back(b.endTime - (frames - f) * kTicksPerSecond / rate);
      high = now;
    }
  }
  return onsets;
}

// How far an onset lies from its whole UTC second + delay (100-ns units).
inline int64_t OffsetFromSecond(int64_t onset, int64_t delay) {
  int64_t t = onset - delay;
  int64_t second = (t + kTicksPerSecond / 2) / kTicksPerSecond * kTicksPerSecond;
  return t - second;
}

// How a player that found its place plays the clicks from `from` to `to`. It
// starts at the time stamp of the block it found plus the delay, within the
// sync tolerance; a loaded machine may stamp that block late (by the time
// the recorder's callback came late), never early, so the first click may
// come up to `lateStart` late. The corrections work a late start off at one
// frame a block, and from the first click within `hold` of its second +
// delay, which comes among the first `settleWithin`, every click stays
// within `hold`. Returns how many were held.
inline size_t ExpectSettlesAndHolds(const std::vector<int64_t>& onsets, int64_t from, int64_t to, int64_t delay,
                                    int64_t lateStart, int64_t hold, size_t settleWithin, const std::string& what) {
  constexpr int64_t kSyncTolerance = 5 * kTicksPerMs;
  std::vector<int64_t> offsets;
  for (int64_t onset : onsets)
    if (onset >= from && onset < to) offsets.push_back(OffsetFromSecond(onset, delay));
  if (offsets.empty()) {
    ADD_FAILURE() << what << ": no click";
    return 0;
  }
  EXPECT_GE(offsets.front(), -kSyncTolerance) << what << ": the first click came early";
  EXPECT_LE(offsets.front(), lateStart) << what << ": the first click came late";
  size_t settled = 0;
  while (settled < offsets.size() && std::llabs(offsets[settled]) > hold) ++settled;
  EXPECT_LT(settled, settleWithin) << what << ": click " << settled + 1 << " is the first within the hold";
  size_t held = 0;
  for (size_t k = settled; k < offsets.size(); ++k, ++held)
    EXPECT_LE(std::llabs(offsets[k]), hold) << what << ": click " << k + 1 << " off by " << offsets[k] / 10 << " us";
  return held;
}

}  // namespace tw::playertest
