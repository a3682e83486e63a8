#pragma once
// TLS over a connected TCP socket, through OpenSSL. A session works on a
// non-blocking socket: every step says whether it is done or which way the
// socket must become ready before the step is tried again, so that callers
// keep their own time-outs and stop checks. RunTlsHandshake does the waiting
// for a whole handshake.
//
// A client checks the server's certificate chain against a CA file, or the
// system's trust store when none is given, and its name against the host
// name it dialled (the host name also goes out as SNI). With verifyPeer the
// handshake fails on a bad certificate; without it the handshake goes on and
// PeerVerified tells whether the certificate would have passed.
#include <cstddef>
#include <functional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace tw {

class TcpSocket;

enum class TlsStep { Done, WantRead, WantWrite, Closed, Failed };

class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Prepares the client side on a connected socket handle (not taken over).
  // caFile empty: the system's trust store. False with the reason in ErrorText.
  bool BeginClient(int handle, const std::string& hostName, const std::string& caFile, bool verifyPeer);
  // Prepares the server side with a certificate chain and a private key (PEM files).
  bool BeginServer(int handle, const std::string& certFile, const std::string& keyFile);

  // One step of the handshake; call again after the wait it asks for.
  TlsStep Handshake();
  // Moves up to n bytes; done holds the count when the step is Done.
  // Closed: the peer ended the session (or the connection).
  TlsStep Read(void* buffer, size_t n, size_t& done);
  TlsStep Write(const void* buffer, size_t n, size_t& done);
  // Bytes already decrypted and waiting to be read (the socket may show none).
  size_t Pending() const;

  // The peer presented a certificate that passed the chain and name checks.
  bool PeerVerified() const;
  bool Active() const { return fSsl != nullptr; }
  // Why the last step failed, empty when none did.
  const std::string& ErrorText() const { return fError; }
  // Sends the close notice when that needs no waiting and frees the session;
  // the socket stays open.
  void End();

 private:
  bool Begin(int handle, bool server);
  TlsStep Move(bool write, void* buffer, size_t n, size_t& done);
  TlsStep StepResult(int rc, const char* what);

  ssl_ctx_st* fCtx = nullptr;
  ssl_st* fSsl = nullptr;
  std::string fError;
};

// Runs the whole handshake on a non-blocking socket within timeoutMs, waiting
// in slices of at most sliceMs; stop() returning true ends it. False with the
// reason in *error (the session's text, "The TLS handshake timed out." or
// "The TLS handshake was stopped.").
bool RunTlsHandshake(TlsSession& session, TcpSocket& socket, uint32_t timeoutMs, const std::function<bool()>& stop,
                     std::string* error, uint32_t sliceMs = 100);

}  // namespace tw
