/*
 * Accepts test connections on one thread and hands each to the server's function on a thread of
 * its own. fLock guards the connection list and the accept count, while Done tells the accept loop
 * which threads it can join without a long wait. Ending goes in a fixed order: the stop flag, the
 * accept thread, then the connections, so that none is added once they are collected.
 */
#include "client/testing/LoopbackServer.h"

#include <stdexcept>
#include <string>

namespace tw::testing {

TLoopbackServer::TLoopbackServer(const char* name, TServeProc serve, std::function<void()> wake, int port)
    : fServe(std::move(serve)), fWake(std::move(wake)) {
  if (!fListener.Create() || !fListener.EnableReuseAddress() || !fListener.Bind("127.0.0.1", port) ||
      !fListener.Listen())
    throw std::runtime_error(std::string(name) + " cannot listen: " + fListener.LastErrorText());
  fPort = fListener.LocalPort();
  // Started last, as the loop uses the listener and the other members at once.
  fAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() { Stop(); }

size_t TLoopbackServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fAccepted;
}

size_t TLoopbackServer::OpenConnectionCount() const {
  std::lock_guard<std::mutex> lock(fLock);
  size_t open = 0;
  for (const auto& c : fConnections)
    if (!c->Done) ++open;
  return open;
}

void TLoopbackServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    // A second call returns here, so the destructor after an explicit Stop does nothing.
    if (fStopping.exchange(true)) return;
  }
  if (fWake) fWake();
  if (fAcceptThread.joinable()) fAcceptThread.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(fLock);
    for (auto& c : fConnections) c->Socket.Shutdown();
    connections.swap(fConnections);
  }
  if (fWake) fWake();
  // Joined without the lock: a serve function that asks for ConnectionCount needs it to finish.
  for (auto& c : connections)
    if (c->Thread.joinable()) c->Thread.join();
  fListener.Close();
}

void TLoopbackServer::AcceptLoop() {
  auto stop = [this] { return fStopping.load(); };
  while (!fStopping) {
    // Finished connections are joined and closed here, so that a long test
    // does not collect open sockets.
    std::vector<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard<std::mutex> lock(fLock);
      for (auto it = fConnections.begin(); it != fConnections.end();) {
        if ((*it)->Done) {
          finished.push_back(std::move(*it));
          it = fConnections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c->Thread.join();
    if (fListener.WaitReadableSliced(200, stop, 50) != SocketWait::Ready) continue;
    int handle = fListener.Accept();
    if (handle < 0) continue;
    auto c = std::make_unique<Connection>();
    c->Socket.Adopt(handle);
    Connection* raw = c.get();
    std::lock_guard<std::mutex> lock(fLock);
    // Stop sets the flag under this same lock, so a connection is either listed before Stop
    // collects them or dropped here.
    if (fStopping) break;  // the socket closes with c
    ++fAccepted;
    fConnections.push_back(std::move(c));
    raw->Thread = std::thread([this, raw] {
      fServe(raw->Socket);
      // The socket is closed when the accept loop (or Stop) reaps the
      // connection; shutting it down here ends the client's reads now.
      raw->Socket.Shutdown();
      raw->Done = true;
    });
  }
}

}  // namespace tw::testing
