#pragma once
// An open news-wire store: its header and one record cache per area.
// Not thread-safe; the updater serialises its users.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/BlockFile.h"
#include "trialbench/newswire/WireFile.h"

namespace tw {

// The cache of one area of a store. Block writes keep the store's rule for
// the end index: bytes that end exactly at the area's end give 0.
class TWireStreamCache : public TBlockStreamCache {
 public:
  using TBlockStreamCache::TBlockStreamCache;
  int32_t BlockWrite(int32_t startPos, const uint8_t* buffer, int32_t byteCount);
};

class TFeedcrateStream {
 public:
  static constexpr int32_t kDefaultCacheItems = 60;
  static constexpr int64_t kFileLockSize = 32;

  TFeedcrateStream() = default;
  ~TFeedcrateStream() { Close(); }
  TFeedcrateStream(const TFeedcrateStream&) = delete;
  TFeedcrateStream& operator=(const TFeedcrateStream&) = delete;

  // Closes any open store, then reads and checks the header of the one in
  // stream: 0, -1 (no stream), -9 (not a store, or a header that does not
  // fit the file), -2. The code is also kept in LastError().
  int32_t Open(TBlockFile* stream, int32_t cachedItems);
  int32_t Close();
  // Reads the header again and empties the caches: 0, -1, -4 (unreadable,
  // or another layout than the one opened; the old header stays).
  int32_t Refresh();
  // 0, -1, -5, -3.
  int32_t WriteHeader();
  // Writes bytes into the data or word ring from startBlock on: the end
  // index, or -1, -10, -12, -5, -3.
  int32_t WriteData(int32_t startBlock, std::string_view data);
  int32_t WriteWordList(int32_t startBlock, std::string_view wordList);

  // Records by slot (or block) index; nullopt when closed, outside the area
  // or unreadable. The setters answer 0, -1, -10, -5, -3.
  std::optional<int32_t> fGetIdEntry(int32_t slot);
  int32_t fSetIdEntry(int32_t slot, int32_t id);
  std::optional<TWireIndexEntry> fGetIndexEntry(int32_t slot);
  int32_t fSetIndexEntry(int32_t slot, const TWireIndexEntry& entry);
  std::optional<TWireInfoEntry> fGetInfoEntry(int32_t slot);
  int32_t fSetInfoEntry(int32_t slot, const TWireInfoEntry& entry);
  std::optional<TWireAttachmentEntry> fGetAttachmentEntry(int32_t slot);
  int32_t fSetAttachmentEntry(int32_t slot, const TWireAttachmentEntry& entry);
  std::optional<std::string> fGetWordEntry(int32_t block);  // 256 bytes
  int32_t fSetWordEntry(int32_t block, std::string_view bytes);
  std::optional<std::string> fGetDataEntry(int32_t block);  // 512 bytes
  int32_t fSetDataEntry(int32_t block, std::string_view bytes);

  // The region that writers of several processes lock: 32 bytes at the
  // start of the word area (0 when closed).
  int64_t GetFileLockPosition() const { return fCurrentStream ? fFileHeader.WordOffset : 0; }
  int64_t GetFileLockSize() const { return kFileLockSize; }

  bool ValidStream() const { return fCurrentStream != nullptr; }
  TWireFileHeader& Header() { return fFileHeader; }
  const TWireFileHeader& Header() const { return fFileHeader; }
  int32_t Size() const { return fCurrentStream ? fFileHeader.MaxSize : 0; }
  int32_t Count() const { return fCurrentStream ? fFileHeader.EntryCount : 0; }
  int32_t LastError() const { return fLastError; }
  TBlockFile* CurrentStream() const { return fCurrentStream; }

 private:
  int32_t ReadHeader(TWireFileHeader& out) const;
  template <class Record>
  std::optional<Record> GetRecord(TWireStreamCache* cache, int32_t index);
  template <class Record>
  int32_t SetRecord(TWireStreamCache* cache, int32_t index, const Record& record);
  std::optional<std::string> GetBlock(TWireStreamCache* cache, int32_t index);
  int32_t SetBlock(TWireStreamCache* cache, int32_t index, std::string_view bytes);

  std::unique_ptr<TWireStreamCache> IdCache, IndexCache, InfoCache, AttachmentCache, WordCache, DataCache;
  TWireFileHeader fFileHeader;
  int32_t fLastError = 0;
  TBlockFile* fCurrentStream = nullptr;
  int32_t fCacheItems = kDefaultCacheItems;
};

}  // namespace tw
