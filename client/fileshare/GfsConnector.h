#pragma once
// The client end of the file-share server's line protocol: a socket stream
// that connects to a configured address (with an optional look-up hop),
// logs in, signs every later request line with a running counter, keeps the
// session alive and closes it in order.
//
// Wire format: lines ended by CR LF. A request line is unsigned,
// "0:0:<request>", or signed, "<counter>:<signature>:<request>"
// (SignRequest). Request arguments stand between double quotes, separated
// by commas; the server knows no escape, so a value may hold no double quote
// (GfsQuoted refuses one) and no line may hold CR or LF (WriteLine refuses
// it): a value can never add arguments or lines. Reply lines begin with a
// three-digit code and a blank.
//
// Login: `0:0:user "<user id>","<machine id>","<client class>"` is answered
// by "220 <greeting>" (a greeting "<text>:<description>" names the server)
// and "<token>:<realm>"; the client hash CalcClientHash(user id, password,
// realm) signs what follows, so the password never travels. An address
// "name@host:port" first asks host:port `0:0:lookup "<user id>","<name>"`,
// answered by "220 …" and the address to connect to.
//
// Profiles: the setup tool's connector splits the greeting and the token
// line at every ":" (exactly two pieces each); the classic player's takes
// everything after the first ":" of the greeting as the description and
// cuts the token line at its first ":" (so a realm may hold ":").
//
// Limits: a server is not trusted. A line longer than kGfsMaxLineLength
// fails the exchange (EGfsLimitError) before more is held, and every
// exchange ends within the data time-out as a whole, however slowly bytes
// come: the login (connect, look-up hop and login), each request with its
// reply (SendRequest), and each block of a transfer (the transfer streams
// call BeginExchange for it). A time-out shows as a missing line or a
// failed write, with the texts of each step.
//
// Threads: one thread uses a connector at a time; another may only call
// Abort (see TTcpSocketStream).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fileshare/NetworkIds.h"
#include "client/net/SocketStream.h"
#include "shared/config/Md5Stream.h"

namespace tw {

// The client class sent at login and keep-alive unless set otherwise.
inline constexpr int32_t kDefaultGfsClientClass = 1001;

// What a client takes from a server at most. The longest lines the server
// sends are the rows of its data sets (CSV rows of a few text fields of up
// to 256 characters, escaped) and the property lines of a file: a few
// kilobytes. A file's property block and a data set (a listing of a few
// hundred rows) are bounded as a whole, each line counted with what keeping
// it costs.
inline constexpr size_t kGfsMaxLineLength = 65536;
inline constexpr size_t kGfsMaxPropertyBytes = 1 << 20;
inline constexpr size_t kGfsMaxDataSetBytes = 16 << 20;
// The memory a kept line takes.
inline size_t GfsKeptSize(const std::string& line) { return sizeof(std::string) + line.size(); }

// A reply over one of those limits: told as it stands (the connection is
// closed), never taken for another failure.
class EGfsLimitError : public EGfsError {
 public:
  using EGfsError::EGfsError;
};
// "The server sent a line longer than the 65536 bytes a line may have!" and
// the like.
std::string GfsLineTooLongText();
std::string GfsPropertiesTooLargeText();
std::string GfsDataSetTooLargeText();

// "\"" + value + "\""; raises EGfsError when value holds a double quote.
std::string GfsQuoted(std::string_view value);
// verb followed by the quoted values, joined by ",": `get "a","Lock=1"`.
std::string GfsRequest(std::string_view verb, const std::vector<std::string>& values);

class TGfsConnector : public TClientSocketStream {
 public:
  // aDataTimeOut: seconds for sending, receiving and connecting.
  explicit TGfsConnector(uint32_t aDataTimeOut, TGfsProfile profile = TGfsProfile::SetupTool);
  // Wipes the secrets, then disconnects (sending the close line when connected).
  ~TGfsConnector() override;

  TGfsProfile GfsProfile() const { return fGfsProfile; }

  // host, host:port or name@host:port (port 87 when none).
  const std::string& Address() const { return fAddress; }
  void SetAddress(const std::string& v) { fAddress = v; }
  const std::string& UserId() const { return fUserId; }
  void SetUserId(const std::string& v) { fUserId = v; }
  // Only used to compute the client hash; never sent.
  void SetPassword(const std::string& v) { fPassword = v; }
  const std::string& Password() const { return fPassword; }
  int32_t ClientClass() const { return fClientClass; }
  void SetClientClass(int32_t v) { fClientClass = v; }
  uint32_t DataTimeOut() const { return fDataTimeOut; }
  void SetDataTimeOut(uint32_t v) { fDataTimeOut = v; }
  // The process-wide machine id.
  std::string MachineIdString() const { return GetMachineId(fGfsProfile); }
  void SetMachineIdString(const std::string& v) { SetMachineId(v, fGfsProfile); }

  const std::string& LastResponce() const { return fResponceStr; }
  const std::string& RequestStr() const { return fRequestStr; }
  const std::string& ClientHash() const { return fClientHash; }
  const std::string& ServerToken() const { return fServerToken; }
  const std::string& ServerRealm() const { return fServerRealm; }
  const std::string& ServerDesc() const { return fServerDesc; }
  const std::string& ResolvedAddress() const { return fResolvedAddress; }
  // The request counter: 0 at first, one up before each signed request, never reset.
  int32_t ClientCommandIndex() const { return fClientCommandIndex; }
  TMd5Stream& Hash() { return fHash; }

  // True: connect (look-up hop, login) unless connected; a socket that does
  // not connect leaves Connected false without an error, a failed look-up
  // or login raises EGfsError and leaves the connector disconnected. False:
  // send the close line when connected, close, forget the session.
  void SetConnected(bool value) override;
  // Signs and writes one request line.
  void SendRequest(std::string_view aRequest);
  // Sends the ping request and reads one reply line into LastResponce.
  void RequestKeepAlive();

  // Writes line + CR LF; false when it did not go out whole. Raises EGfsError
  // for a line that holds CR or LF.
  bool WriteLine(std::string_view line);
  // Reads one CR LF line; false when none came (the connection ended, the
  // wait or the exchange ran out of time, an abort). Raises EGfsLimitError
  // for a line over kGfsMaxLineLength, after closing the connection.
  bool ReadLine(std::string& line);

  // Starts an exchange: from now on the connector's waits, reads and writes
  // end within the data time-out as a whole (none without one).
  void BeginExchange();

  // Asked after every socket connect: true cancels the connect (the socket
  // is closed again and Connected stays false). A thread that owns the
  // connector for a while sets it, so that a stop that comes while it
  // connects is not lost when the connect clears the abort flag.
  void SetStopCheck(std::function<bool()> stop) { fStopCheck = std::move(stop); }

 protected:
  void Login();
  void Lookup(const std::string& name);

 private:
  // Opens the socket to host:port with the data time-out; false when it did
  // not connect or a stop was asked for.
  bool OpenSocket(const std::string& host, const std::string& port);
  void Wipe(std::string& secret);

  const TGfsProfile fGfsProfile;
  std::string fAddress;
  std::string fUserId;
  std::string fPassword;
  std::string fRequestStr;
  std::string fResponceStr;
  uint32_t fDataTimeOut;
  std::string fServerToken;
  std::string fServerRealm;
  std::string fServerDesc;
  std::string fResolvedAddress;
  int32_t fClientCommandIndex = 0;
  std::string fClientHash;
  TMd5Stream fHash;
  int32_t fClientClass = kDefaultGfsClientClass;
  std::function<bool()> fStopCheck;
};

}  // namespace tw
