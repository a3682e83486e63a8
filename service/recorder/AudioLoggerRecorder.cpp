#include "service/recorder/AudioLoggerRecorder.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

std::string AudioLoggerRecorderErrorText(int code) {
  switch (code) {
    case -1: return "Unable to access the selected audio stream!";
    case -2: return "Unable to open the selected audio stream!";
    case -3: return "Unable to write to the audio stream!";
    case -4: return "Unable to activate the selected audio device!";
    case -5: return "Unable to write to the active audio device!";
    case -6: return "Not enough memory to activate the selected audio device!";
    case -7: return "The selected audio device is already active!";
    case -8: return "The selected audio device is currently in use!";
    case -9: return "The selected audio device is not available!";
    case -10: return "The audio stream format is not valid!";
    case -11: return "The record buffers are full!";
    case -12: return "The record buffers are empty!";
    case -13: return "The audio device reports an unknow error!";
    case -14: return "Not enough memory to activate the selected audio device!";
    case -15: return "The audio stream sample rate is not supported!";
    case -16: return "The audio device is not ready to accept any audio!";
    case -17: return "The end of the audio stream was reached!";
    case -18: return "There is no valid audio stream to record to!";
    case -19: return "Unable to activate the selected audio device!";
    default: return "";
  }
}

TAudioLoggerRecorder::TAudioLoggerRecorder(int PreferedDeviceId, uint32_t SampleChannels, uint32_t SampleRate,
                                           uint32_t SampleDataByteSize, uint32_t RecordBufferSamples)
    : fSampleRate(SampleRate),
      fBytesPerSample(SampleDataByteSize),
      fChannelsPerSample(SampleChannels),
      fDeviceId(PreferedDeviceId),
      fRecordBufferSamples(RecordBufferSamples),
      fClock(SampleRate, RecordBufferSamples) {}

TAudioLoggerRecorder::~TAudioLoggerRecorder() {
  Terminate();
  if (fThread.joinable()) fThread.join();
  LeaveRegistry();
}

void TAudioLoggerRecorder::RecordStart() {
  if (fStarted.exchange(true)) return;
  fThread = std::thread([this] { Execute(); });
}

void TAudioLoggerRecorder::Terminate() { fTerminated = true; }

bool TAudioLoggerRecorder::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(fDoneMutex);
  return fDoneCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return fFinished.load(); });
}

void TAudioLoggerRecorder::GetAudioLevel(int& aLeftLevel, int& aRightLevel) { TakeLevels(aLeftLevel, aRightLevel); }

void TAudioLoggerRecorder::DeviceNotify(audio::DeviceEvent, audio::ClientBlock* block) {
  if (!block) return;
  Block* blk = static_cast<Block*>(block);
  blk->reading = ReadClocks();
  blk->framesLostBefore = blk->header.framesLost;
  const uint32_t bytes = std::min(blk->header.bytesRecorded, uint32_t(blk->data.size())) & ~1u;
  AddPeaks(blk->data.data(), bytes, fChannelsPerSample == 1);

  std::lock_guard<std::mutex> g(PtrListMutex);
  if (fReadyList.Add(blk) != 0) ++fRefusedBlocks;  // cannot happen with 15 slots; never wait for it
}

int TAudioLoggerRecorder::OpenDevice() {
  if (fDeviceHandle) return -7;
  audio::PcmFormat fmt;
  fmt.sampleRate = fSampleRate;
  fmt.channels = uint16_t(std::min<uint32_t>(fChannelsPerSample, 0xFFFF));
  fmt.bitsPerSample = 16;
  std::unique_ptr<audio::InputDevice> dev;
  audio::AudioResult r = audio::OpenInputDevice(fDeviceId, fmt, Callback(), &dev);
  if (r != audio::AudioResult::Ok) return audio::RecorderOpenError(r);
  fDeviceHandle = std::move(dev);
  if (!WaitUntil([&] { return fDeviceOpen.load(); }, fCloseWaitMs)) return -19;
  if (fIsMemoryOpen) return 0;
  int rc = AllocateBuffers();
  if (rc == 0 && fDeviceHandle->Start() != audio::AudioResult::Ok) rc = -19;
  return rc;
}

int TAudioLoggerRecorder::AllocateBuffers() {
  if (fIsMemoryOpen) return 0;
  if (!fDeviceOpen) return -16;
  if (fSampleRate < 7200 || fSampleRate > 48000) return -16;
  uint64_t size = uint64_t(fBytesPerSample) * fRecordBufferSamples;
  if (size < 512 || size > 32768) return -15;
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
  return 0;
}

void TAudioLoggerRecorder::HandBuffersToDevice() {
  for (;;) {
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> g(PtrListMutex);
      if (fFreeList.Take(&p) != 0) return;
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

bool TAudioLoggerRecorder::WaitUntil(const std::function<bool()>& done, uint32_t boundMs) {
  auto until = Steady::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    if (done()) return true;
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
  WaitUntil([&] { return BlocksAccountedFor() >= all; }, fCloseWaitMs);
  for (auto& blk : fBlockList) fDeviceHandle->Unprepare(&blk->header);
  WaitUntil([&] { return fDeviceHandle->Close() != audio::AudioResult::StillPlaying; }, fCloseWaitMs);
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
    q.queuedAt = Steady::now();
    fPendingLost = 0;
    waiting = ++fQueueCount;
  }
  fQueueCv.notify_all();
  // A second of audio waiting for the owner: the disk is slow. Told once
  // until the queue has been empty again.
  if (waiting <= 1) {
    fSlowTold = false;
  } else if (!fSlowTold && waiting > 60) {
    fSlowTold = true;
    if (fSlowProc) fSlowProc(this, uint32_t(waiting * 1000 / 60));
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
  if (!head.runStart && fClock.Running()) return fClock.Next(head.reading);
  // The first block of a run comes just as the queue is written out after a
  // hole, when the machine is busiest and may run the device's callback
  // late; the callbacks of the blocks after it tell how late.
  std::vector<TClockReading> readings{head.reading};
  const size_t size = fQueue.size();
  for (size_t n = 1; n < fQueueCount && n < kRetimeBlocks; ++n) {
    const Queued& q = fQueue[(fQueueTail + n) % size];
    if (q.runStart) break;
    readings.push_back(q.reading);
  }
  return fClock.BeginRun(head.lostBefore, readings);
}

void TAudioLoggerRecorder::Deliver() {
  const uint32_t bytes = fBytesPerSample * fRecordBufferSamples;
  for (;;) {
    Queued* q = nullptr;
    TRecordClock::Stamp stamp;
    const FileTimeTicks before = fClock.LastStamp();
    {
      std::unique_lock<std::mutex> lk(fQueueMutex);
      fQueueCv.wait(lk, [&] { return fQueueCount > 0 || fCaptureEnded; });
      if (fQueueCount == 0) return;
      q = &fQueue[fQueueTail];
      if (q->runStart) {
        // The run's first blocks wait until the run tells their time.
        const size_t want = std::min<size_t>(kRetimeBlocks, fQueue.size());
        fQueueCv.wait_until(lk, q->queuedAt + std::chrono::milliseconds(kRetimeWaitMs),
                            [&] { return fQueueCount >= want || fCaptureEnded; });
      }
      stamp = StampTail();
    }
    // Audio lost just before the block: what the device or the full queue
    // lost, or what every callback's lateness showed. The hole ends where
    // the block's audio begins.
    const FileTimeTicks start = stamp.Time - fClock.BlockTicks();
    TRecorderLoss hole;
    if (q->lostBefore > 0) {
      hole.Frames = q->lostBefore;
    } else if (stamp.Lost > 0) {
      hole.Frames = uint64_t(stamp.Lost) * fSampleRate / uint64_t(kTicksPerSecond);
    }
    if (hole.Frames > 0) {
      hole.To = start;
      hole.From = before != 0 && stamp.Step == 0 && before < start ? before : start - fClock.FramesTicks(hole.Frames);
      TellLoss(hole);
    }
    int errorCode = 0;
    try {
      if (stamp.Step != 0 && fStepProc) fStepProc(this, TRecorderClockStep{stamp.Before, stamp.Time});
      if (fAudioLoggerRecorderDataProc)
        fAudioLoggerRecorderDataProc(this, q->data.data(), bytes, TicksToDays(stamp.Time), errorCode);
    } catch (...) {
      // A consumer that raises (a failed spool write) ends recording with an error.
      errorCode = -3;
    }
    {
      std::lock_guard<std::mutex> g(fQueueMutex);
      fQueueTail = (fQueueTail + 1) % fQueue.size();
      --fQueueCount;
    }
    if (errorCode != 0) {
      int none = 0;
      fLastErrorCode.compare_exchange_strong(none, errorCode);
      fDeliveryFailed = true;
      return;
    }
  }
}

void TAudioLoggerRecorder::Execute() {
  fDeviceHandle.reset();
  fDeviceOpen = false;
  fIsMemoryOpen = false;
  fLastErrorCode = 0;
  fPendingLost = 0;
  ClearLevels();
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    fFreeList.Clear();
    fReadyList.Clear();
  }
  fBlockList.clear();
  std::thread delivery;
  try {
    fLastErrorCode = OpenDevice();
    const uint32_t bytes = fBytesPerSample * fRecordBufferSamples;
    if (fDeviceHandle && fIsMemoryOpen && fLastErrorCode == 0) {
      {
        std::lock_guard<std::mutex> g(fQueueMutex);
        fCaptureEnded = false;
      }
      delivery = std::thread([this] { Deliver(); });
      HandBuffersToDevice();
    }
    std::vector<uint8_t> transfer(bytes, 0);
    auto lastBuffer = Steady::now(), lastLook = lastBuffer;
    const auto stallAfter = std::chrono::milliseconds(fStallTimeoutMs);
    bool firstBlock = true;
    while (!fTerminated && fLastErrorCode == 0 && !fDeliveryFailed) {
      if (fDeviceFailed) {
        fLastErrorCode = -9;
        break;
      }
      // Time this thread did not run (the process was stopped, the machine
      // starved it) is not time the device kept its buffers.
      const auto now = Steady::now();
      if (now - lastLook > std::chrono::milliseconds(500)) lastBuffer += now - lastLook;
      lastLook = now;
      Block* blk = nullptr;
      TClockReading reading;
      uint32_t lostBefore = 0;
      {
        std::lock_guard<std::mutex> g(PtrListMutex);
        void* p = nullptr;
        if (fReadyList.Take(&p) == 0) {
          blk = static_cast<Block*>(p);
          std::memcpy(transfer.data(), blk->data.data(), std::min<size_t>(bytes, blk->data.size()));
          reading = blk->reading;
          lostBefore = blk->framesLostBefore;
          fFreeList.Add(blk);
        }
      }
      if (!blk) {
        // A device that stops delivering is an error, not a silent "running".
        if (now - lastBuffer >= stallAfter) {
          fLastErrorCode = -9;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      lastBuffer = Steady::now();
      // The buffer goes back to the device before anything waits.
      HandBuffersToDevice();
      // Lost frames go with the block after them, and are told when that block goes.
      fPendingLost += lostBefore;
      if (Enqueue(transfer.data(), reading, firstBlock)) {
        firstBlock = false;
      } else {
        fPendingLost += fRecordBufferSamples;  // the queue is full: this block is lost
      }
    }
  } catch (...) {
    if (fLastErrorCode == 0) fLastErrorCode = -3;
  }
  try {
    CloseDevice();
  } catch (...) {
  }
  // The blocks recorded up to the end still reach the owner (unless the
  // owner failed): a stop loses nothing.
  {
    std::lock_guard<std::mutex> g(fQueueMutex);
    fCaptureEnded = true;
  }
  fQueueCv.notify_all();
  if (delivery.joinable()) delivery.join();
  // Audio lost after the last block that went (the recorder ends with a hole open).
  if (fPendingLost > 0 && fClock.Running()) {
    try {
      const FileTimeTicks from = fClock.LastStamp();
      TellLoss({from, from + fClock.FramesTicks(fPendingLost), fPendingLost});
    } catch (...) {
    }
  }
  try {
    if (fAudioLoggerRecorderDoneProc) fAudioLoggerRecorderDoneProc(this);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lk(fDoneMutex);
    fFinished = true;
  }
  fDoneCv.notify_all();
}

}  // namespace tw
