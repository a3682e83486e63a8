// Runs the real tapewarden program and hangs up on it in the middle of its
// replies, as listeners do who stop a download or close a player: clip
// downloads and live streams reset after their first bytes, from several
// connections at once, then mutated and cut-off requests. The logger must
// outlive them all, keep recording and answer status after each kind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/web/HttpAuth.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kHangUpAdmin = "control-room";

void SendAll(int s, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads until `want` bytes have come, the server closes, or nothing comes
// for waitMs; the count.
size_t ReadSome(int s, size_t want, int waitMs = 10000) {
  char buf[4096];
  size_t got = 0;
  while (got < want) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Closes with a reset (RST) instead of an orderly end.
void Reset(int s) {
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(s);
}

std::string Request(const std::string& query) {
  return "GET /Logger?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
         EncodeBase64(std::string("ADMIN:") + kHangUpAdmin) + "\r\n\r\n";
}

// Runs `perThread` tries on each of `threads` threads at once; the count of
// tries whose reply had begun (a status line came) before the reset.
int HangUpMany(int port, const std::string& request, int threads, int perThread, size_t readBytes) {
  std::atomic<int> begun{0};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        int s = ConnectLoopback(port, 4096);
        if (s < 0) continue;
        SendAll(s, request);
        if (ReadSome(s, readBytes) >= 12) begun.fetch_add(1);
        Reset(s);
      }
    });
  }
  for (auto& t : all) t.join();
  return begun.load();
}

// The process is still there (not ended by a signal or otherwise).
bool StillRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

class HangUpProgramTest : public ::testing::Test {
 protected:
  static inline TRunningLogger* logger = nullptr;

  static void SetUpTestSuite() {
    TLoggerSetup setup;
    setup.Prefix = "tw-hangup";
    setup.AdminPassword = kHangUpAdmin;
    setup.Environment = {"TAPEWARDEN_TEST_SEGMENT_MINUTES=1"};
    logger = new TRunningLogger(setup);
    ASSERT_TRUE(logger->Start()) << logger->Error();
  }
  static void TearDownTestSuite() {
    delete logger;
    logger = nullptr;
  }

  // The logger runs, answers status, and both groups still record.
  static void ExpectAlive(const std::string& after) {
    ASSERT_TRUE(StillRunning(logger->Pid())) << "the logger ended after " << after << "\n" << logger->Events();
    TLoggerReply r = logger->Get("command=status");
    ASSERT_EQ(r.Code, 200) << after;
    std::vector<std::vector<std::string>> rows = CsvRows(r.Body);
    ASSERT_GE(rows.size(), 3u) << r.Body;
    EXPECT_EQ(rows[1][2], "2") << "group 1 recorder after " << after;
    EXPECT_EQ(rows[2][2], "2") << "group 2 recorder after " << after;
  }
};

TEST_F(HangUpProgramTest, ClipDownloadsAndLiveStreamsResetByTheirClients) {
  // A range of a few seconds of recorded audio, large enough that its reply
  // is still being sent when the client resets.
  const DayTime from = logger->StartedAt() + 1.0 / 86400;
  ASSERT_TRUE(WaitUntil([&] { return (GetClock().NowDays() - from) * 86400 >= 8; }, 60000, 100));
  const std::string query = Mp3Query(0, from, from + 6.0 / 86400);
  TLoggerReply whole = logger->Get(query);
  ASSERT_EQ(whole.Code, 200) << whole.Body;
  ASSERT_GT(whole.Body.size(), 32u * 1024) << "the clip is too short to be reset mid-reply";
  const std::string clip = Request(query);

  EXPECT_GT(HangUpMany(logger->Port(), clip, 6, 50, 2048), 0);
  ExpectAlive("300 clip downloads reset");

  EXPECT_GT(HangUpMany(logger->Port(), Request("command=live&channel=0&bitrate=320"), 5, 10, 8192), 0);
  ExpectAlive("50 live streams reset");
}

TEST_F(HangUpProgramTest, MutatedAndCutOffRequests) {
  const DayTime from = logger->StartedAt() + 1.0 / 86400;
  const std::vector<std::string> seeds = {
      Request("command=status"),
      Request("command=options"),
      Request("command=sessions&channel=0"),
      Request(Mp3Query(0, from, from + 3.0 / 86400)),
      Request("command=live&channel=1&bitrate=64"),
      "POST /Logger HTTP/1.1\r\nContent-Length: 20\r\n\r\ncommand=status&x=yz",
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> all;
  for (int t = 0; t < 6; ++t) {
    all.emplace_back([&, t] {
      std::mt19937 random(1234u + static_cast<unsigned>(t));
      for (int i = 0; i < 60; ++i) {
        std::string bytes = seeds[random() % seeds.size()];
        switch (random() % 4) {
          case 0:  // cut off anywhere
            bytes.resize(random() % bytes.size());
            break;
          case 1:  // bytes changed
            for (int k = 0, n = 1 + static_cast<int>(random() % 8); k < n; ++k)
              bytes[random() % bytes.size()] = static_cast<char>(random() % 256);
            break;
          case 2:  // a run of bytes repeated
            bytes.insert(random() % bytes.size(), std::string(1 + random() % 9000, bytes[random() % bytes.size()]));
            break;
          default:  // as it is
            break;
        }
        int s = ConnectLoopback(logger->Port(), 4096);
        if (s < 0) continue;
        SendAll(s, bytes);
        const int end = static_cast<int>(random() % 3);
        if (end == 0) {
          Reset(s);  // at once
          continue;
        }
        if (end == 1) ::shutdown(s, SHUT_WR);  // the request is all there is
        if (ReadSome(s, 1 + random() % 20000, 300) > 0) answered.fetch_add(1);
        Reset(s);
      }
    });
  }
  for (auto& t : all) t.join();
  EXPECT_GT(answered.load(), 0);
  ExpectAlive("mutated and cut-off requests");
}

}  // namespace
}  // namespace tw
