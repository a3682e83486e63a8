/*
 * Answers HTTP requests on a loopback socket, either from built-in fixtures or from replies a test
 * has set. Each connection runs Serve, which repeats ReadRequest, Choose and SendReply until one
 * of them, or the keep-alive rule, ends it. Choose picks the reply and records the request before
 * any byte of the answer goes out, so a client that holds an answer can already find its request
 * recorded. fLock guards the replies, accounts, records and stall counter that tests and
 * connection threads share. fChanged wakes both tests waiting for requests and replies that are
 * paused or stalled.
 */
#include "client/testing/FakeLogger.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/Clock.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/web/HttpAuth.h"
#include "shared/web/HttpDate.h"
#include "shared/web/HttpHead.h"

namespace tw::testing {

namespace {

// Checked before each further read, so a head may pass this by up to one 16384-byte read before
// the connection is dropped.
constexpr size_t kMaxHead = 65536;
// 16 << 20 is 16777216 bytes. A request announcing a longer body ends its connection with no reply
// and no record.
constexpr size_t kMaxBody = 16 << 20;
constexpr int64_t kLiveLength = 0x3FFFFFFF;

// Leaves the head element open; TFakeReply::Error adds the title and closes it.
const char* const kPageHead =
    "<html> <head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n";

// Used when a reply has no Reason of its own. A test that sends a code outside this list and cares
// about its text must set Reason.
std::string ReasonOf(int code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// 2024-05-01 10:00:00 UTC as a day count.
DayTime FixtureStart() {
  DateTimeParts p;
  p.year = 2024, p.month = 5, p.day = 1, p.hour = 10;
  return EncodeDateTime(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies and requests

TFakeReply TFakeReply::Text(std::string body, std::string contentType) {
  return Bytes(std::move(body), std::move(contentType));
}

// Code stays 200 and ContentLength stays -1, so the length is taken from Body at sending time and
// a test may still change Body afterwards.
TFakeReply TFakeReply::Bytes(std::string body, std::string contentType) {
  TFakeReply r;
  r.Body = std::move(body);
  r.ContentType = std::move(contentType);
  return r;
}

TFakeReply TFakeReply::Error(int code, std::string_view message) {
  TFakeReply r;
  r.Code = code;
  r.ContentType = "text/html";
  r.Body = std::string(kPageHead) + "<title>Request Error</title>\r\n</head>\r\n<body>\r\n" + std::string(message) +
           "\r\n</body>\r\n</html>\r\n\r\n";
  return r;
}

// Code keeps its default here and is not sent; Choose reads the recorded code out of the bytes
// themselves.
TFakeReply TFakeReply::RawBytes(std::string bytes) {
  TFakeReply r;
  r.Raw = true;
  r.Body = std::move(bytes);
  return r;
}

TFakeReply TFakeReply::Dripped(std::string bytes, int64_t dripFrom, bool holdOpen, int dripMs) {
  TFakeReply r = RawBytes(std::move(bytes));
  r.DripFrom = dripFrom;
  r.DripMs = dripMs;
  r.HoldOpen = holdOpen;
  return r;
}

TFakeReply TFakeReply::ProxyPage() {
  return Bytes(
      "<!DOCTYPE html>\r\n<html><head><title>Proxy</title></head>\r\n<body><p>The page you asked for is being "
      "checked. Please wait.</p></body></html>\r\n",
      "text/html");
}

// Walks the fields between "&" signs and returns the first match. For
// "command=Status&Action=start" and the name "action", the first field ends at 14, the search
// resumes at 15, and "start" is returned. A field without "=" gives an empty string, the same as a
// missing one.
std::string TFakeRequest::Field(std::string_view name) const {
  size_t start = 0;
  while (start <= Query.size()) {
    size_t end = Query.find('&', start);
    if (end == std::string::npos) end = Query.size();
    std::string_view field = std::string_view(Query).substr(start, end - start);
    size_t eq = field.find('=');
    if (SameAsciiIgnoreCase(field.substr(0, eq), name))
      return eq == std::string_view::npos ? std::string() : std::string(field.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

std::string TFakeRequest::Header(std::string_view name) const {
  return HttpHeaderValue(Headers, name, THttpHeaderName::Trimmed);
}

// ---------------------------------------------------------------------------
// Fixtures

std::string TFakeLogger::OptionsFixture() {
  TAudioLoggerOptions o(8);
  TAudioLoggerChannelOptions g;
  g.Mode = acm_DualMono;
  g.DisplayName1 = "Studio A";
  g.DisplayName2 = "Studio B";
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.DelayPlayerId = 0;
  o.SetChannelGroup(0, &g);
  // Clears the second name and second archive flag of group 0, which would otherwise carry over
  // into the stereo group.
  g = {};
  g.Mode = acm_Stereo;
  g.DisplayName1 = "Main Out";
  g.ArchiveEnabled1 = true;
  o.SetChannelGroup(1, &g);
  std::ostringstream text;
  o.SaveToStream(&text);
  return text.str();
}

// Builds a header of quoted "name:type" cells and eight rows under it. Both have 9 + 2 * 3 + 2 * 8
// = 31 cells in the same order, so a column added to one must be added to the other at the same
// place.
std::string TFakeLogger::StatusFixture() {
  std::vector<std::string> cells = {"Channel:N", "Mode:N", "RecState:N", "RecPos:F", "RecLeft:N", "RecRight:N",
                                    "RecSilenceIntLeft:N", "RecSilenceIntRight:N", "RecError:N"};
  for (const char* arc : {"Arc1", "Arc2"})
    for (const char* c : {"State:N", "Pos:F", "Error:N"}) cells.push_back(std::string(arc) + c);
  for (const char* dly : {"Dly1", "Dly2"})
    for (const char* c : {"State:N", "Pos:F", "Delta:F", "Left:N", "Right:N", "SilenceIntLeft:N", "SilenceIntRight:N",
                          "Error:N"})
      cells.push_back(std::string(dly) + c);
  std::string text;
  for (size_t i = 0; i < cells.size(); ++i) text += (i ? ",\"" : "\"") + cells[i] + "\"";
  text += "\r\n";
  const std::string pos = FormatFloat(static_cast<double>(DaysToTicks(FixtureStart())));
  for (int group = 0; group < 8; ++group) {
    // Groups 0 and 1 are active, like the two groups OptionsFixture sets up; the other six rows
    // are all zeros after the group number.
    const int mode = group == 0 ? 2 : group == 1 ? 1 : 0;
    const bool on = mode != 0;
    std::vector<std::string> row = {std::to_string(group), std::to_string(mode), on ? "2" : "0", on ? pos : "0",
                                    on ? "12000" : "0", on ? "11000" : "0", "0", "0", "0"};
    for (int arc = 0; arc < 2; ++arc) {
      // The first archive runs in both active groups, the second only in group 0, in line with the
      // archive flags in OptionsFixture.
      const bool archived = on && (arc == 0 || mode == 2);
      row.insert(row.end(), {archived ? "2" : "0", archived ? pos : "0", "0"});
    }
    for (int dly = 0; dly < 2; ++dly)
      row.insert(row.end(), {"0", "0", "0", "0", "0", "0", "0", "0"});
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + row[i];
    text += "\r\n";
  }
  return text;
}

// Takes the header from StatusFixture, so both tables share their columns. Keys must match the
// column names exactly, case included; a key that names no column is ignored.
std::string TFakeLogger::StatusTable(const std::vector<std::map<std::string, std::string>>& rows) {
  const std::string fixture = StatusFixture();
  const std::string header = fixture.substr(0, fixture.find("\r\n"));
  std::vector<std::string> columns;
  for (size_t pos = 0; pos < header.size();) {
    const size_t start = header.find('"', pos) + 1;
    const size_t end = header.find('"', start);
    // Keeps what lies between the opening quote and the colon, so "RecPos:F" becomes RecPos.
    columns.push_back(header.substr(start, header.find(':', start) - start));
    pos = end + 1;
  }
  std::string text = header + "\r\n";
  for (const auto& cells : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      auto it = cells.find(columns[i]);
      text += (i ? "," : "") + (it == cells.end() ? std::string("0") : it->second);
    }
    text += "\r\n";
  }
  return text;
}

// Gives one session of an hour a day before the mp3 fixture's start and one of half an hour at
// that start. The sizes fit 128 kbit/s, or 16000 bytes a second: 3600 * 16000 = 57600000 and 1800
// * 16000 = 28800000.
std::string TFakeLogger::SessionsFixture() {
  const DayTime start = FixtureStart();
  auto cell = [](double v) { return "\"" + FormatFloat(v) + "\""; };
  return "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n" + cell(start - 1) + "," + cell(start - 1 + 1 / 24.0) + "," +
         cell(57600000) + "\r\n" + cell(start) + "," + cell(start + 1 / 48.0) + "," + cell(28800000) + "\r\n";
}

// One mark from 60 to 90 seconds after the fixture start, which falls inside the second session of
// SessionsFixture.
std::string TFakeLogger::MarkersFixture() {
  const DayTime start = FixtureStart();
  return "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n" + FormatFloat(start + 60 / 86400.0) + "," +
         FormatFloat(start + 90 / 86400.0) + "\r\n";
}

// Times are fractions of a day, so 11 / 1440.0 is eleven minutes. Session 1 runs from 10:11 to
// 10:21, and 600 seconds at 16000 bytes give the 9600000. A count of zero or less yields the
// header alone.
std::string TFakeLogger::SessionsTable(int count) {
  const DayTime start = FixtureStart();
  constexpr double kEvery = 11 / 1440.0, kLength = 10 / 1440.0;
  std::string text = "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n";
  // A negative count cast to size_t would become a huge size and make reserve throw, so it is
  // taken as zero.
  text.reserve(text.size() + static_cast<size_t>(count > 0 ? count : 0) * 64);
  for (int i = 0; i < count; ++i) {
    const double from = start + i * kEvery;
    text += "\"" + FormatFloat(from) + "\",\"" + FormatFloat(from + kLength) + "\",\"9600000\"\r\n";
  }
  return text;
}

// Uses the same eleven-minute step as SessionsTable and must keep it, or the marks drift out of
// their sessions. Mark 1 runs from 10:13:00 to 10:13:30, two minutes into session 1.
std::string TFakeLogger::MarkersTable(int count) {
  const DayTime start = FixtureStart();
  constexpr double kEvery = 11 / 1440.0, kInto = 2 / 1440.0, kLength = 30 / 86400.0;
  std::string text = "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n";
  text.reserve(text.size() + static_cast<size_t>(count > 0 ? count : 0) * 48);
  for (int i = count - 1; i >= 0; --i) {
    const double from = start + i * kEvery + kInto;
    text += "\"" + FormatFloat(from) + "\",\"" + FormatFloat(from + kLength) + "\"\r\n";
  }
  return text;
}

std::string TFakeLogger::ImageFixture() {
  // An 8 x 8 baseline JPEG of one blue.
  static const char kJpeg[] =
      "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x43"
      "\x00\x08\x04\x04\x04\x04\x04\x05\x05\x05\x05\x05\x05\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06"
      "\x06\x06\x07\x07\x07\x08\x08\x08\x07\x07\x07\x06\x06\x07\x07\x08\x08\x08\x08\x09\x09\x09\x08\x08"
      "\x08\x08\x09\x09\x0A\x0A\x0A\x0C\x0C\x0B\x0B\x0E\x0E\x0E\x11\x11\x14\xFF\xC4\x00\x4B\x00\x01\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x01\x01\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xC0"
      "\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00\xFF\xDA\x00\x0C\x03\x01\x00"
      "\x02\x11\x03\x11\x00\x3F\x00\x8A\x01\x98\xC3\xFF\xD9";
  // The length is given because the data holds zero bytes, at which a plain C string would end;
  // the - 1 drops the literal's own terminator.
  return std::string(kJpeg, sizeof kJpeg - 1);
}

// A frame holds 1152 samples, 24 ms at 48 kHz, so the default 125 frames are 48000 bytes and three
// seconds of sound.
std::string TFakeLogger::Mp3Fixture(int frames) {
  // Header FF FB 94 C4: MPEG-1 layer III, no CRC, 128 kbit/s, 48 kHz, no
  // padding, mono, original; empty side information and main data decode
  // to silence. 144 * 128000 / 48000 = 384 bytes a frame.
  std::string frame(384, '\0');
  frame[0] = '\xFF';
  frame[1] = '\xFB';
  frame[2] = '\x94';
  frame[3] = '\xC4';
  std::string out;
  out.reserve(frame.size() * static_cast<size_t>(frames > 0 ? frames : 0));
  for (int i = 0; i < frames; ++i) out += frame;
  return out;
}

std::string TFakeLogger::Mp3FixtureStart() { return DateTimeToGMTStr(FixtureStart()); }

// Compares exactly and relies on ReadRequest having put the command in lower case. "control" is
// answered in Choose and does not get here.
TFakeReply TFakeLogger::Fixture(const std::string& command) const {
  if (command.empty()) return TFakeReply::Error(404, "No valid Command was requested!");
  if (command == "options") return TFakeReply::Text(OptionsFixture());
  if (command == "status") return TFakeReply::Text(StatusFixture());
  if (command == "sessions") return TFakeReply::Text(SessionsFixture());
  if (command == "markers") return TFakeReply::Text(MarkersFixture());
  if (command == "image") return TFakeReply::Bytes(ImageFixture(), "image/jpeg");
  if (command == "mp3") {
    TFakeReply r = TFakeReply::Bytes(Mp3Fixture(), "audio/mpeg");
    r.Headers.push_back("Last-modified: " + Mp3FixtureStart());
    return r;
  }
  if (command == "live") {
    TFakeReply r = TFakeReply::Bytes(Mp3Fixture(42), "audio/mpeg");
    r.Headers.push_back("Last-modified: " + DateTimeToGMTStr(GetClock().NowDays()));
    // Without this the head would announce the 42 * 384 = 16128 bytes of Body, and a client would
    // take the reply as complete after one pass of the endless loop.
    r.ContentLength = kLiveLength;
    r.Endless = true;
    return r;
  }
  return TFakeReply::Error(404, "Command not implemented!");
}

// ---------------------------------------------------------------------------
// The server

TFakeLogger::TFakeLogger()
    : fServer(std::make_unique<TLoopbackServer>(
          "The fake logger", [this](TcpSocket& socket) { Serve(socket); },
          [this] {
            { std::lock_guard<std::mutex> lock(fLock); }
            // The empty lock above makes this wait until a thread that has just checked its
            // condition in Pause or WaitForRelease is really asleep. Without it the wakeup could
            // fall in between and be lost until that thread's 50 ms slice ends.
            fChanged.notify_all();
          })) {}

TFakeLogger::~TFakeLogger() { Stop(); }

std::string TFakeLogger::HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }

std::string TFakeLogger::Url(std::string_view query) const { return HostPort() + "/Logger?" + std::string(query); }

void TFakeLogger::AddAccount(const std::string& user, const std::string& password, bool admin) {
  std::lock_guard<std::mutex> lock(fLock);
  fAccounts.push_back({user, password, admin});
}

// The key is lower-cased to match request.Command. Replies already queued for the command stay and
// are used before this one.
void TFakeLogger::SetReply(std::string_view command, TFakeReply reply) {
  std::lock_guard<std::mutex> lock(fLock);
  fReplies[AsciiLower(command)] = std::move(reply);
}

void TFakeLogger::PushReply(std::string_view command, TFakeReply reply) {
  std::lock_guard<std::mutex> lock(fLock);
  fQueued[AsciiLower(command)].push_back(std::move(reply));
}

// Drops the standing reply and any queued ones that were not used yet.
void TFakeLogger::ResetReply(std::string_view command) {
  std::lock_guard<std::mutex> lock(fLock);
  fReplies.erase(AsciiLower(command));
  fQueued.erase(AsciiLower(command));
}

void TFakeLogger::SetKeepAlive(bool on) {
  std::lock_guard<std::mutex> lock(fLock);
  fKeepAlive = on;
}

// Raises a counter instead of setting a flag, so nothing has to be reset: replies already under
// way see a number other than the one they started with, while replies begun later take the new
// number and can stall again.
void TFakeLogger::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    ++fStallGeneration;
  }
  fChanged.notify_all();
}

// Returns a copy, which the caller can read while connection threads go on adding requests.
std::vector<TFakeRequest> TFakeLogger::Requests() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fRequests;
}

size_t TFakeLogger::RequestCount() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fRequests.size();
}

// Counts the requests recorded since the last ClearRequests. True may come before the reply to the
// last one has been sent.
bool TFakeLogger::WaitForRequests(size_t n, int ms) const {
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fRequests.size() >= n; });
}

void TFakeLogger::ClearRequests() {
  std::lock_guard<std::mutex> lock(fLock);
  fRequests.clear();
}

size_t TFakeLogger::ConnectionCount() const { return fServer->ConnectionCount(); }

void TFakeLogger::Stop() { fServer->Stop(); }

void TFakeLogger::Serve(TcpSocket& socket) {
  // Lives as long as the connection, because one read may bring in the start of the next request
  // along with the current one.
  std::string pending;
  for (;;) {
    TFakeRequest request;
    if (!ReadRequest(socket, pending, request)) break;
    TFakeReply reply = Choose(request);
    bool keepAlive;
    {
      std::lock_guard<std::mutex> lock(fLock);
      // Read afresh for each request, so SetKeepAlive also affects connections that are already
      // open.
      keepAlive = fKeepAlive;
    }
    // The Connection header must be exactly "keep-alive" apart from case; a list of several values
    // does not count. Raw, endless and cut-off replies end with the connection whatever the client
    // asked for.
    keepAlive = keepAlive && SameAsciiIgnoreCase(request.Header("Connection"), "keep-alive") && !reply.Raw &&
                !reply.Endless && reply.CloseAfter < 0;
    if (!SendReply(socket, reply, keepAlive) || !keepAlive) break;
  }
}

// Takes one request off the front of pending, reading more as needed. False means the connection
// is to end, through a close, the idle limit, Stop or an oversized request; such a request is
// neither answered nor recorded.
bool TFakeLogger::ReadRequest(TcpSocket& socket, std::string& pending, TFakeRequest& request) {
  auto stop = [this] { return fServer->Stopping(); };
  auto receive = [&]() {
    if (socket.WaitReadableSliced(kTestServerIdleMs, stop, 50) != SocketWait::Ready) return false;
    char buf[16384];
    long n = socket.Recv(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // Searches the whole buffer again after each read, since the four end bytes may be split between
  // two reads.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead || !receive()) return false;
  }
  request.RawHead = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  std::vector<std::string> lines = SplitLines(request.RawHead);
  if (lines.empty()) return false;
  std::string_view line = lines[0];
  // The target lies between the first and the last space. In "GET /Logger?command=status HTTP/1.1"
  // these are at 3 and 26, which leaves 22 characters. With a single space the rest is the target
  // and Version stays empty.
  size_t a = line.find(' '), b = line.rfind(' ');
  request.Method = std::string(line.substr(0, a));
  if (a != std::string_view::npos && b > a) {
    request.Target = std::string(line.substr(a + 1, b - a - 1));
    request.Version = std::string(line.substr(b + 1));
  } else if (a != std::string_view::npos) {
    request.Target = std::string(line.substr(a + 1));
  }
  size_t q = request.Target.find('?');
  request.Path = request.Target.substr(0, q);
  if (q != std::string::npos) request.Query = request.Target.substr(q + 1);
  request.Headers.assign(lines.begin() + 1, lines.end());
  request.Command = AsciiLower(request.Field("command"));
  // A missing or unreadable length counts as 0, and then no body is read.
  const int64_t length = StrToInt64Def(request.Header("Content-Length"), 0);
  if (length > 0) {
    if (static_cast<size_t>(length) > kMaxBody) return false;
    while (pending.size() < static_cast<size_t>(length))
      if (!receive()) return false;
    request.Body = pending.substr(0, static_cast<size_t>(length));
    pending.erase(0, static_cast<size_t>(length));
  }
  std::string auth = request.Header("Authorization");
  if (StartsWithAsciiIgnoreCase(auth, "basic ")) {
    std::string plain = DecodeBase64(Trim(std::string_view(auth).substr(6)));
    // Splits at the first colon only, so "user:a:b" gives the password "a:b". Without a colon the
    // whole text is the user name and the password is empty.
    size_t colon = plain.find(':');
    request.User = plain.substr(0, colon);
    if (colon != std::string::npos) request.Password = plain.substr(colon + 1);
    request.HasCredentials = true;
  }
  return true;
}

// Works down a fixed order: credentials, path, admin right, queued reply, standing reply, built-in
// answer. Requests refused by the first three use up no queued reply. The lock is held throughout,
// so requests are recorded in the order in which they took their replies, even across connections.
TFakeReply TFakeLogger::Choose(TFakeRequest& request) {
  std::lock_guard<std::mutex> lock(fLock);
  const Account* account = nullptr;
  // User names match without case, passwords exactly. The loop runs on after a match, so if the
  // same credentials were added twice the later entry decides the admin right.
  for (const Account& a : fAccounts)
    if (request.HasCredentials && SameAsciiIgnoreCase(a.User, request.User) && a.Password == request.Password)
      account = &a;
  request.Authorized = fAccounts.empty() || account;
  TFakeReply reply;
  if (!request.Authorized) {
    reply = TFakeReply::Error(401, "The supplied account name or password is not correct!");
    reply.Headers.push_back("WWW-Authenticate: basic realm=\"QUV_WEB\"");
  } else if (!SameAsciiIgnoreCase(request.Path, "/Logger")) {
    reply = TFakeReply::Error(404, "The requested path does not exist!");
  } else if (request.Command == "control" && !fAccounts.empty() && !account->Admin) {
    // The test above may use account without a null check: accounts exist and the request is
    // authorized, so one of them matched.
    reply = TFakeReply::Error(401, "Only the admin account may run control commands!");
  } else if (auto q = fQueued.find(request.Command); q != fQueued.end() && !q->second.empty()) {
    reply = std::move(q->second.front());
    q->second.pop_front();
  } else if (auto r = fReplies.find(request.Command); r != fReplies.end()) {
    // Copied, not moved, because the standing reply must serve later requests too.
    reply = r->second;
  } else if (request.Command == "control") {
    // Any action other than "start", a missing one included, is answered as stopped.
    const bool start = SameAsciiIgnoreCase(request.Field("Action"), "start");
    reply = TFakeReply::Text("The device \"" + request.Field("Device") + "\" on channel \"" +
                             request.Field("channel") + "\" is " + (start ? "started." : "stopped."));
  } else {
    reply = Fixture(request.Command);
  }
  // In a raw reply such as "HTTP/1.1 503 Busy" the code is the three characters from index 9.
  // Bytes too short for that, or without a number there, are recorded as 0.
  request.AnsweredCode = reply.Raw ? StrToIntDef(reply.Body.size() > 12 ? reply.Body.substr(9, 3) : "", 0) : reply.Code;
  fRequests.push_back(request);
  fChanged.notify_all();
  return reply;
}

// Returns true only when the whole reply went out and the connection may serve another request;
// false tells Serve to close it.
bool TFakeLogger::SendReply(TcpSocket& socket, const TFakeReply& reply, bool keepAlive) {
  std::string bytes;
  if (reply.Raw) {
    bytes = reply.Body;
  } else {
    bytes = "HTTP/1.1 " + std::to_string(reply.Code) + " " + (reply.Reason.empty() ? ReasonOf(reply.Code) : reply.Reason) +
            "\r\nServer: FakeLogger/1.0\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n";
    if (!reply.ContentType.empty()) bytes += "Content-type: " + reply.ContentType + "\r\n";
    bytes += "Date: " + DateTimeToGMTStr(GetClock().NowDays()) + "\r\n";
    for (const std::string& h : reply.Headers) bytes += h + "\r\n";
    if (reply.ContentLength != -2)
      bytes += "Content-length: " +
               std::to_string(reply.ContentLength == -1 ? static_cast<int64_t>(reply.Body.size()) : reply.ContentLength) +
               "\r\n";
    bytes += "\r\n";
    // An endless body is left to the loop further down, which sends each pass, the first included.
    if (!reply.Endless) bytes += reply.Body;
  }
  int generation;
  {
    std::lock_guard<std::mutex> lock(fLock);
    // Taken before the first byte goes out, so a ReleaseStalls that comes before the reply reaches
    // its stall point still counts and the stall is passed at once.
    generation = fStallGeneration;
  }
  // Counts over the head and every pass of the body, so the stall, close and drip positions refer
  // to the whole reply and not to one call of send.
  int64_t sent = 0;
  bool stalled = false;
  // Cuts each chunk so that sent lands exactly on the next position that matters. With StallAfter
  // 100, CloseAfter 20000 and 30000 bytes to send, the chunks are 100, then after the release
  // 16384 and 3516, and then the connection closes.
  auto send = [&](std::string_view part) {
    size_t at = 0;
    for (;;) {
      if (fServer->Stopping()) return false;
      // Equality is enough because chunks are clipped at this position; stalled makes it happen
      // once. It comes before the close test, so with equal positions the reply first stalls and
      // then closes.
      if (reply.StallAfter >= 0 && !stalled && sent == reply.StallAfter) {
        stalled = true;
        if (!WaitForRelease(socket, generation)) return false;
      }
      if (reply.CloseAfter >= 0 && sent >= reply.CloseAfter) return false;
      // Comes after the stall and close tests, so that a position equal to the reply's full length
      // still takes effect.
      if (at >= part.size()) return true;
      int64_t chunk = std::min<int64_t>(static_cast<int64_t>(part.size() - at), 16384);
      if (reply.StallAfter > sent && !stalled) chunk = std::min(chunk, reply.StallAfter - sent);
      if (reply.CloseAfter > sent) chunk = std::min(chunk, reply.CloseAfter - sent);
      if (reply.DripFrom >= 0) {
        if (sent >= reply.DripFrom) {
          chunk = 1;
          // The first dripped byte goes out without a wait; the pause falls between bytes, not
          // before them all.
          if (sent > reply.DripFrom && !Pause(socket, reply.DripMs)) return false;
        } else {
          chunk = std::min(chunk, reply.DripFrom - sent);
        }
      }
      if (!socket.SendAll(part.data() + at, static_cast<size_t>(chunk))) return false;
      sent += chunk;
      at += static_cast<size_t>(chunk);
    }
  };
  if (!send(bytes)) return false;
  if (reply.Endless && !reply.Raw) {
    // With nothing to send, the loop below would spin without waiting or noticing that the client
    // has gone.
    if (reply.Body.empty()) return false;
    // Ends when send fails: on Stop, at CloseAfter or when the client can no longer be written to.
    while (send(reply.Body)) {
    }
    return false;
  }
  if (reply.HoldOpen) {
    // Uses the generation from the start of the reply, so a ReleaseStalls that already let a stall
    // go on ends this hold as well. The result does not matter, as the connection closes either
    // way.
    WaitForRelease(socket, generation);
    return false;
  }
  return true;
}

// Waits in slices of at most 50 ms, because a client closing its socket does not signal fChanged
// and has to be looked for. The deadline is tested after that look, so even a wait of 0 ms notices
// a departed client.
bool TFakeLogger::Pause(TcpSocket& socket, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(fLock);
      fChanged.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                          [&] { return fServer->Stopping(); });
      if (fServer->Stopping()) return false;
    }
    // A client that gave up ends the reply.
    char c;
    // Peeking leaves any bytes of a next request in the socket for ReadRequest. A result of 0
    // means the client closed its side, while EAGAIN only means that nothing has arrived.
    long n = ::recv(socket.Handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (std::chrono::steady_clock::now() >= until) return true;
  }
}

// Has no time limit of its own: it ends with true on a ReleaseStalls later than generation, and
// with false on Stop or when the client goes. Stop is tested first and wins if both happened.
bool TFakeLogger::WaitForRelease(TcpSocket& socket, int generation) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(fLock);
      fChanged.wait_for(lock, std::chrono::milliseconds(50),
                        [&] { return fServer->Stopping() || fStallGeneration != generation; });
      if (fServer->Stopping()) return false;
      if (fStallGeneration != generation) return true;
    }
    // A client that gave up ends the stall.
    char c;
    // A client that shuts down only its sending side also reads as 0 here and so counts as gone.
    long n = ::recv(socket.Handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  }
}

}  // namespace tw::testing
