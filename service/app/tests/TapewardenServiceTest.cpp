/*
 * Drives the tapewarden service against a fake engine and a simulated relay box and checks what it
 * logs, which relays close and which engine calls it makes. In the fixture the test thread runs
 * the loop one tick at a time on a fake clock, so time moves only as a test advances it. The
 * settings' factory hands the service its engine and keeps a raw pointer, through which a test
 * changes the status and reads the recorded calls. The simulator answers outside those ticks, so
 * relay and input states are polled, not read once. Two tests run the service's own loop instead,
 * one of them on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/testing/TempDir.h"
#include "core/testing/Wait.h"
#include "platform/time/FakeClock.h"
#include "service/app/TapewardenService.h"
#include "service/relay/sim/RelayBoxSimulator.h"

using namespace tw;
using tw::testing::TempDir;

namespace {

// A stand-in engine: options and status set by the test, calls recorded.
class FakeEngine : public TLoggerEngine {
 public:
  // The call is recorded before the result is given, so a call that fails also shows up in the
  // list.
  bool InitLoggerEngine(const std::string&, const std::string&) override {
    Add("Init");
    return InitOk;
  }
  TAudioLoggerOptions& Options() override { return options; }
  bool StartLoggerEngine() override {
    Add("Start");
    return StartOk;
  }
  void StopLoggerEngine() override { Add("Stop"); }
  // Copies the whole status under the lock, so a reader never gets half of one that SetStatus is
  // replacing.
  void GetCurrentStatus(TArchiveRecorderStatus& s) override {
    std::lock_guard<std::mutex> l(m);
    s = status;
  }
  bool GPIControlFailedToActivate() const override { return GpiFailed; }
  bool GPIControlFailed(std::string*) const override { return false; }
  bool StartDelay(int c, std::string& msg) override {
    Add("StartDelay " + std::to_string(c));
    msg = DelayOk ? "Delay was activated." : "Unable to start delay, record channel is not active!";
    return DelayOk;
  }
  void StopDelay(int c) override { Add("StopDelay " + std::to_string(c)); }
  // Channels are counted from 0; an index outside 0 to 15 gets an empty mask, the same as a
  // channel with no input assigned.
  THERelayBoxInputs GetChannelDelayControlInputs(int c) override { return c >= 0 && c < 16 ? delay[c] : 0; }
  THERelayBoxInputs GetChannelSkimControlInputs(int c) override { return c >= 0 && c < 16 ? skim[c] : 0; }
  void StartSkiming(int c) override { Add("StartSkim " + std::to_string(c)); }
  void StopSkiming(int c) override { Add("StopSkim " + std::to_string(c)); }

  void SetStatus(const TArchiveRecorderStatus& s) {
    std::lock_guard<std::mutex> l(m);
    status = s;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> l(m);
    calls.clear();
  }

  TAudioLoggerOptions options{8};
  bool InitOk = true, StartOk = true, DelayOk = true;
  // Atomic, as a test may flip it while the service runs; the masks below are plain arrays and are
  // filled in before the engine is handed over.
  std::atomic<bool> GpiFailed{false};
  THERelayBoxInputs delay[16] = {};
  THERelayBoxInputs skim[16] = {};

 private:
  void Add(const std::string& c) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(c);
  }
  // Guards the call list and the status: the loop may run on another thread than the test that
  // reads them.
  std::mutex m;
  std::vector<std::string> calls;
  TArchiveRecorderStatus status;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.SetTick(100000);
    tw::testing::WriteFile(dir.File("Tapewarden.config"), "[SERVICE]\r\nServiceTcpPort=5501\r\n");
    settings.BaseDataPath = dir.Path();
    // Read anew at each call, so a test can change the number of devices after the settings were
    // made.
    settings.InputDeviceCount = [this] { return devices.load(); };
    settings.RelayBoxTiming = {100, 1, 2};
    settings.EngineFactory = [this] {
      auto e = std::make_unique<FakeEngine>();
      // The service owns the engine; this pointer is good only while the service keeps it. It
      // always points to the engine made last.
      engine = e.get();
      // Runs before the service has seen the engine, so options and status set here are in place
      // for its first call.
      if (prepare) prepare(*e);
      return e;
    };
  }

  // Creates and starts the service; the first tick brings the engine up.
  void StartService() {
    service = std::make_unique<TTapewardenService>(settings);
    service->SetEventLog(events);
    service->ServiceCreate();
    bool started = false;
    service->ServiceStart(started);
    ASSERT_TRUE(started);
    ASSERT_TRUE(service->LoopTick(loop));
    ASSERT_TRUE(service->LoggerRunning());
  }
  // The clock moves after each tick, so n ticks run at 0, 50, 100 ms and so on from now, and the
  // clock ends 50·n ms on.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(service->LoopTick(loop));
      clock.Advance(50);
    }
  }
  // Ticks once after the clock passed the next rebuild.
  void Rebuild() {
    clock.Advance(1001);
    Tick();
  }
  size_t Count(const std::string& text) { return events->Count(text); }

  // Members are destroyed in reverse order: the service goes first, while the event log, the
  // settings, the folder and the clock it works with still exist.
  FakeClock clock;
  ScopedClock scoped{&clock};
  TempDir dir;
  std::atomic<int> devices{1};
  std::function<void(FakeEngine&)> prepare;
  TTapewardenServiceSettings settings;
  std::shared_ptr<MemoryEventLog> events = std::make_shared<MemoryEventLog>();
  FakeEngine* engine = nullptr;
  std::unique_ptr<TTapewardenService> service;
  // Held here rather than by the service, so that tests can read the alarm word after each tick.
  TServiceLoopState loop;
};

// The default peaks of 20000 count as sound at the default silence level, so a test passes lower
// ones, such as 100, just for the side it wants silent.
TArchiveChannelStatus Part(int32_t state, const std::string& error = "", int32_t left = 20000, int32_t right = 20000) {
  TArchiveChannelStatus s;
  s.Status.State = state;
  s.ErrorString = error;
  s.SilenceIntervalLeftPeak = left;
  s.SilenceIntervalRightPeak = right;
  return s;
}

// Compares the whole word: a relay closed in addition to the expected ones fails the wait too.
bool WaitRelays(RelayBoxSimulator& sim, uint32_t word) {
  return RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == word; }, 5000);
}

}  // namespace

// The peak is full scale times 10^(dB/20), rounded to nearest: -24 dB gives 32767 × 0.0631 = 2067,
// and -64 dB gives 20.67, so 21. Levels above 0 dB stay at full scale (6 dB would be about 65379),
// and -200 dB rounds to 0.
TEST(SilenceThresholdTest, LevelsOnTheSixteenBitScale) {
  struct Case {
    int db;
    int expected;
  } cases[] = {{-24, 2067}, {-3, 23197}, {-64, 21}, {0, 32767}, {6, 32767}, {-200, 0}};
  for (const Case& c : cases) EXPECT_EQ(SilenceThresholdPeak(c.db, 32767), c.expected) << c.db << " dB";
}

TEST_F(ServiceFixture, AlarmTableDrivesTheAlarmRelayBox) {
  RelayBoxSimulator sim(ibt_ORIGINAL);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  TArchiveRecorderStatus initial;
  initial[0].Recorder = Part(kStateFailed, "device gone");
  prepare = [&](FakeEngine& e) {
    e.options.SetAlarmBoxComPort(sim.DevicePath());
    e.options.SetAlarmBoxType(ibt_ORIGINAL);
    auto& relays = e.options.RelayAlarmGroups();
    // Each entry lists the alarms that close one relay, and any one of them is enough: relay 0
    // closes for channel 1 or channel 2.
    relays[0] = AlarmBit(C1_Rec) | AlarmBit(C2_Rec);
    relays[1] = AlarmBit(C1_RecAudio);
    relays[2] = AlarmBit(C2_RecAudio);
    relays[6] = AlarmBit(C4_Archiver) | AlarmBit(C3_Delay);
    e.options.ChannelGroup(1)->SilenceDetectAudioLevel = 0;  // group 1 is always "silent"
    e.SetStatus(initial);
  };
  StartService();
  EXPECT_EQ(Count("QUV audio logger service started alarm control. The alarm control port is \"" + sim.DevicePath() +
                  "\". Alarm IO device is \"Original RS232\"."),
            1u);
  EXPECT_EQ(Count("QUV audio logger service started. The service control port is \"5501\"."), 1u);
  ASSERT_NE(service->RelayBox(), nullptr);

  // First evaluation: the error already present is reported, no alarm yet.
  Tick();
  EXPECT_EQ(Count("The recorder for channels 1 & 2 reported an error. device gone"), 1u);
  EXPECT_EQ(loop.AlarmWord, 0u);
  Tick(30);  // 1.5 s: still before the first rebuild
  EXPECT_EQ(loop.AlarmWord, 0u);
  EXPECT_EQ(sim.Relays(), 0u);

  // The first rebuild: the failed recorder closes relay 0; already reported.
  Rebuild();
  // The last tick before this ran 1500 ms after the start and this one at 2551 ms, so the first
  // rebuild has to fall between them. One failed recorder raises the bits of both its channels.
  EXPECT_EQ(loop.AlarmWord, AlarmBit(C1_Rec) | AlarmBit(C2_Rec));
  EXPECT_TRUE(WaitRelays(sim, 1u << 0));
  EXPECT_EQ(Count("The recorder for channels 1 & 2 reported an error. device gone"), 1u);

  // Recording with sound: back to no alarm, the relays open again.
  TArchiveRecorderStatus s;
  // Only group 0 is running. Group 1 has a 0 dB silence level but no running recorder, so it must
  // not raise a silence alarm, and the word is expected to be 0.
  s[0].Recorder = Part(kStateRunning);
  engine->SetStatus(s);
  Rebuild();
  EXPECT_EQ(loop.AlarmWord, 0u);
  EXPECT_TRUE(WaitRelays(sim, 0));

  // Silence on the left side only: one alarm, one message, repeated rebuilds keep it.
  s[0].Recorder = Part(kStateRunning, "", 100, 20000);
  // Index 1 is the group of channels 3 and 4, so its second archiver is channel 4 and its first
  // delay player channel 3.
  s[1].Archiver2 = Part(kStateFailed, "index lost");
  s[1].DelayPlayer1 = Part(kStateFailed, "");  // no text: alarm, no message
  engine->SetStatus(s);
  Rebuild();
  // The alarm word has a bit for each alarm, the relay word a bit for each table entry: the two
  // alarms of group 1 share entry 6, so three alarms close two relays.
  EXPECT_EQ(loop.AlarmWord, AlarmBit(C1_RecAudio) | AlarmBit(C4_Archiver) | AlarmBit(C3_Delay));
  EXPECT_TRUE(WaitRelays(sim, (1u << 1) | (1u << 6)));
  Rebuild();
  EXPECT_EQ(loop.AlarmWord, AlarmBit(C1_RecAudio) | AlarmBit(C4_Archiver) | AlarmBit(C3_Delay));
  // The second rebuild found the same silence and added no message.
  EXPECT_EQ(Count("The recorder for channels 1 & 2 reported an error. Audio silence detected on channel 1!"), 1u);
  EXPECT_EQ(Count("The recorder for channels 1 & 2 reported an error. Audio silence detected on channel 2!"), 0u);
  EXPECT_EQ(Count("The archiver for channel 4 reported an error. index lost"), 1u);

  // A 0 dB level makes a running recorder always silent.
  s[1].Recorder = Part(kStateRunning);
  engine->SetStatus(s);
  Rebuild();
  // Tested bit by bit, because the earlier failures are still in the status. A 0 dB level puts the
  // threshold at 32767, above the peaks of 20000.
  EXPECT_TRUE(loop.AlarmWord & AlarmBit(C3_RecAudio));
  EXPECT_TRUE(loop.AlarmWord & AlarmBit(C4_RecAudio));

  // The tick counter wraps: rebuilds go on across the wrap.
  clock.SetTick(0xFFFFF000u);
  Tick();
  s = {};
  s[0].Recorder = Part(kStateRunning, "", 20000, 100);
  engine->SetStatus(s);
  // In 32-bit arithmetic 0x10 comes 4112 ms after 0xFFFFF000, though it is the smaller number;
  // comparing the plain values would hold the rebuild back.
  clock.SetTick(0x10);
  Tick();
  EXPECT_EQ(loop.AlarmWord, AlarmBit(C2_RecAudio));
  EXPECT_TRUE(WaitRelays(sim, 1u << 2));

  bool stopped = false;
  service->ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(service->RelayBox(), nullptr);
  EXPECT_EQ(Count("The QUV audio logger service was stopped."), 1u);
  // The service still holds its engine after the stop, which is why the pointer can be read here.
  EXPECT_EQ(engine->Calls().back(), "Stop");
}

TEST_F(ServiceFixture, InputsHeldForTenTicksStartAndStopDelaysAndSkimMarks) {
  RelayBoxSimulator sim(ibt_ORIGINAL);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  prepare = [&](FakeEngine& e) {
    e.options.SetAlarmBoxComPort(sim.DevicePath());
    // Input bit 0 controls the delay of channel index 0, input bit 1 the skim marks of channel
    // index 3.
    e.delay[0] = 1u << 0;
    e.skim[3] = 1u << 1;
  };
  StartService();
  THERelayBoxThread* box = service->RelayBox();
  ASSERT_NE(box, nullptr);
  // Waits until the relay box thread has taken over the inputs. Ticks run before that would still
  // see the old word, and the tick counts below would be off.
  auto showInputs = [&](uint16_t inputs) {
    sim.SetInputs(inputs);
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return box->GetShadowRelayBoxInputs() == inputs; }, 5000));
  };
  // The delay and skim calls alone; the engine's own "Start" and "Stop" are left out.
  auto acted = [&] {
    std::vector<std::string> out;
    for (const std::string& c : engine->Calls()) {
      bool startOrStop = c.rfind("Start", 0) == 0 || c.rfind("Stop", 0) == 0;
      if (startOrStop && c != "Start" && c != "Stop") out.push_back(c);
    }
    return out;
  };

  // A pulse shorter than 10 ticks is ignored.
  showInputs(1u << 0);
  Tick(8);
  showInputs(0);
  Tick(12);
  EXPECT_TRUE(acted().empty());

  // Held: the delay starts once, on the tenth stable tick.
  showInputs(1u << 0);
  // The first of these ticks only notices the change, so ten ticks give nine stable ones and the
  // eleventh acts.
  Tick(10);
  EXPECT_TRUE(acted().empty());
  Tick(1);
  // A settled change acts on both assigned inputs: the open skim input gives a stop even though no
  // mark was started.
  EXPECT_EQ(acted(), (std::vector<std::string>{"StartDelay 0", "StopSkim 3"}));
  TArchiveRecorderStatus s;
  // Releasing the input stops a delay only if its player is active, so the fake has to report one
  // as waiting.
  s[0].DelayPlayer1.Status.State = kStateWaiting;
  engine->SetStatus(s);
  Tick(40);
  EXPECT_EQ(acted().size(), 2u);

  // Released: the waiting player is stopped; the skim input starts a mark.
  engine->ClearCalls();
  showInputs(1u << 1);
  Tick(11);
  EXPECT_EQ(acted(), (std::vector<std::string>{"StopDelay 0", "StartSkim 3"}));
  engine->ClearCalls();
  // With the player stopped, the next release gives no StopDelay, while StopSkim comes regardless
  // of any state.
  s[0].DelayPlayer1.Status.State = kStateStopped;
  engine->SetStatus(s);
  showInputs(0);
  Tick(11);
  EXPECT_EQ(acted(), (std::vector<std::string>{"StopSkim 3"}));

  // A delay that does not start is logged with the engine's reason.
  engine->ClearCalls();
  engine->DelayOk = false;
  showInputs(1u << 0);
  Tick(11);
  // The log counts channels from 1, so index 0 is told as channel 1.
  EXPECT_EQ(Count("Channel 1 delay player did not start. Unable to start delay, record channel is not active!"), 1u);
  service->StopLogger();
}

TEST_F(ServiceFixture, SerialPortFailuresAreReportedOnce) {
  const std::string missing = dir.File("no-such-tty");
  prepare = [&](FakeEngine& e) {
    e.options.SetAlarmBoxComPort(missing);
    e.options.SetGPIDelayComPort("/dev/gpi-box");
  };
  StartService();
  Tick();  // first evaluation: the GPI box is still fine
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil(
      [&] {
        // The port is opened on the relay box's thread, so the failure turns up after an unknown
        // number of ticks; ticking inside the wait lets the service pick it up.
        Tick();
        // The two spaces in a row are part of the logged text, and the comparison depends on them.
        return Count("The Alarm control  reported an error. Unable to access serial port \"" + missing + "\"") == 1;
      },
      5000));
  Tick(5);
  EXPECT_EQ(service->RelayBox(), nullptr);  // joined and let go on the service thread
  // The GPI box fails later: found at the next evaluation, reported once.
  engine->GpiFailed = true;
  Tick(5);
  EXPECT_EQ(Count("The GPI control  reported an error. Unable to access serial port \"/dev/gpi-box\""), 1u);
  EXPECT_EQ(Count("The Alarm control  reported an error. Unable to access serial port \"" + missing + "\""), 1u);
  service->StopLogger();
}

TEST_F(ServiceFixture, AlarmBoxLostWhileOpenIsReported) {
  auto sim = std::make_unique<RelayBoxSimulator>(ibt_ORIGINAL);
  ASSERT_TRUE(sim->Ok());
  const std::string port = sim->DevicePath();
  prepare = [&](FakeEngine& e) { e.options.SetAlarmBoxComPort(port); };
  StartService();
  // The port must have been open first: one that never opened is told as "Unable to access", not
  // as "Lost access".
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return service->RelayBox()->ComPortWasOpen(); }, 5000));
  Tick();
  sim.reset();  // the line goes away
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil(
      [&] {
        Tick();
        // Matches the start of the message only, so text that follows the port name does not
        // matter.
        for (const std::string& t : events->Texts())
          if (t.rfind("The Alarm control  reported an error. Lost access to serial port \"" + port + "\"", 0) == 0)
            return true;
        return false;
      },
      8000));
  service->StopLogger();
}

TEST_F(ServiceFixture, LoopEndsOnItsOwnWithCleanUp) {
  struct Case {
    const char* name;
    bool config, initOk, startOk;
    int devices;
    // Null where the case checks no message.
    const char* message;
    // The engine calls expected, in order. A start that fails is followed by a stop, an init that
    // fails is not, and without a configuration or devices the engine is made but never called.
    std::vector<std::string> calls;
  } cases[] = {
      {"no configuration", false, true, true, 1, kMsgNoConfigFile, {}},
      {"init fails", true, false, true, 1,
       "Unable to initialize the QUV audio logger service, see startup file \"Tapewarden.startup.txt\" in service "
       "directory!",
       {"Init"}},
      {"start fails", true, true, false, 1, nullptr, {"Init", "Start", "Stop"}},
      {"no devices", true, true, true, 0, kMsgNoDevices, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBoxSimulator sim(ibt_ORIGINAL);
    if (!c.config) ::unlink(dir.File("Tapewarden.config").c_str());
    devices = c.devices;
    settings.DeviceWaitTicks = 5;
    // Captures this round's case and simulator by reference; each round sets a new one before its
    // service is made.
    prepare = [&](FakeEngine& e) {
      e.InitOk = c.initOk;
      e.StartOk = c.startOk;
      e.options.SetAlarmBoxComPort(sim.DevicePath());
    };
    // The log is shared by all cases, so it is emptied for the counts below to cover this case
    // alone.
    events->Clear();
    TTapewardenService svc(settings);
    svc.SetEventLog(events);
    svc.ServiceCreate();
    bool started = false;
    svc.ServiceStart(started);
    // Runs the loop on this thread. No stop is requested, so it returns only because the service
    // ends by itself.
    svc.ServiceExecute();
    EXPECT_EQ(svc.RelayBox(), nullptr);  // the alarm box does not outlive the loop
    EXPECT_TRUE(svc.ShutdownRequested());
    EXPECT_EQ(engine->Calls(), c.calls);
    if (c.message) {
      EXPECT_EQ(Count(c.message), 1u);
    }
    if (c.devices == 0) {
      EXPECT_EQ(Count(kMsgWaitingForDevices), 1u);
    }
    // Puts back the configuration that the first case removed, as the cases share one folder.
    tw::testing::WriteFile(dir.File("Tapewarden.config"), "[SERVICE]\r\nServiceTcpPort=5501\r\n");
  }
}

// A stop request ends the loop's wait for its next tick at once: the stop
// does not wait out the tick (here half a minute) before it begins.
TEST(TapewardenServiceLoopTest, AStopRequestEndsTheWaitForTheNextTick) {
  TempDir dir;
  tw::testing::WriteFile(dir.File("Tapewarden.config"), "[SERVICE]\r\nServiceTcpPort=5501\r\n");
  // Set on the service's thread and read on this one; null until the factory has run.
  std::atomic<FakeEngine*> engine{nullptr};
  TTapewardenServiceSettings settings;
  settings.BaseDataPath = dir.Path();
  settings.InputDeviceCount = [] { return 1; };
  // Three times the 10 s allowed for the end below, so the test passes only if the stop cuts the
  // wait short.
  settings.TickMs = 30000;
  settings.EngineFactory = [&] {
    auto e = std::make_unique<FakeEngine>();
    engine = e.get();
    return e;
  };
  TTapewardenService svc(settings);
  svc.SetEventLog(std::make_shared<MemoryEventLog>());
  ServiceHostOptions options;
  options.handleSignals = false;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    RunService(svc, std::vector<std::string>{}, options);
    ended = true;
  });
  // The first tick starts the engine; the loop then waits for the next.
  const auto calls = [&] { return engine.load() ? engine.load()->Calls() : std::vector<std::string>{}; };
  // Two calls mean that init and start are both through, so the stop meets a running engine and
  // the list below must end with "Stop".
  EXPECT_TRUE(tw::testing::WaitUntil([&] { return calls().size() >= 2; }, 10000));
  svc.Controller(ServiceControl::Stop);
  EXPECT_TRUE(tw::testing::WaitUntil([&] { return ended.load(); }, 10000));
  // Joined before the last look at the calls; the engine is still there, as the service lives to
  // the end of the test.
  run.join();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Init", "Start", "Stop"}));
}
