/*
 * Appends items to the ring store and removes the oldest ones, either to make room or by age.
 * Append and PurgeItems do their work inside UnderLock, which locks a region of the file and
 * refreshes the store stream before the header is used. CheckForSpace and RemoveOldest take no
 * lock themselves and work from the header in memory. Changes to that header reach the file
 * through the WriteHeader call that ends a successful operation.
 */
#include "trialbench/newswire/WireStreamUpdater.h"

#include <fcntl.h>

#include <cerrno>

namespace tw {

namespace {

// An exclusive open-file-description lock on a byte range, released at the
// end of the scope.
class TRegionLock {
 public:
  // The lock belongs to the open file description, so two separate opens of a store exclude each
  // other even within one process. The call waits until the range is free.
  TRegionLock(int fd, int64_t position, int64_t size) : fFd(fd), fPosition(position), fSize(size) {
    // The empty braces matter: the F_OFD commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(position);
    fl.l_len = static_cast<off_t>(size);
    int r;
    // A signal may interrupt the wait, which is then taken up again. Any other error leaves
    // fLocked false, and UnderLock gives up.
    do {
      r = ::fcntl(fFd, F_OFD_SETLKW, &fl);
    } while (r != 0 && errno == EINTR);
    fLocked = r == 0;
  }
  ~TRegionLock() {
    if (!fLocked) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(fPosition);
    fl.l_len = static_cast<off_t>(fSize);
    ::fcntl(fFd, F_OFD_SETLK, &fl);
  }
  TRegionLock(const TRegionLock&) = delete;
  TRegionLock& operator=(const TRegionLock&) = delete;
  bool Locked() const { return fLocked; }

 private:
  int fFd;
  int64_t fPosition, fSize;
  bool fLocked = false;
};

// The store's clock: local time as a day count.
DayTime StoreNow() { return UtcToLocal(GetClock().NowDays()); }

// The block after an end index, wrapped into the ring; -1 for an end index
// outside 0..blocks.
int32_t BlockAfter(int32_t end, int32_t blocks) {
  // An end index equal to the block count is legal. In a ring of 500 blocks, end 499 leads to
  // block 0, while end 500 leads to block 1 and leaves block 0 as the unused one.
  if (end < 0 || end > blocks) return -1;
  return (end + 1) % blocks;
}

}  // namespace

// Equal positions mean either a full or an empty ring, hence the separate flag. With 500 blocks,
// head 490 and tail 20 leave 20 - 490 + 500 = 30 free; head 20 and tail 490 leave 470.
int32_t TWireStreamUpdater::FreeBlocks(int32_t head, int32_t tail, int32_t blocks, bool empty) {
  if (empty) return blocks;
  if (head == tail) return 0;
  return tail > head ? tail - head : tail - head + blocks;
}

// 1000 bytes in 512-byte blocks need 2 + 1 = 3 free blocks, and an empty text still needs 1. Using
// up the last free block is allowed: head then meets tail, which FreeBlocks reports as 0 while
// items remain.
bool TWireStreamUpdater::FitsBlocks(int64_t bytes, int32_t blockSize, int32_t freeBlocks) {
  // The blocks the bytes cover, and the unused one after them.
  return (bytes + blockSize - 1) / blockSize + 1 <= freeBlocks;
}

int32_t TWireStreamUpdater::Open(TBlockFile* stream) { return fStoreStream.Open(stream, 1); }

int32_t TWireStreamUpdater::Close() { return fStoreStream.Close(); }

// Changes nothing. Append takes any result other than kWireOk as a reason to remove another item.
int32_t TWireStreamUpdater::CheckForSpace(TWireTransferObject* newEntry) {
  if (!newEntry) return kWireNoItem;
  if (!fStoreStream.ValidStream()) return kWireNoStream;
  const TWireFileHeader& h = fStoreStream.Header();
  if (h.EntryCount >= h.MaxSize) return kWireNoFreeSlot;
  const bool empty = h.EntryCount == 0;
  if (!FitsBlocks(newEntry->BodySize(), kWireDataBlockSize, FreeBlocks(h.DataHead, h.DataTail, h.DataMaxSize, empty)))
    return kWireBodyTooLarge;
  if (!FitsBlocks(newEntry->WordListSize(), kWireWordBlockSize,
                  FreeBlocks(h.WordHead, h.WordTail, h.WordMaxSize, empty)))
    return kWireWordListTooLarge;
  return kWireOk;
}

// Gives up the oldest slot by moving the tails in the header. The item's blocks and records are
// not erased, and the caller has to write the header for the removal to last.
int32_t TWireStreamUpdater::RemoveOldest() {
  if (!fStoreStream.ValidStream()) return kWireNoStream;
  TWireFileHeader& h = fStoreStream.Header();
  if (h.EntryCount <= 0) return kWireEmpty;
  const int32_t slot = h.Tail;
  const auto att = fStoreStream.fGetAttachmentEntry(slot);
  if (!att) return kWireUnexpected;
  // An item that does not start at the ring's tail is only counted; the new tail comes from the
  // item's own end index.
  if (att->TxtStart != h.DataTail || att->WrdStart != h.WordTail) ++fTempCount;
  int32_t dataTail = BlockAfter(att->TxtEnd, h.DataMaxSize);
  int32_t wordTail = BlockAfter(att->WrdEnd, h.WordMaxSize);
  h.Tail = (slot + 1) % h.MaxSize;
  // The last item (by either count) leaves an empty store with every ring at 0.
  if (h.Tail == h.Head || h.EntryCount == 1) {
    h.Head = h.Tail = h.EntryCount = 0;
    h.FirstDate = h.LastDate = 0;
    h.DataHead = h.DataTail = h.WordHead = h.WordTail = 0;
    h.OldestIdNum = 0;
  } else {
    --h.EntryCount;
    const auto index = fStoreStream.fGetIndexEntry(h.Tail);
    const auto id = fStoreStream.fGetIdEntry(h.Tail);
    if (!index || !id) return kWireUnexpected;
    h.FirstDate = index->Date;
    h.OldestIdNum = *id;
    if (dataTail < 0 || wordTail < 0) {
      // A damaged end index: the rings go on at the next item's start
      // (or lose their content when that is damaged too).
      ++fTempCount;
      const auto next = fStoreStream.fGetAttachmentEntry(h.Tail);
      // With DataHead as the fallback, head equals tail and FreeBlocks finds no room while items
      // remain, so Append keeps removing until an item supplies a usable position or the store is
      // empty.
      if (dataTail < 0)
        dataTail = (next && next->TxtStart >= 0 && next->TxtStart < h.DataMaxSize) ? next->TxtStart : h.DataHead;
      if (wordTail < 0)
        wordTail = (next && next->WrdStart >= 0 && next->WrdStart < h.WordMaxSize) ? next->WrdStart : h.WordHead;
    }
    h.DataTail = dataTail;
    h.WordTail = wordTail;
  }
  h.LastPurgedTime = StoreNow();
  return kWireOk;
}

// Runs body with the region locked and turns exceptions into kWireUnexpected. The refresh must
// follow the lock, because another process may have changed the store during the wait. The lock
// lasts until body has returned, so body's header write is covered by it.
template <class Body>
int32_t TWireStreamUpdater::UnderLock(Body&& body) {
  if (!fStoreStream.ValidStream()) return kWireNoStream;
  try {
    TRegionLock lock(fStoreStream.CurrentStream()->Fd(), fStoreStream.GetFileLockPosition(),
                     fStoreStream.GetFileLockSize());
    if (!lock.Locked()) return kWireUnexpected;
    const int32_t r = fStoreStream.Refresh();
    if (r != kWireOk) return r;
    return body(fStoreStream.Header());
  } catch (...) {
    return kWireUnexpected;
  }
}

// Writes the texts first, then the slot's records, and the header last. If no item had to be
// removed, a failure before the header write leaves the stored header without the new item.
int32_t TWireStreamUpdater::Append(TWireTransferObject* newEntry) {
  if (!newEntry) return kWireNoItem;
  return UnderLock([&](TWireFileHeader& h) {
    int32_t r;
    const std::string& body = newEntry->Body();
    const std::string& words = newEntry->WordList();
    // Refused before anything is removed: it would not fit into an empty store.
    if (!FitsBlocks(static_cast<int64_t>(body.size()), kWireDataBlockSize, h.DataMaxSize)) return kWireBodyTooLarge;
    if (!FitsBlocks(static_cast<int64_t>(words.size()), kWireWordBlockSize, h.WordMaxSize))
      return kWireWordListTooLarge;
    // An empty store fills from the start of every ring.
    if (h.EntryCount == 0) h.Head = h.Tail = h.DataHead = h.DataTail = h.WordHead = h.WordTail = 0;
    // The loop ends at the latest with an empty store, where the two size checks above guarantee a
    // fit. One round may free enough data blocks but too few word blocks, so all conditions are
    // tested again each time.
    while ((r = CheckForSpace(newEntry)) != kWireOk) {
      const int32_t removed = RemoveOldest();
      if (removed != kWireOk) return removed;
    }

    TWireAttachmentEntry att;
    att.TxtStart = h.DataHead;
    // The result is the end index, or a negative code on failure.
    r = fStoreStream.WriteData(att.TxtStart, body);
    if (r < 0) return r;
    att.TxtEnd = r;
    att.TxtLength = static_cast<int32_t>(body.size());
    att.WrdStart = h.WordHead;
    r = fStoreStream.WriteWordList(att.WrdStart, words);
    if (r < 0) return r;
    att.WrdEnd = r;
    att.WrdLength = static_cast<int32_t>(words.size());

    if (h.EntryCount >= h.MaxSize) return kWireNoFreeSlot;
    // Numbers start at 1 and start again there after 2147483647, so a lower id does not always
    // mean an older item.
    const int32_t id = h.LastUsedIdNum >= INT32_MAX || h.LastUsedIdNum < 0 ? 1 : h.LastUsedIdNum + 1;
    // The slot is dated with the time of filing, not with the item's own date. One reading serves
    // all the date fields below, so they agree.
    const DayTime now = StoreNow();
    const int32_t slot = h.Head;
    TWireInfoEntry info{newEntry->KeyWords().substr(0, kWireKeyWordsMax), newEntry->Source().substr(0, kWireNameMax),
                        newEntry->Version().substr(0, kWireNameMax)};
    if ((r = fStoreStream.fSetIdEntry(slot, id)) != kWireOk) return r;
    if ((r = fStoreStream.fSetIndexEntry(slot, {newEntry->DeptCode(), newEntry->PriorityCode(), now})) != kWireOk)
      return r;
    if ((r = fStoreStream.fSetInfoEntry(slot, info)) != kWireOk) return r;
    if ((r = fStoreStream.fSetAttachmentEntry(slot, att)) != kWireOk) return r;
    // An end index equal to the block count (bytes ending inside the last
    // block) is kept as it stands; the next start wraps to the ring.
    h.DataHead = (att.TxtEnd + 1) % h.DataMaxSize;
    // The heads move by the same rule that BlockAfter applies to the tails; if the two differed, a
    // tail would miss the start of the next item.
    h.WordHead = (att.WrdEnd + 1) % h.WordMaxSize;
    if (h.EntryCount == 0) {
      h.FirstDate = now;
      h.OldestIdNum = id;
    }
    ++h.EntryCount;
    h.LastDate = now;
    h.LastUsedIdNum = id;
    h.Head = (slot + 1) % h.MaxSize;
    newEntry->SetItemId(id);
    h.LastFiledTime = now;
    return fStoreStream.WriteHeader();
  });
}

// Goes from the oldest item on and stops at the first one that is not older than oldestDate. With
// dates 10, 12 and 15 and a limit of 13, leaveEntries 0 removes two items and leaveEntries 2 only
// the first.
int32_t TWireStreamUpdater::PurgeItems(DayTime oldestDate, int32_t leaveEntries) {
  return UnderLock([&](TWireFileHeader& h) {
    int32_t r = kWireOk;
    while (h.EntryCount > leaveEntries) {
      const auto index = fStoreStream.fGetIndexEntry(h.Tail);
      if (!index) {
        r = kWireUnexpected;
        break;
      }
      if (!(index->Date < oldestDate)) break;
      if ((r = RemoveOldest()) != kWireOk) break;
    }
    // kWireEmpty can only come up with a negative leaveEntries, when the loop goes on at a count
    // of 0; it counts as success.
    if (r != kWireOk && r != kWireEmpty) return r;
    return fStoreStream.WriteHeader();
  });
}

}  // namespace tw
