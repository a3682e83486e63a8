/*
 * Starts a second, elevated copy of a program through pkexec and learns by way of a file whether
 * it came up. RestartElevated fills a spec and hands it to an elevator, normally RunElevated,
 * which makes a private folder, builds the argument vector, spawns pkexec and polls. The new
 * instance calls ReportElevatedStart, which creates the agreed file; the polling loop takes its
 * existence as success. Otherwise the end of pkexec or the deadline decides the result, which
 * becomes a message for the operator.
 */
#include "platform/service/Elevation.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/Files.h"
#include "core/Numbers.h"
#include "platform/store/Folders.h"

extern char** environ;

namespace tw {

// The position parts are parsed independently: SERVICE_CONTROL 120 x is still a request, with Top
// 120 and Left unset. BuildElevationArgv writes them in the same order, top before left.
std::optional<TServiceControlRequest> ParseServiceControlParams(const std::vector<std::string>& params) {
  if (params.size() != 3 || params[0] != kServiceControlParam) return std::nullopt;
  TServiceControlRequest r;
  r.Top = ParseInt32(params[1]);
  r.Left = ParseInt32(params[2]);
  return r;
}

TEnvReader ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and set-but-empty stay distinct: the latter gives an empty string, which
    // BuildElevationArgv still passes on as NAME=.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // The test for a regular file is needed because a folder that may be searched also passes
  // access() with X_OK. stat follows links, so a link to a program counts.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Names of the environment of this process that start with prefix.
std::vector<std::string> EnvironmentNames(const std::string& prefix) {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // The name ends at the first '=', since a value may hold more of them: A=b=c has the name A.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace

std::string FindProgram(const std::string& name, const TEnvReader& env) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // An empty PATH entry means the current folder, so /a::/b tries /a, then ., then /b. The <= lets
  // a trailing colon, or a PATH that is set but empty, yield its one empty entry as well.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = JoinPath(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

std::vector<std::string> BuildElevationArgv(const TElevationSpec& desc, const TEnvReader& env, std::string* error) {
  // env takes leading arguments that hold a '=' as assignments and runs the first one without. A
  // path such as /opt/a=b/prog would be swallowed as a variable, and env would try to run
  // SERVICE_CONTROL instead.
  if (desc.ProgramPath.empty() || desc.ProgramPath.find('=') != std::string::npos) {
    if (error) *error = "The program path \"" + desc.ProgramPath + "\" cannot be passed on to an elevated start.";
    return {};
  }
  std::vector<std::string> argv{desc.Pkexec, desc.EnvProgram};
  auto pass = [&](const std::string& name, const std::optional<std::string>& value) {
    if (value) argv.push_back(name + "=" + *value);
  };
  pass("DISPLAY", env("DISPLAY"));
  // A value that is set wins without a look at the file; only the fallback under HOME must exist
  // to be passed.
  std::optional<std::string> xauth = env("XAUTHORITY");
  if (!xauth) {
    // pkexec runs with root's home, where this display's cookie is not.
    if (auto home = env("HOME")) {
      const std::string file = JoinPath(*home, ".Xauthority");
      if (FileExists(file)) xauth = file;
    }
  }
  pass("XAUTHORITY", xauth);
  pass("WAYLAND_DISPLAY", env("WAYLAND_DISPLAY"));
  pass("QT_QPA_PLATFORM", env("QT_QPA_PLATFORM"));
  // TAPEWARDEN_HOME first, then the other settings of the program in name order.
  pass("TAPEWARDEN_HOME", env("TAPEWARDEN_HOME"));
  // The names come from the real environment of the process but the values from env, so a name
  // that env does not know is left out by pass. Sorting makes the argument order repeatable.
  std::vector<std::string> names = EnvironmentNames("TAPEWARDEN_");
  std::sort(names.begin(), names.end());
  bool haveData = false;
  for (const auto& name : names) {
    // TAPEWARDEN_HOME is already in the list. An inherited notify name belongs to the start of
    // this instance, so the new one gets its own from desc.NotifyFile below.
    if (name == "TAPEWARDEN_HOME" || name == kElevationNotifyVar) continue;
    if (name == "TAPEWARDEN_DATA") haveData = true;
    pass(name, env(name));
  }
  // Root would otherwise pick a data folder of its own (registry store,
  // service records); keep the one this instance uses.
  if (!haveData && !desc.DataFolder.empty()) argv.push_back("TAPEWARDEN_DATA=" + desc.DataFolder);
  if (!desc.NotifyFile.empty()) argv.push_back(std::string(kElevationNotifyVar) + "=" + desc.NotifyFile);
  // Must follow the last assignment, because env treats everything after the program as that
  // program's own arguments.
  argv.push_back(desc.ProgramPath);
  argv.push_back(kServiceControlParam);
  argv.push_back(std::to_string(desc.Top));
  argv.push_back(std::to_string(desc.Left));
  return argv;
}

std::string ElevationFailureText(TElevationResult result) {
  switch (result) {
    case TElevationResult::Started: return {};
    case TElevationResult::NoPkexec:
      return "The program cannot be restarted as administrator: pkexec is not installed.";
    case TElevationResult::Refused:
      return "The program was not restarted as administrator: the authentication was cancelled or refused.";
    case TElevationResult::Failed: return "The program could not be restarted as administrator.";
  }
  return {};
}

TElevationResult RunElevated(const TElevationSpec& specIn, const TEnvReader& env, const TElevationOptions& options,
                             std::string* detail) {
  TElevationSpec desc = specIn;
  // Looked up before anything is created, so a missing pkexec leaves nothing to clean up. The full
  // path is needed because posix_spawn, unlike posix_spawnp, does not search PATH.
  const std::string pkexec = FindProgram(desc.Pkexec, env);
  if (pkexec.empty()) return TElevationResult::NoPkexec;
  desc.Pkexec = pkexec;

  // A private folder for the notify file of the elevated instance.
  std::string tmpl = JoinPath(env("TMPDIR").value_or("/tmp"), ExtractFileName(desc.ProgramPath) + "-elevate-XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with a closing NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    if (detail) *detail = ErrnoText(errno);
    return TElevationResult::Failed;
  }
  const std::string folder(buf.data());
  desc.NotifyFile = JoinPath(folder, "started");
  // Every return from here on has to call this first. The file goes before the folder because
  // rmdir removes only an empty one; a file that was not created does no harm, as the results are
  // ignored.
  auto cleanUp = [&] {
    unlink(desc.NotifyFile.c_str());
    rmdir(folder.c_str());
  };

  std::string why;
  const std::vector<std::string> args = BuildElevationArgv(desc, env, &why);
  if (args.empty()) {
    cleanUp();
    if (detail) *detail = why;
    return TElevationResult::Failed;
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until
  // posix_spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, pkexec.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc and not errno goes into the detail.
  if (rc != 0) {
    cleanUp();
    if (detail) *detail = ErrnoText(rc);
    return TElevationResult::Failed;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  for (;;) {
    if (FileExists(desc.NotifyFile)) {
      cleanUp();
      return TElevationResult::Started;
    }
    int status = 0;
    const pid_t w = waitpid(pid, &status, WNOHANG);
    // The file is looked for a second time because it may have been created between the check
    // above and the end of the process; such a start still counts.
    if (w == pid) {
      // pkexec ended before the elevated instance reported.
      const bool started = FileExists(desc.NotifyFile);
      cleanUp();
      if (started) return TElevationResult::Started;
      if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (detail) *detail = "pkexec exit code " + std::to_string(code);
        // 126: the authentication dialog was dismissed; 127: not authorised.
        return code == 126 || code == 127 ? TElevationResult::Refused : TElevationResult::Failed;
      }
      if (detail) *detail = "pkexec ended by a signal";
      return TElevationResult::Failed;
    }
    // Tested after the file, so a report that arrives during the last sleep is still accepted.
    // Once the folder is gone, a late instance cannot create its file and ReportElevatedStart
    // passes over that.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Left running: it may still come up, but this instance stays.
      cleanUp();
      if (detail) *detail = "no answer from the elevated program";
      return TElevationResult::Failed;
    }
    if (options.ProcessEvents) options.ProcessEvents();
    std::this_thread::sleep_for(options.PollInterval);
  }
}

TElevator ProcessElevator(std::function<void()> processEvents) {
  return [processEvents = std::move(processEvents)](const TElevationSpec& desc, std::string* detail) {
    TElevationOptions options;
    options.ProcessEvents = processEvents;
    return RunElevated(desc, ProcessEnvironment(), options, detail);
  };
}

std::string RestartElevated(const TElevator& elevate, const std::string& programPath, int top, int left) {
  TElevationSpec desc;
  desc.ProgramPath = programPath;
  desc.Top = top;
  desc.Left = left;
  desc.DataFolder = SystemDataFolder();
  std::string detail;
  // An empty elevator counts as a failure without a detail.
  const TElevationResult result = elevate ? elevate(desc, &detail) : TElevationResult::Failed;
  if (result == TElevationResult::Started) return {};
  std::string text = ElevationFailureText(result);
  // Only a failure shows its detail, for example "(pkexec exit code 1)"; a refusal is already
  // explained by its own text.
  if (!detail.empty() && result == TElevationResult::Failed) text += " (" + detail + ")";
  return text;
}

void ReportElevatedStart(const TEnvReader& env) {
  const auto file = env(kElevationNotifyVar);
  if (!file || file->empty()) return;
  // Never follow a link or reuse a file: the name comes from the environment.
  const int fd = open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The file stays empty, since RunElevated looks only at its existence. A failed open is not
  // reported here.
  if (fd >= 0) close(fd);
}

}  // namespace tw
