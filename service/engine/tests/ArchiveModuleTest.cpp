#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/audio/VirtualAudio.h"
#include "core/testing/TempDir.h"
#include "service/engine/ArchiveModule.h"
#include "service/engine/tests/FakeGroup.h"
#include "service/group/LoggerMod.h"
#include "service/relay/sim/RelayBoxSimulator.h"
#include "service/testing/ProgramHarness.h"
#include "core/Files.h"
#include "core/testing/Wait.h"

using namespace tw;
using tw::testing::CallLog;
using tw::testing::FakeGroup;
using tw::testing::TempDir;

using tw::testing::WaitUntil;

namespace {

bool CanConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Group 0 dual mono on input 0 with both archives, group 1 stereo on input 1
// with both archive flags, group 2 dual mono without archives, group 3 off
// with a device; the others are off.
void WriteOptions(const std::string& file, int port, const std::string& gpiPort = "") {
  TAudioLoggerOptions o(8);
  TAudioLoggerChannelOptions g;
  g.ArchiveMaxDays1 = g.ArchiveMaxDays2 = 1;
  g.Mode = acm_DualMono;
  g.RecordDeviceId = 0;
  g.DelayPlayerId = 3;
  g.PlayerDelay1 = 50000000;
  g.PlayerDelay2 = 70000000;
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.ArchiveBitRate1 = br_32;
  g.ArchiveBitRate2 = br_128;
  g.SilenceDetectSeconds = 900;
  o.SetChannelGroup(0, &g);
  g = {};
  g.ArchiveMaxDays1 = g.ArchiveMaxDays2 = 1;
  g.Mode = acm_Stereo;
  g.RecordDeviceId = 1;
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.PlayerDelay1 = 0;
  o.SetChannelGroup(1, &g);
  g = {};
  g.Mode = acm_DualMono;
  g.RecordDeviceId = 2;
  g.PlayerDelay1 = g.PlayerDelay2 = 0;
  o.SetChannelGroup(2, &g);
  g = {};
  g.Mode = acm_Off;
  g.RecordDeviceId = 5;
  o.SetChannelGroup(3, &g);
  o.SetServiceTcpPort(std::to_string(port));
  o.SetGPIDelayComPort(gpiPort);
  o.GPIDelayData() = {"Input:N,Channel:N,Relay:N", "3,0,5", "3,0,7", "4,1,9", "16,0,1", "2,0,32", "-1,0,2", "1,2,0"};
  o.ControlData() = {"Input:N,Channel:N,Action:N", "0,0,0", "1,0,1", "2,1,5", "20,1,0", "6,5,1"};
  ASSERT_TRUE(o.SaveToFile(file));
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    audio::InstallVirtualBackend();
    log = std::make_shared<CallLog>();
    port = tw::testing::FreeLoopbackPort();
    settings.SettleMs = 0;
    settings.SpoolMinutes = 2;  // the smallest spool the format takes
    settings.SegmentMinutes = 5;
    settings.Control.registryPath = dir.File("registry");
    settings.Control.accountsStorePath = dir.File("admin");
    settings.Control.bindAddress = "127.0.0.1";
    settings.GpiBoxTiming = {100, 1, 2};
    settings.GroupFactory = [this](int g) {
      auto group = std::make_unique<FakeGroup>(g, log);
      groups[g] = group.get();
      return group;
    };
    config = dir.File("Tapewarden.config");
    base = dir.Path() + "/";
  }
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  std::unique_ptr<TArchiveModule> MakeEngine() {
    auto e = std::make_unique<TArchiveModule>(settings);
    e->SetOnLog([this](TControlLogLevel, const std::string& text) { messages.Add(text); });
    return e;
  }

  // How many calls of the groups begin with `prefix` ("g0 StartLogging ").
  int Calls(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : log->Calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // What a start asks of the groups of WriteOptions: the recorders, then
  // the archivers of the groups that record, in their modes.
  std::vector<std::string> StartCalls() const {
    const std::string db = base + "Data/DB/";
    return {"g0 StartLogging 0 48000",
            "g1 StartLogging 1 48000",
            "g2 StartLogging 2 48000",
            "g0 StartArchiver 0 5 " + db + "Channel(1).gal",
            "g0 StartArchiver 1 6 " + db + "Channel(2).gal",
            "g1 StartArchiver 0 0 " + db + "Channel(3).gal"};
  }
  static TArchiveChannelRecorderStatus GroupStatus(TArchiveModule& engine, int g) {
    TArchiveRecorderStatus status;
    engine.GetCurrentStatus(status);
    return status[g];
  }

  TempDir dir;
  std::shared_ptr<CallLog> log;
  CallLog messages;
  int port = 0;
  TArchiveModuleSettings settings;
  FakeGroup* groups[8] = {};
  std::string config, base;
};

}  // namespace

TEST(EngineDecoderTest, GpiTableGivesTheChannelsRelaysPerInput) {
  TCsvDataSet decoder;
  const std::vector<std::string> rows = {"Input:N,Channel:N,Relay:N", "3,0,5",  "3,0,7", "4,1,9",
                                         "16,0,1",                    "2,0,32", "-1,0,2", "15,0,31"};
  THERelayBoxResponce ch0 = DecodeGpiRelays(decoder, rows, 0);
  THERelayBoxResponce expected{};
  expected[3] = (1u << 5) | (1u << 7);
  expected[15] = 1u << 31;
  EXPECT_EQ(ch0, expected);
  EXPECT_EQ(DecodeGpiRelays(decoder, rows, 1)[4], 1u << 9);
  // A header alone (or nothing) gives empty masks.
  EXPECT_EQ(DecodeGpiRelays(decoder, {"Input:N,Channel:N,Relay:N"}, 0), THERelayBoxResponce{});
  EXPECT_EQ(DecodeGpiRelays(decoder, {}, 0), THERelayBoxResponce{});
}

TEST(EngineDecoderTest, ControlTableSplitsSkimFromDelayByAction) {
  TCsvDataSet decoder;
  const std::vector<std::string> rows = {"Input:N,Channel:N,Action:N", "0,0,0", "1,0,1", "2,0,5",
                                         "20,0,0",                     "-3,0,0", "15,0,0", "6,5,1"};
  struct Case {
    int channel;
    bool skim;
    THERelayBoxInputs expected;
  } cases[] = {
      {0, true, (1u << 0) | (1u << 15)},
      {0, false, (1u << 1) | (1u << 2)},
      {5, false, 1u << 6},
      {5, true, 0},
      {1, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeControlInputs(decoder, rows, c.channel, c.skim), c.expected)
        << "channel " << c.channel << (c.skim ? " skim" : " delay");
  EXPECT_EQ(DecodeControlInputs(decoder, {"Input:N,Channel:N,Action:N"}, 0, true), 0);
}

TEST_F(EngineFixture, InitBuildsTheChannelTableAndWritesTheStartupReport) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path())) << tw::testing::ReadFile(dir.File("Tapewarden.startup.txt"));
  EXPECT_TRUE(engine->LoggerEngineReady());
  std::string report = tw::testing::ReadFile(dir.File("Tapewarden.startup.txt"));
  EXPECT_FALSE(report.empty());

  const TArchiveRecorder& g0 = engine->ArchiveChannel(0);
  EXPECT_TRUE(g0.Enabled);
  EXPECT_TRUE(g0.DualMonoMode);
  EXPECT_EQ(g0.SpoolFileName, base + "Spool/Channels_1_2.qal");
  EXPECT_EQ(g0.ArchiveFileName1, base + "Data/DB/Channel(1).gal");
  EXPECT_EQ(g0.ArchiveFileName2, base + "Data/DB/Channel(2).gal");
  EXPECT_EQ(groups[0]->LogFileName, g0.SpoolFileName);
  EXPECT_EQ(groups[0]->BitRate[0], br_32);
  EXPECT_EQ(groups[0]->BitRate[1], br_128);
  EXPECT_EQ(groups[0]->Minutes, 5);
  EXPECT_EQ(g0.DelayPlayerDeviceId, 3);
  EXPECT_EQ(g0.Delay1GPIControMask[3], (1u << 5) | (1u << 7));
  EXPECT_EQ(g0.Delay2GPIControMask[4], 1u << 9);
  EXPECT_EQ(engine->GetChannelSkimControlInputs(0), 1u << 0);
  EXPECT_EQ(engine->GetChannelDelayControlInputs(0), 1u << 1);
  EXPECT_EQ(engine->GetChannelDelayControlInputs(5), 1u << 6);
  EXPECT_EQ(engine->GetChannelDelayControlInputs(16), 0);
  EXPECT_EQ(engine->GetChannelSkimControlInputs(-1), 0);
  // The silence time is cut to 600 s in the options themselves.
  EXPECT_EQ(engine->Options().ChannelGroup(0)->SilenceDetectSeconds, 600);

  // A stereo group never gets a second archive.
  const TArchiveRecorder& g1 = engine->ArchiveChannel(1);
  EXPECT_TRUE(g1.Enabled);
  EXPECT_FALSE(g1.DualMonoMode);
  EXPECT_EQ(g1.ArchiveFileName1, base + "Data/DB/Channel(3).gal");
  EXPECT_TRUE(g1.ArchiveFileName2.empty());
  // Off: disabled with the reset values.
  const TArchiveRecorder& g3 = engine->ArchiveChannel(3);
  EXPECT_FALSE(g3.Enabled);
  EXPECT_TRUE(g3.SpoolFileName.empty());
  EXPECT_EQ(g3.RecordDeviceId, -1);
  EXPECT_FALSE(engine->ArchiveChannel(4).Enabled);
}

TEST_F(EngineFixture, InitFailsWithoutConfigurationOrEnabledGroup) {
  auto engine = MakeEngine();
  EXPECT_FALSE(engine->InitLoggerEngine(config, dir.Path()));
  EXPECT_FALSE(FileExists(dir.File("Tapewarden.startup.txt")));  // options not read: no report

  TAudioLoggerOptions off(8);
  ASSERT_TRUE(off.SaveToFile(config));
  EXPECT_FALSE(engine->InitLoggerEngine(config, dir.Path()));
  EXPECT_FALSE(engine->LoggerEngineReady());
  EXPECT_TRUE(FileExists(dir.File("Tapewarden.startup.txt")));
}

TEST_F(EngineFixture, StartDelayRulesAndMessages) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  std::string msg;
  EXPECT_FALSE(engine->StartDelay(16, msg));
  EXPECT_EQ(msg, "Unable to start delay, invalid channel number!");
  EXPECT_FALSE(engine->StartDelay(-1, msg));
  EXPECT_EQ(msg, "Unable to start delay, invalid channel number!");
  EXPECT_FALSE(engine->StartDelay(9, msg));  // group 4 is off
  EXPECT_EQ(msg, "Unable to start delay, record channel is not currently enabled!");
  EXPECT_FALSE(engine->StartDelay(0, msg));  // not recording yet
  EXPECT_EQ(msg, "Unable to start delay, record channel is not active!");

  groups[0]->Logging = true;
  groups[1]->Logging = true;
  groups[2]->Logging = true;
  // Dual mono, second channel: player 1 with the second delay and the left side blanked.
  EXPECT_TRUE(engine->StartDelay(1, msg));
  EXPECT_EQ(msg, "Delay was activated.");
  EXPECT_EQ(groups[0]->Started[1].device, 3);
  EXPECT_EQ(groups[0]->Started[1].delay, 70000000);
  EXPECT_EQ(groups[0]->Started[1].mode, frm_BLANK_LEFT);
  EXPECT_FALSE(groups[0]->Playing[0]);
  // Channel 5 (group 2, no player device): the record device and at least 1 s.
  EXPECT_TRUE(engine->StartDelay(5, msg));
  EXPECT_EQ(groups[2]->Started[1].device, 2);
  EXPECT_EQ(groups[2]->Started[1].delay, 10000000);
  // Stereo with a delay of 0: 1 s, then "already activated".
  EXPECT_TRUE(engine->StartDelay(3, msg));
  EXPECT_EQ(msg, "Delay was activated.");
  EXPECT_EQ(groups[1]->Started[0].delay, 10000000);
  EXPECT_EQ(groups[1]->Started[0].mode, frm_STEREO);
  EXPECT_TRUE(engine->StartDelay(2, msg));
  EXPECT_EQ(msg, "Delay was already activated.");
  // A player that does not start reports the player's text.
  groups[2]->PlayerFails = true;
  EXPECT_FALSE(engine->StartDelay(4, msg));
  EXPECT_EQ(msg, "Unable to start delay, player error -7");

  engine->StopDelay(1);
  EXPECT_FALSE(groups[0]->Playing[1]);
  engine->StopDelay(9);  // off: nothing
}

TEST_F(EngineFixture, StartAndStopInOrderWithArchiverModes) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  ASSERT_TRUE(engine->StartLoggerEngine());
  EXPECT_TRUE(engine->StatusThreadRunning());
  EXPECT_TRUE(engine->HttpControl()->IsActive());
  EXPECT_TRUE(CanConnect(port));
  EXPECT_EQ(log->Calls(), StartCalls());
  log->Clear();
  engine->StopLoggerEngine();
  EXPECT_FALSE(engine->StatusThreadRunning());
  EXPECT_FALSE(CanConnect(port));
  // The recorders first, then the archivers; each set is stopped side by
  // side, in no order of its own.
  std::vector<std::string> calls = log->Calls();
  ASSERT_EQ(calls.size(), 6u);
  std::sort(calls.begin(), calls.begin() + 3);
  std::sort(calls.begin() + 3, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"g0 StopLogging", "g1 StopLogging", "g2 StopLogging",
                                             "g0 StopArchiver 0", "g0 StopArchiver 1", "g1 StopArchiver 0"}));
}

// Parts that take their time to end (an archiver encodes its last frames)
// are stopped side by side: each set of stops is under way as a whole before
// any of its stops returns, so the stop takes about as long as its slowest
// part and not the sum of them. Each stop waits here until the others of
// its set have begun; stops made one after another would each wait in vain.
TEST_F(EngineFixture, TheRecordersAndThenTheArchiversOfAStopEndTogether) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  ASSERT_TRUE(engine->StartLoggerEngine());
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int expected = 3, arrived = 0, alone = 0;
    void Arrive() {
      std::unique_lock<std::mutex> l(m);
      ++arrived;
      cv.notify_all();
      if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived >= expected; })) ++alone;
    }
  } recorders, archivers;
  for (int g : {0, 1, 2})
    groups[g]->OnStop = [&](const std::string& call) { (call == "StopLogging" ? recorders : archivers).Arrive(); };
  engine->StopLoggerEngine();
  EXPECT_EQ(recorders.arrived, 3);
  EXPECT_EQ(recorders.alone, 0);
  EXPECT_EQ(archivers.arrived, 3);
  EXPECT_EQ(archivers.alone, 0);
  for (int g : {0, 1, 2}) {
    EXPECT_FALSE(groups[g]->Logging) << g;
    EXPECT_FALSE(groups[g]->Archiving[0] || groups[g]->Archiving[1]) << g;
  }
  for (int g : {0, 1, 2}) groups[g]->OnStop = nullptr;
}

// Archivers that take their time to read their first block are all started
// before the start waits for any of them, so their waits run side by side
// instead of adding up channel by channel. One that fails at once is
// reported failed as soon as the start is over; one that never reads a
// block does not hold up the start beyond one wait.
TEST_F(EngineFixture, TheArchiversOfAStartAreWaitedForTogether) {
  settings.StartPolls = 50;
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  groups[0]->ArchiverStatesFromStarts = true;
  groups[0]->FirstBlockPolls[0] = 5;
  groups[0]->ArchiverFailures[1] = 1;
  groups[1]->FirstBlockPolls[0] = std::numeric_limits<int>::max();
  ASSERT_TRUE(engine->StartLoggerEngine());
  std::vector<std::string> calls = StartCalls();
  calls.push_back("g0 FirstBlock 0");
  EXPECT_EQ(log->Calls(), calls);
  // The status is there before the control server answers.
  const TArchiveChannelRecorderStatus g0 = GroupStatus(*engine, 0);
  EXPECT_EQ(g0.Archiver1.Status.State, kStateRunning);
  EXPECT_EQ(g0.Archiver2.Status.State, kStateFailed);
  EXPECT_EQ(g0.Archiver2.ErrorString, "Unable to write MP3 data to the destination stream!");
  engine->StopLoggerEngine();
}

TEST_F(EngineFixture, AStartWithNoPartRunningIsFalseAndTheControlServerAnswersAllTheSame) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  for (int g : {0, 1, 2}) groups[g]->RecordFails = true;
  EXPECT_FALSE(engine->StartLoggerEngine());
  EXPECT_FALSE(engine->StatusThreadRunning());
  EXPECT_EQ(Calls("g0 StartArchiver"), 0);  // no archiver without its recorder
  EXPECT_TRUE(CanConnect(port));
  engine->StopLoggerEngine();
}

// The real group module over a spool that the test writes as a recorder
// would: an archiver that resumes where a session ended reads the next
// session's first block without a pause of its own, whether that session
// is in the spool when it starts or begins after it has caught up. The
// archiver's pause when the spool has nothing new is made an hour, so that
// such a pause shows as a start that never reads its first block.
TEST_F(EngineFixture, AnArchiverResumingAtTheEndOfASessionReadsTheNextOneAtOnce) {
  settings.GroupFactory = {};
  settings.StartPolls = 6000;  // a minute: the start ends when the block has been read
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  TLoggerModule* module = engine->RecordModule(0)->Module();
  ASSERT_NE(module, nullptr);
  const std::string spool = engine->ArchiveChannel(0).SpoolFileName;
  // A session of 2 s of silence, stamped from `first` on in whole
  // milliseconds; its last stamp.
  auto record = [&](int64_t first) {
    TAudioLogFifoWritter w(spool);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    // A block of 1/60 s; SampleByteSize is what a frame takes.
    const std::vector<uint8_t> pcm(h.SampleRate / 60 * h.SampleByteSize, 0);
    int64_t last = 0;
    for (int k = 0; k < 120; ++k) {
      last = first + (k * 1000 + 30) / 60 * kTicksPerMs;
      w.AddData(pcm.data(), static_cast<uint16_t>(pcm.size()), 0, TicksToDays(last));
    }
    return last;
  };
  auto pauseWhenNothingNew = [&](uint32_t ms) {
    TLoggerModuleTimings t = module->Timings();
    t.Archiver.NoDataWaitMs = ms;
    module->SetTimings(t);
  };
  const int64_t t0 = GetClock().NowTicks() / kTicksPerSecond * kTicksPerSecond - 60 * kTicksPerSecond;

  // The first session is archived to its end.
  pauseWhenNothingNew(20);
  const int64_t endA = record(t0);
  ASSERT_TRUE(engine->StartChannelArchiver(0, 0, true));
  ASSERT_TRUE(WaitUntil([&] { return module->GetArchiverTimeStatus(0) == endA; }));
  engine->StopChannelArchiver(0, 0, true);
  pauseWhenNothingNew(3600 * 1000);

  // The next session is in the spool already.
  const int64_t endB = record(t0 + 10 * kTicksPerSecond);
  ASSERT_TRUE(engine->StartChannelArchiver(0, 0, true));
  EXPECT_TRUE(WaitUntil([&] { return module->GetArchiverTimeStatus(0) == endB; }));
  engine->StopChannelArchiver(0, 0, true);

  // The next session begins once the archiver has caught up (waits, 3).
  int64_t endC = 0;
  std::thread recorder([&] {
    TQUVAudioDelayStatus status;
    WaitUntil([&] {
      module->UpdateStatus(status);
      return status.Archivers[0].State == 3;
    });
    endC = record(t0 + 20 * kTicksPerSecond);
  });
  EXPECT_TRUE(engine->StartChannelArchiver(0, 0, true));
  recorder.join();
  EXPECT_TRUE(WaitUntil([&] { return module->GetArchiverTimeStatus(0) == endC; }));
  engine->StopChannelArchiver(0, 0, true);
}

TEST_F(EngineFixture, ControlServerThatCannotStartIsLoggedAndRecordingGoesOn) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  EXPECT_TRUE(engine->StartLoggerEngine());
  EXPECT_TRUE(groups[0]->Logging);
  EXPECT_FALSE(engine->HttpControl()->IsActive());
  bool logged = false;
  for (const std::string& m : messages.Calls())
    if (m.find("Unable to start the control server on port \"" + std::to_string(port) + "\"") == 0) logged = true;
  EXPECT_TRUE(logged);
  engine->StopLoggerEngine();
  ::close(blocker);
}

TEST_F(EngineFixture, DelayedGpiDataDrivesTheGpiBoxAndInputsReachTheRecorders) {
  RelayBoxSimulator sim(ibt_ORIGINAL);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  WriteOptions(config, port, sim.DevicePath());
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  ASSERT_TRUE(engine->StartLoggerEngine());
  EXPECT_FALSE(engine->GPIControlFailedToActivate());

  // The first player played a block with GPI input 3: relays 5 and 7 close.
  TQUVAudioDelayStatus s;
  s.Players[0].State = kStateRunning;
  s.Players[0].GpiData = 1u << 3;
  s.Players[1].GpiData = 1u << 4;
  groups[0]->SetStatus(s);
  EXPECT_TRUE(WaitUntil([&] { return sim.Relays() == ((1u << 5) | (1u << 7) | (1u << 9)); }))
      << std::hex << sim.Relays();
  EXPECT_EQ(engine->GetGpiOutputs(), (1u << 5) | (1u << 7) | (1u << 9));

  // Inputs of the box are stamped into the blocks of every enabled group.
  sim.SetInputs(0x21);
  EXPECT_TRUE(WaitUntil([&] { return groups[0]->GpiData == 0x21 && groups[2]->GpiData == 0x21; }));
  EXPECT_EQ(groups[3]->GpiData, 0u);  // disabled group
  engine->StopLoggerEngine();
}

TEST_F(EngineFixture, GpiBoxWithoutPortIsFlagged) {
  WriteOptions(config, port, dir.File("no-such-tty"));
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  ASSERT_TRUE(engine->StartLoggerEngine());
  EXPECT_TRUE(WaitUntil([&] { return engine->GPIControlFailedToActivate(); }));
  EXPECT_FALSE(engine->GPIControlFailed());
  engine->StopLoggerEngine();
}

TEST_F(EngineFixture, StatusCarriesStatesTextsAndPeaks) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  TQUVAudioDelayStatus s;
  s.Recorder.State = kStateRunning;
  s.Recorder.LeftLevel = 1000;
  s.Recorder.RightLevel = 20;
  s.Archivers[1].State = kStateFailed;
  groups[0]->SetStatus(s);
  // Without a status thread each call refreshes the status itself.
  TArchiveRecorderStatus status;
  engine->GetCurrentStatus(status);
  EXPECT_EQ(status[0].Recorder.Status.State, kStateRunning);
  EXPECT_EQ(status[0].Recorder.LeftPeak, 1000);
  EXPECT_EQ(status[0].Archiver2.Status.State, kStateFailed);
  // The peak holds over the last readings when the level drops.
  s.Recorder.LeftLevel = 10;
  groups[0]->SetStatus(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  engine->GetCurrentStatus(status);
  EXPECT_EQ(status[0].Recorder.Status.LeftLevel, 10);
  EXPECT_EQ(status[0].Recorder.LeftPeak, 1000);
}

// An archiver whose writer fails (a full disk) is tried again at the
// engine's interval until a try archives; through the tries it stays
// failed with its failure's text, and its return is logged once.
TEST_F(EngineFixture, AnArchiverThatFailedIsTriedAgainUntilItArchivesAgain) {
  settings.ArchiverRetryMs = 50;
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  FakeGroup& g = *groups[0];
  g.ArchiverStatesFromStarts = true;
  g.ArchiverFailures[0] = 3;  // the start and two tries fail
  g.Archived[0] = false;      // the third try runs, but has archived nothing yet
  messages.Clear();
  ASSERT_TRUE(engine->StartLoggerEngine());
  auto starts = [&] { return Calls("g0 StartArchiver 0 "); };
  auto archiver1 = [&] { return GroupStatus(*engine, 0).Archiver1; };
  ASSERT_TRUE(WaitUntil([&] { return g.Archiving[0].load(); }, 10000));
  EXPECT_EQ(starts(), 4);
  for (int i = 0; i < 5; ++i) {
    const TArchiveChannelStatus a = archiver1();
    EXPECT_EQ(a.Status.State, kStateFailed);
    EXPECT_EQ(a.Status.LastErrorCode, -1);
    EXPECT_EQ(a.ErrorString, "Unable to write MP3 data to the destination stream!");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_TRUE(messages.Calls().empty());
  g.Archived[0] = true;
  ASSERT_TRUE(WaitUntil([&] { return archiver1().Status.State == kStateRunning; }, 10000));
  EXPECT_EQ(archiver1().ErrorString, "");
  EXPECT_EQ(messages.Calls(), std::vector<std::string>{"The archiver for channel 1 archives again."});
  EXPECT_EQ(starts(), 4);
  // The other archivers of the group were never tried again.
  EXPECT_EQ(engine->ArchiveChannel(0).RecordModule->IsArchiving(1), true);

  // A failed archiver stopped on request is not tried again until it is
  // started again.
  g.ArchiverFailures[0] = 1;
  ASSERT_FALSE(engine->StartChannelArchiver(0, 0, true));
  engine->StopChannelArchiver(0, 0, true);
  const int stopped = starts();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(starts(), stopped);
  EXPECT_EQ(archiver1().Status.State, kStateFailed);
  EXPECT_TRUE(engine->StartChannelArchiver(0, 0, true));
  engine->StopLoggerEngine();
}

TEST_F(EngineFixture, ARecorderThatFailedIsStartedAgainUntilItRecordsAgain) {
  settings.RecorderRetryMs = 50;
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  FakeGroup& g = *groups[0];
  ASSERT_TRUE(engine->StartLoggerEngine());
  auto starts = [&] { return Calls("g0 StartLogging "); };
  auto recorder = [&] { return GroupStatus(*engine, 0).Recorder; };
  EXPECT_EQ(starts(), 1);
  messages.Clear();

  // What the recorder tells is logged once.
  g.AddNote({true, "The record buffers are full! 2.000 s of audio were lost from A to B."});
  g.AddNote({false, "The spool file is slow to write: 1.017 s of audio wait in memory."});
  ASSERT_TRUE(WaitUntil([&] { return messages.Calls().size() == 2; }, 10000));
  EXPECT_EQ(messages.Calls(),
            (std::vector<std::string>{
                "The recorder for channels 1 & 2 reported an error. The record buffers are full! 2.000 s of audio "
                "were lost from A to B.",
                "The recorder for channels 1 & 2: The spool file is slow to write: 1.017 s of audio wait in memory."}));
  messages.Clear();

  // The device goes away: the recorder ends on its failure, and the first
  // two tries fail as well.
  g.RecordFailures = 2;
  g.LastRecordTime = 0;
  g.SetRecorderErrorText("The selected audio device is not available!");
  g.RecorderError = -9;
  g.Logging = false;
  ASSERT_TRUE(WaitUntil([&] { return g.Logging.load(); }, 10000));
  EXPECT_EQ(starts(), 4);
  g.SetRecorderErrorText("");
  // Running, but nothing recorded yet: it stays failed, with its failure.
  for (int i = 0; i < 3; ++i) {
    const TArchiveChannelStatus r = recorder();
    EXPECT_EQ(r.Status.State, kStateFailed);
    EXPECT_EQ(r.Status.LastErrorCode, -9);
    EXPECT_EQ(r.ErrorString, "The selected audio device is not available!");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_TRUE(messages.Calls().empty());
  g.LastRecordTime = 5;
  ASSERT_TRUE(WaitUntil([&] { return messages.Calls().size() == 1; }, 10000));
  EXPECT_EQ(messages.Calls(), std::vector<std::string>{"The recorder for channels 1 & 2 records again."});
  EXPECT_EQ(starts(), 4);
  EXPECT_NE(recorder().Status.State, kStateFailed);

  // A recorder stopped on request stays stopped.
  engine->StopChannelRecorder(0, true);
  g.RecorderError = -9;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(starts(), 4);
  engine->StopLoggerEngine();
}

class EngineStatusConcurrencyTest : public EngineFixture {};

// After the status thread has ended, every caller refreshes the status; the
// refreshes must not overlap.
TEST_F(EngineStatusConcurrencyTest, CallersRefreshWithoutStatusThread) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  TQUVAudioDelayStatus s;
  s.Recorder.State = kStateRunning;
  s.Recorder.LeftLevel = 500;
  groups[0]->SetStatus(s);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TArchiveRecorderStatus status;
        engine->GetCurrentStatus(status);
        if (status[0].Recorder.LeftPeak != 500) ++bad;
        (void)engine->GetGpiOutputs();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(EngineStatusConcurrencyTest, StatusThreadWithReadersAndDelays) {
  WriteOptions(config, port);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->InitLoggerEngine(config, dir.Path()));
  ASSERT_TRUE(engine->StartLoggerEngine());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        TArchiveRecorderStatus status;
        engine->GetCurrentStatus(status);
        std::string msg;
        engine->StartDelay(0, msg);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(WaitUntil([&] { return groups[1]->StatusCalls > 2; }));
  engine->StopLoggerEngine();
}
