#pragma once
// The write side of an archive index database: adds entries into free slots
// (making room by deleting the oldest ones), completes or aborts recordings,
// removes entries with their clip files, sets holds, titles, notes and
// compression marks, and cleans up entries left in the recording state.
//
// Every operation re-reads the header and position list first, under the
// update lock, so short-lived updaters on one file see each other's changes.
// Records are read in windows, as the readers read them. Making room and
// cleaning read the entries they change and those they pass over, not the
// rest: the entries that can be recording are known to this process's
// updaters (TAudioListRecordings), and an entry's files are deleted by name
// (DeleteEntryAttachments). So the archiver's update per segment reads as
// much of an archive of years as of one of a day.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListLock.h"
#include "shared/archive/AudioListRecordings.h"

namespace tw {

class TAudioListUpdater;
// Asked with isLocked true before an operation (set it false to refuse) and
// with false after it.
using TAudioListRequestLock = std::function<void(TAudioListUpdater& sender, bool& isLocked)>;

class TAudioListUpdater {
 public:
  // OnRequestLock starts out as the database's process-wide update lock
  // (exclusive for the length of one operation); assign another handler, or
  // none to have every lock granted.
  TAudioListUpdater();
  ~TAudioListUpdater();
  TAudioListUpdater(const TAudioListUpdater&) = delete;
  TAudioListUpdater& operator=(const TAudioListUpdater&) = delete;

  // -1 without a stream, else the open code of the database (0 on success).
  // audioListName is the database's file name, used to find the clip files.
  int32_t Open(AudioListFile* stream, const std::string& audioListName);
  int32_t Close();

  // Files a new entry; on success newEntry.Id is its id.
  int32_t AddEntry(TAudioClipTransferObject& newEntry, bool purgeSpace, bool setFiledDateToNow);
  // Ends a recording: real size in bytes and length in milliseconds.
  int32_t RecordCompleted(int32_t id, double newFileSize, int32_t newTime);
  // A recording's estimated size, new (the pace of its audio is better known).
  int32_t ReviseRecordingSize(int32_t id, double newFileSize);
  int32_t AbortRecording(int32_t id);
  int32_t DeleteEntry(int32_t id);
  int32_t MarkAsCompressed(int32_t id, TAudioClipType compType = act_WAVE_ACM);
  int32_t HoldEntry(int32_t id, DayTime newHoldTime, std::string_view heldBy);
  int32_t ClearEntryHold(int32_t id);
  int32_t RenameEntry(int32_t id, std::string_view newName);
  int32_t UpdateNote(int32_t id, std::string_view newNote);
  // Start-up cleaning of the entries left in the recording state (the
  // service ended without finishing them): one whose clip file holds audio
  // is completed from it (CompleteFromClip), any other is removed.
  void CleanList();
  // Completes a recording that nobody finished from what its clip file
  // holds: an MPEG clip is cut to its last whole frame, and the entry gets
  // that size and the length those frames play. completed is false (and
  // nothing changed) for a clip without a whole frame or of another type.
  // 0, -1, -17, -19, a write code.
  int32_t CompleteFromClip(int32_t id, bool& completed);

  std::string GetClipFileName(const std::string& audioListName, int32_t audioId, TAudioClipType clipType) const;
  std::string GetPlotFileName(const std::string& audioListName, int32_t audioId) const;

  TAudioListRequestLock OnRequestLock;
  // The open database's in-memory header; null when closed.
  const TAudioListHeader* Header() const;
  AudioListFile* Stream() const { return fStream; }
  bool LockActive() const { return fLockActive; }
  // Reads made from the database file since Open (TAudioListStream::ReadCount).
  int64_t ReadCount() const { return fStore ? fStore->ReadCount() : 0; }

 private:
  template <class Body>
  int32_t RunLocked(Body&& body);
  void AcquireLock();
  void ReleaseLock();
  void PathLockHandler(bool& isLocked);

  int32_t FindFreeSlot();
  bool MakeRoom(double& size);
  // The list positions, oldest first, of the entries that may be recording:
  // those the updaters of this process know of, or else those found by
  // reading every entry (FindRecordingSlots).
  std::vector<int32_t> RecordingPositions();
  std::vector<uint16_t> FindRecordingSlots();
  // True when what is known of the recordings holds for the database as it is now.
  bool RecordingsKnown();
  // After a change of the header and list (result r) that left slot
  // recording or not; known tells whether the recordings were known before it.
  void NoteChange(bool known, int32_t r, int32_t slot, bool recording);
  // True when DeleteEntry (id) would refuse the entry (held, recording), told
  // from its records without the refresh the call makes first.
  bool DeletionRefused(int32_t id);
  // The code that refuses removing an entry with these records (0 when none).
  static int32_t RemovalRefusal(const TAudioClipInfo& info, const TAudioClipExtraInfo& extra, bool isAbort);
  // The slot of a live id (kAlNoSlot when none holds it), and the place of a
  // slot in the position list (kAlNoPosition when it is not listed).
  int32_t SlotOfId(int32_t id);
  int32_t ListPositionOfSlot(int32_t slot) const;
  int32_t RemoveEntry(int32_t id, bool isAbort);
  // RecordCompleted (with its length, newTime) and ReviseRecordingSize
  // (without): a recording's size, in its entry and in the space accounting.
  int32_t ResizeRecording(int32_t id, double newFileSize, std::optional<int32_t> newTime);
  // Steps shared by delete, abort and clean: mark the slot's records removed
  // and drop it from the list. *listed tells whether the slot was in the list.
  int32_t RemoveSlot(int32_t slot, TAudioClipInfo info, TAudioClipExtraInfo extra, bool* listed);
  bool DeleteAttachments(int32_t id);
  int32_t SlotAtListPosition(int32_t i) const;
  int32_t IdAtListPosition(int32_t i);
  int32_t CleanEntry(int32_t id);
  // "Now" in the time base of an entry with these flags.
  static DayTime NowFor(TAudioClipFlags flags);

  std::unique_ptr<TAudioListStream> fStore;
  AudioListFile* fStream = nullptr;
  bool fLockActive = false;
  std::string fAudioListName;
  AudioListLock fPathLock;
  bool fPathLockHeld = false;
  std::shared_ptr<TAudioListRecordings> fRecordings;
  // False after a failed write, until the next refresh: the header and list
  // in memory may then differ from the file's.
  bool fStoreInSync = true;
};

}  // namespace tw
