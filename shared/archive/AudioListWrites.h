#pragma once
// What this process knows of the changes to each database file: the writes
// it made (how many, and the slots whose records they wrote), and how often
// the file was found changed by someone else. A reader that keeps what it
// read of a file can tell from them what it must read again: the slots
// written here since, or, where another changed the file in between, what
// it cannot vouch for.
//
// Another's change is seen where this process looks at the file (a reader
// before it reads, an updater before each operation): its modification time
// or its header is then not what this process's last write or look left.
// So a change of another comes to light also when this process writes after
// it. A write of another within the same tick of the file system's clock as
// this process's last look, that leaves the header as it was, leaves no such
// trace: of the index's own operations, only the completion of a recording
// can do that, and readers read the entries being recorded at every look.
#include <sys/types.h>
#include <time.h>

#include <array>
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
  static constexpr size_t kHeaderBytes = 380;
  using HeaderBytes = std::array<uint8_t, kHeaderBytes>;

  // The changes of the database open in stream, shared by every stream of
  // this process; null when the file cannot be identified.
  static std::shared_ptr<TAudioListWrites> ForFile(const AudioListFile& stream);
  // The file's modification time now (zero when it cannot be had).
  static timespec ModifiedOf(const AudioListFile& stream);

  // After a write to the file (tried: a failed one may have changed it too)
  // of slot's records; a negative slot (kAlNoSlot) for the position list,
  // and for the header with the header's bytes.
  void Wrote(const AudioListFile& stream, int32_t slot, const HeaderBytes* header = nullptr);
  // A look at the file: its modification time taken before its header was
  // read, and that header. When either is not what this process's last
  // write or look left, another changed the file since: counted.
  void Looked(const timespec& modifiedBefore, const HeaderBytes& header);

  // A moment of the file: the writes made here so far and the changes of
  // others found so far.
  struct Mark {
    uint64_t Writes = 0;
    uint64_t Others = 0;
  };
  Mark Now() const;
  // True when every change to the file from `then` to `now` (marks of it,
  // in that order) that can be seen was written here and the slots of those
  // writes are kept: the slots written in *slots (repeats kept).
  bool WrittenHereSince(const Mark& then, const Mark& now, std::vector<int32_t>* slots) const;

 private:
  // Slot writes remembered: hundreds of the archiver's segments.
  static constexpr size_t kKept = 4096;
  mutable std::mutex fGuard;
  uint64_t fWrites = 0;
  uint64_t fOthers = 0;
  // The file as this process last left or saw it.
  bool fKnown = false;
  timespec fModified{};
  HeaderBytes fHeader{};
  bool fHeaderKnown = false;
  std::deque<std::pair<uint64_t, int32_t>> fSlots;  // (write number, slot), the latest kKept
};

}  // namespace tw
