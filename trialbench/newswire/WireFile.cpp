/*
 * Converts the store's records between structs and their little-endian bytes, and lays out new,
 * empty stores. Each Encode and its Decode use the same offsets, so a change of layout has to be
 * made in both. Decode takes the bytes as they come; comparing a header with the size of its file
 * is left to Valid. CreateWireFile writes a provisional header, then the zeroed areas, and finally
 * the header again with the offsets it found on the way.
 */
#include "trialbench/newswire/WireFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/LittleEndian.h"

namespace tw {

void TWireFileHeader::Encode(uint8_t* p) const {
  // Clearing first gives the gaps between the fields (bytes 28 to 31, 80 to 95 and 128 to 139) a
  // defined value, since no field below covers them.
  std::memset(p, 0, kWireHeaderSize);
  PutLE32(p + 0, FileIdent);
  PutLE32(p + 4, static_cast<uint32_t>(OldestIdNum));
  PutLE32(p + 8, static_cast<uint32_t>(LastUsedIdNum));
  PutLEDouble(p + 12, LastFiledTime);
  PutLEDouble(p + 20, LastPurgedTime);
  PutLE32(p + 32, static_cast<uint32_t>(IdOffset));
  PutLE32(p + 36, static_cast<uint32_t>(EntryOffset));
  PutLE32(p + 40, static_cast<uint32_t>(InfoOffset));
  PutLE32(p + 44, static_cast<uint32_t>(AttachmentOffset));
  PutLEDouble(p + 48, FirstDate);
  PutLEDouble(p + 56, LastDate);
  PutLE32(p + 64, static_cast<uint32_t>(Head));
  PutLE32(p + 68, static_cast<uint32_t>(Tail));
  PutLE32(p + 72, static_cast<uint32_t>(MaxSize));
  PutLE32(p + 76, static_cast<uint32_t>(EntryCount));
  PutLE32(p + 96, static_cast<uint32_t>(WordOffset));
  PutLE32(p + 100, static_cast<uint32_t>(WordMaxSize));
  PutLE32(p + 104, static_cast<uint32_t>(WordHead));
  PutLE32(p + 108, static_cast<uint32_t>(WordTail));
  PutLE32(p + 112, static_cast<uint32_t>(DataOffset));
  PutLE32(p + 116, static_cast<uint32_t>(DataMaxSize));
  PutLE32(p + 120, static_cast<uint32_t>(DataHead));
  PutLE32(p + 124, static_cast<uint32_t>(DataTail));
}

TWireFileHeader TWireFileHeader::Decode(const uint8_t* p) {
  TWireFileHeader h;
  h.FileIdent = GetLE32(p + 0);
  // Counts and offsets are read as signed numbers, so a damaged field can come out negative; Valid
  // therefore checks lower bounds too.
  h.OldestIdNum = GetLEi32(p + 4);
  h.LastUsedIdNum = GetLEi32(p + 8);
  h.LastFiledTime = GetLEDouble(p + 12);
  h.LastPurgedTime = GetLEDouble(p + 20);
  h.IdOffset = GetLEi32(p + 32);
  h.EntryOffset = GetLEi32(p + 36);
  h.InfoOffset = GetLEi32(p + 40);
  h.AttachmentOffset = GetLEi32(p + 44);
  h.FirstDate = GetLEDouble(p + 48);
  h.LastDate = GetLEDouble(p + 56);
  h.Head = GetLEi32(p + 64);
  h.Tail = GetLEi32(p + 68);
  h.MaxSize = GetLEi32(p + 72);
  h.EntryCount = GetLEi32(p + 76);
  h.WordOffset = GetLEi32(p + 96);
  h.WordMaxSize = GetLEi32(p + 100);
  h.WordHead = GetLEi32(p + 104);
  h.WordTail = GetLEi32(p + 108);
  h.DataOffset = GetLEi32(p + 112);
  h.DataMaxSize = GetLEi32(p + 116);
  h.DataHead = GetLEi32(p + 120);
  h.DataTail = GetLEi32(p + 124);
  return h;
}

bool TWireFileHeader::Valid(int64_t fileSize) const {
  if (FileIdent != kWireFileIdent) return false;
  // The ring sizes serve as divisors when positions wrap, so none may be 0.
  if (MaxSize < 1 || WordMaxSize < 1 || DataMaxSize < 1) return false;
  // The area's end is computed in 64 bits: 4194304 blocks of 512 bytes are 2147483648, one more
  // than an int32_t holds.
  auto areaFits = [fileSize](int32_t offset, int32_t count, size_t size) {
    return offset >= static_cast<int32_t>(kWireHeaderSize) &&
           static_cast<int64_t>(offset) + static_cast<int64_t>(count) * static_cast<int64_t>(size) <= fileSize;
  };
  if (!areaFits(IdOffset, MaxSize, kWireIdEntrySize) || !areaFits(EntryOffset, MaxSize, kWireIndexEntrySize) ||
      !areaFits(InfoOffset, MaxSize, kWireInfoEntrySize) ||
      !areaFits(AttachmentOffset, MaxSize, kWireAttachmentEntrySize) ||
      !areaFits(WordOffset, WordMaxSize, kWireWordBlockSize) || !areaFits(DataOffset, DataMaxSize, kWireDataBlockSize))
    return false;
  auto inRing = [](int32_t v, int32_t n) { return v >= 0 && v < n; };
  // EntryCount may equal MaxSize. In a full ring Head equals Tail, just as in an empty one, and
  // only the count tells the two apart.
  return EntryCount >= 0 && EntryCount <= MaxSize && inRing(Head, MaxSize) && inRing(Tail, MaxSize) &&
         inRing(WordHead, WordMaxSize) && inRing(WordTail, WordMaxSize) && inRing(DataHead, DataMaxSize) &&
         inRing(DataTail, DataMaxSize);
}

void TWireIdEntry::Encode(uint8_t* p) const { PutLE32(p, static_cast<uint32_t>(ItemId)); }
TWireIdEntry TWireIdEntry::Decode(const uint8_t* p) { return {GetLEi32(p)}; }

// The date follows the two codes directly at byte 4, where a compiler may insert padding, so the
// struct cannot simply be copied as a block.
void TWireIndexEntry::Encode(uint8_t* p) const {
  PutLE16(p, DeptCode);
  PutLE16(p + 2, PriorityCode);
  PutLEDouble(p + 4, Date);
}

TWireIndexEntry TWireIndexEntry::Decode(const uint8_t* p) { return {GetLE16(p), GetLE16(p + 2), GetLEDouble(p + 4)}; }

// The field takes max + 1 bytes, 64 for a max of 63. Longer text is cut without notice, and max
// must stay within 255 for the length to fit its byte.
void PutWireShortString(uint8_t* p, size_t max, std::string_view text) {
  const size_t n = std::min(text.size(), max);
  std::memset(p, 0, max + 1);
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, text.data(), n);
}

std::string GetWireShortString(const uint8_t* p, size_t max) {
  // The stored length is capped, so a damaged length of 200 in a 63-byte text yields 63 bytes and
  // does not run into the next field.
  const size_t n = std::min<size_t>(p[0], max);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

void TWireInfoEntry::Encode(uint8_t* p) const {
  PutWireShortString(p, 63, KeyWords);
  PutWireShortString(p + 64, 31, Source);
  PutWireShortString(p + 96, 31, Version);
}

TWireInfoEntry TWireInfoEntry::Decode(const uint8_t* p) {
  return {GetWireShortString(p, 63), GetWireShortString(p + 64, 31), GetWireShortString(p + 96, 31)};
}

void TWireAttachmentEntry::Encode(uint8_t* p) const {
  // The array order is the file order; Decode lists the same six fields by offset.
  const int32_t v[6] = {TxtStart, TxtEnd, TxtLength, WrdStart, WrdEnd, WrdLength};
  for (int i = 0; i < 6; ++i) PutLE32(p + 4 * i, static_cast<uint32_t>(v[i]));
}

TWireAttachmentEntry TWireAttachmentEntry::Decode(const uint8_t* p) {
  return {GetLEi32(p), GetLEi32(p + 4), GetLEi32(p + 8), GetLEi32(p + 12), GetLEi32(p + 16), GetLEi32(p + 20)};
}

// An average of 2048 gives 2048 / 512 + 1 = 5 blocks. Zero and negative averages give 1, so the
// block rings are never laid out empty.
int32_t BlocksPerEntry(int32_t averageSize) { return std::max(averageSize, 0) / 512 + 1; }

// The 168 bytes per slot are 4 + 12 + 128 + 24, the 140 are the header, and 768 is one data block
// plus one word block. For 20000 entries of 2048 bytes that makes 80160140. Doubles keep huge
// requests from overflowing before the limit is tested.
double EstimateWireFileSize(int32_t entries, int32_t averageSize) {
  const double n = entries;
  return n * 168.0 + 140.0 + static_cast<double>(BlocksPerEntry(averageSize)) * n * 768.0;
}

int32_t CreateWireFile(TBlockFile* stream, int32_t entries, int32_t averageSize, const TWireCreateProgress& progress,
                       std::string* message) {
  const int32_t n = std::max(entries, kWireMinEntries);
  const double estimate = EstimateWireFileSize(n, averageSize);
  // Offsets and the returned size are int32_t, so the limit has to be tested before any of them is
  // computed.
  if (estimate >= 2147483631.0) return kWireTooLarge;
  const auto total = static_cast<int64_t>(estimate);
  int64_t written = 0;
  // False when the progress handler asked to stop.
  auto report = [&]() {
    bool cancel = false;
    if (progress) progress(written, total, cancel);
    if (cancel && message) *message = "Operation aborted!";
    return !cancel;
  };
  if (!report()) return kWireAborted;
  if (!stream || !stream->IsOpen()) return kWireNoStream;
  // Remembers the step under way, so that the catch block can return the code that fits an
  // exception thrown there.
  int32_t stage = kWireUnexpected;
  try {
    std::vector<uint8_t> zeroes(8192, 0);
    TWireFileHeader header;
    header.FileIdent = kWireFileIdent;
    header.MaxSize = n;
    header.WordMaxSize = header.DataMaxSize = BlocksPerEntry(averageSize) * n;
    uint8_t bytes[kWireHeaderSize];
    header.Encode(bytes);
    const int64_t start = stream->Position();
    stage = kWireWriteFailed;
    // This first header reserves the space. Its area offsets are still 0, which Valid rejects, so
    // a creation that stops part-way does not leave a header that passes.
    if (stream->Write(bytes, kWireHeaderSize) != static_cast<int64_t>(kWireHeaderSize)) return kWireWriteFailed;
    written += kWireHeaderSize;
    struct Area {
      int32_t* offset;
      int64_t bytes;
    } areas[] = {
        {&header.IdOffset, static_cast<int64_t>(n) * static_cast<int64_t>(kWireIdEntrySize)},
        {&header.EntryOffset, static_cast<int64_t>(n) * static_cast<int64_t>(kWireIndexEntrySize)},
        {&header.InfoOffset, static_cast<int64_t>(n) * static_cast<int64_t>(kWireInfoEntrySize)},
        {&header.AttachmentOffset, static_cast<int64_t>(n) * static_cast<int64_t>(kWireAttachmentEntrySize)},
        {&header.WordOffset, static_cast<int64_t>(header.WordMaxSize) * static_cast<int64_t>(kWireWordBlockSize)},
        {&header.DataOffset, static_cast<int64_t>(header.DataMaxSize) * static_cast<int64_t>(kWireDataBlockSize)},
    };
    // Each offset is the stream position where its area begins. With 100 entries of 2048 bytes,
    // from position 0, the areas start at 140, 540, 1740, 14540, 16940 and 144940, and the file
    // ends at 400940.
    for (const Area& a : areas) {
      *a.offset = static_cast<int32_t>(stream->Position());
      for (int64_t left = a.bytes; left > 0;) {
        const int64_t piece = std::min<int64_t>(left, static_cast<int64_t>(zeroes.size()));
        if (stream->Write(zeroes.data(), piece) != piece) return kWireWriteFailed;
        left -= piece;
        written += piece;
        // Cancelling is possible after each piece of up to 8192 bytes. The part already written
        // stays, and discarding it is up to the caller.
        if (!report()) return kWireAborted;
      }
    }
    header.Encode(bytes);
    stage = kWireSeekFailed;
    // The store may begin anywhere in the stream, so the way back is to the remembered position,
    // not to 0.
    if (stream->Seek(start) != start) return kWireSeekFailed;
    stage = kWireWriteFailed;
    if (stream->Write(bytes, kWireHeaderSize) != static_cast<int64_t>(kWireHeaderSize)) return kWireWriteFailed;
    return static_cast<int32_t>(written);
  } catch (...) {
    return stage;
  }
}

}  // namespace tw
