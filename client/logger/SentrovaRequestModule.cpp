#include "client/logger/SentrovaRequestModule.h"

#include <algorithm>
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

constexpr int kBitRateKbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256};

// The date-times a cell may hold: finite, from the year 1 to the year 9999.
constexpr DayTime kFirstDayTime = -693593.0, kEndDayTime = 2958466.0;

std::optional<DayTime> CellDayTime(const std::string& cell) {
  std::optional<double> v = ParseFloat(cell);
  if (!v || !std::isfinite(*v) || *v < kFirstDayTime || *v >= kEndDayTime) return std::nullopt;
  return *v;
}

// Disconnects the connector when a request ends, whichever way.
struct Disconnecting {
  TClientHttpStream& Stream;
  ~Disconnecting() { Stream.SetConnected(false); }
};

}  // namespace

int BitRateToKbps(int BitRateIndex) {
  const int index = BitRateIndex & 0x7F;
  return index < static_cast<int>(std::size(kBitRateKbps)) ? kBitRateKbps[index] : 320;
}

std::string UtcDateToRequestStr(DayTime aUtcDateTime) {
  static const TFormatSettings kFixed;
  return FormatDateTime("yyyymmdd", aUtcDateTime, kFixed);
}

std::string UtcTimeToRequestStr(DayTime aUtcDateTime) {
  static const TFormatSettings kFixed;
  return FormatDateTime("hhnnss", aUtcDateTime, kFixed);
}

std::vector<TSentrovaChannelInfo> ParseChannelOptions(const TGxKeyValueSections& Options) {
  std::vector<TSentrovaChannelInfo> channels;
  for (int i = 0; i < Options.Count(); ++i) {
    const std::string& name = Options.Sections(i)->Name();
    if (AsciiUpper(name.substr(0, 9)) != "CHANNELS_") continue;
    const size_t second = name.find('_', 9);
    if (second == std::string::npos || name.find('_', second + 1) != std::string::npos) continue;
    const std::optional<int32_t> a = ParseInt32(std::string_view(name).substr(9, second - 9)),
                                 b = ParseInt32(std::string_view(name).substr(second + 1));
    // Channel numbers count from 1; anything else names no channel.
    if (!a || !b || *a < 1 || *b < 1) continue;
    const int mode = Options.ReadInteger(name, "Mode", 0);
    if (mode <= 0) continue;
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

// Every line after the header with exactly cellCount cells whose first two
// read as date-times: take(start, end).
template <class Take>
void ForEachTimePair(const std::vector<std::string>& Lines, size_t cellCount, Take take) {
  for (size_t i = 1; i < Lines.size(); ++i) {
    const std::vector<std::string> cells = ReadCsvCells(Lines[i]);
    if (cells.size() != cellCount) continue;
    const std::optional<DayTime> start = CellDayTime(cells[0]), end = CellDayTime(cells[1]);
    if (start && end) take(*start, *end);
  }
}

}  // namespace

void ParseChannelSessions(const std::vector<std::string>& Lines, TSentrovaChannelInfo& Entry) {
  Entry.DateRanges.clear();
  ForEachTimePair(Lines, 3, [&](DayTime start, DayTime end) {
    // A range that ends before it starts is as unreadable as a bad number.
    if (end >= start) Entry.DateRanges.emplace_back(start, end);
  });
}

void ParseChannelMarkers(const std::vector<std::string>& Lines, TSentrovaChannelInfo& Entry) {
  Entry.Markers.clear();
  ForEachTimePair(Lines, 2, [&](DayTime start, DayTime end) {
    // Compared to the millisecond, the resolution of the date-times, so that
    // the digits of the text form do not decide.
    const FileTimeTicks s = DaysToTicks(start), e = DaysToTicks(end);
    if (e - s <= kTicksPerSecond) return;
    const bool inside = std::any_of(Entry.DateRanges.begin(), Entry.DateRanges.end(), [&](const TQuvCalendarDateRange& r) {
      return s > DaysToTicks(r.StartDate) && s < DaysToTicks(r.EndDate);
    });
    if (inside) Entry.Markers.push_back({start, end, end - start});
  });
  std::stable_sort(Entry.Markers.begin(), Entry.Markers.end(),
                   [](const TChannelMarker& x, const TChannelMarker& y) { return x.StartDateTime < y.StartDateTime; });
}

TSentrovaRequestMod::TSentrovaRequestMod()
    : fTrustBundlePath(JoinPath(TDefaultPaths::AppSecureConfigPath(QUV_SENTROVA), "TrustBundle.pem")) {}

TSentrovaRequestMod::~TSentrovaRequestMod() = default;

void TSentrovaRequestMod::SetServerAddress(const std::string& value) {
  fServerAddress = WithDefaultLoggerPort(value);
}

std::unique_ptr<TClientHttpStream> TSentrovaRequestMod::BuildConnector() const {
  auto c = std::make_unique<TClientHttpStream>(32768, TSocketProfile::Desktop);
  c->SetConnectTimeOut(fServerTimeOutSeconds);
  c->SetRxTimeOut(fServerTimeOutSeconds);
  c->SetTxTimeOut(fServerTimeOutSeconds);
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

bool TSentrovaRequestMod::GetText(const std::string& query, std::string& body) const {
  std::unique_ptr<TClientHttpStream> c = BuildConnector();
  Disconnecting done{*c};
  if (!c->Get(LoggerUrl(query), nullptr, false) || c->ResponceCode() != 200 || c->ResponceContentLength() <= 0)
    return false;
  // The whole announced body, or the request fails.
  TMemoryDataStream bytes;
  if (!c->CopyToStream(&bytes, c->ResponceContentLength()) || bytes.GetSize() != c->ResponceContentLength())
    return false;
  body = bytes.Bytes();
  return true;
}

std::vector<std::string> TSentrovaRequestMod::BodyLines(const std::string& body) { return SplitLines(DecodeText(body)); }

TSentrovaChannelInfo* TSentrovaRequestMod::Entry(int ChannelIdx) {
  return ChannelIdx >= 0 && ChannelIdx < ChannelCount() ? &fSentrovaChannels[static_cast<size_t>(ChannelIdx)] : nullptr;
}

bool TSentrovaRequestMod::ReadConfigFromServer() {
  fServerSettingsValid = fChannelRangesValid = false;
  std::string body;
  if (!GetText("command=options", body)) return false;
  fServerOptions.LoadFromText(body);
  fSentrovaChannels = ParseChannelOptions(fServerOptions);
  fServerSettingsValid = true;
  return true;
}

bool TSentrovaRequestMod::ReadConfigFromFile(const std::string& aFileName) {
  fServerSettingsValid = fChannelRangesValid = false;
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

bool TSentrovaRequestMod::UpdateChannelImage(int ChannelIdx) {
  fChannelJpegImage.Clear();
  const TSentrovaChannelInfo* entry = Entry(ChannelIdx);
  if (!entry) return false;
  std::unique_ptr<TClientHttpStream> c = BuildConnector();
  Disconnecting done{*c};
  const bool ok = c->Get(LoggerUrl("command=image&channel=" + std::to_string(entry->ChannelIdx)), &fChannelJpegImage,
                         false) &&
                  c->ResponceCode() == 200 && fChannelJpegImage.GetSize() > 0;
  if (!ok) fChannelJpegImage.Clear();
  fChannelJpegImage.SetPosition(0);
  return ok;
}

bool TSentrovaRequestMod::UpdateChannelList(int ChannelIdx, const char* command,
                                            void (*parse)(const std::vector<std::string>&, TSentrovaChannelInfo&)) {
  fChannelRangesValid = false;
  TSentrovaChannelInfo* entry = Entry(ChannelIdx);
  std::string body;
  if (!entry || !GetText(std::string("command=") + command + "&channel=" + std::to_string(entry->ChannelIdx), body))
    return false;
  parse(BodyLines(body), *entry);
  fChannelRangesValid = true;
  return true;
}

bool TSentrovaRequestMod::UpdateChannelSessions(int ChannelIdx) {
  return UpdateChannelList(ChannelIdx, "sessions", ParseChannelSessions);
}

bool TSentrovaRequestMod::UpdateChannelMarkers(int ChannelIdx) {
  return UpdateChannelList(ChannelIdx, "markers", ParseChannelMarkers);
}

TSentrovaChannelInfo TSentrovaRequestMod::GetChannelInfo(int ChannelIdx) const {
  if (ChannelIdx >= 0 && ChannelIdx < ChannelCount()) return fSentrovaChannels[static_cast<size_t>(ChannelIdx)];
  return {};
}

TQuvCalendarDateRange TSentrovaRequestMod::GetChannelTimeRange(int ChannelIdx) const {
  if (ChannelIdx < 0 || ChannelIdx >= ChannelCount()) return {};
  const std::vector<TQuvCalendarDateRange>& r = fSentrovaChannels[static_cast<size_t>(ChannelIdx)].DateRanges;
  if (r.empty()) return {};
  return {r.front().StartDate, r.back().EndDate};
}

std::string TSentrovaRequestMod::BuildPlayRequest(int ChannelIndex, DayTime UtcPlayStartTime,
                                                  DayTime UtcPlayEndTime) const {
  std::string url = LoggerUrl("command=mp3&channel=" + std::to_string(ChannelIndex) +
                              "&startdate=" + UtcDateToRequestStr(UtcPlayStartTime) +
                              "&starttime=" + UtcTimeToRequestStr(UtcPlayStartTime));
  if (UtcPlayStartTime < UtcPlayEndTime)
    url += "&enddate=" + UtcDateToRequestStr(UtcPlayEndTime) + "&endtime=" + UtcTimeToRequestStr(UtcPlayEndTime);
  return url;
}

std::string TSentrovaRequestMod::BuildMonitorRequest(int ChannelIndex, int BitRate) const {
  return LoggerUrl("command=live&channel=" + std::to_string(ChannelIndex) + "&bitrate=" + std::to_string(BitRate));
}

}  // namespace tw
