#pragma once
// An HTTP server for tests: each connection is a thread whose request
// handling is a test's function; every parsed request is written to a log.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/http/WebServerClientThread.h"

namespace tw::testing {

class TestWebThread : public TWebSvrThread {
 public:
  using Handler = std::function<void(TestWebThread&, int kind, bool& handled)>;
  TestWebThread(int fd, Handler handler) : TWebSvrThread(nullptr, fd, 5000), fHandler(std::move(handler)) {}
  ~TestWebThread() override { WaitFor(); }
  using TWebSvrThread::MakeDigestNonce;

 protected:
  void ProcessRequest(int kind, bool& handled) override { fHandler(*this, kind, handled); }

 private:
  Handler fHandler;
};

struct WebServer {
  // configure runs on every new connection thread before it starts.
  explicit WebServer(TestWebThread::Handler handler, std::function<void(TestWebThread&)> configure = nullptr)
      : daemon(0) {
    daemon.SetBindAddress("127.0.0.1");
    daemon.SetOnServerRequestThread([handler, configure](TTCPServerDaemon&, int fd, auto& thread) {
      auto t = std::make_shared<TestWebThread>(fd, handler);
      if (configure) configure(*t);
      thread = t;
    });
    daemon.Start();
  }
  int Port() const { return daemon.BoundPort(); }
  TTCPServerDaemon daemon;
};

// A log shared between the server's threads and the test.
struct RequestLog {
  std::mutex lock;
  std::vector<std::string> entries;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    entries.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(entries);
    return out;
  }
};

}  // namespace tw::testing
