// The real tapewarden frozen (SIGSTOP) with live listeners connected, then
// let go on (SIGCONT): every recorder records again, and what it records
// after the freeze is archived and served.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

std::vector<std::vector<std::string>> StatusRows(const TRunningLogger& logger) {
  return CsvRows(logger.Get("command=status").Body);
}

TEST(FreezeProgramTest, AfterAFreezeEveryRecorderRecordsAgainAndTheAudioAfterItIsServed) {
  TLoggerSetup setup;
  setup.Prefix = "tw-freeze";
  setup.Environment = {"TAPEWARDEN_TEST_SEGMENT_MINUTES=1"};
  TRunningLogger logger(setup);
  ASSERT_TRUE(logger.Start()) << logger.Error();
  // Both recorders and their archivers run.
  auto allRunning = [&](int64_t since) {
    const auto rows = StatusRows(logger);
    if (rows.size() < 3) return false;
    for (int g = 1; g <= 2; ++g)
      if (rows[g][2] != "2" || ParseFloat(rows[g][3]).value_or(0) <= static_cast<double>(since) || rows[g][9] != "2")
        return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil([&] { return allRunning(0); }, 60000, 100)) << logger.Events();
  std::vector<std::unique_ptr<TLiveListener>> listeners;
  for (int channel : {0, 1, 2})
    listeners.push_back(std::make_unique<TLiveListener>(logger.Port(), "command=live&channel=" + std::to_string(channel),
                                                        "user", logger.Setup().UserPassword));
  for (const auto& l : listeners) ASSERT_TRUE(WaitUntil([&] { return l->Size() > 20000; }, 30000, 100));
  std::this_thread::sleep_for(std::chrono::seconds(3));

  ASSERT_EQ(::kill(logger.Pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  ASSERT_EQ(::kill(logger.Pid(), SIGCONT), 0);
  const int64_t continued = GetClock().NowTicks();

  // Every recorder records again within 30 s.
  EXPECT_TRUE(WaitUntil([&] { return allRunning(continued); }, 30000, 100)) << logger.Events();
  // A range recorded 10 to 14 s after the continue, asked 60 s after it, is served whole.
  const DayTime from = std::ceil(TicksToDays(continued + 10 * kTicksPerSecond) * 86400) / 86400,
                to = from + 4.0 / 86400;
  std::this_thread::sleep_for(std::chrono::microseconds((continued + 60 * kTicksPerSecond - GetClock().NowTicks()) / 10));
  TempDir scratch("tw-freeze-decode");
  for (int channel : {0, 1, 2}) {
    SCOPED_TRACE("channel " + std::to_string(channel + 1));
    const TLoggerReply r = logger.Get(Mp3Query(channel, from, to));
    ASSERT_EQ(r.Code, 200) << r.Body << "\n" << logger.Get("command=sessions&channel=" + std::to_string(channel)).Body
                           << logger.Events();
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    ASSERT_TRUE(DecodeMp3(r.Body, scratch, samples, rate));
    EXPECT_GT(samples.size(), rate * 3.9) << double(samples.size()) / rate << " s";
  }
}

// An input that stops delivering (a device that went away) ends its
// recorder; the engine starts it again on its own, and the device, opened
// again, records: one line when it failed, one when it came back, and the
// failure stays in the status and on the alarms until then.
TEST(FreezeProgramTest, ARecorderWhoseDeviceFailedIsStartedAgainByItself) {
  TLoggerSetup setup;
  setup.Prefix = "tw-restart";
  setup.Prepare = [](const TempDir& home) {
    WriteFile(home.File("audio.conf"),
              "backend = virtual\n[virtual]\ninputs = 2\noutputs = 1\n[Virtual Input 1]\nstall_after_ms = 4000\n");
  };
  setup.Environment = {"TAPEWARDEN_TEST_RECORDER_RETRY_MS=3000"};
  TRunningLogger logger(setup);
  ASSERT_TRUE(logger.Start()) << logger.Error();
  const std::string failed =
      "The recorder for channels 1 & 2 reported an error. The selected audio device is not available!";
  const std::string back = "The recorder for channels 1 & 2 records again.";
  ASSERT_TRUE(WaitUntil([&] { return logger.Events().find(failed) != std::string::npos; }, 30000, 100))
      << logger.Events();
  auto recorder = [&](int column) {
    const auto rows = StatusRows(logger);
    return rows.size() > 1 ? rows[1][column] : std::string();
  };
  EXPECT_EQ(recorder(2), "4");
  EXPECT_EQ(recorder(8), "-9");
  ASSERT_TRUE(WaitUntil([&] { return logger.Events().find(back) != std::string::npos; }, 30000, 100))
      << logger.Events();
  EXPECT_EQ(recorder(2), "2");
  const std::string events = logger.Events();
  EXPECT_EQ(CountOf(events.substr(0, events.find(back)), failed), 1u) << events;
  // A device that froze and came back is not a step of the clock.
  EXPECT_EQ(CountOf(events, "The clock was set"), 0u) << events;
  // The other group was never stopped.
  const auto rows = StatusRows(logger);
  ASSERT_GT(rows.size(), 2u);
  EXPECT_EQ(rows[2][2], "2");
}

}  // namespace
}  // namespace tw
