#include "service/group/LoggerMod.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "core/Files.h"
#include "platform/time/DateFormat.h"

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

constexpr const char* kNoIndexFile = "Unable to access the archive index file!";

// Waits for a part's thread to end, up to ms; true when it has.
template <class Part>
bool WaitEnded(Part& part, uint32_t ms) {
  return part.WaitFor(ms);
}

// Asks a part to stop until its thread has ended.
template <class Part>
void EndPart(Part& part) {
  part.Terminate();
  while (!part.WaitFor(100)) part.Terminate();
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
  slot.ErrorCode = slot.ErrorText.empty() ? 0 : -1;
}

bool ValidSlot(int i) { return i >= 0 && i < kLoggerModuleSlots; }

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
  if (!part) return;
  part->Terminate();
  if (!WaitEnded(*part, waitMs)) Done(part.get());
}

template <class Part>
bool TLoggerModuleSlots<Part>::IsRunning(int index) {
  if (!ValidSlot(index)) return false;
  std::lock_guard<std::mutex> lk(fLock);
  return fSlots[static_cast<size_t>(index)].Running != nullptr;
}

template <class Part>
int TLoggerModuleSlots<Part>::LastErrorCode(int index) {
  if (!ValidSlot(index)) return -9;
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
    for (Slot& slot : fSlots)
      if (slot.Lingering && slot.Lingering->Finished()) ended.push_back(std::move(slot.Lingering));
  }
  // Destroyed here, outside the lock: their threads have ended, so the joins are short.
}

template <class Part>
void TLoggerModuleSlots<Part>::EndLingering() {
  std::vector<std::shared_ptr<Part>> lingering;
  {
    std::lock_guard<std::mutex> lk(fLock);
    for (Slot& slot : fSlots)
      if (slot.Lingering) lingering.push_back(std::move(slot.Lingering));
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
  }
  // Parts that did not end within their stop waits still use this module's
  // handlers: wait for them to end before anything goes.
  std::vector<std::shared_ptr<TAudioLoggerRecorder>> recorders;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    if (fLingeringRecorder) recorders.push_back(std::move(fLingeringRecorder));
    if (fLingeringInsertRecorder) recorders.push_back(std::move(fLingeringInsertRecorder));
  }
  for (auto& r : recorders) EndPart(*r);
  recorders.clear();
  fPlayers.EndLingering();
  fArchivers.EndLingering();
  fAudioLogLiveMp3ReaderList.reset();
}

void TLoggerModule::ReapLingering() {
  std::vector<std::shared_ptr<TAudioLoggerRecorder>> recorders;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    if (fLingeringRecorder && fLingeringRecorder->Finished()) recorders.push_back(std::move(fLingeringRecorder));
    if (fLingeringInsertRecorder && fLingeringInsertRecorder->Finished())
      recorders.push_back(std::move(fLingeringInsertRecorder));
  }
  recorders.clear();  // outside the lock: their threads have ended, so the joins are short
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
// Recording.

void TLoggerModule::StartLogging(uint32_t AudioDeviceId, int AudioDeviceSampleRate) {
  (void)AudioDeviceSampleRate;
  ReapLingering();
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  // A recorder that did not end within its stop wait still writes: no second
  // writer on the file until it has ended.
  if (fAudioLoggerRecorder || fLingeringRecorder) return;
  if (fLogFileName.empty() || !FileExists(fLogFileName)) return;

  auto run = std::make_shared<RecordRun>();
  run->writer = std::make_shared<TAudioLogFifoWritter>(fLogFileName);  // a failure raises to the caller
  run->LastWritterHeaderUpdate = GetClock().TickMs();
  LastRecordTimeStamp = 0;
  fAudioLoggerRecorderErrorState = 0;

  run->writer->SetWriteStalls(fTimings.SpoolStalls);
  {
    std::lock_guard<std::mutex> notes(fNotesLock);
    fRecorderLossText.clear();
  }

  TAudioLogFifoHeader h;
  run->writer->ReadHeader(h);
  auto recorder = std::make_shared<TAudioLoggerRecorder>(static_cast<int>(AudioDeviceId), 2, h.SampleRate,
                                                         h.SampleByteSize, h.SampleRate / 60);
  recorder->SetStallTimeoutMs(fTimings.RecorderStallTimeoutMs);
  recorder->SetRecordBufferSeconds(fTimings.RecordBufferSeconds);
  const uint32_t rate = h.SampleRate;
  recorder->SetOnRecorderLoss([this, rate](TAudioLoggerRecorder*, const TRecorderLoss& loss) { RecorderLoss(loss, rate); });
  recorder->SetOnRecorderSlow([this](TAudioLoggerRecorder*, uint32_t ms) { RecorderSlow(ms); });
  recorder->SetOnRecorderStep(
      [this, run](TAudioLoggerRecorder*, const TRecorderClockStep& step) { RecorderStep(*run, step); });
  recorder->SetOnRecorderData([this, run](TAudioLoggerRecorder*, const uint8_t* Data, uint32_t DataBytes,
                                          DayTime TimeStamp, int& ErrorCode) {
    RecorderData(*run, Data, DataBytes, TimeStamp, ErrorCode);
  });
  recorder->SetOnRecorderDone([this, run](TAudioLoggerRecorder* Sender) {
    try {
      run->writer->FlushHeader();
    } catch (...) {
    }
    RecorderDone(Sender, true);
  });
  fAudioLogFifoWritter = run->writer;
  fAudioLoggerRecorder = recorder;
  recorder->RecordStart();
  BindWritter(fAudioLogFifoWritter);
}

void TLoggerModule::RecorderData(RecordRun& run, const uint8_t* Data, uint32_t DataBytes, DayTime TimeStamp,
                                 int& ErrorCode) {
  const int64_t stamp = DaysToTicks(TimeStamp);
  LastRecordTimeStamp = stamp;
  run.writer->AddData(Data, static_cast<uint16_t>(std::min<uint32_t>(DataBytes, 0xFFFF)), fGPIData.load(),
                      TimeStamp);
  const uint32_t now = GetClock().TickMs();
  if (now - run.LastWritterHeaderUpdate >= fTimings.HeaderFlushMs) {
    run.LastWritterHeaderUpdate = now;
    run.writer->FlushHeader();
  }
  ErrorCode = 0;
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
  const std::string text = AudioLoggerRecorderErrorText(-11) + " " + SecondsText(seconds) +
                           " s of audio were lost from " + LocalTimeText(Loss.From) + " to " + LocalTimeText(Loss.To) +
                           ".";
  std::lock_guard<std::mutex> notes(fNotesLock);
  fRecorderLossText = text;
  AddRecorderNote({true, text});
}

void TLoggerModule::AddRecorderNote(TRecorderNote note) {
  // Nobody may take them (an engine that does not run): the newest are kept.
  if (fRecorderNotes.size() >= 100) fRecorderNotes.erase(fRecorderNotes.begin());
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

void TLoggerModule::RecorderDone(TAudioLoggerRecorder* Sender, bool onRecorderThread) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  if (fAudioLoggerRecorder.get() == Sender) {
    fAudioLoggerRecorderErrorState = Sender->LastError();
    BindWritter(nullptr);
    fAudioLogFifoWritter.reset();
    // The object cannot go on its own thread, and a recorder still running
    // must stay alive: it lingers until its thread has ended.
    fLingeringRecorder = std::move(fAudioLoggerRecorder);
  } else if (onRecorderThread && fLingeringRecorder.get() == Sender) {
    // The late end of a recorder a stop gave up on: its real error code.
    fAudioLoggerRecorderErrorState = Sender->LastError();
  }
}

void TLoggerModule::StopLogging() {
  std::shared_ptr<TAudioLoggerRecorder> recorder;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    recorder = fAudioLoggerRecorder;
    if (recorder) recorder->Terminate();
  }
  if (recorder) {
    if (!WaitEnded(*recorder, fTimings.RecorderStopWaitMs)) RecorderDone(recorder.get(), false);
    recorder.reset();
  }
  ReapLingering();
}

bool TLoggerModule::IsLogging() {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  return fAudioLoggerRecorder != nullptr;
}

void TLoggerModule::GetRecordLevel(int& aLeftLevel, int& aRightLevel) {
  aLeftLevel = aRightLevel = 0;
  std::shared_ptr<TAudioLoggerRecorder> r;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    r = fAudioLoggerRecorder;
  }
  if (r) r->GetAudioLevel(aLeftLevel, aRightLevel);
}

int64_t TLoggerModule::GetLastRecordTime() {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  return fAudioLoggerRecorder ? LastRecordTimeStamp.load() : 0;
}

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
    player->SetOnPlayerDone([this](TAudioLogPlayer* Sender) { PlayerDone(Sender); });
    return player;
  });
}

void TLoggerModule::PlayerRead(TAudioLogPlayer* Sender, PAudioLogFifoDataBlock LogData, uint32_t CurrentSessionId,
                               bool& LastBlock, int& ResultCode) {
  LogData->Header.DataBytesUsed = 0;
  ResultCode = -17;
  const auto reader = fPlayers.ReaderOf(Sender);
  if (!reader) return;
  try {
    if (!reader->ReadNextDataBlock(LogData)) {
      ResultCode = 0;
    } else if (LogData->Header.SessionId == CurrentSessionId) {
      LastBlock = false;
      ResultCode = 0;
    } else {
      LastBlock = true;
      ResultCode = -17;
    }
  } catch (const EAudioLogFifoBadBlock&) {
    // Passed over: the player reads on with the next block.
    LogData->Header.DataBytesUsed = 0;
    ResultCode = 0;
  } catch (...) {
    ResultCode = -3;
  }
}

void TLoggerModule::PlayerFind(TAudioLogPlayer* Sender, int64_t RequestedStartTime, int32_t& ClosestBlockIndex,
                               uint32_t& ClosestSessioId, int64_t& ClosestStartTime) {
  ClosestBlockIndex = -1;
  ClosestStartTime = 0;
  const auto reader = fPlayers.ReaderOf(Sender);
  if (!reader) return;
  try {
    TAudioLogFifoDataBlockHeader bh;
    int32_t index = -1;
    reader->FindClosestLoggedTime(RequestedStartTime, index, bh);
    ClosestBlockIndex = index;
    if (index >= 0) {
      ClosestSessioId = bh.SessionId;
      ClosestStartTime = bh.TimeStamp;
    }
  } catch (...) {
    ClosestBlockIndex = -1;
    ClosestStartTime = 0;
  }
}

void TLoggerModule::PlayerDone(TAudioLogPlayer* Sender) { fPlayers.Done(Sender); }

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
    slot->ErrorCode = -1;
    slot->ErrorText = kNoIndexFile;
    return;
  }
  fArchivers.Start(*slot, NewReader(ReaderMode), [&](const std::shared_ptr<TAudioLogFifoReader>& reader) {
    TAudioLogFifoHeader h;
    reader->ReadHeader(h);
    auto archiver = TAudioLogArchiver::Create(reader, FifoReaderPcmFormat(h, ReaderMode), h.TotalDataBlockSize,
                                              o.IndexFileName, o.MinutesPerFile, fTimings.Archiver);
    archiver->SetMp3Bitrate(o.Mp3ChannelBitRate);
    archiver->SetMp3Mode(ReaderMode == frm_STEREO ? o.Mp3StereoMode : o.Mp3MonoMode);
    archiver->SetOnArchiverDone([this](TAudioLogArchiver* Sender) { ArchiverDone(Sender); });
    return archiver;
  });
}

void TLoggerModule::ArchiverDone(TAudioLogArchiver* Sender) { fArchivers.Done(Sender); }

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
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Status.

void TLoggerModule::UpdateStatus(TQUVAudioDelayStatus& StatusInfo) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  auto recorderEntry = [](TQUVAudioDelayObjcetStatus& s, const std::shared_ptr<TAudioLoggerRecorder>& r,
                          int errorCode, int64_t lastTime) {
    s.LastErrorCode = errorCode;
    s.LastTimeStamp = r ? lastTime : 0;
    s.LastTimeDelta = 0;
    if (r) {
      int l = 0, rr = 0;
      r->GetAudioLevel(l, rr);
      s.LeftLevel = l;
      s.RightLevel = rr;
      s.State = 2;
    } else {
      s.LeftLevel = s.RightLevel = 0;
      s.State = errorCode != 0 ? 4 : 0;
    }
  };
  int recorderError = fAudioLoggerRecorderErrorState.load();
  if (recorderError == 0 && fAudioLoggerRecorder) {
    // A recorder that lost audio runs on, and says so in its error code.
    std::lock_guard<std::mutex> notes(fNotesLock);
    if (!fRecorderLossText.empty()) recorderError = -11;
  }
  recorderEntry(StatusInfo.Recorder, fAudioLoggerRecorder, recorderError, LastRecordTimeStamp.load());
  recorderEntry(StatusInfo.Inserter, fAudioInsertRecorder, fAudioInsertRecorderErrorState.load(),
                LastInsertTimeStamp.load());

  for (size_t i = 0; i < fArchivers.size(); ++i) {
    const auto& a = fArchivers[i];
    TQUVAudioDelayObjcetStatus& s = StatusInfo.Archivers[i];
    s.LastErrorCode = a.ErrorCode;
    s.LastTimeStamp = a.Running ? a.Running->ArchiveLastTimeStamp() : 0;
    s.LastTimeDelta = 0;
    s.LeftLevel = s.RightLevel = 0;
    // An archiver that has archived all the spool holds while no recorder
    // writes to it waits (3) for the recording to start again.
    if (a.Running)
      s.State = !fAudioLoggerRecorder && a.Running->CaughtUp() ? 3 : 2;
    else
      s.State = a.ErrorCode != 0 ? 4 : 0;
  }

  for (size_t i = 0; i < fPlayers.size(); ++i) {
    const auto& p = fPlayers[i];
    TQUVAudioDelayObjcetStatus& s = StatusInfo.Players[i];
    s.LastErrorCode = p.ErrorCode;
    if (p.Running) {
      int64_t stamp = 0, delta = 0;
      uint32_t gpi = 0;
      TAudioLogPlayerTimeAdustMode mode = tam_None;
      p.Running->GetTimeStatus(stamp, delta, gpi, mode);
      s.TimeAdustMode = mode;
      s.LastTimeStamp = stamp;
      s.GpiData = gpi;
      s.LastTimeDelta = delta;
      if (stamp != 0) {
        uint32_t l = 0, r = 0;
        p.Running->GetAudioLevel(l, r);
        s.LeftLevel = static_cast<int32_t>(l);
        s.RightLevel = static_cast<int32_t>(r);
        s.State = 2;
      } else {
        s.LeftLevel = s.RightLevel = 0;
        s.GpiData = 0;
        s.State = 3;
      }
    } else {
      s.LastTimeStamp = 0;
      s.GpiData = 0;
      s.LastTimeDelta = 0;
      s.LeftLevel = s.RightLevel = 0;
      s.State = p.ErrorCode != 0 ? 4 : 0;
    }
  }
}

void TLoggerModule::GetErrorStrings(TQUVAudioDelayErrorStrings& ErrorStrings) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  const int rec = fAudioLoggerRecorderErrorState.load();
  ErrorStrings.Recorder = rec != 0 ? AudioLoggerRecorderErrorText(rec) : std::string();
  if (rec == 0 && fAudioLoggerRecorder) {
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

bool TLoggerModule::CueForInsert(uint32_t AudioDeviceId, int64_t StartTime, int64_t Duration) {
  ReapLingering();
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  if (fAudioInsertRecorder || fAudioInsertRecorderUpdater || fLingeringInsertRecorder) return false;
  fAudioInsertRecorderErrorState = 0;
  auto updater = std::make_shared<TAudioLogFifoUpdater>(fLogFileName, fAudioLogFifoWritter, frm_STEREO);
  TAudioLogFifoHeader h;
  updater->ReadHeader(h);

  TAudioLogFifoDataBlockHeader first, last;
  int32_t firstIndex = -1, lastIndex = -1;
  updater->FindClosestLoggedTime(StartTime, firstIndex, first);
  updater->FindClosestLoggedTime(StartTime + Duration, lastIndex, last);
  // The stretch must lie inside one session and end inside the spool.
  if (firstIndex < 0 || lastIndex < 0 || first.SessionId != last.SessionId || StartTime + Duration >= last.TimeStamp)
    return false;
  updater->FindClosestLoggedTime(StartTime, firstIndex, first);
  LastInsertTimeStamp = 0;

  auto run = std::make_shared<InsertRun>();
  run->updater = updater;
  auto recorder = std::make_shared<TAudioLoggerRecorder>(static_cast<int>(AudioDeviceId + 1), 2, h.SampleRate, 4,
                                                         h.SampleRate / 60);
  recorder->SetStallTimeoutMs(fTimings.RecorderStallTimeoutMs);
  recorder->SetOnRecorderData([this, run](TAudioLoggerRecorder*, const uint8_t* Data, uint32_t DataBytes, DayTime,
                                          int& ErrorCode) { InsertData(*run, Data, DataBytes, ErrorCode); });
  recorder->SetOnRecorderDone([this](TAudioLoggerRecorder* Sender) { InsertDone(Sender); });
  fAudioInsertRecorderUpdater = updater;
  fAudioInsertRecorder = recorder;
  recorder->RecordStart();
  return true;
}

void TLoggerModule::InsertData(InsertRun& run, const uint8_t* Data, uint32_t DataBytes, int& ErrorCode) {
  if (!run.updater) {
    ErrorCode = -18;
    return;
  }
  try {
    if (!run.updater->ReadNextDataBlock(&run.block)) {
      ErrorCode = -17;  // the insert has reached the newest block
      return;
    }
    const uint32_t bytes = std::min<uint32_t>(DataBytes, static_cast<uint32_t>(run.block.Data.size()));
    std::memcpy(run.block.Data.data(), Data, bytes);
    run.block.Header.DataBytesUsed = bytes;
    run.updater->RewriteDataBlock(&run.block);
    LastInsertTimeStamp = run.block.Header.TimeStamp;
    ErrorCode = 0;
  } catch (...) {
    ErrorCode = -3;
  }
}

void TLoggerModule::InsertDone(TAudioLoggerRecorder* Sender) {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  if (fAudioInsertRecorder.get() != Sender) {
    if (fLingeringInsertRecorder.get() == Sender) fAudioInsertRecorderErrorState = Sender->LastError();
    return;
  }
  fAudioInsertRecorderErrorState = Sender->LastError();
  fAudioInsertRecorderUpdater.reset();
  fLingeringInsertRecorder = std::move(fAudioInsertRecorder);
}

void TLoggerModule::StopInsert() {
  std::shared_ptr<TAudioLoggerRecorder> recorder;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    recorder = fAudioInsertRecorder;
    if (recorder) recorder->Terminate();
  }
  if (recorder) {
    if (!WaitEnded(*recorder, fTimings.InsertStopWaitMs)) InsertDone(recorder.get());
    recorder.reset();
  }
  ReapLingering();
}

bool TLoggerModule::IsInsertActive() {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  return fAudioInsertRecorder != nullptr;
}

void TLoggerModule::GetInsertLevel(int& aLeftLevel, int& aRightLevel) {
  aLeftLevel = aRightLevel = 0;
  std::shared_ptr<TAudioLoggerRecorder> r;
  {
    std::lock_guard<std::mutex> lk(fPlayerListLock);
    r = fAudioInsertRecorder;
  }
  if (r) r->GetAudioLevel(aLeftLevel, aRightLevel);
}

int64_t TLoggerModule::GetLastInsertTime() {
  std::lock_guard<std::mutex> lk(fPlayerListLock);
  return fAudioInsertRecorder ? LastInsertTimeStamp.load() : 0;
}

}  // namespace tw
