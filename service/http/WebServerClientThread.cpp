/*
 * Serves HTTP requests on one connection and builds the replies. ProcessConnection loops:
 * ReadRequestLine parses the first line, HandleRequest reads the headers, any form body and the
 * credentials, and ProcessRequest then answers through the Send methods. The loop goes round again
 * only while fKeepAlive holds. HandleRequest sets that flag from the request, SendErrorResponce
 * clears it and ConnectionLine tells the client, so it must be settled before a reply's headers
 * are built. Header lines are gathered in one text and written before the body.
 */
#include "service/http/WebServerClientThread.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>

#include "service/http/HttpHelpers.h"
#include "shared/config/Escaping.h"
#include "shared/config/Md5Stream.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

constexpr const char* kCrLf = "\r\n";
// Leaves the head element open: the page builders add the title and close it themselves.
constexpr const char* kPageHead =
    "<html> <head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n";

// Collects the lines of a reply's header block so it goes out in one send.
struct Lines {
  std::string text;
  // An empty line adds just the line break, which is how the replies below end their header block.
  void Add(std::string_view line) {
    text += line;
    text += kCrLf;
  }
};

// Pads to eight digits but does not cut: 255 gives "000000FF", and a value above 32 bits gives up
// to sixteen digits, which still fit the buffer.
std::string Hex8(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// The bias is a fraction of a day, worked out from the offset at construction: an offset of 120
// minutes gives -120 / 1440, a twelfth of a day to subtract.
TWebSvrThread::TWebSvrThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut)
    : TTCPServerClientThread(aServerData, aClientSocket, aDataTimeOut) {
  fDigestAuthSecret = Hex8(static_cast<uint32_t>(aClientSocket));
  // Added to a local time to give UTC.
  fUTCBias = -LocalOffsetMinutes(GetClock().NowDays()) / 1440.0;
}

// The base destructor joins the thread only after the fields of this class are gone, which is why
// WaitFor has to come before destruction.
TWebSvrThread::~TWebSvrThread() = default;

// ---------------------------------------------------------------------------
// Request side

std::string TWebSvrThread::GetHeaderValue(std::string_view HeaderName) const {
  return HttpHeaderValue(fHeaders, HeaderName, THttpHeaderName::AsSent);
}

// Joins the values of all Accept lines with commas, so "text/html" and "image/png" on two lines
// give "text/html,image/png". A flag marks the first value, since testing the result for emptiness
// would drop the comma after an empty first value.
std::string TWebSvrThread::Accept() const {
  std::string out;
  bool first = true;
  for (const auto& h : fHeaders) {
    std::optional<std::string_view> value = HttpHeaderLineValue(h, "ACCEPT", THttpHeaderName::AsSent);
    if (!value) continue;
    if (!first) out += ",";
    out += *value;
    first = false;
  }
  return out;
}

// Leaves fHeaders, fAuthorizationInfo and fKeepAlive alone; ResetState, ReadRequestLine and the
// readers further down take care of those.
void TWebSvrThread::ClearRequest() {
  fMethod.clear();
  fUrl.clear();
  fQueryString.clear();
  fHttp.clear();
  fUser.clear();
  fPassword.clear();
  fQueryFields.clear();
  fContentLength = 0;
  fIsQuery = false;
}

void TWebSvrThread::ResetState() {
  fKeepAlive = true;
  ClearRequest();
  fHeaders.clear();
}

// None means there is nothing to answer, Bad earns a 400. The fields are stored only once the
// whole line has passed, so a Bad line leaves them empty. For "GET /a?x=1 HTTP/1.1" the method is
// "GET", the address "/a", the query "x=1" and the version "1.1".
TWebSvrThread::LineResult TWebSvrThread::ReadRequestLine() {
  ClearRequest();
  fAuthorizationInfo.clear();

  std::string line;
  // Skips blank lines ahead of a request. The stop request is looked at as well, so that a client
  // sending nothing but blank lines cannot hold the thread after Terminate.
  for (;;) {
    if (!StreamReadLn(line, fMaxHeaderLineSize)) return LastLineTooLong() ? LineResult::Bad : LineResult::None;
    if (!line.empty() || IsTerminated()) break;
  }
  // Still empty here only when the loop was left because of a stop request.
  if (line.empty()) return LineResult::None;

  size_t sp = line.find(' ');
  if (sp == std::string::npos || sp == 0) return LineResult::Bad;
  std::string method = line.substr(0, sp);
  std::string rest = line.substr(sp + 1);
  sp = rest.find(' ');
  if (sp == std::string::npos || sp == 0) return LineResult::Bad;
  std::string target = rest.substr(0, sp);
  rest = rest.substr(sp + 1);
  bool isQuery = false;
  std::string query;
  // The query is cut off before the address is decoded, so an encoded question mark stays part of
  // the address. The query itself is kept undecoded for SplitHttpFields.
  size_t q = target.find('?');
  if (q != std::string::npos) {
    isQuery = true;
    query = target.substr(q + 1);
    target.resize(q);
  }
  std::string_view tail = Trim(rest);
  // The second test refuses "HTTP/" with no version behind it; what the version says is not
  // checked here.
  if (tail.substr(0, 5) != "HTTP/" || tail.size() == 5) return LineResult::Bad;
  fMethod = std::move(method);
  fUrl = DecodeCGIString(target);
  fIsQuery = isQuery;
  fQueryString = std::move(query);
  fHttp = std::string(tail.substr(5));
  return LineResult::Parsed;
}

bool TWebSvrThread::ReadHeaders() {
  fHeaders.clear();
  // Feeds lines to ReadHttpHeaderLines and tells it whether a failed read was an overlong line or
  // the end of the connection.
  auto next = [this](std::string& line, bool& tooLong) {
    const bool got = StreamReadLn(line, fMaxHeaderLineSize);
    tooLong = !got && LastLineTooLong();
    return got;
  };
  // A head that breaks off or breaks a limit is no request.
  if (ReadHttpHeaderLines(next, fMaxHeaderLineCount, fHeaders) == THttpHeadEnd::Complete) return true;
  // Drops the lines read so far, so that the error page that follows does not draw on a refused
  // head, for instance for its CORS lines.
  fHeaders.clear();
  return false;
}

// A value that cannot be parsed leaves the length at 0 and returns false, which HandleRequest
// answers with 400.
bool TWebSvrThread::ReadContentLength() {
  const std::optional<uint64_t> length = ParseContentLength(GetHeaderValue("Content-Length"));
  fContentLength = length.value_or(0);
  return length.has_value();
}

// Fills fQueryFields from the body alone; the query string of a POST is not split. An empty body
// succeeds before its content type is looked at.
bool TWebSvrThread::ReadFormBody() {
  fQueryFields.clear();
  if (fContentLength == 0) return true;
  if (!SameAsciiText(GetHeaderValue("Content-Type"), "application/x-www-form-urlencoded")) return false;
  // The body is held whole, so its size is bounded.
  if (fMaxContentLength != 0 && fContentLength > fMaxContentLength) return false;
  // StreamReadBlock takes a 32-bit count, so a greater length would be cut short by the cast
  // below.
  if (fContentLength > UINT32_MAX - 1) return false;
  std::string body(static_cast<size_t>(fContentLength) + 1, '\0');
  uint32_t got = StreamReadBlock(body.data(), static_cast<uint32_t>(fContentLength));
  // A body that ends early or times out is refused whole, not split into partial fields.
  if (got != fContentLength) return false;
  SplitHttpFields(std::string_view(body.data(), got), fQueryFields);
  return true;
}

// Only takes the header apart; whether the user may pass is not decided here. For Digest there is
// no password, and the other fields stay in fAuthorizationInfo for the check. An unknown scheme
// leaves all three empty.
void TWebSvrThread::ReadCredentials() {
  fUser.clear();
  fPassword.clear();
  fAuthorizationInfo.clear();
  std::string value = GetHeaderValue("authorization");
  if (value.empty()) return;
  fAuthorizationInfo = ParseAuthorizationValue(value);
  std::string scheme = FieldValue(fAuthorizationInfo, "_authorization");
  if (SameAsciiText(scheme, "Digest")) {
    fUser = FieldValue(fAuthorizationInfo, "username");
  } else if (!SameAsciiText(scheme, "Basic")) {
    fAuthorizationInfo.clear();
  } else {
    fUser = FieldValue(fAuthorizationInfo, "username");
    fPassword = FieldValue(fAuthorizationInfo, "password");
  }
}

// Reads what the method calls for, settles fKeepAlive and the credentials, then runs
// ProcessRequest. The body of a PUT, or of a POST when fDecodePostData is off, is still on the
// connection at that point: a handler that keeps the connection open must read its fContentLength
// bytes, or ReadRequestLine would take them for the next request.
void TWebSvrThread::HandleRequest() {
  int kind;
  bool ok;
  if (fMethod == "GET") {
    kind = wrk_GET;
    ok = ReadHeaders();
    if (ok) SplitHttpFields(fQueryString, fQueryFields);
  } else if (fMethod == "POST") {
    kind = wrk_POST;
    ok = ReadHeaders() && ReadContentLength() && (!fDecodePostData || ReadFormBody());
  } else if (fMethod == "HEAD") {
    kind = wrk_HEAD;
    ok = ReadHeaders();
  } else if (fMethod == "PUT") {
    kind = wrk_PUT;
    ok = ReadHeaders() && ReadContentLength();
  } else if (fMethod == "OPTIONS") {
    // The query is split as for GET, so that a preflight names its command.
    kind = wrk_OPTIONS;
    ok = ReadHeaders();
    if (ok) SplitHttpFields(fQueryString, fQueryFields);
  } else {
    // The headers of an unknown method stay unread, which does no harm because the error reply
    // ends the connection.
    kind = wrk_None;
    ok = false;
  }
  if (!ok) {
    SendErrorResponce(400, "");
    return;
  }
  std::string connection = GetHeaderValue("Connection");
  // Without a Connection header the connection ends after the reply, whatever the version. With
  // one, versions up to "1.0" stay open only on "keep-alive", and later ones unless it says
  // "close". The versions are compared as text.
  if (connection.empty()) fKeepAlive = false;
  else if (fHttp.compare("1.0") <= 0) fKeepAlive = SameAsciiText(connection, "keep-alive");
  else fKeepAlive = !SameAsciiText(connection, "close");
  ReadCredentials();

  bool handled = false;
  // A handler that raises is answered with 500. Should sending that page raise too, the exception
  // reaches ProcessConnection, which ends the loop.
  try {
    ProcessRequest(kind, handled);
    if (!handled) SendErrorResponce(405, "");
  } catch (const std::exception& e) {
    SendErrorResponce(500, e.what());
  } catch (...) {
    SendErrorResponce(500, "");
  }
}

void TWebSvrThread::ProcessConnection() {
  try {
    for (;;) {
      LineResult r = ReadRequestLine();
      if (r == LineResult::None) break;
      if (r == LineResult::Bad) SendErrorResponce(400, "");
      else HandleRequest();
      // Must be tested before ResetState, which sets fKeepAlive back to true for the next request.
      if (!fKeepAlive || !IsActive()) break;
      ResetState();
    }
  } catch (...) {
    // What raises here came from reading a request or from sending an error
    // page, where no reply can go out any more: the connection closes, which
    // is what the client sees.
    fKeepAlive = false;
  }
}

// ---------------------------------------------------------------------------
// Reply side

std::string TWebSvrThread::DateTimeToGMTStr(DayTime DateTime) { return tw::DateTimeToGMTStr(DateTime); }
DayTime TWebSvrThread::GMTStrToDateTime(std::string_view DateStr) { return tw::GMTStrToDateTime(DateStr); }
std::string TWebSvrThread::GetMimeType(std::string_view FileExtn) { return tw::GetMimeType(FileExtn); }
std::string TWebSvrThread::GetMimeExtnFromTypeName(std::string_view MimeTypeName) {
  return tw::GetMimeExtnFromTypeName(MimeTypeName);
}

std::string TWebSvrThread::ConnectionLine() const {
  return fKeepAlive ? "Connection: keep-alive" : "Connection: close";
}

// NowDays is already UTC (MakeDigestNonce converts it to local time), so unlike the modification
// times it needs no LocalToGMT.
std::string TWebSvrThread::DateLine() const { return "Date: " + tw::DateTimeToGMTStr(GetClock().NowDays()); }

// Fills origin even when the answer is false, so callers may use it only after true. With no
// fCorsOrigins set, no origin is allowed.
bool TWebSvrThread::CorsAllowed(std::string& origin) const {
  origin = GetHeaderValue("Origin");
  if (origin.empty() || !fCorsOrigins) return false;
  return CorsOriginAllowed(*fCorsOrigins, origin);
}

void TWebSvrThread::WriteCorsHeaders(std::string& out, bool AllowCredentials) const {
  WriteCorsLines(out, "POST, GET, OPTIONS", AllowCredentials);
}

// Adds nothing when the origin is missing or not allowed, so replies can call it unconditionally.
// It names the request's own origin instead of "*", which browsers reject for requests with
// credentials.
void TWebSvrThread::WriteCorsLines(std::string& out, std::string_view Methods, bool AllowCredentials) const {
  std::string origin;
  if (!CorsAllowed(origin)) return;
  Lines l;
  l.Add("Access-Control-Allow-Origin: " + origin);
  l.Add("Access-Control-Allow-Methods: " + std::string(Methods));
  if (AllowCredentials) {
    l.Add("Access-Control-Allow-Credentials: true");
    l.Add("Access-Control-Allow-Headers: Authorization");
  }
  // This text comes from the request and is written back into a header line, hence HeaderSafe.
  std::string requested = HeaderSafe(GetHeaderValue("Access-Control-Request-Headers"));
  if (!requested.empty()) l.Add("Access-Control-Expose-Headers: " + requested);
  l.Add("Access-Control-Max-Age: 3600");
  out += l.text;
}

void TWebSvrThread::MakeDigestNonce(std::string& Nonce, std::string& Opaque) const {
  Clock& clock = GetClock();
  double localDays = UtcToLocal(clock.NowDays());
  Opaque = Hex8(clock.TickMs()) + ":" + Hex8(static_cast<uint32_t>(static_cast<int64_t>(std::floor(localDays))));
  Nonce = Md5Hex(Opaque + ":" + fDigestAuthSecret);
}

void TWebSvrThread::SendErrorResponce(int ErrorCode, std::string_view ErrorStr) {
  // Comes first because ConnectionLine reads the flag; every error reply therefore announces and
  // causes the end of the connection.
  fKeepAlive = false;
  std::string status = HttpStatusLine(ErrorCode);
  std::string message = ErrorStr.empty() ? status : std::string(ErrorStr);
  std::string page = std::string(kPageHead) + "<title>Request Error</title>\r\n</head>\r\n<body>\r\n" +
                     HtmlEscape(message) + "\r\n</body>\r\n</html>\r\n";
  Lines l;
  l.Add("HTTP/1.1 " + status);
  l.Add("Server: " + fServerName);
  l.Add(ConnectionLine());
  if (ErrorCode == 405) l.Add("Allow: GET, POST, OPTIONS");
  WriteCorsHeaders(l.text, true);
  l.Add("Content-type: text/html");
  l.Add(DateLine());
  // StreamWriteLn puts a line break after the page, so the length counts two bytes more: a page of
  // 300 bytes is announced as 302.
  l.Add("Content-Length: " + std::to_string(page.size() + 2));
  // The challenge has to go in before the empty line that closes the headers. Any type other than
  // Basic gets a Digest challenge, and any Digest type other than wat_Digest_MD5 is offered as
  // MD5-sess.
  if (ErrorCode == 401) {
    if (fAuthenticationType == wat_Basic) {
      l.Add("WWW-Authenticate: basic realm=\"" + fRealm + "\"");
    } else {
      std::string nonce, opaque;
      MakeDigestNonce(nonce, opaque);
      l.Add("WWW-Authenticate: Digest realm=\"" + fRealm + "\", qop=\"auth\"," +
            (fAuthenticationType == wat_Digest_MD5 ? " algorithm=\"MD5\", nonce=\"" : " algorithm=\"MD5-sess\", nonce=\"") +
            nonce + "\"," + " opaque=\"" + opaque + "\"");
    }
  }
  l.Add("");
  if (StreamWriteStr(l.text)) StreamWriteLn(page);
}

// Leaves fKeepAlive as it is, so the connection can go on; the zero length tells the client that
// no body follows.
void TWebSvrThread::SendQuickResponce(int HttpStatusCode) {
  Lines l;
  l.Add("HTTP/1.1 " + HttpStatusLine(HttpStatusCode));
  l.Add("Server: " + fServerName);
  l.Add(DateLine());
  l.Add(ConnectionLine());
  l.Add("Content-Length: 0");
  l.Add("");
  StreamWriteStr(l.text);
}

// Announces the length a GET would deliver but sends no body. LastModified is local time, and 0
// leaves its line out.
void TWebSvrThread::SendHeadResponce(DayTime LastModified, int64_t ContentLength, std::string_view MimeType) {
  Lines l;
  l.Add("HTTP/1.1 200 OK");
  l.Add("Server: " + fServerName);
  l.Add(DateLine());
  l.Add("MIME-version: 1.0");
  l.Add(ConnectionLine());
  if (!MimeType.empty()) l.Add("Content-type: " + std::string(MimeType));
  l.Add("Content-Length: " + std::to_string(ContentLength));
  if (LastModified != 0) l.Add("Last-Modified: " + tw::DateTimeToGMTStr(LocalToGMT(LastModified)));
  l.Add("");
  StreamWriteStr(l.text);
}

// An origin that is not allowed still gets a 200, only without the CORS lines, and it is the
// browser that then refuses the call.
void TWebSvrThread::SendPreflightResponce(DayTime Expires, bool AllowCredentials) {
  Lines l;
  l.Add("HTTP/1.1 200 OK");
  l.Add("Server: " + fServerName);
  l.Add(DateLine());
  l.Add("MIME-version: 1.0");
  l.Add("Allow: GET, POST, OPTIONS");
  l.Add(ConnectionLine());
  l.Add("Content-Length: 0");
  if (Expires > 0) l.Add("Expires: " + tw::DateTimeToGMTStr(LocalToGMT(Expires)));
  WriteCorsHeaders(l.text, AllowCredentials);
  l.Add("");
  StreamWriteStr(l.text);
}

// OtherHeaders goes in as it stands, so it must bring its own line breaks and the empty line that
// ends the block. Neither Connection nor Content-Length is written here; a caller that needs them
// passes them in OtherHeaders.
void TWebSvrThread::SendResponceHeader(std::string_view Status, DayTime LastModified, DayTime Expires,
                                       std::string_view OtherHeaders) {
  Lines l;
  l.Add("HTTP/1.1 " + (Status.empty() ? std::string("200 OK") : std::string(Status)));
  l.Add("Server: " + fServerName);
  l.Add(DateLine());
  if (LastModified != 0) l.Add("Last-modified: " + tw::DateTimeToGMTStr(LocalToGMT(LastModified)));
  if (Expires != 0) l.Add("Expires: " + tw::DateTimeToGMTStr(LocalToGMT(Expires)));
  if (OtherHeaders.empty()) l.Add("");
  else l.text += OtherHeaders;
  StreamWriteStr(l.text);
}

// Title and HtmlBody are placed in the page as HTML, without the escaping SendErrorResponce does,
// so callers must escape plain text first. When empty, they fall back to the status text and the
// status line.
void TWebSvrThread::SendResponce(int ResponceCode, std::string_view Title, std::string_view HtmlBody,
                                 DayTime LastModified, DayTime Expires) {
  std::string text = HttpStatusText(ResponceCode);
  std::string status = HttpStatusLine(ResponceCode);
  std::string title = Title.empty() ? (text.empty() ? std::string("Unknown Error") : text) : std::string(Title);
  std::string body = HtmlBody.empty() ? status : std::string(HtmlBody);
  std::string page = std::string(kPageHead) + "<title>" + title + "</title>\r\n</head>\r\n<body>\r\n" + body +
                     "\r\n</body>\r\n</html>\r\n";
  Lines l;
  l.Add("HTTP/1.1 " + status);
  l.Add("Server: " + fServerName);
  l.Add(ConnectionLine());
  l.Add("Content-type: text/html");
  l.Add(DateLine());
  if (LastModified != 0) l.Add("Last-modified: " + tw::DateTimeToGMTStr(LocalToGMT(LastModified)));
  if (Expires != 0) l.Add("Expires: " + tw::DateTimeToGMTStr(LocalToGMT(Expires)));
  l.Add("Content-Length: " + std::to_string(page.size() + 2));
  l.Add("");
  if (StreamWriteStr(l.text)) StreamWriteLn(page);
}

void TWebSvrThread::SendRedirectResponce(std::string_view RedirectUrl) {
  // The page shows the address as text, so it is escaped for HTML there.
  std::string shown = HtmlEscape(RedirectUrl);
  std::string page = std::string(kPageHead) +
                     "<title>Redirect Page</title>\r\n</head>\r\n<body>\r\nPage redirected to <a href=\"" + shown +
                     "\">" + shown + "\r\n</body>\r\n</html>\r\n";
  Lines l;
  l.Add("HTTP/1.1 302 redirect page");
  l.Add("Server: " + fServerName);
  l.Add(ConnectionLine());
  l.Add("Content-type: text/html");
  l.Add(DateLine());
  // A header needs URL encoding, not HTML escaping, so this starts from the address as passed in
  // and not from the escaped text.
  l.Add("Location: " + EncodeCGIString(RedirectUrl));
  l.Add("Content-Length: " + std::to_string(page.size() + 2));
  l.Add("");
  if (StreamWriteStr(l.text)) StreamWriteLn(page);
}

// Keeps the stream alive until the send has ended, then frees it on every path, including a
// refused range or an exception.
bool TWebSvrThread::SendStream(std::unique_ptr<TDataStream> Stream, int64_t BytesToSend, bool StreamCanSeek,
                               DayTime LastModified, DayTime Expires, std::string_view MimeType, bool TimesAreLocal,
                               uint16_t TransferBlockSize) {
  return SendStream(Stream.get(), BytesToSend, StreamCanSeek, LastModified, Expires, MimeType, TimesAreLocal,
                    TransferBlockSize);
}

// The caller keeps the stream. A null stream or a negative size returns false with no reply
// written. Without a range the body starts at the stream's current position; with one, the stream
// is moved first. For "bytes=0-99" of 1000 bytes the reply is a 206 with "Content-Range: bytes
// 0-99/1000" and a length of 100.
bool TWebSvrThread::SendStream(TDataStream* Stream, int64_t BytesToSend, bool StreamCanSeek, DayTime LastModified,
                               DayTime Expires, std::string_view MimeType, bool TimesAreLocal,
                               uint16_t TransferBlockSize) {
  if (!Stream || BytesToSend < 0) return false;
  // An empty body gets its headers and no range handling.
  std::string rangeValue = BytesToSend > 0 ? std::string(Trim(GetHeaderValue("Range"))) : std::string();
  bool ranged = !rangeValue.empty();
  TByteRange range{0, BytesToSend - 1};
  if (ranged) {
    // The range is settled before any header is written, because a refusal needs a different
    // status line. A stream that cannot seek refuses every range.
    bool valid = StreamCanSeek && ParseByteRange(rangeValue, BytesToSend, range);
    if (valid) {
      try {
        valid = Stream->Seek(range.first, TDataStream::soBeginning) == range.first;
      } catch (...) {
        // A stream that cannot go there gets the range refused (416 below).
        valid = false;
      }
    }
    if (!valid) {
      SendErrorResponce(416, "Invalid range request");
      return false;
    }
  }
  // Both ends of the range are included, hence the 1: 0 to 99 is 100 bytes.
  int64_t count = ranged ? range.last - range.first + 1 : BytesToSend;
  DayTime modified = TimesAreLocal ? LocalToGMT(LastModified) : LastModified;
  DayTime expires = TimesAreLocal ? LocalToGMT(Expires) : Expires;

  Lines l;
  l.Add(ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 ok");
  l.Add(ConnectionLine());
  l.Add("Content-type: " + std::string(MimeType));
  l.Add(DateLine());
  l.Add("Last-modified: " + tw::DateTimeToGMTStr(modified));
  // Tests the value as passed in, since a zero converted from local time need no longer be zero.
  if (Expires != 0) l.Add("Expires: " + tw::DateTimeToGMTStr(expires));
  if (!CustomName.empty()) l.Add("Custom-Name: " + HeaderSafe(CustomName));
  l.Add(StreamCanSeek ? "Accept-Ranges: bytes" : "Accept-Ranges: none");
  if (ranged)
    l.Add("Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
          std::to_string(BytesToSend));
  WriteCorsLines(l.text, "POST, GET", true);
  l.Add("Content-length: " + std::to_string(count));
  l.Add("");
  // The body follows the headers at once.
  if (!StreamWriteStr(l.text, count > 0)) return false;
  // False here means that the body fell short after its headers had gone out, so no error page can
  // replace the reply.
  return StreamSendStream(*Stream, count, TransferBlockSize);
}

}  // namespace tw
