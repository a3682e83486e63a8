#pragma once
// The far end of a client connection in tests: a listener on 127.0.0.1 (a
// free port) that accepts one connection at a time and sends, receives or
// closes on the test's word; Serve runs a script on its own thread instead.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "client/net/SocketStream.h"
#include "platform/net/Socket.h"

namespace tw::testing {

// The profile's name in test traces.
inline const char* ProfileName(TSocketProfile p) {
  return p == TSocketProfile::Desktop ? "desktop" : p == TSocketProfile::SetupTool ? "setup tool" : "classic";
}

class LoopbackPeer {
 public:
  explicit LoopbackPeer(int backlog = TcpSocket::SOMAXCONN_DEFAULT) {
    fListener.Create();
    fListener.EnableReuseAddress();
    fListener.Bind("127.0.0.1", 0);
    fListener.Listen(backlog);
    fPort = fListener.LocalPort();
  }
  ~LoopbackPeer() {
    if (fThread.joinable()) fThread.join();
  }

  int Port() const { return fPort; }
  std::string PortText() const { return std::to_string(fPort); }
  TcpSocket& Connection() { return fConnection; }

  // Takes the next waiting connection (the one before is closed).
  bool Accept(uint32_t ms = 5000) {
    fConnection.Close();
    if (fListener.WaitReadable(ms) != SocketWait::Ready) return false;
    fConnection.Adopt(fListener.Accept());
    return fConnection.IsOpen();
  }
  bool Send(std::string_view bytes) { return fConnection.SendAll(bytes.data(), bytes.size()); }
  // What arrives until the client closes or nothing comes for ms.
  std::string ReceiveAll(uint32_t ms = 5000) {
    std::string out;
    char buf[16384];
    while (fConnection.WaitReadable(ms) == SocketWait::Ready) {
      long n = fConnection.Recv(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // What arrives up to and including the first occurrence of marker.
  std::string ReceiveUntil(std::string_view marker, uint32_t ms = 5000) {
    std::string out;
    char c;
    while (out.size() < marker.size() || out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
      if (fConnection.WaitReadable(ms) != SocketWait::Ready || fConnection.Recv(&c, 1) != 1) break;
      out += c;
    }
    return out;
  }
  void Close() { fConnection.Close(); }

  // Accepts a connection and runs script on it on a thread of its own,
  // joined by the destructor or Join.
  void Serve(std::function<void(LoopbackPeer&)> script) {
    fThread = std::thread([this, script = std::move(script)] {
      if (Accept(10000)) script(*this);
    });
  }
  void Join() {
    if (fThread.joinable()) fThread.join();
  }

 private:
  TcpSocket fListener;
  TcpSocket fConnection;
  int fPort = 0;
  std::thread fThread;
};

}  // namespace tw::testing
