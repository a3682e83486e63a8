// The real tapewarden on a spool disk that stalls: single writes to the spool
// file are held (as a busy array or a network volume holds them) while the
// recorder records a click on every whole UTC second. What the queue in
// memory holds is not lost: the archive, the live stream and the delayed
// player keep every click; a stall longer than the queue loses what did not
// fit, says so once, and the range across the hole serves both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/audio/WaveFile.h"
#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

int64_t UnixMs(int64_t ticks) { return TicksToUnixNs(ticks) / 1000000; }

DayTime WholeSecond(int64_t ticks) { return TicksToDays(ticks / kTicksPerSecond * kTicksPerSecond); }

void WaitUntilTime(int64_t ticks) {
  const int64_t left = ticks - GetClock().NowTicks();
  if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left / 10));
}

// One dual-mono group on a click input, channel 1 archived at 128 kbit/s in
// clips of a minute, its delayed player 10 s behind on an output that writes
// what it plays into home/played.wav; the spool writes stall as `stalls`
// says ("<Unix ms>:<ms>,…").
TLoggerSetup StallSetup(const std::string& stalls) {
  TLoggerSetup setup = ClickChannelSetup("tw-stall", [](const TempDir& home) {
    return "[Virtual Output 1]\nkeep_buffers = 0\nfile = " + home.File("played.wav") + "\n";
  });
  setup.Environment.push_back("TAPEWARDEN_TEST_SPOOL_STALLS=" + stalls);
  return setup;
}

// The channel's range from `from` on (a whole second), `seconds` long, decoded.
DecodedAudio ArchivedRange(const TRunningLogger& logger, DayTime from, double seconds) {
  const TLoggerReply r = logger.Get(Mp3Query(0, from, from + seconds / 86400));
  EXPECT_EQ(r.Code, 200) << r.Body;
  return DecodeMp3Samples(r.Body);
}

// Every click of a stretch follows the one before by a second: none lost,
// none repeated.
void ExpectAClickEverySecond(const std::vector<double>& clicks, double from, double to, const std::string& what) {
  SCOPED_TRACE(what);
  size_t n = 0;
  for (size_t i = 1; i < clicks.size(); ++i) {
    if (clicks[i - 1] < from || clicks[i] > to) continue;
    ++n;
    EXPECT_NEAR(clicks[i] - clicks[i - 1], 1.0, 0.05) << "between the clicks at " << clicks[i - 1] << " s and "
                                                      << clicks[i] << " s";
  }
  EXPECT_GE(n, static_cast<size_t>(to - from) - 2);
}

TEST(SpoolStallProgramTest, StallsTheQueueHoldsLoseNoClickInTheArchiveTheLiveStreamOrTheDelayedPlayer) {
  const int64_t t0 = GetClock().NowTicks();
  const int64_t stalls[3][2] = {{t0 + 25 * kTicksPerSecond, 500}, {t0 + 50 * kTicksPerSecond, 2000},
                                {t0 + 80 * kTicksPerSecond, 5000}};
  std::string held;
  for (const auto& s : stalls) held += (held.empty() ? "" : ",") + std::to_string(UnixMs(s[0])) + ":" + std::to_string(s[1]);
  TRunningLogger logger(StallSetup(held));
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ASSERT_EQ(logger.Get("command=control&channel=0&action=start&device=dly").Code, 200);
  ASSERT_TRUE(WaitUntil([&] { return logger.StatusCell(9) == "2"; }, 60000, 100)) << logger.Events();
  TLiveListener live(logger.Port(), "command=live&channel=0&bitrate=128", "user", logger.Setup().UserPassword);
  ASSERT_TRUE(live.Connected());

  // 30 s around each stall, once archived.
  const int64_t last = stalls[2][0] + 20 * kTicksPerSecond;
  WaitUntilTime(last);
  ASSERT_TRUE(logger.WaitArchived(last)) << logger.Events();
  live.Stop();
  for (const auto& s : stalls) {
    const DayTime from = WholeSecond(s[0] - 15 * kTicksPerSecond);
    const DecodedAudio d = ArchivedRange(logger, from, 30);
    const std::string what = "the archived range around the stall of " + std::to_string(s[1]) + " ms";
    EXPECT_NEAR(d.Seconds(), 30, 0.1) << what;
    ExpectAClickEverySecond(ClickTimes(d.samples, d.rate), 0, 30, what);
  }
  // The live stream (it starts some seconds back) and what the delayed
  // player played hold a click for every second from before the first stall
  // to after the last.
  const DecodedAudio l = DecodeMp3Samples(live.Body());
  ASSERT_GT(l.rate, 0u);
  const std::vector<double> liveClicks = ClickTimes(l.samples, l.rate);
  ASSERT_FALSE(liveClicks.empty());
  EXPECT_GT(l.Seconds(), static_cast<double>(last - stalls[0][0]) / kTicksPerSecond);
  ExpectAClickEverySecond(liveClicks, 0, l.Seconds(), "the live stream");

  audio::WaveData played;
  ASSERT_TRUE(audio::ReadWaveFile(logger.File("played.wav"), &played, nullptr));
  std::vector<int16_t> left;
  for (size_t i = 0; i < played.Frames(); ++i) left.push_back(played.samples[i * played.channels]);
  const std::vector<double> playedClicks = ClickTimes(left, played.sampleRate);
  ASSERT_GT(playedClicks.size(), 10u);
  // The player's first clicks come while it finds its place: from its tenth on.
  ExpectAClickEverySecond(playedClicks, playedClicks[10], static_cast<double>(left.size()) / played.sampleRate,
                          "the delayed player");
  EXPECT_GT(static_cast<double>(left.size()) / played.sampleRate, static_cast<double>(last - stalls[0][0]) / kTicksPerSecond - 10);

  // Nothing was lost: no loss is told, and the recorder's error stays 0.
  EXPECT_EQ(logger.Events().find("were lost"), std::string::npos) << logger.Events();
  EXPECT_EQ(logger.StatusCell(8), "0");
  EXPECT_NE(logger.Events().find("slow to write"), std::string::npos) << logger.Events();
}

TEST(SpoolStallProgramTest, AStallLongerThanTheQueueLosesOnlyWhatDidNotFitSaysSoOnceAndServesBothSides) {
  const int64_t stall = GetClock().NowTicks() + 25 * kTicksPerSecond;
  TRunningLogger logger(StallSetup(std::to_string(UnixMs(stall)) + ":20000"));
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ASSERT_TRUE(WaitUntil([&] { return logger.StatusCell(9) == "2"; }, 60000, 100)) << logger.Events();
  const int64_t end = stall + 35 * kTicksPerSecond;
  WaitUntilTime(end);
  ASSERT_TRUE(logger.WaitArchived(end)) << logger.Events();

  // Told once: how much, from when to when; the recorder runs on and its
  // error says so.
  const std::string events = logger.Events();
  ASSERT_EQ(CountOf(events, "were lost"), 1u) << events;
  // Late blocks are not a step of the clock.
  EXPECT_EQ(CountOf(events, "The clock was set"), 0u) << events;
  const std::string told = "The recorder for channels 1 & 2 reported an error. The record buffers are full! ";
  const size_t at = events.find(told);
  ASSERT_NE(at, std::string::npos) << events;
  const size_t number = at + told.size();
  const double hole = ParseFloat(events.substr(number, events.find(' ', number) - number)).value_or(0);
  EXPECT_GT(hole, 8.0);   // the stall less the queue's 10 s, about
  EXPECT_LT(hole, 10.5);
  EXPECT_EQ(logger.StatusCell(2), "2");
  EXPECT_EQ(logger.StatusCell(8), "-11");

  // 30 s across the hole: its length less the hole, the clicks on both sides.
  const DayTime from = WholeSecond(stall - 5 * kTicksPerSecond);
  const DecodedAudio across = ArchivedRange(logger, from, 30);
  EXPECT_NEAR(across.Seconds(), 30 - hole, 0.15);
  const std::vector<double> clicks = ClickTimes(across.samples, across.rate);
  EXPECT_GE(clicks.size(), static_cast<size_t>(30 - hole) - 1);
  // The audio after the hole is at its own times: a range that starts after
  // it has its clicks where a range before the hole has them in their
  // seconds, by the archive's times of the bytes served.
  const ArchiveTimes archive(ArchiveIndexFileName(logger.Home().Path() + "/", 0));
  auto clicksOf = [&](int64_t start) {
    const DayTime from = WholeSecond(start);
    const TLoggerReply r = logger.Get(Mp3Query(0, from, from + 10.0 / 86400));
    EXPECT_EQ(r.Code, 200) << r.Body;
    EXPECT_NEAR(DecodeMp3Samples(r.Body).Seconds(), 10, 0.1);
    const std::vector<double> clicks = archive.ClickTimes(r.Body, DaysToUnixSeconds(from));
    EXPECT_GE(clicks.size(), 8u);
    return clicks;
  };
  const std::vector<double> before = clicksOf(stall - 15 * kTicksPerSecond), later = clicksOf(stall + 22 * kTicksPerSecond);
  ASSERT_FALSE(before.empty());
  for (double c : later) EXPECT_LT(PhaseDistance(c, before[0]), 0.03) << "the click " << c - before[0] << " s on";
}

}  // namespace
}  // namespace tw
