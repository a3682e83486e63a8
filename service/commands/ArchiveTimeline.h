#pragma once
// The entries of one archive index in filing order, as the clip ranges and
// the sessions list see them, with the recording sessions they form.
//
// The clips of a session follow each other in time. Where the clock was set
// back, the recorder began a new session whose clips claim times that the
// clips before it have too: the newest recording of a time is the one
// served. A session hides the older ones over the stretch from its first
// clip's start to its last clip's end, and the older ones stay reachable
// where it does not reach; no range joins two sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/archive/AudioList.h"

namespace tw {

class TAudioListStreamReader;

struct TArchiveEntry {
  bool Sane = false;  // the reader refused the entry: its numbers cannot be right
  int32_t Id = 0;
  int32_t Length = 0;  // ms
  DayTime Start = 0;
  double FileSize = 0;
  int32_t Session = 0;  // UseCount
  TAudioClipFlags Flags = 0;
  TAudioClipType ClipType = act_UNKNOWN;
  DayTime End() const { return Start + Length / 86400000.0; }
  bool Recording() const { return HasClipFlag(Flags, acf_RECORDING); }
};

// A stretch of sound entries of one session, in filing order: a refused
// entry, another session or a clip that starts before the one before it ends
// (by more than a second) ends it.
struct TArchiveRun {
  size_t First = 0, Last = 0;  // entry positions
  DayTime From = 0, To = 0;    // the earliest start and the latest end of its entries
};

class TArchiveTimeline {
 public:
  // The entries of an open index, oldest first; false when one cannot be read
  // at all (a refused entry is kept, marked).
  bool Load(TAudioListStreamReader& reader);

  const std::vector<TArchiveEntry>& Entries() const { return fEntries; }
  const std::vector<TArchiveRun>& Runs() const { return fRuns; }
  // The run an entry belongs to (none for a refused entry).
  std::optional<size_t> RunOf(size_t entry) const;

  // Where a range from Start to End begins: the entry of the earliest time
  // in the range that some run serves (its entries overlap the range there
  // and no newer run spans that time), and that time. An entry shorter than
  // a second serves only where the next clip of its run continues it within
  // the range. None when the range holds no audio.
  struct Place {
    size_t Entry = 0;
    DayTime At = 0;
    // Where a newer run begins to span the times after At (the range ends
    // there); kMaxDayTime when none does.
    DayTime HiddenFrom = kMaxDayTime;
  };
  std::optional<Place> FindStart(DayTime Start, DayTime End) const;

  // The clip file of an entry.
  std::string ClipFileName(const std::string& IndexFileName, const TArchiveEntry& e) const;

 private:
  // A stretch of time that one run serves: no newer run spans it.
  struct Served {
    DayTime From = 0, To = 0;
    size_t Run = 0;
  };
  void BuildRuns();
  void BuildServed();
  bool ContinuedInRange(size_t entry, DayTime End) const;

  std::string fDataPath;  // the header's entry data path
  std::vector<TArchiveEntry> fEntries;
  std::vector<TArchiveRun> fRuns;
  std::vector<int32_t> fRunOf;  // per entry, -1 for a refused one
  std::vector<Served> fServed;  // in time order, apart from each other
};

}  // namespace tw
