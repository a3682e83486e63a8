/*
 * Plays 16-bit PCM pulled from a callback on a sound device, using a reader thread, a player
 * thread and the device's notifications. Buffers circulate: AcceptBlock moves one from fFree to
 * fFilled, WriteBuffers gives it to the device, and DeviceNotify returns it to fFree. The player
 * thread runs Execute, which opens the device, starts the reader, drains the queue after the data
 * ends, closes the device and tells the owner. The first non-zero fResult ends the main loop.
 * Separate locks cover queues, device and position; where two of them are held, the device lock is
 * taken first.
 */
#include "reelhouse/audio/PcmAudioPlayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/Numbers.h"
#include "platform/time/Clock.h"

namespace tw {
namespace {

using Players = audio::LiveRegistry<TPCMAudioPlayer>;

constexpr uint32_t kMinBufferBytes = 512;
constexpr uint32_t kMaxBufferBytes = 49152;
constexpr uint32_t kCloseWaitMs = 5000;  // bound of the waits for a device to give its buffers back

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// A buffer holds a sixteenth of a second, cut to whole sample blocks so that none is split between
// two buffers. At 44,100 Hz stereo, 176,400 / 16 = 11,025 becomes 11,024 bytes; four seconds then
// give 705,600 / 11,024 + 1 = 65 buffers before the clamp, each 62 ms long. At 4,000 Hz mono the
// 500 bytes fall below the minimum and the format is refused.
TPlayerBufferPlan PlanPlayerBuffers(const TWAVEFORMATEX& format, uint16_t bufferSeconds) {
  TPlayerBufferPlan plan;
  const uint32_t align = std::max<uint32_t>(1, format.nBlockAlign);
  plan.BufferBytes = format.nAvgBytesPerSec / 16 / align * align;
  if (plan.BufferBytes < kMinBufferBytes || plan.BufferBytes > kMaxBufferBytes) {
    plan.Result = paBadBufferSize;
    return plan;
  }
  const uint64_t count = uint64_t{format.nSamplesPerSec} * bufferSeconds * align / plan.BufferBytes + 1;
  plan.Count = static_cast<uint32_t>(std::clamp<uint64_t>(count, 4, TPCMAudioPlayer::kMaxBuffers));
  const uint64_t rate = format.nAvgBytesPerSec ? format.nAvgBytesPerSec : uint64_t{align} * format.nSamplesPerSec;
  plan.BufferMs = rate ? static_cast<uint32_t>(uint64_t{plan.BufferBytes} * 1000 / rate) : 500;
  return plan;
}

// The device reports only finished buffers, so the clock fills the gap between two reports. With
// 11,024 bytes done at tick 1000 and 176,400 bytes per second, tick 1030 gives 11,024 + 5,292 =
// 16,316. The elapsed time is capped at one buffer, so the position does not run on when reports
// stop coming. Tick 0 means that there is nothing to count from.
int64_t InterpolatedPlayedPosition(int64_t lastDonePosition, uint64_t lastDoneTick, uint64_t nowTick, bool paused,
                                   uint32_t bufferMs, uint32_t bytesPerSecond) {
  if (lastDoneTick == 0 || paused || nowTick <= lastDoneTick) return lastDonePosition;
  const uint64_t elapsed = std::min<uint64_t>(nowTick - lastDoneTick, bufferMs);
  return lastDonePosition + RoundHalfEven(static_cast<double>(elapsed) * bytesPerSecond / 1000.0);
}

// --- the reader ------------------------------------------------------------------

class TPCMAudioPlayer::TReader {
 public:
  TReader(TPCMAudioPlayer* player, uint32_t blockBytes) : fPlayer(player), fBlockBytes(blockBytes) {}
  ~TReader() { Stop(); }

  void Start() { fThread = std::thread([this] { Execute(); }); }
  // Waits for a running fOnReadData call to return, because the flag is only looked at between
  // calls.
  void Stop() {
    fTerminated = true;
    if (fThread.joinable()) fThread.join();
  }

 private:
  void Execute() {
    int result = 0;
    try {
      if (fPlayer->fOnReadData && fBlockBytes > 0) result = Pump();
    } catch (...) {
      result = paException;
    }
    // Reached without a callback and after an exception too, because the player thread needs the
    // end-of-data code to leave its main loop.
    fPlayer->ReaderDone(result);
  }

  // Fills the work block from the data source and offers it to the player
  // until the data ends, the source fails or the thread is told to end.
  int Pump() {
    std::vector<uint8_t> work(fBlockBytes);
    uint32_t fill = 0;
    int result = 0;
    bool endOfData = false;
    while (result == 0 && !endOfData && !fTerminated) {
      if (fill == 0) {
        // The source may give less than asked, so it is called until the block is full; only the
        // last block is shorter.
        while (fill < fBlockBytes && result == 0 && !endOfData && !fTerminated) {
          uint32_t got = 0;
          fPlayer->fOnReadData(fPlayer, fPlayer->fTag, result, got, endOfData, fBlockBytes - fill, work.data() + fill);
          fill += std::min(got, fBlockBytes - fill);
          if (result == paEndOfData) endOfData = true;
        }
        if (fTerminated) endOfData = true;
      }
      if (fill > 0) {
        // A refusal usually means that no buffer is free at the moment; the block is kept and
        // offered again.
        if (fPlayer->AcceptBlock(work.data(), fill)) fill = 0;
        else SleepMs(1);
      }
    }
    // Delivers the part block left when the data ended or the source failed, so audio read before
    // a failure is still heard. If the player has stopped meanwhile, AcceptBlock keeps refusing
    // and Stop ends the loop.
    while (fill > 0 && !fTerminated) {
      if (fPlayer->AcceptBlock(work.data(), fill)) fill = 0;
      else SleepMs(1);
    }
    return result;
  }

  TPCMAudioPlayer* const fPlayer;
  const uint32_t fBlockBytes;
  std::atomic<bool> fTerminated{false};
  std::thread fThread;
};

// --- the player ----------------------------------------------------------------

TPCMAudioPlayer::TPCMAudioPlayer(const TWAVEFORMATEX* Format, int DeviceId, uint16_t Tag, uint16_t BufferSeconds)
    : fId(Players::Add(this)),
      fHasFormat(Format != nullptr),
      fFormat(Format ? *Format : TWAVEFORMATEX{0, 0, 0, 0, 0, 0, 0}),
      fDeviceId(DeviceId),
      fTag(Tag),
      fBufferSeconds(std::clamp<uint16_t>(BufferSeconds, 1, 20)),
      fBufferBytes(fFormat.nAvgBytesPerSec / 16) {}

// The thread is joined before the registry entry goes, so device events can still find the player
// while it closes. fOnDone runs on that same thread, so the player must not be destroyed from
// inside it.
TPCMAudioPlayer::~TPCMAudioPlayer() {
  Terminate();
  if (fThread.joinable()) fThread.join();
  Players::Remove(fId);
}

size_t TPCMAudioPlayer::LiveCount() { return Players::Count(); }

uint64_t TPCMAudioPlayer::NowTick() {
  using namespace std::chrono;
  // The added 1 keeps a tick from being 0, which stands for no finished buffer in fLastDoneTick.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}

void TPCMAudioPlayer::Resume() {
  if (fStarted) return;
  fStarted = true;
  fThread = std::thread([this] { Execute(); });
}

void TPCMAudioPlayer::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

void TPCMAudioPlayer::SetVolume(double dB) {
  // WriteBuffers applies the table as it hands a buffer over, so the up to six buffers already in
  // the device, about 0.375 seconds, keep the old volume.
  auto table = BuildGainTable(GainRatioForDb(dB, TGainFloor::SilentBelowFloor));
  std::lock_guard<std::mutex> g(fVolumeLock);
  fVolume = dB;
  fTable.Set(std::move(table));
}

double TPCMAudioPlayer::Volume() const {
  std::lock_guard<std::mutex> g(fVolumeLock);
  return fVolume;
}

void TPCMAudioPlayer::PauseOutput() {
  std::lock_guard<std::mutex> g(fDeviceLock);
  if (!fDevice || !fDeviceOpen || !fBuffersPrepared) return;
  fDevice->Pause();
  // While this is set, the position stands at the end of the last finished buffer.
  fPaused = true;
}

void TPCMAudioPlayer::ResumeOutput() {
  std::lock_guard<std::mutex> g(fDeviceLock);
  if (!fDevice || !fDeviceOpen || !fBuffersPrepared) return;
  fDevice->Restart();
  if (fPaused) {
    std::lock_guard<std::mutex> p(fPositionLock);
    // Counting restarts from now, or the length of the pause would be taken for played audio. A
    // final position keeps its tick of 0 and no longer moves.
    if (!fPositionFinal) fLastDoneTick = NowTick();
    fPaused = false;
  }
}

int64_t TPCMAudioPlayer::GetPlayedPosition() {
  std::lock_guard<std::mutex> g(fPositionLock);
  return InterpolatedPlayedPosition(fLastDonePosition, fLastDoneTick, NowTick(), fPaused, fBufferMs,
                                    fFormat.nAvgBytesPerSec);
}

std::string TPCMAudioPlayer::ErrorText() const {
  std::lock_guard<std::mutex> g(fErrorLock);
  return fErrorText;
}

void TPCMAudioPlayer::SetErrorText(std::string text) {
  std::lock_guard<std::mutex> g(fErrorLock);
  // The first text stays, so a specific reason from the device is not replaced by the general one
  // that Execute sets later.
  if (fErrorText.empty()) fErrorText = std::move(text);
}

void TPCMAudioPlayer::GetLevels(int& Left, int& Right) {
  Left = fPeakLeft.load();
  Right = fPeakRight.load();
  fPeakResetPending = true;
}

void TPCMAudioPlayer::SetResultIfOk(int code) {
  int ok = 0;
  // Only a result of 0 is replaced: the reader's end-of-data code cannot hide an earlier device
  // error.
  fResult.compare_exchange_strong(ok, code);
}

void TPCMAudioPlayer::DeviceNotify(audio::DeviceEvent ev, audio::AudioBuffer* b) {
  switch (ev) {
    case audio::DeviceEvent::Open: fDeviceOpen = true; return;
    case audio::DeviceEvent::Close: fDeviceOpen = false; return;
    case audio::DeviceEvent::Error: fDeviceFailed = true; return;
    case audio::DeviceEvent::Data: break;
  }
  if (!b || !b->user) return;
  auto* buf = reinterpret_cast<TBuffer*>(b->user);
  if (!fClosing) {
    // Buffers handed back by the reset at the close were not played.
    {
      std::lock_guard<std::mutex> g(fPositionLock);
      if (!fPositionFinal) {
        fLastDonePosition = buf->EndPosition;
        fLastDoneTick = NowTick();
      }
    }
    audio::MergePeakLevels(fPeakLeft, fPeakRight, fPeakResetPending, buf->Peak);
  }
  // Buffers go back to fFree during the close as well, since CloseDevice counts them there to know
  // when the device has let go.
  std::lock_guard<std::mutex> g(fQueueLock);
  fFree.Add(buf);
}

int TPCMAudioPlayer::OpenDevice() {
  if (fDeviceOpen) return paAlreadyOpen;
  if (!fHasFormat) return paNoMemory;
  if (fFormat.wFormatTag != 1 || fFormat.wBitsPerSample != 16 || fFormat.nChannels == 0) return paBadFormat;
  // The callback holds the id and not the pointer, so an event is looked up in the registry rather
  // than sent to a player that has been removed.
  const uint64_t id = fId;
  std::unique_ptr<audio::OutputDevice> dev;
  const audio::AudioResult r = audio::OpenOutputDevice(
      fDeviceId, audio::PcmFormat{fFormat.nSamplesPerSec, fFormat.nChannels, 16},
      [id](audio::DeviceEvent ev, audio::AudioBuffer* b) {
        Players::With(id, [&](TPCMAudioPlayer* p) { p->DeviceNotify(ev, b); });
      },
      &dev);
  if (r != audio::AudioResult::Ok) {
    const std::string why = audio::LastOpenErrorText();
    SetErrorText(why.empty() ? std::string("the sound output cannot be opened: ") + audio::AudioResultText(r) : why);
    return audio::PlayerOpenError(r);
  }
  {
    std::lock_guard<std::mutex> g(fDeviceLock);
    fDevice = std::move(dev);
    fDevice->Pause();
  }
  while (!fDeviceOpen && !fTerminated) SleepMs(1);
  fPaused = true;
  return fBuffersPrepared ? paNoError : PrepareBuffers();
}

int TPCMAudioPlayer::PrepareBuffers() {
  if (!fDeviceOpen) return paBadBufferSize;
  const TPlayerBufferPlan plan = PlanPlayerBuffers(fFormat, fBufferSeconds);
  if (plan.Result != paNoError) return plan.Result;
  fBufferBytes = plan.BufferBytes;
  fBufferMs = plan.BufferMs;
  int failure = paNoError;
  {
    std::lock_guard<std::mutex> g(fDeviceLock);
    for (uint32_t i = 0; i < plan.Count; ++i) {
      std::unique_ptr<TBuffer> buf;
      try {
        buf = std::make_unique<TBuffer>();
        buf->Data.assign(size_t{2} * plan.BufferBytes, 0);
      } catch (const std::bad_alloc&) {
        failure = paNoMemory;
        break;
      }
      buf->Header.data = buf->Data.data();
      buf->Header.length = plan.BufferBytes;
      buf->Header.bytesRecorded = plan.BufferBytes;
      // Leads DeviceNotify from the device's header back to the whole buffer.
      buf->Header.user = reinterpret_cast<uintptr_t>(buf.get());
      const audio::AudioResult r = fDevice->Prepare(&buf->Header);
      if (r != audio::AudioResult::Ok) {
        failure = r == audio::AudioResult::InvalidHandle ? paBadDevice : paNoMemory;
        break;
      }
      fBuffers.push_back(std::move(buf));
    }
    // Four buffers are enough to play. If 65 were planned and the eleventh fails, playback goes on
    // with ten; with fewer than four they are unprepared and the failure is returned.
    if (failure != paNoError && fBuffers.size() < 4) {
      for (auto& b : fBuffers) fDevice->Unprepare(&b->Header);
    }
  }
  if (failure != paNoError && fBuffers.size() < 4) {
    fBuffers.clear();
    return failure;
  }
  {
    std::lock_guard<std::mutex> g(fQueueLock);
    fFree.Clear();
    fFilled.Clear();
    for (auto& b : fBuffers) fFree.Add(b.get());
  }
  fPreparedCount = static_cast<uint32_t>(fBuffers.size());
  fBuffersPrepared = true;
  return paNoError;
}

// The queues hold plain pointers into fBuffers and are emptied before the buffers are freed. The
// device must be gone by then, as it may hold such pointers too.
void TPCMAudioPlayer::ReleaseBuffers() {
  {
    std::lock_guard<std::mutex> g(fQueueLock);
    fFree.Clear();
    fFilled.Clear();
  }
  fBuffersPrepared = false;
  fPreparedCount = 0;
  fBuffers.clear();
}

// Derived, not counted: with 65 buffers, 40 free and 20 filled, 5 are in the device. A buffer that
// the reader is just filling is in neither queue and counts as well, which at worst delays a
// write.
uint32_t TPCMAudioPlayer::InDevice() {
  std::lock_guard<std::mutex> g(fQueueLock);
  return static_cast<uint32_t>(fBuffers.size()) - fFree.Entries - fFilled.Entries;
}

// Called on the reader thread. A buffer taken from fFree belongs to this call alone until it is
// added to fFilled, so the copy needs no lock. False leaves the block with the caller.
bool TPCMAudioPlayer::AcceptBlock(const uint8_t* data, uint32_t bytes) {
  if (fResult != 0 || !fDeviceOpen || !fBuffersPrepared) return false;
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> g(fQueueLock);
    if (fFree.Take(&p) != 0) return false;
  }
  auto* buf = static_cast<TBuffer*>(p);
  const uint32_t n = std::min<uint32_t>(bytes, static_cast<uint32_t>(buf->Data.size()));
  std::memcpy(buf->Data.data(), data, n);
  buf->Header.length = n;
  buf->Header.bytesRecorded = n;
  buf->EndPosition = fQueuedTotal + n;
  buf->Peak[0] = buf->Peak[1] = 0;
  {
    std::lock_guard<std::mutex> g(fQueueLock);
    fFilled.Add(buf);
  }
  fQueuedTotal += n;
  return true;
}

void TPCMAudioPlayer::ReaderDone(int sourceResult) {
  // A failed source keeps its code; the queued audio is still played.
  if (sourceResult != 0 && sourceResult != paEndOfData) fSourceResult = sourceResult;
  // Ends the main loop in Execute, which turns this code back into 0 and drains the queue.
  SetResultIfOk(paEndOfData);
}

// Writes filled buffers while fewer than six are in the device; returns how
// many it wrote.
int TPCMAudioPlayer::WriteBuffers() {
  int written = 0;
  const bool mono = fFormat.nChannels == 1;
  // A device that reported an error gives nothing back any more.
  if (fDeviceFailed) {
    std::string why;
    {
      std::lock_guard<std::mutex> g(fDeviceLock);
      if (fDevice) why = fDevice->ErrorText();
    }
    SetErrorText(why.empty() ? "the sound output stopped playing" : why);
    SetResultIfOk(paDeviceFailed);
  }
  while (InDevice() < kMaxInDevice && fResult == 0 && !fTerminated) {
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> g(fQueueLock);
      if (fFilled.Take(&p) != 0) break;
    }
    auto* buf = static_cast<TBuffer*>(p);
    if (buf->Header.length > 0) {
      // The gain is applied in place and the peaks are measured afterwards, so the levels follow
      // the volume.
      ApplyGainTable(*fTable.Get(), buf->Data.data(), buf->Header.length);
      audio::Pcm16Peaks(buf->Data.data(), buf->Header.length & ~1u, mono, buf->Peak);
    } else {
      buf->Peak[0] = buf->Peak[1] = 0;
    }
    audio::AudioResult r;
    {
      std::lock_guard<std::mutex> g(fDeviceLock);
      r = fDevice ? fDevice->Write(&buf->Header) : audio::AudioResult::InvalidHandle;
    }
    if (r != audio::AudioResult::Ok) {
      {
        std::lock_guard<std::mutex> g(fQueueLock);
        // Back at the front, the buffer keeps its place in the order and is counted by CloseDevice
        // as not being in the device. The result set below prevents another write of audio whose
        // gain is already applied.
        fFilled.AddFirst(buf);
      }
      std::string why;
      {
        std::lock_guard<std::mutex> g(fDeviceLock);
        if (fDevice) why = fDevice->ErrorText();
      }
      SetErrorText(why.empty() ? std::string("the sound output refused audio: ") + audio::AudioResultText(r) : why);
      SetResultIfOk(r == audio::AudioResult::InvalidHandle ? paBadDevice : paDeviceFailed);
      break;
    }
    ++written;
  }
  return written;
}

void TPCMAudioPlayer::CloseDevice() {
  {
    std::lock_guard<std::mutex> g(fDeviceLock);
    if (!fDevice) {
      fDeviceOpen = false;
      ReleaseBuffers();
      return;
    }
  }
  // Set before the reset, so that DeviceNotify does not count the returned buffers as played.
  fClosing = true;
  // A device that reported an error may keep its buffers: it is destroyed
  // without waiting for them.
  if (!fDeviceFailed) {
    {
      std::lock_guard<std::mutex> g(fDeviceLock);
      fDevice->Reset();
    }
    const uint32_t all = static_cast<uint32_t>(fBuffers.size());
    for (uint32_t waited = 0; waited < kCloseWaitMs && !fDeviceFailed; ++waited) {
      {
        std::lock_guard<std::mutex> g(fQueueLock);
        // Filled buffers never reached the device or were refused by it, so they count as
        // returned.
        if (uint32_t{fFree.Entries} + fFilled.Entries >= all) break;
      }
      SleepMs(1);
    }
    {
      std::lock_guard<std::mutex> g(fDeviceLock);
      for (auto& b : fBuffers) {
        // AcceptBlock may have shortened the length; the header is unprepared with the length it
        // was prepared with.
        b->Header.length = fBufferBytes;
        fDevice->Unprepare(&b->Header);
      }
    }
    for (uint32_t i = 0; i < kCloseWaitMs && fDeviceOpen && !fDeviceFailed; ++i) {
      audio::AudioResult r;
      {
        std::lock_guard<std::mutex> g(fDeviceLock);
        r = fDevice->Close();
      }
      if (r != audio::AudioResult::StillPlaying) break;
      SleepMs(1);
    }
  }
  // The device's thread ends with it, before the buffers it may hold go.
  std::unique_ptr<audio::OutputDevice> dev;
  {
    std::lock_guard<std::mutex> g(fDeviceLock);
    // Taken out under the lock but destroyed outside it, so PauseOutput finds no device instead of
    // waiting for the destruction.
    dev = std::move(fDevice);
  }
  dev.reset();
  fDeviceOpen = false;
  ReleaseBuffers();
}

void TPCMAudioPlayer::Execute() {
  try {
    {
      std::lock_guard<std::mutex> g(fPositionLock);
      fLastDonePosition = 0;
      fLastDoneTick = 0;
    }
    fQueuedTotal = 0;
    // Puts a gain table for the current volume in place before WriteBuffers uses one.
    SetVolume(Volume());
    const int opened = OpenDevice();
    if (opened != paNoError) {
      fResult = opened;
      if (opened == paBadBufferSize)
        SetErrorText("buffers of a sixteenth of a second of " + std::to_string(fFormat.nSamplesPerSec) + " Hz " +
                     (fFormat.nChannels == 1 ? "mono" : std::to_string(fFormat.nChannels) + "-channel") +
                     " audio are outside 512 .. 49,152 bytes");
      else
        SetErrorText("the sound output cannot be opened (code " + std::to_string(opened) + ")");
      CloseDevice();
    }
    fPeakLeft = 0;
    fPeakRight = 0;
    if (fResult == 0 && !fTerminated) {
      {
        std::lock_guard<std::mutex> g(fDeviceLock);
        // The device starts paused, so the first buffers can queue up before any sound; playback
        // begins when ResumeOutput restarts it.
        if (fDevice) fDevice->Pause();
        fPaused = true;
      }
      fReader = std::make_unique<TReader>(this, fBufferBytes);
      fReader->Start();
      while (fResult == 0 && !fTerminated) {
        if (WriteBuffers() == 0) SleepMs(1);
      }
      int end = paEndOfData;
      // Only a normal end of data becomes 0 and is drained. Any other code stays and leaves the
      // drain loop, so queued audio is dropped after a device error.
      fResult.compare_exchange_strong(end, 0);
      // Drain: until every buffer is back.
      for (;;) {
        {
          std::lock_guard<std::mutex> g(fQueueLock);
          if (fFree.Entries >= fBuffers.size()) break;
        }
        if (fResult != 0 || fTerminated) break;
        if (WriteBuffers() == 0) SleepMs(1);
      }
      // The source's failure is reported only now, because a non-zero result earlier would have
      // cut off the drain.
      if (fResult == 0 && fSourceResult != 0) fResult = fSourceResult.load();
    }
  } catch (...) {
    fResult = paException;
  }
  try {
    {
      // What the device has played stands as the position: after a stop
      // the audio still queued was never heard.
      std::lock_guard<std::mutex> g(fPositionLock);
      const int64_t played = InterpolatedPlayedPosition(fLastDonePosition, fLastDoneTick, NowTick(), fPaused,
                                                        fBufferMs, fFormat.nAvgBytesPerSec);
      // The clock can run past a short last buffer: with 20,000 bytes queued and done, 10 ms more
      // at 176,400 bytes per second would give 21,764, and the limit keeps 20,000.
      fLastDonePosition = std::min<int64_t>(played, fQueuedTotal);
      fLastDoneTick = 0;
      fPositionFinal = true;
    }
    // The reader must end before CloseDevice, because AcceptBlock copies into buffers that are
    // freed there.
    if (fReader) fReader->Stop();
    fReader.reset();
    CloseDevice();
  } catch (...) {
    fResult = paException;
  }
  fReturnValue = fResult.load();
  try {
    if (fOnDone) fOnDone(this, fTag);
  } catch (...) {
    // The owner's handler failed; the player still ends as finished, so
    // that nobody waits for it in vain. Its result is kept above.
  }
  // Set last, so whoever sees it knows that the device is closed and the owner's handler has
  // returned.
  fFinished = true;
}

}  // namespace tw
