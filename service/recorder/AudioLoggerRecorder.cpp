#include "service/recorder/AudioLoggerRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/thread/WorkerThread.h"

namespace tw {

namespace {

constexpr audio::CodeText kRecorderErrorTexts[] = {
    {kRecStreamAccess, "Unable to access the selected audio stream!"},
    {kRecStreamOpen, "Unable to open the selected audio stream!"},
    {kRecStreamWrite, "Unable to write to the audio stream!"},
    {kRecDeviceActivate, "Unable to activate the selected audio device!"},
    {kRecDeviceWrite, "Unable to write to the active audio device!"},
    {kRecDeviceMemory, "Not enough memory to activate the selected audio device!"},
    {kRecDeviceActive, "The selected audio device is already active!"},
    {kRecDeviceInUse, "The selected audio device is currently in use!"},
    {kRecDeviceNotAvailable, "The selected audio device is not available!"},
    {kRecFormatInvalid, "The audio stream format is not valid!"},
    {kRecBuffersFull, "The record buffers are full!"},
    {kRecBuffersEmpty, "The record buffers are empty!"},
    {kRecDeviceUnknown, "The audio device reports an unknow error!"},
    {kRecOutOfMemory, "Not enough memory to activate the selected audio device!"},
    {kRecRateUnsupported, "The audio stream sample rate is not supported!"},
    {kRecDeviceNotReady, "The audio device is not ready to accept any audio!"},
    {kRecStreamEnd, "The end of the audio stream was reached!"},
    {kRecNoStream, "There is no valid audio stream to record to!"},
    {kRecDeviceStart, "Unable to activate the selected audio device!"},
};

// How often the device is looked at while it closes (and while its open notice comes).
constexpr uint32_t kClosePollMs = 100;
// How often the capture looks for a full buffer.
constexpr uint32_t kCapturePollMs = 2;
// Time the capture thread did not run for longer than this (the process was
// stopped, the machine starved it) is not time the device kept its buffers.
constexpr int64_t kCaptureGapTicks = 500 * kTicksPerMs;
// A second of audio (60 blocks) waiting for the owner: the disk is slow.
constexpr size_t kSlowBlocks = 60;
// A block whose wall clock departs from the stamps waits this long at the
// most for the blocks after it, which tell whether the clock moved.
constexpr int64_t kConfirmWaitTicks = 250 * kTicksPerMs;
// Blocks after it that it looks at (some may have been read apart).
constexpr size_t kConfirmBlocks = 6;
// Audio lost for less than this is handed on as silence of its length, so
// that the audio after it keeps its place in the stream as in time; the
// archive begins a new clip after a longer hole.
constexpr int64_t kFilledHoleTicks = 2 * kTicksPerSecond;

int64_t MonotonicNow() { return GetClock().MonotonicTicks(); }

}  // namespace

std::string AudioLoggerRecorderErrorText(int code) { return audio::TextOfCode(kRecorderErrorTexts, code); }

// What the capture loop keeps between its passes.
struct TAudioLoggerRecorder::Capture {
  explicit Capture(uint32_t bytes, uint32_t stallTimeoutMs)
      : transfer(bytes, 0), stallAfter(int64_t(stallTimeoutMs) * kTicksPerMs) {}
  std::vector<uint8_t> transfer;  // the buffer taken, copied out of the device's block
  int64_t stallAfter;
  int64_t lastBuffer = MonotonicNow(), lastLook = lastBuffer;
  bool firstBlock = true;
  TClockReading reading;    // of the buffer taken
  uint32_t lostBefore = 0;  // frames the device lost just before it
};

TAudioLoggerRecorder::TAudioLoggerRecorder(int PreferedDeviceId, uint32_t SampleChannels, uint32_t SampleRate,
                                           uint32_t SampleDataByteSize, uint32_t RecordBufferSamples)
    : fSampleRate(SampleRate),
      fBytesPerSample(SampleDataByteSize),
      fChannelsPerSample(SampleChannels),
      fDeviceId(PreferedDeviceId),
      fRecordBufferSamples(RecordBufferSamples),
      fClock(SampleRate, RecordBufferSamples),
      fDelivery(std::make_unique<TWorkerThread>()) {}

TAudioLoggerRecorder::~TAudioLoggerRecorder() {
  Terminate();
  Worker().Join();
  LeaveRegistry();
}

void TAudioLoggerRecorder::Terminate() { Worker().Terminate(); }

void TAudioLoggerRecorder::RecordStart() {
  // The done handler runs on the recorder's thread before Finished turns true.
  Worker().Start([this] { Execute(); }, [this] {
    if (fAudioLoggerRecorderDoneProc) fAudioLoggerRecorderDoneProc(this);
  });
}

void TAudioLoggerRecorder::GetAudioLevel(int& aLeftLevel, int& aRightLevel) { TakeLevels(aLeftLevel, aRightLevel); }

void TAudioLoggerRecorder::DeviceNotify(audio::DeviceEvent, audio::ClientBlock* block) {
  if (!block) return;
  Block* blk = static_cast<Block*>(block);
  blk->reading = AtCapture(ReadClocks(), blk->header.capturedAt);
  blk->framesLostBefore = blk->header.framesLost;
  const uint32_t bytes = std::min(blk->header.bytesRecorded, uint32_t(blk->data.size())) & ~1u;
  AddPeaks(blk->data.data(), bytes, fChannelsPerSample == 1);

  std::lock_guard<std::mutex> g(PtrListMutex);
  if (fReadyList.Add(blk) != audio::kClientOk) ++fRefusedBlocks;  // cannot happen with 15 slots; never wait for it
}

int TAudioLoggerRecorder::OpenDevice() {
  if (fDeviceHandle) return kRecDeviceActive;
  audio::PcmFormat fmt;
  fmt.sampleRate = fSampleRate;
  fmt.channels = uint16_t(std::min<uint32_t>(fChannelsPerSample, 0xFFFF));
  fmt.bitsPerSample = 16;
  std::unique_ptr<audio::InputDevice> dev;
  audio::AudioResult r = audio::OpenInputDevice(fDeviceId, fmt, Callback(), &dev);
  if (r != audio::AudioResult::Ok) return audio::RecorderOpenError(r);
  fDeviceHandle = std::move(dev);
  if (!sync::WaitUntil([&] { return fDeviceOpen.load(); }, fCloseWaitMs, kClosePollMs)) return kRecDeviceStart;
  if (fIsMemoryOpen) return kRecOk;
  int rc = AllocateBuffers();
  if (rc == kRecOk && fDeviceHandle->Start() != audio::AudioResult::Ok) rc = kRecDeviceStart;
  return rc;
}

int TAudioLoggerRecorder::AllocateBuffers() {
  if (fIsMemoryOpen) return kRecOk;
  if (!fDeviceOpen) return kRecDeviceNotReady;
  if (!audio::ClientRateTaken(fSampleRate)) return kRecRateRefused;
  uint64_t size = uint64_t(fBytesPerSample) * fRecordBufferSamples;
  if (!audio::ClientBlockTaken(size)) return kRecBlockSizeRefused;
  uint64_t count = uint64_t(fSampleRate) * uint64_t(fRecordBufferSeconds) * fBytesPerSample / size + 1;
  // The queue in memory holds all of it, and the blocks the first block of a
  // run waits for besides; the device gets at most 15 buffers.
  const uint64_t queued = std::max<uint64_t>(count, 4) + kRetimeBlocks;
  count = std::clamp<uint64_t>(count, 4, kRecordMaxBlocks);
  {
    std::lock_guard<std::mutex> g(fQueueMutex);
    fQueue.assign(size_t(queued), Queued{});
    for (Queued& q : fQueue) q.data.assign(size_t(size), 0);
    fQueueTail = fQueueCount = 0;
  }
  fQueueBlocks = uint32_t(queued);
  if (int err = audio::PrepareBlocks(*fDeviceHandle, count, uint32_t(size), fBlockList)) {
    ReleaseBuffers();
    return err;
  }
  std::lock_guard<std::mutex> g(PtrListMutex);
  fFreeList.Clear();
  fReadyList.Clear();
  for (auto& blk : fBlockList) fFreeList.Add(blk.get());
  fIsMemoryOpen = true;
  fBufferCount = uint32_t(fBlockList.size());
  return kRecOk;
}

void TAudioLoggerRecorder::HandBuffersToDevice() {
  for (;;) {
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> g(PtrListMutex);
      if (fFreeList.Take(&p) != audio::kClientOk) return;
    }
    Block* blk = static_cast<Block*>(p);
    if (fDeviceHandle->AddBuffer(&blk->header) != audio::AudioResult::Ok) {
      // The buffer leaves circulation; it counts as returned from now on.
      std::lock_guard<std::mutex> g(PtrListMutex);
      ++fRefusedBlocks;
      return;
    }
  }
}

uint32_t TAudioLoggerRecorder::BlocksAccountedFor() {
  std::lock_guard<std::mutex> g(PtrListMutex);
  return uint32_t(fFreeList.Entries) + fReadyList.Entries + fRefusedBlocks;
}

void TAudioLoggerRecorder::ReleaseBuffers() {
  std::lock_guard<std::mutex> g(PtrListMutex);
  fFreeList.Clear();
  fReadyList.Clear();
  fBlockList.clear();
  fRefusedBlocks = 0;
  fIsMemoryOpen = false;
}

void TAudioLoggerRecorder::CloseDevice() {
  if (!fDeviceHandle) return;
  fDeviceHandle->Stop();
  fDeviceHandle->Reset();
  // Every buffer comes back through the callback; a dead device may keep
  // some, so the wait is bounded.
  const uint32_t all = uint32_t(fBlockList.size());
  sync::WaitUntil([&] { return BlocksAccountedFor() >= all; }, fCloseWaitMs, kClosePollMs);
  for (auto& blk : fBlockList) fDeviceHandle->Unprepare(&blk->header);
  sync::WaitUntil([&] { return fDeviceHandle->Close() != audio::AudioResult::StillPlaying; }, fCloseWaitMs, kClosePollMs);
  // Destroying the device ends its thread: nothing touches the buffers after it.
  fDeviceHandle.reset();
  fDeviceOpen = false;
  ReleaseBuffers();
}

bool TAudioLoggerRecorder::Enqueue(const uint8_t* data, const TClockReading& reading, bool runStart) {
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> g(fQueueMutex);
    if (fQueueCount >= fQueue.size()) return false;
    Queued& q = fQueue[(fQueueTail + fQueueCount) % fQueue.size()];
    std::memcpy(q.data.data(), data, q.data.size());
    q.reading = reading;
    q.lostBefore = fPendingLost;
    q.runStart = runStart || fPendingLost > 0;
    q.queuedAt = MonotonicNow();
    fPendingLost = 0;
    waiting = ++fQueueCount;
  }
  fQueueCv.notify_all();
  // A second of audio waiting for the owner: the disk is slow. Told once
  // until the queue has been empty again.
  if (waiting <= 1) {
    fSlowTold = false;
  } else if (!fSlowTold && waiting > kSlowBlocks) {
    fSlowTold = true;
    if (fSlowProc) fSlowProc(this, uint32_t(waiting * 1000 / kSlowBlocks));
  }
  return true;
}

void TAudioLoggerRecorder::TellLoss(const TRecorderLoss& loss) {
  ++fLossCount;
  fFramesLost += loss.Frames;
  if (fLossProc) fLossProc(this, loss);
}

TRecordClock::Stamp TAudioLoggerRecorder::StampTail() {
  const Queued& head = fQueue[fQueueTail];
  // The readings of the blocks after it: those of its run's first blocks
  // time the first block of a run (it comes just as the queue is written
  // out after a hole, when the machine is busiest and may run the device's
  // callback late); the next ones tell whether the wall clock moved.
  const bool begins = head.runStart || !fClock.Running();
  const size_t want = begins ? kRetimeBlocks : kConfirmBlocks + 1;
  std::vector<TClockReading> readings{head.reading};
  const size_t size = fQueue.size();
  for (size_t n = 1; n < fQueueCount && n < want; ++n) {
    const Queued& q = fQueue[(fQueueTail + n) % size];
    if (q.runStart) break;
    readings.push_back(q.reading);
  }
  if (begins) return fClock.BeginRun(head.lostBefore, readings);
  readings.erase(readings.begin());
  return fClock.Next(head.reading, readings);
}

void TAudioLoggerRecorder::Deliver() {
  for (;;) {
    TRecordClock::Stamp stamp;
    const FileTimeTicks before = fClock.LastStamp();
    Queued* q = nullptr;
    {
      std::unique_lock<std::mutex> lk(fQueueMutex);
      if (!NextToDeliver(lk, stamp)) return;
      q = &fQueue[fQueueTail];
    }
    TellHoleBefore(*q, stamp, before);
    int errorCode = FillHoleBefore(*q, stamp, before);
    if (errorCode == kRecOk) errorCode = HandOver(*q, stamp);
    {
      std::lock_guard<std::mutex> g(fQueueMutex);
      fQueueTail = (fQueueTail + 1) % fQueue.size();
      --fQueueCount;
    }
    if (errorCode != kRecOk) {
      int none = kRecOk;
      fLastErrorCode.compare_exchange_strong(none, errorCode);
      fDeliveryFailed = true;
      return;
    }
  }
}

bool TAudioLoggerRecorder::NextToDeliver(std::unique_lock<std::mutex>& lk, TRecordClock::Stamp& stamp) {
  fQueueCv.wait(lk, [&] { return fQueueCount > 0 || fCaptureEnded; });
  if (fQueueCount == 0) return false;
  const Queued& q = fQueue[fQueueTail];
  if (q.runStart) {
    // The run's first blocks wait until the run tells their time.
    const size_t want = std::min<size_t>(kRetimeBlocks, fQueue.size());
    const int64_t left = std::max<int64_t>(q.queuedAt + kRetimeWaitMs * kTicksPerMs - MonotonicNow(), 0);
    fQueueCv.wait_for(lk, std::chrono::milliseconds((left + kTicksPerMs - 1) / kTicksPerMs),
                      [&] { return fQueueCount >= want || fCaptureEnded; });
  } else if (fClock.Unconfirmed(q.reading)) {
    // Its wall clock departs from the stamps: the blocks after it tell
    // whether the clock was set or the reading was split.
    const size_t want = std::min<size_t>(kConfirmBlocks + 1, fQueue.size());
    const int64_t left = std::max<int64_t>(q.queuedAt + kConfirmWaitTicks - MonotonicNow(), 0);
    fQueueCv.wait_for(lk, std::chrono::milliseconds((left + kTicksPerMs - 1) / kTicksPerMs),
                      [&] { return fQueueCount >= want || fCaptureEnded; });
  }
  stamp = StampTail();
  return true;
}

void TAudioLoggerRecorder::TellHoleBefore(const Queued& q, const TRecordClock::Stamp& stamp, FileTimeTicks before) {
  // Audio lost just before the block: what the device or the full queue
  // lost, or what every callback's lateness showed. The hole ends where
  // the block's audio begins.
  const FileTimeTicks start = stamp.Time - fClock.BlockTicks();
  TRecorderLoss hole;
  if (q.lostBefore > 0) {
    hole.Frames = q.lostBefore;
  } else if (stamp.Lost > 0) {
    hole.Frames = uint64_t(stamp.Lost) * fSampleRate / uint64_t(kTicksPerSecond);
  }
  if (hole.Frames == 0) return;
  hole.To = start;
  hole.From = before != 0 && stamp.Step == 0 && before < start ? before : start - fClock.FramesTicks(hole.Frames);
  TellLoss(hole);
}

int TAudioLoggerRecorder::FillHoleBefore(const Queued& q, const TRecordClock::Stamp& stamp, FileTimeTicks before) {
  if ((q.lostBefore == 0 && stamp.Lost <= 0) || stamp.Step != 0 || before == 0) return kRecOk;
  const FileTimeTicks gap = stamp.Time - fClock.BlockTicks() - before;
  if (gap <= 0 || gap >= kFilledHoleTicks) return kRecOk;
  const uint64_t frames = uint64_t((gap * int64_t(fSampleRate) + kTicksPerSecond / 2) / kTicksPerSecond);
  const std::vector<uint8_t> silence(BufferBytes(), 0);
  int errorCode = kRecOk;
  for (uint64_t done = 0; done < frames && errorCode == kRecOk;) {
    const uint64_t n = std::min<uint64_t>(frames - done, fRecordBufferSamples);
    done += n;
    // Whole milliseconds, as every stamp.
    const FileTimeTicks end = before + fClock.FramesTicks(done);
    const FileTimeTicks at = (end + kTicksPerMs - 1) / kTicksPerMs * kTicksPerMs;
    try {
      if (fAudioLoggerRecorderDataProc)
        fAudioLoggerRecorderDataProc(this, silence.data(), uint32_t(n) * fBytesPerSample, TicksToDays(at), errorCode);
    } catch (...) {
      // Reported: a consumer that raises (a failed spool write) ends recording with an error.
      errorCode = kRecStreamWrite;
    }
  }
  return errorCode;
}

int TAudioLoggerRecorder::HandOver(Queued& q, const TRecordClock::Stamp& stamp) {
  int errorCode = kRecOk;
  try {
    if (stamp.Step != 0 && fStepProc) fStepProc(this, TRecorderClockStep{stamp.Before, stamp.Time});
    if (fAudioLoggerRecorderDataProc)
      fAudioLoggerRecorderDataProc(this, q.data.data(), BufferBytes(), TicksToDays(stamp.Time), errorCode);
  } catch (...) {
    // Reported: a consumer that raises (a failed spool write) ends recording with an error.
    errorCode = kRecStreamWrite;
  }
  return errorCode;
}

void TAudioLoggerRecorder::DeliveryEnded() {
  if (!fDelivery->Escaped()) return;
  // Reported: what escaped the owner's side (a loss handler that raised) ends recording with an error.
  int none = kRecOk;
  fLastErrorCode.compare_exchange_strong(none, kRecStreamWrite);
  fDeliveryFailed = true;
}

void TAudioLoggerRecorder::Execute() {
  ResetRun();
  try {
    fLastErrorCode = OpenDevice();
    if (fDeviceHandle && fIsMemoryOpen && fLastErrorCode == kRecOk) StartDelivery();
    CaptureBlocks();
  } catch (...) {
    // Reported: a capture that raises ends recording with an error.
    if (fLastErrorCode == kRecOk) fLastErrorCode = kRecCaptureFailed;
  }
  EndRun();
}

void TAudioLoggerRecorder::ResetRun() {
  fDeviceHandle.reset();
  fDeviceOpen = false;
  fIsMemoryOpen = false;
  fLastErrorCode = kRecOk;
  fPendingLost = 0;
  ClearLevels();
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    fFreeList.Clear();
    fReadyList.Clear();
  }
  fBlockList.clear();
}

void TAudioLoggerRecorder::StartDelivery() {
  {
    std::lock_guard<std::mutex> g(fQueueMutex);
    fCaptureEnded = false;
  }
  fDelivery->Start([this] { Deliver(); }, [this] { DeliveryEnded(); });
  HandBuffersToDevice();
}

void TAudioLoggerRecorder::CaptureBlocks() {
  Capture c(BufferBytes(), fStallTimeoutMs);
  while (!Terminated() && fLastErrorCode == kRecOk && !fDeliveryFailed && CaptureStep(c)) {
  }
}

bool TAudioLoggerRecorder::CaptureStep(Capture& c) {
  if (fDeviceFailed) {
    fLastErrorCode = kRecDeviceNotAvailable;
    return false;
  }
  const int64_t now = MonotonicNow();
  if (now - c.lastLook > kCaptureGapTicks) c.lastBuffer += now - c.lastLook;
  c.lastLook = now;
  if (!TakeReady(c)) {
    // A device that stops delivering is an error, not a silent "running".
    if (now - c.lastBuffer >= c.stallAfter) {
      fLastErrorCode = kRecDeviceNotAvailable;
      return false;
    }
    Worker().Sleep(kCapturePollMs);
    return true;
  }
  c.lastBuffer = MonotonicNow();
  // The buffer goes back to the device before anything waits.
  HandBuffersToDevice();
  QueueTaken(c);
  return true;
}

bool TAudioLoggerRecorder::TakeReady(Capture& c) {
  std::lock_guard<std::mutex> g(PtrListMutex);
  void* p = nullptr;
  if (fReadyList.Take(&p) != audio::kClientOk) return false;
  Block* blk = static_cast<Block*>(p);
  std::memcpy(c.transfer.data(), blk->data.data(), std::min(c.transfer.size(), blk->data.size()));
  c.reading = blk->reading;
  c.lostBefore = blk->framesLostBefore;
  fFreeList.Add(blk);
  return true;
}

void TAudioLoggerRecorder::QueueTaken(Capture& c) {
  // Lost frames go with the block after them, and are told when that block goes.
  fPendingLost += c.lostBefore;
  if (Enqueue(c.transfer.data(), c.reading, c.firstBlock)) {
    c.firstBlock = false;
  } else {
    fPendingLost += fRecordBufferSamples;  // the queue is full: this block is lost
  }
}

void TAudioLoggerRecorder::EndRun() {
  try {
    CloseDevice();
  } catch (...) {
    // A device that fails to close is left for the recorder's end, which destroys
    // it and its thread; the recording keeps the error code that ended it.
  }
  // The blocks recorded up to the end still reach the owner (unless the
  // owner failed): a stop loses nothing.
  {
    std::lock_guard<std::mutex> g(fQueueMutex);
    fCaptureEnded = true;
  }
  fQueueCv.notify_all();
  fDelivery->Join();
  // Audio lost after the last block that went (the recorder ends with a hole open).
  if (fPendingLost > 0 && fClock.Running()) {
    try {
      const FileTimeTicks from = fClock.LastStamp();
      TellLoss({from, from + fClock.FramesTicks(fPendingLost), fPendingLost});
    } catch (...) {
      // The owner's loss handler failed as the recorder ends: every block
      // has been handed over, and the error code stays the recording's own.
    }
  }
}

}  // namespace tw
