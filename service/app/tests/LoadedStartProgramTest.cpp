// The real tapewarden started twice on a click input (a click on every whole
// second): once on a quiet machine, once on two cores that busy threads keep
// full, as a loaded station server is. The second start times its audio as
// the first did: the clicks of its first seconds lie where the quiet start
// has them, within 2 ms. The end of the clip the stop closed is served at
// its place, within a frame.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

// Threads that keep two cores busy, for as long as it lives; Run runs a
// function on a thread of its own on those cores and below the normal
// priority, so that a program it starts (which takes its cores and
// priority from the thread) has less of them than the busy threads.
class BusyCores {
 public:
  static constexpr int kSpinners = 4;
  static constexpr int kNice = 19;

  BusyCores() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_ZERO(&fCores);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &fCores);
        ++taken;
      }
    for (int i = 0; i < kSpinners; ++i)
      fSpinners.emplace_back([this] {
        ::pthread_setaffinity_np(::pthread_self(), sizeof fCores, &fCores);
        volatile uint64_t n = 0;
        while (!fStop.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~BusyCores() {
    fStop = true;
    for (std::thread& t : fSpinners) t.join();
  }
  void Run(const std::function<void()>& f) {
    std::thread([&] {
      ::pthread_setaffinity_np(::pthread_self(), sizeof fCores, &fCores);
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
      f();
    }).join();
  }

 private:
  cpu_set_t fCores{};
  std::atomic<bool> fStop{false};
  std::vector<std::thread> fSpinners;
};

// The clicks of channel 1's range [from, to) (the logger's Unix seconds) by the archive's times.
std::vector<double> RangeClicks(const TRunningLogger& logger, double from, double to) {
  const TLoggerReply r = logger.Get(Mp3Query(0, UnixSecondsToDays(from), UnixSecondsToDays(to)));
  EXPECT_EQ(r.Code, 200) << r.Body;
  return ArchiveTimes(ArchiveIndexFileName(logger.Home().Path() + "/", 0)).ClickTimes(r.Body, from);
}

// Records until the session's first ten seconds are archived; the second of
// the session's start.
double RecordTheFirstSeconds(TRunningLogger& logger) {
  EXPECT_TRUE(logger.Start()) << logger.Error();
  EXPECT_TRUE(WaitUntil([&] { return logger.StatusCell(2) == "2"; }, 60000, 100)) << logger.Events();
  const double began = std::ceil(UnixOfTicks(GetClock().NowTicks()));
  EXPECT_TRUE(logger.WaitArchived(TicksOfUnix(began + 14))) << logger.Events();
  return began;
}

TEST(LoadedStartProgramTest, AStartOnTwoBusyCoresTimesItsAudioAsAQuietStart) {
  TRunningLogger logger(ClickChannelSetup("tw-loadedstart"));
  const double quietStart = RecordTheFirstSeconds(logger);
  const double quiet = MedianPhase(RangeClicks(logger, quietStart + 2, quietStart + 12));
  ASSERT_GE(quiet, 0);
  logger.Stop();

  const std::vector<ArchiveEntry> entries = ArchiveEntries(ArchiveIndexFileName(logger.Home().Path() + "/", 0));
  ASSERT_FALSE(entries.empty());
  const double end = UnixOfTicks(entries.back().end);

  double loadedStart = 0;
  {
    BusyCores busy;
    busy.Run([&] { loadedStart = RecordTheFirstSeconds(logger); });
  }
  const double loaded = MedianPhase(RangeClicks(logger, loadedStart + 2, loadedStart + 12));
  // The end of the clip the stop closed, served after the restart: every
  // click of its last seconds where the recording had them.
  const std::vector<double> last = RangeClicks(logger, std::floor(end) - 4, std::floor(end) + 1);
  EXPECT_GE(last.size(), 3u);
  for (double c : last) EXPECT_LT(PhaseDistance(c, quiet), 1152.0 / 48000) << "the click " << end - c << " s before the end";
  ASSERT_GE(loaded, 0);
  EXPECT_LT(PhaseDistance(loaded, quiet), 0.002) << "quiet " << quiet * 1000 << " ms, loaded " << loaded * 1000 << " ms";
  RecordProperty("QuietPhaseUs", std::to_string(std::lround(quiet * 1e6)));
  RecordProperty("LoadedPhaseUs", std::to_string(std::lround(loaded * 1e6)));
  // (The busy threads may keep the logger from the cores longer than its
  // device holds audio, under the sanitizers most of all: what the device
  // lost then is told, and the stamps after it are true.)
  EXPECT_EQ(CountOf(logger.Events(), "The clock was set"), 0u) << logger.Events();
}

}  // namespace
}  // namespace tw
