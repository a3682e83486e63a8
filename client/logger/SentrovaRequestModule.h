#pragma once
// The desktop player's view of one logger: the server address and account,
// the service's options turned into the list of archived channels, a
// channel's picture, recorded sessions and skim marks, and the URLs of
// archived and live MP3 audio. Every request opens its own HTTP stream,
// sends one GET of "/Logger?command=..." with Basic credentials, and closes
// it; connection failures, time-outs, codes other than 200, bodies cut
// short and replies larger than what they may carry give false, replace
// nothing and leave the reason in LastError. A request ends within
// ServerTimeOutSeconds as a whole, however slowly the server sends.
//
//   TSentrovaRequestMod mod;
//   mod.SetServerAddress("10.0.0.2");          // "10.0.0.2:5501"
//   mod.SetUserPassword(password);
//   if (mod.ReadConfigFromServer() && mod.UpdateChannelSessions(0)) ...
//
// Channel indexes passed in are indexes into the channel list; the requests
// carry the service's channel number (the entry's ChannelIdx). Sessions and
// marks are loaded per channel on demand and stay until the next options
// read; marks are kept only inside the channel's sessions, so sessions come
// first.
//
// Threads: the user-interface thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DataStream.h"
#include "platform/time/Clock.h"
#include "client/logger/CalendarDateRange.h"
#include "shared/config/ConfigObject.h"

namespace tw {

class TClientHttpStream;

// One skim mark (UTC); DurationTime = LastDateTime - StartDateTime (days).
struct TChannelMarker {
  DayTime StartDateTime = 0;
  DayTime LastDateTime = 0;
  DayTime DurationTime = 0;
};

// One archived channel.
struct TSentrovaChannelInfo {
  int ChannelIdx = -1;  // the service's 0-based channel number
  std::string DisplayName;
  int Mode = 0;         // the group's mode: 1 stereo, 2 dual mono
  int BitRate = 0;      // archive bit rate, kbit/s
  std::vector<TQuvCalendarDateRange> DateRanges;  // the sessions, as received
  std::vector<TChannelMarker> Markers;            // sorted by start
};

// The archive bit rate of a configuration index (its low seven bits):
// 0..12 give 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 kbit/s,
// every other value 320.
int BitRateToKbps(int BitRateIndex);

// "yyyymmdd" and "hhnnss" (24-hour) of a UTC date-time.
std::string UtcDateToRequestStr(DayTime aUtcDateTime);
std::string UtcTimeToRequestStr(DayTime aUtcDateTime);

// The channel list of an options store: per "CHANNELS_<a>_<b>" section in
// store order with a Mode above 0, the first channel when ArchiveEnabled1,
// and in dual-mono groups (Mode 2) the second when ArchiveEnabled2; an empty
// display name becomes "Channel(<n>)".
std::vector<TSentrovaChannelInfo> ParseChannelOptions(const TGxKeyValueSections& Options);
// The session lines (header first) into the entry's DateRanges: a line of
// exactly three cells whose first two are numbers ("." or ",") gives a range;
// a range ending before its start and every other line are skipped.
void ParseChannelSessions(const std::vector<std::string>& Lines, TSentrovaChannelInfo& Entry);
// The mark lines (header first) into the entry's Markers: a line of exactly
// two numbers gives a mark when it lasts more than a second and starts
// strictly inside one of the entry's DateRanges; sorted by start. Each mark
// is looked up among the sessions sorted once, so n marks against m
// sessions take O((n + m) log m).
void ParseChannelMarkers(const std::vector<std::string>& Lines, TSentrovaChannelInfo& Entry);
// The same from the text of a reply (UTF-8), its lines read where they stand.
void ParseChannelSessions(std::string_view Text, TSentrovaChannelInfo& Entry);
void ParseChannelMarkers(std::string_view Text, TSentrovaChannelInfo& Entry);

class TSentrovaRequestMod {
 public:
  // The default port added to an address without one.

  // Takes the trust-bundle path from the player's secure settings folder.
  TSentrovaRequestMod();
  ~TSentrovaRequestMod();
  TSentrovaRequestMod(const TSentrovaRequestMod&) = delete;
  TSentrovaRequestMod& operator=(const TSentrovaRequestMod&) = delete;

  const std::string& UserName() const { return fUserName; }
  void SetUserName(const std::string& v) { fUserName = v; }
  const std::string& UserPassword() const { return fUserPassword; }
  void SetUserPassword(const std::string& v) { fUserPassword = v; }
  // A host, or host:port; a value without ":" gets ":5501". Before any
  // assignment "127.0.0.1" (so port 80).
  const std::string& ServerAddress() const { return fServerAddress; }
  void SetServerAddress(const std::string& value);
  int ServerTimeOutSeconds() const { return fServerTimeOutSeconds; }
  void SetServerTimeOutSeconds(int v) { fServerTimeOutSeconds = v; }
  // "<secure settings>/TrustBundle.pem", given to every connector.
  const std::string& TrustBundlePath() const { return fTrustBundlePath; }

  // The service's configuration text as last read.
  const TGxKeyValueSections& ServerOptions() const { return fServerOptions; }
  int ChannelCount() const { return static_cast<int>(fSentrovaChannels.size()); }
  // Options read and parsed / the last sessions or marks request succeeded.
  bool ServerSettingsValid() const { return fServerSettingsValid; }
  bool ChannelRangesValid() const { return fChannelRangesValid; }
  // The picture of the last UpdateChannelImage.
  TMemoryDataStream& ChannelImage() { return fChannelJpegImage; }

  // A new HTTP stream set up for this server: time-outs of
  // ServerTimeOutSeconds for each wait and for each request as a whole, the
  // account, no TLS, the trust bundle.
  std::unique_ptr<TClientHttpStream> BuildConnector() const;
  // Why the last request failed ("The server did not answer in time.", a
  // reply too large, no connection, the status line of a reply other than
  // 200, ...); empty after a success.
  const std::string& LastError() const { return fLastError; }
  // The reason a failed request of c gives (as LastError words it).
  static std::string FailureOf(const TClientHttpStream& c);

  bool ReadConfigFromServer();
  bool ReadConfigFromFile(const std::string& aFileName);
  bool UpdateChannelImage(int ChannelIdx);
  bool UpdateChannelSessions(int ChannelIdx);
  bool UpdateChannelMarkers(int ChannelIdx);

  // A copy of the entry; outside the list ChannelIdx -1, Mode 0, no ranges.
  TSentrovaChannelInfo GetChannelInfo(int ChannelIdx) const;
  // The first range's start and the last range's end; (0, 0) outside the
  // list or without ranges.
  TQuvCalendarDateRange GetChannelTimeRange(int ChannelIdx) const;

  // "http://<address>/Logger?command=mp3&channel=<n>&startdate=..&starttime=..",
  // with "&enddate=..&endtime=.." only when the start lies before the end.
  // ChannelIndex is the service's channel number.
  std::string BuildPlayRequest(int ChannelIndex, DayTime UtcPlayStartTime, DayTime UtcPlayEndTime) const;
  // "http://<address>/Logger?command=live&channel=<n>&bitrate=<kbit/s>".
  std::string BuildMonitorRequest(int ChannelIndex, int BitRate) const;

 private:
  // GETs "/Logger?" + query; the whole body (its Content-Length, above 0
  // and at most limit) into body for a 200 reply, else false.
  bool GetText(const std::string& query, int64_t limit, std::string& body);
  std::string LoggerUrl(const std::string& query) const;
  // Sessions or marks: the command's CSV reply for the entry, parsed into it.
  bool UpdateChannelList(int ChannelIdx, const char* command,
                         void (*parse)(std::string_view, TSentrovaChannelInfo&));
  TSentrovaChannelInfo* Entry(int ChannelIdx);

  std::string fUserName = "kkxwkqd";
  std::string fUserPassword;
  std::string fServerAddress = "127.0.0.1";
  int fServerTimeOutSeconds = 10;
  TGxKeyValueSections fServerOptions;
  std::vector<TSentrovaChannelInfo> fSentrovaChannels;
  bool fServerSettingsValid = false;
  bool fChannelRangesValid = false;
  TMemoryDataStream fChannelJpegImage;
  std::string fTrustBundlePath;
  std::string fLastError;
};

}  // namespace tw
