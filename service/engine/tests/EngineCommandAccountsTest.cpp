// The control module of the engine admits each command for the account the
// engine's command table names, also after the module was built again by a
// new start.
#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "platform/audio/VirtualAudio.h"
#include "service/engine/ArchiveModule.h"
#include "service/engine/tests/FakeGroup.h"
#include "service/testing/ProgramHarness.h"
#include "shared/config/AudioLoggerPasswords.h"

using namespace tw;
using tw::testing::CallLog;
using tw::testing::FakeGroup;
using tw::testing::TempDir;

namespace {

// Both passwords are stored by SetUp and sent again by Ask, so a refusal in these tests comes from
// the kind of account and not from a wrong password.
constexpr const char* kUserPassword = "userpw";
constexpr const char* kAdminPassword = "adminpw";

// Runs an engine over fake channel groups and a virtual audio backend, and talks to it through its
// TCP port as a client would. The dispatcher notes each command instead of carrying it out, so a
// test sees both the client's answer and whether the command got through.
class EngineCommandAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio::InstallVirtualBackend();
    // The same port goes into the saved options and into Ask, so it has to be chosen before the
    // configuration is written.
    port = tw::testing::FreeLoopbackPort();
    settings.SettleMs = 0;
    settings.SpoolMinutes = 2;
    settings.Control.registryPath = dir.File("registry");
    settings.Control.accountsStorePath = dir.File("admin");
    settings.Control.bindAddress = "127.0.0.1";
    settings.GroupFactory = [this](int g) { return std::make_unique<FakeGroup>(g, log); };
    config = dir.File("Tapewarden.config");
    TAudioLoggerOptions o(8);
    TAudioLoggerChannelOptions g;
    g.Mode = acm_Stereo;
    g.RecordDeviceId = 0;
    o.SetChannelGroup(0, &g);
    o.SetServiceTcpPort(std::to_string(port));
    ASSERT_TRUE(o.SaveToFile(config));
    TAudioLoggerPasswords accounts(dir.File("admin"));
    accounts.SetAdminPwd(kAdminPassword);
    accounts.SetBasicUserPwd(kUserPassword);
    ASSERT_TRUE(accounts.SaveToFile(dir.File("Tapewarden.keys")));
  }
  // The engine is a local of the test body and is gone by the time this runs, so no engine
  // outlives the backend.
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  std::unique_ptr<TArchiveModule> MakeEngine() {
    auto e = std::make_unique<TArchiveModule>(settings);
    e->SetCommandDispatcher([this](TTcpControlThread&, TAudioLoggerAccountType, const std::string& command,
                                   const std::vector<std::string>&, TClientCommandResult& r) {
      // Noted before the result is built, so the list holds precisely the commands that reached
      // the dispatcher.
      calls.Add(command);
      r.ResultStream = std::make_unique<TMemoryDataStream>("ran " + command);
      r.ResultSize = r.ResultStream->GetSize();
      r.ResultOk = true;
    });
    return e;
  }
  // "<code> <body or the refusal's text>" of a command run by the user or the admin.
  std::string Ask(const std::string& command, bool admin) {
    tw::testing::TLoggerReply r = tw::testing::LoggerGet(port, "command=" + command, admin ? "ADMIN" : "user",
                                                         admin ? kAdminPassword : kUserPassword);
    // A refusal for want of administrator rights is cut to a fixed text, "401 admin only" for code
    // 401. Another refusal keeps its body and so fails the comparison visibly.
    if (r.Code != 200 && r.Body.find(kCtlAdminOnly) != std::string::npos) return std::to_string(r.Code) + " admin only";
    return std::to_string(r.Code) + " " + r.Body;
  }

  TempDir dir;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  CallLog calls;
  int port = 0;
  TArchiveModuleSettings settings;
  std::string config;
};

}  // namespace

TEST_F(EngineCommandAccountsTest, TheTablesAccountsDecideWhoMayRunACommand) {
  auto engine = MakeEngine();
  // A rule unlike the protocol's: "status" for the administrator, every
  // other command (also "control") for any account.
  engine->SetCommandAccounts([](const std::string& command) { return command == "status" ? at_Admin : at_BasicUser; });
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  // The account rule is set once, ahead of the loop. The second pass therefore passes only if the
  // engine still applies it after StopLoggerEngine.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "after a stop and a new start");
    ASSERT_TRUE(engine->StartLoggerEngine());
    EXPECT_EQ(Ask("status", false), "401 admin only");
    EXPECT_EQ(Ask("status", true), "200 ran status");
    EXPECT_EQ(Ask("control", false), "200 ran control");
    // Three requests leave two entries: the user's "status" was refused before the dispatcher.
    EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"status", "control"}));
    // Without this the second pass would also find the first pass's commands.
    calls.Clear();
    engine->StopLoggerEngine();
  }
}

TEST_F(EngineCommandAccountsTest, WithoutTheTablesAccountsOnlyControlNeedsTheAdministrator) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  ASSERT_TRUE(engine->StartLoggerEngine());
  // The capital letter is deliberate: a different spelling of the command must not get a user past
  // the check.
  EXPECT_EQ(Ask("Control", false), "401 admin only");
  EXPECT_EQ(Ask("status", false), "200 ran status");
  EXPECT_EQ(Ask("control", true), "200 ran control");
  engine->StopLoggerEngine();
}
