/*
 * Connects TGfsConnector objects to a TGfsTestServer over loopback sockets and compares the two
 * ends: the state and error text the connector shows, and the request lines the server recorded.
 * The fixture gives a test its own server with one known account, and ConnectError turns a connect
 * into a text, so that logins and refusals fit in one table. The server works on threads of its
 * own, so what it records after a disconnect is waited for before it is counted. Session order
 * matters throughout: look-up if the address has a name, login, requests, then a close line.
 */
#include "client/fileshare/GfsConnector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/fileshare/tests/GfsClientTesting.h"
#include "core/testing/Wait.h"

using tw::testing::WaitUntil;

namespace tw {
namespace {

using testing::ConnectorFor;
using testing::TGfsTestServer;

// The error text of a connect, "" when it raised nothing.
std::string ConnectError(TGfsConnector& c) {
  try {
    c.SetConnected(true);
  } catch (const EGfsError& e) {
    return e.what();
  }
  // An empty text does not prove a connection: with nothing listening, SetConnected returns
  // quietly. Callers therefore check Connected() as well.
  return "";
}

class GfsConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { server.AddAccount(testing::kUser, testing::kPassword); }
  TGfsTestServer server;
};

// Runs two sessions through one connector, because the request counter belongs to the connector
// while hash and token belong to a login.
TEST_F(GfsConnectorTest, LogsInSignsRequestsAndKeepsCountingAcrossSessions) {
  auto c = ConnectorFor(server);
  c->SetClientClass(1234);
  ASSERT_EQ(ConnectError(*c), "");
  ASSERT_TRUE(c->Connected());
  EXPECT_EQ(c->ServerDesc(), "Test Server");
  EXPECT_EQ(c->ServerRealm(), "gfs");
  EXPECT_EQ(c->ClientHash(), testing::kNewsHash);
  EXPECT_EQ(server.LastMachineId(), GetMachineId());
  EXPECT_EQ(server.LastClientClass(), "1234");

  c->RequestKeepAlive();
  EXPECT_EQ(c->LastResponce(), "100 OK");
  // Disconnecting drops the hash and the token, so the second connect has to log in anew rather
  // than reuse them.
  c->SetConnected(false);
  EXPECT_TRUE(c->ClientHash().empty());
  EXPECT_TRUE(c->ServerToken().empty());
  ASSERT_EQ(ConnectError(*c), "");
  c->RequestKeepAlive();
  EXPECT_EQ(c->LastResponce(), "100 OK");

  auto pings = server.Requests("ping");
  // One ping per session: the first carries counter 1, the second counter 2, although a new login
  // lies between them.
  ASSERT_EQ(pings.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(pings[i].Signed);
    EXPECT_TRUE(pings[i].SignatureValid);
    EXPECT_EQ(pings[i].Counter, i + 1);  // the counter survives the reconnect
    EXPECT_EQ(pings[i].Values, (std::vector<std::string>{GetMachineId(), "1234"}));
  }
  // Different connections prove that the second session opened a new socket and did not go on
  // using the first.
  EXPECT_NE(pings[0].Connection, pings[1].Connection);
  // The first session's close line is handled by its own connection's thread.
  EXPECT_TRUE(WaitUntil([&] { return server.Requests("close").size() == 1; }));
  EXPECT_EQ(server.Requests("user")[0].Line,
            "0:0:user \"News\",\"" + GetMachineId() + "\",\"1234\"");
}

// Feeds scripted login replies to both profiles. The classic profile splits at the first colon, so
// "t1:g:fs" gives token t1 and realm g:fs, while the setup tool refuses a token line of three
// pieces and ignores such a greeting's description.
TEST_F(GfsConnectorTest, LoginReplies) {
  struct Case {
    const char* name;
    TGfsProfile profile;
    std::vector<std::string> lines;
    const char* error;   // "" for a login
    const char* desc;
    const char* token;
    const char* realm;
  } cases[] = {
      {"greeting without colon", TGfsProfile::SetupTool, {"220 Ready", "t1:gfs"}, "", "", "t1", "gfs"},
      {"greeting of three pieces", TGfsProfile::SetupTool, {"220 Srv:Main:1", "t1:gfs"}, "", "", "t1", "gfs"},
      {"greeting of three pieces, classic", TGfsProfile::Classic, {"220 Srv:Main:1", "t1:gfs"}, "", "Main:1", "t1",
       "gfs"},
      {"greeting of two pieces", TGfsProfile::SetupTool, {"220 Main:Srv", "t1:gfs"}, "", "Srv", "t1", "gfs"},
      {"token line of three pieces", TGfsProfile::SetupTool, {"220 Main:Srv", "t1:g:fs"},
       "Invalid responce from the remote computer!", "", "", ""},
      {"token line of three pieces, classic", TGfsProfile::Classic, {"220 Main:Srv", "t1:g:fs"}, "", "Srv", "t1",
       "g:fs"},
      {"token line without colon, classic", TGfsProfile::Classic, {"220 Main:Srv", "t1"},
       "Invalid responce from the remote computer!", "", "", ""},
      {"refused", TGfsProfile::SetupTool, {"530 Go away"}, "Connection failed, 530 Go away", "", "", ""},
      {"no token line", TGfsProfile::SetupTool, {"220 Main:Srv"}, "No responce from the remote computer!", "", "",
       ""},
      {"greeting without a blank after the code", TGfsProfile::SetupTool, {"220-Main:Srv", "t1:gfs"},
       "Connection failed, 220-Main:Srv", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetLoginReply(c.lines);
    // Requests of earlier rows would otherwise count towards the two that a failed login is
    // expected to leave.
    server.ClearRequests();
    auto conn = ConnectorFor(server, 60, c.profile);
    EXPECT_EQ(ConnectError(*conn), c.error);
    EXPECT_EQ(conn->Connected(), std::string(c.error).empty());
    if (conn->Connected()) {
      EXPECT_EQ(conn->ServerDesc(), c.desc);
      EXPECT_EQ(conn->ServerToken(), c.token);
      EXPECT_EQ(conn->ServerRealm(), c.realm);
      // The realm is part of the hash, so a realm cut at the wrong colon would show up here too.
      EXPECT_EQ(conn->ClientHash(), CalcClientHash(testing::kUser, testing::kPassword, c.realm));
    } else if (c.lines.size() == 2) {
      // A login that failed on an open connection closes it in order.
      EXPECT_TRUE(server.WaitForRequests(2, 20000));
      // The two requests waited for are the user line and this close line.
      EXPECT_EQ(server.Requests("close").size(), 1u);
    }
    // The connector goes first, since its destruction ends a session still open. Without the wait,
    // a close line handled late could be recorded after the next row has cleared the list.
    conn.reset();
    EXPECT_TRUE(WaitUntil([&] { return server.OpenConnectionCount() == 0; }));
  }
  // An unknown account.
  server.SetLoginReply({});
  auto conn = ConnectorFor(server);
  conn->SetUserId("Nobody");
  // The empty reply list has put the server's own login handling back, and its refusal line
  // appears in full behind the fixed prefix.
  EXPECT_EQ(ConnectError(*conn), "Connection failed, 530 Unknown user Nobody");
}

TEST_F(GfsConnectorTest, LookUpHopConnectsToTheAddressTheNameStandsFor) {
  TGfsTestServer lookup;
  lookup.AddLookup("site7", server.Address());
  auto c = ConnectorFor(server);
  // The part before the @ is the name to ask for, the part behind it the host that is asked. The
  // connector then logs in at the address it got back.
  c->SetAddress("site7@127.0.0.1:" + std::to_string(lookup.Port()));
  ASSERT_EQ(ConnectError(*c), "");
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(c->ResolvedAddress(), server.Address());
  auto asked = lookup.Requests();
  // The look-up host sees a single request and no login; the user line goes to the resolved
  // server.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Line, "0:0:lookup \"News\",\"site7\"");
  EXPECT_EQ(server.Requests("user").size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return lookup.OpenConnectionCount() == 0; }));
}

TEST_F(GfsConnectorTest, AFailedLookUpClosesTheSocketToTheLookUpHost) {
  TGfsTestServer lookup;
  auto c = ConnectorFor(server);
  c->SetAddress("nowhere@127.0.0.1:" + std::to_string(lookup.Port()));
  EXPECT_EQ(ConnectError(*c), "Address lookup failed, 550 Unknown name nowhere");
  EXPECT_FALSE(c->Connected());
  EXPECT_TRUE(WaitUntil([&] { return lookup.OpenConnectionCount() == 0; }));
  // Nothing more goes to the look-up host.
  try {
    // The failed look-up leaves no session, so the request must be refused locally. The count of
    // one request at the end confirms that nothing was sent.
    c->SendRequest("ping");
    ADD_FAILURE() << "sent";
  } catch (const EGfsError& e) {
    EXPECT_STREQ(e.what(), "Not connected to the remote computer!");
  }
  EXPECT_EQ(lookup.Requests().size(), 1u);
}

TEST_F(GfsConnectorTest, QuotesAndLineBreaksNeverReachTheWire) {
  EXPECT_EQ(GfsRequest("get", {"/a b/c.txt", "Lock=1"}), R"(get "/a b/c.txt","Lock=1")");
  // A quote inside a value is refused, not escaped.
  EXPECT_THROW(GfsQuoted("a\"b"), EGfsError);

  // A user id with a quote would add login arguments.
  auto bad = ConnectorFor(server);
  // Put between quotes unchecked, this id would read as two arguments, News and x, and shift those
  // behind it.
  bad->SetUserId("News\",\"x");
  EXPECT_EQ(ConnectError(*bad), "A value of a request to the file-share server may not contain a double quote!");
  EXPECT_FALSE(bad->Connected());

  auto c = ConnectorFor(server);
  ASSERT_EQ(ConnectError(*c), "");
  // Refused lines must not use up a counter value, so the index is compared again after them.
  const int32_t before = c->ClientCommandIndex();
  // Three shapes of break: CR LF with a second command behind it, a lone LF at the end, and a lone
  // CR inside a quoted value.
  for (const char* request : {"ping\r\n0:0:close", "ping\n", "get \"a\rb\""}) {
    SCOPED_TRACE(request);
    try {
      c->SendRequest(request);
      ADD_FAILURE() << "sent";
    } catch (const EGfsError& e) {
      EXPECT_STREQ(e.what(), "A line sent to the file-share server may not contain a line break!");
    }
  }
  EXPECT_THROW(c->WriteLine("Name=a\r\nInjected=1"), EGfsError);
  EXPECT_EQ(c->ClientCommandIndex(), before);
  // A successful ping shows that the refusals left the session usable.
  c->RequestKeepAlive();
  EXPECT_EQ(c->LastResponce(), "100 OK");
  // The refused login sent only its close line; nothing else reached the server.
  EXPECT_EQ(server.Requests("user").size(), 1u);
  EXPECT_EQ(server.Requests("ping").size(), 1u);
  for (const auto& r : server.Requests()) EXPECT_TRUE(r.Verb == "user" || r.Verb == "ping" || r.Verb == "close") << r.Line;
}

TEST_F(GfsConnectorTest, NothingListeningIsNoErrorAndDestructionClosesInOrder) {
  TcpSocket probe;
  // Port 0 lets the system pick a free port; closing the socket then leaves a port number on which
  // nothing listens.
  ASSERT_TRUE(probe.Create() && probe.Bind("127.0.0.1", 0));
  const int closedPort = probe.LocalPort();
  probe.Close();
  auto nowhere = ConnectorFor(server, 2);
  nowhere->SetAddress("127.0.0.1:" + std::to_string(closedPort));
  EXPECT_EQ(ConnectError(*nowhere), "");
  EXPECT_FALSE(nowhere->Connected());

  auto c = ConnectorFor(server);
  ASSERT_EQ(ConnectError(*c), "");
  // Destroying a connected connector must send the close line itself; the two requests awaited are
  // user and close.
  c.reset();
  ASSERT_TRUE(server.WaitForRequests(2, 20000));
  EXPECT_EQ(server.Requests().back().Line, "0:0:close");
}

// The time-out bounds each exchange, not the session: one left idle for
// longer still takes requests and ends with its close line.
TEST_F(GfsConnectorTest, AnIdleSessionOutlastsItsTimeOut) {
  auto c = ConnectorFor(server, 1);
  ASSERT_EQ(ConnectError(*c), "");
  // 1500 ms of silence exceeds the time-out of one second. The second pause does the same ahead of
  // the close line, which makes the third request after user and ping.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  c->RequestKeepAlive();
  EXPECT_EQ(c->LastResponce(), "100 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  c->SetConnected(false);
  ASSERT_TRUE(server.WaitForRequests(3, 20000));
  EXPECT_EQ(server.Requests().back().Line, "0:0:close");
}

}  // namespace
}  // namespace tw
