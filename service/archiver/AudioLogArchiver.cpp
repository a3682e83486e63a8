#include "service/archiver/AudioLogArchiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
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
// the MP3 stream kept on the way. Where the stream is to be cut (SplitAt),
// the bytes from the cut on are held for the next clip, which takes them
// (Release) before anything else is written to it.
class TClipOutput : public TDataStream {
 public:
  TDataStream* Clip = nullptr;
  TMp3StreamTime Time;

  void Reset() {
    Time.Reset();
    fHeld.clear();
    fSplit.reset();
    fReached = false;
  }
  // The clip ends where the audio of input frame `frame` begins in the
  // stream: the encoder's output sample frame × out ÷ in + delay.
  void SplitAt(double frame, uint32_t inRate, int delay) { fSplit = Split{frame, inRate, delay}; }
  void CancelSplit() { fSplit.reset(); }
  bool SplitPending() const { return fSplit.has_value(); }
  bool SplitReached() const { return fReached; }
  // The bytes held for the next clip go into Clip (now that clip); false
  // when it took fewer.
  bool Release() {
    std::vector<uint8_t> held;
    held.swap(fHeld);
    fReached = false;
    if (held.empty()) return true;
    return Put(held.data(), held.size(), Time.Bytes() - held.size()) == static_cast<int64_t>(held.size());
  }

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    const uint64_t at = Time.Bytes();
    Time.Add(p, static_cast<size_t>(count));
    return Put(p, static_cast<uint64_t>(count), at);
  }
  int64_t Seek(int64_t offset, Origin origin) override { return Clip ? Clip->Seek(offset, origin) : 0; }

 private:
  struct Split {
    double Frame = 0;
    uint32_t InRate = 0;
    int Delay = 0;
  };
  // Where in the stream's bytes the cut lies, once the frame that holds it
  // has come; the start of the latest bytes where the stream has passed it.
  std::optional<uint64_t> CutByte(uint64_t at) const {
    if (!fSplit || fSplit->InRate == 0) return std::nullopt;
    const double out = Time.SampleRate() > 0 ? Time.SampleRate() : fSplit->InRate;
    const double sample = fSplit->Frame * out / fSplit->InRate + fSplit->Delay;
    if (const std::optional<uint64_t> byte = Time.ByteOfSample(sample)) return byte;
    if (Time.Known() && Time.SamplesAtEnd() >= sample) return at;
    return std::nullopt;
  }
  // The bytes p[0..count), which begin at `at` in the stream: to the clip up
  // to the cut, the rest held. The bytes taken (fewer when the clip's write fell short).
  int64_t Put(const uint8_t* p, uint64_t count, uint64_t at) {
    uint64_t toClip = count;
    if (fReached) {
      toClip = 0;
    } else if (const std::optional<uint64_t> cut = CutByte(at); cut && *cut < at + count) {
      toClip = *cut > at ? *cut - at : 0;
    }
    const int64_t written = toClip > 0 && Clip ? Clip->Write(p, static_cast<int64_t>(toClip)) : 0;
    if (written < static_cast<int64_t>(toClip)) return std::max<int64_t>(written, 0);
    if (toClip < count) {
      fHeld.insert(fHeld.end(), p + toClip, p + count);
      fReached = true;
      fSplit.reset();
    }
    return static_cast<int64_t>(count);
  }

  std::vector<uint8_t> fHeld;
  std::optional<Split> fSplit;
  bool fReached = false;
};

int64_t RoundToMs(int64_t t) {
  return (t >= 0 ? t + kTicksPerMs / 2 : t - kTicksPerMs / 2) / kTicksPerMs * kTicksPerMs;
}

}  // namespace

// What one run of the thread carries from segment to segment.
struct TAudioLogArchiver::TRun {
  int64_t Cursor = 0;       // the time of the audio read so far
  uint32_t Session = 0;     // the session being read
  bool WroteAudio = false;  // this run has put MP3 bytes into a clip
  // One MP3 stream runs through the clips of a session. It ends (flushed
  // into its clip) where a stop or a new session ends a segment.
  std::unique_ptr<TPcmToLameMp3Stream> Encoder;
  TClipOutput Output;
  int64_t StreamLastData = 0;  // the time of the last audio given to it
  TPcmTimeline Timeline;       // the times of the audio given to it
  // Where a clip of the stream is cut: the input frame, the time the clip
  // before ends with there and the time the next one begins with.
  struct Cut {
    double Frame = 0;
    int64_t End = 0;
    int64_t Start = 0;
  };
  std::optional<Cut> Pending;  // a cut that the stream's bytes have not reached
  Cut NextBegins;              // where the next clip begins
};

// The segment being archived: its entry, its clip and how it ends.
struct TAudioLogArchiver::TSegment {
  int32_t Id = 0;
  std::unique_ptr<TFileDataStream> Clip;
  int64_t Start = 0;
  int64_t End = 0;  // where it is planned to end
  uint32_t Session = 0;
  int64_t OutputPosition = 0;  // the encoder's output so far
  TClipCorridor Corridor;      // while its stamps lie on one line
  double Pace = 1;             // its time per time of audio, as its estimated size has it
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
  run.Output.Reset();
  run.Pending.reset();
  run.StreamLastData = run.Cursor;
  run.Timeline.Reset(run.Cursor, fSourceAudioFormat.nSamplesPerSec);
  // The stream's first bytes play the encoder's delay before its audio.
  const double first = -static_cast<double>(run.Encoder->EncoderDelay());
  run.NextBegins = {first, 0, run.Timeline.TimeAt(first)};
}

bool TAudioLogArchiver::OpenSegment(TRun& run, TSegment& seg) {
  // The index keeps whole milliseconds.
  seg.Start = RoundToMs(run.NextBegins.Start);
  // Segments end on the spool's whole minutes.
  seg.End = NextSplitTime(run.Cursor, fSplitDuration);
  seg.Session = run.Session;
  // Its planned size is that of the audio the planned span takes at the
  // stream's pace, so that a time inside it is found where its audio is
  // while it is recorded, also where the stamps run at another pace than
  // the sample rate (a card's drift, a slewed clock).
  seg.Pace = StreamPace(run);
  seg.Clip = StartSegment(seg.Start, seg.End, seg.Session, PlannedEstimate(seg), seg.Id);
  if (!seg.Clip) {
    SetLastErrorIfEmpty(FailureText(TArchiverFailure::Allocate));
    Terminate();
    return false;
  }
  seg.Corridor.Reset(run.NextBegins.Frame, run.NextBegins.Start);
  // The blocks read after the clip's first frame (the encoder had not yet
  // written them when the clip before was cut) lie inside it.
  run.Timeline.ForEachBlockAfter(run.NextBegins.Frame, [&](double from, double to, int64_t stamp) {
    NoteBlock(run, seg, from, to, stamp);
  });
  return true;
}

void TAudioLogArchiver::FillSegment(TRun& run, TSegment& seg) {
  run.Output.Clip = seg.Clip.get();
  run.Encoder->SetDestStream(&run.Output);
  if (!run.Output.Release()) throw std::runtime_error(FailureText(TArchiverFailure::CreateClip));
  seg.OutputPosition = run.Encoder->GetPosition();
  while (!run.Output.SplitReached() && !Terminated() && seg.Session == run.Session) TakeBlock(run, seg);
  // A segment cut inside the stream runs on into the next clip, so the
  // clips of one session form one continuous stream; a stop or a new
  // session ends the stream in this clip, with all its audio (a cut that
  // its bytes have not reached falls away).
  seg.StreamEnds = !run.Output.SplitReached();
  if (seg.StreamEnds) {
    run.Output.CancelSplit();
    run.Pending.reset();
    run.Encoder->Flush();
    if (run.Output.Time.Bytes() > 0) fArchivedAudio = true;
  }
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
        EncodeBlock(run, seg);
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

void TAudioLogArchiver::EncodeBlock(TRun& run, TSegment& seg) {
  const TAudioLogFifoDataBlockHeader& h = fLastLogData->Header;
  const uint32_t align = std::max<uint32_t>(fSourceAudioFormat.nBlockAlign, 1);
  const uint32_t frames = h.DataBytesUsed / align;
  if (frames == 0) return;
  const double from = static_cast<double>(run.Timeline.Frames()), to = from + frames;
  NoteBlock(run, seg, from, to, h.TimeStamp);
  run.Timeline.Add(frames, h.TimeStamp);
  ReviseEstimate(run, seg);
  run.Cursor = h.TimeStamp;
  run.StreamLastData = run.Cursor;
  run.Encoder->Write(fLastLogData->Data.data(), static_cast<int64_t>(frames) * align);
  // The block that reaches the segment's planned end is its last.
  if (!run.Pending && run.Cursor >= seg.End) CutAt(run, to, run.Cursor, run.Cursor);
  const int64_t now = run.Encoder->GetPosition();
  if (now != seg.OutputPosition) {
    run.WroteAudio = true;
    Pause(fTimings.EncoderYieldMs);
    seg.OutputPosition = now;
  }
}

double TAudioLogArchiver::StreamPace(const TRun& run) {
  const double pace = run.Timeline.TicksPerFrame() / run.Timeline.Ticks(1);
  return pace > 0 ? pace : 1;
}

double TAudioLogArchiver::PlannedEstimate(const TSegment& seg) const {
  const int64_t audio = static_cast<int64_t>(static_cast<double>(seg.End - seg.Start) / seg.Pace);
  return EstimateSegmentBytes(audio, fMp3BitRate.load());
}

void TAudioLogArchiver::ReviseEstimate(TRun& run, TSegment& seg) {
  // While the clip is recorded, a time inside it is found by its planned
  // size over its planned span. The pace its size was planned by (the
  // sample rate's, at first) may be off, as the stamps show once they span
  // some seconds: where the place of the planned end lies off by more than
  // the clip's tolerance, and surely so (by more than twice what the stamps'
  // grain leaves unknown), the size is planned again by the pace now known.
  const double stretch = run.Timeline.PaceStretch();
  if (stretch <= 0 || seg.Id == 0 || run.Pending) return;
  const double pace = StreamPace(run), change = std::fabs(pace - seg.Pace) / seg.Pace;
  const double unknown = 2.0 * kTicksPerMs / stretch;
  if (change * static_cast<double>(seg.End - seg.Start) <= TClipCorridor::kToleranceTicks || change <= 2 * unknown)
    return;
  seg.Pace = pace;
  ReviseSegment(seg.Id, PlannedEstimate(seg));
}

void TAudioLogArchiver::NoteBlock(TRun& run, TSegment& seg, double from, double to, int64_t stamp) {
  // The blocks after a cut belong to the next clip, which takes them in.
  if (run.Pending) return;
  if (seg.Corridor.Fits(to, stamp)) {
    seg.Corridor.Add(to, stamp);
    return;
  }
  // This block's stamp leaves the line the clip is timed by (the clock was
  // set or changed its pace, the recorder lost audio): the clip ends with
  // the block before it, and the next begins with this block's audio, timed
  // from its stamp.
  run.Timeline.ForgetPace();
  CutAt(run, from, run.Timeline.TimeAt(from), stamp - static_cast<int64_t>(std::llround(run.Timeline.Ticks(to - from))));
}

void TAudioLogArchiver::CutAt(TRun& run, double frame, int64_t end, int64_t start) {
  run.Pending = TRun::Cut{frame, end, start};
  run.Output.SplitAt(frame, fSourceAudioFormat.nSamplesPerSec, run.Encoder->EncoderDelay());
}

void TAudioLogArchiver::CloseSegment(TRun& run, TSegment& seg) {
  run.Encoder->SetDestStream(nullptr);
  run.Output.Clip = nullptr;
  int64_t clipEnd;
  if (run.Output.SplitReached() && run.Pending) {
    clipEnd = run.Pending->End;
    run.NextBegins = *run.Pending;
    run.Pending.reset();
  } else {
    // The stream's bytes so far end with the audio of this time: a stream
    // that ended holds all its audio and the padding of its last frame.
    clipEnd = StreamTime(run);
  }
  clipEnd = std::max(RoundToMs(clipEnd), seg.Start);
  const double size = static_cast<double>(seg.Clip->GetSize());
  if (size > 0) {
    // The clip's file times tell the time of its last audio.
    const int64_t lastData = std::min(clipEnd, run.StreamLastData);
    const timespec times[2] = {TicksToTimespec(lastData), TicksToTimespec(lastData)};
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

// The time of the audio that the stream's bytes so far end with: the encoder
// hands out its frames some way behind the audio it was given (its
// look-ahead and the PCM it still holds), so this lies before the time of the
// last block given to it; after the stream's flush, past it by the padding
// of its last frame.
int64_t TAudioLogArchiver::StreamTime(const TRun& run) const {
  const TMp3StreamTime& time = run.Output.Time;
  if (!time.Known()) return run.StreamLastData;
  const double frame =
      (time.SamplesAtEnd() - run.Encoder->EncoderDelay()) * fSourceAudioFormat.nSamplesPerSec / time.SampleRate();
  return run.Timeline.TimeAt(frame);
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
    // Whole milliseconds in ticks: the end of the newest entry, exactly; a
    // clip that ended its stream ends past its last audio by the padding of
    // its last frame, and its file's time tells that audio's time.
    resume.Time = DaysToTicks(reader.DateFiled()) + int64_t{reader.Length()} * kTicksPerMs;
    struct stat st {};
    if (::stat(reader.GetClipFileName(fArchiveIndexFileName).c_str(), &st) == 0) {
      const int64_t lastData = UnixNsToTicks(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
      if (lastData <= resume.Time && lastData >= resume.Time - kTicksPerSecond) resume.Time = lastData;
    }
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

void TAudioLogArchiver::ReviseSegment(int32_t id, double estimate) {
  // A revision that fails leaves the estimate as it was: the clip's times
  // while it is recorded are the worse for it, not its audio.
  try {
    AudioListFile file;
    TAudioListUpdater updater;
    if (!file.Open(fArchiveIndexFileName, AudioListFile::Mode::ReadWrite) ||
        updater.Open(&file, fArchiveIndexFileName) != kAlOk)
      return;
    updater.ReviseRecordingSize(id, estimate);
    updater.Close();
  } catch (const std::exception&) {
    // As above: the estimate stays.
  }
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
