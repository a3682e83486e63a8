// The real program in a real (virtual) X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/TempDir.h"
#include "core/Files.h"

// Handed to posix_spawnp below, so the child sees this process's environment, its search path
// included.
extern char** environ;

namespace {

// Answers the child's pid, or -1 when it could not be started. Since the child leads a new process
// group, that pid is also the group's id, which the test needs to kill everything at once.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers lead into `argv`, which therefore has to stay alive until the spawn call has
  // returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: xvfb-run and its children
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

TEST(DialwrightProgramTest, OpensAWindowUnderXvfb) {
  if (!tw::testing::HaveProgram("xvfb-run") || !tw::testing::HaveProgram("xwininfo"))
    GTEST_SKIP() << "xvfb-run and xwininfo are needed";
  tw::testing::TempDir home("dialwright-x");
  const std::string tree = home.File("windows.txt");
  // The program starts on an empty home (it warns about the missing
  // configuration); a second client lists the display's windows.
  const std::string script =
      "env QT_QPA_PLATFORM=xcb TAPEWARDEN_HOME='" + home.Path() + "' TAPEWARDEN_AUDIO=virtual '" TW_BIN_DIR
      "/dialwright' & app=$!; "
      "for i in $(seq 1 100); do sleep 0.1; xwininfo -root -tree > '" + tree +
      "' 2>/dev/null; grep -q 'Config Audio Logger' '" + tree + "' && break; done; "
      "kill -0 $app && alive=0 || alive=1; kill $app 2>/dev/null; wait $app 2>/dev/null; exit $alive";
  pid_t pid = Spawn({"xvfb-run", "-a", "-s", "-screen 0 1400x800x24", "sh", "-c", script});
  ASSERT_GT(pid, 0);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative pid signals the whole group; killing xvfb-run alone could leave the X server,
      // the shell and the program behind.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the program did not come up within a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code is the script's `alive`: 0 when `kill -0` still found the program after the
  // search for its window.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the program was not running when its window was looked for";
  // The listing is that of the last round: the one that matched, or the hundredth.
  auto windows = tw::ReadWholeFile(tree);
  ASSERT_TRUE(windows.has_value());
  EXPECT_NE(windows->find("\"Config Audio Logger\""), std::string::npos) << *windows;
}
