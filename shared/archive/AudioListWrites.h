#pragma once
// The writes this process makes to each database file: how many, and the
// slots whose records the latest of them wrote. A reader that keeps what it
// read of a file can tell from them what it must read again: the list and
// the slots written since, or, where the file was changed by another
// process (its modification time is not the one the last write here left),
// all of it.
//
// A write of another process within the same tick of the file system's
// clock as a write of this one leaves no trace in the modification time;
// the database's writers are the service's own.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shared/archive/AudioListFile.h"

namespace tw {

class TAudioListWrites {
 public:
  // The writes of the database open in stream, shared by every stream of
  // this process; null when the file cannot be identified.
  static std::shared_ptr<TAudioListWrites> ForFile(const AudioListFile& stream);

  // After a write to the file (tried: a failed one may have changed it too)
  // of slot's records; a negative slot (kAlNoSlot) for the header or the
  // position list.
  void Wrote(const AudioListFile& stream, int32_t slot);

  // A moment of the file: the writes made here so far and its modification time.
  struct Mark {
    uint64_t Writes = 0;
    timespec Modified{};
  };
  Mark Now(const AudioListFile& stream) const;
  // True when every change to the file from `then` to `now` (marks of it,
  // in that order) was written here and the slots of those writes are kept:
  // the slots written in *slots (repeats kept).
  bool WrittenHereSince(const Mark& then, const Mark& now, std::vector<int32_t>* slots) const;

 private:
  // Slot writes remembered: hundreds of the archiver's segments.
  static constexpr size_t kKept = 4096;
  mutable std::mutex fGuard;
  uint64_t fWrites = 0;
  timespec fModifiedByLast{};  // the file's modification time after the last write here
  std::deque<std::pair<uint64_t, int32_t>> fSlots;  // (write number, slot), the latest kKept
};

}  // namespace tw
