/*
 * Starts a program through two forks and learns over a pipe whether it really ran. The caller
 * prepares everything that allocates memory or opens files, then forks; the middle process opens a
 * new session, forks again, reports the pid and exits, and the last process sets itself up and
 * executes the program. The pipe's write end closes on a successful exec, so the caller reads
 * messages until end of file and then judges the start from what arrived.
 */
#include "platform/service/Spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Files.h"
#include "platform/service/SetError.h"

extern char** environ;

namespace tw {

namespace {

// Writes all of buf, retrying on EINTR (async-signal-safe).
void WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Any other write error is given up silently, as the child has no other way to report it.
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Sent as raw bytes between processes of the same program image. It is far smaller than PIPE_BUF,
// so messages from the two writing processes never mix within the pipe.
struct SpawnMessage {
  int kind;   // 1: the program's pid, 2: errno of a failed fork or exec, 3: of the change of folder
  int value;
};

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool SpawnDetached(const TDetachedStart& start, pid_t& pid, std::string* error) {
  pid = 0;
  if (start.Argv.empty() || start.Argv[0].empty()) {
    SetError(error, "No program to start.");
    return false;
  }
  // 0 to 2 are refused because the child replaces them with /dev/null and the log. F_GETFD fails
  // on a number that is not open.
  for (int fd : start.KeepDescriptors) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) {
      SetError(error, "The descriptor " + std::to_string(fd) + " cannot be handed to " + start.Argv[0] + ".");
      return false;
    }
  }
  // Built before the fork: in a process with several threads, another thread may hold the
  // allocator's lock at that moment, and the child could then hang in malloc. The pointers refer
  // to the strings in start, which outlive the call.
  std::vector<char*> av, ev;
  for (const auto& a : start.Argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : start.Environment) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::vector<int> keep = start.KeepDescriptors;
  const char* folder = start.WorkingFolder.empty() ? "/" : start.WorkingFolder.c_str();

  // Opened here, so a relative path counts from the caller's folder, not from WorkingFolder.
  int logFd = ::open(start.LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (logFd < 0) {
    SetError(error, "Unable to open the log file " + start.LogPath + ": " + ErrnoText(errno));
    return false;
  }
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int p[2];
  if (nullFd < 0 || ::pipe2(p, O_CLOEXEC) != 0) {
    SetError(error, "Unable to prepare the program start: " + ErrnoText(errno));
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return false;
  }

  pid_t first = ::fork();
  if (first < 0) {
    SetError(error, "Unable to start the program: " + ErrnoText(errno));
    ::close(logFd);
    ::close(nullFd);
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    ::close(p[0]);
    ::setsid();
    // The second process is not the session leader, so it cannot gain a controlling terminal by
    // opening one, and it is orphaned once the first exits.
    pid_t second = ::fork();
    if (second < 0) {
      SpawnMessage m{2, errno};
      WriteAll(p[1], &m, sizeof m);
      ::_exit(1);
    }
    if (second > 0) {
      SpawnMessage m{1, static_cast<int>(second)};
      WriteAll(p[1], &m, sizeof m);
      ::_exit(0);
    }
    // The blocked mask and ignored signals survive execve, so both are reset or the program would
    // inherit the caller's choices.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // Marks the descriptors instead of closing them: p[1] must stay usable to report a failed
    // chdir or execve. The loop stands in where the system call is refused.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Must follow the marking above, which covers the kept descriptors as well.
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    ::umask(022);
    if (::chdir(folder) != 0) {
      SpawnMessage m{3, errno};
      WriteAll(p[1], &m, sizeof m);
      ::_exit(127);
    }
    ::execve(av[0], av.data(), ev.data());
    // Reached only when execve failed, as it does not return on success.
    SpawnMessage m{2, errno};
    WriteAll(p[1], &m, sizeof m);
    ::_exit(127);
  }

  ::close(p[1]);
  ::close(logFd);
  ::close(nullFd);
  int failure = 0, folderFailure = 0;
  SpawnMessage m{};
  size_t got = 0;
  // Ends when the last write end closes, at exec or exit. A read may return part of a message, so
  // got counts bytes until one is whole.
  for (;;) {
    ssize_t r = ::read(p[0], reinterpret_cast<char*>(&m) + got, sizeof m - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    if (got < sizeof m) continue;
    got = 0;
    // The pid and a failure come from different processes in either order, so each has its own
    // variable. After a failure pid may already be set; only the return value tells whether the
    // program runs.
    if (m.kind == 1) pid = static_cast<pid_t>(m.value);
    if (m.kind == 2) failure = m.value;
    if (m.kind == 3) folderFailure = m.value;
  }
  ::close(p[0]);
  // Collects the middle process, which exits at once, so it does not stay a zombie.
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (folderFailure != 0) {
    SetError(error, "Unable to start " + start.Argv[0] + " in " + folder + ": " + ErrnoText(folderFailure));
    return false;
  }
  if (failure != 0) {
    SetError(error, "Unable to run " + start.Argv[0] + ": " + ErrnoText(failure));
    return false;
  }
  if (pid <= 0) {
    SetError(error, "Unable to start " + start.Argv[0] + ".");
    return false;
  }
  return true;
}

}  // namespace tw
