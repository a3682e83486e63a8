#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "client/net/HttpClientStream.h"
#include "client/net/tests/LoopbackPeer.h"
#include "client/testing/FakeLogger.h"

using namespace tw;
using namespace tw::testing;

namespace {

const char* ClassicOrDesktop(TSocketProfile p) { return p == TSocketProfile::Classic ? "classic" : "desktop"; }

// The request head the logger got from one GET of url by s.
std::string HeadOf(TFakeLogger& logger, TClientHttpStream& s, const std::string& url, bool keepAlive = false) {
  logger.ClearRequests();
  TMemoryDataStream body;
  EXPECT_TRUE(s.Get(url, &body, keepAlive));
  std::vector<TFakeRequest> r = logger.Requests();
  return r.empty() ? std::string() : r.back().RawHead;
}

}  // namespace

TEST(HttpClientStreamTest, ParseUrlFindsHostPortPathAndAccount) {
  struct Row {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* user;
    const char* password;
  } rows[] = {
      {"127.0.0.1:5501/Logger?command=options", "", "127.0.0.1", "5501", "/Logger?command=options", "", ""},
      {"http://host/Logger", "http", "host", "80", "/Logger", "", ""},
      {"http://ops:pa55@logger:8080/Logger?x", "http", "logger", "8080", "/Logger?x", "ops", "pa55"},
      {"127.0.0.1:5501http://127.0.0.1:5501/Logger?x", "127.0.0.1:5501http", "127.0.0.1", "5501", "/Logger?x", "", ""},
      {"", "", "", "80", "", "", ""},
      {"/Logger?command=status", "http", "", "80", "/Logger?command=status", "", ""},
      {"http:/Logger", "http", "", "80", "/Logger", "", ""},
      {"HTTP:x/y", "http", "x", "80", "/y", "", ""},
      {"//host:81/p", "http", "host", "81", "/p", "", ""},
      {"user@host", "", "host", "80", "", "user", ""},
      {"a:b@host", "", "host", "80", "", "a", "b"},
      {"a:b@host:99", "", "host", "99", "", "a", "b"},
      {"mailto:someone@example.com", "mailto", "example.com", "80", "", "someone", ""},
      {"https://secure:443/", "https", "secure", "443", "/", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    THttpUrlParts u = ParseUrl(r.url);
    EXPECT_EQ(u.Scheme, r.scheme);
    EXPECT_EQ(u.Host, r.host);
    EXPECT_EQ(u.Port, r.port);
    EXPECT_EQ(u.Path, r.path);
    EXPECT_EQ(u.User, r.user);
    EXPECT_EQ(u.Password, r.password);
  }
}

TEST(HttpClientStreamTest, RequestsGoOutByteForByteInBothBuilds) {
  TFakeLogger logger;
  const std::string port = std::to_string(logger.Port());
  const std::string url = logger.Url("command=options");
  {
    TClientHttpStream s;
    s.SetUserName("user");
    s.SetUserPassword("secret");
    EXPECT_EQ(HeadOf(logger, s, url),
              "GET /Logger?command=options HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nConnection: close\r\n\r\n");
    s.RequestHeaders().push_back("X-Client: Clipdeck");
    EXPECT_EQ(HeadOf(logger, s, url, true),
              "GET /Logger?command=options HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nX-Client: Clipdeck\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(s.RequestString(), "GET /Logger?command=options HTTP/1.1");
  }
  {
    TClientHttpStream s(32768, TSocketProfile::Classic);
    s.SetUserName("user");
    s.SetUserPassword("secret");
    EXPECT_EQ(HeadOf(logger, s, url),
              "GET /Logger?command=options HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(HeadOf(logger, s, url, true),
              "GET /Logger?command=options HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nConnection: "
              "keep-alive\r\n\r\n");
  }
}

TEST(HttpClientStreamTest, TheAccountComesFromTheStreamOrTheUrl) {
  TFakeLogger logger;
  const std::string port = std::to_string(logger.Port());
  TClientHttpStream s;
  // No account: no Authorization line.
  EXPECT_EQ(HeadOf(logger, s, logger.Url("command=status")).find("Authorization"), std::string::npos);
  // A name without a password still goes out.
  s.SetUserName("name");
  EXPECT_NE(HeadOf(logger, s, logger.Url("command=status")).find("\r\nAuthorization: Basic bmFtZTo=\r\n"),
            std::string::npos);
  // An account in the URL replaces the stream's, also for later requests.
  HeadOf(logger, s, "http://ops:pa55@127.0.0.1:" + port + "/Logger?command=status");
  EXPECT_EQ(s.UserName(), "ops");
  EXPECT_EQ(s.UserPassword(), "pa55");
  EXPECT_NE(HeadOf(logger, s, logger.Url("command=status")).find("\r\nAuthorization: Basic b3BzOnBhNTU=\r\n"),
            std::string::npos);
  // Long credentials stay on one line.
  s.SetUserName(std::string(60, 'u'));
  s.SetUserPassword(std::string(60, 'p'));
  std::string head = HeadOf(logger, s, logger.Url("command=status"));
  size_t at = head.find("Authorization: Basic ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(head.find("\r\n", at) - at, std::string("Authorization: Basic ").size() + 164);
  // The logger sees the account as it was sent.
  EXPECT_EQ(logger.Requests().back().User, std::string(60, 'u'));
  EXPECT_EQ(logger.Requests().back().Password, std::string(60, 'p'));
}

TEST(HttpClientStreamTest, AProxyGetsTheWholeUrlAndItsOwnAccount) {
  TFakeLogger proxy;
  TClientHttpStream s;
  s.SetProxyAddress("127.0.0.1");
  s.SetProxyPort(std::to_string(proxy.Port()));
  s.SetProxyUserName("proxy");
  s.SetProxyPassword("pw");
  EXPECT_EQ(HeadOf(proxy, s, "http://host/Logger"),
            "GET http://host:80/Logger HTTP/1.1\r\nHost: host:80\r\nProxy-Authorization: Basic cHJveHk6cHc=\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(s.ResponceCode(), 404);  // the stand-in is no proxy
}

TEST(HttpClientStreamTest, ResponsesAreReadAsTheirHeadsSay) {
  struct Row {
    const char* name;
    std::string reply;
    bool result;
    int code;
    int64_t length;
    std::string body;
    bool untilClose;
  } rows[] = {
      {"a body of its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true, 200, 5, "hello", false},
      {"401 without a body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true, 401, 0, "", false},
      {"text until the peer closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nto the end",
       true, 200, 0, "to the end", true},
      {"no length, not text", "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nFRAMES", true, 200, 0, "", false},
      {"text without a length on a kept connection",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/html\r\n\r\nignored", true, 200, 0, "", false},
      {"the first non-zero length counts", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\ncontent-length:   3\r\n"
       "Content-Length: 7\r\n\r\nabcdefg", true, 200, 3, "abc", false},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: many\r\nContent-Type: image/jpeg\r\n\r\nxx",
       true, 200, 0, "", false},
      {"a code that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", true, 0, 0, "", false},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false, 200, 10, "abcd", false},
      {"no answer at all", "", false, -1, 0, "", false},
      {"an empty status line", "\r\nHTTP/1.1 200 OK\r\n\r\n", false, -1, 0, "", false},
      {"a status line beyond 8 KiB", "HTTP/1.1 200 " + std::string(8200, 'K') + "\r\n\r\n", false, -1, 0, "", false},
      {"a header line beyond 8 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'h') + "\r\n\r\n", false, 200, 0, "",
       false},
  };
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::Classic})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(ClassicOrDesktop(profile)) + ": " + r.name);
      TFakeLogger logger;
      logger.SetReply("x", TFakeReply::RawBytes(r.reply));
      TClientHttpStream s(32768, profile);
      TMemoryDataStream body;
      EXPECT_EQ(s.Get(logger.Url("command=x"), &body, false), r.result);
      EXPECT_EQ(s.ResponceCode(), r.code);
      EXPECT_EQ(s.ResponceContentLength(), r.length);
      EXPECT_EQ(body.Bytes(), r.body);
      EXPECT_EQ(s.GetUntilNoConnect(), r.untilClose);
      EXPECT_FALSE(s.Connected());
    }
}

TEST(HttpClientStreamTest, AHeadOfMoreThanAHundredLinesFails) {
  auto reply = [](int lines) {
    std::string r = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < lines - 1; ++i) r += "X-Line-" + std::to_string(i) + ": v\r\n";
    return r + "Content-Length: 2\r\n\r\nok";
  };
  TFakeLogger logger;
  TClientHttpStream s;
  TMemoryDataStream body;
  logger.SetReply("x", TFakeReply::RawBytes(reply(100)));
  EXPECT_TRUE(s.Get(logger.Url("command=x"), &body, false));
  EXPECT_EQ(s.ResponceHeaders().size(), 100u);
  EXPECT_EQ(body.Bytes(), "ok");
  logger.SetReply("x", TFakeReply::RawBytes(reply(101)));
  EXPECT_FALSE(s.Get(logger.Url("command=x"), &body, false));
}

TEST(HttpClientStreamTest, ATextReplyReadUntilTheCloseKeepsThatModeForLaterRequests) {
  TFakeLogger logger;
  logger.SetReply("x", TFakeReply::RawBytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst"));
  TClientHttpStream s;
  TMemoryDataStream body;
  ASSERT_TRUE(s.Get(logger.Url("command=x"), &body, false));
  EXPECT_TRUE(s.GetUntilNoConnect());
  body.Clear();
  ASSERT_TRUE(s.Get(logger.Url("command=options"), &body, false));
  EXPECT_TRUE(s.GetUntilNoConnect());
  EXPECT_EQ(body.Bytes(), TFakeLogger::OptionsFixture());
}

TEST(HttpClientStreamTest, ABodyLeftOnTheConnectionIsReadThroughTheStream) {
  TFakeLogger logger;
  const std::string mp3 = TFakeLogger::Mp3Fixture();
  {
    TClientHttpStream s;
    std::vector<TClientHttpState> states;
    s.OnStateChanged = [&](TClientHttpStream& sender) { states.push_back(sender.State()); };
    ASSERT_TRUE(s.Get(logger.Url("command=mp3&channel=0"), nullptr, false));
    EXPECT_EQ(states, (std::vector<TClientHttpState>{hcs_Connecting, hsc_SendingRequestHeaders, hsc_ReceivingHeaders,
                                                     hsc_ReceivingData}));
    EXPECT_EQ(s.ResponceHeaderValue("last-MODIFIED"), TFakeLogger::Mp3FixtureStart());
    EXPECT_EQ(s.GetSize(), static_cast<int64_t>(mp3.size()));
    EXPECT_EQ(s.GetPosition(), 0);
    std::string got(mp3.size(), '\0');
    EXPECT_EQ(s.Read(&got[0], 1000), 1000);
    EXPECT_EQ(s.GetPosition(), 1000);
    EXPECT_EQ(s.Seek(5, TDataStream::soBeginning), 0);  // the connection never moves
    EXPECT_EQ(s.Read(&got[1000], static_cast<int64_t>(mp3.size()) - 1000), static_cast<int64_t>(mp3.size()) - 1000);
    EXPECT_EQ(got, mp3);
    EXPECT_EQ(s.GetPosition(), s.GetSize());
    // The next request takes a new connection: this one was asked to close.
    TMemoryDataStream options;
    ASSERT_TRUE(s.Get(logger.Url("command=options"), &options, false));
    EXPECT_EQ(options.Bytes(), TFakeLogger::OptionsFixture());
    EXPECT_EQ(logger.ConnectionCount(), 2u);
  }
  {
    // The classic build has no position or size: it reads until the peer closes.
    TClientHttpStream s(32768, TSocketProfile::Classic);
    ASSERT_TRUE(s.Get(logger.Url("command=mp3&channel=0"), nullptr, false));
    EXPECT_EQ(s.ResponceContentLength(), static_cast<int64_t>(mp3.size()));
    EXPECT_EQ(s.GetSize(), 0);
    TMemoryDataStream got;
    EXPECT_TRUE(s.CopyToStream(&got, 0));
    EXPECT_EQ(got.Bytes(), mp3);
    EXPECT_EQ(s.GetPosition(), 0);
  }
}

TEST(HttpClientStreamTest, KeptConnectionsServeTheNextRequestToTheSameServer) {
  TFakeLogger logger, other;
  logger.SetKeepAlive(true);
  other.SetKeepAlive(true);
  TClientHttpStream s;
  TMemoryDataStream body;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Get(logger.Url("command=status"), &body, true));
    EXPECT_EQ(s.ResponceCode(), 200);
  }
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(logger.ConnectionCount(), 1u);
  // Another server: a new connection.
  ASSERT_TRUE(s.Get(other.Url("command=status"), &body, true));
  EXPECT_EQ(other.ConnectionCount(), 1u);
  // Without keep-alive every request has its own connection and it is closed.
  ASSERT_TRUE(s.Get(logger.Url("command=status"), &body, false));
  EXPECT_FALSE(s.Connected());
  ASSERT_TRUE(s.Get(logger.Url("command=status"), &body, false));
  EXPECT_EQ(logger.ConnectionCount(), 3u);
  // A server that closes after each reply is not asked twice on one connection.
  TFakeLogger closing;
  ASSERT_TRUE(s.Get(closing.Url("command=status"), &body, true));
  EXPECT_FALSE(s.Connected());
}

TEST(HttpClientStreamTest, ABodyGoesOutWithItsLengthAndTheStatesOfTheExchange) {
  TFakeLogger logger;
  TClientHttpStream s;
  std::vector<TClientHttpState> states;
  s.OnStateChanged = [&](TClientHttpStream& sender) { states.push_back(sender.State()); };
  std::vector<int64_t> progress;
  s.OnStreamProgress = [&](TClientSocketStream&, int64_t total, bool) { progress.push_back(total); };
  const std::string upload(70000, 'u');
  TMemoryDataStream source(upload), reply;
  ASSERT_TRUE(s.Put(logger.Url("command=options"), &source, &reply, static_cast<int64_t>(upload.size()), false));
  EXPECT_EQ(states, (std::vector<TClientHttpState>{hcs_Connecting, hsc_SendingRequestHeaders, hsc_SendingRequestData,
                                                   hsc_ReceivingHeaders, hsc_ReceivingData, hsc_Done}));
  // The body in blocks of 32768, then the reply.
  EXPECT_EQ(progress, (std::vector<int64_t>{32768, 65536, 70000, static_cast<int64_t>(reply.GetSize())}));
  ASSERT_EQ(logger.RequestCount(), 1u);
  TFakeRequest r = logger.Requests()[0];
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(r.Header("Content-Length"), "70000");
  EXPECT_EQ(r.Body, upload);
  EXPECT_EQ(reply.Bytes(), TFakeLogger::OptionsFixture());

  TMemoryDataStream post("a=1");
  ASSERT_TRUE(s.Post(logger.Url("command=x"), &post, &reply, 3, false));
  EXPECT_EQ(logger.Requests().back().Method, "POST");
  EXPECT_EQ(logger.Requests().back().Body, "a=1");
  EXPECT_TRUE(s.Head(logger.Url("command=status"), false));
  EXPECT_EQ(logger.Requests().back().Method, "HEAD");
  s.SetConnected(false);
  EXPECT_TRUE(s.Delete(logger.Url("command=x"), false));
  EXPECT_EQ(logger.Requests().back().Method, "DELETE");
  EXPECT_EQ(s.ResponceCode(), 404);
}

TEST(HttpClientStreamTest, AnAnswerThatArrivesDuringTheBodyEndsTheUpload) {
  // The server answers the first request, keeps the connection, and answers
  // the next one before its body is sent.
  LoopbackPeer peer;
  std::atomic<bool> answered{false};
  std::string secondHead;
  peer.Serve([&](LoopbackPeer& p) {
    p.ReceiveUntil("\r\n\r\n");
    p.Send("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    p.Send("HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 4\r\n\r\nfull");
    answered = true;
    secondHead = p.ReceiveUntil("\r\n\r\n");
    p.ReceiveAll(2000);
  });
  const std::string url = "127.0.0.1:" + peer.PortText() + "/upload";
  TClientHttpStream s;
  TMemoryDataStream reply;
  ASSERT_TRUE(s.Get(url, &reply, true));
  ASSERT_TRUE(s.Connected());
  for (int i = 0; i < 500 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string upload(1 << 20, 'b');
  TMemoryDataStream source(upload);
  std::vector<int64_t> progress;
  s.OnStreamProgress = [&](TClientSocketStream&, int64_t total, bool) { progress.push_back(total); };
  EXPECT_TRUE(s.Put(url, &source, &reply, static_cast<int64_t>(upload.size()), false));
  EXPECT_EQ(s.ResponceCode(), 413);
  EXPECT_EQ(s.ResponceString(), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(s.ResponceContentLength(), 4);
  EXPECT_EQ(reply.Bytes(), "full");
  EXPECT_EQ(progress, std::vector<int64_t>{4});  // no body block went out, only the reply came in
  peer.Join();
  EXPECT_EQ(secondHead.substr(0, 20), "PUT /upload HTTP/1.1");
}

TEST(HttpClientStreamTest, AnHttpsUrlIsRefusedBeforeAnythingIsSent) {
  TFakeLogger logger;
  TClientHttpStream s;
  s.SetUserName("user");
  s.SetUserPassword("secret");
  TMemoryDataStream body;
  EXPECT_FALSE(s.Get("https://127.0.0.1:" + std::to_string(logger.Port()) + "/Logger?command=options", &body, false));
  EXPECT_FALSE(s.Get("HTTPS://127.0.0.1:" + std::to_string(logger.Port()) + "/Logger?command=options", &body, false));
  EXPECT_EQ(s.ResponceCode(), -1);
  EXPECT_FALSE(s.Connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(logger.ConnectionCount(), 0u);
}

TEST(HttpClientStreamTest, AbortAndARefusedConnectionFailTheRequest) {
  int closedPort;
  {
    TFakeLogger gone;
    closedPort = gone.Port();
  }
  TClientHttpStream s;
  TMemoryDataStream body;
  EXPECT_FALSE(s.Get("127.0.0.1:" + std::to_string(closedPort) + "/Logger?command=options", &body, false));
  EXPECT_EQ(s.ResponceCode(), -1);

  // A stalled reply: the abort ends the wait for the head.
  TFakeLogger logger;
  TFakeReply stalled = TFakeReply::Text("late");
  stalled.StallAfter = 0;
  logger.SetReply("status", stalled);
  s.SetRxTimeOut(300);
  std::thread aborter([&] {
    logger.WaitForRequests(1, 10000);
    s.Abort();
  });
  EXPECT_FALSE(s.Get(logger.Url("command=status"), &body, false));
  aborter.join();
  EXPECT_EQ(s.ResponceCode(), -1);
}

namespace {

// A body stream that remembers the most it ever held.
class TCountingStream : public TMemoryDataStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = TMemoryDataStream::Write(buffer, count);
    fMost = std::max(fMost, GetSize());
    return n;
  }
  int64_t Most() const { return fMost; }

 private:
  int64_t fMost = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(HttpClientStreamTest, ARequestEndsAtItsTimeOutHoweverSlowlyTheServerSends) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4000\r\n\r\n";
  auto reply = [](std::string bytes, int64_t dripFrom, bool holdOpen) {
    return TFakeReply::Dripped(std::move(bytes), dripFrom, holdOpen);
  };
  TFakeReply never = TFakeReply::Text("late");
  never.StallAfter = 0;
  struct Row {
    const char* what;
    TFakeReply reply;
  } rows[] = {
      {"never answers", never},
      {"the head a byte at a time", reply(head + std::string(4000, 'a'), 0, false)},
      {"the body a byte at a time", reply(head + std::string(4000, 'b'), static_cast<int64_t>(head.size()) + 10, false)},
      {"a text without a length that never closes",
       reply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nall of it", -1, true)},
  };
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::Classic})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(ClassicOrDesktop(profile)) + ": " + r.what);
      TFakeLogger logger;
      logger.SetReply("x", r.reply);
      TClientHttpStream s(32768, profile);
      // Each wait alone would go on for half a minute.
      s.SetRxTimeOut(30);
      s.SetRequestTimeOut(500);
      TCountingStream body;
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(s.Get(logger.Url("command=x"), &body, false));
      EXPECT_LT(SecondsSince(started), 0.5 + 5) << "the time-out plus a little";
      EXPECT_TRUE(s.TimedOut());
      EXPECT_EQ(s.FailureText(), "The server did not answer in time.");
      EXPECT_FALSE(s.Connected());
    }
}

TEST(HttpClientStreamTest, ABodyLeftOpenIsReadUnderTheDeadlineUntilTheCallerLiftsIt) {
  TFakeLogger logger;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 100000\r\n\r\n";
  TFakeReply drip = TFakeReply::RawBytes(head + std::string(100000, 'x'));
  drip.DripFrom = static_cast<int64_t>(head.size()) + 100;
  drip.DripMs = 20;
  logger.SetReply("x", drip);
  std::string got(100000, '\0');
  {
    TClientHttpStream s;
    s.SetRequestTimeOut(400);
    ASSERT_TRUE(s.Get(logger.Url("command=x"), nullptr, false));
    EXPECT_LT(s.Read(got.data(), 100000), 100000);
    EXPECT_TRUE(s.TimedOut());
    EXPECT_FALSE(s.Connected());
  }
  {
    TClientHttpStream s;
    s.SetRequestTimeOut(400);
    ASSERT_TRUE(s.Get(logger.Url("command=x"), nullptr, false));
    s.SetDeadline(0);
    // Past the request's time-out the audio still comes at its pace.
    EXPECT_EQ(s.Read(got.data(), 110), 110);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_EQ(s.Read(got.data(), 10), 10);
    EXPECT_FALSE(s.TimedOut());
  }
}

TEST(HttpClientStreamTest, AReplyOverItsLimitFailsWithoutHoldingMoreThanTheLimit) {
  constexpr int64_t kLimit = 100000;
  auto text = [](std::string body, int64_t length, bool endless) {
    TFakeReply r = TFakeReply::Text(std::move(body));
    r.ContentLength = length;
    r.Endless = endless;
    return r;
  };
  struct Row {
    const char* what;
    TFakeReply reply;
    bool result;
  } rows[] = {
      {"a huge length and bytes without end", text(std::string(50000, 'h'), 1000000000000, true), false},
      {"a text without a length that never ends", text(std::string(50000, 'e'), -2, true), false},
      {"one byte more than the limit, until the close", text(std::string(kLimit + 1, 'o'), -2, false), false},
      {"the limit, announced", text(std::string(kLimit, 'l'), -1, false), true},
      {"the limit, until the close", text(std::string(kLimit, 'c'), -2, false), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TFakeLogger logger;
    logger.SetReply("x", r.reply);
    TClientHttpStream s;
    s.SetMaxResponceSize(kLimit);
    TCountingStream body;
    EXPECT_EQ(s.Get(logger.Url("command=x"), &body, false), r.result);
    EXPECT_LE(body.Most(), kLimit);
    EXPECT_EQ(s.ResponceTooLarge(), !r.result);
    EXPECT_EQ(s.FailureText(), r.result ? "" : "The reply of the server is larger than the 100000 bytes it may have.");
    if (r.result) {
      EXPECT_EQ(body.GetSize(), kLimit);
    }
  }
  // Announced too large, a body left open is refused as well, before a byte of it is read.
  TFakeLogger logger;
  logger.SetReply("x", text(std::string(kLimit + 1, 'a'), -1, false));
  TClientHttpStream s;
  s.SetMaxResponceSize(kLimit);
  EXPECT_FALSE(s.Get(logger.Url("command=x"), nullptr, false));
  EXPECT_TRUE(s.ResponceTooLarge());
  EXPECT_FALSE(s.Connected());
}

TEST(HttpClientStreamTest, BasicAndDigestAnswers) {
  struct Row {
    std::string text, base64;
  } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xEF", "++8="}};
  for (const Row& r : rows) EXPECT_EQ(TClientHttpStream::EncodeBase64(r.text), r.base64) << r.text;
  EXPECT_EQ(TClientHttpStream::BuildBasicResponce("user", "secret"), "Authorization: Basic dXNlcjpzZWNyZXQ=");

  // The example of RFC 2617, section 3.5.
  const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const std::string ha1 = DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0a4f113b");
  EXPECT_EQ(DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "auth", "GET", "/dir/index.html", ""),
            "6629fae49393a05397450978507c4ef1");
  std::vector<std::string> challenge = {"_authorization=Digest", "realm=testrealm@host.com", "qop=auth",
                                        "nonce=" + nonce, "opaque=5ccc069c403ebaf9f0171e9517f40e41"};
  EXPECT_EQ(TClientHttpStream::BuildDigestResponce("Mufasa", "Circle Of Life", "0a4f113b", "/dir/index.html", "get", 1,
                                                   challenge),
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", cnonce=\"0a4f113b\", "
            "algorithm=\"\", nc=\"00000001\", uri=\"/dir/index.html\", qop=\"auth\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
            "method=\"GET\", response=\"6629fae49393a05397450978507c4ef1\"");
  // md5-sess folds the nonces into HA1; without qop the answer leaves out nc and cnonce.
  EXPECT_NE(DigestCalcHA1("MD5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0a4f113b"), ha1);
  EXPECT_NE(DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "", "GET", "/dir/index.html", ""),
            "6629fae49393a05397450978507c4ef1");

  std::vector<std::string> list = {"stale"};
  TClientHttpStream::DecodeAuthentication("Digest realm=\"R\", qop=\"auth\", nonce=\"abc\"", list);
  EXPECT_EQ(list, (std::vector<std::string>{"_authorization=Digest", "realm=R", "qop=auth", "nonce=abc"}));
  TClientHttpStream::DecodeAuthentication("Basic realm=\"a  b\"  x", list);
  EXPECT_EQ(list, (std::vector<std::string>{"_authorization=Basic", "realm=a  b"}));
}
