#pragma once
// The read side of an archive index database: a cursor over the live
// entries, oldest first or newest first, with the current entry's fields.
// A reader never writes. It holds the database's update lock (shared) only
// while it reads the header and position list in Open and Refresh; records
// are read from the file when first needed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListLock.h"

namespace tw {

class TAudioListStreamReader {
 public:
  TAudioListStreamReader();
  ~TAudioListStreamReader();
  TAudioListStreamReader(const TAudioListStreamReader&) = delete;
  TAudioListStreamReader& operator=(const TAudioListStreamReader&) = delete;

  // 0, -1, -9, -4, -2. IsActive() is true afterwards whatever the result.
  int32_t Open(AudioListFile* stream, int32_t cachedItems);
  int32_t Close();
  // Sees entries added or removed since Open; no current entry afterwards.
  int32_t Refresh();
  // Position in the chosen order: 0, -2, -11 (negative), -16 (at or past
  // Count), -4 when the entry's records cannot be read or hold numbers that
  // cannot be right (AudioClipEntryIsSane); the entry is then current all
  // the same, so a walk may pass over it.
  int32_t GotoEntry(int32_t position);
  // 0, -1 (not open), -10 (no such live entry).
  int32_t GotoEntryId(int32_t entryId);

  std::string GetDataPath(const std::string& audioListName) const;
  std::string GetClipFileName(const std::string& audioListName);
  std::string GetPlotFileName(const std::string& audioListName);

  // Index of the current entry in the position list (oldest-first
  // numbering in both orders); kAlNoPosition with no current entry.
  int32_t ListPosition() const;
  bool IsActive() const { return fIsOpen; }
  int32_t Count() const;
  int32_t Id();
  int32_t Length();
  int32_t Rate();
  uint16_t Channels();
  TAudioClipFlags Flags();
  std::string Title();
  TAudioClipType ClipType();
  double FileSize();
  DayTime DateFiled();
  DayTime HoldDate();
  std::string HeldBy();
  std::string FiledBy();
  int32_t UseCount();
  std::string Note();

  TAudioListSortDirection SortDirection() const { return fSortDirection; }
  void SetSortDirection(TAudioListSortDirection d) { fSortDirection = d; }

  // The current entry's records (null when there is none).
  const TAudioClipInfo* InfoCache();
  const TAudioClipExtraInfo* ExtraInfoCache();
  const TAudioClipNote* NoteCache();
  // The header as of Open or Refresh; null when closed.
  const TAudioListHeader* Header() const;

 private:
  int32_t SlotAtPosition(int32_t p) const;
  void DropRecords();

  std::unique_ptr<TAudioListStream> fStore;
  std::optional<TAudioClipInfo> fInfoCache;
  std::optional<TAudioClipExtraInfo> fExtraInfoCache;
  std::optional<TAudioClipNote> fNoteCache;
  int32_t fCurrentEntryPosition = kAlNoPosition;
  TAudioListSortDirection fSortDirection = Alsd_OldestFirst;
  bool fIsOpen = false;
  AudioListLock fLock;
};

}  // namespace tw
