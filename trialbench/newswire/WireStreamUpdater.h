#pragma once
// Appends items to a news-wire store, removing the oldest ones when space
// runs out, and purges old items.
//
// A body takes its rounded-up blocks plus the unused block after it, and the
// space check asks for exactly that much, so a ring's Head never passes its
// Tail. An item that could not fit even into an empty store is refused
// before anything is removed.
//
// Appends and purges hold an open-file-description lock on the store's lock
// region from reading the header to writing it back, so that processes (and
// separately opened files of one process) appending to one store take turns.
#include <cstdint>

#include "core/BlockFile.h"
#include "trialbench/newswire/FeedcrateStream.h"
#include "trialbench/newswire/WireStructures.h"

namespace tw {

class TWireStreamUpdater {
 public:
  TWireStreamUpdater() = default;
  TWireStreamUpdater(const TWireStreamUpdater&) = delete;
  TWireStreamUpdater& operator=(const TWireStreamUpdater&) = delete;

  // The store's Open with one cached item.
  int32_t Open(TBlockFile* stream);
  int32_t Close();

  // 0 when the item fits now; -11, -1, -14, -12, -13.
  int32_t CheckForSpace(TWireTransferObject* newEntry);
  // Files the item (its ItemId is set): 0, or -11, -1, -2 (lock), -4, -12 and
  // -13 (can never fit: the store is left as it was), -14, -15, -10, -5, -3.
  int32_t Append(TWireTransferObject* newEntry);
  // Removes the oldest items dated before oldestDate while more than
  // leaveEntries are stored.
  int32_t PurgeItems(DayTime oldestDate, int32_t leaveEntries);

  int64_t GetFileLockPosition() const { return fStoreStream.ValidStream() ? fStoreStream.GetFileLockPosition() : 0; }
  int64_t GetFileLockSize() const { return fStoreStream.ValidStream() ? fStoreStream.GetFileLockSize() : 0; }

  // Ring inconsistencies met while removing items.
  int32_t TempCount() const { return fTempCount; }
  TFeedcrateStream& Store() { return fStoreStream; }

  // Free blocks of a ring, and whether bytes fit into that many.
  static int32_t FreeBlocks(int32_t head, int32_t tail, int32_t blocks, bool empty);
  static bool FitsBlocks(int64_t bytes, int32_t blockSize, int32_t freeBlocks);

 private:
  // Runs body(header) with the store's lock region held and the header read
  // again: -1, -2 (no lock), -4, or body's code.
  template <class Body>
  int32_t UnderLock(Body&& body);
  int32_t RemoveOldest();

  int32_t fTempCount = 0;
  TFeedcrateStream fStoreStream;
};

}  // namespace tw
