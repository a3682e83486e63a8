/*
 * Runs the control server: a module object owns the listener, the accounts and the handlers, and
 * gives each accepted connection a thread object wired back to it. The thread checks a request
 * step by step, runs its command through the module's current handler and sends the resulting
 * stream or an error. Connection threads call into the module, so it has to outlive them, and
 * handlers are copied under fLock but called without it. A module serves one run: once a running
 * server is stopped, it cannot be started again.
 */
#include "service/http/TcpControlMod.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/store/RegistryStore.h"
#include "service/http/HttpHelpers.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

// On Linux setpriority and getpriority accept a thread id, which lets one worker be lowered
// without touching the rest of the process.
pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Nice values run from -20 to 19; this one says the value could not be read.
constexpr int kNiceUnknown = -1000;

// The calling thread's nice value; kNiceUnknown when it cannot be read.
int ThreadNice() {
  // -1 is a valid nice value as well as the error result, so errno is cleared first and alone
  // decides.
  errno = 0;
  int v = ::getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  return errno != 0 ? kNiceUnknown : v;
}

// The result is not looked at: if the change is refused, the thread simply serves at the priority
// it had.
void SetThreadNice(int nice) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), nice);
}

// Whether the calling thread runs one step lower already. The listener's
// workers serve requests only, so a worker is lowered once, at its first
// request, and stays so.
thread_local bool tRequestPriority = false;

// The account a command needs where the owner of the server gave no rule:
// the administrator for "control", any account for the others.
constexpr const char* kAdminCommand = "control";
TAudioLoggerAccountType DefaultCommandAccount(const std::string& Command) {
  return SameAsciiText(Command, kAdminCommand) ? at_Admin : at_BasicUser;
}

// The account may run a command that needs `needed`.
bool AccountMay(TAudioLoggerAccountType account, TAudioLoggerAccountType needed) {
  // Only the administrator level is told apart here; logins that failed were already turned away
  // by CheckAccount.
  return needed != at_Admin || account == at_Admin;
}

// Accepts /Logger and at most one more part: /Logger/x has two slashes and passes, /Logger/x/y has
// three and fails. /Loggers fails because the prefix compared includes the slash. Letter case
// counts.
bool ValidPath(const std::string& url) {
  if (url == "/Logger") return true;
  if (url.compare(0, 8, "/Logger/") != 0) return false;
  size_t slashes = 0;
  for (char c : url)
    if (c == '/') ++slashes;
  return slashes < 3;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection thread

TTcpControlThread::TTcpControlThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut)
    : TWebSvrThread(aServerData, aClientSocket, aDataTimeOut) {}

// Waiting here, before this class's members are destroyed, keeps them alive for as long as the
// thread may use them.
TTcpControlThread::~TTcpControlThread() { WaitFor(); }

void TTcpControlThread::SetResultDefaults() { fExecuteCommandResult = TClientCommandResult{}; }

void TTcpControlThread::ResetState() {
  TWebSvrThread::ResetState();
  // Recording, archiving and playback take precedence over requests.
  if (!tRequestPriority) {
    // A higher nice value means a lower priority, so 0 becomes 1. The flag is set even when the
    // value could not be read, so this is tried once per thread and repeated requests do not lower
    // it further.
    const int normal = ThreadNice();
    if (normal != kNiceUnknown) SetThreadNice(normal + 1);
    tRequestPriority = true;
  }
  fExecuteCommand.clear();
  SetResultDefaults();
}

void TTcpControlThread::FinishConnection() {
  fExecuteCommand.clear();
  SetResultDefaults();
}

bool TTcpControlThread::CheckAccount(const std::string& User, const std::string& Password,
                                     TAudioLoggerAccountType& AccountType) {
  AccountType = at_None;
  if (!fAudioLoggerPasswords) return false;
  // While the accounts could not be loaded, each login tries the file again first, so a repaired
  // file works without a restart.
  if (fAccountsReload && fAudioLoggerPasswords->LoadFailed()) fAccountsReload();
  // The name only selects the administrator check, in any letter case. For other names the
  // password alone decides the account type.
  if (SameAsciiText(User, "ADMIN")) {
    AccountType = fAudioLoggerPasswords->ValidateAdminPassword(Password);
    return AccountType == at_Admin;
  }
  AccountType = fAudioLoggerPasswords->ValidateUserPassword(Password);
  return AccountType != at_None;
}

void TTcpControlThread::ExecuteCommand() {
  // Clears what an earlier command left, so its stream or text cannot end up in this reply.
  SetResultDefaults();
  if (!fTcpControlExecuteCommandProc) return;
  fTcpControlExecuteCommandProc(*this, fExecuteCommandAccountType, fExecuteCommand, QueryFields(),
                                fExecuteCommandResult);
}

TAudioLoggerAccountType TTcpControlThread::CommandAccount(const std::string& Command) const {
  return fCommandAccountProc ? fCommandAccountProc(Command) : DefaultCommandAccount(Command);
}

// The first check that fails sends its error and ends the request, so their order decides which
// answer a caller sees. The login comes before the path and the command: without a valid account
// the answer is 401 even for an unknown path.
void TTcpControlThread::ProcessRequest(int RequestKind, bool& Handled) {
  Handled = true;
  SetKeepAlive(false);
  if (RequestKind != wrk_GET && RequestKind != wrk_POST && RequestKind != wrk_OPTIONS) {
    SendErrorResponce(405, kCtlUnsupportedMethod);
    return;
  }
  TAudioLoggerAccountType account;
  if (!CheckAccount(User(), Password(), account)) {
    SendErrorResponce(401, kCtlBadAccount);
    return;
  }
  if (!ValidPath(URL())) {
    SendErrorResponce(404, kCtlBadPath);
    return;
  }
  fExecuteCommand = FieldValue(QueryFields(), "Command");
  if (fExecuteCommand.empty()) {
    SendErrorResponce(404, kCtlNoCommand);
    return;
  }
  if (!fTcpControlExecuteCommandProc) {
    SendErrorResponce(500, kCtlNotConfigured);
    return;
  }
  // The command has to be known before this, since the account it needs depends on its name.
  if (!AccountMay(account, CommandAccount(fExecuteCommand))) {
    SendErrorResponce(401, kCtlAdminOnly);
    return;
  }
  // A preflight passes the same checks as the real request but stops before the command runs. The
  // clock counts in days, so + 1 is a time one day ahead.
  if (RequestKind == wrk_OPTIONS) {
    SendPreflightResponce(UtcToLocal(GetClock().NowDays()) + 1, true);
    return;
  }
  // ExecuteCommand takes the account from this field, so it is set first.
  fExecuteCommandAccountType = account;
  ExecuteCommand();
  TClientCommandResult& r = fExecuteCommandResult;
  if (r.ResultOk && r.ResultStream) {
    // A negative ResultSize is sent as 0. The stream is handed over, so the result no longer owns
    // it.
    SendStream(std::move(r.ResultStream), r.ResultSize < 0 ? 0 : r.ResultSize, r.ResultStreamSeekable,
               r.ResultModified, r.ResultExpires, r.ResultMineType, false, r.ResultBlockTransferSize);
  } else {
    // Also reached when the command reports success but gives no stream; its own text, if it has
    // one, becomes the message.
    r.ResultStream.reset();
    SendErrorResponce(404, r.ResultStr.empty() ? std::string(kCtlCommandFailed) : r.ResultStr);
  }
}

// ---------------------------------------------------------------------------
// Module

TTcpControl::TTcpControl(TTcpControlSettings settings) : fSettings(std::move(settings)) {
  if (fSettings.registryPath.empty()) fSettings.registryPath = RegistryStore::DefaultPath();
  // Must come before the accounts object below, which is built from this path.
  if (fSettings.accountsStorePath.empty()) fSettings.accountsStorePath = DefaultAdminStorePath();
  ServerSocket1 = std::make_unique<TTCPServerDaemon>(kDefaultLoggerPort);
  ServerSocket1->SetOnServerRequestThread(
      [this](TTCPServerDaemon&, int handle, std::shared_ptr<TTCPServerClientThread>& thread) {
        // Called by the listener for a new connection. It captures this, one reason the destructor
        // has to wait for the listener.
        CreateThread(handle, thread);
      });
  fAudioLoggerPasswords = std::make_shared<TAudioLoggerPasswords>(fSettings.accountsStorePath);
}

TTcpControl::~TTcpControl() {
  try {
    StopServer();
  } catch (...) {
    // Nothing may leave a destructor. StopServer only asks the listener to
    // end; the wait below joins whatever it had started.
  }
  std::unique_ptr<TTCPServerDaemon> stopped, unused;
  {
    // The lock covers only the hand-over. Connection threads take fLock in Forward, CommandAccount
    // and Log, so waiting for them while holding it would deadlock.
    std::lock_guard<std::mutex> g(fLock);
    stopped = std::move(fStoppedServer);
    unused = std::move(ServerSocket1);
  }
  // The listener ends only after every connection thread has ended.
  if (stopped) stopped->WaitFor();
}

void TTcpControl::SetOnClientCommand(TTcpControlExecuteCommandProc p) {
  // Handlers may be replaced while the server runs; open connections use the new one at their next
  // call, because each call looks it up again.
  std::lock_guard<std::mutex> g(fLock);
  fTcpControlExecuteCommandProc = std::move(p);
}

void TTcpControl::SetOnCommandAccount(TTcpControlCommandAccountProc p) {
  std::lock_guard<std::mutex> g(fLock);
  fCommandAccountProc = std::move(p);
}

void TTcpControl::SetOnLog(TControlLogProc p) {
  std::lock_guard<std::mutex> g(fLock);
  fLogProc = std::move(p);
}

void TTcpControl::Log(TControlLogLevel level, const std::string& message) {
  TControlLogProc proc;
  {
    // Calling the copy after the lock is released lets a log handler use this object, whose mutex
    // cannot be taken twice by one thread.
    std::lock_guard<std::mutex> g(fLock);
    proc = fLogProc;
  }
  if (proc) proc(level, message);
  else std::fprintf(stderr, "%s\n", message.c_str());
}

bool TTcpControl::StartServer(const std::string& PasswordFileName, int CachedThreads, const std::string& TcpPort,
                              std::string* error) {
  auto fail = [&](const std::string& text) {
    Log(TControlLogLevel::Error, text);
    if (error) *error = text;
    return false;
  };
  TTCPServerDaemon* server;
  {
    std::lock_guard<std::mutex> g(fLock);
    server = ServerSocket1.get();
  }
  // StopServer moves the listener away, so a null pointer here means that a run has ended.
  if (!server) return fail("The control server was stopped and cannot be started again.");
  // Starting a running server succeeds without reading the accounts, origins or port again.
  if (server->Active()) return true;

  fAudioLoggerPasswordFileName = PasswordFileName;
  // Every account that cannot log in is named, with the file and what is wrong.
  fAudioLoggerPasswords->LoadFromFile(PasswordFileName);
  for (const std::string& why : fAudioLoggerPasswords->AccountProblems()) Log(TControlLogLevel::Error, why);
  // Set before Start, since CreateThread gives this list to every connection. It is read once, so
  // later changes to the setting wait for a new start.
  fCorsOrigins = std::make_shared<const std::vector<std::string>>(LoadCorsOrigins(fSettings.registryPath));

  std::string portText(Trim(TcpPort));
  auto port = ParseInt64(portText);
  bool decimal = !portText.empty() && portText.find_first_not_of("+-0123456789") == std::string::npos;
  // Text that is not decimal falls back to the default port: an empty text, "abc" and "0x50" all
  // do. A number out of range is not replaced but refused below, as with 70000; 0 passes only with
  // allowFreePort.
  int64_t value = decimal && port ? *port : kDefaultLoggerPort;
  bool allowed = (value >= 1 && value <= 65535) || (value == 0 && fSettings.allowFreePort);
  if (!allowed)
    return fail("The control port " + portText + " is not a valid TCP port (1 to 65535); the control server is not started.");

  server->SetPort(static_cast<int>(value));
  server->SetBindAddress(fSettings.bindAddress);
  std::string why;
  if (!server->Start(&why)) return fail("The control server cannot start. " + why);
  return true;
}

void TTcpControl::StopServer() {
  std::lock_guard<std::mutex> g(fLock);
  if (!ServerSocket1 || !ServerSocket1->Active()) return;
  ServerSocket1->Stop();
  // Kept rather than destroyed, because its connections may still be running; the destructor waits
  // for it. From here on IsActive is false and BoundPort is 0.
  fStoppedServer = std::move(ServerSocket1);
}

bool TTcpControl::IsActive() const {
  std::lock_guard<std::mutex> g(fLock);
  return ServerSocket1 && ServerSocket1->Active();
}

int TTcpControl::BoundPort() const {
  std::lock_guard<std::mutex> g(fLock);
  // Asks the listener instead of the settings, as with port 0 the system picks the number.
  return ServerSocket1 && ServerSocket1->Active() ? ServerSocket1->BoundPort() : 0;
}

void TTcpControl::CreateThread(int handle, std::shared_ptr<TTCPServerClientThread>& thread) {
  auto t = std::make_shared<TTcpControlThread>(nullptr, handle, fSettings.dataTimeOutMs);
  t->SetLoggerPasswords(fAudioLoggerPasswords);
  t->SetCorsOrigins(fCorsOrigins);
  // The thread gets calls into the module, not copies of the handlers. As this one is always set,
  // the thread's own check for a missing handler does not notice when the module has none.
  t->SetOnClientCommand([this](TTcpControlThread& Sender, TAudioLoggerAccountType AccountType,
                               const std::string& Command, const std::vector<std::string>& CommandParams,
                               TClientCommandResult& Result) {
    Forward(Sender, AccountType, Command, CommandParams, Result);
  });
  t->SetAccountsReload([this] { ReloadAccounts(); });
  t->SetOnCommandAccount([this](const std::string& Command) { return CommandAccount(Command); });
  thread = std::move(t);
}

void TTcpControl::Forward(TTcpControlThread& Sender, TAudioLoggerAccountType AccountType, const std::string& Command,
                          const std::vector<std::string>& CommandParams, TClientCommandResult& Result) {
  TTcpControlExecuteCommandProc proc;
  {
    std::lock_guard<std::mutex> g(fLock);
    proc = fTcpControlExecuteCommandProc;
  }
  // Runs on the connection's thread without the lock, so a long command does not hold up others.
  // With no handler, Result keeps its defaults.
  if (proc) proc(Sender, AccountType, Command, CommandParams, Result);
}

TAudioLoggerAccountType TTcpControl::CommandAccount(const std::string& Command) {
  TTcpControlCommandAccountProc proc;
  {
    std::lock_guard<std::mutex> g(fLock);
    proc = fCommandAccountProc;
  }
  // The owner's rule, when set, replaces the default completely, also for the administrator
  // command.
  return proc ? proc(Command) : DefaultCommandAccount(Command);
}

// Reached from CheckAccount on a connection thread, and only while the last load counts as failed,
// so the message does not repeat at every login.
void TTcpControl::ReloadAccounts() {
  // Serialised by the accounts' own lock; a file that became readable takes effect at once.
  if (fAudioLoggerPasswords->LoadFromFile(fAudioLoggerPasswordFileName) || !fAudioLoggerPasswords->LoadFailed())
    Log(TControlLogLevel::Info, "The accounts file " + fAudioLoggerPasswordFileName + " can be read again; logins are accepted.");
}

}  // namespace tw
