/*
 * Drives one client session: opening the socket, an optional look-up hop, login, signed requests
 * and an orderly close. SetConnected(true) runs the opening steps in that order, and Login leaves
 * behind the client hash and server token with which SendRequest signs. SendRequest only writes,
 * so its caller must read the reply through ReadLine before sending the next request. Both
 * directions share the deadline that BeginExchange sets. Failures at the protocol level raise
 * EGfsError, while the line primitives report a lost connection by returning false.
 */
#include "client/fileshare/GfsConnector.h"

#include <algorithm>

#include "core/TextCodec.h"

namespace tw {

namespace {

constexpr const char* kNotConnected = "Not connected to the remote computer!";
constexpr const char* kCannotWrite = "Unable to communicate with the remote computer!";
constexpr const char* kNoResponce = "No responce from the remote computer!";

TSocketProfile SocketProfileOf(TGfsProfile p) {
  return p == TGfsProfile::Classic ? TSocketProfile::Classic : TSocketProfile::SetupTool;
}

// Empty pieces count: "a:b" gives two, "a:" gives "a" and "", and an empty string gives one empty
// piece. The pieces are views into s, so s must outlive them unchanged.
std::vector<std::string_view> SplitAtColons(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(':', from);
    pieces.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

void RefuseLineBreaks(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos)
    throw EGfsError("A line sent to the file-share server may not contain a line break!");
}

}  // namespace

std::string GfsLineTooLongText() {
  return "The server sent a line longer than the " + std::to_string(kGfsMaxLineLength) + " bytes a line may have!";
}

std::string GfsPropertiesTooLargeText() {
  return "The server sent properties larger than the " + std::to_string(kGfsMaxPropertyBytes) +
         " bytes they may have!";
}

std::string GfsDataSetTooLargeText() {
  return "The server sent a data set larger than the " + std::to_string(kGfsMaxDataSetBytes) +
         " bytes it may have!";
}

std::string GfsQuoted(std::string_view value) {
  if (value.find('"') != std::string_view::npos)
    throw EGfsError("A value of a request to the file-share server may not contain a double quote!");
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  out += value;
  out += '"';
  return out;
}

// Without values the result is the bare verb, with no trailing blank.
std::string GfsRequest(std::string_view verb, const std::vector<std::string>& values) {
  std::string out(verb);
  for (size_t i = 0; i < values.size(); ++i) {
    out += i == 0 ? " " : ",";
    out += GfsQuoted(values[i]);
  }
  return out;
}

TGfsConnector::TGfsConnector(uint32_t aDataTimeOut, TGfsProfile profile)
    : TClientSocketStream(32768, SocketProfileOf(profile)), fGfsProfile(profile), fDataTimeOut(aDataTimeOut) {
  SetMaxLineLength(kGfsMaxLineLength);
}

// Wiping first is possible because the close line is sent unsigned and needs neither hash nor
// token.
TGfsConnector::~TGfsConnector() {
  Wipe(fPassword);
  Wipe(fClientHash);
  Wipe(fUserId);
  Wipe(fServerToken);
  Wipe(fRequestStr);
  try {
    SetConnected(false);
  } catch (...) {
    // A destructor has no one to tell; the secrets are wiped already and the
    // socket closes with the object.
  }
}

// Overwrites the characters before clearing, since clear() by itself only resets the length and
// leaves the old contents in the buffer.
void TGfsConnector::Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), ' ');
  secret.clear();
}

// ReadLn returns false both for a missing line and for one over the limit; LastLineTooLong tells
// the two apart.
bool TGfsConnector::ReadLine(std::string& line) {
  if (ReadLn(line, "\r\n")) return true;
  if (!LastLineTooLong()) return false;
  line.clear();
  // The rest of the line is still on its way: the connection is of no more use.
  SetConnected(false);
  throw EGfsLimitError(GfsLineTooLongText());
}

void TGfsConnector::BeginExchange() {
  // Seconds become milliseconds in 64 bits and are capped at the 32-bit maximum: 30 gives 30000,
  // while 5000000 would give 5000000000 and is cut to 4294967295 instead of wrapping to a short
  // deadline.
  SetDeadline(static_cast<uint32_t>(std::min<uint64_t>(uint64_t(fDataTimeOut) * 1000u, 0xFFFFFFFFu)));
}

bool TGfsConnector::WriteLine(std::string_view line) {
  RefuseLineBreaks(line);
  return WriteLn(line, "\r\n");
}

bool TGfsConnector::OpenSocket(const std::string& host, const std::string& port) {
  SetHostAddress(host);
  SetHostPort(port);
  // The cap of 2^30 keeps the conversion to int from turning a huge time-out negative.
  const int seconds = static_cast<int>(std::min<uint32_t>(fDataTimeOut, 1u << 30));
  SetTxTimeOut(seconds);
  SetRxTimeOut(seconds);
  SetConnectTimeOut(seconds);
  // The base class is named explicitly: the override would start another look-up and login from
  // here.
  TClientSocketStream::SetConnected(true);
  if (Connected() && fStopCheck && fStopCheck()) TClientSocketStream::SetConnected(false);
  return Connected();
}

void TGfsConnector::SetConnected(bool value) {
  if (!value) {
    if (!Connected()) {
      // A lost or aborted connection: only the socket is left to close.
      TClientSocketStream::SetConnected(false);
      return;
    }
    // The close line is an exchange of its own, however long the session was idle.
    BeginExchange();
    // The result is ignored, because the socket is closed whether or not the line went out.
    WriteLine("0:0:close");
    TClientSocketStream::SetConnected(false);
    Wipe(fClientHash);
    Wipe(fServerToken);
    return;
  }
  if (Connected()) return;
  // Connect, look-up hop and login: one exchange.
  BeginExchange();
  std::string name, host, port;
  ParseUserHostPort(fAddress, name, host, port);
  if (!OpenSocket(host, port)) return;
  if (!name.empty()) {
    Lookup(name);
    // A name in the resolved address is dropped, so there is never a second look-up hop.
    std::string ignored;
    ParseUserHostPort(fResolvedAddress, ignored, host, port);
    // A stop ends the connect quietly. Any other failure to reach the resolved address goes on to
    // Login, which raises "Not connected", unlike a failure of the first socket, which returns
    // without an error.
    if (!OpenSocket(host, port) && fStopCheck && fStopCheck()) return;
  }
  Login();
}

void TGfsConnector::Lookup(const std::string& name) {
  fResolvedAddress.clear();
  if (!Connected()) throw EGfsError(kNotConnected);
  try {
    if (!WriteLine("0:0:" + GfsRequest("lookup", {fUserId, name}))) throw EGfsError(kCannotWrite);
    if (!ReadLine(fResponceStr)) throw EGfsError(kNoResponce);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (fResponceStr.rfind("220 ", 0) != 0) throw EGfsError("Address lookup failed, " + fResponceStr);
    std::string address;
    if (!ReadLine(address)) throw EGfsError("The server is no longer connected or not responding!");
    fResolvedAddress = std::string(Trim(address));
  } catch (...) {
    // The look-up host is done with, whatever happened.
    TClientSocketStream::SetConnected(false);
    throw;
  }
  TClientSocketStream::SetConnected(false);
}

// Reads two lines, the greeting and then the token line, and computes the hash last because it
// depends on the realm. Session values of an earlier login are cleared before anything is sent.
void TGfsConnector::Login() {
  if (!Connected()) throw EGfsError(kNotConnected);
  try {
    Wipe(fClientHash);
    Wipe(fServerToken);
    fServerRealm.clear();
    fServerDesc.clear();
    const std::string user =
        "0:0:" + GfsRequest("user", {fUserId, MachineIdString(), std::to_string(fClientClass)});
    if (!WriteLine(user)) throw EGfsError(kCannotWrite);
    if (!ReadLine(fResponceStr)) throw EGfsError(kNoResponce);
    if (fResponceStr.rfind("220 ", 0) != 0) throw EGfsError("Connection failed, " + fResponceStr);
    std::string token;
    if (fGfsProfile == TGfsProfile::Classic) {
      if (size_t colon = fResponceStr.find(':'); colon != std::string::npos)
        fServerDesc = fResponceStr.substr(colon + 1);
      if (!ReadLine(token)) throw EGfsError(kNoResponce);
      size_t colon = token.find(':');
      // With "tok:a:b" this branch yields token "tok" and realm "a:b"; the other profile sees
      // three pieces and refuses the line.
      if (colon == std::string::npos) throw EGfsError("Invalid responce from the remote computer!");
      fServerToken = token.substr(0, colon);
      fServerRealm = token.substr(colon + 1);
    } else {
      auto greeting = SplitAtColons(fResponceStr);
      // A greeting with another number of pieces only leaves the description empty; the login
      // continues.
      if (greeting.size() == 2) fServerDesc = std::string(greeting[1]);
      if (!ReadLine(token)) throw EGfsError(kNoResponce);
      auto pieces = SplitAtColons(token);
      if (pieces.size() != 2) throw EGfsError("Invalid responce from the remote computer!");
      fServerToken = std::string(pieces[0]);
      fServerRealm = std::string(pieces[1]);
    }
    Wipe(token);
    fClientHash = CalcClientHash(fUserId, fPassword, fServerRealm, &fHash, fGfsProfile);
  } catch (...) {
    // The override is used here, so a server still connected gets the close line and the session
    // secrets are wiped.
    SetConnected(false);
    throw;
  }
}

void TGfsConnector::SendRequest(std::string_view aRequest) {
  if (!Connected()) throw EGfsError(kNotConnected);
  // Checked before the counter moves, so a refused request uses up no number.
  RefuseLineBreaks(aRequest);
  // Adding as unsigned avoids signed overflow, which is undefined: after 2147483647 the counter
  // continues at -2147483648.
  fClientCommandIndex = static_cast<int32_t>(static_cast<uint32_t>(fClientCommandIndex) + 1u);
  fRequestStr = SignRequest(fClientHash, fServerToken, aRequest, fClientCommandIndex, &fHash, fGfsProfile);
  // A request and its reply: one exchange.
  BeginExchange();
  if (!WriteLine(fRequestStr)) throw EGfsError("Unable to send request to the remote computer!");
}

void TGfsConnector::RequestKeepAlive() {
  // Cleared first so that a failed send does not leave the previous reply in LastResponce.
  fResponceStr.clear();
  SendRequest(GfsRequest("ping", {MachineIdString(), std::to_string(fClientClass)}));
  ReadLine(fResponceStr);
}

}  // namespace tw
