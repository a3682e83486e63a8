#include "service/http/TcpServer.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/Files.h"

namespace tw {

namespace {
constexpr uint32_t kPlainThreadTimeOutMs = 10000;
}

// ---------------------------------------------------------------------------
// Connection thread

TTCPServerClientThread::TTCPServerClientThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut)
    : fServerInfo(aServerData), fReadDataTimeOut(aDataTimeOut), fWriteDataTimeOut(aDataTimeOut) {
  fSocket.Adopt(aClientSocket);
  if (fSocket.IsOpen()) fSocket.SetBlocking(true);
}

TTCPServerClientThread::~TTCPServerClientThread() { WaitFor(); }

void TTCPServerClientThread::Start() {
  {
    std::lock_guard<std::mutex> r(fRunLock);
    if (fRunStarted) return;
    fRunStarted = true;
  }
  std::lock_guard<std::mutex> g(fJoinLock);
  fThread = std::thread([this] { Execute(); });
}

void TTCPServerClientThread::RunHere() {
  {
    std::lock_guard<std::mutex> r(fRunLock);
    if (fRunStarted) return;
    fRunStarted = true;
  }
  Execute();
}

void TTCPServerClientThread::WaitFor() {
  {
    std::lock_guard<std::mutex> g(fJoinLock);
    if (fThread.joinable()) fThread.join();
  }
  std::unique_lock<std::mutex> r(fRunLock);
  fRunEnded.wait(r, [this] { return !fRunStarted || fFinished.load(); });
}

void TTCPServerClientThread::Execute() {
  try {
    fLastError.clear();
    fRxBuffer.assign(32768 + 16, 0);
    MaxBufferSize = 32768;
    fRxBufferCount = 0;
    fReadFullBlocks = true;
    try {
      ResetState();
      ProcessConnection();
    } catch (...) {
    }
    FinishConnection();
  } catch (...) {
  }
  try {
    fRxBuffer.clear();
    fRxBuffer.shrink_to_fit();
    fRxBufferCount = 0;
    if (IsActive()) LingerBeforeClose();
    fSocket.Close();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> r(fRunLock);
    fFinished.store(true);
  }
  fRunEnded.notify_all();
  // Last step: the listener may free this connection as soon as it is unlisted.
  if (fTcpServerThread) fTcpServerThread->ThreadDone(this);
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
    if (::poll(&p, 1, 5) > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      if (!drop()) return;
    }
  }
}

namespace {
constexpr long kWouldBlock = -2;

// One receive or send that does not wait: the count, 0 when the peer
// closed (receive), kWouldBlock, or -1 on an error.
long RecvNow(int handle, void* buffer, size_t n) {
  for (;;) {
    ssize_t rc = ::recv(handle, buffer, n, MSG_DONTWAIT);
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  }
}

long SendNow(int handle, const void* buffer, size_t n, bool more) {
  for (;;) {
    ssize_t rc = ::send(handle, buffer, n, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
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
        n = -1;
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
  if (!fSocket.SetBlocking(false)) return -1;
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
      return -1;  // not a file that sendfile takes: the caller copies it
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
      int handle = -1;
      int64_t offset = 0, count = 0;
      if (fileRuns && Stream.NextFileRun(handle, offset, count)) {
        const int64_t want = std::min(count, BytesToSend - sent);
        const int64_t n = SocketSendFile(handle, offset, want);
        if (n >= 0) {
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
    sent = 0;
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
    copied = 0;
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

TTCPServerDaemon::TTCPServerDaemon(int aPort) : fTcpPort(aPort) {
  if (ListenSocket.Create()) ListenSocket.EnableReuseAddress();
  fWakeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TTCPServerDaemon::~TTCPServerDaemon() {
  Stop();
  WaitFor();
  if (fWakeHandle >= 0) ::close(fWakeHandle);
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
  if (fStarted.load()) return fail("The server was stopped and cannot be started again.");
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
  fStarted.store(true);
  fActive.store(true);
  std::lock_guard<std::mutex> g(fJoinLock);
  fThread = std::thread([this] { Execute(); });
  return true;
}

void TTCPServerDaemon::Stop() {
  fTerminated.store(true);
  fActive.store(false);
  if (fWakeHandle >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fWakeHandle, &one, sizeof one);
  }
}

void TTCPServerDaemon::SetActive(bool value) {
  if (value == fActive.load()) return;
  if (value) Start(nullptr);
  else Stop();
}

void TTCPServerDaemon::WaitFor() {
  std::lock_guard<std::mutex> g(fJoinLock);
  if (fThread.joinable()) fThread.join();
}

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
}

void TTCPServerDaemon::Reap() {
  std::vector<std::shared_ptr<TTCPServerClientThread>> done;
  {
    std::lock_guard<std::mutex> g(fListLock);
    done.swap(fFinishedList);
  }
  for (auto& t : done) t->WaitFor();
}

void TTCPServerDaemon::EndConnections() {
  {
    std::lock_guard<std::mutex> g(fListLock);
    for (auto& t : fThreadList) t->Terminate();
  }
  for (;;) {
    Reap();
    {
      std::lock_guard<std::mutex> g(fListLock);
      if (fThreadList.empty() && fFinishedList.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t TTCPServerDaemon::WorkerCount() const {
  std::lock_guard<std::mutex> g(fWorkerLock);
  return fWorkers.size() - fEndedWorkers.size();
}

size_t TTCPServerDaemon::IdleWorkerCount() const {
  std::lock_guard<std::mutex> g(fWorkerLock);
  return fIdleWorkers;
}

void TTCPServerDaemon::AddWorker() {
  // Under fWorkerLock.
  fWorkers.emplace_back([this] { WorkerLoop(); });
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
    // The handle belongs to the thread once one was made for it.
    if (!thread) TcpSocket drop(handle);
    return;
  }
  if (fTerminated.load()) thread->Terminate();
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

void TTCPServerDaemon::WorkerLoop() {
  try {
    AcceptAndServe();
  } catch (...) {
    // Nothing in a worker's loop raises but an allocation; the worker ends
    // and the listener joins it.
    std::lock_guard<std::mutex> g(fWorkerLock);
    if (!fWorkersEnd) fEndedWorkers.push_back(std::this_thread::get_id());
  }
}

void TTCPServerDaemon::AcceptAndServe() {
  const int listen = ListenSocket.Handle();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(fWorkerLock);
      if (fWorkersEnd) return;
      ++fIdleWorkers;
    }
    // The kernel wakes one of the workers waiting here for each connection.
    int handle = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    {
      std::lock_guard<std::mutex> g(fWorkerLock);
      --fIdleWorkers;
      if (fWorkersEnd) {
        if (handle >= 0) TcpSocket drop(handle);
        return;
      }
      // One worker always waits for the next connection: a transfer may
      // last for hours.
      if (handle >= 0 && fIdleWorkers == 0) {
        try {
          AddWorker();
        } catch (...) {
        }
      }
    }
    if (handle < 0) {
      if (error != EINTR && error != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Serve(handle);
    std::lock_guard<std::mutex> g(fWorkerLock);
    if (fIdleWorkers >= kMaxIdleWorkers && !fWorkersEnd) {
      fEndedWorkers.push_back(std::this_thread::get_id());
      return;
    }
  }
}

void TTCPServerDaemon::JoinEndedWorkers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> g(fWorkerLock);
    for (std::thread::id id : fEndedWorkers) {
      auto it = std::find_if(fWorkers.begin(), fWorkers.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == fWorkers.end()) continue;
      ended.push_back(std::move(*it));
      fWorkers.erase(it);
    }
    fEndedWorkers.clear();
  }
  for (std::thread& t : ended) t.join();
}

void TTCPServerDaemon::EndWorkers() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> g(fWorkerLock);
    fWorkersEnd = true;
    fEndedWorkers.clear();
    all.swap(fWorkers);
  }
  // Wakes every worker waiting for a connection.
  ::shutdown(ListenSocket.Handle(), SHUT_RDWR);
  for (std::thread& t : all) t.join();
}

void TTCPServerDaemon::Execute() {
  // The workers accept the connections and run them; this thread starts
  // the first worker, joins the workers that end, and ends the listener.
  try {
    std::lock_guard<std::mutex> g(fWorkerLock);
    AddWorker();
  } catch (...) {
  }
  try {
    while (!fTerminated.load()) {
      Reap();
      JoinEndedWorkers();
      pollfd wake{fWakeHandle, POLLIN, 0};
      if (fWakeHandle >= 0) ::poll(&wake, 1, 100);
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
  }
  // No new connection from here on; the running ones are asked to end and
  // waited for, then the workers.
  {
    std::lock_guard<std::mutex> g(fWorkerLock);
    fWorkersEnd = true;
  }
  ::shutdown(ListenSocket.Handle(), SHUT_RDWR);
  EndConnections();
  EndWorkers();
  ListenSocket.Close();
  fFinished.store(true);
  try {
    if (fServerShutdownProc) fServerShutdownProc(*this);
  } catch (...) {
  }
}

}  // namespace tw
