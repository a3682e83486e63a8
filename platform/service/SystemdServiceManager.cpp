/*
 * Drives systemd through its unit files and the systemctl program. Install writes a unit file
 * whose text carries the display name in a key of our own, and KeyNameOf finds the service again
 * by reading that key back. State and start type are not cached: Show asks systemctl each time,
 * and the query methods translate its words into our enums. Commands go through Systemctl, which
 * uses the configured runner and turns a nonzero exit code into an error text. After a unit file
 * is written or deleted, daemon-reload has to follow before systemd sees the change.
 */
#include "platform/service/SystemdServiceManager.h"

#include <cerrno>

#include "platform/time/Clock.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "platform/service/SetError.h"

namespace tw {

namespace {

std::string UnitName(const std::string& keyName) { return keyName + ".service"; }

// In a unit file a backslash at the end of a line joins the next line to it, so such a value would
// swallow the setting below.
bool EndsWithBackslash(const std::string& s) { return !s.empty() && s.back() == '\\'; }

// An Environment= entry: quoted, C escapes for '\' and '"', specifiers doubled.
std::string QuoteEnvironment(const std::string& entry) {
  std::string out = "\"";
  for (char c : entry) {
    // '$' is left as it is, unlike in QuoteExecWord, because systemd does not expand variables in
    // Environment=. For example A=5% becomes "A=5%%".
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The reverse of EscapeUnitValue: "100%%" gives "100%", since the first % is copied and the second
// skipped. A single % stays as it is.
std::string UnescapeSpecifiers(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    out += v[i];
    if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

// Fills the gaps in the options so the other methods need no checks. An empty systemctl becomes
// /usr/bin/systemctl, and /bin/systemctl is taken only when the first is missing and the second
// exists.
SystemdServiceManager::SystemdServiceManager(SystemdServiceManagerOptions options) : fOptions(std::move(options)) {
  fOptions.unitFolder = ExcludeTrailingSlash(fOptions.unitFolder);
  if (fOptions.systemctl.empty()) {
    fOptions.systemctl = "/usr/bin/systemctl";
    if (!FileExists(fOptions.systemctl) && FileExists("/bin/systemctl")) fOptions.systemctl = "/bin/systemctl";
  }
  // The default runner is a member, so the pointer is good only as long as this object lives at
  // its address.
  if (!fOptions.runner) fOptions.runner = &fDefaultRunner;
  // A pause of 0 would make the wait in Stop spin without rest.
  if (fOptions.pollMs == 0) fOptions.pollMs = 1;
}

std::string SystemdServiceManager::UnitFile(const std::string& keyName) const {
  return JoinPath(fOptions.unitFolder, UnitName(keyName));
}

// Makes one ExecStart word that systemd reads back unchanged. The quotes hold blanks together, the
// backslash protects quotes and backslashes, and doubling stops the expansion of % specifiers and
// $ variables: a $b becomes "a $$b".
std::string SystemdServiceManager::QuoteExecWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// For values that are not quoted: only % has a special meaning to neutralize within the line. Line
// breaks were already refused by ValidateInstallSpec.
std::string SystemdServiceManager::EscapeUnitValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Expects a spec that Install has checked, as nothing is validated here.
std::string SystemdServiceManager::UnitFileText(const ServiceInstallSpec& desc) {
  std::string t = "[Unit]\n";
  t += "Description=" + EscapeUnitValue(desc.description.empty() ? desc.displayName : desc.description) + "\n";
  // systemd ignores keys that begin with "X-", so the display name can be kept in the unit itself.
  // KeyNameOf depends on this exact key and on the [Unit] section.
  t += "X-DisplayName=" + EscapeUnitValue(desc.displayName) + "\n";
  t += "After=network.target sound.target\n\n";
  t += "[Service]\n";
  // With this type systemd reports the unit active as soon as the process is started, without
  // waiting for the service's own start event.
  t += "Type=simple\n";
  t += "ExecStart=" + QuoteExecWord(desc.programPath);
  for (const auto& a : desc.arguments) t += " " + QuoteExecWord(a);
  t += "\n";
  for (const auto& e : desc.environment) t += "Environment=" + QuoteEnvironment(e) + "\n";
  // The service host turns this signal into a stop request, so systemctl stop leads to an orderly
  // end.
  t += "KillSignal=SIGTERM\n";
  t += "Restart=no\n\n";
  t += "[Install]\n";
  // This is the target that "enable" links the unit to, which makes it start with the machine;
  // without it there would be nothing to enable.
  t += "WantedBy=multi-user.target\n";
  return t;
}

// The arguments go to the program as a vector, so no shell quoting is needed. *out is filled even
// on failure, and the error text repeats the command together with what systemctl printed.
bool SystemdServiceManager::Systemctl(const std::vector<std::string>& args, std::string* out, std::string* error) {
  std::vector<std::string> argv{fOptions.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  int rc = fOptions.runner->Run(argv, &text);
  if (out) *out = text;
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    std::string why(Trim(text));
    SetError(error, "systemctl " + cmd + " failed" + (why.empty() ? "." : ": " + why));
    return false;
  }
  return true;
}

// The three results are cleared first, so a failure leaves no old values behind. systemctl show
// also succeeds for a unit that does not exist, with LoadState=not-found, so callers have to check
// loadState themselves.
bool SystemdServiceManager::Show(const std::string& keyName, std::string& loadState, std::string& activeState,
                                 std::string& unitFileState, std::string* error) {
  loadState.clear();
  activeState.clear();
  unitFileState.clear();
  if (!IsValidServiceKeyName(keyName)) {
    SetError(error, "\"" + keyName + "\" is not a valid service name.");
    return false;
  }
  std::string out;
  if (!Systemctl({"show", "--property=LoadState,ActiveState,UnitFileState", UnitName(keyName)}, &out, error))
    return false;
  // The lines are matched by key because their order is not relied on: "LoadState=loaded" splits
  // at position 9 into key and value.
  for (const auto& line : SplitLines(out)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value(Trim(std::string_view(line).substr(eq + 1)));
    if (key == "LoadState") loadState = value;
    if (key == "ActiveState") activeState = value;
    if (key == "UnitFileState") unitFileState = value;
  }
  // A loaded or missing unit both have a LoadState, so an empty one means the output was not
  // usable.
  if (loadState.empty()) {
    SetError(error, "systemctl show gave no state for " + UnitName(keyName) + ".");
    return false;
  }
  return true;
}

bool SystemdServiceManager::Install(const ServiceInstallSpec& desc, std::string* error) {
  if (!ValidateInstallSpec(desc, error)) return false;
  if (EndsWithBackslash(desc.displayName) || EndsWithBackslash(desc.description)) {
    SetError(error, "A unit file value cannot end with a backslash.");
    return false;
  }
  if (desc.startType == ServiceStartType::Disabled) {
    SetError(error, "A disabled start type is not supported with systemd.");
    return false;
  }
  // When a registration is updated, the look-up finds the service's own file, so only a different
  // key is a conflict. This has to run before the new file is written.
  auto other = KeyNameOf(desc.displayName);
  if (other && *other != desc.keyName) {
    SetError(error, "The display name \"" + desc.displayName + "\" is already used by the service " + *other + ".");
    return false;
  }
  std::string why;
  if (!SaveFileAtomic(UnitFile(desc.keyName), UnitFileText(desc), 0644, &why)) {
    SetError(error, "Unable to write the unit file: " + why);
    return false;
  }
  // enable and disable below must work on the new text, so systemd rereads its units first.
  if (!Systemctl({"daemon-reload"}, nullptr, error)) return false;
  // Demand is expressed as "disable": the unit keeps its file and can be started by hand, but
  // nothing starts it with the machine.
  return Systemctl({desc.startType == ServiceStartType::Automatic ? "enable" : "disable", UnitName(desc.keyName)},
                   nullptr, error);
}

bool SystemdServiceManager::Uninstall(const std::string& keyName, std::string* error) {
  if (!IsValidServiceKeyName(keyName) || !FileExists(UnitFile(keyName))) {
    SetError(error, "The service " + keyName + " is not installed.");
    return false;
  }
  // Without --no-block this waits for the stop job, so the file is removed only after the stop was
  // carried out. A failure here or in disable ends the removal with the file still in place.
  if (!Systemctl({"stop", UnitName(keyName)}, nullptr, error)) return false;
  // Must come before the file is deleted, because systemctl reads the unit's [Install] section to
  // find the links to remove.
  if (!Systemctl({"disable", UnitName(keyName)}, nullptr, error)) return false;
  if (!DeleteFileAt(UnitFile(keyName))) {
    SetError(error, "Unable to remove " + UnitFile(keyName) + ": " + ErrnoText(errno));
    return false;
  }
  if (!Systemctl({"daemon-reload"}, nullptr, error)) return false;
  // Clears a remembered failed state.
  Systemctl({"reset-failed", UnitName(keyName)}, nullptr, nullptr);  // nothing to reset is fine
  return true;
}

bool SystemdServiceManager::Start(const std::string& keyName, std::string* error) {
  ServiceState state{};
  if (!QueryState(keyName, state, error)) return false;
  // Anything but Stopped is refused, the pending states included. A failed unit counts as Stopped
  // in QueryState, so it can be started again.
  if (state != ServiceState::Stopped) {
    SetError(error, "The service " + keyName + " is already " + ServiceStateName(state) + ".");
    return false;
  }
  // With --no-block the call returns once the job is queued, so success does not mean the service
  // runs yet.
  return Systemctl({"start", "--no-block", UnitName(keyName)}, nullptr, error);
}

bool SystemdServiceManager::Stop(const std::string& keyName, std::string* error) {
  ServiceState state{};
  if (!QueryState(keyName, state, error)) return false;
  if (state == ServiceState::Stopped) {
    SetError(error, "The service " + keyName + " is not running.");
    return false;
  }
  // Only queues the stop; the waiting is done below so that it is bounded by stopWaitMs.
  if (!Systemctl({"stop", "--no-block", UnitName(keyName)}, nullptr, error)) return false;
  Clock& clock = GetClock();
  uint32_t begin = clock.TickMs();
  for (;;) {
    // The state is asked before the time is checked, so even a wait of 0 ms looks once. A query
    // that fails does not end the wait; it is tried again in the next round.
    if (QueryState(keyName, state, error) && state == ServiceState::Stopped) return true;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
    // gives 0x20, 32 ms.
    if (clock.TickMs() - begin >= fOptions.stopWaitMs) break;
    clock.SleepMs(fOptions.pollMs);
  }
  SetError(error, "The service " + keyName + " did not stop within " + std::to_string(fOptions.stopWaitMs) + " ms.");
  return false;
}

// The state is set to NotInstalled first and changed only when a known word was read, so each
// false return leaves it so.
bool SystemdServiceManager::QueryState(const std::string& keyName, ServiceState& state, std::string* error) {
  state = ServiceState::NotInstalled;
  std::string load, active, fileState;
  if (!Show(keyName, load, active, fileState, error)) return false;
  if (load == "not-found") {
    SetError(error, "The service " + keyName + " is not installed.");
    return false;
  }
  if (active == "active" || active == "reloading" || active == "refreshing") {
    state = ServiceState::Running;
  } else if (active == "activating") {
    state = ServiceState::StartPending;
  } else if (active == "deactivating") {
    // Stop keeps polling through this state, as only Stopped ends its wait.
    state = ServiceState::StopPending;
  } else if (active == "inactive" || active == "failed" || active == "maintenance") {
    state = ServiceState::Stopped;
  } else {
    SetError(error, "Unknown state \"" + active + "\" of " + UnitName(keyName) + ".");
    return false;
  }
  return true;
}

// On failure type is left as the caller passed it.
bool SystemdServiceManager::GetStartType(const std::string& keyName, ServiceStartType& type, std::string* error) {
  std::string load, active, fileState;
  if (!Show(keyName, load, active, fileState, error)) return false;
  if (load == "not-found") {
    SetError(error, "The service " + keyName + " is not installed.");
    return false;
  }
  if (fileState == "enabled" || fileState == "enabled-runtime" || fileState == "linked" ||
      fileState == "linked-runtime" || fileState == "alias")
    type = ServiceStartType::Automatic;
  else if (fileState == "masked" || fileState == "masked-runtime")
    type = ServiceStartType::Disabled;
  else
    type = ServiceStartType::Demand;
  return true;
}

bool SystemdServiceManager::SetStartType(const std::string& keyName, ServiceStartType type, std::string* error) {
  if (type != ServiceStartType::Automatic && type != ServiceStartType::Demand) {
    SetError(error, "Only automatic and on-demand start are supported with systemd.");
    return false;
  }
  // IsInstalled is also false when the query itself failed, so that case gets the same text.
  if (!IsInstalled(keyName)) {
    SetError(error, "The service " + keyName + " is not installed.");
    return false;
  }
  return Systemctl({type == ServiceStartType::Automatic ? "enable" : "disable", UnitName(keyName)}, nullptr, error);
}

// Searches only the configured unit folder, and a unit without our X-DisplayName key never
// matches.
std::optional<std::string> SystemdServiceManager::KeyNameOf(const std::string& displayName) {
  return FindServiceFile(fOptions.unitFolder, [&](const std::string&, const std::string& text) {
    bool inUnit = false;
    for (const auto& raw : SplitLines(text)) {
      std::string_view line = Trim(raw);
      // Each section header switches the flag, so the key counts only inside [Unit]; the same text
      // under [Service] is passed over.
      if (!line.empty() && line.front() == '[') inUnit = line == "[Unit]";
      // The key with its '=' is 14 characters long, so the value starts at 14. It is unescaped
      // before the comparison because UnitFileText doubled each %.
      if (inUnit && line.substr(0, 14) == "X-DisplayName=" &&
          SameTextIgnoreCase(UnescapeSpecifiers(Trim(line.substr(14))), displayName))
        return true;
    }
    return false;
  });
}

// Any state that QueryState can name counts as installed, a stopped one too.
bool SystemdServiceManager::IsInstalled(const std::string& keyName) {
  ServiceState state{};
  return QueryState(keyName, state, nullptr);
}

}  // namespace tw
