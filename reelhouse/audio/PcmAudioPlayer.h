#pragma once
// The classic player's output thread: plays one stream of 16-bit PCM on a
// sound output (platform/audio). A companion reader thread pulls blocks from
// the owner's data source and hands them to the player, which keeps a fixed
// pool of device buffers, scales every sample through a volume table,
// measures peak levels and reports an interpolated play position. The device
// opens paused so that the owner can let the queue fill before it starts the
// sound. The player ends by itself once the data has run out and every
// buffer has been played, or when it is terminated; it then calls OnDone on
// its own thread.
//
// Threads: the owner's (create, Resume, SetVolume, pause and resume,
// levels, position, Terminate, WaitFor), the player's (device writes), the
// reader's (the data source) and the device's (its notifications). The owner
// owns the object and joins its thread (WaitFor or the destructor); the
// player joins its reader before OnDone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelhouse/audio/PcmGain.h"
#include "core/WaveFormat.h"
#include "platform/audio/AudioDevice.h"
#include "platform/audio/DeviceClient.h"

namespace tw {

// Result codes (ReturnValue).
enum : int {
  paNoError = 0,
  paSourceFailed = -3,    // the owner's data source failed
  paNoMemory = -6,        // no format; a buffer could not be had or prepared
  paAlreadyOpen = -7,
  paAllocated = -8,       // the device is in use
  paBadDevice = -9,       // no such device, no driver, or a closed device on write
  paBadFormat = -10,
  paQueueFull = -11,
  paQueueEmpty = -12,
  paDeviceFailed = -13,   // a write failed, or the device reported an error
  paBadBufferSize = -15,  // the device was not open, or a buffer outside 512 .. 49,152 bytes
  paEndOfData = -17,
  paOpenFailed = -19,
  paSyncOnly = -20,
  paException = -21,      // an exception ended the thread
};

// The buffer plan of a format: one sixteenth of a second per buffer in whole
// frames, enough buffers for BufferSeconds (4 .. 80), and a buffer's play
// time. Result is paBadBufferSize for buffers outside 512 .. 49,152 bytes.
struct TPlayerBufferPlan {
  int Result = paNoError;
  uint32_t BufferBytes = 0;
  uint32_t Count = 0;
  uint32_t BufferMs = 500;
};
TPlayerBufferPlan PlanPlayerBuffers(const TWAVEFORMATEX& format, uint16_t bufferSeconds);

// The played position: the end of the buffer the device finished last, plus
// the time since then (at most one buffer's play time) unless paused or no
// buffer has finished yet (tick 0).
int64_t InterpolatedPlayedPosition(int64_t lastDonePosition, uint64_t lastDoneTick, uint64_t nowTick, bool paused,
                                   uint32_t bufferMs, uint32_t bytesPerSecond);

class TPCMAudioPlayer;

// The owner's data source, on the reader thread: fills at most MaxBytes at
// Buffer, sets BytesRead, may set EndOfData, and leaves Result 0 to go on or
// sets -17 (end of data) or another code (stop).
using TPCMAudioReadData = std::function<void(TPCMAudioPlayer* Sender, uint16_t Tag, int& Result, uint32_t& BytesRead,
                                             bool& EndOfData, uint32_t MaxBytes, uint8_t* Buffer)>;
// On the player thread, as its very last step (the device is closed).
using TPCMAudioPlayerDone = std::function<void(TPCMAudioPlayer* Sender, uint16_t Tag)>;

class TPCMAudioPlayer {
 public:
  static constexpr uint32_t kMaxBuffers = 80;
  static constexpr uint32_t kMaxInDevice = 6;

  // Format: 16-bit PCM (copied; null plays nothing and ends with -6);
  // DeviceId: the output index, -1 the default; BufferSeconds clamped to
  // 1 .. 20. The thread waits for Resume.
  TPCMAudioPlayer(const TWAVEFORMATEX* Format, int DeviceId, uint16_t Tag, uint16_t BufferSeconds);
  // Terminates the thread and joins it.
  ~TPCMAudioPlayer();
  TPCMAudioPlayer(const TPCMAudioPlayer&) = delete;
  TPCMAudioPlayer& operator=(const TPCMAudioPlayer&) = delete;

  // Set before Resume.
  void SetOnReadData(TPCMAudioReadData f) { fOnReadData = std::move(f); }
  void SetOnDone(TPCMAudioPlayerDone f) { fOnDone = std::move(f); }
  // Starts the thread (once).
  void Resume();
  // Asks the thread to end; it closes the device and calls OnDone.
  void Terminate() { fTerminated = true; }
  bool Terminated() const { return fTerminated.load(); }
  // Joins the thread (it must have been resumed).
  void WaitFor();
  // OnDone has returned.
  bool Finished() const { return fFinished.load(); }

  // Rebuilds the gain table at once, from any thread: above 63.5 dB is 63.5;
  // below -64 dB is silence.
  void SetVolume(double dB);
  double Volume() const;
  // Pause and restart the device, when it is open with its buffers.
  void PauseOutput();
  void ResumeOutput();
  int64_t GetPlayedPosition();
  // The peaks since the previous call (0 .. 32767); the next finished
  // buffer starts new ones.
  void GetLevels(int& Left, int& Right);
  // Prepared buffers; 0 while the device is not open or not prepared.
  uint32_t PreparedCount() const { return fPreparedCount.load(); }
  int ReturnValue() const { return fReturnValue.load(); }
  // Why the device could not be opened or stopped working (the device and
  // the system's reason), or why no buffer could be had; empty when the
  // device worked (a failing data source or a stop leaves it empty).
  std::string ErrorText() const;
  uint16_t Tag() const { return fTag; }
  uint16_t BufferSeconds() const { return fBufferSeconds; }
  uint32_t BufferBytes() const { return fBufferBytes.load(); }
  uint32_t BufferMs() const { return fBufferMs.load(); }

  // Live players (the registry the device notifications look them up in).
  static size_t LiveCount();

 private:
  struct TBuffer {
    audio::AudioBuffer Header;
    std::vector<uint8_t> Data;
    int64_t EndPosition = 0;  // bytes since the start of play
    int Peak[2] = {0, 0};
  };
  class TReader;

  void Execute();
  int OpenDevice();
  int PrepareBuffers();
  void CloseDevice();
  void ReleaseBuffers();
  int WriteBuffers();
  uint32_t InDevice();
  bool AcceptBlock(const uint8_t* data, uint32_t bytes);
  void ReaderDone(int sourceResult);
  void DeviceNotify(audio::DeviceEvent ev, audio::AudioBuffer* b);
  void SetResultIfOk(int code);
  static uint64_t NowTick();

  const uint64_t fId;
  const bool fHasFormat;
  const TWAVEFORMATEX fFormat;
  const int fDeviceId;
  const uint16_t fTag;
  const uint16_t fBufferSeconds;
  std::atomic<uint32_t> fBufferBytes;
  std::atomic<uint32_t> fBufferMs{500};

  TPCMAudioReadData fOnReadData;
  TPCMAudioPlayerDone fOnDone;
  std::thread fThread;
  bool fStarted = false;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<int> fResult{0};
  std::atomic<int> fSourceResult{0};
  std::atomic<int> fReturnValue{0};

  mutable std::mutex fVolumeLock;
  double fVolume = 0;
  TGainTableHolder fTable;

  std::mutex fDeviceLock;  // the device: write, pause, restart, reset, close
  std::unique_ptr<audio::OutputDevice> fDevice;
  std::atomic<bool> fDeviceOpen{false};
  std::atomic<bool> fDeviceFailed{false};
  std::atomic<bool> fPaused{false};
  std::atomic<bool> fBuffersPrepared{false};
  std::atomic<bool> fClosing{false};

  std::mutex fQueueLock;  // both queues
  audio::BlockPtrFifo<kMaxBuffers> fFree, fFilled;
  std::vector<std::unique_ptr<TBuffer>> fBuffers;
  std::atomic<uint32_t> fPreparedCount{0};
  std::atomic<int64_t> fQueuedTotal{0};

  std::mutex fPositionLock;
  int64_t fLastDonePosition = 0;
  uint64_t fLastDoneTick = 0;
  bool fPositionFinal = false;  // the thread has ended: the position stands
  std::atomic<int> fPeakLeft{0}, fPeakRight{0};
  std::atomic<bool> fPeakResetPending{false};

  std::unique_ptr<TReader> fReader;

  mutable std::mutex fErrorLock;
  std::string fErrorText;
  void SetErrorText(std::string text);
};

}  // namespace tw
