/*
 * Tests the systemd backend without touching systemd: the manager writes units into a temporary
 * folder and sends its commands to a fake runner. A test scripts the fake's replies, calls the
 * manager, then compares the result, the error text, the unit file and the recorded commands. The
 * fake keeps its replies and call list for the whole test, so states are set again before each
 * step and the list is cleared where only later commands count.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/service/SystemdServiceManager.h"
#include "core/testing/TempDir.h"
#include "core/Files.h"

using namespace tw;
using tw::testing::TempDir;

namespace {

using Argv = std::vector<std::string>;

// Records every command; answers "show" with the states set by the test.
class FakeRunner final : public CommandRunner {
 public:
  // argv[0] is the systemctl path, so the verb sits at index 1. A "show" reply is filled in even
  // when showFails makes the exit code 1; other verbs succeed silently unless failWith is set.
  int Run(const Argv& argv, std::string* out) override {
    calls.push_back(argv);
    if (argv.size() > 1 && argv[1] == "show") {
      std::string active = "inactive";
      if (!activeStates.empty()) {
        active = activeStates.front();
        // The last state is never removed, so it repeats for all further queries: {"active",
        // "deactivating"} answers active once and deactivating from then on. That is how a service
        // that never stops is played.
        if (activeStates.size() > 1) activeStates.pop_front();
      }
      if (out)
        *out = "LoadState=" + loadState + "\nActiveState=" + active + "\nUnitFileState=" + unitFileState + "\n";
      return showFails ? 1 : 0;
    }
    if (out) *out = failWith;
    return failWith.empty() ? 0 : 1;
  }
  // The calls other than "show", as "verb args…" lines.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.size() > 1 && c[1] == "show") continue;
      std::string line;
      for (size_t i = 1; i < c.size(); ++i) line += (i > 1 ? " " : "") + c[i];
      out.push_back(line);
    }
    return out;
  }
  std::vector<Argv> calls;
  std::string loadState = "loaded";
  // Replies are consumed from the front, one per "show"; with none set the service counts as
  // inactive.
  std::deque<std::string> activeStates;
  std::string unitFileState = "enabled";
  // Both the switch and the message: non-empty text makes each command other than "show" print it
  // and exit with 1.
  std::string failWith;
  bool showFails = false;
};

// A valid registration that tests copy and alter one field at a time. The blank in the environment
// value makes quoting matter, and startType keeps its default, which Install turns into "enable".
ServiceInstallSpec TapewardenSpec() {
  ServiceInstallSpec s;
  s.keyName = "TapewardenService";
  s.displayName = "Tapewarden";
  s.description = "QUV Audio Logger Service, records from audio devices and archives audio";
  s.programPath = "/opt/tapewarden/tapewarden";
  s.environment = {"TAPEWARDEN_HOME=/srv/tape warden"};
  return s;
}

class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  SystemdServiceManagerTest() {
    SystemdServiceManagerOptions o;
    o.unitFolder = dir.Path();
    o.systemctl = "/usr/bin/systemctl";
    o.runner = &runner;
    // Short times keep the test of a stop that never completes quick; the 50 reappears in its
    // expected error.
    o.stopWaitMs = 50;
    o.pollMs = 1;
    mgr = std::make_unique<SystemdServiceManager>(o);
  }
  TempDir dir;
  // Declared before mgr, which holds a pointer to it: members are destroyed in reverse order, so
  // the manager goes first.
  FakeRunner runner;
  std::unique_ptr<SystemdServiceManager> mgr;
};

}  // namespace

TEST_F(SystemdServiceManagerTest, InstallWritesTheUnitAndEnablesIt) {
  ASSERT_TRUE(mgr->Install(TapewardenSpec()));
  EXPECT_EQ(tw::testing::ReadFile(dir.File("TapewardenService.service")),
            "[Unit]\n"
            "Description=QUV Audio Logger Service, records from audio devices and archives audio\n"
            "X-DisplayName=Tapewarden\n"
            "After=network.target sound.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/tapewarden/tapewarden\"\n"
            "Environment=\"TAPEWARDEN_HOME=/srv/tape warden\"\n"
            "KillSignal=SIGTERM\n"
            "Restart=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The reload must come first, so that systemd knows the new unit file when it is asked to enable
  // it.
  EXPECT_EQ(runner.Actions(), (std::vector<std::string>{"daemon-reload", "enable TapewardenService.service"}));
  EXPECT_EQ(runner.calls.at(0).at(0), "/usr/bin/systemctl");

  // Installing again under the same key and display name is accepted, so a unit does not clash
  // with itself. Demand start sends "disable", which undoes the earlier "enable".
  auto demand = TapewardenSpec();
  demand.startType = ServiceStartType::Demand;
  runner.calls.clear();
  ASSERT_TRUE(mgr->Install(demand));
  EXPECT_EQ(runner.Actions(), (std::vector<std::string>{"daemon-reload", "disable TapewardenService.service"}));
}

TEST(SystemdUnitTextTest, ExecWordsAndValuesAreQuoted) {
  // systemd expands % specifiers and $ variables in command lines, so both are doubled to stay
  // literal, while inner quotes and backslashes get a backslash. The empty word still yields a
  // pair of quotes, or the argument would vanish.
  const std::vector<std::pair<std::string, std::string>> words = {
      {"/opt/tw/tapewarden", "\"/opt/tw/tapewarden\""},
      {"two words", "\"two words\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : words) EXPECT_EQ(SystemdServiceManager::QuoteExecWord(in), out) << in;
  // A plain value gets its percent signs doubled but no surrounding quotes.
  EXPECT_EQ(SystemdServiceManager::EscapeUnitValue("50% of %n"), "50%% of %%n");

  auto desc = TapewardenSpec();
  desc.displayName = "Tape%warden";
  desc.arguments = {"-x", "a b"};
  desc.environment = {"A=\"q\" 5%"};
  std::string text = SystemdServiceManager::UnitFileText(desc);
  EXPECT_NE(text.find("X-DisplayName=Tape%%warden\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/opt/tapewarden/tapewarden\" \"-x\" \"a b\"\n"), std::string::npos);
  EXPECT_NE(text.find("Environment=\"A=\\\"q\\\" 5%%\"\n"), std::string::npos) << text;
}

// Text that could add lines to the unit (or run a command) is refused before
// anything is written or run.
TEST_F(SystemdServiceManagerTest, UnsafeRegistrationsAreRefused) {
  // Each copy breaks one rule: line breaks in the description, an argument and the environment, a
  // key name that climbs out of the unit folder, a trailing backslash that would join the next
  // line, and a start type Install does not accept.
  std::vector<ServiceInstallSpec> bad(6, TapewardenSpec());
  bad[0].description = "Logger\nExecStartPre=/bin/rm -rf /";
  bad[1].arguments = {"ok", "x\n[Service]"};
  bad[2].keyName = "../../tmp/evil";
  bad[3].description = "ends in a continuation \\";
  bad[4].environment = {"A=1\nExecStart=/bin/sh"};
  bad[5].startType = ServiceStartType::Disabled;
  for (const auto& desc : bad) {
    std::string error;
    EXPECT_FALSE(mgr->Install(desc, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(FileExists(dir.File("TapewardenService.service")));
}

TEST_F(SystemdServiceManagerTest, QueryMapsSystemdStates) {
  const std::vector<std::pair<std::string, ServiceState>> cases = {
      {"active", ServiceState::Running},         {"reloading", ServiceState::Running},
      {"activating", ServiceState::StartPending}, {"deactivating", ServiceState::StopPending},
      {"inactive", ServiceState::Stopped},        {"failed", ServiceState::Stopped},
  };
  for (const auto& [active, expected] : cases) {
    runner.activeStates = {active};
    ServiceState s{};
    EXPECT_TRUE(mgr->QueryState("TapewardenService", s)) << active;
    EXPECT_EQ(s, expected) << active;
  }
  EXPECT_EQ(runner.calls.back(), (Argv{"/usr/bin/systemctl", "show", "--property=LoadState,ActiveState,UnitFileState",
                                       "TapewardenService.service"}));

  std::string error;
  // Starts as Running so that the later change to NotInstalled can be seen.
  ServiceState s = ServiceState::Running;
  // A state outside the table is an error, not a guess.
  runner.activeStates = {"odd"};
  EXPECT_FALSE(mgr->QueryState("TapewardenService", s, &error));
  // The fake still exits with 0 here, so the answer has to come from LoadState. The query returns
  // false yet sets the state, which lets a caller tell a missing service from a failed query.
  runner.loadState = "not-found";
  runner.activeStates = {"inactive"};
  EXPECT_FALSE(mgr->QueryState("TapewardenService", s, &error));
  EXPECT_EQ(s, ServiceState::NotInstalled);
  EXPECT_FALSE(mgr->IsInstalled("TapewardenService"));
  runner.loadState = "loaded";
  runner.showFails = true;
  EXPECT_FALSE(mgr->QueryState("TapewardenService", s, &error));
  EXPECT_NE(error.find("systemctl show"), std::string::npos) << error;
}

TEST_F(SystemdServiceManagerTest, StartAndStopCommands) {
  runner.activeStates = {"inactive"};
  EXPECT_TRUE(mgr->Start("TapewardenService"));
  runner.activeStates = {"active"};
  // The refusal comes from the queried state: the list of actions below holds a single start.
  EXPECT_FALSE(mgr->Start("TapewardenService"));  // already running

  // The first reply lets the stop go ahead, and the following ones are read while waiting. With
  // --no-block systemctl returns at once, so the manager has to poll for the end itself.
  runner.activeStates = {"active", "deactivating", "inactive"};
  std::string error;
  EXPECT_TRUE(mgr->Stop("TapewardenService", &error)) << error;
  EXPECT_EQ(runner.Actions(),
            (std::vector<std::string>{"start --no-block TapewardenService.service",
                                      "stop --no-block TapewardenService.service"}));

  runner.activeStates = {"inactive"};
  EXPECT_FALSE(mgr->Stop("TapewardenService", &error));
  EXPECT_NE(error.find("not running"), std::string::npos);
  runner.activeStates = {"active", "deactivating"};  // never gets there
  EXPECT_FALSE(mgr->Stop("TapewardenService", &error));
  EXPECT_NE(error.find("did not stop within 50 ms"), std::string::npos) << error;

  runner.activeStates = {"inactive"};
  runner.failWith = "Access denied";
  EXPECT_FALSE(mgr->Start("TapewardenService", &error));
  // The message joins the command's words, without the program path, to what the command printed.
  EXPECT_EQ(error, "systemctl start --no-block TapewardenService.service failed: Access denied");
}

TEST_F(SystemdServiceManagerTest, UninstallStopsDisablesAndRemovesTheUnit) {
  std::string error;
  // Without a unit file in the folder nothing is run, so a wrong name cannot stop or disable
  // another service.
  EXPECT_FALSE(mgr->Uninstall("TapewardenService", &error));  // no unit file
  EXPECT_TRUE(runner.calls.empty());
  ASSERT_TRUE(mgr->Install(TapewardenSpec()));
  runner.calls.clear();
  EXPECT_TRUE(mgr->Uninstall("TapewardenService", &error)) << error;
  // This stop lacks --no-block, so systemctl waits for the service to end before the unit is
  // disabled and removed. The reload makes systemd drop the deleted unit, and reset-failed clears
  // a failure it may still remember.
  EXPECT_EQ(runner.Actions(),
            (std::vector<std::string>{"stop TapewardenService.service", "disable TapewardenService.service",
                                      "daemon-reload", "reset-failed TapewardenService.service"}));
  EXPECT_FALSE(FileExists(dir.File("TapewardenService.service")));
}

TEST_F(SystemdServiceManagerTest, DisplayNamesResolveFromUnitFiles) {
  auto desc = TapewardenSpec();
  desc.displayName = "Tape%warden";
  ASSERT_TRUE(mgr->Install(desc));
  // Here the name stands under [Service] instead of [Unit], and the lookup must still answer with
  // the installed unit.
  tw::testing::WriteFile(dir.File("other.service"), "[Service]\nX-DisplayName=Tape%%warden\n");
  // The file holds "Tape%%warden", so the lookup has to undo the doubling before it compares,
  // ignoring case. Key names and partial names do not match.
  EXPECT_EQ(mgr->KeyNameOf("tape%WARDEN"), "TapewardenService");
  EXPECT_EQ(mgr->KeyNameOf("TapewardenService"), std::nullopt);
  EXPECT_EQ(mgr->KeyNameOf("Tapewarden"), std::nullopt);

  // A new key whose display name differs only in case is refused, since a lookup by that name
  // could no longer give one answer.
  auto clash = TapewardenSpec();
  clash.keyName = "Another";
  clash.displayName = "TAPE%WARDEN";
  std::string error;
  EXPECT_FALSE(mgr->Install(clash, &error));
  EXPECT_NE(error.find("already used"), std::string::npos);
}

TEST_F(SystemdServiceManagerTest, StartTypesFollowTheUnitFileState) {
  // A static unit cannot be enabled but can still be started, hence Demand; a masked one cannot be
  // started at all, hence Disabled.
  const std::vector<std::pair<std::string, ServiceStartType>> cases = {
      {"enabled", ServiceStartType::Automatic},
      {"disabled", ServiceStartType::Demand},
      {"static", ServiceStartType::Demand},
      {"masked", ServiceStartType::Disabled},
  };
  for (const auto& [fileState, type] : cases) {
    runner.unitFileState = fileState;
    ServiceStartType t{};
    EXPECT_TRUE(mgr->GetStartType("TapewardenService", t));
    EXPECT_EQ(t, type) << fileState;
  }
  runner.calls.clear();
  EXPECT_TRUE(mgr->SetStartType("TapewardenService", ServiceStartType::Demand));
  EXPECT_TRUE(mgr->SetStartType("TapewardenService", ServiceStartType::Automatic));
  // Refused without running a command, as the two recorded actions show.
  EXPECT_FALSE(mgr->SetStartType("TapewardenService", ServiceStartType::Disabled));
  EXPECT_EQ(runner.Actions(),
            (std::vector<std::string>{"disable TapewardenService.service", "enable TapewardenService.service"}));
}
