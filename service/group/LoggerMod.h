#pragma once
// The channel group module: everything that works on one channel group's
// spool file. It records one sound input into the spool (a new session per
// start), runs up to eight delayed players and eight archivers that each read
// the spool through their own reader, hands out live MP3 streams of it, and
// can re-record a stretch of the spool in place (insert recording). Every
// start, stop, state, level and error of these parts goes through here.
//
// Threads: the engine's threads call in; the data and done handlers run on
// the recorder, player and archiver threads. fPlayerListLock guards the
// slots and is never held while waiting for a thread. A Stop... waits a
// bounded time for its part to end; a part that has not ended by then is
// taken out of its slot but kept alive (with its reader or writer) until its
// thread has ended: a slot is not started again until then, and the module's
// destructor waits for it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "service/archiver/AudioLogArchiver.h"
#include "service/archiver/AudioLogLiveMp3Reader.h"
#include "service/group/LoggerModStatus.h"
#include "shared/mp3/PcmToLameMp3.h"
#include "service/player/AudioLogPlayer.h"
#include "service/recorder/AudioLoggerRecorder.h"
#include "shared/config/LoggerTypes.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

constexpr int kLoggerModuleSlots = 8;

// The module's own codes in a player's or an archiver's slot (the other
// codes a player's slot shows are the player's, AudioLogPlayerErrorText).
// The last error code asked of a slot index outside 0..7:
constexpr int kLoggerModuleSlotOutOfRange = -9;
// An archiver's slot whose archiver failed, or could not start: its text
// says how.
constexpr int kLoggerModuleArchiverFailed = -1;

struct TQUVAudioDelayPlayerOptionInfo {
  int64_t Delta = 18000000000;  // 100-ns units (30 minutes)
  int Device = 0;               // default: slot number + 1
  TFifoReaderMode ReaderMode = frm_STEREO;
};
using TQUVAudioDelayPlayerOptions = std::array<TQUVAudioDelayPlayerOptionInfo, kLoggerModuleSlots>;

struct TQUVAudioDelayArchiverOptionInfo {
  TFifoReaderMode ReaderMode = frm_STEREO;
  int64_t MinutesPerFile = 60;
  std::string IndexFileName;
  TPcmToLameEncodeMode Mp3MonoMode = em_Mono;
  TPcmToLameEncodeMode Mp3StereoMode = em_JointStrereo;
  TPcmToLameBitRate Mp3ChannelBitRate = br_64;
};
using TQUVAudioDelayArchiverOptions = std::array<TQUVAudioDelayArchiverOptionInfo, kLoggerModuleSlots>;

// A slot of a part that reads the spool on a thread of its own (a delayed
// player, an archiver).
template <class Part>
struct TLoggerModuleSlot {
  std::shared_ptr<Part> Running;
  std::shared_ptr<TAudioLogFifoReader> Reader;  // the running part's
  int ErrorCode = 0;      // what the last part ended with (an archiver: kLoggerModuleArchiverFailed)
  std::string ErrorText;  // and its text
  // A part taken out of the slot before its thread ended.
  std::shared_ptr<Part> Lingering;
};

// The slots of one kind of part, under the module's slot lock (never held
// while waiting for a thread). A part's done handler takes it out of its
// slot; a stop waits a bounded time for the part to end and then takes it out
// all the same. A part taken out lingers until its thread has ended, and its
// slot is not started again until then.
template <class Part>
class TLoggerModuleSlots {
 public:
  using Slot = TLoggerModuleSlot<Part>;
  explicit TLoggerModuleSlots(std::mutex& lock) : fLock(lock) {}

  // With the lock held: the slot when it is free (no part runs or lingers
  // in it), else null; null for an index outside 0..7.
  Slot* Free(int index);
  // With the lock held: starts a part in a free slot on its reader; make
  // builds the part over the reader, its handlers set. A failure leaves the
  // slot free and raises to the caller.
  template <class Make>
  void Start(Slot& slot, std::shared_ptr<TAudioLogFifoReader> reader, Make&& make);
  // The part's end (its done handler, or a stop that gave up waiting):
  // keeps its error and lets it linger; nothing for a part no slot runs.
  void Done(Part* sender);
  // Asks the part to stop and waits up to waitMs for it to end.
  void Stop(int index, uint32_t waitMs);
  bool IsRunning(int index);
  int LastErrorCode(int index);  // kLoggerModuleSlotOutOfRange outside 0..7
  // Takes the lock: the reader of the slot the part runs in; null for none.
  std::shared_ptr<TAudioLogFifoReader> ReaderOf(Part* sender);
  // Calls f(part) with the lock held while a part runs in the slot.
  template <class F>
  void WithRunning(int index, F&& f);
  // With the lock held: binds every running part's reader to the writer (or to none).
  void BindWritter(const std::shared_ptr<TAudioLogFifoWritter>& writer);
  // Drops the lingering parts whose threads have ended; the caller holds no lock.
  void Reap();
  // Stops every lingering part and waits for it to end; the caller holds no lock.
  void EndLingering();
  // With the lock held.
  const Slot& operator[](size_t i) const { return fSlots[i]; }
  size_t size() const { return fSlots.size(); }

 private:
  std::mutex& fLock;
  std::array<Slot, kLoggerModuleSlots> fSlots;
};

// Waits and sizes; tests shorten them, the defaults are the service's.
struct TLoggerModuleTimings {
  uint32_t RecorderStopWaitMs = 4000;
  uint32_t PlayerStopWaitMs = 4000;
  uint32_t ArchiverStopWaitMs = 6000;
  uint32_t InsertStopWaitMs = 4000;
  // Spool header flush interval while recording: what a killed service loses
  // of its spool bookkeeping (the next writer recovers the blocks after it).
  uint32_t HeaderFlushMs = 1000;
  uint32_t RecorderStallTimeoutMs = 2000;
  // The audio the recorder keeps in memory while the spool cannot take it.
  int RecordBufferSeconds = 10;
  // Spool writes that tests make stall (none in a normal run).
  std::vector<TFifoWriteStall> SpoolStalls;
  uint32_t PlayerSyncRetryMs = 100;
  TAudioLogArchiverTimings Archiver;
  TAudioLogLiveMp3ReaderTimings Live;
};

class TLoggerModule {
 public:
  TLoggerModule();   // DataModuleCreate
  ~TLoggerModule();  // DataModuleDestroy
  TLoggerModule(const TLoggerModule&) = delete;
  TLoggerModule& operator=(const TLoggerModule&) = delete;

  void SetTimings(const TLoggerModuleTimings& t) { fTimings = t; }
  const TLoggerModuleTimings& Timings() const { return fTimings; }

  const std::string& LogFileName() const { return fLogFileName; }
  void SetLogFileName(const std::string& name) { fLogFileName = name; }
  uint32_t RecordGPIData() const { return fGPIData.load(); }
  void SetRecordGPIData(uint32_t v) { fGPIData = v; }

  // Recording. AudioDeviceSampleRate is not used: the spool file's rate is.
  // Nothing happens while a recorder runs or when the spool file is missing;
  // a spool file that cannot be opened raises EAudioLogFifoError.
  void StartLogging(uint32_t AudioDeviceId, int AudioDeviceSampleRate);
  void StopLogging();
  bool IsLogging();
  int LastLoggerErrorCode() const { return fRecorder.ErrorState.load(); }
  // The losses and slow writes the recorder told since the last call, oldest first.
  std::vector<TRecorderNote> TakeRecorderNotes();
  void GetRecordLevel(int& aLeftLevel, int& aRightLevel);
  int64_t GetLastRecordTime();

  // Delayed players (index 0..7; others are ignored).
  void StartPlayer(int PlayerIndex, uint32_t AudioDeviceId, int64_t TimeDelta, TFifoReaderMode ReaderMode);
  void StartPlayer(int PlayerIndex);
  void StopPlayer(int PlayerIndex);
  bool IsPlaying(int PlayerIndex);
  int LastPlayerErrorCode(int PlayerIndex);  // kLoggerModuleSlotOutOfRange outside 0..7
  void GetPlayerTimeStatus(int PlayerIndex, int64_t& LastPlayedTimeStamp, int64_t& PlayerTimeDelta,
                           uint32_t& GpiData, TAudioLogPlayerTimeAdustMode& TimeAdustMode);
  void GetAudioLevel(int PlayerIndex, int& aLeftLevel, int& aRightLevel);
  TQUVAudioDelayPlayerOptions PlayerOptions;

  // Archivers (index 0..7).
  void StartArchiver(int ArchiverIndex, TFifoReaderMode ReaderMode);
  void StopArchiver(int ArchiverIndex);
  bool IsArchiving(int ArchiverIndex);
  int LastArchiverErrorCode(int ArchiverIndex);  // kLoggerModuleSlotOutOfRange outside 0..7
  int64_t GetArchiverTimeStatus(int ArchiverIndex);
  // The running archiver has put audio into a clip file since it started.
  bool ArchiverArchived(int ArchiverIndex);
  std::string ArchiveIndexFile(int ArchiverIndex) const;
  void SetArchiveIndexFile(int ArchiverIndex, const std::string& name);
  TPcmToLameBitRate ArchiveBitRate(int ArchiverIndex) const;
  void SetArchiveBitRate(int ArchiverIndex, TPcmToLameBitRate rate);
  void SetArchiveMinutesPerFile(int ArchiverIndex, int64_t minutes);
  TQUVAudioDelayArchiverOptions ArchiverOptions;

  // A live MP3 stream of the spool file; none when it cannot be made.
  std::unique_ptr<TAudioLogLiveMp3Reader> CreateLiveStream(TPcmToLameBitRate BitRate, TFifoReaderMode ReaderMode);

  // Fields not named by the module keep the caller's values.
  void UpdateStatus(TQUVAudioDelayStatus& StatusInfo);
  void GetErrorStrings(TQUVAudioDelayErrorStrings& ErrorStrings);

  // Insert recording: re-records the stretch from StartTime on, block by
  // block, until StopInsert or the newest block.
  bool CueForInsert(uint32_t AudioDeviceId, int64_t StartTime, int64_t Duration);
  void StopInsert();
  bool IsInsertActive();
  void GetInsertLevel(int& aLeftLevel, int& aRightLevel);
  int64_t GetLastInsertTime();
  int LastInsertErrorCode() const { return fInserter.ErrorState.load(); }

 private:
  struct RecordRun;
  struct InsertRun;

  // One of the group's two recorders: the one that records into the spool,
  // or the insert recorder that re-records a stretch of it. Running and
  // Lingering are under fPlayerListLock.
  struct RecorderSlot {
    explicit RecorderSlot(uint32_t TLoggerModuleTimings::*stopWaitMs) : StopWaitMs(stopWaitMs) {}
    std::shared_ptr<TAudioLoggerRecorder> Running;
    // A recorder taken out of the slot before its thread ended: it still
    // writes, so none starts in the slot until it has ended.
    std::shared_ptr<TAudioLoggerRecorder> Lingering;
    std::atomic<int> ErrorState{0};
    std::atomic<int64_t> LastTimeStamp{0};  // of the last block it wrote
    uint32_t TLoggerModuleTimings::*const StopWaitMs;
  };

  // Both recorders.
  std::shared_ptr<TAudioLoggerRecorder> NewRecorder(uint32_t AudioDeviceId, const TAudioLogFifoHeader& h,
                                                    uint32_t SampleBytes);
  // With the lock held: puts the recorder in its slot and lets it run.
  static void RunRecorder(RecorderSlot& slot, const std::shared_ptr<TAudioLoggerRecorder>& recorder);
  // The recorder's end (its done handler, or a stop that gave up waiting).
  void RecorderDone(RecorderSlot& slot, TAudioLoggerRecorder* Sender, bool onRecorderThread);
  // With the lock held: what a recorder's end lets go of in the module.
  void ReleaseSpool(RecorderSlot& slot);
  void StopRecorder(RecorderSlot& slot);
  bool RecorderRuns(RecorderSlot& slot);
  void GetRecorderLevel(RecorderSlot& slot, int& aLeftLevel, int& aRightLevel);
  int64_t GetRecorderLastTime(RecorderSlot& slot);
  // Takes the lock: takes out the lingering recorders whose threads have
  // ended (all of them, when all).
  std::vector<std::shared_ptr<TAudioLoggerRecorder>> TakeLingeringRecorders(bool all);

  // The recorder into the spool.
  void SetRecordHandlers(TAudioLoggerRecorder& recorder, const std::shared_ptr<RecordRun>& run, uint32_t SampleRate);
  void RecorderData(RecordRun& run, const uint8_t* Data, uint32_t DataBytes, DayTime TimeStamp, int& ErrorCode);
  void RecorderLoss(const TRecorderLoss& Loss, uint32_t SampleRate);
  void RecorderSlow(uint32_t WaitingMs);
  void RecorderStep(RecordRun& run, const TRecorderClockStep& Step);
  void AddRecorderNote(TRecorderNote note);  // with fNotesLock held
  // With the lock held: the recorder's code as the status shows it (a
  // running recorder that lost audio says so).
  int ShownRecorderError();

  void PlayerRead(TAudioLogPlayer* Sender, PAudioLogFifoDataBlock LogData, uint32_t CurrentSessionId,
                  bool& LastBlock, int& ResultCode);
  void PlayerFind(TAudioLogPlayer* Sender, int64_t RequestedStartTime, int32_t& ClosestBlockIndex,
                  uint32_t& ClosestSessioId, int64_t& ClosestStartTime);
  std::shared_ptr<TAudioLogPlayer> NewPlayer(const std::shared_ptr<TAudioLogFifoReader>& reader,
                                             uint32_t AudioDeviceId, int64_t TimeDelta);
  std::shared_ptr<TAudioLogArchiver> NewArchiver(const std::shared_ptr<TAudioLogFifoReader>& reader,
                                                 const TQUVAudioDelayArchiverOptionInfo& o,
                                                 TFifoReaderMode ReaderMode);
  void InsertData(InsertRun& run, const uint8_t* Data, uint32_t DataBytes, int& ErrorCode);
  // Binds every reader of the spool to the writer (or to none).
  void BindWritter(const std::shared_ptr<TAudioLogFifoWritter>& writer);
  // Drops lingering parts whose threads have ended; the caller holds no lock.
  void ReapLingering();
  std::shared_ptr<TAudioLogFifoReader> NewReader(TFifoReaderMode mode);

  std::mutex fPlayerListLock;  // the slots, the recorders and the writer
  RecorderSlot fRecorder{&TLoggerModuleTimings::RecorderStopWaitMs};
  RecorderSlot fInserter{&TLoggerModuleTimings::InsertStopWaitMs};
  std::shared_ptr<TAudioLogFifoWritter> fAudioLogFifoWritter;
  std::shared_ptr<TAudioLogFifoUpdater> fAudioInsertRecorderUpdater;
  // What the running recorder lost (its last hole, said in the status while
  // it runs) and the notes not yet taken.
  std::mutex fNotesLock;
  std::string fRecorderLossText;
  std::vector<TRecorderNote> fRecorderNotes;
  TLoggerModuleSlots<TAudioLogPlayer> fPlayers{fPlayerListLock};
  TLoggerModuleSlots<TAudioLogArchiver> fArchivers{fPlayerListLock};

  std::unique_ptr<TAudioLogLiveMp3ReaderList> fAudioLogLiveMp3ReaderList;
  std::atomic<uint32_t> fGPIData{0};
  std::string fLogFileName;
  TLoggerModuleTimings fTimings;
};

}  // namespace tw
