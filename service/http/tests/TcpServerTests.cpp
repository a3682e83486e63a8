/*
 * Tests the TCP listener and its connection threads by letting scripts run on the server side
 * while RawClient plays the peer. ScriptServer gives each accepted connection a ScriptThread,
 * whose work is the test's lambda; the lambda uses the thread's line and stream calls and passes
 * its findings back through a promise or atomics. The client's sends, pauses and closes steer when
 * those calls return. Later tests cover failed starts, stopping with idle connections, the worker
 * pool and several clients at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <sys/socket.h>

#include "core/testing/TempDir.h"
#include "service/http/TcpServer.h"
#include "service/http/tests/RawClient.h"
#include "core/testing/Wait.h"

using namespace tw;
using tw::testing::RawClient;

using tw::testing::WaitUntil;

namespace {

// A connection thread that runs a test's script as its connection work.
class ScriptThread : public TTCPServerClientThread {
 public:
  using Script = std::function<void(ScriptThread&)>;
  ScriptThread(int fd, uint32_t timeOut, Script script)
      : TTCPServerClientThread(nullptr, fd, timeOut), fScript(std::move(script)) {}
  // Waits here and not just in the base class: fScript is destroyed right after this body, and the
  // thread may still be running it.
  ~ScriptThread() override { WaitFor(); }
  // Makes the protected client socket reachable, so that a script can set options on it.
  int SocketHandle() { return ClientSocket().Handle(); }

 protected:
  // The connection's work is over when the script returns, and the client then sees the close.
  void ProcessConnection() override { fScript(*this); }

 private:
  Script fScript;
};

// A listener on a free loopback port whose connections run one script.
struct ScriptServer {
  // The script and time-out are copied into the hook, because connections arrive after the
  // constructor has returned; each thread receives its own copy of the script.
  explicit ScriptServer(ScriptThread::Script script, uint32_t timeOut = 5000) : daemon(0) {
    // The address and the hook are set before Start, since a connection can arrive as soon as the
    // port is open.
    daemon.SetBindAddress("127.0.0.1");
    daemon.SetOnServerRequestThread([script, timeOut](TTCPServerDaemon&, int fd, auto& thread) {
      thread = std::make_shared<ScriptThread>(fd, timeOut, script);
    });
    std::string error;
    // A constructor cannot use ASSERT, which returns from its function, so a failed start is noted
    // and the test runs on.
    EXPECT_TRUE(daemon.Start(&error)) << error;
  }
  int Port() const { return daemon.BoundPort(); }
  TTCPServerDaemon daemon;
};

// Reads lines until a read fails and reports each one; the line is echoed
// back at once so the client can see it was delivered without further data.
struct LineLog {
  std::vector<std::string> lines;
  // Tells the two ends of a read loop apart: a line over the limit sets this and leaves lastError
  // empty, while a closed connection gives kErrReadFailed.
  bool tooLong = false;
  std::string lastError;
};

// Builds the echoes exactly as the script writes them: the lines a and b become "[a]\r\n[b]\r\n".
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]\r\n";
  return s;
}

}  // namespace

TEST(TcpServerTest, LineReadsAcrossReceives) {
  struct Row {
    const char* name;
    // Sent one by one with a pause between them, so that a line end can be split over two
    // receives.
    std::vector<std::string> chunks;
    // Zero sets no limit. The line end does not count: ten digits plus CR and LF pass a limit of
    // 10.
    uint32_t maxLine;
    std::vector<std::string> lines;
    bool tooLong;
    const char* lastError;
  } rows[] = {
      {"CR and LF in two receives", {"GET / HTTP/1.1\r", "\nHost: x\r\n"}, 0, {"GET / HTTP/1.1", "Host: x"}, false,
       kErrReadFailed},
      {"two lines in one receive", {"a\r\nb\r\n"}, 0, {"a", "b"}, false, kErrReadFailed},
      {"LF alone never ends a line", {"abc\ndef\n"}, 0, {}, false, kErrReadFailed},
      {"line beyond the limit", {"12345678901234567890\r\n"}, 10, {}, true, ""},
      {"line at the limit", {"1234567890\r\n"}, 10, {"1234567890"}, false, kErrReadFailed},
      {"empty lines", {"\r\n\r\nx\r\n"}, 0, {"", "", "x"}, false, kErrReadFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A script is stored as a std::function, which must be copyable, and a promise is not; the
    // shared pointer lets the copies refer to the same one.
    auto result = std::make_shared<std::promise<LineLog>>();
    uint32_t maxLine = r.maxLine;
    ScriptServer server([result, maxLine](ScriptThread& t) {
      LineLog log;
      std::string line;
      // Ends when the client closes or a line is too long. Text without CR and LF is not handed
      // out as a line even when the connection ends.
      while (t.StreamReadLn(line, maxLine)) {
        log.lines.push_back(line);
        t.StreamWriteLn("[" + line + "]");
      }
      log.tooLong = t.LastLineTooLong();
      log.lastError = t.LastError();
      // A promise takes one value, so the script may run for just one connection per server.
      result->set_value(log);
    });
    RawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    for (const auto& chunk : r.chunks) {
      c.Send(chunk);
      c.Pause(30);
    }
    // Wait for every expected echo before closing our side.
    std::string echoes = r.lines.empty() ? "" : c.ReadUntil(Join(r.lines), 3000);
    EXPECT_EQ(echoes, Join(r.lines));
    // The script is waiting for another line at this point; the close makes that read fail and
    // lets it deliver its log.
    c.Close();
    LineLog log = result->get_future().get();
    EXPECT_EQ(log.lines, r.lines);
    EXPECT_EQ(log.tooLong, r.tooLong);
    EXPECT_EQ(log.lastError, r.lastError);
  }
}

TEST(TcpServerTest, SilentPeerTimesOutAndThePlainThreadClosesAtOnce) {
  auto result = std::make_shared<std::promise<std::string>>();
  ScriptServer server(
      [result](ScriptThread& t) {
        std::string line;
        bool ok = t.StreamReadLn(line, 0);
        // Reports the state from inside the script, so "closed" shows that the timed-out read
        // itself ended the connection, before the thread finished.
        result->set_value((ok ? "line " : "no line ") + t.LastError() + (t.IsActive() ? " active" : " closed"));
      },
      200);
  RawClient c;
  ASSERT_TRUE(c.Connect(server.Port()));
  EXPECT_EQ(result->get_future().get(), std::string("no line ") + kErrReadTimedOut + " closed");
  c.ReadAll(2000);
  EXPECT_TRUE(c.Closed());

  // Without a factory hook the listener's own thread does no work and closes.
  TTCPServerDaemon plain(0);
  plain.SetBindAddress("127.0.0.1");
  ASSERT_TRUE(plain.Start());
  RawClient p;
  ASSERT_TRUE(p.Connect(plain.BoundPort()));
  // An empty text would also result from 5 seconds of silence; it is the check of Closed that
  // proves the server hung up.
  EXPECT_EQ(p.ReadAll(5000), "");
  EXPECT_TRUE(p.Closed());
}

namespace {
// A stream that tells when it is freed.
class WatchedStream : public TMemoryDataStream {
 public:
  // The flag belongs to the caller and must outlive the stream, since the destructor writes to it.
  WatchedStream(std::string bytes, std::atomic<bool>* freed) : TMemoryDataStream(std::move(bytes)), fFreed(freed) {}
  ~WatchedStream() override { *fFreed = true; }

 private:
  std::atomic<bool>* fFreed;
};
}  // namespace

TEST(TcpServerTest, StreamSendsAndCopies) {
  // Declared before the server, so it is destroyed after the threads that refer to it.
  std::atomic<bool> freedEmpty{false};
  auto result = std::make_shared<std::promise<std::string>>();
  ScriptServer server([&freedEmpty, result](ScriptThread& t) {
    std::string r;
    // Receive a 100000-byte body in blocks, then send it back.
    TMemoryDataStream body;
    // 100000 bytes in blocks of 4096 are 24 full blocks and one of 1696, so the last block has to
    // be cut to the count.
    r += t.StreamCopyTo(body, 100000, 4096) ? "copied " : "not copied ";
    // Sending starts at the stream's current position, which is at the end after the copy.
    body.SetPosition(0);
    r += t.StreamSendStream(body, 100000, 3000) ? "sent " : "not sent ";
    // A stream shorter than the count: what it has goes out, the result is false.
    TMemoryDataStream shortStream("0123456789");
    // Ten bytes in blocks of 4 go out as 4, 4 and 2; then the stream is empty with 10 of the 20
    // still due. The connection must stay usable for the steps that follow.
    r += t.StreamSendStream(shortStream, 20, 4) ? "short sent " : "short failed ";
    // Nothing to send succeeds and still frees a stream handed over.
    r += t.StreamSendStream(std::make_unique<WatchedStream>("x", &freedEmpty), 0, 100) ? "empty sent" : "empty failed";
    // Asking for more than the peer sends before closing fails.
    TMemoryDataStream rest;
    // The client sends 10 of the 50 bytes and closes, so the copy has to end with false instead of
    // waiting on.
    r += t.StreamCopyTo(rest, 50, 16) ? " rest copied" : " rest short";
    result->set_value(r);
  });
  std::string payload;
  // The letters repeat every 26 bytes, which divides neither block size, so a block that is lost
  // or doubled moves the pattern and fails the comparison.
  for (int i = 0; i < 100000; ++i) payload += static_cast<char>('a' + i % 26);
  RawClient c;
  ASSERT_TRUE(c.Connect(server.Port()));
  c.Send(payload);
  // The server reads the whole body before it sends any of it back, so sending everything first
  // cannot block both sides. Waiting for the digits makes sure that the short send is over before
  // the last bytes go out.
  std::string back = c.ReadUntil(payload + "0123456789");
  c.Send("only ten b");
  c.Socket().Close();
  EXPECT_EQ(result->get_future().get(), "copied sent short failed empty sent rest short");
  EXPECT_EQ(back, payload + "0123456789");
  EXPECT_TRUE(freedEmpty);
}

namespace {
// A file of n bytes, each telling its place.
std::string PatternFile(tw::testing::TempDir& dir, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  tw::testing::WriteFile(dir.File("body.bin"), bytes);
  return dir.File("body.bin");
}
}  // namespace

TEST(TcpServerTest, FileBytesGoStraightFromTheFile) {
  tw::testing::TempDir dir("tw-sendfile");
  const std::string file = PatternFile(dir, 300000);
  auto result = std::make_shared<std::promise<std::string>>();
  ScriptServer server([&file, result](ScriptThread& t) {
    std::string r;
    TFileDataStream f(file, TFileDataStream::fmOpenRead);
    // Sending must begin here and leave the position behind the last byte sent: 1000 + 200000 =
    // 201000.
    f.SetPosition(1000);
    r += t.StreamSendStream(f, 200000, 3000) ? "sent " : "not sent ";
    r += std::to_string(f.GetPosition());
    // More than the file holds: what it has goes out, the result is false.
    TFileDataStream g(file, TFileDataStream::fmOpenRead);
    // 10000 bytes remain of the 300000, half of what the next call asks for.
    g.SetPosition(290000);
    r += t.StreamSendStream(g, 20000, 3000) ? " short sent" : " short failed";
    result->set_value(r);
  });
  RawClient c;
  ASSERT_TRUE(c.Connect(server.Port()));
  // Read before the result is fetched: the two sends total 210000 bytes, and a client that only
  // waited could leave the script stuck on full socket buffers.
  const std::string got = c.ReadAll(5000);
  EXPECT_EQ(result->get_future().get(), "sent 201000 short failed");
  const std::string bytes = tw::testing::ReadFile(file);
  // Compared as a plain condition, so a failure prints the size instead of two texts of 210000
  // bytes.
  EXPECT_TRUE(got == bytes.substr(1000, 200000) + bytes.substr(290000)) << got.size() << " bytes";
}

TEST(TcpServerTest, ATransferEndsOnTheWriteTimeOutOrAStop) {
  tw::testing::TempDir dir("tw-sendfile");
  // 16 MiB is far more than the reduced send buffer takes, so a send to a client that never reads
  // has to block.
  const std::string file = PatternFile(dir, 16 << 20);
  struct Row {
    const char* name;
    // With 300 ms the write time-out ends the transfer; with 60000 ms only the stop can do so
    // within the 20 seconds allowed.
    uint32_t timeOut;
    bool stop;
    bool fromFile;  // else copied from memory
  } rows[] = {{"a peer that stops reading", 300, false, true},
              {"a stop request", 60000, true, true},
              {"a peer that stops reading a copied body", 300, false, false},
              {"a stop request during a copied body", 60000, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sending = std::make_shared<std::promise<void>>();
    auto result = std::make_shared<std::promise<std::string>>();
    auto server = std::make_unique<ScriptServer>(
        [&file, &row, sending, result](ScriptThread& t) {
          int small = 65536;
          ::setsockopt(t.SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
          std::unique_ptr<TDataStream> body;
          if (row.fromFile) body = std::make_unique<TFileDataStream>(file, TFileDataStream::fmOpenRead);
          else body = std::make_unique<TMemoryDataStream>(tw::testing::ReadFile(file));
          // Signalled when the body is ready, so opening or loading it is not included in the
          // measured time.
          sending->set_value();
          bool sent = t.StreamSendStream(*body, body->GetSize(), 32768);
          result->set_value(std::string(sent ? "sent" : "not sent") + " " + t.LastError());
        },
        row.timeOut);
    RawClient c;  // never reads
    ASSERT_TRUE(c.Connect(server->Port()));
    sending->get_future().get();
    auto t0 = std::chrono::steady_clock::now();
    if (row.stop) {
      // Lets the buffers fill up first, so the stop meets a send that is already waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server->daemon.SetActive(false);
      server->daemon.WaitFor();
    }
    auto outcome = result->get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The time-out and the stop give the same error; unlike reading, writing is not expected to
    // name the time-out separately.
    EXPECT_EQ(outcome.get(), std::string("not sent ") + kErrWriteFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    // Ends the server while the client is still connected; at the end of the block the client,
    // declared later, would be closed first.
    server.reset();
  }
}

TEST(TcpServerTest, Tokens) {
  // The token is removed only from the start of a line; a line that does not begin with it comes
  // back unchanged, as it does for an empty token.
  EXPECT_EQ(TTCPServerClientThread::RemoveLnToken("USER ", "USER bob"), "bob");
  EXPECT_EQ(TTCPServerClientThread::RemoveLnToken("USER ", "PASS x"), "PASS x");
  EXPECT_EQ(TTCPServerClientThread::RemoveLnToken("", "USER bob"), "USER bob");

  auto result = std::make_shared<std::promise<std::string>>();
  ScriptServer server([result](ScriptThread& t) {
    std::string r, data;
    // On a mismatch the line is consumed and returned whole in data, so a caller can try it
    // against other tokens. The next read gets the following line.
    bool a = t.ReadToken("USER ", data);
    r += (a ? "true:" : "false:") + data + ";";
    bool b = t.ReadToken("USER ", data);
    r += (b ? "true:" : "false:") + data + ";";
    // A marker value: the empty line must give false and leave data as it was, which an emptied
    // string would not show.
    data = "kept";
    bool c = t.ReadToken("USER ", data);  // an empty line
    r += (c ? "true:" : "false:") + data;
    result->set_value(r);
  });
  RawClient c;
  ASSERT_TRUE(c.Connect(server.Port()));
  c.Send("PASS x\r\nUSER bob\r\n\r\n");
  EXPECT_EQ(result->get_future().get(), "false:PASS x;true:bob;false:kept");
}

TEST(TcpServerTest, StartFailsWithTheReason) {
  TTCPServerDaemon first(0);
  first.SetBindAddress("127.0.0.1");
  ASSERT_TRUE(first.Start());

  TTCPServerDaemon second(first.BoundPort());
  second.SetBindAddress("127.0.0.1");
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_FALSE(second.Active());
  // The reason stays available from the object and equals the text handed out by Start.
  EXPECT_EQ(second.LastError(), error);

  // Port 0 is missing from this list because the listener takes it as a request for a free port.
  for (int port : {-1, 65536, 70000}) {
    TTCPServerDaemon bad(port);
    EXPECT_FALSE(bad.Start(&error)) << port;
    EXPECT_NE(error.find("not a valid TCP port"), std::string::npos) << error;
  }

  // A stopped listener cannot be started again.
  first.Stop();
  first.WaitFor();
  EXPECT_FALSE(first.Start(&error));
}

TEST(TcpServerConcurrencyTest, StopWithIdleConnectionsEndsEveryThreadFirst) {
  constexpr int kClients = 6;
  std::atomic<int> ended{0};
  TTCPServerDaemon daemon(0);
  daemon.SetBindAddress("127.0.0.1");
  daemon.SetOnServerRequestThread([&ended](TTCPServerDaemon&, int fd, auto& thread) {
    // Idle connections that would wait two minutes for a line.
    thread = std::make_shared<ScriptThread>(fd, 120000, [&ended](ScriptThread& t) {
      std::string line;
      while (t.StreamReadLn(line, 0)) {
      }
      // Reached when a read fails, so the counter shows how many connection scripts have run to
      // their end.
      ended++;
    });
  });
  // Neither -1 nor 99 is an expected result, so the test also fails if the shutdown hook is not
  // called.
  std::atomic<int> endedAtShutdown{-1};
  std::atomic<size_t> listedAtShutdown{99};
  // Takes its values at the moment of the call: by then the six scripts must have ended and the
  // list of threads must be empty.
  daemon.SetOnServerShutdown([&](TTCPServerDaemon& d) {
    endedAtShutdown = ended.load();
    listedAtShutdown = d.ThreadCount();
  });
  ASSERT_TRUE(daemon.Start());

  std::vector<RawClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(daemon.BoundPort()));
  // A connect can succeed before the listener has accepted the connection, so the test waits until
  // the six threads are listed. Otherwise the stop might find fewer of them to end.
  ASSERT_TRUE(WaitUntil([&] { return daemon.ThreadCount() >= kClients; }));
  ASSERT_EQ(daemon.ThreadCount(), static_cast<size_t>(kClients));

  auto t0 = std::chrono::steady_clock::now();
  // Clears the active state at once; WaitFor is what waits for the listener and its connections.
  daemon.SetActive(false);
  EXPECT_FALSE(daemon.Active());
  daemon.WaitFor();
  // Far sooner than the connections' read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(endedAtShutdown.load(), kClients);
  EXPECT_EQ(listedAtShutdown.load(), 0u);
  for (auto& c : clients) {
    c.ReadAll(2000);
    EXPECT_TRUE(c.Closed());
  }
}

TEST(TcpServerConcurrencyTest, EveryConnectionGetsAWorkerAndIdleOnesAreKeptUpToTheLimit) {
  ScriptServer server([](ScriptThread& t) {
    std::string line;
    while (t.StreamReadLn(line, 0)) t.StreamWriteLn("echo " + line);
  });
  // More connections than idle workers are kept, all open at once.
  const size_t kClients = TTCPServerDaemon::kMaxIdleWorkers + 8;
  std::vector<RawClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(server.Port()));
  for (size_t i = 0; i < kClients; ++i) {
    clients[i].Send("hello " + std::to_string(i) + "\r\n");
    EXPECT_EQ(clients[i].ReadUntil("\r\n", 10000), "echo hello " + std::to_string(i) + "\r\n");
  }
  // No waiting is needed: each client has had its echo, so its thread is already listed.
  // ThreadCount follows open connections, whereas WorkerCount includes workers without one.
  EXPECT_EQ(server.daemon.ThreadCount(), kClients);
  EXPECT_GT(server.daemon.WorkerCount(), kClients);  // and one waits for the next
  for (auto& c : clients) c.Socket().Close();
  EXPECT_TRUE(WaitUntil([&] { return server.daemon.ThreadCount() == 0; }, 10000));
  // The limit applies to idle workers, and one more is allowed for the worker that waits for the
  // next connection.
  EXPECT_TRUE(WaitUntil([&] { return server.daemon.WorkerCount() <= TTCPServerDaemon::kMaxIdleWorkers + 1; }, 10000))
      << server.daemon.WorkerCount();
  // The pool goes on serving.
  RawClient again;
  ASSERT_TRUE(again.Connect(server.Port()));
  again.Send("more\r\n");
  EXPECT_EQ(again.ReadUntil("\r\n", 10000), "echo more\r\n");
}

TEST(TcpServerConcurrencyTest, ServesSeveralClientsAtOnce) {
  ScriptServer server([](ScriptThread& t) {
    std::string line;
    while (t.StreamReadLn(line, 0)) t.StreamWriteLn("echo " + line);
  });
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element without a lock. A client
  // that cannot connect leaves its element empty and fails the final check.
  std::vector<std::string> got(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      RawClient c;
      if (!c.Connect(server.Port())) return;
      std::string expect;
      // The 20 lines go out without waiting for replies, so the server may receive several at once
      // and must echo them one by one in order.
      for (int k = 0; k < 20; ++k) {
        c.Send("c" + std::to_string(i) + "-" + std::to_string(k) + "\r\n");
        expect += "echo c" + std::to_string(i) + "-" + std::to_string(k) + "\r\n";
      }
      got[i] = c.ReadUntil(expect) == expect ? "ok" : "bad";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[i], "ok") << i;
}
