/*
 * Talks to the logger over HTTP: fetches its options, channel pictures, session lists and marker
 * lists, and builds the URLs for playing and monitoring a channel. A configuration read comes
 * first, since it fills the channel list that the later updates look their entry up in; sessions
 * come before markers, because markers are filtered against the sessions already stored. List
 * replies pass through a quick splitter for plain numbers and fall back to the CSV reader for
 * other lines. Two flags record whether the settings and the latest list update can be used, and
 * the last error holds the reason for a failed request.
 */
#include "client/logger/SentrovaRequestModule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/DateFormat.h"
#include "client/logger/DefaultPaths.h"
#include "client/net/HttpClientStream.h"
#include "shared/csv/CsvData.h"
#include "shared/config/LoggerAddress.h"

namespace tw {

namespace {

// Indexed by the logger's bit rate index, so the order matters; BitRateToKbps answers for indexes
// past the end.
constexpr int kBitRateKbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256};

// The date-times a cell may hold: finite, from the year 1 to the year 9999.
constexpr DayTime kFirstDayTime = -693593.0, kEndDayTime = 2958466.0;

// The range is half open: the end value itself is refused. Infinities and NaN are refused as well,
// so later tick conversions get bounded numbers.
std::optional<DayTime> CellDayTime(const std::string& cell) {
  std::optional<double> v = ParseFloat(cell);
  if (!v || !std::isfinite(*v) || *v < kFirstDayTime || *v >= kEndDayTime) return std::nullopt;
  return *v;
}

// Disconnects the connector when a request ends, whichever way.
struct Disconnecting {
  // Holds a reference, so it must be declared after the connector's owner; it is then destroyed
  // first, while the stream still exists.
  TClientHttpStream& Stream;
  ~Disconnecting() { Stream.SetConnected(false); }
};

}  // namespace

// The mask drops bit 7 and everything above it, so 0x88 becomes 8 and gives 128. An index of 13 or
// more gives 320, and so does -1, which the mask turns into 127. The masked index is never
// negative, so the table access needs just the upper check.
int BitRateToKbps(int BitRateIndex) {
  const int index = BitRateIndex & 0x7F;
  return index < static_cast<int>(std::size(kBitRateKbps)) ? kBitRateKbps[index] : 320;
}

// Own format settings, made once, keep the request text independent of the user's date settings.
// UtcTimeToRequestStr does the same for the time, where "nn" stands for the minutes.
std::string UtcDateToRequestStr(DayTime aUtcDateTime) {
  static const TFormatSettings kFixed;
  return FormatDateTime("yyyymmdd", aUtcDateTime, kFixed);
}

std::string UtcTimeToRequestStr(DayTime aUtcDateTime) {
  static const TFormatSettings kFixed;
  return FormatDateTime("hhnnss", aUtcDateTime, kFixed);
}

// Reads sections named like "Channels_3_4", the prefix in either case. With Mode 2 and both
// archives enabled this one gives two entries, with ChannelIdx 2 and 3; with another positive mode
// the second number yields no entry. Channels without an archive are left out, so an entry's
// position in the result can differ from its ChannelIdx.
std::vector<TSentrovaChannelInfo> ParseChannelOptions(const TGxKeyValueSections& Options) {
  std::vector<TSentrovaChannelInfo> channels;
  for (int i = 0; i < Options.Count(); ++i) {
    const std::string& name = Options.Sections(i)->Name();
    if (AsciiUpper(name.substr(0, 9)) != "CHANNELS_") continue;
    // The search begins behind the nine characters of the prefix. Exactly one more underscore is
    // accepted, so that the rest splits into two numbers.
    const size_t second = name.find('_', 9);
    if (second == std::string::npos || name.find('_', second + 1) != std::string::npos) continue;
    const std::optional<int32_t> a = ParseInt32(std::string_view(name).substr(9, second - 9)),
                                 b = ParseInt32(std::string_view(name).substr(second + 1));
    // Channel numbers count from 1; anything else names no channel.
    if (!a || !b || *a < 1 || *b < 1) continue;
    const int mode = Options.ReadInteger(name, "Mode", 0);
    if (mode <= 0) continue;
    // The suffix picks the half of the section that the keys belong to, as in DisplayName1 or
    // ArchiveBitRate2, while the mode is shared. An empty name becomes, for example, "Channel(3)",
    // which shows the number counted from 1.
    auto add = [&](int number, const char* suffix) {
      TSentrovaChannelInfo c;
      c.ChannelIdx = number - 1;
      c.DisplayName = Options.ReadString(name, std::string("DisplayName") + suffix, "");
      if (c.DisplayName.empty()) c.DisplayName = "Channel(" + std::to_string(number) + ")";
      c.Mode = mode;
      c.BitRate = BitRateToKbps(Options.ReadInteger(name, std::string("ArchiveBitRate") + suffix, 0));
      channels.push_back(std::move(c));
    };
    if (Options.ReadBool(name, "ArchiveEnabled1", false)) add(*a, "1");
    if (mode == 2 && Options.ReadBool(name, "ArchiveEnabled2", false)) add(*b, "2");
  }
  return channels;
}

namespace {

bool NumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'; }

// The cells of a line of plain or plainly quoted numbers, as views into it
// (the first `most` of them, and their count), read as the CSV reader reads
// them; false for a line that needs the CSV reader itself (blanks, doubled
// quotes, other text).
bool SplitPlainCells(std::string_view line, std::string_view* cells, size_t most, size_t& count) {
  // The count goes on past `most`, so the caller can check the line's full width while storing few
  // cells. An empty line counts as one empty cell, and "1,2," as three cells, the last one empty.
  count = 0;
  size_t i = 0;
  for (;;) {
    std::string_view cell;
    if (i < line.size() && line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      cell = line.substr(i + 1, close - i - 1);
      i = close + 1;
      // Anything but a comma after the closing quote, such as the second half of a doubled quote,
      // sends the line to the CSV reader. Quoted text is not checked for number characters here,
      // so a quoted "45000,5" passes with its decimal comma.
      if (i < line.size() && line[i] != ',') return false;
    } else {
      const size_t end = std::min(line.find(',', i), line.size());
      cell = line.substr(i, end - i);
      if (!std::all_of(cell.begin(), cell.end(), NumberChar)) return false;
      i = end;
    }
    // Cells beyond the array are counted but not written.
    if (count < most) cells[count] = cell;
    ++count;
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

// A cell's date-time as CellDayTime reads it, without copying short cells.
std::optional<DayTime> ViewDayTime(std::string_view cell) {
  // The copy exists to turn a decimal comma into a point, which from_chars needs; "45000,5" reads
  // as 45000.5. Empty cells and those over 64 characters go to CellDayTime, so the buffer cannot
  // overflow.
  char text[64];
  if (cell.empty() || cell.size() > sizeof text) return CellDayTime(std::string(cell));
  for (size_t k = 0; k < cell.size(); ++k) text[k] = cell[k] == ',' ? '.' : cell[k];
  const char* b = text;
  const char* e = text + cell.size();
  // from_chars accepts a minus sign but no leading plus.
  if (*b == '+') ++b;
  double v = 0;
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  // The whole cell must be used up, so a number followed by other characters is refused, not cut
  // short.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v) || v < kFirstDayTime || v >= kEndDayTime)
    return std::nullopt;
  return v;
}

// Every line after the header with exactly cellCount cells whose first two
// read as date-times: take(start, end). forEachLine(f) hands each line to f.
template <class Lines, class Take>
void ForEachTimePair(const Lines& forEachLine, size_t cellCount, Take take) {
  // The first line is skipped whatever it holds. The cell vector lives outside the callback so
  // that lines needing the CSV reader can reuse its storage.
  bool header = true;
  std::vector<std::string> cells;
  forEachLine([&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    std::optional<DayTime> start, end;
    std::string_view views[2];
    size_t count = 0;
    if (SplitPlainCells(line, views, 2, count)) {
      // A line of the wrong width is dropped alone; the lines after it are still read.
      if (count != cellCount) return;
      start = ViewDayTime(views[0]);
      end = ViewDayTime(views[1]);
    } else {
      cells = ReadCsvCells(line);
      if (cells.size() != cellCount) return;
      start = CellDayTime(cells[0]);
      end = CellDayTime(cells[1]);
    }
    if (start && end) take(*start, *end);
  });
}

// The returned function keeps a reference to the vector, so the vector must outlive it.
auto LinesOf(const std::vector<std::string>& Lines) {
  return [&Lines](const auto& f) {
    for (const std::string& line : Lines) f(std::string_view(line));
  };
}

// The lines of a text split on CR LF, LF or CR, as views into it.
auto LinesOf(std::string_view Text) {
  // Blank lines are handed on as empty views, but a line end at the very end adds no further line:
  // "a\r\nb\n" gives "a" and "b". CR LF is stepped over as one break. The views are good for as
  // long as the text's storage is.
  return [Text](const auto& f) {
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
      if (Text[i] != '\r' && Text[i] != '\n') continue;
      f(Text.substr(start, i - start));
      if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    if (start < Text.size()) f(Text.substr(start));
  };
}

// The sessions sorted by start, with the latest end among each start and
// those before it: a time lies strictly inside some session when, among the
// sessions that start before it, the latest end lies after it.
class TSessionIndex {
 public:
  // Sessions may overlap, hence the running maximum. For sessions 1 to 10 and 2 to 3 the latest
  // ends are 10 and 10, so time 5 is found inside the first; the second session's own end, 3,
  // would wrongly put it outside. Both vectors have the same length and order.
  explicit TSessionIndex(const std::vector<TQuvCalendarDateRange>& Ranges) {
    std::vector<std::pair<FileTimeTicks, FileTimeTicks>> r;
    r.reserve(Ranges.size());
    for (const TQuvCalendarDateRange& d : Ranges) r.emplace_back(DaysToTicks(d.StartDate), DaysToTicks(d.EndDate));
    std::sort(r.begin(), r.end());
    fStarts.reserve(r.size());
    fLatestEnds.reserve(r.size());
    for (const auto& [start, end] : r) {
      fStarts.push_back(start);
      fLatestEnds.push_back(fLatestEnds.empty() ? end : std::max(fLatestEnds.back(), end));
    }
  }
  bool StrictlyInside(FileTimeTicks t) const {
    // lower_bound counts the starts strictly below t, so a time equal to a session's start is not
    // inside that session; the strict comparison of the end does the same for its end. The search
    // needs fStarts sorted.
    const size_t before = static_cast<size_t>(std::lower_bound(fStarts.begin(), fStarts.end(), t) - fStarts.begin());
    return before > 0 && fLatestEnds[before - 1] > t;
  }

 private:
  std::vector<FileTimeTicks> fStarts;
  std::vector<FileTimeTicks> fLatestEnds;
};

// Replaces the entry's sessions, keeping the order of the lines; GetChannelTimeRange relies on
// that order. A range of zero length is kept.
template <class Lines>
void ParseSessionLines(const Lines& forEachLine, TSentrovaChannelInfo& Entry) {
  Entry.DateRanges.clear();
  ForEachTimePair(forEachLine, 3, [&](DayTime start, DayTime end) {
    // A range that ends before it starts is as unreadable as a bad number.
    if (end >= start) Entry.DateRanges.emplace_back(start, end);
  });
}

// Keeps a marker when it lasts longer than one second and starts strictly inside a stored session;
// its end may lie beyond that session. Sessions must have been parsed into the same entry before,
// as an entry without any keeps no marker.
template <class Lines>
void ParseMarkerLines(const Lines& forEachLine, TSentrovaChannelInfo& Entry) {
  Entry.Markers.clear();
  const TSessionIndex sessions(Entry.DateRanges);
  ForEachTimePair(forEachLine, 2, [&](DayTime start, DayTime end) {
    // Compared to the millisecond, the resolution of the date-times, so that
    // the digits of the text form do not decide.
    const FileTimeTicks s = DaysToTicks(start), e = DaysToTicks(end);
    // Drops reversed markers as well, because their difference is negative.
    if (e - s <= kTicksPerSecond) return;
    if (sessions.StrictlyInside(s)) Entry.Markers.push_back({start, end, end - start});
  });
  // The sort is stable, so markers with the same start stay in the order the logger sent them.
  std::stable_sort(Entry.Markers.begin(), Entry.Markers.end(),
                   [](const TChannelMarker& x, const TChannelMarker& y) { return x.StartDateTime < y.StartDateTime; });
}

}  // namespace

void ParseChannelSessions(const std::vector<std::string>& Lines, TSentrovaChannelInfo& Entry) {
  ParseSessionLines(LinesOf(Lines), Entry);
}

void ParseChannelMarkers(const std::vector<std::string>& Lines, TSentrovaChannelInfo& Entry) {
  ParseMarkerLines(LinesOf(Lines), Entry);
}

void ParseChannelSessions(std::string_view Text, TSentrovaChannelInfo& Entry) { ParseSessionLines(LinesOf(Text), Entry); }

void ParseChannelMarkers(std::string_view Text, TSentrovaChannelInfo& Entry) { ParseMarkerLines(LinesOf(Text), Entry); }

// Asking for the settings path also tries to create that folder, so constructing the module
// touches the disk.
TSentrovaRequestMod::TSentrovaRequestMod()
    : fTrustBundlePath(JoinPath(TDefaultPaths::AppSecureConfigPath(QUV_SENTROVA), "TrustBundle.pem")) {}

TSentrovaRequestMod::~TSentrovaRequestMod() = default;

void TSentrovaRequestMod::SetServerAddress(const std::string& value) {
  fServerAddress = WithDefaultLoggerPort(value);
}

// The caller owns the connector and can still set a size limit before its Get. The connect,
// receive and send limits are in seconds, while the limit for the whole request is in
// milliseconds: 30 seconds become 30000. That last one is at least one second, so a setting of 0
// does not pass on a zero.
std::unique_ptr<TClientHttpStream> TSentrovaRequestMod::BuildConnector() const {
  auto c = std::make_unique<TClientHttpStream>(32768, TSocketProfile::Desktop);
  c->SetConnectTimeOut(fServerTimeOutSeconds);
  c->SetRxTimeOut(fServerTimeOutSeconds);
  c->SetTxTimeOut(fServerTimeOutSeconds);
  c->SetRequestTimeOut(static_cast<uint32_t>(std::max(fServerTimeOutSeconds, 1)) * 1000u);
  c->SetUserName(fUserName);
  c->SetUserPassword(fUserPassword);
  c->SetUseSSL(false);
  c->SetVerifyCert(false);
  c->SetCACertFile(fTrustBundlePath);
  return c;
}

std::string TSentrovaRequestMod::LoggerUrl(const std::string& query) const {
  return "http://" + fServerAddress + "/Logger?" + query;
}

// The order runs from the most specific reason to the most general. A reply with code 404 returns
// the server's own status text; a code of 200 with a positive length can only have failed while
// the body was read, hence the final text. Call it before the connector is released.
std::string TSentrovaRequestMod::FailureOf(const TClientHttpStream& c) {
  std::string why = c.FailureText();
  if (!why.empty()) return why;
  if (c.ResponceString().empty())
    return c.ConnectError().empty() ? std::string("The server sent no reply.") : c.ConnectError();
  if (c.ResponceCode() != 200) return c.ResponceString();
  if (c.ResponceContentLength() <= 0) return "The server sent an empty reply.";
  return "The reply of the server was cut short.";
}

// Needs a reply with code 200 and an announced length above zero; a reply that announces none
// fails. When the request itself fails, body keeps what it held; after a short read it is emptied,
// so no partial list gets parsed.
bool TSentrovaRequestMod::GetText(const std::string& query, int64_t limit, std::string& body) {
  fLastError.clear();
  std::unique_ptr<TClientHttpStream> c = BuildConnector();
  // Must be set before Get, which checks the announced length against it.
  c->SetMaxResponceSize(limit);
  Disconnecting done{*c};
  if (!c->Get(LoggerUrl(query), nullptr, false) || c->ResponceCode() != 200 || c->ResponceContentLength() <= 0) {
    fLastError = FailureOf(*c);
    return false;
  }
  // The whole announced body (at most the limit: Get refuses more), read
  // straight into the text, or the request fails.
  const int64_t length = c->ResponceContentLength();
  body.resize(static_cast<size_t>(length));
  if (c->Read(body.data(), length) != length) {
    body.clear();
    fLastError = FailureOf(*c);
    return false;
  }
  return true;
}

// Takes a position in the channel list, not the logger's channel number. The pointer lasts until
// the next configuration read replaces the list.
TSentrovaChannelInfo* TSentrovaRequestMod::Entry(int ChannelIdx) {
  return ChannelIdx >= 0 && ChannelIdx < ChannelCount() ? &fSentrovaChannels[static_cast<size_t>(ChannelIdx)] : nullptr;
}

bool TSentrovaRequestMod::ReadConfigFromServer() {
  // Both flags fall first, so each early return leaves them false. A failed request keeps the
  // earlier options and channels but no longer marks them valid. After a success the ranges stay
  // invalid, since the new entries have no sessions yet.
  fServerSettingsValid = fChannelRangesValid = false;
  std::string body;
  if (!GetText("command=options", kReplyLimitText, body)) return false;
  fServerOptions.LoadFromText(body);
  fSentrovaChannels = ParseChannelOptions(fServerOptions);
  fServerSettingsValid = true;
  return true;
}

bool TSentrovaRequestMod::ReadConfigFromFile(const std::string& aFileName) {
  fServerSettingsValid = fChannelRangesValid = false;
  // Loads into a separate object, so a file that cannot be read leaves the present options
  // untouched.
  TGxKeyValueSections loaded;
  try {
    if (!loaded.LoadFromFile(aFileName)) return false;
  } catch (const EConfigFileError&) {
    return false;
  }
  fServerOptions = std::move(loaded);
  fSentrovaChannels = ParseChannelOptions(fServerOptions);
  fServerSettingsValid = true;
  return true;
}

// The old picture goes first, so a failure never leaves the picture of another channel showing. An
// unknown position gives false with an empty last error, as no request was made.
bool TSentrovaRequestMod::UpdateChannelImage(int ChannelIdx) {
  fChannelJpegImage.Clear();
  fLastError.clear();
  const TSentrovaChannelInfo* entry = Entry(ChannelIdx);
  if (!entry) return false;
  std::unique_ptr<TClientHttpStream> c = BuildConnector();
  c->SetMaxResponceSize(kReplyLimitPicture);
  Disconnecting done{*c};
  const bool ok = c->Get(LoggerUrl("command=image&channel=" + std::to_string(entry->ChannelIdx)), &fChannelJpegImage,
                         false) &&
                  c->ResponceCode() == 200 && fChannelJpegImage.GetSize() > 0;
  if (!ok) {
    fLastError = FailureOf(*c);
    // What a failed reply brought is let go, not only emptied.
    fChannelJpegImage = TMemoryDataStream();
  }
  // Get leaves the position behind the written data; a reader has to begin at the start.
  fChannelJpegImage.SetPosition(0);
  return ok;
}

// Shared by sessions and markers: finds the entry, fetches the text, decodes it if needed and lets
// parse fill the entry. The valid flag is one for the whole module, so a failure for one channel
// clears it for the others too. The entry's earlier lists survive a failed request, since parse
// runs after the fetch.
bool TSentrovaRequestMod::UpdateChannelList(int ChannelIdx, const char* command,
                                            void (*parse)(std::string_view, TSentrovaChannelInfo&)) {
  fChannelRangesValid = false;
  fLastError.clear();
  TSentrovaChannelInfo* entry = Entry(ChannelIdx);
  std::string body;
  if (!entry || !GetText(std::string("command=") + command + "&channel=" + std::to_string(entry->ChannelIdx),
                         kReplyLimitList, body))
    return false;
  // Valid UTF-8 without a mark (what the logger sends) is read where it
  // stands; anything else is decoded once.
  size_t bom = 0;
  // Decoding makes a second copy of a text that can be long, so plain UTF-8 skips it.
  if (DetectBom(body, &bom) != TextEncoding::Ansi || !IsValidUtf8(body)) body = DecodeText(body);
  parse(body, *entry);
  fChannelRangesValid = true;
  return true;
}

bool TSentrovaRequestMod::UpdateChannelSessions(int ChannelIdx) {
  return UpdateChannelList(ChannelIdx, "sessions", [](std::string_view text, TSentrovaChannelInfo& entry) {
    ParseChannelSessions(text, entry);
  });
}

// Filters against the sessions held at this moment. Fetching sessions again later does not filter
// the stored markers anew, so markers have to be updated after them.
bool TSentrovaRequestMod::UpdateChannelMarkers(int ChannelIdx) {
  return UpdateChannelList(ChannelIdx, "markers", [](std::string_view text, TSentrovaChannelInfo& entry) {
    ParseChannelMarkers(text, entry);
  });
}

// Gives a copy, which stays usable after the list is replaced; a position outside the list gives a
// default entry.
TSentrovaChannelInfo TSentrovaRequestMod::GetChannelInfo(int ChannelIdx) const {
  if (ChannelIdx >= 0 && ChannelIdx < ChannelCount()) return fSentrovaChannels[static_cast<size_t>(ChannelIdx)];
  return {};
}

// Runs from the start of the first listed session to the end of the last one. Both dates are 0
// when the position is out of range or no sessions are stored.
TQuvCalendarDateRange TSentrovaRequestMod::GetChannelTimeRange(int ChannelIdx) const {
  if (ChannelIdx < 0 || ChannelIdx >= ChannelCount()) return {};
  const std::vector<TQuvCalendarDateRange>& r = fSentrovaChannels[static_cast<size_t>(ChannelIdx)].DateRanges;
  if (r.empty()) return {};
  return {r.front().StartDate, r.back().EndDate};
}

// The index goes into the URL unchanged, so pass an entry's ChannelIdx and not its list position.
// A start at half past two in the afternoon gives starttime=143000.
std::string TSentrovaRequestMod::BuildPlayRequest(int ChannelIndex, DayTime UtcPlayStartTime,
                                                  DayTime UtcPlayEndTime) const {
  std::string url = LoggerUrl("command=mp3&channel=" + std::to_string(ChannelIndex) +
                              "&startdate=" + UtcDateToRequestStr(UtcPlayStartTime) +
                              "&starttime=" + UtcTimeToRequestStr(UtcPlayStartTime));
  // An end at or before the start is left out, which makes the request open-ended.
  if (UtcPlayStartTime < UtcPlayEndTime)
    url += "&enddate=" + UtcDateToRequestStr(UtcPlayEndTime) + "&endtime=" + UtcTimeToRequestStr(UtcPlayEndTime);
  return url;
}

// As with playing, the channel number is sent as given, and the bit rate too, without a check
// against the table.
std::string TSentrovaRequestMod::BuildMonitorRequest(int ChannelIndex, int BitRate) const {
  return LoggerUrl("command=live&channel=" + std::to_string(ChannelIndex) + "&bitrate=" + std::to_string(BitRate));
}

}  // namespace tw
