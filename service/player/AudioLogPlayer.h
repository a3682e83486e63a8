#pragma once
// The delayed player: plays a channel group's spool audio on a sound output a
// fixed delay behind real time.
//
// It asks its owner for the spool block recorded "delay" ago, starts the
// device when the clock reaches that block's time stamp plus the delay, and
// keeps the play-out locked to time stamp + delay by lengthening or shortening
// blocks by one sample frame. The spool is read through two callbacks of the
// owner (find and read); a session change in the spool makes it play out what
// is queued and synchronise again. It ends with an error code of its own table
// (the kPlay… names below, their texts in AudioLogPlayerErrorText) and tells
// its owner through OnPlayerDone.
//
// Threads: the player's own thread, the device's notification thread and the
// owner's threads (GetTimeStatus, GetAudioLevel, Terminate). The owner owns the
// object: the destructor terminates the thread and joins it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/ClientCodes.h"
#include "platform/audio/DeviceClient.h"
#include "platform/time/Clock.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

class TAudioLogPlayer;
class TEvent;

enum TAudioLogPlayerTimeAdustMode : uint8_t {
  tam_None = 0,
  tam_Forward = 1,    // the audio comes out early: blocks are lengthened by one frame
  tam_Backwards = 2,  // the audio comes out late: blocks are shortened by one frame
};

// Sender, RequestedStartTime (100-ns UTC), var ClosestBlockIndex
// (kNoClosestBlock: no block), var ClosestSessioId, var ClosestStartTime (0:
// the spool holds no block).
constexpr int32_t kNoClosestBlock = -1;
using TAudioLogPlayerFindClosestTime =
    std::function<void(TAudioLogPlayer* Sender, int64_t RequestedStartTime, int32_t& ClosestBlockIndex,
                       uint32_t& ClosestSessioId, int64_t& ClosestStartTime)>;
// Sender, LogData (filled with the next block; DataBytesUsed 0 when there is
// none yet), CurrentSessionId, var LastBlock, var ResultCode (preset to the
// player's error code; kPlayOk, kPlayStreamEnd for a block of another
// session, kPlayStreamRead for a failed read).
using TAudioLogPlayerReadLogProc = std::function<void(TAudioLogPlayer* Sender, PAudioLogFifoDataBlock LogData,
                                                      uint32_t CurrentSessionId, bool& LastBlock, int& ResultCode)>;
using TAudioLoggerPlayerDoneProc = std::function<void(TAudioLogPlayer* Sender)>;

// The player's error codes (LastErrorCode, and the ResultCode its owner's read sets).
constexpr int kPlayOk = 0;
constexpr int kPlayStreamAccess = -1;  // the owner gives no read handler
constexpr int kPlayStreamOpen = -2;
constexpr int kPlayStreamRead = -3;  // the owner's read failed
constexpr int kPlayDeviceActivate = -4;
constexpr int kPlayDeviceWrite = -5;
constexpr int kPlayDeviceMemory = audio::kClientNoMemory;       // -6: buffers cannot be prepared
constexpr int kPlayDeviceActive = audio::kClientAlreadyActive;  // -7
constexpr int kPlayDeviceInUse = audio::kClientDeviceInUse;     // -8
constexpr int kPlayDeviceNotAvailable = audio::kClientNotAvailable;  // -9: none, gone or failed
constexpr int kPlayFormatInvalid = audio::kClientBadFormat;  // -10
constexpr int kPlayBuffersFull = audio::kClientFifoFull;     // -11
constexpr int kPlayBuffersEmpty = audio::kClientFifoEmpty;   // -12: no buffer is free now
constexpr int kPlayDeviceUnknown = -13;
constexpr int kPlayOutOfMemory = -14;
constexpr int kPlayRateUnsupported = -15;
constexpr int kPlayDeviceNotReady = -16;
constexpr int kPlayStreamEnd = -17;  // a block of another session: play out, then synchronise again
constexpr int kPlayNoStream = -18;
constexpr int kPlayDeviceStart = audio::kClientActivateFailed;  // -19: the device does not open
constexpr int kPlaySyncOnly = audio::kClientSyncOnly;            // -20
constexpr int kPlayUnknownFailure = -21;  // a failure escaped the player's thread
// Values that carry a second meaning, under names of their own.
constexpr int kPlayNoFormat = kPlayDeviceMemory;            // -6: no playback format was given
constexpr int kPlayDeviceNotOpen = kPlayRateUnsupported;    // -15: the device has not told that it is open
constexpr int kPlayBlockSizeRefused = kPlayRateUnsupported;  // -15: a buffer outside 512 to 32768 bytes
constexpr int kPlayRateRefused = kPlayDeviceNotReady;        // -16: a rate outside 7200 to 48000 Hz

// The player's text of an error code ("" for 0 and unknown codes).
std::string AudioLogPlayerErrorText(int code);

// The lock loop's next correction for a measured lateness (100-ns units;
// positive: the audio comes out later than time stamp + delay). It switches on
// beyond ±2 ms and stays on until the lateness has crossed zero.
TAudioLogPlayerTimeAdustMode NextTimeAdustMode(TAudioLogPlayerTimeAdustMode current, int64_t late);

constexpr int kPlayMaxBlocks = 16;

// A FIFO of buffer references; Head and Tail wrap from 15 to 0.
struct TPlay32_BlockPtrList : audio::BlockPtrFifo<kPlayMaxBlocks> {};

class TAudioLogPlayer : private audio::DeviceClient<TAudioLogPlayer> {
 public:
  // Created suspended and registered; Start lets it run. FormatInfo is the
  // playback format (none: the player ends with kPlayNoFormat), PreferedDeviceId the
  // output index (audio::kDefaultOutput: the default output), TimeDelay the delay in 100-ns units
  // and TotalDataBlockSize the spool's slot size.
  TAudioLogPlayer(std::optional<audio::PcmFormat> FormatInfo, int PreferedDeviceId, int64_t TimeDelay,
                  uint32_t TotalDataBlockSize);
  // Terminates the thread, waits for it and leaves the registry.
  ~TAudioLogPlayer();
  TAudioLogPlayer(const TAudioLogPlayer&) = delete;
  TAudioLogPlayer& operator=(const TAudioLogPlayer&) = delete;

  // Lets the thread run (once; set the callbacks first).
  void Start();
  // Asks the thread to stop and wakes it; the owner then waits for OnPlayerDone.
  void Terminate();
  using DeviceClient::Terminated;
  // True once the thread has ended (OnPlayerDone has run); waits up to timeoutMs.
  using DeviceClient::WaitFor;
  using DeviceClient::Finished;

  // Restart / pause the device, when it and its buffers are open.
  void PlayStart();
  void PlayPause();

  // The block whose buffer the device returned last (time stamp 0: none since
  // the last synchronisation), its lateness (actual time - time stamp) and GPI
  // word, and the current correction.
  void GetTimeStatus(int64_t& LastPlayedTimeStamp, int64_t& PlayerTimeDelta, uint32_t& BlockGpiData,
                     TAudioLogPlayerTimeAdustMode& TimeAdustMode);
  // The peaks played since the previous call; marks them read.
  void GetAudioLevel(uint32_t& aLeftLevel, uint32_t& aRightLevel);

  int LastErrorCode() const { return FLastErrorCode.load(); }
  int64_t TimeDelay() const { return fTimeDelay; }
  void SetOnReadData(TAudioLogPlayerReadLogProc p) { FReadProc = std::move(p); }
  void SetOnFindClosestTimeProc(TAudioLogPlayerFindClosestTime p) { fFindClosestTimeProc = std::move(p); }
  void SetOnPlayerDone(TAudioLoggerPlayerDoneProc p) { fAudioLoggerPlayerDoneProc = std::move(p); }

  // How often the lookup asks again while the spool has no block at the
  // target time (default 100 ms).
  void SetSyncRetryMs(uint32_t ms) { fSyncRetryMs = ms; }

  // What the player works with (for the owner's checks and tests).
  uint32_t BufferCount() const { return fBufferCount.load(); }
  uint32_t BufferBytes() const { return fBufferBytes.load(); }
  // Synchronisations done so far (the first one included).
  uint32_t SyncCount() const { return fSyncCount.load(); }

  // Live players (the registry the device callback looks its player up in).
  using DeviceClient::LiveCount;

 private:
  struct Block : audio::ClientBlock {
    int64_t timeStamp = 0;
    uint32_t gpiData = 0;
  };

  // One step above normal for the player's thread where the system allows it.
  class ThreadPriority {
   public:
    void Raise();
    void Normal();

   private:
    bool fRaised = false;
    int fNormal = 0;
  };
  struct Playing;  // what the play loop keeps between its passes

  // The player's thread: opens the device, then synchronises and plays
  // until a stop or an error; its done handler (Finish) closes the device
  // and tells the owner.
  void Execute();
  void Finish();
  bool Synchronise(int64_t& startAt);
  // The spool's block closest to the target (0: none there yet).
  int64_t FindClosest(int64_t target);
  void PlayLoop(int64_t startAt);
  // One pass of the play loop; false when it ends.
  bool PlayStep(Playing& p);
  // Reads the next block when none is pending and queues it; false when the device is gone.
  bool FeedDevice();
  // Waits for a free buffer (until the start while it is still to come); false on a stop.
  bool WaitForBuffer(const Playing& p);
  // Starts the device at the start time.
  void StartOnTime(Playing& p);
  // After a session's end: true once all that was queued has been played.
  bool PlayedOut(const Playing& p);
  int OpenDevice();
  int AllocateBuffers();
  void CloseDevice();
  void ReleaseBuffers();
  int ReadBlock();
  int QueueBlock();
  void WriteReadyBuffers();
  bool DeviceReady();
  uint32_t FreeEntries();
  uint32_t BuffersAtHome();
  void ClearPlayedStatus();
  void DeviceNotify(audio::DeviceEvent ev, audio::ClientBlock* block) override;

  std::optional<audio::PcmFormat> FFormatInfo;
  const int FDeviceId;
  const int64_t fTimeDelay;
  const uint32_t fTotalDataBlockSize;  // the spool's TotalDataBlockSize + 16
  uint16_t fAudioChannels = 0;

  std::mutex FDriverLock;  // every write, pause and restart on the device
  std::unique_ptr<audio::OutputDevice> FDeviceHandle;
  std::atomic<bool> FIsMemoryOpen{false};

  std::mutex PtrListMutex;  // the two queues
  TPlay32_BlockPtrList FFreeList, FReadyList;
  std::vector<std::unique_ptr<Block>> FBlockList;
  std::atomic<uint32_t> fBufferCount{0};
  std::atomic<uint32_t> fBufferBytes{0};
  uint16_t FPlayBufferSeconds = 10;

  // The pending block; fPendingExtraFrame: repeat its last frame when queued.
  TAudioLogFifoDataBlock48 fLastLogData{};
  bool fPendingExtraFrame = false;
  uint32_t fCurrentSessionId = 0;
  int64_t fFoundTimeStamp = 0;

  TAudioLogPlayerReadLogProc FReadProc;
  TAudioLogPlayerFindClosestTime fFindClosestTimeProc;
  TAudioLoggerPlayerDoneProc fAudioLoggerPlayerDoneProc;

  // Written by the device callback, read by the player thread and the owner:
  // kept together under one lock so that a stamp is never paired with the
  // time of another buffer.
  mutable std::mutex fTimeLock;
  int64_t fLastPlayedBlockTimeStamp = 0;
  uint32_t fLastPlayedBlockGpiData = 0;
  int64_t fLastPlayedBlockActualTime = 0;
  int64_t fLastPlayedBlockTimeDelta = 0;
  std::atomic<TAudioLogPlayerTimeAdustMode> fTimeAdustMode{tam_None};


  // Set when a buffer came back or the device closed or failed, and by
  // Terminate; manual reset.
  const std::unique_ptr<TEvent> fBlocksReady;
  std::atomic<int> FLastErrorCode{kPlayOk};
  uint32_t fSyncRetryMs = 100;
  std::atomic<uint32_t> fSyncCount{0};
  ThreadPriority fPriority;  // the player's thread only
};

}  // namespace tw
