/*
 * Runs requests to a file server one at a time on a worker thread and reports back on the UI
 * thread. TCommandModule refuses a request while it is busy; otherwise it builds a
 * TExecuteCommandThread, hooks up its events and starts it. Execute then connects, exchanges lines
 * or copies a stream over the caller's connector. Property and progress events go through fGate,
 * while completion is posted through fUi as the thread's last act; RequestDone joins the thread
 * and takes its results before telling the owner. Connector and streams are held as plain
 * pointers, so they must outlive the request.
 */
#include "client/fileshare/CommandMod.h"

#include <algorithm>

#include "core/Numbers.h"
#include "client/fileshare/GfsTransferStreams.h"
#include "platform/time/Clock.h"

namespace tw {

namespace {

constexpr const char* kBusy = "The connection is waiting for a prior request to be completed!";
constexpr const char* kNoLongerConnected = "The server is no longer connected or not responding!";
constexpr const char* kIncomplete = "The server did not send all of the information!";
constexpr const char* kRequestFailedText = "The request failed!";
constexpr int64_t kCopyChunk = 32768;

}  // namespace

// Returns -1 when the line does not name a count, and raises when what follows the name is not a
// number. The name has 12 characters and one more is skipped unchecked as the separator:
// "DataSetCount=42" gives "42", then 42.
int32_t ParseDataSetCount(const std::string& line) {
  const size_t at = line.find("DataSetCount");
  if (at == std::string::npos) return -1;
  const std::string rest = at + 13 <= line.size() ? line.substr(at + 13) : std::string();
  auto n = ParseInt32(rest);
  if (!n) throw EGfsError("'" + rest + "' is not a valid integer value");
  return *n;
}

// ---------------------------------------------------------------------------
// TExecuteCommandThread

TExecuteCommandThread::TExecuteCommandThread(const TUiPoster& ui, TGfsConnector* aTcpClient, TExecuteCommandType type,
                                             int32_t aBlockSize, bool PropertiesOnly)
    : fUi(ui),
      fGate(ui),
      fTcpClient(aTcpClient),
      fRequestType(type),
      fBlockSize(aBlockSize),
      fPropertiesOnly(PropertiesOnly) {}

std::unique_ptr<TExecuteCommandThread> TExecuteCommandThread::Line(const TUiPoster& ui, TGfsConnector* aTcpClient,
                                                                   const std::string& Request, int32_t aBlockSize,
                                                                   bool PropertiesOnly) {
  std::unique_ptr<TExecuteCommandThread> t(
      new TExecuteCommandThread(ui, aTcpClient, TExecuteCommandType::ect_Line, aBlockSize, PropertiesOnly));
  t->fRequest = Request;
  return t;
}

// A keep-alive without an open connection turns into a plain connect. The choice is made on the
// caller's thread, and the connection may drop before the worker runs, which is why Execute checks
// it again.
std::unique_ptr<TExecuteCommandThread> TExecuteCommandThread::Connect(const TUiPoster& ui, TGfsConnector* aTcpClient,
                                                                      bool KeepAlive, int32_t aBlockSize,
                                                                      bool PropertiesOnly) {
  const bool keepAlive = KeepAlive && aTcpClient && aTcpClient->Connected();
  return std::unique_ptr<TExecuteCommandThread>(new TExecuteCommandThread(
      ui, aTcpClient, keepAlive ? TExecuteCommandType::ect_KeepAlive : TExecuteCommandType::ect_Connect, aBlockSize,
      PropertiesOnly));
}

std::unique_ptr<TExecuteCommandThread> TExecuteCommandThread::Download(const TUiPoster& ui, TGfsConnector* aTcpClient,
                                                                       const std::string& UriRequest,
                                                                       const std::string& ConvertType, bool RequestLock,
                                                                       TDataStream* Stream, int32_t aBlockSize,
                                                                       bool PropertiesOnly) {
  std::unique_ptr<TExecuteCommandThread> t(
      new TExecuteCommandThread(ui, aTcpClient, TExecuteCommandType::ect_DownLoad, aBlockSize, PropertiesOnly));
  t->fRequest = UriRequest;
  t->fConvertType = ConvertType;
  t->fWantsLock = RequestLock;
  t->fStream = Stream;
  return t;
}

std::unique_ptr<TExecuteCommandThread> TExecuteCommandThread::Upload(
    const TUiPoster& ui, TGfsConnector* aTcpClient, const std::string& UriRequest, TDataStream* Stream,
    bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate, double aCreateDate, double aAccessedDate,
    int64_t aDataSize, int32_t aBlockSize, bool PropertiesOnly) {
  std::unique_ptr<TExecuteCommandThread> t(
      new TExecuteCommandThread(ui, aTcpClient, TExecuteCommandType::ect_UpLoad, aBlockSize, PropertiesOnly));
  t->fRequest = UriRequest;
  t->fStream = Stream;
  t->fAllowOverWrite = aAllowOverWrite;
  t->fAttributes = aAttributes;
  t->fModifiedDate = aModifiedDate;
  t->fCreateDate = aCreateDate;
  t->fAccessedDate = aAccessedDate;
  t->fDataSize = aDataSize;
  return t;
}

// Terminate aborts the connector, so it is called only for a thread not yet joined. After a normal
// completion RequestDone has already joined it, and destroying the object leaves the connection
// open for the next request.
TExecuteCommandThread::~TExecuteCommandThread() {
  if (fThread.joinable()) {
    Terminate();
    fThread.join();
  }
}

// The three transfer handlers are copied before the thread exists, so the worker reads its copies
// without a lock and later changes to them have no effect. OnTerminate is not copied: it is read
// on the UI thread at completion, which lets Abort clear it while the request runs.
void TExecuteCommandThread::Start() {
  if (fThread.joinable()) return;
  fBeginStreamDownloadProc = OnBeginStreamDownload;
  fStreamDownloadProgress = OnDownloadStreamProgress;
  fPropretiesReceived = OnPropertiesReceived;
  fThread = std::thread([this] { Execute(); });
}

// Only signals the worker and does not wait for it. The flag is set first, so that whatever the
// abort or the cancelled call wakes up already finds Terminated() true.
void TExecuteCommandThread::Terminate() {
  fTerminated = true;
  // The socket first: a thread that a cancelled UI call releases finds it aborted.
  if (fTcpClient && (!Classic() || fTcpClient->Connected())) fTcpClient->Abort();
  fGate.Cancel();
}

void TExecuteCommandThread::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

void TExecuteCommandThread::Execute() {
  fResponceStr.clear();
  fLastError.clear();
  if (fTcpClient) fTcpClient->SetStopCheck([this] { return fTerminated.load(); });
  try {
    switch (fRequestType) {
      case TExecuteCommandType::ect_Line:
        ReadLineReply();
        break;
      case TExecuteCommandType::ect_Connect:
        if (!fTcpClient) throw EGfsError("Unable to connect to the remote computer!");
        ConnectIfNeeded();
        break;
      case TExecuteCommandType::ect_KeepAlive:
        if (!fTcpClient || !fTcpClient->Connected())
          throw EGfsError("Unable to hold connection. The connection to the server is closed !");
        fTcpClient->RequestKeepAlive();
        fResponceStr = fTcpClient->LastResponce();
        break;
      case TExecuteCommandType::ect_DownLoad:
        DownloadRequest();
        break;
      case TExecuteCommandType::ect_UpLoad:
        UploadRequest();
        break;
    }
  } catch (const std::exception& e) {
    // Only a failed connect closes the connection here. Other requests leave that to the code that
    // met the error, so a refused command does not cost the connection.
    if (fRequestType == TExecuteCommandType::ect_Connect) {
      try {
        Disconnect();
      } catch (...) {
        // The request has failed already with the error taken below; a
        // connection that will not close adds nothing to it.
      }
    }
    fLastError = e.what();
    if (fLastError.empty()) fLastError = kRequestFailedText;
  } catch (...) {
    fLastError = kRequestFailedText;
  }
  // The check captures this object, and the connector lives on after it; left in place it would be
  // called on a destroyed thread object.
  if (fTcpClient) fTcpClient->SetStopCheck(nullptr);
  // The last act of the thread: the owner's completion, on the UI thread.
  std::weak_ptr<bool> alive = fAlive;
  // Posted rather than sent through fGate, so the worker does not wait for it and a cancelled gate
  // does not hold it back: a terminated request still completes. The object may be gone when the
  // UI thread gets here, hence the alive test.
  fUi([this, alive] {
    if (!alive.lock()) return;
    // Called through a copy because RequestDone destroys this object, OnTerminate included, while
    // the handler is still running.
    TTerminateProc done = OnTerminate;
    if (done) done(*this);
  });
}

void TExecuteCommandThread::ConnectIfNeeded() {
  if (!fTcpClient->Connected()) fTcpClient->SetConnected(true);
  if (!fTcpClient->Connected()) throw EGfsError("Unable to connect to the remote computer!");
}

void TExecuteCommandThread::Disconnect() {
  if (fTcpClient) fTcpClient->SetConnected(false);
}

// The status line decides how much more is read. "100 " is itself the only data, "220 " is
// followed by one line, and "210 " by a boundary line and rows up to its repetition; "211 " counts
// as a list only outside Classic mode. Any other status becomes the error text.
void TExecuteCommandThread::ReadLineReply() {
  fData.clear();
  fResponceStr.clear();
  if (!fTcpClient || Terminated()) throw EGfsError("The server is not currently connected!");
  ConnectIfNeeded();
  fTcpClient->SendRequest(fRequest);
  if (!fTcpClient->ReadLine(fResponceStr)) {
    Disconnect();
    throw EGfsError(kNoLongerConnected);
  }
  if (fResponceStr.starts_with("100 ")) {
    fData.push_back(fResponceStr);
    return;
  }
  std::string line;
  if (fResponceStr.starts_with("220 ")) {
    if (!fTcpClient->ReadLine(line)) throw EGfsError(kNoLongerConnected);
    fData.push_back(line);
    return;
  }
  if (fResponceStr.starts_with("210 ") || (fResponceStr.starts_with("211 ") && !Classic())) {
    std::string boundary;
    if (!fTcpClient->ReadLine(boundary)) {
      Disconnect();
      throw EGfsError(kNoLongerConnected);
    }
    // The opening boundary line also carries the row count; -1 is stored when it does not.
    if (!Classic()) fDataSetCount = ParseDataSetCount(boundary);
    size_t rowBytes = 0;
    for (;;) {
      if (Terminated()) {
        fData.clear();
        throw EGfsError(kIncomplete);
      }
      try {
        if (!fTcpClient->ReadLine(line)) {
          fData.clear();
          Disconnect();
          throw EGfsError(kIncomplete);
        }
      } catch (const EGfsLimitError&) {
        // Drops the rows read so far, so that a list over the limit is not taken for a short one.
        fData.clear();
        throw;
      }
      // Tested before the size accounting, so the closing boundary is neither stored nor counted.
      if (line == boundary) return;
      // The rows and the list's array, with the room it takes while it grows.
      const size_t slots = fData.size() < fData.capacity() ? fData.capacity()
                                                           : fData.capacity() + std::max<size_t>(2 * fData.capacity(), 1);
      // A full vector holds its old and new arrays at once while it grows. With size and capacity
      // both 4, slots is 4 + 8 = 12; with a free place it is just the capacity. The limit is
      // tested before the row is stored, so the growth that would pass it does not happen.
      rowBytes += line.size();
      if (rowBytes + slots * sizeof(std::string) > kGfsMaxDataSetBytes) {
        // Swapping gives the array's memory back at once, where clear() would keep the capacity.
        // The rest of the list is still unread, so the connection is closed too.
        std::vector<std::string>().swap(fData);
        Disconnect();
        throw EGfsLimitError(GfsDataSetTooLargeText());
      }
      fData.push_back(line);
    }
  }
  throw EGfsError("ERROR: " + fResponceStr);
}

void TExecuteCommandThread::DownloadRequest() {
  if (!fTcpClient || Terminated()) throw EGfsError("Server is not connected!");
  if (!fTcpClient->Connected()) fTcpClient->SetConnected(true);
  if (!fStream && !fPropertiesOnly) throw EGfsError("Unable to create local file!");
  TGfsDownloadStream download(*fTcpClient, fConvertType, fWantsLock, fRequest, fPropertiesOnly);
  // The properties are known once the download stream is built, so the owner hears of them before
  // the first byte is copied, and also when only properties were asked for.
  fProperties = download.Properties();
  if (fPropretiesReceived) {
    auto handler = fPropretiesReceived;
    auto properties = fProperties;
    std::weak_ptr<bool> alive = fAlive;
    fGate.Call([handler, properties, alive] {
      if (alive.lock()) handler(properties);
    });
  }
  if (fPropertiesOnly) {
    if (Classic()) {
      uint8_t byte = 0;
      download.Read(&byte, 1);
    }
    return;
  }
  TCopyResult copy = CopyStream(download, *fStream, download.StreamSize());
  if (copy.ShortWrite) throw EGfsError("Unable to write the downloaded data to the local file!");
  // CopyStream also returns quietly when it is stopped or the source ends early, so only
  // Completed() tells a whole file from a cut one.
  if (!download.Completed()) throw EGfsError("Unable to download the entire file from the server!");
}

void TExecuteCommandThread::UploadRequest() {
  if (!fTcpClient || Terminated()) throw EGfsError("Server is not connected!");
  if (!fTcpClient->Connected()) fTcpClient->SetConnected(true);
  if (!fStream) throw EGfsError("Upload failed source not specified!");
  TGfsPutRequest put;
  put.Uri = fRequest;
  put.AllowOverWrite = fAllowOverWrite;
  put.Attributes = fAttributes;
  put.ModifiedDate = fModifiedDate;
  put.CreateDate = fCreateDate;
  put.AccessedDate = fAccessedDate;
  put.DataSize = fDataSize;
  put.BlockSize = fBlockSize;
  put.Properties = fProperties;
  put.PropertiesOnly = fPropertiesOnly;
  put.Command = fcommand;
  // Built outside the try block: if the constructor raises, there is no stream to take a reply
  // from and fResponceStr stays empty.
  auto upload = std::make_unique<TGfsUploadStream>(*fTcpClient, put);
  try {
    if (!fPropertiesOnly) {
      TCopyResult copy = CopyStream(*fStream, *upload, fDataSize);
      // Covers only a source that ran dry. A short write or a cancelled copy goes on to the
      // Completed() test below, which picks the matching reason.
      if (fDataSize > 0 && copy.Copied < fDataSize && !copy.ShortWrite && !Terminated()) {
        // Ending it now keeps the server from taking the short file as whole.
        upload->Abort();
        throw EGfsError("Upload failed. The source held fewer bytes than the upload announced!");
      }
      upload->Flush();
      if (!upload->Completed()) {
        const char* reason = Terminated()              ? "The upload was cancelled!"
                             : fTcpClient->Connected() ? "The server did not confirm the upload!"
                                                       : "The connection to the server was lost!";
        throw EGfsError(std::string("Upload failed. ") + reason);
      }
    }
  } catch (...) {
    // The server's reply lives in the upload stream, which is destroyed on leaving, so it is saved
    // on the failing path as well.
    fResponceStr = upload->LastResponce();
    throw;
  }
  fResponceStr = upload->LastResponce();
}

// Copies until the size is reached, the source ends, a write falls short or the thread is
// terminated. A size of 70000 goes as 32768, 32768 and 4464 bytes; a size of zero or less sets no
// bound and the source's end decides. The result does not tell an early end from a full copy, so
// callers compare the counts themselves.
TExecuteCommandThread::TCopyResult TExecuteCommandThread::CopyStream(TDataStream& source, TDataStream& destination,
                                                                      int64_t size) {
  TCopyResult result;
  std::vector<uint8_t> buffer(static_cast<size_t>(kCopyChunk));
  fTotalStreamSize = size;
  fBytesTransfered = 0;
  std::weak_ptr<bool> alive = fAlive;
  if (fBeginStreamDownloadProc) {
    auto handler = fBeginStreamDownloadProc;
    fGate.Call([handler, size, alive] {
      if (alive.lock()) handler(size);
    });
  }
  Clock& clock = GetClock();
  // The first progress attempt comes 100 ms after the start, then every 500 ms.
  fLastAttempt = clock.TickMs() - 400;
  fLastStatusUpdate = fNexStatusUpdate = 0;
  while (!Terminated()) {
    int64_t chunk = kCopyChunk;
    if (size > 0 && size - fBytesTransfered < chunk) chunk = size - fBytesTransfered;
    if (chunk <= 0) break;
    const int64_t got = source.Read(buffer.data(), chunk);
    if (got <= 0) break;
    const int64_t put = destination.Write(buffer.data(), got);
    if (put > 0) fBytesTransfered += put;
    result.Copied = fBytesTransfered;
    if (put < got) {
      result.ShortWrite = true;
      break;
    }
    const uint32_t now = clock.TickMs();
    // The unsigned difference stays right when the tick counter wraps, and the second test lets an
    // attempt through at once after a wrap.
    if (now - fLastAttempt >= 500 || now < fLastAttempt) {
      fLastAttempt = now;
      ProgressAttempt();
    }
  }
  ProgressAttempt();
  return result;
}

// Attempts come about every 500 ms, but an event goes out at most once in 1000 ms. The closing
// call from CopyStream falls under the same limit, so a handler must not count on a last event
// with done equal to total. A tick value below the last update means the counter wrapped, and the
// event is let through.
void TExecuteCommandThread::ProgressAttempt() {
  const uint32_t now = GetClock().TickMs();
  if (now < fNexStatusUpdate && now >= fLastStatusUpdate) return;
  fLastStatusUpdate = now;
  fNexStatusUpdate = now + 1000;
  if (!fStreamDownloadProgress) return;
  auto handler = fStreamDownloadProgress;
  const int64_t done = fBytesTransfered, total = fTotalStreamSize;
  std::weak_ptr<bool> alive = fAlive;
  fGate.Call([handler, done, total, alive] {
    if (alive.lock()) handler(done, total);
  });
}

// ---------------------------------------------------------------------------
// TCommandModule

TCommandModule::TCommandModule(TUiPoster ui) : fUi(std::move(ui)) {}

// Stops and joins a running request without a completion event, since its handlers point at this
// module.
TCommandModule::~TCommandModule() { Abort(false); }

void TCommandModule::CheckIdle() const {
  if (Busy()) throw EGfsError(kBusy);
}

// Clears the previous results but not fProperties, which each request method keeps or clears for
// itself. The handlers must be in place before Start, which copies them.
void TCommandModule::Begin(std::unique_ptr<TExecuteCommandThread> thread, bool transferEvents) {
  fLastError.clear();
  fResponceStr.clear();
  fData.clear();
  thread->OnTerminate = [this](TExecuteCommandThread& t) { RequestDone(t); };
  // The thread's events reach this module on the UI thread while the thread
  // is alive, and the module owns the thread.
  if (transferEvents) {
    thread->OnBeginStreamDownload = [this](int64_t total) {
      if (CommandModuleBeginTransferProc) CommandModuleBeginTransferProc(*this, total);
    };
    thread->OnDownloadStreamProgress = [this](int64_t done, int64_t total) {
      if (CommandModuleTransferStatusProc) CommandModuleTransferStatusProc(*this, done, total);
    };
  }
  thread->OnPropertiesReceived = [this](const std::vector<std::string>& properties) {
    fProperties = properties;
    if (CommandModulePropertiesReceivedProc) CommandModulePropertiesReceivedProc(*this, fProperties);
  };
  fExecuteCommandThread = std::move(thread);
  fExecuteCommandThread->Start();
}

void TCommandModule::RequestDone(TExecuteCommandThread& thread) {
  std::unique_ptr<TExecuteCommandThread> done;
  // Kept apart from fLastError, because a handler that starts the next request makes Begin clear
  // that field while the text is still in use.
  std::string error;
  try {
    // The completion is posted from the worker itself, which may still be returning. Joining it
    // first makes its results final before they are read.
    thread.WaitFor();
    fDataSetCount = thread.DataSetCount();
    fResponceStr = thread.ResponceStr();
    fLastError = thread.LastError();
    fData = thread.Data();
    // A failed request leaves the properties as they were.
    if (fLastError.empty()) fProperties = thread.Properties();
    error = fLastError;
  } catch (...) {
    // The results could not be taken over: the request is reported as failed.
    if (error.empty()) error = fLastError = kRequestFailedText;
  }
  // Forgotten before the event, so that its handler may start the next request.
  if (fExecuteCommandThread.get() == &thread) done = std::move(fExecuteCommandThread);
  try {
    if (CommandModuleCompletedProc) CommandModuleCompletedProc(*this, error);
  } catch (...) {
    // The owner's handler runs from the UI thread's queue, which nothing it
    // raises may end; the request it was told of is over either way.
  }
}

// With WantTerminateCB the call returns at once and the completion event follows through
// RequestDone. Without it the call waits and no event comes.
void TCommandModule::Abort(bool WantTerminateCB) {
  if (!fExecuteCommandThread) return;
  if (WantTerminateCB) {
    fExecuteCommandThread->Terminate();
    return;
  }
  fExecuteCommandThread->OnTerminate = nullptr;
  // Must come before WaitFor: the worker may be held in a call to the UI thread, which cannot
  // serve it while it waits here. Terminate cancels that call.
  fExecuteCommandThread->Terminate();
  fExecuteCommandThread->WaitFor();
  fExecuteCommandThread.reset();
}

void TCommandModule::RequestConnectToRemote(TGfsConnector* aTcpClient) {
  CheckIdle();
  Begin(TExecuteCommandThread::Connect(fUi, aTcpClient, false, 32, false), false);
}

void TCommandModule::RequestKeepAlive(TGfsConnector* aTcpClient) {
  CheckIdle();
  // Connects instead if the connection is not open.
  Begin(TExecuteCommandThread::Connect(fUi, aTcpClient, true), false);
}

void TCommandModule::RequestSingleLineRemoteCommand(TGfsConnector* aTcpClient, const std::string& Request) {
  CheckIdle();
  auto thread = TExecuteCommandThread::Line(fUi, aTcpClient, Request);
  // On success RequestDone takes the thread's properties back, so without this copy a single-line
  // command would empty the module's list.
  thread->Properties() = fProperties;
  Begin(std::move(thread), false);
}

void TCommandModule::RequestMultiLineRemoteCommand(TGfsConnector* aTcpClient, const std::string& Request) {
  CheckIdle();
  fProperties.clear();
  Begin(TExecuteCommandThread::Line(fUi, aTcpClient, Request), false);
}

void TCommandModule::DownloadAsStream(TGfsConnector* aTcpClient, const std::string& UriRequest,
                                      const std::string& ConvertType, bool WantsLock, TDataStream* Stream,
                                      bool PropertiesOnly) {
  CheckIdle();
  fProperties.clear();
  Begin(TExecuteCommandThread::Download(fUi, aTcpClient, UriRequest, ConvertType, WantsLock, Stream, 32,
                                        PropertiesOnly),
        true);
}

void TCommandModule::UploadAsStream(TGfsConnector* aTcpClient, const std::string& UriRequest, TDataStream* Stream,
                                    bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate,
                                    double aCreateDate, double aAccessedDate, int64_t aDataSize, int32_t aBlockSize,
                                    bool PropertiesOnly) {
  CheckIdle();
  auto thread = TExecuteCommandThread::Upload(fUi, aTcpClient, UriRequest, Stream, aAllowOverWrite, aAttributes,
                                              aModifiedDate, aCreateDate, aAccessedDate, aDataSize, aBlockSize,
                                              PropertiesOnly);
  // These are sent with the upload, so properties received by an earlier download go out again
  // unless a request in between cleared them.
  thread->Properties() = fProperties;
  Begin(std::move(thread), true);
}

}  // namespace tw
