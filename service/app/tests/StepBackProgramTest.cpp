// The real tapewarden whose wall clock runs ahead for a while and is then
// set right (as an operator corrects a clock that was set wrong, or NTP
// after it found its servers again), recording a click on every whole
// second in clips of 90 minutes. The audio recorded while the clock was
// ahead is the only recording of its times: it is served at them right
// after the clock is set back, while the new recording's clip, planned to
// reach past them, has recorded only up to now; and after a restart of the
// logger too, with the new recording's clip open again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace step_back_test {

using namespace tw::testing;

// System times from the start of the test, in seconds since 1970.
struct Timeline {
  int64_t t0 = 0;
  double System(double at) const { return static_cast<double>(TicksToUnixNs(t0)) / 1e9 + at; }
  double SystemNow() const { return System(static_cast<double>(GetClock().NowTicks() - t0) / kTicksPerSecond); }
  void WaitUntil(double at) const {
    const int64_t left = t0 + static_cast<int64_t>(at * kTicksPerSecond) - GetClock().NowTicks();
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left / 10));
  }
};

// A click channel archived in clips of 90 minutes (a clip open at a step
// back is planned to reach past the times recorded ahead), its wall clock
// stepped `by` ms at `ahead` s after t0 and back at `back` s.
TLoggerSetup StepBackSetup(const Timeline& tl, double ahead, double back, int64_t by) {
  TLoggerSetup setup = ClickChannelSetup("tw-stepback");
  setup.Options = [options = setup.Options](TAudioLoggerOptions& o) {
    if (options) options(o);
    o.ChannelGroup(0)->ArchiveSplitTimeMinutes1 = 90;
  };
  const int64_t t0ms = TicksToUnixNs(tl.t0) / 1000000;
  for (std::string& v : setup.Environment)
    if (v.rfind("TAPEWARDEN_TEST_SEGMENT_MINUTES=", 0) == 0) v = "TAPEWARDEN_TEST_SEGMENT_MINUTES=90";
  const std::string aheadAt = std::to_string(t0ms + static_cast<int64_t>(ahead * 1000));
  const std::string backAt = std::to_string(t0ms + static_cast<int64_t>(back * 1000));
  setup.Environment.push_back("TAPEWARDEN_TEST_CLOCK_STEPS=" + aheadAt + ":" + std::to_string(by) + "," + backAt + ":" +
                              std::to_string(-by));
  return setup;
}

// The logger records well before its clock steps ahead.
void ExpectRecordingBefore(const TRunningLogger& logger, const Timeline& tl, double at) {
  ASSERT_TRUE(testing::WaitUntil([&] { return logger.StatusCell(2) == "2"; }, 30000, 100)) << logger.Events();
  ASSERT_LT(tl.SystemNow() - tl.System(0), at) << "the logger did not record before " << at
                                               << " s, too late for the steps of this test";
}

// Ten seconds of channel 1 from the logger's time `from` (a whole second):
// 200, and a click on every second of them.
void ExpectServed(const TRunningLogger& logger, double from, const std::string& what) {
  SCOPED_TRACE(what);
  const TLoggerReply r =
      logger.Get(Mp3Query(0, UnixSecondsToDays(from), UnixSecondsToDays(from + 10)));
  ASSERT_EQ(r.Code, 200) << r.Body;
  EXPECT_EQ(WholeClicksFault(DecodeMp3Samples(r.Body), 10), "");
}

// Waits until channel 1 is archived up to the system time `unixSeconds` (the
// logger's clock is right again).
void WaitArchived(const TRunningLogger& logger, double unixSeconds) {
  ASSERT_TRUE(logger.WaitArchived(UnixSecondsToTicks(0) + static_cast<int64_t>(unixSeconds * kTicksPerSecond)))
      << logger.Events();
}

// 150 s ahead for 40 s: the 40 s are served 10 s and 60 s after the clock
// was set back (the new recording reaches their times only after 150 s).
TEST(StepBackProgramTest, AudioRecordedAheadIsServedRightAfterTheStepBack) {
  Timeline tl;
  tl.t0 = GetClock().NowTicks();
  const double ahead = 20, back = 60;
  TRunningLogger logger(StepBackSetup(tl, ahead, back, 150000));
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ExpectRecordingBefore(logger, tl, ahead - 2);
  const double first = std::ceil(tl.System(ahead) + 150 + 0.5);  // the first whole second recorded ahead
  for (double after : {10.0, 60.0}) {
    tl.WaitUntil(back + after);
    WaitArchived(logger, tl.SystemNow() - 3);
    const std::string when = std::to_string(static_cast<int>(after)) + " s after the step back";
    ExpectServed(logger, first + 2, "the start of the stretch recorded ahead, " + when);
    ExpectServed(logger, first + 27, "its end, " + when);
  }
}

// An hour ahead for a minute, set back, then the logger restarted: the
// minute recorded an hour ahead is served with the new recording's clip open.
TEST(StepBackProgramTest, AudioRecordedAheadIsServedAfterARestart) {
  Timeline tl;
  tl.t0 = GetClock().NowTicks();
  const double ahead = 20, back = 80;
  TRunningLogger logger(StepBackSetup(tl, ahead, back, 3600000));
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ExpectRecordingBefore(logger, tl, ahead - 2);
  tl.WaitUntil(back + 5);
  WaitArchived(logger, tl.SystemNow() - 2);
  logger.Stop();
  ASSERT_TRUE(logger.Start()) << logger.Error();
  // The archiver has filed its new clip (open, planned for 90 minutes).
  WaitArchived(logger, tl.SystemNow() + 1);
  const double first = std::ceil(tl.System(ahead) + 3600 + 0.5);
  ExpectServed(logger, first + 2, "the start of the minute recorded ahead");
  ExpectServed(logger, first + 45, "its end");
  const std::vector<ArchiveEntry> entries = ArchiveEntries(ArchiveIndexFileName(logger.Home().Path() + "/", 0));
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().recording) << "the new recording's clip is open";
}

}  // namespace step_back_test
}  // namespace tw
