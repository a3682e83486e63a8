#include "service/commands/ArchiveTimeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/Files.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioListLock.h"

namespace tw {

namespace {

// Slots read at most in one read of the info and of the extra table (64 KiB each).
constexpr int32_t kSlotsPerRead = 1024;
// Index files whose timelines are kept.
constexpr size_t kKeptIndexes = 64;
// The end of one run and the start of the next may differ by the rounding
// of their day counts: a millisecond.
constexpr DayTime kRounding = 1.0 / 86400000;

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
  return a.Sane == b.Sane && a.Id == b.Id && a.Length == b.Length && a.Start == b.Start &&
         (a.FileSize == b.FileSize || (std::isnan(a.FileSize) && std::isnan(b.FileSize))) && a.Session == b.Session &&
         a.Flags == b.Flags && a.ClipType == b.ClipType && a.FileBytes == b.FileBytes && a.Recorded == b.Recorded;
}

// For an entry being recorded: what its clip file holds, and the time of its
// last byte (its start while it holds none; its planned end at the most).
void MeasureRecording(TArchiveEntry& e, const std::string& clip) {
  e.FileBytes = -1;
  e.Recorded = e.Start;
  if (!e.Sane || !e.Recording()) return;
  e.FileBytes = FileSizeOf(clip);
  if (e.FileBytes > 0)
    e.Recorded = std::max(e.Start, std::min(e.End(), e.TimeAtByte(static_cast<double>(e.FileBytes))));
}

// The records of the entry in slot.
bool ReadEntry(TAudioListStream& store, int32_t slot, TArchiveEntry& e) {
  const auto info = store.fGetClipInfoEntry(slot);
  const auto extra = store.fGetClipExtraInfoEntry(slot);
  if (!info || !extra) return false;
  Fill(e, *info, *extra);
  return true;
}

}  // namespace

void TArchiveTimeline::Clear() {
  fDataPath.clear();
  fSlots = 0;
  fEntries.clear();
  fList.clear();
  fRuns.clear();
  fServed.clear();
  fRecording.clear();
  fPositionOfSlot.clear();
  fShares.clear();
  fDisorder.clear();
  fSharesBase = 0;
  fDisorderBase = 0;
  fMaxTo.clear();
  fEntriesRead = fRunsBuilt = 0;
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
  // A look at the file: another's change since this process's last write or
  // look comes to light here (its time taken before the header is read).
  std::shared_ptr<TAudioListWrites> writes = TAudioListWrites::ForFile(file);
  const timespec modified = TAudioListWrites::ModifiedOf(file);
  TAudioListHeader header;
  const bool headerRead = file.Seek(0) == 0 && file.Read(header.bytes.data(), kAudioListHeaderSize) ==
                                                  static_cast<int64_t>(kAudioListHeaderSize);
  if (writes && headerRead) writes->Looked(modified, header.bytes);
  const TAudioListWrites::Mark mark = writes ? writes->Now() : TAudioListWrites::Mark{};
  // Nothing written here and no change of another seen since `previous`
  // (the header is the one it was read with): the list is as it was, and
  // only the entries being recorded can have changed.
  if (previous && writes && headerRead && previous->fWrites == writes && mark.Writes == previous->fMark.Writes &&
      mark.Others == previous->fMark.Others && previous->Unchanged(file, header)) {
    return previous;
  }
  TAudioListStream store;
  const int32_t opened = store.Open(&file, kAudioListWindowItems);
  if (opened != kAlOk) return failed(opened);
  const std::string dataPath = store.Header().EntryDataPath();
  const int32_t slots = store.Header().MaxEntries();
  const size_t n = static_cast<size_t>(std::max(store.Count(), 0));
  const std::vector<uint16_t>& list = store.PositionList();
  const std::string& indexFile = file.Path();
  auto clipOf = [&](const TArchiveEntry& e) {
    return GetClipBaseName(indexFile, dataPath, e.Id) + GetClipTypeExtension(e.ClipType);
  };
  auto measure = [&](TArchiveEntry& e) { MeasureRecording(e, clipOf(e)); };
  auto fresh = [&]() {
    // A timeline no request holds any more lends its memory (a list of
    // years is megabytes, and memory the system hands out anew costs a fault
    // a page).
    std::shared_ptr<TArchiveTimeline> t =
        reuse && *reuse && (*reuse)->Unheld(reuse->use_count()) ? std::move(*reuse)
                                                                  : std::make_shared<TArchiveTimeline>();
    return t;
  };

  // What was written to the file since `previous` was read: by this process
  // alone (the slots it wrote are known), or not known (read it all).
  std::vector<int32_t> written;
  const bool known = previous && writes && previous->fWrites == writes && previous->fDataPath == dataPath &&
                     previous->fSlots == slots && writes->WrittenHereSince(previous->fMark, mark, &written);
  if (!known) {
    std::shared_ptr<TArchiveTimeline> next = fresh();
    next->Clear();
    next->fDataPath = dataPath;
    next->fSlots = slots;
    next->fWrites = writes;
    next->fMark = mark;
    if (!next->ReadWhole(store, measure)) return failed(kAlReadFailed);
    return next;
  }

  // The list now begins at the entry `drop` of the previous one (those
  // before it were removed), and the next `keep` entries are the previous
  // ones as they were: the same slots, none written since, none recording
  // whose records or clip file changed.
  const TArchiveTimeline& p = *previous;
  const size_t prevN = p.fEntries.size();
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  auto wasWritten = [&](int32_t slot) { return std::binary_search(written.begin(), written.end(), slot); };
  size_t drop = prevN;
  if (n > 0 && list[0] < slots && p.fPositionOfSlot[list[0]] >= 0)
    drop = static_cast<size_t>(p.fPositionOfSlot[list[0]]);
  size_t keep = static_cast<size_t>(
      std::mismatch(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n),
                    p.fList.begin() + static_cast<std::ptrdiff_t>(drop), p.fList.end())
          .first -
      list.begin());
  for (int32_t slot : written)
    if (slot >= 0 && slot < slots && p.fPositionOfSlot[static_cast<size_t>(slot)] >= 0) {
      const size_t at = static_cast<size_t>(p.fPositionOfSlot[static_cast<size_t>(slot)]);
      if (at >= drop && at < drop + keep) keep = at - drop;
    }
  size_t readCount = 0;
  // The entries being recorded are read again at every look: their
  // completion may leave no other trace, and their files grow.
  std::vector<std::pair<size_t, TArchiveEntry>> remeasured;
  for (size_t at : p.fRecording) {
    if (at < drop || at >= drop + keep) continue;
    TArchiveEntry e = p.fEntries[at];
    if (!ReadEntry(store, list[at - drop], e)) return failed(kAlReadFailed);
    measure(e);
    if (!SameEntry(e, p.fEntries[at])) {
      keep = std::min(keep, at - drop);
      ++readCount;
    }
  }
  if (drop == 0 && keep == n && n == prevN) {  // nothing has changed
    previous->fMark = mark;
    return previous;
  }

  // The entries after those kept: the previous ones where their slot was not
  // written since and they were not being recorded, the others read.
  std::vector<TArchiveEntry> tail(n - keep);
  for (size_t i = keep; i < n; ++i) {
    const int32_t slot = list[i];
    TArchiveEntry& e = tail[i - keep];
    if (slot >= slots) continue;  // a damaged list names a slot the file does not have
    const int32_t at = p.fPositionOfSlot[static_cast<size_t>(slot)];
    if (at >= 0 && !wasWritten(slot) && !p.fEntries[static_cast<size_t>(at)].Recording()) {
      e = p.fEntries[static_cast<size_t>(at)];
      continue;
    }
    const auto version = store.fGetVersionEntry(slot);
    if (!version) return failed(kAlReadFailed);
    e.Id = MakeClipId(*version, slot);
    if (!ReadEntry(store, slot, e)) return failed(kAlReadFailed);
    measure(e);
    ++readCount;
  }
  reading.unlock();

  // In place when no request holds the previous timeline (the caller handed
  // it over), else in a copy.
  std::shared_ptr<TArchiveTimeline> next;
  if (previous->Unheld(previous.use_count())) {
    next = std::const_pointer_cast<TArchiveTimeline>(previous);
  } else {
    next = fresh();
    *next = p;
  }
  previous.reset();
  next->fMark = mark;
  next->Update(drop, keep, tail, std::vector<uint16_t>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)));
  next->fEntriesRead = readCount;
  return next;
}

std::shared_ptr<const TArchiveTimeline> TArchiveTimeline::Lease(const std::shared_ptr<const TArchiveTimeline>& t) {
  if (!t) return nullptr;
  t->fLeases.Count.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const TArchiveTimeline>(
      t.get(), [owner = t](const TArchiveTimeline* held) {
        held->fLeases.Count.fetch_sub(1, std::memory_order_release);
      });
}

bool TArchiveTimeline::Unheld(long owners) const {
  // Every request let its lease go (what it read comes before what is
  // written here), and no one else owns it.
  return fLeases.Count.load(std::memory_order_acquire) == 0 && owners == 1;
}

bool TArchiveTimeline::Unchanged(AudioListFile& file, const TAudioListHeader& header) const {
  for (size_t at : fRecording) {
    const int64_t slot = fList[at];
    TAudioClipInfo info;
    TAudioClipExtraInfo extra;
    const int64_t i = header.InfoOffset() + slot * static_cast<int64_t>(kAudioClipInfoSize);
    const int64_t x = header.ExtraInfoOffset() + slot * static_cast<int64_t>(kAudioClipExtraInfoSize);
    const bool read =
        file.Seek(i) == i && file.Read(info.bytes.data(), kAudioClipInfoSize) == int64_t{kAudioClipInfoSize} &&
        file.Seek(x) == x && file.Read(extra.bytes.data(), kAudioClipExtraInfoSize) == int64_t{kAudioClipExtraInfoSize};
    if (!read) return false;
    TArchiveEntry e = fEntries[at];
    Fill(e, info, extra);
    MeasureRecording(e, ClipFileName(file.Path(), e));
    if (!SameEntry(e, fEntries[at])) return false;
  }
  return true;
}

bool TArchiveTimeline::ReadWhole(TAudioListStream& store, const std::function<void(TArchiveEntry&)>& measure) {
  const int32_t slots = fSlots;
  const std::vector<uint16_t>& list = store.PositionList();
  const size_t n = static_cast<size_t>(std::max(store.Count(), 0));
  std::vector<int32_t> versions;
  if (!store.ReadVersionRange(0, slots, versions)) return false;
  fPositionOfSlot.assign(static_cast<size_t>(std::max(slots, 0)), -1);
  fEntries.assign(n, TArchiveEntry{});
  fList.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  // By slot, in as few reads as their slots allow.
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int32_t slot = list[i];
    if (slot >= slots) continue;  // a damaged list names a slot the file does not have
    fPositionOfSlot[static_cast<size_t>(slot)] = static_cast<int32_t>(i);
    fEntries[i].Id = MakeClipId(versions[static_cast<size_t>(slot)], slot);
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list[a] < list[b]; });
  std::vector<TAudioClipInfo> infos;
  std::vector<TAudioClipExtraInfo> extras;
  for (size_t u = 0; u < order.size();) {
    const int32_t first = list[order[u]];
    size_t v = u;
    while (v < order.size() && list[order[v]] < first + kSlotsPerRead) ++v;
    const int32_t count = list[order[v - 1]] - first + 1;
    if (!store.ReadClipInfoRange(first, count, infos) || !store.ReadClipExtraInfoRange(first, count, extras))
      return false;
    for (; u < v; ++u) {
      const size_t at = static_cast<size_t>(list[order[u]] - first);
      TArchiveEntry& e = fEntries[order[u]];
      Fill(e, infos[at], extras[at]);
      measure(e);
    }
  }
  fEntriesRead = order.size();
  fRecording.clear();
  for (size_t i = 0; i < n; ++i)
    if (fEntries[i].Sane && fEntries[i].Recording()) fRecording.push_back(i);
  fShares.clear();
  fDisorder.clear();
  Summarise(0);
  fRuns.clear();
  BuildRunsFrom(0);
  BuildServed();
  fMaxTo.clear();
  for (size_t r = 0; r < fRuns.size(); ++r)
    fMaxTo.push_back(r > 0 ? std::max(fMaxTo[r - 1], fRuns[r].To) : fRuns[r].To);
  return true;
}

void TArchiveTimeline::Update(size_t drop, size_t keep, std::vector<TArchiveEntry>& tail,
                              const std::vector<uint16_t>& list) {
  fRunsBuilt = 0;
  // The runs that the change leaves as they were: after those removed with
  // the first `drop` entries, before the one that holds the last entry kept
  // (the entries after it may continue it).
  size_t runsGone = 0;
  while (runsGone < fRuns.size() && fRuns[runsGone].Last < drop) ++runsGone;
  size_t runsKept = fRuns.size();  // the first run built again at the end
  if (keep == 0) {
    runsKept = runsGone;
  } else {
    const auto last = RunOf(drop + keep - 1);
    if (last) {
      runsKept = *last;
    } else {
      runsKept = runsGone;
      while (runsKept < fRuns.size() && fRuns[runsKept].Last < drop + keep) ++runsKept;
    }
  }
  runsKept = std::max(runsKept, runsGone);
  // The runs built again are clear when each begins at or after the end of
  // every run before it: their spans meet no older one, so what the older
  // runs serve does not depend on them.
  const size_t oldRuns = fRuns.size();
  bool clear = true;
  for (size_t r = std::max<size_t>(runsKept, 1); clear && r < oldRuns; ++r) clear = !(fRuns[r].From < fMaxTo[r - 1]);
  const bool reopen = keep > 0 && RunOf(drop + keep - 1).has_value();
  const size_t reopenFirst = reopen ? fRuns[runsKept].First : 0;

  // Entries removed at the head.
  for (size_t i = 0; i < drop && i < fList.size(); ++i)
    if (fList[i] < fPositionOfSlot.size() && fPositionOfSlot[fList[i]] == static_cast<int32_t>(i))
      fPositionOfSlot[fList[i]] = -1;
  // And those after the ones kept.
  for (size_t i = drop + keep; i < fList.size(); ++i)
    if (fList[i] < fPositionOfSlot.size() && fPositionOfSlot[fList[i]] == static_cast<int32_t>(i))
      fPositionOfSlot[fList[i]] = -1;
  if (drop > 0) {
    fSharesBase = fShares[std::min(drop, fShares.size()) - 1];
    fDisorderBase = fDisorder[std::min(drop, fDisorder.size()) - 1];
  }
  const size_t end = std::min(drop + keep, fEntries.size());
  auto cut = [&](auto& v) {
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(end), v.end());
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(drop, v.size())));
  };
  cut(fEntries);
  cut(fShares);
  cut(fDisorder);
  if (drop > 0)
    for (int32_t& at : fPositionOfSlot)
      if (at >= 0) at -= static_cast<int32_t>(drop);
  fRecording.erase(std::remove_if(fRecording.begin(), fRecording.end(),
                                  [&](size_t at) { return at < drop || at >= drop + keep; }),
                   fRecording.end());
  for (size_t& at : fRecording) at -= drop;

  // The runs: those removed at the head go, the first left may have lost
  // entries, those from runsKept on are built again.
  fRuns.erase(fRuns.begin() + static_cast<std::ptrdiff_t>(runsKept), fRuns.end());
  fRuns.erase(fRuns.begin(), fRuns.begin() + static_cast<std::ptrdiff_t>(runsGone));
  for (TArchiveRun& run : fRuns) {
    run.First = run.First > drop ? run.First - drop : 0;
    run.Last -= drop;
    run.RowFirst = run.RowFirst > drop ? run.RowFirst - drop : 0;
  }
  fMaxTo.erase(fMaxTo.begin() + static_cast<std::ptrdiff_t>(runsKept), fMaxTo.end());
  fMaxTo.erase(fMaxTo.begin(), fMaxTo.begin() + static_cast<std::ptrdiff_t>(runsGone));
  const bool headCut = !fRuns.empty() && drop > 0 && fRuns.front().First == 0;
  DayTime headTo = 0;
  if (headCut) {
    headTo = fRuns.front().To;
    ComputeRun(fRuns.front());
    clear = clear && !(fRuns.front().To < headTo);
  }

  // The entries after those kept.
  for (TArchiveEntry& e : tail) fEntries.push_back(std::move(e));
  fList = list;
  for (size_t i = keep; i < fEntries.size(); ++i) {
    if (fList[i] < fPositionOfSlot.size()) fPositionOfSlot[fList[i]] = static_cast<int32_t>(i);
    if (fEntries[i].Sane && fEntries[i].Recording()) fRecording.push_back(i);
  }
  Summarise(keep);
  const size_t firstBuilt = fRuns.size();
  if (reopen) fRuns.push_back({reopenFirst - std::min(reopenFirst, drop), keep - 1});
  const size_t built = fRuns.size();
  BuildRunsFrom(keep);
  if (reopen && built == fRuns.size()) ComputeRun(fRuns.back());  // nothing followed it
  if (reopen && built < fRuns.size()) ComputeRun(fRuns[firstBuilt]);

  // The spans the runs serve: each serves what of its span no newer run
  // spans. The oldest runs going take nothing from the others (an older run
  // hides no newer one), and a first run that lost its first entries serves
  // what it served of what is left of its span. Runs built again that are
  // clear, in place of clear ones, serve their whole spans and leave the
  // others as they were; else all is worked out again.
  const size_t runs = fRuns.size();
  auto extendMaxTo = [&](size_t from) {
    fMaxTo.resize(from);
    for (size_t r = from; r < runs; ++r) fMaxTo.push_back(r > 0 ? std::max(fMaxTo[r - 1], fRuns[r].To) : fRuns[r].To);
  };
  auto builtClear = [&] {
    for (size_t r = std::max<size_t>(firstBuilt, 1); r < runs; ++r)
      if (fRuns[r].From < fMaxTo[r - 1]) return false;
    return true;
  };
  extendMaxTo(firstBuilt);
  // The ends kept of the runs before were of runs now gone too: too late at
  // worst, so a run found not clear is looked at again with them worked out anew.
  if (clear && !builtClear()) {
    extendMaxTo(0);
    clear = builtClear();
  }
  if (!clear) {
    BuildServed();
    extendMaxTo(0);
    return;
  }
  size_t s = 0;
  while (s < fServed.size() && fServed[s].Run < runsGone) ++s;
  fServed.erase(fServed.begin(), fServed.begin() + static_cast<std::ptrdiff_t>(s));
  for (Served& x : fServed) x.Run -= runsGone;
  if (headCut) {
    const DayTime from = fRuns.front().From;
    for (size_t k = 0; k < fServed.size() && fServed[k].From < from; ++k)
      if (fServed[k].Run == 0) fServed[k].From = std::min(from, fServed[k].To);
    fServed.erase(std::remove_if(fServed.begin(), fServed.end(),
                                 [](const Served& x) { return x.Run == 0 && !(x.To > x.From); }),
                  fServed.end());
  }
  while (!fServed.empty() && fServed.back().Run >= firstBuilt) fServed.pop_back();
  for (size_t r = firstBuilt; r < runs; ++r)
    if (fRuns[r].To > fRuns[r].From) fServed.push_back({fRuns[r].From, fRuns[r].To, r});
}

double TArchiveTimeline::RowShare(const TArchiveEntry& e) {
  if (!e.Sane) return 0;
  if (!e.Recording()) return e.FileSize;
  return e.FileBytes > 0 && e.Bytes() > 1 ? static_cast<double>(e.FileBytes) : 0;
}

bool TArchiveTimeline::OutOfOrder(size_t i) const {
  if (i == 0) return false;
  const TArchiveEntry &a = fEntries[i - 1], &b = fEntries[i];
  return !(b.Start >= a.Start && b.ServedEnd() >= a.ServedEnd());
}

void TArchiveTimeline::Summarise(size_t from) {
  fShares.resize(from);
  fDisorder.resize(from);
  for (size_t i = from; i < fEntries.size(); ++i) {
    fShares.push_back((i > 0 ? fShares[i - 1] : fSharesBase) + RowShare(fEntries[i]));
    fDisorder.push_back((i > 0 ? fDisorder[i - 1] : fDisorderBase) + (OutOfOrder(i) ? 1 : 0));
  }
}

double TArchiveTimeline::SumShares(size_t a, size_t b) const {
  return fShares[b] - (a > 0 ? fShares[a - 1] : fSharesBase);
}

int64_t TArchiveTimeline::CountDisorder(size_t a, size_t b) const { return b > a ? fDisorder[b] - fDisorder[a] : 0; }

void TArchiveTimeline::BuildRunsFrom(size_t from) {
  const size_t before = fRuns.size();
  for (size_t i = from; i < fEntries.size(); ++i) {
    const TArchiveEntry& e = fEntries[i];
    if (!e.Sane) continue;
    // A clip that starts more than a second before the end of the one before
    // belongs to a clock that was set back within the session (an archive
    // made before the recorder began a session there): a run of its own.
    const bool goesOn = i > 0 && !fRuns.empty() && fRuns.back().Last + 1 == i &&
                        fEntries[i - 1].Session == e.Session && !(e.Start < fEntries[i - 1].End() - kOneSecond);
    if (goesOn)
      fRuns.back().Last = i;
    else
      fRuns.push_back({i, i});
  }
  for (size_t r = before; r < fRuns.size(); ++r) ComputeRun(fRuns[r]);
  fRunsBuilt += fRuns.size() - before;
}

void TArchiveTimeline::ComputeRun(TArchiveRun& run) const {
  run.RowFirst = run.First;
  while (run.RowFirst <= run.Last && fEntries[run.RowFirst].Length < 1000) ++run.RowFirst;
  const bool inOrder = CountDisorder(run.First, run.Last) == 0;
  if (inOrder) {
    // Each clip starts and ends at or after the one before: the ends bound it.
    run.From = fEntries[run.First].Start;
    run.To = fEntries[run.Last].ServedEnd();
    if (run.RowFirst <= run.Last) {
      run.RowFrom = fEntries[run.RowFirst].Start;
      run.RowTo = fEntries[run.Last].ServedEnd();
      run.RowBytes = SumShares(run.RowFirst, run.Last);
    }
    return;
  }
  run.From = fEntries[run.First].Start;
  run.To = fEntries[run.First].ServedEnd();
  for (size_t i = run.First; i <= run.Last; ++i) {
    run.From = std::min(run.From, fEntries[i].Start);
    run.To = std::max(run.To, fEntries[i].ServedEnd());
  }
  if (run.RowFirst > run.Last) return;
  run.RowFrom = run.RowTo = fEntries[run.RowFirst].Start;
  run.RowBytes = 0;
  for (size_t i = run.RowFirst; i <= run.Last; ++i) {
    const TArchiveEntry& e = fEntries[i];
    run.RowFrom = std::min(run.RowFrom, e.Start);
    run.RowTo = std::max(run.RowTo, e.ServedEnd());
    run.RowBytes += RowShare(e);
  }
}

void TArchiveTimeline::BuildServed() {
  fServed.clear();
  bool apart = true;
  for (size_t r = 1; apart && r < fRuns.size(); ++r) apart = !(fRuns[r].From < fRuns[r - 1].To - kRounding);
  if (apart) {
    // Runs that follow each other in time (a clock that was never set back)
    // each serve their span up to the next one's start.
    fServed.reserve(fRuns.size());
    for (size_t r = 0; r < fRuns.size(); ++r) {
      const DayTime to = r + 1 < fRuns.size() ? std::min(fRuns[r].To, fRuns[r + 1].From) : fRuns[r].To;
      if (to > fRuns[r].From) fServed.push_back({fRuns[r].From, to, r});
    }
    return;
  }
  BuildServedOverlapping();
}

void TArchiveTimeline::BuildServedOverlapping() {
  // From the newest run back: each serves what of its span no newer run spans.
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
  auto it = std::upper_bound(fRuns.begin(), fRuns.end(), entry,
                             [](size_t at, const TArchiveRun& run) { return at < run.First; });
  if (it == fRuns.begin()) return std::nullopt;
  --it;
  if (entry > it->Last) return std::nullopt;
  return static_cast<size_t>(it - fRuns.begin());
}

std::optional<size_t> TArchiveTimeline::PositionOfId(int32_t id) const {
  const size_t slot = static_cast<size_t>(ClipIdSlot(id));
  if (id == 0 || slot >= fPositionOfSlot.size() || fPositionOfSlot[slot] < 0) return std::nullopt;
  const size_t at = static_cast<size_t>(fPositionOfSlot[slot]);
  if (at >= fEntries.size() || fEntries[at].Id != id) return std::nullopt;
  return at;
}

bool TArchiveTimeline::ContinuedInRange(size_t entry, DayTime End) const {
  const size_t next = entry + 1;
  if (next >= fEntries.size() || RunOf(next) != RunOf(entry)) return false;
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
    auto e = std::partition_point(begin, end, [from](const TArchiveEntry& x) { return !(x.ServedEnd() > from); });
    for (; e != end && e->Start < to; ++e) {
      const size_t i = static_cast<size_t>(e - fEntries.begin());
      // An entry of a second or more, or a shorter one that the next clip of
      // its session continues within the range: passed over, its audio would
      // be missing at the start of the range (the clip a kill cut may have
      // begun just before a whole minute, and the restart archives the rest
      // of its session in the next).
      if (!(e->ServedEnd() > from) || !(e->Length >= 1000 || (e->End() < End && ContinuedInRange(i, End)))) continue;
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
  // Handed over: when no request holds it, it is brought up to date in place.
  std::shared_ptr<const TArchiveTimeline> old = std::move(kept->Timeline);
  if (!(id && kept->File == id)) old.reset();
  std::weak_ptr<const TArchiveTimeline> oldRef = old;
  kept->Timeline = TArchiveTimeline::Read(file, std::move(old), nullptr, &kept->Replaced);
  kept->File = id;
  // The one it replaced lends its memory to the next (made here, as every timeline is).
  if (auto replaced = oldRef.lock(); replaced && replaced != kept->Timeline)
    kept->Replaced = std::const_pointer_cast<TArchiveTimeline>(replaced);
  return TArchiveTimeline::Lease(kept->Timeline);
}

}  // namespace tw
