#pragma once
// The recorder: one sound input as 16-bit PCM in buffers of 1/60 s, each
// handed to the owner with the UTC time at which the device returned it.
// It keeps the peak levels of its input since they were last read and ends
// with an error code of its own table (AudioLoggerRecorderErrorText).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/DeviceClient.h"
#include "platform/time/Clock.h"

namespace tw {

class TAudioLoggerRecorder;

// Sender, Data, DataBytes, TimeStamp (UTC), var ErrorCode (preset to 0).
using TAudioLoggerRecorderDataProc =
    std::function<void(TAudioLoggerRecorder* Sender, const uint8_t* Data, uint32_t DataBytes, DayTime TimeStamp,
                       int& ErrorCode)>;
using TAudioLoggerRecorderDoneProc = std::function<void(TAudioLoggerRecorder* Sender)>;

// The recorder's text of an error code ("" for 0 and unknown codes).
std::string AudioLoggerRecorderErrorText(int code);

constexpr int kRecordMaxBlocks = 15;

// A FIFO of buffer references; Head and Tail wrap from 14 to 0.
struct TRecord32_BlockPtrList : audio::BlockPtrFifo<kRecordMaxBlocks> {};

class TAudioLoggerRecorder {
 public:
  // Created suspended and registered; RecordStart lets it run.
  TAudioLoggerRecorder(int PreferedDeviceId, uint32_t SampleChannels, uint32_t SampleRate,
                       uint32_t SampleDataByteSize, uint32_t RecordBufferSamples);
  // Terminates the thread, waits for it and leaves the registry.
  ~TAudioLoggerRecorder();
  TAudioLoggerRecorder(const TAudioLoggerRecorder&) = delete;
  TAudioLoggerRecorder& operator=(const TAudioLoggerRecorder&) = delete;

  void RecordStart();
  // Asks the thread to stop; the owner then waits for OnRecorderDone.
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // True once the thread has ended (OnRecorderDone has run); waits up to timeoutMs.
  bool WaitFor(uint32_t timeoutMs);
  bool Finished() const { return fFinished.load(); }

  // The peaks gathered since the previous call; marks them read.
  void GetAudioLevel(int& aLeftLevel, int& aRightLevel);

  int LastError() const { return fLastErrorCode.load(); }
  void SetOnRecorderData(TAudioLoggerRecorderDataProc p) { fAudioLoggerRecorderDataProc = std::move(p); }
  void SetOnRecorderDone(TAudioLoggerRecorderDoneProc p) { fAudioLoggerRecorderDoneProc = std::move(p); }

  // A device that has returned no buffer for this long ends the recorder with -9 (default 2000 ms).
  void SetStallTimeoutMs(uint32_t ms) { fStallTimeoutMs = ms; }
  // Bound of each wait while the device closes (buffers back, close, close notice; default 1000 ms).
  void SetCloseWaitMs(uint32_t ms) { fCloseWaitMs = ms; }

  // What the recorder worked with (for the owner's checks and tests).
  uint32_t BufferCount() const { return fBufferCount.load(); }
  uint32_t BufferBytes() const { return fBytesPerSample * fRecordBufferSamples; }
  bool IsRecordDeviceOpen() const { return fIsRecordDeviceOpen.load(); }

  // Live recorders (the registry the device callback looks its recorder up in).
  static size_t LiveCount();

 private:
  struct Block {
    audio::AudioBuffer header;
    FileTimeTicks completionTime = 0;  // UTC, millisecond resolution
    std::vector<uint8_t> data;
  };

  void Execute();
  int OpenDevice();
  int AllocateBuffers();
  void HandBuffersToDevice();
  void CloseDevice();
  void ReleaseBuffers();
  bool WaitUntil(const std::function<bool()>& done, uint32_t boundMs);
  uint32_t BlocksAccountedFor();
  void DeviceNotify(audio::DeviceEvent ev, audio::AudioBuffer* b);
  static void DeviceCallback(uint64_t id, audio::DeviceEvent ev, audio::AudioBuffer* b);

  const uint64_t fId;
  uint32_t fSampleRate;
  uint32_t fBytesPerSample;
  uint32_t fChannelsPerSample;
  int fDeviceId;
  uint32_t fRecordBufferSamples;
  int fRecordBufferSeconds = 10;
  std::unique_ptr<audio::InputDevice> fDeviceHandle;
  std::atomic<bool> fIsRecordDeviceOpen{false};
  std::atomic<int> fLastErrorCode{0};
  bool fIsMemoryOpen = false;

  std::mutex PtrListMutex;
  TRecord32_BlockPtrList fFreeList, fReadyList;
  std::vector<std::unique_ptr<Block>> fBlockList;
  uint32_t fRefusedBlocks = 0;  // left circulation: the device did not take them
  std::atomic<uint32_t> fBufferCount{0};

  TAudioLoggerRecorderDataProc fAudioLoggerRecorderDataProc;
  TAudioLoggerRecorderDoneProc fAudioLoggerRecorderDoneProc;

  std::atomic<int> fLeftLevel{0}, fRightLevel{0};
  std::atomic<bool> fLevelRead{true};
  std::atomic<bool> fDeviceFailed{false};

  uint32_t fStallTimeoutMs = 2000;
  uint32_t fCloseWaitMs = 1000;

  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fStarted{false};
  std::atomic<bool> fFinished{false};
  std::mutex fDoneMutex;
  std::condition_variable fDoneCv;
  std::thread fThread;
};

}  // namespace tw
