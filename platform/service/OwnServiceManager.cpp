/*
 * Runs services from plain files in one folder, using /proc to tell whether a recorded program
 * still lives. Every operation on a service reads its record first, and a running program is
 * trusted only when both its pid and its kernel start time match the pid file. Operations that
 * change files create a FolderLock first, while the queries read without one. Start clears the
 * traces of the last run, spawns the program and records it; the program then reports through the
 * status file, and a stop ends with the pid file removed. Helpers called under the lock must not
 * take it again.
 */
#include "platform/service/OwnServiceManager.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/service/Spawn.h"
#include "platform/store/Folders.h"
#include "platform/time/Clock.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/service/SetError.h"

namespace tw {

namespace {

// Record values: '%' and control characters as %XX, so that a value stays on its line.
std::string EscapeValue(const std::string& v) {
  // Works byte by byte on unsigned values, so UTF-8 text passes unchanged and the shift never sees
  // a negative number. For example "50%" followed by a newline becomes "50%25%0A". Escaping '%'
  // itself is what makes the result reversible.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Gives 0 to 15, or -1 for any other character; 'B' and 'b' both give 11. Lower case is accepted
// although EscapeValue writes upper case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses EscapeValue. On failure out holds the part decoded so far, so callers must look at the
// result before using it.
bool UnescapeValue(const std::string& v, std::string& out) {
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Both digits must be inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it, while "%41"
    // has size 3 and gives 'A'.
    if (i + 2 >= v.size()) return false;
    int h = HexDigit(v[i + 1]), l = HexDigit(v[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Holds the state folder's lock file for the life of the object.
class FolderLock {
 public:
  // Creates the folder when needed, then waits without a time limit until no other holder is left.
  // An flock belongs to the open file, not to the process, so a second FolderLock on the same
  // folder in the same thread would wait for the first one forever.
  explicit FolderLock(const std::string& folder) {
    ForceDirectories(folder);
    // O_CLOEXEC keeps a spawned program from inheriting the descriptor; otherwise the lock would
    // stay held for as long as that program runs.
    fFd = ::open(JoinPath(folder, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fFd >= 0) {
      // A signal can interrupt the wait with EINTR, and the lock is then not yet held, so the call
      // is repeated.
      while (::flock(fFd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor releases the lock. The .lock file itself stays, so that later holders
    // all lock the same file.
    if (fFd >= 0) ::close(fFd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Ok() const { return fFd >= 0; }

 private:
  int fFd = -1;
};

// The environment of a started program: a fixed PATH, who the user is and
// how text and time are shown, then the registration's own entries.
std::vector<std::string> ProgramEnvironment(const ServiceInstallSpec& desc, const std::string& statusFile) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TZ"}) {
    const char* v = std::getenv(name);
    // A variable that is unset here is left out, while one that is set but empty is passed on as
    // "NAME=".
    if (v) env.push_back(std::string(name) + "=" + v);
  }
  for (const auto& e : desc.environment) env.push_back(e);
  env.push_back(std::string(kServiceStatusFileEnv) + "=" + statusFile);
  return env;
}

}  // namespace

// Writes the state number, and the exit code after a blank when there is one: state 1 with code 3
// gives "1 3". The atomic save keeps a reader from seeing half a line.
bool WriteServiceStatusFile(const std::string& path, ServiceState state, std::optional<int> exitCode) {
  std::string text = std::to_string(static_cast<int>(state));
  if (exitCode) text += " " + std::to_string(*exitCode);
  text += "\n";
  return SaveFileAtomic(path, text, 0644);
}

bool ReadServiceStatusFile(const std::string& path, ServiceState& state, std::optional<int>& exitCode) {
  auto text = ReadWholeFile(path);
  if (!text) return false;
  std::string_view t = Trim(*text);
  size_t blank = t.find(' ');
  // Without a blank, find gives npos and substr takes the whole text, so "4" and "1 3" go through
  // the same code. The range check comes before the cast to ServiceState below.
  auto s = ParseInt32(t.substr(0, blank));
  if (!s || *s < 1 || *s > 7) return false;
  exitCode.reset();
  // A blank promises an exit code, so "1 x" makes the whole file malformed. The caller's state is
  // assigned only after everything has parsed.
  if (blank != std::string_view::npos) {
    auto code = ParseInt32(Trim(t.substr(blank + 1)));
    if (!code) return false;
    exitCode = *code;
  }
  state = static_cast<ServiceState>(*s);
  return true;
}

// Reads the process's stat line. Zombies count as ended because they keep their pid until they are
// reaped but run no code. The caller's start time is written only on success.
bool ProcessAlive(pid_t pid, uint64_t* startTime) {
  if (pid <= 0) return false;
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  // The command name stands in parentheses and may itself hold blanks and ')'. In "42 (a) b) S 1
  // ..." only the last ')' ends the name, so the fields are counted from there.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return false;
  // Fields after the command name: state is the first, starttime the 20th.
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text->size() && fields.size() < 20) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    size_t j = text->find(' ', i);
    if (j == std::string::npos) j = text->size();
    if (j > i) fields.push_back(text->substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20) return false;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
  if (startTime) {
    // fields[0] is the third field of the full line, so fields[19] is the 22nd, the start time in
    // clock ticks since boot. The kernel may reuse a pid, but the pair of pid and start time tells
    // two processes apart.
    auto st = ParseInt64(fields[19]);
    if (!st || *st < 0) return false;
    *startTime = static_cast<uint64_t>(*st);
  }
  return true;
}

// Arguments and environment entries get one line each, in order, because ParseServiceRecord
// appends them as it meets them.
std::string FormatServiceRecord(const ServiceInstallSpec& desc) {
  std::string t;
  t += "Name=" + EscapeValue(desc.keyName) + "\n";
  t += "DisplayName=" + EscapeValue(desc.displayName) + "\n";
  t += "Description=" + EscapeValue(desc.description) + "\n";
  t += "Program=" + EscapeValue(desc.programPath) + "\n";
  for (const auto& a : desc.arguments) t += "Argument=" + EscapeValue(a) + "\n";
  for (const auto& e : desc.environment) t += "Environment=" + EscapeValue(e) + "\n";
  t += "StartType=" + std::to_string(static_cast<int>(desc.startType)) + "\n";
  return t;
}

// Accepts the lines in any order and skips unknown keys, but a line without '=' or with a bad
// escape rejects the whole record. Name and Program must be present; other missing keys keep the
// defaults of ServiceInstallSpec.
std::optional<ServiceInstallSpec> ParseServiceRecord(const std::string& text) {
  ServiceInstallSpec desc;
  bool haveName = false, haveProgram = false;
  for (const auto& line : SplitLines(text)) {
    if (line.empty()) continue;
    // Splits at the first '=' only, so "Environment=A=B" gives the key "Environment" and the value
    // "A=B".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, eq), value;
    if (!UnescapeValue(line.substr(eq + 1), value)) return std::nullopt;
    if (key == "Name") {
      desc.keyName = value;
      haveName = true;
    } else if (key == "DisplayName") {
      desc.displayName = value;
    } else if (key == "Description") {
      desc.description = value;
    } else if (key == "Program") {
      desc.programPath = value;
      haveProgram = true;
    } else if (key == "Argument") {
      desc.arguments.push_back(value);
    } else if (key == "Environment") {
      desc.environment.push_back(value);
    } else if (key == "StartType") {
      auto st = ParseInt32(value);
      // The number is cast to the enum just below, so values outside 2 to 4 are refused here.
      if (!st || *st < 2 || *st > 4) return std::nullopt;
      desc.startType = static_cast<ServiceStartType>(*st);
    }
  }
  if (!haveName || !haveProgram) return std::nullopt;
  return desc;
}

OwnServiceManager::OwnServiceManager(OwnServiceManagerOptions options) : fOptions(std::move(options)) {
  if (fOptions.stateFolder.empty()) fOptions.stateFolder = DefaultServiceStateFolder();
  fOptions.stateFolder = ExcludeTrailingSlash(fOptions.stateFolder);
  // A pause of 0 ms would make the wait in StopLocked spin, so it is raised to 1.
  if (fOptions.pollMs == 0) fOptions.pollMs = 1;
}

std::string OwnServiceManager::RecordFile(const std::string& k) const { return JoinPath(fOptions.stateFolder, k + ".service"); }
std::string OwnServiceManager::PidFile(const std::string& k) const { return JoinPath(fOptions.stateFolder, k + ".pid"); }
std::string OwnServiceManager::StatusFile(const std::string& k) const { return JoinPath(fOptions.stateFolder, k + ".status"); }
std::string OwnServiceManager::LogFile(const std::string& k) const { return JoinPath(fOptions.stateFolder, k + ".log"); }

// The name is checked before it becomes part of a file path. The name inside the record must equal
// the one asked for, so a record copied to another file name counts as damaged instead of acting
// for the wrong service.
std::optional<ServiceInstallSpec> OwnServiceManager::ReadRecord(const std::string& keyName, std::string* error) {
  if (!IsValidServiceKeyName(keyName)) {
    SetError(error, "\"" + keyName + "\" is not a valid service name.");
    return std::nullopt;
  }
  auto text = ReadWholeFile(RecordFile(keyName));
  if (!text) {
    SetError(error, "The service " + keyName + " is not installed.");
    return std::nullopt;
  }
  auto desc = ParseServiceRecord(*text);
  if (!desc || desc->keyName != keyName) {
    SetError(error, "The record of the service " + keyName + " is damaged.");
    return std::nullopt;
  }
  return desc;
}

bool OwnServiceManager::WriteRecord(const ServiceInstallSpec& desc, std::string* error) {
  std::string why;
  if (!SaveFileAtomic(RecordFile(desc.keyName), FormatServiceRecord(desc), 0644, &why)) {
    SetError(error, "Unable to save the service record: " + why);
    return false;
  }
  return true;
}

// Turns the pid file into a live process or nothing. "1234 98765 stop" gives pid 1234, start time
// 98765 and a requested stop. A missing file, a malformed one and one left by an ended program all
// read as not running.
std::optional<OwnServiceManager::Running> OwnServiceManager::ReadRunning(const std::string& keyName) {
  auto text = ReadWholeFile(PidFile(keyName));
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  std::string t(Trim(*text));
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find(' ', i);
    if (j == std::string::npos) j = t.size();
    if (j > i) parts.push_back(t.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  auto pid = ParseInt64(parts[0]);
  auto start = ParseInt64(parts[1]);
  if (!pid || !start || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  uint64_t now = 0;
  // A different start time means that the pid now belongs to another process, which must not be
  // signalled or reported as the service.
  if (!ProcessAlive(static_cast<pid_t>(*pid), &now) || now != static_cast<uint64_t>(*start)) return std::nullopt;
  Running r;
  r.pid = static_cast<pid_t>(*pid);
  r.startTime = static_cast<uint64_t>(*start);
  r.stopRequested = parts.size() > 2 && parts[2] == "stop";
  return r;
}

// Checks the request before touching the folder, then looks for the display name and writes under
// the same lock, so two installs cannot both claim it.
bool OwnServiceManager::Install(const ServiceInstallSpec& desc, std::string* error) {
  if (!ValidateInstallSpec(desc, error)) return false;
  FolderLock lock(fOptions.stateFolder);
  if (!lock.Ok()) {
    SetError(error, "Unable to use the service state folder " + fOptions.stateFolder + ".");
    return false;
  }
  auto other = KeyNameOf(desc.displayName);
  // The service's own display name is no conflict: installing an existing key again replaces its
  // record.
  if (other && *other != desc.keyName) {
    SetError(error, "The display name \"" + desc.displayName + "\" is already used by the service " + *other + ".");
    return false;
  }
  return WriteRecord(desc, error);
}

// Needs the caller's FolderLock and a run just returned by ReadRunning. The lock is held for the
// whole wait. After a timeout the pid file stays, marked "stop", so queries give StopPending and a
// later Stop sends the signal again.
bool OwnServiceManager::StopLocked(const std::string& keyName, const Running& run, std::string* error) {
  // The signal goes first: the mark that tells a query of the stop is a file
  // written through to the disk, and the stop does not wait for it.
  if (::kill(run.pid, SIGTERM) != 0 && errno != ESRCH) {
    SetError(error, "Unable to stop the service " + keyName + ": " + ErrnoText(errno));
    return false;
  }
  if (!run.stopRequested) {
    std::string mark = std::to_string(run.pid) + " " + std::to_string(run.startTime) + " stop\n";
    SaveFileAtomic(PidFile(keyName), mark, 0644);
  }
  Clock& clock = GetClock();
  uint32_t begin = clock.TickMs();
  for (;;) {
    uint64_t st = 0;
    // Checked before the time limit, so even a stopWaitMs of 0 gets one look. A changed start time
    // also counts as the end, since the pid then belongs to a new process.
    if (!ProcessAlive(run.pid, &st) || st != run.startTime) {
      DeleteFileAt(PidFile(keyName));
      return true;
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    if (clock.TickMs() - begin >= fOptions.stopWaitMs) break;
    clock.SleepMs(fOptions.pollMs);
  }
  SetError(error, "The service " + keyName + " did not stop within " + std::to_string(fOptions.stopWaitMs) + " ms.");
  return false;
}

// Stops a running program first and deletes the record last, so a service that would not stop
// remains installed and can be stopped again. The log file is left in place.
bool OwnServiceManager::Uninstall(const std::string& keyName, std::string* error) {
  FolderLock lock(fOptions.stateFolder);
  if (!ReadRecord(keyName, error)) return false;
  if (auto run = ReadRunning(keyName)) {
    if (!StopLocked(keyName, *run, error)) {
      if (error) *error += " It was not removed.";
      return false;
    }
  }
  DeleteFileAt(PidFile(keyName));
  DeleteFileAt(StatusFile(keyName));
  if (!DeleteFileAt(RecordFile(keyName))) {
    SetError(error, "Unable to remove the service record: " + ErrnoText(errno));
    return false;
  }
  return true;
}

bool OwnServiceManager::Start(const std::string& keyName, std::string* error) {
  FolderLock lock(fOptions.stateFolder);
  auto desc = ReadRecord(keyName, error);
  if (!desc) return false;
  if (desc->startType == ServiceStartType::Disabled) {
    SetError(error, "The service " + keyName + " is disabled.");
    return false;
  }
  if (ReadRunning(keyName)) {
    SetError(error, "The service " + keyName + " is already running.");
    return false;
  }
  // Clears what the last run left, or QueryState and LastExitCode could take its report for that
  // of the new program.
  DeleteFileAt(StatusFile(keyName));
  DeleteFileAt(PidFile(keyName));
  // The program path is also argv[0]; the registered arguments follow it.
  std::vector<std::string> argv{desc->programPath};
  argv.insert(argv.end(), desc->arguments.begin(), desc->arguments.end());
  pid_t pid = 0;
  TDetachedStart run;
  run.Argv = std::move(argv);
  run.Environment = ProgramEnvironment(*desc, StatusFile(keyName));
  run.LogPath = LogFile(keyName);
  if (!SpawnDetached(run, pid, error)) return false;
  // The start time is read right after the spawn and saved with the pid, for ReadRunning to
  // compare later.
  uint64_t start = 0;
  if (!ProcessAlive(pid, &start)) return true;  // already ended: it reads as stopped
  std::string why;
  if (!SaveFileAtomic(PidFile(keyName), std::to_string(pid) + " " + std::to_string(start) + "\n", 0644, &why)) {
    // Without the pid we could never stop it: take it down again.
    ::kill(pid, SIGTERM);
    SetError(error, "Unable to record the service's process: " + why);
    return false;
  }
  return true;
}

bool OwnServiceManager::Stop(const std::string& keyName, std::string* error) {
  FolderLock lock(fOptions.stateFolder);
  if (!ReadRecord(keyName, error)) return false;
  auto run = ReadRunning(keyName);
  if (!run) {
    SetError(error, "The service " + keyName + " is not running.");
    return false;
  }
  return StopLocked(keyName, *run, error);
}

// Takes no lock, so a query does not wait behind a stop in progress. The state is NotInstalled
// whenever this returns false, also for a damaged record. Whether the process lives outweighs what
// its status file says.
bool OwnServiceManager::QueryState(const std::string& keyName, ServiceState& state, std::string* error) {
  state = ServiceState::NotInstalled;
  if (!ReadRecord(keyName, error)) return false;
  auto run = ReadRunning(keyName);
  if (!run) {
    state = ServiceState::Stopped;
    return true;
  }
  ServiceState reported = ServiceState::Running;
  std::optional<int> code;
  if (ReadServiceStatusFile(StatusFile(keyName), reported, code)) {
    // A program that has reported its end but is still alive is on its way out.
    if (reported == ServiceState::Stopped) reported = ServiceState::StopPending;
  } else {
    // No readable report yet, or a program that does not write one: being alive is enough for
    // Running.
    reported = ServiceState::Running;
  }
  // The stop mark comes last because the program may not have reported the stop yet and still
  // claim to be Running.
  if (run->stopRequested) reported = ServiceState::StopPending;
  state = reported;
  return true;
}

bool OwnServiceManager::GetStartType(const std::string& keyName, ServiceStartType& type, std::string* error) {
  auto desc = ReadRecord(keyName, error);
  if (!desc) return false;
  type = desc->startType;
  return true;
}

// Reads, changes and writes the record under one lock, so a concurrent install is not overwritten
// with old data. A running program is not touched.
bool OwnServiceManager::SetStartType(const std::string& keyName, ServiceStartType type, std::string* error) {
  if (type != ServiceStartType::Automatic && type != ServiceStartType::Demand && type != ServiceStartType::Disabled) {
    SetError(error, "Unknown start type.");
    return false;
  }
  FolderLock lock(fOptions.stateFolder);
  auto desc = ReadRecord(keyName, error);
  if (!desc) return false;
  desc->startType = type;
  return WriteRecord(*desc, error);
}

// Compares display names without regard to case and passes over records that do not parse or whose
// inner name differs from their file's. Takes no lock itself, because Install calls it while
// holding one.
std::optional<std::string> OwnServiceManager::KeyNameOf(const std::string& displayName) {
  return FindServiceFile(fOptions.stateFolder, [&](const std::string& key, const std::string& text) {
    auto desc = ParseServiceRecord(text);
    return desc && desc->keyName == key && SameTextIgnoreCase(desc->displayName, displayName);
  });
}

bool OwnServiceManager::IsInstalled(const std::string& keyName) { return ReadRecord(keyName, nullptr).has_value(); }

std::optional<ServiceInstallSpec> OwnServiceManager::Registration(const std::string& keyName) {
  return ReadRecord(keyName, nullptr);
}

pid_t OwnServiceManager::ProcessId(const std::string& keyName) {
  auto run = ReadRunning(keyName);
  return run ? run->pid : 0;
}

// Gives a code only once the status file says Stopped. Start deletes that file, so the previous
// code is gone as soon as a new run begins.
std::optional<int> OwnServiceManager::LastExitCode(const std::string& keyName) {
  ServiceState s{};
  std::optional<int> code;
  if (!ReadServiceStatusFile(StatusFile(keyName), s, code) || s != ServiceState::Stopped) return std::nullopt;
  return code;
}

}  // namespace tw
