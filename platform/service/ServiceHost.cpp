/*
 * Hosts a service in its own process: it either registers or unregisters it, or runs it on a
 * worker thread while the calling thread waits for signals. Signals and other threads only queue
 * requests through Controller; the service's thread takes them out in ProcessRequests and runs the
 * stop or shutdown handler there. One mutex, fLock, guards the queue, the status and the end
 * flags, and is not held while a handler runs. The final status and exit code are written after
 * the worker has been joined.
 */
#include "platform/service/ServiceHost.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "platform/service/OwnServiceManager.h"
#include "platform/store/Folders.h"
#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw {

ServiceBase::ServiceBase(ServiceIdentity identity) : fIdentity(std::move(identity)) {
  fLog = MakeDefaultEventLog(fIdentity.name);
}

ServiceBase::~ServiceBase() = default;

// The default body sleeps until a request comes and returns once one has ended the service. An
// override has to call ProcessRequests itself, or watch StopRequested and return.
void ServiceBase::ServiceExecute() {
  while (!Terminated()) ProcessRequests(true);
}

bool ServiceBase::Terminated() const {
  std::lock_guard<std::mutex> g(fLock);
  return fTerminated;
}

// Looks into the queue without taking anything out, so long work can notice a stop early and
// return. ServiceThread then handles the request that is still queued.
bool ServiceBase::StopRequested() const {
  std::lock_guard<std::mutex> g(fLock);
  if (fTerminated) return true;
  for (ServiceControl c : fRequests)
    if (c == ServiceControl::Stop || c == ServiceControl::Shutdown) return true;
  return false;
}

// Only queues the code and wakes the waiters; the handler runs later, on the thread that calls
// ProcessRequests.
void ServiceBase::Controller(ServiceControl code) {
  {
    std::lock_guard<std::mutex> g(fLock);
    fRequests.push_back(code);
  }
  fWake.notify_all();
}

// Waits at most once, for the first request, then handles all that are queued and returns when
// none is left. With false it never blocks on an empty queue.
void ServiceBase::ProcessRequests(bool waitForMessage) {
  for (;;) {
    ServiceControl code;
    {
      std::unique_lock<std::mutex> g(fLock);
      if (waitForMessage) fWake.wait(g, [&] { return !fRequests.empty() || fTerminated; });
      waitForMessage = false;
      if (fRequests.empty()) return;
      code = fRequests.front();
      fRequests.pop_front();
      // A request after the end (a second Ctrl-C) has nothing left to stop.
      if (fTerminated) continue;
    }
    // Called after the lock is released: Dispatch and SetStatus lock fLock themselves, and a
    // std::mutex cannot be taken twice by one thread.
    Dispatch(code);
  }
}

// True means that a request is queued, not that it was handled. A timeout gives false, and so does
// the end of the service with an empty queue.
bool ServiceBase::WaitForRequest(uint32_t ms) {
  std::unique_lock<std::mutex> g(fLock);
  fWake.wait_for(g, std::chrono::milliseconds(ms), [&] { return !fRequests.empty() || fTerminated; });
  return !fRequests.empty();
}

// A stop can be turned down, by allowStop or by ServiceStop clearing its argument; a shutdown
// cannot. A handler that throws is logged and the service still ends, unless ServiceStop had
// already set stopped to false.
void ServiceBase::Dispatch(ServiceControl code) {
  if (code == ServiceControl::Stop) {
    if (!fIdentity.allowStop) return;
    SetStatus(ServiceState::StopPending);
    bool stopped = true;
    try {
      ServiceStop(stopped);
    } catch (const std::exception& e) {
      LogMessage(std::string("Service failed on stop: ") + e.what());
    } catch (...) {
      LogMessage("Service failed on stop.");
    }
    if (!stopped) {
      SetStatus(ServiceState::Running);
      return;
    }
  } else {
    SetStatus(ServiceState::StopPending);
    try {
      ServiceShutdown();
    } catch (const std::exception& e) {
      LogMessage(std::string("Service failed on shutdown: ") + e.what());
    } catch (...) {
      LogMessage("Service failed on shutdown.");
    }
  }
  {
    std::lock_guard<std::mutex> g(fLock);
    // Recorded before the end flag, since ExitCode uses it to tell a requested end from one that
    // came by itself.
    fStopAccepted = true;
  }
  MarkTerminated();
}

void ServiceBase::MarkTerminated() {
  {
    std::lock_guard<std::mutex> g(fLock);
    fTerminated = true;
  }
  fWake.notify_all();
}

ServiceState ServiceBase::Status() const {
  std::lock_guard<std::mutex> g(fLock);
  return fStatus;
}

// The path is copied under the lock and the file written outside it, so slow storage does not
// block Controller or Status. Stopped is not written here because that line must carry the exit
// code, which the runner adds at the end.
void ServiceBase::SetStatus(ServiceState state) {
  std::string file;
  {
    std::lock_guard<std::mutex> g(fLock);
    fStatus = state;
    file = fStatusFile;
  }
  if (!file.empty() && state != ServiceState::Stopped) WriteServiceStatusFile(file, state);
}

void ServiceBase::SetExitCode(int code) {
  std::lock_guard<std::mutex> g(fLock);
  fExitCode = code;
}

// A code set to 0 or more wins. Otherwise an accepted stop without a failure gives 0, while a
// failed start or a body that returned unasked gives 1.
int ServiceBase::ExitCode() const {
  std::lock_guard<std::mutex> g(fLock);
  if (fExitCode >= 0) return fExitCode;
  return fStopAccepted && !fFailed ? 0 : 1;
}

void ServiceBase::SetEventLog(std::shared_ptr<EventLog> log) {
  fLog = log ? std::move(log) : MakeDefaultEventLog(fIdentity.name);
}

void ServiceBase::LogMessage(const std::string& text, EventType type, int category, int id) {
  fLog->Write(type, text, category, id);
}

// The parts of the run that need the service's private state.
class ServiceHostRunner {
 public:
  ServiceHostRunner(ServiceBase& s, const ServiceHostOptions& o) : fService(s), fOptions(o) {}

  // Switches start with '-' or '/' in any letter case, so "/Install" is read as INSTALL; other
  // arguments are ignored here. If both install and uninstall are given, install wins.
  // ServiceCreate runs first in every case.
  int Run(const std::vector<std::string>& args) {
    std::ostream& out = fOptions.out ? *fOptions.out : std::cout;
    std::ostream& err = fOptions.err ? *fOptions.err : std::cerr;
    if (!Guard("create", [&] { fService.ServiceCreate(); })) return 1;

    bool install = false, uninstall = false, silent = false;
    for (const auto& a : args) {
      if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
      std::string sw = UpperCase(a.substr(1));
      if (sw == "INSTALL") install = true;
      if (sw == "UNINSTALL") uninstall = true;
      if (sw == "SILENT") silent = true;
    }
    if (install || uninstall) return Register(install, silent, out, err);
    return Dispatch();
  }

 private:
  // Runs one service callback and turns an exception into a log entry and false. Without it, an
  // exception leaving the worker thread would end the process.
  template <class F>
  bool Guard(const char* what, F&& f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      fService.LogMessage(std::string("Service failed on ") + what + ": " + e.what());
    } catch (...) {
      fService.LogMessage(std::string("Service failed on ") + what + ".");
    }
    return false;
  }

  int Register(bool install, bool silent, std::ostream& out, std::ostream& err) {
    const ServiceIdentity& id = fService.Identity();
    // Owns the manager only when the options name none; mgr points to whichever one is used.
    std::unique_ptr<ServiceManager> own;
    ServiceManager* mgr = fOptions.manager;
    if (!mgr) {
      own = MakeServiceManager();
      mgr = own.get();
    }
    std::string error;
    if (install) {
      ServiceInstallSpec desc;
      desc.keyName = id.name;
      desc.displayName = id.displayName;
      desc.description = id.description;
      desc.programPath = fOptions.programPath.empty() ? ProgramPath() : fOptions.programPath;
      desc.startType = id.startType;
      for (const auto& name : id.installEnvironment) {
        std::string v = GetEnvOr(name.c_str(), "");
        // Copies the installer's current values into the registration. Unset and empty variables
        // are left out.
        if (!v.empty()) desc.environment.push_back(name + "=" + v);
      }
      if (!mgr->Install(desc, &error)) {
        err << "Unable to install the service \"" << id.displayName << "\": " << error << std::endl;
        return 1;
      }
      if (!Guard("install", [&] { fService.ServiceAfterInstall(); })) return 1;
      if (!silent)
        out << "The service \"" << id.displayName << "\" was installed (" << mgr->BackendName()
            << " service manager)." << std::endl;
      return 0;
    }
    if (!mgr->Uninstall(id.name, &error)) {
      err << "Unable to uninstall the service \"" << id.displayName << "\": " << error << std::endl;
      return 1;
    }
    if (!Guard("uninstall", [&] { fService.ServiceAfterUninstall(); })) return 1;
    if (!silent) out << "The service \"" << id.displayName << "\" was uninstalled." << std::endl;
    return 0;
  }

  // The body of the worker. A ServiceStart that throws or clears started skips the execute step
  // and marks the run as failed. Whatever happened, it ends with MarkTerminated, so waiting
  // threads are released.
  void ServiceThread() {
    fService.SetStatus(ServiceState::StartPending);
    bool started = true;
    bool ok = Guard("start", [&] { fService.ServiceStart(started); });
    if (ok && started) {
      fService.SetStatus(ServiceState::Running);
      ok = Guard("execute", [&] {
        fService.ServiceExecute();
        // Handles a stop that ServiceExecute saw but left in the queue; without this it would not
        // count as accepted and the exit code would be 1.
        fService.ProcessRequests(false);
      });
    }
    if (!ok || !started) {
      std::lock_guard<std::mutex> g(fService.fLock);
      fService.fFailed = true;
    }
    fService.SetStatus(ServiceState::StopPending);
    fService.MarkTerminated();
  }

  int Dispatch() {
    {
      std::lock_guard<std::mutex> g(fService.fLock);
      // Set before the worker starts, because its first SetStatus already writes to this file.
      fService.fStatusFile =
          fOptions.statusFile.empty() ? GetEnvOr(kServiceStatusFileEnv, "") : fOptions.statusFile;
    }
    int sigFd = -1;
    if (fOptions.handleSignals) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      // Blocked before the service thread exists, so every thread inherits it.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // Delivers the blocked signals as data to read, so Controller runs in ordinary code; a
      // signal handler may not lock a mutex.
      sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
      if (sigFd < 0) fService.LogMessage("Unable to watch for stop signals: " + ErrnoText(errno), EventType::Warning);
    }
    // Lets one poll wait for both the worker's end and a signal.
    int doneFd = ::eventfd(0, EFD_CLOEXEC);

    std::thread worker([&] {
      ServiceThread();
      uint64_t one = 1;
      if (doneFd >= 0) {
        ssize_t w = ::write(doneFd, &one, sizeof one);
        (void)w;
      }
    });

    if (doneFd >= 0) {
      for (;;) {
        pollfd fds[2] = {{doneFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
        // Without a signal descriptor only the first entry is polled. If there is no doneFd
        // either, the loop is skipped and the join below does the waiting.
        int n = ::poll(fds, sigFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[0].revents) break;
        if (sigFd >= 0 && fds[1].revents) {
          signalfd_siginfo info{};
          // SIGTERM and SIGINT both become a Stop. The loop goes on afterwards, since the service
          // may refuse it or need time to finish.
          if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            fService.Controller(ServiceControl::Stop);
        }
      }
    }
    worker.join();
    if (sigFd >= 0) ::close(sigFd);
    if (doneFd >= 0) ::close(doneFd);

    // Read after the join, when the worker can no longer change the outcome.
    int code = fService.ExitCode();
    std::string file;
    {
      std::lock_guard<std::mutex> g(fService.fLock);
      fService.fStatus = ServiceState::Stopped;
      file = fService.fStatusFile;
    }
    // The one write of Stopped, with the code: a clean stop leaves "1 0" for LastExitCode to read.
    if (!file.empty()) WriteServiceStatusFile(file, ServiceState::Stopped, code);
    return code;
  }

  ServiceBase& fService;
  const ServiceHostOptions& fOptions;
};

int RunService(ServiceBase& service, const std::vector<std::string>& args, const ServiceHostOptions& options) {
  ServiceHostRunner runner(service, options);
  return runner.Run(args);
}

int RunService(ServiceBase& service, int argc, char** argv, const ServiceHostOptions& options) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return RunService(service, args, options);
}

}  // namespace tw
