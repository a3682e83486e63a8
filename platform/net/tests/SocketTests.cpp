/*
 * Exercises TcpSocket and ResolveTcpAddress with real system calls and no mocks. The connection
 * tests get a loopback listener from MakeListener and connect a client to the port it reports, so
 * they need no fixed port number. Waits and connects have time-outs, so a fault shows up as a
 * failed check rather than a hang.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/net/Socket.h"

using namespace tw;

namespace {

// A listener on a free port of the loopback interface.
TcpSocket MakeListener(int& port) {
  // EXPECT is used because ASSERT needs a function that returns void. A failure here is recorded,
  // and the calling test still goes on.
  TcpSocket s;
  EXPECT_TRUE(s.Create());
  EXPECT_TRUE(s.EnableReuseAddress());
  // Port 0 lets the system pick a free port, and LocalPort then tells which one it was.
  EXPECT_TRUE(s.Bind("127.0.0.1", 0));
  EXPECT_TRUE(s.Listen());
  port = s.LocalPort();
  return s;
}

}  // namespace

TEST(SocketTest, FreePortIsReportedAndServesAConnection) {
  int port = 0;
  TcpSocket listener = MakeListener(port);
  ASSERT_GT(port, 0);

  TcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  // A listener becomes readable once a connection is queued, so the Accept below has one to take.
  ASSERT_EQ(listener.WaitReadable(2000), SocketWait::Ready);
  TcpSocket server(listener.Accept());
  ASSERT_TRUE(server.IsOpen());
  EXPECT_EQ(::fcntl(server.Handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(server.PeerAddress(), "127.0.0.1");

  ASSERT_TRUE(client.SendAll("hello", 5));
  ASSERT_EQ(server.WaitReadable(2000), SocketWait::Ready);
  char buf[16] = {};
  EXPECT_EQ(server.Recv(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(SocketTest, PortInUseIsRefusedWithTheReason) {
  int port = 0;
  TcpSocket first = MakeListener(port);
  TcpSocket second;
  ASSERT_TRUE(second.Create());
  // Address reuse does not allow a second bind while another socket listens on the port, so the
  // refusal is expected even with it on.
  ASSERT_TRUE(second.EnableReuseAddress());
  EXPECT_FALSE(second.Bind("127.0.0.1", port));
  EXPECT_EQ(second.LastError(), EADDRINUSE);
  EXPECT_FALSE(second.LastErrorText().empty());
  // Ports end at 65535, so 70000 has to be refused rather than cut down to 16 bits.
  EXPECT_FALSE(second.Bind("127.0.0.1", 70000));
}

TEST(SocketTest, SendToAClosedPeerFailsWithoutSignal) {
  int port = 0;
  TcpSocket listener = MakeListener(port);
  TcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  ASSERT_EQ(listener.WaitReadable(2000), SocketWait::Ready);
  {
    TcpSocket server(listener.Accept());
    server.SetLinger(true, 0);  // reset on close
  }
  // The process would die of SIGPIPE here if the send raised it.
  std::string block(65536, 'x');
  bool failed = false;
  // Early sends may still succeed before the reset is noticed. Fifty blocks of 65536 bytes, about
  // 3.2 MB, give the failure ample room to appear.
  for (int i = 0; i < 50 && !failed; ++i) failed = !client.SendAll(block.data(), block.size());
  EXPECT_TRUE(failed);
  EXPECT_NE(client.LastError(), 0);
}

TEST(SocketTest, SlicedWaitEndsOnStopAndTimesOut) {
  int port = 0;
  TcpSocket listener = MakeListener(port);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  // The 60 s time-out is far beyond the stop at 50 ms, so only the stop can end this wait in good
  // time.
  EXPECT_EQ(listener.WaitReadableSliced(60000, [&] { return stop.load(); }), SocketWait::Stopped);
  t.join();
  // The stop is seen within a slice, long before the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // An empty stop function is allowed: 30 ms in slices of 10 ms simply run out.
  EXPECT_EQ(listener.WaitReadableSliced(30, nullptr, 10), SocketWait::TimedOut);
}

TEST(SocketTest, ConnectToAClosedPortFails) {
  int port = 0;
  { TcpSocket gone = MakeListener(port); }
  // The listener above lived only within its block, so nothing listens on its port any more.
  TcpSocket client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port, 2000));
  EXPECT_NE(client.LastError(), 0);
}

TEST(SocketTest, NamesAndServicesResolveToIpv4) {
  TSocketAddress a;
  ASSERT_TRUE(ResolveTcpAddress("localhost", "5501", a));
  EXPECT_EQ(a.Text(), "127.0.0.1");
  EXPECT_EQ(a.Port, 5501);
  // "http" goes through the system's service names to port 80, while a numeric host comes back
  // unchanged.
  ASSERT_TRUE(ResolveTcpAddress("10.1.2.3", "http", a));
  EXPECT_EQ(a.Text(), "10.1.2.3");
  EXPECT_EQ(a.Port, 80);
  std::string error;
  EXPECT_FALSE(ResolveTcpAddress("127.0.0.1", "no-such-service", a, &error));
  EXPECT_NE(error.find("127.0.0.1:no-such-service"), std::string::npos) << error;
  // An empty host and port 0 are refused, as neither names a place to connect to.
  EXPECT_FALSE(ResolveTcpAddress("", "80", a, &error));
  EXPECT_FALSE(ResolveTcpAddress("127.0.0.1", "0", a, &error));
}
