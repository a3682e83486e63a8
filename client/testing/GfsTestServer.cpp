/*
 * Plays a small file-share service on the loopback address, so that client code can be tested
 * against normal, scripted and broken replies. Serve cuts the incoming bytes of a connection into
 * CRLF lines, and HandleLine splits a line into counter, signature and request. Unsigned lines may
 * log in, look up a name or close; the rest pass the checks in Signed, which a login on the same
 * connection must precede, and go on to Get, Put or Command. A handler that returns false makes
 * Serve return. Tests change settings and read recorded requests from their own threads, so shared
 * state is guarded by fLock and changes that waiters look for are announced through fChanged.
 */
#include "client/testing/GfsTestServer.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "shared/config/Escaping.h"
#include "shared/config/Md5Stream.h"

namespace tw::testing {

namespace {

// Tested while no line end has been found, so Pending may pass this by up to one 64 KiB receive
// before the session ends.
constexpr size_t kMaxLine = 1 << 20;
// 16777217, the size that the OversizedBlock fault announces in a block header; no data follows
// that header.
constexpr int64_t kOversized = 16 * 1024 * 1024 + 1;
// The modification and creation day of every listed file: 2024-05-01 10:00 UTC.
constexpr const char* kListDay = "45413.4166666667";

// substr shortens itself to what is there, so a text shorter than the prefix compares unequal
// instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Inner quotes are not escaped, and QuotedValues knows no escapes either.
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The values between double quotes, in order.
std::vector<std::string> QuotedValues(std::string_view request) {
  // From get "/a.mp3" "PropertiesOnly=1" come the two values /a.mp3 and PropertiesOnly=1. Text
  // outside the quotes is skipped, and a last quote without a partner ends the scan with its text
  // dropped.
  std::vector<std::string> values;
  size_t at = 0;
  for (;;) {
    size_t open = request.find('"', at);
    if (open == std::string_view::npos) return values;
    size_t close = request.find('"', open + 1);
    if (close == std::string_view::npos) return values;
    values.emplace_back(request.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

// The value of "name=value" among values ("" when absent), and whether it is there.
std::string Option(const std::vector<std::string>& values, std::string_view name, bool* present = nullptr) {
  // Starts at 1 because value 0 is the uri of a transfer. The size test must come before
  // v[name.size()], which would otherwise read past a short value.
  for (size_t i = 1; i < values.size(); ++i) {
    std::string_view v = values[i];
    if (v.size() > name.size() && v[name.size()] == '=' && SameTextIgnoreCase(v.substr(0, name.size()), name)) {
      if (present) *present = true;
      return std::string(v.substr(name.size() + 1));
    }
  }
  if (present) *present = false;
  return "";
}

// Signs one transfer block in both directions. The size goes in as text, so the digits must be the
// ones written in the header: Put passes on what it received, unparsed. An end block has the size
// "0" and an empty digest, which leaves two colons side by side before the token.
std::string BlockSignature(int64_t index, const std::string& hash, const std::string& sizeText,
                           const std::string& digest, const std::string& token) {
  return Md5Hex(Md5Hex(std::to_string(index) + ":" + hash + ":" + sizeText) + ":" + digest + ":" + token);
}

// "/a/b/*.*" and "/a/b" both name the folder "/a/b/".
std::string FolderOf(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "*.*") == 0) path.resize(path.size() - 3);
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

// What one connection remembers between requests. It lives on the stack of Serve and is used by
// that thread alone, while the server's own fields need fLock.
struct TGfsTestServer::Session {
  explicit Session(TcpSocket& socket) : Socket(socket) {}
  TcpSocket& Socket;
  int Number = 0;
  // Bytes received but not yet used. One receive may bring a request together with its property
  // lines or block data, so whatever reads from the socket has to go through this buffer.
  std::string Pending;
  bool LoggedIn = false;
  std::string ClientHash, Token, MachineId;
  // The highest counter accepted so far. Starting from 0, the first signed request needs at least
  // 1, and a second login on the connection does not set it back.
  int64_t LastCounter = 0;
  // The pause between the bytes sent while a drip lasts (0: none).
  int DripMs = 0;
};

TGfsTestServer::TGfsTestServer(int port) : fAliases(AliasesFixture()) {
  fServer = std::make_unique<TLoopbackServer>(
      "The file-share test server", [this](TcpSocket& socket) { Serve(socket); },
      [this] {
        { std::lock_guard<std::mutex> lock(fLock); }
        // A waiter holds fLock from testing its condition until it sleeps. Passing through the
        // lock first keeps this wake-up from falling between the two and being missed.
        fChanged.notify_all();
      },
      port);
}

// The stop runs in the destructor body, thus before the lock, the maps and the condition that
// connections use are destroyed.
TGfsTestServer::~TGfsTestServer() { Stop(); }

void TGfsTestServer::Stop() { fServer->Stop(); }

std::string TGfsTestServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

// The first row names the columns with their types and the others are data, as in the rows
// DataSetRows builds. Command leaves the first out of the count, so these four rows are announced
// as DataSetCount=3.
std::vector<std::string> TGfsTestServer::AliasesFixture() {
  return {
      R"("Name:S:256","Type:N","Rights:N","DisplayName:S:256","ServerDesc:S:256","HttpRootPath:S:256","MimeType:S:256","Ext:S:256")",
      R"("/Public",0,135,"Public Files","Test Server","","","")",
      R"("/_dynupdate",0,1,"Updates","Test Server","","","")",
      R"("/Audio",3,135,"Audio Lists","Test Server","","Audio/Mpeg",".mp3")",
  };
}

// The key is lower-cased here and again in Login, which makes user ids independent of case. Adding
// an id twice replaces its password.
void TGfsTestServer::AddAccount(const std::string& userId, const std::string& password) {
  std::lock_guard<std::mutex> lock(fLock);
  fAccounts[AsciiLower(userId)] = password;
}

void TGfsTestServer::SetRealm(const std::string& realm) {
  std::lock_guard<std::mutex> lock(fLock);
  fRealm = realm;
}

void TGfsTestServer::SetDescription(const std::string& description) {
  std::lock_guard<std::mutex> lock(fLock);
  fDescription = description;
}

// Takes precedence over the accounts until an empty list is set. With fewer than two lines Login
// ends the session after sending them.
void TGfsTestServer::SetLoginReply(std::vector<std::string> lines) {
  std::lock_guard<std::mutex> lock(fLock);
  fLoginReply = std::move(lines);
}

// The name is matched exactly, case included, against the second quoted value of a lookup request.
void TGfsTestServer::AddLookup(const std::string& name, const std::string& address) {
  std::lock_guard<std::mutex> lock(fLock);
  fLookups[name] = address;
}

// An empty list brings the built-in answer back. A scripted one is used once the request has
// passed its signature check; closeAfter then ends the session behind it.
void TGfsTestServer::SetLineReply(const std::string& verb, std::vector<std::string> lines, bool closeAfter) {
  std::lock_guard<std::mutex> lock(fLock);
  if (lines.empty())
    fLineReplies.erase(AsciiLower(verb));
  else
    fLineReplies[AsciiLower(verb)] = TScripted{std::move(lines), closeAfter};
}

void TGfsTestServer::SetAliases(std::vector<std::string> csvLines) {
  std::lock_guard<std::mutex> lock(fLock);
  fAliases = std::move(csvLines);
}

// Replaces bytes and properties together. The uri is the exact key for transfers, and listings
// find their folders by cutting it at the slashes, so no folder has to be created first.
void TGfsTestServer::PutFile(const std::string& uri, std::string bytes, std::vector<std::string> properties) {
  std::lock_guard<std::mutex> lock(fLock);
  fFiles[uri] = TGfsServerFile{std::move(bytes), std::move(properties)};
}

// Gives a copy, so Get goes on sending the same bytes even if a test replaces or removes the file
// meanwhile.
std::optional<TGfsServerFile> TGfsTestServer::File(const std::string& uri) const {
  std::lock_guard<std::mutex> lock(fLock);
  auto it = fFiles.find(uri);
  if (it == fFiles.end()) return std::nullopt;
  return it->second;
}

void TGfsTestServer::RemoveFile(const std::string& uri) {
  std::lock_guard<std::mutex> lock(fLock);
  fFiles.erase(uri);
}

// At least 1, because the block loop in Get advances by this size and would not move on with 0.
void TGfsTestServer::SetDownloadMode(TGfsDownloadMode mode, int32_t blockSize) {
  std::lock_guard<std::mutex> lock(fLock);
  fDownloadMode = mode;
  fDownloadBlockSize = std::max(blockSize, 1);
}

// With 0 or less, Put takes the block size the client asked for, or 32768 if it asked for none.
void TGfsTestServer::SetUploadMode(TGfsUploadMode mode, int32_t grantedBlockSize) {
  std::lock_guard<std::mutex> lock(fLock);
  fUploadMode = mode;
  fGrantedBlockSize = grantedBlockSize;
}

// A negative number keeps the acknowledgements going to the end. With 2, the first two blocks get
// "325 OK", the third gets "305 ok", and later ones get no answer.
void TGfsTestServer::SetVerifyStopAfter(int blocks) {
  std::lock_guard<std::mutex> lock(fLock);
  fVerifyStopAfter = blocks;
}

// A negative faultAt stands for half the size of the file in transfer. Raw transfers are cut at
// the exact offset, blocked ones at the first block boundary at or after it.
void TGfsTestServer::SetFault(TGfsFault fault, int64_t faultAt) {
  std::lock_guard<std::mutex> lock(fLock);
  fFault = fault;
  fFaultAt = faultAt;
}

void TGfsTestServer::SetHostileReply(const std::string& verb, TGfsHostile kind) {
  std::lock_guard<std::mutex> lock(fLock);
  if (kind == TGfsHostile::None)
    fHostile.erase(AsciiLower(verb));
  else
    fHostile[AsciiLower(verb)] = kind;
}

// At least 1, since Io::Send takes 0 to mean that no drip is on.
void TGfsTestServer::SetDripInterval(int ms) {
  std::lock_guard<std::mutex> lock(fLock);
  fDripMs = std::max(ms, 1);
}

void TGfsTestServer::SetPace(int ms) {
  std::lock_guard<std::mutex> lock(fLock);
  fPaceMs = std::max(ms, 0);
}

size_t TGfsTestServer::AbandonedReplies() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fAbandoned;
}

// The verb has to be lower-case already: SetHostileReply stores it so, and HandleLine passes it on
// so.
TGfsHostile TGfsTestServer::HostileReply(const std::string& verb) const {
  std::lock_guard<std::mutex> lock(fLock);
  auto it = fHostile.find(verb);
  return it == fHostile.end() ? TGfsHostile::None : it->second;
}

// Waits on the condition instead of sleeping, so a stop cuts the pause short. Other notifications
// only make it test again. False means the server is stopping and the caller should give up.
bool TGfsTestServer::Pause(int ms) {
  std::unique_lock<std::mutex> lock(fLock);
  fChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fServer->Stopping(); });
  return !fServer->Stopping();
}

void TGfsTestServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    // Frees transfers that took their settings under the old number. One that starts later reads
    // the new number and stalls again until the next call.
    ++fStallGeneration;
  }
  fChanged.notify_all();
}

std::vector<TGfsServerRequest> TGfsTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fRequests;
}

// Verbs are recorded in lower case, so pass "get", not "GET".
std::vector<TGfsServerRequest> TGfsTestServer::Requests(const std::string& verb) const {
  std::lock_guard<std::mutex> lock(fLock);
  std::vector<TGfsServerRequest> out;
  for (const auto& r : fRequests)
    if (r.Verb == verb) out.push_back(r);
  return out;
}

// Counts the requests held since the last ClearRequests and returns false if the time runs out
// first.
bool TGfsTestServer::WaitForRequests(size_t n, int ms) const {
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fRequests.size() >= n; });
}

// Call it between transfers, because Get and Put keep an index into this list until they end.
void TGfsTestServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(fLock);
  fRequests.clear();
}

std::string TGfsTestServer::LastMachineId() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fLastMachineId;
}

std::string TGfsTestServer::LastClientClass() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fLastClientClass;
}

// The index lets a transfer add its reply, byte count and block headers later, since it is
// recorded before the outcome is known.
size_t TGfsTestServer::Record(TGfsServerRequest r) {
  size_t index;
  {
    std::lock_guard<std::mutex> lock(fLock);
    fRequests.push_back(std::move(r));
    index = fRequests.size() - 1;
  }
  fChanged.notify_all();
  return index;
}

void TGfsTestServer::SetReply(size_t index, const std::string& reply, int64_t bytes) {
  std::lock_guard<std::mutex> lock(fLock);
  if (index >= fRequests.size()) return;
  // The first reply stays. A finished upload thus shows its accepting line, such as "310 OK", and
  // calls with an empty reply just update the byte count.
  if (fRequests[index].Reply.empty()) fRequests[index].Reply = reply;
  if (bytes >= 0) fRequests[index].BytesReceived = bytes;
}

// One snapshot under one lock, so a test that changes settings during a transfer affects the next
// one. The values are matched to the fields by position, so keep both in the same order.
TGfsTestServer::TTransferSettings TGfsTestServer::TransferSettings() const {
  std::lock_guard<std::mutex> lock(fLock);
  return {fDownloadMode, fDownloadBlockSize, fUploadMode, fGrantedBlockSize, fVerifyStopAfter,
          fFault,        fFaultAt,           fStallGeneration, fDripMs, fPaceMs};
}

void TGfsTestServer::AddBlockHeader(size_t index, const std::string& header) {
  std::lock_guard<std::mutex> lock(fLock);
  if (index < fRequests.size()) fRequests[index].BlockHeaders.push_back(header);
}

// The generation comes from the snapshot taken at the start of the transfer. A release that
// arrives before this wait begins therefore still counts, and the loop is not entered. Raising
// fStalled first is what WaitForStall looks for.
bool TGfsTestServer::WaitForRelease(int generation) {
  std::unique_lock<std::mutex> lock(fLock);
  ++fStalled;
  fChanged.notify_all();
  while (!fServer->Stopping() && fStallGeneration == generation)
    fChanged.wait_for(lock, std::chrono::milliseconds(50));
  --fStalled;
  return !fServer->Stopping();
}

bool TGfsTestServer::WaitForStall(int ms) const {
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fStalled > 0; });
}

// ---------------------------------------------------------------------------
// One connection

namespace {

// False covers the idle limit, a stop, a closed connection and a receive error alike. The bytes
// added may hold part of a line or several lines.
bool Receive(TcpSocket& socket, std::string& pending, const std::function<bool()>& stop) {
  if (socket.WaitReadableSliced(kTestServerIdleMs, stop, 50) != SocketWait::Ready) return false;
  char buf[65536];
  long n = socket.Recv(buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

void TGfsTestServer::Serve(TcpSocket& socket) {
  Session s(socket);
  {
    std::lock_guard<std::mutex> lock(fLock);
    s.Number = ++fConnections;
  }
  auto stop = [this] { return fServer->Stopping(); };
  for (;;) {
    size_t end = s.Pending.find("\r\n");
    if (end == std::string::npos) {
      // The length is tested only when no complete line is waiting, so many short requests
      // received together do not end the session.
      if (s.Pending.size() > kMaxLine || !Receive(socket, s.Pending, stop)) return;
      continue;
    }
    std::string line = s.Pending.substr(0, end);
    // The line and its CRLF must be gone before HandleLine runs, because Put reads properties and
    // data from the same buffer.
    s.Pending.erase(0, end + 2);
    if (!HandleLine(s, line)) return;
  }
}

// Reading and writing for the handlers. It holds nothing but references, so a handler can make its
// own at no cost while buffer and drip stay in the session.
struct TGfsTestServer::Io {
  Session& S;
  TGfsTestServer& Server;
  bool Receive() {
    // The full name is needed, as the member Receive hides the free function.
    return tw::testing::Receive(S.Socket, S.Pending, [this] { return Server.fServer->Stopping(); });
  }
  bool Line(std::string& line) {
    for (;;) {
      size_t end = S.Pending.find("\r\n");
      if (end != std::string::npos) {
        line = S.Pending.substr(0, end);
        S.Pending.erase(0, end + 2);
        return true;
      }
      if (S.Pending.size() > kMaxLine || !Receive()) return false;
    }
  }
  bool Bytes(size_t n, std::string& out) {
    // With n at 0 nothing is read and the result is an empty text. A false return leaves the bytes
    // received so far in Pending.
    while (S.Pending.size() < n)
      if (!Receive()) return false;
    out = S.Pending.substr(0, n);
    S.Pending.erase(0, n);
    return true;
  }
  // While a drip lasts, a byte at a time; a client that leaves a drip is counted.
  bool Send(std::string_view bytes) {
    if (S.DripMs <= 0) return S.Socket.SendAll(bytes.data(), bytes.size());
    for (char c : bytes) {
      // Pausing before the byte means that a stop returns here and is not counted as a client that
      // left. The pause takes fLock, so do not call Send with that lock held.
      if (!Server.Pause(S.DripMs)) return false;
      if (!S.Socket.SendAll(&c, 1)) {
        Server.NoteAbandoned();
        return false;
      }
    }
    return true;
  }
  bool SendLine(std::string_view text) { return Send(std::string(text) + "\r\n"); }
  bool SendLines(const std::vector<std::string>& lines) {
    std::string all;
    // The lines are joined so that a reply goes out in one send when no drip is on.
    for (const auto& l : lines) all += l + "\r\n";
    return Send(all);
  }
};

void TGfsTestServer::NoteAbandoned() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    ++fAbandoned;
  }
  fChanged.notify_all();
}

// Sends the prefix and then letters with no line end, up to kEndlessBytes. The result is false in
// each case, so the session does not outlive this reply.
bool TGfsTestServer::SendEndless(Io& io, const std::string& prefix) {
  // Besides slowing the stream, a drip would let Io::Send count a client that leaves, and the loop
  // below would count it again.
  io.S.DripMs = 0;
  if (!io.Send(prefix)) return false;
  const std::string chunk(65536, 'A');
  for (int64_t sent = 0; sent < kEndlessBytes; sent += static_cast<int64_t>(chunk.size())) {
    if (fServer->Stopping()) return false;
    if (!io.Send(chunk)) {
      NoteAbandoned();
      return false;
    }
  }
  return false;
}

bool TGfsTestServer::HandleLine(Session& s, const std::string& line) {
  TGfsServerRequest r;
  r.Connection = s.Number;
  r.Line = line;
  size_t c1 = line.find(':');
  // The first two colons divide the line, so the request itself may contain more. 7:ab12:ping
  // gives counter 7, signature ab12 and request ping; a line starting with 0:0: is unsigned. With
  // fewer than two colons the whole line is the request.
  size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
  if (c2 == std::string::npos) {
    r.Request = line;
  } else {
    r.Counter = StrToInt64Def(line.substr(0, c1), -1);
    r.Signature = line.substr(c1 + 1, c2 - c1 - 1);
    r.Request = line.substr(c2 + 1);
    r.Signed = !(r.Counter == 0 && r.Signature == "0");
  }
  // Without a space find gives npos, and substr then takes the whole request, as for a plain ping.
  r.Verb = AsciiLower(r.Request.substr(0, r.Request.find(' ')));
  r.Values = QuotedValues(r.Request);
  Io io{s, *this};
  if (!r.Signed) {
    if (r.Verb == "user" || r.Verb == "lookup") {
      const bool go = r.Verb == "user" ? Login(s, r) : Lookup(s, r);
      // A drip lasts for one request; without this reset the next reply on the connection would
      // drip too.
      s.DripMs = 0;
      return go;
    }
    if (r.Verb == "close") {
      Record(std::move(r));
      return false;
    }
    // The session goes on after this refusal, so the client may still log in on the same
    // connection.
    r.Reply = "401 Request not signed";
    Record(r);
    return io.SendLine(r.Reply);
  }
  const bool go = Signed(s, r);
  s.DripMs = 0;
  return go;
}

bool TGfsTestServer::Login(Session& s, TGfsServerRequest& r) {
  Io io{s, *this};
  // The quoted values are the user id, the machine id and the client class, in that order; missing
  // ones count as empty.
  const std::string id = r.Values.size() > 0 ? r.Values[0] : "";
  std::vector<std::string> reply;
  bool scripted;
  {
    std::lock_guard<std::mutex> lock(fLock);
    fLastMachineId = r.Values.size() > 1 ? r.Values[1] : "";
    fLastClientClass = r.Values.size() > 2 ? r.Values[2] : "";
    scripted = !fLoginReply.empty();
    // Cleared before the account is looked up, so a failed login also ends an earlier one on this
    // connection.
    s.LoggedIn = false;
    s.MachineId = fLastMachineId;
    if (scripted) {
      reply = fLoginReply;
    } else if (auto it = fAccounts.find(AsciiLower(id)); it != fAccounts.end()) {
      // Connection 2 with the token count reaching 5 gets "tok2x5". The count is shared by all
      // connections, so a repeated login gets a new token.
      s.Token = "tok" + std::to_string(s.Number) + "x" + std::to_string(++fTokens);
      // The client must build the same hash from lower-cased id, realm and password, as it is not
      // sent. It enters both request and block signatures.
      s.ClientHash = Md5Hex(AsciiLower(id) + ":" + fRealm + ":" + Utf8ToLowBytes(it->second));
      reply = {"220 Ready:" + fDescription, s.Token + ":" + fRealm};
      s.LoggedIn = true;
    } else {
      reply = {"530 Unknown user " + id};
    }
  }
  if (scripted && reply.size() >= 2) {
    // A scripted token line signs later requests as usual when it has the usual form.
    const std::string& tokenLine = reply[1];
    size_t colon = tokenLine.find(':');
    std::lock_guard<std::mutex> lock(fLock);
    if (colon != std::string::npos) {
      auto it = fAccounts.find(AsciiLower(id));
      s.Token = tokenLine.substr(0, colon);
      // An id without an account is hashed with an empty password, so a scripted login can work
      // without AddAccount.
      s.ClientHash = Md5Hex(AsciiLower(id) + ":" + tokenLine.substr(colon + 1) + ":" +
                            (it == fAccounts.end() ? std::string() : Utf8ToLowBytes(it->second)));
      s.LoggedIn = true;
    }
  }
  r.Reply = reply.empty() ? "" : reply[0];
  Record(r);
  const TGfsHostile hostile = HostileReply("user");
  if (hostile == TGfsHostile::EndlessLine) return SendEndless(io, "220 ");
  if (hostile == TGfsHostile::Drip) s.DripMs = TransferSettings().DripMs;
  if (!io.SendLines(reply)) return false;
  // A refused account login leaves the session open for another try; a scripted reply without a
  // token line ends it.
  return !(scripted && reply.size() < 2);
}

// Needs no login. The first quoted value is not looked at; the name is the second.
bool TGfsTestServer::Lookup(Session& s, TGfsServerRequest& r) {
  Io io{s, *this};
  const std::string name = r.Values.size() > 1 ? r.Values[1] : "";
  std::vector<std::string> reply;
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto it = fLookups.find(name);
    if (it != fLookups.end())
      reply = {"220 Address follows", it->second};
    else
      reply = {"550 Unknown name " + name};
  }
  r.Reply = reply[0];
  Record(r);
  const TGfsHostile hostile = HostileReply("lookup");
  if (hostile == TGfsHostile::EndlessLine) return SendEndless(io, "220 ");
  if (hostile == TGfsHostile::Drip) s.DripMs = TransferSettings().DripMs;
  return io.SendLines(reply);
}

bool TGfsTestServer::Signed(Session& s, TGfsServerRequest& r) {
  Io io{s, *this};
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (!s.LoggedIn) {
      refusal = "401 Not logged in";
    } else {
      // The counter is written back from its number, so a client has to sign its plain decimal
      // form. The request is hashed exactly as received, after the second colon.
      const std::string expected =
          Md5Hex(s.ClientHash + ":" + s.Token + ":" + std::to_string(r.Counter) + ":" + Md5Hex(r.Request));
      r.SignatureValid = r.Signature == expected;
      int64_t& last = s.LastCounter;
      // The signature is judged first, so a wrongly signed request does not move the counter.
      // After 7, another 7 or a 3 is refused while 9 is accepted: gaps are fine, repeats are not.
      if (!r.SignatureValid)
        refusal = "401 Invalid request signature";
      else if (r.Counter <= last)
        refusal = "401 Invalid request counter";
      else
        last = r.Counter;
    }
  }
  if (!refusal.empty()) {
    r.Reply = refusal;
    Record(r);
    return io.SendLine(refusal);
  }
  const TGfsHostile hostile = HostileReply(r.Verb);
  if (hostile == TGfsHostile::EndlessLine) {
    r.Reply = "(a line without end)";
    Record(r);
    return SendEndless(io, "100 ");
  }
  if (hostile == TGfsHostile::Drip) s.DripMs = TransferSettings().DripMs;
  // Copied out under the lock and sent after it is released, because a dripping send takes fLock
  // itself and would otherwise wait for its own thread.
  TScripted scripted;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (auto it = fLineReplies.find(r.Verb); it != fLineReplies.end()) scripted = it->second;
  }
  if (!scripted.Lines.empty()) {
    if (r.Verb == "put") {
      // The property lines up to the blank one must be read here, or Serve would take them for the
      // next requests.
      for (std::string line; io.Line(line) && !line.empty();) r.Properties.push_back(line);
    }
    r.Reply = scripted.Lines[0];
    Record(r);
    return io.SendLines(scripted.Lines) && !scripted.CloseAfter;
  }
  if (r.Verb == "get") return Get(s, r);
  if (r.Verb == "put") return Put(s, r);
  if (r.Verb == "ping") {
    r.Reply = "100 OK";
    Record(r);
    return io.SendLine(r.Reply);
  }
  return Command(s, r);
}

// A data set goes out as the status line, a count line, the column row with the data rows, and the
// same count line again. Other verbs get a 500 and the session goes on.
bool TGfsTestServer::Command(Session& s, TGfsServerRequest& r) {
  Io io{s, *this};
  static const std::set<std::string> kDataSets{"aliases", "listpaths", "list", "search"};
  std::vector<std::string> reply;
  if (kDataSets.count(r.Verb)) {
    std::vector<std::string> rows = DataSetRows(r.Verb, r.Values.empty() ? "" : r.Values[0]);
    if (r.Verb == "list") {
      // "MaxItems=<n>" after the quoted folder limits the rows.
      size_t at = r.Request.find("MaxItems=");
      int64_t most = at == std::string::npos ? -1 : StrToInt64Def(r.Request.substr(at + 9), -1);
      // One more than the limit, because the first row names the columns: MaxItems=2 on five files
      // keeps three rows and is announced as DataSetCount=2. A missing limit gives -1 and cuts
      // nothing.
      if (most >= 0 && static_cast<int64_t>(rows.size()) > most + 1) rows.resize(static_cast<size_t>(most + 1));
    }
    // An alias list set to empty has no column row; the test keeps 0 - 1 from wrapping round to a
    // huge count.
    const std::string boundary = "DataSetCount=" + std::to_string(rows.empty() ? 0 : rows.size() - 1);
    if (HostileReply(r.Verb) == TGfsHostile::EndlessRows) {
      r.Reply = "210 Data set follows";
      Record(r);
      if (!io.SendLines({r.Reply, boundary})) return false;
      const std::string row = "\"Row\",1\r\n";
      // Built from whole rows of 9 bytes, 7282 of them, so each row stays well formed across
      // chunks and the flood lies in their number, not in a broken line.
      std::string chunk;
      while (chunk.size() < 65536) chunk += row;
      for (int64_t sent = 0; sent < kEndlessBytes; sent += static_cast<int64_t>(chunk.size()))
        if (fServer->Stopping() || !io.Send(chunk)) {
          if (!fServer->Stopping()) NoteAbandoned();
          return false;
        }
      return false;
    }
    // "210": the one data-set code both clients know (the classic player's takes no "211").
    reply.push_back("210 Data set follows");
    reply.push_back(boundary);
    reply.insert(reply.end(), rows.begin(), rows.end());
    reply.push_back(boundary);
  } else {
    reply = {"500 Unknown command " + r.Verb};
  }
  r.Reply = reply[0];
  Record(r);
  return io.SendLines(reply);
}

std::vector<std::string> TGfsTestServer::DataSetRows(const std::string& verb, const std::string& argument) const {
  // Held to the end, since files keeps pointers into fFiles.
  std::lock_guard<std::mutex> lock(fLock);
  if (verb == "aliases") return fAliases;
  std::string folder;
  std::string nameHolds;
  if (verb == "search") {
    // The search parameters, escaped: "SearchTable=<folder>*.*" and others.
    for (const std::string& line : SplitLines(DecodeCGIString(argument))) {
      if (StartsWith(line, "SearchTable=")) folder = FolderOf(line.substr(12));
    }
    // Without a SearchTable line the argument itself is the text to find, case included, in file
    // names from the root down. With one, every file below that folder matches, whatever the other
    // parameters say.
    if (folder.empty()) {
      folder = "/";
      nameHolds = argument;
    }
  } else {
    folder = FolderOf(argument);
  }
  std::vector<std::string> rows;
  std::set<std::string> folders;
  std::vector<std::pair<std::string, const TGfsServerFile*>> files;
  for (const auto& [uri, file] : fFiles) {
    if (!StartsWith(uri, folder)) continue;
    // For the folder "/Public/", the uri "/Public/a/b.mp3" leaves "a/b.mp3" and yields the folder
    // a, while "/Public/c.mp3" leaves "c.mp3", a file. Several files in one subfolder give it
    // once, as folders is a set.
    const std::string rest = uri.substr(folder.size());
    const size_t slash = rest.find('/');
    if (verb == "search") {
      // A search goes through all depths, so the name is what follows the last slash, and the full
      // uri is kept for the row.
      const std::string name = rest.substr(rest.rfind('/') == std::string::npos ? 0 : rest.rfind('/') + 1);
      if (nameHolds.empty() || name.find(nameHolds) != std::string::npos) files.emplace_back(uri, &file);
    } else if (slash != std::string::npos) {
      folders.insert(rest.substr(0, slash));
    } else {
      files.emplace_back(rest, &file);
    }
  }
  if (verb == "listpaths") {
    rows.push_back(R"("Name:S:256","BookMark:S:256","Attributes:N")");
    // A folder's BookMark is its own part of the path, as the browser builds path ids from them.
    for (const auto& f : folders) rows.push_back(Quote(f) + "," + Quote(f) + ",16");
    return rows;
  }
  const bool search = verb == "search";
  rows.push_back(std::string(R"("Name:S:256","Attributes:N","Size:F","Modified:F","Created:F","Type:S:32","BookMark:S:256")") +
                 (search ? R"(,"Folder Location:S:256","AliasType:N")" : ""));
  // A search collects no folders, so these rows need not fill its two extra columns.
  for (const auto& f : folders)
    rows.push_back(Quote(f) + ",16,0," + kListDay + "," + kListDay + "," + Quote("Folder") + "," + Quote(folder + f + "/"));
  for (const auto& [name, file] : files) {
    // In a search, name is the full uri: "/a/b.mp3" shows "b.mp3" with the location "/a/". In a
    // list it is already relative, and the folder is put back in front for the bookmark.
    const std::string shown = search ? name.substr(name.rfind('/') + 1) : name;
    const std::string bookmark = search ? name : folder + name;
    std::string row = Quote(shown) + ",0," + std::to_string(file->Bytes.size()) + "," + kListDay + "," + kListDay + "," +
                      Quote("File") + "," + Quote(bookmark);
    if (search) row += "," + Quote(bookmark.substr(0, bookmark.rfind('/') + 1)) + ",0";
    rows.push_back(row);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Transfers

bool TGfsTestServer::Get(Session& s, TGfsServerRequest& r) {
  // The reply is a status line, the size, the properties and a blank line. Then come either the
  // bare bytes (200) or signed blocks (205), closed by a block of size 0.
  Io io{s, *this};
  const std::string uri = r.Values.empty() ? "" : r.Values[0];
  const bool propertiesOnly = Option(r.Values, "PropertiesOnly") == "1";
  std::optional<TGfsServerFile> file = File(uri);
  const TTransferSettings t = TransferSettings();
  const int32_t blockSize = t.DownloadBlockSize;
  const TGfsFault fault = t.Fault;
  int64_t faultAt = t.FaultAt;
  const int generation = t.StallGeneration;
  const size_t index = Record(r);
  if (!file) {
    SetReply(index, "404 not found");
    return io.SendLine("404 not found");
  }
  const std::string& data = file->Bytes;
  const int64_t size = static_cast<int64_t>(data.size());
  if (faultAt < 0) faultAt = size / 2;
  const bool blocked = t.DownloadMode == TGfsDownloadMode::Blocked;
  std::vector<std::string> head{blocked ? "205 OK" : "200 OK", "Size: " + std::to_string(size)};
  SetReply(index, head[0]);
  if (HostileReply("get") == TGfsHostile::EndlessProperty) {
    if (!io.SendLines(head)) return false;
    // The blank line that would close the properties has not been sent, so the client is still
    // reading properties when this one fails to end.
    return SendEndless(io, "Note=");
  }
  head.insert(head.end(), file->Properties.begin(), file->Properties.end());
  head.push_back("");
  if (!io.SendLines(head)) return false;
  if (!blocked) {
    if (propertiesOnly) return true;
    // Faults that concern blocks have no meaning in a raw download and are ignored here.
    const bool cut = fault == TGfsFault::EarlyEnd || fault == TGfsFault::Drop || fault == TGfsFault::Stall ||
                     fault == TGfsFault::Drip;
    const int64_t first = cut ? std::min(faultAt, size) : size;
    // Paced: a piece of 32 KiB at a time.
    for (int64_t at = 0; at < first;) {
      const int64_t n = t.PaceMs > 0 ? std::min<int64_t>(32768, first - at) : first - at;
      if (t.PaceMs > 0 && !Pause(t.PaceMs)) return false;
      if (!io.Send(std::string_view(data).substr(static_cast<size_t>(at), static_cast<size_t>(n)))) return false;
      at += n;
    }
    if (!cut) return true;
    // The first part is out by now. A drip sends the rest byte by byte and a stall sends it after
    // its release; EarlyEnd and Drop both end the session short of the announced size.
    if (fault == TGfsFault::Drip) s.DripMs = t.DripMs;
    else if (fault != TGfsFault::Stall || !WaitForRelease(generation)) return false;
    return io.Send(std::string_view(data).substr(static_cast<size_t>(first)));
  }
  int64_t block = 0;
  // Takes block by reference, so it carries the number after the last block sent: 3 after blocks 0
  // to 2.
  auto endBlock = [&] {
    return io.SendLine("206 " + std::to_string(block) + ":0:" + BlockSignature(block, s.ClientHash, "0", "", s.Token));
  };
  if (propertiesOnly) return endBlock();
  if (fault == TGfsFault::OversizedBlock) {
    io.SendLine("206 0:" + std::to_string(kOversized) + ":" + BlockSignature(0, s.ClientHash, "x", "", s.Token));
    return false;
  }
  bool struck = false;
  // Ten bytes in blocks of 4 go out as 4, 4 and 2. With faultAt 5 the fault strikes at offset 8,
  // before the third block; with 9 no block starts late enough and the transfer ends normally, as
  // does that of an empty file.
  for (int64_t at = 0; at < size; at += blockSize) {
    if (!struck && at >= faultAt && fault != TGfsFault::None) {
      struck = true;
      // The end block is correctly signed, so just the total reveals that data is missing.
      if (fault == TGfsFault::EarlyEnd) return endBlock();
      if (fault == TGfsFault::Drop) return false;
      if (fault == TGfsFault::Stall && !WaitForRelease(generation)) return false;
      // The signature below is made with the skipped-to number, so the gap in the count is the one
      // thing wrong.
      if (fault == TGfsFault::WrongBlockIndex) ++block;
      if (fault == TGfsFault::Drip) s.DripMs = t.DripMs;
    }
    if (t.PaceMs > 0 && !Pause(t.PaceMs)) return false;
    const std::string piece = data.substr(static_cast<size_t>(at), static_cast<size_t>(blockSize));
    const std::string n = std::to_string(piece.size());
    std::string signature = BlockSignature(block, s.ClientHash, n, Md5Hex(piece), s.Token);
    // Spoils the block where the fault struck and no later one: with blocks of 4 and faultAt 5,
    // offset 8 is below 9 but 12 is not. Swapping the first digit makes sure that the text
    // differs.
    if (struck && fault == TGfsFault::BadSignature && at < faultAt + blockSize) signature[0] = signature[0] == '0' ? '1' : '0';
    if (!io.Send("206 " + std::to_string(block) + ":" + n + ":" + signature + "\r\n" + piece)) return false;
    ++block;
  }
  return endBlock();
}

bool TGfsTestServer::Put(Session& s, TGfsServerRequest& r) {
  // After the request come property lines and a blank line, then this side's answer, and then the
  // data, raw or in signed blocks. The file is stored when everything has arrived, so a broken
  // upload leaves an earlier one as it was.
  Io io{s, *this};
  const std::string uri = r.Values.empty() ? "" : r.Values[0];
  const int64_t byteSize = StrToInt64Def(Option(r.Values, "ByteSize"), 0);
  const int64_t asked = StrToInt64Def(Option(r.Values, "BlockSize"), 0);
  const bool overwrite = Option(r.Values, "Overwrite") == "1";
  const bool propertiesOnly = Option(r.Values, "PropertiesOnly") == "1";
  for (;;) {
    std::string line;
    // Read before any answer, even a refusal, so that no property line is left over to be taken as
    // a request.
    if (!io.Line(line)) return false;
    if (line.empty()) break;
    r.Properties.push_back(line);
  }
  const TTransferSettings t = TransferSettings();
  TGfsUploadMode mode = t.UploadMode;
  const int32_t granted = t.GrantedBlockSize;
  const int verifyStopAfter = t.VerifyStopAfter;
  const TGfsFault fault = t.Fault;
  int64_t faultAt = t.FaultAt;
  const int generation = t.StallGeneration;
  const bool exists = File(uri).has_value();
  if (faultAt < 0) faultAt = byteSize / 2;
  const size_t index = Record(r);
  auto answer = [&](const std::string& line) {
    SetReply(index, line);
    return io.SendLine(line);
  };
  if (exists && !overwrite && !propertiesOnly) return answer("550 File exists");
  if (mode == TGfsUploadMode::Auto) mode = asked > 0 ? TGfsUploadMode::Blocked : TGfsUploadMode::Raw;
  // With PropertiesOnly the stored bytes stay, and a uri not yet known gets an entry without
  // bytes.
  auto store = [&](std::string bytes) {
    std::lock_guard<std::mutex> lock(fLock);
    TGfsServerFile& f = fFiles[uri];
    if (!propertiesOnly) f.Bytes = std::move(bytes);
    f.Properties = r.Properties;
  };
  if (mode == TGfsUploadMode::Raw || mode == TGfsUploadMode::RawValidated) {
    // No data follows, so this single answer also ends the request, without a "300 OK".
    if (propertiesOnly) {
      store("");
      return answer(mode == TGfsUploadMode::Raw ? "310 OK" : "320 OK");
    }
    if (!answer(mode == TGfsUploadMode::Raw ? "310 OK" : "320 OK")) return false;
    std::string data;
    const bool cut = fault == TGfsFault::Drop || fault == TGfsFault::Stall;
    const int64_t first = cut ? std::min(faultAt, byteSize) : byteSize;
    if (!io.Bytes(static_cast<size_t>(first), data)) return false;
    SetReply(index, "", first);
    if (fault == TGfsFault::Drop) return false;
    if (fault == TGfsFault::Stall && !WaitForRelease(generation)) return false;
    std::string rest;
    if (!io.Bytes(static_cast<size_t>(byteSize - first), rest)) return false;
    data += rest;
    SetReply(index, "", byteSize);
    store(std::move(data));
    // The data flows towards the server, so what drips in an upload is the server's own answer.
    if (fault == TGfsFault::Drip) s.DripMs = t.DripMs;
    return io.SendLine("300 OK");
  }
  const int32_t blockBytes = granted > 0 ? granted : static_cast<int32_t>(asked > 0 ? asked : 32768);
  const char* accept = mode == TGfsUploadMode::Blocked            ? "305 OK"
                       : mode == TGfsUploadMode::BlockedValidated ? "315 OK"
                                                                  : "325 OK";
  if (!io.SendLines({accept, "BlockSize: " + std::to_string(blockBytes)})) return false;
  SetReply(index, accept);
  bool acknowledge = mode == TGfsUploadMode::BlockedVerifyEach;
  int acknowledged = 0;
  std::string data;
  bool struck = false;
  for (int64_t expected = 0;; ++expected) {
    // Tested before a header is read, and not until some data is in, so a faultAt of 0 strikes
    // after the first block. An offset equal to the full size strikes just before the end block.
    if (!struck && fault != TGfsFault::None && static_cast<int64_t>(data.size()) >= faultAt && data.size() > 0) {
      struck = true;
      if (fault == TGfsFault::Drop) return false;
      if (fault == TGfsFault::Stall && !WaitForRelease(generation)) return false;
      if (fault == TGfsFault::Drip) s.DripMs = t.DripMs;
    }
    std::string header;
    if (!io.Line(header)) return false;
    AddBlockHeader(index, header);
    // The "&& false" ends the session whether or not the message could be sent.
    if (!StartsWith(header, "305 ")) return io.SendLine("500 Invalid block header " + header) && false;
    const std::string rest = header.substr(4);
    const size_t a = rest.find(':'), b = a == std::string::npos ? a : rest.find(':', a + 1);
    // Missing parts become -1 or an empty text, so a malformed header fails in the one comparison
    // below.
    const int64_t blockIndex = a == std::string::npos ? -1 : StrToInt64Def(rest.substr(0, a), -1);
    const std::string sizeText = b == std::string::npos ? "" : rest.substr(a + 1, b - a - 1);
    const std::string signature = b == std::string::npos ? "" : rest.substr(b + 1);
    const int64_t n = StrToInt64Def(sizeText, -1);
    std::string piece;
    // The size is compared before reading, so no more than the granted block size is buffered for
    // one block. Too large a block ends the session without an answer.
    if (n > 0 && (n > blockBytes || !io.Bytes(static_cast<size_t>(n), piece))) return false;
    if (blockIndex != expected || n < 0 ||
        signature != BlockSignature(blockIndex, s.ClientHash, sizeText, n > 0 ? Md5Hex(piece) : "", s.Token))
      return io.SendLine("500 Invalid block " + std::to_string(expected)) && false;
    data += piece;
    SetReply(index, "", static_cast<int64_t>(data.size()));
    if (acknowledge) {
      // The counter moves only when a limit is set. With a limit of 2 it reads 1, 2 and 3, and the
      // third block gets the closing "305 ok". The end block is acknowledged too if that has not
      // happened yet.
      const bool last = verifyStopAfter >= 0 && ++acknowledged > verifyStopAfter;
      if (last) acknowledge = false;
      if (!io.SendLine(last ? "305 ok" : "325 OK")) return false;
    }
    if (n > 0) continue;
    // Nothing is stored on a mismatch, yet the session goes on, since the end block has been read
    // and the next line is a new request.
    if (!propertiesOnly && static_cast<int64_t>(data.size()) != byteSize) return io.SendLine("500 Size mismatch");
    store(std::move(data));
    // Both validated block modes expect a second line after the "300 OK".
    if (mode == TGfsUploadMode::Blocked) return io.SendLine("300 OK");
    return io.SendLines({"300 OK", "100 OK"});
  }
}

}  // namespace tw::testing
