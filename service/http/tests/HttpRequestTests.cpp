/*
 * Sends raw request bytes to a live server and checks what its parser made of them. For each
 * accepted request the handler of ParsingServer logs one line of parsed values and then answers,
 * so a test reads the reply first and takes the log afterwards. A refused request shows the
 * opposite picture: a 400 reply, an empty log and a closed connection. The last test calls the
 * field splitter directly, without a server.
 */
#include <gtest/gtest.h>

#include "service/http/HttpHelpers.h"
#include "service/http/tests/RawClient.h"
#include "service/http/tests/WebFixture.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Joins the parsed values with bars in a fixed order that the expected strings of the tests
// repeat. Each field stands in its own brackets, so [a=1][b=2] differs from one field holding
// both, and an empty value leaves two bars side by side.
std::string Describe(TestWebThread& t, int kind) {
  std::string fields;
  for (const auto& f : t.QueryFields()) fields += "[" + f + "]";
  return t.Method() + "|" + t.URL() + "|" + t.QueryString() + "|" + t.HttpVersion() + "|" + fields + "|" + t.User() +
         "|" + t.Password() + "|keep=" + (t.KeepAlive() ? "1" : "0") + "|kind=" + std::to_string(kind);
}

// Answers every request with a short body after logging what was parsed.
struct ParsingServer {
  // Declared before the server, so it is built first and destroyed last; the handler writes to it
  // through the captured this.
  RequestLog log;
  WebServer server{[this](TestWebThread& t, int kind, bool& handled) {
    // Logged before the reply goes out, so the entry is already there once the client has read the
    // reply.
    log.Add(Describe(t, kind));
    t.SendStream(std::make_unique<TMemoryDataStream>("ok"), 2, false, 0, 0, "text/plain", false, 1024);
    handled = true;
  }};
};

// Base64 encoder for the credentials: three bytes become four characters of six bits each. The 9
// bytes of "bob:pa:ss" give 12 characters without padding; the 5 bytes of "admin" are one full
// group and two bytes over, giving "YWRtaW4=".
std::string Basic(const std::string& plain) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < plain.size(); i += 3) {
    // The casts to uint8_t keep a char above 127 from being sign-extended over the bits of its
    // neighbours.
    uint32_t v = (uint8_t(plain[i]) << 16) | (uint8_t(plain[i + 1]) << 8) | uint8_t(plain[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (plain.size() - i == 1) {
    // The leftover byte goes to the top of the 24 bits, so the shifts of a full group still fit;
    // the missing low bits are zero.
    uint32_t v = uint8_t(plain[i]) << 16;
    out += std::string{a[(v >> 18) & 63], a[(v >> 12) & 63]} + "==";
  } else if (plain.size() - i == 2) {
    uint32_t v = (uint8_t(plain[i]) << 16) | (uint8_t(plain[i + 1]) << 8);
    out += std::string{a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63]} + "=";
  }
  return out;
}

// Makes count header lines with different names, each with its line end. The blank line that
// closes the head is left to the caller.
std::string Headers(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

}  // namespace

// Each row is one request on a connection of its own. For the limit on the request line, "GET /"
// takes 5 characters and " HTTP/1.1" takes 9, so 8192 - 14 letters make a line of exactly 8192
// that passes, and one letter more is refused; the line end is not counted. The rows with 100 and
// 101 header lines, and the body length of 65537, probe the other limits the same way.
TEST(HttpRequestTest, RawRequestsParseOrGet400) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Row {
    const char* name;
    std::vector<std::string> chunks;  // sent with a pause between them
    std::string parsed;               // empty: the reply must be 400
  } rows[] = {
      {"query", {"GET /Logger?command=status HTTP/1.1\r\n\r\n"},
       "GET|/Logger|command=status|1.1|[command=status]|||keep=0|kind=0"},
      {"blank lines first", {"\r\n\r\nGET /x HTTP/1.1\r\n\r\n"}, "GET|/x||1.1||||keep=0|kind=0"},
      {"CR and LF in two sends", {"GET /x HTTP/1.1\r", "\nHost: a\r", "\n\r", "\n"}, "GET|/x||1.1||||keep=0|kind=0"},
      {"decoded path, fields as sent", {"GET /a%20b?a=1&&b=%41+c HTTP/1.1\r\n\r\n"},
       "GET|/a b|a=1&&b=%41+c|1.1|[a=1][b=%41+c]|||keep=0|kind=0"},
      {"two blanks after the method", {"GET  /x HTTP/1.1\r\n\r\n"}, ""},
      {"no version", {"GET /x\r\n\r\n"}, ""},
      {"empty version", {"GET /x HTTP/\r\n\r\n"}, ""},
      {"other protocol", {"GET /x FTP/1.1\r\n\r\n"}, ""},
      {"lower-case method", {"get /x HTTP/1.1\r\n\r\n"}, ""},
      {"unknown method", {"DELETE /x HTTP/1.1\r\n\r\n"}, ""},
      {"keep-alive on 1.1", {"GET /x HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"}, "GET|/x||1.1||||keep=1|kind=0"},
      {"close on 1.1", {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"}, "GET|/x||1.1||||keep=0|kind=0"},
      {"other value on 1.1", {"GET /x HTTP/1.1\r\nConnection: upgrade\r\n\r\n"}, "GET|/x||1.1||||keep=1|kind=0"},
      {"keep-alive on 1.0", {"GET /x HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"}, "GET|/x||1.0||||keep=1|kind=0"},
      {"other value on 1.0", {"GET /x HTTP/1.0\r\nConnection: upgrade\r\n\r\n"}, "GET|/x||1.0||||keep=0|kind=0"},
      {"basic, two colons", {"GET /x HTTP/1.1\r\nAuthorization: Basic " + Basic("bob:pa:ss") + "\r\n\r\n"},
       "GET|/x||1.1||bob|pa:ss|keep=0|kind=0"},
      {"basic, no colon", {"GET /x HTTP/1.1\r\nauthorization: basic " + Basic("admin") + "\r\n\r\n"},
       "GET|/x||1.1||admin||keep=0|kind=0"},
      {"basic without a token", {"GET /x HTTP/1.1\r\nAuthorization: Basic\r\n\r\n"}, "GET|/x||1.1||||keep=0|kind=0"},
      {"digest gives only the user",
       {"GET /x HTTP/1.1\r\nAuthorization: Digest username=\"ann\", realm=\"QUV_WEB\", response=\"ab\"\r\n\r\n"},
       "GET|/x||1.1||ann||keep=0|kind=0"},
      {"other scheme", {"GET /x HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n"}, "GET|/x||1.1||||keep=0|kind=0"},
      {"form body", {"POST /Logger HTTP/1.1\r\n" + form + "Content-Length: 22\r\n\r\n", "command=status&x=\"a&b\""},
       "POST|/Logger||1.1|[command=status][x=\"a&b\"]|||keep=0|kind=2"},
      {"empty form body", {"POST /Logger?a=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
       "POST|/Logger|a=1|1.1||||keep=0|kind=2"},
      {"form type with a character set",
       {"POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\nContent-Length: 3\r\n\r\na=1"},
       ""},
      {"POST without a length", {"POST /x HTTP/1.1\r\n" + form + "\r\na=1"}, ""},
      {"POST with a bad length", {"POST /x HTTP/1.1\r\n" + form + "Content-Length: 3x\r\n\r\na=1"}, ""},
      {"HEAD", {"HEAD /x HTTP/1.1\r\n\r\n"}, "HEAD|/x||1.1||||keep=0|kind=3"},
      {"PUT", {"PUT /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"}, "PUT|/x||1.1||||keep=0|kind=1"},
      {"PUT without a length", {"PUT /x HTTP/1.1\r\n\r\n"}, ""},
      {"OPTIONS", {"OPTIONS /x?a=1 HTTP/1.1\r\n\r\n"}, "OPTIONS|/x|a=1|1.1|[a=1]|||keep=0|kind=5"},
      {"request line at 8 KiB", {"GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n\r\n"},
       "GET|/" + std::string(8192 - 14, 'a') + "||1.1||||keep=0|kind=0"},
      {"request line beyond 8 KiB", {"GET /" + std::string(8192 - 13, 'a') + " HTTP/1.1\r\n\r\n"}, ""},
      {"header line beyond 8 KiB", {"GET /x HTTP/1.1\r\nX: " + std::string(8190, 'v') + "\r\n\r\n"}, ""},
      {"100 header lines", {"GET /x HTTP/1.1\r\n" + Headers(100) + "\r\n"}, "GET|/x||1.1||||keep=0|kind=0"},
      {"101 header lines", {"GET /x HTTP/1.1\r\n" + Headers(101) + "\r\n"}, ""},
      {"form body beyond 64 KiB", {"POST /x HTTP/1.1\r\n" + form + "Content-Length: 65537\r\n\r\n"}, ""},
  };
  // One server serves the whole table, so the log has to be taken in every round to start the next
  // one empty.
  ParsingServer s;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RawClient c;
    ASSERT_TRUE(c.Connect(s.server.Port()));
    for (size_t i = 0; i < r.chunks.size(); ++i) {
      // The pause lets the pieces arrive as separate reads, which is how a CR gets parted from its
      // LF.
      if (i > 0) c.Pause(20);
      c.Send(r.chunks[i]);
    }
    std::string reply = c.ReadReply();
    std::vector<std::string> log = s.log.Take();
    if (r.parsed.empty()) {
      // Thirty characters cover the status line, its line end and the start of the Server header.
      EXPECT_EQ(reply.substr(0, 30), "HTTP/1.1 400 Bad Request\r\nServ");
      EXPECT_TRUE(log.empty());
      // Reads on until the connection ends, so that the check for closing does not run ahead of
      // the server.
      c.ReadAll(2000);
      EXPECT_TRUE(c.Closed());
    } else {
      EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 ok\r\n");
      // Stops the test before log[0] is read from an empty log.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], r.parsed);
    }
  }
}

TEST(HttpRequestTest, KeepAliveServesTheNextRequestOnTheConnection) {
  ParsingServer s;
  RawClient c;
  ASSERT_TRUE(c.Connect(s.server.Port()));
  c.Send("GET /one HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(c.ReadReply().find("Connection: keep-alive\r\n"), std::string::npos);
  // Without a Connection header this request must end the connection: the keep-alive of the first
  // one may not carry over.
  c.Send("GET /two?b=2 HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.ReadReply().find("Connection: close\r\n"), std::string::npos);
  c.ReadAll(2000);
  EXPECT_TRUE(c.Closed());
  // The second entry also shows that the path and fields of the first request were replaced, not
  // added to.
  EXPECT_EQ(s.log.Take(), (std::vector<std::string>{"GET|/one||1.1||||keep=1|kind=0",
                                                     "GET|/two|b=2|1.1|[b=2]|||keep=0|kind=0"}));
}

TEST(HttpRequestTest, HeaderLookup) {
  RequestLog log;
  // Looks headers up from inside the handler, while the request is current, and logs the results
  // for the test to compare.
  WebServer server([&log](TestWebThread& t, int, bool& handled) {
    log.Add(t.GetHeaderValue("host") + "|" + t.GetHeaderValue("X-Spaced") + "|" + t.Accept() + "|" +
            t.GetHeaderValue("missing"));
    t.SendQuickResponce(204);
    handled = true;
  });
  RawClient c;
  ASSERT_TRUE(c.Connect(server.Port()));
  // Blanks and tabs around a value are trimmed and names match in any case. "X-Spaced : no" has a
  // blank before the colon, so the name asked for does not match and the lookup gives an empty
  // value. The two Accept headers are joined in the order they came.
  c.Send("GET / HTTP/1.1\r\nHOST:  example \t\r\nX-Spaced : no\r\nAccept: a/b \r\naccept: c/d\r\n\r\n");
  c.ReadReply();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"example||a/b,c/d|"});
}

// Shows the splitting rules by example: empty fields vanish, escapes stay undecoded, and line ends
// and semicolons separate as "&" does. A separator inside double quotes does not split, an
// unclosed quote runs to the end, and a NUL ends the input. Quotes around a whole field are
// dropped, those around a value stay unless strip is set.
TEST(HttpRequestTest, SplitHttpFields) {
  struct Row {
    // A std::string, because one row holds a NUL that must count as part of the input.
    std::string input;
    bool strip;
    std::vector<std::string> fields;
  } rows[] = {
      {"a=1&&b=2", false, {"a=1", "b=2"}},
      {"a=%41+b&c", false, {"a=%41+b", "c"}},
      {"\r\na=1\r\nb=2\n", false, {"a=1", "b=2"}},
      {"\"a=1&b\"&c=2", false, {"a=1&b", "c=2"}},
      {"x=\"a&b\"&c=2", false, {"x=\"a&b\"", "c=2"}},
      {"x=\"a&b\";c=2", false, {"x=\"a&b\"", "c=2"}},
      {"x=\"open&y=1", false, {"x=\"open&y=1"}},
      {std::string("a=1\0b=2", 7), false, {"a=1"}},
      {"x=\"a'b\"&y='z'", true, {"x=ab", "y=z"}},
      {"", false, {}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> got;
    SplitHttpFields(r.input, got, r.strip);
    EXPECT_EQ(got, r.fields) << r.input;
  }
}
