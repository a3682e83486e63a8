/*
 * Downloads a list of audio ranges one after another on a worker thread and leaves each complete
 * one as a tagged MP3 file. The base class owns the thread, the HTTP client and the progress
 * figures; its loop calls the virtual ExtractFile, and the two derived classes differ in how they
 * check, copy and tag the reply. In both, an item passes from BeginItem through GetReply, the
 * copying and BodyComplete to CompleteFile, then ends in ItemCompleted or ItemFailed. The stored
 * response code steers the loop: anything but 200 means a retry, then the end of the run.
 */
#include "client/extract/ExtractClientThread.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "client/audio/MpegStreamDeblocker.h"
#include "client/net/HttpClientStream.h"

namespace tw {

namespace {

// A threshold, not an upper limit: CopyAudio writes once its block has reached this size, so a
// block may be larger by part of a frame.
constexpr int kTransferBlock = 32768;

// Passes writes on to the file and remembers whether one came short, so
// that a full disk is told from a reply cut short.
class TCheckedWriteStream : public TDataStream {
 public:
  explicit TCheckedWriteStream(TDataStream& target) : fTarget(target) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // The flag stays set once a write came short, so the caller can ask after the whole copy instead
  // of after each write.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = fTarget.Write(buffer, count);
    if (n != count) fShort = true;
    return n;
  }
  int64_t Seek(int64_t offset, Origin origin) override { return fTarget.Seek(offset, origin); }
  bool WriteCameShort() const { return fShort; }

 private:
  TDataStream& fTarget;
  bool fShort = false;
};

const char* const kWriteFailed = "Unable to write MP3 data to file";

}  // namespace

// ---- TExtractThreadBase -----------------------------------------------------

TExtractThreadBase::TExtractThreadBase() = default;

// The derived destructors must have joined the worker before this runs: Execute calls virtual
// methods, and by now the derived part of the object is gone. The call here then finds nothing to
// join.
TExtractThreadBase::~TExtractThreadBase() { TerminateAndWait(); }

void TExtractThreadBase::TerminateAndWait() {
  // False when the worker was never started or is already joined, so repeated calls do nothing.
  if (!fThread.joinable()) return;
  Terminate();
  fThread.join();
}

void TExtractThreadBase::Start() {
  // Assigning to a std::thread that is still joinable would end the program, so a second call must
  // stop here. The flag is a plain bool: call Start from the owner's thread only.
  if (fStarted) return;
  fStarted = true;
  fThread = std::thread([this] { Execute(); });
}

void TExtractThreadBase::Terminate() {
  // Set before the lock is taken. If the worker has not stored its client yet, it sees the flag
  // right after storing it and aborts the client itself; otherwise the client is here to be
  // aborted. Either order catches the request.
  fTerminated = true;
  std::lock_guard<std::mutex> lock(fClientLock);
  if (fHttpClient) fHttpClient->Abort();
}

// Not to be called from OnExtractStatus or OnThreadDone: these run on the worker, and a thread
// cannot join itself.
void TExtractThreadBase::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

std::string TExtractThreadBase::ServerResponce() const {
  std::lock_guard<std::mutex> lock(fResponceLock);
  return fLastServerResponce;
}

int TExtractThreadBase::ServerResponceCode() const {
  std::lock_guard<std::mutex> lock(fResponceLock);
  return fLastServerResponceCode;
}

// Text and code change under one lock, but their getters lock separately, so read them as a pair
// only once the run has ended.
void TExtractThreadBase::SetResponce(const std::string& text, int code) {
  std::lock_guard<std::mutex> lock(fResponceLock);
  fLastServerResponce = text;
  fLastServerResponceCode = code;
}

void TExtractThreadBase::Execute() {
  try {
    {
      std::lock_guard<std::mutex> lock(fResponceLock);
      fLastServerResponce.clear();
    }
    // Configured while still local, so that Terminate can't reach a client that is only half set
    // up. Time-outs of 0 or less leave the client's own values in place.
    auto client =
        std::make_unique<TClientHttpStream>(32768, ClassicClient() ? TSocketProfile::Classic : TSocketProfile::Desktop);
    if (fTransferTimeOut > 0) {
      client->SetRxTimeOut(fTransferTimeOut);
      client->SetTxTimeOut(fTransferTimeOut);
    }
    if (fConnectTimeOut > 0) client->SetConnectTimeOut(fConnectTimeOut);
    client->SetRequestTimeOut(fReplyTimeOutMs);
    // A connect clears the abort flag; a terminate that came just before it
    // is caught at the next step of the request.
    client->OnStateChanged = [this](TClientHttpStream& s) {
      if (Terminated()) s.Abort();
    };
    {
      std::lock_guard<std::mutex> lock(fClientLock);
      fHttpClient = std::move(client);
      if (Terminated()) fHttpClient->Abort();
    }
    // The index is stored before the try, so it names the item in work. With three items it goes
    // from -1 to 0, 1 and 2, and then 3 < 3 ends the loop. An empty list never enters it, and the
    // response code keeps its initial 0.
    while (!Terminated() && fLastSessionWriiten.load() + 1 < ItemCount()) {
      const int i = fLastSessionWriiten.load() + 1;
      fLastSessionWriiten = i;
      ExtractFile(i);
      // A failure after a 200 status line, such as a short body, has replaced the code with 600 by
      // now, so it is retried just like an HTTP error.
      if (!Terminated() && ServerResponceCode() != 200) ExtractFile(i);
      // Stopping here keeps the failed item's response as the result of the run; another item
      // would overwrite it.
      if (Terminated() || ServerResponceCode() != 200) break;
    }
  } catch (const std::exception& e) {
    SetResponce(e.what(), kExtractErrorCode);
  } catch (...) {
    SetResponce("The extraction failed.", kExtractErrorCode);
  }
  {
    // Terminate may be calling Abort at this moment; the lock keeps the client alive until that
    // call is over.
    std::lock_guard<std::mutex> lock(fClientLock);
    fHttpClient.reset();
  }
  // Comes before OnThreadDone so that the handler already sees the final state of the run.
  RunEnded();
  try {
    if (OnThreadDone) OnThreadDone(*this);
  } catch (...) {
    // The handler's failure is its own: the thread still ends as finished,
    // so that the owner's wait returns, and nothing may escape the thread.
  }
  fFinished = true;
}

// The progress base is set last: when the folder can't be made, the item was never opened and
// ItemFailed has nothing to roll back. The account is set again for every try.
std::unique_ptr<TFileDataStream> TExtractThreadBase::BeginItem(const std::string& destination,
                                                              const TExtractAudioDateRange& range, int64_t byteSize) {
  Client().SetUserName(fServerUserAccount);
  Client().SetUserPassword(fServerUserPassword);
  if (!MakeDestinationFolder(destination)) return nullptr;
  auto file = std::make_unique<TFileDataStream>(destination + ".part", TFileDataStream::fmCreate);
  ProgressBase(range, byteSize);
  return file;
}

// True means only that a status line came, so a 404 passes too and callers must check for 200
// themselves. Both pass a null body and then read the audio from the client.
bool TExtractThreadBase::GetReply(const std::string& url, TDataStream* body) {
  TClientHttpStream& c = Client();
  c.Get(url, body, false);
  SetResponce(c.ResponceString(), c.ResponceCode());
  if (!c.ResponceString().empty()) return true;
  NoReply(url);
  return false;
}

bool TExtractThreadBase::MakeDestinationFolder(const std::string& destination) {
  const std::string folder = ExtractFileDir(destination);
  // A destination without a folder part needs no directory.
  if (folder.empty() || ForceDirectories(folder)) return true;
  SetResponce("Unable to create the directory \"" + folder + "\"!", kExtractErrorCode);
  return false;
}

// Flushing to disk comes before the rename, so the final name never stands for data that was not
// yet stored. The file is closed here even on failure, so its size must be taken beforehand;
// removing the ".part" is left to the caller.
bool TExtractThreadBase::CompleteFile(std::unique_ptr<TFileDataStream>& file, const std::string& part,
                                      const std::string& destination) {
  const bool flushed = ::fsync(file->Handle()) == 0;
  file.reset();
  if (flushed && std::rename(part.c_str(), destination.c_str()) == 0) return true;
  SetResponce("Unable to save the file \"" + destination + "\"!", kExtractErrorCode);
  return false;
}

void TExtractThreadBase::NoReply(const std::string& url) {
  TClientHttpStream& c = Client();
  const THttpUrlParts parts = ParseUrl(url);
  // The client's own failure text is the more exact reason and wins over the general message with
  // host and port.
  if (!c.FailureText().empty()) {
    SetResponce(c.FailureText(), kExtractErrorCode);
    return;
  }
  std::string text = "No reply from the server " + parts.Host + ":" + parts.Port;
  if (!c.ConnectError().empty()) text += " (" + c.ConnectError() + ")";
  SetResponce(text + "!", kExtractErrorCode);
}

bool TExtractThreadBase::BodyComplete(int64_t received) {
  const int64_t length = Client().ResponceContentLength();
  // Without a stated length any amount counts as complete. With one, 1000 of 4000 bytes fail.
  if (length <= 0 || received >= length) return true;
  SetResponce("Only " + std::to_string(received) + " of the " + std::to_string(length) +
                  " bytes of the audio reply were received!",
              kExtractErrorCode);
  return false;
}

// Spreads the range evenly over the expected size: a range of 0.5 over 1,000,000 bytes makes
// 200,000 bytes move the position by 0.1. With an unknown size (0) the position stays at the
// start.
void TExtractThreadBase::ProgressBase(const TExtractAudioDateRange& range, int64_t byteSize) {
  fItemOpen = true;
  fItemStart = range.StartDate;
  fLastStatusPosition = range.StartDate;
  fLastStatusDataTransfered = 0;
  fLastStatusTimePerBytes = byteSize > 0 ? (range.EndDate - range.StartDate) / double(byteSize) : 0;
}

void TExtractThreadBase::ReportBegin() {
  fLastStatusDataTransfered = 0;
  if (OnExtractStatus) OnExtractStatus(*this, FilesWritten(), BytesWritten(), LastTimeWritten());
}

// Takes the item's running total, not an increment: calls with 32768 and then 65536 add 32768
// each. Only the worker changes these figures, so loading and then storing them loses no update.
void TExtractThreadBase::ReportProgress(int64_t t) {
  const int64_t delta = t - fLastStatusDataTransfered;
  fLastStatusDataTransfered = t;
  fTotalBytesWritten = fTotalBytesWritten.load() + double(delta);
  fLastStatusPosition = fLastStatusPosition.load() + double(delta) * fLastStatusTimePerBytes;
  if (OnExtractStatus) OnExtractStatus(*this, FilesWritten(), BytesWritten(), LastTimeWritten());
}

// The file is counted first so that the report includes it. For a desktop item the size also holds
// the tag, which CopyAudio did not count: after 100,000 audio bytes, a size of 102,000 adds the
// last 2,000.
void TExtractThreadBase::ItemCompleted(int64_t fileSize) {
  fTotalFilesCreated = fTotalFilesCreated.load() + 1;
  ReportProgress(fileSize);
  fLastStatusDataTransfered = 0;
  fItemOpen = false;
}

void TExtractThreadBase::ItemFailed() {
  // Without an open item there is nothing to take back, as when BeginItem gave up at the folder.
  if (!fItemOpen) return;
  fItemOpen = false;
  // What the failed try wrote is gone with its file.
  fTotalBytesWritten = fTotalBytesWritten.load() - double(fLastStatusDataTransfered);
  fLastStatusDataTransfered = 0;
  fLastStatusPosition = fItemStart;
  if (OnExtractStatus) OnExtractStatus(*this, FilesWritten(), BytesWritten(), LastTimeWritten());
}

// ---- TExtractClientThread ---------------------------------------------------

TExtractClientThread::TExtractClientThread(std::vector<TExtractSentrovaInfo> ExtractionList)
    : fExtractionList(std::move(ExtractionList)) {}

// Joins while this class's members and overrides still exist, since the worker uses both.
TExtractClientThread::~TExtractClientThread() { TerminateAndWait(); }

// A snapshot at the end of the run: the Terminate issued later by the destructor doesn't turn a
// complete run into an aborted one.
void TExtractClientThread::RunEnded() { fExtractAborted = Terminated(); }

// One try from request to renamed file. Exceptions become a response of code 600 here, so the loop
// in Execute can retry, and every way out short of completion rolls the progress back and removes
// the ".part".
void TExtractClientThread::ExtractFile(int i) {
  const TExtractSentrovaInfo& item = fExtractionList[static_cast<size_t>(i)];
  const std::string& destination = item.DestinationFullFileName;
  const std::string part = destination + ".part";
  std::unique_ptr<TFileDataStream> file;
  bool complete = false;
  try {
    file = BeginItem(destination, item.DateRange, item.ByteSize);
    TClientHttpStream& c = Client();
    if (file && GetReply(ServerAddress() + item.SourceUrl, nullptr) && c.ResponceCode() == 200) {
      bool pictureWritten = false;
      if (fIncludeId3Version2Tags) {
        TID3V2TagInfo tag;
        ExtractTagTexts(item.DateRange.StartDate, item.DateRange.EndDate, tag.aAlbum, tag.aTitle);
        tag.aArtist = ChannelName();
        tag.UTCRecordDate = item.DateRange.StartDate;
        tag.TrackNumber = static_cast<int>(FilesWritten()) + 1;  // the number this file gets when complete
        tag.TotalTracks = ItemCount();
        tag.aGenre = TagGenre();
        tag.aPublisher = TagPublisher();
        tag.aCopyRight = TagCopyright();
        tag.aComment = TagComment();
        tag.aAuthorURL = TagAuthorURL();
        // Lent to the tag, not handed over. It is kept until a file is complete, so a retry of the
        // first item still has its picture.
        tag.ImageStream = fJpegImageStream.get();
        tag.ImageMimeType = "image/jpeg";
        pictureWritten = tag.ImageStream != nullptr;
        WriteID3V2Tag(*file, tag);
      } else {
        fJpegImageStream.reset();
      }
      CopyAudio(*file);
      // Counts what was read of the reply. The file's size would not do for the comparison, as it
      // includes the tag and only whole frames.
      const int64_t received = c.GetPosition();
      c.SetConnected(false);
      if (!Terminated() && BodyComplete(received)) {
        const int64_t size = file->GetSize();
        if (CompleteFile(file, part, destination)) {
          // Only the first file of a run carries the picture.
          if (pictureWritten) fJpegImageStream.reset();
          ItemCompleted(size);
          complete = true;
        }
      }
    }
  } catch (const std::exception& e) {
    SetResponce(e.what(), kExtractErrorCode);
  }
  // Closes the file before its ".part" is deleted; after CompleteFile it is already null.
  file.reset();
  if (!complete) {
    ItemFailed();
    DeleteFileAt(part);
  }
}

void TExtractClientThread::CopyAudio(TDataStream& file) {
  ReportBegin();
  TClientHttpStream& c = Client();
  std::unique_ptr<TMpegStreamDeblocker> frames;
  try {
    // The constructor itself looks for the first frame and throws when there is none.
    frames = std::make_unique<TMpegStreamDeblocker>(&c);
  } catch (const EMpegDeblockError&) {
    // No frame because none came in time.
    if (c.TimedOut()) throw EStreamError(kHttpNoAnswerInTime);
    throw;
  }
  // The audio comes at the server's pace from here on, each whole frame
  // within the reply time-out from the one before.
  std::vector<uint8_t> block;
  block.reserve(kTransferBlock + TMpegStreamDeblocker::kFrameMaxSize);
  int64_t total = 0;
  auto write = [&] {
    if (block.empty()) return;
    const int64_t n = static_cast<int64_t>(block.size());
    if (file.Write(block.data(), n) != n) throw EStreamError(kWriteFailed);
    total += n;
    block.clear();
    ReportProgress(total);
  };
  // The first frame is already loaded, so the test comes at the end; a plain while loop would drop
  // that frame.
  do {
    // Once it has passed, the connection is closed and the item fails.
    if (!c.TimedOut()) c.SetDeadline(ReplyTimeOut());
    block.insert(block.end(), frames->Frame(), frames->Frame() + frames->BufferSize());
    // With frames of 417 bytes, 78 make 32,526 and the block waits; the 79th brings it to 32,943
    // and it is written.
    if (block.size() >= static_cast<size_t>(kTransferBlock)) write();
    if (Terminated()) break;
  } while (frames->ReadNextFrame());
  // The remainder below the threshold, also after a termination.
  write();
  ReportProgress(total);
  // ReadNextFrame returns false at the end of the audio and after a time-out alike. Without this
  // test a late reply that stated no length would pass as complete.
  if (c.TimedOut() && !Terminated()) throw EStreamError(kHttpNoAnswerInTime);
}

// ---- TClassicExtractClientThread --------------------------------------------

TClassicExtractClientThread::TClassicExtractClientThread(const std::string& DestinationFolder,
                                                         const TFileItemList& Items)
    : fDestinationFolder(DestinationFolder) {
  SetTagComment("QUV AUDIO LOGGER");
  // The names are changed on this thread's own list, so the caller's items stay as they were:
  // "a/b" becomes "<folder>/a/b.mp3" here.
  fItems.Assign(&Items);
  for (int i = 0; i < fItems.Count(); ++i)
    fItems[i]->FileName = IncludeTrailingSlash(fDestinationFolder) + fItems[i]->FileName + ".mp3";
}

// Same reason as in the desktop class: the worker still needs fItems and the overrides.
TClassicExtractClientThread::~TClassicExtractClientThread() { TerminateAndWait(); }

namespace {

// The first bytes of a reply, as many as a frame search may look at (its
// 64 KiB, a whole frame and the next header), when there are that many.
constexpr int64_t kFirstFrameBytes = TMpegStreamDeblocker::kSearchLimit + TMpegStreamDeblocker::kFrameMaxSize + 4;

}  // namespace

std::string TClassicExtractClientThread::ReadMpegStart(TClientHttpStream& c) {
  const std::string type(Trim(c.ResponceHeaderValue("content-type")));
  // Parameters after a semicolon are ignored, so "Audio/MPEG; x=1" passes; without a semicolon the
  // whole value is compared.
  if (!SameTextIgnoreCase(Trim(std::string_view(type).substr(0, type.find(';'))), "audio/mpeg"))
    throw EStreamError("The reply of the server is not MPEG audio (" +
                       (type.empty() ? std::string("no content type") : "content type \"" + type + "\"") + ").");
  const int64_t length = c.ResponceContentLength();
  // A reply of 5000 bytes gets a buffer of 5000, a longer one or one without a length gets
  // kFirstFrameBytes. The next line cuts it to what was really read, taking a negative result as
  // nothing.
  std::string start(static_cast<size_t>(length > 0 ? std::min(length, kFirstFrameBytes) : kFirstFrameBytes), '\0');
  start.resize(static_cast<size_t>(std::max<int64_t>(c.Read(start.data(), static_cast<int64_t>(start.size())), 0)));
  // Checked before the frame search, so that a late reply is reported as late and not as
  // undecodable audio.
  if (c.TimedOut()) throw EStreamError(kHttpNoAnswerInTime);
  // The frame search of the deblocker decides, on these bytes alone.
  TMemoryDataStream bytes(start);
  // Built only for its constructor, which throws when it finds no frame. The bytes themselves are
  // returned unchanged.
  TMpegStreamDeblocker check(&bytes);
  return start;
}

void TClassicExtractClientThread::FinishItem(TFileItem& item, std::unique_ptr<TFileDataStream>& file, bool writeShort,
                                             bool late, const std::string& part, const std::string& destination,
                                             bool& complete) {
  // Taken before the tag is appended, so that only audio is compared with the Content-Length.
  const int64_t received = file->GetSize();
  if (writeShort) {
    SetResponce(kWriteFailed, kExtractErrorCode);
  } else if (late) {
    SetResponce(kHttpNoAnswerInTime, kExtractErrorCode);
  } else if (!Terminated() && BodyComplete(received)) {
    std::string album, title;
    ExtractTagTexts(item.CreatedDateTime, item.ModifiedDateTime, album, title);
    // An ID3v1 tag belongs at the very end of the file.
    file->Seek(0, TDataStream::soEnd);
    WriteID3V1Tag(*file, title, ChannelName(), album, DecodeDateTime(UtcToLocal(item.CreatedDateTime)).year,
                  TagComment());
    if (CompleteFile(file, part, destination)) {
      ItemCompleted(received);
      complete = true;
      // The range's end as the last-write time.
      item.Attributes = kFileAttrArchive;
      // Has to follow the rename, because the item carries the final name and not the ".part".
      item.SetFileAttributes(true);
    }
  }
}

void TClassicExtractClientThread::ExtractFile(int i) {
  TFileItem& item = *fItems[i];
  const std::string destination = item.FileName;
  const std::string part = destination + ".part";
  std::unique_ptr<TFileDataStream> file;
  bool complete = false;
  try {
    file = BeginItem(destination, {item.CreatedDateTime, item.ModifiedDateTime}, item.ByteSize);
    TClientHttpStream& c = Client();
    if (file && GetReply(ServerAddress() + item.FileId, nullptr) && c.ResponceCode() == 200) {
      // Nothing goes into the file before the reply has shown MPEG audio.
      const std::string start = ReadMpegStart(c);
      // The audio comes at the server's pace from here on, each block within
      // the reply time-out from the one before.
      c.SetDeadline(ReplyTimeOut());
      TCheckedWriteStream body(*file);
      ReportBegin();
      if (body.Write(start.data(), static_cast<int64_t>(start.size())) == static_cast<int64_t>(start.size()))
        ReportProgress(static_cast<int64_t>(start.size()));
      const int64_t length = c.ResponceContentLength();
      // With a length of 100,000 and 70,000 bytes already read, 30,000 are left. A short reply may
      // be used up already, and the copy must then be skipped: a count of 0 would ask for
      // everything until the server closes.
      const int64_t rest = length - static_cast<int64_t>(start.size());
      if (!body.WriteCameShort() && (length <= 0 || rest > 0)) {
        const int64_t base = static_cast<int64_t>(start.size());
        // The copy counts from 0, so the bytes written before it are added to give the item's
        // running total. A deadline that has passed is not renewed, or the time-out would be lost.
        c.OnStreamProgress = [this, base, &c](TClientSocketStream&, int64_t done, bool) {
          if (!c.TimedOut()) c.SetDeadline(ReplyTimeOut());
          ReportProgress(base + done);
        };
        // Without a length, the audio runs until the server closes.
        c.CopyToStream(&body, length > 0 ? rest : 0);
        c.OnStreamProgress = nullptr;
      }
      const bool late = c.TimedOut();
      c.SetConnected(false);
      FinishItem(item, file, body.WriteCameShort(), late, part, destination, complete);
    }
  } catch (const std::exception& e) {
    SetResponce(e.what(), kExtractErrorCode);
  }
  file.reset();
  if (!complete) {
    ItemFailed();
    // A terminated run keeps what it was writing, however the download ended.
    if (!Terminated()) DeleteFileAt(part);
  }
}

}  // namespace tw
