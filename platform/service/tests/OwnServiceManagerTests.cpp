/*
 * Runs the service manager that needs no init system against real processes, and then a whole
 * service program under it. A manager keeps its registrations, pid records and logs in a state
 * folder, so two manager objects on one folder see the same services. The tests install a
 * registration, start it, watch its state and log, then stop and remove it. Since processes start
 * and end on their own time, most checks on them poll with WaitUntil. The last two tests run the
 * built service program and compare the events it writes to a file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/service/OwnServiceManager.h"
#include "core/testing/TempDir.h"
#include "core/Files.h"
#include "core/testing/Wait.h"

extern char** environ;

using namespace tw;
using tw::testing::ReadFile;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;

using tw::testing::WaitUntil;

namespace {

// Builds a valid registration that a test can then spoil or extend in one field. The start type is
// Demand, which the start type test relies on as its first value.
ServiceInstallSpec Registration(const std::string& key, const std::string& display, const std::string& program,
                        std::vector<std::string> args = {}) {
  ServiceInstallSpec s;
  s.keyName = key;
  s.displayName = display;
  s.description = display + " service";
  s.programPath = program;
  s.arguments = std::move(args);
  s.startType = ServiceStartType::Demand;
  return s;
}

// Ends a started program and whatever it started (its process group).
void KillGroup(pid_t pid) {
  pid_t group = ::getpgid(pid);
  // getpgid gives -1 for a process that is gone, and a negated -1 would address pid 1. The second
  // check keeps the test from killing itself when the process still shares its group.
  if (group > 0 && group != ::getpgid(0)) ::kill(-group, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The result of the query is dropped here, so tests that care about a failed query call QueryState
// themselves.
ServiceState StateOf(ServiceManager& m, const std::string& key) {
  ServiceState s{};
  m.QueryState(key, s);
  return s;
}

class OwnServiceManagerTest : public ::testing::Test {
 protected:
  // The short wait of 200 ms suits the test whose program ignores SIGTERM. Tests that expect a
  // clean stop make their own manager with 3000 ms.
  OwnServiceManagerTest() : mgr(Options(200)) {}
  OwnServiceManagerOptions Options(uint32_t stopWaitMs) {
    OwnServiceManagerOptions o;
    o.stateFolder = dir.File("state");
    o.stopWaitMs = stopWaitMs;
    o.pollMs = 5;
    return o;
  }
  // mgr shares its state folder with the managers that tests create through Options(), so it also
  // finds processes which those started. A long-running service under a new key has to be added to
  // this list.
  void TearDown() override {
    // Nothing started here may outlive the test.
    for (const char* key : {"Sleeper", "Stubborn", "TwStandInService"})
      if (pid_t pid = mgr.ProcessId(key)) KillGroup(pid);
  }
  // Must stay declared before mgr, because the constructor calls Options(), which reads this
  // folder to build the manager.
  TempDir dir;
  OwnServiceManager mgr;
};

}  // namespace

TEST_F(OwnServiceManagerTest, InstallsStartsQueriesStopsAndUninstallsARealProgram) {
  OwnServiceManager m(Options(3000));
  ASSERT_TRUE(m.Install(Registration("Sleeper", "Sleeper", "/bin/sleep", {"30"})));
  EXPECT_TRUE(m.IsInstalled("Sleeper"));
  EXPECT_EQ(StateOf(m, "Sleeper"), ServiceState::Stopped);

  // Started from a thread that blocks SIGTERM: the program must not inherit that.
  std::atomic<bool> started{false};
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // A signal mask is kept across fork and exec. If the manager passed it on, the sleep would
    // never act on SIGTERM and the stop below would run out of time. Only this thread is changed,
    // so the test's own thread keeps its mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    started = m.Start("Sleeper");
  }).join();
  ASSERT_TRUE(started);
  EXPECT_EQ(StateOf(m, "Sleeper"), ServiceState::Running);
  pid_t pid = m.ProcessId("Sleeper");
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "runs in its own session";
  // Only a session leader can gain a controlling terminal by opening one. The program must be in a
  // new session without leading it, so its pid and session id have to differ.
  EXPECT_NE(::getsid(pid), pid) << "and cannot take a terminal as its leader";

  std::string error;
  EXPECT_FALSE(m.Start("Sleeper", &error));
  EXPECT_NE(error.find("already running"), std::string::npos) << error;

  EXPECT_TRUE(m.Stop("Sleeper", &error)) << error;
  EXPECT_EQ(StateOf(m, "Sleeper"), ServiceState::Stopped);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(m.Stop("Sleeper", &error));
  EXPECT_NE(error.find("not running"), std::string::npos) << error;

  EXPECT_TRUE(m.Uninstall("Sleeper", &error)) << error;
  ServiceState s{};
  // The query fails for an unknown service but still fills in the state, so a caller can tell "not
  // installed" from the value alone.
  EXPECT_FALSE(m.QueryState("Sleeper", s));
  EXPECT_EQ(s, ServiceState::NotInstalled);
  EXPECT_FALSE(FileExists(m.RecordFile("Sleeper")));
  EXPECT_FALSE(m.Start("Sleeper"));
  EXPECT_FALSE(m.Uninstall("Sleeper"));
}

TEST_F(OwnServiceManagerTest, UninstallStopsARunningService) {
  OwnServiceManager m(Options(3000));
  ASSERT_TRUE(m.Install(Registration("Sleeper", "Sleeper", "/bin/sleep", {"30"})));
  ASSERT_TRUE(m.Start("Sleeper"));
  // Taken before the uninstall, since afterwards there is no registration left to ask for the pid.
  pid_t pid = m.ProcessId("Sleeper");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(m.Uninstall("Sleeper"));
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(m.IsInstalled("Sleeper"));
}

TEST_F(OwnServiceManagerTest, ProgramGetsItsArgumentsRegisteredEnvironmentAndLogFile) {
  // Set in the test's own environment only. The empty "leak=" in the expected log shows that a
  // service gets its registered variables and does not inherit this one.
  ScopedEnv leak("TW_NOT_FOR_SERVICES", "leaked");
  // With sh -c the first word after the script becomes $0, so "two words %41" shows up as arg=. It
  // must arrive as one word and unchanged, although "%41" would be "A" if it were taken for an
  // escape.
  auto desc = Registration("Echo", "Echo", "/bin/sh",
                   {"-c", "echo \"arg=$0 foo=$FOO leak=$TW_NOT_FOR_SERVICES status=$TAPEWARDEN_SERVICE_STATUS\"; pwd",
                    "two words %41"});
  desc.environment = {"FOO=bar baz"};
  ASSERT_TRUE(mgr.Install(desc));
  ASSERT_TRUE(mgr.Start("Echo"));
  // pwd prints last, so a line holding only "/" means that the output is complete. It also shows
  // that the service runs in the root folder.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(mgr.LogFile("Echo")).find("\n/\n") != std::string::npos; }));
  EXPECT_EQ(ReadFile(mgr.LogFile("Echo")),
            "arg=two words %41 foo=bar baz leak= status=" + mgr.StatusFile("Echo") + "\n/\n");
  EXPECT_TRUE(WaitUntil([&] { return StateOf(mgr, "Echo") == ServiceState::Stopped; }));
}

TEST_F(OwnServiceManagerTest, RefusesBadRegistrationsAndWritesNothing) {
  // Holds the display name that one of the rows below asks for in capitals, since names are
  // compared without regard to case.
  ASSERT_TRUE(mgr.Install(Registration("Taken", "Tapewarden", "/bin/true")));
  struct Case {
    const char* name;
    ServiceInstallSpec desc;
    const char* why;
  };
  auto withArg = Registration("Arg", "Arg", "/bin/true", {"line\nbreak"});
  auto withEnv = Registration("Env", "Env", "/bin/true");
  withEnv.environment = {"=x"};
  const std::vector<Case> cases = {
      {"path in the key", Registration("../evil", "Evil", "/bin/true"), "not a valid service name"},
      {"empty key", Registration("", "Evil", "/bin/true"), "not a valid service name"},
      {"relative program", Registration("Rel", "Rel", "bin/true"), "absolute"},
      {"empty display name", Registration("NoName", " ", "/bin/true"), "display name"},
      {"display name of another service", Registration("Other", "TAPEWARDEN", "/bin/true"), "already used"},
      {"line break in an argument", withArg, "argument"},
      {"environment without a name", withEnv, "NAME=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(mgr.Install(c.desc, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  EXPECT_EQ(mgr.KeyNameOf("Tapewarden"), "Taken");
  // "../evil" joined to the state folder would land one level up, beside that folder, so that is
  // where a stray record is looked for.
  EXPECT_FALSE(FileExists(dir.File("evil.service")));
  EXPECT_FALSE(mgr.IsInstalled("Other"));
}

TEST_F(OwnServiceManagerTest, DisplayNamesResolveToKeyNames) {
  ASSERT_TRUE(mgr.Install(Registration("TapewardenService", "Tapewarden", "/bin/true")));
  ASSERT_TRUE(mgr.Install(Registration("Same", "Same", "/bin/true")));
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Tapewarden", "TapewardenService"},
      {"TAPEWARDEN", "TapewardenService"},
      {"TapewardenService", std::nullopt},  // a key name is not a display name
      {"Same", "Same"},
      {"Nothing", std::nullopt},
  };
  for (const auto& [display, key] : cases) EXPECT_EQ(mgr.KeyNameOf(display), key) << display;

  // Installing again updates the registration in place.
  auto desc = Registration("TapewardenService", "Tapewarden", "/bin/true", {"-x"});
  desc.description = "changed";
  // The display name is already in use, but by this same key, so it does not count as a clash.
  ASSERT_TRUE(mgr.Install(desc));
  EXPECT_EQ(mgr.Registration("TapewardenService")->description, "changed");
  EXPECT_EQ(mgr.Registration("TapewardenService")->arguments, std::vector<std::string>{"-x"});
}

TEST_F(OwnServiceManagerTest, RecordsRoundTripAndDamageIsRefused) {
  // The values hold the characters a record could confuse with its own syntax: "=", "%", a tab and
  // an empty argument. "B=%2F" below must come back as written and not as "B=/".
  auto desc = Registration("Rec", "Name with % and = signs", "/opt/a b/prog", {"", "100%", "a=b", "tab\there"});
  desc.environment = {"A=1", "B=%2F"};
  desc.startType = ServiceStartType::Automatic;
  auto back = ParseServiceRecord(FormatServiceRecord(desc));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keyName, desc.keyName);
  EXPECT_EQ(back->displayName, desc.displayName);
  EXPECT_EQ(back->programPath, desc.programPath);
  EXPECT_EQ(back->arguments, desc.arguments);
  EXPECT_EQ(back->environment, desc.environment);
  EXPECT_EQ(back->startType, ServiceStartType::Automatic);

  // In turn these lack the program, lack the name, end inside an escape ("%4"), carry a start type
  // out of range and contain a line without "=". Each one must refuse the whole record and not
  // just skip the bad part.
  for (const char* bad : {"Name=X\n", "Program=/bin/true\n", "Name=X\nProgram=/a%4\n", "Name=X\nProgram=/a\nStartType=9\n",
                          "Name=X\nno equals sign\nProgram=/a\n"})
    EXPECT_FALSE(ParseServiceRecord(bad)) << bad;

  // Nothing has been installed in this test, so the state folder may not exist yet for the
  // hand-written record.
  ForceDirectories(mgr.StateFolder());
  tw::testing::WriteFile(mgr.RecordFile("Broken"), "Name=Broken\nProgram=/bin/true\nStartType=x\n");
  std::string error;
  ServiceState s{};
  EXPECT_FALSE(mgr.QueryState("Broken", s, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  EXPECT_FALSE(mgr.Start("Broken"));
}

TEST_F(OwnServiceManagerTest, StartTypesAndStartFailures) {
  ASSERT_TRUE(mgr.Install(Registration("Missing", "Missing", "/nonexistent/program")));
  std::string error;
  // Install accepted a path that does not exist, so the failure has to surface here. The reason
  // must come back to the caller, and no service may be left looking as if it ran.
  EXPECT_FALSE(mgr.Start("Missing", &error));
  EXPECT_NE(error.find("Unable to run /nonexistent/program"), std::string::npos) << error;
  EXPECT_EQ(StateOf(mgr, "Missing"), ServiceState::Stopped);

  ServiceStartType t{};
  ASSERT_TRUE(mgr.GetStartType("Missing", t));
  EXPECT_EQ(t, ServiceStartType::Demand);
  ASSERT_TRUE(mgr.SetStartType("Missing", ServiceStartType::Automatic));
  ASSERT_TRUE(mgr.GetStartType("Missing", t));
  EXPECT_EQ(t, ServiceStartType::Automatic);
  ASSERT_TRUE(mgr.SetStartType("Missing", ServiceStartType::Disabled));
  EXPECT_FALSE(mgr.Start("Missing", &error));
  // The program is missing as well, so this text shows that the start type is checked before an
  // attempt to run it.
  EXPECT_NE(error.find("disabled"), std::string::npos) << error;
  EXPECT_FALSE(mgr.SetStartType("Unknown", ServiceStartType::Demand));
  t = ServiceStartType::Automatic;
  EXPECT_FALSE(mgr.GetStartType("Unknown", t));
}

TEST_F(OwnServiceManagerTest, StopWaitIsBoundedForAProgramThatIgnoresSigterm) {
  ASSERT_TRUE(mgr.Install(
      Registration("Stubborn", "Stubborn", "/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"})));
  ASSERT_TRUE(mgr.Start("Stubborn"));
  // The script prints "ready" after it has set its trap. A stop sent earlier could still end the
  // shell and the test would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(mgr.LogFile("Stubborn")).find("ready") != std::string::npos; }));
  pid_t pid = mgr.ProcessId("Stubborn");
  auto begin = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(mgr.Stop("Stubborn", &error));
  // The wait itself is 200 ms, and the wide limit leaves room for a busy machine while still
  // catching a stop that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_NE(error.find("did not stop within 200 ms"), std::string::npos) << error;
  EXPECT_EQ(StateOf(mgr, "Stubborn"), ServiceState::StopPending);
  // The registration must stay while the process lives, or nobody could find or stop it by its key
  // any more.
  EXPECT_FALSE(mgr.Uninstall("Stubborn", &error));
  EXPECT_TRUE(mgr.IsInstalled("Stubborn"));
  KillGroup(pid);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(mgr, "Stubborn") == ServiceState::Stopped; }));
}

// A pid record whose process is gone, or whose pid now names another
// process, must not read as running (nor be signalled by a stop).
TEST_F(OwnServiceManagerTest, StalePidRecordsReadStopped) {
  ASSERT_TRUE(mgr.Install(Registration("Sleeper", "Sleeper", "/bin/sleep", {"30"})));
  ASSERT_TRUE(mgr.Start("Sleeper"));
  pid_t pid = mgr.ProcessId("Sleeper");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(mgr, "Sleeper") == ServiceState::Stopped; }));

  // Our own pid with another start time: a reused pid.
  uint64_t start = 0;
  ASSERT_TRUE(ProcessAlive(::getpid(), &start));
  // The record holds the pid and the start time of the process. If the real start time is 90000,
  // the file says 90001, so the pid is alive but belongs to someone else as far as the manager can
  // tell.
  tw::testing::WriteFile(mgr.PidFile("Sleeper"), std::to_string(::getpid()) + " " + std::to_string(start + 1) + "\n");
  EXPECT_EQ(StateOf(mgr, "Sleeper"), ServiceState::Stopped);
  EXPECT_FALSE(mgr.Stop("Sleeper"));  // and we are still here
  tw::testing::WriteFile(mgr.PidFile("Sleeper"), "garbage\n");
  // A record that cannot be read counts as no process, and it must not block the start that
  // follows.
  EXPECT_EQ(StateOf(mgr, "Sleeper"), ServiceState::Stopped);
  EXPECT_TRUE(mgr.Start("Sleeper"));
  EXPECT_EQ(StateOf(mgr, "Sleeper"), ServiceState::Running);
}

TEST(OwnServiceManagerConcurrencyTest, OnlyOneOfTwoSimultaneousStartsRuns) {
  TempDir dir;
  OwnServiceManagerOptions o;
  o.stateFolder = dir.File("state");
  o.stopWaitMs = 3000;
  // The two managers have only the state folder in common, so a lock inside one object would not
  // keep the other from starting a second process.
  OwnServiceManager a(o), b(o);
  ASSERT_TRUE(a.Install(Registration("Sleeper", "Sleeper", "/bin/sleep", {"30"})));
  std::atomic<int> ok{0};
  std::thread t1([&] { ok += a.Start("Sleeper") ? 1 : 0; });
  std::thread t2([&] { ok += b.Start("Sleeper") ? 1 : 0; });
  t1.join();
  t2.join();
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(a.Stop("Sleeper"));
  EXPECT_EQ(StateOf(b, "Sleeper"), ServiceState::Stopped);
}

// The stand-in service program, run as a real process.
namespace {

pid_t SpawnStandIn(const std::vector<std::string>& args) {
  std::vector<std::string> all{TW_STANDIN_SERVICE};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of "all", which must not change or go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> av;
  for (auto& a : all) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  return pid;
}

// Exit code, or -1 when it did not end within the wait (it is then killed).
int WaitExit(pid_t pid, int ms) {
  int status = 0;
  // 5000 ms gives 1000 rounds of 5 ms. A death by signal is reported as 128 plus its number, so
  // SIGKILL gives 137 and cannot pass for a normal exit with 0.
  for (int i = 0; i < ms / 5; ++i) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

TEST(ServiceHostProcessTest, SigtermAndSigintStopTheServiceThroughItsStopEvent) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    std::string events = dir.File("events");
    ScopedEnv env("TW_STANDIN_EVENTS", events);
    pid_t pid = SpawnStandIn({});
    ASSERT_GT(pid, 0);
    // The signal must not arrive before the service is executing, or the event list below would
    // differ.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(events) && ReadFile(events).find("execute") != std::string::npos; }));
    ::kill(pid, sig);
    EXPECT_EQ(WaitExit(pid, 5000), 0);
    // "stop" stands before "execute-end" because the stop event runs while the execute event is
    // still active, which then returns.
    EXPECT_EQ(ReadFile(events), "create main\nstart service\nexecute service\nstop service\nexecute-end service\n");
  }
}

TEST(ServiceHostProcessTest, InstallThroughTheOwnManagerThenStartQueryStopUninstall) {
  TempDir dir;
  std::string events = dir.File("events");
  ScopedEnv kind("TAPEWARDEN_SERVICE_MANAGER", "own");
  ScopedEnv state("TAPEWARDEN_SERVICE_STATE", dir.File("state"));
  ScopedEnv env("TW_STANDIN_EVENTS", events);
  std::string out;
  ASSERT_EQ(tw::testing::RunProgram({TW_STANDIN_SERVICE, "-install"}, &out), 0);
  EXPECT_NE(out.find("\"Stand-in\" was installed (own service manager)"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(events), "create main\nafter-install main\n");

  OwnServiceManagerOptions o;
  o.stopWaitMs = 5000;
  // No state folder is given in the options, so this manager takes it from the variable set above
  // and meets the registration that the other process made.
  OwnServiceManager mgr(o);
  EXPECT_EQ(mgr.StateFolder(), dir.File("state"));
  auto key = mgr.KeyNameOf("Stand-in");
  ASSERT_EQ(key, "TwStandInService");
  EXPECT_EQ(mgr.Registration(*key)->programPath, TW_STANDIN_SERVICE);

  // Removes the events of the install run, so that the file holds only those of the started
  // service when it is compared below.
  tw::DeleteFileAt(events);
  ASSERT_TRUE(mgr.Start(*key));
  EXPECT_TRUE(WaitUntil([&] { return StateOf(mgr, *key) == ServiceState::Running; }));
  EXPECT_TRUE(WaitUntil([&] { return FileExists(events) && ReadFile(events).find("execute") != std::string::npos; }));
  std::string error;
  EXPECT_TRUE(mgr.Stop(*key, &error)) << error;
  EXPECT_EQ(StateOf(mgr, *key), ServiceState::Stopped);
  EXPECT_EQ(mgr.LastExitCode(*key), 0);
  EXPECT_EQ(ReadFile(events), "create main\nstart service\nexecute service\nstop service\nexecute-end service\n");

  // The switches are accepted in capitals and with either "-" or "/".
  ASSERT_EQ(tw::testing::RunProgram({TW_STANDIN_SERVICE, "-UNINSTALL", "/silent"}, &out), 0);
  EXPECT_FALSE(mgr.IsInstalled(*key));
  EXPECT_EQ(mgr.KeyNameOf("Stand-in"), std::nullopt);
}
