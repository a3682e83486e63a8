/*
 * Builds news-wire stores for tests and reads them back while checking that header, slots and
 * rings agree. ReadStore walks the slots from Tail and carries two expected ring positions, dataAt
 * and wordAt, from one item to the next; EndIndex works out where an item's bytes must end and
 * ReadRing joins its blocks. A mismatch is added to one text and the walk goes on, but an entry
 * that cannot be read or lies outside the rings ends it.
 */
#include "trialbench/testing/WireTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/BlockFile.h"

namespace tw::testing {

void MakeStoreFile(const std::string& path, int32_t entries, int32_t averageSize) {
  TBlockFile f;
  // The ASSERT macros return from this function only, so the calling test runs on after a failure
  // unless it checks for one itself.
  ASSERT_TRUE(f.Open(path, TBlockFile::Mode::Create));
  ASSERT_GT(CreateWireFile(&f, entries, averageSize), 0);
}

namespace {

// Where bytes written from block start end, by the store's rule.
int32_t EndIndex(int32_t start, int64_t length, int32_t blocks, int32_t blockSize) {
  // With 8 blocks of 100 bytes, start 7 and length 250 give 950, past the area of 800, so the end
  // wraps to byte 150 and rounds up to block 2. Bytes that stop exactly at the area's end give 0,
  // and a length of 0 gives start itself.
  const int64_t area = static_cast<int64_t>(blocks) * blockSize;
  int64_t end = static_cast<int64_t>(start) * blockSize + length;
  if (end == area) return 0;
  if (end > area) end -= area;
  return static_cast<int32_t>((end + blockSize - 1) / blockSize);
}

std::string ReadRing(TFeedcrateStream& s, bool data, int32_t start, int32_t length, int32_t blocks, int32_t blockSize) {
  std::string out;
  for (int32_t b = start; static_cast<int32_t>(out.size()) < length; b = (b + 1) % blocks) {
    auto block = data ? s.fGetDataEntry(b) : s.fGetWordEntry(b);
    if (!block) return "<unreadable block>";
    // The last block is cut to what is still missing: 250 bytes in blocks of 100 are taken as 100,
    // 100 and 50.
    out +=
        block->substr(0, static_cast<size_t>(std::min<int32_t>(blockSize, length - static_cast<int32_t>(out.size()))));
  }
  return out;
}

}  // namespace

std::vector<TStoredItem> ReadStore(const std::string& path, std::string* problem, TWireFileHeader* header) {
  std::ostringstream why;
  std::vector<TStoredItem> items;
  TBlockFile f;
  TFeedcrateStream s;
  if (!f.Open(path, TBlockFile::Mode::ReadOnly) || s.Open(&f, 60) != kWireOk) {
    *problem = "the store does not open";
    return items;
  }
  const TWireFileHeader h = s.Header();
  if (header) *header = h;
  const int32_t count = h.EntryCount;
  // Adding MaxSize keeps the difference from going negative: Head 2, Tail 6 and MaxSize 8 give 4.
  // A full ring has Head equal to Tail, just like an empty one, which is why the count is compared
  // modulo MaxSize.
  const int32_t distance = (h.Head - h.Tail + h.MaxSize) % h.MaxSize;
  if (distance != count % h.MaxSize)
    why << "EntryCount " << count << " but Head " << h.Head << " Tail " << h.Tail << "; ";
  if (count == 0 && (h.Head || h.Tail || h.DataHead || h.DataTail || h.WordHead || h.WordTail))
    why << "an empty store with rings not at 0; ";
  int32_t dataAt = h.DataTail, wordAt = h.WordTail;
  int64_t dataUsed = 0, wordUsed = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t slot = (h.Tail + i) % h.MaxSize;
    TStoredItem it;
    auto id = s.fGetIdEntry(slot);
    auto index = s.fGetIndexEntry(slot);
    auto info = s.fGetInfoEntry(slot);
    auto att = s.fGetAttachmentEntry(slot);
    if (!id || !index || !info || !att) {
      why << "slot " << slot << " unreadable; ";
      break;
    }
    it.Id = *id;
    it.Index = *index;
    it.Info = *info;
    it.Attachment = *att;
    const TWireAttachmentEntry& a = *att;
    if (it.Id != h.OldestIdNum + i) why << "slot " << slot << " holds id " << it.Id << "; ";
    if (a.TxtStart != dataAt) why << "id " << it.Id << " body starts at " << a.TxtStart << ", not " << dataAt << "; ";
    if (a.WrdStart != wordAt) why << "id " << it.Id << " words start at " << a.WrdStart << ", not " << wordAt << "; ";
    // This has to come before EndIndex and ReadRing, which take a start inside the ring and a
    // length that is not negative for granted.
    if (a.TxtStart < 0 || a.TxtStart >= h.DataMaxSize || a.WrdStart < 0 || a.WrdStart >= h.WordMaxSize ||
        a.TxtLength < 0 || a.WrdLength < 0) {
      why << "id " << it.Id << " has an attachment outside the rings; ";
      break;
    }
    const int32_t txtEnd = EndIndex(a.TxtStart, a.TxtLength, h.DataMaxSize, kWireDataBlockSize);
    const int32_t wrdEnd = EndIndex(a.WrdStart, a.WrdLength, h.WordMaxSize, kWireWordBlockSize);
    if (a.TxtEnd != txtEnd) why << "id " << it.Id << " TxtEnd " << a.TxtEnd << ", not " << txtEnd << "; ";
    if (a.WrdEnd != wrdEnd) why << "id " << it.Id << " WrdEnd " << a.WrdEnd << ", not " << wrdEnd << "; ";
    // The block at the end index stays unused, so the next item starts one further on. The + 1 in
    // the sums below counts that same block.
    dataAt = (txtEnd + 1) % h.DataMaxSize;
    wordAt = (wrdEnd + 1) % h.WordMaxSize;
    dataUsed += (a.TxtLength + kWireDataBlockSize - 1) / kWireDataBlockSize + 1;
    wordUsed += (a.WrdLength + kWireWordBlockSize - 1) / kWireWordBlockSize + 1;
    it.Body = ReadRing(s, true, a.TxtStart, a.TxtLength, h.DataMaxSize, kWireDataBlockSize);
    it.WordList = ReadRing(s, false, a.WrdStart, a.WrdLength, h.WordMaxSize, kWireWordBlockSize);
    items.push_back(std::move(it));
  }
  if (count > 0) {
    if (dataAt != h.DataHead) why << "data Head " << h.DataHead << ", not " << dataAt << "; ";
    if (wordAt != h.WordHead) why << "word Head " << h.WordHead << ", not " << wordAt << "; ";
    if (dataUsed > h.DataMaxSize) why << "the bodies take " << dataUsed << " blocks; ";
    if (wordUsed > h.WordMaxSize) why << "the word lists take " << wordUsed << " blocks; ";
    // Ids run without gaps: with oldest id 40 and 3 items the last one is 42.
    if (h.LastUsedIdNum != h.OldestIdNum + count - 1) why << "LastUsedIdNum " << h.LastUsedIdNum << "; ";
    if (!items.empty() && h.FirstDate != items.front().Index.Date) why << "FirstDate is not the oldest item's; ";
    if (!items.empty() && h.LastDate != items.back().Index.Date) why << "LastDate is not the newest item's; ";
  }
  *problem = why.str();
  return items;
}

}  // namespace tw::testing
