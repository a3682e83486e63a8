/*
 * Sends one HTTP request at a time over the socket stream it builds on and reads the reply into
 * the caller's stream. The request methods all go through Request, which clears the last reply,
 * builds the request line, then connects, sends, and reads head and body in that order. The
 * reply's headers, code and length stay in members until the next request. A connection is reused
 * only while fLastConnectedHost names the same target. The functions at the end work out the
 * hashes for digest authentication.
 */
#include "client/net/HttpClientStream.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/Clock.h"
#include "shared/config/Md5Stream.h"
#include "shared/web/HttpAuth.h"
#include "shared/web/HttpHead.h"

namespace tw {

namespace {

// The body length of a "Content-Length:" line: its decimal value (blanks
// around it allowed) when it is positive and fits the stream's sizes; 0
// otherwise.
int64_t ContentLengthOf(std::string_view line) {
  // 0 stands for no usable length, the same as no header at all. The bound is checked before the
  // cast, since a larger value would not fit the signed type. "Content-Length: 42 " gives 42.
  const std::optional<uint64_t> n = ParseContentLength(Trim(line.substr(line.find(':') + 1)));
  return n && *n > 0 && *n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(*n) : 0;
}

// The body length a response's header lines announce: that of the first
// "Content-Length:" line with a positive one, 0 when none has; with
// firstOnly, that of the first such line alone.
int64_t AnnouncedLength(const std::vector<std::string>& lines, bool firstOnly) {
  for (const std::string& line : lines) {
    if (!StartsWithAsciiIgnoreCase(line, "content-length:")) continue;
    const int64_t n = ContentLengthOf(line);
    // With the lines "Content-Length: 0" and "Content-Length: 12" this gives 12, but 0 with
    // firstOnly.
    if (n > 0 || firstOnly) return n;
  }
  return 0;
}

}  // namespace

std::string HttpTooLargeText(int64_t Limit) {
  return "The reply of the server is larger than the " + std::to_string(Limit) + " bytes it may have.";
}

// Finds the scheme first, then cuts the rest at its first slash into authority and path.
// //user:pw@host:8080/a/b gives the scheme http, the path /a/b and the authority
// user:pw@host:8080, which splits into host, port 8080, user and pw. An empty URL returns the
// parts as THttpUrlParts sets them up, and nothing is reported as malformed.
THttpUrlParts ParseUrl(std::string_view Url) {
  THttpUrlParts r;
  if (Url.empty()) return r;
  std::string_view rest;
  size_t p;
  if ((p = Url.find("://")) != std::string_view::npos) {
    r.Scheme = std::string(Url.substr(0, p));
    rest = Url.substr(p + 3);
  } else if ((p = Url.find("//")) != std::string_view::npos) {
    r.Scheme = "http";
    rest = Url.substr(p + 2);
  } else if (Url[0] == '/') {
    r.Scheme = "http";
    // /a.htm is a path with no host; a lone slash goes on to the split below, which gives an empty
    // host and the path /.
    if (Url.size() > 1) {
      r.Path = std::string(Url);
      return r;
    }
    rest = Url;
  } else if (StartsWithAsciiIgnoreCase(Url, "http:")) {
    r.Scheme = "http";
    if (Url.size() > 6 && Url[6] != '/') {
      r.Path = std::string(Url.substr(5));
      return r;
    }
    rest = Url.substr(5);
  } else if (StartsWithAsciiIgnoreCase(Url, "mailto:")) {
    r.Scheme = "mailto";
    rest = Url.substr(Url.find(':') + 1);
  } else {
    rest = Url;
  }
  p = rest.find('/');
  std::string_view authority = rest.substr(0, p);
  if (p != std::string_view::npos) r.Path = std::string(rest.substr(p));
  // The last @ ends the user part, and a colon starts a port only when it comes after that @. In
  // user:pw@host the last colon lies before the @, so no port is taken and the host is all that
  // follows the @.
  const size_t colon = authority.rfind(':'), at = authority.rfind('@');
  if (colon != std::string_view::npos && (at == std::string_view::npos || colon > at)) {
    const size_t start = at == std::string_view::npos ? 0 : at + 1;
    r.Port = std::string(authority.substr(colon + 1));
    r.Host = std::string(authority.substr(start, colon - start));
  } else {
    r.Host = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
  }
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    // Split at the first colon, so a password may hold colons itself.
    size_t c = info.find(':');
    r.User = std::string(info.substr(0, c));
    if (c != std::string_view::npos) r.Password = std::string(info.substr(c + 1));
  }
  return r;
}

TClientHttpStream::TClientHttpStream(uint16_t TransferBufferSize, TSocketProfile profile)
    : TClientSocketStream(TransferBufferSize, profile) {}

void TClientHttpStream::SetState(TClientHttpState state) {
  fLastState = state;
  if (OnStateChanged) OnStateChanged(*this);
}

void TClientHttpStream::ResetResponce() {
  fResponceHeaders.clear();
  fResponceContentLength = 0;
  fResponceContent = nullptr;
  fResponceStr.clear();
  fResponceCode = kNoResponceCode;
  fResponceTooLarge = false;
}

std::string TClientHttpStream::FailureText() const {
  if (TimedOut() || WaitRanOut()) return kHttpNoAnswerInTime;
  if (fResponceTooLarge) return HttpTooLargeText(fMaxResponceSize);
  return {};
}

std::string TClientHttpStream::ResponceHeaderValue(std::string_view Name) const {
  return HttpHeaderValue(fResponceHeaders, Name, THttpHeaderName::Trimmed);
}

bool TClientHttpStream::Get(std::string_view Url, TDataStream* ContentStream, bool KeepAlive) {
  return Request(Url, "GET", nullptr, 0, ContentStream, KeepAlive);
}

// A reply to HEAD can announce a length but carries no body. Passing no stream keeps
// ReadResponceBody from waiting for it.
bool TClientHttpStream::Head(std::string_view Url, bool KeepAlive) {
  return Request(Url, "HEAD", nullptr, 0, nullptr, KeepAlive);
}

bool TClientHttpStream::Put(std::string_view Url, TDataStream* RequestStream, TDataStream* ResponceStream,
                            int64_t BytesToSend, bool KeepAlive) {
  return Request(Url, "PUT", RequestStream, BytesToSend, ResponceStream, KeepAlive);
}

bool TClientHttpStream::Post(std::string_view Url, TDataStream* RequestStream, TDataStream* ResponceStream,
                             int64_t BytesToSend, bool KeepAlive) {
  return Request(Url, "POST", RequestStream, BytesToSend, ResponceStream, KeepAlive);
}

bool TClientHttpStream::Delete(std::string_view Url, bool KeepAlive) {
  return Request(Url, "DELETE", nullptr, 0, nullptr, KeepAlive);
}

bool TClientHttpStream::Request(std::string_view Url, std::string_view Method, TDataStream* RequestStream,
                                int64_t BytesToSend, TDataStream* ResponceStream, bool KeepAlive) {
  // Comes first because it also sets fResponceContent to null, which would undo the assignment
  // below. The deadline set next covers connecting, sending and reading together.
  ResetResponce();
  SetDeadline(fRequestTimeOutMs);
  fResponceContent = ResponceStream;
  fRequestContent = RequestStream;
  fRequestContentLength = BytesToSend;
  // A refused URL fails before any traffic, so a connection kept from an earlier request is left
  // alone.
  if (!PrepareRequest(Url, Method)) return false;
  if (ExecuteRequest(KeepAlive)) return true;
  // A connection left in the middle of an exchange is never reused.
  fLastConnectedHost.clear();
  SetConnected(false);
  return false;
}

bool TClientHttpStream::PrepareRequest(std::string_view Url, std::string_view Method) {
  THttpUrlParts url = ParseUrl(Url);
  // This class does not start TLS from a URL: an https request would go out
  // in plain text with its credentials.
  if (SameAsciiIgnoreCase(url.Scheme, "https")) return false;
  fRequestDataPath = url.Path.empty() ? "/" : url.Path;
  fRequestHost = url.Host;
  fRequestPort = url.Port;
  if (!url.User.empty() || !url.Password.empty()) {
    fRequestUserName = url.User;
    fRequestPassword = url.Password;
  }
  const char* version = Profile() == TSocketProfile::Classic ? " HTTP/1.0" : " HTTP/1.1";
  // Through a proxy the socket goes to the proxy and the request line names the full target, host
  // and port included. fLastConnectedHost then holds the proxy's address, so one connection can
  // serve requests to different hosts.
  if (!fProxyAddress.empty()) {
    if (fProxyPort.empty()) fProxyPort = "80";
    SetHostAddress(fProxyAddress);
    SetHostPort(fProxyPort);
    fRequestStr = std::string(Method) + " http://" + url.Host + ":" + url.Port + fRequestDataPath + version;
  } else {
    SetHostAddress(url.Host);
    SetHostPort(url.Port);
    fRequestStr = std::string(Method) + " " + fRequestDataPath + version;
  }
  return true;
}

bool TClientHttpStream::ExecuteRequest(bool KeepAlive) {
  if (!OpenConnection() || !SendRequest(KeepAlive) || Stopped()) return false;
  if (!ReadResponceHead()) return false;
  return ReadResponceBody(KeepAlive);
}

bool TClientHttpStream::OpenConnection() {
  fStreamSendTime = 0;
  fResponceBytesRead = 0;
  fEarlyAnswer = false;
  const std::string target = HostAddress() + ":" + HostPort();
  // A kept connection serves only the same address and port. An empty fLastConnectedHost never
  // equals target, which has at least the colon, so clearing it elsewhere is enough to force a
  // fresh connection here.
  if (Connected() && fLastConnectedHost != target) {
    SetConnected(false);
    fLastConnectedHost.clear();
  }
  if (!Connected()) {
    SetState(hcs_Connecting);
    SetConnected(true);
  }
  fResponceHeaders.clear();
  fResponceStr.clear();
  fResponceCode = kNoResponceCode;
  if (Stopped()) return false;
  fLastConnectedHost = target;
  return true;
}

std::string TClientHttpStream::RequestHead(bool KeepAlive, bool WithBody) const {
  const bool classic = Profile() == TSocketProfile::Classic;
  std::string head = fRequestStr + "\r\n";
  if (!classic) head += "Host: " + fRequestHost + ":" + fRequestPort + "\r\n";
  if (!fProxyAddress.empty() && (!fProxyUserName.empty() || !fProxyPassword.empty()))
    head += "Proxy-Authorization: Basic " + EncodeBase64(fProxyUserName + ":" + fProxyPassword) + "\r\n";
  if (!fRequestUserName.empty() || !fRequestPassword.empty())
    head += "Authorization: Basic " + EncodeBase64(fRequestUserName + ":" + fRequestPassword) + "\r\n";
  for (const std::string& line : fRequestHeaders) head += line + "\r\n";
  // HTTP/1.1 keeps a connection unless told to close, HTTP/1.0 closes unless told to keep it, so
  // the Classic profile needs no line for closing.
  if (KeepAlive)
    head += "Connection: keep-alive\r\n";
  else if (!classic)
    head += "Connection: close\r\n";
  if (WithBody) head += "Content-Length: " + std::to_string(fRequestContentLength) + "\r\n";
  head += "\r\n";
  return head;
}

bool TClientHttpStream::SendRequest(bool KeepAlive) {
  SetState(hsc_SendingRequestHeaders);
  const bool withBody = fRequestContent && fRequestContentLength > 0;
  if (!WriteStr(RequestHead(KeepAlive, withBody))) return false;
  if (!withBody) return true;
  SetState(hsc_SendingRequestData);
  const uint32_t started = GetClock().TickMs();
  const bool sent = SendRequestBody();
  fStreamSendTime = GetClock().TickMs() - started;
  // An answer that came while the body went out is read as the response.
  return sent || fEarlyAnswer;
}

bool TClientHttpStream::ReadStatusLine() {
  std::string status;
  if (fEarlyAnswer) {
    // PollEarlyAnswer has put the status line first in the header list. It is taken out so that
    // fResponceHeaders holds header lines alone, as after a normal read.
    status = fResponceHeaders.front();
    fResponceHeaders.erase(fResponceHeaders.begin());
  } else if (!ReadLn(status, "\r\n", kHttpMaxResponseLine)) {
    return false;
  }
  status = std::string(Trim(status));
  if (status.empty()) return false;
  fResponceStr = status;
  // In "HTTP/1.1 200 OK" the version and its blank take 9 characters, so the code is the 3 from
  // index 9. The trim above keeps a leading blank from shifting them. A line too short, or no
  // number there, gives 0.
  fResponceCode = status.size() > 9 ? ParseInt32(std::string_view(status).substr(9, 3)).value_or(0) : 0;
  return true;
}

bool TClientHttpStream::ReadResponceHead() {
  SetState(hsc_ReceivingHeaders);
  if (!ReadStatusLine()) return false;
  if (fEarlyAnswer) {
    fResponceContentLength = AnnouncedLength(fResponceHeaders, true);
  } else {
    // A head that ends early (the peer closed, the stream stopped) is taken
    // as far as it came; one over the limits fails the request.
    auto next = [this](std::string& line, bool& tooLong) {
      tooLong = false;
      if (Stopped()) return false;
      const bool got = ReadLn(line, "\r\n", kHttpMaxResponseLine);
      // Tells an overlong line, which fails the request, from a missing one, which only ends the
      // head.
      tooLong = !got && LastLineTooLong();
      return got;
    };
    const THttpHeadEnd end = ReadHttpHeaderLines(next, kHttpMaxResponseHeaders, fResponceHeaders);
    fResponceContentLength = AnnouncedLength(fResponceHeaders, false);
    if (end == THttpHeadEnd::LineTooLong || end == THttpHeadEnd::TooManyLines) return false;
  }
  // A head cut off by the deadline is no head.
  if (TimedOut()) return false;
  // An announced size over the limit fails here, before the body is copied; without an announced
  // length the limit can only be met during the copy. A limit of 0 or less turns this check off.
  if (fMaxResponceSize > 0 && fResponceContentLength > fMaxResponceSize) {
    fResponceTooLarge = true;
    return false;
  }
  return true;
}

bool TClientHttpStream::ReadResponceBody(bool KeepAlive) {
  // A text reply without a length on a connection that closes is read until
  // the peer closes; the object keeps doing so for later requests.
  if (fResponceContentLength == 0 && !fGetUntilNoConnect &&
      !SameAsciiIgnoreCase(ResponceHeaderValue("connection"), "keep-alive") &&
      AsciiLower(ResponceHeaderValue("content-type")).find("text/") != std::string::npos)
    fGetUntilNoConnect = true;

  bool result = true;
  bool leftOpen = false;
  // With no length and no reading until close, the body counts as empty, as for a 204 reply, and
  // nothing waits for more bytes.
  if (fResponceContentLength > 0 || fGetUntilNoConnect) {
    SetState(hsc_ReceivingData);
    if (fResponceContent) {
      // When reading until the peer closes there is no count to give, so 0 is passed. The size
      // limit goes along, as this is where a reply without a length can exceed it.
      result = CopyToStream(fResponceContent, fGetUntilNoConnect ? 0 : fResponceContentLength, fMaxResponceSize);
      if (LastCopyOverLimit()) fResponceTooLarge = true;
      SetState(hsc_Done);
    } else {
      // Without a stream the body is left on the connection for the caller to read, so the state
      // stays at hsc_ReceivingData and the socket is not closed here.
      leftOpen = true;
    }
  } else {
    SetState(hsc_Done);
  }
  if (!leftOpen) {
    // Reuse needs both the caller's KeepAlive and a keep-alive from the server; a reply without a
    // Connection header ends the connection, under HTTP/1.1 too.
    if (!KeepAlive || fGetUntilNoConnect || !SameAsciiIgnoreCase(ResponceHeaderValue("connection"), "keep-alive")) {
      fLastConnectedHost.clear();
      SetConnected(false);
    }
  } else if (!KeepAlive) {
    // The caller reads the body; the next request must not go out on a
    // connection that was asked to close.
    fLastConnectedHost.clear();
  }
  return result;
}

bool TClientHttpStream::PollEarlyAnswer() {
  // The first line only if it is there already; the rest as they come.
  const int rxTimeOut = RxTimeOut();
  const bool errorOnTimeOut = SetErrorOnreadTimeOut();
  // With a time-out of 0 ReadLn does not wait, and with the error flag off finding nothing is no
  // failure. Both settings are put back before the header lines are read, since those may have to
  // be waited for.
  SetRxTimeOut(0);
  SetSetErrorOnreadTimeOut(false);
  std::string line;
  const bool got = ReadLn(line, "\r\n", kHttpMaxResponseLine);
  SetRxTimeOut(rxTimeOut);
  SetSetErrorOnreadTimeOut(errorOnTimeOut);
  if (!got || line.empty()) return false;
  fResponceHeaders.push_back(line);
  // The header lines after the status line, as many as a head may hold; a
  // line that does not come or is too long ends them, as no limit fails an
  // answer that is only looked at.
  auto next = [this](std::string& header, bool& tooLong) {
    tooLong = false;
    // The list already holds the status line, so <= leaves room for kHttpMaxResponseHeaders lines
    // after it.
    return fResponceHeaders.size() <= kHttpMaxResponseHeaders && ReadLn(header, "\r\n", kHttpMaxResponseLine);
  };
  ReadHttpHeaderLines(next, 0, fResponceHeaders);
  fEarlyAnswer = true;
  return true;
}

// True only when the whole body went out. A poll that finds an answer stops the sending, the count
// falls short, and SendRequest then goes by fEarlyAnswer. 100000 bytes make 4 blocks of up to
// 32768, the last of 1696, so each is preceded by a poll.
bool TClientHttpStream::SendRequestBody() {
  // Before each of the first four blocks, an answer that is already there ends the upload.
  return SendFromStream(fRequestContent, fRequestContentLength, 32768, [this](int n) {
           return n < 4 && PollEarlyAnswer();
         }) == fRequestContentLength;
}

int64_t TClientHttpStream::Read(void* buffer, int64_t count) {
  int64_t n = TClientSocketStream::Read(buffer, count);
  if (n > 0) fResponceBytesRead += n;
  return n;
}

// Moves nothing. With offset 0 it only answers questions: soEnd gives the announced body length,
// soCurrent the count kept by Read. The Classic profile gets 0 whatever it asks.
int64_t TClientHttpStream::Seek(int64_t offset, Origin origin) {
  if (Profile() == TSocketProfile::Classic || offset != 0) return 0;
  switch (origin) {
    case soBeginning: return 0;
    case soEnd: return fResponceContentLength;
    case soCurrent: return fResponceBytesRead;
  }
  return 0;
}

std::string TClientHttpStream::EncodeBase64(std::string_view aDataString) { return tw::EncodeBase64(aDataString); }

std::string TClientHttpStream::BuildBasicResponce(std::string_view aUser, std::string_view aPassword) {
  return "Authorization: Basic " + EncodeBase64(std::string(aUser) + ":" + std::string(aPassword));
}

std::string TClientHttpStream::BuildDigestResponce(std::string_view aUser, std::string_view aPassword,
                                                   std::string_view aCnonce, std::string_view aUri,
                                                   std::string_view aMethod, uint32_t aNonceCount,
                                                   const std::vector<std::string>& ServerAuthParams) {
  char nc[16];
  // Eight hex digits, so a count of 1 is 00000001. The same text goes into the header and the
  // hash, which must agree for the server to arrive at the same response.
  std::snprintf(nc, sizeof nc, "%08x", aNonceCount);
  const std::string realm = FieldValue(ServerAuthParams, "realm");
  const std::string algorithm = FieldValue(ServerAuthParams, "algorithm");
  const std::string qop = FieldValue(ServerAuthParams, "qop"), nonce = FieldValue(ServerAuthParams, "nonce");
  const std::string opaque = FieldValue(ServerAuthParams, "opaque"), method = AsciiUpper(aMethod);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"username", std::string(aUser)}, {"realm", realm}, {"cnonce", std::string(aCnonce)},
      {"algorithm", algorithm},         {"nc", nc},       {"uri", std::string(aUri)},
      {"qop", qop},                     {"nonce", nonce}, {"opaque", opaque},
      {"method", method}};
  const std::string ha1 = DigestCalcHA1(algorithm, aUser, realm, aPassword, nonce, aCnonce);
  pairs.emplace_back("response", DigestCalcResponse(ha1, nonce, nc, aCnonce, qop, method, aUri, ""));
  std::string out = "Authorization: Digest ";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += pairs[i].first + "=\"" + pairs[i].second + "\"";
  }
  return out;
}

void TClientHttpStream::DecodeAuthentication(std::string_view AuthData, std::vector<std::string>& List) {
  List = SplitAuthChallenge(AuthData);
}

std::string CvtHex(const uint8_t* digest, size_t count) { return DigestBytesToHex(digest, count); }

std::string DigestCalcHA1(std::string_view Algorithm, std::string_view UserName, std::string_view Realm,
                          std::string_view Password, std::string_view Nonce, std::string_view CNonce) {
  // MD5 of user:realm:password; the md5-sess form hashes that hex text again with both nonces.
  // Another algorithm name, or none, keeps the plain form.
  std::string ha1 = Md5Hex(std::string(UserName) + ":" + std::string(Realm) + ":" + std::string(Password));
  if (SameAsciiIgnoreCase(Algorithm, "md5-sess"))
    ha1 = Md5Hex(ha1 + ":" + std::string(Nonce) + ":" + std::string(CNonce));
  return ha1;
}

std::string DigestCalcResponse(std::string_view HA1, std::string_view Nonce, std::string_view NonceCount,
                               std::string_view CNonce, std::string_view Qop, std::string_view Method,
                               std::string_view DigestUri, std::string_view HEntity) {
  std::string a2 = std::string(Method) + ":" + std::string(DigestUri);
  if (SameAsciiIgnoreCase(Qop, "auth-int")) a2 += ":" + std::string(HEntity);
  const std::string ha2 = Md5Hex(a2);
  std::string text = std::string(HA1) + ":" + std::string(Nonce) + ":";
  // With the qop auth the hashed text is HA1:nonce:nc:cnonce:auth:HA2. Without a qop it is
  // HA1:nonce:HA2, and the count and client nonce are left out of it.
  if (!Qop.empty()) text += std::string(NonceCount) + ":" + std::string(CNonce) + ":" + std::string(Qop) + ":";
  return Md5Hex(text + ha2);
}

}  // namespace tw
