#pragma once
// Blocking IPv4 TCP sockets over POSIX. Every socket is close-on-exec, sends
// never raise SIGPIPE, and the waits can be cut into short slices so that a
// thread asked to stop notices it promptly.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tw {

// Outcome of a wait for readability or writability.
enum class SocketWait { Ready, TimedOut, Stopped, Failed };

// An IPv4 address (host byte order) and a port.
struct TSocketAddress {
  uint32_t Ip = 0;
  int Port = 0;
  // The address as a dotted number ("127.0.0.1").
  std::string Text() const;
};

// Resolves a host (a dotted IPv4 number or a name such as "localhost") and a
// service (a decimal port or a service name for "tcp", such as "http") to the
// first IPv4 address found. False with the reason in *error. A name look-up
// may take as long as the system's resolver does; it cannot be cut short.
bool ResolveTcpAddress(const std::string& host, const std::string& service, TSocketAddress& address,
                       std::string* error = nullptr);

class TcpSocket {
 public:
  TcpSocket() = default;
  // Adopts an open socket handle (for example one returned by Accept).
  explicit TcpSocket(int handle) : fHandle(handle) {}
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;

  // Creates a fresh IPv4 stream socket (closing any held one).
  bool Create();
  // Takes over a handle (closing any held one).
  void Adopt(int handle);
  // Gives up the handle without closing it.
  int Release();
  void Close();
  bool IsOpen() const { return fHandle >= 0; }
  int Handle() const { return fHandle; }

  bool EnableReuseAddress();
  // Lingering on close: on for timeMs (applied in whole seconds) or off.
  bool SetLinger(bool on, uint32_t timeMs);
  bool SetBlocking(bool blocking);
  bool SetNoDelay(bool on);

  // Binds to an IPv4 address text ("0.0.0.0" for every interface) and port
  // (0: a free port chosen by the system). Failures leave LastError set.
  bool Bind(const std::string& address, int port);
  bool Listen(int backlog = SOMAXCONN_DEFAULT);
  // The local port after Bind (the chosen one when bound to port 0), 0 when unknown.
  int LocalPort() const;
  // Accepts a pending connection; the new handle is close-on-exec. -1 on failure.
  int Accept();
  // Connects to host:port (an IPv4 number or a host name) within timeoutMs.
  bool Connect(const std::string& host, int port, uint32_t timeoutMs = 10000);
  // Connects to a resolved address within timeoutMs, waiting in slices of at
  // most sliceMs; stop() returning true ends the wait (LastError ECANCELED).
  // The socket is created when none is held; it is left in blocking mode.
  bool Connect(const TSocketAddress& address, uint32_t timeoutMs, const std::function<bool()>& stop,
               uint32_t sliceMs = 100);
  // Shuts both directions down without closing the handle, so that waits and
  // receives blocked on it in another thread return at once. This is the one
  // operation that may be called while another thread uses the socket; it
  // changes nothing else (LastError included).
  void Shutdown();

  // Waits up to timeoutMs; 0 only checks the present state.
  SocketWait WaitReadable(uint32_t timeoutMs);
  SocketWait WaitWritable(uint32_t timeoutMs);
  // As above, in slices of at most sliceMs; stops early when stop() returns true.
  SocketWait WaitReadableSliced(uint32_t timeoutMs, const std::function<bool()>& stop, uint32_t sliceMs = 100);
  SocketWait WaitWritableSliced(uint32_t timeoutMs, const std::function<bool()>& stop, uint32_t sliceMs = 100);
  // Bytes that can be received without waiting.
  int BytesWaiting() const;
  // Bytes sent but not yet acknowledged by the peer (0 when unknown).
  int BytesUnsent() const;

  // Receives up to n bytes; returns the count (0: the peer closed), -1 on error
  // (EAGAIN in LastError when a non-blocking socket has nothing yet).
  long Recv(void* buffer, size_t n);
  // Sends up to n bytes without raising SIGPIPE; returns the count, -1 on error.
  long Send(const void* buffer, size_t n);
  // Sends all n bytes (blocking); false when the connection failed.
  bool SendAll(const void* buffer, size_t n);

  // Remote IPv4 address as text, empty when not connected.
  std::string PeerAddress() const;

  int LastError() const { return fLastError; }
  void ResetLastError() { fLastError = 0; }
  // Text of the last error, empty when none.
  std::string LastErrorText() const;

  static constexpr int SOMAXCONN_DEFAULT = 128;

 private:
  SocketWait WaitFor(short events, uint32_t timeoutMs);
  SocketWait WaitSliced(short events, uint32_t timeoutMs, const std::function<bool()>& stop, uint32_t sliceMs);
  int fHandle = -1;
  int fLastError = 0;
};

}  // namespace tw
