#pragma once
// The recorder: one sound input as 16-bit PCM in buffers of 1/60 s, each
// handed to the owner with the UTC time its audio ended: the audio's own
// time, its frame count since the run began anchored to the clock
// (TRecordClock), which a late callback does not move and which follows the
// wall clock where it moves (a step is told through OnRecorderStep).
// It keeps the peak levels of its input since they were last read and ends
// with an error code of its own table (the kRec… names below, their texts in
// AudioLoggerRecorderErrorText).
//
// Capture never waits for the owner: the recorder's thread copies each full
// buffer into a queue in memory that holds the audio the buffers aim at
// (10 s) and hands the buffer back to the device at once; a second thread
// hands the queued blocks to the owner (who writes them to the spool) in
// order. A slow owner only lets the queue grow. Audio that is lost all the
// same (the queue is full, or the device lost frames in an overrun) is told
// once per hole through OnRecorderLoss, with its times and length; a hole
// of less than 2 s is handed on as silence of its length (in blocks of up
// to a sixtieth, the last one shorter), so the audio after it keeps its
// place in the stream.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/ClientCodes.h"
#include "platform/audio/DeviceClient.h"
#include "platform/time/Clock.h"
#include "service/recorder/RecordClock.h"

namespace tw {

class TAudioLoggerRecorder;

// Sender, Data, DataBytes, TimeStamp (UTC), var ErrorCode (preset to 0).
using TAudioLoggerRecorderDataProc =
    std::function<void(TAudioLoggerRecorder* Sender, const uint8_t* Data, uint32_t DataBytes, DayTime TimeStamp,
                       int& ErrorCode)>;
using TAudioLoggerRecorderDoneProc = std::function<void(TAudioLoggerRecorder* Sender)>;

// Audio a recorder lost: the UTC times (100-ns ticks) the hole runs between
// and the frames missing in it.
struct TRecorderLoss {
  FileTimeTicks From = 0;
  FileTimeTicks To = 0;
  uint64_t Frames = 0;
};
// Called on the recorder's thread once a hole has closed (or the recorder ends with one open).
using TAudioLoggerRecorderLossProc = std::function<void(TAudioLoggerRecorder* Sender, const TRecorderLoss& Loss)>;
// Called on the recorder's thread when the blocks waiting for the owner
// first hold more than a second of audio since the queue was last empty.
using TAudioLoggerRecorderSlowProc = std::function<void(TAudioLoggerRecorder* Sender, uint32_t WaitingMs)>;

// A step of the wall clock that the stamps followed: the block after it
// would have been stamped Before and is stamped After (earlier where the
// clock was set back).
struct TRecorderClockStep {
  FileTimeTicks Before = 0;
  FileTimeTicks After = 0;
};
// Called on the owner's side (the thread of OnRecorderData) just before the
// first block after the step is handed over.
using TAudioLoggerRecorderStepProc =
    std::function<void(TAudioLoggerRecorder* Sender, const TRecorderClockStep& Step)>;

// The recorder's error codes (LastError, and the ErrorCode its owner sets).
constexpr int kRecOk = 0;
constexpr int kRecStreamAccess = -1;
constexpr int kRecStreamOpen = -2;
constexpr int kRecStreamWrite = -3;  // the owner failed to take a block (a failed spool write)
constexpr int kRecDeviceActivate = -4;
constexpr int kRecDeviceWrite = -5;
constexpr int kRecDeviceMemory = audio::kClientNoMemory;  // -6: buffers cannot be prepared
constexpr int kRecDeviceActive = audio::kClientAlreadyActive;  // -7
constexpr int kRecDeviceInUse = audio::kClientDeviceInUse;     // -8
constexpr int kRecDeviceNotAvailable = audio::kClientNotAvailable;  // -9: none, gone, stalled or failed
constexpr int kRecFormatInvalid = audio::kClientBadFormat;  // -10
constexpr int kRecBuffersFull = audio::kClientFifoFull;     // -11; its text also heads the report of lost audio
constexpr int kRecBuffersEmpty = audio::kClientFifoEmpty;   // -12
constexpr int kRecDeviceUnknown = -13;
constexpr int kRecOutOfMemory = -14;
constexpr int kRecRateUnsupported = -15;
constexpr int kRecDeviceNotReady = -16;  // the device has not told that it is open
constexpr int kRecStreamEnd = -17;       // the owner's stream has no room left (an insert at its newest block)
constexpr int kRecNoStream = -18;        // the owner has no stream to record to
constexpr int kRecDeviceStart = audio::kClientActivateFailed;  // -19: the device does not open or start
// Values that carry a second meaning, under names of their own.
constexpr int kRecCaptureFailed = kRecStreamWrite;       // -3: the capture itself raised
constexpr int kRecBlockSizeRefused = kRecRateUnsupported;  // -15: a buffer outside 512 to 32768 bytes
constexpr int kRecRateRefused = kRecDeviceNotReady;       // -16: a rate outside 7200 to 48000 Hz

// The recorder's text of an error code ("" for 0 and unknown codes).
std::string AudioLoggerRecorderErrorText(int code);

constexpr int kRecordMaxBlocks = 15;
// The blocks (half a second) whose callbacks time the first block of a run,
// and how long the run's first block waits for them at the most.
constexpr size_t kRetimeBlocks = 30;
constexpr int kRetimeWaitMs = 600;

// A FIFO of buffer references; Head and Tail wrap from 14 to 0.
struct TRecord32_BlockPtrList : audio::BlockPtrFifo<kRecordMaxBlocks> {};

class TAudioLoggerRecorder : private audio::DeviceClient<TAudioLoggerRecorder> {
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
  using DeviceClient::Terminated;
  // True once the thread has ended (OnRecorderDone has run); waits up to timeoutMs.
  using DeviceClient::WaitFor;
  using DeviceClient::Finished;

  // The peaks gathered since the previous call; marks them read.
  void GetAudioLevel(int& aLeftLevel, int& aRightLevel);

  int LastError() const { return fLastErrorCode.load(); }
  void SetOnRecorderData(TAudioLoggerRecorderDataProc p) { fAudioLoggerRecorderDataProc = std::move(p); }
  void SetOnRecorderDone(TAudioLoggerRecorderDoneProc p) { fAudioLoggerRecorderDoneProc = std::move(p); }
  void SetOnRecorderLoss(TAudioLoggerRecorderLossProc p) { fLossProc = std::move(p); }
  void SetOnRecorderSlow(TAudioLoggerRecorderSlowProc p) { fSlowProc = std::move(p); }
  void SetOnRecorderStep(TAudioLoggerRecorderStepProc p) { fStepProc = std::move(p); }

  // A device that has returned no buffer for this long ends the recorder
  // with kRecDeviceNotAvailable (default 2000 ms).
  void SetStallTimeoutMs(uint32_t ms) { fStallTimeoutMs = ms; }
  // Bound of each wait while the device closes (buffers back, close, close notice; default 1000 ms).
  void SetCloseWaitMs(uint32_t ms) { fCloseWaitMs = ms; }
  // The audio the buffers aim at, and the queue in memory holds (default 10 s); before RecordStart.
  void SetRecordBufferSeconds(int seconds) { fRecordBufferSeconds = std::max(seconds, 1); }

  // What the recorder worked with (for the owner's checks and tests): the
  // device buffers, and the blocks its queue in memory holds.
  uint32_t BufferCount() const { return fBufferCount.load(); }
  uint32_t QueueBlocks() const { return fQueueBlocks.load(); }
  // Holes told so far, and the frames lost in them.
  uint32_t LossCount() const { return fLossCount.load(); }
  uint64_t FramesLost() const { return fFramesLost.load(); }
  uint32_t BufferBytes() const { return fBytesPerSample * fRecordBufferSamples; }
  bool IsRecordDeviceOpen() const { return fDeviceOpen.load(); }

  // Live recorders (the registry the device callback looks its recorder up in).
  using DeviceClient::LiveCount;

 private:
  struct Block : audio::ClientBlock {
    TClockReading reading;          // the clocks when the device handed it back
    uint32_t framesLostBefore = 0;  // the device lost these frames just before the block's audio
  };
  // A recorded block waiting in memory for the owner. A block that begins a
  // run (the first of the recording, or the first after lost audio, whose
  // frames it carries) is timed by its run's first blocks.
  struct Queued {
    TClockReading reading;
    uint64_t lostBefore = 0;
    bool runStart = false;
    int64_t queuedAt = 0;  // the shared clock's monotonic time
    std::vector<uint8_t> data;
  };
  struct Capture;  // what the capture loop keeps between its passes

  // The recorder's thread: opens the device, captures until a stop or an
  // error, then closes the device and lets the queue run out; its done
  // handler tells the owner.
  void Execute();
  void ResetRun();
  void StartDelivery();
  void CaptureBlocks();
  // One pass of the capture: takes a full buffer, or waits for one; false
  // when the capture ends.
  bool CaptureStep(Capture& c);
  // Copies the oldest full buffer into c and puts its block back on the
  // free list; false when none is ready.
  bool TakeReady(Capture& c);
  void QueueTaken(Capture& c);
  void EndRun();
  // The owner's side: hands the queued blocks over in order until the
  // capture has ended and the queue is empty, or the owner fails.
  void Deliver();
  // With the queue's lock held: waits for the next block (and, for the first
  // of a run, for the blocks that time it) and stamps it; false when the
  // capture has ended and the queue is empty.
  bool NextToDeliver(std::unique_lock<std::mutex>& lk, TRecordClock::Stamp& stamp);
  // Tells the audio lost just before the block stamped so.
  void TellHoleBefore(const Queued& q, const TRecordClock::Stamp& stamp, FileTimeTicks before);
  // Hands a short hole before the block on as silence of its length, from
  // the stamp before it on; the owner's error code.
  int FillHoleBefore(const Queued& q, const TRecordClock::Stamp& stamp, FileTimeTicks before);
  // Hands one block to the owner; the owner's error code.
  int HandOver(Queued& q, const TRecordClock::Stamp& stamp);
  // The delivery thread's end: a failure that escaped it fails the recording.
  void DeliveryEnded();
  // Copies a full device buffer into the queue with the frames lost before
  // it, as the start of a run when runStart or after lost frames; false when
  // the queue is full.
  bool Enqueue(const uint8_t* data, const TClockReading& reading, bool runStart);
  // With fQueueMutex held, the block at the tail: its stamp, from the
  // readings of its run's first blocks where it begins one.
  TRecordClock::Stamp StampTail();
  void TellLoss(const TRecorderLoss& loss);
  int OpenDevice();
  int AllocateBuffers();
  void HandBuffersToDevice();
  void CloseDevice();
  void ReleaseBuffers();
  uint32_t BlocksAccountedFor();
  void DeviceNotify(audio::DeviceEvent ev, audio::ClientBlock* block) override;

  uint32_t fSampleRate;
  uint32_t fBytesPerSample;
  uint32_t fChannelsPerSample;
  int fDeviceId;
  uint32_t fRecordBufferSamples;
  int fRecordBufferSeconds = 10;
  std::unique_ptr<audio::InputDevice> fDeviceHandle;
  std::atomic<int> fLastErrorCode{0};
  bool fIsMemoryOpen = false;

  std::mutex PtrListMutex;
  TRecord32_BlockPtrList fFreeList, fReadyList;
  std::vector<std::unique_ptr<Block>> fBlockList;
  uint32_t fRefusedBlocks = 0;  // left circulation: the device did not take them
  std::atomic<uint32_t> fBufferCount{0};

  TAudioLoggerRecorderDataProc fAudioLoggerRecorderDataProc;
  TAudioLoggerRecorderDoneProc fAudioLoggerRecorderDoneProc;
  TAudioLoggerRecorderLossProc fLossProc;
  TAudioLoggerRecorderSlowProc fSlowProc;
  TAudioLoggerRecorderStepProc fStepProc;

  // The queue in memory between capture and owner: a ring of fQueue.size()
  // blocks, fQueueCount of them from fQueueTail on waiting. The block at the
  // tail stays counted while the owner works on it.
  std::mutex fQueueMutex;
  std::condition_variable fQueueCv;
  std::vector<Queued> fQueue;
  size_t fQueueTail = 0, fQueueCount = 0;
  bool fCaptureEnded = false;
  std::atomic<bool> fDeliveryFailed{false};
  std::atomic<uint32_t> fQueueBlocks{0};
  bool fSlowTold = false;     // capture thread only
  uint64_t fPendingLost = 0;  // capture thread only: frames lost since the last queued block
  TRecordClock fClock;        // the owner's side (the delivery thread) only
  std::atomic<uint32_t> fLossCount{0};
  std::atomic<uint64_t> fFramesLost{0};


  uint32_t fStallTimeoutMs = 2000;
  uint32_t fCloseWaitMs = 1000;

  // The owner's side: hands the queued blocks over (the capture is Worker()).
  const std::unique_ptr<TWorkerThread> fDelivery;
};

}  // namespace tw
