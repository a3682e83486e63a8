#pragma once
// File-share requests off the user-interface thread. TCommandModule accepts
// one request at a time and runs it on a TExecuteCommandThread, which
// connects, sends the request over a TGfsConnector and reads the reply (a
// single line, a one-line result or a framed data set) or drives a transfer
// stream with progress reports.
//
// Replies: "100 " is the reply itself; "220 " is followed by one result
// line; "210 " and "211 " by a data set: a boundary line (holding
// "DataSetCount=<rows>"), the rows, and the boundary line again (at most
// kGfsMaxDataSetBytes with the list that keeps them). Anything else fails
// with "ERROR: " + the line.
//
// Threads: the module's methods, its events and Busy belong to the UI thread
// (the one that runs the poster's calls). The request thread alone uses
// the connector and the stream while it runs; it fills lists of its own that
// the completion copies into the module. Its begin, progress and
// properties-received events are blocking calls to the UI thread that
// return at once once the thread is terminated; the completion is a queued
// call tagged with its thread, so it never reaches a module that has
// forgotten the thread (Abort(false), destruction). The owner joins every
// thread it starts.
//
// The connector and the stream of a request are borrowed: they must outlive
// the request (until its completion, or Abort(false)).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "client/fileshare/GfsConnector.h"
#include "shared/util/UiCalls.h"

namespace tw {

enum class TExecuteCommandType { ect_Line, ect_Connect, ect_KeepAlive, ect_DownLoad, ect_UpLoad };

// -1 when line holds no "DataSetCount"; else the text from 13 characters
// after its start (the word and one separator) to the end as an integer,
// raising EGfsError when it is none.
int32_t ParseDataSetCount(const std::string& line);

class TExecuteCommandThread {
 public:
  using TBeginStreamDownload = std::function<void(int64_t TotalBytes)>;
  using TStreamDownloadProgress = std::function<void(int64_t BytesTransfered, int64_t TotalBytes)>;
  using TPropertiesReceived = std::function<void(const std::vector<std::string>& Properties)>;
  using TTerminateProc = std::function<void(TExecuteCommandThread& Sender)>;

  // A line request: Request is sent as it stands, the reply lines go to Data.
  static std::unique_ptr<TExecuteCommandThread> Line(const TUiPoster& ui, TGfsConnector* aTcpClient,
                                                     const std::string& Request, int32_t aBlockSize = 32,
                                                     bool PropertiesOnly = false);
  // Keep-alive when KeepAlive is asked and the connector is connected, else a connect.
  static std::unique_ptr<TExecuteCommandThread> Connect(const TUiPoster& ui, TGfsConnector* aTcpClient, bool KeepAlive,
                                                        int32_t aBlockSize = 32, bool PropertiesOnly = false);
  static std::unique_ptr<TExecuteCommandThread> Download(const TUiPoster& ui, TGfsConnector* aTcpClient,
                                                         const std::string& UriRequest, const std::string& ConvertType,
                                                         bool RequestLock, TDataStream* Stream, int32_t aBlockSize,
                                                         bool PropertiesOnly);
  static std::unique_ptr<TExecuteCommandThread> Upload(const TUiPoster& ui, TGfsConnector* aTcpClient,
                                                       const std::string& UriRequest, TDataStream* Stream,
                                                       bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate,
                                                       double aCreateDate, double aAccessedDate, int64_t aDataSize,
                                                       int32_t aBlockSize, bool PropertiesOnly);
  // Terminates and joins a thread still running.
  ~TExecuteCommandThread();
  TExecuteCommandThread(const TExecuteCommandThread&) = delete;
  TExecuteCommandThread& operator=(const TExecuteCommandThread&) = delete;

  // Starts the thread (once). The events are taken as they are now.
  void Start();
  // Aborts the connector's socket (the classic build only when connected),
  // ends the thread's waits for the UI thread and marks it terminated.
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // Joins the thread.
  void WaitFor();

  // Runs on the UI thread after the thread's work ended (unless this object
  // is gone by then); read when the call runs, so it may be removed.
  TTerminateProc OnTerminate;
  TBeginStreamDownload OnBeginStreamDownload;
  TStreamDownloadProgress OnDownloadStreamProgress;
  TPropertiesReceived OnPropertiesReceived;

  TExecuteCommandType RequestType() const { return fRequestType; }
  TGfsConnector* TcpClient() const { return fTcpClient; }
  // Set before Start: the property lines of an upload.
  std::vector<std::string>& Properties() { return fProperties; }
  void SetCommand(const std::string& verb) { fcommand = verb; }
  // Valid once the thread has ended.
  const std::string& ResponceStr() const { return fResponceStr; }
  const std::string& LastError() const { return fLastError; }
  const std::vector<std::string>& Data() const { return fData; }
  int32_t DataSetCount() const { return fDataSetCount; }
  int64_t TotalStreamSize() const { return fTotalStreamSize; }
  int64_t BytesTransfered() const { return fBytesTransfered; }

 private:
  TExecuteCommandThread(const TUiPoster& ui, TGfsConnector* aTcpClient, TExecuteCommandType type, int32_t aBlockSize,
                        bool PropertiesOnly);
  void Execute();
  void ConnectIfNeeded();
  void Disconnect();
  void ReadLineReply();
  void DownloadRequest();
  void UploadRequest();
  struct TCopyResult {
    int64_t Copied = 0;
    bool ShortWrite = false;
  };
  TCopyResult CopyStream(TDataStream& source, TDataStream& destination, int64_t size);
  void ProgressAttempt();
  bool Classic() const { return fTcpClient && fTcpClient->GfsProfile() == TGfsProfile::Classic; }

  TUiPoster fUi;
  TUiCallGate fGate;
  std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  TBeginStreamDownload fBeginStreamDownloadProc;
  TStreamDownloadProgress fStreamDownloadProgress;
  TPropertiesReceived fPropretiesReceived;

  TGfsConnector* fTcpClient = nullptr;
  TDataStream* fStream = nullptr;
  std::string fResponceStr;
  std::string fLastError;
  std::string fRequest;
  TExecuteCommandType fRequestType;
  std::string fConvertType;
  bool fWantsLock = false;
  bool fAllowOverWrite = false;
  int32_t fAttributes = 0;
  double fModifiedDate = 0, fCreateDate = 0, fAccessedDate = 0;
  int64_t fDataSize = 0;
  int32_t fBlockSize = 0;
  std::vector<std::string> fProperties;
  bool fPropertiesOnly = false;
  int32_t fDataSetCount = -1;
  std::vector<std::string> fData;
  int64_t fTotalStreamSize = 0;
  int64_t fBytesTransfered = 0;
  uint32_t fLastStatusUpdate = 0;
  uint32_t fNexStatusUpdate = 0;
  uint32_t fLastAttempt = 0;
  std::string fcommand;
};

class TCommandModule {
 public:
  using TCommandModuleCompletedProc = std::function<void(TCommandModule& Sender, const std::string& LastError)>;
  using TPropertiesReceivedProc =
      std::function<void(TCommandModule& Sender, const std::vector<std::string>& Properties)>;
  using TCommandModuleBeginProc = std::function<void(TCommandModule& Sender, int64_t TotalBytes)>;
  using TCommandModuleTransferStatusProc =
      std::function<void(TCommandModule& Sender, int64_t BytesTransfered, int64_t TotalBytes)>;

  // ui: runs calls on the UI thread (QtPoster(window), or a TUiCallQueue's poster).
  explicit TCommandModule(TUiPoster ui);
  // Abort(false).
  ~TCommandModule();
  TCommandModule(const TCommandModule&) = delete;
  TCommandModule& operator=(const TCommandModule&) = delete;

  // Each raises EGfsError "The connection is waiting for a prior request to
  // be completed!" while busy; else empties LastError, ResponceStr and Data
  // and starts the request.
  void RequestConnectToRemote(TGfsConnector* aTcpClient);
  void RequestKeepAlive(TGfsConnector* aTcpClient);
  // The module's Properties are kept (and handed to the thread).
  void RequestSingleLineRemoteCommand(TGfsConnector* aTcpClient, const std::string& Request);
  // Properties emptied.
  void RequestMultiLineRemoteCommand(TGfsConnector* aTcpClient, const std::string& Request);
  // Properties emptied; Stream receives the file (none: only with PropertiesOnly).
  void DownloadAsStream(TGfsConnector* aTcpClient, const std::string& UriRequest, const std::string& ConvertType,
                        bool WantsLock, TDataStream* Stream, bool PropertiesOnly);
  // The module's Properties are sent as the upload's property lines.
  void UploadAsStream(TGfsConnector* aTcpClient, const std::string& UriRequest, TDataStream* Stream,
                      bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate, double aCreateDate,
                      double aAccessedDate, int64_t aDataSize, int32_t aBlockSize, bool PropertiesOnly);

  // A request is running (from its start until its completion ran).
  bool Busy() const { return fExecuteCommandThread != nullptr; }
  // When busy: terminates the request. False: no completion follows, the
  // thread is joined and forgotten now; true: the completion still comes,
  // with the error of the interrupted step.
  void Abort(bool WantTerminateCB);

  const std::string& LastError() const { return fLastError; }
  const std::string& ResponceStr() const { return fResponceStr; }
  const std::vector<std::string>& Data() const { return fData; }
  const std::vector<std::string>& Properties() const { return fProperties; }
  void SetProperties(std::vector<std::string> p) { fProperties = std::move(p); }
  int32_t DataSetCount() const { return fDataSetCount; }
  std::string MachineId() const { return GetMachineId(); }
  void SetMachineId(const std::string& id) { tw::SetMachineId(id); }

  TCommandModuleCompletedProc CommandModuleCompletedProc;
  TCommandModuleBeginProc CommandModuleBeginTransferProc;
  TCommandModuleTransferStatusProc CommandModuleTransferStatusProc;
  TPropertiesReceivedProc CommandModulePropertiesReceivedProc;

 private:
  void CheckIdle() const;
  void Begin(std::unique_ptr<TExecuteCommandThread> thread, bool transferEvents);
  void RequestDone(TExecuteCommandThread& thread);

  TUiPoster fUi;
  std::unique_ptr<TExecuteCommandThread> fExecuteCommandThread;
  std::string fResponceStr;
  std::string fLastError;
  std::vector<std::string> fData;
  std::vector<std::string> fProperties;
  int32_t fDataSetCount = -1;
};

}  // namespace tw
