/*
 * Runs SerialPort against a pseudo-terminal, so no serial hardware is needed. Each Pty owns the
 * master end, and the port opens the slave by name; what one end writes the other must read, and
 * closing the master plays the part of a hang-up. The tests cover the line settings and exclusive
 * opening, refused paths, unchanged bytes, time-outs, a broken line and an interrupt from a second
 * thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/serial/SerialPort.h"
#include "core/testing/TempDir.h"

using namespace tw;

namespace {

// The controlling side of a pseudo-terminal; its slave is the device under test.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On a failure the slave name stays empty, which a test can check before it opens the port.
    // The slave has to be unlocked before anyone can open it.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
  }
  ~Pty() { Close(); }
  void Close() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void Send(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
  std::string Receive(size_t n) {
    std::string out;
    // One read may return only part of the data, so pieces are joined until n bytes are there.
    // Asking for n - out.size() at most leaves later bytes in the terminal.
    for (int i = 0; i < 200 && out.size() < n; ++i) {
      char buf[64];
      ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r > 0) out.append(buf, r);
    }
    return out;
  }
};

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(SerialPortTest, OpensRawExclusiveAndCloseOnExec) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  SerialPort port;
  std::string err;
  ASSERT_TRUE(port.Open(pty.slave, &err)) << err;
  termios t{};
  ASSERT_TRUE(port.GetAttributes(&t));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
  int excl = 0;
  ASSERT_EQ(::ioctl(port.Handle(), TIOCGEXCL, &excl), 0);
  EXPECT_NE(excl, 0);
  EXPECT_NE(::fcntl(port.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  // A pseudo-terminal has no modem lines: setting them is no failure.
  EXPECT_TRUE(port.SetModemLines(false, false, &err)) << err;
  EXPECT_FALSE(port.HasModemLines());
  // A second opener is refused while the first holds the line.
  SerialPort other;
  EXPECT_FALSE(other.Open(pty.slave, &err));
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  port.Close();
  EXPECT_TRUE(other.Open(pty.slave, &err)) << err;
}

TEST(SerialPortTest, RefusesMissingDevicesAndPlainFiles) {
  tw::testing::TempDir dir;
  tw::testing::WriteFile(dir.File("plain"), "x");
  SerialPort port;
  std::string err;
  EXPECT_FALSE(port.Open(dir.File("missing"), &err));
  EXPECT_NE(err.find("missing"), std::string::npos) << err;
  EXPECT_FALSE(port.Open(dir.File("plain"), &err));
  EXPECT_NE(err.find("not a serial line"), std::string::npos) << err;
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPortTest, TransfersBytesUnchangedAndTimesOut) {
  Pty pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.slave));
  // CR, LF, NUL and XON/XOFF bytes pass as they are in both directions.
  const std::string bytes("A\r\n\0\x11\x13\xff", 7);
  // The length 7 is given to the string explicitly, since the NUL in fourth place would otherwise
  // cut it to 3 bytes.
  ASSERT_EQ(port.Write(bytes.data(), bytes.size(), 100), bytes.size());
  EXPECT_EQ(pty.Receive(bytes.size()), bytes);
  pty.Send(bytes);
  char buf[16] = {};
  ASSERT_EQ(port.Read(buf, bytes.size(), 500), bytes.size());
  EXPECT_EQ(std::string(buf, bytes.size()), bytes);
  // Nothing comes: the read gives up after its time-out, with what it has.
  pty.Send("Z");
  auto start = std::chrono::steady_clock::now();
  // Two bytes are asked for and one was sent, so the read must wait out its 60 ms and still hand
  // over the Z. The lower bound of 50 leaves some slack for timing.
  EXPECT_EQ(port.Read(buf, 2, 60), 1u);
  EXPECT_GE(ElapsedMs(start), 50);
  EXPECT_FALSE(port.Broken());
}

TEST(SerialPortTest, HangUpBreaksTheLine) {
  Pty pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.slave));
  pty.Close();
  char c;
  // The hang-up has to end the read with nothing and mark the port broken, after which a write
  // hands over no bytes either.
  EXPECT_EQ(port.Read(&c, 1, 1000), 0u);
  EXPECT_TRUE(port.Broken());
  EXPECT_EQ(port.Write("x", 1, 100), 0u);
}

TEST(SerialPortConcurrencyTest, InterruptEndsAWaitAtOnce) {
  Pty pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.slave));
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    port.Interrupt();
  });
  char c;
  // The order of the two threads does not matter: an interrupt that comes before the read starts
  // still ends it. The bound of 5000 ms lies well under the 10000 ms time-out, so passing it shows
  // that the interrupt ended the wait.
  EXPECT_EQ(port.Read(&c, 1, 10000), 0u);
  t.join();
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_TRUE(port.Interrupted());
  // Later waits end at once too, until the interrupt is cleared.
  pty.Send("k");
  // The interrupt wins over data: k is already sent, yet the read returns 0 and must leave the
  // byte queued for the read after ClearInterrupt().
  EXPECT_EQ(port.Read(&c, 1, 10000), 0u);
  port.ClearInterrupt();
  EXPECT_EQ(port.Read(&c, 1, 1000), 1u);
  EXPECT_EQ(c, 'k');
}
