/*
 * Secures an already connected socket with OpenSSL, one non-blocking step at a time. BeginClient
 * or BeginServer builds the context and the session; Handshake, Read and Write then make one
 * OpenSSL call per step, and StepResult turns a call that did not succeed into a TlsStep. Those
 * calls depend on per-thread state (the OpenSSL error queue, errno and the signal mask), so each
 * step clears the first two and holds SIGPIPE back before it starts. RunTlsHandshake repeats the
 * handshake step and waits on the socket in between, until success, failure, stop or time-out.
 */
#include "platform/net/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/net/Socket.h"

namespace tw {

namespace {

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone. The guard holds SIGPIPE back on the calling thread for one
// step and drops one that the step raised.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the guard came from elsewhere. Remembering it keeps the
    // destructor from swallowing it.
    fWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &fOld);
  }
  ~SigPipeGuard() {
    if (!fWasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // A zero time-out makes sigtimedwait a poll: it takes the pending signal or returns at
        // once, and the loop repeats only when another signal interrupted the call.
        timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
    }
    // The old mask comes back last. Unblocking before the pending SIGPIPE was taken would deliver
    // it to the process here.
    pthread_sigmask(SIG_SETMASK, &fOld, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t fOld;
  bool fWasPending = false;
};

// The texts of OpenSSL's error queue, oldest first; the queue is emptied.
std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

bool IsIpv4Number(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

// End may still write a close notice to the handle, so the session has to end before the socket is
// closed.
TlsSession::~TlsSession() { End(); }

// Common start of both sides. False with an empty fError means that the handle was negative; the
// callers then supply the text and free the context made here.
bool TlsSession::Begin(int handle, bool server) {
  End();
  fError.clear();
  // The error queue belongs to the thread and may hold entries from earlier OpenSSL work, which
  // would otherwise show up in this session's messages.
  ERR_clear_error();
  fCtx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!fCtx) {
    fError = "The TLS context cannot be created: " + TakeOpenSslErrors();
    return false;
  }
  // A peer that closes the connection without the close notice ends the
  // session like one that sends it (replies read until the peer closes).
  SSL_CTX_set_options(fCtx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With partial writes a Write may finish with done below n, and the caller sends the rest. The
  // second mode lets a repeated write pass the same bytes from another address, which OpenSSL
  // otherwise refuses.
  SSL_CTX_set_mode(fCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return handle >= 0;
}

bool TlsSession::BeginClient(int handle, const std::string& hostName, const std::string& caFile, bool verifyPeer) {
  if (!Begin(handle, false)) {
    if (fError.empty()) fError = "There is no connection to secure.";
    End();
    return false;
  }
  int trusted = caFile.empty() ? SSL_CTX_set_default_verify_paths(fCtx)
                               : SSL_CTX_load_verify_locations(fCtx, caFile.c_str(), nullptr);
  if (trusted != 1) {
    fError = (caFile.empty() ? std::string("The system's trusted certificates cannot be loaded: ")
                             : "The CA file \"" + caFile + "\" cannot be loaded: ") +
             TakeOpenSslErrors();
    End();
    return false;
  }
  SSL_CTX_set_verify(fCtx, verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  fSsl = SSL_new(fCtx);
  // SSL_set_fd leaves ownership of the handle with the caller, so SSL_free in End does not close
  // the socket.
  if (!fSsl || SSL_set_fd(fSsl, handle) != 1) {
    fError = "The TLS session cannot be created: " + TakeOpenSslErrors();
    End();
    return false;
  }
  if (!hostName.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(fSsl);
    // An address is compared with the certificate's IP entries and a name with its DNS entries.
    // SNI carries host names only, so it is set just in the name branch.
    bool named = IsIpv4Number(hostName) ? X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) == 1
                                        : SSL_set1_host(fSsl, hostName.c_str()) == 1 &&
                                              SSL_set_tlsext_host_name(fSsl, hostName.c_str()) == 1;
    if (!named) {
      fError = "The host name \"" + hostName + "\" cannot be checked: " + TakeOpenSslErrors();
      End();
      return false;
    }
  }
  // SSL_do_handshake works for either role and must be told which one before the first step.
  SSL_set_connect_state(fSsl);
  return true;
}

bool TlsSession::BeginServer(int handle, const std::string& certFile, const std::string& keyFile) {
  if (!Begin(handle, true)) {
    if (fError.empty()) fError = "There is no connection to secure.";
    End();
    return false;
  }
  // The chain file starts with the server's own certificate, followed by its issuers. The last
  // check makes sure that the private key belongs to that certificate, so a mismatched pair shows
  // up here and not during a handshake.
  if (SSL_CTX_use_certificate_chain_file(fCtx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(fCtx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(fCtx) != 1) {
    fError = "The certificate \"" + certFile + "\" or its key cannot be used: " + TakeOpenSslErrors();
    End();
    return false;
  }
  fSsl = SSL_new(fCtx);
  if (!fSsl || SSL_set_fd(fSsl, handle) != 1) {
    fError = "The TLS session cannot be created: " + TakeOpenSslErrors();
    End();
    return false;
  }
  // No verify mode is set on this side, so the client is not asked for a certificate and
  // PeerVerified stays false.
  SSL_set_accept_state(fSsl);
  return true;
}

TlsStep TlsSession::StepResult(int rc, const char* what) {
  // SSL_get_error looks at the thread's error queue as well as at rc, so it has to follow the
  // failed call directly, with the queue cleared before that call.
  int e = SSL_get_error(fSsl, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ: return TlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE: return TlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return TlsStep::Closed;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (errno == 0 || rc == 0) return TlsStep::Closed;
        fError = std::string(what) + " failed: " + std::strerror(errno) + ".";
        return TlsStep::Failed;
      }
      [[fallthrough]];
    default: {
      std::string text = TakeOpenSslErrors();
      // After a refused certificate the queue only tells that verification failed. The verify
      // result holds the actual cause, such as an expired certificate, so it goes in front.
      long verify = SSL_get_verify_result(fSsl);
      if (verify != X509_V_OK)
        text = std::string("certificate check: ") + X509_verify_cert_error_string(verify) +
               (text.empty() ? std::string() : "; " + text);
      fError = std::string(what) + " failed: " + (text.empty() ? std::string("unknown error") : text) + ".";
      return TlsStep::Failed;
    }
  }
}

TlsStep TlsSession::Handshake() {
  if (!fSsl) return TlsStep::Failed;
  SigPipeGuard guard;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(fSsl);
  if (rc == 1) return TlsStep::Done;
  TlsStep step = StepResult(rc, "The TLS handshake");
  // A handshake cut off by the peer is a failure, not an orderly end.
  if (step == TlsStep::Closed) {
    // StepResult sets no text for Closed, so the handshake supplies its own.
    if (fError.empty()) fError = "The TLS handshake failed: the peer closed the connection.";
    return TlsStep::Failed;
  }
  return step;
}

TlsStep TlsSession::Move(bool write, void* buffer, size_t n, size_t& done) {
  done = 0;
  if (!fSsl) return TlsStep::Failed;
  // A zero-length move is Done without asking OpenSSL, so it says nothing about the state of the
  // connection.
  if (n == 0) return TlsStep::Done;
  SigPipeGuard guard;
  ERR_clear_error();
  errno = 0;
  int rc = write ? SSL_write_ex(fSsl, buffer, n, &done) : SSL_read_ex(fSsl, buffer, n, &done);
  if (rc == 1) return TlsStep::Done;
  done = 0;
  return StepResult(rc, write ? "Writing over TLS" : "Reading over TLS");
}

TlsStep TlsSession::Read(void* buffer, size_t n, size_t& done) { return Move(false, buffer, n, done); }

TlsStep TlsSession::Write(const void* buffer, size_t n, size_t& done) {
  // The cast only lets both directions share Move; the write branch hands the buffer to
  // SSL_write_ex, which takes it as const.
  return Move(true, const_cast<void*>(buffer), n, done);
}

// Reading 100 bytes of a 1000-byte record leaves 900 here. Check this before waiting on the
// socket, which may stay silent although data is ready.
size_t TlsSession::Pending() const { return fSsl ? static_cast<size_t>(SSL_pending(fSsl)) : 0; }

bool TlsSession::PeerVerified() const {
  if (!fSsl) return false;
  // OpenSSL reports X509_V_OK also when the peer sent no certificate at all, so its presence is
  // tested first. The call adds a reference, which is released at once.
  X509* peer = SSL_get1_peer_certificate(fSsl);
  if (!peer) return false;
  X509_free(peer);
  return SSL_get_verify_result(fSsl) == X509_V_OK;
}

// May be called repeatedly, as the pointers are cleared. fError is kept, so the reason for a
// failed Begin survives the clean-up.
void TlsSession::End() {
  if (fSsl) {
    SigPipeGuard guard;
    // One try at the close notice; a socket that cannot take it now is left.
    if (SSL_is_init_finished(fSsl)) SSL_shutdown(fSsl);
    ERR_clear_error();
    SSL_free(fSsl);
    fSsl = nullptr;
  }
  if (fCtx) {
    SSL_CTX_free(fCtx);
    fCtx = nullptr;
  }
}

bool RunTlsHandshake(TlsSession& session, TcpSocket& socket, uint32_t timeoutMs, const std::function<bool()>& stop,
                     std::string* error, uint32_t sliceMs) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // One deadline covers the whole handshake, however many steps and waits it takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const char* const kStopped = "The TLS handshake was stopped.";
  // A stop shuts the socket down, so a step that was under way when it came
  // fails on the closed socket: that failure is the stop's.
  auto stopped = [&] { return stop && stop(); };
  for (;;) {
    if (stopped()) return fail(kStopped);
    // The step comes before the deadline check, so even a timeoutMs of 0 gets one attempt.
    TlsStep step = session.Handshake();
    if (step == TlsStep::Done) return true;
    if (step != TlsStep::WantRead && step != TlsStep::WantWrite)
      return fail(stopped() ? kStopped : session.ErrorText());
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("The TLS handshake timed out.");
    // Each wait gets only what remains: with 5000 ms allowed and 1200 ms gone, at most 3800 ms.
    auto left = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    SocketWait w = step == TlsStep::WantRead ? socket.WaitReadableSliced(left, stop, sliceMs)
                                             : socket.WaitWritableSliced(left, stop, sliceMs);
    if (w == SocketWait::Stopped || (w == SocketWait::Failed && stopped())) return fail(kStopped);
    if (w == SocketWait::Failed) return fail("The TLS handshake failed: " + socket.LastErrorText() + ".");
    if (w == SocketWait::TimedOut) return fail("The TLS handshake timed out.");
  }
}

}  // namespace tw
