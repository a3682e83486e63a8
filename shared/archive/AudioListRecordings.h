#pragma once
// Which entries of a database may be in the recording state, as the updaters
// of this process know it. An entry gets that state only when it is added,
// so as long as every change of a database's header and position list is
// made by an updater of this process, the slots kept here are the only ones
// that can be recording: making room and cleaning look at those alone
// instead of reading every entry.
//
// The knowledge holds for one state of the database: its header and
// position list as the last change made here left them. A file changed in
// any other way (another process, another program) no longer matches it,
// and the next look reads every entry again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/archive/AudioList.h"

namespace tw {

class TAudioListRecordings {
 public:
  // The knowledge of the database open in stream, shared by every updater of
  // this process; null when the file cannot be identified.
  static std::shared_ptr<TAudioListRecordings> ForFile(const AudioListFile& stream);

  // True when the knowledge describes the database as it is in store (an
  // empty database is known at once); slots then gets the slots that may be
  // recording.
  bool Known(const TAudioListStream& store, std::vector<uint16_t>* slots = nullptr);
  // After reading every entry of the database in store: the slots that may be recording.
  void Learn(const TAudioListStream& store, std::vector<uint16_t> slots);
  // After a change from a known state to the one in store: slot is recording now, or not.
  void Changed(const TAudioListStream& store, int32_t slot, bool recording);
  // The slot's record was read and is not recording.
  void NotRecording(int32_t slot);
  void Forget();

 private:
  void Take(const TAudioListStream& store);
  bool Matches(const TAudioListStream& store) const;

  std::mutex fGuard;
  bool fValid = false;
  TAudioListHeader fHeader;
  std::vector<uint16_t> fPositions;  // the first EntryCount of the position list
  std::vector<uint16_t> fSlots;
};

}  // namespace tw
