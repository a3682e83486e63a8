#pragma once
// The service manager on machines where systemd is the init system: one unit
// file per service under /etc/systemd/system, controlled through systemctl
// (argument vectors, never a shell).
#include <cstdint>
#include <string>

#include "platform/service/ServiceManager.h"

namespace tw {

struct SystemdServiceManagerOptions {
  std::string unitFolder = "/etc/systemd/system";
  std::string systemctl;      // empty: /usr/bin/systemctl or /bin/systemctl
  CommandRunner* runner = nullptr;  // empty: a ProcessCommandRunner; the caller keeps it alive
  uint32_t stopWaitMs = 5000;
  uint32_t pollMs = 100;
};

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdServiceManagerOptions options = {});

  std::string BackendName() const override { return "systemd"; }
  bool Install(const ServiceInstallSpec& desc, std::string* error = nullptr) override;
  bool Uninstall(const std::string& keyName, std::string* error = nullptr) override;
  bool Start(const std::string& keyName, std::string* error = nullptr) override;
  bool Stop(const std::string& keyName, std::string* error = nullptr) override;
  bool QueryState(const std::string& keyName, ServiceState& state, std::string* error = nullptr) override;
  bool GetStartType(const std::string& keyName, ServiceStartType& type, std::string* error = nullptr) override;
  bool SetStartType(const std::string& keyName, ServiceStartType type, std::string* error = nullptr) override;
  std::optional<std::string> KeyNameOf(const std::string& displayName) override;
  bool IsInstalled(const std::string& keyName) override;

  std::string UnitFile(const std::string& keyName) const;

  // The unit file written for a registration. The display name is kept in
  // the [Unit] section as "X-DisplayName=" (systemd ignores X- keys).
  static std::string UnitFileText(const ServiceInstallSpec& desc);
  // One ExecStart= word: quoted, with '\' '"' escaped, '%' as "%%" and '$' as "$$".
  static std::string QuoteExecWord(const std::string& word);
  // A unit file value: specifiers doubled ("%%").
  static std::string EscapeUnitValue(const std::string& value);

 private:
  bool Systemctl(const std::vector<std::string>& args, std::string* out, std::string* error);
  bool Show(const std::string& keyName, std::string& loadState, std::string& activeState,
            std::string& unitFileState, std::string* error);

  SystemdServiceManagerOptions fOptions;
  ProcessCommandRunner fDefaultRunner;
};

}  // namespace tw
