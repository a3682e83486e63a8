#include "service/player/AudioLogPlayer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/thread/WorkerThread.h"

namespace tw {

namespace {

constexpr int64_t kStartLead = 100000;        // 10 ms: the lookup aims this far ahead of now - delay
constexpr int64_t kLockWindow = 20000;        // 2 ms: lateness that switches a correction on
constexpr uint32_t kAdjustMinBytes = 128;     // blocks of this size or less are never corrected
constexpr uint32_t kOpenNoticeWaitMs = 1000;  // bound of the wait for the open notification
constexpr uint32_t kOpenNoticePollMs = 100;
constexpr uint32_t kBuffersBackWaitMs = 2000;  // bound of the wait for the buffers as the device closes
constexpr uint32_t kCloseWaitMs = 1000;        // bound of the close, and of its notification
constexpr uint32_t kClosePollMs = 10;
constexpr uint32_t kBufferWaitMs = 100;        // bound of a wait for a free buffer once playing
constexpr uint32_t kStartWaitMs = 10;          // ... and at the most while the start is still to come

constexpr audio::CodeText kPlayerErrorTexts[] = {
    {kPlayStreamAccess, "Unable to access the selected audio stream!"},
    {kPlayStreamOpen, "Unable to open the selected audio stream!"},
    {kPlayStreamRead, "Unable to read from the audio stream!"},
    {kPlayDeviceActivate, "Unable to activate the selected audio device!"},
    {kPlayDeviceWrite, "Unable to write to the active audio device!"},
    {kPlayDeviceMemory, "Not enough memory to activate the selected audio device!"},
    {kPlayDeviceActive, "The selected audio device is already active!"},
    {kPlayDeviceInUse, "The selected audio device is currently in use!"},
    {kPlayDeviceNotAvailable, "The selected audio device is not available!"},
    {kPlayFormatInvalid, "The audio stream format is not valid!"},
    {kPlayBuffersFull, "The playback buffers are full!"},
    {kPlayBuffersEmpty, "The playback buffers are empty!"},
    {kPlayDeviceUnknown, "The audio device reports an unknow error!"},
    {kPlayOutOfMemory, "Not enough memory to activate the selected audio device!"},
    {kPlayRateUnsupported, "The audio stream sample rate is not supported!"},
    {kPlayDeviceNotReady, "The audio device is not ready to accept any audio!"},
    {kPlayStreamEnd, "The end of the audio stream was reached!"},
    {kPlayNoStream, "There is no valid audio stream to play"},
    {kPlayDeviceStart, "Unable to activate the selected audio device!"},
    {kPlaySyncOnly, "The audio device is not able to run in synchronize mode!"},
    {kPlayUnknownFailure, "An unknow error occured while playing the audio stream!"},
};

FileTimeTicks Now() { return GetClock().NowTicks(); }

}  // namespace

void TAudioLogPlayer::ThreadPriority::Raise() {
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

void TAudioLogPlayer::ThreadPriority::Normal() {
  if (!fRaised) return;
  setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), fNormal);
  fRaised = false;
}

std::string AudioLogPlayerErrorText(int code) { return audio::TextOfCode(kPlayerErrorTexts, code); }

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

TAudioLogPlayer::TAudioLogPlayer(std::optional<audio::PcmFormat> FormatInfo, int PreferedDeviceId,
                                 int64_t TimeDelay, uint32_t TotalDataBlockSize)
    : FFormatInfo(FormatInfo),
      FDeviceId(PreferedDeviceId),
      fTimeDelay(TimeDelay),
      fTotalDataBlockSize(TotalDataBlockSize + 16),
      fBlocksReady(std::make_unique<TEvent>(true)) {
  fAudioChannels = FFormatInfo ? FFormatInfo->channels : 0;
  fBlocksReady->Set();  // created set
}

TAudioLogPlayer::~TAudioLogPlayer() {
  Terminate();
  Worker().Join();
  LeaveRegistry();
}

void TAudioLogPlayer::Start() {
  Worker().Start([this] { Execute(); }, [this] { Finish(); });
}

void TAudioLogPlayer::Terminate() {
  Worker().Terminate();
  fBlocksReady->Set();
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
  fBlocksReady->Set();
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
    if (FDeviceHandle) return kPlayDeviceActive;
  }
  if (!FFormatInfo) return kPlayNoFormat;
  std::unique_ptr<audio::OutputDevice> dev;
  audio::AudioResult r = audio::OpenOutputDevice(FDeviceId, *FFormatInfo, Callback(), &dev);
  if (r != audio::AudioResult::Ok) return audio::PlayerOpenError(r);
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    FDeviceHandle = std::move(dev);
    FDeviceHandle->Pause();
  }
  if (!sync::WaitUntil([&] { return fDeviceOpen.load(); }, kOpenNoticeWaitMs, kOpenNoticePollMs,
                 [&] { return Terminated(); }))
    return kPlayDeviceStart;
  return AllocateBuffers();
}

int TAudioLogPlayer::AllocateBuffers() {
  if (FIsMemoryOpen) return kPlayOk;
  if (!fDeviceOpen) return kPlayDeviceNotOpen;
  const audio::PcmFormat& fmt = *FFormatInfo;
  if (!audio::ClientRateTaken(fmt.sampleRate)) return kPlayRateRefused;
  const uint32_t align = fmt.BlockAlign();
  if (align == 0) return kPlayFormatInvalid;
  const uint64_t size = uint64_t(align) * (fTotalDataBlockSize / align);
  if (!audio::ClientBlockTaken(size)) return kPlayBlockSizeRefused;
  uint64_t count = uint64_t(fmt.sampleRate) * FPlayBufferSeconds * align / size + 1;
  count = std::clamp<uint64_t>(count, 4, kPlayMaxBlocks);
  int err = kPlayOk;
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    err = audio::PrepareBlocks(*FDeviceHandle, count, uint32_t(size), FBlockList);
  }
  if (err != kPlayOk) {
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
  return kPlayOk;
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
  // Every buffer comes back through the callback; a dead device may keep
  // some, so the waits are bounded.
  const uint32_t all = uint32_t(FBlockList.size());
  sync::WaitUntil([&] { return BuffersAtHome() >= all; }, kBuffersBackWaitMs, kClosePollMs);
  {
    std::lock_guard<std::mutex> g(FDriverLock);
    for (auto& blk : FBlockList) FDeviceHandle->Unprepare(&blk->header);
  }
  sync::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(FDriverLock);
        return FDeviceHandle->Close() != audio::AudioResult::StillPlaying;
      },
      kCloseWaitMs, kClosePollMs);
  sync::WaitUntil([&] { return !fDeviceOpen; }, kCloseWaitMs, kClosePollMs);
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
  if (!FReadProc) return kPlayStreamAccess;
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
    if (FFreeList.Take(&p) != audio::kClientOk) return kPlayBuffersEmpty;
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
  return kPlayOk;
}

void TAudioLogPlayer::WriteReadyBuffers() {
  std::lock_guard<std::mutex> d(FDriverLock);
  for (;;) {
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> g(PtrListMutex);
      if (FReadyList.Take(&p) != audio::kClientOk) return;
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

int64_t TAudioLogPlayer::FindClosest(int64_t target) {
  if (!fFindClosestTimeProc) return 0;
  int32_t index = kNoClosestBlock;
  uint32_t session = fCurrentSessionId;
  int64_t stamp = 0;
  try {
    fFindClosestTimeProc(this, target, index, session, stamp);
  } catch (...) {
    // A lookup that fails finds no block: the player asks again, as it
    // does while the spool has none at the target yet.
    return 0;
  }
  if (index < 0) return 0;
  fCurrentSessionId = session;
  return stamp;
}

bool TAudioLogPlayer::Synchronise(int64_t& startAt) {
  ClearPlayedStatus();
  const int64_t target = Now() + kStartLead - fTimeDelay;
  int64_t found = FindClosest(target);
  while (!Terminated() && found < target) {
    fBlocksReady->Reset();
    if (Terminated()) break;
    fBlocksReady->WaitFor(fSyncRetryMs);
    if (Terminated()) break;
    found = FindClosest(target);
  }
  if (Terminated()) return false;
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

// What the play loop keeps between its passes.
struct TAudioLogPlayer::Playing {
  int64_t startAt = 0;  // when the device starts
  bool waiting = true;  // for the start
  uint32_t all = 0;     // the device's buffers
};

void TAudioLogPlayer::PlayLoop(int64_t startAt) {
  Playing p{startAt, true, uint32_t(FBlockList.size())};
  while (PlayStep(p)) {
  }
}

bool TAudioLogPlayer::PlayStep(Playing& p) {
  if (Terminated()) return false;
  const int err = FLastErrorCode;
  if (err != kPlayOk && err != kPlayStreamEnd) return false;
  if (fDeviceFailed) {
    FLastErrorCode = kPlayDeviceNotAvailable;
    return false;
  }
  if (err == kPlayOk && FreeEntries() > 0) {
    if (!FeedDevice()) return false;
  } else if (!WaitForBuffer(p)) {
    return false;
  }
  StartOnTime(p);
  return !PlayedOut(p);
}

bool TAudioLogPlayer::FeedDevice() {
  if (!DeviceReady()) {
    // A device that is gone is an error, not a player that waits for ever.
    FLastErrorCode = kPlayDeviceNotAvailable;
    return false;
  }
  if (fLastLogData.Header.DataBytesUsed == 0) FLastErrorCode = ReadBlock();
  if (fLastLogData.Header.DataBytesUsed > 0 && FLastErrorCode == kPlayOk) {
    const int r = QueueBlock();
    if (r == kPlayOk) {
      fLastLogData.Header.DataBytesUsed = 0;
      fPendingExtraFrame = false;
    } else if (r == kPlayBuffersEmpty) {
      FLastErrorCode = kPlayOk;
    }
  } else {
    GetClock().SleepMs(1);
  }
  return true;
}

bool TAudioLogPlayer::WaitForBuffer(const Playing& p) {
  fBlocksReady->Reset();
  if (Terminated()) return false;
  uint32_t ms = kBufferWaitMs;
  if (p.waiting) {
    const int64_t left = p.startAt - Now();
    ms = left <= 0 ? 0 : uint32_t(std::min<int64_t>(kStartWaitMs, left / kTicksPerMs));
  }
  if (ms > 0) fBlocksReady->WaitFor(ms);
  return true;
}

void TAudioLogPlayer::StartOnTime(Playing& p) {
  const int err = FLastErrorCode;
  if (!p.waiting || (err != kPlayOk && err != kPlayStreamEnd)) return;
  const int64_t left = p.startAt - Now();
  if (left <= 0) {
    p.waiting = false;
    PlayStart();
  } else {
    // A millisecond at a time; the last part of one is waited out by
    // looking at the clock, so that the start is not a sleep's overshoot late.
    GetClock().SleepMs(left >= kTicksPerMs ? 1 : 0);
  }
}

bool TAudioLogPlayer::PlayedOut(const Playing& p) {
  if (FLastErrorCode != kPlayStreamEnd) return false;
  if (FreeEntries() >= p.all) {
    FLastErrorCode = kPlayOk;
    return true;  // all queued audio has been played: synchronise again
  }
  GetClock().SleepMs(1);
  return false;
}

void TAudioLogPlayer::Execute() {
  {
    std::lock_guard<std::mutex> g(PtrListMutex);
    FFreeList.Clear();
    FReadyList.Clear();
  }
  FLastErrorCode = OpenDevice();
  if (FLastErrorCode == kPlayOk && DeviceReady()) {
    fPriority.Raise();
  } else {
    fPriority.Normal();
    CloseDevice();
  }
  while (!Terminated() && FLastErrorCode == kPlayOk) {
    int64_t startAt = 0;
    if (!Synchronise(startAt)) break;
    PlayLoop(startAt);
  }
}

void TAudioLogPlayer::Finish() {
  fPriority.Normal();
  try {
    CloseDevice();
  } catch (...) {
    // A device that fails to close is left for the player's end, which destroys
    // it and its thread; the player keeps the error code that ended it.
  }
  // Reported: what escaped the thread ends the player with its own code.
  // The owner reads LastErrorCode in OnPlayerDone: set it before.
  if (Worker().Escaped()) FLastErrorCode = kPlayUnknownFailure;
  if (fAudioLoggerPlayerDoneProc) fAudioLoggerPlayerDoneProc(this);
}

}  // namespace tw
