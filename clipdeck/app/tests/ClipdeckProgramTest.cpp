// The program clipdeck on a real X display, started as a user starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "platform/ui/testing/XWindows.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

// Runs the built program as a child process on a virtual X display with an empty home folder and
// watches it from outside: its windows through a separate X client, its exit code and the files it
// leaves. The display and the home are made first because the child's environment names both. The
// second copy is stopped before the first is closed, so the exit code and the files are checked
// with one copy left.
TEST(ClipdeckXProgramTest, OpensWithAnEmptyHomeFitsTheScreenAndQuitsWhenClosed) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
  TXvfb server("1280x800x24");
  ASSERT_FALSE(server.Display().empty());
  std::unique_ptr<TXDisplayClient> x = TXDisplayClient::Connect(server.Display());
  ASSERT_TRUE(x->Connected());

  TempDir home("tw-clipdeck-x");
  const std::vector<std::string> env =
      XProgramEnvironment(server.Display(), home.Path(),
                          {"HOME=" + home.Path(), "XDG_CONFIG_HOME=" + home.File(".config"),
                           "XDG_DATA_HOME=" + home.File(".local/share"), "XDG_RUNTIME_DIR=" + home.Path()});
  ChildGuard first, second;
  first.pid = SpawnProgram({TW_BIN_DIR "/clipdeck"}, env);
  ASSERT_GT(first.pid, 0);
  const unsigned long w = x->WaitForWindow("QUV Sentrova", 5000);
  ASSERT_NE(w, 0u) << "no main window within 5 s";
  std::string why;
  EXPECT_TRUE(x->WindowFits(w, 400, 1, 1280, 800, why)) << why;
  EXPECT_TRUE(FileExists(home.File("QUVClipdeckActive.lock"))) << "the running copy is marked";

  // A second copy runs beside the first.
  second.pid = SpawnProgram({TW_BIN_DIR "/clipdeck"}, env);
  ASSERT_GT(second.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return x->CountWindows("QUV Sentrova") == 2; }, 20000)) << "the second copy is up";
  StopProgram(second.pid, 20000);
  second.pid = -1;

  // Closed as a window manager closes it, the program ends and leaves its files.
  x->CloseWindow(w);
  const int code = WaitExit(first.pid, 30000);
  // A code of -1 means that the program did not end in time; its id then stays in the guard, which
  // still has a child to deal with.
  if (code != -1) first.pid = -1;
  EXPECT_EQ(code, 0);
  const std::string settings = home.File("QUVMobile/QUVSentrova/Settings");
  for (const char* name : {"QUVSentrova.cfg", "MainForm.txt", "AudioExtract.txt", "FileSelection.txt"})
    EXPECT_TRUE(FileExists(settings + "/" + name)) << name;
  struct stat st {};
  ASSERT_EQ(::stat((settings + "/svserverinfo.db").c_str(), &st), 0) << "the server list is made at the first activation";
  // The mask drops the file type bits; 0600 lets the owner alone read and write the server list.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tw
