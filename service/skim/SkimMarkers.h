#pragma once
// Skim marks: per channel, the UTC time ranges during which its skim control
// input was active. Each channel in use keeps a table in memory, loaded from
// "SkimData(<channel + 1>).txt" in the store folder; a mark is added when the
// input goes inactive again (at least 2 s after it went active), the newest
// marks are kept up to a limit, and the channel's file is rewritten each
// time a mark is closed. Every operation but construction and destruction
// runs under one lock, so the service thread and request threads may share
// a store.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/config/ChannelRef.h"
#include "shared/csv/CsvDataSet.h"

namespace tw {

class TAudioLoggerOptions;

inline constexpr const char* kSkimMarkerHeader = "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"";
constexpr int kSkimMarkerChannels = kChannelCount;
constexpr int kDefaultMaxMarkersPerChannel = 1024;
constexpr uint32_t kDefaultMarkerDelayMilliSeconds = 800;
constexpr uint32_t kMaxMarkerDelayMilliSeconds = 5000;
// A mark must last at least this long to be recorded.
constexpr int64_t kMinMarkerMilliSeconds = 2000;

struct TSkimMarkerChannel {
  std::unique_ptr<TCsvDataSet> Data;  // none when the channel is not in use
  DayTime StartDateTime = 0;          // start of the open mark, 0 when none is open
  DayTime EndDateTime = 0;            // end time of the last stop request
  // The file was there but could not be loaded: it is not written over
  // until the channel has a mark of its own.
  bool LoadRefused = false;
};
using TSkimMarkerChannels = std::array<TSkimMarkerChannel, kSkimMarkerChannels>;

class TSkimMarkers {
 public:
  // The delay is cut to 5000 ms. clock: nullptr uses the process clock.
  explicit TSkimMarkers(int maxMarkersPerChannel = kDefaultMaxMarkersPerChannel,
                        uint32_t markerDelayMilliSeconds = kDefaultMarkerDelayMilliSeconds, Clock* clock = nullptr);
  // Frees every table without saving.
  ~TSkimMarkers();
  TSkimMarkers(const TSkimMarkers&) = delete;
  TSkimMarkers& operator=(const TSkimMarkers&) = delete;

  // Rebuilds the tables for the channels the options use (the first channel
  // of every group that is not off, the second of a dual-mono group too),
  // each loaded from its file or empty; open marks are dropped.
  void Initialize(const std::string& markerStorePath, const TAudioLoggerOptions& options);
  // Why files that exist could not be loaded by the last Initialize (their
  // channels started empty), one text per file, naming it.
  std::vector<std::string> LoadErrors();
  // Writes every table to its file; false when any channel failed (the
  // others are still written). A file that could not be loaded is left as
  // it is while its channel has no mark.
  bool SaveSkimMarkers();
  void StartSkim(int channel);
  // Closes the open mark when it began at least 2 s ago, and saves the
  // channel's file. False only when that save failed (reason in *error).
  bool StopSkim(int channel, std::string* error = nullptr);
  // The channel's table, header first; the header alone for a channel
  // without a table. An open mark is not part of it.
  void ReadChannelData(int channel, std::vector<std::string>& data);
  // The same as text: every line followed by CR LF, UTF-8, no mark.
  void ReadChannelData(int channel, std::ostream& stream);

  // "SkimData(" + (channel + 1) + ").txt" in the folder.
  static std::string MarkerFileName(const std::string& storePath, int channel);
  int MaxMarkersPerChannel() const { return fMaxMarkersPerChannel; }
  uint32_t MarkerDelayMilliSeconds() const { return fMarkerDelayMilliSeconds; }

 private:
  void SetupChannel(int channel, int sortField);
  DayTime Now() const;
  bool SaveChannel(TSkimMarkerChannel& ch, std::string* error);

  std::mutex fMutex;
  TSkimMarkerChannels fMarkers;
  std::string fMarkerStorePath;
  std::vector<std::string> fLoadErrors;
  int fMaxMarkersPerChannel;
  uint32_t fMarkerDelayMilliSeconds;
  DayTime fMarkerDelayTime;
  Clock* fClock;
};

}  // namespace tw
