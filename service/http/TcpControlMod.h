#pragma once
// The server side of the HTTP control protocol. TTcpControl owns the
// listener, the accounts and the command hook; each connection thread
// (TTcpControlThread) serves exactly one request under "/Logger": it checks
// the account, hands the command and its query fields to the hook and sends
// the result.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "core/DataStream.h"
#include "service/http/TcpServer.h"
#include "service/http/WebServerClientThread.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/LoggerAddress.h"

namespace tw {

class TTcpControlThread;

// The result of one command, preset as the control server presets it
// before it calls the command hook.
struct TClientCommandResult {
  bool ResultOk = false;
  std::string ResultStr;
  std::unique_ptr<TDataStream> ResultStream;
  int64_t ResultSize = 0;
  uint16_t ResultBlockTransferSize = 32768;
  bool ResultStreamSeekable = false;
  DayTime ResultModified = 0;
  DayTime ResultExpires = 0;
  std::string ResultMineType = "text/plain";
};

// The command hook: the command and the request's query fields in, the
// result out. The hook may hand over a stream only together with ResultOk;
// the server then owns it, sends it and frees it.
using TTcpControlExecuteCommandProc =
    std::function<void(TTcpControlThread& Sender, TAudioLoggerAccountType AccountType, const std::string& Command,
                       const std::vector<std::string>& CommandParams, TClientCommandResult& Result)>;

// The account a command needs: at_Admin for the administrator alone,
// at_BasicUser for every account that logged in.
using TTcpControlCommandAccountProc = std::function<TAudioLoggerAccountType(const std::string& Command)>;

enum class TControlLogLevel { Info, Warning, Error };
using TControlLogProc = std::function<void(TControlLogLevel Level, const std::string& Message)>;

inline constexpr uint32_t kControlDataTimeOutMs = 120000;

// Refusal texts of the control server.
inline constexpr const char* kCtlUnsupportedMethod = "Unsupported request method";
inline constexpr const char* kCtlBadAccount = "The supplied account name or password is not correct!";
inline constexpr const char* kCtlBadPath = "The requested path does not exist!";
inline constexpr const char* kCtlNoCommand = "No valid Command was requested!";
inline constexpr const char* kCtlNotConfigured = "The system is not configured to handle any requests!";
inline constexpr const char* kCtlAdminOnly = "Only the admin account may run control commands!";
inline constexpr const char* kCtlCommandFailed = "Unable to execute the requested command!";

class TTcpControlThread : public TWebSvrThread {
 public:
  TTcpControlThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut);
  ~TTcpControlThread() override;

  std::shared_ptr<TAudioLoggerPasswords> LoggerPasswords() const { return fAudioLoggerPasswords; }
  void SetLoggerPasswords(std::shared_ptr<TAudioLoggerPasswords> p) { fAudioLoggerPasswords = std::move(p); }
  void SetOnClientCommand(TTcpControlExecuteCommandProc p) { fTcpControlExecuteCommandProc = std::move(p); }
  // Called before an account check while the accounts could not be loaded.
  void SetAccountsReload(std::function<void()> p) { fAccountsReload = std::move(p); }
  // The account each command needs; without one, only "control" needs the
  // administrator.
  void SetOnCommandAccount(TTcpControlCommandAccountProc p) { fCommandAccountProc = std::move(p); }

  // Accepted, with the account type: "ADMIN" in any case is the
  // administrator, every other name (the empty one too) the basic user.
  bool CheckAccount(const std::string& User, const std::string& Password, TAudioLoggerAccountType& AccountType);
  void ExecuteCommand();
  const std::string& Command() const { return fExecuteCommand; }
  TAudioLoggerAccountType AccountType() const { return fExecuteCommandAccountType; }

 protected:
  void ResetState() override;
  void FinishConnection() override;
  void ProcessRequest(int RequestKind, bool& Handled) override;

 private:
  void SetResultDefaults();
  TAudioLoggerAccountType CommandAccount(const std::string& Command) const;

  std::shared_ptr<TAudioLoggerPasswords> fAudioLoggerPasswords;
  TTcpControlExecuteCommandProc fTcpControlExecuteCommandProc;
  TTcpControlCommandAccountProc fCommandAccountProc;
  std::function<void()> fAccountsReload;
  std::string fExecuteCommand;
  TAudioLoggerAccountType fExecuteCommandAccountType = at_None;
  TClientCommandResult fExecuteCommandResult;
};

// Where the control module finds its settings, and how it listens.
struct TTcpControlSettings {
  // The registry store that holds the CORS origin allow-list.
  std::string registryPath;        // empty: RegistryStore::DefaultPath()
  // The store of the default administrator password.
  std::string accountsStorePath;   // empty: DefaultAdminStorePath()
  std::string bindAddress = "0.0.0.0";
  uint32_t dataTimeOutMs = kControlDataTimeOutMs;
  // Port 0 (a free port, see BoundPort) is accepted only when set; for tests.
  bool allowFreePort = false;
};

class TTcpControl {
 public:
  explicit TTcpControl(TTcpControlSettings settings = {});
  // Stops the server and waits until the listener and all its connections ended.
  ~TTcpControl();
  TTcpControl(const TTcpControl&) = delete;
  TTcpControl& operator=(const TTcpControl&) = delete;

  void SetOnClientCommand(TTcpControlExecuteCommandProc p);
  // The account each command needs (see TTcpControlThread::SetOnCommandAccount).
  void SetOnCommandAccount(TTcpControlCommandAccountProc p);
  void SetOnLog(TControlLogProc p);

  // Loads the accounts, then binds and listens on TcpPort (decimal text; 5501
  // when it is not a number). Fails with the reason (port outside 1 … 65535,
  // in use, no permission, or the server was stopped already); does nothing
  // and succeeds when the server is running. CachedThreads is not used.
  bool StartServer(const std::string& PasswordFileName, int CachedThreads, const std::string& TcpPort,
                   std::string* error = nullptr);
  // Asks the listener to end and returns at once; it cannot be started again.
  void StopServer();
  bool IsActive() const;
  // The port listened on (0 when not listening).
  int BoundPort() const;
  TAudioLoggerPasswords& Passwords() { return *fAudioLoggerPasswords; }

 private:
  void CreateThread(int handle, std::shared_ptr<TTCPServerClientThread>& thread);
  void Forward(TTcpControlThread& Sender, TAudioLoggerAccountType AccountType, const std::string& Command,
               const std::vector<std::string>& CommandParams, TClientCommandResult& Result);
  TAudioLoggerAccountType CommandAccount(const std::string& Command);
  void ReloadAccounts();
  void Log(TControlLogLevel level, const std::string& message);

  TTcpControlSettings fSettings;
  mutable std::mutex fLock;  // the listener references, the hooks
  TTcpControlExecuteCommandProc fTcpControlExecuteCommandProc;
  TTcpControlCommandAccountProc fCommandAccountProc;
  TControlLogProc fLogProc;
  std::unique_ptr<TTCPServerDaemon> ServerSocket1;
  std::unique_ptr<TTCPServerDaemon> fStoppedServer;  // ended listener, joined on destruction
  std::string fAudioLoggerPasswordFileName;
  std::shared_ptr<TAudioLoggerPasswords> fAudioLoggerPasswords;
  std::shared_ptr<const std::vector<std::string>> fCorsOrigins;
};

}  // namespace tw
