/*
 * Adds, completes, holds, renames and removes the entries of an archive index database and makes
 * room by deleting old ones. The operations run through RunLocked, which takes the update lock,
 * refreshes the header and position list and then runs the body; an operation called inside
 * another uses the lock already held. An id joins a slot with that slot's counter, so raising the
 * counter makes older ids stale. An entry's records are written before the position list, and the
 * header comes last. NoteChange then brings the shared knowledge of recording slots up to date.
 */
#include "shared/archive/AudioListUpdater.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <unistd.h>

#include "shared/archive/AudioListAttachments.h"
#include "shared/archive/AudioListSearch.h"
#include "shared/mpeg/MpegFileWalk.h"
#include "core/Files.h"

namespace tw {

TAudioListUpdater::TAudioListUpdater() {
  // The default handler locks the mutex that this process's updaters and readers of the file
  // share.
  OnRequestLock = [this](TAudioListUpdater&, bool& isLocked) { PathLockHandler(isLocked); };
}

TAudioListUpdater::~TAudioListUpdater() { Close(); }

void TAudioListUpdater::PathLockHandler(bool& isLocked) {
  if (!fPathLock) return;  // file without identity: nothing to share a lock with
  if (isLocked) {
    // The updater may not lock twice: a std::shared_mutex locked again by the thread that owns it
    // is undefined behaviour.
    if (!fPathLockHeld) {
      fPathLock->lock();
      fPathLockHeld = true;
    }
  } else if (fPathLockHeld) {
    fPathLockHeld = false;
    fPathLock->unlock();
  }
}

// The lock is held shared while the store reads the header and list, so no updater of this process
// can be halfway through writing them. It is let go when the try block ends. On failure the store
// is dropped, and later operations answer kAlInvalidSource.
int32_t TAudioListUpdater::Open(AudioListFile* stream, const std::string& audioListName) {
  if (!stream) return kAlInvalidSource;
  Close();
  fAudioListName = audioListName;
  int32_t result;
  try {
    fStore = std::make_unique<TAudioListStream>();
    AudioListLock lock = GetAudioListLock(*stream);
    std::shared_lock<std::shared_mutex> reading;
    if (lock) reading = std::shared_lock<std::shared_mutex>(*lock);
    result = fStore->Open(stream, kAudioListWindowItems);
    if (result == kAlOk) {
      fPathLock = lock;
      fRecordings = TAudioListRecordings::ForFile(*stream);
    }
  } catch (...) {
    result = kAlNotNow;
  }
  if (result != kAlOk) {
    fStore.reset();
    return result;
  }
  fStream = stream;
  return kAlOk;
}

int32_t TAudioListUpdater::Close() {
  // A lock still held must be given back before the pointer goes: other updaters share this mutex
  // and would wait for it forever.
  if (fPathLockHeld && fPathLock) {
    fPathLockHeld = false;
    fPathLock->unlock();
  }
  fLockActive = false;
  fStore.reset();
  fStream = nullptr;
  fPathLock.reset();
  fRecordings.reset();
  return kAlOk;
}

const TAudioListHeader* TAudioListUpdater::Header() const { return fStore ? &fStore->Header() : nullptr; }

// ---------------------------------------------------------------------------
// Update lock.

void TAudioListUpdater::AcquireLock() {
  // The handler gets the flag by reference, already set, and refuses by clearing it. With no
  // handler the lock counts as granted without a mutex.
  fLockActive = true;
  if (OnRequestLock) {
    try {
      OnRequestLock(*this, fLockActive);
    } catch (...) {
      fLockActive = false;  // a handler that fails refuses the lock: the operation answers kAlLockRefused
    }
  }
}

void TAudioListUpdater::ReleaseLock() {
  fLockActive = false;
  if (OnRequestLock) {
    try {
      OnRequestLock(*this, fLockActive);
    } catch (...) {
      // Swallowed: the operation is over and its result already stands; this
      // runs as that operation unwinds (from a destructor, where nothing may
      // escape), and the update lock counts as released on this side either way.
    }
  }
}

// Runs one operation on a freshly read header and list. A nested call finds fLockActive set and
// neither asks for the lock nor releases it, so AddEntry keeps one lock while MakeRoom completes
// and deletes entries. A refused lock or a failed refresh means the body never runs; an exception
// from it becomes kAlNotNow.
template <class Body>
int32_t TAudioListUpdater::RunLocked(Body&& body) {
  if (!fStore) return kAlInvalidSource;
  bool acquired = false;
  if (!fLockActive) {
    AcquireLock();
    acquired = true;
  }
  if (!fLockActive) return kAlLockRefused;
  // The destructor covers the early returns and the exception path alike. For a nested call
  // acquired is false, which leaves the lock to the outermost operation.
  struct Release {
    TAudioListUpdater* self;
    bool acquired;
    ~Release() {
      if (acquired && self->fLockActive) self->ReleaseLock();
    }
  } release{this, acquired};
  try {
    int32_t r = fStore->Refresh();
    if (r != kAlOk) return r;
    fStoreInSync = true;
    r = body();
    // After a failed write the header and list in memory may be ahead of the file. The flag makes
    // DeletionRefused give no opinion until a refresh succeeds.
    if (r == kAlWriteFailed || r == kAlSeekFailed) fStoreInSync = false;
    return r;
  } catch (...) {
    fStoreInSync = false;
    return kAlNotNow;
  }
}

// Entries keep their dates in UTC or local time according to their own flag, so the present must
// be taken in the same kind before it is stored or compared.
DayTime TAudioListUpdater::NowFor(TAudioClipFlags flags) {
  const DayTime utc = GetClock().NowDays();
  return HasClipFlag(flags, acf_UTC_TIMES) ? utc : UtcToLocal(utc);
}

// ---------------------------------------------------------------------------
// Slots and positions.

int32_t TAudioListUpdater::SlotOfId(int32_t id) {
  // The counter part guards against reuse: once a slot's counter has been raised, an id made from
  // the former one gets kAlNoSlot and cannot reach the entry that now lives there.
  if (!fStore) return kAlNoSlot;
  const int32_t slot = ClipIdSlot(id);
  const auto counter = fStore->fGetVersionEntry(slot);
  if (!counter || !ClipIdMatchesCounter(id, *counter)) return kAlNoSlot;
  return slot;
}

int32_t TAudioListUpdater::ListPositionOfSlot(int32_t slot) const {
  const int32_t count = fStore->Count();
  const auto& list = fStore->PositionList();
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(list.size()); ++i)
    if (list[static_cast<size_t>(i)] == slot) return i;
  return kAlNoPosition;
}

int32_t TAudioListUpdater::SlotAtListPosition(int32_t i) const {
  if (!fStore) return kAlNotNow;
  if (i < 0) return kAlBadArgument;
  if (i >= fStore->Count() || i >= static_cast<int32_t>(fStore->PositionList().size())) return kAlPositionOutOfRange;
  return fStore->PositionList()[static_cast<size_t>(i)];
}

int32_t TAudioListUpdater::IdAtListPosition(int32_t i) {
  const int32_t slot = SlotAtListPosition(i);
  // Errors arrive as negative codes in place of a slot. The answer 0 means no entry; MakeRoom and
  // CleanList skip it.
  if (slot < 0) return 0;
  const auto counter = fStore->fGetVersionEntry(slot);
  if (!counter) return 0;
  return MakeClipId(*counter, slot);
}

// Marks the whole range as free, unmarks the listed slots and takes the lowest mark left: with 8
// slots and the list 0, 1, 3 that is slot 2. As fewer than MaxEntries slots are listed, at least
// one inside the range is free, and it is met before any flag past the range.
int32_t TAudioListUpdater::FindFreeSlot() {
  if (!fStore || fStore->PositionList().empty()) return kAlInvalidSource;
  const TAudioListHeader& h = fStore->Header();
  if (h.EntryCount() >= h.MaxEntries()) return kAlFull;
  TAudioListSearchIds free(0, h.MaxEntries() - 1);
  free.SetAll();
  for (int32_t i = 0; i < h.EntryCount(); ++i) free.SetIdState(fStore->PositionList()[static_cast<size_t>(i)], false);
  int32_t slot;
  if (!free.FindFirst(slot)) return kAlFull;
  return slot;
}

// ---------------------------------------------------------------------------
// Clip files.

std::string TAudioListUpdater::GetClipFileName(const std::string& audioListName, int32_t audioId,
                                               TAudioClipType clipType) const {
  if (!fStore || audioId == 0) return "";
  return GetClipBaseName(audioListName, fStore->Header().EntryDataPath(), audioId) + GetClipTypeExtension(clipType);
}

std::string TAudioListUpdater::GetPlotFileName(const std::string& audioListName, int32_t audioId) const {
  // The plot file shares the clip's base name, so DeleteAttachments finds it by the same prefix.
  if (!fStore || audioId == 0) return "";
  return GetClipBaseName(audioListName, fStore->Header().EntryDataPath(), audioId) + ".plt";
}

bool TAudioListUpdater::DeleteAttachments(int32_t id) {
  const std::string base = GetClipBaseName(fAudioListName, fStore->Header().EntryDataPath(), id);
  std::string folder = ExtractFileDir(base);
  // A bare file name has no folder part. An empty folder would fail as not existing, which
  // DeleteEntryAttachments answers with true, and the files would stay.
  if (folder.empty()) folder = ".";
  return DeleteEntryAttachments(folder, ClipFilePrefix(id));
}

// ---------------------------------------------------------------------------
// Entries in the recording state.

bool TAudioListUpdater::RecordingsKnown() { return fRecordings && fRecordings->Known(*fStore); }

// Carries the knowledge of recording slots over a change. The caller must ask RecordingsKnown
// before altering the header or list, because the altered ones no longer match the kept copy. If
// the state was unknown before or a write failed, the slots are forgotten and have to be found
// again by reading.
void TAudioListUpdater::NoteChange(bool known, int32_t r, int32_t slot, bool recording) {
  if (!fRecordings) return;
  if (r == kAlOk && known)
    fRecordings->Changed(*fStore, slot, recording);
  else
    fRecordings->Forget();
}

// Marks the listed slots first, so that a stale recording flag in a slot outside the list is
// ignored. The result is in slot order, not in list order.
std::vector<uint16_t> TAudioListUpdater::FindRecordingSlots() {
  const int32_t n = fStore->Size();
  const int32_t count = std::min(fStore->Count(), static_cast<int32_t>(fStore->PositionList().size()));
  std::vector<bool> listed(static_cast<size_t>(n), false);
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t slot = fStore->PositionList()[static_cast<size_t>(i)];
    if (slot < n) listed[slot] = true;  // a slot beyond the table names no entry
  }
  // The info table in reads of 1024 records (64 KiB); a part that cannot be
  // read leaves its slots to be looked at one by one.
  constexpr int32_t kChunk = 1024;
  std::vector<uint16_t> slots;
  std::vector<TAudioClipInfo> infos;
  for (int32_t first = 0; first < n; first += kChunk) {
    // The last part may be shorter: 2500 slots are taken as 1024, 1024 and 452.
    const int32_t m = std::min(kChunk, n - first);
    const auto begin = listed.begin() + first;
    // A part without a listed slot is not read at all.
    if (std::find(begin, begin + m, true) == begin + m) continue;
    const bool read = fStore->ReadClipInfoRange(first, m, infos);
    for (int32_t j = 0; j < m; ++j)
      if (listed[static_cast<size_t>(first + j)] &&
          (!read || HasClipFlag(infos[static_cast<size_t>(j)].Flags(), acf_RECORDING)))
        slots.push_back(static_cast<uint16_t>(first + j));
  }
  return slots;
}

// Gives the list positions of entries that may be recording, from the shared knowledge or else
// from a full read, which is then kept for the next call. These are candidates: callers still test
// the flag in the record. Walking the list puts them in ascending order however the slots are
// stored: slots 7 and 2 with the list 2, 5, 7 give positions 0 and 2.
std::vector<int32_t> TAudioListUpdater::RecordingPositions() {
  std::vector<uint16_t> slots;
  if (!fRecordings || !fRecordings->Known(*fStore, &slots)) {
    slots = FindRecordingSlots();
    if (fRecordings) fRecordings->Learn(*fStore, slots);
  }
  std::vector<int32_t> positions;
  if (slots.empty()) return positions;
  std::vector<bool> wanted(static_cast<size_t>(fStore->Size()), false);
  for (const uint16_t slot : slots)
    if (slot < wanted.size()) wanted[slot] = true;
  const int32_t count = std::min(fStore->Count(), static_cast<int32_t>(fStore->PositionList().size()));
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t slot = fStore->PositionList()[static_cast<size_t>(i)];
    if (slot < wanted.size() && wanted[slot]) positions.push_back(i);
  }
  return positions;
}

// ---------------------------------------------------------------------------
// Adding and making room.

int32_t TAudioListUpdater::AddEntry(TAudioClipTransferObject& newEntry, bool purgeSpace, bool setFiledDateToNow) {
  // The slot's records are written before the slot is listed. If one of those writes fails, the
  // header does not count the entry and the slot is still free for the next one.
  return RunLocked([&]() -> int32_t {
    if (setFiledDateToNow || newEntry.DateFiled < 1.0) newEntry.DateFiled = NowFor(newEntry.Flags);
    newEntry.Id = 0;
    TAudioListHeader& h = fStore->Header();
    // NaN would slip through the size tests below, since comparisons with it are false, and would
    // then spoil the space total.
    if (!std::isfinite(newEntry.FileSize) || newEntry.FileSize < 0) return kAlBadArgument;
    // A size of 0 claims the largest entry allowed; ResizeRecording can later replace the claim
    // with the real size.
    if (newEntry.FileSize == 0) newEntry.FileSize = h.MaxAllowedEntrySize();
    if (newEntry.FileSize > h.MaxAllowedEntrySize()) return kAlEntryTooLarge;
    if (purgeSpace) {
      double size = newEntry.FileSize;
      // When MakeRoom answers false, size holds the space left and not the size asked for, so it
      // is not taken over and the next test decides. With 60 of 100 used and 40 asked, MakeRoom
      // answers false, yet 100 is not above 100 and the entry is accepted.
      if (MakeRoom(size)) newEntry.FileSize = size;
    }
    if (newEntry.FileSize + h.SpaceInUse() > h.MaxAllowedSpace()) return kAlSpaceExceeded;
    const int32_t slot = FindFreeSlot();
    if (slot < 0) return slot;
    const auto counter = fStore->fGetVersionEntry(slot);
    if (!counter) return kAlReadFailed;
    // The addition is done unsigned so that the largest counter wraps to the smallest instead of
    // overflowing. The new value becomes part of the id given out below.
    const int32_t version = static_cast<int32_t>(static_cast<uint32_t>(*counter) + 1u);
    int32_t r = fStore->fSetVersionEntry(slot, version);
    if (r == kAlOk) r = fStore->fSetClipInfoEntry(slot, newEntry.Info());
    if (r == kAlOk) r = fStore->fSetClipExtraInfoEntry(slot, newEntry.ExtraInfo());
    if (r == kAlOk) r = fStore->fSetClipNoteEntry(slot, newEntry.NoteInfo());
    if (r != kAlOk) return r;
    const bool known = RecordingsKnown();
    // New entries go to the end, which keeps the list oldest first. FindFreeSlot has already made
    // sure that the count is below MaxEntries.
    fStore->PositionList()[static_cast<size_t>(h.EntryCount())] = static_cast<uint16_t>(slot);
    h.SetEntryCount(h.EntryCount() + 1);
    h.SetSpaceInUse(h.SpaceInUse() + std::trunc(newEntry.FileSize));
    h.SetFileVersion(static_cast<int32_t>(static_cast<uint32_t>(h.FileVersion()) + 1u));
    r = fStore->WritePositionList();
    if (r == kAlOk) r = fStore->WriteHeader();
    NoteChange(known, r, slot, HasClipFlag(newEntry.Flags, acf_RECORDING));
    if (r != kAlOk) return r;
    // The id is handed out last, so after a failure the caller finds 0 here.
    newEntry.Id = MakeClipId(version, slot);
    return kAlOk;
  });
}

// Limits size to the largest entry allowed, completes abandoned recordings, then deletes until the
// entry fits. It answers true when space is left over beyond size; otherwise size becomes what
// remains. h refers to the store's own header, so the tests below see what each nested operation
// changed.
bool TAudioListUpdater::MakeRoom(double& size) {
  if (!fStore) {
    size = 0;
    return false;
  }
  const TAudioListHeader& h = fStore->Header();
  if (size == 0 || size > h.MaxAllowedEntrySize()) size = h.MaxAllowedEntrySize();

  // Pass 1: recordings nobody finished are completed with what their clip
  // file really holds: its whole frames, or else its size and the planned
  // length. Only the entries that can be recording are looked at, oldest
  // first; completing one moves no entry.
  const int32_t atStart = h.EntryCount();
  for (const int32_t i : RecordingPositions()) {
    if (i >= atStart || h.EntryCount() <= 0) break;
    const int32_t id = IdAtListPosition(i);
    if (id == 0) continue;
    const auto info = fStore->fGetClipInfoEntry(ClipIdSlot(id));
    if (!info || !HasClipFlag(info->Flags(), acf_RECORDING)) {
      // The record shows that the slot is not recording, so it is dropped from the knowledge and
      // not read again next time.
      if (info && fRecordings) fRecordings->NotRecording(ClipIdSlot(id));
      continue;
    }
    bool completed = false;
    if (CompleteFromClip(id, completed) == kAlOk && completed) continue;
    const int64_t real = FileSizeOf(GetClipFileName(fAudioListName, id, info->ClipType()));
    // A clip with no size to be had completes the entry with 0 bytes, which gives back the space
    // it claimed.
    RecordCompleted(id, real > 0 ? static_cast<double>(real) : 0.0, info->Length());
  }

  // Pass 2: the oldest deletable entries go, by space and by slots. The
  // walk ends as soon as the entry fits, so it reads the entries it
  // removes and those it passes over.
  auto fits = [&] { return h.SpaceInUse() + size <= h.MaxAllowedSpace() && h.EntryCount() < h.MaxEntries(); };
  // With 95 of 100 used and 10 asked, a held first entry is passed over; deleting a second one of
  // 8 leaves 87, and 87 + 10 fits, so the walk stops there.
  if (h.EntryCount() > 0 && !fits()) {
    int32_t pos = 0;
    while (h.EntryCount() > 0 && pos < h.EntryCount() && !fits()) {
      const int32_t id = IdAtListPosition(pos);
      ++pos;
      // Asking first spares the refresh and the work of a DeleteEntry that would be refused.
      if (id == 0 || DeletionRefused(id)) continue;
      // If the delete fails, pos keeps its step forward. The walk therefore passes the entry by
      // and cannot loop on it.
      if (DeleteEntry(id) == kAlOk) --pos;  // the next entry moved into this position
    }
  }

  if (h.MaxAllowedSpace() > h.SpaceInUse() + size) return true;
  size = h.MaxAllowedSpace() - h.SpaceInUse();
  return false;
}

// ---------------------------------------------------------------------------
// Completing and removing.

int32_t TAudioListUpdater::ResizeRecording(int32_t id, double newFileSize, std::optional<int32_t> newTime) {
  // Serves both completing and revising. With a newTime the entry leaves the recording state and
  // gets that length; without one just its size and the space total change, and it goes on
  // recording.
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    auto info = fStore->fGetClipInfoEntry(slot);
    auto extra = fStore->fGetClipExtraInfoEntry(slot);
    if (!info || !extra) return kAlInvalidSource;
    if (!HasClipFlag(info->Flags(), acf_RECORDING)) return kAlNotRecording;
    if (!std::isfinite(newFileSize) || newFileSize < 0) return kAlBadArgument;
    TAudioListHeader& h = fStore->Header();
    const bool known = RecordingsKnown(), completes = newTime.has_value();
    if (completes) {
      info->SetFlags(WithoutClipFlag(info->Flags(), acf_RECORDING));
      info->SetLength(*newTime);
    }
    // The old claim must come off before SetFileSize overwrites it. With 500 in use and a claim of
    // 200, a new size of 120 gives 300 and then 420.
    h.SetSpaceInUse(h.SpaceInUse() - AudioClipClaimedBytes(*extra));
    extra->SetFileSize(newFileSize);
    h.SetSpaceInUse(h.SpaceInUse() + newFileSize);
    int32_t r = completes ? fStore->fSetClipInfoEntry(slot, *info) : kAlOk;
    if (r == kAlOk) r = fStore->fSetClipExtraInfoEntry(slot, *extra);
    if (r == kAlOk && completes) r = fStore->WritePositionList();
    if (r == kAlOk) r = fStore->WriteHeader();
    // A revised entry is noted as still recording; a completed one leaves the kept slots.
    NoteChange(known, r, slot, !completes);
    return r;
  });
}

int32_t TAudioListUpdater::RecordCompleted(int32_t id, double newFileSize, int32_t newTime) {
  return ResizeRecording(id, newFileSize, newTime);
}

int32_t TAudioListUpdater::ReviseRecordingSize(int32_t id, double newFileSize) {
  return ResizeRecording(id, newFileSize, std::nullopt);
}

// Later tests override earlier ones, so an entry that is both recording and held answers kAlHeld.
// An abort needs the recording state, a delete needs its absence. A hold whose date has passed no
// longer protects, even though its flag is still set.
int32_t TAudioListUpdater::RemovalRefusal(const TAudioClipInfo& info, const TAudioClipExtraInfo& extra, bool isAbort) {
  const TAudioClipFlags flags = info.Flags();
  int32_t code = kAlOk;
  if (isAbort && !HasClipFlag(flags, acf_RECORDING)) code = kAlNotRecording;
  if (!isAbort && HasClipFlag(flags, acf_RECORDING)) code = kAlRecording;
  if (HasClipFlag(flags, acf_HELD) && NowFor(flags) < extra.HoldDate()) code = kAlHeld;
  return code;
}

// True means that DeleteEntry would certainly refuse. False promises nothing: it is also the
// answer when a record cannot be read, and DeleteEntry then decides.
bool TAudioListUpdater::DeletionRefused(int32_t id) {
  // Only while the header and list in memory are the file's: after a failed
  // write the refresh of DeleteEntry has its part to play.
  if (!fStoreInSync) return false;
  const int32_t slot = SlotOfId(id);
  const auto info = fStore->fGetClipInfoEntry(slot);
  const auto extra = fStore->fGetClipExtraInfoEntry(slot);
  return info && extra && RemovalRefusal(*info, *extra, false) != kAlOk;
}

int32_t TAudioListUpdater::AbortRecording(int32_t id) { return RemoveEntry(id, true); }
int32_t TAudioListUpdater::DeleteEntry(int32_t id) { return RemoveEntry(id, false); }

// Raises the counter first, which makes the entry's id stale, then marks the records deleted, and
// last takes the slot out of the list and gives its space back. A failed write ends it at that
// stage. info and extra are copies, changed here and written back; listed tells whether the slot
// was in the list.
int32_t TAudioListUpdater::RemoveSlot(int32_t slot, TAudioClipInfo info, TAudioClipExtraInfo extra, bool* listed) {
  *listed = false;
  const auto counter = fStore->fGetVersionEntry(slot);
  if (!counter) return kAlReadFailed;
  const bool known = RecordingsKnown();
  int32_t r = fStore->fSetVersionEntry(slot, static_cast<int32_t>(static_cast<uint32_t>(*counter) + 1u));
  if (r != kAlOk) return r;
  TAudioClipFlags flags = WithClipFlag(info.Flags(), acf_DELETED);
  flags = WithoutClipFlag(WithoutClipFlag(flags, acf_HELD), acf_RECORDING);
  info.SetFlags(flags);
  r = fStore->fSetClipInfoEntry(slot, info);
  if (r != kAlOk) return r;
  extra.SetHoldDate(0);
  extra.SetHeldBy("");
  r = fStore->fSetClipExtraInfoEntry(slot, extra);
  if (r != kAlOk) return r;

  const int32_t pos = ListPositionOfSlot(slot);
  // A slot outside the list has nothing to take out, so the header and list are left unwritten.
  if (pos < 0) {
    if (fRecordings) fRecordings->NotRecording(slot);
    return kAlOk;
  }
  *listed = true;
  TAudioListHeader& h = fStore->Header();
  auto& list = fStore->PositionList();
  const int32_t count = h.EntryCount();
  // Closing the gap keeps the order by age: 4, 7, 2, 9 without position 1 becomes 4, 2, 9. The
  // last value stays behind the new count, where it names no entry.
  for (int32_t i = pos; i + 1 < count; ++i) list[static_cast<size_t>(i)] = list[static_cast<size_t>(i) + 1];
  if (count > 0) {
    h.SetEntryCount(count - 1);
    double space = h.SpaceInUse() - AudioClipClaimedBytes(extra);
    // The total is a double and can drift from the sum of the entries. A rest below one byte, a
    // negative one, or anything left once the last entry is gone becomes 0.
    if (space < 1.0 || h.EntryCount() == 0) space = 0;
    h.SetSpaceInUse(space);
  } else {
    h.SetSpaceInUse(0);
  }
  h.SetFileVersion(static_cast<int32_t>(static_cast<uint32_t>(h.FileVersion()) + 1u));
  r = fStore->WritePositionList();
  if (r == kAlOk) r = fStore->WriteHeader();
  NoteChange(known, r, slot, false);
  return r;
}

int32_t TAudioListUpdater::RemoveEntry(int32_t id, bool isAbort) {
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    const auto info = fStore->fGetClipInfoEntry(slot);
    const auto extra = fStore->fGetClipExtraInfoEntry(slot);
    if (!info || !extra) return kAlReadFailed;
    int32_t code = RemovalRefusal(*info, *extra, isAbort);
    // The files go before the record. If one cannot be deleted, the entry keeps its id and the
    // removal can be tried again; in the other order files would remain that no entry names.
    if (code == kAlOk && !DeleteAttachments(id)) code = kAlAttachments;
    if (code != kAlOk) return code;
    bool listed;
    return RemoveSlot(slot, *info, *extra, &listed);
  });
}

// The result and completed say different things: kAlOk with completed false means that the clip is
// of another type or holds no whole frame. The caller must then finish the entry in its own way.
int32_t TAudioListUpdater::CompleteFromClip(int32_t id, bool& completed) {
  completed = false;
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    const auto info = fStore->fGetClipInfoEntry(slot);
    if (!info) return kAlInvalidSource;
    if (!HasClipFlag(info->Flags(), acf_RECORDING)) return kAlNotRecording;
    const TAudioClipType type = info->ClipType();
    if (type != act_MPEG1 && type != act_MPEG2 && type != act_MPEG3) return kAlOk;
    const std::string clip = GetClipFileName(fAudioListName, id, type);
    TMpegFrameWalk walk;
    if (!WalkMpegFrames(clip, walk) || walk.Frames == 0) return kAlOk;
    // The frame the writer was in the middle of goes; what is left plays.
    if (FileSizeOf(clip) > static_cast<int64_t>(walk.WholeBytes))
      (void)::truncate(clip.c_str(), static_cast<off_t>(walk.WholeBytes));
    // The bytes before the first whole frame end a frame begun in the clip
    // before; they play their share too, so the entry's length and its
    // bytes agree.
    int64_t ms = walk.Milliseconds();
    // With samples for 1000 ms, WholeBytes 16400 and FirstFrame 400, the frames fill 16000 bytes,
    // and 1000 * 16400 / 16000 gives 1025 ms.
    if (walk.FirstFrame > 0 && walk.WholeBytes > walk.FirstFrame && walk.SampleRate > 0)
      ms = static_cast<int64_t>(static_cast<double>(walk.Samples) * 1000.0 / walk.SampleRate *
                                static_cast<double>(walk.WholeBytes) /
                                static_cast<double>(walk.WholeBytes - walk.FirstFrame));
    // The length is stored in 32 bits, which ends at about 24.8 days of milliseconds.
    ms = std::min<int64_t>(ms, INT32_MAX);
    const int32_t r = RecordCompleted(id, static_cast<double>(walk.WholeBytes), static_cast<int32_t>(ms));
    completed = r == kAlOk;
    return r;
  });
}

// Settles one unfinished recording: it is completed from its clip where that works and removed
// otherwise. An entry that is not recording is left as it is and answers kAlOk.
int32_t TAudioListUpdater::CleanEntry(int32_t id) {
  return RunLocked([&]() -> int32_t {
    const int32_t slot = ClipIdSlot(id);
    const auto info = fStore->fGetClipInfoEntry(slot);
    const auto extra = fStore->fGetClipExtraInfoEntry(slot);
    if (!info || !extra) return kAlReadFailed;
    if (!HasClipFlag(info->Flags(), acf_RECORDING)) return kAlOk;
    bool completed = false;
    if (CompleteFromClip(id, completed) == kAlOk && completed) return kAlOk;
    // Unlike in RemoveEntry, the entry is taken out even when one of its files could not be
    // deleted.
    const int32_t code = DeleteAttachments(id) ? kAlOk : kAlAttachments;
    bool listed;
    const int32_t r = RemoveSlot(slot, *info, *extra, &listed);
    if (r != kAlOk) return r;
    return listed ? kAlOk : code;
  });
}

void TAudioListUpdater::CleanList() {
  // One locked operation over the whole list; CleanEntry runs nested in it.
  // Every entry is examined once, oldest first; only those that can be
  // recording need looking at. An entry examined at list position p sits at
  // p less the entries removed before it.
  RunLocked([&]() -> int32_t {
    const int32_t atStart = fStore->Count();
    int32_t removed = 0;
    for (const int32_t p : RecordingPositions()) {
      // If the candidates are 1, 3 and 4 and the entry at 1 is removed, the next ones sit at 2 and
      // 3.
      const int32_t pos = p - removed;
      if (p >= atStart || pos >= fStore->Count()) break;
      const int32_t id = IdAtListPosition(pos);
      if (id == 0) continue;
      const auto info = fStore->fGetClipInfoEntry(ClipIdSlot(id));
      if (!info || !HasClipFlag(info->Flags(), acf_RECORDING)) {
        if (info && fRecordings) fRecordings->NotRecording(ClipIdSlot(id));
        continue;
      }
      const int32_t before = fStore->Count();
      CleanEntry(id);
      // CleanEntry can answer kAlOk for a completed entry and for a removed one. The count tells
      // them apart, and a removal alone shifts the later positions.
      if (fStore->Count() < before) ++removed;
    }
    return kAlOk;
  });
}

// ---------------------------------------------------------------------------
// Record-only operations.

int32_t TAudioListUpdater::MarkAsCompressed(int32_t id, TAudioClipType compType) {
  // Just the info record is written. Header and list stay the same and the recording flag is not
  // touched, so the knowledge in fRecordings still holds and NoteChange is not needed.
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    auto info = fStore->fGetClipInfoEntry(slot);
    if (!info) return kAlInvalidSource;
    info->SetFlags(WithClipFlag(info->Flags(), acf_COMP));
    info->SetCompType(compType);
    return fStore->fSetClipInfoEntry(slot, *info);
  });
}

int32_t TAudioListUpdater::HoldEntry(int32_t id, DayTime newHoldTime, std::string_view heldBy) {
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    auto info = fStore->fGetClipInfoEntry(slot);
    auto extra = fStore->fGetClipExtraInfoEntry(slot);
    if (!info || !extra) return kAlInvalidSource;
    // A hold can be prolonged here but not shortened. Held until day 100, a request for day 90
    // changes neither date nor holder and still answers kAlOk; one for day 120 replaces both.
    if (!HasClipFlag(info->Flags(), acf_HELD)) {
      info->SetFlags(WithClipFlag(info->Flags(), acf_HELD));
      extra->SetHoldDate(newHoldTime);
      extra->SetHeldBy(heldBy);
    } else if (newHoldTime > extra->HoldDate()) {
      extra->SetHoldDate(newHoldTime);
      extra->SetHeldBy(heldBy);
    }
    int32_t r = fStore->fSetClipInfoEntry(slot, *info);
    if (r == kAlOk) r = fStore->fSetClipExtraInfoEntry(slot, *extra);
    return r;
  });
}

int32_t TAudioListUpdater::ClearEntryHold(int32_t id) {
  // The hold ends at once, whatever its date. To shorten a hold, clear it and then set the earlier
  // date with HoldEntry.
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    auto info = fStore->fGetClipInfoEntry(slot);
    auto extra = fStore->fGetClipExtraInfoEntry(slot);
    if (!info || !extra) return kAlInvalidSource;
    info->SetFlags(WithoutClipFlag(info->Flags(), acf_HELD));
    extra->SetHoldDate(0);
    extra->SetHeldBy("");
    int32_t r = fStore->fSetClipInfoEntry(slot, *info);
    if (r == kAlOk) r = fStore->fSetClipExtraInfoEntry(slot, *extra);
    return r;
  });
}

int32_t TAudioListUpdater::RenameEntry(int32_t id, std::string_view newName) {
  // The title alone changes. The clip files keep their names, since those are built from the id
  // and the clip type.
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    auto info = fStore->fGetClipInfoEntry(slot);
    if (!info) return kAlReadFailed;
    info->SetTitle(newName);
    return fStore->fSetClipInfoEntry(slot, *info);
  });
}

int32_t TAudioListUpdater::UpdateNote(int32_t id, std::string_view newNote) {
  return RunLocked([&]() -> int32_t {
    const int32_t slot = SlotOfId(id);
    // The note has a record of its own, read first and written back, so the info and extra records
    // are not involved.
    auto note = fStore->fGetClipNoteEntry(slot);
    if (!note) return kAlReadFailed;
    note->SetNote(newNote);
    return fStore->fSetClipNoteEntry(slot, *note);
  });
}

}  // namespace tw
