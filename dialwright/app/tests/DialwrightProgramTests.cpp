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

#include <cstdlib>

#include "core/testing/TempDir.h"
#include "core/Files.h"
#include "platform/ui/testing/XWindows.h"

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the shell and its children
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Runs a shell script on an X server of its own with the given screen;
// false when the server did not start or the script did not end within a
// minute (it is then killed). The server's display is the one it says it
// took, never a guess that another server started at the same moment may
// take too.
bool RunUnderXvfb(const std::string& screen, const std::string& script, int& status) {
  tw::testing::TXvfb server(screen);
  if (server.Display().empty()) return false;
  pid_t pid = Spawn({"env", "DISPLAY=" + server.Display(), "sh", "-c", script});
  if (pid <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The number after "<label>:" in xwininfo's report; -1 when missing.
int InfoValue(const std::string& info, const std::string& label) {
  size_t at = info.find(label + ":");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size() + 1);
}

}  // namespace

TEST(DialwrightProgramTest, ShowsItsWholeWindowOnA1280By800Screen) {
  if (!tw::testing::HaveProgram("Xvfb") || !tw::testing::HaveProgram("xwininfo") ||
      !tw::testing::HaveProgram("ffmpeg"))
    GTEST_SKIP() << "Xvfb, xwininfo and ffmpeg are needed";
  tw::testing::TempDir home("dialwright-x");
  tw::testing::WriteFile(home.File("Tapewarden.config"), tw::testing::ReadFile(TW_TEST_DATA_DIR "/split-times.config"));
  const std::string info = home.File("window.txt"), shot = std::string(TW_SCREENSHOT_DIR) + "/dialwright_1280x800.png";
  // Once the window is there and painted, its place and size, and the
  // whole screen as a picture.
  const std::string script =
      "env QT_QPA_PLATFORM=xcb TAPEWARDEN_HOME='" + home.Path() + "' TAPEWARDEN_AUDIO=virtual '" TW_BIN_DIR
      "/dialwright' & app=$!; "
      "for i in $(seq 1 100); do sleep 0.1; xwininfo -name 'Config Audio Logger' > '" + info +
      "' 2>/dev/null && break; done; sleep 1; xwininfo -name 'Config Audio Logger' > '" + info + "'; "
      "ffmpeg -v error -y -f x11grab -video_size 1280x800 -i \"$DISPLAY\" -frames:v 1 '" + shot + "'; "
      "kill -0 $app && alive=0 || alive=1; kill $app 2>/dev/null; wait $app 2>/dev/null; exit $alive";
  int status = 0;
  ASSERT_TRUE(RunUnderXvfb("1280x800x24", script, status))
      << "the X server did not start, or the program did not come up within a minute";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the program was not running when its window was looked for";
  auto text = tw::ReadWholeFile(info);
  ASSERT_TRUE(text.has_value());
  const int x = InfoValue(*text, "Absolute upper-left X"), y = InfoValue(*text, "Absolute upper-left Y");
  const int w = InfoValue(*text, "Width"), h = InfoValue(*text, "Height");
  ASSERT_GT(w, 0) << *text;
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + w, 1280) << *text;
  EXPECT_LE(y + h, 800) << *text;
  EXPECT_TRUE(tw::FileExists(shot));
}

TEST(DialwrightProgramTest, OpensAWindowUnderXvfb) {
  if (!tw::testing::HaveProgram("Xvfb") || !tw::testing::HaveProgram("xwininfo"))
    GTEST_SKIP() << "Xvfb and xwininfo are needed";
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
  int status = 0;
  ASSERT_TRUE(RunUnderXvfb("1400x800x24", script, status))
      << "the X server did not start, or the program did not come up within a minute";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the program was not running when its window was looked for";
  auto windows = tw::ReadWholeFile(tree);
  ASSERT_TRUE(windows.has_value());
  EXPECT_NE(windows->find("\"Config Audio Logger\""), std::string::npos) << *windows;
}
