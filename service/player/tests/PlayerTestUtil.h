#pragma once
// What the player tests share: a virtual input recorded into a small spool,
// a stand-in owner that serves the player's find and read callbacks from a
// spool reader the way the channel group does, and the click analysis of what
// a virtual output played.
#include <gtest/gtest.h>

#include <algorithm>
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
// The GPI word stamped into every recorded block (its low half; the high
// half counts the blocks, so that a block the player reports is known).
constexpr uint32_t kGpiWord = 0x00A5;
// How closely a player places its start: it plays the block after the one
// it found from that block's stamp + the delay on.
constexpr int64_t kSyncTolerance = 5 * kTicksPerMs;
// How fast the corrections work a late start off: one frame (1/24000 s) a
// block of 1/60 s.
constexpr int64_t kWorkOffPerSecond = 60 * kTicksPerSecond / kRate;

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
    fRecorder->SetOnRecorderData(
        [w, this](TAudioLoggerRecorder*, const uint8_t* data, uint32_t bytes, DayTime stamp, int&) {
          w->AddData(data, uint16_t(bytes), kGpiWord | (++fBlocks << 16), stamp);
        });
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
  uint32_t fBlocks = 0;  // recorded so far, by the recorder's thread only
};

// Serves a player from its own spool reader, with the channel group's rules:
// a block of another session comes with -17 and LastBlock, no block yet with
// 0 and no data, a failed read with -3. It keeps what it served: each place
// the player found (the last find before it read on) and the blocks it read
// from there, with the frames at which their clicks begin.
class StandInOwner {
 public:
  // A block handed to the player.
  struct Served {
    int64_t stamp = 0;
    uint32_t gpi = 0;
    uint32_t frames = 0;
    std::vector<uint32_t> clicks;  // frames into the block at which a click begins
  };
  // A place the player found and the blocks of its session it read after it.
  struct Placement {
    int64_t stamp = 0;  // of the block found
    std::vector<Served> blocks;
  };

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
      fFound = index >= 0;
      fFoundStamp = stamp;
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
          Keep(*data);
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
  std::vector<Placement> Placements() {
    std::lock_guard<std::mutex> g(fM);
    return fPlacements;
  }

 private:
  void Keep(const TAudioLogFifoDataBlock48& data) {
    Served b;
    b.stamp = data.Header.TimeStamp;
    b.gpi = data.Header.GpiData;
    b.frames = data.Header.DataBytesUsed / 4;
    const int threshold = audio::PeakForLevel(-12) / 2;
    for (uint32_t f = 0; f < b.frames; ++f) {
      const uint8_t* p = data.Data.data() + f * 4;
      const bool now = std::abs(int(int16_t(uint16_t(p[0] | (p[1] << 8))))) > threshold;
      if (now && !fHigh) b.clicks.push_back(f);
      fHigh = now;
    }
    std::lock_guard<std::mutex> g(fM);
    if (fFound) {
      // The first block read since a find: the player placed itself there.
      fPlacements.push_back({fFoundStamp, {}});
      fFound = false;
    }
    if (!fPlacements.empty()) fPlacements.back().blocks.push_back(std::move(b));
  }

  TAudioLogFifoReader fReader;
  std::mutex fM;
  std::condition_variable fCv;
  int fFinds = 0, fSessionChanges = 0, fDone = 0, fDoneCode = 0;
  bool fFound = false, fHigh = false;
  int64_t fFoundStamp = 0;
  std::vector<Placement> fPlacements;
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

// The UTC times at which the clicks a player was served after placing
// itself at `p` are due on its output: the block after the one it found
// begins at that block's stamp + the delay, and its frames follow at the
// rate (before any correction).
inline std::vector<int64_t> DueClicks(const StandInOwner::Placement& p, int64_t delay) {
  std::vector<int64_t> due;
  int64_t frames = 0;
  for (const StandInOwner::Served& b : p.blocks) {
    for (uint32_t f : b.clicks) due.push_back(p.stamp + delay + (frames + f) * kTicksPerSecond / kRate);
    frames += b.frames;
  }
  return due;
}

// How late the player's newest placement puts its start behind the clicks'
// seconds + delay: the stamp of the block it found is the time the
// recorder's callback ran, which a loaded machine may hold up (never
// early, but for the stamp's whole milliseconds). Waits for the first
// click the player is served; 0 without one.
inline int64_t StartLate(StandInOwner& owner, int64_t delay) {
  for (int waited = 0; waited < 5000; waited += 10) {
    const std::vector<StandInOwner::Placement> all = owner.Placements();
    if (!all.empty()) {
      const std::vector<int64_t> due = DueClicks(all.back(), delay);
      if (!due.empty()) return OffsetFromSecond(due.front(), delay);
    }
    SleepFor(10);
  }
  return 0;
}

// How much longer than from a punctual start a player plays until the
// corrections have worked a start `late` off to within `hold`.
inline int WorkOffMs(int64_t late, int64_t hold) {
  return int(std::max<int64_t>(late + kSyncTolerance - hold, 0) * 1000 / kWorkOffPerSecond);
}

// How a player plays the clicks of the session it placed itself in at `p`,
// those between `from` and `to` on the output. Its first click comes where
// the place puts it, within the sync tolerance: a block more or less before
// it shows as 16.7 ms. The start may lie behind the clicks' seconds + delay
// by what the stamp of the block found came late (`StartLate`); the
// corrections work that off at one frame a block, so no click comes more
// than the tolerance before its second + delay or after the start, and from
// the first click within `hold`, which comes once the late start is worked
// off, every click stays within `hold`. Returns how many were held.
inline size_t ExpectPlacedThenHeld(const std::vector<int64_t>& onsets, const StandInOwner::Placement& p, int64_t from,
                                   int64_t to, int64_t delay, int64_t hold, const std::string& what) {
  const std::vector<int64_t> due = DueClicks(p, delay);
  std::vector<int64_t> played;
  for (int64_t onset : onsets)
    if (onset >= from && onset < to) played.push_back(onset);
  if (due.empty() || played.empty()) {
    ADD_FAILURE() << what << ": " << due.size() << " clicks served, " << played.size() << " played";
    return 0;
  }
  int64_t place = due.front();  // of the first click played
  for (int64_t d : due)
    if (std::llabs(d - played.front()) < std::llabs(place - played.front())) place = d;
  const int64_t late = OffsetFromSecond(place, delay);
  EXPECT_LE(std::llabs(played.front() - place), kSyncTolerance)
      << what << ": the first click came " << (played.front() - place) / 10 << " us after its place, which lies "
      << late / 10 << " us after its second + delay";
  const int64_t start = std::max<int64_t>(late, 0);
  // A click a second; the corrections begin with the blocks queued after
  // the first one played, a quarter of a second on.
  const size_t settleWithin = 3 + size_t(std::max<int64_t>(start + kSyncTolerance - hold, 0) / kWorkOffPerSecond);
  size_t settled = played.size();
  for (size_t k = 0; k < played.size(); ++k) {
    const int64_t off = OffsetFromSecond(played[k], delay);
    EXPECT_GE(off, -kSyncTolerance) << what << ": click " << k + 1 << " came early by " << -off / 10 << " us";
    EXPECT_LE(off, start + kSyncTolerance)
        << what << ": click " << k + 1 << " came " << off / 10 << " us late, after a start " << late / 10 << " us late";
    if (settled == played.size() && std::llabs(off) <= hold) settled = k;
  }
  if (played.size() >= settleWithin)
    EXPECT_LT(settled, settleWithin) << what << ": of " << played.size() << " clicks, " << settled
                                     << " came before the first within the hold, after a start " << late / 10
                                     << " us late";
  size_t held = 0;
  for (size_t k = settled; k < played.size(); ++k, ++held)
    EXPECT_LE(std::llabs(OffsetFromSecond(played[k], delay)), hold)
        << what << ": click " << k + 1 << " off by " << OffsetFromSecond(played[k], delay) / 10 << " us";
  return held;
}

}  // namespace tw::playertest
