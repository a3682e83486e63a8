#include "service/group/LoggerMod.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <vector>

#include "core/Files.h"
#include "platform/time/DateFormat.h"
#include "shared/config/ChannelRef.h"

namespace tw {

// What one recording shares with its recorder's thread. The data handler
// uses only this, never the module's fields, so a stop that gives up
// waiting cannot pull the writer from under it.
struct TLoggerModule::RecordRun {
  std::shared_ptr<TAudioLogFifoWritter> writer;
  uint32_t LastWritterHeaderUpdate = 0;
};

struct TLoggerModule::InsertRun {
  std::shared_ptr<TAudioLogFifoUpdater> updater;
  TAudioLogFifoDataBlock48 block{};  // the block being rewritten
};

namespace {

// The recorder's codes (AudioLoggerRecorderErrorText) that this module hands
// its recorders back from their data handlers, or shows for them.
constexpr int kRecorderDataOk = kRecOk;
constexpr int kInsertRewriteFailed = kRecStreamWrite;  // "Unable to write to the audio stream!"
constexpr int kInsertStreamEnded = kRecStreamEnd;      // "The end of the audio stream was reached!"
constexpr int kInsertWithoutUpdater = kRecNoStream;    // "There is no valid audio stream to record to!"
// Shown for a recorder that lost audio and runs on ("The record buffers are full!").
constexpr int kRecorderLostAudio = kRecBuffersFull;

// The player's codes (AudioLogPlayerErrorText) that this module hands its
// players back from their read handlers.
constexpr int kPlayerReadOk = kPlayOk;
constexpr int kPlayerReadFailed = kPlayStreamRead;  // "Unable to read from the audio stream!"
// "The end of the audio stream was reached!": a block of another session,
// or a player no slot runs.
constexpr int kPlayerStreamEnded = kPlayStreamEnd;

// The texts of an archiver's slot that the module sets itself.
constexpr const char* kNoIndexFile = "Unable to access the archive index file!";

// The notes a recorder keeps while nobody takes them (an engine that does
// not run): the newest.
constexpr size_t kRecorderNotesKept = 100;
// The interval the module's destructor asks a part to stop again while it
// waits for the part to end.
constexpr uint32_t kEndWaitSliceMs = 100;
// The sample size of the insert recorder: two 16-bit sides.
constexpr uint32_t kInsertSampleBytes = 4;
// A recorder's buffers hold 1/60 s.
constexpr uint32_t kRecorderBuffersPerSecond = 60;

// Asks a part to stop and waits up to waitMs for it to end; gaveUp(part)
// when it has not.
template <class Part, class GaveUp>
void StopPart(const std::shared_ptr<Part>& part, uint32_t waitMs, GaveUp&& gaveUp) {
  if (!part) return;
  part->Terminate();
  if (!part->WaitFor(waitMs)) gaveUp(part.get());
}

// Asks a part to stop until its thread has ended, with no bound: the thread
// still calls the module's handlers, so the module may not go before it.
template <class Part>
void EndPart(Part& part) {
  part.Terminate();
  while (!part.WaitFor(kEndWaitSliceMs)) part.Terminate();
}

// Moves a lingering part whose thread has ended (any, when all) into ended.
template <class Part>
void TakeLingering(std::shared_ptr<Part>& lingering, std::vector<std::shared_ptr<Part>>& ended, bool all) {
  if (lingering && (all || lingering->Finished())) ended.push_back(std::move(lingering));
}

// What the slots need to know of each kind of part: how it is let run and
// what its end leaves in its slot.
void Launch(TAudioLogPlayer& player) { player.Start(); }
void Launch(TAudioLogArchiver& archiver) { archiver.Resume(); }

void NoteEnd(TLoggerModuleSlot<TAudioLogPlayer>& slot, const TAudioLogPlayer& player) {
  slot.ErrorCode = player.LastErrorCode();
  slot.ErrorText = slot.ErrorCode != 0 ? AudioLogPlayerErrorText(slot.ErrorCode) : std::string();
}

void NoteEnd(TLoggerModuleSlot<TAudioLogArchiver>& slot, const TAudioLogArchiver& archiver) {
  slot.ErrorText = archiver.LastError();
  slot.ErrorCode = slot.ErrorText.empty() ? 0 : kLoggerModuleArchiverFailed;
}

bool ValidSlot(int i) { return i >= 0 && i < kLoggerModuleSlots; }

// The state of a part that does not run.
int32_t StoppedState(int errorCode) { return errorCode != 0 ? dos_Failed : dos_Stopped; }

}  // namespace

// ---------------------------------------------------------------------------
// The slots of the players and of the archivers.

template <class Part>
typename TLoggerModuleSlots<Part>::Slot* TLoggerModuleSlots<Part>::Free(int index) {
  if (!ValidSlot(index)) return nullptr;
  Slot& slot = fSlots[static_cast<size_t>(index)];
  return slot.Running || slot.Lingering ? nullptr : &slot;
}

template <class Part>
template <class Make>
void TLoggerModuleSlots<Part>::Start(Slot& slot, std::shared_ptr<TAudioLogFifoReader> reader, Make&& make) {
  slot.Reader = std::move(reader);
  slot.ErrorCode = 0;
  slot.ErrorText.clear();
  try {
    slot.Running = make(slot.Reader);
    Launch(*slot.Running);
  } catch (...) {
    // Not swallowed: the slot is left free and the failure raised to the caller.
    slot.Reader.reset();
    slot.Running.reset();
    throw;
  }
}

template <class Part>
void TLoggerModuleSlots<Part>::Done(Part* sender) {
  std::lock_guard<std::mutex> lk(fLock);
  for (Slot& slot : fSlots) {
    if (!slot.Running || slot.Running.get() != sender) continue;
    NoteEnd(slot, *sender);
    slot.Reader.reset();
    slot.Lingering = std::move(slot.Running);
    return;
  }
}

template <class Part>
void TLoggerModuleSlots<Part>::Stop(int index, uint32_t waitMs) {
  if (!ValidSlot(index)) return;
  std::shared_ptr<Part> part;
  {
    std::lock_guard<std::mutex> lk(fLock);
    part = fSlots[static_cast<size_t>(index)].Running;
  }
  StopPart(part, waitMs, [this](Part* p) { Done(p); });
}

template <class Part>
bool TLoggerModuleSlots<Part>::IsRunning(int index) {
  if (!ValidSlot(index)) return false;
  std::lock_guard<std::mutex> lk(fLock);
  return fSlots[static_cast<size_t>(index)].Running != nullptr;
}

template <class Part>
int TLoggerModuleSlots<Part>::LastErrorCode(int index) {
  if (!ValidSlot(index)) return kLoggerModuleSlotOutOfRange;
  std::lock_guard<std::mutex> lk(fLock);
  return fSlots[static_cast<size_t>(index)].ErrorCode;
}

template <class Part>
std::shared_ptr<TAudioLogFifoReader> TLoggerModuleSlots<Part>::ReaderOf(Part* sender) {
  std::lock_guard<std::mutex> lk(fLock);
  for (const Slot& slot : fSlots)
    if (slot.Running && slot.Running.get() == sender) return slot.Reader;
  return nullptr;
}

template <class Part>
template <class F>
void TLoggerModuleSlots<Part>::WithRunning(int index, F&& f) {
  if (!ValidSlot(index)) return;
  std::lock_guard<std::mutex> lk(fLock);
  const auto& part = fSlots[static_cast<size_t>(index)].Running;
  if (part) f(*part);
}

template <class Part>
void TLoggerModuleSlots<Part>::BindWritter(const std::shared_ptr<TAudioLogFifoWritter>& writer) {
  for (Slot& slot : fSlots)
    if (slot.Reader) slot.Reader->SetFifoWritter(writer);
}

template <class Part>
void TLoggerModuleSlots<Part>::Reap() {
  std::vector<std::shared_ptr<Part>> ended;
  {
    std::lock_guard<std::mutex> lk(fLock);
    for (Slot& slot : fSlots) TakeLingering(slot.Lingering, ended, false);
  }
  // Destroyed here, outside the lock: their threads have ended, so the joins are short.
}

template <class Part>
void TLoggerModuleSlots<Part>::EndLingering() {
  std::vector<std::shared_ptr<Part>> lingering;
  {
    std::lock_guard<std::mutex> lk(fLock);
    for (Slot& slot : fSlots) TakeLingering(slot.Lingering, lingering, true);
  }
  for (auto& part : lingering) EndPart(*part);
}

// ---------------------------------------------------------------------------
// The module.

TLoggerModule::TLoggerModule() {
  for (int i = 0; i < kLoggerModuleSlots; ++i) PlayerOptions[static_cast<size_t>(i)].Device = i + 1;
  fAudioLogLiveMp3ReaderList = std::make_unique<TAudioLogLiveMp3ReaderList>(nullptr);
}

TLoggerModule::~TLoggerModule() {
  try {
    for (int i = 0; i < kLoggerModuleSlots; ++i) StopPlayer(i);
    for (int i = 0; i < kLoggerModuleSlots; ++i) StopArchiver(i);
    StopInsert();
    StopLogging();
  } catch (...) {
    // Swallowed: a destructor may not raise, and nobody is left to tell. A
    // stop fails only where memory runs out (for its part's error text);
    // every part it took out of its slot is waited for below.
  }
  // Parts that did not end within their stop waits still use this module's
  // handlers: wait for them to end before anything goes.
  for (auto& r : TakeLingeringRecorders(true)) EndPart(*r);
  fPlayers.EndLingering();
  fArchivers.EndLingering();
  fAudioLogLiveMp3ReaderList.reset();
}

std::vector<std::shared_ptr<TAudioLoggerRecorder>> TLoggerModule::TakeLingeringRecorders(bool all) {
  std::vector<std::shared_ptr<TAudioLoggerRecorder>> recorders;
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  for (RecorderSlot* slot : {&fRecorder, &fInserter}) TakeLingering(slot->Lingering, recorders, all);
  return recorders;
}

void TLoggerModule::ReapLingering() {
  // Dropped outside the lock: their threads have ended, so the joins are short.
  TakeLingeringRecorders(false).clear();
  fPlayers.Reap();
  fArchivers.Reap();
}

std::shared_ptr<TAudioLogFifoReader> TLoggerModule::NewReader(TFifoReaderMode mode) {
  return std::make_shared<TAudioLogFifoReader>(fLogFileName, fAudioLogFifoWritter, mode);
}

void TLoggerModule::BindWritter(const std::shared_ptr<TAudioLogFifoWritter>& writer) {
  fPlayers.BindWritter(writer);
  fArchivers.BindWritter(writer);
  if (fAudioInsertRecorderUpdater) fAudioInsertRecorderUpdater->SetFifoWritter(writer);
  fAudioLogLiveMp3ReaderList->UpdateFifoWritter(writer);
}

// ---------------------------------------------------------------------------
// Both recorders: the one into the spool and the insert recorder.

std::shared_ptr<TAudioLoggerRecorder> TLoggerModule::NewRecorder(uint32_t AudioDeviceId, const TAudioLogFifoHeader& h,
                                                                  uint32_t SampleBytes) {
  // A group records one stereo input: its two channels.
  auto recorder = std::make_shared<TAudioLoggerRecorder>(static_cast<int>(AudioDeviceId), kChannelsPerGroup,
                                                         h.SampleRate, SampleBytes,
                                                         h.SampleRate / kRecorderBuffersPerSecond);
  recorder->SetStallTimeoutMs(fTimings.RecorderStallTimeoutMs);
  return recorder;
}

void TLoggerModule::RunRecorder(RecorderSlot& slot, const std::shared_ptr<TAudioLoggerRecorder>& recorder) {
  slot.Running = recorder;
  recorder->RecordStart();
}

void TLoggerModule::RecorderDone(RecorderSlot& slot, TAudioLoggerRecorder* Sender, bool onRecorderThread) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  if (slot.Running.get() == Sender) {
    slot.ErrorState = Sender->LastError();
    ReleaseSpool(slot);
    // The object cannot go on its own thread, and a recorder still running
    // must stay alive: it lingers until its thread has ended.
    slot.Lingering = std::move(slot.Running);
  } else if (onRecorderThread && slot.Lingering.get() == Sender) {
    // The late end of a recorder a stop gave up on: its real error code.
    slot.ErrorState = Sender->LastError();
  }
}

void TLoggerModule::ReleaseSpool(RecorderSlot& slot) {
  if (&slot == &fInserter) {
    fAudioInsertRecorderUpdater.reset();
    return;
  }
  BindWritter(nullptr);
  fAudioLogFifoWritter.reset();
  // The spool holds the recording's last block now: an archiver is caught
  // up once it has looked past it.
  for (size_t i = 0; i < fArchivers.size(); ++i)
    if (const auto& archiver = fArchivers[i].Running) archiver->RecordingEnded();
}

void TLoggerModule::StopRecorder(RecorderSlot& slot) {
  std::shared_ptr<TAudioLoggerRecorder> recorder;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    recorder = slot.Running;
  }
  StopPart(recorder, fTimings.*slot.StopWaitMs,
           [&](TAudioLoggerRecorder* r) { RecorderDone(slot, r, false); });
  recorder.reset();
  ReapLingering();
}

bool TLoggerModule::RecorderRuns(RecorderSlot& slot) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  return slot.Running != nullptr;
}

void TLoggerModule::GetRecorderLevel(RecorderSlot& slot, int& aLeftLevel, int& aRightLevel) {
  aLeftLevel = aRightLevel = 0;
  std::shared_ptr<TAudioLoggerRecorder> r;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    r = slot.Running;
  }
  if (r) r->GetAudioLevel(aLeftLevel, aRightLevel);
}

int64_t TLoggerModule::GetRecorderLastTime(RecorderSlot& slot) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  return slot.Running ? slot.LastTimeStamp.load() : 0;
}

// ---------------------------------------------------------------------------
// Recording.

void TLoggerModule::StartLogging(uint32_t AudioDeviceId, int AudioDeviceSampleRate) {
  (void)AudioDeviceSampleRate;
  ReapLingering();
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  // A recorder that did not end within its stop wait still writes: no second
  // writer on the file until it has ended.
  if (fRecorder.Running || fRecorder.Lingering) return;
  if (fLogFileName.empty() || !FileExists(fLogFileName)) return;

  auto run = std::make_shared<RecordRun>();
  run->writer = std::make_shared<TAudioLogFifoWritter>(fLogFileName);  // a failure raises to the caller
  run->LastWritterHeaderUpdate = GetClock().TickMs();
  fRecorder.LastTimeStamp = 0;
  fRecorder.ErrorState = 0;

  run->writer->SetWriteStalls(fTimings.SpoolStalls);
  {
    std::lock_guard<std::mutex> notes(fNotesLock);
    fRecorderLossText.clear();
  }

  TAudioLogFifoHeader h;
  run->writer->ReadHeader(h);
  auto recorder = NewRecorder(AudioDeviceId, h, h.SampleByteSize);
  recorder->SetRecordBufferSeconds(fTimings.RecordBufferSeconds);
  SetRecordHandlers(*recorder, run, h.SampleRate);
  fAudioLogFifoWritter = run->writer;
  RunRecorder(fRecorder, recorder);
  BindWritter(fAudioLogFifoWritter);
}

void TLoggerModule::SetRecordHandlers(TAudioLoggerRecorder& recorder, const std::shared_ptr<RecordRun>& run,
                                      uint32_t SampleRate) {
  recorder.SetOnRecorderLoss(
      [this, SampleRate](TAudioLoggerRecorder*, const TRecorderLoss& loss) { RecorderLoss(loss, SampleRate); });
  recorder.SetOnRecorderSlow([this](TAudioLoggerRecorder*, uint32_t ms) { RecorderSlow(ms); });
  recorder.SetOnRecorderStep(
      [this, run](TAudioLoggerRecorder*, const TRecorderClockStep& step) { RecorderStep(*run, step); });
  recorder.SetOnRecorderData([this, run](TAudioLoggerRecorder*, const uint8_t* Data, uint32_t DataBytes,
                                         DayTime TimeStamp, int& ErrorCode) {
    RecorderData(*run, Data, DataBytes, TimeStamp, ErrorCode);
  });
  recorder.SetOnRecorderDone([this, run](TAudioLoggerRecorder* Sender) {
    try {
      run->writer->FlushHeader();
    } catch (...) {
      // Swallowed: the done handler runs on the recorder's thread, which
      // ends here. A header that could not be flushed loses only the
      // bookkeeping since its last flush; the next writer recovers the
      // blocks after it.
    }
    RecorderDone(fRecorder, Sender, true);
  });
}

void TLoggerModule::RecorderData(RecordRun& run, const uint8_t* Data, uint32_t DataBytes, DayTime TimeStamp,
                                 int& ErrorCode) {
  const int64_t stamp = DaysToTicks(TimeStamp);
  fRecorder.LastTimeStamp = stamp;
  run.writer->AddData(Data, static_cast<uint16_t>(std::min<uint32_t>(DataBytes, 0xFFFF)), fGPIData.load(),
                      TimeStamp);
  const uint32_t now = GetClock().TickMs();
  if (now - run.LastWritterHeaderUpdate >= fTimings.HeaderFlushMs) {
    run.LastWritterHeaderUpdate = now;
    run.writer->FlushHeader();
  }
  ErrorCode = kRecorderDataOk;
}

namespace {

// "2026-12-17 12:00:01.234", local time: the event log is read by people.
std::string LocalTimeText(int64_t ticks) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", UtcToLocal(TicksToDays(ticks)));
}

// A step of the clock larger than this is told as a warning.
constexpr int64_t kClockStepWarningTicks = 5 * kTicksPerSecond;

std::string SecondsText(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

}  // namespace

void TLoggerModule::RecorderLoss(const TRecorderLoss& Loss, uint32_t SampleRate) {
  const double seconds = SampleRate ? static_cast<double>(Loss.Frames) / SampleRate : 0;
  const std::string text = AudioLoggerRecorderErrorText(kRecorderLostAudio) + " " + SecondsText(seconds) +
                           " s of audio were lost from " + LocalTimeText(Loss.From) + " to " + LocalTimeText(Loss.To) +
                           ".";
  std::lock_guard<std::mutex> notes(fNotesLock);
  fRecorderLossText = text;
  AddRecorderNote({true, text});
}

void TLoggerModule::AddRecorderNote(TRecorderNote note) {
  // Nobody may take them (an engine that does not run): the newest are kept.
  if (fRecorderNotes.size() >= kRecorderNotesKept) fRecorderNotes.erase(fRecorderNotes.begin());
  fRecorderNotes.push_back(std::move(note));
}

void TLoggerModule::RecorderSlow(uint32_t WaitingMs) {
  std::lock_guard<std::mutex> notes(fNotesLock);
  AddRecorderNote(
      {false, "The spool file is slow to write: " + SecondsText(WaitingMs / 1000.0) + " s of audio wait in memory."});
}

void TLoggerModule::RecorderStep(RecordRun& run, const TRecorderClockStep& Step) {
  const int64_t by = Step.After - Step.Before;
  const std::string size = SecondsText(static_cast<double>(by < 0 ? -by : by) / kTicksPerSecond);
  std::string text = "The clock was set " + std::string(by < 0 ? "back" : "ahead") + " by " + size + " s: " +
                     LocalTimeText(Step.Before) + " became " + LocalTimeText(Step.After) + ".";
  if (by < 0) {
    // The audio from here on claims times the audio before it has: a new
    // session, so that no range and no session row joins the two, and the
    // newer one is served where they meet.
    run.writer->StartNewSession();
    text += " Where the recordings before and after the step claim the same times (" + LocalTimeText(Step.After) +
            " to " + LocalTimeText(Step.Before) + "), the one made after the step is served.";
  }
  std::lock_guard<std::mutex> notes(fNotesLock);
  AddRecorderNote({false, text, by >= kClockStepWarningTicks || by <= -kClockStepWarningTicks});
}

std::vector<TRecorderNote> TLoggerModule::TakeRecorderNotes() {
  std::lock_guard<std::mutex> notes(fNotesLock);
  std::vector<TRecorderNote> taken;
  taken.swap(fRecorderNotes);
  return taken;
}

void TLoggerModule::StopLogging() { StopRecorder(fRecorder); }

bool TLoggerModule::IsLogging() { return RecorderRuns(fRecorder); }

void TLoggerModule::GetRecordLevel(int& aLeftLevel, int& aRightLevel) {
  GetRecorderLevel(fRecorder, aLeftLevel, aRightLevel);
}

int64_t TLoggerModule::GetLastRecordTime() { return GetRecorderLastTime(fRecorder); }

// ---------------------------------------------------------------------------
// Delayed players.

void TLoggerModule::StartPlayer(int PlayerIndex) {
  if (!ValidSlot(PlayerIndex)) return;
  const TQUVAudioDelayPlayerOptionInfo o = PlayerOptions[static_cast<size_t>(PlayerIndex)];
  StartPlayer(PlayerIndex, static_cast<uint32_t>(o.Device), o.Delta, o.ReaderMode);
}

void TLoggerModule::StartPlayer(int PlayerIndex, uint32_t AudioDeviceId, int64_t TimeDelta,
                                TFifoReaderMode ReaderMode) {
  if (!ValidSlot(PlayerIndex)) return;
  ReapLingering();
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  auto* slot = fPlayers.Free(PlayerIndex);
  if (!slot) return;
  fPlayers.Start(*slot, NewReader(ReaderMode), [&](const std::shared_ptr<TAudioLogFifoReader>& reader) {
    return NewPlayer(reader, AudioDeviceId, TimeDelta);
  });
}

std::shared_ptr<TAudioLogPlayer> TLoggerModule::NewPlayer(const std::shared_ptr<TAudioLogFifoReader>& reader,
                                                          uint32_t AudioDeviceId, int64_t TimeDelta) {
  TAudioLogFifoHeader h;
  reader->ReadHeader(h);
  // The dual-mono modes blank one side: the format keeps the file's channels.
  audio::PcmFormat format;
  format.sampleRate = h.SampleRate;
  format.channels = h.SampleChannels;
  format.bitsPerSample = 16;
  auto player = std::make_shared<TAudioLogPlayer>(format, static_cast<int>(static_cast<int32_t>(AudioDeviceId)),
                                                  TimeDelta, h.TotalDataBlockSize);
  player->SetSyncRetryMs(fTimings.PlayerSyncRetryMs);
  player->SetOnReadData([this](TAudioLogPlayer* Sender, PAudioLogFifoDataBlock LogData, uint32_t session,
                               bool& LastBlock, int& ResultCode) {
    PlayerRead(Sender, LogData, session, LastBlock, ResultCode);
  });
  player->SetOnFindClosestTimeProc([this](TAudioLogPlayer* Sender, int64_t t, int32_t& index, uint32_t& session,
                                          int64_t& start) { PlayerFind(Sender, t, index, session, start); });
  player->SetOnPlayerDone([this](TAudioLogPlayer* Sender) { fPlayers.Done(Sender); });
  return player;
}

void TLoggerModule::PlayerRead(TAudioLogPlayer* Sender, PAudioLogFifoDataBlock LogData, uint32_t CurrentSessionId,
                               bool& LastBlock, int& ResultCode) {
  LogData->Header.DataBytesUsed = 0;
  ResultCode = kPlayerStreamEnded;
  const auto reader = fPlayers.ReaderOf(Sender);
  if (!reader) return;
  try {
    if (!reader->ReadNextDataBlock(LogData)) {
      ResultCode = kPlayerReadOk;
    } else if (LogData->Header.SessionId == CurrentSessionId) {
      LastBlock = false;
      ResultCode = kPlayerReadOk;
    } else {
      LastBlock = true;
      ResultCode = kPlayerStreamEnded;
    }
  } catch (const EAudioLogFifoBadBlock&) {
    // Passed over: the player reads on with the next block.
    LogData->Header.DataBytesUsed = 0;
    ResultCode = kPlayerReadOk;
  } catch (...) {
    // Reported: the player ends with its read error.
    ResultCode = kPlayerReadFailed;
  }
}

void TLoggerModule::PlayerFind(TAudioLogPlayer* Sender, int64_t RequestedStartTime, int32_t& ClosestBlockIndex,
                               uint32_t& ClosestSessioId, int64_t& ClosestStartTime) {
  ClosestBlockIndex = kNoSpoolBlock;
  ClosestStartTime = 0;
  const auto reader = fPlayers.ReaderOf(Sender);
  if (!reader) return;
  try {
    TAudioLogFifoDataBlockHeader bh;
    int32_t index = kNoSpoolBlock;
    reader->FindClosestLoggedTime(RequestedStartTime, index, bh);
    ClosestBlockIndex = index;
    if (index >= 0) {
      ClosestSessioId = bh.SessionId;
      ClosestStartTime = bh.TimeStamp;
    }
  } catch (...) {
    // Reported to the player as no block found.
    ClosestBlockIndex = kNoSpoolBlock;
    ClosestStartTime = 0;
  }
}

void TLoggerModule::StopPlayer(int PlayerIndex) {
  fPlayers.Stop(PlayerIndex, fTimings.PlayerStopWaitMs);
  ReapLingering();
}

bool TLoggerModule::IsPlaying(int PlayerIndex) { return fPlayers.IsRunning(PlayerIndex); }

int TLoggerModule::LastPlayerErrorCode(int PlayerIndex) { return fPlayers.LastErrorCode(PlayerIndex); }

void TLoggerModule::GetPlayerTimeStatus(int PlayerIndex, int64_t& LastPlayedTimeStamp, int64_t& PlayerTimeDelta,
                                        uint32_t& GpiData, TAudioLogPlayerTimeAdustMode& TimeAdustMode) {
  LastPlayedTimeStamp = 0;
  PlayerTimeDelta = 0;
  GpiData = 0;
  TimeAdustMode = tam_None;
  fPlayers.WithRunning(PlayerIndex, [&](TAudioLogPlayer& p) {
    p.GetTimeStatus(LastPlayedTimeStamp, PlayerTimeDelta, GpiData, TimeAdustMode);
  });
}

void TLoggerModule::GetAudioLevel(int PlayerIndex, int& aLeftLevel, int& aRightLevel) {
  aLeftLevel = aRightLevel = 0;
  fPlayers.WithRunning(PlayerIndex, [&](TAudioLogPlayer& p) {
    uint32_t l = 0, r = 0;
    p.GetAudioLevel(l, r);
    aLeftLevel = static_cast<int>(l);
    aRightLevel = static_cast<int>(r);
  });
}

// ---------------------------------------------------------------------------
// Archivers.

std::string TLoggerModule::ArchiveIndexFile(int ArchiverIndex) const {
  return ValidSlot(ArchiverIndex) ? ArchiverOptions[static_cast<size_t>(ArchiverIndex)].IndexFileName : std::string();
}

void TLoggerModule::SetArchiveIndexFile(int ArchiverIndex, const std::string& name) {
  if (ValidSlot(ArchiverIndex)) ArchiverOptions[static_cast<size_t>(ArchiverIndex)].IndexFileName = name;
}

TPcmToLameBitRate TLoggerModule::ArchiveBitRate(int ArchiverIndex) const {
  return ValidSlot(ArchiverIndex) ? ArchiverOptions[static_cast<size_t>(ArchiverIndex)].Mp3ChannelBitRate : br_64;
}

void TLoggerModule::SetArchiveBitRate(int ArchiverIndex, TPcmToLameBitRate rate) {
  if (ValidSlot(ArchiverIndex)) ArchiverOptions[static_cast<size_t>(ArchiverIndex)].Mp3ChannelBitRate = rate;
}

void TLoggerModule::SetArchiveMinutesPerFile(int ArchiverIndex, int64_t minutes) {
  if (ValidSlot(ArchiverIndex)) ArchiverOptions[static_cast<size_t>(ArchiverIndex)].MinutesPerFile = minutes;
}

void TLoggerModule::StartArchiver(int ArchiverIndex, TFifoReaderMode ReaderMode) {
  if (!ValidSlot(ArchiverIndex)) return;
  ReapLingering();
  const TQUVAudioDelayArchiverOptionInfo o = ArchiverOptions[static_cast<size_t>(ArchiverIndex)];
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  auto* slot = fArchivers.Free(ArchiverIndex);
  if (!slot) return;
  if (o.IndexFileName.empty() || !FileExists(o.IndexFileName)) {
    slot->ErrorCode = kLoggerModuleArchiverFailed;
    slot->ErrorText = kNoIndexFile;
    return;
  }
  fArchivers.Start(*slot, NewReader(ReaderMode), [&](const std::shared_ptr<TAudioLogFifoReader>& reader) {
    return NewArchiver(reader, o, ReaderMode);
  });
}

std::shared_ptr<TAudioLogArchiver> TLoggerModule::NewArchiver(const std::shared_ptr<TAudioLogFifoReader>& reader,
                                                              const TQUVAudioDelayArchiverOptionInfo& o,
                                                              TFifoReaderMode ReaderMode) {
  TAudioLogFifoHeader h;
  reader->ReadHeader(h);
  auto archiver = TAudioLogArchiver::Create(reader, FifoReaderPcmFormat(h, ReaderMode), h.TotalDataBlockSize,
                                            o.IndexFileName, o.MinutesPerFile, fTimings.Archiver);
  archiver->SetMp3Bitrate(o.Mp3ChannelBitRate);
  archiver->SetMp3Mode(ReaderMode == frm_STEREO ? o.Mp3StereoMode : o.Mp3MonoMode);
  archiver->SetOnArchiverDone([this](TAudioLogArchiver* Sender) { fArchivers.Done(Sender); });
  return archiver;
}

void TLoggerModule::StopArchiver(int ArchiverIndex) {
  fArchivers.Stop(ArchiverIndex, fTimings.ArchiverStopWaitMs);
  ReapLingering();
}

bool TLoggerModule::IsArchiving(int ArchiverIndex) { return fArchivers.IsRunning(ArchiverIndex); }

int TLoggerModule::LastArchiverErrorCode(int ArchiverIndex) { return fArchivers.LastErrorCode(ArchiverIndex); }

int64_t TLoggerModule::GetArchiverTimeStatus(int ArchiverIndex) {
  int64_t stamp = 0;
  fArchivers.WithRunning(ArchiverIndex, [&](TAudioLogArchiver& a) { stamp = a.ArchiveLastTimeStamp(); });
  return stamp;
}

bool TLoggerModule::ArchiverArchived(int ArchiverIndex) {
  bool archived = false;
  fArchivers.WithRunning(ArchiverIndex, [&](TAudioLogArchiver& a) { archived = a.ArchivedAudio(); });
  return archived;
}

// ---------------------------------------------------------------------------
// Live streams.

std::unique_ptr<TAudioLogLiveMp3Reader> TLoggerModule::CreateLiveStream(TPcmToLameBitRate BitRate,
                                                                         TFifoReaderMode ReaderMode) {
  try {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    return fAudioLogLiveMp3ReaderList->CreateReader(fLogFileName, BitRate, ReaderMode, fTimings.Live);
  } catch (...) {
    // Reported as no stream: the caller refuses the request.
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Status.

namespace {

void RecorderStatus(TQUVAudioDelayObjcetStatus& s, TAudioLoggerRecorder* running, int errorCode, int64_t lastTime) {
  s.LastErrorCode = errorCode;
  s.LastTimeStamp = running ? lastTime : 0;
  s.LastTimeDelta = 0;
  if (running) {
    int l = 0, r = 0;
    running->GetAudioLevel(l, r);
    s.LeftLevel = l;
    s.RightLevel = r;
    s.State = dos_Running;
  } else {
    s.LeftLevel = s.RightLevel = 0;
    s.State = StoppedState(errorCode);
  }
}

void ArchiverStatus(const TLoggerModuleSlot<TAudioLogArchiver>& a, bool recording, TQUVAudioDelayObjcetStatus& s) {
  s.LastErrorCode = a.ErrorCode;
  s.LastTimeStamp = a.Running ? a.Running->ArchiveLastTimeStamp() : 0;
  s.LastTimeDelta = 0;
  s.LeftLevel = s.RightLevel = 0;
  // An archiver that has archived all the spool holds while no recorder
  // writes to it waits for the recording to start again.
  if (a.Running)
    s.State = !recording && a.Running->CaughtUp() ? dos_Waiting : dos_Running;
  else
    s.State = StoppedState(a.ErrorCode);
}

void RunningPlayerStatus(TAudioLogPlayer& player, TQUVAudioDelayObjcetStatus& s) {
  int64_t stamp = 0, delta = 0;
  uint32_t gpi = 0;
  TAudioLogPlayerTimeAdustMode mode = tam_None;
  player.GetTimeStatus(stamp, delta, gpi, mode);
  s.TimeAdustMode = mode;
  s.LastTimeStamp = stamp;
  s.GpiData = gpi;
  s.LastTimeDelta = delta;
  if (stamp != 0) {
    uint32_t l = 0, r = 0;
    player.GetAudioLevel(l, r);
    s.LeftLevel = static_cast<int32_t>(l);
    s.RightLevel = static_cast<int32_t>(r);
    s.State = dos_Running;
  } else {
    s.LeftLevel = s.RightLevel = 0;
    s.GpiData = 0;
    s.State = dos_Waiting;
  }
}

void PlayerStatus(const TLoggerModuleSlot<TAudioLogPlayer>& p, TQUVAudioDelayObjcetStatus& s) {
  s.LastErrorCode = p.ErrorCode;
  if (p.Running) {
    RunningPlayerStatus(*p.Running, s);
    return;
  }
  s.LastTimeStamp = 0;
  s.GpiData = 0;
  s.LastTimeDelta = 0;
  s.LeftLevel = s.RightLevel = 0;
  s.State = StoppedState(p.ErrorCode);
}

}  // namespace

int TLoggerModule::ShownRecorderError() {
  const int error = fRecorder.ErrorState.load();
  if (error != 0 || !fRecorder.Running) return error;
  // A recorder that lost audio runs on, and says so in its error code.
  std::lock_guard<std::mutex> notes(fNotesLock);
  return fRecorderLossText.empty() ? error : kRecorderLostAudio;
}

void TLoggerModule::UpdateStatus(TQUVAudioDelayStatus& StatusInfo) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  RecorderStatus(StatusInfo.Recorder, fRecorder.Running.get(), ShownRecorderError(), fRecorder.LastTimeStamp.load());
  RecorderStatus(StatusInfo.Inserter, fInserter.Running.get(), fInserter.ErrorState.load(),
                 fInserter.LastTimeStamp.load());
  const bool recording = fRecorder.Running != nullptr;
  for (size_t i = 0; i < fArchivers.size(); ++i) ArchiverStatus(fArchivers[i], recording, StatusInfo.Archivers[i]);
  for (size_t i = 0; i < fPlayers.size(); ++i) PlayerStatus(fPlayers[i], StatusInfo.Players[i]);
}

void TLoggerModule::GetErrorStrings(TQUVAudioDelayErrorStrings& ErrorStrings) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  const int rec = fRecorder.ErrorState.load();
  ErrorStrings.Recorder = rec != 0 ? AudioLoggerRecorderErrorText(rec) : std::string();
  if (rec == 0 && fRecorder.Running) {
    std::lock_guard<std::mutex> notes(fNotesLock);
    ErrorStrings.Recorder = fRecorderLossText;
  }
  for (size_t i = 0; i < fPlayers.size(); ++i)
    ErrorStrings.Players[i] = fPlayers[i].ErrorCode != 0 ? fPlayers[i].ErrorText : std::string();
  for (size_t i = 0; i < fArchivers.size(); ++i)
    ErrorStrings.Archivers[i] = fArchivers[i].ErrorCode != 0 ? fArchivers[i].ErrorText : std::string();
}

// ---------------------------------------------------------------------------
// Insert recording.

namespace {

// Places the updater at the stretch's start; false where the stretch does
// not lie inside one session or does not end inside the spool.
bool CueStretch(TAudioLogFifoUpdater& updater, int64_t StartTime, int64_t Duration) {
  TAudioLogFifoDataBlockHeader first, last;
  int32_t firstIndex = kNoSpoolBlock, lastIndex = kNoSpoolBlock;
  updater.FindClosestLoggedTime(StartTime, firstIndex, first);
  updater.FindClosestLoggedTime(StartTime + Duration, lastIndex, last);
  if (firstIndex < 0 || lastIndex < 0 || first.SessionId != last.SessionId || StartTime + Duration >= last.TimeStamp)
    return false;
  updater.FindClosestLoggedTime(StartTime, firstIndex, first);
  return true;
}

}  // namespace

bool TLoggerModule::CueForInsert(uint32_t AudioDeviceId, int64_t StartTime, int64_t Duration) {
  ReapLingering();
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  if (fInserter.Running || fAudioInsertRecorderUpdater || fInserter.Lingering) return false;
  fInserter.ErrorState = 0;
  auto updater = std::make_shared<TAudioLogFifoUpdater>(fLogFileName, fAudioLogFifoWritter, frm_STEREO);
  TAudioLogFifoHeader h;
  updater->ReadHeader(h);
  if (!CueStretch(*updater, StartTime, Duration)) return false;
  fInserter.LastTimeStamp = 0;

  auto run = std::make_shared<InsertRun>();
  run->updater = updater;
  auto recorder = NewRecorder(AudioDeviceId + 1, h, kInsertSampleBytes);
  recorder->SetOnRecorderData([this, run](TAudioLoggerRecorder*, const uint8_t* Data, uint32_t DataBytes, DayTime,
                                          int& ErrorCode) { InsertData(*run, Data, DataBytes, ErrorCode); });
  recorder->SetOnRecorderDone([this](TAudioLoggerRecorder* Sender) { RecorderDone(fInserter, Sender, true); });
  fAudioInsertRecorderUpdater = updater;
  RunRecorder(fInserter, recorder);
  return true;
}

void TLoggerModule::InsertData(InsertRun& run, const uint8_t* Data, uint32_t DataBytes, int& ErrorCode) {
  if (!run.updater) {
    ErrorCode = kInsertWithoutUpdater;
    return;
  }
  try {
    if (!run.updater->ReadNextDataBlock(&run.block)) {
      ErrorCode = kInsertStreamEnded;  // the insert has reached the newest block
      return;
    }
    const uint32_t bytes = std::min<uint32_t>(DataBytes, static_cast<uint32_t>(run.block.Data.size()));
    std::memcpy(run.block.Data.data(), Data, bytes);
    run.block.Header.DataBytesUsed = bytes;
    run.updater->RewriteDataBlock(&run.block);
    fInserter.LastTimeStamp = run.block.Header.TimeStamp;
    ErrorCode = kRecorderDataOk;
  } catch (...) {
    // Reported: the insert recorder ends with its write error.
    ErrorCode = kInsertRewriteFailed;
  }
}

void TLoggerModule::StopInsert() { StopRecorder(fInserter); }

bool TLoggerModule::IsInsertActive() { return RecorderRuns(fInserter); }

void TLoggerModule::GetInsertLevel(int& aLeftLevel, int& aRightLevel) {
  GetRecorderLevel(fInserter, aLeftLevel, aRightLevel);
}

int64_t TLoggerModule::GetLastInsertTime() { return GetRecorderLastTime(fInserter); }

}  // namespace tw
