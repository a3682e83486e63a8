#pragma once
// One TCP client connection as a stream, for every client program.
//
// TTcpSocketStream owns the socket: address and port (host names and service
// names are resolved), connect, optional TLS, time-outs, abort, and raw reads
// and writes. TClientSocketStream adds a receive buffer, line reads and
// writes for line protocols, and buffered copies between the connection and
// another stream with begin and progress events. The HTTP client
// (TClientHttpStream) derives from TClientSocketStream.
//
// Profiles: the stream behaves as one of three builds, chosen at construction:
// - Desktop (the desktop player): time-outs 5 s send and receive, 30 s
//   connect; TLS available; a wait that runs out of tries is no error.
// - SetupTool (the launcher): as Desktop, plus SetErrorOnreadTimeOut and
//   SetErrorOnWriteTimeOut (both on by default: a time-out is an error, which
//   disconnects with DisconnectOnError), a receive of 0 bytes closes the
//   socket, and CanRead polls for data (50 ms by default).
// - Classic (the classic player and the monitor): 30 s time-outs, no TLS
//   (UseSSL stays false), texts pass as their bytes, the address is resolved
//   once until the address or port changes, Abort only sets the abort flag
//   (blocked waits see it within a slice), a send refused for lack of buffer
//   space is tried again.
//
// Texts: Desktop and SetupTool put one byte per UTF-16 code unit of a text on
// the wire (its low byte) and read each byte back as the character of that
// code; Classic sends and returns the text's bytes as they are.
//
// Waits: a receive waits up to max(RxTimeOut, 1) tries of TryMs (1000 ms)
// for data, a send as many tries for room (from TxTimeOut), a connect up to
// ConnectTimeOut tries; each try looks at the abort flag every SliceMs
// (100 ms). A time-out of 0 or less makes one check without waiting.
//
// Deadline: besides the time-out of each wait, a caller may limit the time
// of a whole exchange (SetDeadline): once it has passed, every wait ends at
// once, the connection is closed and TimedOut() holds, however slowly or
// steadily bytes were coming. Only a host-name look-up cannot be cut short.
//
// Threads: one thread drives a stream. Another thread may call Abort (and
// nothing else): it sets the abort flag and, but in the Classic profile,
// shuts the socket down, so that a blocked read or write returns at once and
// a pending connect or handshake within a slice. Only the driving thread
// closes the socket (on Disconnect, the next Connect, an error with
// DisconnectOnError, or destruction).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/DataStream.h"
#include "platform/net/Socket.h"
#include "platform/net/Tls.h"

namespace tw {

enum class TSocketProfile { Desktop, SetupTool, Classic };

class TTcpSocketStream : public TDataStream {
 public:
  explicit TTcpSocketStream(TSocketProfile profile = TSocketProfile::Desktop);
  ~TTcpSocketStream() override;
  TTcpSocketStream(const TTcpSocketStream&) = delete;
  TTcpSocketStream& operator=(const TTcpSocketStream&) = delete;

  // Raw receive: up to count bytes (all of them with FullBlockRead), fewer
  // when the wait runs out or the connection ends; 0 when not connected or
  // aborted.
  int64_t Read(void* buffer, int64_t count) override;
  // Raw send: the bytes sent, 0 after a send error.
  int64_t Write(const void* buffer, int64_t count) override;
  // The connection has no position: always 0.
  int64_t Seek(int64_t offset, Origin origin) override;

  TSocketProfile Profile() const { return fProfile; }

  // The server; the writers clear Resolved only when the value changes. A
  // change while connected takes effect at the next connect.
  const std::string& HostAddress() const { return fServerAddress; }
  void SetHostAddress(const std::string& value);
  const std::string& HostPort() const { return fServerPort; }
  void SetHostPort(const std::string& value);

  // Writing true connects when not connected (a failed connect leaves it
  // false, raising nothing); writing false disconnects.
  bool Connected() const { return fConnectionIsActive.load(); }
  virtual void SetConnected(bool value);

  bool FullBlockRead() const { return fFullBlockReads; }
  void SetFullBlockRead(bool v) { fFullBlockReads = v; }
  // Seconds.
  int TxTimeOut() const { return fTxTimeOut; }
  void SetTxTimeOut(int v) { fTxTimeOut = v; }
  int RxTimeOut() const { return fRxTimeOut; }
  void SetRxTimeOut(int v) { fRxTimeOut = v; }
  int ConnectTimeOut() const { return fConnectTimeOut; }
  void SetConnectTimeOut(int v) { fConnectTimeOut = v; }
  bool DisconnectOnError() const { return fDisconnectOnError; }
  void SetDisconnectOnError(bool v) { fDisconnectOnError = v; }

  // TLS (not in the Classic profile). CACertFile empty: the system's trust
  // store. VerifyCert: refuse a certificate whose chain or name fails.
  const std::string& CACertFile() const { return fSSLCACertFile; }
  void SetCACertFile(const std::string& v) { fSSLCACertFile = v; }
  bool UseSSL() const { return fSSLRequired; }
  void SetUseSSL(bool v) { fSSLRequired = v && fProfile != TSocketProfile::Classic; }
  bool VerifyCert() const { return fSSLVerifyCert; }
  void SetVerifyCert(bool v) { fSSLVerifyCert = v; }
  // True only after a TLS handshake whose certificate passed the checks.
  bool CertWasValid() const { return fSSLWasValid; }

  // Setup tool profile: a wait that runs out of tries is an error (both on
  // by default there, off in the other profiles).
  bool SetErrorOnreadTimeOut() const { return fErrorOnReadTimeOut; }
  void SetSetErrorOnreadTimeOut(bool v) { fErrorOnReadTimeOut = v; }
  bool SetErrorOnWriteTimeOut() const { return fErrorOnWriteTimeOut; }
  void SetSetErrorOnWriteTimeOut(bool v) { fErrorOnWriteTimeOut = v; }

  bool Resolved() const { return fAddressResolved; }
  bool AbortFlag() const { return fAbortFlag.load(); }

  // Ends a blocked or later operation; the one call another thread may make.
  void Abort();
  // Whether data can be read within timeoutMs (buffered TLS data counts).
  bool CanRead(uint32_t timeoutMs = 50);

  // Why the last connect failed (name, refusal, time-out, TLS), empty after
  // a successful one.
  const std::string& ConnectError() const { return fConnectError; }

  // Everything the stream does from now on must end within ms, as a whole
  // (connect, waits for room and for data); 0 removes the limit. Either way
  // TimedOut and WaitRanOut start again false.
  void SetDeadline(uint32_t ms);
  bool HasDeadline() const { return fHasDeadline; }
  // The deadline passed: the stream stopped waiting and closed the connection.
  bool TimedOut() const { return fTimedOut; }
  // A receive wait ran out of its tries (since the last SetDeadline or
  // connect); that alone is no error, but it tells why a read came short.
  bool WaitRanOut() const { return fWaitRanOut; }

  // Length of one wait try and of the slices in which waits look at the
  // abort flag (ms); shorter values make tests of time-outs quick.
  uint32_t TryMs() const { return fTryMs; }
  void SetTryMs(uint32_t ms) { fTryMs = ms == 0 ? 1000 : ms; }
  uint32_t SliceMs() const { return fSliceMs; }
  void SetSliceMs(uint32_t ms) { fSliceMs = ms == 0 ? 100 : ms; }

 protected:
  bool Connect();
  void Disconnect();
  // Texts as the profile puts them on the wire, and back.
  std::string TextToWire(std::string_view text) const;
  std::string WireToText(std::string_view bytes) const;

 private:
  enum class Io { Done, Again, Closed, Failed };
  static Io IoOf(TlsStep step);
  bool UsesLowBytes() const { return fProfile != TSocketProfile::Classic; }
  bool Stopping() const { return fAbortFlag.load(); }
  // The wait before a receive or a send over the tries left.
  SocketWait WaitFor(bool send, int& triesLeft);
  Io Receive(void* buffer, size_t n, size_t& got);
  Io Send(const void* buffer, size_t n, size_t& sent);
  void CloseSocket();
  // Whether the deadline has passed (and TimedOut is set); the ms left of
  // it, at most ms, when there is one.
  bool DeadlinePassed();
  uint32_t WithinDeadline(uint32_t ms);

  const TSocketProfile fProfile;
  TcpSocket fSocket;
  TlsSession fTls;
  // Guards the socket handle between the driving thread (which creates and
  // closes it) and Abort (which shuts it down).
  std::mutex fHandleLock;
  std::atomic<bool> fConnectionIsActive{false};
  std::string fServerAddress = "127.0.0.1";
  std::string fServerPort = "1023";
  int fTxTimeOut = 5;
  int fRxTimeOut = 5;
  int fConnectTimeOut = 30;
  bool fAddressResolved = false;
  TSocketAddress fResolvedAddress;
  bool fFullBlockReads = false;
  std::atomic<bool> fAbortFlag{false};
  bool fDisconnectOnError = true;
  std::string fSSLCACertFile;
  bool fSSLRequired = false;
  bool fSSLWasValid = false;
  bool fSSLVerifyCert = false;
  bool fErrorOnReadTimeOut = false;
  bool fErrorOnWriteTimeOut = false;
  std::string fConnectError;
  uint32_t fTryMs = 1000;
  uint32_t fSliceMs = 100;
  bool fHasDeadline = false;
  std::chrono::steady_clock::time_point fDeadline;
  bool fTimedOut = false;
  bool fWaitRanOut = false;
};

class TClientSocketStream;
// A copy starts: DataSize is the requested count (0: until the peer closes).
using TClientBeginStreamTransfer = std::function<void(TClientSocketStream& Sender, int64_t DataSize, bool IsUpload)>;
// After every block: the running total, and whether it reached the requested count.
using TClientStreamProgress = std::function<void(TClientSocketStream& Sender, int64_t DataTransfered, bool IsDone)>;

class TClientSocketStream : public TTcpSocketStream {
 public:
  // TransferBufferSize: 1 to 65535 bytes (0 is taken as 1); callers use 32768.
  explicit TClientSocketStream(uint16_t TransferBufferSize = 32768, TSocketProfile profile = TSocketProfile::Desktop);

  // Empties the receive buffer, then connects or disconnects.
  void SetConnected(bool value) override;

  // Sends the text (see the profile's text form) in pieces of at most the
  // buffer size; false at once when not connected or aborted; true when
  // every piece went out whole (an empty text gives true).
  bool WriteStr(std::string_view Data);
  // WriteStr(Data + Eol).
  bool WriteLn(std::string_view Data, std::string_view Eol = "\r\n");
  // Reads one line ended by Eol (which is not returned; bytes after it stay
  // for the next read). False for an empty Eol, when the connection ends or a
  // receive brings nothing before the line is complete, and when the line
  // (without Eol) grows beyond MaxLength bytes (0: the stream's
  // MaxLineLength): then LastLineTooLong holds, Data has the first bytes of
  // the line, and no more than the limit and one receive buffer were held.
  bool ReadLn(std::string& Data, std::string_view Eol = "\r\n", size_t MaxLength = 0);
  bool LastLineTooLong() const { return fLastLineTooLong; }
  // The longest line ReadLn takes when it is given no limit of its own (a
  // line protocol sets what it carries on one line); 0 is taken as the
  // default.
  size_t MaxLineLength() const { return fMaxLineLength; }
  void SetMaxLineLength(size_t v) { fMaxLineLength = v == 0 ? kDefaultMaxLineLength : v; }
  static constexpr size_t kDefaultMaxLineLength = 65536;

  // Buffered receive: fewer than count bytes only when the connection ends
  // or a receive brings nothing.
  int64_t Read(void* buffer, int64_t count) override;
  // Sends until everything is gone, the connection drops, the stream is
  // aborted or a send moves nothing; the bytes sent.
  int64_t Write(const void* buffer, int64_t count) override;

  // Copies BytesToWrite received bytes into Stream; true when all came. With
  // 0 it copies until the peer closes or a receive brings nothing, and is
  // true unless Stream refused bytes or the deadline passed. MaxBytes (0:
  // none) bounds what Stream may get: a larger count fails before anything
  // is read, and a copy until the close fails as soon as more arrives
  // (LastCopyOverLimit), without handing Stream any byte beyond it.
  bool CopyToStream(TDataStream* Stream, int64_t BytesToWrite, int64_t MaxBytes = 0);
  bool LastCopyOverLimit() const { return fLastCopyOverLimit; }
  // Sends BytesToSend bytes read from Stream; true when all went out (a
  // source that holds fewer bytes gives false). The owning form frees the
  // stream on every path.
  bool CopyFromStream(TDataStream* Stream, int64_t BytesToSend);
  bool CopyFromStream(std::unique_ptr<TDataStream> Stream, int64_t BytesToSend);

  uint16_t MaxBufferSize() const { return fMaxBufferSize; }
  // Bytes received and not yet read.
  size_t BufferedBytes() const { return fRxBufferCount - fRxBufferUsed; }

  TClientBeginStreamTransfer OnBeginStreamTransfer;
  TClientStreamProgress OnStreamProgress;

 protected:
  // One raw receive into the emptied buffer; false when it brought nothing.
  bool Refill();
  // Sends BytesToSend bytes of Stream in blocks with the transfer events;
  // BeforeBlock(n) returning true stops before block n. The bytes sent (0
  // after an exception).
  int64_t SendFromStream(TDataStream* Stream, int64_t BytesToSend, int64_t BlockSize,
                         const std::function<bool(int)>& BeforeBlock);

 private:
  std::vector<uint8_t> fRxBuffer;
  size_t fRxBufferCount = 0;
  size_t fRxBufferUsed = 0;
  uint16_t fMaxBufferSize;
  bool fLastLineTooLong = false;
  size_t fMaxLineLength = kDefaultMaxLineLength;
  bool fLastCopyOverLimit = false;
};

}  // namespace tw
