/*
 * Carries bytes over one TCP connection, plain or through TLS, and does its waiting itself in
 * short slices so that an abort or a deadline can end it. The base layer connects, waits in
 * WaitFor and moves bytes in Receive or Send. The client layer puts a receive buffer on top, from
 * which both lines and body bytes are taken, so bytes received behind a header line still reach
 * the body. Connect has to succeed before a transfer, and SetDeadline goes before it when
 * connecting is to count against the deadline. The abort flag, the deadline and the socket are the
 * state these steps share.
 */
#include "client/net/SocketStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw {

// ---------------------------------------------------------------------------
// TTcpSocketStream

TTcpSocketStream::TTcpSocketStream(TSocketProfile profile) : fProfile(profile) {
  // These count tries of fTryMs each, not milliseconds.
  if (profile == TSocketProfile::Classic) fTxTimeOut = fRxTimeOut = fConnectTimeOut = 30;
  // Running out of tries then counts as an error, so Write reports 0 even when part of its bytes
  // went out.
  if (profile == TSocketProfile::SetupTool) fErrorOnReadTimeOut = fErrorOnWriteTimeOut = true;
}

TTcpSocketStream::~TTcpSocketStream() { Disconnect(); }

void TTcpSocketStream::SetHostAddress(const std::string& value) {
  // An unchanged value keeps the resolved address. A changed one is looked up at the next Connect
  // and leaves an open connection alone.
  if (value == fServerAddress) return;
  fServerAddress = value;
  fAddressResolved = false;
}

void TTcpSocketStream::SetHostPort(const std::string& value) {
  if (value == fServerPort) return;
  fServerPort = value;
  fAddressResolved = false;
}

void TTcpSocketStream::SetConnected(bool value) {
  if (value) {
    if (!Connected()) Connect();
  } else {
    Disconnect();
  }
}

void TTcpSocketStream::CloseSocket() {
  // TLS ends first because it works on the socket's handle. The lock keeps an Abort from another
  // thread from shutting down a handle that is just being closed.
  fTls.End();
  std::lock_guard<std::mutex> lock(fHandleLock);
  fSocket.Close();
}

// Resolves, connects, goes non-blocking, then starts TLS if required. fConnectionIsActive is set
// only at the end, so a failed step leaves the socket closed and its reason in fConnectError.
bool TTcpSocketStream::Connect() {
  fConnectionIsActive = false;
  // The classic build resolves once until the address or port changes.
  if (fProfile != TSocketProfile::Classic) fAddressResolved = false;
  // Disconnect and Abort leave this flag set; it has to be cleared before a new connection can be
  // used.
  fAbortFlag = false;
  fSSLWasValid = false;
  fConnectError.clear();
  fWaitRanOut = false;
  CloseSocket();
  auto fail = [this](const std::string& why) {
    fConnectError = why;
    fSSLWasValid = false;
    CloseSocket();
    return false;
  };
  if (!fAddressResolved) {
    std::string error;
    if (!ResolveTcpAddress(fServerAddress, fServerPort, fResolvedAddress, &error)) return fail(error);
  }
  {
    std::lock_guard<std::mutex> lock(fHandleLock);
    if (!fSocket.Create()) return fail("No socket can be created: " + fSocket.LastErrorText() + ".");
  }
  const char* const kNoTime = "The server did not answer in time.";
  // The lookup may have used up the deadline, and WithinDeadline would then give a wait of 0.
  if (DeadlinePassed()) return fail(kNoTime);
  // A time-out below 1 counts as one try. With 30 tries and an fTryMs of 1000 this is 30,000 ms,
  // cut to 5,000 when the deadline is five seconds away.
  const uint32_t waitMs = WithinDeadline(static_cast<uint32_t>(fConnectTimeOut > 1 ? fConnectTimeOut : 1) * fTryMs);
  auto stop = [this] { return Stopping(); };
  if (!fSocket.Connect(fResolvedAddress, waitMs, stop, fSliceMs)) {
    // An abort shuts the socket down: a connect under way then fails on it.
    if (fSocket.LastError() == ECANCELED || Stopping()) return fail("The connection was aborted.");
    if (DeadlinePassed()) return fail(kNoTime);
    return fail("The connection to " + fServerAddress + ":" + fServerPort + " failed: " + fSocket.LastErrorText() +
                ".");
  }
  // An abort can also arrive just after the connect has succeeded.
  if (Stopping()) return fail("The connection was aborted.");
  // Every wait is ours: the socket never blocks a receive or a send.
  fSocket.SetBlocking(false);
  // Small writes such as a request head go out at once instead of waiting for earlier data to be
  // acknowledged.
  fSocket.SetNoDelay(true);
  if (fSSLRequired) {
    if (!fSSLCACertFile.empty() && !FileExists(fSSLCACertFile)) return fail("SSL CA file not found");
    if (!fTls.BeginClient(fSocket.Handle(), fServerAddress, fSSLCACertFile, fSSLVerifyCert))
      return fail(fTls.ErrorText());
    std::string error;
    // The handshake gets the connect time anew: without a deadline, 30,000 ms for the connect
    // allow up to 30,000 more here.
    if (!RunTlsHandshake(fTls, fSocket, WithinDeadline(waitMs), stop, &error, fSliceMs))
      return fail(DeadlinePassed() ? kNoTime : error);
    fSSLWasValid = fTls.PeerVerified();
  }
  // A first connect that fails leaves the address to be looked up again. After one success the
  // Classic profile keeps it, even if a later connect fails.
  fAddressResolved = true;
  fConnectionIsActive = true;
  return true;
}

// Setting the abort flag as well makes transfer loops still under way stop; Connect clears it
// again.
void TTcpSocketStream::Disconnect() {
  fConnectionIsActive = false;
  fAbortFlag = true;
  CloseSocket();
}

void TTcpSocketStream::Abort() {
  fAbortFlag = true;
  // Classic only sets the flag, which a wait notices at its next slice. The others also shut the
  // socket down, which wakes the wait, but leave closing the handle to the thread that drives the
  // stream.
  if (fProfile == TSocketProfile::Classic) return;
  fConnectionIsActive = false;
  std::lock_guard<std::mutex> lock(fHandleLock);
  fSocket.Shutdown();
}

// Fixes an end time on the steady clock, which changes of the system time do not move. It also
// forgets an earlier expiry, which would otherwise fail the next exchange at once; 0 lifts the
// deadline.
void TTcpSocketStream::SetDeadline(uint32_t ms) {
  fHasDeadline = ms > 0;
  fDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  fTimedOut = false;
  fWaitRanOut = false;
}

// Once passed, the deadline stays passed until SetDeadline is called; Read and Write rely on
// fTimedOut for closing the connection.
bool TTcpSocketStream::DeadlinePassed() {
  if (fHasDeadline && !fTimedOut && std::chrono::steady_clock::now() >= fDeadline) fTimedOut = true;
  return fTimedOut;
}

// Asked for 1000 ms it gives 1000 with 2500 left, 301 with 300.2 left, and 0 once the deadline is
// over.
uint32_t TTcpSocketStream::WithinDeadline(uint32_t ms) {
  if (!fHasDeadline) return ms;
  const auto left = fDeadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so that a wait does not end before the deadline: less than
  // a millisecond left is a wait of one, not a poll that runs out the tries
  // while the deadline has not yet passed.
  return static_cast<uint32_t>(std::min<int64_t>(ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

bool TTcpSocketStream::CanRead(uint32_t timeoutMs) {
  if (!fSocket.IsOpen() || Stopping()) return false;
  // TLS may already hold decrypted bytes that have left the socket; waiting on the socket could
  // then run out although data is there.
  if (fTls.Active() && fTls.Pending() > 0) return true;
  return fSocket.WaitReadableSliced(timeoutMs, [this] { return Stopping(); }, fSliceMs) == SocketWait::Ready;
}

// triesLeft belongs to the caller and carries over from call to call, so waits that end without a
// transfer use it up. Callers refill it after progress, which makes it a limit on silence, not on
// the whole transfer.
SocketWait TTcpSocketStream::WaitFor(bool send, int& triesLeft) {
  if (!send && fTls.Active() && fTls.Pending() > 0) return SocketWait::Ready;
  const int timeOut = send ? fTxTimeOut : fRxTimeOut;
  // A time-out of 0 or less turns the wait into a poll.
  const uint32_t tryMs = timeOut <= 0 ? 0 : fTryMs;
  auto stop = [this] { return Stopping(); };
  while (triesLeft > 0) {
    --triesLeft;
    if (Stopping() || !fSocket.IsOpen()) return SocketWait::Stopped;
    // A passed deadline is an error: the exchange is over.
    if (DeadlinePassed()) return SocketWait::Failed;
    const uint32_t ms = WithinDeadline(tryMs);
    SocketWait w = send ? fSocket.WaitWritableSliced(ms, stop, fSliceMs) : fSocket.WaitReadableSliced(ms, stop, fSliceMs);
    if (w != SocketWait::TimedOut) return w;
    if (DeadlinePassed()) return SocketWait::Failed;
  }
  // A poll (no time to wait) does not count as a wait that ran out.
  if (!send && tryMs > 0) fWaitRanOut = true;
  return SocketWait::TimedOut;
}

// Maps TLS results to those of a plain socket, so that Read and Write need one loop for both. A
// want in either direction is a retry, not an error.
TTcpSocketStream::Io TTcpSocketStream::IoOf(TlsStep step) {
  switch (step) {
    case TlsStep::Done: return Io::Done;
    case TlsStep::WantRead:
    case TlsStep::WantWrite: return Io::Again;
    case TlsStep::Closed: return Io::Closed;
    case TlsStep::Failed: break;
  }
  return Io::Failed;
}

TTcpSocketStream::Io TTcpSocketStream::Receive(void* buffer, size_t n, size_t& got) {
  got = 0;
  if (fTls.Active()) return IoOf(fTls.Read(buffer, n, got));
  long rc = fSocket.Recv(buffer, n);
  if (rc > 0) {
    got = static_cast<size_t>(rc);
    return Io::Done;
  }
  // Zero bytes mean the peer has closed its side. This holds only for n above 0, which Read
  // ensures.
  if (rc == 0) return Io::Closed;
  int e = fSocket.LastError();
  // A socket reported as readable can still have nothing to give, so this leads to another wait.
  return e == EAGAIN || e == EWOULDBLOCK ? Io::Again : Io::Failed;
}

TTcpSocketStream::Io TTcpSocketStream::Send(const void* buffer, size_t n, size_t& sent) {
  sent = 0;
  if (fTls.Active()) return IoOf(fTls.Write(buffer, n, sent));
  long rc = fSocket.Send(buffer, n);
  // Unlike in Receive, 0 is no close here: it is a send that made no progress.
  if (rc >= 0) {
    sent = static_cast<size_t>(rc);
    return Io::Done;
  }
  int e = fSocket.LastError();
  // No room in the send buffer yet (ENOBUFS too): try again after the wait.
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS ? Io::Again : Io::Failed;
}

// Returns what arrived before an error or time-out, so a short count alone does not tell the
// cause. Without fFullBlockReads the first piece ends the call: asked for 100 bytes when 40 are
// there, it gives 40.
int64_t TTcpSocketStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  bool error = !fSocket.IsOpen() || Stopping();
  const int tries = fRxTimeOut > 1 ? fRxTimeOut : 1;
  int triesLeft = tries;
  while (!error && total < count) {
    SocketWait w = WaitFor(false, triesLeft);
    if (w == SocketWait::Failed) {
      error = true;
    } else if (w != SocketWait::Ready) {
      // Out of tries (an error only where the profile says so) or stopped.
      if (w == SocketWait::TimedOut && fErrorOnReadTimeOut) error = true;
      break;
    }
    if (error) break;
    size_t got = 0;
    Io io = Receive(p + total, static_cast<size_t>(count - total), got);
    if (io == Io::Done) {
      total += static_cast<int64_t>(got);
      triesLeft = tries;
      if (!fFullBlockReads) break;
    } else if (io != Io::Again) {
      error = true;
      // The launcher's socket closes itself when a receive brings nothing.
      if (fProfile == TSocketProfile::SetupTool) CloseSocket();
    }
  }
  // A passed deadline closes the connection whatever fDisconnectOnError says; otherwise the rest
  // of a late answer could be read as the start of the next one.
  if (error && (fDisconnectOnError || fTimedOut)) Disconnect();
  return total;
}

// An error gives 0 even after partial sending. If 600 of 1000 bytes went out, a failure returns 0,
// while a time-out that is not an error returns 600.
int64_t TTcpSocketStream::Write(const void* buffer, int64_t count) {
  if (!fSocket.IsOpen() || Stopping() || count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t sent = 0;
  bool error = false;
  const int tries = fTxTimeOut > 1 ? fTxTimeOut : 1;
  int triesLeft = tries;
  while (sent < count && !error && !Stopping()) {
    SocketWait w = WaitFor(true, triesLeft);
    if (w == SocketWait::Failed) {
      error = true;
      break;
    }
    if (w != SocketWait::Ready) {
      if (w == SocketWait::TimedOut && fErrorOnWriteTimeOut) error = true;
      break;
    }
    size_t n = 0;
    Io io = Send(p + sent, static_cast<size_t>(count - sent), n);
    if (io == Io::Done) {
      sent += static_cast<int64_t>(n);
      // A send of 0 bytes does not refill the tries, so a stalled connection cannot keep the loop
      // running.
      if (n > 0) triesLeft = tries;
    } else if (io != Io::Again) {
      error = true;
    }
  }
  if (error && (fDisconnectOnError || fTimedOut)) Disconnect();
  return error ? 0 : sent;
}

int64_t TTcpSocketStream::Seek(int64_t, Origin) { return 0; }

std::string TTcpSocketStream::TextToWire(std::string_view text) const {
  return UsesLowBytes() ? Utf8ToLowBytes(text) : std::string(text);
}

std::string TTcpSocketStream::WireToText(std::string_view bytes) const {
  return UsesLowBytes() ? LowBytesToUtf8(bytes) : std::string(bytes);
}

// ---------------------------------------------------------------------------
// TClientSocketStream

TClientSocketStream::TClientSocketStream(uint16_t TransferBufferSize, TSocketProfile profile)
    : TTcpSocketStream(profile), fMaxBufferSize(TransferBufferSize == 0 ? 1 : TransferBufferSize) {
  // fMaxBufferSize is at least 1 here; WriteStr advances by it and would never end with a step of
  // 0.
  fRxBuffer.resize(static_cast<size_t>(fMaxBufferSize) + 16);
}

void TClientSocketStream::SetConnected(bool value) {
  // Bytes left from the old connection would otherwise be read as the start of the new one's
  // answer.
  fRxBufferCount = fRxBufferUsed = 0;
  TTcpSocketStream::SetConnected(value);
}

// Call it only when the buffer is used up, since it overwrites what is left. It names the base
// Read because this class's own Read takes from the buffer and would call back here.
bool TClientSocketStream::Refill() {
  fRxBufferCount = fRxBufferUsed = 0;
  int64_t n = TTcpSocketStream::Read(fRxBuffer.data(), fMaxBufferSize);
  fRxBufferCount = n > 0 ? static_cast<size_t>(n) : 0;
  return fRxBufferCount > 0;
}

bool TClientSocketStream::WriteStr(std::string_view Data) {
  if (!Connected() || AbortFlag()) return false;
  // Converted before cutting, as the conversion may change the length and a cut could split a
  // character.
  const std::string wire = TextToWire(Data);
  // 70,000 bytes with a buffer of 32,768 go out as 32,768, 32,768 and 4,464. A failure in a later
  // piece does not take back the earlier ones.
  for (size_t at = 0; at < wire.size(); at += fMaxBufferSize) {
    const int64_t piece = static_cast<int64_t>(std::min<size_t>(fMaxBufferSize, wire.size() - at));
    if (Write(wire.data() + at, piece) != piece) return false;
  }
  return true;
}

bool TClientSocketStream::WriteLn(std::string_view Data, std::string_view Eol) {
  if (Eol.empty()) return WriteStr(Data);
  std::string line(Data);
  // Text and line end are joined so that they need not leave as two small sends.
  line += Eol;
  return WriteStr(line);
}

// False with fLastLineTooLong unset means that the connection or the wait ended first (or Eol was
// empty); Data then holds the unfinished line.
bool TClientSocketStream::ReadLn(std::string& Data, std::string_view Eol, size_t MaxLength) {
  Data.clear();
  fLastLineTooLong = false;
  if (Eol.empty()) return false;
  if (MaxLength == 0) MaxLength = fMaxLineLength;
  const uint8_t last = static_cast<uint8_t>(Eol.back());
  // A line longer than this (end-of-line bytes included) cannot end within
  // MaxLength; it is given up once it holds more, so that it never holds
  // more than this and one receive buffer.
  const size_t most = MaxLength + Eol.size() - 1;
  std::string line;
  while (Connected()) {
    if (fRxBufferUsed >= fRxBufferCount && !Refill()) break;
    const uint8_t* p = fRxBuffer.data() + fRxBufferUsed;
    const size_t n = fRxBufferCount - fRxBufferUsed;
    size_t i = 0;
    while (i < n) {
      // Up to and including the next byte that could end the line.
      const void* hit = std::memchr(p + i, last, n - i);
      const size_t end = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) + 1 : n;
      line.append(reinterpret_cast<const char*>(p + i), end - i);
      i = end;
      // Compared on the collected line, not on the buffer, so a CR LF split between two receives
      // is still found. A lone LF inside the text does not end such a line.
      const bool ended =
          hit && line.size() >= Eol.size() && line.compare(line.size() - Eol.size(), Eol.size(), Eol) == 0;
      if (ended && line.size() - Eol.size() <= MaxLength) {
        fRxBufferUsed += i;
        line.resize(line.size() - Eol.size());
        Data = WireToText(line);
        return true;
      }
      // With MaxLength 8 and CR LF, most is 9: eight characters and the CR may still become a
      // valid line, but a tenth byte that does not complete it gives the line up.
      if (ended || line.size() > most) {
        // Only the bytes now in Data are consumed; the rest of an overlong line stays for the next
        // read.
        fRxBufferUsed += i;
        fLastLineTooLong = true;
        Data = WireToText(line);
        return false;
      }
    }
    fRxBufferUsed = fRxBufferCount;
  }
  Data = WireToText(line);
  return false;
}

// Goes on until count is reached, unlike the base Read, so a short result means that the
// connection or a wait ended. Bytes left behind by ReadLn come first.
int64_t TClientSocketStream::Read(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t copied = 0;
  while (Connected() && copied < count) {
    if (fRxBufferUsed >= fRxBufferCount && !Refill()) break;
    const size_t n = std::min<size_t>(fRxBufferCount - fRxBufferUsed, static_cast<size_t>(count - copied));
    std::memcpy(p + copied, fRxBuffer.data() + fRxBufferUsed, n);
    fRxBufferUsed += n;
    copied += static_cast<int64_t>(n);
  }
  return copied;
}

int64_t TClientSocketStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t sent = 0;
  // The base Write may stop short on a time-out, so it is called again until a call sends nothing.
  while (sent < count && Connected() && !AbortFlag()) {
    int64_t n = TTcpSocketStream::Write(p + sent, count - sent);
    if (n <= 0) break;
    sent += n;
  }
  return sent;
}

// BytesToWrite 0 copies until the peer closes, and MaxBytes 0 sets no limit. With a limit of
// 262,144, an announced 300,000 is refused before a byte is read.
bool TClientSocketStream::CopyToStream(TDataStream* Stream, int64_t BytesToWrite, int64_t MaxBytes) {
  fLastCopyOverLimit = false;
  if (MaxBytes > 0 && BytesToWrite > MaxBytes) {
    fLastCopyOverLimit = true;
    return false;
  }
  if (!Stream || BytesToWrite < 0 || !Connected() || AbortFlag()) return false;
  // Outside the try block: an exception from this handler reaches the caller, while one from
  // OnStreamProgress ends the copy as failed.
  if (OnBeginStreamTransfer) OnBeginStreamTransfer(*this, BytesToWrite, false);
  std::vector<uint8_t> block(fMaxBufferSize);
  int64_t total = 0;
  bool refused = false;
  try {
    while ((BytesToWrite == 0 || total < BytesToWrite) && Connected() && !AbortFlag()) {
      int64_t want = fMaxBufferSize;
      // Asking only for the remainder leaves bytes behind the body in the receive buffer.
      if (BytesToWrite > 0 && BytesToWrite - total < want) want = BytesToWrite - total;
      int64_t n = Read(block.data(), want);
      if (n <= 0) break;
      // Tested before the write, so the stream never gets more than MaxBytes even when no length
      // was announced.
      if (MaxBytes > 0 && total + n > MaxBytes) {
        fLastCopyOverLimit = refused = true;
        break;
      }
      if (Stream->Write(block.data(), n) != n) {
        refused = true;
        break;
      }
      total += n;
      // Without a known length the last argument stays false, since total is above 0 here.
      if (OnStreamProgress) OnStreamProgress(*this, total, total == BytesToWrite);
    }
  } catch (...) {
    // A stream that raises has refused its bytes: the copy fails below.
    total = 0;
    refused = true;
  }
  // Without a length the close marks the end, so even an empty body succeeds. A passed deadline
  // ends the loop in the same way and has to be told apart.
  if (BytesToWrite == 0) return !refused && !TimedOut();
  return total == BytesToWrite;
}

// Needs a stream and a BlockSize above 0. BeforeBlock gets the block's index from 0 and stops the
// upload by returning true. The result counts whole blocks: if the second of two fails with a size
// of 32,768, it is 32,768.
int64_t TClientSocketStream::SendFromStream(TDataStream* Stream, int64_t BytesToSend, int64_t BlockSize,
                                            const std::function<bool(int)>& BeforeBlock) {
  if (OnBeginStreamTransfer) OnBeginStreamTransfer(*this, BytesToSend, true);
  std::vector<uint8_t> block(static_cast<size_t>(BlockSize));
  int64_t total = 0;
  try {
    for (int n = 0; total < BytesToSend && Connected() && !AbortFlag(); ++n) {
      if (BeforeBlock && BeforeBlock(n)) break;
      const int64_t want = std::min(BlockSize, BytesToSend - total);
      // A source that ends early stops the upload; nothing of the incomplete block is sent.
      if (Stream->Read(block.data(), want) != want) break;
      if (Write(block.data(), want) != want) break;
      total += want;
      if (OnStreamProgress) OnStreamProgress(*this, total, total == BytesToSend);
    }
  } catch (...) {
    // A source that raises ends the upload: no bytes sent is the failure
    // the callers see.
    total = 0;
  }
  return total;
}

bool TClientSocketStream::CopyFromStream(TDataStream* Stream, int64_t BytesToSend) {
  // Zero bytes succeed even without a stream or connection; a negative count fails.
  if (!Stream || BytesToSend <= 0 || !Connected() || AbortFlag()) return BytesToSend == 0;
  return SendFromStream(Stream, BytesToSend, fMaxBufferSize, nullptr) == BytesToSend;
}

// Takes the stream over and destroys it on return, whether or not the copy succeeded.
bool TClientSocketStream::CopyFromStream(std::unique_ptr<TDataStream> Stream, int64_t BytesToSend) {
  return CopyFromStream(Stream.get(), BytesToSend);
}

}  // namespace tw
