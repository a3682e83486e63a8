/*
 * Checks how the service backend is picked from a setting and the machine, how the administrator
 * check can be swapped, and what the command runner hands back. The tests work on process-wide
 * state, namely environment variables and the installed admin check, so overrides are scoped or
 * undone before a test ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/service/OwnServiceManager.h"
#include "platform/service/ServiceManager.h"
#include "core/testing/TempDir.h"

using namespace tw;
using tw::testing::ScopedEnv;

TEST(ServiceManagerChoiceTest, SettingAndMachinePickTheBackend) {
  struct Case {
    const char* setting;
    bool systemdRuns;
    ServiceManagerKind kind;
  };
  // "own" wins although systemd runs, and "systemd" wins although it doesn't; empty text leaves
  // the choice to the machine. " OWN " shows that case and surrounding blanks are ignored.
  const Case cases[] = {
      {"", true, ServiceManagerKind::Systemd},      {"", false, ServiceManagerKind::Own},
      {"auto", true, ServiceManagerKind::Systemd},  {"own", true, ServiceManagerKind::Own},
      {" OWN ", true, ServiceManagerKind::Own},     {"systemd", false, ServiceManagerKind::Systemd},
      {"bogus", false, ServiceManagerKind::Own},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveServiceManagerKind(ParseServiceManagerKind(c.setting), c.systemdRuns), c.kind)
        << c.setting << " " << c.systemdRuns;

  tw::testing::TempDir dir;
  ScopedEnv state("TAPEWARDEN_SERVICE_STATE", dir.File("state/"));
  {
    ScopedEnv kind("TAPEWARDEN_SERVICE_MANAGER", "own");
    auto m = MakeServiceManager();
    EXPECT_EQ(m->BackendName(), "own");
    // The unchecked cast is valid only because "own" builds this class. The folder set as "state/"
    // comes back without its slash.
    EXPECT_EQ(static_cast<OwnServiceManager&>(*m).StateFolder(), dir.File("state"));
  }
  {
    ScopedEnv kind("TAPEWARDEN_SERVICE_MANAGER", "systemd");
    EXPECT_EQ(MakeServiceManager()->BackendName(), "systemd");
  }
  {
    // An empty value counts as unset, hiding the outer folder, so the path derives from
    // TAPEWARDEN_DATA.
    ScopedEnv none("TAPEWARDEN_SERVICE_STATE", "");
    ScopedEnv data("TAPEWARDEN_DATA", dir.File("data"));
    EXPECT_EQ(DefaultServiceStateFolder(), dir.File("data/services"));
  }
}

TEST(ServiceManagerChoiceTest, AdminCheckIsTheEffectiveUserAndCanBeReplaced) {
  EXPECT_EQ(IsAdmin(), ::geteuid() == 0);
  SetAdminCheck([] { return false; });
  EXPECT_FALSE(IsAdmin());
  SetAdminCheck([] { return true; });
  EXPECT_TRUE(IsAdmin());
  // A null check brings back the built-in one; otherwise later tests would inherit the lambda.
  SetAdminCheck(nullptr);
  EXPECT_EQ(IsAdmin(), ::geteuid() == 0);
}

TEST(ProcessCommandRunnerTest, CollectsOutputAndExitCodeWithoutAShell) {
  ProcessCommandRunner r;
  std::string out;
  EXPECT_EQ(r.Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, &out), 3);
  EXPECT_EQ(out, "out\nerr\n");
  // An argument is one word, never shell text.
  EXPECT_EQ(r.Run({"/bin/echo", "a; echo injected", "$HOME"}, &out), 0);
  EXPECT_EQ(out, "a; echo injected $HOME\n");
  // -1 marks a program that could not be run, and the reason takes the place of its output.
  EXPECT_EQ(r.Run({"/nonexistent/systemctl", "show"}, &out), -1);
  EXPECT_NE(out.find("Unable to run /nonexistent/systemctl"), std::string::npos) << out;
}
