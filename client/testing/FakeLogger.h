#pragma once
// A scripted stand-in for the logger's control server, for the tests of every
// client program: an HTTP peer on 127.0.0.1 (a free port) that answers
// "GET /Logger?command=..." from built-in fixtures or from replies a test
// sets, checks Basic credentials, records every request, and can stall,
// close early, drip its reply a byte at a time, keep the connection open
// after it, send without end or answer an error.
//
//   TFakeLogger logger;                                   // listening now
//   logger.AddAccount("user", "secret");                  // else no check
//   logger.SetReply("sessions", TFakeReply::Text(csv));   // replaces the fixture
//   logger.PushReply("status", TFakeReply::Error(500, "Busy")); // once, then the standing reply
//   ... client requests logger.Url("command=options") ...
//   logger.Requests()[0].Command == "options"
//
// Commands (the value of the query field "command", compared without case)
// and their fixtures: "options" (a configuration of eight groups, see
// OptionsFixture), "status" (eight rows, StatusFixture), "sessions",
// "markers" (CSV tables), "image" (a small JPEG), "mp3" (silent MPEG frames
// with a "Last-modified" header), "live" (silent frames without end and a
// Content-length of 1073741823), "control" (the started/stopped text; needs
// an administrator account when accounts are set). Anything else gets the
// logger's 404 pages.
//
// Replies go out as the logger's do: HTTP/1.1, "Connection: close" and the
// connection closed after each reply, unless SetKeepAlive(true) and the
// request asked for keep-alive.
//
// Threads: the logger owns an accept thread and one thread per connection,
// and joins them all in Stop (called by the destructor). Every method may be
// called from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/Socket.h"
#include "client/testing/LoopbackServer.h"

namespace tw::testing {

struct TFakeReply {
  int Code = 200;
  // The status text; empty: the usual one for the code.
  std::string Reason;
  // "Content-type" value; empty: no such header.
  std::string ContentType;
  std::string Body;
  // Further header lines, sent as they are (for example "Last-modified: …").
  std::vector<std::string> Headers;
  // The "Content-length" announced: -1 the size of Body, -2 no such header,
  // anything else as it stands (more than Body is a reply cut short).
  int64_t ContentLength = -1;
  // Body is the whole reply, sent byte for byte (no status line, no headers).
  bool Raw = false;
  // Body is sent again and again until the client goes away (live audio).
  bool Endless = false;
  // After this many bytes of the reply (head included) the connection is
  // closed; -1: never.
  int64_t CloseAfter = -1;
  // After this many bytes of the reply the sending stops until ReleaseStalls,
  // Stop or the client closing; -1: never. 0 stalls before the first byte.
  int64_t StallAfter = -1;
  // From this many bytes of the reply on (head included) the rest goes out
  // one byte at a time, DripMs apart; -1: never.
  int64_t DripFrom = -1;
  int DripMs = 50;
  // After the whole reply the connection stays open until ReleaseStalls,
  // Stop or the client closing, instead of being closed.
  bool HoldOpen = false;

  // A 200 reply with a text body.
  static TFakeReply Text(std::string body, std::string contentType = "text/plain");
  // A 200 reply with any body.
  static TFakeReply Bytes(std::string body, std::string contentType);
  // An error reply with the logger's error page holding message (as it stands).
  static TFakeReply Error(int code, std::string_view message);
  // The bytes as they stand, as the whole reply.
  static TFakeReply RawBytes(std::string bytes);
  // Raw bytes sent at once up to dripFrom, then a byte every dripMs; with
  // holdOpen the connection stays open after the last one.
  static TFakeReply Dripped(std::string bytes, int64_t dripFrom, bool holdOpen = false, int dripMs = 100);
  // A 200 reply with an HTML page, as a proxy answers in place of a server.
  static TFakeReply ProxyPage();
};

struct TFakeRequest {
  std::string Method;
  std::string Target;   // path and query as sent
  std::string Version;  // "HTTP/1.1"
  std::string Path;     // before "?"
  std::string Query;    // after "?"
  std::vector<std::string> Headers;  // "Name: value" as received
  std::string RawHead;  // the request line and headers with their line ends, the empty line included
  std::string Body;     // a body sent with Content-Length
  std::string Command;  // the "command" field in lower case, empty when none
  std::string User;     // from Basic credentials
  std::string Password;
  bool HasCredentials = false;
  bool Authorized = false;  // the credentials matched an account (or no accounts are set)
  int AnsweredCode = 0;     // the code of the reply it got

  // The value of a query field (name without case, not decoded); empty when none.
  std::string Field(std::string_view name) const;
  // The trimmed value of the first header of that name (without case); empty when none.
  std::string Header(std::string_view name) const;
};

class TFakeLogger {
 public:
  // Listens on 127.0.0.1 at a free port; throws std::runtime_error when it cannot.
  TFakeLogger();
  ~TFakeLogger();
  TFakeLogger(const TFakeLogger&) = delete;
  TFakeLogger& operator=(const TFakeLogger&) = delete;

  int Port() const { return fServer->Port(); }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // "127.0.0.1:<port>/Logger?" + query, as the clients build their URLs.
  std::string Url(std::string_view query) const;

  // Accounts: with none every request is served; with any, a request needs
  // the Basic credentials of one of them (else 401), and "control" those of
  // an administrator.
  void AddAccount(const std::string& user, const std::string& password, bool admin = false);

  // The standing reply to a command (without case); "" stands for requests
  // to "/Logger" without a command.
  void SetReply(std::string_view command, TFakeReply reply);
  // A reply used once, before the standing one; several are used in order.
  void PushReply(std::string_view command, TFakeReply reply);
  // Back to the built-in fixture.
  void ResetReply(std::string_view command);

  // Answers further requests on a connection that asks for keep-alive.
  void SetKeepAlive(bool on);

  // Lets stalled replies go on.
  void ReleaseStalls();

  std::vector<TFakeRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests arrived; false after ms.
  bool WaitForRequests(size_t n, int ms) const;
  void ClearRequests();
  // Connections accepted so far.
  size_t ConnectionCount() const;

  // Ends every connection and joins the threads; later requests are refused.
  void Stop();

  // The built-in fixtures.
  static std::string OptionsFixture();
  static std::string StatusFixture();
  // A status table with the fixture's columns: one row per map of column
  // names (without type) to cells; cells not named read "0".
  static std::string StatusTable(const std::vector<std::map<std::string, std::string>>& rows);
  static std::string SessionsFixture();
  static std::string MarkersFixture();
  // A sessions reply of count sessions of ten minutes, a minute apart, from
  // the mp3 fixture's start on; and a markers reply of count marks, one of
  // thirty seconds in each of those sessions, the newest first.
  static std::string SessionsTable(int count);
  static std::string MarkersTable(int count);
  static std::string ImageFixture();
  // frames × 384 bytes: MPEG-1 layer III frames at 128 kbit/s, 48 kHz, mono, silent.
  static std::string Mp3Fixture(int frames = 125);
  // The "Last-modified" time of the mp3 fixture: 2024-05-01 10:00:00 UTC.
  static std::string Mp3FixtureStart();

 private:
  struct Account {
    std::string User, Password;
    bool Admin = false;
  };

  void Serve(TcpSocket& socket);
  bool ReadRequest(TcpSocket& socket, std::string& pending, TFakeRequest& request);
  TFakeReply Choose(TFakeRequest& request);
  bool SendReply(TcpSocket& socket, const TFakeReply& reply, bool keepAlive);
  bool WaitForRelease(TcpSocket& socket, int generation);
  // Waits ms; false when the logger stops or the client went away.
  bool Pause(TcpSocket& socket, int ms);
  TFakeReply Fixture(const std::string& command) const;

  mutable std::mutex fLock;
  mutable std::condition_variable fChanged;
  std::map<std::string, TFakeReply> fReplies;
  std::map<std::string, std::deque<TFakeReply>> fQueued;
  std::vector<Account> fAccounts;
  std::vector<TFakeRequest> fRequests;
  int fStallGeneration = 0;
  bool fKeepAlive = false;
  // Last: its threads end before the state they use goes.
  std::unique_ptr<TLoopbackServer> fServer;
};

}  // namespace tw::testing
