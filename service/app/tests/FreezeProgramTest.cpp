// The real tapewarden frozen (SIGSTOP) with live listeners connected, then
// let go on (SIGCONT): every recorder records again, and what it records
// after the freeze is archived and served.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/web/HttpAuth.h"

namespace tw {
namespace {

using namespace tw::testing;

// Live listeners that read their streams until told to stop.
class Listeners {
 public:
  Listeners(const TRunningLogger& logger, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectLoopback(logger.Port());
      if (fd < 0) continue;
      const std::string request = "GET /Logger?command=live&channel=" + std::to_string(i % 2 == 0 ? 0 : 2) +
                                  "&bitrate=64 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                  EncodeBase64("user:" + logger.Setup().UserPassword) + "\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      char buf[16384];
      while (!stop_) {
        for (int fd : fds_) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) bytes_ += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Listeners() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  size_t Connected() const { return fds_.size(); }
  size_t Bytes() const { return bytes_.load(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytes_{0};
  std::thread thread_;
};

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
  Listeners listeners(logger, 3);
  ASSERT_EQ(listeners.Connected(), 3u);
  ASSERT_TRUE(WaitUntil([&] { return listeners.Bytes() > 20000; }, 30000, 100));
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

}  // namespace
}  // namespace tw
