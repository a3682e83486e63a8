#include "service/archiver/AudioLogArchiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/thread/WorkerThread.h"
#include "platform/time/Clock.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioListUpdater.h"
#include "shared/archive/AudioStreamReader.h"
#include "shared/config/OptionLimits.h"
#include "service/archiver/Mp3StreamTime.h"
#include "service/archiver/PcmTimeline.h"

namespace tw {
namespace {

// The failures that stop the archiver; their texts are its LastError.
enum class TArchiverFailure { AccessAudioIndex, CalcStart, Allocate, AccessIndex, Acquire, CreateClip, Unknown };

const char* FailureText(TArchiverFailure failure) {
  switch (failure) {
    case TArchiverFailure::AccessAudioIndex: return "Unable to access the audio archive index!";
    case TArchiverFailure::CalcStart: return "Unable to calculate archive start time from current archive database!";
    case TArchiverFailure::Allocate: return "Unable to allocate archive space for the next audio segment!";
    case TArchiverFailure::AccessIndex: return "Unable to access the archive index!";
    case TArchiverFailure::Acquire: return "Unable to aquire space in the archive for the next audio segment!";
    case TArchiverFailure::CreateClip: return "Unable to create a new archive file for the audio segment!";
    case TArchiverFailure::Unknown: return "Unknown failure of the archiver!";
  }
  return "";
}

constexpr int32_t kReaderCachedItems = 128;
// The blocks of one session follow each other by the audio they hold: a
// block stamped further than this after the end of the one before follows
// audio the recorder lost or a step of the clock ahead.
constexpr int64_t kClockLeapTicks = 20 * kTicksPerMs;

timespec TicksToTimespec(int64_t ticks) {
  const int64_t ns = TicksToUnixNs(ticks);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

}  // namespace

TWAVEFORMATEX FifoReaderPcmFormat(const TAudioLogFifoHeader& h, TFifoReaderMode mode) {
  TWAVEFORMATEX format;
  format.wFormatTag = 1;
  format.wBitsPerSample = 16;
  format.nSamplesPerSec = h.SampleRate;
  if (mode == frm_STEREO) {
    format.nChannels = h.SampleChannels;
    format.nBlockAlign = h.SampleByteSize;
  } else {
    format.nChannels = 1;
    format.nBlockAlign = static_cast<uint16_t>(h.SampleByteSize / 2);
  }
  format.nAvgBytesPerSec = h.SampleRate * format.nBlockAlign;
  format.cbSize = 0;
  return format;
}

std::shared_ptr<TAudioLogArchiver> TAudioLogArchiver::Create(std::shared_ptr<TAudioLogFifoReader> aReader,
                                                             const TWAVEFORMATEX& aSourceAudioFormat,
                                                             uint32_t TotalDataBlockSize,
                                                             const std::string& ArchiveIndexFileName,
                                                             int64_t aMinutesPerFile,
                                                             const TAudioLogArchiverTimings& timings) {
  return std::make_shared<TAudioLogArchiver>(PassKey{}, std::move(aReader), aSourceAudioFormat, TotalDataBlockSize,
                                             ArchiveIndexFileName, aMinutesPerFile, timings);
}

TAudioLogArchiver::TAudioLogArchiver(PassKey, std::shared_ptr<TAudioLogFifoReader> aReader,
                                     const TWAVEFORMATEX& aSourceAudioFormat, uint32_t TotalDataBlockSize,
                                     const std::string& ArchiveIndexFileName, int64_t aMinutesPerFile,
                                     const TAudioLogArchiverTimings& timings)
    : fLastLogData(std::make_unique<TAudioLogFifoDataBlock48>()),
      fTotalDataBlockSize(TotalDataBlockSize),
      fMp3Mode(aSourceAudioFormat.nChannels == 1 ? em_Mono : em_JointStrereo),
      fSourceAudioFormat(aSourceAudioFormat),
      fArchiveIndexFileName(ArchiveIndexFileName),
      fLogFileReader(std::move(aReader)),
      fTimings(timings),
      fWorker(std::make_shared<TWorkerThread>()) {
  if (!fLogFileReader) throw std::invalid_argument("TAudioLogArchiver: no spool reader");
  fSourceAudioFormat.cbSize = 0;
  const int64_t minutes =
      std::clamp(aMinutesPerFile, kArchiveSplitTimeMinutesRange.Min, kArchiveSplitTimeMinutesRange.Max);
  fSplitDuration = minutes * kTicksPerMinute;
  if (timings.SplitDurationOverride > 0) fSplitDuration = std::max(timings.SplitDurationOverride, kTicksPerMinute);
}

// The worker joins its thread as it goes; where the last reference went on
// that thread (in the done handler) it leaves the thread to end by itself.
TAudioLogArchiver::~TAudioLogArchiver() { fWorker->Terminate(); }

void TAudioLogArchiver::Resume() {
  if (fWorker->Started()) return;
  // The thread's reference, dropped as the owner's done handler returns
  // (or raises, which the worker passes over).
  auto done = [self = shared_from_this()]() mutable {
    const std::shared_ptr<TAudioLogArchiver> archiver = std::move(self);
    if (archiver->fAudioLoggerArchiverDoneProc) archiver->fAudioLoggerArchiverDoneProc(archiver.get());
  };
  try {
    fWorker->Start([this] { Execute(); }, std::move(done));
  } catch (...) {
    // No thread could be made: a fresh worker lets go of the handler and its
    // reference, and the failure goes on to the caller.
    const bool terminated = fWorker->Terminated();
    fWorker = std::make_shared<TWorkerThread>();
    if (terminated) fWorker->Terminate();
    throw;
  }
}

void TAudioLogArchiver::Terminate() { fWorker->Terminate(); }
bool TAudioLogArchiver::Terminated() const { return fWorker->Terminated(); }
bool TAudioLogArchiver::WaitFor(uint32_t timeoutMs) { return fWorker->WaitFor(timeoutMs); }
bool TAudioLogArchiver::Finished() const { return fWorker->Finished(); }
void TAudioLogArchiver::Pause(uint32_t ms) { fWorker->Sleep(ms); }

std::string TAudioLogArchiver::LastError() const {
  std::lock_guard<std::mutex> g(fLastErrorLock);
  return fLastError;
}

void TAudioLogArchiver::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> g(fLastErrorLock);
  fLastError = text;
}

void TAudioLogArchiver::SetLastErrorIfEmpty(const std::string& text) {
  std::lock_guard<std::mutex> g(fLastErrorLock);
  if (fLastError.empty()) fLastError = text;
}

int64_t TAudioLogArchiver::NextSplitTime(int64_t start, int64_t splitDuration) {
  const int64_t t = start + splitDuration;
  return t - t % kTicksPerMinute;  // ticks count from a midnight, so this is the whole UTC minute
}

double TAudioLogArchiver::EstimateSegmentBytes(int64_t duration, TPcmToLameBitRate bitRate) {
  const double bitsPerSecond = BitRateToKbps(bitRate) * 1000.0;
  return static_cast<double>(duration) / 1e7 * bitsPerSecond / 8.0 * 1.01;
}

std::string TAudioLogArchiver::SegmentTitle(int64_t start) {
  // Fixed English names, so entries read the same on every machine.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const DayTime d = TicksToDays(start);
  const DateTimeParts p = DecodeDateTime(d);
  const int dow = DayOfWeek(d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", kDays[(dow + 6) % 7], p.hour, p.minute, p.second);
  std::string title = std::string("From ") + buf;
  if (title.size() > 45) title.resize(45);
  return title;
}

std::unique_ptr<TPcmToLameMp3Stream> TAudioLogArchiver::NewEncoder() {
  auto encoder =
      std::make_unique<TPcmToLameMp3Stream>(nullptr, &fSourceAudioFormat, fMp3BitRate.load(), fMp3Mode.load(), false);
  encoder->SetAudioQuality(wlq_Best);
  return encoder;
}

namespace {

// Where the encoder writes: the clip file of the segment, with the time of
// the MP3 stream kept on the way.
class TClipOutput : public TDataStream {
 public:
  TDataStream* Clip = nullptr;
  TMp3StreamTime Time;
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = Clip ? Clip->Write(buffer, count) : 0;
    if (written > 0) Time.Add(static_cast<const uint8_t*>(buffer), static_cast<size_t>(written));
    return written;
  }
  int64_t Seek(int64_t offset, Origin origin) override { return Clip ? Clip->Seek(offset, origin) : 0; }
};

}  // namespace

// What one run of the thread carries from segment to segment.
struct TAudioLogArchiver::TRun {
  int64_t Cursor = 0;       // the time of the audio read so far
  uint32_t Session = 0;     // the session being read
  bool Pending = false;     // a block read but left for the next segment (the clock stepped back)
  bool WroteAudio = false;  // this run has put MP3 bytes into a clip
  // One MP3 stream runs through the clips of a session. It ends (flushed
  // into its clip) where a segment ends for another reason than its planned
  // end: a stop, a new session, a clock that was set.
  std::unique_ptr<TPcmToLameMp3Stream> Encoder;
  TClipOutput Output;
  int64_t StreamStart = 0;     // the time of the stream's first audio
  int64_t StreamLastData = 0;  // the time of the last audio given to it
  TPcmTimeline Timeline;       // the times of the audio given to it
};

// The segment being archived: its entry, its clip and how it ends.
struct TAudioLogArchiver::TSegment {
  int32_t Id = 0;
  std::unique_ptr<TFileDataStream> Clip;
  int64_t Start = 0;
  int64_t End = 0;  // where it is planned to end
  uint32_t Session = 0;
  int64_t OutputPosition = 0;  // the encoder's output so far
  bool ClockJump = false;      // a block stepped back or leapt ahead: it starts the next segment
  bool StreamEnds = false;     // the stream ends in this clip
  bool Failed = false;         // writing the clip failed
};

void TAudioLogArchiver::Execute() {
  TRun run;
  try {
    if (BeginRun(run))
      while (!Terminated()) ArchiveSegment(run);
  } catch (const std::exception& e) {
    SetLastError(e.what());
  } catch (...) {
    // Reported: the owner reads it as LastError in its done handler.
    SetLastError(FailureText(TArchiverFailure::Unknown));
  }
  EndRun(run);
}

bool TAudioLogArchiver::BeginRun(TRun& run) {
  SetLastError("");
  fLastLogData->Header.DataBytesUsed = 0;
  fArchiveLastTimeStamp = 0;
  fArchivedAudio = false;
  TResumePoint resume;
  return GetResumeTime(resume) && WaitForSpoolTime(resume, run.Cursor, run.Session);
}

void TAudioLogArchiver::ArchiveSegment(TRun& run) {
  if (!run.Encoder) OpenStream(run);
  TSegment seg;
  if (!OpenSegment(run, seg)) return;
  try {
    FillSegment(run, seg);
  } catch (...) {
    // Closed as a failed clip; the failure goes on to Execute, which reports it.
    seg.Failed = true;
    CloseSegment(run, seg);
    throw;
  }
  CloseSegment(run, seg);
  if (seg.StreamEnds) run.Encoder.reset();
}

void TAudioLogArchiver::OpenStream(TRun& run) {
  run.Encoder = NewEncoder();
  run.Output.Time.Reset();
  run.StreamStart = run.StreamLastData = run.Cursor;
  run.Timeline.Reset(run.Cursor, fSourceAudioFormat.nSamplesPerSec);
}

// The time of the audio that the stream's bytes so far end with: the encoder
// hands out its frames some way behind the audio it was given (its
// look-ahead and the PCM it still holds), so this lies before the time of the
// last block given to it. A clip that starts there holds the audio of its
// time. Its frames are timed by the audio they were made of, which is timed
// by its frame count, and later where the recorder lost audio.
int64_t TAudioLogArchiver::StreamTime(const TRun& run) const {
  const TMp3StreamTime& time = run.Output.Time;
  if (time.Bytes() == 0) return run.StreamStart;
  if (!time.Known()) return run.Cursor;
  const double frame =
      (time.SamplesAtEnd() - run.Encoder->EncoderDelay()) * fSourceAudioFormat.nSamplesPerSec / time.SampleRate();
  const int64_t t =
      std::clamp(run.Timeline.TimeAt(frame), run.StreamStart, std::max(run.StreamStart, run.StreamLastData));
  return (t + kTicksPerMs / 2) / kTicksPerMs * kTicksPerMs;  // the index keeps whole milliseconds
}

bool TAudioLogArchiver::OpenSegment(TRun& run, TSegment& seg) {
  seg.Start = StreamTime(run);
  // Segments end on the spool's whole minutes.
  seg.End = NextSplitTime(run.Cursor, fSplitDuration);
  seg.Session = run.Session;
  seg.Clip = StartSegment(seg.Start, seg.End, seg.Session,
                          EstimateSegmentBytes(seg.End - seg.Start, fMp3BitRate.load()), seg.Id);
  if (seg.Clip) return true;
  SetLastErrorIfEmpty(FailureText(TArchiverFailure::Allocate));
  Terminate();
  return false;
}

void TAudioLogArchiver::FillSegment(TRun& run, TSegment& seg) {
  run.Output.Clip = seg.Clip.get();
  run.Encoder->SetDestStream(&run.Output);
  seg.OutputPosition = run.Encoder->GetPosition();
  if (run.Pending) RecoverFromClockJump(run, seg);
  while (!seg.ClockJump && !Terminated() && run.Cursor < seg.End && seg.Session == run.Session)
    TakeBlock(run, seg);
  // A segment that reached its end runs on into the next clip, so the clips
  // of one session form one continuous stream; any other end ends the
  // stream in this clip.
  seg.StreamEnds = Terminated() || seg.Session != run.Session || seg.ClockJump;
  if (seg.StreamEnds) {
    run.Encoder->Flush();
    if (run.Output.Time.Bytes() > 0) fArchivedAudio = true;
  }
}

// The block that a clock jump left over begins this segment, at its start.
void TAudioLogArchiver::RecoverFromClockJump(TRun& run, TSegment& seg) {
  run.Pending = false;
  run.Cursor = seg.Start;
  EncodeBlock(run, seg);
}

void TAudioLogArchiver::TakeBlock(TRun& run, TSegment& seg) {
  const int64_t recordingEnds = fRecordingEnds.load();
  switch (ReadNextBlock(seg.Session)) {
    case ReadResult::Block:
      fArchiveLastTimeStamp = fLastLogData->Header.TimeStamp;
      fCaughtUpAfter = kNotCaughtUp;
      if (fLastLogData->Header.DataBytesUsed == 0)
        Pause(fTimings.NoDataWaitMs);
      else
        seg.ClockJump = !EncodeBlock(run, seg);
      break;
    case ReadResult::Damaged:
      break;  // passed over: the next block follows at once
    case ReadResult::NoBlockYet:
      // Caught up with the recorder: same segment, same cursor. Before the
      // first block of the run (a recording that has just begun) it looks
      // again as often as it looks for where to begin.
      fCaughtUpAfter = recordingEnds;
      if (run.WroteAudio) fArchivedAudio = true;
      Pause(fArchiveLastTimeStamp.load() == 0 ? fTimings.SpoolPollMs : fTimings.NoDataWaitMs);
      break;
    case ReadResult::SessionChange:
      // The block that shows the new session starts the next segment at
      // its time stamp; its audio is not encoded. The next block is read
      // at once, as after any other block.
      fCaughtUpAfter = kNotCaughtUp;
      run.Session = fLastLogData->Header.SessionId;
      run.Cursor = fLastLogData->Header.TimeStamp;
      break;
  }
}

bool TAudioLogArchiver::EncodeBlock(TRun& run, TSegment& seg) {
  const TAudioLogFifoDataBlockHeader& h = fLastLogData->Header;
  if (h.DataBytesUsed == 0) return true;
  // A stamp that steps back, or leaps ahead of the audio (lost audio, a
  // clock that was set): the clip so far ends at the block before, and this
  // block begins the next one, which starts where its audio starts, so no
  // clip claims a time its audio does not have.
  if (h.TimeStamp < run.Cursor || h.TimeStamp - run.Cursor - BlockTicks(h.DataBytesUsed) > kClockLeapTicks) {
    run.Pending = true;
    run.Cursor = h.TimeStamp - BlockTicks(h.DataBytesUsed);
    return false;
  }
  run.Cursor = h.TimeStamp;
  run.Encoder->Write(fLastLogData->Data.data(), h.DataBytesUsed);
  if (fSourceAudioFormat.nBlockAlign) run.Timeline.Add(h.DataBytesUsed / fSourceAudioFormat.nBlockAlign, run.Cursor);
  run.StreamLastData = run.Cursor;
  const int64_t now = run.Encoder->GetPosition();
  if (now != seg.OutputPosition) {
    run.WroteAudio = true;
    Pause(fTimings.EncoderYieldMs);
    seg.OutputPosition = now;
  }
  return true;
}

void TAudioLogArchiver::CloseSegment(TRun& run, TSegment& seg) {
  run.Encoder->SetDestStream(nullptr);
  run.Output.Clip = nullptr;
  // A stream that ended holds all its audio: the clip ends with it.
  const int64_t clipEnd = seg.StreamEnds ? std::max(seg.Start, run.StreamLastData) : StreamTime(run);
  const double size = static_cast<double>(seg.Clip->GetSize());
  if (size > 0) {
    const timespec times[2] = {TicksToTimespec(clipEnd), TicksToTimespec(clipEnd)};
    ::futimens(seg.Clip->Handle(), times);
  }
  // A clip that holds nothing of the stream goes; its audio (if the encoder
  // holds any) starts the next clip at the same time.
  if (!FinishSegment(seg.Id, std::move(seg.Clip), seg.Start, clipEnd, size, size == 0, seg.Failed)) Terminate();
}

void TAudioLogArchiver::EndRun(TRun& run) {
  try {
    run.Encoder.reset();
  } catch (...) {
    // The run has ended and its clips are closed: the encoder's last frames
    // would go to no clip, so its failure to flush them loses nothing.
  }
}

int64_t TAudioLogArchiver::BlockTicks(uint32_t bytes) const {
  // In whole milliseconds, the resolution of the stamps and of the index.
  const uint64_t perSecond = fSourceAudioFormat.nAvgBytesPerSec;
  if (perSecond == 0) return 0;
  return static_cast<int64_t>((uint64_t{bytes} * 1000 + perSecond / 2) / perSecond) * kTicksPerMs;
}

bool TAudioLogArchiver::GetResumeTime(TResumePoint& resume) {
  resume = {};
  AudioListFile file;
  std::string openError;
  if (!file.Open(fArchiveIndexFileName, AudioListFile::Mode::ReadOnly, &openError)) {
    SetLastError(openError.empty() ? FailureText(TArchiverFailure::CalcStart) : openError);
    return false;
  }
  TAudioListStreamReader reader;
  if (reader.Open(&file, kReaderCachedItems) != kAlOk) {
    SetLastError(FailureText(TArchiverFailure::AccessAudioIndex));
    return false;
  }
  reader.SetSortDirection(alsd_NewestFirst);
  // The newest entry whose records can be used; a damaged one is passed
  // over (its audio is archived again rather than lost).
  for (int32_t i = 0; i < reader.Count(); ++i) {
    const int32_t r = reader.GotoEntry(i);
    if (r == kAlReadFailed) continue;
    if (r != kAlOk) {
      SetLastError(FailureText(TArchiverFailure::CalcStart));
      return false;
    }
    // Whole milliseconds in ticks: the end of the newest entry, exactly.
    resume.Time = DaysToTicks(reader.DateFiled()) + int64_t{reader.Length()} * kTicksPerMs;
    resume.Session = static_cast<uint32_t>(reader.UseCount());
    resume.Known = true;
    break;
  }
  reader.Close();
  return true;
}

bool TAudioLogArchiver::WaitForSpoolTime(const TResumePoint& resume, int64_t& cursor, uint32_t& session) {
  try {
    while (!Terminated()) {
      int32_t index = kNoSpoolBlock;
      TAudioLogFifoDataBlockHeader found;
      try {
        // After the newest entry's last block: its session tells the place
        // even where the clock was set back since. An empty index is
        // archived from the oldest block of the ring on.
        fLogFileReader->FindClosestLoggedSessionTime(resume.Known ? resume.Session : 0, resume.Known ? resume.Time : 0,
                                                     index, found);
      } catch (const EAudioLogFifoBadBlock&) {
        index = kNoSpoolBlock;  // only damaged blocks from there on: wait for sound ones
      }
      if (index >= 0) {
        cursor = found.TimeStamp;
        session = found.SessionId;
        return true;
      }
      Pause(fTimings.SpoolPollMs);
    }
  } catch (const std::exception& e) {
    SetLastError(e.what());
  }
  SetLastErrorIfEmpty(FailureText(TArchiverFailure::Allocate));
  return false;
}

std::unique_ptr<TFileDataStream> TAudioLogArchiver::StartSegment(int64_t start, int64_t end, uint32_t session,
                                                                 double estimate, int32_t& id) {
  id = 0;
  std::unique_ptr<TFileDataStream> clip;
  try {
    AudioListFile file;
    if (!file.Open(fArchiveIndexFileName, AudioListFile::Mode::ReadWrite)) {
      SetLastError(FailureText(TArchiverFailure::AccessIndex));
      return nullptr;
    }
    TAudioListUpdater updater;
    if (updater.Open(&file, fArchiveIndexFileName) != kAlOk) {
      SetLastError(FailureText(TArchiverFailure::AccessIndex));
      return nullptr;
    }
    TAudioClipTransferObject entry;
    entry.Length = static_cast<int32_t>((end - start) / kTicksPerMs);
    entry.Rate = static_cast<int32_t>(fSourceAudioFormat.nSamplesPerSec);
    entry.Channels = fSourceAudioFormat.nChannels;
    entry.Flags = ClipFlag(acf_RECORDING) | ClipFlag(acf_UTC_TIMES);
    entry.ClipType = act_MPEG3;
    entry.FileSize = estimate;
    entry.DateFiled = TicksToDays(start);
    entry.Title = SegmentTitle(start);
    entry.HoldDate = 0;
    entry.FiledBy = kFiledBy;
    entry.UseCount = static_cast<int32_t>(session);
    if (updater.AddEntry(entry, true, false) != kAlOk) {
      SetLastError(FailureText(TArchiverFailure::Acquire));
      return nullptr;
    }
    const std::string clipName = updater.GetClipFileName(fArchiveIndexFileName, entry.Id, act_MPEG3);
    try {
      ::unlink(clipName.c_str());
      clip = std::make_unique<TFileDataStream>(clipName, TFileDataStream::fmCreate);
      id = entry.Id;
    } catch (const std::exception&) {
      updater.AbortRecording(entry.Id);
      SetLastError(FailureText(TArchiverFailure::CreateClip));
      clip.reset();
    }
    updater.Close();
  } catch (const std::exception& e) {
    SetLastError(e.what());
    clip.reset();
  }
  return clip;
}

TAudioLogArchiver::ReadResult TAudioLogArchiver::ReadNextBlock(uint32_t session) {
  fLastLogData->Header.DataBytesUsed = 0;
  try {
    if (!fLogFileReader->ReadNextDataBlock(fLastLogData.get())) return ReadResult::NoBlockYet;
  } catch (const EAudioLogFifoBadBlock&) {
    return ReadResult::Damaged;
  }
  if (fLastLogData->Header.SessionId != session) return ReadResult::SessionChange;
  return ReadResult::Block;
}

bool TAudioLogArchiver::FinishSegment(int32_t id, std::unique_ptr<TFileDataStream> clip, int64_t start,
                                      int64_t clipEnd, double size, bool abort, bool failed) {
  clip.reset();
  try {
    AudioListFile file;
    TAudioListUpdater updater;
    if (!file.Open(fArchiveIndexFileName, AudioListFile::Mode::ReadWrite) ||
        updater.Open(&file, fArchiveIndexFileName) != kAlOk) {
      SetLastError(FailureText(TArchiverFailure::AccessAudioIndex));
      return false;
    }
    bool ok = true;
    const int64_t ms = std::clamp<int64_t>((clipEnd - start + kTicksPerMs / 2) / kTicksPerMs, 0, INT32_MAX);
    if (!abort && failed) {
      // Writing the clip failed (a full disk): what it holds is its whole
      // frames, which may be less than the blocks given to the encoder.
      bool completed = false;
      if (updater.CompleteFromClip(id, completed) != kAlOk || !completed) updater.AbortRecording(id);
    } else if (abort) {
      updater.AbortRecording(id);
    } else if (updater.RecordCompleted(id, size, static_cast<int32_t>(ms)) != kAlOk) {
      SetLastError(FailureText(TArchiverFailure::Acquire));
      ok = false;
    }
    updater.Close();
    return ok;
  } catch (const std::exception& e) {
    SetLastError(e.what());
    return false;
  }
}

}  // namespace tw
