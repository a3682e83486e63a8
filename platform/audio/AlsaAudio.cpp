/*
 * Lists ALSA's sound devices, puts pinned ones at their configured indexes, and runs captures and
 * playback on the PCMs it opens. The backend resolves an index to a PCM name, OpenPcm sets that
 * PCM up non-blocking, and an input or output object takes ownership of it. Each object starts a
 * thread on its Run loop, which carries out resets first, then start, stop or pause requests, then
 * moves audio. The queue and the flags are shared with the owner under fM, which the loops let go
 * of while they read from or write to the PCM.
 */
#include "platform/audio/AlsaAudio.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/audio/AlsaCapture.h"
#include "platform/audio/DeviceCore.h"
#include "platform/time/Clock.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw::audio {

namespace {

// ALSA returns negative errno values, so the sign is turned before the switch: -EBUSY becomes
// EBUSY and gives Allocated. Only a failed snd_pcm_open comes through here; a refused setup is
// reported as BadFormat by OpenPcm itself.
AudioResult OpenErrorOf(int err) {
  switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return AudioResult::NoDriver;
    case EBUSY:
    case EAGAIN: return AudioResult::Allocated;
    case ENOMEM: return AudioResult::NoMemory;
    case EINVAL: return AudioResult::BadFormat;
    default: return AudioResult::Failed;
  }
}

// How the messages name a PCM: its listed name and the PCM, or the PCM alone.
std::string PcmLabel(const std::string& name, const std::string& pcm) {
  // With name "USB Mic: Audio" and PCM "plughw:CARD=USB,DEV=0" both are shown. A pinned PCM that
  // was not discovered carries the same text in both fields, so it is named once.
  if (name.empty() || name == pcm) return "ALSA PCM \"" + pcm + "\"";
  return "\"" + name + "\" (ALSA PCM \"" + pcm + "\")";
}

// Gives, for example, "48000 Hz, 2 channels, 16-bit samples"; for a float format the word "float"
// takes the place of the bit count.
std::string FormatText(const PcmFormat& f) {
  std::string sample = f.isFloat ? "float" : std::to_string(f.bitsPerSample) + "-bit";
  return std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.channels) +
         (f.channels == 1 ? " channel, " : " channels, ") + sample + " samples";
}

// Opens and sets up a PCM; on failure nothing stays open and *why says what
// ALSA refused.
AudioResult OpenPcm(const std::string& name, const std::string& label, snd_pcm_stream_t stream, const PcmFormat& f,
                    uint32_t periodMs, uint32_t bufferMs, snd_pcm_t** out, bool* canPause, std::string* why) {
  // Captures are 16-bit; playback also takes 32-bit integers and floats.
  const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
  // The sample format stays UNKNOWN for each combination not picked below, such as a 32-bit
  // capture or a 16-bit float, and the check after it then refuses the open before ALSA is asked.
  snd_pcm_format_t sample = SND_PCM_FORMAT_UNKNOWN;
  if (!f.isFloat && f.bitsPerSample == 16) sample = SND_PCM_FORMAT_S16_LE;
  else if (playback && f.bitsPerSample == 32) sample = f.isFloat ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S32_LE;
  if (sample == SND_PCM_FORMAT_UNKNOWN || f.channels < 1 || f.channels > 8 || f.sampleRate == 0) {
    *why = label + " cannot be opened for " + FormatText(f);
    return AudioResult::BadFormat;
  }
  snd_pcm_t* pcm = nullptr;
  // SND_PCM_NONBLOCK makes later reads and writes return -EAGAIN instead of blocking. The Run
  // loops depend on that to get back to their checks for quit, reset and pause.
  int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) {
    *why = label + " cannot be opened: " + snd_strerror(err);
    return OpenErrorOf(err);
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = f.sampleRate;
  // Sizes are in frames: at 48000 Hz a period of 5 ms is 240 frames and a buffer of 40 ms is 1920.
  // The floors matter at low rates: 8000 Hz with 1 ms would give 8 frames and is raised to 32. The
  // buffer never asks for less than two periods, so one can be refilled while the other plays.
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(32, snd_pcm_uframes_t(f.sampleRate) * periodMs / 1000);
  snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(period * 2, snd_pcm_uframes_t(f.sampleRate) * bufferMs / 1000);
  // Each step narrows the configuration left by the one before, and the first failure skips the
  // rest, so err still holds the reason when it is turned into text below.
  err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, sample);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, f.channels);
  // The direction 0 asks for exactly this rate. A nearby rate would play at the wrong pitch and
  // upset the sums that turn frames into time.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  if (err >= 0) {
    // These two may settle on other sizes than asked for and write them back. The period used for
    // the software parameters below is therefore the one ALSA chose.
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    err = snd_pcm_hw_params(pcm, hw);
  }
  if (err < 0) {
    // No device object owns the PCM yet, so it has to be closed here before the error goes back.
    snd_pcm_close(pcm);
    *why = label + " does not play " + FormatText(f) + ": " + snd_strerror(err);
    return AudioResult::BadFormat;
  }
  *canPause = snd_pcm_hw_params_can_pause(hw) == 1;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) >= 0) {
    // A wait on the PCM wakes once a whole period is available, not for each few frames. Playback
    // starts by itself when one period has been written; less than that stays silent until
    // AlsaOutput::Run starts it explicitly.
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, stream == SND_PCM_STREAM_PLAYBACK ? period : 1);
    snd_pcm_sw_params(pcm, sw);
  }
  *out = pcm;
  // The callers store this text as the last open error even on success, so an empty one wipes out
  // the message of an earlier failure.
  why->clear();
  return AudioResult::Ok;
}

// How often a suspended PCM is asked again to resume.
constexpr uint32_t kResumePollMs = 5;

// Calls resume (snd_pcm_resume) again, on the shared clock, while the device
// says it is not ready yet; what it said last.
template <class Resume>
int ResumeWhenReady(Resume&& resume) {
  int r;
  while ((r = resume()) == -EAGAIN) GetClock().SleepMs(kResumePollMs);
  return r;
}

// What the devices of both directions keep: their name in the messages and their failure.
template <class Core>
class AlsaDevice : public Core {
 protected:
  AlsaDevice(const PcmFormat& f, std::string label, DeviceCallback cb)
      : Core(f, std::move(cb)), fLabel(std::move(label)) {}

  // With fM held; err is ALSA's code of the failure. Told once.
  void Fail(std::unique_lock<std::mutex>& lk, int err) {
    // The flag is not cleared again in these classes, so a failed device moves no more audio,
    // while its loop goes on serving resets and requests.
    if (fFailed) return;
    fFailed = true;
    this->ReportError(lk, fLabel + " stopped working: " + snd_strerror(err));
  }

  const std::string fLabel;
  bool fFailed = false;
};

// A capture PCM of the machine.
class MachineCapturePcm final : public AlsaCapturePcm {
 public:
  // Takes over an open handle and closes it in the destructor, so the handle must not be closed
  // anywhere else.
  explicit MachineCapturePcm(snd_pcm_t* pcm) : fPcm(pcm) {}
  ~MachineCapturePcm() override { snd_pcm_close(fPcm); }
  int Prepare() override { return snd_pcm_prepare(fPcm); }
  int Start() override { return snd_pcm_start(fPcm); }
  int Drop() override { return snd_pcm_drop(fPcm); }
  int Resume() override { return snd_pcm_resume(fPcm); }
  int Wait(int timeoutMs) override { return snd_pcm_wait(fPcm, timeoutMs); }
  int64_t Read(uint8_t* dst, uint64_t frames) override {
    return snd_pcm_readi(fPcm, dst, snd_pcm_uframes_t(frames));
  }
  // Failure is folded into -1 because 0 is a real answer: it means that nothing was recorded after
  // the last frame read.
  int64_t Delay() override {
    snd_pcm_sframes_t frames = 0;
    return snd_pcm_delay(fPcm, &frames) < 0 ? -1 : int64_t(frames);
  }

 private:
  snd_pcm_t* const fPcm;
};

// Fills the queued buffers in order from the PCM. While running it keeps reading even with no
// buffer queued, so that the device does not overrun; those frames go to the scratch buffer and
// are counted as lost.
class AlsaInput final : public AlsaDevice<InputCore> {
 public:
  AlsaInput(std::unique_ptr<AlsaCapturePcm> pcm, const PcmFormat& f, std::string label, DeviceCallback cb)
      : AlsaDevice(f, std::move(label), std::move(cb)), fPcm(std::move(pcm)) {
    // Room for a little over 20 ms: at 44100 Hz it is 883 frames. The added frame keeps the size
    // above zero at very low rates.
    fScratch.resize(size_t(f.sampleRate / 50 + 1) * f.BlockAlign());
    // Started last, because Run uses the PCM and the scratch buffer, which must be in place by
    // then.
    StartThread();
  }
  // Shutdown is called here and not left to a base class: by the time a base destructor runs, the
  // members that Run uses are already destroyed.
  ~AlsaInput() override { Shutdown(); }

 private:
  // What one wait and read on the PCM came to.
  struct ReadResult {
    int err = 0;             // ALSA's code of a failure, 0 when none
    bool recovered = false;  // the PCM came back from it (an overrun, a suspend)
    int64_t got = 0;         // frames read
    int64_t at = 0;          // the shared clock's monotonic time after it
    int64_t delay = -1;      // frames recorded after the last one read (negative: not known)
  };

  // Dropping the pointer destroys the PCM object, and with it closes the PCM.
  void Stopped() override { fPcm.reset(); }

  // Recovers from an overrun or a suspend; false when the device is gone.
  bool Recover(int err) {
    // -EAGAIN only means that nothing could be read just now. It counts as recovered, and
    // CaptureOnce adds no lost frames for it.
    if (err == -EAGAIN) return true;
    if (err == -ESTRPIPE) {
      if (ResumeWhenReady([&] { return fPcm->Resume(); }) >= 0) return true;
      // A PCM that cannot resume is restarted from scratch, the same way as after an overrun.
      err = -EPIPE;
    }
    // Prepare alone leaves the PCM stopped, so capture has to be started again as well.
    if (err == -EPIPE) return fPcm->Prepare() >= 0 && fPcm->Start() >= 0;
    return false;
  }

  // Each pass does one thing and then looks at the requests again. A stopped or failed device
  // sleeps up to 50 ms on fCv, and a running one waits up to 20 ms inside ReadInto, which bounds
  // how late a quit or a stop is noticed.
  void Run() override {
    std::unique_lock<std::mutex> lk(fM);
    while (!fQuit) {
      HandleResets(lk);
      if (fStartRequested != fRunning) {
        StartOrStop(lk);
      } else if (!fRunning || fFailed) {
        fCv.wait_for(lk, std::chrono::milliseconds(50));
      } else {
        CaptureOnce(lk);
      }
    }
  }

  // With fM held: carries out the owner's Start or Stop.
  void StartOrStop(std::unique_lock<std::mutex>& lk) {
    fRunning = fStartRequested;
    if (fRunning) {
      // Cleared so that the time between a stop and the next start is not counted as lost audio if
      // the first read meets an overrun.
      fReadAny = false;
      int e = fPcm->Prepare();
      if (e >= 0) e = fPcm->Start();
      if (e < 0) Fail(lk, e);
    } else {
      fPcm->Drop();
      // The buffer being filled is given back as it is, since no more frames will come to complete
      // it.
      HandBackPartBuffer(lk);
    }
  }

  // Without fM: waits for frames and reads them into b (into the scratch
  // buffer when no buffer is queued), recovering from an overrun.
  ReadResult ReadInto(AudioBuffer* b) {
    const uint32_t align = fFormat.BlockAlign();
    ReadResult r;
    const int w = fPcm->Wait(20);
    if (w < 0) {
      r.err = w;
    } else if (w > 0) {
      uint8_t* dst = fScratch.data();
      uint64_t want = fScratch.size() / align;
      if (b) {
        dst = b->data + b->bytesRecorded;
        // The inner min keeps the unsigned subtraction from wrapping if bytesRecorded were ever
        // above length. The division leaves whole frames: 10 bytes of room with 4-byte frames asks
        // for 2.
        want = (b->length - std::min(b->length, b->bytesRecorded)) / align;
      }
      r.got = want ? fPcm->Read(dst, want) : 0;
      if (r.got < 0) r.err = int(r.got), r.got = 0;
      // Asked right after the read, so that it matches the time taken below as closely as
      // possible.
      if (r.got > 0) r.delay = fPcm->Delay();
    }
    r.recovered = r.err != 0 && Recover(r.err);
    // Taken after any recovery, so the gap measured from the last read includes the time the
    // recovery took. A gap of half a second at 48000 Hz comes to 24000 frames.
    r.at = GetClock().MonotonicTicks();
    return r;
  }

  // With fM held: one wait and read, and what it lost and filled.
  void CaptureOnce(std::unique_lock<std::mutex>& lk) {
    const uint32_t align = fFormat.BlockAlign();
    AudioBuffer* b = fQueue.empty() ? nullptr : fQueue.front();
    // The lock is released for the wait and read, so the owner can queue buffers or ask for a stop
    // meanwhile. Resets are carried out by HandleResets at the top of Run on this same thread, not
    // during the read.
    lk.unlock();
    const ReadResult r = ReadInto(b);
    lk.lock();
    if (r.err != 0 && !r.recovered) {
      Fail(lk, r.err);
      return;
    }
    // An overrun: the device's buffer was dropped by the restart, so what
    // it recorded since the last read is lost; read with no buffer queued,
    // what was read is lost.
    if (r.recovered && (r.err == -EPIPE || r.err == -ESTRPIPE) && fReadAny)
      fLostFrames += (r.at - fLastRead) * fFormat.sampleRate / kTicksPerSecond;
    if (r.got > 0) {
      fLastRead = r.at;
      fReadAny = true;
      if (!b) fLostFrames += r.got;
    }
    // With no buffer there is nothing to fill or hand back; the loss stays in fLostFrames until a
    // pass that has one.
    if (!b) return;
    TellLostFrames(b);
    if (r.got > 0) b->bytesRecorded += uint32_t(r.got) * align;
    // A buffer is full when less than one frame fits: with 1001 bytes and 4-byte frames, that is
    // after 250 frames, with 1 byte left over. Its capturedAt is moved back by what the PCM still
    // holds: 480 frames at 48000 Hz put it 10 ms before the read.
    if (b->length - std::min(b->length, b->bytesRecorded) < align) {
      // The last frame read was recorded before the frames the PCM still holds.
      if (r.got > 0 && r.delay >= 0) b->capturedAt = r.at - r.delay * kTicksPerSecond / fFormat.sampleRate;
      // Taken off the queue before its owner is told, so the device no longer holds the buffer
      // when the event goes out.
      fQueue.pop_front();
      Notify(lk, DeviceEvent::Data, b);
    }
  }

  std::unique_ptr<AlsaCapturePcm> fPcm;
  std::vector<uint8_t> fScratch;
  bool fRunning = false;
  bool fReadAny = false;  // frames have been read since the start
  int64_t fLastRead = 0;  // the shared clock's monotonic time of the last read
};

// A buffer passes through two lists: fQueue until its last frame is written to the ring, then
// fPending until the ring has played past that frame. Only then is it handed back, so the owner's
// events follow what is heard and not what has been written.
class AlsaOutput final : public AlsaDevice<OutputCore> {
 public:
  AlsaOutput(snd_pcm_t* pcm, const PcmFormat& f, bool canPause, std::string label, DeviceCallback cb)
      : AlsaDevice(f, std::move(label), std::move(cb)), fPcm(pcm), fCanPause(canPause) {
    StartThread();
  }
  ~AlsaOutput() override {
    Shutdown();
    // Stopped sets fPcm to null after closing it, so this closes the PCM only if that has not
    // happened.
    if (fPcm) snd_pcm_close(fPcm);
  }

 private:
  void Stopped() override {
    if (fPcm) snd_pcm_close(fPcm);
    fPcm = nullptr;
  }

  bool HoldsBuffer(const AudioBuffer* b) const override {
    return DeviceCore::HoldsBuffer(b) ||
           std::any_of(fPending.begin(), fPending.end(), [b](const auto& p) { return p.first == b; });
  }
  // Written buffers count as held too, since their sound may still be in the ring.
  bool HoldsBuffers() const override { return !fQueue.empty() || !fPending.empty(); }

  void DoReset(std::unique_lock<std::mutex>& lk) override {
    // Drop discards what the ring holds at once, and prepare makes the PCM writable again.
    snd_pcm_drop(fPcm);
    snd_pcm_prepare(fPcm);
    fHwPaused = false;
    std::deque<AudioBuffer*> out;
    // Pending buffers were queued before those still in fQueue, so putting them first hands
    // everything back in the order it was given.
    for (auto& p : fPending) out.push_back(p.first);
    out.insert(out.end(), fQueue.begin(), fQueue.end());
    fPending.clear();
    fQueue.clear();
    // The ring is empty now, so the count restarts with it; HandBackPlayed compares this count
    // with the marks in fPending.
    fWritten = 0;
    fFrontOffset = 0;
    HandBack(lk, std::move(out));
  }

  void Run() override {
    std::unique_lock<std::mutex> lk(fM);
    fPaused = true;
    while (!fQuit) {
      HandleResets(lk);
      if (fPauseRequested != fPaused) {
        PauseOrRestart();
        continue;
      }
      // A pause without hardware support only stops the writing. The loop then keeps running while
      // fPending has entries, so that buffers are handed back as the ring plays out, and goes idle
      // after the last one.
      if (fFailed || (fPaused && (fHwPaused || fPending.empty()))) {
        fCv.wait_for(lk, std::chrono::milliseconds(fFailed ? 50 : 10));
        continue;
      }
      bool progress = false;
      if (const int err = WriteQueued(lk, progress)) {
        Fail(lk, err);
        continue;
      }
      // Start a ring that holds less than the start threshold when nothing more comes.
      if (!fPaused && fQueue.empty() && !fPending.empty() && snd_pcm_state(fPcm) == SND_PCM_STATE_PREPARED)
        snd_pcm_start(fPcm);
      HandBackPlayed(lk, progress);
      // Nothing was written or handed back, so the ring is full or still playing. The short wait
      // keeps the loop from spinning and lets go of the lock for the owner.
      if (!progress) fCv.wait_for(lk, std::chrono::milliseconds(1));
    }
  }

  // With fM held: carries out the owner's Pause or Restart.
  void PauseOrRestart() {
    fPaused = fPauseRequested;
    // If the card cannot pause, or the PCM is not running, fHwPaused stays false and what is
    // already in the ring is still heard.
    if (fPaused && fCanPause && snd_pcm_state(fPcm) == SND_PCM_STATE_RUNNING) {
      fHwPaused = snd_pcm_pause(fPcm, 1) >= 0;
    } else if (!fPaused && fHwPaused) {
      snd_pcm_pause(fPcm, 0);
      fHwPaused = false;
    }
  }

  // With fM held: writes what the ring takes of the queued buffers; ALSA's
  // code of a failure, 0 when none.
  int WriteQueued(std::unique_lock<std::mutex>& lk, bool& progress) {
    const uint32_t align = fFormat.BlockAlign();
    while (!fPaused && !fQueue.empty()) {
      AudioBuffer* b = fQueue.front();
      const int64_t frames = b->length / align;
      // Counted in whole frames; trailing bytes that make no full frame are not played. A buffer
      // with no whole frame skips the write and goes straight to fPending.
      const int64_t left = frames - fFrontOffset;
      if (left > 0) {
        // The owner can queue more or ask for a pause during the write; the loop condition looks
        // at both again once the lock is back.
        lk.unlock();
        snd_pcm_sframes_t n = snd_pcm_writei(fPcm, b->data + fFrontOffset * align, snd_pcm_uframes_t(left));
        if (n == -EPIPE || n == -ESTRPIPE) {
          if (n == -ESTRPIPE) ResumeWhenReady([&] { return snd_pcm_resume(fPcm); });
          // After an underrun or a suspend the PCM is prepared afresh and n becomes 0, so the
          // frames refused are offered again on the next pass from the same offset.
          n = snd_pcm_prepare(fPcm) < 0 ? -EIO : 0;
        }
        lk.lock();
        // The ring is full. This is the normal end of a pass and not a failure.
        if (n == -EAGAIN) return 0;
        if (n < 0) return int(n);
        fFrontOffset += n;
        fWritten += n;
        progress = progress || n > 0;
        // A partial write means that the ring took all it could. If 300 of 480 frames went in,
        // fFrontOffset is 300 and the next pass writes the other 180.
        if (n < left) return 0;
      }
      fQueue.pop_front();
      // The mark is the total written at the buffer's end. With two buffers of 480 frames the
      // marks are 480 and 960.
      fPending.emplace_back(b, fWritten);
      fFrontOffset = 0;
    }
    return 0;
  }

  // With fM held: hands back what has been played.
  void HandBackPlayed(std::unique_lock<std::mutex>& lk, bool& progress) {
    snd_pcm_sframes_t delay = 0;
    // Starts from "all written frames are played", which holds after an underrun, when the ring
    // has run dry. Only in the states below is the delay subtracted: 960 written and a delay of
    // 400 give 560 played, so the buffer marked 480 goes back and the one marked 960 stays.
    int64_t played = fWritten;
    snd_pcm_state_t st = snd_pcm_state(fPcm);
    if ((st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_PAUSED || st == SND_PCM_STATE_PREPARED) &&
        snd_pcm_delay(fPcm, &delay) >= 0 && delay > 0)
      played = fWritten - delay;
    while (!fPending.empty() && fPending.front().second <= played) {
      AudioBuffer* b = fPending.front().first;
      fPending.pop_front();
      progress = true;
      Notify(lk, DeviceEvent::Data, b);
    }
  }

  // Null once Stopped has closed it.
  snd_pcm_t* fPcm;
  const bool fCanPause;
  std::deque<std::pair<AudioBuffer*, int64_t>> fPending;  // written, with the frame count at their end
  // fWritten counts the frames written since the last reset, over all buffers; fFrontOffset counts
  // those already written of the buffer at the front of fQueue.
  int64_t fWritten = 0, fFrontOffset = 0;
  // fPaused is the request the thread has carried out, and fHwPaused says whether the card itself
  // is holding the ring, which then needs an explicit release.
  bool fPaused = true, fHwPaused = false;
};

// Case, blanks, tabs, underscores and dots do not matter: "Input 0", "input_0" and "INPUT.0" all
// give "input" and 0. The outputs are set only when it returns true.
bool ParsePinKey(const std::string& key, std::string* dir, int* index) {
  std::string k;
  for (char c : AsciiLower(key))
    if (c != ' ' && c != '\t' && c != '_' && c != '.') k += c;
  for (const char* d : {"input", "output"}) {
    size_t n = std::char_traits<char>::length(d);
    if (k.compare(0, n, d) == 0 && k.size() > n) {
      auto v = ParseInt32(k.substr(n));
      // The upper bound also limits the list ApplyAlsaPins builds, which gets a slot for each
      // index up to the highest pin.
      if (!v || *v < 0 || *v > 255) return false;
      *dir = d;
      *index = *v;
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes ownership of pcm. The thread is running before the Open event is sent, but it does not
// touch the PCM until a start is requested.
std::unique_ptr<InputDevice> MakeAlsaInput(std::unique_ptr<AlsaCapturePcm> pcm, const PcmFormat& format,
                                           std::string label, DeviceCallback callback) {
  auto dev = std::make_unique<AlsaInput>(std::move(pcm), format, std::move(label), std::move(callback));
  dev->SendOpen();
  return dev;
}

AlsaSettings AlsaSettings::FromSettings(const AudioSettings& s) {
  AlsaSettings a;
  for (const std::string& key : s.Keys("alsa")) {
    std::string dir;
    int index = 0;
    if (ParsePinKey(key, &dir, &index)) {
      std::string v = s.GetString("alsa", key, "");
      // A pin with no value is left out, as if the key were not there.
      if (v.empty()) continue;
      (dir == "input" ? a.inputPins : a.outputPins)[index] = v;
    }
  }
  // Clamped while still signed and 64 bits wide, so a value of -5 becomes 1 instead of wrapping to
  // a huge unsigned number.
  a.periodMs = uint32_t(std::clamp<int64_t>(s.GetInt("alsa", "period_ms", 5), 1, 100));
  a.captureBufferMs = uint32_t(std::clamp<int64_t>(s.GetInt("alsa", "capture_buffer_ms", 200), 10, 2000));
  a.playbackBufferMs = uint32_t(std::clamp<int64_t>(s.GetInt("alsa", "playback_buffer_ms", 40), 10, 2000));
  return a;
}

// What snd_card_next and snd_ctl_pcm_next_device start from: before the first.
constexpr int kAlsaBeforeFirst = -1;

std::vector<AlsaDeviceEntry> DiscoverAlsaDevices(AudioDirection dir) {
  std::vector<AlsaDeviceEntry> out;
  snd_pcm_stream_t stream = dir == AudioDirection::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int card = kAlsaBeforeFirst;
  while (snd_card_next(&card) >= 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    std::string hw = "hw:" + std::to_string(card);
    // A card that cannot be opened or asked about is skipped, and the search goes on with the next
    // one.
    if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    std::string cardId = snd_ctl_card_info_get_id(info);
    std::string cardName = snd_ctl_card_info_get_name(info);
    int dev = kAlsaBeforeFirst;
    while (snd_ctl_pcm_next_device(ctl, &dev) >= 0 && dev >= 0) {
      snd_pcm_info_t* pi = nullptr;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, unsigned(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, stream);
      // Fails when the device has no stream in the wanted direction, so a playback-only device
      // does not appear among the inputs.
      if (snd_ctl_pcm_info(ctl, pi) < 0) continue;
      AlsaDeviceEntry e;
      e.name = cardName + ": " + snd_pcm_info_get_name(pi);
      // Built with the card's id and not its number, as numbers depend on the order in which cards
      // were found. The plughw prefix lets ALSA convert rates, channels and sample formats that
      // the hardware lacks.
      e.pcm = "plughw:CARD=" + cardId + ",DEV=" + std::to_string(dev);
      out.push_back(std::move(e));
    }
    snd_ctl_close(ctl);
  }
  return out;
}

// With A, B and C found and 1 pinned to C, the result is A, C, B: C takes slot 1, A fills the free
// slot 0 and B is appended.
std::vector<AlsaDeviceEntry> ApplyAlsaPins(std::vector<AlsaDeviceEntry> found, const std::map<int, std::string>& pins) {
  // Also needed for the next line, since rbegin of an empty map must not be read.
  if (pins.empty()) return found;
  std::vector<AlsaDeviceEntry> slots(size_t(pins.rbegin()->first + 1));
  std::vector<bool> filled(slots.size(), false);
  for (const auto& pin : pins) {
    const int index = pin.first;
    const std::string& value = pin.second;
    auto it = std::find_if(found.begin(), found.end(), [&](const AlsaDeviceEntry& e) {
      return e.pcm == value || SameTextIgnoreCase(e.name, value);
    });
    if (it != found.end()) {
      slots[size_t(index)] = *it;
      // Removed so that the second pass does not list it twice. Pins are taken in ascending index,
      // so if two name the same device the lower one gets the found entry.
      found.erase(it);
    } else {
      slots[size_t(index)] = {value, value};  // any ALSA PCM name
    }
    filled[size_t(index)] = true;
  }
  size_t next = 0;
  for (auto& e : found) {
    while (next < slots.size() && filled[next]) ++next;
    if (next < slots.size()) {
      slots[next] = std::move(e);
      filled[next] = true;
    } else {
      slots.push_back(std::move(e));
      filled.push_back(true);
    }
  }
  // A slot left over keeps its place so the indexes after it do not shift. Its pcm stays empty,
  // which makes an open of it fail with BadDeviceId. The text counts from 1, so slot 2 reads "No
  // device 3".
  for (size_t i = 0; i < slots.size(); ++i)
    if (!filled[i]) slots[i].name = "No device " + std::to_string(i + 1);
  return slots;
}

// The machine is searched again on each call, so a card plugged in later shows up, and an index
// may mean another device than it did before.
std::vector<AlsaDeviceEntry> AlsaAudioBackend::Devices(AudioDirection dir) {
  return ApplyAlsaPins(DiscoverAlsaDevices(dir), dir == AudioDirection::Input ? fSettings.inputPins : fSettings.outputPins);
}

std::vector<std::string> AlsaAudioBackend::DeviceNames(AudioDirection dir) {
  std::vector<std::string> names;
  for (auto& e : Devices(dir)) names.push_back(e.name);
  return names;
}

// On success the PCM passes to a MachineCapturePcm and from there to the input; on failure OpenPcm
// has left nothing open and *out is not touched.
AudioResult AlsaAudioBackend::OpenInput(int index, const PcmFormat& format, DeviceCallback callback,
                                        std::unique_ptr<InputDevice>* out) {
  auto list = Devices(AudioDirection::Input);
  if (index < 0 || size_t(index) >= list.size() || list[size_t(index)].pcm.empty()) {
    SetLastOpenErrorText("there is no sound input " + std::to_string(index));
    return AudioResult::BadDeviceId;
  }
  const AlsaDeviceEntry& e = list[size_t(index)];
  const std::string label = PcmLabel(e.name, e.pcm);
  snd_pcm_t* pcm = nullptr;
  bool canPause = false;
  std::string why;
  AudioResult r = OpenPcm(e.pcm, label, SND_PCM_STREAM_CAPTURE, format, fSettings.periodMs, fSettings.captureBufferMs,
                          &pcm, &canPause, &why);
  SetLastOpenErrorText(why);
  if (r != AudioResult::Ok) return r;
  *out = MakeAlsaInput(std::make_unique<MachineCapturePcm>(pcm), format, label, std::move(callback));
  return AudioResult::Ok;
}

AudioResult AlsaAudioBackend::OpenOutput(int index, const PcmFormat& format, DeviceCallback callback,
                                         std::unique_ptr<OutputDevice>* out) {
  // The default output is ALSA's own default: on a desktop the sound
  // server's, which mixes the streams of every program.
  std::string name, label;
  // The default does not go through the list, so pins have no effect on it and it can be tried
  // even when no card was found.
  if (index == kDefaultOutput) {
    name = "default";
    label = PcmLabel("", name);
  } else {
    auto list = Devices(AudioDirection::Output);
    if (index >= 0 && size_t(index) < list.size() && !list[size_t(index)].pcm.empty()) {
      name = list[size_t(index)].pcm;
      label = PcmLabel(list[size_t(index)].name, name);
    }
  }
  // Still empty for an index outside the list and for a slot that no device fills.
  if (name.empty()) {
    SetLastOpenErrorText("there is no sound output " + std::to_string(index));
    return AudioResult::BadDeviceId;
  }
  snd_pcm_t* pcm = nullptr;
  bool canPause = false;
  std::string why;
  AudioResult r = OpenPcm(name, label, SND_PCM_STREAM_PLAYBACK, format, fSettings.periodMs, fSettings.playbackBufferMs,
                          &pcm, &canPause, &why);
  SetLastOpenErrorText(why);
  if (r != AudioResult::Ok) return r;
  // From here the AlsaOutput owns the PCM and closes it.
  auto dev = std::make_unique<AlsaOutput>(pcm, format, canPause, label, std::move(callback));
  // Sent before *out is set, so a callback handling Open cannot count on the caller having the
  // device pointer yet.
  dev->SendOpen();
  *out = std::move(dev);
  return AudioResult::Ok;
}

}  // namespace tw::audio
