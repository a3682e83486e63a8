/*
 * Simulates sound devices in real time: inputs make up their samples and outputs consume what they
 * are given, both timed from a base instant plus a frame count, so rounding and late wake-ups do
 * not add up. The backend checks index and format, claims the index in Shared and builds the
 * device, whose destructor gives the index back. Each device's Run loop holds fM, serves resets
 * first, and then works on the front buffer of fQueue or waits. Devices hold Shared through a
 * shared_ptr, so the open flags and the played log stay valid even if the backend goes first.
 */
#include "platform/audio/VirtualAudio.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/audio/DeviceCore.h"
#include "platform/audio/WaveFile.h"
#include "core/TextCodec.h"

namespace tw::audio {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The upper clamp keeps levels above 0 dB from overflowing int16_t. The default of -12 gives 32767
// × 0.2512, which rounds to 8231.
int16_t PeakForLevel(double levelDb) {
  double v = 32767.0 * std::pow(10.0, levelDb / 20.0);
  if (v > 32767.0) v = 32767.0;
  if (v < 0) v = 0;
  return int16_t(std::lround(v));
}

// Guarded by m, which the devices take only while they do not hold fM. The flag vectors are sized
// once in the backend's constructor and indexed by 0-based device number. The played log is keyed
// by output index rather than by device object, so it can still be read after the output is
// closed.
struct VirtualAudioBackend::Shared {
  std::mutex m;
  std::vector<bool> inputOpen, outputOpen;
  std::map<int, std::deque<PlayedBuffer>> played;
};

namespace {

// Steady time `frames` frames after `base` at `rate` frames per second.
SteadyTime FrameDeadline(SteadyTime base, int64_t frames, double rate) {
  // Rounded to the nearest nanosecond: 480 frames at 48000 give 10,000,000 ns. Callers pass the
  // total since the base, not a step from the previous deadline, so the rounding error stays below
  // one nanosecond.
  auto ns = std::chrono::nanoseconds(int64_t(std::llround(double(frames) * 1e9 / rate)));
  return base + std::chrono::duration_cast<SteadyClock::duration>(ns);
}

// Frames that have passed between `base` and `t` at `rate` (whole frames).
int64_t FramesSince(SteadyTime base, SteadyTime t, double rate) {
  if (t <= base) return 0;
  double s = std::chrono::duration<double>(t - base).count();
  // The small addend stops a product that should be a whole number, but comes out a hair below it
  // in floating point, from losing a frame to floor.
  return int64_t(std::floor(s * rate + 1e-9));
}

// Fill writes two bytes per sample and Sample tells only channel 0 from the rest, so other widths
// and more than two channels cannot be served.
bool FormatAcceptable(const PcmFormat& f) {
  // Any rate is opened, so that the callers' own rate checks are reached.
  return f.bitsPerSample == 16 && !f.isFloat && (f.channels == 1 || f.channels == 2) && f.sampleRate > 0 &&
         f.sampleRate <= 768000;
}

bool OutputFormatAcceptable(const PcmFormat& f, uint32_t sampleTypes) {
  // Stays 0 for a combination not listed below, such as 24-bit integers, and then the mask test
  // fails whatever sampleTypes holds.
  uint32_t type = 0;
  if (f.isFloat && f.bitsPerSample == 32) type = kVirtualFloat;
  if (!f.isFloat && f.bitsPerSample == 16) type = kVirtualS16;
  if (!f.isFloat && f.bitsPerSample == 32) type = kVirtualS32;
  return (type & sampleTypes) && f.channels >= 1 && f.channels <= 8 && f.sampleRate > 0 && f.sampleRate <= 768000;
}

// Frames are numbered by fNextFrame, which runs on across stops and starts. Frame n is due at
// fBaseSteady plus (n - fBaseFrame) / fRate; the waits, the overrun test and the time stamps all
// rest on that relation.
class VirtualInput final : public InputCore {
 public:
  VirtualInput(std::shared_ptr<VirtualAudioBackend::Shared> shared, int index, const PcmFormat& fmt,
               const VirtualInputSettings& s, WaveData wave, DeviceCallback cb)
      : InputCore(fmt, std::move(cb)), fShared(std::move(shared)), fIndex(index), fSet(s), fWave(std::move(wave)) {
    // A frequency of zero or less selects the default for the index: index 2 gets 1500 Hz on the
    // left and 1750 Hz on the right.
    fLeftHz = s.leftHz > 0 ? s.leftHz : 500.0 * (index + 1);
    fRightHz = s.rightHz > 0 ? s.rightHz : 500.0 * (index + 1) + 250.0;
    fAmplitude = PeakForLevel(s.levelDb);
    // The rate at which frames really pass: 100 ppm at 48000 gives 48004.8 per second. The sine is
    // computed from the nominal rate instead, so drift changes the pace of delivery and not the
    // samples.
    fRate = fmt.sampleRate * (1.0 + s.driftPpm * 1e-6);
    // Must come last, since Run may begin at once and reads the fields set above.
    StartThread();
  }

  ~VirtualInput() override {
    // Comes first, while the overrides and fields of this class still exist. Only afterwards is
    // the index released for another OpenInput.
    Shutdown();
    std::lock_guard<std::mutex> g(fShared->m);
    fShared->inputOpen[fIndex] = false;
  }

  AudioResult Prepare(AudioBuffer* b) override {
    std::lock_guard<std::mutex> lk(fM);
    if (fClosed) return AudioResult::InvalidHandle;
    // A limit of 0 means no limit. Only successful calls raise the count, so a failed Prepare uses
    // up nothing.
    if (fSet.prepareLimit && fPrepared >= fSet.prepareLimit) return AudioResult::NoMemory;
    AudioResult r = AudioDevice::Prepare(b);
    if (r == AudioResult::Ok) ++fPrepared;
    return r;
  }

  AudioResult Unprepare(AudioBuffer* b) override {
    // Read before the base call, so that the count goes down only for a buffer that was prepared
    // on entry.
    const bool counted = b && b->prepared;
    const AudioResult r = InputCore::Unprepare(b);
    if (r == AudioResult::Ok && counted) {
      std::lock_guard<std::mutex> lk(fM);
      if (fPrepared) --fPrepared;
    }
    return r;
  }

 private:
  AudioResult Admit(AudioBuffer*) override {
    // With maxQueued at 4, a buffer offered while four are waiting is refused.
    if (fSet.maxQueued && fQueue.size() >= fSet.maxQueued) return AudioResult::Refused;
    return AudioResult::Ok;
  }

  void DoReset(std::unique_lock<std::mutex>& lk) override {
    // Returning early skips the base reset, which leaves fQueue as it is.
    if (fStalled && fSet.stallHoldsBuffers) return;
    InputCore::DoReset(lk);
  }

  int16_t Sample(int64_t frame, int channel) const {
    switch (fSet.source) {
      case VirtualSource::Silence:
        return 0;
      case VirtualSource::Sine: {
        double hz = channel == 0 ? fLeftHz : fRightHz;
        // Only the fraction of a cycle is kept, so the argument of sin stays small however long
        // the capture runs. At 48000 and 500 Hz, frame 24 gives 0.25, the positive peak, and frame
        // 96 is back at 0.
        double cycles = std::fmod(double(frame) * hz / fFormat.sampleRate, 1.0);
        return int16_t(std::lround(fAmplitude * std::sin(2.0 * M_PI * cycles)));
      }
      case VirtualSource::Click: {
        // Uses the drifting fRate, unlike the sine, because a click has to fall where the frame
        // lies in UTC. The factor 1e7 turns seconds into 100 ns ticks.
        FileTimeTicks t = fBaseUtc + FileTimeTicks(std::llround(double(frame - fBaseFrame) * 1e7 / fRate));
        // Adding a second and reducing again keeps the result in range even for a negative t,
        // where % alone would give a negative remainder.
        int64_t intoSecond = ((t % kTicksPerSecond) + kTicksPerSecond) % kTicksPerSecond;
        return intoSecond < int64_t(fSet.clickMs) * kTicksPerMs ? fAmplitude : 0;
      }
      case VirtualSource::Wave: {
        size_t frames = fWave.Frames();
        // An empty file plays as silence; without this the modulo below would divide by zero.
        if (!frames) return 0;
        // Picks the file frame at or before the wanted time, without interpolation, and wraps at
        // the end. A 24000 Hz file in a 48000 Hz device uses each of its frames twice.
        int64_t f = (frame * int64_t(fWave.sampleRate) / int64_t(fFormat.sampleRate)) % int64_t(frames);
        // A mono file feeds both channels, while a mono device takes the left channel of a stereo
        // file.
        int c = fWave.channels == 2 ? channel : 0;
        return fWave.samples[size_t(f) * fWave.channels + c];
      }
    }
    return 0;
  }

  // Appends after bytesRecorded, so a buffer can be filled over several passes. The caller must
  // keep frames within the space left, as nothing is checked here.
  void Fill(AudioBuffer* b, int64_t frames) {
    const uint32_t align = fFormat.BlockAlign();
    uint8_t* p = b->data + b->bytesRecorded;
    for (int64_t i = 0; i < frames; ++i) {
      int64_t n = fNextFrame + i;
      for (int c = 0; c < fFormat.channels; ++c) {
        // Going through uint16_t gives the two's complement bits, stored low byte first: -2
        // becomes FE FF.
        uint16_t v = uint16_t(Sample(n, c));
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p += 2;
      }
    }
    b->bytesRecorded += uint32_t(frames) * align;
    fNextFrame += frames;
  }

  // Every branch returns to the loop condition, so fQuit and the requests are looked at again
  // after each wait. Resets and start or stop are tested before the stall, so a stalled input
  // still answers them.
  void Run() override {
    std::unique_lock<std::mutex> lk(fM);
    while (!fQuit) {
      if (HandleResets(lk)) continue;
      if (fStartRequested != fRunning) {
        StartOrStop(lk);
      } else if (!fRunning || fStalled) {
        fCv.wait(lk);
      } else {
        CaptureOnce(lk);
      }
    }
  }

  // With fM held: carries out the owner's Start or Stop.
  void StartOrStop(std::unique_lock<std::mutex>& lk) {
    // Brings fRunning in line with the request, which is what stops Run from coming here again.
    fRunning = fStartRequested;
    if (!fRunning) {
      HandBackPartBuffer(lk);
      return;
    }
    // Both clocks and the frame number are taken together, as later sums assume they describe one
    // instant. fNextFrame is not reset, so a sine goes on from the phase where it stopped.
    fBaseSteady = SteadyClock::now();
    fBaseUtc = GetClock().NowTicks();
    fBaseFrame = fNextFrame;
    fDelivered = false;
    // The stall, loss and pause times count from the first start; a later stop and start does not
    // put them off.
    if (!fEverStarted) {
      fEverStarted = true;
      fFirstStart = fBaseSteady;
      fStallAt = FrameDeadline(fBaseSteady, 0, 1) + std::chrono::milliseconds(fSet.stallAfterMs);
      fNextLoss = fFirstStart + std::chrono::milliseconds(fSet.loseEveryMs);
      fNextPause = fFirstStart + std::chrono::milliseconds(fSet.pauseAfterMs);
    }
    // Makes the first FillFront skip the frames between the start and the first queued buffer. As
    // fDelivered is false by then, they are not counted as lost.
    fStarved = true;
  }

  // With fM held, while running: stalls, waits for a buffer, is held up, or
  // fills the front buffer.
  void CaptureOnce(std::unique_lock<std::mutex>& lk) {
    const bool canStall = fSet.stallAfterMs > 0;
    // Tested before the queue, so the stall comes on time with or without buffers.
    if (canStall && SteadyClock::now() >= fStallAt) {
      fStalled = true;
      if (fSet.stallReportsError) Notify(lk, DeviceEvent::Error, nullptr);
      return;
    }
    if (fQueue.empty()) {
      // Frames pass unrecorded while no buffer is queued.
      fStarved = true;
      // Waits no longer than the stall time, since no buffer may ever arrive to wake the thread.
      if (canStall) fCv.wait_until(lk, fStallAt);
      else fCv.wait(lk);
      return;
    }
    if (fSet.pauseMs > 0 && !fPausedOnce && SteadyClock::now() >= fNextPause) {
      // Held up as a stopped process is: nothing runs here meanwhile.
      fPausedOnce = fSet.pauseEveryMs == 0;
      // With pauseAfterMs 1000 and pauseEveryMs 5000, holds fall due at 1000, 6000 and 11000 ms
      // after the first start, whatever pauseMs is.
      fNextPause += std::chrono::milliseconds(fSet.pauseEveryMs);
      // The lock is released so that the owner can still queue buffers and make requests during
      // the hold. If no overrun is found afterwards, the missed frames are recorded late rather
      // than lost.
      lk.unlock();
      GetClock().SleepMs(fSet.pauseMs);
      lk.lock();
      return;
    }
    FillFront(lk, canStall);
  }

  // With fM held: records into the front buffer what is due, and hands it
  // back once it is full.
  void FillFront(std::unique_lock<std::mutex>& lk, bool canStall) {
    const uint32_t align = fFormat.BlockAlign();
    AudioBuffer* b = fQueue.front();
    // The number of the frame that is due now; its distance from fNextFrame is how far the capture
    // lags.
    const int64_t due = fBaseFrame + FramesSince(fBaseSteady, SteadyClock::now(), fRate);
    // Frames that passed while no buffer was queued, or more than the
    // device holds (a second: the thread did not run, the process was
    // stopped) are an overrun: lost, counted, and the capture goes on from now.
    if (fStarved || due - fNextFrame > int64_t(fFormat.sampleRate)) {
      if (due > fNextFrame) {
        // Frames skipped before the first buffer has come back are start-up delay, not an overrun.
        if (fDelivered) fLostFrames += due - fNextFrame;
        fNextFrame = due;
      }
      fStarved = false;
    }
    // Goes before TellLostFrames, so that audio lost on this pass is already in fLostFrames.
    LoseOnCue();
    TellLostFrames(b);
    // The min keeps the unsigned subtraction from wrapping. With length 1920, 480 bytes recorded
    // and 4 bytes per frame, 360 frames are needed. A buffer without room for a whole frame goes
    // straight back.
    int64_t need = int64_t((b->length - std::min(b->length, b->bytesRecorded)) / align);
    if (need > 0) {
      SteadyTime deadline = FrameDeadline(fBaseSteady, fNextFrame + need - fBaseFrame, fRate);
      if (canStall && fStallAt < deadline) deadline = fStallAt;
      // Taken before the wait so that its predicate can detect a change: a different queue length
      // or reset count ends the wait early.
      size_t queued = fQueue.size();
      uint64_t resets = fResetRequests;
      fCv.wait_until(lk, deadline, [&] {
        return fQuit || fResetRequests != resets || fStartRequested != fRunning || fQueue.size() != queued;
      });
      int64_t avail = fBaseFrame + FramesSince(fBaseSteady, SteadyClock::now(), fRate);
      // May be negative after LoseOnCue has moved fNextFrame ahead of the clock; nothing is
      // written until time catches up.
      int64_t n = std::min(need, avail - fNextFrame);
      if (n > 0) Fill(b, n);
      // The buffer stays at the front with what it has. If 480 frames were needed and 240 had
      // passed at the wake-up, the next pass asks for the other 240.
      if (n < need) return;
    }
    fQueue.pop_front();
    fDelivered = true;
    // fNextFrame is already past the buffer, so this is the time of its end, not of its first
    // frame.
    b->capturedAt = CapturedAt(fNextFrame);
    Notify(lk, DeviceEvent::Data, b);
  }

  // With fM held: the audio lost on cue (lose_every_ms), counted as an
  // overrun's is; the frames after it keep their place in time.
  void LoseOnCue() {
    if (fSet.loseEveryMs == 0 || fSet.loseMs == 0 || !fDelivered) return;
    const SteadyTime now = SteadyClock::now();
    if (now < fNextLoss) return;
    // 20 ms at 48000 are 960 frames. One such loss is taken however many cues are overdue, as
    // fNextLoss is then moved beyond now.
    const int64_t frames = int64_t(std::llround(double(fSet.loseMs) * fRate / 1000));
    fNextFrame += frames;
    fLostFrames += frames;
    while (fNextLoss <= now) fNextLoss += std::chrono::milliseconds(fSet.loseEveryMs);
  }

  // The shared clock's monotonic time at which frame `frame` was due: the
  // device's own clock, which the callback's lateness does not move.
  int64_t CapturedAt(int64_t frame) const {
    const SteadyTime due = FrameDeadline(fBaseSteady, frame - fBaseFrame, fRate);
    // Nanoseconds over 100 are ticks: a callback 5 ms late subtracts 50,000.
    const int64_t ago = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - due).count() / 100;
    return GetClock().MonotonicTicks() - ago;
  }

  std::shared_ptr<VirtualAudioBackend::Shared> fShared;
  const int fIndex;
  const VirtualInputSettings fSet;
  const WaveData fWave;
  double fLeftHz = 0, fRightHz = 0, fRate = 0;
  int16_t fAmplitude = 0;

  uint32_t fPrepared = 0;
  bool fRunning = false, fEverStarted = false;
  // Nothing in this class clears fStalled once it is set, so a stall lasts until the device is
  // closed.
  bool fStalled = false, fStarved = true;
  bool fDelivered = false;   // a buffer has come back since the start: frames skipped from then on are lost
  bool fPausedOnce = false;
  SteadyTime fBaseSteady{}, fStallAt{}, fFirstStart{}, fNextLoss{}, fNextPause{};
  FileTimeTicks fBaseUtc = 0;
  int64_t fBaseFrame = 0, fNextFrame = 0;
};

// The position is fPlayedFrames, the frames of completed buffers, plus fFrontOffset, the part of
// the front buffer played before an interruption. While fAnchored is set, frame fAnchorFrame began
// at fAnchorSteady and the deadlines follow from that. Any break in playing drops the anchor, so
// that idle time is not taken for playing time.
class VirtualOutput final : public OutputCore {
 public:
  VirtualOutput(std::shared_ptr<VirtualAudioBackend::Shared> shared, int index, const PcmFormat& fmt,
                const VirtualOutputSettings& s, DeviceCallback cb)
      : OutputCore(fmt, std::move(cb)), fShared(std::move(shared)), fIndex(index), fSet(s) {
    fRate = fmt.sampleRate * (1.0 + s.driftPpm * 1e-6);
    // The two clocks are read together once, and UtcAt derives the later UTC stamps from this
    // pair.
    fOpenSteady = SteadyClock::now();
    fOpenUtc = GetClock().NowTicks();
  }

  // Must be called before StartThread, as the thread writes to fWave. Since opening can fail, the
  // constructor does not start the thread itself. With no file set this succeeds without doing
  // anything.
  bool OpenWave(std::string* error) {
    if (fSet.waveFile.empty()) return true;
    return fWave.Open(fSet.waveFile, fFormat.sampleRate, fFormat.channels, error, fFormat.bitsPerSample,
                      fFormat.isFloat);
  }

  using OutputCore::StartThread;

  ~VirtualOutput() override {
    Shutdown();
    std::lock_guard<std::mutex> g(fShared->m);
    fShared->outputOpen[fIndex] = false;
  }

 private:
  AudioResult Admit(AudioBuffer*) override {
    // Notes when an empty queue gets audio again; Run uses it to date the start of playing.
    if (fQueue.empty()) fReadySince = SteadyClock::now();
    return AudioResult::Ok;
  }

  void PauseRequested(bool on) override {
    // Leaving the paused state also restarts the ready time, so the time spent paused is not
    // counted as played.
    if (fPauseRequested && !on) fReadySince = SteadyClock::now();
    if (!on && !fEverStarted) {
      fEverStarted = true;
      fStallAt = SteadyClock::now() + std::chrono::milliseconds(fSet.stallAfterMs);
    }
  }

  void Stopped() override { fWave.Close(); }
  bool CanStall() const { return fSet.stallAfterMs > 0 && fEverStarted; }

  FileTimeTicks UtcAt(SteadyTime t) const {
    return fOpenUtc + std::chrono::duration_cast<std::chrono::nanoseconds>(t - fOpenSteady).count() / 100;
  }

  void DoReset(std::unique_lock<std::mutex>& lk) override {
    if (fStalled && fSet.stallHoldsBuffers) return;
    // The next buffer must start at its first frame. The played part of a dropped buffer is not
    // added to fPlayedFrames.
    fFrontOffset = 0;
    fAnchored = false;
    OutputCore::DoReset(lk);
  }

  // Called without fM held, because it may write to a file and takes the lock of Shared.
  void Keep(AudioBuffer* b, SteadyTime end, int64_t startFrame) {
    PlayedBuffer p;
    p.data.assign(b->data, b->data + b->length);
    p.endTime = UtcAt(end);
    p.returnedAt = UtcAt(SteadyClock::now());
    p.startFrame = startFrame;
    if (fWave.IsOpen()) fWave.Append(b->data, b->length);
    // With no log wanted, the wave file above is still written.
    if (fSet.keepBuffers == 0) return;
    std::lock_guard<std::mutex> g(fShared->m);
    auto& log = fShared->played[fIndex];
    log.push_back(std::move(p));
    while (log.size() > fSet.keepBuffers) log.pop_front();
  }

  void Run() override {
    const uint32_t align = fFormat.BlockAlign();
    std::unique_lock<std::mutex> lk(fM);
    while (!fQuit) {
      if (HandleResets(lk)) continue;
      if (!fStalled && CanStall() && SteadyClock::now() >= fStallAt) {
        // A stalled output plays nothing more and hands nothing back.
        fStalled = true;
        fAnchored = false;
        if (fSet.stallReportsError)
          ReportError(lk, "\"Virtual Output " + std::to_string(fIndex + 1) + "\" stopped playing");
        continue;
      }
      if (fStalled || fPauseRequested || fQueue.empty()) {
        // The clock of playing must not run on while idle; the next pass with audio sets a new
        // anchor.
        fAnchored = false;
        if (!fStalled && CanStall()) fCv.wait_until(lk, fStallAt);
        else fCv.wait(lk);
        continue;
      }
      AudioBuffer* b = fQueue.front();
      const int64_t frames = b->length / align;
      if (!fAnchored) {
        // A device plays from the moment it has been started and has audio,
        // however late this thread gets to it.
        fAnchored = true;
        // If the audio was ready 3 ms before this thread woke, playing counts from 3 ms ago.
        fAnchorSteady = std::min(SteadyClock::now(), fReadySince);
        // Includes the part already played, so a resumed buffer waits only for its remainder.
        fAnchorFrame = fPlayedFrames + fFrontOffset;
      }
      const int64_t endFrame = fPlayedFrames + frames;
      // The anchor is kept from one buffer to the next: 480-frame buffers at 48000 end 10, 20 and
      // 30 ms after it, even if a callback was slow.
      SteadyTime deadline = FrameDeadline(fAnchorSteady, endFrame - fAnchorFrame, fRate);
      const bool stallFirst = CanStall() && fStallAt < deadline;
      uint64_t resets = fResetRequests;
      // False means that the time ran out with no request pending: either the buffer has been
      // played or, with stallFirst, the stall is due.
      bool interrupted = fCv.wait_until(lk, stallFirst ? fStallAt : deadline,
                                        [&] { return fQuit || fPauseRequested || fResetRequests != resets; });
      if (!interrupted && stallFirst) interrupted = true;  // the stall comes before the buffer's end
      if (interrupted) {
        int64_t pos = fAnchorFrame + FramesSince(fAnchorSteady, SteadyClock::now(), fRate);
        // A 4800-frame buffer at 48000 paused after 40 ms gets offset 1920, leaving 2880 frames,
        // or 60 ms, for later. The clamp keeps the offset within the buffer if the thread woke
        // late.
        fFrontOffset = std::clamp<int64_t>(pos - fPlayedFrames, 0, frames);
        fAnchored = false;
        continue;
      }
      const int64_t startFrame = fPlayedFrames;
      fPlayedFrames = endFrame;
      fFrontOffset = 0;
      fQueue.pop_front();
      if (fQueue.empty()) fAnchored = false;  // an underrun: the next buffer starts when it comes
      // The callback is the owner's code and may call into this device, so fM must be free. Keep
      // copies the data first, as the owner may refill the buffer once it has it back.
      lk.unlock();
      Keep(b, deadline, startFrame);
      SafeCall(fCallback, DeviceEvent::Data, b);
      lk.lock();
    }
  }

  std::shared_ptr<VirtualAudioBackend::Shared> fShared;
  const int fIndex;
  const VirtualOutputSettings fSet;
  double fRate = 0;
  SteadyTime fOpenSteady{};
  FileTimeTicks fOpenUtc = 0;
  WaveWriter fWave;

  bool fAnchored = false;
  bool fEverStarted = false, fStalled = false;
  SteadyTime fStallAt{};
  SteadyTime fAnchorSteady{};
  SteadyTime fReadySince{};  // since when the device has been started and had audio
  int64_t fAnchorFrame = 0, fPlayedFrames = 0, fFrontOffset = 0;
};

// Sets the calling thread's open failure for a device of the list and passes the result on.
AudioResult OpenFailure(AudioResult r, bool input, int index) {
  // A bad index is reported as passed in, while a known device is named with its 1-based number:
  // index 2 is "Virtual Input 3".
  const std::string device = input ? "sound input" : "sound output";
  if (r == AudioResult::BadDeviceId) SetLastOpenErrorText("there is no " + device + " " + std::to_string(index));
  else
    SetLastOpenErrorText("\"Virtual " + std::string(input ? "Input " : "Output ") + std::to_string(index + 1) +
                         "\" cannot be opened: " + AudioResultText(r));
  return r;
}

// Case is ignored, and an unknown word gives def instead of an error.
VirtualSource ParseSource(const std::string& s, VirtualSource def) {
  std::string l = AsciiLower(s);
  if (l == "sine" || l == "tone") return VirtualSource::Sine;
  if (l == "silence") return VirtualSource::Silence;
  if (l == "click" || l == "clicks") return VirtualSource::Click;
  if (l == "wave" || l == "file") return VirtualSource::Wave;
  return def;
}

}  // namespace

// Section names count from 1 and the map keys from 0. A device without a section gets no entry,
// and opening it falls back on the struct's defaults. Integers are clamped before the casts to
// unsigned, so a negative setting cannot become a huge one.
VirtualSettings VirtualSettings::FromSettings(const AudioSettings& s) {
  VirtualSettings v;
  v.inputCount = int(std::clamp<int64_t>(s.GetInt("virtual", "inputs", 8), 0, 64));
  v.outputCount = int(std::clamp<int64_t>(s.GetInt("virtual", "outputs", 8), 0, 64));
  for (int k = 0; k < v.inputCount; ++k) {
    std::string sec = "Virtual Input " + std::to_string(k + 1);
    if (!s.HasSection(sec)) continue;
    VirtualInputSettings in;
    in.source = ParseSource(s.GetString(sec, "source", "sine"), VirtualSource::Sine);
    in.leftHz = s.GetFloat(sec, "left_hz", 0);
    in.rightHz = s.GetFloat(sec, "right_hz", 0);
    in.levelDb = s.GetFloat(sec, "level_db", -12);
    in.clickMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "click_ms", 2), 1, 500));
    in.waveFile = s.GetString(sec, "file", "");
    // The limit is 10 percent either way, which keeps the resulting frame rate positive.
    in.driftPpm = std::clamp(s.GetFloat(sec, "drift_ppm", 0), -100000.0, 100000.0);
    in.stallAfterMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "stall_after_ms", 0), 0, INT32_MAX));
    in.stallReportsError = s.GetBool(sec, "stall_error", true);
    in.stallHoldsBuffers = s.GetBool(sec, "stall_holds_buffers", false);
    in.pauseAfterMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "pause_after_ms", 0), 0, INT32_MAX));
    in.pauseMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "pause_ms", 0), 0, INT32_MAX));
    in.pauseEveryMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "pause_every_ms", 0), 0, INT32_MAX));
    in.loseEveryMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "lose_every_ms", 0), 0, INT32_MAX));
    in.loseMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "lose_ms", 0), 0, INT32_MAX));
    in.maxQueued = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "max_queued", 0), 0, 1000));
    in.prepareLimit = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "prepare_limit", 0), 0, 1000));
    v.inputs[k] = in;
  }
  for (int k = 0; k < v.outputCount; ++k) {
    std::string sec = "Virtual Output " + std::to_string(k + 1);
    if (!s.HasSection(sec)) continue;
    VirtualOutputSettings out;
    out.driftPpm = std::clamp(s.GetFloat(sec, "drift_ppm", 0), -100000.0, 100000.0);
    out.waveFile = s.GetString(sec, "file", "");
    out.keepBuffers = size_t(std::clamp<int64_t>(s.GetInt(sec, "keep_buffers", 3600), 0, 1000000));
    if (auto formats = s.Get(sec, "formats")) {
      // A "formats" entry replaces the default set instead of adding to it. If no word in it is
      // known, the mask stays 0 and every open of this output fails with BadFormat.
      out.sampleTypes = 0;
      std::string word;
      // The added space ends the last word, so it is handled like the others. "s16,float" gives 1
      // | 4 = 5.
      for (char c : AsciiLower(*formats) + " ") {
        if (c != ' ' && c != ',' && c != '\t') {
          word += c;
          continue;
        }
        if (word == "s16") out.sampleTypes |= kVirtualS16;
        if (word == "s32") out.sampleTypes |= kVirtualS32;
        if (word == "float" || word == "f32") out.sampleTypes |= kVirtualFloat;
        word.clear();
      }
    }
    out.stallAfterMs = uint32_t(std::clamp<int64_t>(s.GetInt(sec, "stall_after_ms", 0), 0, INT32_MAX));
    out.stallReportsError = s.GetBool(sec, "stall_error", true);
    out.stallHoldsBuffers = s.GetBool(sec, "stall_holds_buffers", false);
    v.outputs[k] = out;
  }
  return v;
}

VirtualAudioBackend::VirtualAudioBackend(VirtualSettings settings)
    : fSettings(std::move(settings)), fShared(std::make_shared<Shared>()) {
  // Settings can also come straight from code, and a negative count would turn into an enormous
  // size in the casts below.
  fSettings.inputCount = std::max(0, fSettings.inputCount);
  fSettings.outputCount = std::max(0, fSettings.outputCount);
  fShared->inputOpen.assign(size_t(fSettings.inputCount), false);
  fShared->outputOpen.assign(size_t(fSettings.outputCount), false);
}

VirtualAudioBackend::~VirtualAudioBackend() = default;

std::vector<std::string> VirtualAudioBackend::DeviceNames(AudioDirection dir) {
  std::vector<std::string> names;
  bool in = dir == AudioDirection::Input;
  int n = in ? fSettings.inputCount : fSettings.outputCount;
  // The name at position k - 1 belongs to device index k - 1.
  for (int k = 1; k <= n; ++k) names.push_back((in ? "Virtual Input " : "Virtual Output ") + std::to_string(k));
  return names;
}

AudioResult VirtualAudioBackend::OpenInput(int index, const PcmFormat& format, DeviceCallback callback,
                                           std::unique_ptr<InputDevice>* out) {
  if (index < 0 || index >= fSettings.inputCount) return OpenFailure(AudioResult::BadDeviceId, true, index);
  if (!FormatAcceptable(format)) return OpenFailure(AudioResult::BadFormat, true, index);
  auto it = fSettings.inputs.find(index);
  VirtualInputSettings s = it == fSettings.inputs.end() ? VirtualInputSettings{} : it->second;
  WaveData wave;
  // The file is read before the index is claimed, so a failure here leaves nothing to release.
  if (s.source == VirtualSource::Wave && !ReadWaveFile(s.waveFile, &wave, nullptr))
    return OpenFailure(AudioResult::NoDriver, true, index);
  {
    std::lock_guard<std::mutex> g(fShared->m);
    // Test and claim happen under one lock, so of two threads opening the same index only one
    // succeeds.
    if (fShared->inputOpen[index]) return OpenFailure(AudioResult::Allocated, true, index);
    fShared->inputOpen[index] = true;
  }
  auto dev = std::make_unique<VirtualInput>(fShared, index, format, s, std::move(wave), std::move(callback));
  dev->SendOpen();
  *out = std::move(dev);
  SetLastOpenErrorText({});
  return AudioResult::Ok;
}

AudioResult VirtualAudioBackend::OpenOutput(int index, const PcmFormat& format, DeviceCallback callback,
                                            std::unique_ptr<OutputDevice>* out) {
  // The default output is the first one. With no outputs at all, the range check below rejects any
  // index.
  if (index == kDefaultOutput && fSettings.outputCount > 0) index = 0;
  if (index < 0 || index >= fSettings.outputCount) return OpenFailure(AudioResult::BadDeviceId, false, index);
  auto it = fSettings.outputs.find(index);
  VirtualOutputSettings s = it == fSettings.outputs.end() ? VirtualOutputSettings{} : it->second;
  if (!OutputFormatAcceptable(format, s.sampleTypes)) return OpenFailure(AudioResult::BadFormat, false, index);
  {
    std::lock_guard<std::mutex> g(fShared->m);
    if (fShared->outputOpen[index]) return OpenFailure(AudioResult::Allocated, false, index);
    fShared->outputOpen[index] = true;
  }
  auto dev = std::make_unique<VirtualOutput>(fShared, index, format, s, std::move(callback));
  if (!dev->OpenWave(nullptr)) return OpenFailure(AudioResult::NoDriver, false, index);  // the destructor frees the index
  // Starts only once the wave file is open, so the thread never meets a writer still being set up.
  dev->StartThread();
  dev->SendOpen();
  *out = std::move(dev);
  SetLastOpenErrorText({});
  return AudioResult::Ok;
}

std::vector<PlayedBuffer> VirtualAudioBackend::Played(int index) const {
  std::lock_guard<std::mutex> g(fShared->m);
  auto it = fShared->played.find(index);
  if (it == fShared->played.end()) return {};
  // Returns copies, which stay valid while the output goes on playing.
  return {it->second.begin(), it->second.end()};
}

void VirtualAudioBackend::ClearPlayed(int index) {
  std::lock_guard<std::mutex> g(fShared->m);
  // Clears only the log; an open output keeps counting, so the next startFrame does not go back to
  // 0.
  fShared->played.erase(index);
}

std::shared_ptr<VirtualAudioBackend> InstallVirtualBackend(const VirtualSettings& settings) {
  auto b = std::make_shared<VirtualAudioBackend>(settings);
  SetAudioBackend(b);
  return b;
}

}  // namespace tw::audio
