#pragma once
// The HTTP client of every program that talks to the logger: parses a URL,
// sends one request (Basic credentials when an account is set), reads the
// status line and the headers, and either copies the body into a stream the
// caller gives or leaves the connection open so that the caller reads the
// body through the object itself (its size is then the Content-Length and
// its position the body bytes read so far).
//
// The Desktop and SetupTool profiles speak HTTP/1.1 with a "Host" line; the
// Classic profile (the classic player and the monitor) speaks HTTP/1.0 with
// no "Host" line and sends "Connection: keep-alive" only when asked, and its
// position and size always read 0.
//
// Every request returns true when the response head was read (and the body
// copied when a body stream was given); the status code is not part of the
// result: callers test ResponceCode. Limits: a status or header line longer
// than 8 KiB, more than 100 header lines, or an "https" URL (this class does
// not start TLS from a URL) fail the request.
//
// A server is not trusted: RequestTimeOut bounds each request as a whole
// (the reading of a body left open included, until the caller lifts the
// stream's deadline), and MaxResponceSize the body a request takes in or
// announces; a reply over either fails the request, and FailureText says
// why.
//
// Threads: one thread drives a stream; another may only call Abort, after
// which the request ends with false at its next step.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/SocketStream.h"
#include "shared/web/HttpHead.h"

namespace tw {

enum TClientHttpState {
  hcs_None,
  hcs_Connecting,
  hsc_SendingRequestHeaders,
  hsc_SendingRequestData,
  hsc_ReceivingHeaders,
  hsc_ReceivingData,
  hsc_Done,
};

class TClientHttpStream;
// Fires on every state change; the handler reads State.
using TClientHttpStateChanged = std::function<void(TClientHttpStream& Sender)>;

// The parts of a URL as the client reads them ("80" when no port is given).
struct THttpUrlParts {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string User;
  std::string Password;
  std::string Port = "80";
};
// Splits a URL: "[scheme://][user[:password]@]host[:port][/path]", also
// without a scheme ("127.0.0.1:5501/Logger?command=options") and a path alone.
THttpUrlParts ParseUrl(std::string_view Url);

// Limits on a response head.
inline constexpr size_t kHttpMaxResponseLine = kHttpMaxHeadLineSize;
inline constexpr size_t kHttpMaxResponseHeaders = kHttpMaxHeaderLines;

// What the clients read into memory at most, by what a reply carries: the
// options and the status tables and control answers (kilobytes), the
// session and mark lists (a line per session or mark: 300,000 of them take
// about 15 MB), a channel picture.
inline constexpr int64_t kReplyLimitText = 256 << 10;
inline constexpr int64_t kReplyLimitList = 32 << 20;
inline constexpr int64_t kReplyLimitPicture = 16 << 20;

// The response code before a response was read.
inline constexpr int kNoResponceCode = -1;

// The failure texts of a request that ran out of time or was too large.
inline constexpr const char* kHttpNoAnswerInTime = "The server did not answer in time.";
std::string HttpTooLargeText(int64_t Limit);

class TClientHttpStream : public TClientSocketStream {
 public:
  explicit TClientHttpStream(uint16_t TransferBufferSize = 32768, TSocketProfile profile = TSocketProfile::Desktop);

  // The requests. ContentStream / ResponceStream receive the body; with none
  // the body stays on the connection for Read.
  bool Get(std::string_view Url, TDataStream* ContentStream, bool KeepAlive);
  bool Head(std::string_view Url, bool KeepAlive);
  bool Put(std::string_view Url, TDataStream* RequestStream, TDataStream* ResponceStream, int64_t BytesToSend,
           bool KeepAlive);
  bool Post(std::string_view Url, TDataStream* RequestStream, TDataStream* ResponceStream, int64_t BytesToSend,
            bool KeepAlive);
  bool Delete(std::string_view Url, bool KeepAlive);

  // Body bytes through the receive buffer; counted into the position.
  int64_t Read(void* buffer, int64_t count) override;
  // Never moves: with offset 0 the beginning gives 0, the end the response's
  // Content-Length and the current position the body bytes read; any other
  // offset gives 0. The Classic profile always gives 0.
  int64_t Seek(int64_t offset, Origin origin) override;

  TClientHttpState State() const { return fLastState; }
  TClientHttpStateChanged OnStateChanged;

  // Stays set for later requests once a text reply without a length was read
  // until the peer closed.
  bool GetUntilNoConnect() const { return fGetUntilNoConnect; }
  void SetGetUntilNoConnect(bool v) { fGetUntilNoConnect = v; }

  // The account; a user name or password in a URL replaces it.
  const std::string& UserName() const { return fRequestUserName; }
  void SetUserName(const std::string& v) { fRequestUserName = v; }
  const std::string& UserPassword() const { return fRequestPassword; }
  void SetUserPassword(const std::string& v) { fRequestPassword = v; }
  // Extra header lines, sent as they are.
  std::vector<std::string>& RequestHeaders() { return fRequestHeaders; }

  const std::string& ProxyAddress() const { return fProxyAddress; }
  void SetProxyAddress(const std::string& v) { fProxyAddress = v; }
  const std::string& ProxyPort() const { return fProxyPort; }
  void SetProxyPort(const std::string& v) { fProxyPort = v; }
  const std::string& ProxyUserName() const { return fProxyUserName; }
  void SetProxyUserName(const std::string& v) { fProxyUserName = v; }
  const std::string& ProxyPassword() const { return fProxyPassword; }
  void SetProxyPassword(const std::string& v) { fProxyPassword = v; }

  // The response: header lines as received, the status line and its code
  // (kNoResponceCode before a response, 0 when the line holds no number
  // there).
  const std::vector<std::string>& ResponceHeaders() const { return fResponceHeaders; }
  // Value of the first response header of that name (ignoring case), trimmed;
  // empty when none.
  std::string ResponceHeaderValue(std::string_view Name) const;
  int64_t ResponceContentLength() const { return fResponceContentLength; }
  const std::string& ResponceString() const { return fResponceStr; }
  int ResponceCode() const { return fResponceCode; }
  // Milliseconds the last request body took to send.
  uint32_t StreamSendTime() const { return fStreamSendTime; }

  // Milliseconds each request may take as a whole (0: no limit): every
  // request sets the stream's deadline (SetDeadline) to it at its start, and
  // a body left open for the caller is read under the same deadline until
  // the caller lifts it (SetDeadline(0)).
  uint32_t RequestTimeOut() const { return fRequestTimeOutMs; }
  void SetRequestTimeOut(uint32_t ms) { fRequestTimeOutMs = ms; }
  // Body bytes a request may take into its body stream, or announce for a
  // body left open (0: no limit). A reply over it fails the request before
  // more than the limit is held (ResponceTooLarge).
  int64_t MaxResponceSize() const { return fMaxResponceSize; }
  void SetMaxResponceSize(int64_t v) { fMaxResponceSize = v; }
  bool ResponceTooLarge() const { return fResponceTooLarge; }
  // Why the last request failed when the server ran out of time
  // (kHttpNoAnswerInTime: the deadline passed or a wait for data ran out) or
  // its reply was too large; empty otherwise.
  std::string FailureText() const;
  // The request line of the last request.
  const std::string& RequestString() const { return fRequestStr; }

  // Standard Base64 in one line, of the text's bytes; empty for an empty text.
  static std::string EncodeBase64(std::string_view aDataString);
  // "Authorization: Basic " + EncodeBase64(aUser + ":" + aPassword).
  static std::string BuildBasicResponce(std::string_view aUser, std::string_view aPassword);
  // "Authorization: Digest " + the answer's name="value" pairs (RFC 2617),
  // from the challenge's pairs as DecodeAuthentication gives them.
  static std::string BuildDigestResponce(std::string_view aUser, std::string_view aPassword, std::string_view aCnonce,
                                         std::string_view aUri, std::string_view aMethod, uint32_t aNonceCount,
                                         const std::vector<std::string>& ServerAuthParams);
  // Splits a challenge ("Digest realm=\"R\", qop=\"auth\", …") into
  // "_authorization=<scheme>" and one "name=value" entry per pair.
  static void DecodeAuthentication(std::string_view AuthData, std::vector<std::string>& List);

 private:
  void ResetResponce();
  void SetState(TClientHttpState state);
  bool PrepareRequest(std::string_view Url, std::string_view Method);
  // One exchange on the prepared request, in its steps: the connection to
  // the target, the request (head and body), the response head, the body.
  bool ExecuteRequest(bool KeepAlive);
  bool OpenConnection();
  std::string RequestHead(bool KeepAlive, bool WithBody) const;
  bool SendRequest(bool KeepAlive);
  bool ReadStatusLine();
  bool ReadResponceHead();
  // Copies the body into the caller's stream or leaves it open for Read,
  // and closes the connection where the exchange says so.
  bool ReadResponceBody(bool KeepAlive);
  bool SendRequestBody();
  // Reads the lines of an answer that arrives while the body is still going out.
  bool PollEarlyAnswer();
  bool Request(std::string_view Url, std::string_view Method, TDataStream* RequestStream, int64_t BytesToSend,
               TDataStream* ResponceStream, bool KeepAlive);
  bool Stopped() const { return !Connected() || AbortFlag(); }

  TClientHttpState fLastState = hcs_None;
  std::string fLastConnectedHost;
  bool fGetUntilNoConnect = false;
  std::string fRequestStr;
  std::string fRequestDataPath;
  std::string fRequestHost;
  std::string fRequestPort;
  std::string fRequestUserName;
  std::string fRequestPassword;
  std::vector<std::string> fRequestHeaders;
  int64_t fRequestContentLength = 0;
  TDataStream* fRequestContent = nullptr;
  std::vector<std::string> fResponceHeaders;
  int64_t fResponceContentLength = 0;
  TDataStream* fResponceContent = nullptr;
  std::string fResponceStr;
  int fResponceCode = kNoResponceCode;
  std::string fProxyAddress;
  std::string fProxyPort;
  std::string fProxyUserName;
  std::string fProxyPassword;
  uint32_t fStreamSendTime = 0;
  int64_t fResponceBytesRead = 0;
  bool fEarlyAnswer = false;
  uint32_t fRequestTimeOutMs = 0;
  int64_t fMaxResponceSize = 0;
  bool fResponceTooLarge = false;
};

// The digest routines of RFC 2617: lower-case hexadecimal of digest bytes;
// HA1 of the account (md5-sess folds in the nonces); the response value.
std::string CvtHex(const uint8_t* digest, size_t count);
std::string DigestCalcHA1(std::string_view Algorithm, std::string_view UserName, std::string_view Realm,
                          std::string_view Password, std::string_view Nonce, std::string_view CNonce);
std::string DigestCalcResponse(std::string_view HA1, std::string_view Nonce, std::string_view NonceCount,
                               std::string_view CNonce, std::string_view Qop, std::string_view Method,
                               std::string_view DigestUri, std::string_view HEntity);

}  // namespace tw
