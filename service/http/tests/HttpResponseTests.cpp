/*
 * Compares the raw bytes of replies with what each sending method should produce. A fake clock set
 * to one fixed moment makes the Date header constant, so many replies can be compared whole,
 * including the order of their header lines. Exchange does the common work: it starts a server
 * around a given handler, sends one request and returns everything received, and the tests differ
 * mainly in handler and settings. The allow list and the status texts are also checked directly,
 * without a server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"
#include "platform/time/FakeClock.h"
#include "service/http/HttpHelpers.h"
#include "service/http/tests/RawClient.h"
#include "service/http/tests/WebFixture.h"
#include "shared/config/Md5Stream.h"

using namespace tw;
using namespace tw::testing;

namespace {

// 1994-11-06 08:49:37, the day count the Date header shows under the fake clock.
DayTime Nov1994() {
  DateTimeParts p;
  p.year = 1994, p.month = 11, p.day = 6, p.hour = 8, p.minute = 49, p.second = 37;
  return EncodeDateTime(p);
}
// The same moment as Nov1994() in header form; a change to one needs the same change to the other.
const char* kNov1994 = "Sun, 06 Nov 1994 08:49:37 GMT";

// The pattern repeats after 251 bytes rather than 256 or 1000, so a piece taken from a wrong
// offset shows up: byte 300 holds 49, not the 0 of the start.
std::string Body1000() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>(i % 251);
  return s;
}

// Runs one request against a server whose handler is given, returns the raw reply.
std::string Exchange(const TestWebThread::Handler& handler, const std::string& request,
                     std::function<void(TestWebThread&)> configure = nullptr) {
  // Each call has a server of its own, so settings made by configure do not leak into the next
  // exchange.
  WebServer server(handler, configure);
  RawClient c;
  // This text resembles no status line, so comparisons with an expected reply fail visibly.
  if (!c.Connect(server.Port())) return "no connection";
  c.Send(request);
  // Reads past the announced length as well, which lets the callers notice surplus bytes after the
  // body.
  return c.ReadAll(3000);
}

// The bytes after the blank line must be exactly Content-Length long.
void ExpectLengthMatchesBody(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_NE(end, std::string::npos);
  std::string length = ReplyHeader(reply, "Content-Length");
  // Stream replies spell the header "Content-length", error pages "Content-Length", hence the
  // second try.
  if (length.empty()) length = ReplyHeader(reply, "Content-length");
  ASSERT_FALSE(length.empty());
  // The 4 is the length of the two line ends that close the head; everything after them is body.
  EXPECT_EQ(std::stoul(length), reply.size() - end - 4);
}

// Fixture whose SetUp puts the clock at the fixed moment before each test body runs.
class FixedClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.SetNowDays(Nov1994()); }
  FakeClock clock;
  // Declared after the clock it points to, so it is destroyed first and does not outlive it.
  ScopedClock scoped{&clock};
};

}  // namespace

using HttpResponseTest = FixedClockTest;

// Asks for ranges of a 1000-byte stream, whose last byte has index 999. "bytes=-100" means the
// last 100 bytes, 900 to 999; "bytes=-5000" asks for more than there is and gives the whole
// stream, still as 206. An end of 1000, several ranges at once, a reversed range, another unit and
// any range on a stream that cannot seek are expected to give 416.
TEST_F(HttpResponseTest, StreamRepliesForRanges) {
  const std::string body = Body1000();
  const DayTime modified = Nov1994() - 1;  // Sat, 05 Nov 1994 08:49:37
  struct Row {
    const char* range;  // nullptr: no Range header
    bool seekable;
    // First and last byte index, both inclusive, so the length is last - first + 1: "bytes=10-10"
    // is one byte.
    int first, last;  // -1: 416
    bool partial;
  } rows[] = {
      {nullptr, true, 0, 999, false},      {nullptr, false, 0, 999, false},     {"bytes=0-99", true, 0, 99, true},
      {"bytes=500-", true, 500, 999, true}, {"bytes=-100", true, 900, 999, true}, {"bytes=-5000", true, 0, 999, true},
      {"Bytes=10-10", true, 10, 10, true}, {"bytes= 999-999 ", true, 999, 999, true},
      {"bytes=0-1000", true, -1, -1, false}, {"bytes=0-1,5-6", true, -1, -1, false}, {"bytes=-0", true, -1, -1, false},
      {"items=0-9", true, -1, -1, false},  {"bytes=5-4", true, -1, -1, false},   {"bytes=1000-", true, -1, -1, false},
      {"bytes=0-9", false, -1, -1, false}, {"bytes=x-9", true, -1, -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range ? r.range : "no range");
    bool seekable = r.seekable;
    std::string reply = Exchange(
        [&](TestWebThread& t, int, bool& handled) {
          // The stream is made anew for each request because SendStream takes it over. A block
          // size of 300 does not divide 1000, so the body cannot come out as equal full blocks.
          t.SendStream(std::make_unique<TMemoryDataStream>(body), 1000, seekable, modified, 0, "audio/mpeg", false, 300);
          handled = true;
        },
        std::string("GET /clip HTTP/1.1\r\n") + (r.range ? std::string("Range: ") + r.range + "\r\n" : "") + "\r\n");
    if (r.first < 0) {
      // There is no text of its own for 416, so the general one stands in the status line.
      EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 416 Unknown Error");
      EXPECT_NE(reply.find("\r\nInvalid range request\r\n"), std::string::npos);
      ExpectLengthMatchesBody(reply);
      continue;
    }
    std::string expected = std::string(r.partial ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 ok") +
                           "\r\nConnection: close\r\nContent-type: audio/mpeg\r\nDate: " + kNov1994 +
                           "\r\nLast-modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n" +
                           (r.seekable ? "Accept-Ranges: bytes\r\n" : "Accept-Ranges: none\r\n");
    // For "bytes=500-" this gives "bytes 500-999/1000", followed by a length of 500.
    if (r.partial)
      expected += "Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/1000\r\n";
    expected += "Content-length: " + std::to_string(r.last - r.first + 1) + "\r\n\r\n" +
                body.substr(r.first, r.last - r.first + 1);
    // Whole replies are compared, so an additional header or a changed order fails too.
    EXPECT_EQ(reply, expected);
  }
}

TEST_F(HttpResponseTest, EmptyAndMissingStreams) {
  // Atomic because the handler runs on the server's connection thread while the test reads the
  // value. The two parts add 1 and 10, so the final 11 shows that both took the expected branch.
  std::atomic<int> results{0};
  std::string reply = Exchange(
      [&](TestWebThread& t, int, bool& handled) {
        t.CustomName = "clip";
        // An empty stream is answered with 200 and its headers even though the request names a
        // range. The modification time of 0 is not left out here: day zero is written as 30 Dec
        // 1899.
        if (t.SendStream(std::make_unique<TMemoryDataStream>(), 0, true, 0, Nov1994() + 1, "text/plain", false, 100))
          results += 1;
        handled = true;
      },
      "GET / HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_EQ(reply, std::string("HTTP/1.1 200 ok\r\nConnection: close\r\nContent-type: text/plain\r\nDate: ") + kNov1994 +
                       "\r\nLast-modified: Sat, 30 Dec 1899 00:00:00 GMT\r\nExpires: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
                       "Custom-Name: clip\r\nAccept-Ranges: bytes\r\nContent-length: 0\r\n\r\n");
  EXPECT_EQ(results.load(), 1);

  reply = Exchange(
      [&](TestWebThread& t, int, bool& handled) {
        // A missing stream sends nothing at all. Setting handled to true still matters, because an
        // unhandled request would be answered with 405 and the reply would not be empty.
        if (!t.SendStream(nullptr, 10, true, 0, 0, "text/plain", false, 100)) results += 10;
        handled = true;
      },
      "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, "");
  EXPECT_EQ(results.load(), 11);
}

TEST_F(HttpResponseTest, StreamShorterThanItsSizeFails) {
  // Starts as true, so the check below cannot pass when the handler never ran.
  std::atomic<bool> result{true};
  std::string reply = Exchange(
      [&](TestWebThread& t, int, bool& handled) {
        // The caller promises 10 bytes but the stream holds 5. The head is sent before the
        // shortage is found, so the client sees a length of 10 with 5 bytes of body, and the
        // return value is what reports the failure.
        result = t.SendStream(std::make_unique<TMemoryDataStream>("12345"), 10, false, 0, 0, "", false, 2);
        handled = true;
      },
      "GET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(result);
  EXPECT_NE(reply.find("Content-type: \r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nContent-length: 10\r\n\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "12345");
}

TEST_F(HttpResponseTest, ErrorPages) {
  // The start shared by the error pages; the title stays "Request Error" whatever the code is.
  const std::string pageHead =
      "<html> <head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n"
      "<title>Request Error</title>\r\n</head>\r\n<body>\r\n";
  // One page byte for byte.
  std::string reply = Exchange(
      [](TestWebThread& t, int, bool& handled) {
        // The request asks for keep-alive, yet the expected page announces "Connection: close".
        t.SendErrorResponce(404, "");
        handled = true;
      },
      "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  // The empty line after the closing html tag belongs to the page and counts in its length.
  std::string page = pageHead + "404 Not Found\r\n</body>\r\n</html>\r\n\r\n";
  EXPECT_EQ(reply, "HTTP/1.1 404 Not Found\r\nServer: QUV/1.0\r\nConnection: close\r\nContent-type: text/html\r\nDate: " +
                       std::string(kNov1994) + "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);

  // An empty message shows the status line as the page text, and a given one replaces it with its
  // markup characters escaped. The status line keeps the standard text in both cases.
  struct Row {
    int code;
    std::string message;
    std::string statusLine, shown, extraLine;
  } rows[] = {
      {499, "", "HTTP/1.1 499 Unknown Error", "499 Unknown Error", ""},
      {400, "", "HTTP/1.1 400 Bad Request", "400 Bad Request", ""},
      {412, "", "HTTP/1.1 412 Unless True", "412 Unless True", ""},
      {505, "", "HTTP/1.1 505 Internal Server Error", "505 Internal Server Error", ""},
      {404, "No such <b>x & y</b>", "HTTP/1.1 404 Not Found", "No such &lt;b&gt;x &amp; y&lt;/b&gt;", ""},
      {405, "", "HTTP/1.1 405 Method Not Allowed", "405 Method Not Allowed", "Allow: GET, POST, OPTIONS"},
      {401, "Who?", "HTTP/1.1 401 Unauthorized", "Who?", "WWW-Authenticate: basic realm=\"QUV_WEB\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    reply = Exchange(
        [&](TestWebThread& t, int, bool& handled) {
          t.SendErrorResponce(r.code, r.message);
          handled = true;
        },
        "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), r.statusLine);
    EXPECT_NE(reply.find("<body>\r\n" + r.shown + "\r\n</body>"), std::string::npos);
    if (!r.extraLine.empty()) {
      EXPECT_NE(reply.find("\r\n" + r.extraLine + "\r\n"), std::string::npos);
    }
    // The challenge must be there for 401 and absent for the other codes.
    EXPECT_EQ(reply.find("WWW-Authenticate") != std::string::npos, r.code == 401);
    ExpectLengthMatchesBody(reply);
  }
}

// Takes the digest challenge apart piece by piece, since its nonce cannot be written down in
// advance.
TEST_F(HttpResponseTest, DigestChallenges) {
  // The tick goes into the opaque value, so fixing it makes the first eight digits predictable.
  clock.SetTick(0x1A2B);
  for (auto type : {wat_Digest_MD5, wat_Digest_MD5Sess}) {
    std::string reply = Exchange(
        [](TestWebThread& t, int, bool& handled) {
          t.SendErrorResponce(401, "");
          handled = true;
        },
        "GET / HTTP/1.1\r\n\r\n",
        [type](TestWebThread& t) {
          t.SetAuthenticationType(type);
          t.SetDigestSecret("S3CRET");
          t.SetRealm("Logger");
        });
    // The two digest types differ in the name of the algorithm alone; the rest of the challenge
    // has the same form.
    std::string algorithm = type == wat_Digest_MD5 ? "MD5" : "MD5-sess";
    std::string challenge = ReplyHeader(reply, "WWW-Authenticate");
    const std::string lead = "Digest realm=\"Logger\", qop=\"auth\", algorithm=\"" + algorithm + "\", nonce=\"";
    ASSERT_EQ(challenge.substr(0, lead.size()), lead) << reply;
    // An MD5 digest in hexadecimal is 32 characters long.
    std::string nonce = challenge.substr(lead.size(), 32);
    ASSERT_EQ(challenge.substr(lead.size() + 32, 11), "\", opaque=\"");
    // 43 is the 32 characters of the nonce plus the 11 between it and the opaque value.
    std::string opaque = challenge.substr(lead.size() + 43);
    ASSERT_EQ(opaque.back(), '"');
    // The closing quote has to go before the length and the digest are checked.
    opaque.pop_back();
    // The tick, then the whole local day number, each as eight hexadecimal digits.
    EXPECT_EQ(opaque.substr(0, 9), "00001A2B:");
    // Eight digits, a colon and eight digits make 17.
    EXPECT_EQ(opaque.size(), 17u);
    // The day is a local one and may depend on the time zone of the machine, so its form is
    // checked and not its value.
    EXPECT_EQ(opaque.substr(9).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The nonce is the digest of the opaque value, a colon and the secret, so it can be computed
    // again from what the reply carries.
    EXPECT_EQ(nonce, Md5Hex(opaque + ":S3CRET"));
  }
}

// Covers the two ways a handler can leave a request unanswered. An exception becomes a 500 page
// with its escaped message as the text; returning with handled false becomes a 405 page.
TEST_F(HttpResponseTest, FailuresOfTheHandler) {
  std::string reply = Exchange([](TestWebThread&, int, bool&) { throw std::runtime_error("Disk <full> & gone"); },
                               "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(reply.find("\r\nDisk &lt;full&gt; &amp; gone\r\n"), std::string::npos);
  ExpectLengthMatchesBody(reply);

  reply = Exchange([](TestWebThread&, int, bool& handled) { handled = false; }, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(reply.find("\r\n405 Method Not Allowed\r\n"), std::string::npos);
}

// Checks that the CORS lines appear for a listed origin in both stream replies and error pages, at
// their exact place among the other headers, and are missing otherwise.
TEST_F(HttpResponseTest, CorsOnlyForListedOrigins) {
  auto origins = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"https://ok.example"});
  auto stream = [](TestWebThread& t, int, bool& handled) {
    t.SendStream(std::make_unique<TMemoryDataStream>("x"), 1, false, 0, 0, "text/plain", false, 100);
    handled = true;
  };
  auto error = [](TestWebThread& t, int, bool& handled) {
    t.SendErrorResponce(404, "");
    handled = true;
  };
  auto withList = [origins](TestWebThread& t) { t.SetCorsOrigins(origins); };
  // The origin differs from the listed one in case: it must match all the same and come back as
  // the client spelled it.
  const std::string ask = "GET / HTTP/1.1\r\nOrigin: https://OK.example\r\nAccess-Control-Request-Headers: X-A\r\n\r\n";

  // Stream replies name POST and GET as the methods, while the error page below names OPTIONS too.
  std::string reply = Exchange(stream, ask, withList);
  EXPECT_NE(reply.find("Accept-Ranges: none\r\nAccess-Control-Allow-Origin: https://OK.example\r\n"
                       "Access-Control-Allow-Methods: POST, GET\r\nAccess-Control-Allow-Credentials: true\r\n"
                       "Access-Control-Allow-Headers: Authorization\r\nAccess-Control-Expose-Headers: X-A\r\n"
                       "Access-Control-Max-Age: 3600\r\nContent-length: 1\r\n"),
            std::string::npos)
      << reply;
  reply = Exchange(error, ask, withList);
  EXPECT_NE(reply.find("Connection: close\r\nAccess-Control-Allow-Origin: https://OK.example\r\n"
                       "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nAccess-Control-Allow-Credentials: true\r\n"
                       "Access-Control-Allow-Headers: Authorization\r\nAccess-Control-Expose-Headers: X-A\r\n"
                       "Access-Control-Max-Age: 3600\r\nContent-type: text/html\r\n"),
            std::string::npos)
      << reply;

  // An origin not listed, no origin, or no list at all: no CORS lines.
  for (const auto& [request, configure] :
       std::vector<std::pair<std::string, std::function<void(TestWebThread&)>>>{
           {"GET / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", withList},
           {"GET / HTTP/1.1\r\n\r\n", withList},
           {ask, nullptr}}) {
    EXPECT_EQ(Exchange(stream, request, configure).find("Access-Control"), std::string::npos) << request;
    EXPECT_EQ(Exchange(error, request, configure).find("Access-Control"), std::string::npos) << request;
  }

  // A value echoed into the reply cannot start a header line of its own.
  reply = Exchange(stream, "GET / HTTP/1.1\r\nOrigin: https://ok.example\r\nAccess-Control-Request-Headers: X-A\nSet-Cookie: a=b\r\n\r\n",
                   withList);
  // A bare LF does not end a header line on the way in, so it arrives inside the value. It is
  // dropped on the way out and the two parts run together on one line.
  EXPECT_EQ(reply.find("\nSet-Cookie"), std::string::npos);
  EXPECT_NE(reply.find("Access-Control-Expose-Headers: X-ASet-Cookie: a=b\r\n"), std::string::npos);
}

// Reads the allow list back from a store file. Before the file is written the list is empty, which
// allows no origin.
TEST(HttpCorsTest, AllowListComesFromTheRegistryStore) {
  TempDir dir;
  std::string path = dir.File("registry.txt");
  EXPECT_TRUE(LoadCorsOrigins(path).empty());
  RegistryStore store(path);
  ASSERT_TRUE(store.WriteString(kHttpRegistryKey, kCorsOriginsValue, " https://a.example, http://b.example:8080;c "));
  // Commas and semicolons both separate entries, and the blanks around them are trimmed.
  EXPECT_EQ(LoadCorsOrigins(path), (std::vector<std::string>{"https://a.example", "http://b.example:8080", "c"}));
  // An origin must match an entry as a whole; beginning with a listed one is not enough.
  EXPECT_FALSE(CorsOriginAllowed(LoadCorsOrigins(path), "https://a.example.evil"));
  EXPECT_FALSE(CorsOriginAllowed(LoadCorsOrigins(path), ""));
}

// Runs the remaining senders in a zone away from UTC, so a time that was not converted would be
// five hours off. Every request carries an Origin, but CORS lines are expected in the preflight
// row alone, since no other row sets a list.
TEST_F(HttpResponseTest, OtherReplies) {
  ScopedTimeZone zone("EST5");  // five hours west of UTC, without daylight saving
  const std::string date = std::string("Date: ") + kNov1994 + "\r\n";
  // Taking the floor drops the time of day, and half a day is noon.
  const DayTime noonLocal = std::floor(Nov1994()) + 0.5;  // 12:00 local = 17:00 GMT
  // The expected lengths add the rest of the page to this head. For the general page that is 19
  // for the title line, 9 for the end of the head, 8 for the body tag, 8 for "200 OK", 9 and 11
  // for the closing tags, 64 together.
  const std::string head =
      "<html> <head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n";
  auto origins = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"https://ok.example"});
  struct Row {
    const char* name;
    std::function<void(TestWebThread&)> send;
    std::string expected;
  } rows[] = {
      {"quick", [](TestWebThread& t) { t.SendQuickResponce(204); },
       "HTTP/1.1 204 No Content\r\nServer: QUV/1.0\r\n" + date + "Connection: close\r\nContent-Length: 0\r\n\r\n"},
      {"head", [&](TestWebThread& t) { t.SendHeadResponce(noonLocal, 5000000000LL, "audio/mpeg"); },
       "HTTP/1.1 200 OK\r\nServer: QUV/1.0\r\n" + date +
           "MIME-version: 1.0\r\nConnection: close\r\nContent-type: audio/mpeg\r\nContent-Length: 5000000000\r\n"
           "Last-Modified: Sun, 06 Nov 1994 17:00:00 GMT\r\n\r\n"},
      {"head without type or time", [](TestWebThread& t) { t.SendHeadResponce(0, 0, ""); },
       "HTTP/1.1 200 OK\r\nServer: QUV/1.0\r\n" + date + "MIME-version: 1.0\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"preflight",
       [&](TestWebThread& t) {
         // Set inside the handler, before the reply, which is early enough because the list is
         // consulted when the reply is built.
         t.SetCorsOrigins(origins);
         // With false the line that allows credentials is left out.
         t.SendPreflightResponce(noonLocal, false);
       },
       "HTTP/1.1 200 OK\r\nServer: QUV/1.0\r\n" + date +
           "MIME-version: 1.0\r\nAllow: GET, POST, OPTIONS\r\nConnection: close\r\nContent-Length: 0\r\n"
           "Expires: Sun, 06 Nov 1994 17:00:00 GMT\r\nAccess-Control-Allow-Origin: https://ok.example\r\n"
           "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nAccess-Control-Max-Age: 3600\r\n\r\n"},
      {"header block", [&](TestWebThread& t) { t.SendResponceHeader("", noonLocal, noonLocal + 1, ""); },
       "HTTP/1.1 200 OK\r\nServer: QUV/1.0\r\n" + date +
           "Last-modified: Sun, 06 Nov 1994 17:00:00 GMT\r\nExpires: Mon, 07 Nov 1994 17:00:00 GMT\r\n\r\n"},
      {"header block with own lines", [](TestWebThread& t) { t.SendResponceHeader("201 Created", 0, 0, "X: 1\r\n\r\n"); },
       "HTTP/1.1 201 Created\r\nServer: QUV/1.0\r\n" + date + "X: 1\r\n\r\n"},
      {"general page", [](TestWebThread& t) { t.SendResponce(200, "", "", 0, 0); },
       "HTTP/1.1 200 OK\r\nServer: QUV/1.0\r\nConnection: close\r\nContent-type: text/html\r\n" + date +
           "Content-Length: " + std::to_string(head.size() + 64) + "\r\n\r\n" + head +
           "<title>OK</title>\r\n</head>\r\n<body>\r\n200 OK\r\n</body>\r\n</html>\r\n\r\n"},
      {"redirect", [](TestWebThread& t) { t.SendRedirectResponce("http://h/a?b=\"<c>\""); },
       "HTTP/1.1 302 redirect page\r\nServer: QUV/1.0\r\nConnection: close\r\nContent-type: text/html\r\n" + date +
           "Location: http://h/a?b=\\\"<c>\\\"\r\nContent-Length: " + std::to_string(head.size() + 147) + "\r\n\r\n" +
           head + "<title>Redirect Page</title>\r\n</head>\r\n<body>\r\nPage redirected to <a href=\""
                  "http://h/a?b=\"&lt;c&gt;\"\">http://h/a?b=\"&lt;c&gt;\"\r\n</body>\r\n</html>\r\n\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string reply = Exchange(
        [&](TestWebThread& t, int, bool& handled) {
          r.send(t);
          handled = true;
        },
        "GET / HTTP/1.1\r\nOrigin: https://ok.example\r\n\r\n");
    EXPECT_EQ(reply, r.expected);
    // Limited to the HTML pages, because the HEAD reply announces 5000000000 bytes and sends no
    // body.
    if (r.expected.find("<html>") != std::string::npos) {
      ExpectLengthMatchesBody(reply);
    }
  }
}

// Codes without a text of their own, such as 416 and 0, get "Unknown Error" in the status line,
// and 505 shares the text of 500.
TEST(HttpHelpersTest, StatusTexts) {
  struct Row {
    int code;
    const char* line;
  } rows[] = {{200, "200 OK"}, {302, "302 Moved Temporarily"}, {406, "406 None Acceptable"}, {412, "412 Unless True"},
              {500, "500 Internal Server Error"}, {505, "505 Internal Server Error"}, {416, "416 Unknown Error"},
              {0, "0 Unknown Error"}};
  for (const Row& r : rows) EXPECT_EQ(HttpStatusLine(r.code), r.line);
  // The bare text of an unknown code is empty; the replacement words come in with the status line.
  EXPECT_EQ(HttpStatusText(499), "");
}

