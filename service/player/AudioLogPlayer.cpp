#include "service/player/AudioLogPlayer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tw {

namespace {

constexpr int64_t kStartLead = 100000;        // 10 ms: the lookup aims this far ahead of now - delay
constexpr int64_t kLockWindow = 20000;        // 2 ms: lateness that switches a correction on
constexpr uint32_t kAdjustMinBytes = 128;     // blocks of this size or less are never corrected
constexpr uint32_t kOpenNoticeWaitMs = 1000;  // bound of the wait for the open notification

FileTimeTicks Now() { return GetClock().NowTicks(); }

// One step above normal for the calling thread where the system allows it.
class ThreadPriority {
 public:
  void Raise() {
    if (fRaised) return;
    errno = 0;
    const id_t tid = id_t(syscall(SYS_gettid));
    int cur = getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    if (setpriority(PRIO_PROCESS, tid, cur - 1) == 0) {
      fRaised = true;
      fNormal = cur;
    }
  }
  void Normal() {
    if (!fRaised) return;
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), fNormal);
    fRaised = false;
  }

 private:
  bool fRaised = false;
  int fNormal = 0;
};

}  // namespace

std::string AudioLogPlayerErrorText(int code) {
  switch (code) {
    case -1: return "Unable to access the selected audio stream!";
    case -2: return "Unable to open the selected audio stream!";
    case -3: return "Unable to read from the audio stream!";
    case -4: return "Unable to activate the selected audio device!";
    case -5: return "Unable to write to the active audio device!";
    case -6: return "Not enough memory to activate the selected audio device!";
    case -7: return "The selected audio device is already active!";
    case -8: return "The selected audio device is currently in use!";
    case -9: return "The selected audio device is not available!";
    case -10: return "The audio stream format is not valid!";
    case -11: return "The playback buffers are full!";
    case -12: return "The playback buffers are empty!";
    case -13: return "The audio device reports an unknow error!";
    case -14: return "Not enough memory to activate the selected audio device!";
    case -15: return "The audio stream sample rate is not supported!";
    case -16: return "The audio device is not ready to accept any audio!";
    case -17: return "The end of the audio stream was reached!";
    case -18: return "There is no valid audio stream to play";
    case -19: return "Unable to activate the selected audio device!";
    case -20: return "The audio device is not able to run in synchronize mode!";
    case -21: return "An unknow error occured while playing the audio stream!";
    default: return "";
  }
}

TAudioLogPlayerTimeAdustMode NextTimeAdustMode(TAudioLogPlayerTimeAdustMode current, int64_t late) {
  switch (current) {
    case tam_Forward: return late < 0 ? tam_Forward : tam_None;
    case tam_Backwards: return late > 0 ? tam_Backwards : tam_None;
    default:
      if (late > kLockWindow) return tam_Backwards;
      if (late < -kLockWindow) return tam_Forward;
      return tam_None;
  }
}

void TAudioLogPlayer::Event::Set() {
  {
    std::lock_guard<std::mutex> g(m);
    set = true;
  }
  cv.notify_all();
}

void TAudioLogPlayer::Event::Reset() {
  std::lock_guard<std::mutex> g(m);
  set = false;
}

void TAudioLogPlayer::Event::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> lk(m);
  cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return set; });
}

TAudioLogPlayer::TAudioLogPlayer(std::optional<audio::PcmFormat> FormatInfo, int PreferedDeviceId,
                                 int64_t TimeDelay, uint32_t TotalDataBlockSize)
    : FFormatInfo(FormatInfo),
      FDeviceId(PreferedDeviceId),
      fTimeDelay(TimeDelay),
      fTotalDataBlockSize(TotalDataBlockSize + 16) {
  fAudioChannels = FFormatInfo ? FFormatInfo->channels : 0;
}

TAudioLogPlayer::~TAudioLogPlayer() {
  Terminate();
  if (fThread.joinable()) fThread.join();
  LeaveRegistry();
}

void TAudioLogPlayer::Start() {
  if (fStarted.exchange(true)) return;
  fThread = std::thread([this] { Execute(); });
}

void TAudioLogPlayer::Terminate() {
  fTerminated = true;
  BlocksReadyEvent.Set();
}

bool TAudioLogPlayer::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(fDoneMutex);
  return fDoneCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return fFinished.load(); });
}

void TAudioLogPlayer::PlayStart() {
  std::lock_guard<std::mutex> g(FDriverLock);
  if (FDeviceHandle && FIsMemoryOpen) FDeviceHandle->Restart();
}

void TAudioLogPlayer::PlayPause() {
  std::lock_guard<std::mutex> g(FDriverLock);
  if (FDeviceHandle && FIsMemoryOpen) FDeviceHandle->Pause();
}

void TAudioLogPlayer::GetTimeStatus(int64_t& LastPlayedTimeStamp, int64_t& PlayerTimeDelta, uint32_t& BlockGpiData,
                                    TAudioLogPlayerTimeAdustMode& TimeAdustMode) {
  {
    std::lock_guard<std::mutex> g(fTimeLock);
    LastPlayedTimeStamp = fLastPlayedBlockTimeStamp;
    PlayerTimeDelta = fLastPlayedBlockTimeDelta;
    BlockGpiData = fLastPlayedBlockGpiData;
  }
  TimeAdustMode = fTimeAdustMode.load();
}

void TAudioLogPlayer::GetAudioLevel(uint32_t& aLeftLevel, uint32_t& aRightLevel) {
  int l = 0, r = 0;
  TakeLevels(l, r);
  aLeftLevel = uint32_t(l);
  aRightLevel = uint32_t(r);
}

void TAudioLogPlayer::DeviceNotify(audio::DeviceEvent ev, audio::ClientBlock* block) {
  if (ev == audio::DeviceEvent::Open) return;
  if (block) {
    Block* blk = static_cast<Block*>(block);
    {
      std::lock_guard<std::mutex> g(fTimeLock);
      fLastPlayedBlockTimeStamp = blk->timeStamp;
      fLastPlayedBlockGpiData = blk->gpiData;
      fLastPlayedBlockActualTime = Now();
      fLastPlayedBlockTimeDelta = fLastPlayedBlockActualTime - blk->timeStamp;
    }
    const uint32_t bytes = std::min<uint32_t>(blk->header.length, uint32_t(blk->data.size())) & ~1u;
    if (bytes > 0) AddPeaks(blk->data.data(), bytes, fAudioChannels == 1);
    std::lock_guard<std::mutex> g(PtrListMutex);
    FFreeList.Add(blk);
  }
  // The player's thread looks again: a buffer is free, or the device closed or failed.
  BlocksReadyEvent.Set();
}

bool TAudioLogPlayer::DeviceReady() {
  std::lock_guard<std::mutex> g(FDriverLock);
  return FDeviceHandle && fDeviceOpen && FIsMemoryOpen;
}

uint32_t TAudioLogPlayer::FreeEntries() {
  std::lock_guard<std::mutex> g(PtrListMutex);
  return FFreeList.Entries;
}

uint32_t TAudioLogPlayer::BuffersAtHome() {
  std::lock_guard<std::mutex> g(PtrListMutex);
  return uint32_t(FFreeList.Entries) + FReadyList.Entries;
}

int TAudioLogPlayer::OpenDevice() {
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    if (FDeviceHandle) return -7;
  }
  if (!FFormatInfo) return -6;
  std::unique_ptr<audio::OutputDevice> dev;
  audio::AudioResult r = audio::OpenOutputDevice(FDeviceId, *FFormatInfo, Callback(), &dev);
  if (r != audio::AudioResult::Ok) return audio::PlayerOpenError(r);
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    FDeviceHandle = std::move(dev);
    FDeviceHandle->Pause();
  }
  for (uint32_t waited = 0; !fDeviceOpen; waited += 100) {
    if (waited >= kOpenNoticeWaitMs || fTerminated) return -19;
    GetClock().SleepMs(100);
  }
  return AllocateBuffers();
}

int TAudioLogPlayer::AllocateBuffers() {
  if (FIsMemoryOpen) return 0;
  if (!fDeviceOpen) return -15;
  const audio::PcmFormat& fmt = *FFormatInfo;
  if (fmt.sampleRate < 7200 || fmt.sampleRate > 48000) return -16;
  const uint32_t align = fmt.BlockAlign();
  if (align == 0) return -10;
  const uint64_t size = uint64_t(align) * (fTotalDataBlockSize / align);
  if (size < 512 || size > 32768) return -15;
  uint64_t count = uint64_t(fmt.sampleRate) * FPlayBufferSeconds * align / size + 1;
  count = std::clamp<uint64_t>(count, 4, kPlayMaxBlocks);
  int err = 0;
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    err = audio::PrepareBlocks(*FDeviceHandle, count, uint32_t(size), FBlockList);
  }
  if (err != 0) {
    ReleaseBuffers();
    return err;
  }
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    FFreeList.Clear();
    FReadyList.Clear();
    for (auto& blk : FBlockList) FFreeList.Add(blk.get());
  }
  fBufferCount = uint32_t(FBlockList.size());
  fBufferBytes = uint32_t(size);
  FIsMemoryOpen = true;
  return 0;
}

void TAudioLogPlayer::ReleaseBuffers() {
  std::lock_guard<std::mutex> g(PtrListMutex);
  FFreeList.Clear();
  FReadyList.Clear();
  FBlockList.clear();
  FIsMemoryOpen = false;
}

void TAudioLogPlayer::CloseDevice() {
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    if (!FDeviceHandle) return;
    FDeviceHandle->Pause();
    FDeviceHandle->Reset();
  }
  const uint32_t all = uint32_t(FBlockList.size());
  for (int i = 0; i < 200 && BuffersAtHome() < all; ++i) GetClock().SleepMs(10);
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    for (auto& blk : FBlockList) FDeviceHandle->Unprepare(&blk->header);
  }
  for (int i = 0; i < 100; ++i) {
    audio::AudioResult r;
    {
      std::lock_guard<std::mutex> g(FDriverLock);
      r = FDeviceHandle->Close();
    }
    if (r != audio::AudioResult::StillPlaying) break;
    GetClock().SleepMs(10);
  }
  for (int i = 0; i < 100 && fDeviceOpen; ++i) GetClock().SleepMs(10);
  // Destroying the device ends its thread; only then is the buffer memory
  // freed, so a device that kept buffers never writes into freed memory.
  std::unique_ptr<audio::OutputDevice> dev;
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    dev = std::move(FDeviceHandle);
  }
  dev.reset();
  fDeviceOpen = false;
  ReleaseBuffers();
}

void TAudioLogPlayer::ClearPlayedStatus() {
  {
    std::lock_guard<std::mutex> g(fTimeLock);
    fLastPlayedBlockTimeStamp = 0;
    fLastPlayedBlockGpiData = 0;
    fLastPlayedBlockActualTime = 0;
    fLastPlayedBlockTimeDelta = 0;
  }
  ClearLevels();
}

int TAudioLogPlayer::ReadBlock() {
  if (!FReadProc) return -1;
  bool lastBlock = false;
  int resultCode = FLastErrorCode;
  fLastLogData.Header.DataBytesUsed = 0;
  FReadProc(this, &fLastLogData, fCurrentSessionId, lastBlock, resultCode);
  uint32_t& used = fLastLogData.Header.DataBytesUsed;
  used = std::min<uint32_t>(used, uint32_t(fLastLogData.Data.size()));
  fPendingExtraFrame = false;
  if (used > 0) {
    TAudioLogPlayerTimeAdustMode mode = tam_None;
    {
      std::lock_guard<std::mutex> g(fTimeLock);
      if (fLastPlayedBlockTimeStamp != 0) {
        int64_t late = fLastPlayedBlockActualTime - fLastPlayedBlockTimeStamp - fTimeDelay;
        mode = NextTimeAdustMode(fTimeAdustMode.load(), late);
      }
    }
    fTimeAdustMode = mode;
    const uint32_t align = FFormatInfo->BlockAlign();
    if (used > kAdjustMinBytes) {
      if (mode == tam_Forward) fPendingExtraFrame = true;
      else if (mode == tam_Backwards) used -= align;
    }
  }
  return resultCode;
}

int TAudioLogPlayer::QueueBlock() {
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    if (FFreeList.Take(&p) != 0) return -12;
  }
  Block* blk = static_cast<Block*>(p);
  const uint32_t align = FFormatInfo->BlockAlign();
  uint32_t n = std::min<uint32_t>(fLastLogData.Header.DataBytesUsed, uint32_t(blk->data.size()));
  std::memcpy(blk->data.data(), fLastLogData.Data.data(), n);
  if (fPendingExtraFrame && n >= align && n + align <= blk->data.size()) {
    std::memcpy(blk->data.data() + n, blk->data.data() + n - align, align);
    n += align;
  }
  blk->header.length = n;
  blk->timeStamp = fLastLogData.Header.TimeStamp;
  blk->gpiData = fLastLogData.Header.GpiData;
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    FReadyList.Add(blk);
  }
  WriteReadyBuffers();
  return 0;
}

void TAudioLogPlayer::WriteReadyBuffers() {
  std::lock_guard<std::mutex> d(FDriverLock);
  for (;;) {
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> g(PtrListMutex);
      if (FReadyList.Take(&p) != 0) return;
    }
    Block* blk = static_cast<Block*>(p);
    if (!FDeviceHandle || FDeviceHandle->Write(&blk->header) != audio::AudioResult::Ok) {
      // Written again with the next block, in the same order.
      std::lock_guard<std::mutex> g(PtrListMutex);
      FReadyList.AddFirst(blk);
      return;
    }
  }
}

bool TAudioLogPlayer::Synchronise(int64_t& startAt) {
  ClearPlayedStatus();
  const int64_t target = Now() + kStartLead - fTimeDelay;
  auto find = [&]() -> int64_t {
    if (!fFindClosestTimeProc) return 0;
    int32_t index = -1;
    uint32_t session = fCurrentSessionId;
    int64_t stamp = 0;
    try {
      fFindClosestTimeProc(this, target, index, session, stamp);
    } catch (...) {
      return 0;
    }
    if (index < 0) return 0;
    fCurrentSessionId = session;
    return stamp;
  };
  int64_t found = find();
  while (!fTerminated && found < target) {
    BlocksReadyEvent.Reset();
    if (fTerminated) break;
    BlocksReadyEvent.WaitFor(fSyncRetryMs);
    if (fTerminated) break;
    found = find();
  }
  if (fTerminated) return false;
  fFoundTimeStamp = found;
  startAt = found + fTimeDelay;
  // The reader now stands at the found block and goes on with the one after
  // it. A block still pending from the previous session lies at or before
  // that position: queued first, it would put all that follows one block late.
  if (fLastLogData.Header.DataBytesUsed > 0 && fLastLogData.Header.TimeStamp <= found) {
    fLastLogData.Header.DataBytesUsed = 0;
    fPendingExtraFrame = false;
  }
  PlayPause();
  ++fSyncCount;
  return true;
}

void TAudioLogPlayer::PlayLoop(int64_t startAt) {
  bool waiting = true;
  const uint32_t all = uint32_t(FBlockList.size());
  auto sleepUntilStart = [&](int64_t left) {
    if (left >= kTicksPerMs) GetClock().SleepMs(1);
    else std::this_thread::sleep_for(std::chrono::microseconds(left / 10));
  };
  for (;;) {
    if (fTerminated) return;
    int err = FLastErrorCode;
    if (err != 0 && err != -17) return;
    if (fDeviceFailed) {
      FLastErrorCode = -9;
      return;
    }
    if (err == 0 && FreeEntries() > 0) {
      if (!DeviceReady()) {
        // A device that is gone is an error, not a player that waits for ever.
        FLastErrorCode = -9;
        return;
      }
      if (fLastLogData.Header.DataBytesUsed == 0) FLastErrorCode = ReadBlock();
      if (fLastLogData.Header.DataBytesUsed > 0 && FLastErrorCode == 0) {
        int r = QueueBlock();
        if (r == 0) {
          fLastLogData.Header.DataBytesUsed = 0;
          fPendingExtraFrame = false;
        } else if (r == -12) {
          FLastErrorCode = 0;
        }
      } else {
        GetClock().SleepMs(1);
      }
    } else {
      BlocksReadyEvent.Reset();
      if (fTerminated) return;
      uint32_t ms = 100;
      if (waiting) {
        int64_t left = startAt - Now();
        ms = left <= 0 ? 0 : uint32_t(std::min<int64_t>(10, left / kTicksPerMs));
      }
      if (ms > 0) BlocksReadyEvent.WaitFor(ms);
    }
    err = FLastErrorCode;
    if (waiting && (err == 0 || err == -17)) {
      int64_t left = startAt - Now();
      if (left <= 0) {
        waiting = false;
        PlayStart();
      } else {
        sleepUntilStart(left);
      }
    }
    if (FLastErrorCode == -17) {
      if (FreeEntries() >= all) {
        FLastErrorCode = 0;
        return;  // all queued audio has been played: synchronise again
      }
      GetClock().SleepMs(1);
    }
  }
}

void TAudioLogPlayer::Execute() {
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    FFreeList.Clear();
    FReadyList.Clear();
  }
  ThreadPriority priority;
  bool escaped = false;
  try {
    FLastErrorCode = OpenDevice();
    if (FLastErrorCode == 0 && DeviceReady()) {
      priority.Raise();
    } else {
      priority.Normal();
      CloseDevice();
    }
    while (!fTerminated && FLastErrorCode == 0) {
      int64_t startAt = 0;
      if (!Synchronise(startAt)) break;
      PlayLoop(startAt);
    }
  } catch (...) {
    escaped = true;
  }
  priority.Normal();
  try {
    CloseDevice();
  } catch (...) {
  }
  // The owner reads LastErrorCode in OnPlayerDone: set it before.
  if (escaped) FLastErrorCode = -21;
  try {
    if (fAudioLoggerPlayerDoneProc) fAudioLoggerPlayerDoneProc(this);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lk(fDoneMutex);
    fFinished = true;
  }
  fDoneCv.notify_all();
}

}  // namespace tw
