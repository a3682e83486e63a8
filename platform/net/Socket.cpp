/*
 * Owns one IPv4 stream socket handle, with -1 standing for none, and turns system call results
 * into simple return values. Failing operations mostly leave an errno value in fLastError; success
 * does not generally clear it, so it should be read only after a failure. Connecting by name
 * resolves the host first, then starts a non-blocking connect and waits until the socket is
 * writable. The sliced waits split their time into WaitFor calls and ask the stop function before
 * each one.
 */
#include "platform/net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/Files.h"

namespace tw {

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fHandle(other.fHandle), fLastError(other.fLastError) {
  // Ownership moves along with the number; otherwise both destructors would close the same handle.
  other.fHandle = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this check a self-assignment would close the handle and then keep its stale number.
  if (this != &other) {
    Close();
    fHandle = other.fHandle;
    fLastError = other.fLastError;
    other.fHandle = -1;
  }
  return *this;
}

bool TcpSocket::Create() {
  Close();
  // Setting close-on-exec in the same call leaves no gap in which another thread could start a
  // program that inherits the handle.
  fHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fHandle < 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

void TcpSocket::Adopt(int handle) {
  Close();
  fHandle = handle;
}

int TcpSocket::Release() {
  int h = fHandle;
  fHandle = -1;
  return h;
}

void TcpSocket::Close() {
  if (fHandle >= 0) {
    ::close(fHandle);
    fHandle = -1;
  }
}

bool TcpSocket::EnableReuseAddress() {
  int one = 1;
  if (::setsockopt(fHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

bool TcpSocket::SetLinger(bool on, uint32_t timeMs) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  // Whole seconds only, rounded down: 2500 ms gives 2, and 999 ms gives 0. On with 0 seconds makes
  // close drop unsent data and reset the connection.
  l.l_linger = static_cast<int>(timeMs / 1000);
  if (::setsockopt(fHandle, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

bool TcpSocket::SetBlocking(bool blocking) {
  int flags = ::fcntl(fHandle, F_GETFL);
  if (flags < 0) {
    fLastError = errno;
    return false;
  }
  // Changes this one flag and writes the others back as they were read.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fHandle, F_SETFL, flags) != 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

bool TcpSocket::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fHandle, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

bool TcpSocket::Bind(const std::string& address, int port) {
  if (port < 0 || port > 65535) {
    fLastError = EINVAL;
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes dotted numbers only, so a host name is refused here. It sets no errno for
  // malformed text, hence the fixed EINVAL.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    fLastError = EINVAL;
    return false;
  }
  if (::bind(fHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

bool TcpSocket::Listen(int backlog) {
  if (::listen(fHandle, backlog) != 0) {
    fLastError = errno;
    return false;
  }
  return true;
}

int TcpSocket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fHandle < 0 || ::getsockname(fHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

int TcpSocket::Accept() {
  int h;
  do {
    h = ::accept4(fHandle, nullptr, nullptr, SOCK_CLOEXEC);
  } while (h < 0 && errno == EINTR);
  if (h < 0) fLastError = errno;
  return h;
}

std::string TSocketAddress::Text() const {
  in_addr a{};
  a.s_addr = htonl(Ip);
  char buf[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

bool ResolveTcpAddress(const std::string& host, const std::string& service, TSocketAddress& address,
                       std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (host.empty()) return fail("No host name was given.");
  if (service.empty()) return fail("No port was given.");
  addrinfo hints{};
  // Asking for IPv4 only is what allows the result to be read as a sockaddr_in below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found)
    return fail("The address \"" + host + ":" + service + "\" cannot be resolved: " + ::gai_strerror(rc) + ".");
  const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address.Ip = ntohl(sa->sin_addr.s_addr);
  address.Port = ntohs(sa->sin_port);
  ::freeaddrinfo(found);
  // A service of "0" resolves without error but gives port 0, which is refused here. The address
  // has already been overwritten by then.
  if (address.Port <= 0) return fail("The port \"" + service + "\" is not valid.");
  return true;
}

bool TcpSocket::Connect(const std::string& host, int port, uint32_t timeoutMs) {
  TSocketAddress address;
  // A bad port and a failed look-up both end as EINVAL, and the resolver's reason is dropped. The
  // look-up's time does not count towards timeoutMs.
  if (port <= 0 || port > 65535 || !ResolveTcpAddress(host, std::to_string(port), address)) {
    fLastError = EINVAL;
    return false;
  }
  return Connect(address, timeoutMs, nullptr);
}

bool TcpSocket::Connect(const TSocketAddress& address, uint32_t timeoutMs, const std::function<bool()>& stop,
                        uint32_t sliceMs) {
  if (!IsOpen() && !Create()) return false;
  if (address.Port <= 0 || address.Port > 65535) {
    fLastError = EINVAL;
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(address.Port));
  sa.sin_addr.s_addr = htonl(address.Ip);
  // In non-blocking mode connect returns at once, so the waiting can be limited and stopped below.
  if (!SetBlocking(false)) return false;
  int rc = ::connect(fHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // EINPROGRESS means the attempt is under way. A result of 0 is already a connection and skips
  // the wait.
  if (rc != 0 && errno != EINPROGRESS) {
    // Stored before SetBlocking, whose system calls may change errno.
    fLastError = errno;
    SetBlocking(true);
    return false;
  }
  if (rc != 0) {
    // Cleared so that after the wait 0 means nothing was recorded, which is a timeout, while a
    // failed poll has left its own error.
    fLastError = 0;
    SocketWait w = WaitWritableSliced(timeoutMs, stop, sliceMs);
    // A stop request wins also when it woke the wait (a shut-down socket is ready).
    if (stop && stop()) w = SocketWait::Stopped;
    if (w != SocketWait::Ready) {
      if (w == SocketWait::Stopped) fLastError = ECANCELED;
      if (fLastError == 0) fLastError = ETIMEDOUT;
      SetBlocking(true);
      return false;
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fHandle, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fLastError = err;
      SetBlocking(true);
      return false;
    }
  }
  return SetBlocking(true);
}

void TcpSocket::Shutdown() {
  // The handle stays open, so its number cannot be given to another file while a second thread
  // still uses it.
  if (fHandle >= 0) ::shutdown(fHandle, SHUT_RDWR);
}

SocketWait TcpSocket::WaitFor(short events, uint32_t timeoutMs) {
  if (fHandle < 0) {
    fLastError = EBADF;
    return SocketWait::Failed;
  }
  pollfd p{fHandle, events, 0};
  int rc;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Worked out anew after each interrupting signal, so signals do not stretch the wait: with 500
    // ms allowed and 200 spent, poll gets 300. Once the time is used up it gets 0, because a
    // negative value would wait without limit.
    int left = spent >= static_cast<long long>(timeoutMs) ? 0 : static_cast<int>(timeoutMs - spent);
    rc = ::poll(&p, 1, left);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc < 0) {
    fLastError = errno;
    return SocketWait::Failed;
  }
  if (rc == 0) return SocketWait::TimedOut;
  // An error or hang-up counts as ready: the following receive or send reports it.
  return SocketWait::Ready;
}

SocketWait TcpSocket::WaitReadable(uint32_t timeoutMs) { return WaitFor(POLLIN, timeoutMs); }
SocketWait TcpSocket::WaitWritable(uint32_t timeoutMs) { return WaitFor(POLLOUT, timeoutMs); }

SocketWait TcpSocket::WaitSliced(short events, uint32_t timeoutMs, const std::function<bool()>& stop,
                                 uint32_t sliceMs) {
  // A slice of 0 would never reduce the time left, and the loop would not end by timeout.
  if (sliceMs == 0) sliceMs = 100;
  uint32_t left = timeoutMs;
  for (;;) {
    // Asked before the first wait too, so a stop already requested wins over a ready socket.
    if (stop && stop()) return SocketWait::Stopped;
    // With 250 ms and slices of 100 the waits are 100, 100 and 50. A timeout of 0 makes one check
    // without waiting.
    uint32_t slice = left < sliceMs ? left : sliceMs;
    SocketWait w = WaitFor(events, slice);
    if (w != SocketWait::TimedOut) return w;
    left -= slice;
    if (left == 0) return SocketWait::TimedOut;
  }
}

SocketWait TcpSocket::WaitReadableSliced(uint32_t timeoutMs, const std::function<bool()>& stop, uint32_t sliceMs) {
  return WaitSliced(POLLIN, timeoutMs, stop, sliceMs);
}

SocketWait TcpSocket::WaitWritableSliced(uint32_t timeoutMs, const std::function<bool()>& stop, uint32_t sliceMs) {
  return WaitSliced(POLLOUT, timeoutMs, stop, sliceMs);
}

int TcpSocket::BytesWaiting() const {
  int n = 0;
  // A failed query also gives 0, so 0 does not prove that the connection is idle.
  if (fHandle < 0 || ::ioctl(fHandle, FIONREAD, &n) != 0) return 0;
  return n;
}

int TcpSocket::BytesUnsent() const {
  int n = 0;
  if (fHandle < 0 || ::ioctl(fHandle, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

long TcpSocket::Recv(void* buffer, size_t n) {
  long rc;
  // A signal arriving before any data only repeats the call. A return of 0 is passed on and leaves
  // fLastError alone.
  do {
    rc = ::recv(fHandle, buffer, n, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) fLastError = errno;
  return rc;
}

long TcpSocket::Send(const void* buffer, size_t n) {
  long rc;
  do {
    // With MSG_NOSIGNAL a connection closed by the peer shows up as EPIPE in fLastError.
    rc = ::send(fHandle, buffer, n, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) fLastError = errno;
  return rc;
}

bool TcpSocket::SendAll(const void* buffer, size_t n) {
  const char* p = static_cast<const char*>(buffer);
  // Send may take only part: of 1000 bytes with 600 accepted, the next round sends the remaining
  // 400. On failure, part of the data may already have gone out, and the caller is not told how
  // much. With n 0 nothing is sent and the result is true.
  while (n > 0) {
    long rc = Send(p, n);
    if (rc <= 0) return false;
    p += rc;
    n -= static_cast<size_t>(rc);
  }
  return true;
}

std::string TcpSocket::PeerAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fHandle < 0 || ::getpeername(fHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char buf[INET_ADDRSTRLEN] = {};
  // The address is already in network byte order, as inet_ntop expects, so it needs no conversion.
  if (!::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf)) return {};
  return buf;
}

std::string TcpSocket::LastErrorText() const { return fLastError == 0 ? std::string() : ErrnoText(fLastError); }

}  // namespace tw
