// Abort from a second thread: it ends a blocked read, a blocked write and a
// pending connect long before their time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/net/SocketStream.h"
#include "client/net/tests/LoopbackPeer.h"

using namespace tw;
using namespace tw::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Time-outs far longer than any test may take: only the abort can end the wait.
constexpr int kLongTimeOut = 300;
// What "at once" means on a loaded machine; the stream itself needs at most a second.
constexpr auto kBound = std::chrono::seconds(20);

// Runs op on this thread, aborts s from another thread after a while, and
// returns how long op took.
template <typename Op>
Clock::duration AbortedAfter(TTcpSocketStream& s, Op op) {
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.Abort();
  });
  auto started = Clock::now();
  op();
  auto took = Clock::now() - started;
  aborter.join();
  return took;
}

// A stream of the profile connected to peer, with the connection accepted.
void ConnectTo(TClientSocketStream& s, LoopbackPeer& peer) {
  s.SetHostPort(peer.PortText());
  s.SetConnected(true);
  ASSERT_TRUE(s.Connected());
  ASSERT_TRUE(peer.Accept());
}

}  // namespace

TEST(SocketStreamConcurrencyTest, AbortEndsABlockedRead) {
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::SetupTool, TSocketProfile::Classic}) {
    SCOPED_TRACE(ProfileName(profile));
    LoopbackPeer peer;
    TClientSocketStream s(32768, profile);
    s.SetRxTimeOut(kLongTimeOut);
    ConnectTo(s, peer);
    std::string line;
    bool got = true;
    auto took = AbortedAfter(s, [&] { got = s.ReadLn(line); });
    EXPECT_FALSE(got);
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(s.AbortFlag());
    // Everything after the abort returns at once; the owner closes the socket.
    char buf[8];
    EXPECT_EQ(s.Read(buf, sizeof buf), 0);
    EXPECT_FALSE(s.WriteStr("late"));
    s.SetConnected(false);
    EXPECT_FALSE(s.Connected());
  }
}

TEST(SocketStreamConcurrencyTest, AbortEndsABlockedWrite) {
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::Classic}) {
    SCOPED_TRACE(ProfileName(profile));
    LoopbackPeer peer;
    TClientSocketStream s(32768, profile);
    s.SetTxTimeOut(kLongTimeOut);
    ConnectTo(s, peer);
    // The peer reads nothing, so the send waits for room until the abort.
    const std::string block(32 << 20, 'w');
    int64_t sent = -1;
    auto took = AbortedAfter(s, [&] { sent = s.Write(block.data(), static_cast<int64_t>(block.size())); });
    EXPECT_LT(sent, static_cast<int64_t>(block.size()));
    EXPECT_LT(took, kBound);
  }
}

TEST(SocketStreamConcurrencyTest, AbortEndsAPendingConnect) {
  // A listener that never accepts, its queue filled: further connects stay pending.
  LoopbackPeer peer(0);
  std::vector<TcpSocket> queued(8);
  for (TcpSocket& q : queued) {
    q.Create();
    q.SetBlocking(false);
    TSocketAddress a;
    ResolveTcpAddress("127.0.0.1", peer.PortText(), a);
    q.Connect(a, 0, nullptr);
  }
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::Classic}) {
    SCOPED_TRACE(ProfileName(profile));
    TClientSocketStream s(32768, profile);
    s.SetHostPort(peer.PortText());
    s.SetConnectTimeOut(kLongTimeOut);
    auto took = AbortedAfter(s, [&] { s.SetConnected(true); });
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.ConnectError(), "The connection was aborted.");
    EXPECT_LT(took, kBound);
  }
}

TEST(SocketStreamConcurrencyTest, AbortEndsATlsHandshakeThatGetsNoAnswer) {
  // The peer takes the connection and says nothing.
  LoopbackPeer peer;
  TClientSocketStream s;
  s.SetHostPort(peer.PortText());
  s.SetConnectTimeOut(kLongTimeOut);
  s.SetUseSSL(true);
  auto took = AbortedAfter(s, [&] { s.SetConnected(true); });
  EXPECT_FALSE(s.Connected());
  EXPECT_FALSE(s.CertWasValid());
  EXPECT_EQ(s.ConnectError(), "The TLS handshake was stopped.");
  EXPECT_LT(took, kBound);
}
