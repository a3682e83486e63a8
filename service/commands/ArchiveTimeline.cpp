#include "service/commands/ArchiveTimeline.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioListLock.h"

namespace tw {

namespace {

// Slots read at most in one read of the info and of the extra table (64 KiB each).
constexpr int32_t kSlotsPerRead = 1024;
// Ids of the index looked for in vain among the previous entries before the
// rest is read without looking (the file was not changed by appending and
// removing alone).
constexpr int kMissesAllowed = 64;
// Index files whose timelines are kept.
constexpr size_t kKeptIndexes = 64;

void Fill(TArchiveEntry& e, const TAudioClipInfo& info, const TAudioClipExtraInfo& extra) {
  const int32_t id = e.Id;
  e = TArchiveEntry{};
  e.Id = id;
  if (!AudioClipEntryIsSane(info, extra)) return;
  e.Sane = true;
  e.Length = info.Length();
  e.Start = extra.DateFiled();
  e.FileSize = extra.FileSize();
  e.Session = extra.UseCount();
  e.Flags = info.Flags();
  e.ClipType = info.ClipType();
}

bool SameEntry(const TArchiveEntry& a, const TArchiveEntry& b) {
  return a.Sane == b.Sane && a.Id == b.Id && a.Length == b.Length && a.Start == b.Start && a.FileSize == b.FileSize &&
         a.Session == b.Session && a.Flags == b.Flags && a.ClipType == b.ClipType;
}

}  // namespace

void TArchiveTimeline::Clear() {
  fDataPath.clear();
  fEntries.clear();
  fRuns.clear();
  fRunOf.clear();
  fServed.clear();
  fRecording.clear();
  fPositionOfSlot.clear();
  fEntriesRead = 0;
  fWrites.reset();
  fMark = {};
}

std::shared_ptr<const TArchiveTimeline> TArchiveTimeline::Read(AudioListFile& file,
                                                               std::shared_ptr<const TArchiveTimeline> previous,
                                                               int32_t* code, std::shared_ptr<TArchiveTimeline>* reuse) {
  auto failed = [code](int32_t r) -> std::shared_ptr<const TArchiveTimeline> {
    if (code) *code = r;
    return nullptr;
  };
  if (code) *code = kAlOk;
  // Under the lock the updaters of the process take for each change: the
  // list, the ids and the records read are of one state of the file.
  const AudioListLock lock = GetAudioListLock(file);
  std::shared_lock<std::shared_mutex> reading;
  if (lock) reading = std::shared_lock<std::shared_mutex>(*lock);
  // What was written to the file since `previous` was read: nothing (it is
  // still right), some slots (read again with the list), or not known (read
  // it all).
  std::shared_ptr<TAudioListWrites> writes = TAudioListWrites::ForFile(file);
  const TAudioListWrites::Mark mark = writes ? writes->Now(file) : TAudioListWrites::Mark{};
  std::vector<int32_t> written;
  if (previous && !(writes && previous->fWrites == writes && writes->WrittenHereSince(previous->fMark, mark, &written)))
    previous.reset();
  if (previous && mark.Writes == previous->fMark.Writes) return previous;

  TAudioListStream store;
  const int32_t opened = store.Open(&file, kAudioListWindowItems);
  if (opened != kAlOk) return failed(opened);
  // A timeline no request holds any more lends its memory (a list of years
  // is megabytes, and memory the system hands out anew costs a fault a page).
  std::shared_ptr<TArchiveTimeline> next =
      reuse && *reuse && reuse->use_count() == 1 ? std::move(*reuse) : std::make_shared<TArchiveTimeline>();
  next->Clear();
  next->fDataPath = store.Header().EntryDataPath();
  next->fWrites = writes;
  next->fMark = mark;
  if (previous && previous->fDataPath != next->fDataPath) previous.reset();
  thread_local std::vector<size_t> unread;
  if (!next->TakeOver(store, previous.get(), written, unread) || !next->ReadRecords(store, unread))
    return failed(kAlReadFailed);
  if (previous && next->fEntries.size() == previous->fEntries.size() &&
      std::equal(next->fEntries.begin(), next->fEntries.end(), previous->fEntries.begin(), SameEntry)) {
    previous->fMark = mark;  // the same entries as of now
    return previous;
  }
  next->fEntriesRead = unread.size();
  reading.unlock();
  next->BuildRuns();
  next->BuildServed();
  return next;
}

bool TArchiveTimeline::TakeOver(TAudioListStream& store, const TArchiveTimeline* previous,
                                const std::vector<int32_t>& written, std::vector<size_t>& unread) {
  const int32_t slots = store.Header().MaxEntries();
  const std::vector<uint16_t>& list = store.PositionList();
  thread_local std::vector<int32_t> versions;
  if (!store.ReadVersionRange(0, slots, versions)) return false;
  thread_local std::vector<bool> rewritten;
  rewritten.assign(static_cast<size_t>(std::max(slots, 0)), false);
  for (int32_t slot : written)
    if (slot >= 0 && slot < slots) rewritten[static_cast<size_t>(slot)] = true;
  fPositionOfSlot.assign(static_cast<size_t>(std::max(slots, 0)), -1);

  // The ids of the list; an entry of the previous timeline under the same id
  // is the same entry (a slot's counter moves on when it is emptied and when
  // it is filed into), and its records are as they were unless they were
  // written since. The entries keep their order: the index appends and
  // removes, it does not reorder.
  const std::vector<TArchiveEntry>* old = previous ? &previous->fEntries : nullptr;
  fEntries.resize(static_cast<size_t>(store.Count()));
  unread.clear();
  size_t from = 0;
  int misses = 0;
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const int32_t slot = list[i];
    TArchiveEntry& e = fEntries[i];
    e.Id = slot < slots ? MakeClipId(versions[static_cast<size_t>(slot)], slot) : 0;
    if (slot < slots) fPositionOfSlot[static_cast<size_t>(slot)] = static_cast<int32_t>(i);
    const TArchiveEntry* match = nullptr;
    if (old && e.Id != 0) {
      size_t k = from;
      while (k < old->size() && (*old)[k].Id != e.Id) ++k;
      if (k < old->size()) {
        match = &(*old)[k];
        from = k + 1;
      } else if (++misses > kMissesAllowed) {
        old = nullptr;
      }
    }
    if (match && !rewritten[static_cast<size_t>(slot)])
      e = *match;
    else
      unread.push_back(i);
  }
  return true;
}

bool TArchiveTimeline::ReadRecords(TAudioListStream& store, std::vector<size_t>& unread) {
  // By slot, in as few reads as their slots allow.
  const int32_t slots = store.Header().MaxEntries();
  const std::vector<uint16_t>& list = store.PositionList();
  std::sort(unread.begin(), unread.end(), [&](size_t a, size_t b) { return list[a] < list[b]; });
  thread_local std::vector<TAudioClipInfo> infos;
  thread_local std::vector<TAudioClipExtraInfo> extras;
  for (size_t u = 0; u < unread.size();) {
    const int32_t first = list[unread[u]];
    if (first >= slots) {  // a damaged list names a slot the file does not have
      fEntries[unread[u++]] = TArchiveEntry{};
      continue;
    }
    size_t v = u;
    while (v < unread.size() && list[unread[v]] < first + kSlotsPerRead && list[unread[v]] < slots) ++v;
    const int32_t n = list[unread[v - 1]] - first + 1;
    if (!store.ReadClipInfoRange(first, n, infos) || !store.ReadClipExtraInfoRange(first, n, extras)) return false;
    for (; u < v; ++u) {
      const size_t at = static_cast<size_t>(list[unread[u]] - first);
      Fill(fEntries[unread[u]], infos[at], extras[at]);
    }
  }
  return true;
}

void TArchiveTimeline::BuildRuns() {
  fRuns.clear();
  fRunOf.assign(fEntries.size(), -1);
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const TArchiveEntry& e = fEntries[i];
    if (!e.Sane) continue;
    // A clip that starts more than a second before the end of the one before
    // belongs to a clock that was set back within the session (an archive
    // made before the recorder began a session there): a run of its own.
    const bool goesOn = !fRuns.empty() && fRuns.back().Last + 1 == i && fEntries[i - 1].Session == e.Session &&
                        !(e.Start < fEntries[i - 1].End() - kOneSecond);
    if (!goesOn) fRuns.push_back({i, i, e.Start, e.End()});
    TArchiveRun& run = fRuns.back();
    run.Last = i;
    run.From = std::min(run.From, e.Start);
    run.To = std::max(run.To, e.End());
    fRunOf[i] = static_cast<int32_t>(fRuns.size() - 1);
  }
  fRecording.clear();
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].Sane && fEntries[i].Recording()) fRecording.push_back(i);
  for (TArchiveRun& run : fRuns) {
    run.RowFirst = run.First;
    while (run.RowFirst <= run.Last && fEntries[run.RowFirst].Length < 1000) ++run.RowFirst;
    if (run.RowFirst > run.Last) continue;
    run.RowFrom = run.RowTo = fEntries[run.RowFirst].Start;
    run.RowBytes = 0;
    for (size_t i = run.RowFirst; i <= run.Last; ++i) {
      const TArchiveEntry& e = fEntries[i];
      run.RowFrom = std::min(run.RowFrom, e.Start);
      run.RowTo = std::max(run.RowTo, e.Recording() ? e.Start : e.End());
      if (!e.Recording()) run.RowBytes += e.FileSize;
    }
  }
}

void TArchiveTimeline::BuildServed() {
  fServed.clear();
  // Runs that follow each other in time (a clock that was never set back;
  // the end of one and the start of the next may differ by the rounding of
  // their day counts) each serve their span up to the next one's start.
  constexpr DayTime kRounding = 1.0 / 86400000;  // a millisecond
  bool apart = true;
  for (size_t r = 1; apart && r < fRuns.size(); ++r) apart = !(fRuns[r].From < fRuns[r - 1].To - kRounding);
  if (apart) {
    fServed.reserve(fRuns.size());
    for (size_t r = 0; r < fRuns.size(); ++r) {
      const DayTime to = r + 1 < fRuns.size() ? std::min(fRuns[r].To, fRuns[r + 1].From) : fRuns[r].To;
      if (to > fRuns[r].From) fServed.push_back({fRuns[r].From, to, r});
    }
    return;
  }
  // Else from the newest run back: each serves what of its span no newer run spans.
  std::map<DayTime, DayTime> spanned;  // the union of the newer runs' spans, from -> to
  for (size_t r = fRuns.size(); r-- > 0;) {
    DayTime from = fRuns[r].From;
    const DayTime to = fRuns[r].To;
    if (!(to > from)) continue;
    auto it = spanned.upper_bound(from);
    if (it != spanned.begin() && std::prev(it)->second > from) --it;
    for (; from < to; ++it) {
      const DayTime next = it == spanned.end() ? to : std::min(to, it->first);
      if (next > from) fServed.push_back({from, next, r});
      if (it == spanned.end()) break;
      from = std::max(from, it->second);
    }
    // Merge the run's span into the union.
    DayTime a = fRuns[r].From, b = to;
    auto first = spanned.upper_bound(a);
    if (first != spanned.begin() && std::prev(first)->second >= a) --first;
    auto last = first;
    while (last != spanned.end() && last->first <= b) {
      a = std::min(a, last->first);
      b = std::max(b, last->second);
      ++last;
    }
    spanned.erase(first, last);
    spanned[a] = b;
  }
  std::sort(fServed.begin(), fServed.end(), [](const Served& x, const Served& y) { return x.From < y.From; });
}

std::optional<size_t> TArchiveTimeline::RunOf(size_t entry) const {
  if (entry >= fRunOf.size() || fRunOf[entry] < 0) return std::nullopt;
  return static_cast<size_t>(fRunOf[entry]);
}

std::optional<size_t> TArchiveTimeline::PositionOfId(int32_t id) const {
  const size_t slot = static_cast<size_t>(ClipIdSlot(id));
  if (id == 0 || slot >= fPositionOfSlot.size() || fPositionOfSlot[slot] < 0) return std::nullopt;
  const size_t at = static_cast<size_t>(fPositionOfSlot[slot]);
  if (fEntries[at].Id != id) return std::nullopt;
  return at;
}

bool TArchiveTimeline::ContinuedInRange(size_t entry, DayTime End) const {
  const size_t next = entry + 1;
  if (next >= fEntries.size() || fRunOf[next] != fRunOf[entry]) return false;
  const TArchiveEntry& n = fEntries[next];
  return n.Start < End && std::fabs(n.Start - fEntries[entry].End()) <= kOneSecond;
}

std::optional<TArchiveTimeline::Place> TArchiveTimeline::FindStart(DayTime Start, DayTime End) const {
  auto s = std::upper_bound(fServed.begin(), fServed.end(), Start,
                            [](DayTime t, const Served& x) { return t < x.To; });
  for (; s != fServed.end() && s->From < End; ++s) {
    const TArchiveRun& run = fRuns[s->Run];
    const DayTime from = std::max(Start, s->From), to = std::min(End, s->To);
    // The clips of a run follow each other: the first that ends after `from`.
    auto begin = fEntries.begin() + static_cast<std::ptrdiff_t>(run.First);
    auto end = fEntries.begin() + static_cast<std::ptrdiff_t>(run.Last) + 1;
    auto e = std::partition_point(begin, end, [from](const TArchiveEntry& x) { return !(x.End() > from); });
    for (; e != end && e->Start < to; ++e) {
      const size_t i = static_cast<size_t>(e - fEntries.begin());
      // An entry of a second or more, or a shorter one that the next clip of
      // its session continues within the range: passed over, its audio would
      // be missing at the start of the range (the clip a kill cut may have
      // begun just before a whole minute, and the restart archives the rest
      // of its session in the next).
      if (!(e->End() > from) || !(e->Length >= 1000 || (e->End() < End && ContinuedInRange(i, End)))) continue;
      return Place{i, std::max(from, e->Start), s->To < run.To ? s->To : kMaxDayTime};
    }
  }
  return std::nullopt;
}

std::string TArchiveTimeline::ClipFileName(const std::string& IndexFileName, const TArchiveEntry& e) const {
  if (e.Id == 0) return "";
  return GetClipBaseName(IndexFileName, fDataPath, e.Id) + GetClipTypeExtension(e.ClipType);
}

namespace {

// The timeline kept of an index file: the file it was read from (a file put
// in its place is read anew), the one it replaced (its memory is lent to the
// next) and when it was last asked for.
struct KeptTimeline {
  std::mutex Lock;  // held while it is brought up to date
  std::optional<AudioListFileId> File;
  std::shared_ptr<const TArchiveTimeline> Timeline;
  std::shared_ptr<TArchiveTimeline> Replaced;
  uint64_t Asked = 0;
};

std::mutex gKeptLock;
std::map<std::string, std::shared_ptr<KeptTimeline>> gKept;
uint64_t gAsked = 0;

std::shared_ptr<KeptTimeline> KeptFor(const std::string& IndexFileName) {
  std::lock_guard<std::mutex> hold(gKeptLock);
  std::shared_ptr<KeptTimeline>& kept = gKept[IndexFileName];
  if (!kept) kept = std::make_shared<KeptTimeline>();
  kept->Asked = ++gAsked;
  std::shared_ptr<KeptTimeline> found = kept;
  if (gKept.size() > kKeptIndexes) {
    auto oldest = std::min_element(gKept.begin(), gKept.end(),
                                   [](const auto& a, const auto& b) { return a.second->Asked < b.second->Asked; });
    gKept.erase(oldest);
  }
  return found;
}

}  // namespace

std::shared_ptr<const TArchiveTimeline> CurrentArchiveTimeline(const std::string& IndexFileName) {
  const std::shared_ptr<KeptTimeline> kept = KeptFor(IndexFileName);
  AudioListFile file;
  std::lock_guard<std::mutex> hold(kept->Lock);
  if (!file.Open(IndexFileName, AudioListFile::Mode::ReadOnly)) {
    kept->Timeline.reset();
    return nullptr;
  }
  const std::optional<AudioListFileId> id = GetAudioListFileId(file);
  const std::shared_ptr<const TArchiveTimeline> old = kept->Timeline;
  kept->Timeline.reset();
  kept->Timeline =
      TArchiveTimeline::Read(file, id && kept->File == id ? old : nullptr, nullptr, &kept->Replaced);
  kept->File = id;
  // Made here, as every timeline is.
  if (old && old != kept->Timeline) kept->Replaced = std::const_pointer_cast<TArchiveTimeline>(old);
  return kept->Timeline;
}

}  // namespace tw
