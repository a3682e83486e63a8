// The real tapewarden restarted over its archives: each restart answers on
// its control port soon, however many channels it archives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "service/app/TapewardenService.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kRestartAdmin = "restart-admin";

// The channels a logger archives: one stereo group, or dual-mono groups on
// inputs of their own with both channels archived.
struct TChannelSet {
  const char* Name;
  int Groups;
  bool DualMono;
  int Channels() const { return DualMono ? 2 * Groups : Groups; }
};

std::string IndexFile(const TempDir& home, int channel) {
  return home.File("Data/DB/Channel(" + std::to_string(channel + 1) + ").gal");
}

// The states of the recorders (column 2 of a group's row of a "status"
// reply) or of the archivers (columns 9 and 12) of the channels in `set`.
std::vector<int> States(const std::string& body, const TChannelSet& set, bool archivers) {
  std::vector<int> states;
  const std::vector<std::vector<std::string>> rows = CsvRows(body);
  for (int g = 0; g < set.Groups; ++g) {
    const size_t r = static_cast<size_t>(g) + 1;  // after the header
    if (r >= rows.size() || rows[r].size() < 15) return {};
    if (!archivers) {
      states.push_back(StrToIntDef(rows[r][2], -1));
      continue;
    }
    states.push_back(StrToIntDef(rows[r][9], -1));
    if (set.DualMono) states.push_back(StrToIntDef(rows[r][12], -1));
  }
  return states;
}

class RestartProgramTest : public ::testing::TestWithParam<TChannelSet> {};

// Each run records 2 s; then its recorders are stopped, so that the
// archivers read every block there is, and the logger is stopped once all of
// them have (they wait, 3, for the recording to go on). So each restart
// resumes the archives at the end of a session. There an archiver read its
// first block only after pauses of its own (2 s each), and the start waited
// for one archiver after the other: with 16 channels the control port stayed
// silent for up to half a minute.
//
// The bound is the 5 s the logger must answer within, from the moment the
// service begins to bring up its engine (it logs its working path) to its
// first "status" reply: the logger's whole start (the data tree, the settle
// wait of 200 ms that tests set, the recorders, the archivers, the control
// server), but not the launch of the process, which is the machine's. No
// wait of the logger's own in that path adds up with the channels any more:
// the recorders hold their first blocks until they can time them (0.6 s at
// the most) and the archivers look for their first blocks every 0.1 s, all
// at the same time. It answers after about 0.9 s, on an idle machine and on
// two busy cores alike.
TEST_P(RestartProgramTest, EachRestartAnswersOnTheControlPortWithinFiveSeconds) {
  ASSERT_TRUE(FileExists(LoggerProgram())) << LoggerProgram();
  const TChannelSet set = GetParam();
  TempDir home("tw-restart");
  const int port = FreeLoopbackPort();
  TAudioLoggerOptions o(8);
  SetProgramTestOptions(o, port);
  for (int g = 0; g < 8; ++g) {
    TAudioLoggerChannelOptions group;
    if (g < set.Groups) {
      group.Mode = set.DualMono ? acm_DualMono : acm_Stereo;
      group.RecordDeviceId = g;
      group.ArchiveEnabled1 = true;
      group.ArchiveEnabled2 = set.DualMono;
      group.ArchiveMaxDays1 = group.ArchiveMaxDays2 = 1;
    }
    o.SetChannelGroup(g, &group);
  }
  ASSERT_TRUE(WriteProgramHome(home, o));
  std::vector<std::string> env = ProgramEnvironment(home);
  env.push_back(WriteProgramAccounts(home, kRestartAdmin, "restart-user"));
  env.push_back("TAPEWARDEN_TEST_SEGMENT_MINUTES=1");
  auto get = [&](const std::string& query) { return LoggerGet(port, query, "ADMIN", kRestartAdmin, 5000); };
  auto events = [&] { return ProgramEvents(home); };

  const int kRestarts = 3;
  const size_t channels = static_cast<size_t>(set.Channels());
  std::vector<uint32_t> sessions(channels, 0);  // each channel's newest archived session
  std::vector<int> answeredMs, launchedMs;  // from the engine's start and from the launch
  ChildGuard child;
  for (int run = 0; run <= kRestarts; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point spawned = Clock::now();
    child.pid = SpawnProgram({LoggerProgram()}, env);
    ASSERT_GT(child.pid, 0);
    std::optional<Clock::time_point> starting;  // when the service logged its working path
    TLoggerReply first;
    ASSERT_TRUE(WaitUntil(
        [&] {
          // The events of every run are in the one file.
          if (!starting && CountOf(events(), kMsgWorkingPath) > static_cast<size_t>(run)) starting = Clock::now();
          return (first = get("command=status")).Code == 200;
        },
        120000, 10))
        << events();
    const Clock::time_point answered = Clock::now();
    ASSERT_TRUE(starting) << events();
    auto millis = [](Clock::duration d) {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    if (run > 0) {
      answeredMs.push_back(millis(answered - *starting));
      launchedMs.push_back(millis(answered - spawned));
    }
    // The first answer tells the parts as they are: all of them run.
    EXPECT_EQ(States(first.Body, set, false), std::vector<int>(static_cast<size_t>(set.Groups), 2)) << first.Body;
    EXPECT_EQ(States(first.Body, set, true), std::vector<int>(channels, 2)) << first.Body;

    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int g = 0; g < set.Groups; ++g)
      ASSERT_EQ(get("command=control&channel=" + std::to_string(2 * g) + "&device=rec&action=stop").Code, 200);
    ASSERT_TRUE(WaitUntil(
        [&] { return States(get("command=status").Body, set, true) == std::vector<int>(channels, 3); }, 60000, 100))
        << get("command=status").Body << events();
    StopProgram(child.pid, 30000);
    child.pid = -1;

    // Each archive ends with this run's session, complete.
    for (size_t c = 0; c < channels; ++c) {
      const std::vector<ArchiveEntry> entries = ArchiveEntries(IndexFile(home, static_cast<int>(c)));
      ASSERT_FALSE(entries.empty()) << "channel " << c + 1;
      EXPECT_GT(entries.back().session, sessions[c]) << "channel " << c + 1;
      EXPECT_FALSE(entries.back().recording) << "channel " << c + 1;
      sessions[c] = entries.back().session;
    }
  }
  std::string figures;
  for (size_t i = 0; i < answeredMs.size(); ++i)
    figures += " " + std::to_string(answeredMs[i]) + " ms (" + std::to_string(launchedMs[i]) + " ms from the launch)";
  RecordProperty("FirstStatusReplyAfterRestart", figures);
  std::printf("%s: the first status reply after each restart came after%s\n", set.Name, figures.c_str());
  for (int ms : answeredMs) EXPECT_LT(ms, 5000) << figures << "\n" << events();
}

INSTANTIATE_TEST_SUITE_P(
    Channels, RestartProgramTest,
    ::testing::Values(TChannelSet{"OneChannel", 1, false}, TChannelSet{"SixteenChannels", 8, true}),
    [](const ::testing::TestParamInfo<TChannelSet>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tw
