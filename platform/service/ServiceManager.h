#pragma once
// The machine's service manager as the service and its clients see it:
// install, uninstall, start, stop, query, start type, and the look-up of a
// service's key name by its display name. Two backends: systemd where it is
// the init system, otherwise our own small manager (OwnServiceManager.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// Service states, numbered as the service manager reports them to clients.
enum class ServiceState : int {
  NotInstalled = -1,
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class ServiceStartType : int {
  Automatic = 2,  // starts with the machine
  Demand = 3,     // starts when asked
  Disabled = 4,   // cannot be started
};

// "not installed", "stopped", "start pending", "stop pending", "running", ...
const char* ServiceStateName(ServiceState state);

struct ServiceInstallSpec {
  std::string keyName;       // service (unit, record) name, e.g. "TapewardenService"
  std::string displayName;   // e.g. "Tapewarden"; unique among services
  std::string description;
  std::string programPath;   // absolute
  std::vector<std::string> arguments;
  ServiceStartType startType = ServiceStartType::Automatic;
  std::vector<std::string> environment;  // "NAME=value" entries the program runs with
};

// Key names become file names: 1..128 of A-Z a-z 0-9 _ - . @, not starting with '.'.
bool IsValidServiceKeyName(const std::string& name);
// Checks a registration before it is installed; the reason in *error.
bool ValidateInstallSpec(const ServiceInstallSpec& desc, std::string* error);
// Both backends keep a service as "<key>.service" in a folder: the key of the
// first such file (invalid key names passed over) whose text `matches`
// accepts; nullopt when there is none or the folder cannot be read.
std::optional<std::string> FindServiceFile(
    const std::string& folder, const std::function<bool(const std::string& key, const std::string& text)>& matches);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // "systemd" or "own".
  virtual std::string BackendName() const = 0;

  // Registers the service, or updates its registration when the key exists.
  virtual bool Install(const ServiceInstallSpec& desc, std::string* error = nullptr) = 0;
  // Stops the service when it runs, then removes it.
  virtual bool Uninstall(const std::string& keyName, std::string* error = nullptr) = 0;
  // Returns once the start was accepted; the service reaches Running later.
  virtual bool Start(const std::string& keyName, std::string* error = nullptr) = 0;
  // Asks the service to stop and waits a bounded time for it. False when it
  // is not installed or not running.
  virtual bool Stop(const std::string& keyName, std::string* error = nullptr) = 0;
  // False (state NotInstalled) when the service is not installed or the query failed.
  virtual bool QueryState(const std::string& keyName, ServiceState& state, std::string* error = nullptr) = 0;
  virtual bool GetStartType(const std::string& keyName, ServiceStartType& type, std::string* error = nullptr) = 0;
  virtual bool SetStartType(const std::string& keyName, ServiceStartType type, std::string* error = nullptr) = 0;
  // The key name of the service with this display name (letter case ignored);
  // nullopt when there is none. A key name is not a display name.
  virtual std::optional<std::string> KeyNameOf(const std::string& displayName) = 0;
  virtual bool IsInstalled(const std::string& keyName) = 0;
};

// Runs a program with an argument vector (never a shell); returns its exit
// code (-1 when it could not run) and collects stdout and stderr into *out.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual int Run(const std::vector<std::string>& argv, std::string* out) = 0;
};

class ProcessCommandRunner final : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, std::string* out) override;
};

enum class ServiceManagerKind { Auto, Own, Systemd };

// The backend a setting names: "own", "systemd", anything else (or empty) is auto.
ServiceManagerKind ParseServiceManagerKind(const std::string& setting);
// Auto becomes systemd when systemd runs, else own.
ServiceManagerKind ResolveServiceManagerKind(ServiceManagerKind kind, bool systemdRuns);
// True when PID 1 is systemd.
bool SystemdRuns();
// Our own manager's state folder: $TAPEWARDEN_SERVICE_STATE, else
// SystemDataFolder() + "/services".
std::string DefaultServiceStateFolder();

// The manager of this machine: $TAPEWARDEN_SERVICE_MANAGER (own|systemd,
// default auto) picks the backend.
std::unique_ptr<ServiceManager> MakeServiceManager();
std::unique_ptr<ServiceManager> MakeServiceManager(ServiceManagerKind kind);

// True when the program runs with administrator rights (effective user root).
bool IsAdmin();
// Replaces the check (tests); an empty function restores it.
void SetAdminCheck(std::function<bool()> check);

}  // namespace tw
