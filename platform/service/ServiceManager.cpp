/*
 * Builds the right backend for the machine and holds what both backends share. A setting or a look
 * at the init system becomes a ServiceManagerKind, and MakeServiceManager turns that into an
 * object. Registrations pass through ValidateInstallSpec before a backend writes them, and
 * FindServiceFile searches the files a backend keeps. ProcessCommandRunner runs an external
 * program and gathers its output. The replaceable administrator check is the one piece of shared
 * mutable state here, guarded by its own mutex.
 */
#include "platform/service/ServiceManager.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/service/OwnServiceManager.h"
#include "platform/service/SystemdServiceManager.h"
#include "platform/store/Folders.h"
#include "core/Files.h"
#include "core/TextCodec.h"

extern char** environ;

namespace tw {

// The switch has no default, so a number cast to ServiceState that is no enumerator, such as 0,
// drops out of it and gives "unknown".
const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::NotInstalled: return "not installed";
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start pending";
    case ServiceState::StopPending: return "stop pending";
    case ServiceState::Running: return "running";
    case ServiceState::ContinuePending: return "continue pending";
    case ServiceState::PausePending: return "pause pending";
    case ServiceState::Paused: return "paused";
  }
  return "unknown";
}

// The key becomes a file name, so the allowed set leaves out '/' and a first '.' is refused:
// neither "a/b" nor ".." gets through. Bytes above 0x7F fail too, which keeps keys plain ASCII.
bool IsValidServiceKeyName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

namespace {
// Registrations are stored as lines of text, where a line break inside a value would start a new
// line. The unsigned type matters: with a signed char, UTF-8 bytes would be negative and count as
// control characters.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}
}  // namespace

// Stops at the first failing field and reports only that one. The error pointer may be null, and
// *error is left alone on success.
bool ValidateInstallSpec(const ServiceInstallSpec& desc, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!IsValidServiceKeyName(desc.keyName)) return fail("\"" + desc.keyName + "\" is not a valid service name.");
  if (Trim(desc.displayName).empty() || HasControl(desc.displayName)) return fail("The display name is not valid.");
  if (HasControl(desc.description)) return fail("The description holds control characters.");
  if (desc.programPath.empty() || desc.programPath[0] != '/' || HasControl(desc.programPath))
    return fail("The program path must be an absolute path.");
  for (const auto& a : desc.arguments)
    if (HasControl(a)) return fail("A program argument holds control characters.");
  for (const auto& e : desc.environment) {
    // Only the first '=' counts: "A=b=c" and "A=" pass, "=x" (eq is 0) and "A" (no '=') do not.
    size_t eq = e.find('=');
    if (eq == 0 || eq == std::string::npos || HasControl(e)) return fail("\"" + e + "\" is not a NAME=value entry.");
  }
  // An enum class can hold any int, so a value cast from a number outside 2..4 is caught here.
  if (desc.startType != ServiceStartType::Automatic && desc.startType != ServiceStartType::Demand &&
      desc.startType != ServiceStartType::Disabled)
    return fail("Unknown start type.");
  return true;
}

// Files come in the order readdir gives them, which is not sorted, so when several match, which
// one is found is not defined.
std::optional<std::string> FindServiceFile(
    const std::string& folder, const std::function<bool(const std::string& key, const std::string& text)>& matches) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // The suffix has 8 characters, and a name of just ".service" is dropped by the <= because its
    // key would be empty.
    if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".service") != 0) continue;
    std::string key = name.substr(0, name.size() - 8);
    if (!IsValidServiceKeyName(key)) continue;
    // A file that cannot be read is passed over and the search goes on.
    auto text = ReadWholeFile(JoinPath(folder, name));
    if (text && matches(key, *text)) {
      found = key;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The child writes stdout and stderr into one pipe, so *out holds both in the order written. The
// program is argv[0] as a path, since posix_spawn does not search PATH.
int ProcessCommandRunner::Run(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  int p[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 below
  // do not carry the flag and stay open as 1 and 2.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence ErrnoText(rc) below.
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    if (out) *out = "Unable to run " + argv[0] + ": " + ErrnoText(rc);
    return -1;
  }
  std::string collected;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds would block in
  // write and never exit. The end only comes because the parent's copy of the write end is closed
  // above.
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collected.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (out) *out = std::move(collected);
  // A program ended by a signal has no exit code and gives -1, though its output is still handed
  // over.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServiceManagerKind ParseServiceManagerKind(const std::string& setting) {
  std::string s = LowerCase(Trim(setting));
  if (s == "own") return ServiceManagerKind::Own;
  if (s == "systemd") return ServiceManagerKind::Systemd;
  return ServiceManagerKind::Auto;
}

ServiceManagerKind ResolveServiceManagerKind(ServiceManagerKind kind, bool systemdRuns) {
  if (kind != ServiceManagerKind::Auto) return kind;
  return systemdRuns ? ServiceManagerKind::Systemd : ServiceManagerKind::Own;
}

// The comm file ends with a line break, so it is trimmed before the comparison.
bool SystemdRuns() {
  auto comm = ReadWholeFile("/proc/1/comm");
  return comm && Trim(*comm) == "systemd" && DirectoryExists("/run/systemd/system");
}

std::string DefaultServiceStateFolder() {
  std::string s = GetEnvOr("TAPEWARDEN_SERVICE_STATE", "");
  if (!s.empty()) return ExcludeTrailingSlash(s);
  return JoinPath(SystemDataFolder(), "services");
}

std::unique_ptr<ServiceManager> MakeServiceManager(ServiceManagerKind kind) {
  // The && keeps SystemdRuns from being asked when the kind is already fixed; the false passed
  // then is ignored by the resolver.
  if (ResolveServiceManagerKind(kind, kind == ServiceManagerKind::Auto && SystemdRuns()) ==
      ServiceManagerKind::Systemd)
    return std::make_unique<SystemdServiceManager>();
  return std::make_unique<OwnServiceManager>();
}

std::unique_ptr<ServiceManager> MakeServiceManager() {
  return MakeServiceManager(ParseServiceManagerKind(GetEnvOr("TAPEWARDEN_SERVICE_MANAGER", "")));
}

namespace {
std::mutex gAdminLock;
std::function<bool()> gAdminCheck;
}  // namespace

bool IsAdmin() {
  std::function<bool()> check;
  {
    // The check is copied under the lock and called after it is released, so a check that itself
    // calls SetAdminCheck does not deadlock.
    std::lock_guard<std::mutex> g(gAdminLock);
    check = gAdminCheck;
  }
  if (check) return check();
  return ::geteuid() == 0;
}

void SetAdminCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> g(gAdminLock);
  gAdminCheck = std::move(check);
}

}  // namespace tw
