#include "service/commands/ArchiveTimeline.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "shared/archive/AudioStreamReader.h"

namespace tw {

bool TArchiveTimeline::Load(TAudioListStreamReader& reader) {
  fEntries.clear();
  const TAudioListHeader* header = reader.Header();
  fDataPath = header ? header->EntryDataPath() : std::string();
  const int32_t count = reader.Count();
  fEntries.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int32_t i = 0; i < count; ++i) {
    TArchiveEntry e;
    const int32_t r = reader.GotoEntry(i);
    if (r == kAlOk) {
      e.Sane = true;
      e.Id = reader.Id();
      e.Length = reader.Length();
      e.Start = reader.DateFiled();
      e.FileSize = reader.FileSize();
      e.Session = reader.UseCount();
      e.Flags = reader.Flags();
      e.ClipType = reader.ClipType();
    } else if (r != kAlReadFailed) {
      return false;
    }
    fEntries.push_back(e);
  }
  BuildRuns();
  BuildServed();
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
}

void TArchiveTimeline::BuildServed() {
  // From the newest run back: each serves what of its span no newer run spans.
  fServed.clear();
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

}  // namespace tw
