/*
 * Checks RunService, which drives a service object through its life or registers it with a service
 * manager. For a normal run the create event comes on the calling thread, while start, execute and
 * stop share one service thread. Requests go in through Controller from the test's thread and are
 * carried out on the service thread. RecordingService notes each event with its thread, and
 * HostRun supplies the thread that plays the main one. The install tests call RunService directly
 * with a fake manager, so nothing is registered on the machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/service/OwnServiceManager.h"
#include "platform/service/ServiceHost.h"
#include "core/testing/TempDir.h"
#include "core/testing/Wait.h"

using namespace tw;
using tw::testing::TempDir;

using tw::testing::kWaitMs;
using tw::testing::WaitUntil;

namespace {

ServiceIdentity TestIdentity() {
  ServiceIdentity id;
  id.name = "TwHostTest";
  id.displayName = "Host Test";
  id.description = "Host test service";
  return id;
}

// Records each event with the thread it ran on; behaviour set per test.
class RecordingService : public ServiceBase {
 public:
  RecordingService() : ServiceBase(TestIdentity()) { SetEventLog(fLog); }

  // Set these before the run begins, because the service thread reads them without a lock. One
  // that is left empty gives the normal behaviour: the start succeeds and a stop is accepted.
  std::function<void(bool&)> onStart;
  std::function<void(RecordingService&)> onExecute;  // empty: the default loop
  std::function<void(bool&)> onStop;

  void ServiceCreate() override { Note("create"); }
  void ServiceStart(bool& started) override {
    Note("start");
    started = true;
    if (onStart) onStart(started);
  }
  void ServiceExecute() override {
    Note("execute");
    // Set before the callback or the default loop is entered, so WaitExecuting means that the
    // event has begun, not that the loop has already handled a request.
    fExecuting = true;
    if (onExecute)
      onExecute(*this);
    else
      ServiceBase::ServiceExecute();
  }
  void ServiceStop(bool& stopped) override {
    Note("stop");
    stopped = true;
    if (onStop) onStop(stopped);
  }
  void ServiceShutdown() override { Note("shutdown"); }
  void ServiceAfterInstall() override { Note("after-install"); }
  void ServiceAfterUninstall() override { Note("after-uninstall"); }

  // "event@main" or "event@service", relative to the thread that ran RunService.
  std::vector<std::string> Events(std::thread::id mainThread) {
    std::lock_guard<std::mutex> g(fNotesLock);
    std::vector<std::string> out;
    for (const auto& [name, id] : fNotes) out.push_back(name + (id == mainThread ? "@main" : "@service"));
    return out;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> g(fNotesLock);
    std::set<std::thread::id> s;
    for (const auto& n : fNotes) s.insert(n.second);
    return s;
  }
  bool WaitExecuting() {
    return WaitUntil([&] { return fExecuting.load(); }, kWaitMs, 2);
  }
  std::shared_ptr<MemoryEventLog> fLog = std::make_shared<MemoryEventLog>();

 private:
  void Note(const std::string& name) {
    // Notes are added from the main and the service thread while the test may be reading them, so
    // both sides take this lock.
    std::lock_guard<std::mutex> g(fNotesLock);
    fNotes.emplace_back(name, std::this_thread::get_id());
  }
  std::mutex fNotesLock;
  std::vector<std::pair<std::string, std::thread::id>> fNotes;
  std::atomic<bool> fExecuting{false};
};

// Runs the service on its own "main" thread, as the process entry would.
struct HostRun {
  explicit HostRun(RecordingService& s, ServiceHostOptions o = {}) : options(std::move(o)) {
    // Signal handlers belong to the whole process, so a service under test must not install them
    // here. Requests come through Controller instead.
    options.handleSignals = false;
    // The thread holds a pointer to this object, which must therefore stay in place until Join().
    // A std::thread destroyed before it is joined ends the process.
    thread = std::thread([this, &s] {
      mainId = std::this_thread::get_id();
      code = RunService(s, std::vector<std::string>{}, options);
    });
  }
  int Join() {
    thread.join();
    return code;
  }
  ServiceHostOptions options;
  std::thread thread;
  std::thread::id mainId;
  // Starts at a value no test expects, so a run that never stored its result cannot look like a
  // success.
  std::atomic<int> code{-100};
};

using Events = std::vector<std::string>;

}  // namespace

TEST(ServiceHostConcurrencyTest, StopRequestRunsOnTheServiceThreadAndEndsWithZero) {
  TempDir dir;
  RecordingService svc;
  ServiceHostOptions o;
  o.statusFile = dir.File("status");
  HostRun run(svc, o);
  ASSERT_TRUE(svc.WaitExecuting());
  EXPECT_EQ(svc.Status(), ServiceState::Running);
  ServiceState reported{};
  std::optional<int> code;
  // Read while the service is still running. This is the state that another process would see, and
  // the same file is read again after the end to find Stopped with the exit code.
  ASSERT_TRUE(ReadServiceStatusFile(dir.File("status"), reported, code));
  EXPECT_EQ(reported, ServiceState::Running);

  svc.Controller(ServiceControl::Stop);
  EXPECT_EQ(run.Join(), 0);
  // Only the create event belongs to the main thread. The other three must share one thread, which
  // the count of two threads below confirms.
  EXPECT_EQ(svc.Events(run.mainId), (Events{"create@main", "start@service", "execute@service", "stop@service"}));
  EXPECT_EQ(svc.Threads().size(), 2u);
  EXPECT_TRUE(svc.Terminated());
  EXPECT_EQ(svc.Status(), ServiceState::Stopped);
  ASSERT_TRUE(ReadServiceStatusFile(dir.File("status"), reported, code));
  EXPECT_EQ(reported, ServiceState::Stopped);
  EXPECT_EQ(code, 0);
}

TEST(ServiceHostConcurrencyTest, RefusedStopKeepsTheServiceRunning) {
  RecordingService svc;
  std::atomic<int> stops{0};
  // The first request makes stops 1, and 1 > 1 is false, so the stop is refused. The second makes
  // it 2 and is accepted.
  svc.onStop = [&](bool& stopped) { stopped = ++stops > 1; };
  HostRun run(svc);
  ASSERT_TRUE(svc.WaitExecuting());
  svc.Controller(ServiceControl::Stop);
  ASSERT_TRUE(WaitUntil([&] { return stops > 0; }, kWaitMs, 2));
  // The counter rises inside the stop event, before the host has acted on the answer. The pause
  // gives it time to end wrongly, if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(svc.Terminated());
  EXPECT_EQ(svc.Status(), ServiceState::Running);
  svc.Controller(ServiceControl::Stop);
  EXPECT_EQ(run.Join(), 0);
  EXPECT_EQ(stops, 2);
}

TEST(ServiceHostConcurrencyTest, ShutdownAndRepeatedRequestsEndTheServiceOnce) {
  RecordingService svc;
  HostRun run(svc);
  ASSERT_TRUE(svc.WaitExecuting());
  svc.Controller(ServiceControl::Shutdown);
  svc.Controller(ServiceControl::Stop);  // a second request after the end is dropped
  svc.Controller(ServiceControl::Stop);
  EXPECT_EQ(run.Join(), 0);
  // Shutdown ends the service through its own event, so no "stop" may appear, not even for the two
  // requests sent after it.
  EXPECT_EQ(svc.Events(run.mainId), (Events{"create@main", "start@service", "execute@service", "shutdown@service"}));
}

// Ends that no stop request caused are failures: the exit code says so.
TEST(ServiceHostConcurrencyTest, EndsWithoutAStopRequestGiveANonZeroExitCode) {
  struct Case {
    const char* name;
    std::function<void(RecordingService&)> setup;
    Events events;
    int code;
    const char* logged;  // error text expected in the log, or empty
  };
  // The rows cover an end in each phase. A refused start or an exception in it must skip the
  // execute event, and a code set by the service replaces the general 1.
  const std::vector<Case> cases = {
      {"execute returns on its own",
       [](RecordingService& s) { s.onExecute = [](RecordingService&) {}; },
       {"create@main", "start@service", "execute@service"}, 1, ""},
      {"start refused",
       [](RecordingService& s) { s.onStart = [](bool& started) { started = false; }; },
       {"create@main", "start@service"}, 1, ""},
      {"start throws",
       [](RecordingService& s) { s.onStart = [](bool&) { throw std::runtime_error("no config"); }; },
       {"create@main", "start@service"}, 1, "Service failed on start: no config"},
      {"execute throws",
       [](RecordingService& s) { s.onExecute = [](RecordingService&) { throw std::runtime_error("boom"); }; },
       {"create@main", "start@service", "execute@service"}, 1, "Service failed on execute: boom"},
      {"exit code set by the service",
       [](RecordingService& s) {
         s.onExecute = [](RecordingService& self) {
           self.SetExitCode(7);
         };
       },
       {"create@main", "start@service", "execute@service"}, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new object, because the events and the log add up over the life of a
    // service.
    RecordingService svc;
    c.setup(svc);
    HostRun run(svc);
    EXPECT_EQ(run.Join(), c.code);
    EXPECT_EQ(svc.Events(run.mainId), c.events);
    // Tests the first character, so an empty string means that no message is expected. Only
    // exceptions are logged, and the other rows show their failure through the exit code alone.
    if (*c.logged) {
      auto r = svc.fLog->Records();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].type, EventType::Error);
      EXPECT_EQ(r[0].text, c.logged);
    } else {
      EXPECT_TRUE(svc.fLog->Records().empty());
    }
  }
}

TEST(ServiceHostConcurrencyTest, StopRequestedBeforeTheLoopIsHandledInsideIt) {
  RecordingService svc;
  // The request arrives during ServiceStart; the loop's request processing runs it.
  svc.onStart = [&](bool&) { svc.Controller(ServiceControl::Stop); };
  // The request was queued during the start event and waits until ProcessRequests runs it here.
  // That call sets Terminated and the loop ends, which is why "stop" comes after "execute" in the
  // list.
  svc.onExecute = [](RecordingService& self) {
    while (!self.Terminated()) {
      self.ProcessRequests(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  HostRun run(svc);
  EXPECT_EQ(run.Join(), 0);
  EXPECT_EQ(svc.Events(run.mainId), (Events{"create@main", "start@service", "execute@service", "stop@service"}));
}

namespace {

// Notes what it is asked to install or uninstall and touches nothing. With fail set it still notes
// the call but refuses it, and the error text is written only if the caller passed a place for it.
class FakeManager final : public ServiceManager {
 public:
  std::string BackendName() const override { return "fake"; }
  bool Install(const ServiceInstallSpec& desc, std::string* error) override {
    installed.push_back(desc);
    if (fail && error) *error = "refused";
    return !fail;
  }
  bool Uninstall(const std::string& key, std::string* error) override {
    uninstalled.push_back(key);
    if (fail && error) *error = "refused";
    return !fail;
  }
  bool Start(const std::string&, std::string*) override { return false; }
  bool Stop(const std::string&, std::string*) override { return false; }
  bool QueryState(const std::string&, ServiceState& s, std::string*) override {
    s = ServiceState::NotInstalled;
    return false;
  }
  bool GetStartType(const std::string&, ServiceStartType&, std::string*) override { return false; }
  bool SetStartType(const std::string&, ServiceStartType, std::string*) override { return false; }
  std::optional<std::string> KeyNameOf(const std::string&) override { return std::nullopt; }
  bool IsInstalled(const std::string&) override { return false; }

  bool fail = false;
  std::vector<ServiceInstallSpec> installed;
  std::vector<std::string> uninstalled;
};

}  // namespace

TEST(ServiceHostTest, InstallSwitchesRegisterOnTheMainThread) {
  struct Case {
    std::vector<std::string> args;
    bool install;
    bool silent;
  };
  // A switch may begin with "-" or "/", in any mix of capitals, and the silent switch may come
  // before or after it.
  const std::vector<Case> cases = {
      {{"-install"}, true, false},
      {{"/INSTALL"}, true, false},
      {{"-Install", "/silent"}, true, true},
      {{"-uninstall"}, false, false},
      {{"/SILENT", "/UnInstall"}, false, true},
  };
  tw::testing::ScopedEnv home("TAPEWARDEN_HOME", "/srv/tw home");
  // Set but empty, so it must be left out of the registration. Only TAPEWARDEN_HOME is expected
  // there, with the space in its value kept.
  tw::testing::ScopedEnv data("TAPEWARDEN_DATA", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RecordingService svc;
    FakeManager mgr;
    std::ostringstream out, err;
    ServiceHostOptions o;
    o.manager = &mgr;
    o.out = &out;
    o.err = &err;
    o.programPath = "/opt/tw/tapewarden";
    EXPECT_EQ(RunService(svc, c.args, o), 0);
    // No service thread is started for a registration, so the event after it runs on the caller's
    // thread like the create event.
    EXPECT_EQ(svc.Events(std::this_thread::get_id()),
              (Events{"create@main", c.install ? "after-install@main" : "after-uninstall@main"}));
    // Both sides are true for a silent run: no output is exactly what the switch asks for. Without
    // it some text must appear.
    EXPECT_EQ(out.str().empty(), c.silent) << out.str();
    EXPECT_TRUE(err.str().empty());
    if (c.install) {
      ASSERT_EQ(mgr.installed.size(), 1u);
      const auto& desc = mgr.installed[0];
      EXPECT_EQ(desc.keyName, "TwHostTest");
      EXPECT_EQ(desc.displayName, "Host Test");
      EXPECT_EQ(desc.description, "Host test service");
      EXPECT_EQ(desc.programPath, "/opt/tw/tapewarden");
      EXPECT_TRUE(desc.arguments.empty());
      // The identity in this test names no start type, so this is the default that a registration
      // gets.
      EXPECT_EQ(desc.startType, ServiceStartType::Automatic);
      EXPECT_EQ(desc.environment, std::vector<std::string>{"TAPEWARDEN_HOME=/srv/tw home"});
    } else {
      EXPECT_EQ(mgr.uninstalled, std::vector<std::string>{"TwHostTest"});
    }
  }
}

TEST(ServiceHostTest, FailedRegistrationIsReportedAndSkipsTheAfterEvent) {
  for (const char* sw : {"-install", "-uninstall"}) {
    SCOPED_TRACE(sw);
    RecordingService svc;
    FakeManager mgr;
    mgr.fail = true;
    std::ostringstream out, err;
    ServiceHostOptions o;
    o.manager = &mgr;
    o.out = &out;
    o.err = &err;
    // The silent switch hides only the normal output. An error must still reach err, and the exit
    // code is 1 so that a calling script notices it.
    EXPECT_EQ(RunService(svc, {sw, "-silent"}, o), 1);
    // The event after installing or removing is left out, since code there may count on a
    // registration change that did not happen.
    EXPECT_EQ(svc.Events(std::this_thread::get_id()), Events{"create@main"});
    EXPECT_NE(err.str().find("\"Host Test\": refused"), std::string::npos) << err.str();
  }
}
