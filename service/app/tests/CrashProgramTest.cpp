// The real tapewarden killed (SIGKILL) while it archives: each restart keeps
// what was recorded up to the kill and goes on in a session of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kCrashAdmin = "crash-admin";

class CrashProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(LoggerProgram())) << LoggerProgram();
    port = FreeLoopbackPort();
    // One dual-mono group on input 1 (500 Hz left, 750 Hz right), both
    // channels archived in segments of one minute.
    TAudioLoggerOptions o(8);
    SetProgramTestOptions(o, port);
    o.ChannelGroup(1)->Mode = acm_Off;
    ASSERT_TRUE(WriteProgramHome(home, o));
    env = ProgramEnvironment(home);
    env.push_back(WriteProgramAccounts(home, kCrashAdmin, "crash-user"));
    env.push_back("TAPEWARDEN_TEST_SEGMENT_MINUTES=1");
  }
  LoggerReply Get(const std::string& query) { return LoggerGet(port, query, "ADMIN", kCrashAdmin, home); }
  std::string Db(int channel) const { return home.File("Data/DB/Channel(" + std::to_string(channel + 1) + ").gal"); }
  std::string Events() { return ProgramEvents(home); }

  TempDir home{"tw-crash"};
  int port = 0;
  std::vector<std::string> env;
};

TEST_F(CrashProgramTest, EachKillLosesAtMostTheDownTimeAndEachRunIsItsOwnSession) {
  const int kKills = 3;
  const double kTones[2] = {500, 750};
  ChildGuard child;
  std::vector<int64_t> kills;
  for (int run = 0; run <= kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    child.pid = SpawnProgram({LoggerProgram()}, env);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Get("command=status").code == 200; }, 60000, 100)) << Events();
    const int64_t upAt = GetClock().NowTicks();

    if (run > 0) {
      // The archivers have gone on from the end of the archive: the audio up
      // to the kill, then the new session's.
      const int64_t kill = kills.back();
      for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        ASSERT_TRUE(WaitUntil(
            [&] {
              for (const ArchiveEntry& e : ArchiveEntries(Db(channel)))
                if (e.start > kill) return true;
              return false;
            },
            60000, 200))
            << Events();
        const std::vector<ArchiveEntry> entries = ArchiveEntries(Db(channel));
        int64_t oldEnd = 0, newStart = INT64_MAX;
        uint32_t oldSession = 0, newSession = 0;
        for (const ArchiveEntry& e : entries) {
          if (e.start < kill && !e.recording && e.end > oldEnd) {
            oldEnd = e.end;
            oldSession = e.session;
          }
          if (e.start > kill && e.start < newStart) {
            newStart = e.start;
            newSession = e.session;
          }
        }
        // The gap is at most the down time (kill to the new session's first
        // block) plus 2 s: the old session is archived to 2 s before the kill.
        EXPECT_GE(oldEnd, kill - 2 * kTicksPerSecond) << "archived until " << (kill - oldEnd) / kTicksPerMs
                                                      << " ms before the kill";
        EXPECT_LE(oldEnd, newStart);
        EXPECT_GT(newSession, oldSession);
        EXPECT_LE(newStart - oldEnd, (newStart - kill) + 2 * kTicksPerSecond);

        // The last 2 s the old session archived are served and hold the
        // channel's tone. They end within 2 s of the kill, as above: on a
        // loaded machine the spool may not yet hold the last second recorded
        // (a range up to the kill would then reach into the gap).
        const DayTime to = std::floor(TicksToDays(oldEnd) * 86400) / 86400, from = to - 2.0 / 86400;
        LoggerReply r = Get(Mp3Query(channel, from, to));
        ASSERT_EQ(r.code, 200) << r.body;
        std::vector<int16_t> samples;
        uint32_t rate = 0;
        ASSERT_TRUE(DecodeMp3(r.body, home, samples, rate));
        // Decoded, they last the 2 s asked for, give or take the frames a cut
        // adds (those that hold the bit reservoir of the first, at 64 kbit/s
        // mono three frames of 171 bytes of main data, and the frame holding
        // the end) and the one a decoder drops: no more of the clip that the
        // restart completed, nor of the one that archived the rest of its
        // session, than the range covers.
        const double frame = 1152.0 / rate;
        EXPECT_NEAR(static_cast<double>(samples.size()) / rate, 2.0, (2 + 3) * frame);
        // The tone in most tenths of a second: where two clips of separate
        // encoder runs meet, the decoder may blur a frame or two.
        EXPECT_NEAR(MedianToneFrequency(samples, rate), kTones[channel], 5);
      }
    }
    if (run == kKills) break;

    // Record and archive for some seconds, then kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    ASSERT_GT(GetClock().NowTicks() - upAt, 5 * kTicksPerSecond);
    kills.push_back(GetClock().NowTicks());
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    EXPECT_EQ(WaitExit(child.pid, 10000), 128 + SIGKILL);
    child.pid = -1;
  }

  // "sessions" shows every run as a row of its own, each ending at most 2 s
  // before the kill that ended it.
  for (int channel : {0, 1}) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(WaitUntil(
        [&] {
          rows = CsvRows(Get("command=sessions&channel=" + std::to_string(channel)).body);
          return rows.size() == kKills + 2u;
        },
        60000, 500))
        << rows.size() << " rows";
    for (int k = 0; k < kKills; ++k) {
      const double start = ParseFloat(rows[k + 1][0]).value_or(0), end = ParseFloat(rows[k + 1][1]).value_or(0);
      EXPECT_LT(start, TicksToDays(kills[k]));
      EXPECT_GE(end, TicksToDays(kills[k] - 2 * kTicksPerSecond)) << "run " << k;
      EXPECT_LE(end, TicksToDays(kills[k] + kTicksPerSecond)) << "run " << k;
      const double next = ParseFloat(rows[k + 2][0]).value_or(0);
      EXPECT_GT(next, TicksToDays(kills[k])) << "run " << k + 1;
    }
  }
  StopProgram(child.pid, 20000);
  child.pid = -1;
}

}  // namespace
}  // namespace tw
