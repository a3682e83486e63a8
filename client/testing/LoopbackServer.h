#pragma once
// The threads of a test server on 127.0.0.1: a listener on a port of its own
// (0: a free one chosen by the system), an accept thread, and one thread per
// connection that runs the server's Serve function on the accepted socket.
// The stand-ins for the logger (TFakeLogger) and the file-share server
// (TGfsTestServer) are built on it.
//
// Stop (the destructor too) ends the accept thread, shuts every connection
// down, calls the wake function (so that a Serve waiting on its own
// condition sees Stopping) and joins every thread. Serve returns when its
// client goes away or Stopping is true; it may run on several connections at
// once.
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/Socket.h"

namespace tw::testing {

// How long a test server waits for a client's next bytes before it hangs up.
inline constexpr uint32_t kTestServerIdleMs = 30000;

class TLoopbackServer {
 public:
  using TServeProc = std::function<void(TcpSocket& connection)>;
  // Throws std::runtime_error (what: name + the reason) when it cannot listen.
  TLoopbackServer(const char* name, TServeProc serve, std::function<void()> wake = nullptr, int port = 0);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  int Port() const { return fPort; }
  bool Stopping() const { return fStopping.load(); }
  // Connections accepted so far, and those whose Serve has not returned.
  size_t ConnectionCount() const;
  size_t OpenConnectionCount() const;
  void Stop();

 private:
  struct Connection {
    TcpSocket Socket;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  void AcceptLoop();

  TServeProc fServe;
  std::function<void()> fWake;
  TcpSocket fListener;
  int fPort = 0;
  std::atomic<bool> fStopping{false};
  std::thread fAcceptThread;
  mutable std::mutex fLock;
  std::vector<std::unique_ptr<Connection>> fConnections;
  size_t fAccepted = 0;
};

}  // namespace tw::testing
