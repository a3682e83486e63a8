// The launcher with the real programs: the service program's install and
// remove through the own service manager, and trialbench itself on a real
// X display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <thread>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "client/fileshare/GfsGlobals.h"
#include "trialbench/app/DemoLauncherForm.h"
#include "platform/service/OwnServiceManager.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/testing/XWindows.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace testing;

// Clicks install and then remove on the form, and checks each result through a second manager
// object on the same state folder. The environment variables are set before the form exists, so
// that everything it starts works inside the temporary folder.
TEST(LauncherProgramTest, InstallAndUnInstallRegisterAndRemoveTheServiceFromAnOddlyNamedFolder) {
  EnsureTestApplication();
  SetGfsGlobalsProfile(TGfsProfile::SetupTool);
  TempDir home("tw-launcher-service");
  ScopedEnv data("TAPEWARDEN_DATA", home.File("data"));
  ScopedEnv manager("TAPEWARDEN_SERVICE_MANAGER", "own");
  ScopedEnv state("TAPEWARDEN_SERVICE_STATE", home.File("services"));
  // A folder whose name a shell would take apart, holding a link to the program.
  const std::string folder = home.File("Tape warden \"demo\" $(touch pwned) 'x'");
  ASSERT_TRUE(ForceDirectories(folder));
  const std::string program = std::string(TW_BIN_DIR) + "/tapewarden";
  ASSERT_EQ(::symlink(program.c_str(), JoinPath(folder, "tapewarden").c_str()), 0);
  TScriptedPrompter prompter;
  TScopedPrompter scoped(&prompter);
  // The replaced admin check is in force only while the form is constructed, so the constructor
  // must stay between the two calls for its answer to count.
  SetAdminCheck([] { return true; });
  TDemoLauncherForm form;
  SetAdminCheck(nullptr);
  form.ToolFolder = folder;
  form.show();

  // This manager uses the folder that TAPEWARDEN_SERVICE_STATE names, so the test sees the
  // registration without relying on what the form reports.
  OwnServiceManagerOptions options;
  options.stateFolder = home.File("services");
  OwnServiceManager services(options);
  form.Button4->click();
  // The click may return while the command is still running, so events are pumped until the count
  // of running commands is back at zero, for at most 60 seconds.
  ASSERT_TRUE(PumpUntil([&] { return form.ServiceCommandsRunning() == 0; }, 60000));
  ASSERT_TRUE(services.IsInstalled("TapewardenService")) << form.Memo3->toPlainText().toStdString();
  const auto desc = services.Registration("TapewardenService");
  ASSERT_TRUE(desc);
  // The registered path is the link's target under TW_BIN_DIR, not the link inside the oddly named
  // folder.
  EXPECT_EQ(desc->programPath, program);
  EXPECT_FALSE(FileExists(home.File("pwned"))) << "nothing went through a shell";
  EXPECT_FALSE(FileExists(JoinPath(folder, "Service.bat")));
  EXPECT_NE(form.Memo3->toPlainText().toStdString().find("installed"), std::string::npos);

  form.Button5->click();
  ASSERT_TRUE(PumpUntil([&] { return form.ServiceCommandsRunning() == 0; }, 60000));
  EXPECT_FALSE(services.IsInstalled("TapewardenService")) << form.Memo3->toPlainText().toStdString();
  // Neither click may have raised a prompt.
  EXPECT_TRUE(prompter.Texts().empty());
}

TEST(TrialbenchXProgramTest, OpensFitsAndQuitsWhenItsWindowIsClosed) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
  TXvfb server;
  ASSERT_FALSE(server.Display().empty());
  std::unique_ptr<TXDisplayClient> x = TXDisplayClient::Connect(server.Display());
  ASSERT_TRUE(x->Connected());

  TempDir home("tw-trialbench-x");
  ChildGuard child;
  child.pid = SpawnProgram({TW_BIN_DIR "/trialbench"}, XProgramEnvironment(server.Display(), home.Path()));
  ASSERT_GT(child.pid, 0);
  const unsigned long w = x->WaitForWindow("QUV Sentrova Demo Setup", 5000);
  ASSERT_NE(w, 0u) << "no main window within 5 s";
  std::string why;
  EXPECT_TRUE(x->WindowFits(w, 440, 586, 1280, 800, why)) << why;

  x->CloseWindow(w);
  // The exit is awaited before the log files are looked at, so what the program writes while
  // closing is there.
  const int code = WaitExit(child.pid, 30000);
  // Once the exit code is in, the process number may belong to another process, so the guard must
  // no longer hold it.
  if (code != -1) child.pid = -1;
  EXPECT_EQ(code, 0);
  // It wrote its debug log stores where the client folders say.
  EXPECT_TRUE(FileExists(home.File(".system/Gazetrix4/System/Log/trialbench/logfile.gxq")));
  EXPECT_TRUE(FileExists(home.File(".system/Gazetrix4/System/Log/_Global/logfile.gxq")));
}

}  // namespace
}  // namespace tw
