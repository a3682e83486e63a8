/*
 * Keeps a current position over the store's list of live entries and turns it into a record slot
 * on demand. Open or Refresh loads the header and list, GotoEntry or GotoEntryId picks the entry,
 * and the field getters fetch its info, extra info or note record at first use and keep it.
 * Positions follow the sort direction while the list stays oldest first, so SlotAtPosition,
 * GotoEntryId and ListPosition convert between the two.
 */
#include "shared/archive/AudioStreamReader.h"

#include <mutex>

namespace tw {

TAudioListStreamReader::TAudioListStreamReader() : fStore(std::make_unique<TAudioListStream>()) {}
TAudioListStreamReader::~TAudioListStreamReader() { Close(); }

// Must run before another entry becomes current: a cached record does not tell its position, so
// one left behind would be handed out as the new entry's. Pointers got from the three cache
// methods end here too.
void TAudioListStreamReader::DropRecords() {
  fInfoCache.reset();
  fExtraInfoCache.reset();
  fNoteCache.reset();
}

int32_t TAudioListStreamReader::Open(AudioListFile* stream, int32_t cachedItems) {
  Close();
  fIsOpen = true;
  if (!fStore) return kAlNotNow;
  try {
    fLock = stream ? GetAudioListLock(*stream) : nullptr;
    // Starts out empty because a null stream, or one without a lock, is still passed on to the
    // store. When taken, the lock is let go on return, while fLock stays for Refresh.
    std::shared_lock<std::shared_mutex> reading;
    if (fLock) reading = std::shared_lock<std::shared_mutex>(*fLock);
    return fStore->Open(stream, cachedItems);
  } catch (...) {
    return kAlNotNow;
  }
}

int32_t TAudioListStreamReader::Close() {
  fCurrentEntryPosition = kAlNoPosition;
  DropRecords();
  fIsOpen = false;
  fLock.reset();
  if (!fStore) return kAlNotNow;
  return fStore->Close();
}

int32_t TAudioListStreamReader::Refresh() {
  fCurrentEntryPosition = kAlNoPosition;
  DropRecords();
  if (!fStore) return kAlNotNow;
  try {
    std::shared_lock<std::shared_mutex> reading;
    if (fLock) reading = std::shared_lock<std::shared_mutex>(*fLock);
    return fStore->Refresh();
  } catch (...) {
    return kAlReadFailed;
  }
}

int32_t TAudioListStreamReader::Count() const { return fStore ? fStore->Count() : 0; }

const TAudioListHeader* TAudioListStreamReader::Header() const {
  return fStore && fStore->ValidStream() ? &fStore->Header() : nullptr;
}

// Gives a slot, or a negative code that callers detect with slot < 0. With 5 entries newest first,
// position 0 becomes index 4 and position 4 becomes index 0.
int32_t TAudioListStreamReader::SlotAtPosition(int32_t p) const {
  if (!fStore) return kAlNotNow;
  if (p < 0) return kAlBadArgument;
  const int32_t count = fStore->Count();
  if (p >= count) return kAlPositionOutOfRange;
  const int32_t index = fSortDirection == alsd_NewestFirst ? count - 1 - p : p;
  const auto& list = fStore->PositionList();
  if (index < 0 || index >= static_cast<int32_t>(list.size())) return kAlPositionOutOfRange;
  return list[static_cast<size_t>(index)];
}

int32_t TAudioListStreamReader::GotoEntry(int32_t position) {
  if (!fStore) return kAlNotNow;
  if (position < 0) return kAlBadArgument;
  if (position >= fStore->Count()) return kAlPositionOutOfRange;
  // Going to the same position again keeps the records already read; one whose read failed is
  // still empty and is tried again below.
  if (position != fCurrentEntryPosition) {
    DropRecords();
    fCurrentEntryPosition = position;
  }
  const TAudioClipInfo* info = InfoCache();
  const TAudioClipExtraInfo* extra = ExtraInfoCache();
  if (!info || !extra || !AudioClipEntryIsSane(*info, *extra)) return kAlReadFailed;
  return kAlOk;
}

int32_t TAudioListStreamReader::GotoEntryId(int32_t entryId) {
  if (!fIsOpen || !fStore || !fStore->ValidStream()) return kAlInvalidSource;
  const int32_t slot = ClipIdSlot(entryId);
  // An id combines a slot with its entry's counter, so an id kept from before the slot was reused
  // fails this match.
  const auto counter = fStore->fGetVersionEntry(slot);
  if (!counter || !ClipIdMatchesCounter(entryId, *counter)) return kAlNoSuchEntry;
  const int32_t count = fStore->Count();
  const auto& list = fStore->PositionList();
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(list.size()); ++i) {
    if (list[static_cast<size_t>(i)] != slot) continue;
    DropRecords();
    // The inverse of SlotAtPosition's mapping: list index 1 of 5 is position 3 when the newest
    // come first. No record is read here, so unlike GotoEntry, success does not mean that the
    // records are readable.
    fCurrentEntryPosition = fSortDirection == alsd_NewestFirst ? count - 1 - i : i;
    return kAlOk;
  }
  return kAlNoSuchEntry;
}

int32_t TAudioListStreamReader::ListPosition() const {
  if (fCurrentEntryPosition < 0) return kAlNoPosition;
  return fSortDirection == alsd_NewestFirst ? Count() - 1 - fCurrentEntryPosition : fCurrentEntryPosition;
}

// A failed read leaves the cache empty, so the next call tries again. Null covers both no current
// entry and an unreadable record.
const TAudioClipInfo* TAudioListStreamReader::InfoCache() {
  if (!fInfoCache) {
    const int32_t slot = SlotAtPosition(fCurrentEntryPosition);
    if (slot < 0) return nullptr;
    fInfoCache = fStore->fGetClipInfoEntry(slot);
  }
  return fInfoCache ? &*fInfoCache : nullptr;
}

const TAudioClipExtraInfo* TAudioListStreamReader::ExtraInfoCache() {
  if (!fExtraInfoCache) {
    const int32_t slot = SlotAtPosition(fCurrentEntryPosition);
    if (slot < 0) return nullptr;
    fExtraInfoCache = fStore->fGetClipExtraInfoEntry(slot);
  }
  return fExtraInfoCache ? &*fExtraInfoCache : nullptr;
}

const TAudioClipNote* TAudioListStreamReader::NoteCache() {
  if (!fNoteCache) {
    const int32_t slot = SlotAtPosition(fCurrentEntryPosition);
    if (slot < 0) return nullptr;
    fNoteCache = fStore->fGetClipNoteEntry(slot);
  }
  return fNoteCache ? &*fNoteCache : nullptr;
}

int32_t TAudioListStreamReader::Id() {
  const int32_t slot = SlotAtPosition(fCurrentEntryPosition);
  if (slot < 0) return 0;
  // The counter is read anew at each call, not cached. 0 stands for no id, which the file name
  // methods below test for.
  const auto counter = fStore->fGetVersionEntry(slot);
  return counter ? MakeClipId(*counter, slot) : 0;
}

// This getter and those after it fall back to a zero or empty value, so a 0 may be stored or may
// mean that the record is missing.
int32_t TAudioListStreamReader::Length() {
  auto* r = InfoCache();
  return r ? r->Length() : 0;
}
int32_t TAudioListStreamReader::Rate() {
  auto* r = InfoCache();
  return r ? r->Rate() : 0;
}
uint16_t TAudioListStreamReader::Channels() {
  auto* r = InfoCache();
  return r ? r->Channels() : 0;
}
TAudioClipFlags TAudioListStreamReader::Flags() {
  auto* r = InfoCache();
  return r ? r->Flags() : 0;
}
std::string TAudioListStreamReader::Title() {
  auto* r = InfoCache();
  return r ? r->Title() : std::string();
}
TAudioClipType TAudioListStreamReader::ClipType() {
  auto* r = InfoCache();
  return r ? r->ClipType() : act_UNKNOWN;
}
double TAudioListStreamReader::FileSize() {
  auto* r = ExtraInfoCache();
  return r ? r->FileSize() : 0;
}
DayTime TAudioListStreamReader::DateFiled() {
  auto* r = ExtraInfoCache();
  return r ? r->DateFiled() : 0;
}
DayTime TAudioListStreamReader::HoldDate() {
  auto* r = ExtraInfoCache();
  return r ? r->HoldDate() : 0;
}
std::string TAudioListStreamReader::HeldBy() {
  auto* r = ExtraInfoCache();
  return r ? r->HeldBy() : std::string();
}
std::string TAudioListStreamReader::FiledBy() {
  auto* r = ExtraInfoCache();
  return r ? r->FiledBy() : std::string();
}
int32_t TAudioListStreamReader::UseCount() {
  auto* r = ExtraInfoCache();
  return r ? r->UseCount() : 0;
}
std::string TAudioListStreamReader::Note() {
  auto* r = NoteCache();
  return r ? r->Note() : std::string();
}

std::string TAudioListStreamReader::GetDataPath(const std::string& audioListName) const {
  if (!fStore) return "";
  return GetAudioListDataPath(audioListName, fStore->Header().EntryDataPath());
}

std::string TAudioListStreamReader::GetClipFileName(const std::string& audioListName) {
  if (!fStore) return "";
  const int32_t id = Id();
  if (id == 0) return "";
  // ClipType falls back to act_UNKNOWN when the info record cannot be read, so a name comes back
  // even then, with that type's extension.
  return GetClipBaseName(audioListName, fStore->Header().EntryDataPath(), id) + GetClipTypeExtension(ClipType());
}

std::string TAudioListStreamReader::GetPlotFileName(const std::string& audioListName) {
  if (!fStore) return "";
  const int32_t id = Id();
  if (id == 0) return "";
  return GetClipBaseName(audioListName, fStore->Header().EntryDataPath(), id) + ".plt";
}

}  // namespace tw
