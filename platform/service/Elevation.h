#pragma once
// Restarting a program (the configuration program, the launcher) with
// administrator rights, and the command line such a restart passes on:
// "SERVICE_CONTROL" <top> <left>.
//
// The restart runs pkexec with an argument vector (never a shell):
//   pkexec /usr/bin/env DISPLAY=... XAUTHORITY=... TAPEWARDEN_HOME=... ...
//          <program> SERVICE_CONTROL <top> <left>
// pkexec clears the environment, so what the elevated instance needs to
// reach the same display and the same folders is handed over through env.
// The elevated instance reports that it is up by creating the file named in
// TAPEWARDEN_ELEVATION_NOTIFY; only then does the calling instance end.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tw {

inline constexpr const char* kServiceControlParam = "SERVICE_CONTROL";
inline constexpr const char* kElevationNotifyVar = "TAPEWARDEN_ELEVATION_NOTIFY";

// The window position a restart passes on. Each part only when it is an integer.
struct TServiceControlRequest {
  std::optional<int> Top;
  std::optional<int> Left;
};

// The program's parameters (without the program name): a request only when
// there are exactly three and the first is "SERVICE_CONTROL" (exact case).
std::optional<TServiceControlRequest> ParseServiceControlParams(const std::vector<std::string>& params);

// Reads an environment variable: nullopt when it is not set.
using TEnvReader = std::function<std::optional<std::string>(const std::string& name)>;
TEnvReader ProcessEnvironment();

struct TElevationSpec {
  std::string Pkexec = "pkexec";  // found on PATH unless it holds a '/'
  std::string EnvProgram = "/usr/bin/env";
  std::string ProgramPath;        // the running program
  int Top = 0;
  int Left = 0;
  std::string NotifyFile;         // created by the elevated instance once it runs
  std::string DataFolder;         // handed over as TAPEWARDEN_DATA unless that is set
};

// The argument vector of the restart. Passed on when set: DISPLAY,
// XAUTHORITY (else $HOME/.Xauthority when it exists), WAYLAND_DISPLAY,
// QT_QPA_PLATFORM and every TAPEWARDEN_* variable. Empty (reason in *error)
// when the program path cannot be passed through env (it holds a '=').
std::vector<std::string> BuildElevationArgv(const TElevationSpec& desc, const TEnvReader& env,
                                            std::string* error = nullptr);

// Full path of a program: as given when it holds a '/', else found on PATH;
// empty when there is no such executable.
std::string FindProgram(const std::string& name, const TEnvReader& env);

enum class TElevationResult {
  Started,      // the elevated instance is up
  NoPkexec,     // pkexec is not installed
  Refused,      // the operator cancelled or was not allowed
  Failed,       // pkexec or the program could not run, or gave up
};

// Message for the operator about a restart that did not happen (empty for Started).
std::string ElevationFailureText(TElevationResult result);

struct TElevationOptions {
  std::chrono::milliseconds Timeout = std::chrono::minutes(5);  // waiting for the operator
  std::chrono::milliseconds PollInterval = std::chrono::milliseconds(100);
  // Keeps the caller's window alive while it waits (may be empty).
  std::function<void()> ProcessEvents;
};

// Runs the restart and waits until the elevated instance reports, pkexec
// ends, or the time-out passes. pkexec is started in a session of its own,
// so it outlives this instance.
TElevationResult RunElevated(const TElevationSpec& desc, const TEnvReader& env, const TElevationOptions& options,
                             std::string* detail = nullptr);

// What a program with a window restarts itself through (tests replace it).
using TElevator = std::function<TElevationResult(const TElevationSpec& desc, std::string* detail)>;
// RunElevated with this process's environment; processEvents keeps the
// caller's window alive while it waits.
TElevator ProcessElevator(std::function<void()> processEvents);
// Restarts programPath elevated with its window at (top, left), handing on
// this instance's data folder. "" once the elevated instance is up; else the
// message for the operator (with the detail of a failure).
std::string RestartElevated(const TElevator& elevate, const std::string& programPath, int top, int left);

// Called by an elevated instance at start-up: creates the notify file named
// in the environment (nothing when it is not set).
void ReportElevatedStart(const TEnvReader& env);

}  // namespace tw
