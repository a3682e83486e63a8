#pragma once
// Our service host: a service object with the life-cycle events, raised in a
// fixed order on fixed threads, and the process entry that runs it.
//
//   main thread:    ServiceCreate; with -install / -uninstall the registration,
//                   then ServiceAfterInstall / ServiceAfterUninstall.
//   service thread: ServiceStart, then (when started) ServiceExecute; stop and
//                   shutdown requests run ServiceStop / ServiceShutdown on this
//                   thread, inside ProcessRequests.
//
// Run from a shell the program stays in the foreground; SIGTERM and SIGINT are
// read by the main thread (signalfd, never in a handler) and become stop
// requests for the service thread.
#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/EventLog.h"
#include "platform/service/ServiceManager.h"

namespace tw {

struct ServiceIdentity {
  std::string name;         // key name and event source, e.g. "TapewardenService"
  std::string displayName;  // e.g. "Tapewarden"
  std::string description;
  ServiceStartType startType = ServiceStartType::Automatic;
  bool allowStop = true;
  uint32_t waitHintMs = 5000;
  // Environment variables copied into the registration when they are set at
  // install time, so the installed service finds the same folders.
  std::vector<std::string> installEnvironment{"TAPEWARDEN_HOME", "TAPEWARDEN_DATA", "TAPEWARDEN_USER_DATA"};
};

enum class ServiceControl { Stop, Shutdown };

class ServiceBase {
 public:
  explicit ServiceBase(ServiceIdentity identity);
  virtual ~ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  const ServiceIdentity& Identity() const { return fIdentity; }

  // Events. ServiceCreate and the install events run on the main thread, the
  // others on the service thread.
  virtual void ServiceCreate() {}
  virtual void ServiceStart(bool& started) {}
  // The service ends when this returns. The default processes requests until
  // a stop or shutdown request was accepted.
  virtual void ServiceExecute();
  virtual void ServiceStop(bool& stopped) {}
  virtual void ServiceShutdown() {}
  virtual void ServiceAfterInstall() {}
  virtual void ServiceAfterUninstall() {}

  // Set once a stop (accepted) or shutdown request ran, or the service ended.
  bool Terminated() const;
  // A stop or shutdown request waits for the service thread (or has run). Any thread.
  bool StopRequested() const;
  // Runs the queued control requests on the calling (service) thread. With
  // waitForMessage it first waits until one arrives or the service is terminated.
  void ProcessRequests(bool waitForMessage);
  // Waits up to ms until a control request is queued or the service has
  // ended (the service thread's wait between two rounds of its work, which
  // a stop request ends at once); true when a request is queued.
  bool WaitForRequest(uint32_t ms);
  // The controller: queues a request for the service thread. Any thread.
  void Controller(ServiceControl code);

  ServiceState Status() const;
  // The process exit code; by default 0 when a stop or shutdown request ended
  // the service and 1 when it ended on its own or failed.
  void SetExitCode(int code);

  EventLog& Log() const { return *fLog; }
  // Replaces the log (tests); null restores the default log.
  void SetEventLog(std::shared_ptr<EventLog> log);
  void LogMessage(const std::string& text, EventType type = EventType::Error, int category = 0, int id = 0);

 private:
  friend class ServiceHostRunner;
  void SetStatus(ServiceState state);
  void Dispatch(ServiceControl code);
  void MarkTerminated();
  int ExitCode() const;

  ServiceIdentity fIdentity;
  std::shared_ptr<EventLog> fLog;
  mutable std::mutex fLock;
  std::condition_variable fWake;
  std::deque<ServiceControl> fRequests;
  bool fTerminated = false;
  bool fStopAccepted = false;
  bool fFailed = false;
  int fExitCode = -1;  // -1: by the rule above
  ServiceState fStatus = ServiceState::Stopped;
  std::string fStatusFile;
};

struct ServiceHostOptions {
  // Manager for -install / -uninstall; null: MakeServiceManager().
  ServiceManager* manager = nullptr;
  // SIGTERM and SIGINT become stop requests. They stay blocked after
  // RunService returns, so a late signal cannot end the process before it
  // exits with its code.
  bool handleSignals = true;
  std::ostream* out = nullptr;  // null: std::cout
  std::ostream* err = nullptr;  // null: std::cerr
  // The program registered by -install; empty: the running executable.
  std::string programPath;
  // Where the state is reported for our own service manager; empty: the file
  // named by $TAPEWARDEN_SERVICE_STATUS, if any.
  std::string statusFile;
};

// The process entry: ServiceCreate, then -install / -uninstall (after "-" or
// "/", any letter case, with an optional SILENT) or the service run. args
// are the command-line arguments without the program name. Returns the exit code.
int RunService(ServiceBase& service, const std::vector<std::string>& args, const ServiceHostOptions& options = {});
int RunService(ServiceBase& service, int argc, char** argv, const ServiceHostOptions& options = {});

}  // namespace tw
