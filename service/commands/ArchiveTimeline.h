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
//
// An archive of years holds tens of thousands of entries, and a request
// asks for a few of them: the timeline of an index is kept for the process
// and brought up to date at each request, reading only the entries that
// were written since (CurrentArchiveTimeline).
#include <cstdint>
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
  // Its row in the sessions list begins with its first clip of a second or
  // more (RowFirst; Last + 1 when it has none). From there: the earliest
  // start, and the latest end and the bytes of the finished clips (a clip
  // being recorded is counted by what its file holds at the request; its
  // start counts in RowTo).
  size_t RowFirst = 0;
  DayTime RowFrom = 0, RowTo = 0;
  double RowBytes = 0;
};

class TArchiveTimeline {
 public:
  // The timeline of the index open in `file` as it is now, read under the
  // index's lock. The entries of `previous` (the same file, read before)
  // that it still lists under their ids and whose records were not written
  // since are taken over, the others read; `previous` itself when nothing
  // has changed. Where the file was changed by another process, all is read.
  // Null when the index cannot be read (its code in *code). A new timeline
  // is made in *reuse (taken from it) when nothing else holds that.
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
  // How many entries the Read that made this timeline read from the file.
  size_t EntriesRead() const { return fEntriesRead; }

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
  // Empty, its memory kept.
  void Clear();
  // The ids of the index's list in store, and the entries of `previous` they
  // take over (none where their slots were written); the positions to read
  // in unread. False when the ids cannot be read.
  bool TakeOver(TAudioListStream& store, const TArchiveTimeline* previous, const std::vector<int32_t>& written,
                std::vector<size_t>& unread);
  // The records of the entries at the positions unread, from the file.
  bool ReadRecords(TAudioListStream& store, std::vector<size_t>& unread);
  void BuildRuns();
  void BuildServed();
  bool ContinuedInRange(size_t entry, DayTime End) const;

  std::string fDataPath;  // the header's entry data path
  std::vector<TArchiveEntry> fEntries;
  std::vector<TArchiveRun> fRuns;
  std::vector<int32_t> fRunOf;         // per entry, -1 for a refused one
  std::vector<Served> fServed;         // in time order, apart from each other
  std::vector<size_t> fRecording;      // positions of the entries being recorded
  std::vector<int32_t> fPositionOfSlot;  // per slot, -1 where none is listed
  size_t fEntriesRead = 0;
  // The file's writes, and their moment when these entries were as the file
  // holds them (moved on by a Read that found them unchanged, under the lock
  // of the file's kept timeline).
  std::shared_ptr<TAudioListWrites> fWrites;
  mutable TAudioListWrites::Mark fMark;
};

// The timeline of an index file as it is now: kept for the process between
// calls (per file) and brought up to date from it. Null when the file
// cannot be opened or read.
std::shared_ptr<const TArchiveTimeline> CurrentArchiveTimeline(const std::string& IndexFileName);

}  // namespace tw
