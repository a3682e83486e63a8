#pragma once
// The entries of one archive index in filing order, as the clip ranges and
// the sessions list see them, with the recording sessions they form.
//
// The clips of a session follow each other in time. Where the clock was set
// back, the recorder began a new session whose clips claim times that the
// clips before it have too: the newest recording of a time is the one
// served. A session hides the older ones over the times it has recorded,
// from its first clip's start to its last clip's end, and for a clip still
// being recorded up to the time of the last byte its file holds (not its
// planned end); the older ones stay reachable where it does not reach, and
// no range joins two sessions.
//
// An archive of years holds tens of thousands of entries, and a request
// asks for a few of them: the timeline of an index is kept for the process
// and brought up to date at each request (CurrentArchiveTimeline), at the
// cost of what changed. The writes of this process name the slots they
// wrote (TAudioListWrites); entries appended, removed and completed change
// the runs at either end of the list, and only those runs are built again.
// Where another process changed the file since the last look, the timeline
// is read whole. The entries being recorded are read again at every
// request, their records and the size of their clip files.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListWrites.h"

namespace tw {

struct TArchiveEntry {
  bool Sane = false;  // the reader refused the entry: its numbers cannot be right
  int32_t Id = 0;
  int32_t Length = 0;  // ms; planned while it is being recorded
  DayTime Start = 0;
  double FileSize = 0;  // bytes; while it is being recorded, the estimate (1 % above the planned size)
  int32_t Session = 0;  // UseCount
  TAudioClipFlags Flags = 0;
  TAudioClipType ClipType = act_UNKNOWN;
  // An entry being recorded: the bytes its clip file held when the
  // timeline was brought up to date (-1 when it has none), and the time of
  // the last of them.
  int64_t FileBytes = -1;
  DayTime Recorded = 0;

  DayTime End() const { return Start + Length / 86400000.0; }
  bool Recording() const { return HasClipFlag(Flags, acf_RECORDING); }
  // The bytes of the whole entry as its times are mapped to them: for one
  // being recorded, the planned size (the estimate less its 1 %).
  double Bytes() const { return Recording() ? FileSize / 1.01 : FileSize; }
  // The one rule between times and bytes inside an entry, for ranges,
  // sessions and the extent of a recording: in proportion from its start
  // to its (planned) end. The byte at time t, and the time of byte b.
  double ByteAt(DayTime t) const { return End() > Start ? Bytes() * (t - Start) / (End() - Start) : 0; }
  DayTime TimeAtByte(double b) const { return Bytes() > 1 ? Start + (End() - Start) * (b / Bytes()) : Start; }
  // Where the audio it holds ends: for one being recorded, at its last
  // recorded byte (its start while its file holds none).
  DayTime ServedEnd() const { return Recording() ? Recorded : End(); }
};

// A stretch of sound entries of one session, in filing order: a refused
// entry, another session or a clip that starts before the one before it ends
// (by more than a second) ends it.
struct TArchiveRun {
  size_t First = 0, Last = 0;  // entry positions
  DayTime From = 0, To = 0;    // the earliest start and the latest served end of its entries
  // Its row in the sessions list begins with its first clip of a second or
  // more (RowFirst; Last + 1 when it has none). From there: the earliest
  // start, the latest served end and the bytes (a clip being recorded
  // counts with what its file holds).
  size_t RowFirst = 0;
  DayTime RowFrom = 0, RowTo = 0;
  double RowBytes = 0;
};

class TArchiveTimeline {
 public:
  // The timeline of the index open in `file` as it is now, read under the
  // index's lock. What of `previous` (the same file, read before) still
  // holds is taken over: updated in place when nothing else holds it, else
  // in a copy; `previous` itself when nothing has changed. Where the file
  // was changed by another process since, all is read. Null when the index
  // cannot be read (its code in *code). A new timeline is made in *reuse
  // (taken from it) when nothing else holds that.
  static std::shared_ptr<const TArchiveTimeline> Read(AudioListFile& file,
                                                      std::shared_ptr<const TArchiveTimeline> previous,
                                                      int32_t* code = nullptr,
                                                      std::shared_ptr<TArchiveTimeline>* reuse = nullptr);

  const std::vector<TArchiveEntry>& Entries() const { return fEntries; }
  const std::vector<TArchiveRun>& Runs() const { return fRuns; }
  // The run an entry belongs to (none for a refused entry).
  std::optional<size_t> RunOf(size_t entry) const;
  // The positions of the entries being recorded, oldest first.
  const std::vector<size_t>& Recording() const { return fRecording; }
  // The position of the entry with this id; none when the index does not list it.
  std::optional<size_t> PositionOfId(int32_t id) const;
  // How many entries the Read that made this timeline read from the file
  // (an entry being recorded that was read again and found unchanged not
  // counted), and how many runs it built.
  size_t EntriesRead() const { return fEntriesRead; }
  size_t RunsBuilt() const { return fRunsBuilt; }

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

  // A request's hold on a timeline: while any is held, the timeline is not
  // brought up to date in place.
  static std::shared_ptr<const TArchiveTimeline> Lease(const std::shared_ptr<const TArchiveTimeline>& t);

  // The clip file of an entry.
  std::string ClipFileName(const std::string& IndexFileName, const TArchiveEntry& e) const;

 private:
  // A stretch of time that one run serves: no newer run spans it.
  struct Served {
    DayTime From = 0, To = 0;
    size_t Run = 0;
  };
  void Clear();
  // True when no lease is held and `owners` (the owning pointer's count) is
  // the caller's alone: the timeline may be changed.
  bool Unheld(long owners) const;
  // True when the entries being recorded are as the file (with this header)
  // and their clip files hold them now.
  bool Unchanged(AudioListFile& file, const TAudioListHeader& header) const;
  // All of the index's entries, read from the file; measure finds what the
  // clip file of an entry being recorded holds.
  bool ReadWhole(TAudioListStream& store, const std::function<void(TArchiveEntry&)>& measure);
  // Updates from the entries of the list kept (positions [0, keep) as they
  // are, after the first `drop` were removed) and those that follow it in
  // the file (tail), then builds the runs it touches.
  void Update(size_t drop, size_t keep, std::vector<TArchiveEntry>& tail, const std::vector<uint16_t>& list);
  // Runs of the entries from position `from` on (the last run goes on when
  // it ends just before), and the running sums of the entries from `from` on.
  void BuildRunsFrom(size_t from);
  void Summarise(size_t from);
  void ComputeRun(TArchiveRun& run) const;
  // The spans the runs serve, all of them.
  void BuildServed();
  void BuildServedOverlapping();
  bool ContinuedInRange(size_t entry, DayTime End) const;
  // Per entry: what its row counts, and whether it is out of time order
  // with the entry before it.
  static double RowShare(const TArchiveEntry& e);
  bool OutOfOrder(size_t i) const;
  double SumShares(size_t a, size_t b) const;   // [a, b]
  int64_t CountDisorder(size_t a, size_t b) const;  // pairs ending in (a, b]

  std::string fDataPath;  // the header's entry data path
  int32_t fSlots = 0;
  std::vector<TArchiveEntry> fEntries;
  std::vector<uint16_t> fList;  // the index's position list these entries are of
  std::vector<TArchiveRun> fRuns;
  std::vector<Served> fServed;         // in time order, apart from each other
  std::vector<size_t> fRecording;      // positions of the entries being recorded
  std::vector<int32_t> fPositionOfSlot;  // per slot, -1 where none is listed
  // Running sums from the first entry on (their value before it in the
  // bases): each entry's row share, and how many entries are out of order.
  std::vector<double> fShares;
  std::vector<int64_t> fDisorder;
  double fSharesBase = 0;
  int64_t fDisorderBase = 0;
  std::vector<DayTime> fMaxTo;  // per run, the latest end of it and the runs before it
  size_t fEntriesRead = 0, fRunsBuilt = 0;
  // The file's changes known when these entries were as the file holds them.
  std::shared_ptr<TAudioListWrites> fWrites;
  mutable TAudioListWrites::Mark fMark;  // moved on by a Read that found the entries unchanged
  // The requests' leases (not copied with the rest).
  struct Leases {
    mutable std::atomic<int> Count{0};
    Leases() = default;
    Leases(const Leases&) {}
    Leases& operator=(const Leases&) { return *this; }
  };
  Leases fLeases;
};

// The timeline of an index file as it is now: kept for the process between
// calls (per file) and brought up to date from it (in place once no request
// holds it any more). Null when the file cannot be opened or read.
std::shared_ptr<const TArchiveTimeline> CurrentArchiveTimeline(const std::string& IndexFileName);

}  // namespace tw
