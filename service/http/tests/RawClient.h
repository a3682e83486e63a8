#pragma once
// A plain TCP client for driving the servers byte by byte in tests.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net/Socket.h"

namespace tw::testing {

// The value of a header line of a reply (name compared exactly); empty when absent.
inline std::string ReplyHeader(const std::string& reply, const std::string& name) {
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

class RawClient {
 public:
  bool Connect(int port) { return fSocket.Connect("127.0.0.1", port, 5000); }
  bool Send(const std::string& bytes) { return fSocket.SendAll(bytes.data(), bytes.size()); }
  void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Everything until the server closes (or timeoutMs passes without data).
  std::string ReadAll(uint32_t timeoutMs = 5000) {
    std::string out;
    char buf[65536];
    while (fSocket.WaitReadable(timeoutMs) == SocketWait::Ready) {
      long n = fSocket.Recv(buf, sizeof buf);
      if (n <= 0) {
        fClosed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the text holds marker (or the connection ends).
  std::string ReadUntil(const std::string& marker, uint32_t timeoutMs = 5000) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos && fSocket.WaitReadable(timeoutMs) == SocketWait::Ready) {
      if (fSocket.Recv(&c, 1) != 1) {
        fClosed = true;
        break;
      }
      out += c;
    }
    return out;
  }
  // One reply: the header block, then as many body bytes as its content length says.
  std::string ReadReply(uint32_t timeoutMs = 5000) {
    std::string head = ReadUntil("\r\n\r\n", timeoutMs);
    std::string lower;
    for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    size_t at = lower.find("\r\ncontent-length: ");
    if (at == std::string::npos) return head;
    size_t length = std::stoul(head.substr(at + 18));
    std::string body;
    char buf[65536];
    while (body.size() < length && fSocket.WaitReadable(timeoutMs) == SocketWait::Ready) {
      long n = fSocket.Recv(buf, std::min(sizeof buf, length - body.size()));
      if (n <= 0) {
        fClosed = true;
        break;
      }
      body.append(buf, static_cast<size_t>(n));
    }
    return head + body;
  }
  bool Closed() const { return fClosed; }
  void Close() { fSocket.Close(); }
  TcpSocket& Socket() { return fSocket; }

 private:
  TcpSocket fSocket;
  bool fClosed = false;
};

}  // namespace tw::testing
