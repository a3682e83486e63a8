#pragma once
// Our own small service manager for machines where systemd is not the init
// system. Each service has a record in a state folder:
//   <key>.service  the registration (key=value lines)
//   <key>.pid      "pid starttime [stop]" of the running program
//   <key>.status   the state the service host reports (see below)
//   <key>.log      the program's standard output and error
// Start spawns the program detached (own session, double fork); stop sends
// SIGTERM and waits a bounded time; query combines the record, the status and
// whether the recorded process is still the one we started.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/service/ServiceManager.h"

namespace tw {

// The spawned program finds the path of its status file in this variable; the
// service host writes its state there ("<state>" or "1 <exit code>").
inline constexpr const char* kServiceStatusFileEnv = "TAPEWARDEN_SERVICE_STATUS";

bool WriteServiceStatusFile(const std::string& path, ServiceState state, std::optional<int> exitCode = std::nullopt);
// False when the file is missing or malformed.
bool ReadServiceStatusFile(const std::string& path, ServiceState& state, std::optional<int>& exitCode);

struct OwnServiceManagerOptions {
  std::string stateFolder;  // empty: DefaultServiceStateFolder()
  uint32_t stopWaitMs = 5000;
  uint32_t pollMs = 20;
};

class OwnServiceManager final : public ServiceManager {
 public:
  explicit OwnServiceManager(OwnServiceManagerOptions options = {});

  std::string BackendName() const override { return "own"; }
  bool Install(const ServiceInstallSpec& desc, std::string* error = nullptr) override;
  bool Uninstall(const std::string& keyName, std::string* error = nullptr) override;
  bool Start(const std::string& keyName, std::string* error = nullptr) override;
  bool Stop(const std::string& keyName, std::string* error = nullptr) override;
  bool QueryState(const std::string& keyName, ServiceState& state, std::string* error = nullptr) override;
  bool GetStartType(const std::string& keyName, ServiceStartType& type, std::string* error = nullptr) override;
  bool SetStartType(const std::string& keyName, ServiceStartType type, std::string* error = nullptr) override;
  std::optional<std::string> KeyNameOf(const std::string& displayName) override;
  bool IsInstalled(const std::string& keyName) override;

  // The registration as stored; nullopt when not installed.
  std::optional<ServiceInstallSpec> Registration(const std::string& keyName);
  // The pid of the running program, 0 when it does not run.
  pid_t ProcessId(const std::string& keyName);
  // The exit code the service host reported when its program ended.
  std::optional<int> LastExitCode(const std::string& keyName);

  const std::string& StateFolder() const { return fOptions.stateFolder; }
  std::string RecordFile(const std::string& keyName) const;
  std::string PidFile(const std::string& keyName) const;
  std::string StatusFile(const std::string& keyName) const;
  std::string LogFile(const std::string& keyName) const;

 private:
  struct Running {
    pid_t pid = 0;
    uint64_t startTime = 0;
    bool stopRequested = false;
  };
  std::optional<ServiceInstallSpec> ReadRecord(const std::string& keyName, std::string* error);
  bool WriteRecord(const ServiceInstallSpec& desc, std::string* error);
  std::optional<Running> ReadRunning(const std::string& keyName);  // only while alive
  bool StopLocked(const std::string& keyName, const Running& run, std::string* error);

  OwnServiceManagerOptions fOptions;
};

// Record text of a registration, and back (nullopt when malformed).
std::string FormatServiceRecord(const ServiceInstallSpec& desc);
std::optional<ServiceInstallSpec> ParseServiceRecord(const std::string& text);

// Process facts from /proc: false when the process is gone or a zombie.
bool ProcessAlive(pid_t pid, uint64_t* startTime = nullptr);

}  // namespace tw
