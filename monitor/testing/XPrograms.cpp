/*
 * Starts an X server for a test and builds the environment for programs that draw on it. The
 * server reports its display number through a pipe, Connect retries until a client gets through,
 * and the destructor stops the process.
 */
#include "monitor/testing/XPrograms.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/testing/TempDir.h"
#include "service/testing/ProgramHarness.h"

extern char** environ;

namespace tw::testing {

TXvfb::TXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Keeps the read end out of the server; the write end stays inheritable because -displayfd names
  // it.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  fPid = SpawnProgram({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                       "-nolisten", "tcp", "-noreset"},
                      env);
  // With this copy left open, the read loop would never see end of file if the server exited
  // without reporting a number.
  close(fds[1]);
  std::string number;
  char c;
  while (fPid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) fDisplay = ":" + number;
}

TXvfb::~TXvfb() { StopProgram(fPid, 10000); }

std::unique_ptr<TXDisplayClient> TXvfb::Connect() const {
  if (fDisplay.empty()) return nullptr;
  for (int i = 0; i < 100; ++i) {
    auto x = std::make_unique<TXDisplayClient>(fDisplay);
    if (x->Connected()) return x;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

std::vector<std::string> XProgramEnvironment(const std::string& display, const TempDir& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // Dropped so that the values appended below do not become second entries of the same name.
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("TAPEWARDEN_", 0) == 0 ||
        v.rfind("LSAN_OPTIONS=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("TAPEWARDEN_HOME=" + home.Path());
  const std::string suppressions = home.File("lsan.supp");
  WriteFile(suppressions, "leak:libdbus-1.so\n");
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  return env;
}

}  // namespace tw::testing
