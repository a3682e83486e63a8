#pragma once
// The classic client of the logger's control protocol, shared by the
// classic player and the monitor: one command at a time on a worker thread,
// the server address and account asked from the owner (OnLogonRequest) when
// none is set or the server refuses them (401), the small replies (options,
// sessions, markers, status) read by the module, audio replies (clip and
// live stream) handed over as the open HTTP stream.
//
// A server is not trusted: each request ends within RequestTimeOutMs as a
// whole (the head of a clip or live reply included), and a reply the module
// reads into memory has a limit fitting what it carries (kilobytes for the
// options, the status and control answers, megabytes for the session and
// mark lists); a reply over it fails with a message.
//
// Threads: the module lives on its owner's thread (the user-interface
// thread). It owns the command's worker thread; the thread's end reaches the
// owner's thread through the Post function given at construction, tagged
// with the command it ends, and every event fires there. AbortCommand aborts
// the request's HTTP stream and leaves the module idle at once; the aborted
// thread, which ends within a wait slice, is joined when its end arrives or
// by the destructor. Destruction aborts the running request's HTTP stream
// and joins every thread, so no completion reaches a destroyed module.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "client/net/HttpClientStream.h"
#include "platform/time/Clock.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/csv/CsvDataSet.h"

namespace tw {

// ---- Status records (as the status command reports them) ----

// Engine states as the monitor names them.
enum : int32_t {
  kLoggerStateStopped = 0,
  kLoggerStateCueing = 1,
  kLoggerStateActive = 2,
  kLoggerStateWaiting = 3,
  kLoggerStateError = 4,
};

// The status records live in a namespace of their own: the service has
// records of the same names with another layout, and the two must never
// meet in one program under one mangled name.
namespace classic {

// One engine object (recorder, archiver or delay player).
struct TArchiveChannelStatus {
  int32_t State = 0;
  int64_t LastTimeStamp = 0;  // 100-ns units since 1601, UTC
  int64_t LastTimeDelta = 0;
  int32_t LeftLevel = 0;      // 0 .. 32767
  int32_t RightLevel = 0;
  int32_t SilenceIntLeft = 0;
  int32_t SilenceIntRight = 0;
  std::string ErrorText;      // not part of the status reply
};

// One channel group.
struct TArchiveChannelRecorderStatus {
  TArchiveChannelStatus Recorder;
  std::array<TArchiveChannelStatus, 2> Players;    // delay players of the first and second channel
  std::array<TArchiveChannelStatus, 2> Archivers;
};

// The eight channel groups.
using TArchiveRecorderStatus = std::array<TArchiveChannelRecorderStatus, 8>;

}  // namespace classic

using classic::TArchiveChannelStatus;
using classic::TArchiveChannelRecorderStatus;
using classic::TArchiveRecorderStatus;

// ---- The command thread ----

enum TLoggerCommandKind : uint8_t {
  lck_None = 0,
  lck_Options = 1,
  lck_Sessions = 2,
  lck_Markers = 3,
  lck_Status = 4,
  lck_Mp3 = 5,
  lck_Live = 6,
  lck_Control = 7,
};

// One request: a GET of Url with the account, the body into OutStream or,
// without one and with code 200, the open HTTP stream kept in HttpStream.
class TLoggerClientThread {
 public:
  std::string Url;
  std::string UserName;
  std::string Password;
  std::unique_ptr<TDataStream> OutStream;
  std::unique_ptr<TClientHttpStream> HttpStream;  // kept only for a 200 without OutStream
  std::string ResponseText;  // the status line, or why the request failed
  int32_t ResponseCode = 0;  // 0 when no status line was read
  bool Completed = false;    // the reply head (and the body asked for) arrived whole
  uint16_t BufferSize = 32768;
  uint32_t TimeOutMs = 30000;  // the whole request (0: only the waits' own time-outs)
  int64_t MaxReplySize = 0;    // body bytes OutStream may get (0: no limit)

  // Runs the request on the calling thread.
  void Execute();
  // From any thread: ends the request at its next step (also before it began).
  void Abort();

 private:
  // The request's stream, made under the lock; none once an abort came.
  TClientHttpStream* OpenStream();
  // The status of the reply, or why the request failed.
  void TakeReply(const TClientHttpStream& http);
  void Fail(const std::string& why);

  std::mutex fLock;  // guards HttpStream against Abort
  std::atomic<bool> fAborting{false};
};

// ---- The module ----

class TAudioLoggerClientMod;

// Runs a call on the owner's thread, after the running call has returned.
using TPostToOwner = std::function<void(std::function<void()>)>;
// The command ended. Stream: the open reply of a clip or live command, now
// the receiver's; none otherwise.
using TLoggerCommandDone = std::function<void(TAudioLoggerClientMod& Sender, bool Success,
                                              std::unique_ptr<TClientHttpStream> Stream,
                                              const std::string& ResponseText)>;
// The module needs an address and an account (none set, or refused).
using TLoggerLogonRequest = std::function<void(TAudioLoggerClientMod& Sender, std::string& Address,
                                               std::string& UserName, std::string& Password, bool& Cancel)>;

class TAudioLoggerClientMod {
 public:
  explicit TAudioLoggerClientMod(TPostToOwner Post);
  ~TAudioLoggerClientMod();
  TAudioLoggerClientMod(const TAudioLoggerClientMod&) = delete;
  TAudioLoggerClientMod& operator=(const TAudioLoggerClientMod&) = delete;

  // A command runs (or its logon is being asked).
  bool IsBusy() const { return fCommandThread != nullptr || fAskingLogon; }
  // Ends the running command at once: its request's stream is aborted, the
  // module is idle, and its end is reported as "command aborted" (a queued
  // call, left out when another command has started by then).
  void AbortCommand();
  // Asks OnLogonRequest for address and account (false without a handler or
  // when cancelled); an address without ":" gets ":5501".
  bool GetServerAddress();

  // The requests; each does nothing while a command runs.
  void RequestOptions();
  void RequestSessions(int Channel);
  void RequestMarkers(int Channel);
  void RequestStatus();
  void RequestDelayControl(int Channel, bool Start);
  // The clip from StartTime to EndTime (UTC); an end not after the start
  // asks for the day that follows the start.
  void RequestMp3(int Channel, DayTime StartTime, DayTime EndTime);
  // The live stream; the transfer buffer is 128 bytes per kbit/s, at most 32768.
  void RequestLive(int Channel, uint16_t BitRateKbps);

  // Fills Status from the last status table (all zero without one).
  void ParseStatus(TArchiveRecorderStatus& Status);

  TLoggerCommandDone OnCommandDone;
  TLoggerLogonRequest OnLogonRequest;

  std::string ServerAddress;  // host:port
  std::string UserName;
  std::string Password;
  // Each request as a whole, connect and head (and the body of the small
  // replies) included.
  uint32_t RequestTimeOutMs = 30000;

  TAudioLoggerOptions& Options() { return fOptions; }
  const std::vector<std::string>& SessionLines() const { return fSessionLines; }
  const std::vector<std::string>& MarkerLines() const { return fMarkerLines; }
  int SessionChannel() const { return fSessionChannel; }
  int MarkerChannel() const { return fMarkerChannel; }
  TLoggerCommandKind CommandKind() const { return fCommandKind; }
  const std::string& LastResponse() const { return fLastResponse; }
  int32_t LastResponseCode() const { return fLastResponseCode; }
  bool Aborted() const { return fAborted; }
  const TArchiveRecorderStatus& Status() const { return fStatus; }
  // The last status table.
  TCsvDataSet& CsvDataSet1() { return fCsvDataSet1; }
  // The URL of the running (or last) request.
  const std::string& CommandUrl() const { return fCommandUrl; }
  // The transfer buffer of the running (or last) request.
  uint16_t CommandBufferSize() const { return fCommandBufferSize; }

 private:
  struct Alive {
    TAudioLoggerClientMod* Module;
  };
  struct Running {
    uint64_t Id = 0;
    std::shared_ptr<TLoggerClientThread> Thread;
    std::thread Worker;
  };

  void StartRequest(TLoggerCommandKind Kind, std::string Path, bool WithScheme, bool MemoryOutput,
                    uint16_t BufferSize = 32768);
  // Starts a thread for the command's path at the current address and account.
  void StartThread();
  void CommandDone(uint64_t Id);
  // The queued end of an aborted command.
  void AbortDone(uint64_t Id);
  // The body bytes a command's reply may bring into memory.
  int64_t ReplyLimit() const;
  // Joins and takes the finished thread.
  std::shared_ptr<TLoggerClientThread> TakeThread();
  // Reads a good reply into the module; false with the reason when a reader refused it.
  bool ReadReply(TLoggerClientThread& Thread, std::string& Error);
  void Fire(bool Success, std::unique_ptr<TClientHttpStream> Stream, const std::string& Text);

  TPostToOwner fPost;
  std::shared_ptr<Alive> fAlive;
  std::unique_ptr<Running> fCommandThread;
  // Aborted commands whose threads have not been joined yet.
  std::vector<std::unique_ptr<Running>> fRetired;
  uint64_t fNextId = 1;
  bool fAskingLogon = false;
  bool fAborted = false;

  // The running command: its path ("/Logger?..."), whether its URL carries
  // "http://", and whether its body goes into memory.
  std::string fCommandPath;
  bool fCommandWithScheme = false;
  bool fCommandMemoryOutput = true;
  uint16_t fCommandBufferSize = 32768;
  std::string fCommandUrl;

  TLoggerCommandKind fCommandKind = lck_None;
  std::string fLastResponse;
  int32_t fLastResponseCode = 0;
  TAudioLoggerOptions fOptions{8};
  std::vector<std::string> fSessionLines;
  std::vector<std::string> fMarkerLines;
  int fSessionChannel = 0;
  int fMarkerChannel = 0;
  TArchiveRecorderStatus fStatus{};
  TCsvDataSet fCsvDataSet1;
};

}  // namespace tw
