#pragma once
// Background download of archived time ranges of one logger channel into MP3
// files, one file per item: for each item a GET of the logger's mp3 command,
// then the file, and progress reports on the way.
//
// TExtractClientThread (the desktop player) writes an ID3v2.4 tag and then
// the reply cut into whole MPEG frames. TClassicExtractClientThread (the
// classic player) copies the reply as it stands (once its content type and
// first frame show MPEG audio) and appends an ID3v1.1 tag, and gives the
// file the range's end as its last-write time.
//
// Every item is written as "<destination>.part" and renamed over the
// destination only when it is complete, so that a failed or aborted item
// never spoils a file of that name. A reply shorter than its Content-Length
// is a failure (code 600), and so is one that is not MPEG audio (the
// classic variant checks its content type, both its first frame: "Unable to
// decode the mpeg audio!") or that does not bring its head and first frame
// within the reply time-out, or a whole frame (classic: a block) within that
// time from the last ("The server did not answer in time."). A failed item
// is tried once more; a second failure
// ends the run with that item's response. A terminated run deletes the
// partial file (desktop) or leaves its ".part" (classic).
//
//   TExtractClientThread t(items);     // created suspended
//   t.SetServerAddress(...); t.SetUserPassword(...); t.OnThreadDone = ...;
//   t.Start();
//   ... t.Terminate();                 // from any thread, at any time
//   t.WaitFor();                       // the owner joins (the destructor does too)
//   t.ServerResponceCode() == 200      // a complete run
//
// Threads: the owner creates, configures, starts, terminates and joins the
// thread; set the properties before Start. OnExtractStatus and OnThreadDone
// run on the worker thread. The status figures (files, bytes, time reached)
// are atomics that any thread may read at any time; the response text is
// read under a lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "platform/time/Clock.h"
#include "client/extract/Mp3Id3Tags.h"
#include "shared/util/FileList.h"
#include "shared/config/LoggerAddress.h"

namespace tw {

class TClientHttpStream;

struct TExtractAudioDateRange {
  DayTime StartDate = 0;  // UTC
  DayTime EndDate = 0;
};

// One file of a desktop extraction.
struct TExtractSentrovaInfo {
  TExtractAudioDateRange DateRange;
  int64_t ByteSize = 0;  // the expected MP3 size, for progress only
  std::string SourceUrl;  // appended to ServerAddress as it stands
  std::string DestinationFullFileName;
};

// The code of a run's failures that carry no HTTP status.
inline constexpr int kExtractErrorCode = 600;

class TExtractThreadBase;
using TExtractClientThreadStatusProc =
    std::function<void(TExtractThreadBase& Sender, uint32_t FilesWritten, double BytesWritten, DayTime LastTimeWritten)>;
using TExtractClientThreadDoneProc = std::function<void(TExtractThreadBase& Sender)>;

// What both variants share: the thread, the run over the items with one
// retry, the HTTP client of the run, the progress figures and the response.
class TExtractThreadBase {
 public:
  virtual ~TExtractThreadBase();
  TExtractThreadBase(const TExtractThreadBase&) = delete;
  TExtractThreadBase& operator=(const TExtractThreadBase&) = delete;

  // Starts the worker (once).
  void Start();
  // Asks the run to end and aborts a download in progress. Any thread.
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // Joins the worker (returns at once when it was never started).
  void WaitFor();
  // Execute has ended (OnThreadDone has run).
  bool Finished() const { return fFinished.load(); }

  // The last request's status line and code, or an error text with code 600;
  // code 200 after a complete run.
  std::string ServerResponce() const;
  int ServerResponceCode() const;

  // Progress: files complete, bytes written (tags included), the audio time
  // reached (UTC), the index of the item being processed (-1 before the first).
  uint32_t FilesWritten() const { return static_cast<uint32_t>(fTotalFilesCreated.load()); }
  double BytesWritten() const { return fTotalBytesWritten.load(); }
  DayTime LastTimeWritten() const { return fLastStatusPosition.load(); }
  int LastSessionWritten() const { return fLastSessionWriiten.load(); }

  const std::string& UserAccount() const { return fServerUserAccount; }
  void SetUserAccount(const std::string& v) { fServerUserAccount = v; }
  const std::string& UserPassword() const { return fServerUserPassword; }
  void SetUserPassword(const std::string& v) { fServerUserPassword = v; }
  // Default "127.0.0.1:5501".
  const std::string& ServerAddress() const { return fServerAddress; }
  void SetServerAddress(const std::string& v) { fServerAddress = v; }
  const std::string& ChannelName() const { return fChannelName; }
  void SetChannelName(const std::string& v) { fChannelName = v; }
  const std::string& TagGenre() const { return fTagGenre; }
  void SetTagGenre(const std::string& v) { fTagGenre = v; }
  const std::string& TagPublisher() const { return fTagPublisher; }
  void SetTagPublisher(const std::string& v) { fTagPublisher = v; }
  const std::string& TagCopyright() const { return fTagCopyright; }
  void SetTagCopyright(const std::string& v) { fTagCopyright = v; }
  const std::string& TagComment() const { return fTagComment; }
  void SetTagComment(const std::string& v) { fTagComment = v; }
  const std::string& TagAuthorURL() const { return fTagAuthorURL; }
  void SetTagAuthorURL(const std::string& v) { fTagAuthorURL = v; }

  TExtractClientThreadStatusProc OnExtractStatus;
  TExtractClientThreadDoneProc OnThreadDone;

  // The time-outs of the run's HTTP client in seconds (send and receive, and
  // connect); the client's own by default.
  void SetTimeOuts(int TransferSeconds, int ConnectSeconds) {
    fTransferTimeOut = TransferSeconds;
    fConnectTimeOut = ConnectSeconds;
  }
  // The time in which each item's request must be answered as a whole: the
  // connection, the reply's head and its first MPEG frame (ms, 30 s by
  // default). The audio after it comes at the server's pace, but each whole
  // frame (the classic variant: each block of 32 KiB) within the same time
  // from the one before: a server that stops sending them ends the item
  // with "The server did not answer in time.", however long its range.
  void SetReplyTimeOut(uint32_t ms) { fReplyTimeOutMs = ms; }
  uint32_t ReplyTimeOut() const { return fReplyTimeOutMs; }

 protected:
  TExtractThreadBase();

  virtual int ItemCount() const = 0;
  // One try of item i; leaves the response set.
  virtual void ExtractFile(int i) = 0;
  virtual bool ClassicClient() const = 0;
  // After the last item, before OnThreadDone.
  virtual void RunEnded() {}

  // Ends the worker before a derived class's members go (call it first in
  // the derived destructor).
  void TerminateAndWait();

  void SetResponce(const std::string& text, int code);
  // The client of the run (worker thread only).
  TClientHttpStream& Client() { return *fHttpClient; }

  // The account on the client, the destination's folder (with its
  // parents), "<destination>.part" created and the item's progress base;
  // null, with the response set, when the folder cannot be made.
  std::unique_ptr<TFileDataStream> BeginItem(const std::string& destination, const TExtractAudioDateRange& range,
                                             int64_t byteSize);
  // The GET, its status line and code as the response; false, with a
  // response of code 600, when no status line came.
  bool GetReply(const std::string& url, TDataStream* body);
  // The file's bytes to disk and the file renamed over the destination;
  // false with the response set when that fails.
  bool CompleteFile(std::unique_ptr<TFileDataStream>& file, const std::string& part, const std::string& destination);
  // The body read so far against its Content-Length; false with the
  // response set when it came short.
  bool BodyComplete(int64_t received);

  // Progress of one item: its start and bytes per day of audio, its begin,
  // its running total t, its end (counted), or its failure (rolled back).
  void ProgressBase(const TExtractAudioDateRange& range, int64_t byteSize);
  void ReportBegin();
  void ReportProgress(int64_t t);
  void ItemCompleted(int64_t fileSize);
  void ItemFailed();

  std::atomic<int> fTotalFilesCreated{0};

 private:
  void Execute();
  bool MakeDestinationFolder(const std::string& destination);
  // A GET that failed before any status line: the reason as the response.
  void NoReply(const std::string& url);

  std::thread fThread;
  bool fStarted = false;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};

  std::atomic<int> fLastSessionWriiten{-1};
  // Guards the client between the worker (which creates and frees it) and
  // Terminate (which aborts it).
  std::mutex fClientLock;
  std::unique_ptr<TClientHttpStream> fHttpClient;
  mutable std::mutex fResponceLock;
  std::string fLastServerResponce;
  int fLastServerResponceCode = 0;

  std::atomic<double> fTotalBytesWritten{0};
  int64_t fLastStatusDataTransfered = 0;
  std::atomic<DayTime> fLastStatusPosition{0};
  DayTime fItemStart = 0;
  bool fItemOpen = false;  // an item's progress is counted and not yet closed
  double fLastStatusTimePerBytes = 0;

  std::string fServerUserAccount;
  std::string fServerUserPassword;
  std::string fServerAddress = "127.0.0.1:" + std::to_string(kDefaultLoggerPort);
  std::string fChannelName;
  std::string fTagGenre, fTagPublisher, fTagCopyright, fTagComment, fTagAuthorURL;
  int fTransferTimeOut = 0;
  int fConnectTimeOut = 0;
  uint32_t fReplyTimeOutMs = 30000;
};

// The desktop player's extraction: an ID3v2.4 tag (when IncludeId3Version2Tags)
// and then the whole MPEG frames of the reply.
class TExtractClientThread : public TExtractThreadBase {
 public:
  explicit TExtractClientThread(std::vector<TExtractSentrovaInfo> ExtractionList);
  ~TExtractClientThread() override;

  const std::vector<TExtractSentrovaInfo>& ExtractionList() const { return fExtractionList; }
  // The run ended because it was terminated.
  bool Aborted() const { return fExtractAborted.load(); }

  bool IncludeId3Version2Tags() const { return fIncludeId3Version2Tags; }
  void SetIncludeId3Version2Tags(bool v) { fIncludeId3Version2Tags = v; }
  // The front cover of the first file; the thread owns it.
  void SetTagJpegImage(std::unique_ptr<TDataStream> image) { fJpegImageStream = std::move(image); }

  // Writes one tag at the stream's position.
  static void WriteID3V2Tag(TDataStream& Stream, const TID3V2TagInfo& TagInfo) { tw::WriteID3V2Tag(Stream, TagInfo); }

 protected:
  int ItemCount() const override { return static_cast<int>(fExtractionList.size()); }
  void ExtractFile(int i) override;
  bool ClassicClient() const override { return false; }
  void RunEnded() override;

 private:
  void CopyAudio(TDataStream& file);

  std::vector<TExtractSentrovaInfo> fExtractionList;
  std::atomic<bool> fExtractAborted{false};
  bool fIncludeId3Version2Tags = true;
  std::unique_ptr<TDataStream> fJpegImageStream;
};

// The classic player's extraction: the reply copied as it stands into
// "<folder>/<FileName>.mp3", an ID3v1.1 tag appended, and the range's end as
// the file's last-write time (the file system keeps no creation time).
class TClassicExtractClientThread : public TExtractThreadBase {
 public:
  // Items: FileName the base name (it may hold sub-folders), FileId the
  // request path, ByteSize the expected size, CreatedDateTime and
  // ModifiedDateTime the range's start and end (UTC). The thread keeps copies,
  // each FileName replaced by its full destination. The tag comment starts
  // as "QUV AUDIO LOGGER".
  TClassicExtractClientThread(const std::string& DestinationFolder, const TFileItemList& Items);
  ~TClassicExtractClientThread() override;

  // The items, with their full destinations.
  const TFileItemList& Items() const { return fItems; }

 protected:
  int ItemCount() const override { return fItems.Count(); }
  void ExtractFile(int i) override;
  bool ClassicClient() const override { return true; }

 private:
  // The first bytes of a 200 reply whose content type is MPEG audio and
  // which begin with a confirmed frame (within the deblocker's search);
  // raises with the reason otherwise.
  static std::string ReadMpegStart(TClientHttpStream& c);
  // After the audio of item came into file (its writes short, or late): the
  // tags, the file under its name and its times; complete once it is there
  // whole.
  void FinishItem(TFileItem& item, std::unique_ptr<TFileDataStream>& file, bool writeShort, bool late,
                  const std::string& part, const std::string& destination, bool& complete);
  std::string fDestinationFolder;
  TFileItemList fItems;
};

}  // namespace tw
