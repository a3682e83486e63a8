#pragma once
// A small threaded TCP server: one listening thread accepts connections on a
// port and gives each one a connection thread of its own. The connection
// thread offers buffered line and block reads, block and stream writes, all
// bounded by time-outs, and a three-step life (reset, connection work,
// finish) that descendants fill in.
//
// Ownership: the listener owns its connection threads and joins them; the
// owner of the listener joins the listener (WaitFor or its destructor).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/Socket.h"
#include "core/DataStream.h"

namespace tw {

class TEvent;
class TTCPServerDaemon;
class TWorkerThread;

// Read and write failure texts.
inline constexpr const char* kErrReadTimedOut = "Error timed out reading data from host!";
inline constexpr const char* kErrReadFailed = "Error reading data from host!";
inline constexpr const char* kErrReadException = "Timed out reading from host!";
inline constexpr const char* kErrWriteFailed = "Timed out writing host!";

class TTCPServerClientThread {
 public:
  // Adopts the accepted socket handle; both time-outs are aDataTimeOut (ms).
  TTCPServerClientThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut);
  // Joins the thread when it was started and not yet joined. Owners of a
  // descendant must call WaitFor before the descendant is destroyed.
  virtual ~TTCPServerClientThread();
  TTCPServerClientThread(const TTCPServerClientThread&) = delete;
  TTCPServerClientThread& operator=(const TTCPServerClientThread&) = delete;

  // Thread control. A listener runs its connections on its pool of worker
  // threads instead (see TTCPServerDaemon); Start gives the connection a
  // thread of its own.
  void Start();
  void Terminate();
  bool IsTerminated() const;
  // Waits until the run has ended (returns at once when it was never
  // started): a join under the name descendants and tests know, not a
  // bounded wait.
  void WaitFor();
  // Runs the connection on the calling thread (a worker of the listener's
  // pool); nothing when it was started already.
  void RunHere();
  bool Finished() const;

  bool IsActive() const { return !IsTerminated() && fSocket.IsOpen(); }

  const std::string& LastError() const { return fLastError; }
  void* ServerInfo() const { return fServerInfo; }
  uint32_t ReadDataTimeOut() const { return fReadDataTimeOut; }
  void SetReadDataTimeOut(uint32_t ms) { fReadDataTimeOut = ms; }
  uint32_t WriteDataTimeOut() const { return fWriteDataTimeOut; }
  void SetWriteDataTimeOut(uint32_t ms) { fWriteDataTimeOut = ms; }
  bool ReadFullBlocks() const { return fReadFullBlocks; }
  void SetReadFullBlocks(bool v) { fReadFullBlocks = v; }
  TTCPServerDaemon* TcpServerThread() const { return fTcpServerThread; }
  void SetTcpServerThread(TTCPServerDaemon* d) { fTcpServerThread = d; }
  // Length of the slices in which waits look for a stop request (ms).
  void SetWaitSliceMs(uint32_t ms) { fWaitSliceMs = ms == 0 ? 100 : ms; }

  // The operations below run on the connection thread itself.

  // Reads one line without its end marker. MaxLineSize 0 means no limit.
  // False when the connection ends first or the line is longer than the limit
  // (LastLineTooLong tells the two apart).
  bool StreamReadLn(std::string& Data, uint32_t MaxLineSize, std::string_view Eol = "\r\n");
  bool LastLineTooLong() const { return fLastLineTooLong; }
  // More: further bytes follow at once (a body after its headers), so the
  // socket may hold these back to send them together.
  bool StreamWriteStr(std::string_view Data, bool More = false);
  bool StreamWriteLn(std::string_view Data, std::string_view Eol = "\r\n");
  bool StreamCanRead();
  uint32_t StreamReadBlock(void* DataBuffer, uint32_t BytesToRead);
  uint32_t StreamWriteBlock(const void* DataBuffer, uint32_t BytesToWrite);
  // Sends BytesToSend bytes read from the stream's current position in blocks
  // of TransferBlockSize; true when all were sent. Bytes that the stream has
  // in files (see TDataStream::NextFileRun) go from the file to the socket
  // with sendfile, under the same write time-out.
  bool StreamSendStream(TDataStream& Stream, int64_t BytesToSend, uint16_t TransferBlockSize);
  // The same, taking over the stream, which is freed on every path.
  bool StreamSendStream(std::unique_ptr<TDataStream> Stream, int64_t BytesToSend, uint16_t TransferBlockSize);
  // Receives BytesToWrite bytes and writes them to the stream.
  bool StreamCopyTo(TDataStream& Stream, int64_t BytesToWrite, uint16_t TransferBlockSize);
  static std::string RemoveLnToken(std::string_view Token, std::string_view DataLn);
  bool ReadToken(std::string_view Token, std::string& DataLn);
  std::string GetPeerAddress() const;

 protected:
  long SocketRead(void* Buffer, uint32_t Count);
  long SocketWrite(const void* Buffer, uint32_t Count, bool More = false);
  // What SocketSendFile answers for a file it cannot send.
  static constexpr int64_t kFileNotSendable = -1;
  // Sends Count bytes of the open file Handle from Offset, waiting for the
  // socket as SocketWrite does; the bytes sent, or kFileNotSendable (and
  // nothing sent) when the file cannot be sent this way.
  int64_t SocketSendFile(int Handle, int64_t Offset, int64_t Count);
  virtual void ResetState() {}
  virtual void ProcessConnection() {}
  virtual void FinishConnection() {}

  TcpSocket& ClientSocket() { return fSocket; }

 private:
  // The run: the connection's three steps, then Release, then the listener is told.
  void Execute();
  void ServeConnection();
  void Release();
  void LingerBeforeClose();

  std::string fLastError;
  void* fServerInfo;
  uint32_t fReadDataTimeOut;
  uint32_t fWriteDataTimeOut;
  TTCPServerDaemon* fTcpServerThread = nullptr;
  std::vector<uint8_t> fRxBuffer;
  uint32_t fRxBufferCount = 0;
  uint32_t MaxBufferSize = 32768;
  bool fReadFullBlocks = true;
  bool fLastLineTooLong = false;
  uint32_t fWaitSliceMs = 100;
  TcpSocket fSocket;

  // The thread Start gives the connection; its stop request serves a run on
  // a pool worker as well.
  const std::unique_ptr<TWorkerThread> fWorker;
  std::atomic<bool> fRunStarted{false};  // by Start or RunHere, once
  const std::unique_ptr<TEvent> fRunEnded;
};

class TTCPServerDaemon {
 public:
  // Creates a connection thread for an accepted socket; leaving
  // aClientTcpThread empty makes the listener create a plain connection thread.
  using TTCPServerRequestThreadProc = std::function<void(
      TTCPServerDaemon& Sender, int aTcpSocket, std::shared_ptr<TTCPServerClientThread>& aClientTcpThread)>;
  using TServerShutdownProc = std::function<void(TTCPServerDaemon& Sender)>;

  explicit TTCPServerDaemon(int aPort);
  // Asks the listener to end and waits for it and all its connections.
  ~TTCPServerDaemon();
  TTCPServerDaemon(const TTCPServerDaemon&) = delete;
  TTCPServerDaemon& operator=(const TTCPServerDaemon&) = delete;

  int Port() const { return fTcpPort; }
  void SetPort(int port) { fTcpPort = port; }
  // The IPv4 address to listen on; "0.0.0.0" (every interface) by default.
  const std::string& BindAddress() const { return fBindAddress; }
  void SetBindAddress(const std::string& a) { fBindAddress = a; }
  void SetOnServerRequestThread(TTCPServerRequestThreadProc p) { fTCPServerRequestThreadProc = std::move(p); }
  void SetOnServerShutdown(TServerShutdownProc p) { fServerShutdownProc = std::move(p); }

  // Binds and listens on the calling thread, then starts the listener. Fails
  // with the reason (port out of range, in use, no permission, already
  // stopped) and then starts nothing.
  bool Start(std::string* error = nullptr);
  // Asks the listener to end and returns at once.
  void Stop();
  // Active: writing true is Start (its failure is left in LastError), false is Stop.
  bool Active() const { return fActive.load(); }
  void SetActive(bool value);
  // Waits until the listener has ended, which is after all its connections
  // ended: a join under the name its callers know, not a bounded wait.
  void WaitFor();
  bool Finished() const;

  // The port actually bound (the chosen one for port 0); 0 before Start.
  int BoundPort() const { return fBoundPort.load(); }
  std::string LastError() const;
  // Connection threads that are alive.
  size_t ThreadCount() const;

  // Called by a connection thread when its run is over.
  void ThreadDone(TTCPServerClientThread* thread);

  // Worker threads of the pool that runs the connections: alive, and idle.
  size_t WorkerCount() const;
  size_t IdleWorkerCount() const;
  // Idle workers kept for later connections; more end when their run is over.
  static constexpr size_t kMaxIdleWorkers = 32;

 private:
  void Execute();
  void Reap();
  bool NoConnections() const;
  void EndConnections();
  // The workers: each waits for a connection, makes its connection thread
  // and runs it (Serve), then waits again.
  void AddWorker();
  void WorkerLoop(TWorkerThread& self);
  void AcceptAndServe(TWorkerThread& self);
  // After an accept, under fWorkerLock: false when the worker is to end.
  bool Accepted(TWorkerThread& self, int handle);
  void Serve(int handle);
  void JoinEndedWorkers();
  // Asks every worker to end: no new connection from then on.
  void StopWorkers();
  void EndWorkers();

  int fTcpPort;
  std::string fBindAddress = "0.0.0.0";
  TcpSocket ListenSocket;
  TTCPServerRequestThreadProc fTCPServerRequestThreadProc;
  TServerShutdownProc fServerShutdownProc;

  mutable std::mutex fListLock;
  std::vector<std::shared_ptr<TTCPServerClientThread>> fThreadList;
  std::vector<std::shared_ptr<TTCPServerClientThread>> fFinishedList;

  mutable std::mutex fStateLock;
  std::string fLastError;
  std::atomic<bool> fActive{false};
  std::atomic<int> fBoundPort{0};
  const std::unique_ptr<TWorkerThread> fListener;
  const std::unique_ptr<TEvent> fStopEvent;        // set by Stop: ends the listener's pass wait at once
  const std::unique_ptr<TEvent> fConnectionEnded;  // set as each connection ends

  // The worker pool. Workers that end (beyond the idle ones kept) are joined
  // by the listener; the rest when it ends.
  mutable std::mutex fWorkerLock;
  std::vector<std::unique_ptr<TWorkerThread>> fWorkers;
  size_t fIdleWorkers = 0;
};

}  // namespace tw
