#include "service/http/TcpServer.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/Files.h"
#include "platform/thread/WorkerThread.h"

namespace tw {

namespace {
constexpr uint32_t kPlainThreadTimeOutMs = 10000;
// The waits for the peer of a lingering socket.
constexpr int kLingerPollMs = 5;
// The receive buffer: its size, and the room kept beyond it.
constexpr uint32_t kRxBufferSize = 32768;
constexpr uint32_t kRxBufferSpare = 16;
// The slices of a join's wait for a run's end; the join waits as long as the run takes.
constexpr uint32_t kRunEndSliceMs = 1000;
}  // namespace

// ---------------------------------------------------------------------------
// Connection thread

TTCPServerClientThread::TTCPServerClientThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut)
    : fServerInfo(aServerData),
      fReadDataTimeOut(aDataTimeOut),
      fWriteDataTimeOut(aDataTimeOut),
      fWorker(std::make_unique<TWorkerThread>()),
      fRunEnded(std::make_unique<TEvent>()) {
  fSocket.Adopt(aClientSocket);
  if (fSocket.IsOpen()) fSocket.SetBlocking(true);
}

TTCPServerClientThread::~TTCPServerClientThread() { WaitFor(); }

void TTCPServerClientThread::Start() {
  if (fRunStarted.exchange(true)) return;
  fWorker->Start([this] { Execute(); });
}

void TTCPServerClientThread::RunHere() {
  if (fRunStarted.exchange(true)) return;
  Execute();
}

void TTCPServerClientThread::Terminate() { fWorker->Terminate(); }

bool TTCPServerClientThread::IsTerminated() const { return fWorker->Terminated(); }

bool TTCPServerClientThread::Finished() const { return fRunEnded->IsSet(); }

void TTCPServerClientThread::WaitFor() {
  if (!fRunStarted.load()) return;
  fWorker->Join();  // at once for a run on a pool worker, which has no thread of its own
  while (!fRunEnded->WaitFor(kRunEndSliceMs)) {
  }
}

void TTCPServerClientThread::Execute() {
  ServeConnection();
  Release();
  fRunEnded->Set();
  // Last step: the listener may free this connection as soon as it is unlisted.
  if (fTcpServerThread) fTcpServerThread->ThreadDone(this);
}

void TTCPServerClientThread::ServeConnection() {
  try {
    fLastError.clear();
    fRxBuffer.assign(kRxBufferSize + kRxBufferSpare, 0);
    MaxBufferSize = kRxBufferSize;
    fRxBufferCount = 0;
    fReadFullBlocks = true;
    try {
      ResetState();
      ProcessConnection();
    } catch (...) {
      // The descendant's work failed: the connection ends here, as it would
      // on a broken line, and FinishConnection still runs. What the work had
      // to tell went to the peer already or ends with the connection.
    }
    FinishConnection();
  } catch (...) {
    // No receive buffer, or the descendant's finish failed: the connection
    // is over either way, and Release closes it.
  }
}

void TTCPServerClientThread::Release() {
  try {
    fRxBuffer.clear();
    fRxBuffer.shrink_to_fit();
    fRxBufferCount = 0;
    if (IsActive()) LingerBeforeClose();
    fSocket.Close();
  } catch (...) {
    // Only the linger's bookkeeping (an allocation) can fail here: the
    // socket then closes when the connection is freed, and there is nobody
    // left to tell.
  }
}

void TTCPServerClientThread::LingerBeforeClose() {
  // Lingering as SO_LINGER would, up to the read time-out, but a stop
  // request ends it within a slice. The reply is complete: the peer gets
  // its end at once. Input left unread is dropped, so that closing does not
  // reset the connection and lose the reply, and the close waits until the
  // peer has taken every byte or has closed its side.
  ::shutdown(fSocket.Handle(), SHUT_WR);
  char sink[4096];
  size_t dropped = 0;
  auto drop = [&] {
    while (dropped < (1u << 20) && fSocket.BytesWaiting() > 0) {
      long n = fSocket.Recv(sink, sizeof sink);
      if (n <= 0) return false;
      dropped += static_cast<size_t>(n);
    }
    return true;
  };
  if (!drop()) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fReadDataTimeOut);
  while (fSocket.BytesUnsent() > 0 && !IsTerminated() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fSocket.Handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, kLingerPollMs) > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      if (!drop()) return;
    }
  }
}

namespace {
constexpr long kSocketFailed = -1;
constexpr long kWouldBlock = -2;
constexpr int kNoFileHandle = -1;

// One receive or send that does not wait: the count, 0 when the peer
// closed (receive), kWouldBlock, or kSocketFailed.
long RecvNow(int handle, void* buffer, size_t n) {
  for (;;) {
    ssize_t rc = ::recv(handle, buffer, n, MSG_DONTWAIT);
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

long SendNow(int handle, const void* buffer, size_t n, bool more) {
  for (;;) {
    ssize_t rc = ::send(handle, buffer, n, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}
}  // namespace

long TTCPServerClientThread::SocketRead(void* Buffer, uint32_t Count) {
  if (Count == 0 || !IsActive()) return 0;
  try {
    fSocket.ResetLastError();
    // Bytes that have arrived are taken at once; otherwise wait for them.
    long n = RecvNow(fSocket.Handle(), Buffer, Count);
    if (n == kWouldBlock) {
      SocketWait w = fReadDataTimeOut == 0 ? fSocket.WaitReadable(0)
                                           : fSocket.WaitReadableSliced(
                                                 fReadDataTimeOut, [this] { return IsTerminated(); }, fWaitSliceMs);
      if (w != SocketWait::Ready) {
        fSocket.Close();
        fLastError = kErrReadTimedOut;
        return 0;
      }
      n = fSocket.Recv(Buffer, Count);
    }
    if (n <= 0) {
      fSocket.Close();
      fLastError = kErrReadFailed;
      return 0;
    }
    return n;
  } catch (...) {
    fSocket.Close();
    fLastError = kErrReadException;
    return 0;
  }
}

long TTCPServerClientThread::SocketWrite(const void* Buffer, uint32_t Count, bool More) {
  if (Count == 0 || !IsActive()) return 0;
  const char* p = static_cast<const char*>(Buffer);
  long sent = 0;
  try {
    fSocket.ResetLastError();
    // Sends never block: a full socket is waited for under the time-out,
    // so a peer that stops reading cannot hold the thread past it.
    while (static_cast<uint32_t>(sent) < Count) {
      long n = SendNow(fSocket.Handle(), p + sent, Count - sent, More);
      if (n == kWouldBlock) {
        SocketWait w = fWriteDataTimeOut == 0 ? fSocket.WaitWritable(0)
                                              : fSocket.WaitWritableSliced(
                                                    fWriteDataTimeOut, [this] { return IsTerminated(); }, fWaitSliceMs);
        if (w == SocketWait::Ready) continue;
        n = kSocketFailed;
      }
      if (n <= 0) {
        fSocket.Close();
        fLastError = kErrWriteFailed;
        break;
      }
      sent += n;
    }
  } catch (...) {
    fSocket.Close();
    fLastError = kErrWriteFailed;
  }
  return sent;
}

bool TTCPServerClientThread::StreamReadLn(std::string& Data, uint32_t MaxLineSize, std::string_view Eol) {
  Data.clear();
  fLastLineTooLong = false;
  if (Eol.empty()) Eol = "\r\n";
  bool complete = false;
  while (!complete && IsActive()) {
    if (fRxBufferCount == 0) {
      long n = SocketRead(fRxBuffer.data(), MaxBufferSize);
      fRxBufferCount = n > 0 ? static_cast<uint32_t>(n) : 0;
      if (fRxBufferCount == 0) break;
    }
    // Search from where a marker split between two receives may begin.
    size_t from = Data.size() >= Eol.size() ? Data.size() - Eol.size() + 1 : 0;
    Data.append(reinterpret_cast<const char*>(fRxBuffer.data()), fRxBufferCount);
    size_t at = Data.find(Eol, from);
    if (at == std::string::npos) {
      fRxBufferCount = 0;
    } else {
      size_t rest = Data.size() - (at + Eol.size());
      std::memmove(fRxBuffer.data(), Data.data() + at + Eol.size(), rest);
      fRxBufferCount = static_cast<uint32_t>(rest);
      Data.resize(at);
      complete = true;
    }
    if (MaxLineSize != 0 && Data.size() > MaxLineSize) {
      fLastLineTooLong = true;
      return false;
    }
  }
  if (!complete) Data.clear();
  return complete;
}

bool TTCPServerClientThread::StreamWriteStr(std::string_view Data, bool More) {
  if (!IsActive()) return false;
  if (Data.empty()) return true;
  size_t done = 0;
  while (done < Data.size()) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(Data.size() - done, 1u << 30));
    long n = SocketWrite(Data.data() + done, chunk, More);
    if (n != static_cast<long>(chunk)) return false;
    done += chunk;
  }
  return true;
}

bool TTCPServerClientThread::StreamWriteLn(std::string_view Data, std::string_view Eol) {
  return StreamWriteStr(Data) && StreamWriteStr(Eol);
}

bool TTCPServerClientThread::StreamCanRead() {
  if (fRxBufferCount > 0) return true;
  if (!IsActive()) return false;
  return fSocket.WaitReadable(1) == SocketWait::Ready;
}

uint32_t TTCPServerClientThread::StreamReadBlock(void* DataBuffer, uint32_t BytesToRead) {
  uint8_t* dst = static_cast<uint8_t*>(DataBuffer);
  uint32_t done = 0;
  while (IsActive() && done < BytesToRead) {
    if (fRxBufferCount == 0) {
      long n = SocketRead(fRxBuffer.data(), MaxBufferSize);
      if (n <= 0) break;
      fRxBufferCount = static_cast<uint32_t>(n);
    }
    uint32_t take = std::min(fRxBufferCount, BytesToRead - done);
    std::memcpy(dst + done, fRxBuffer.data(), take);
    done += take;
    fRxBufferCount -= take;
    if (fRxBufferCount > 0) std::memmove(fRxBuffer.data(), fRxBuffer.data() + take, fRxBufferCount);
    if (!fReadFullBlocks) break;
  }
  return done;
}

uint32_t TTCPServerClientThread::StreamWriteBlock(const void* DataBuffer, uint32_t BytesToWrite) {
  const uint8_t* src = static_cast<const uint8_t*>(DataBuffer);
  uint32_t done = 0;
  while (IsActive() && done < BytesToWrite) {
    long n = SocketWrite(src + done, BytesToWrite - done);
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int64_t TTCPServerClientThread::SocketSendFile(int Handle, int64_t Offset, int64_t Count) {
  if (Count <= 0 || !IsActive()) return 0;
  fSocket.ResetLastError();
  // The socket does not block during the transfer, so that the waits
  // between sends keep the write time-out and see a stop request.
  if (!fSocket.SetBlocking(false)) return kFileNotSendable;
  off_t offset = static_cast<off_t>(Offset);
  int64_t sent = 0;
  bool failed = false;
  while (sent < Count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(Count - sent, 1 << 30));
    ssize_t n = ::sendfile(fSocket.Handle(), Handle, &offset, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) break;  // the file ends early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      SocketWait w = fWriteDataTimeOut == 0 ? fSocket.WaitWritable(0)
                                            : fSocket.WaitWritableSliced(
                                                  fWriteDataTimeOut, [this] { return IsTerminated(); }, fWaitSliceMs);
      if (w == SocketWait::Ready) continue;
      failed = true;
      break;
    }
    if (sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      fSocket.SetBlocking(true);
      return kFileNotSendable;  // not a file that sendfile takes: the caller copies it
    }
    failed = true;
    break;
  }
  if (failed) {
    fSocket.Close();
    fLastError = kErrWriteFailed;
  } else {
    fSocket.SetBlocking(true);
  }
  return sent;
}

bool TTCPServerClientThread::StreamSendStream(TDataStream& Stream, int64_t BytesToSend, uint16_t TransferBlockSize) {
  if (BytesToSend <= 0) return BytesToSend == 0;
  if (!IsActive()) return false;
  uint32_t blockSize = TransferBlockSize == 0 ? 32768 : TransferBlockSize;
  int64_t sent = 0;
  try {
    std::vector<uint8_t> block;
    bool fileRuns = true;
    while (sent < BytesToSend && IsActive()) {
      int handle = kNoFileHandle;
      int64_t offset = 0, count = 0;
      if (fileRuns && Stream.NextFileRun(handle, offset, count)) {
        const int64_t want = std::min(count, BytesToSend - sent);
        const int64_t n = SocketSendFile(handle, offset, want);
        if (n != kFileNotSendable) {
          Stream.SkipSent(n);
          sent += n;
          if (n < want) break;
          continue;
        }
        fileRuns = false;  // copied from here on
      }
      if (block.empty()) block.resize(blockSize + 16);
      int64_t want = std::min<int64_t>(BytesToSend - sent, blockSize);
      int64_t got = Stream.Read(block.data(), want);
      if (got <= 0) break;
      long n = SocketWrite(block.data(), static_cast<uint32_t>(got));
      if (n > 0) sent += n;
      if (n < got) break;
    }
  } catch (...) {
    sent = 0;  // reported: the stream failed, so the transfer did (false)
  }
  return sent == BytesToSend;
}

bool TTCPServerClientThread::StreamSendStream(std::unique_ptr<TDataStream> Stream, int64_t BytesToSend,
                                              uint16_t TransferBlockSize) {
  if (!Stream) return false;
  return StreamSendStream(*Stream, BytesToSend, TransferBlockSize);
}

bool TTCPServerClientThread::StreamCopyTo(TDataStream& Stream, int64_t BytesToWrite, uint16_t TransferBlockSize) {
  if (BytesToWrite <= 0 || !IsActive()) return BytesToWrite == 0;
  uint32_t blockSize = TransferBlockSize == 0 ? 32768 : TransferBlockSize;
  int64_t copied = 0;
  try {
    std::vector<uint8_t> block(blockSize);
    while (copied < BytesToWrite) {
      uint32_t want = static_cast<uint32_t>(std::min<int64_t>(BytesToWrite - copied, blockSize));
      if (StreamReadBlock(block.data(), want) != want) break;
      if (Stream.Write(block.data(), want) != want) break;
      copied += want;
    }
  } catch (...) {
    copied = 0;  // reported: the stream failed, so the copy did (false)
  }
  return copied == BytesToWrite;
}

std::string TTCPServerClientThread::RemoveLnToken(std::string_view Token, std::string_view DataLn) {
  if (!Token.empty() && DataLn.substr(0, Token.size()) == Token) return std::string(DataLn.substr(Token.size()));
  return std::string(DataLn);
}

bool TTCPServerClientThread::ReadToken(std::string_view Token, std::string& DataLn) {
  std::string line;
  if (!StreamReadLn(line, 0, "\r\n") || line.empty()) return false;
  bool starts = !Token.empty() && line.compare(0, Token.size(), Token) == 0;
  DataLn = RemoveLnToken(Token, line);
  return starts;
}

std::string TTCPServerClientThread::GetPeerAddress() const { return IsActive() ? fSocket.PeerAddress() : std::string(); }

// ---------------------------------------------------------------------------
// Listener

namespace {
// The listener's pass: it reaps ended connections and workers this often.
// Its waits, and the end's wait for the connections, run in real time on
// events, as the connections' own waits on their sockets do, also while a
// test has put in a clock of its own.
constexpr uint32_t kListenerPassMs = 100;
// The end of the listener looks whether its connections ended at least this often.
constexpr uint32_t kReapPollMs = 10;
// The wait after an accept that failed for another reason than a signal
// or a connection the peer gave up.
constexpr uint32_t kAcceptRetryMs = 10;
}  // namespace

TTCPServerDaemon::TTCPServerDaemon(int aPort)
    : fTcpPort(aPort),
      fListener(std::make_unique<TWorkerThread>()),
      fStopEvent(std::make_unique<TEvent>()),
      fConnectionEnded(std::make_unique<TEvent>(false)) {
  if (ListenSocket.Create()) ListenSocket.EnableReuseAddress();
}

TTCPServerDaemon::~TTCPServerDaemon() {
  Stop();
  WaitFor();
}

std::string TTCPServerDaemon::LastError() const {
  std::lock_guard<std::mutex> g(fStateLock);
  return fLastError;
}

bool TTCPServerDaemon::Start(std::string* error) {
  auto fail = [&](const std::string& text) {
    {
      std::lock_guard<std::mutex> g(fStateLock);
      fLastError = text;
    }
    if (error) *error = text;
    return false;
  };
  if (fActive.load()) return true;
  if (fListener->Started()) return fail("The server was stopped and cannot be started again.");
  if (fTcpPort < 0 || fTcpPort > 65535)
    return fail("The port " + std::to_string(fTcpPort) + " is not a valid TCP port (1 to 65535).");
  if (!ListenSocket.IsOpen() && !(ListenSocket.Create() && ListenSocket.EnableReuseAddress()))
    return fail("Unable to create the listening socket: " + ListenSocket.LastErrorText() + ".");
  ListenSocket.SetLinger(false, 0);
  if (!ListenSocket.Bind(fBindAddress, fTcpPort))
    return fail("Unable to listen on port " + std::to_string(fTcpPort) + ": " + ListenSocket.LastErrorText() + ".");
  if (!ListenSocket.Listen()) {
    std::string text = "Unable to listen on port " + std::to_string(fTcpPort) + ": " + ListenSocket.LastErrorText() + ".";
    ListenSocket.Close();
    return fail(text);
  }
  fBoundPort.store(ListenSocket.LocalPort());
  {
    std::lock_guard<std::mutex> g(fStateLock);
    fLastError.clear();
  }
  fActive.store(true);
  // The shutdown notice is the listener's done handler: it runs once all
  // connections and workers have ended.
  fListener->Start([this] { Execute(); }, [this] {
    if (fServerShutdownProc) fServerShutdownProc(*this);
  });
  return true;
}

void TTCPServerDaemon::Stop() {
  fListener->Terminate();
  fActive.store(false);
  fStopEvent->Set();
}

void TTCPServerDaemon::SetActive(bool value) {
  if (value == fActive.load()) return;
  if (value) Start(nullptr);
  else Stop();
}

void TTCPServerDaemon::WaitFor() { fListener->Join(); }

bool TTCPServerDaemon::Finished() const { return fListener->Finished(); }

size_t TTCPServerDaemon::ThreadCount() const {
  std::lock_guard<std::mutex> g(fListLock);
  return fThreadList.size();
}

void TTCPServerDaemon::ThreadDone(TTCPServerClientThread* thread) {
  std::lock_guard<std::mutex> g(fListLock);
  auto it = std::find_if(fThreadList.begin(), fThreadList.end(), [&](const auto& p) { return p.get() == thread; });
  if (it != fThreadList.end()) {
    fFinishedList.push_back(std::move(*it));
    fThreadList.erase(it);
  }
  fConnectionEnded->Set();
}

void TTCPServerDaemon::Reap() {
  std::vector<std::shared_ptr<TTCPServerClientThread>> done;
  {
    std::lock_guard<std::mutex> g(fListLock);
    done.swap(fFinishedList);
  }
  for (auto& t : done) t->WaitFor();
}

bool TTCPServerDaemon::NoConnections() const {
  std::lock_guard<std::mutex> g(fListLock);
  return fThreadList.empty() && fFinishedList.empty();
}

void TTCPServerDaemon::EndConnections() {
  {
    std::lock_guard<std::mutex> g(fListLock);
    for (auto& t : fThreadList) t->Terminate();
  }
  for (Reap(); !NoConnections(); Reap()) fConnectionEnded->WaitFor(kReapPollMs);
}

size_t TTCPServerDaemon::WorkerCount() const {
  std::lock_guard<std::mutex> g(fWorkerLock);
  return static_cast<size_t>(std::count_if(fWorkers.begin(), fWorkers.end(),
                                           [](const std::unique_ptr<TWorkerThread>& w) { return !w->Finished(); }));
}

size_t TTCPServerDaemon::IdleWorkerCount() const {
  std::lock_guard<std::mutex> g(fWorkerLock);
  return fIdleWorkers;
}

void TTCPServerDaemon::AddWorker() {
  // Under fWorkerLock. Room is made first: once the worker runs, keeping it
  // cannot fail.
  fWorkers.reserve(fWorkers.size() + 1);
  auto worker = std::make_unique<TWorkerThread>();
  TWorkerThread& self = *worker;
  self.Start([this, &self] { WorkerLoop(self); });
  fWorkers.push_back(std::move(worker));
}

void TTCPServerDaemon::Serve(int handle) {
  std::shared_ptr<TTCPServerClientThread> thread;
  try {
    {
      TcpSocket probe(handle);
      probe.SetNoDelay(true);
      probe.Release();
    }
    if (fTCPServerRequestThreadProc) fTCPServerRequestThreadProc(*this, handle, thread);
    if (!thread) thread = std::make_shared<TTCPServerClientThread>(nullptr, handle, kPlainThreadTimeOutMs);
    thread->SetTcpServerThread(this);
    {
      // Listed before it runs, so that ending the listener never misses it.
      std::lock_guard<std::mutex> g(fListLock);
      fThreadList.push_back(thread);
    }
  } catch (...) {
    // The connection cannot be served (its thread could not be made or
    // listed): it is closed, which the peer sees. The handle belongs to the
    // thread once one was made for it.
    if (!thread) TcpSocket drop(handle);
    return;
  }
  if (fListener->Terminated()) thread->Terminate();
  thread->RunHere();
  // Unlisted by its run's end; this worker drops it.
  std::shared_ptr<TTCPServerClientThread> done;
  {
    std::lock_guard<std::mutex> g(fListLock);
    auto it = std::find(fFinishedList.begin(), fFinishedList.end(), thread);
    if (it != fFinishedList.end()) {
      done = std::move(*it);
      fFinishedList.erase(it);
    }
  }
}

void TTCPServerDaemon::WorkerLoop(TWorkerThread& self) {
  try {
    AcceptAndServe(self);
  } catch (...) {
    // Nothing in a worker's loop raises but an allocation; the worker ends
    // and the listener joins it, and the other workers take the connections.
  }
}

void TTCPServerDaemon::AcceptAndServe(TWorkerThread& self) {
  const int listen = ListenSocket.Handle();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(fWorkerLock);
      if (self.Terminated()) return;
      ++fIdleWorkers;
    }
    // The kernel wakes one of the workers waiting here for each connection.
    int handle = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    {
      std::lock_guard<std::mutex> g(fWorkerLock);
      if (!Accepted(self, handle)) return;
    }
    if (handle < 0) {
      if (error != EINTR && error != ECONNABORTED) self.Sleep(kAcceptRetryMs);
      continue;
    }
    Serve(handle);
    std::lock_guard<std::mutex> g(fWorkerLock);
    if (fIdleWorkers >= kMaxIdleWorkers) return;
  }
}

bool TTCPServerDaemon::Accepted(TWorkerThread& self, int handle) {
  --fIdleWorkers;
  if (self.Terminated()) {
    if (handle >= 0) TcpSocket drop(handle);
    return false;
  }
  // One worker always waits for the next connection: a transfer may last
  // for hours.
  if (handle >= 0 && fIdleWorkers == 0) {
    try {
      AddWorker();
    } catch (...) {
      // No thread to be had now: this connection is served all the same,
      // and the next accept that leaves no worker waiting tries again.
    }
  }
  return true;
}

void TTCPServerDaemon::JoinEndedWorkers() {
  // A finished worker's thread takes no lock on its way out, so it is
  // joined (freed) with the lock held.
  std::lock_guard<std::mutex> g(fWorkerLock);
  std::erase_if(fWorkers, [](const std::unique_ptr<TWorkerThread>& w) { return w->Finished(); });
}

void TTCPServerDaemon::StopWorkers() {
  std::lock_guard<std::mutex> g(fWorkerLock);
  for (const std::unique_ptr<TWorkerThread>& w : fWorkers) w->Terminate();
}

void TTCPServerDaemon::EndWorkers() {
  std::vector<std::unique_ptr<TWorkerThread>> all;
  {
    std::lock_guard<std::mutex> g(fWorkerLock);
    all.swap(fWorkers);
  }
  // Wakes every worker waiting for a connection.
  ::shutdown(ListenSocket.Handle(), SHUT_RDWR);
  for (const std::unique_ptr<TWorkerThread>& w : all) w->Join();
}

void TTCPServerDaemon::Execute() {
  // The workers accept the connections and run them; this thread starts
  // the first worker, joins the workers that end, and ends the listener.
  try {
    std::lock_guard<std::mutex> g(fWorkerLock);
    AddWorker();
  } catch (...) {
    // No thread to be had: no connection is taken, and clients see the port
    // refuse or time out, until the listener is stopped.
  }
  try {
    while (!fListener->Terminated()) {
      Reap();
      JoinEndedWorkers();
      fStopEvent->WaitFor(kListenerPassMs);
    }
  } catch (...) {
    // Only an allocation fails here: the listener ends as on a stop, so that
    // no connection or worker is left running.
  }
  // No new connection from here on; the running ones are asked to end and
  // waited for, then the workers.
  StopWorkers();
  ::shutdown(ListenSocket.Handle(), SHUT_RDWR);
  EndConnections();
  EndWorkers();
  ListenSocket.Close();
}

}  // namespace tw
