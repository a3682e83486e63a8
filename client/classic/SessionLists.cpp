/*
 * Answers which recorded session covers a time and holds the skim-mark tables of the channels.
 * Sessions are appended as they come; a lookup first probes around fSearchIndex, then does a
 * binary search in two helper vectors, rebuilt when their size no longer matches the sessions. A
 * successful search stores its hit in fSearchIndex, so even Contains changes the list. For the
 * marks, Setup decides which channels have a table, and the other calls go by that.
 */
#include "client/classic/SessionLists.h"

#include <algorithm>

#include "shared/config/AudioLoggerOptions.h"

namespace tw {

// ---- TSessionList ----

void TSessionList::Clear() {
  fSessions.clear();
  fByStart.clear();
  fLatestEnd.clear();
  fSearchIndex = 0;
}

void TSessionList::AddSession(DayTime StartTime, DayTime EndTime, double ByteSize) {
  fSessions.push_back({StartTime, EndTime, ByteSize});
  // An empty fByStart differs in size from fSessions, which makes the next full search rebuild
  // both vectors. fSearchIndex can stay, since appending moves no session.
  fByStart.clear();
  fLatestEnd.clear();
}

bool TSessionList::Holds(int Index, DayTime Time) const {
  const TSessionInfo& s = fSessions[static_cast<size_t>(Index)];
  return s.StartTime <= Time && Time <= s.EndTime;
}

void TSessionList::BuildIndex() {
  fByStart.resize(fSessions.size());
  for (size_t i = 0; i < fByStart.size(); ++i) fByStart[i] = static_cast<int>(i);
  std::stable_sort(fByStart.begin(), fByStart.end(), [this](int a, int b) {
    return fSessions[static_cast<size_t>(a)].StartTime < fSessions[static_cast<size_t>(b)].StartTime;
  });
  fLatestEnd.clear();
  fLatestEnd.reserve(fByStart.size());
  for (int i : fByStart) {
    const DayTime end = fSessions[static_cast<size_t>(i)].EndTime;
    // The running maximum keeps this vector ascending even when a long session encloses later
    // ones, as the binary search needs: sessions 1-2, 3-9 and 4-5 give 2, 9, 9.
    fLatestEnd.push_back(fLatestEnd.empty() ? end : std::max(fLatestEnd.back(), end));
  }
}

// The pointer returned leads into fSessions and holds only until the next AddSession or Clear.
const TSessionInfo* TSessionList::Search(DayTime Time) {
  const int n = Count();
  if (n == 0) return nullptr;
  if (fSearchIndex < 0 || fSearchIndex >= n) fSearchIndex = 0;
  for (int i : {fSearchIndex, (fSearchIndex + 1) % n}) {
    if (Holds(i, Time)) {
      fSearchIndex = i;
      return &fSessions[static_cast<size_t>(i)];
    }
  }
  // Without this test every comparison below would be false for NaN, and the session that starts
  // first would be returned.
  if (Time != Time) return nullptr;  // NaN lies in no session
  if (fByStart.size() != fSessions.size()) BuildIndex();
  // The sessions that start at Time or before it ...
  const auto startsBefore = std::upper_bound(fByStart.begin(), fByStart.end(), Time, [this](DayTime t, int i) {
    return t < fSessions[static_cast<size_t>(i)].StartTime;
  });
  const size_t count = static_cast<size_t>(startsBefore - fByStart.begin());
  if (count == 0 || fLatestEnd[count - 1] < Time) return nullptr;
  // ... and the first of them whose end reaches it (the latest ends only grow).
  const size_t at = static_cast<size_t>(
      std::lower_bound(fLatestEnd.begin(), fLatestEnd.begin() + static_cast<std::ptrdiff_t>(count), Time) -
      fLatestEnd.begin());
  // The entry where the maximum first reaches Time got its value from its own session, so that
  // session ends at Time or later. For time 6 among 1-2, 3-9 and 4-5, count is 3 and at is 1,
  // giving 3-9.
  fSearchIndex = fByStart[at];
  return &fSessions[static_cast<size_t>(fSearchIndex)];
}

bool TSessionList::Contains(DayTime Time) { return Search(Time) != nullptr; }

bool TSessionList::FindSession(DayTime Time, DayTime& StartTime, DayTime& EndTime, double& ByteSize) {
  const TSessionInfo* s = Search(Time);
  if (!s) return false;
  StartTime = s->StartTime;
  EndTime = s->EndTime;
  ByteSize = s->ByteSize;
  return true;
}

bool TSessionList::FindSessionInRange(DayTime RangeStart, DayTime RangeEnd, DayTime& StartTime, DayTime& EndTime,
                                      double& ByteSize) {
  if (FindSession(RangeStart, StartTime, EndTime, ByteSize)) return true;
  // This walk goes in the order of adding, not by start. A session that starts exactly at RangeEnd
  // does not count: the range 3 to 5 misses 5-6.
  for (const TSessionInfo& s : fSessions) {
    if (s.EndTime > RangeStart && s.StartTime < RangeEnd) {
      StartTime = s.StartTime;
      EndTime = s.EndTime;
      ByteSize = s.ByteSize;
      return true;
    }
  }
  return false;
}

// ---- TMultiChannelSessionList ----

TMultiChannelSessionList::TMultiChannelSessionList(int Count) {
  for (int i = 0; i < Count; ++i) fLists.push_back(std::make_unique<TSessionList>());
}

TSessionList* TMultiChannelSessionList::Items(int Index) {
  if (Index < 0 || Index >= Count()) return nullptr;
  return fLists[static_cast<size_t>(Index)].get();
}

// ---- TChannelMarkers ----

namespace {

std::unique_ptr<TCsvDataSet> EmptyMarkTable() {
  auto t = std::make_unique<TCsvDataSet>();
  t->SetReadOnly(false);
  t->SetAutoSave(false);
  t->SetSortField(-1);
  t->LoadFromList({TChannelMarkers::kHeader});
  return t;
}

}  // namespace

void TChannelMarkers::Setup(const TAudioLoggerOptions& Options) {
  for (auto& t : fTables) t.reset();
  for (int g = 0; g < Options.Count() && 2 * g < kChannels; ++g) {
    const TAudioLoggerChannelOptions* o = Options.ChannelGroup(g);
    if (!o || o->Mode == acm_Off) continue;
    fTables[static_cast<size_t>(2 * g)] = EmptyMarkTable();
    // Group g covers channels 2g and 2g+1: group 3 in dual mono fills 6 and 7, in another mode
    // that is on only 6.
    if (o->Mode == acm_DualMono && 2 * g + 1 < kChannels) fTables[static_cast<size_t>(2 * g + 1)] = EmptyMarkTable();
  }
}

TCsvDataSet* TChannelMarkers::Table(int Channel) {
  if (Channel < 0 || Channel >= kChannels) return nullptr;
  return fTables[static_cast<size_t>(Channel)].get();
}

void TChannelMarkers::ClearChannel(int Channel) {
  TCsvDataSet* t = Table(Channel);
  if (!t) return;
  t->Close();
  // The same table object is refilled, so pointers got from Table stay valid here, unlike after
  // Setup.
  t->LoadFromList({kHeader});
}

void TChannelMarkers::GetChannelLines(int Channel, std::vector<std::string>* Lines) const {
  if (!Lines) return;
  Lines->clear();
  const TCsvDataSet* t = Channel >= 0 && Channel < kChannels ? fTables[static_cast<size_t>(Channel)].get() : nullptr;
  if (t) t->SaveToList(*Lines);
  if (Lines->empty()) Lines->push_back(kHeader);
}

void TChannelMarkers::SetChannelLines(int Channel, const std::vector<std::string>& Lines) {
  TCsvDataSet* t = Table(Channel);
  if (!t) return;
  try {
    t->LoadFromList(Lines);
  } catch (const std::exception&) {
    ClearChannel(Channel);
  }
}

}  // namespace tw
