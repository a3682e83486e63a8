#pragma once
// The archiver: one thread per archived channel that turns the channel's
// spooled PCM into MP3 clips, one clip file and one archive index entry per
// segment. Segments end on whole minutes of UTC, one split duration apart;
// a new recording session ends a segment early. After a restart the archiver
// carries on at the end of the newest entry.
//
// The clips of a session are one MP3 stream cut into files, and the encoder
// hands its frames out some way behind the audio it is given. A clip's
// times are those of the audio its bytes hold, which a reader finds in
// proportion to the bytes from its start to its end: it begins where the
// stream's bytes before it end and ends where its own do, each timed by the
// stamps of the audio there (PcmTimeline.h), so the clips of a session
// follow each other without a gap. Where the stamps leave the straight line
// a clip is read by (the clock was set or runs at another pace), the clip is
// cut at that block; the stream runs on into the next clip. A stream's first
// clip begins with the encoder's delay before its audio, and its last ends
// with the padding of its last frame after it.
//
// Ownership: the archiver is held by std::shared_ptr. Its running thread
// holds a reference of its own, so an owner may drop its reference at any
// time (also from the done handler, which runs on the archiver's thread);
// the spool reader is shared the same way and stays alive while the thread
// uses it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/time/Clock.h"
#include "shared/mp3/PcmToLameMp3.h"
#include "core/DataStream.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

class TAudioLogArchiver;
class TWorkerThread;

// The PCM format a spool reader in `mode` delivers from a spool with header
// `h`: the spool's own layout in stereo mode, one of its channels otherwise.
TWAVEFORMATEX FifoReaderPcmFormat(const TAudioLogFifoHeader& h, TFifoReaderMode mode);

using TAudioLogArchiverDoneProc = std::function<void(TAudioLogArchiver* Sender)>;

// The archiver's waits. Tests shorten them; the defaults are the service's.
struct TAudioLogArchiverTimings {
  uint32_t SpoolPollMs = 100;       // between searches for the first block
  uint32_t NoDataWaitMs = 2000;     // when the spool has nothing new
  uint32_t EncoderYieldMs = 1;      // after the encoder produced output
  // Segment length in 100-ns units in place of the minutes given at
  // creation; 0 keeps them. Never below one minute (segments end on whole
  // minutes).
  int64_t SplitDurationOverride = 0;
};

class TAudioLogArchiver : public std::enable_shared_from_this<TAudioLogArchiver> {
  struct PassKey {};

 public:

  // The archiver of one channel, not yet running. Minutes are brought into
  // kArchiveSplitTimeMinutesRange (OptionLimits.h). aReader must not be null
  // (std::invalid_argument).
  static std::shared_ptr<TAudioLogArchiver> Create(std::shared_ptr<TAudioLogFifoReader> aReader,
                                                   const TWAVEFORMATEX& aSourceAudioFormat,
                                                   uint32_t TotalDataBlockSize,
                                                   const std::string& ArchiveIndexFileName, int64_t aMinutesPerFile,
                                                   const TAudioLogArchiverTimings& timings = {});
  TAudioLogArchiver(PassKey, std::shared_ptr<TAudioLogFifoReader> aReader, const TWAVEFORMATEX& aSourceAudioFormat,
                    uint32_t TotalDataBlockSize, const std::string& ArchiveIndexFileName, int64_t aMinutesPerFile,
                    const TAudioLogArchiverTimings& timings);
  // Asks the thread to stop; waits for it unless called on the archiver's
  // own thread (the thread then ends on its own).
  ~TAudioLogArchiver();
  TAudioLogArchiver(const TAudioLogArchiver&) = delete;
  TAudioLogArchiver& operator=(const TAudioLogArchiver&) = delete;

  // Starts the thread (once). Set the bit rate, mode and done handler before.
  void Resume();
  // Asks the thread to stop; it completes the running segment first.
  void Terminate();
  bool Terminated() const;
  // True once the work has ended and the done handler has returned; waits up
  // to timeoutMs for it.
  bool WaitFor(uint32_t timeoutMs);
  bool Finished() const;

  TPcmToLameBitRate Mp3Bitrate() const { return fMp3BitRate.load(); }
  void SetMp3Bitrate(TPcmToLameBitRate v) { fMp3BitRate = v; }
  TPcmToLameEncodeMode Mp3Mode() const { return fMp3Mode.load(); }
  void SetMp3Mode(TPcmToLameEncodeMode v) { fMp3Mode = v; }
  // Called on the archiver's thread when the work has ended.
  void SetOnArchiverDone(TAudioLogArchiverDoneProc p) { fAudioLoggerArchiverDoneProc = std::move(p); }

  // The text of the failure that stopped the archiver; empty while all is well.
  std::string LastError() const;
  // Time stamp (100-ns UTC) of the last spool block read.
  int64_t ArchiveLastTimeStamp() const { return fArchiveLastTimeStamp.load(); }
  // True once this run has put MP3 bytes into a clip file and has caught
  // up with the spool (or ended its stream) since.
  bool ArchivedAudio() const { return fArchivedAudio.load(); }
  // True while the archiver has read every block the spool holds: it found
  // no next block in a look that began after the last end of the recording
  // (a look from before may have missed the recorder's last blocks).
  bool CaughtUp() const { return fCaughtUpAfter.load() == fRecordingEnds.load(); }
  // The recording into the spool has ended: its last blocks are written.
  void RecordingEnded() { ++fRecordingEnds; }
  const std::string& ArchiveIndexFile() const { return fArchiveIndexFileName; }
  const TWAVEFORMATEX& SourceAudioFormat() const { return fSourceAudioFormat; }
  int64_t SplitDuration() const { return fSplitDuration; }
  const TAudioLogFifoReader& LogFileReader() const { return *fLogFileReader; }

  // start + split, cut down to the whole UTC minute.
  static int64_t NextSplitTime(int64_t start, int64_t splitDuration);
  // Planned clip size: seconds × bits per second ÷ 8 × 1.01.
  static double EstimateSegmentBytes(int64_t duration, TPcmToLameBitRate bitRate);
  // "From " + "DDD HH:NN:SS" of the UTC start; English day names.
  static std::string SegmentTitle(int64_t start);

  static constexpr const char* kFiledBy = "QUV Audio Logger";

 private:
  enum class ReadResult { Block, NoBlockYet, SessionChange, Damaged };
  // Where archiving goes on: after the newest entry's end in its session.
  struct TResumePoint {
    bool Known = false;  // false for an empty index: from the oldest block
    int64_t Time = 0;
    uint32_t Session = 0;
  };

  struct TRun;      // what one run of the thread carries from segment to segment
  struct TSegment;  // the segment being archived

  // The thread: BeginRun, then ArchiveSegment until told to stop, then EndRun.
  void Execute();
  // Finds where archiving goes on; false (with the error set) when it cannot.
  bool BeginRun(TRun& run);
  // One segment: OpenStream when no stream runs, OpenSegment, FillSegment, CloseSegment.
  void ArchiveSegment(TRun& run);
  void OpenStream(TRun& run);
  // Adds the segment's entry and creates its clip; stops the archiver when it cannot.
  bool OpenSegment(TRun& run, TSegment& seg);
  // Encodes blocks into the clip until the stream's bytes reach the clip's
  // cut, a new session or a stop (TakeBlock); ends the stream on either of
  // the two.
  void FillSegment(TRun& run, TSegment& seg);
  void TakeBlock(TRun& run, TSegment& seg);
  // The block read into the stream; it cuts the clip at its planned end.
  void EncodeBlock(TRun& run, TSegment& seg);
  // A block of the stream from input frame `from` to `to` stamped `stamp`:
  // inside the clip while the clip's line holds it, else the clip is cut before it.
  void NoteBlock(TRun& run, TSegment& seg, double from, double to, int64_t stamp);
  // The stream's time per time of audio, as its stamps show it.
  static double StreamPace(const TRun& run);
  // A segment's estimated size: its planned span's audio at its pace.
  double PlannedEstimate(const TSegment& seg) const;
  // Plans the size of the clip being recorded again where the pace of its
  // stamps, better known now, puts its planned end off (ReviseSegment).
  void ReviseEstimate(TRun& run, TSegment& seg);
  void ReviseSegment(int32_t id, double estimate);
  // The clip ends where the audio of input frame `frame` begins, the clip
  // before timed to end at `end` there and the next to begin at `start`.
  void CutAt(TRun& run, double frame, int64_t end, int64_t start);
  // Stamps the clip and completes (or drops) its entry; stops the archiver when it cannot.
  void CloseSegment(TRun& run, TSegment& seg);
  // Drops the stream (the thread's done handler then calls the owner's).
  void EndRun(TRun& run);
  // The time of the audio that the stream's bytes so far end with.
  int64_t StreamTime(const TRun& run) const;

  bool GetResumeTime(TResumePoint& resume);
  bool WaitForSpoolTime(const TResumePoint& resume, int64_t& cursor, uint32_t& session);
  std::unique_ptr<TFileDataStream> StartSegment(int64_t start, int64_t end, uint32_t session, double estimate,
                                                int32_t& id);
  ReadResult ReadNextBlock(uint32_t session);
  // abort: the clip holds nothing (the entry and its clip go). failed:
  // writing the clip failed, so it is completed from the frames it holds.
  bool FinishSegment(int32_t id, std::unique_ptr<TFileDataStream> clip, int64_t start, int64_t clipEnd,
                     double size, bool abort, bool failed);
  std::unique_ptr<TPcmToLameMp3Stream> NewEncoder();

  void SetLastError(const std::string& text);
  void SetLastErrorIfEmpty(const std::string& text);
  // Waits up to ms, or less when the thread is told to stop.
  void Pause(uint32_t ms);

  TAudioLogArchiverDoneProc fAudioLoggerArchiverDoneProc;
  std::unique_ptr<TAudioLogFifoDataBlock48> fLastLogData;
  uint32_t fTotalDataBlockSize;
  std::atomic<TPcmToLameBitRate> fMp3BitRate{br_128};
  std::atomic<TPcmToLameEncodeMode> fMp3Mode;
  TWAVEFORMATEX fSourceAudioFormat;
  int64_t fSplitDuration;
  mutable std::mutex fLastErrorLock;
  std::string fLastError;
  std::string fArchiveIndexFileName;
  std::shared_ptr<TAudioLogFifoReader> fLogFileReader;
  std::atomic<int64_t> fArchiveLastTimeStamp{0};
  std::atomic<bool> fArchivedAudio{false};
  // How often the recording has ended, and the count at the start of the
  // last look that found no next block (kNotCaughtUp after a block).
  static constexpr int64_t kNotCaughtUp = -1;
  std::atomic<int64_t> fRecordingEnds{0};
  std::atomic<int64_t> fCaughtUpAfter{kNotCaughtUp};
  TAudioLogArchiverTimings fTimings;

  // Shared, so that an archiver whose last reference goes on its own thread
  // can leave the worker to be joined elsewhere (a thread cannot join itself).
  std::shared_ptr<TWorkerThread> fWorker;
};

}  // namespace tw
