#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/DataStream.h"
#include "client/net/SocketStream.h"
#include "client/net/tests/LoopbackPeer.h"

using namespace tw;
using namespace tw::testing;

namespace {

// A client connected to peer, with waits of 100 ms tries so that time-outs are quick.
void ConnectTo(TTcpSocketStream& s, LoopbackPeer& peer) {
  s.SetHostAddress("127.0.0.1");
  s.SetHostPort(peer.PortText());
  s.SetTryMs(100);
  s.SetSliceMs(20);
  s.SetConnected(true);
  ASSERT_TRUE(s.Connected()) << s.ConnectError();
  ASSERT_TRUE(peer.Accept());
}

// A stream that takes only the first `room` bytes written to it, like a full disk.
class TShortStream : public TMemoryDataStream {
 public:
  explicit TShortStream(int64_t room) : fRoom(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    int64_t n = std::min(count, fRoom - GetSize());
    return n > 0 ? TMemoryDataStream::Write(buffer, n) : 0;
  }

 private:
  int64_t fRoom;
};

// A source that says when it is freed.
class TWatchedStream : public TMemoryDataStream {
 public:
  TWatchedStream(std::string_view bytes, bool& freed) : TMemoryDataStream(bytes), fFreed(freed) {}
  ~TWatchedStream() override { fFreed = true; }

 private:
  bool& fFreed;
};

}  // namespace

TEST(SocketStreamTest, ReadLnFindsLinesAcrossReceives) {
  struct Row {
    const char* name;
    std::vector<std::string> sends;  // what the peer sends
    std::string eol;
    std::vector<std::string> lines;  // the lines ReadLn returns, in order
    std::string rest;                // what a read gets afterwards
  } rows[] = {
      {"CR before CR LF", {"abc\r\r\ndef"}, "\r\n", {"abc\r"}, "def"},
      {"CR and LF in two receives", {"line\r", "\nnext\r\n"}, "\r\n", {"line", "next"}, ""},
      {"empty lines", {"\r\n\r\nx\r\n"}, "\r\n", {"", "", "x"}, ""},
      {"a repeating end-of-line prefix", {"1aaab2aab"}, "aab", {"1a", "2"}, ""},
      {"LF only", {"a\nb\n"}, "\n", {"a", "b"}, ""},
  };
  for (const Row& r : rows) {
    // Buffers of 1 and 5 bytes split the receives (5 between "\r" and "\n"), a large one keeps them whole.
    for (uint16_t bufferSize : {uint16_t(1), uint16_t(5), uint16_t(32768)}) {
      SCOPED_TRACE(std::string(r.name) + ", buffer " + std::to_string(bufferSize));
      LoopbackPeer peer;
      TClientSocketStream s(bufferSize);
      ConnectTo(s, peer);
      for (const std::string& piece : r.sends) {
        ASSERT_TRUE(peer.Send(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      peer.Close();
      std::string line;
      for (const std::string& expected : r.lines) {
        ASSERT_TRUE(s.ReadLn(line, r.eol));
        EXPECT_EQ(line, expected);
      }
      char buf[64];
      int64_t n = s.Read(buf, sizeof buf);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.rest);
    }
  }
}

TEST(SocketStreamTest, ReadLnFailsOnAnEmptyEndOfLineAClosedPeerAndAnOverlongLine) {
  LoopbackPeer peer;
  TClientSocketStream s;
  ConnectTo(s, peer);
  ASSERT_TRUE(peer.Send("0123456789\r\nshort\r\npartial"));
  peer.Close();
  std::string line = "old";
  EXPECT_FALSE(s.ReadLn(line, ""));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(s.ReadLn(line, "\r\n", 9));
  EXPECT_TRUE(s.LastLineTooLong());
  ASSERT_TRUE(s.ReadLn(line, "\r\n", 5));
  EXPECT_EQ(line, "short");
  EXPECT_FALSE(s.ReadLn(line, "\r\n"));
  EXPECT_FALSE(s.LastLineTooLong());
  EXPECT_EQ(line, "partial");
  EXPECT_FALSE(s.Connected());

  // Without a limit of its own a line has the stream's, and a line that
  // never ends is given up once it passes that, not held whole.
  LoopbackPeer endless;
  TClientSocketStream t;
  ConnectTo(t, endless);
  t.SetMaxLineLength(10);
  ASSERT_TRUE(endless.Send("0123456789\r\n01234567890\r\n"));
  ASSERT_TRUE(t.ReadLn(line));
  EXPECT_EQ(line, "0123456789");
  EXPECT_FALSE(t.ReadLn(line));
  EXPECT_TRUE(t.LastLineTooLong());
  t.SetMaxLineLength(0);
  EXPECT_EQ(t.MaxLineLength(), TClientSocketStream::kDefaultMaxLineLength);
  const std::string chunk(1 << 16, 'x');
  std::thread sender([&] {
    for (int i = 0; i < 64 && endless.Send(chunk); ++i) {
    }
  });
  EXPECT_FALSE(t.ReadLn(line));
  EXPECT_TRUE(t.LastLineTooLong());
  EXPECT_LE(line.size(), TClientSocketStream::kDefaultMaxLineLength + 2 + t.MaxBufferSize());
  EXPECT_LE(t.BufferedBytes(), size_t(t.MaxBufferSize()));
  t.SetConnected(false);
  sender.join();
}

TEST(SocketStreamTest, TextsTravelAsLowBytesOrAsTheirBytes) {
  // "é" is U+00E9, "€" U+20AC; the desktop and launcher send one byte per character.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::SetupTool, TSocketProfile::Classic}) {
    SCOPED_TRACE(ProfileName(profile));
    const bool low = profile != TSocketProfile::Classic;
    LoopbackPeer peer;
    TClientSocketStream s(32768, profile);
    ConnectTo(s, peer);
    ASSERT_TRUE(s.WriteLn(text, "\r\n"));
    EXPECT_TRUE(s.WriteStr(""));
    EXPECT_EQ(peer.ReceiveUntil("\r\n"), (low ? std::string("a\xE9\xAC") : text) + "\r\n");
    EXPECT_FALSE(s.CanRead());
    ASSERT_TRUE(peer.Send("\xE9t\xE9\r\n"));
    EXPECT_TRUE(s.CanRead(5000));
    std::string line;
    ASSERT_TRUE(s.ReadLn(line));
    EXPECT_EQ(line, low ? "\xC3\xA9t\xC3\xA9" : "\xE9t\xE9");
  }
}

TEST(SocketStreamTest, SilenceTimesOutAndAClosedPeerDisconnectsAsEachProfileSays) {
  struct Row {
    TSocketProfile profile;
    bool peerCloses;
    bool disconnectOnError;
    bool errorOnTimeOut;  // the launcher's switch
    bool connectedAfter;
  } rows[] = {
      {TSocketProfile::Desktop, false, true, false, true},
      {TSocketProfile::Classic, false, true, false, true},
      {TSocketProfile::SetupTool, false, true, true, false},
      {TSocketProfile::SetupTool, false, true, false, true},
      {TSocketProfile::Desktop, true, true, false, false},
      {TSocketProfile::Desktop, true, false, false, true},
      {TSocketProfile::Classic, true, true, false, false},
      {TSocketProfile::SetupTool, true, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(ProfileName(r.profile)) + (r.peerCloses ? ", peer closes" : ", silence") +
                 (r.disconnectOnError ? "" : ", kept on error") + (r.errorOnTimeOut ? ", time-out is an error" : ""));
    LoopbackPeer peer;
    TTcpSocketStream s(r.profile);
    s.SetRxTimeOut(2);
    s.SetDisconnectOnError(r.disconnectOnError);
    s.SetSetErrorOnreadTimeOut(r.errorOnTimeOut);
    s.SetFullBlockRead(true);
    ConnectTo(s, peer);
    ASSERT_TRUE(peer.Send("xy"));
    if (r.peerCloses) peer.Close();
    char buf[16];
    // The bytes before the silence or the close come back either way.
    EXPECT_EQ(s.Read(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
    EXPECT_EQ(s.Connected(), r.connectedAfter);
    // Later reads return nothing, at once after an error.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Read(buf, sizeof buf), 0);
    if (!r.connectedAfter || r.peerCloses) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
  }
}

TEST(SocketStreamTest, AReadUnderADeadlineEndsOnlyOnceTheDeadlineHasPassed) {
  // Tries of 1 ms, more of them than the deadline leaves: the read ends
  // because the deadline passed, never because its tries ran out in the
  // last millisecond before it (a caller then takes the silence for the
  // server's end rather than for a time-out).
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    LoopbackPeer peer;
    TTcpSocketStream s(TSocketProfile::Desktop);
    s.SetRxTimeOut(25);  // 25 tries of at least 1 ms: longer than the deadline
    ConnectTo(s, peer);
    s.SetTryMs(1);
    s.SetSliceMs(1);
    s.SetDeadline(20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    char buf[16];
    EXPECT_EQ(s.Read(buf, sizeof buf), 0);
    EXPECT_TRUE(s.TimedOut());
    EXPECT_FALSE(s.WaitRanOut());
    EXPECT_GE(std::chrono::steady_clock::now(), deadline - std::chrono::milliseconds(1));
  }
}

TEST(SocketStreamTest, AWriteThatFindsNoRoomStopsAfterTheTimeOut) {
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::SetupTool}) {
    SCOPED_TRACE(ProfileName(profile));
    LoopbackPeer peer;
    TClientSocketStream s(32768, profile);
    s.SetTxTimeOut(1);
    ConnectTo(s, peer);
    // The peer reads nothing: the socket buffers fill and the last try runs out.
    const std::string block(32 << 20, 'x');
    int64_t sent = s.Write(block.data(), static_cast<int64_t>(block.size()));
    EXPECT_LT(sent, static_cast<int64_t>(block.size()));
    if (profile == TSocketProfile::Desktop) {
      EXPECT_GT(sent, 0);
      EXPECT_TRUE(s.Connected());
    } else {
      EXPECT_FALSE(s.Connected());  // a time-out is an error there
    }
  }
}

TEST(SocketStreamTest, CopiesReportTheirEventsAndShortSources) {
  LoopbackPeer peer;
  TClientSocketStream s(4);
  ConnectTo(s, peer);
  std::vector<std::string> events;
  s.OnBeginStreamTransfer = [&](TClientSocketStream&, int64_t size, bool upload) {
    events.push_back(std::string(upload ? "up " : "down ") + std::to_string(size));
  };
  s.OnStreamProgress = [&](TClientSocketStream&, int64_t total, bool done) {
    events.push_back(std::to_string(total) + (done ? " done" : ""));
  };

  // Upload in blocks of the buffer size.
  bool freed = false;
  ASSERT_TRUE(s.CopyFromStream(std::make_unique<TWatchedStream>("0123456789", freed), 10));
  EXPECT_TRUE(freed);
  EXPECT_EQ(peer.ReceiveUntil("9"), "0123456789");
  EXPECT_EQ(events, (std::vector<std::string>{"up 10", "4", "8", "10 done"}));

  // A source with fewer bytes than asked: false, freed all the same.
  freed = false;
  EXPECT_FALSE(s.CopyFromStream(std::make_unique<TWatchedStream>("abc", freed), 10));
  EXPECT_TRUE(freed);

  // Download of a count, then until the peer closes.
  events.clear();
  ASSERT_TRUE(peer.Send("ABCDEFGHIJ"));
  TMemoryDataStream got;
  ASSERT_TRUE(s.CopyToStream(&got, 6));
  EXPECT_EQ(got.Bytes(), "ABCDEF");
  EXPECT_EQ(events, (std::vector<std::string>{"down 6", "4", "6 done"}));
  peer.Close();
  got.Clear();
  EXPECT_TRUE(s.CopyToStream(&got, 0));
  EXPECT_EQ(got.Bytes(), "GHIJ");
  EXPECT_FALSE(s.Connected());
  EXPECT_FALSE(s.CopyToStream(&got, 0));  // nothing left to copy from
}

TEST(SocketStreamTest, CopyToStreamFailsOnAShortBodyOrATargetThatRefusesBytes) {
  struct Row {
    const char* name;
    size_t sent;     // bytes the peer sends before it closes
    int64_t count;   // bytes asked for (0: until the peer closes)
    int64_t room;    // what the target takes
    bool result;
    int64_t copied;
  } rows[] = {
      {"until a close that comes at once", 0, 0, 1000, true, 0},
      {"until the close", 100, 0, 1000, true, 100},
      {"fewer bytes than asked", 40, 100, 1000, false, 40},
      {"a full target, until the close", 100, 0, 30, false, 30},
      {"a full target, a count", 100, 100, 30, false, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoopbackPeer peer;
    TClientSocketStream s(16);
    ConnectTo(s, peer);
    ASSERT_TRUE(peer.Send(std::string(r.sent, 'b')));
    peer.Close();
    TShortStream got(r.room);
    EXPECT_EQ(s.CopyToStream(&got, r.count), r.result);
    EXPECT_EQ(got.GetSize(), r.copied);
  }
}

TEST(SocketStreamTest, ConnectResolvesNamesAndFailsWithoutRaising) {
  LoopbackPeer peer;
  TClientSocketStream s;
  s.SetHostAddress("localhost");
  s.SetHostPort(peer.PortText());
  EXPECT_FALSE(s.Resolved());
  s.SetConnected(true);
  ASSERT_TRUE(s.Connected()) << s.ConnectError();
  EXPECT_TRUE(s.Resolved());
  EXPECT_FALSE(s.CertWasValid());
  s.SetHostPort(peer.PortText());  // the same value keeps the resolution
  EXPECT_TRUE(s.Resolved());
  s.SetHostAddress("127.0.0.1");
  EXPECT_FALSE(s.Resolved());
  EXPECT_TRUE(s.Connected());  // the connection stays where it was
  s.SetConnected(false);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.Read(nullptr, 10), 0);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_FALSE(s.WriteStr("x"));

  struct Row {
    const char* host;
    std::string port;
  } rows[] = {{"no-such-host.invalid", peer.PortText()}, {"127.0.0.1", "no-such-service"}, {"127.0.0.1", "0"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + ":" + r.port);
    TClientSocketStream c;
    c.SetHostAddress(r.host);
    c.SetHostPort(r.port);
    c.SetConnected(true);
    EXPECT_FALSE(c.Connected());
    EXPECT_FALSE(c.Resolved());
    EXPECT_FALSE(c.ConnectError().empty());
  }
  // A port nobody listens on is refused.
  int closedPort;
  {
    LoopbackPeer gone;
    closedPort = gone.Port();
  }
  TClientSocketStream c;
  c.SetHostPort(std::to_string(closedPort));
  c.SetConnected(true);
  EXPECT_FALSE(c.Connected());
  EXPECT_NE(c.ConnectError().find("failed"), std::string::npos) << c.ConnectError();
}

TEST(SocketStreamTest, AMissingCaFileFailsTheConnection) {
  LoopbackPeer peer;
  TClientSocketStream s;
  s.SetHostPort(peer.PortText());
  s.SetUseSSL(true);
  s.SetCACertFile("/no/such/ca.pem");
  s.SetConnected(true);
  EXPECT_FALSE(s.Connected());
  EXPECT_FALSE(s.CertWasValid());
  EXPECT_EQ(s.ConnectError(), "SSL CA file not found");

  // The classic build has no TLS: the switch stays off and the connection is plain.
  TClientSocketStream classic(32768, TSocketProfile::Classic);
  classic.SetUseSSL(true);
  EXPECT_FALSE(classic.UseSSL());
}
