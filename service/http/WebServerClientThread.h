#pragma once
// The connection thread of an HTTP/1.1 server: reads requests (request line,
// headers, query or form fields, credentials), hands each one to
// ProcessRequest of a descendant, keeps the connection for further requests
// when keep-alive applies, and offers the replies (streams with byte ranges,
// error pages with authentication challenges, CORS preflight and the rest).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/Clock.h"
#include "core/DataStream.h"
#include "service/http/TcpServer.h"
#include "shared/web/HttpHead.h"

namespace tw {

enum TWebSvrAuthenticationType { wat_Basic, wat_Digest_MD5, wat_Digest_MD5Sess };

// Request kinds handed to ProcessRequest; a method of no kind (wrk_None) is
// refused with 400 before it.
enum TWebRequestKind : int { wrk_None = -1, wrk_GET = 0, wrk_PUT = 1, wrk_POST = 2, wrk_HEAD = 3, wrk_OPTIONS = 5 };

// Limits of a request; beyond them it is refused with 400.
inline constexpr uint32_t kDefaultMaxHeaderLineSize = static_cast<uint32_t>(kHttpMaxHeadLineSize);
inline constexpr uint32_t kDefaultMaxHeaderLineCount = static_cast<uint32_t>(kHttpMaxHeaderLines);
inline constexpr uint64_t kDefaultMaxContentLength = 65536;

class TWebSvrThread : public TTCPServerClientThread {
 public:
  TWebSvrThread(void* aServerData, int aClientSocket, uint32_t aDataTimeOut);
  ~TWebSvrThread() override;

  // The current request.
  const std::vector<std::string>& Headers() const { return fHeaders; }
  const std::string& Method() const { return fMethod; }
  const std::string& URL() const { return fUrl; }
  const std::string& HttpVersion() const { return fHttp; }
  const std::string& User() const { return fUser; }
  const std::string& Password() const { return fPassword; }
  uint64_t ContentLength() const { return fContentLength; }
  const std::vector<std::string>& QueryFields() const { return fQueryFields; }
  const std::string& QueryString() const { return fQueryString; }
  bool IsQuery() const { return fIsQuery; }
  const std::vector<std::string>& AuthorizationInfo() const { return fAuthorizationInfo; }
  // Values of every "Accept" header, trimmed, joined with ",".
  std::string Accept() const;
  // Value of the first header of that name (ignoring case), trimmed; empty when none.
  std::string GetHeaderValue(std::string_view HeaderName) const;

  // Settings.
  const std::string& Realm() const { return fRealm; }
  void SetRealm(const std::string& v) { fRealm = v; }
  const std::string& ServerName() const { return fServerName; }
  void SetServerName(const std::string& v) { fServerName = v; }
  bool KeepAlive() const { return fKeepAlive; }
  void SetKeepAlive(bool v) { fKeepAlive = v; }
  // 0 = no limit.
  uint32_t MaxHeaderLineSize() const { return fMaxHeaderLineSize; }
  void SetMaxHeaderLineSize(uint32_t v) { fMaxHeaderLineSize = v; }
  uint32_t MaxHeaderLineCount() const { return fMaxHeaderLineCount; }
  void SetMaxHeaderLineCount(uint32_t v) { fMaxHeaderLineCount = v; }
  uint64_t MaxContentLength() const { return fMaxContentLength; }
  void SetMaxContentLength(uint64_t v) { fMaxContentLength = v; }
  bool DecodePostData() const { return fDecodePostData; }
  void SetDecodePostData(bool v) { fDecodePostData = v; }
  TWebSvrAuthenticationType AuthenticationType() const { return fAuthenticationType; }
  void SetAuthenticationType(TWebSvrAuthenticationType v) { fAuthenticationType = v; }
  const std::string& DigestSecret() const { return fDigestAuthSecret; }
  void SetDigestSecret(const std::string& v) { fDigestAuthSecret = v; }
  // Origins whose pages get the CORS headers; none by default.
  void SetCorsOrigins(std::shared_ptr<const std::vector<std::string>> origins) { fCorsOrigins = std::move(origins); }
  // Sent as a "Custom-Name: " header with stream replies when not empty.
  std::string CustomName;

  // Replies. Times are day counts.
  // Sends BytesToSend bytes of the stream (a single byte range when the
  // request asks for one and the stream can seek). True when the headers and
  // every body byte were sent. A missing stream sends nothing and fails; an
  // empty one gets the headers with "Content-length: 0".
  bool SendStream(TDataStream* Stream, int64_t BytesToSend, bool StreamCanSeek, DayTime LastModified, DayTime Expires,
                  std::string_view MimeType, bool TimesAreLocal, uint16_t TransferBlockSize);
  // The same, taking over the stream: it is freed on every path.
  bool SendStream(std::unique_ptr<TDataStream> Stream, int64_t BytesToSend, bool StreamCanSeek, DayTime LastModified,
                  DayTime Expires, std::string_view MimeType, bool TimesAreLocal, uint16_t TransferBlockSize);
  void SendErrorResponce(int ErrorCode, std::string_view ErrorStr);
  void SendQuickResponce(int HttpStatusCode);
  void SendHeadResponce(DayTime LastModified, int64_t ContentLength, std::string_view MimeType);
  void SendPreflightResponce(DayTime Expires, bool AllowCredentials);
  void SendResponceHeader(std::string_view Status, DayTime LastModified, DayTime Expires, std::string_view OtherHeaders);
  void SendResponce(int ResponceCode, std::string_view Title, std::string_view HtmlBody, DayTime LastModified,
                    DayTime Expires);
  void SendRedirectResponce(std::string_view RedirectUrl);

  DayTime LocalToGMT(DayTime LocalDateTime) const { return LocalDateTime + fUTCBias; }
  DayTime GMTToLocal(DayTime GMTDateTime) const { return GMTDateTime - fUTCBias; }
  static std::string DateTimeToGMTStr(DayTime DateTime);
  static DayTime GMTStrToDateTime(std::string_view DateStr);
  static std::string GetMimeType(std::string_view FileExtn);
  static std::string GetMimeExtnFromTypeName(std::string_view MimeTypeName);

 protected:
  void ResetState() override;
  void ProcessConnection() override;
  // Serves one parsed request; sends the reply itself and sets Handled.
  virtual void ProcessRequest(int RequestKind, bool& Handled) = 0;

  // Appends the CORS lines for an allowed Origin to a header block.
  void WriteCorsHeaders(std::string& Lines, bool AllowCredentials) const;
  void MakeDigestNonce(std::string& Nonce, std::string& Opaque) const;

 private:
  enum class LineResult { None, Parsed, Bad };
  // Empties what a request line and its fields set.
  void ClearRequest();
  LineResult ReadRequestLine();
  bool ReadHeaders();
  bool ReadContentLength();
  bool ReadFormBody();
  void ReadCredentials();
  void HandleRequest();
  std::string ConnectionLine() const;
  std::string DateLine() const;
  bool CorsAllowed(std::string& origin) const;
  // The CORS lines for an allowed Origin, with the methods named.
  void WriteCorsLines(std::string& Lines, std::string_view Methods, bool AllowCredentials) const;

  std::vector<std::string> fHeaders;
  std::string fMethod;
  std::string fUrl;
  std::string fHttp;
  std::string fUser;
  std::string fPassword;
  std::string fRealm = "QUV_WEB";
  std::string fServerName = "QUV/1.0";
  uint64_t fContentLength = 0;
  bool fKeepAlive = true;
  double fUTCBias = 0;
  std::vector<std::string> fQueryFields;
  std::string fQueryString;
  bool fIsQuery = false;
  uint32_t fMaxHeaderLineSize = kDefaultMaxHeaderLineSize;
  uint32_t fMaxHeaderLineCount = kDefaultMaxHeaderLineCount;
  uint64_t fMaxContentLength = kDefaultMaxContentLength;
  bool fDecodePostData = true;
  std::vector<std::string> fAuthorizationInfo;
  TWebSvrAuthenticationType fAuthenticationType = wat_Basic;
  std::string fDigestAuthSecret;
  std::shared_ptr<const std::vector<std::string>> fCorsOrigins;
};

}  // namespace tw
