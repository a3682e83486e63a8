/*
 * Checks the fake logger through the real HTTP client stream, so both ends of the exchange are
 * exercised together. Each test starts its own logger, sends queries with Ask, and compares both
 * what the client received and what the logger recorded. The recorded requests are read by index,
 * in the order the queries were sent, so a query added in the middle of a test shifts the checks
 * that follow it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "core/TextCodec.h"
#include "client/net/HttpClientStream.h"
#include "client/testing/FakeLogger.h"
#include "shared/config/AudioLoggerOptions.h"

using namespace tw;
using namespace tw::testing;

namespace {

// What one request brought back; ok is the result of Get and is separate from the status code.
struct Answer {
  bool ok = false;
  int code = -1;
  std::string body;
  std::string type;
};

Answer Ask(TFakeLogger& logger, const std::string& query, const std::string& user = "",
           const std::string& password = "") {
  // A new stream for each query, so no login or header carries over from the one before.
  TClientHttpStream s;
  s.SetUserName(user);
  s.SetUserPassword(password);
  s.SetRxTimeOut(10);
  TMemoryDataStream body;
  Answer a;
  a.ok = s.Get(logger.Url(query), &body, false);
  a.code = s.ResponceCode();
  a.body = body.Bytes();
  a.type = s.ResponceHeaderValue("Content-type");
  return a;
}

}  // namespace

TEST(FakeLoggerTest, EveryCommandHasAFixture) {
  TFakeLogger logger;
  // The order of the rows matters: the checks on the recorded requests below use their positions,
  // 1 for the status row and 5 for the mp3 row.
  struct Row {
    const char* query;
    int code;
    const char* type;
    std::string body;  // empty: checked below
  } rows[] = {
      {"command=options", 200, "text/plain", TFakeLogger::OptionsFixture()},
      {"Command=STATUS", 200, "text/plain", TFakeLogger::StatusFixture()},
      {"command=sessions&channel=0", 200, "text/plain", TFakeLogger::SessionsFixture()},
      {"command=markers&channel=0", 200, "text/plain", TFakeLogger::MarkersFixture()},
      {"command=image&channel=0", 200, "image/jpeg", TFakeLogger::ImageFixture()},
      {"command=mp3&channel=0&StartDate=20240501&StartTime=100000", 200, "audio/mpeg", TFakeLogger::Mp3Fixture()},
      {"command=control&Device=Dly&Action=start&channel=1", 200, "text/plain",
       "The device \"Dly\" on channel \"1\" is started."},
      {"command=reboot", 404, "text/html", ""},
      {"channel=0", 404, "text/html", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    Answer a = Ask(logger, r.query);
    // Holds for the 404 rows too: an error page that arrives whole is a successful transfer.
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.code, r.code);
    EXPECT_EQ(a.type, r.type);
    if (!r.body.empty()) {
      EXPECT_EQ(a.body, r.body);
    }
  }
  // These two add requests at the end of the log, so the positions of the table's rows stay as
  // they are.
  EXPECT_NE(Ask(logger, "command=reboot").body.find("Command not implemented!"), std::string::npos);
  EXPECT_NE(Ask(logger, "channel=0").body.find("No valid Command was requested!"), std::string::npos);

  // The fixtures are what the logger would send.
  TAudioLoggerOptions options(8);
  std::istringstream text(TFakeLogger::OptionsFixture());
  ASSERT_TRUE(options.LoadFromStream(&text));
  EXPECT_EQ(options.ChannelGroup(0)->DisplayName1, "Studio A");
  EXPECT_EQ(options.ChannelGroup(1)->Mode, acm_Stereo);
  std::vector<std::string> status = SplitLines(TFakeLogger::StatusFixture());
  // One header line and eight more; 30 commas in a line make 31 columns.
  ASSERT_EQ(status.size(), 9u);
  for (const std::string& line : status) EXPECT_EQ(std::count(line.begin(), line.end(), ','), 30) << line;
  EXPECT_EQ(status[0].substr(0, 22), "\"Channel:N\",\"Mode:N\",\"");
  // The argument counts pieces of 384 bytes, so 3 gives 1152.
  EXPECT_EQ(TFakeLogger::Mp3Fixture(3).size(), 3u * 384);
  EXPECT_EQ(TFakeLogger::Mp3FixtureStart(), "Wed, 01 May 2024 10:00:00 GMT");
  const std::string image = TFakeLogger::ImageFixture();
  EXPECT_EQ(image.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(image.substr(image.size() - 2), "\xFF\xD9");

  std::vector<TFakeRequest> requests = logger.Requests();
  // The highest index used below is 5; without this check a shorter list would be read past its
  // end.
  ASSERT_GE(requests.size(), 6u);
  EXPECT_EQ(requests[1].Command, "status");
  EXPECT_EQ(requests[5].Field("starttime"), "100000");
  EXPECT_EQ(requests[5].Path, "/Logger");
  EXPECT_EQ(requests[5].Header("connection"), "close");
  EXPECT_EQ(requests[0].AnsweredCode, 200);
}

TEST(FakeLoggerTest, AccountsAreCheckedAndControlNeedsTheAdministrator) {
  TFakeLogger logger;
  logger.AddAccount("user", "listen");
  logger.AddAccount("ADMIN", "control", true);
  // Once accounts exist, a query without a login is refused; in the test above, with none, it was
  // answered.
  EXPECT_EQ(Ask(logger, "command=status").code, 401);
  EXPECT_EQ(Ask(logger, "command=status", "user", "wrong").code, 401);
  EXPECT_EQ(Ask(logger, "command=status", "user", "listen").code, 200);
  // The login is right here, yet the answer is still 401, so the text of the body tells this
  // refusal from a wrong password.
  Answer a = Ask(logger, "command=control&Device=Dly&Action=stop&channel=0", "user", "listen");
  EXPECT_EQ(a.code, 401);
  EXPECT_NE(a.body.find("Only the admin account may run control commands!"), std::string::npos);
  // Added as "ADMIN" and used as "admin": the user name matches without case.
  a = Ask(logger, "command=control&Device=Dly&Action=stop&channel=0", "admin", "control");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "The device \"Dly\" on channel \"0\" is stopped.");
  std::vector<TFakeRequest> r = logger.Requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_FALSE(r[0].HasCredentials);
  EXPECT_EQ(r[1].Password, "wrong");
  EXPECT_FALSE(r[1].Authorized);
  EXPECT_TRUE(r[2].Authorized);
  EXPECT_EQ(r[3].AnsweredCode, 401);
}

TEST(FakeLoggerTest, RepliesCanBeScriptedCutShortStalledOrEndless) {
  TFakeLogger logger;
  // A pushed reply is used once and goes before the one that was set: the first query gets 500,
  // the next two get "mine".
  logger.PushReply("status", TFakeReply::Error(500, "Busy now"));
  logger.SetReply("status", TFakeReply::Text("mine"));
  Answer a = Ask(logger, "command=status");
  EXPECT_EQ(a.code, 500);
  EXPECT_NE(a.body.find("<body>\r\nBusy now\r\n</body>"), std::string::npos);
  EXPECT_EQ(Ask(logger, "command=status").body, "mine");
  EXPECT_EQ(Ask(logger, "command=status").body, "mine");
  logger.ResetReply("status");
  EXPECT_EQ(Ask(logger, "command=status").body, TFakeLogger::StatusFixture());

  // Announced longer than sent, or closed within the body: the client's copy fails.
  TFakeReply shortBody = TFakeReply::Text("12345");
  // Five bytes are sent where 50 are announced, so Get fails but keeps the five it received.
  shortBody.ContentLength = 50;
  logger.SetReply("sessions", shortBody);
  a = Ask(logger, "command=sessions");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "12345");
  TFakeReply cut = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg");
  // The status line is through before the connection closes, hence code 200 together with a failed
  // Get.
  cut.CloseAfter = 1000;
  logger.SetReply("mp3", cut);
  a = Ask(logger, "command=mp3");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code, 200);
  EXPECT_LT(a.body.size(), 1000u);

  // A stall holds the reply until it is released.
  TFakeReply stalled = TFakeReply::Text("released");
  stalled.StallAfter = 20;
  logger.SetReply("markers", stalled);
  // Read before the query starts, so that before + 1 means exactly that query has arrived.
  const size_t before = logger.RequestCount();
  // Ask blocks this thread while the reply is held, so the release has to come from another one.
  std::thread releaser([&] {
    logger.WaitForRequests(before + 1, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logger.ReleaseStalls();
  });
  a = Ask(logger, "command=markers");
  releaser.join();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "released");

  // Live audio goes on until the client has had enough.
  TClientHttpStream s;
  // With no target stream the body stays unread, and the Read below takes as much as it wants.
  ASSERT_TRUE(s.Get(logger.Url("command=live&channel=0"), nullptr, false));
  EXPECT_EQ(s.ResponceContentLength(), 0x3FFFFFFF);
  std::string audio(200000, '\0');
  EXPECT_EQ(s.Read(&audio[0], static_cast<int64_t>(audio.size())), static_cast<int64_t>(audio.size()));
  // Offset 16128 is 42 whole pieces of 384 bytes, so a lost or doubled byte before it would show
  // here.
  EXPECT_EQ(audio.substr(384 * 42, 4), "\xFF\xFB\x94\xC4");
  s.SetConnected(false);

  // Raw bytes go out as they stand.
  logger.SetReply("x", TFakeReply::RawBytes("HTTP/1.0 302 Found\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(Ask(logger, "command=x").code, 302);
  // The logger records the code found in the raw reply.
  EXPECT_EQ(logger.Requests().back().AnsweredCode, 302);
}
