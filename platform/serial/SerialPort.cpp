/*
 * Drives a serial line through termios with time-outs and a way to break off. Open sets the line
 * raw, non-blocking and exclusive; Read and Write try the system call first and go to WaitFor only
 * when the line cannot go on. Interrupt, meant for another thread, sets a flag and signals an
 * eventfd that WaitFor polls beside the line, and it stays in force until ClearInterrupt. A hard
 * error sets fBroken, after which Read and Write return 0 until the port is opened again.
 */
#include "platform/serial/SerialPort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>

#include "core/Files.h"

namespace tw {

namespace {

// The B constants of termios are codes whose values need not equal the rate, so both directions go
// through this table.
struct SpeedEntry {
  uint32_t baud;
  speed_t speed;
};

const SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The steady clock keeps time-outs right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors taken to mean that the line has no modem lines, as with a pseudo-terminal. SetModemLines
// treats them as success.
bool IsNoModemLinesError(int err) { return err == ENOTTY || err == EINVAL || err == ENOTSUP || err == EIO; }

}  // namespace

// Only exact rates match: 9600 is found, 9601 is not. A null speed just asks whether the rate is
// supported.
bool BaudRateToSpeed(uint32_t baud, speed_t* speed) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.baud == baud) {
      if (speed) *speed = e.speed;
      return true;
    }
  return false;
}

uint32_t SpeedToBaudRate(speed_t speed) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.speed == speed) return e.baud;
  return 0;
}

// Lives as long as the object, across Open and Close. It is non-blocking so that ClearInterrupt
// can read it when nothing is there.
SerialPort::SerialPort() { fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

SerialPort::~SerialPort() {
  Close();
  if (fWakeFd >= 0) ::close(fWakeFd);
}

bool SerialPort::Open(const std::string& device, std::string* error) {
  Close();
  fBroken = false;
  fHupSeen = false;
  fHasModemLines = true;
  fLastError.clear();
  // The error number comes in as an argument, so the close below cannot change the errno being
  // reported.
  auto fail = [&](const std::string& what, int err) {
    fLastError = "Unable to open the serial port " + device + ": " + what + (err ? ErrnoText(err) : std::string()) + ".";
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
    if (error) *error = fLastError;
    return false;
  };
  // The constructor cannot report a failed eventfd, so it comes out here; WaitFor depends on that
  // handle.
  if (fWakeFd < 0) return fail("", EMFILE);
  // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the line from becoming
  // the controlling terminal, whose hang-up would signal the process.
  fFd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fFd < 0) return fail("", errno);
  if (!::isatty(fFd)) return fail("the device is not a serial line", 0);
  // Two programs of ours never share a line, whoever runs them; TIOCEXCL
  // keeps other programs out as well.
  if (::flock(fFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail("the port is in use", 0);
  if (::ioctl(fFd, TIOCEXCL) != 0) return fail("", errno);
  termios t{};
  if (::tcgetattr(fFd, &t) != 0) return fail("", errno);
  ::cfmakeraw(&t);
  // CLOCAL ignores the carrier line, so devices that do not drive it still work; CREAD turns the
  // receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // Together with cfmakeraw this gives 8 data bits, no parity, one stop bit and no hardware flow
  // control. The speed stays as it was until SetAttributes changes it.
  t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  // With software flow control on, the XON and XOFF byte values would be taken out of binary data.
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once with whatever is there; the waiting is left to WaitFor.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fFd, TCSANOW, &t) != 0) return fail("", errno);
  ::tcflush(fFd, TCIOFLUSH);
  fDevice = device;
  return true;
}

void SerialPort::Close() {
  // Repeated calls do nothing. Below, the flush comes before the close so that closing does not
  // wait for unsent output to drain.
  if (fFd < 0) return;
  ::tcflush(fFd, TCIOFLUSH);
  ::ioctl(fFd, TIOCNXCL);
  ::close(fFd);
  fFd = -1;
}

bool SerialPort::GetAttributes(termios* t, std::string* error) const {
  if (fFd < 0 || ::tcgetattr(fFd, t) != 0) {
    if (error) *error = fFd < 0 ? "The serial port is not open." : "Unable to read the serial line settings: " + ErrnoText(errno) + ".";
    return false;
  }
  return true;
}

bool SerialPort::SetAttributes(const termios& t, std::string* error) {
  // TCSANOW acts at once, without waiting for queued output. tcsetattr also succeeds when only
  // some of the settings took effect; GetAttributes shows what the line really uses.
  if (fFd < 0 || ::tcsetattr(fFd, TCSANOW, &t) != 0) {
    if (error) *error = fFd < 0 ? "The serial port is not open." : "Unable to set the serial line: " + ErrnoText(errno) + ".";
    return false;
  }
  return true;
}

bool SerialPort::SetModemLines(bool dtr, bool rts, std::string* error) {
  if (fFd < 0) {
    if (error) *error = "The serial port is not open.";
    return false;
  }
  // For dtr true and rts false, on holds DTR and off holds RTS. Setting and clearing by mask
  // leaves the other modem bits alone.
  int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  for (auto [req, bits] : {std::pair{TIOCMBIS, on}, std::pair{TIOCMBIC, off}}) {
    // When both lines go the same way one mask is 0 and needs no call.
    if (!bits) continue;
    if (::ioctl(fFd, req, &bits) != 0) {
      if (IsNoModemLinesError(errno)) {
        fHasModemLines = false;
        return true;
      }
      if (error) *error = "Unable to set the modem lines: " + ErrnoText(errno) + ".";
      return false;
    }
  }
  return true;
}

bool SerialPort::GetModemLines(bool* dtr, bool* rts) const {
  int bits = 0;
  if (fFd < 0 || ::ioctl(fFd, TIOCMGET, &bits) != 0) return false;
  if (dtr) *dtr = (bits & TIOCM_DTR) != 0;
  if (rts) *rts = (bits & TIOCM_RTS) != 0;
  return true;
}

// Waits for the line or the wake-up; 1 ready, 0 time-out or interrupt, -1 broken.
int SerialPort::WaitFor(short events, int64_t deadlineMs) {
  for (;;) {
    if (fInterrupted.load()) return 0;
    // Worked out anew on each pass, so a poll cut short by a signal does not extend the wait.
    int64_t left = deadlineMs - NowMs();
    if (left <= 0) return 0;
    pollfd p[2] = {{fFd, events, 0}, {fWakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      fBroken = true;
      fLastError = "Waiting on the serial port failed: " + ErrnoText(errno) + ".";
      return -1;
    }
    if (r == 0) return 0;
    // The wake-up wins even when the line is ready too. It is not drained here, so later waits
    // also end at once until ClearInterrupt.
    if (p[1].revents) return 0;
    bool hup = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // Bytes that came before a hang-up are still read; the next wait then
    // finds the hang-up alone.
    if ((p[0].revents & events) && !(hup && fHupSeen)) {
      // Data and hang-up together are let through once. If Read then gets bytes, it resets
      // fHupSeen and may come back for more; if it gets none, the next such report falls through
      // to the hang-up below.
      fHupSeen = hup;
      return 1;
    }
    if (hup) {
      fBroken = true;
      fLastError = "The serial port " + fDevice + " was closed by the system.";
      return -1;
    }
  }
}

size_t SerialPort::Read(void* buf, size_t n, uint32_t timeoutMs) {
  if (fFd < 0 || fBroken) return 0;
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  // The deadline covers the whole call, not each piece. With timeoutMs 0 the bytes already there
  // are still taken, as the read comes before the wait.
  int64_t deadline = NowMs() + timeoutMs;
  while (got < n && !fInterrupted.load()) {
    ssize_t r = ::read(fFd, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      fHupSeen = false;
      continue;
    }
    // A result of 0 and EAGAIN both mean that nothing has arrived yet; other errors, apart from an
    // interrupted call, end the use of the port.
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      fBroken = true;
      fLastError = "Reading the serial port failed: " + ErrnoText(errno) + ".";
      break;
    }
    if (WaitFor(POLLIN, deadline) <= 0) break;
  }
  return got;
}

size_t SerialPort::Write(const void* buf, size_t n, uint32_t timeoutMs) {
  if (fFd < 0 || fBroken) return 0;
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t put = 0;
  int64_t deadline = NowMs() + timeoutMs;
  while (put < n && !fInterrupted.load()) {
    ssize_t r = ::write(fFd, p + put, n - put);
    if (r > 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      fBroken = true;
      fLastError = "Writing the serial port failed: " + ErrnoText(errno) + ".";
      break;
    }
    if (WaitFor(POLLOUT, deadline) <= 0) break;
  }
  // After a time-out, interrupt or error the queued rest is dropped so that it does not go out
  // later. The returned count is what the system accepted, which can include bytes dropped here.
  if (put < n && fFd >= 0) ::tcflush(fFd, TCOFLUSH);
  return put;
}

void SerialPort::Purge() {
  if (fFd >= 0) ::tcflush(fFd, TCIOFLUSH);
}

void SerialPort::Interrupt() {
  // The flag is set before the wake-up, so a thread woken by it already finds the flag.
  fInterrupted.store(true);
  uint64_t one = 1;
  if (fWakeFd >= 0) (void)!::write(fWakeFd, &one, sizeof one);
}

void SerialPort::ClearInterrupt() {
  uint64_t v;
  // One read resets the counter to 0 however many interrupts came. Open and Close do not do this,
  // so an interrupt outlasts reopening the port.
  if (fWakeFd >= 0) (void)!::read(fWakeFd, &v, sizeof v);
  fInterrupted.store(false);
}

}  // namespace tw
