/*
 * Runs TTcpControl over real loopback connections and checks its replies as raw bytes, along with
 * what it hands to its command hook and its log. The fixture writes an accounts file; Start
 * installs recording hooks, starts the server and stores the port that Ask connects to. Ask sends
 * one request per connection and reads until the server closes. Tests that start a server without
 * Start must set the port themselves before calling Ask. Hook calls and log messages gather in two
 * logs shared by the server's threads and the test, and reading a log with Take also empties it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"
#include "service/http/HttpHelpers.h"
#include "service/http/TcpControlMod.h"
#include "service/http/tests/RawClient.h"
#include "service/http/tests/WebFixture.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Collects bits in an accumulator: a byte adds 8 at the low end, and groups of 6 are taken from
// the top of those still waiting. The single byte "a" (97) gives 97 >> 2 = 24, which is 'Y', and
// leaves 2 bits; these become 16, which is 'Q', and the padding makes "YQ==".
std::string B64(const std::string& plain) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : plain) {
    // Bits already written are shifted out at the top without harm: at most 4 are left over from
    // the last byte, so no more than 12 are waiting, and the mask 63 hides the older ones.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
  }
  // Two or four bits can remain after the loop; zero bits on the right fill them up to one last
  // digit.
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Returns a whole header line with its line end, so a request that ends with it still needs
// another "\r\n" to close the header block.
std::string Auth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + B64(user + ":" + password) + "\r\n";
}

// A stream of a given size whose byte at position p is p mod 251; nothing is stored.
class PatternStream : public TDataStream {
 public:
  explicit PatternStream(int64_t size) : fSize(size) {}
  // Gives what is left when count reaches past the end, and 0 at the end itself. The bytes depend
  // on the full 64-bit position, so an offset cut to 32 bits shows: position 4294967296 holds 123,
  // while position 0 holds 0.
  int64_t Read(void* buffer, int64_t count) override {
    int64_t n = std::min(count, fSize - fPos);
    auto* b = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((fPos + i) % 251);
    fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // The target is clamped to 0..fSize, so a seek past either end cannot make the next Read compute
  // a negative count. The position actually reached is returned.
  int64_t Seek(int64_t offset, Origin origin) override {
    int64_t p = origin == TDataStream::soBeginning ? offset : origin == TDataStream::soCurrent ? fPos + offset : fSize + offset;
    fPos = std::clamp<int64_t>(p, 0, fSize);
    return fPos;
  }

 private:
  int64_t fSize, fPos = 0;
};

const char* AccountName(TAudioLoggerAccountType t) {
  return t == at_Admin ? "admin" : t == at_BasicUser ? "user" : "none";
}

// A control server on a free loopback port with accounts "adminpw" (ADMIN)
// and "userpw" (any other name), and a stand-in hook that records its calls.
class ControlServerTest : public ::testing::Test {
 protected:
  // The passwords are set on an object built over accounts.txt and then saved to the separate keys
  // file that StartServer receives. A fatal failure here makes the framework skip the test body.
  void SetUp() override {
    keys = dir.File("Tapewarden.keys");
    TAudioLoggerPasswords accounts(dir.File("accounts.txt"));
    accounts.SetAdminPwd("adminpw");
    accounts.SetBasicUserPwd("userpw");
    ASSERT_TRUE(accounts.SaveToFile(keys));
  }

  // allowFreePort is what lets Start pass port "0"; with it off, that port is refused. The
  // registry path lies in the test's own directory, so a test can write values there before it
  // starts a server.
  TTcpControlSettings Settings() {
    TTcpControlSettings s;
    s.registryPath = dir.File("registry.txt");
    s.accountsStorePath = dir.File("accounts.txt");
    s.bindAddress = "127.0.0.1";
    s.allowFreePort = true;
    s.dataTimeOutMs = 5000;
    return s;
  }

  // The hooks hold the fixture's address and can run on server threads, so the server has to end
  // before the fixture does. A server that is local to the test body meets this.
  void Start(TTcpControl& control) {
    // Set ahead of StartServer because a damaged or unreadable accounts file is reported during
    // the start, and tests look for that message right after Start.
    control.SetOnLog([this](TControlLogLevel level, const std::string& m) {
      logged.Add(std::string(level == TControlLogLevel::Error ? "error: " : "info: ") + m);
    });
    control.SetOnClientCommand([this](TTcpControlThread&, TAudioLoggerAccountType account, const std::string& command,
                                      const std::vector<std::string>& params, TClientCommandResult& r) {
      // These references point into the result, so the assignments below fill the server's object
      // directly. The block size is a copy because it is just recorded.
      bool& ok = r.ResultOk;
      std::string& text = r.ResultStr;
      std::unique_ptr<TDataStream>& stream = r.ResultStream;
      int64_t& size = r.ResultSize;
      const uint16_t block = r.ResultBlockTransferSize;
      bool& seekable = r.ResultStreamSeekable;
      DayTime& modified = r.ResultModified;
      std::string& mime = r.ResultMineType;
      std::string p;
      for (const auto& f : params) p += "[" + f + "]";
      // Recorded before the command is carried out, so a command that throws or gives no result is
      // logged too, and the media type is the one the server preset. A plain status request by the
      // user becomes "user|status|[command=status]|text/plain|32768".
      calls.Add(std::string(AccountName(account)) + "|" + command + "|" + p + "|" + mime + "|" +
                std::to_string(block));
      // These two match in any letter case, and the body repeats the command as received: a
      // request for STATUS must bring back "body of STATUS". The commands further down need their
      // exact spelling.
      if (SameAsciiText(command, "status") || SameAsciiText(command, "control")) {
        stream = std::make_unique<TMemoryDataStream>("body of " + command);
        size = stream->GetSize();
        ok = true;
      } else if (command == "empty") {
        // The size is left untouched; the reply must still be a 200 with a content length of 0.
        stream = std::make_unique<TMemoryDataStream>();
        ok = true;
      } else if (command == "huge") {
        // The size is above 4294967296, so neither it nor the offsets near the end fit into 32
        // bits. The stream computes its bytes, so this costs no memory.
        stream = std::make_unique<PatternStream>(5000000000LL);
        size = 5000000000LL;
        seekable = true;
        // Days since 30 December 1899 with the time as a fraction: 1.5 is 31 December 1899 at
        // 12:00, which the range test expects as Last-modified.
        modified = 1.5;
        mime = "audio/mpeg";
        ok = true;
      } else if (command == "silent") {
        stream = std::make_unique<TMemoryDataStream>("never sent");  // no ResultOk: not sent
      } else if (command == "throw") {
        // The characters <, > and & must arrive escaped in the 500 page.
        throw std::runtime_error("Broken <pipe> & more");
      } else {
        // ResultOk is not set, so this text goes into a 404 page. A command that sets no text
        // either gets kCtlCommandFailed there.
        text = "Command not implemented!";
      }
    });
    std::string error;
    // In a helper, a failed ASSERT returns from the helper alone; the calling test carries on with
    // the port unchanged.
    ASSERT_TRUE(control.StartServer(keys, 0, "0", &error)) << error;
    port = control.BoundPort();
    ASSERT_GT(port, 0);
  }

  // Relies on the server closing after its reply; if it stays open, ReadAll returns after 3
  // seconds of silence with what has come. The result of Send is not looked at, so a reply is read
  // even when the server answers before taking the whole request, as with the unread PUT body.
  std::string Ask(const std::string& request) {
    RawClient c;
    if (!c.Connect(port)) return "no connection";
    c.Send(request);
    return c.ReadAll(3000);
  }

  TempDir dir;
  std::string keys;
  int port = 0;
  RequestLog calls, logged;
};

// Without a line end the whole text comes back, since substr takes npos as a length. The "no
// connection" from Ask therefore appears in the failed comparison.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// A missing blank line and an empty body both give "", so an empty result alone does not prove
// that a reply came.
std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace

// The rows also fix the order of the server's checks. The method comes before the account, as PUT
// without a login gives 405 and not 401; the account comes before the path, as a wrong path with a
// bad login gives 401 and not 404. The path is case-sensitive and may have one further level, and
// parameters reach the hook undecoded, so %41+1 stays as it is.
TEST_F(ControlServerTest, RefusalsAndCommands) {
  TTcpControl control(Settings());
  Start(control);
  // The user name decides which password is compared: "admin" in any letter case needs the
  // administrator's, and another name, even an empty one, needs the user's.
  const std::string user = Auth("bob", "userpw"), admin = Auth("ADMIN", "adminpw");
  const std::string page404 = "HTTP/1.1 404 Not Found", page401 = "HTTP/1.1 401 Unauthorized";
  struct Row {
    const char* name;
    std::string request;
    std::string status;
    std::string text;  // in the page, or the body
    std::string call;  // what the hook was given; empty: not called
  } rows[] = {
      {"no account", "GET /Logger?command=status HTTP/1.1\r\n\r\n", page401, kCtlBadAccount, ""},
      {"wrong password", "GET /Logger?command=status HTTP/1.1\r\n" + Auth("bob", "nope") + "\r\n", page401,
       kCtlBadAccount, ""},
      {"user", "GET /Logger?command=status HTTP/1.1\r\n" + user + "\r\n", "HTTP/1.1 200 ok", "body of status",
       "user|status|[command=status]|text/plain|32768"},
      {"empty user name is the user", "GET /Logger?command=status HTTP/1.1\r\n" + Auth("", "userpw") + "\r\n",
       "HTTP/1.1 200 ok", "body of status", "user|status|[command=status]|text/plain|32768"},
      {"admin", "GET /Logger?Command=STATUS&channel=%41+1 HTTP/1.1\r\n" + admin + "\r\n", "HTTP/1.1 200 ok",
       "body of STATUS", "admin|STATUS|[Command=STATUS][channel=%41+1]|text/plain|32768"},
      {"admin in any case", "GET /Logger?command=status HTTP/1.1\r\n" + Auth("aDmIn", "adminpw") + "\r\n",
       "HTTP/1.1 200 ok", "body of status", "admin|status|[command=status]|text/plain|32768"},
      {"admin with the user password", "GET /Logger?command=status HTTP/1.1\r\n" + Auth("admin", "userpw") + "\r\n",
       page401, kCtlBadAccount, ""},
      {"user name with the admin password", "GET /Logger?command=status HTTP/1.1\r\n" + Auth("bob", "adminpw") + "\r\n",
       page401, kCtlBadAccount, ""},
      {"HEAD", "HEAD /Logger?command=status HTTP/1.1\r\n" + admin + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       kCtlUnsupportedMethod, ""},
      {"PUT", "PUT /Logger?command=status HTTP/1.1\r\n" + admin + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", kCtlUnsupportedMethod, ""},
      {"PUT with a body left unread",
       "PUT /Logger?command=status HTTP/1.1\r\n" + admin + "Content-Length: 200000\r\n\r\n" + std::string(200000, 'b'),
       "HTTP/1.1 405 Method Not Allowed", kCtlUnsupportedMethod, ""},
      {"PUT without an account", "PUT /Logger HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", kCtlUnsupportedMethod, ""},
      {"wrong path, bad login", "GET /logger?command=status HTTP/1.1\r\n" + Auth("bob", "x") + "\r\n", page401,
       kCtlBadAccount, ""},
      {"wrong path", "GET /logger?command=status HTTP/1.1\r\n" + user + "\r\n", page404, kCtlBadPath, ""},
      {"two levels down", "GET /Logger/x/y?command=status HTTP/1.1\r\n" + user + "\r\n", page404, kCtlBadPath, ""},
      {"one level down", "GET /Logger/x?command=status HTTP/1.1\r\n" + user + "\r\n", "HTTP/1.1 200 ok",
       "body of status", "user|status|[command=status]|text/plain|32768"},
      {"trailing slash", "GET /Logger/?command=status HTTP/1.1\r\n" + user + "\r\n", "HTTP/1.1 200 ok",
       "body of status", "user|status|[command=status]|text/plain|32768"},
      {"no Command field", "GET /Logger?channel=1 HTTP/1.1\r\n" + user + "\r\n", page404, kCtlNoCommand, ""},
      {"empty Command", "GET /Logger?command=&x=1 HTTP/1.1\r\n" + user + "\r\n", page404, kCtlNoCommand, ""},
      {"control by the user", "GET /Logger?command=Control HTTP/1.1\r\n" + user + "\r\n", page401, kCtlAdminOnly, ""},
      {"control by the admin", "GET /Logger?command=control HTTP/1.1\r\n" + admin + "\r\n", "HTTP/1.1 200 ok",
       "body of control", "admin|control|[command=control]|text/plain|32768"},
      {"unknown command", "GET /Logger?command=nope HTTP/1.1\r\n" + user + "\r\n", page404, "Command not implemented!",
       "user|nope|[command=nope]|text/plain|32768"},
      {"no result", "GET /Logger?command=silent HTTP/1.1\r\n" + user + "\r\n", page404, kCtlCommandFailed,
       "user|silent|[command=silent]|text/plain|32768"},
      {"hook raises", "GET /Logger?command=throw HTTP/1.1\r\n" + user + "\r\n", "HTTP/1.1 500 Internal Server Error",
       "Broken &lt;pipe&gt; &amp; more", "user|throw|[command=throw]|text/plain|32768"},
      {"empty result", "GET /Logger?command=empty HTTP/1.1\r\n" + user + "\r\n", "HTTP/1.1 200 ok", "",
       "user|empty|[command=empty]|text/plain|32768"},
      {"form body", "POST /Logger HTTP/1.1\r\n" + user +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\ncommand=status",
       "HTTP/1.1 200 ok", "body of status", "user|status|[command=status]|text/plain|32768"},
      {"preflight without an account", "OPTIONS /Logger?command=status HTTP/1.1\r\n\r\n", page401, kCtlBadAccount, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one running server, so each also shows that the request before it left the
    // server able to answer.
    std::string reply = Ask(r.request);
    EXPECT_EQ(StatusLine(reply), r.status);
    // A successful reply must be exactly the hook's bytes; a refusal carries its text inside an
    // HTML page, so that text is looked for between the body tags.
    if (r.status.find(" 200 ") != std::string::npos) EXPECT_EQ(Body(reply), r.text);
    else EXPECT_NE(Body(reply).find("<body>\r\n" + r.text + "\r\n</body>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    // A 401 must name the login scheme, or a browser would not ask for an account.
    if (r.status == page401) {
      EXPECT_NE(reply.find("\r\nWWW-Authenticate: basic realm=\"QUV_WEB\"\r\n"), std::string::npos);
    }
    if (r.status.find("405") != std::string::npos) {
      EXPECT_NE(reply.find("\r\nAllow: GET, POST, OPTIONS\r\n"), std::string::npos);
    }
    // The hook runs before the reply is finished, so its entry is there once Ask returns. Taking
    // the log in each row keeps a call from being counted for the next one.
    std::vector<std::string> got = calls.Take();
    EXPECT_EQ(got, r.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.call});
  }
}

TEST_F(ControlServerTest, PreflightKeepAliveAndLargeReplies) {
  TTcpControl control(Settings());
  Start(control);
  const std::string admin = Auth("admin", "adminpw");

  std::string reply = Ask("OPTIONS /Logger?command=status HTTP/1.1\r\n" + admin + "\r\n");
  // The preflight reply says "OK" in capitals, unlike the "ok" of a command reply.
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
  DayTime now = GMTStrToDateTime(ReplyHeader(reply, "Date"));
  // Both times come from the same reply, so the test's own clock plays no part. The difference is
  // in days: 1.0 is 24 hours, with 2 seconds allowed either way.
  EXPECT_NEAR(GMTStrToDateTime(ReplyHeader(reply, "Expires")) - now, 1.0, 2.0 / 86400);
  EXPECT_TRUE(calls.Take().empty());

  // Keep-alive is asked for, the reply closes anyway.
  RawClient c;
  // Uses a client of its own because Ask does not tell whether the server closed. Closed becomes
  // true when a receive reports the end, and stays false if ReadAll merely times out.
  ASSERT_TRUE(c.Connect(port));
  c.Send("GET /Logger?command=status HTTP/1.1\r\nConnection: keep-alive\r\n" + admin + "\r\n");
  reply = c.ReadAll(3000);
  EXPECT_TRUE(c.Closed());
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);

  // Sizes and ranges beyond 4 GiB.
  reply = Ask("GET /Logger?command=huge HTTP/1.1\r\nRange: bytes=4294967296-4294967305\r\n" + admin + "\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(reply.find("\r\nContent-type: audio/mpeg\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nLast-modified: Sun, 31 Dec 1899 12:00:00 GMT\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nContent-Range: bytes 4294967296-4294967305/5000000000\r\n"), std::string::npos);
  // Both ends of a range count: 4294967305 - 4294967296 + 1 = 10 bytes.
  EXPECT_NE(reply.find("\r\nContent-length: 10\r\n"), std::string::npos);
  std::string expected;
  // The expected bytes run from 123 to 132. A server that dropped the upper 32 bits of the offset
  // would send 0 to 9.
  for (int64_t p = 4294967296LL; p <= 4294967305LL; ++p) expected += static_cast<char>(p % 251);
  EXPECT_EQ(Body(reply), expected);

  // A range without a start asks for the last bytes: 5000000000 - 3 = 4999999997 is the first, and
  // the last is size minus one.
  reply = Ask("GET /Logger?command=huge HTTP/1.1\r\nRange: bytes=-3\r\n" + admin + "\r\n");
  EXPECT_NE(reply.find("\r\nContent-Range: bytes 4999999997-4999999999/5000000000\r\n"), std::string::npos);

  // The empty result is a complete reply.
  reply = Ask("GET /Logger?command=empty HTTP/1.1\r\n" + admin + "\r\n");
  EXPECT_NE(reply.find("\r\nAccept-Ranges: none\r\nContent-length: 0\r\n\r\n"), std::string::npos) << reply;
}

TEST_F(ControlServerTest, StartFailuresAndStops) {
  TTcpControl first(Settings());
  Start(first);

  TTcpControl second(Settings());
  second.SetOnLog([](TControlLogLevel, const std::string&) {});
  std::string error;
  // The port is taken by the first server, which is still listening, so the start must fail, give
  // the system's reason and leave the second inactive.
  EXPECT_FALSE(second.StartServer(keys, 0, std::to_string(port), &error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_FALSE(second.IsActive());

  TTcpControlSettings strict = Settings();
  strict.allowFreePort = false;
  // With free ports disallowed, "0" fails as well. Cut to 16 bits, 70000, 65536 and -1 would
  // become 4464, 0 and 65535, so the check has to see the full number.
  for (const char* bad : {"0", "70000", "65536", "-1"}) {
    TTcpControl c(strict);
    c.SetOnLog([](TControlLogLevel, const std::string&) {});
    EXPECT_FALSE(c.StartServer(keys, 0, bad, &error)) << bad;
    EXPECT_NE(error.find("is not a valid TCP port"), std::string::npos) << error;
  }

  EXPECT_TRUE(first.IsActive());
  EXPECT_TRUE(first.StartServer(keys, 0, "0", &error));  // running: nothing to do
  first.StopServer();
  EXPECT_FALSE(first.IsActive());
  EXPECT_EQ(first.BoundPort(), 0);
  // A second stop must do no harm. After it the object stays stopped: a new start is refused, so a
  // restart needs a new TTcpControl.
  first.StopServer();
  EXPECT_FALSE(first.StartServer(keys, 0, "0", &error));
}

TEST_F(ControlServerTest, AccountsFileThatCannotBeRead) {
  // Reads the port at the time of the call, so the same lambda serves the three servers started in
  // turn. An empty auth sends no Authorization header at all.
  const auto status = [&](const std::string& auth) {
    return StatusLine(Ask("GET /Logger?command=status HTTP/1.1\r\n" + auth + "\r\n"));
  };
  // A missing file keeps the defaults: the user's empty password, no administrator.
  {
    TTcpControl control(Settings());
    // Changing the path after the server object is built is early enough, because Start passes it
    // on.
    keys = dir.File("missing.keys");
    Start(control);
    EXPECT_EQ(status(""), "HTTP/1.1 200 ok");
    EXPECT_EQ(status(Auth("admin", "")), "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(logged.Take().empty());
  }
  // A torn user digest disables that account only, and is named.
  keys = dir.File("Tapewarden.keys");
  const std::string good = ReadFile(keys);
  // Keeps the first 20 characters and continues at "key2=", so the digest of key1 is cut short
  // while the administrator's entry stays whole.
  WriteFile(keys, good.substr(0, 20) + "\r\n" + good.substr(good.find("key2=")));
  {
    TTcpControl control(Settings());
    Start(control);
    EXPECT_EQ(logged.Take(), std::vector<std::string>{"error: The user account cannot log in: its digest (\"key1\") in "
                                                      "the accounts file " + keys +
                                                      " is damaged: it is not 32 hexadecimal digits."});
    EXPECT_EQ(status(Auth("admin", "adminpw")), "HTTP/1.1 200 ok");
    EXPECT_EQ(status(Auth("bob", "userpw")), "HTTP/1.1 401 Unauthorized");
  }
  // A file that cannot be read refuses every login and is logged, until it reads again.
  ASSERT_EQ(::unlink(keys.c_str()), 0);
  // A named pipe stands at the path, so the file is not missing, which would bring back the
  // defaults with their empty user password. A plain open for reading would also wait for a writer
  // here, so the start must not hang on it.
  ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
  TTcpControl control(Settings());
  Start(control);
  std::vector<std::string> log = logged.Take();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, 7), "error: ");
  EXPECT_NE(log[0].find(keys), std::string::npos);
  EXPECT_NE(log[0].find("No login is accepted until the accounts file can be read."), std::string::npos);
  // The request without a login is refused too, although a missing file would have let it in.
  for (const auto& auth : {Auth("admin", "adminpw"), Auth("bob", "userpw"), std::string()})
    EXPECT_EQ(status(auth), "HTTP/1.1 401 Unauthorized");
  ASSERT_EQ(::unlink(keys.c_str()), 0);
  // The server is still running: the next login has to read the restored file without a restart.
  WriteFile(keys, good);
  EXPECT_EQ(status(Auth("admin", "adminpw")), "HTTP/1.1 200 ok");
  // Three refusals and one accepted login add a single entry, so the read error is not logged
  // again for each request.
  EXPECT_EQ(logged.Take().size(), 1u);
}

TEST_F(ControlServerTest, CorsOriginsFromTheRegistry) {
  // Written before the server exists, into the same file that Settings names as its registry.
  RegistryStore(dir.File("registry.txt")).WriteString(kHttpRegistryKey, kCorsOriginsValue, "https://deck.example");
  TTcpControl control(Settings());
  Start(control);
  const std::string admin = Auth("admin", "adminpw");
  std::string reply = Ask("GET /Logger?command=status HTTP/1.1\r\nOrigin: https://deck.example\r\n" + admin + "\r\n");
  EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: https://deck.example\r\n"), std::string::npos);
  reply = Ask("GET /Logger?command=status HTTP/1.1\r\nOrigin: https://other.example\r\n" + admin + "\r\n");
  // An origin that is not listed gets no Access-Control header, and it is this absence that makes
  // a browser withhold the reply from the page.
  EXPECT_EQ(reply.find("Access-Control"), std::string::npos);
}

TEST_F(ControlServerTest, NoHookLeavesTheDefaults) {
  // Start would install the command hook, so this test starts the server and sets the port by
  // hand. The outcome equals that of a hook that sets nothing: 404 with the default text.
  TTcpControl control(Settings());
  std::string error;
  control.SetOnLog([](TControlLogLevel, const std::string&) {});
  ASSERT_TRUE(control.StartServer(keys, 0, "0", &error));
  port = control.BoundPort();
  std::string reply = Ask("GET /Logger?command=status HTTP/1.1\r\n" + Auth("admin", "adminpw") + "\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 404 Not Found");
  EXPECT_NE(reply.find(kCtlCommandFailed), std::string::npos);
}

// A connection thread without a hook answers 500.
TEST_F(ControlServerTest, ThreadWithoutHook) {
  auto passwords = std::make_shared<TAudioLoggerPasswords>(dir.File("accounts.txt"));
  ASSERT_TRUE(passwords->LoadFromFile(keys));
  TTCPServerDaemon daemon(0);
  daemon.SetBindAddress("127.0.0.1");
  // Builds the connection thread directly, with no TTcpControl in between. The lambda holds the
  // accounts by shared pointer, so they stay alive for as long as the listener can create threads.
  daemon.SetOnServerRequestThread([passwords](TTCPServerDaemon&, int fd, auto& thread) {
    auto t = std::make_shared<TTcpControlThread>(nullptr, fd, 5000);
    t->SetLoggerPasswords(passwords);
    thread = t;
  });
  ASSERT_TRUE(daemon.Start());
  port = daemon.BoundPort();
  std::string reply = Ask("GET /Logger?command=status HTTP/1.1\r\n" + Auth("admin", "adminpw") + "\r\n");
  // The login has to be right: with a bad one the answer would be 401, and the absent hook would
  // not be noticed.
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(reply.find(kCtlNotConfigured), std::string::npos);
}

using ControlServerConcurrencyTest = ControlServerTest;

TEST_F(ControlServerConcurrencyTest, StopWithIdleConnectionsEndsEveryThreadPromptly) {
  TTcpControlSettings s = Settings();
  // The fixture's 5 seconds would run out inside the 20 second limit below and could end the
  // threads without any help from the stop.
  s.dataTimeOutMs = kControlDataTimeOutMs;
  auto control = std::make_unique<TTcpControl>(s);
  Start(*control);
  std::vector<RawClient> idle(5);
  for (auto& c : idle) ASSERT_TRUE(c.Connect(port));
  // With no line end, this leaves one thread in the middle of a line, while the other four have
  // received nothing. The short sleep gives the server time to take up the connections.
  idle[0].Send("GET /Logger?comm");  // half a request line
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto t0 = std::chrono::steady_clock::now();
  control->StopServer();
  control.reset();  // waits for the listener and every connection thread
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  for (auto& c : idle) {
    c.ReadAll(2000);
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ControlServerConcurrencyTest, RequestsRunConcurrently) {
  TTcpControl control(Settings());
  Start(control);
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Results
    // are counted in an atomic, and the checks wait until the threads are joined.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        std::string reply = Ask("GET /Logger?command=status&n=" + std::to_string(i) + " HTTP/1.1\r\n" +
                                Auth(i % 2 ? "admin" : "bob", i % 2 ? "adminpw" : "userpw") + "\r\n");
        if (Body(reply) == "body of status") good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * 5);
  // Eight clients with five requests make 40 recorded calls; a smaller number would mean that
  // entries were lost when hooks ran at the same time.
  EXPECT_EQ(calls.Take().size(), static_cast<size_t>(kClients * 5));
}
