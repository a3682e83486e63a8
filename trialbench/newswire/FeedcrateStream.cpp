/*
 * Gives access to a block file that holds a header and six areas of equally sized items. Open
 * checks the header and builds one cache per area from the offsets and counts in it; reads and
 * writes of items then go through these caches. Four areas hold records that are encoded and
 * decoded, while the word and data areas hold plain bytes. Refresh and WriteHeader work on the
 * header directly and keep a decoded copy in memory. The caches exist only between Open and Close,
 * which is why the accessors test fCurrentStream before touching one.
 */
#include "trialbench/newswire/FeedcrateStream.h"

#include <algorithm>
#include <vector>

namespace tw {

// Passes on the base class's result except when it equals the number of entries and the data ends
// exactly at the end of the area; that case becomes 0. With 10 entries of 512 bytes, 1024 bytes
// written at block 8 end at 4096 + 1024 = 5120 = 10 * 512, so a result of 10 is turned into 0. The
// products are 64-bit because a large area can exceed int32_t.
int32_t TWireStreamCache::BlockWrite(int32_t startPos, const uint8_t* buffer, int32_t byteCount) {
  const int32_t r = TBlockStreamCache::BlockWrite(startPos, buffer, byteCount);
  const int64_t areaBytes = static_cast<int64_t>(StreamEntries()) * BlockingSize();
  if (r == StreamEntries() && static_cast<int64_t>(startPos) * BlockingSize() + byteCount == areaBytes) return 0;
  return r;
}

// A failed seek, a short read and an invalid header all give the same code. The out parameter is
// written only on success, so a caller's header survives a failure.
int32_t TFeedcrateStream::ReadHeader(TWireFileHeader& out) const {
  uint8_t bytes[kWireHeaderSize];
  if (fCurrentStream->Seek(0) != 0) return kWireNotAStore;
  if (fCurrentStream->Read(bytes, kWireHeaderSize) != static_cast<int64_t>(kWireHeaderSize)) return kWireNotAStore;
  TWireFileHeader h = TWireFileHeader::Decode(bytes);
  if (!h.Valid(fCurrentStream->Size())) return kWireNotAStore;
  out = h;
  return kWireOk;
}

// Whatever was open is closed first, so a failed Open leaves nothing open. The stream is borrowed
// and must outlive its use here. A cachedItems of 0 or less counts as 1.
int32_t TFeedcrateStream::Open(TBlockFile* stream, int32_t cachedItems) {
  Close();
  fCacheItems = std::max(cachedItems, 1);
  if (!stream || !stream->IsOpen()) return fLastError = kWireNoStream;
  try {
    // ReadHeader reads through fCurrentStream, so it is set before the header is known to be good
    // and taken back if it is not.
    fCurrentStream = stream;
    TWireFileHeader h;
    if (ReadHeader(h) != kWireOk) {
      fCurrentStream = nullptr;
      return fLastError = kWireNotAStore;
    }
    fFileHeader = h;
    auto make = [&](int32_t offset, int32_t count, size_t size) {
      return std::make_unique<TWireStreamCache>(stream, offset, count, static_cast<int32_t>(size), fCacheItems);
    };
    IdCache = make(h.IdOffset, h.MaxSize, kWireIdEntrySize);
    IndexCache = make(h.EntryOffset, h.MaxSize, kWireIndexEntrySize);
    InfoCache = make(h.InfoOffset, h.MaxSize, kWireInfoEntrySize);
    AttachmentCache = make(h.AttachmentOffset, h.MaxSize, kWireAttachmentEntrySize);
    WordCache = make(h.WordOffset, h.WordMaxSize, kWireWordBlockSize);
    DataCache = make(h.DataOffset, h.DataMaxSize, kWireDataBlockSize);
    return fLastError = kWireOk;
  } catch (...) {
    // If building a cache throws, the ones already made are dropped too, so the object is never
    // left half open.
    Close();
    return fLastError = kWireUnexpected;
  }
}

// Drops the caches and the header copy but neither closes the file nor writes the header; changes
// to the header need WriteHeader first. The last error is left as it was.
int32_t TFeedcrateStream::Close() {
  fCurrentStream = nullptr;
  fFileHeader = TWireFileHeader();
  IdCache.reset();
  IndexCache.reset();
  InfoCache.reset();
  AttachmentCache.reset();
  WordCache.reset();
  DataCache.reset();
  return kWireOk;
}

// Takes over a header that has changed on disk, but only if all offsets and maximum sizes are the
// same, since the caches were built from them. On a mismatch the old header and the caches stay as
// they are.
int32_t TFeedcrateStream::Refresh() {
  if (!fCurrentStream) return fLastError = kWireNoStream;
  TWireFileHeader h;
  const TWireFileHeader& o = fFileHeader;
  if (ReadHeader(h) != kWireOk || h.IdOffset != o.IdOffset || h.EntryOffset != o.EntryOffset ||
      h.InfoOffset != o.InfoOffset || h.AttachmentOffset != o.AttachmentOffset || h.MaxSize != o.MaxSize ||
      h.WordOffset != o.WordOffset || h.WordMaxSize != o.WordMaxSize || h.DataOffset != o.DataOffset ||
      h.DataMaxSize != o.DataMaxSize)
    return fLastError = kWireHeaderUnreadable;
  fFileHeader = h;
  for (TWireStreamCache* c :
       {IdCache.get(), IndexCache.get(), InfoCache.get(), AttachmentCache.get(), WordCache.get(), DataCache.get()})
    c->Flush();
  return fLastError = kWireOk;
}

// Writes the copy in memory over the start of the file, past the caches. A short write counts as a
// failure.
int32_t TFeedcrateStream::WriteHeader() {
  if (!fCurrentStream) return fLastError = kWireNoStream;
  uint8_t bytes[kWireHeaderSize];
  fFileHeader.Encode(bytes);
  if (fCurrentStream->Seek(0) != 0) return fLastError = kWireSeekFailed;
  if (fCurrentStream->Write(bytes, kWireHeaderSize) != static_cast<int64_t>(kWireHeaderSize))
    return fLastError = kWireWriteFailed;
  return fLastError = kWireOk;
}

// Returns the cache's own result and leaves fLastError alone. The cache takes an int32_t length,
// so at most INT32_MAX bytes are passed on.
int32_t TFeedcrateStream::WriteData(int32_t startBlock, std::string_view data) {
  if (!fCurrentStream) return kWireNoStream;
  return DataCache->BlockWrite(startBlock, reinterpret_cast<const uint8_t*>(data.data()),
                               static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX)));
}

int32_t TFeedcrateStream::WriteWordList(int32_t startBlock, std::string_view wordList) {
  if (!fCurrentStream) return kWireNoStream;
  return WordCache->BlockWrite(startBlock, reinterpret_cast<const uint8_t*>(wordList.data()),
                               static_cast<int32_t>(std::min<size_t>(wordList.size(), INT32_MAX)));
}

// The record is decoded into a value of its own, so callers hold no pointer into the cache. A
// closed stream and an item that cannot be read both give nullopt.
template <class Record>
std::optional<Record> TFeedcrateStream::GetRecord(TWireStreamCache* cache, int32_t index) {
  if (!fCurrentStream) return std::nullopt;
  const uint8_t* p = cache->ReadItem(index);
  if (!p) return std::nullopt;
  return Record::Decode(p);
}

template <class Record>
int32_t TFeedcrateStream::SetRecord(TWireStreamCache* cache, int32_t index, const Record& record) {
  if (!fCurrentStream) return kWireNoStream;
  // The buffer has the full item size and starts as zeros, so bytes that Encode does not set are
  // written as 0.
  std::vector<uint8_t> bytes(static_cast<size_t>(cache->BlockingSize()), 0);
  record.Encode(bytes.data());
  return cache->WriteItem(index, bytes.data());
}

// Returns the whole block, including any zeros that fill it up; the length of the real content has
// to be known from elsewhere.
std::optional<std::string> TFeedcrateStream::GetBlock(TWireStreamCache* cache, int32_t index) {
  if (!fCurrentStream) return std::nullopt;
  const uint8_t* p = cache->ReadItem(index);
  if (!p) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(cache->BlockingSize()));
}

int32_t TFeedcrateStream::SetBlock(TWireStreamCache* cache, int32_t index, std::string_view bytes) {
  if (!fCurrentStream) return kWireNoStream;
  std::vector<uint8_t> block(static_cast<size_t>(cache->BlockingSize()), 0);
  // Shorter input is filled up with zeros and longer input is cut at the block size: for a block
  // of 512 bytes, 5 bytes are followed by 507 zeros, and of 600 bytes the last 88 are dropped.
  std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
  return cache->WriteItem(index, block.data());
}

// Unwraps the record to its bare number; nullopt still tells a failed read from a stored 0.
std::optional<int32_t> TFeedcrateStream::fGetIdEntry(int32_t slot) {
  auto r = GetRecord<TWireIdEntry>(IdCache.get(), slot);
  return r ? std::optional<int32_t>(r->ItemId) : std::nullopt;
}
int32_t TFeedcrateStream::fSetIdEntry(int32_t slot, int32_t id) {
  return SetRecord(IdCache.get(), slot, TWireIdEntry{id});
}
std::optional<TWireIndexEntry> TFeedcrateStream::fGetIndexEntry(int32_t slot) {
  return GetRecord<TWireIndexEntry>(IndexCache.get(), slot);
}
int32_t TFeedcrateStream::fSetIndexEntry(int32_t slot, const TWireIndexEntry& e) {
  return SetRecord(IndexCache.get(), slot, e);
}
std::optional<TWireInfoEntry> TFeedcrateStream::fGetInfoEntry(int32_t slot) {
  return GetRecord<TWireInfoEntry>(InfoCache.get(), slot);
}
int32_t TFeedcrateStream::fSetInfoEntry(int32_t slot, const TWireInfoEntry& e) {
  return SetRecord(InfoCache.get(), slot, e);
}
std::optional<TWireAttachmentEntry> TFeedcrateStream::fGetAttachmentEntry(int32_t slot) {
  return GetRecord<TWireAttachmentEntry>(AttachmentCache.get(), slot);
}
int32_t TFeedcrateStream::fSetAttachmentEntry(int32_t slot, const TWireAttachmentEntry& e) {
  return SetRecord(AttachmentCache.get(), slot, e);
}
std::optional<std::string> TFeedcrateStream::fGetWordEntry(int32_t block) { return GetBlock(WordCache.get(), block); }
int32_t TFeedcrateStream::fSetWordEntry(int32_t block, std::string_view bytes) {
  return SetBlock(WordCache.get(), block, bytes);
}
std::optional<std::string> TFeedcrateStream::fGetDataEntry(int32_t block) { return GetBlock(DataCache.get(), block); }
int32_t TFeedcrateStream::fSetDataEntry(int32_t block, std::string_view bytes) {
  return SetBlock(DataCache.get(), block, bytes);
}

}  // namespace tw
