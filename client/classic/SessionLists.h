#pragma once
// What the classic player knows about a channel's recorded audio: its
// recording sessions (the sessions reply) and its skim marks (the markers
// reply). Channels are 0-based sub-channel numbers 0 to 15; times are UTC
// day counts.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/csv/CsvDataSet.h"

namespace tw {

class TAudioLoggerOptions;

struct TSessionInfo {
  DayTime StartTime = 0;
  DayTime EndTime = 0;
  double ByteSize = 0;
};

// The sessions of one channel in the order they were added. A search tries
// the session found last and the one after it first, so lookups for
// increasing times (one per pixel of a time line) usually succeed at once;
// otherwise it looks among the sessions sorted by start (sorted once after
// a change), so that any lookup takes O(log n).
class TSessionList {
 public:
  void Clear();
  void AddSession(DayTime StartTime, DayTime EndTime, double ByteSize);
  int Count() const { return static_cast<int>(fSessions.size()); }
  const TSessionInfo& Session(int index) const { return fSessions.at(static_cast<size_t>(index)); }

  // Some session has StartTime <= Time <= EndTime.
  bool Contains(DayTime Time);
  // The values of such a session; false (outputs untouched) when none.
  bool FindSession(DayTime Time, DayTime& StartTime, DayTime& EndTime, double& ByteSize);
  // The session holding RangeStart, else the first whose EndTime is after
  // RangeStart and whose StartTime is before RangeEnd.
  bool FindSessionInRange(DayTime RangeStart, DayTime RangeEnd, DayTime& StartTime, DayTime& EndTime,
                          double& ByteSize);
  // The index of the session found last (0 at first and after Clear).
  int SearchIndex() const { return fSearchIndex; }

 private:
  const TSessionInfo* Search(DayTime Time);
  bool Holds(int Index, DayTime Time) const;
  void BuildIndex();

  std::vector<TSessionInfo> fSessions;
  int fSearchIndex = 0;
  // The session indexes by start, and the latest end among each and those
  // before it; empty until a search needs them after a change.
  std::vector<int> fByStart;
  std::vector<DayTime> fLatestEnd;
};

// A fixed number of session lists, one per channel.
class TMultiChannelSessionList {
 public:
  explicit TMultiChannelSessionList(int Count = 16);
  int Count() const { return static_cast<int>(fLists.size()); }
  // nullptr outside 0 .. Count - 1.
  TSessionList* Items(int Index);

 private:
  std::vector<std::unique_ptr<TSessionList>> fLists;
};

// The skim-mark tables of the 16 channels; a channel of a group that is off
// has none.
class TChannelMarkers {
 public:
  static constexpr int kChannels = 16;
  // The header line of a table.
  static constexpr const char* kHeader = "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"";

  // Frees all tables, then gives every channel of a group that is on an
  // empty table (both channels of a dual-mono group).
  void Setup(const TAudioLoggerOptions& Options);
  // Empties the channel's table (when it has one).
  void ClearChannel(int Channel);
  // The channel's table as CSV lines; the header alone when it has none.
  void GetChannelLines(int Channel, std::vector<std::string>* Lines) const;
  // Loads the channel's table from CSV lines; a load that fails leaves it
  // empty. Channels without a table are left alone.
  void SetChannelLines(int Channel, const std::vector<std::string>& Lines);
  // The channel's table (nullptr when it has none).
  TCsvDataSet* Table(int Channel);

 private:
  std::array<std::unique_ptr<TCsvDataSet>, kChannels> fTables;
};

}  // namespace tw
