/*
 * Runs the logger's HTTP commands one at a time, each attempt on its own worker thread, and
 * reports the outcome through OnCommandDone. A request method stores the command, StartThread
 * launches the worker, and the worker posts CommandDone back to the owner, which joins it, asks
 * for a logon again on a 401, reads the reply and fires the event. Attempt ids tell late
 * completions apart, and a weak pointer lets posts that outlive the module do nothing. The
 * module's own fields have no lock, so its methods belong on the owner's thread; only the thread
 * object is shared.
 */
#include "client/classic/LoggerClientMod.h"

#include <cmath>
#include <exception>

#include "client/classic/FormatStringProcs.h"
#include "core/TextCodec.h"
#include "shared/config/ConfigObject.h"
#include "shared/config/LoggerAddress.h"

namespace tw {

namespace {

constexpr const char* kNoAddress = "No server address was given, command aborted!";
constexpr const char* kAborted = "command aborted";

// Sets a flag for the life of a scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : fFlag(flag) { fFlag = true; }
  ~FlagScope() { fFlag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& fFlag;
};

}  // namespace

// ---- TLoggerClientThread ----

void TLoggerClientThread::Execute() {
  ResponseText.clear();
  ResponseCode = 0;
  Completed = false;
  // Nothing may escape from here: an exception leaving a std::thread function ends the process.
  try {
    // Null means that Abort came before there was a stream to stop.
    TClientHttpStream* http = OpenStream();
    if (!http) {
      ResponseText = kAborted;
      return;
    }
    // Without an OutStream the body stays unread on the connection for whoever receives the
    // stream.
    Completed = http->Get(Url, OutStream.get(), false);
    // Must come before the reset below, which destroys the object http points to.
    TakeReply(*http);
    // Only a complete 200 answer without an OutStream keeps its connection open, for handing on.
    // The lock is needed for the reset because Abort may be using HttpStream from the owner's
    // thread.
    if (OutStream || ResponseCode != 200 || !Completed) {
      std::lock_guard<std::mutex> lock(fLock);
      HttpStream.reset();
    } else {
      // The receiver reads the audio at its own pace.
      http->SetDeadline(0);
      // The callback captures this thread object, which CommandDone frees while the stream lives
      // on with its receiver.
      http->OnStateChanged = nullptr;
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("The request failed.");
  }
}

TClientHttpStream* TLoggerClientThread::OpenStream() {
  TClientHttpStream* http;
  {
    std::lock_guard<std::mutex> lock(fLock);
    // Tested under the lock that Abort also takes, so either Abort finds the stream or this finds
    // the flag; an abort cannot fall between the two.
    if (fAborting) return nullptr;
    HttpStream = std::make_unique<TClientHttpStream>(BufferSize, TSocketProfile::Classic);
    http = HttpStream.get();
  }
  http->SetUserName(UserName);
  http->SetUserPassword(Password);
  http->SetRequestTimeOut(TimeOutMs);
  http->SetMaxResponceSize(MaxReplySize);
  // A connect clears the abort flag: an abort that came just before it is
  // caught at the next step of the request.
  http->OnStateChanged = [this](TClientHttpStream& stream) {
    if (fAborting) stream.Abort();
  };
  return http;
}

// Picks the text by priority: an abort first, then the stream's own failure, then a missing reply,
// then a reply cut short. Otherwise the server's response text stands.
void TLoggerClientThread::TakeReply(const TClientHttpStream& http) {
  ResponseText = http.ResponceString();
  // Codes of zero or below are all stored as 0, meaning that there was no HTTP answer.
  ResponseCode = http.ResponceCode() > 0 ? http.ResponceCode() : 0;
  const std::string failure = http.FailureText();
  if (fAborting) {
    ResponseText = kAborted;
  } else if (!Completed && !failure.empty()) {
    ResponseText = failure;
  } else if (ResponseText.empty()) {
    const THttpUrlParts url = ParseUrl(Url);
    const std::string server = url.Host + ":" + url.Port;
    if (!http.ConnectError().empty())
      ResponseText = "Unable to connect to " + server + ": " + http.ConnectError();
    else
      ResponseText = "The server " + server + " sent no reply.";
  } else if (!Completed && ResponseCode == 200) {
    ResponseText = "The reply of the server was cut short (" + ResponseText + ").";
  }
}

void TLoggerClientThread::Fail(const std::string& why) {
  // The stream is destroyed under the lock so that a concurrent Abort never calls into a dying
  // object.
  std::lock_guard<std::mutex> lock(fLock);
  HttpStream.reset();
  ResponseText = why;
  ResponseCode = 0;
  Completed = false;
}

// Called from the owner's thread while Execute runs on the worker. The flag is not cleared again,
// so a thread object serves one attempt only.
void TLoggerClientThread::Abort() {
  std::lock_guard<std::mutex> lock(fLock);
  fAborting = true;
  if (HttpStream) HttpStream->Abort();
}

// ---- TAudioLoggerClientMod ----

TAudioLoggerClientMod::TAudioLoggerClientMod(TPostToOwner Post)
    : fPost(std::move(Post)), fAlive(std::make_shared<Alive>(Alive{this})) {
  fCsvDataSet1.SetReadOnly(true);
  fCsvDataSet1.SetAutoSave(false);
}

TAudioLoggerClientMod::~TAudioLoggerClientMod() {
  fAborted = true;
  fAlive.reset();  // a completion posted from now on finds no module
  if (fCommandThread) {
    // Aborting first keeps the joins below from waiting for a whole request. They cannot be left
    // out, because destroying a joinable std::thread ends the process.
    fCommandThread->Thread->Abort();
    fRetired.push_back(std::move(fCommandThread));
  }
  for (std::unique_ptr<Running>& r : fRetired)
    if (r->Worker.joinable()) r->Worker.join();
  fRetired.clear();
}

void TAudioLoggerClientMod::AbortCommand() {
  if (!fCommandThread) return;
  fAborted = true;
  // Moved to the retired list without waiting for the worker. CommandDone joins and frees it there
  // once its completion arrives.
  std::unique_ptr<Running> r = std::move(fCommandThread);
  r->Thread->Abort();
  const uint64_t id = r->Id;
  fRetired.push_back(std::move(r));
  std::weak_ptr<Alive> alive = fAlive;
  try {
    // Posted rather than fired here, so the handler does not run inside the caller's AbortCommand.
    fPost([alive, id] {
      if (auto a = alive.lock()) a->Module->AbortDone(id);
    });
  } catch (...) {
    // The owner's queue is gone: nothing is waiting for the report.
  }
}

// Ids rise by one for each attempt. After aborting attempt 7, fNextId is 8 and the report goes
// out; had another attempt started, fNextId would be 9 and the report is dropped.
void TAudioLoggerClientMod::AbortDone(uint64_t Id) {
  // Another command started since: the report would be taken for its end.
  if (IsBusy() || fNextId != Id + 1) return;
  Fire(false, nullptr, kAborted);
}

int64_t TAudioLoggerClientMod::ReplyLimit() const {
  switch (fCommandKind) {
    case lck_Sessions:
    case lck_Markers: return kReplyLimitList;
    case lck_Mp3:
    case lck_Live: return 0;  // not read into memory: the receiver streams it
    default: return kReplyLimitText;
  }
}

bool TAudioLoggerClientMod::GetServerAddress() {
  if (!OnLogonRequest) return false;
  bool cancel = false;
  // The handler edits the address, user name and password in place. False means that there is no
  // handler or that it cancelled.
  OnLogonRequest(*this, ServerAddress, UserName, Password, cancel);
  ServerAddress = WithDefaultLoggerPort(ServerAddress);
  return !cancel;
}

void TAudioLoggerClientMod::RequestOptions() { StartRequest(lck_Options, "/Logger?command=options", false, true); }

void TAudioLoggerClientMod::RequestSessions(int Channel) {
  // StartRequest makes this check as well, but the lines are cleared before that call, and a
  // refused request must not wipe the list of a running one.
  if (IsBusy()) return;
  fSessionLines.clear();
  fSessionChannel = Channel;
  StartRequest(lck_Sessions, "/Logger?command=sessions&channel=" + std::to_string(Channel), false, true);
}

void TAudioLoggerClientMod::RequestMarkers(int Channel) {
  if (IsBusy()) return;
  fMarkerLines.clear();
  fMarkerChannel = Channel;
  StartRequest(lck_Markers, "/Logger?command=markers&channel=" + std::to_string(Channel), false, true);
}

void TAudioLoggerClientMod::RequestStatus() { StartRequest(lck_Status, "/Logger?command=status", false, true); }

void TAudioLoggerClientMod::RequestDelayControl(int Channel, bool Start) {
  StartRequest(lck_Control,
               std::string("/Logger?command=control&Device=Dly&Action=") + (Start ? "start" : "stop") +
                   "&channel=" + std::to_string(Channel),
               false, true);
}

void TAudioLoggerClientMod::RequestMp3(int Channel, DayTime StartTime, DayTime EndTime) {
  // An end at or before the start is replaced by one day after the start.
  const DayTime end = EndTime > StartTime ? EndTime : StartTime + 1;
  StartRequest(lck_Mp3, BuildMp3Request(Channel, StartTime, end), true, false);
}

void TAudioLoggerClientMod::RequestLive(int Channel, uint16_t BitRateKbps) {
  // Roughly a second of audio: 128 kbit/s gives 16384 bytes. At 320 the 40960 is capped to 32768,
  // which also keeps the value within uint16_t; at 512 it would otherwise wrap to 0.
  const int buffer = std::min(static_cast<int>(BitRateKbps) * 128, 32768);
  StartRequest(lck_Live,
               "/Logger?command=live&channel=" + std::to_string(Channel) + "&bitrate=" + std::to_string(BitRateKbps),
               true, false, static_cast<uint16_t>(buffer));
}

// Common start of every command. A call while busy is ignored without an event; a missing address
// is asked for once and, if still empty, reported as a failure.
void TAudioLoggerClientMod::StartRequest(TLoggerCommandKind Kind, std::string Path, bool WithScheme,
                                         bool MemoryOutput, uint16_t BufferSize) {
  if (IsBusy()) return;
  fAborted = false;
  if (ServerAddress.empty()) {
    FlagScope asking(fAskingLogon);  // a request made from the logon handler is ignored
    GetServerAddress();
  }
  if (ServerAddress.empty()) {
    Fire(false, nullptr, kNoAddress);
    return;
  }
  fLastResponse.clear();
  fLastResponseCode = 0;
  // The command is kept in fields so that CommandDone can start the same one again after a 401
  // with a new logon.
  fCommandKind = Kind;
  fCommandPath = std::move(Path);
  fCommandWithScheme = WithScheme;
  fCommandMemoryOutput = MemoryOutput;
  fCommandBufferSize = BufferSize;
  StartThread();
}

void TAudioLoggerClientMod::StartThread() {
  // Shared between the module and the worker's lambda, so the object lives until both have let go
  // of it.
  auto thread = std::make_shared<TLoggerClientThread>();
  // The URL is built anew from the address for every attempt, so that an
  // account typed for another server goes to that server.
  fCommandUrl = (fCommandWithScheme ? "http://" : "") + ServerAddress + fCommandPath;
  thread->Url = fCommandUrl;
  thread->UserName = UserName;
  thread->Password = Password;
  thread->BufferSize = fCommandBufferSize;
  thread->TimeOutMs = RequestTimeOutMs;
  thread->MaxReplySize = ReplyLimit();
  // With a memory stream the worker reads the whole body; without one the open connection itself
  // is the result.
  if (fCommandMemoryOutput) thread->OutStream = std::make_unique<TMemoryDataStream>();

  auto running = std::make_unique<Running>();
  // Each attempt gets its own id, including the retry after a 401.
  running->Id = fNextId++;
  running->Thread = thread;
  std::weak_ptr<Alive> alive = fAlive;
  TPostToOwner post = fPost;
  const uint64_t id = running->Id;
  try {
    // The worker uses only these captured copies and never the module itself, which may be gone by
    // the time the request ends.
    running->Worker = std::thread([thread, alive, post, id] {
      thread->Execute();
      try {
        post([alive, id] {
          if (auto a = alive.lock()) a->Module->CommandDone(id);
        });
      } catch (...) {
        // Nothing can report it: the owner's queue is gone.
      }
    });
  } catch (const std::exception& e) {
    Fire(false, nullptr, std::string("Unable to start the request: ") + e.what());
    return;
  }
  // CommandDone looks for its id here, so fPost has to queue the call for the owner's thread. Run
  // on the spot, it could come before this line, and the worker would end up joining itself.
  fCommandThread = std::move(running);
}

std::shared_ptr<TLoggerClientThread> TAudioLoggerClientMod::TakeThread() {
  // Needs a running command. The join is short, as the worker posts its completion as its last
  // step, and afterwards the thread object can be read without its lock.
  std::unique_ptr<Running> r = std::move(fCommandThread);
  if (r->Worker.joinable()) r->Worker.join();
  return std::move(r->Thread);
}

void TAudioLoggerClientMod::CommandDone(uint64_t Id) {
  // Aborted attempts are looked up first; they are only cleaned up here, since AbortDone reports
  // them.
  for (auto it = fRetired.begin(); it != fRetired.end(); ++it) {
    if ((*it)->Id != Id) continue;
    // An aborted command's thread has ended: joined, and its reply (an
    // output or a kept HTTP stream) freed with it.
    std::unique_ptr<Running> r = std::move(*it);
    fRetired.erase(it);
    if (r->Worker.joinable()) r->Worker.join();
    return;
  }
  // A completion that belongs to no known attempt is ignored.
  if (!fCommandThread || fCommandThread->Id != Id) return;
  std::shared_ptr<TLoggerClientThread> thread = TakeThread();
  fLastResponse = thread->ResponseText;
  fLastResponseCode = thread->ResponseCode;

  if (thread->ResponseCode == 401) {
    thread.reset();
    bool again;
    {
      // Lifted again before anything is fired or started below, so the flag covers the logon
      // handler alone.
      FlagScope asking(fAskingLogon);
      again = GetServerAddress();
    }
    if (!again) {
      Fire(false, nullptr, fLastResponse);
      return;
    }
    if (ServerAddress.empty()) {
      Fire(false, nullptr, kNoAddress);
      return;
    }
    fAborted = false;
    // Runs the stored command with the new account. Another 401 comes back to this point, until
    // the handler cancels or the server answers otherwise.
    StartThread();
    return;
  }

  bool success = thread->ResponseCode == 200 && thread->Completed;
  std::string text = fLastResponse;
  std::unique_ptr<TClientHttpStream> stream;
  if (success) {
    if (fCommandKind == lck_Mp3 || fCommandKind == lck_Live) {
      // Ownership passes through Fire to the handler, which reads the audio from the open
      // connection.
      stream = std::move(thread->HttpStream);
    } else {
      std::string error;
      // A 200 reply whose body cannot be read is reported as a failure, with the parse error in
      // place of the server's text.
      if (!ReadReply(*thread, error)) {
        success = false;
        text = error;
      }
    }
  }
  // Released before the event, so the finished attempt's memory is gone if the handler starts the
  // next command.
  thread.reset();
  Fire(success, std::move(stream), text);
}

namespace {

// The text lines of a reply body, decoded once; the body is let go before
// the lines are split, so that no more than two forms of it are held.
std::vector<std::string> ReplyLines(std::unique_ptr<TDataStream>& Body) {
  std::string text;
  {
    // The cast relies on ReadReply having checked the stream's type.
    const auto& bytes = static_cast<TMemoryDataStream&>(*Body).Data();
    text = DecodeText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  Body.reset();
  // Text after a NUL character is dropped: "a", NUL, "b" leaves just "a".
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return SplitLines(text);
}

}  // namespace

bool TAudioLoggerClientMod::ReadReply(TLoggerClientThread& Thread, std::string& Error) {
  auto* memory = dynamic_cast<TMemoryDataStream*>(Thread.OutStream.get());
  // An empty body counts as success and leaves options and status as they were; the session and
  // marker lists were already emptied when requested. ReplyLines frees the stream, so memory must
  // not be used after this line.
  if (!memory || memory->GetSize() == 0) return true;
  try {
    switch (fCommandKind) {
      case lck_Options: {
        TGxKeyValueSections config;
        config.LoadFromStrings(ReplyLines(Thread.OutStream));
        fOptions.LoadFromConfig(config);
        break;
      }
      case lck_Sessions:
        fSessionLines = ReplyLines(Thread.OutStream);
        break;
      case lck_Markers:
        fMarkerLines = ReplyLines(Thread.OutStream);
        break;
      case lck_Status:
        // ParseStatus reads from this table, so the load has to come first.
        fCsvDataSet1.LoadFromList(ReplyLines(Thread.OutStream));
        ParseStatus(fStatus);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Error = std::string("The reply of the server cannot be read: ") + e.what();
    return false;
  }
  return true;
}

void TAudioLoggerClientMod::Fire(bool Success, std::unique_ptr<TClientHttpStream> Stream, const std::string& Text) {
  // With no handler set, the stream is destroyed when this call returns, which drops the
  // connection.
  if (OnCommandDone) OnCommandDone(*this, Success, std::move(Stream), Text);
}

void TAudioLoggerClientMod::ParseStatus(TArchiveRecorderStatus& Status) {
  // Starts from defaults, so a channel that the new reply does not mention does not keep old
  // values.
  Status = TArchiveRecorderStatus{};
  TCsvDataSet& table = fCsvDataSet1;
  if (!table.Active()) return;
  // A column the reply lacks reads as zero.
  auto column = [&](const char* name) { return table.FieldIndex(name); };
  auto integer = [&](int index) -> int32_t { return index < 0 ? 0 : table.Fields(index).AsInteger(); };
  auto ticks = [&](int index) -> int64_t {
    if (index < 0) return 0;
    const double v = table.Fields(index).AsFloat();
    // The limit lies just under the int64_t maximum of about 9.22e18, beyond which llround has no
    // defined result. A value such as 1e19 reads as 0.
    return std::isfinite(v) && std::fabs(v) < 9.2e18 ? std::llround(v) : 0;
  };
  const int channel = column("Channel"), mode = column("Mode");
  const int recState = column("RecState"), recPos = column("RecPos"), recLeft = column("RecLeft"),
            recRight = column("RecRight"), recSilL = column("RecSilenceIntLeft"),
            recSilR = column("RecSilenceIntRight");
  const int arcState[2] = {column("Arc1State"), column("Arc2State")};
  const int arcPos[2] = {column("Arc1Pos"), column("Arc2Pos")};
  struct PlayerColumns {
    int State, Pos, Delta, Left, Right, SilL, SilR;
  };
  // The column names must stand in the order of the PlayerColumns fields, as the initialiser goes
  // by position.
  const PlayerColumns dly[2] = {
      {column("Dly1State"), column("Dly1Pos"), column("Dly1Delta"), column("Dly1Left"), column("Dly1Right"),
       column("Dly1SilenceIntLeft"), column("Dly1SilenceIntRight")},
      {column("Dly2State"), column("Dly2Pos"), column("Dly2Delta"), column("Dly2Left"), column("Dly2Right"),
       column("Dly2SilenceIntLeft"), column("Dly2SilenceIntRight")}};

  // Column indexes were looked up once above, so each row costs only field reads.
  for (table.First(); !table.Eof(); table.Next()) {
    const int32_t c = integer(channel);
    // Rows with a Mode of zero or less are skipped, and so is every row when that column is
    // missing. The channel must be 0 to 7 to index Status; if two rows name the same one, the
    // later wins.
    if (integer(mode) <= 0 || c < 0 || c >= 8) continue;
    TArchiveChannelRecorderStatus& g = Status[static_cast<size_t>(c)];
    g.Recorder.State = integer(recState);
    g.Recorder.LastTimeStamp = ticks(recPos);
    g.Recorder.LeftLevel = integer(recLeft);
    g.Recorder.RightLevel = integer(recRight);
    g.Recorder.SilenceIntLeft = integer(recSilL);
    g.Recorder.SilenceIntRight = integer(recSilR);
    // Index 0 takes the Arc1 and Dly1 columns, index 1 the Arc2 and Dly2 ones.
    for (int k = 0; k < 2; ++k) {
      TArchiveChannelStatus& a = g.Archivers[static_cast<size_t>(k)];
      a.State = integer(arcState[k]);
      a.LastTimeStamp = ticks(arcPos[k]);
      TArchiveChannelStatus& p = g.Players[static_cast<size_t>(k)];
      p.State = integer(dly[k].State);
      p.LastTimeStamp = ticks(dly[k].Pos);
      p.LastTimeDelta = ticks(dly[k].Delta);
      p.LeftLevel = integer(dly[k].Left);
      p.RightLevel = integer(dly[k].Right);
      p.SilenceIntLeft = integer(dly[k].SilL);
      p.SilenceIntRight = integer(dly[k].SilR);
    }
  }
}

}  // namespace tw
