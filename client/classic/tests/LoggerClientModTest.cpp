// The classic client module against the fake logger: the command table, the
// replies it reads, failures, the logon retry, and one command at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/classic/FormatStringProcs.h"
#include "client/classic/LoggerClientMod.h"
#include "client/classic/tests/ClientTestSupport.h"
#include "core/DataStream.h"
#include "core/TextCodec.h"
#include "shared/csv/CsvData.h"
#include "client/testing/FakeLogger.h"

using namespace tw;
using namespace tw::testing;

namespace {

// One completion as the handler saw it. It owns the stream, so a test can read the audio after the
// callback has returned.
struct TDone {
  bool Success = false;
  std::string Text;
  std::unique_ptr<TClientHttpStream> Stream;
  TLoggerCommandKind Kind = lck_None;
};

// Runs a real module against a fake logger on the local machine. The module gets the queue's
// poster, so the end of a command that went out reaches fDone when the test runs fQueue. A request
// without an address is the exception: its completion fires inside the request call itself.
class LoggerClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fLogger.AddAccount("admin", "secret", true);
    fMod = std::make_unique<TAudioLoggerClientMod>(fQueue.Poster());
    fMod->ServerAddress = fLogger.HostPort();
    fMod->UserName = "admin";
    fMod->Password = "secret";
    // Kind is read from the module inside the callback, before a test can start another command,
    // so it names the command that has just ended.
    fMod->OnCommandDone = [this](TAudioLoggerClientMod& m, bool ok, std::unique_ptr<TClientHttpStream> s,
                                 const std::string& text) {
      EXPECT_FALSE(m.IsBusy()) << "the module is idle when its completion fires";
      fDone.push_back({ok, text, std::move(s), m.CommandKind()});
    };
  }
  // gtest calls this before the members are destroyed, so a reply still held back by an aborted,
  // timed-out or abandoned command is let go while the fake logger is alive.
  void TearDown() override { fLogger.ReleaseStalls(); }

  // n is the total held in fDone since it was last cleared, not the number of new events. A test
  // that does not clear must count up: 1, 2, 3. Assert the result, because the tests index fDone
  // right after it.
  bool WaitDone(size_t n = 1, int ms = 30000) {
    return fQueue.RunUntil([&] { return fDone.size() >= n; }, ms);
  }
  // Runs what arrives for a while (to see that nothing more comes).
  void Settle(int ms = 300) {
    // The condition is never true, so the queue runs for the whole time and a surplus event would
    // land in fDone.
    fQueue.RunUntil([] { return false; }, ms);
  }
  // Lets stalled replies go on until n events came (a release that comes
  // before the reply reached its stall would not count).
  bool ReleaseUntilDone(size_t n = 1, int ms = 30000) {
    // The release is repeated in slices of 100 ms until the events are there or the deadline
    // passes. The steady clock keeps the deadline independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      fLogger.ReleaseStalls();
      if (fQueue.RunUntil([&] { return fDone.size() >= n; }, 100)) return true;
    }
    return false;
  }
  static TFakeReply Stalled(TFakeReply r) {
    // Zero holds the reply back from its very first byte, so the client does not even get the
    // status line. The clip row of the time-out test depends on that.
    r.StallAfter = 0;
    return r;
  }

  // Members are destroyed in reverse order: the module first, then the recorded streams, then the
  // queue it posts to, and the logger last. Keep fMod at the end, or a running command could
  // outlive the queue or the server it uses.
  TFakeLogger fLogger;
  TCallQueue fQueue;
  std::vector<TDone> fDone;
  std::unique_ptr<TAudioLoggerClientMod> fMod;
};

// Both suites share the same set-up; the separate names let a gtest filter pick the tests about
// overlapping commands, aborts and destruction on their own.
class LoggerClientModTest : public LoggerClientFixture {};
class LoggerClientConcurrencyTest : public LoggerClientFixture {};

// Reads the handed-over stream to its end; the count of 0 stands for the whole body, which the
// comparison with the complete clip needs.
std::string Body(TClientHttpStream& s) {
  TMemoryDataStream body;
  s.CopyToStream(&body, 0);
  return body.Bytes();
}

}  // namespace

// Sends each kind of command through the same module and compares what the module reports with
// what the server received. The clip row whose end equals its start expects a request that ends at
// start + 1, so an empty range is widened before it is sent.
TEST_F(LoggerClientModTest, EveryCommandSendsItsUrlAndEndsOnce) {
  const DayTime start = At(2005, 3, 14, 9, 30), end = At(2005, 3, 14, 10, 0);
  struct Row {
    const char* Name;
    std::function<void(TAudioLoggerClientMod&)> Request;
    std::string Target;
    TLoggerCommandKind Kind;
    bool Audio;  // "http://" in front and the open reply handed over
    // For live audio the expected size is the bit rate times 128, with 32768 as the ceiling: 40
    // gives 5120, 64 gives 8192, and 320 would give 40960 but stays at 32768. The other commands
    // expect 32768.
    uint16_t Buffer;
  } rows[] = {
      {"options", [](auto& m) { m.RequestOptions(); }, "/Logger?command=options", lck_Options, false, 32768},
      {"sessions", [](auto& m) { m.RequestSessions(3); }, "/Logger?command=sessions&channel=3", lck_Sessions, false,
       32768},
      {"markers", [](auto& m) { m.RequestMarkers(12); }, "/Logger?command=markers&channel=12", lck_Markers, false,
       32768},
      {"status", [](auto& m) { m.RequestStatus(); }, "/Logger?command=status", lck_Status, false, 32768},
      {"start delay", [](auto& m) { m.RequestDelayControl(1, true); },
       "/Logger?command=control&Device=Dly&Action=start&channel=1", lck_Control, false, 32768},
      {"stop delay", [](auto& m) { m.RequestDelayControl(0, false); },
       "/Logger?command=control&Device=Dly&Action=stop&channel=0", lck_Control, false, 32768},
      {"mp3", [&](auto& m) { m.RequestMp3(3, start, end); }, BuildMp3Request(3, start, end), lck_Mp3, true, 32768},
      {"mp3 without a later end", [&](auto& m) { m.RequestMp3(3, start, start); },
       BuildMp3Request(3, start, start + 1), lck_Mp3, true, 32768},
      {"live 40", [](auto& m) { m.RequestLive(5, 40); }, "/Logger?command=live&channel=5&bitrate=40", lck_Live, true,
       5120},
      {"live 64", [](auto& m) { m.RequestLive(0, 64); }, "/Logger?command=live&channel=0&bitrate=64", lck_Live, true,
       8192},
      {"live 320", [](auto& m) { m.RequestLive(0, 320); }, "/Logger?command=live&channel=0&bitrate=320", lck_Live,
       true, 32768},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // Requests and completions of the previous row must go, since the checks below expect exactly
    // one of each.
    fLogger.ClearRequests();
    fDone.clear();
    r.Request(*fMod);
    EXPECT_TRUE(fMod->IsBusy());
    ASSERT_TRUE(WaitDone());
    // WaitDone returns at the first event. This extra time lets a second one arrive, so that the
    // count below really proves a single completion.
    Settle(50);
    ASSERT_EQ(fDone.size(), 1u);
    const TDone& d = fDone[0];
    EXPECT_TRUE(d.Success) << d.Text;
    // On success the text is the status line of the reply; the 15 characters are the length of
    // "HTTP/1.1 200 OK".
    EXPECT_EQ(d.Text.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(d.Kind, r.Kind);
    EXPECT_EQ(fMod->CommandUrl(), (r.Audio ? "http://" : "") + fLogger.HostPort() + r.Target);
    EXPECT_EQ(fMod->CommandBufferSize(), r.Buffer);
    ASSERT_EQ(fLogger.RequestCount(), 1u);
    const TFakeRequest req = fLogger.Requests()[0];
    EXPECT_EQ(req.Target, r.Target);
    EXPECT_EQ(req.Version, "HTTP/1.0");
    EXPECT_EQ(req.User, "admin");
    EXPECT_TRUE(req.Authorized);
    // Small replies are consumed by the module and leave the pointer null; for audio the receiver
    // of the event becomes the owner of the open stream.
    EXPECT_EQ(d.Stream != nullptr, r.Audio);
    if (d.Stream) {
      EXPECT_EQ(d.Stream->MaxBufferSize(), r.Buffer);
      EXPECT_EQ(d.Stream->ResponceHeaderValue("Content-type"), "audio/mpeg");
    }
  }
}

// fDone is not cleared here, so the waits count from 1 to 5 and the clip is found at index 4.
TEST_F(LoggerClientModTest, SmallRepliesAreReadIntoTheModuleAndAudioIsHandedOver) {
  fMod->RequestOptions();
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(fMod->Options().ChannelGroup(0)->Mode, acm_DualMono);
  EXPECT_EQ(fMod->Options().ChannelGroup(0)->DisplayName2, "Studio B");
  EXPECT_EQ(fMod->Options().ChannelGroup(1)->DisplayName1, "Main Out");

  fMod->RequestSessions(2);
  ASSERT_TRUE(WaitDone(2));
  EXPECT_EQ(fMod->SessionChannel(), 2);
  // The lines are kept as the server sent them, split but not interpreted, and SessionChannel
  // tells which channel they belong to.
  EXPECT_EQ(fMod->SessionLines(), SplitLines(TFakeLogger::SessionsFixture()));

  fMod->RequestMarkers(1);
  ASSERT_TRUE(WaitDone(3));
  EXPECT_EQ(fMod->MarkerChannel(), 1);
  EXPECT_EQ(fMod->MarkerLines(), SplitLines(TFakeLogger::MarkersFixture()));

  fMod->RequestStatus();
  ASSERT_TRUE(WaitDone(4));
  const TArchiveRecorderStatus& s = fMod->Status();
  EXPECT_EQ(s[0].Recorder.State, kLoggerStateActive);
  EXPECT_EQ(s[0].Recorder.LeftLevel, 12000);
  EXPECT_EQ(s[0].Recorder.RightLevel, 11000);
  EXPECT_GT(s[0].Recorder.LastTimeStamp, 0);
  EXPECT_EQ(s[0].Archivers[1].State, kLoggerStateActive);  // dual mono: both archived
  EXPECT_EQ(s[1].Archivers[1].State, kLoggerStateStopped);  // stereo: one archive
  // The reply has nothing for this group, so its state is expected to be zero.
  EXPECT_EQ(s[2].Recorder.State, 0);

  fMod->RequestMp3(0, At(2024, 5, 1, 10, 0), At(2024, 5, 1, 10, 1));
  ASSERT_TRUE(WaitDone(5));
  ASSERT_TRUE(fDone[4].Stream);
  // The header is still readable after the hand-over; it carries the start time of the clip, and
  // the body has not been read yet at this point.
  EXPECT_EQ(fDone[4].Stream->ResponceHeaderValue("Last-modified"), TFakeLogger::Mp3FixtureStart());
  EXPECT_EQ(Body(*fDone[4].Stream), TFakeLogger::Mp3Fixture());
}

TEST_F(LoggerClientModTest, FailuresEndWithTheStatusLineAndReadNothing) {
  // A good reply comes first, so that the rows below can show that a failed one leaves the earlier
  // options in place.
  fMod->RequestOptions();
  ASSERT_TRUE(WaitDone(1));
  const std::string body = TFakeLogger::StatusFixture();
  TFakeReply cut = TFakeReply::Text(body);
  // The head promises 100 bytes more than the body has, and the connection closes early. The end
  // of the data alone therefore must not pass for a complete reply.
  cut.ContentLength = static_cast<int64_t>(body.size()) + 100;
  cut.CloseAfter = 200;
  TFakeReply not200 = TFakeReply::Error(404, "Command not implemented!");
  not200.Reason = "Not 200 OK";  // holds "200 " but is no success
  struct Row {
    const char* Name;
    TFakeReply Reply;
    std::string TextStart;
  } rows[] = {
      {"server error", TFakeReply::Error(500, "Busy"), "HTTP/1.1 500"},
      {"a 404 that mentions 200", not200, "HTTP/1.1 404 Not 200 OK"},
      {"a body cut short", cut, "The reply of the server was cut short"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    fDone.clear();
    // The prepared reply is queued under the command's name and must be pushed before the request
    // that is to receive it.
    fLogger.PushReply("options", r.Reply);
    fMod->RequestOptions();
    ASSERT_TRUE(WaitDone());
    EXPECT_FALSE(fDone[0].Success);
    EXPECT_EQ(fDone[0].Text.substr(0, r.TextStart.size()), r.TextStart) << fDone[0].Text;
    // The options of the last good reply stay.
    EXPECT_EQ(fMod->Options().ChannelGroup(0)->DisplayName1, "Studio A");
  }

  // No audio stream for an audio command that fails.
  fDone.clear();
  // The server refuses the bit rate, not the module: the request for 41 goes out and the error
  // comes back as the reply.
  fLogger.PushReply("live", TFakeReply::Error(400, "The specified mp3 bit rate \"41\" is not valid!"));
  fMod->RequestLive(0, 41);
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(fDone[0].Success);
  EXPECT_EQ(fDone[0].Stream, nullptr);

  // Nobody listening.
  int deadPort;
  {
    TFakeLogger gone;
    // The port is taken from a fake logger that is destroyed at the end of this block, which gives
    // a number that was just in use and now has no listener.
    deadPort = gone.Port();
  }
  fDone.clear();
  fMod->ServerAddress = "127.0.0.1:" + std::to_string(deadPort);
  fMod->RequestStatus();
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(fDone[0].Success);
  EXPECT_EQ(fDone[0].Text.substr(0, 18), "Unable to connect ") << fDone[0].Text;
}

// The time-out covers the command as a whole, not a single read. A server that keeps sending a
// byte now and then would restart a limit per read again and again, and the command would not end.
// The size limits cover replies that come quickly but are too big.
TEST_F(LoggerClientModTest, CommandsEndWithinTheirTimeOutOrAtTheirLimitWithTheReason) {
  // Takes the complete reply, head included. A dripFrom of 0 sends it slowly from the first byte,
  // -1 without dripping; holdOpen keeps the connection open afterwards, so its closing cannot mark
  // the end.
  auto raw = [](std::string bytes, int64_t dripFrom, bool holdOpen) {
    return TFakeReply::Dripped(std::move(bytes), dripFrom, holdOpen);
  };
  // Sets a declared length that need not match the body: a terabyte in one row, and -2 for a head
  // without a length in the other.
  auto text = [](std::string body, int64_t length, bool endless) {
    TFakeReply r = TFakeReply::Text(std::move(body));
    r.ContentLength = length;
    r.Endless = endless;
    return r;
  };
  // A reply over its limit fails however long it takes to come: its rows
  // have time enough for 32 MiB on a slow machine.
  const std::string noTime = "The server did not answer in time.";
  const int quick = 700, ample = 120000;
  struct Row {
    const char* what;
    const char* command;
    std::function<void()> request;
    TFakeReply reply;
    std::string text;
    int timeOutMs;
  } rows[] = {
      {"sessions whose head comes a byte at a time", "sessions", [&] { fMod->RequestSessions(0); },
       raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n1,2,3", 0, false), noTime, quick},
      {"a status without a length that never ends", "status", [&] { fMod->RequestStatus(); },
       raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n\"Channel:N\"\r\n", -1, true), noTime, quick},
      {"a clip whose head never comes", "mp3", [&] { fMod->RequestMp3(0, At(2024, 5, 1, 10), At(2024, 5, 1, 11)); },
       Stalled(TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg")), noTime, quick},
      {"options of a terabyte", "options", [&] { fMod->RequestOptions(); },
       text(std::string(65536, 'o'), 1000000000000, true), HttpTooLargeText(kReplyLimitText), ample},
      {"marks without a length or an end", "markers", [&] { fMod->RequestMarkers(0); },
       text(std::string(65536, 'm'), -2, true), HttpTooLargeText(kReplyLimitList), ample},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    fDone.clear();
    // Set before each request, because the quick rows must run into the time-out and the ample
    // ones must reach the size limit first.
    fMod->RequestTimeOutMs = r.timeOutMs;
    fLogger.PushReply(r.command, r.reply);
    const auto started = std::chrono::steady_clock::now();
    r.request();
    // Waits 30 s longer than the command may take, so a late end is reported by the duration check
    // below and not as a missing event.
    ASSERT_TRUE(WaitDone(1, r.timeOutMs + 30000));
    // Allows 5 s on top of the time-out for a slow machine: 5.7 s for the quick rows and 125 s for
    // the ample ones.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), r.timeOutMs / 1000.0 + 5);
    EXPECT_FALSE(fDone[0].Success);
    EXPECT_EQ(fDone[0].Text, r.text);
    EXPECT_EQ(fDone[0].Stream, nullptr);
    // No good list was read in this test, so anything in these lists would come from a partial
    // reply.
    EXPECT_TRUE(fMod->SessionLines().empty());
    EXPECT_TRUE(fMod->MarkerLines().empty());
  }
}

// Covers the path before any connection is made: no address and no handler, a handler that
// cancels, and an address typed by the user.
TEST_F(LoggerClientModTest, AnAddressIsAskedForAndGetsTheDefaultPort) {
  fMod->ServerAddress.clear();
  fMod->RequestStatus();  // no handler
  ASSERT_EQ(fDone.size(), 1u);  // at once, without a thread
  EXPECT_FALSE(fDone[0].Success);
  EXPECT_EQ(fDone[0].Text, "No server address was given, command aborted!");
  EXPECT_FALSE(fMod->IsBusy());

  int asked = 0;
  fMod->OnLogonRequest = [&](TAudioLoggerClientMod& m, std::string&, std::string&, std::string&, bool& cancel) {
    ++asked;
    EXPECT_TRUE(m.IsBusy()) << "no second request may start from the logon";
    // The module already counts as busy while it asks, so this call must have no effect. The
    // checks that follow prove it: one question, one more completion, and no request at the
    // server.
    m.RequestOptions();  // ignored
    cancel = true;
  };
  fMod->RequestStatus();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(fDone.size(), 2u);
  EXPECT_EQ(fDone[1].Text, "No server address was given, command aborted!");
  EXPECT_EQ(fLogger.RequestCount(), 0u);

  struct Row {
    const char* Typed;
    const char* Stored;
  } rows[] = {{"logger.example", "logger.example:5501"}, {"10.0.0.5:8080", "10.0.0.5:8080"}, {"", ""}};
  // A port is added to a bare host name, one that was typed stays, and an empty address stays
  // empty instead of becoming a lone port.
  for (const Row& r : rows) {
    fMod->OnLogonRequest = [&](TAudioLoggerClientMod&, std::string& address, std::string&, std::string&,
                               bool& cancel) {
      address = r.Typed;
      cancel = false;
    };
    // True means that the handler did not cancel; it does not mean that an address was entered, as
    // the empty row shows.
    EXPECT_TRUE(fMod->GetServerAddress());
    EXPECT_EQ(fMod->ServerAddress, r.Stored);
  }
  fMod->OnLogonRequest = nullptr;
  EXPECT_FALSE(fMod->GetServerAddress());
}

TEST_F(LoggerClientModTest, A401AsksForAnAccountAndSendsItToTheAddressGiven) {
  TFakeLogger other;
  // The same user name with another password on each server, so a retry sent to the wrong one
  // would fail to log on.
  other.AddAccount("admin", "other-secret", true);
  struct Row {
    const char* Name;
    bool NewAddress;
    bool Cancel;
  } rows[] = {{"same address", false, false}, {"another address", true, false}, {"cancelled", false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    fLogger.ClearRequests();
    other.ClearRequests();
    fDone.clear();
    // The row with another address leaves the module pointing at the second server, so address and
    // password are set anew for every row.
    fMod->ServerAddress = fLogger.HostPort();
    fMod->Password = "wrong";
    int asked = 0;
    fMod->OnLogonRequest = [&](TAudioLoggerClientMod& m, std::string& address, std::string& user,
                               std::string& password, bool& cancel) {
      ++asked;
      // The parameters are references filled with the current values; what the handler writes into
      // them is used for the retry.
      EXPECT_EQ(address, fLogger.HostPort());  // the module's values come in
      EXPECT_EQ(user, "admin");
      EXPECT_TRUE(m.IsBusy());
      cancel = r.Cancel;
      if (r.NewAddress) {
        address = other.HostPort();
        password = "other-secret";
      } else {
        password = "secret";
      }
    };
    fMod->RequestStatus();
    ASSERT_TRUE(WaitDone());
    // Gives a second question or a second completion time to show up; the 401 itself must not be
    // reported when a retry follows.
    Settle(100);
    ASSERT_EQ(fDone.size(), 1u) << "one event, for the final reply";
    EXPECT_EQ(asked, 1);
    const std::vector<TFakeRequest> first = fLogger.Requests();
    if (r.Cancel) {
      EXPECT_FALSE(fDone[0].Success);
      // After a cancel the 401 becomes the final reply: its status line is the text, and no second
      // request is sent.
      EXPECT_EQ(fDone[0].Text.substr(0, 12), "HTTP/1.1 401");
      EXPECT_EQ(first.size(), 1u);
    } else if (r.NewAddress) {
      EXPECT_TRUE(fDone[0].Success) << fDone[0].Text;
      ASSERT_EQ(first.size(), 1u);  // the new account never reached the first server
      EXPECT_EQ(first[0].Password, "wrong");
      const std::vector<TFakeRequest> second = other.Requests();
      ASSERT_EQ(second.size(), 1u);
      EXPECT_EQ(second[0].Password, "other-secret");
      // The retry repeats the interrupted command at the new address, and CommandUrl follows to
      // the server that answered.
      EXPECT_EQ(second[0].Target, first[0].Target);
      EXPECT_EQ(fMod->CommandUrl(), other.HostPort() + "/Logger?command=status");
    } else {
      EXPECT_TRUE(fDone[0].Success) << fDone[0].Text;
      ASSERT_EQ(first.size(), 2u);
      EXPECT_EQ(first[0].Password, "wrong");
      EXPECT_EQ(first[1].Password, "secret");
      // Compares up to the first line break only, as the headers after it differ with the
      // password.
      EXPECT_EQ(first[1].RawHead.substr(0, first[1].RawHead.find("\r\n")),
                first[0].RawHead.substr(0, first[0].RawHead.find("\r\n")));  // the same request line
      EXPECT_EQ(fMod->CommandUrl(), fLogger.HostPort() + "/Logger?command=status");
    }
  }
}

// Fills the module's table directly and parses it, without any connection. ParseStatus works on
// whatever CsvDataSet1 holds, so the load has to come first.
TEST(LoggerClientStatusTest, ParseStatusTakesGroupsByChannelAndMode) {
  TCallQueue queue;
  TAudioLoggerClientMod mod(queue.Poster());
  TArchiveRecorderStatus s;
  // A value left over from before shows that ParseStatus resets the caller's structure, even when
  // there is no table to read.
  s[3].Recorder.State = 9;
  mod.ParseStatus(s);  // no table yet: all zero
  EXPECT_EQ(s[3].Recorder.State, 0);

  const std::vector<std::string> lines = SplitLines(TFakeLogger::StatusTable({
      {{"Channel", "0"}, {"Mode", "2"}, {"RecState", "2"}, {"RecPos", "1.32202362434538E17"},
           {"RecLeft", "8000"}, {"RecRight", "7000"}, {"RecSilenceIntLeft", "100"}, {"RecSilenceIntRight", "200"},
           {"RecError", "5"}, {"Arc1State", "2"}, {"Arc1Pos", "1.3220236243E17"}, {"Arc2State", "4"},
           {"Dly1State", "3"}, {"Dly1Pos", "1.3220236E17"}, {"Dly1Delta", "50000000"}, {"Dly1Left", "11"},
           {"Dly1Right", "12"}, {"Dly1SilenceIntLeft", "13"}, {"Dly1SilenceIntRight", "14"}},
      {{"Channel", "3"}, {"Mode", "1"}, {"Dly2State", "2"}, {"Dly2Delta", "12345678.6"}, {"Dly2Left", "21"},
       {"Dly2Right", "22"}},
      {{"Channel", "5"}, {"Mode", "0"}, {"RecState", "2"}, {"RecLeft", "9"}},  // group off
      {{"Channel", "9"}, {"Mode", "1"}, {"RecState", "2"}},                    // no such group
      {{"Channel", "-1"}, {"Mode", "1"}, {"RecState", "2"}},
  }));
  mod.CsvDataSet1().LoadFromList(lines);
  mod.ParseStatus(s);

  const TArchiveChannelRecorderStatus& g0 = s[0];
  EXPECT_EQ(g0.Recorder.State, 2);
  // Positions arrive as floating-point text and become 64-bit integers: 1.32202362434538E17 gives
  // 132202362434538000.
  EXPECT_EQ(g0.Recorder.LastTimeStamp, 132202362434538000LL);
  // The row has no delta column for the recorder, and a missing column reads as zero.
  EXPECT_EQ(g0.Recorder.LastTimeDelta, 0);
  EXPECT_EQ(g0.Recorder.LeftLevel, 8000);
  EXPECT_EQ(g0.Recorder.RightLevel, 7000);
  EXPECT_EQ(g0.Recorder.SilenceIntLeft, 100);
  EXPECT_EQ(g0.Recorder.SilenceIntRight, 200);
  EXPECT_EQ(g0.Archivers[0].State, 2);
  EXPECT_EQ(g0.Archivers[0].LastTimeStamp, 132202362430000000LL);
  EXPECT_EQ(g0.Archivers[1].State, 4);
  EXPECT_EQ(g0.Players[0].State, 3);
  EXPECT_EQ(g0.Players[0].LastTimeStamp, 132202360000000000LL);
  EXPECT_EQ(g0.Players[0].LastTimeDelta, 50000000);
  EXPECT_EQ(g0.Players[0].LeftLevel, 11);
  EXPECT_EQ(g0.Players[0].RightLevel, 12);
  EXPECT_EQ(g0.Players[0].SilenceIntLeft, 13);
  EXPECT_EQ(g0.Players[0].SilenceIntRight, 14);
  EXPECT_EQ(g0.Players[1].State, 0);

  // Dly2Delta lands in the second player, rounded; the first stays zero.
  EXPECT_EQ(s[3].Players[1].LastTimeDelta, 12345679);
  EXPECT_EQ(s[3].Players[1].State, 2);
  EXPECT_EQ(s[3].Players[1].LeftLevel, 21);
  EXPECT_EQ(s[3].Players[0].LastTimeDelta, 0);
  // Mode 0, a channel outside 0..7 and a group absent from the reply: zero.
  for (int g : {1, 2, 4, 5, 6, 7}) {
    // Group 5 has values in its row but is off. The rows for channels 9 and -1 must not spill into
    // a neighbouring group either.
    SCOPED_TRACE(g);
    EXPECT_EQ(s[static_cast<size_t>(g)].Recorder.State, 0);
    EXPECT_EQ(s[static_cast<size_t>(g)].Recorder.LeftLevel, 0);
  }
}

// ---- One command at a time, abort and destruction ----

TEST_F(LoggerClientConcurrencyTest, ASecondRequestWhileOneRunsIsIgnored) {
  // Stalls the status reply, so the module stays busy for as long as the test needs. The sessions
  // command before it gets the normal reply and sets the channel that is checked later.
  fLogger.PushReply("status", Stalled(TFakeReply::Text(TFakeLogger::StatusFixture())));
  fMod->RequestSessions(4);
  ASSERT_TRUE(WaitDone(1));
  fDone.clear();
  fLogger.ClearRequests();

  fMod->RequestStatus();
  // Waits until the request is at the server, so the three calls below surely meet a command in
  // progress.
  ASSERT_TRUE(fLogger.WaitForRequests(1, 20000));
  EXPECT_TRUE(fMod->IsBusy());
  fMod->RequestOptions();
  fMod->RequestSessions(7);
  fMod->RequestLive(0, 64);
  EXPECT_EQ(fMod->SessionChannel(), 4) << "an ignored request changes nothing";
  EXPECT_EQ(fMod->CommandKind(), lck_Status);
  ASSERT_TRUE(ReleaseUntilDone(1));
  Settle();
  ASSERT_EQ(fDone.size(), 1u);
  EXPECT_EQ(fDone[0].Kind, lck_Status);
  EXPECT_TRUE(fDone[0].Success);
  // The count was cleared before the status request, so one means that none of the ignored calls
  // was sent, not even later.
  EXPECT_EQ(fLogger.RequestCount(), 1u);
}

TEST_F(LoggerClientConcurrencyTest, AnAbortedCommandEndsAtOnceAsAbortedAndTheNextOneRuns) {
  fLogger.PushReply("live", Stalled(TFakeReply::Bytes(TFakeLogger::Mp3Fixture(4), "audio/mpeg")));
  fMod->RequestLive(0, 64);
  ASSERT_TRUE(fLogger.WaitForRequests(1, 20000));
  fMod->AbortCommand();
  // A second abort changes nothing; the count after Settle shows that the command is still
  // reported once.
  fMod->AbortCommand();
  EXPECT_TRUE(fMod->Aborted());
  EXPECT_FALSE(fMod->IsBusy()) << "the module is idle at once, the server still silent";
  // The module is idle straight away, but the report of the abort still comes through the queue
  // and has to be run.
  ASSERT_TRUE(WaitDone(1));
  Settle();
  ASSERT_EQ(fDone.size(), 1u);
  EXPECT_FALSE(fDone[0].Success);
  EXPECT_EQ(fDone[0].Text, "command aborted");
  EXPECT_EQ(fDone[0].Stream, nullptr);

  // The next command is not aborted.
  fMod->RequestOptions();
  ASSERT_TRUE(WaitDone(2));
  EXPECT_TRUE(fDone[1].Success);
  // The flag belongs to the last command: a new request clears it, and an abort while idle does
  // not set it again.
  EXPECT_FALSE(fMod->Aborted());
  fMod->AbortCommand();  // idle: nothing to abort
  EXPECT_FALSE(fMod->Aborted());

  // A command started at once after an abort runs; its end is the only report.
  fDone.clear();
  fLogger.PushReply("status", Stalled(TFakeReply::Text(TFakeLogger::StatusFixture())));
  fMod->RequestStatus();
  // Requests are not cleared in this test, so this is the third: live, options, then status.
  ASSERT_TRUE(fLogger.WaitForRequests(3, 20000));
  fMod->AbortCommand();
  // Starting a command before the abort was reported replaces that report. The sessions reply
  // arrives although the status reply is still stalled, and its completion is the single event.
  fMod->RequestSessions(3);
  EXPECT_TRUE(fMod->IsBusy());
  ASSERT_TRUE(WaitDone(1));
  Settle();
  ASSERT_EQ(fDone.size(), 1u);
  EXPECT_TRUE(fDone[0].Success) << fDone[0].Text;
  EXPECT_EQ(fDone[0].Kind, lck_Sessions);
  EXPECT_EQ(fMod->SessionChannel(), 3);
}

TEST_F(LoggerClientConcurrencyTest, DestructionDuringARequestReturnsPromptlyAndReportsNothing) {
  fLogger.PushReply("status", Stalled(TFakeReply::Text(TFakeLogger::StatusFixture())));
  fMod->RequestStatus();
  ASSERT_TRUE(fLogger.WaitForRequests(1, 20000));
  const auto t0 = std::chrono::steady_clock::now();
  // Destroys the module while its request waits on a silent server. The stall is not released
  // first, so a quick return has to come from aborting the stream.
  fMod.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The socket waits 30 s for data; an aborted stream does not.
  EXPECT_LT(took, std::chrono::seconds(15));
  // Runs whatever was posted up to the destruction; the handler must not be called for it.
  fQueue.RunPending();
  EXPECT_TRUE(fDone.empty());

  // A completion already posted when the module goes finds no module.
  fMod = std::make_unique<TAudioLoggerClientMod>(fQueue.Poster());
  fMod->ServerAddress = fLogger.HostPort();
  fMod->OnCommandDone = [this](TAudioLoggerClientMod&, bool ok, std::unique_ptr<TClientHttpStream>,
                               const std::string& text) { fDone.push_back({ok, text, nullptr, lck_None}); };
  fMod->RequestOptions();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the queue without running it. RunUntil would deliver the completion, and this case needs
  // it posted but not yet run when the module is destroyed.
  while (fQueue.Waiting() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(fQueue.Waiting(), 0u);
  fMod.reset();
  // The posted call now runs after its module is gone and has to notice that, without calling the
  // handler.
  fQueue.RunPending();
  EXPECT_TRUE(fDone.empty());
}
