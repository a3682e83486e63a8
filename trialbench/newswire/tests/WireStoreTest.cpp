/*
 * Tests the store from its bytes on disk up to the posting calls. A store is a header, tables with
 * one entry per slot, and two rings of blocks, 256 bytes each for word lists and 512 for bodies.
 * Appends go in at the Head, and the oldest items are removed at the Tail when slots or blocks run
 * out. After most changes the file is read back by a separate reader that reports any
 * inconsistency, so a test fails even when the updater itself returned success. Block counts are
 * chosen so that items end just before, at and after the end of a ring.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "trialbench/testing/WireTestSupport.h"
#include "core/BlockFile.h"
#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/testing/TempDir.h"
#include "trialbench/newswire/FeedcrateStream.h"
#include "trialbench/newswire/WireFile.h"
#include "trialbench/newswire/WirePostApi.h"
#include "trialbench/newswire/WireStreamUpdater.h"
#include "platform/time/FakeClock.h"

using namespace tw;
using namespace tw::testing;

namespace {

// A body of `words` distinct four-letter words (the word list has 4 bytes
// each) filled with digits, which make no words, up to `length` bytes.
std::string MakeBody(int words, size_t length, int first = 0) {
  // The number is written in base 26 with the lowest digit first: 0 is "aaaa", 1 is "baaa", 26 is
  // "abaa". Words stay distinct below 26 to the fourth. The length is a minimum, as each word
  // takes 5 bytes with its blank: 3 words and length 0 give 15 bytes.
  std::string body;
  for (int w = first; w < first + words; ++w) {
    int n = w;
    for (int k = 0; k < 4; ++k, n /= 26) body += static_cast<char>('a' + n % 26);
    body += ' ';
  }
  while (body.size() < length) body += static_cast<char>('0' + body.size() % 10);
  return body;
}

// One updater on one store file.
struct Store {
  // Members are destroyed in reverse order: the updater goes before the block file it works on,
  // and the folder goes last.
  TempDir tmp{"wire"};
  std::string path = tmp.File("store.gxq");
  TBlockFile file;
  TWireStreamUpdater updater;
  Store(int32_t entries, int32_t averageSize) {
    MakeStoreFile(path, entries, averageSize);
    EXPECT_TRUE(file.Open(path, TBlockFile::Mode::ReadWrite));
    EXPECT_EQ(updater.Open(&file), kWireOk);
  }
  int32_t Append(const std::string& body, TWireTransferObject* out = nullptr) {
    TWireTransferObject item;
    item.SetBody(body);
    const int32_t r = updater.Append(&item);
    // Copied after the append, so the caller sees the id that was given to the item.
    if (out) *out = item;
    return r;
  }
  std::vector<TStoredItem> Items(TWireFileHeader* h = nullptr) {
    // Reads by path and not through the updater, so what is checked is the file and not a cached
    // header.
    std::string problem;
    auto items = ReadStore(path, &problem, h);
    EXPECT_EQ(problem, "");
    return items;
  }
};

}  // namespace

TEST(WireFileTest, CreatedHeaderBytesAndSizes) {
  TempDir tmp("wire");
  const std::string path = tmp.File("s.gxq");
  TBlockFile f;
  ASSERT_TRUE(f.Open(path, TBlockFile::Mode::Create));
  // 140 header bytes, 168 table bytes for each of 100 slots (4 + 12 + 128 + 24), and one block of
  // 256 and one of 512 per slot: 140 + 16800 + 76800 = 93740.
  EXPECT_EQ(CreateWireFile(&f, 100, 0), 93740);
  EXPECT_EQ(FileSizeOf(path), 93740);
  const std::string bytes = ReadFile(path);
  std::string golden(140, '\0');
  auto put = [&golden](size_t at, uint32_t v) { PutLE32(reinterpret_cast<uint8_t*>(&golden[at]), v); };
  put(0, 0xAA55401B);
  put(32, 140);     // id area
  put(36, 540);     // index area: 140 + 100 x 4
  put(40, 1740);    // info area: + 100 x 12
  put(44, 14540);   // attachment area: + 100 x 128
  put(72, 100);     // slots
  put(96, 16940);   // word area: + 100 x 24
  put(100, 100);    // word blocks
  put(112, 42540);  // data area: + 100 x 256
  put(116, 100);    // data blocks
  EXPECT_EQ(bytes.substr(0, 140), golden);
  EXPECT_EQ(bytes.find_first_not_of('\0', 140), std::string::npos) << "every area starts out zeroed";

  // Four blocks of 512 hold the 2048 bytes, and the fifth is the unused block that follows a body.
  EXPECT_EQ(BlocksPerEntry(2048), 5);
  EXPECT_EQ(EstimateWireFileSize(20000, 2048), 80160140.0);
  TBlockFile big;
  ASSERT_TRUE(big.Open(tmp.File("big.gxq"), TBlockFile::Mode::Create));
  EXPECT_EQ(CreateWireFile(&big, 20000, 2048), 80160140);
  EXPECT_EQ(FileSizeOf(tmp.File("big.gxq")), 80160140);
  TFeedcrateStream s;
  ASSERT_EQ(s.Open(&big, 60), kWireOk);
  // 20000 slots at 5 blocks each.
  EXPECT_EQ(s.Header().WordMaxSize, 100000);
  EXPECT_EQ(s.Header().DataMaxSize, 100000);
  EXPECT_EQ(s.Size(), 20000);
  // The stream is closed before its block file, and the 80 MB file is deleted at once.
  s.Close();
  big.Close();
  DeleteFileAt(tmp.File("big.gxq"));

  TBlockFile small;
  ASSERT_TRUE(small.Open(tmp.File("50.gxq"), TBlockFile::Mode::Create));
  EXPECT_EQ(CreateWireFile(&small, 50, 100), EstimateWireFileSize(100, 100));
  ASSERT_EQ(s.Open(&small, 1), kWireOk);
  EXPECT_EQ(s.Size(), 100) << "fewer than 100 entries are raised to 100";
  EXPECT_EQ(s.Count(), 0);
  const TWireFileHeader& h = s.Header();
  EXPECT_EQ(h.LastUsedIdNum, 0);
  // The OR is zero just when all six indexes are zero.
  EXPECT_EQ(h.Head | h.Tail | h.WordHead | h.WordTail | h.DataHead | h.DataTail, 0);
  EXPECT_EQ(s.GetFileLockPosition(), h.WordOffset);
  EXPECT_EQ(s.GetFileLockSize(), 32);
}

TEST(WireFileTest, CreationErrorsAndProgress) {
  TempDir tmp("wire");
  TBlockFile f;
  ASSERT_TRUE(f.Open(tmp.File("s.gxq"), TBlockFile::Mode::Create));
  // This store would need 140 + 2000000 x (168 + 5 x 768), about 8 GB.
  EXPECT_EQ(CreateWireFile(&f, 2000000, 2048), kWireTooLarge);
  EXPECT_EQ(FileSizeOf(tmp.File("s.gxq")), 0) << "nothing is written";
  EXPECT_EQ(CreateWireFile(nullptr, 100, 0), kWireNoStream);

  std::vector<int64_t> seen;
  int64_t total = 0;
  auto record = [&](int64_t written, int64_t t, bool&) {
    seen.push_back(written);
    total = t;
  };
  EXPECT_EQ(CreateWireFile(&f, 100, 2048), 100 * 168 + 140 + 5 * 100 * 768);
  // The same open file is used for each creation, so its position is put back to the start first.
  ASSERT_TRUE(f.Seek(0) == 0);
  EXPECT_GT(CreateWireFile(&f, 100, 2048, record), 0);
  ASSERT_GT(seen.size(), 10u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), total);
  // Progress must rise with every report and by no more than 8192 bytes, so a caller can cancel
  // within one such step. This store has 400940 bytes, which takes at least 49 steps.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_LE(seen[i] - seen[i - 1], 8192);
  }

  int events = 0;
  std::string message;
  ASSERT_TRUE(f.Seek(0) == 0);
  // The third report sets cancel. The count is still 3 afterwards, which shows that no report
  // follows a cancel.
  EXPECT_EQ(CreateWireFile(
                &f, 100, 2048, [&](int64_t, int64_t, bool& cancel) { cancel = ++events == 3; }, &message),
            kWireAborted);
  EXPECT_EQ(events, 3);
  EXPECT_EQ(message, "Operation aborted!");
}

TEST(WireFileTest, OpenChecksTheHeaderAgainstTheFile) {
  TempDir tmp("wire");
  const std::string good = tmp.File("good.gxq");
  MakeStoreFile(good, 100, 0);
  const std::string bytes = ReadFile(good);
  // Works on a copy, so each row differs from the good store in one header field. The limits are
  // tight: the data area starts at 42540 and takes 51200 bytes, which is exactly the file's 93740,
  // so a start of 42541 is one byte too far. A Head of 100 is just past the last slot, 99.
  auto patched = [&bytes](size_t at, uint32_t v) {
    std::string b = bytes;
    PutLE32(reinterpret_cast<uint8_t*>(&b[at]), v);
    return b;
  };
  const struct {
    const char* what;
    std::string bytes;
    int32_t code;
  } rows[] = {
      {"a store", bytes, kWireOk},
      {"no identifier", patched(0, 0x1B4055AA), kWireNotAStore},
      {"an empty file", "", kWireNotAStore},
      {"a header only", bytes.substr(0, 140), kWireNotAStore},
      {"a store cut short", bytes.substr(0, bytes.size() - 1), kWireNotAStore},
      {"the data area beyond the end", patched(112, 42541), kWireNotAStore},
      {"an area over the header", patched(32, 100), kWireNotAStore},
      {"a negative offset", patched(40, 0xFFFFFF00), kWireNotAStore},
      {"more items than slots", patched(76, 101), kWireNotAStore},
      {"a slot Head outside", patched(64, 100), kWireNotAStore},
      {"a data Tail outside", patched(124, 100), kWireNotAStore},
      {"no word blocks", patched(100, 0), kWireNotAStore},
  };
  for (const auto& r : rows) {
    const std::string path = tmp.File("t.gxq");
    WriteFile(path, r.bytes);
    TBlockFile f;
    ASSERT_TRUE(f.Open(path, TBlockFile::Mode::ReadWrite));
    TFeedcrateStream s;
    EXPECT_EQ(s.Open(&f, 10), r.code) << r.what;
    // The code stays readable after Open, and a refused store leaves the stream invalid.
    EXPECT_EQ(s.LastError(), r.code) << r.what;
    EXPECT_EQ(s.ValidStream(), r.code == kWireOk) << r.what;
  }
  TFeedcrateStream s;
  EXPECT_EQ(s.Open(nullptr, 1), kWireNoStream);
  // With no store open, calls return a code, an empty entry or 0 instead of touching a file.
  EXPECT_EQ(s.Refresh(), kWireNoStream);
  EXPECT_EQ(s.WriteHeader(), kWireNoStream);
  EXPECT_EQ(s.WriteData(0, "x"), kWireNoStream);
  EXPECT_FALSE(s.fGetIdEntry(0));
  EXPECT_EQ(s.GetFileLockPosition(), 0);

  // A file replaced by another layout is not taken for the one opened.
  TBlockFile f;
  ASSERT_TRUE(f.Open(good, TBlockFile::Mode::ReadWrite));
  ASSERT_EQ(s.Open(&f, 1), kWireOk);
  MakeStoreFile(good, 200, 0);
  EXPECT_EQ(s.Refresh(), kWireHeaderUnreadable);
  // The failed Refresh leaves the stream with the header it had, so its sizes still match the
  // layout it was opened with.
  EXPECT_EQ(s.Size(), 100);
}

TEST(WireUpdaterTest, AppendWritesTheSlotTheRingsAndTheHeader) {
  FakeClock clock;
  ScopedClock useClock(&clock);
  ScopedTimeZone tz("UTC0");
  Store st(100, 0);
  TWireTransferObject item;
  item.SetDeptCode(7);
  item.SetPriorityCode(9);
  // Day 1 differs from the clock's date on purpose: the check below shows that the store does not
  // take the item's own date.
  item.SetDate(1.0);  // the store dates items by its own clock
  item.SetKeyWords("Key words");
  item.SetSource("desk");
  item.SetVersion("v1");
  item.SetBody(MakeBody(3, 100));
  ASSERT_EQ(st.updater.Append(&item), kWireOk);
  EXPECT_EQ(item.ItemId(), 1);
  // One minute, or 1/1440 of a day, which separates the first and last dates in the header.
  clock.Advance(60000);
  TWireTransferObject second;
  ASSERT_EQ(st.Append("second", &second), kWireOk);
  EXPECT_EQ(second.ItemId(), 2);

  TWireFileHeader h;
  const auto items = st.Items(&h);
  ASSERT_EQ(items.size(), 2u);
  const DayTime now = 46023.0;  // 2026-01-01 00:00 UTC, the fake clock's start
  EXPECT_EQ(items[0].Index.DeptCode, 7);
  EXPECT_EQ(items[0].Index.PriorityCode, 9);
  EXPECT_NEAR(items[0].Index.Date, now, 1e-9);
  EXPECT_EQ(items[0].Info.KeyWords, "Key words");
  EXPECT_EQ(items[0].Info.Source, "desk");
  EXPECT_EQ(items[0].Info.Version, "v1");
  EXPECT_EQ(items[0].Body, item.Body());
  // The words aaaa, baaa and caaa become keys of four bytes in byte order; the digits that fill
  // the body add none.
  EXPECT_EQ(items[0].WordList, "AAAABAAACAAA");
  // A 100-byte body at block 0 ends at 1; the next one starts at 2.
  EXPECT_EQ(items[0].Attachment.TxtStart, 0);
  EXPECT_EQ(items[0].Attachment.TxtEnd, 1);
  EXPECT_EQ(items[1].Attachment.TxtStart, 2);
  EXPECT_EQ(items[1].Body, "second");

  // The header is also checked at its byte offsets, which a reader and a writer that share the
  // same mistake could not satisfy.
  const std::string bytes = ReadFile(st.path);
  auto at = [&bytes](size_t o) { return GetLEi32(reinterpret_cast<const uint8_t*>(&bytes[o])); };
  auto dateAt = [&bytes](size_t o) { return GetLEDouble(reinterpret_cast<const uint8_t*>(&bytes[o])); };
  EXPECT_EQ(at(4), 1);                              // OldestIdNum
  EXPECT_EQ(at(8), 2);                              // LastUsedIdNum
  EXPECT_NEAR(dateAt(12), now + 1.0 / 1440, 1e-9);  // LastFiledTime
  EXPECT_NEAR(dateAt(48), now, 1e-9);               // FirstDate
  EXPECT_NEAR(dateAt(56), now + 1.0 / 1440, 1e-9);  // LastDate
  EXPECT_EQ(at(64), 2);                             // Head
  EXPECT_EQ(at(68), 0);                             // Tail
  EXPECT_EQ(at(76), 2);                             // EntryCount
  EXPECT_EQ(at(104), 4);  // word Head: two lists of one block each, each with its unused block
  EXPECT_EQ(at(120), 4);  // data Head
  EXPECT_EQ(at(124), 0);  // data Tail
  // Ids take 4 bytes per slot, so this is slot 1.
  EXPECT_EQ(at(h.IdOffset + 4), 2);
}

TEST(WireUpdaterTest, AFullSlotTableLosesExactlyTheOldestItem) {
  Store st(100, 512);  // 200 blocks per ring: "x" takes two, so the slots run out first
  // An "x" takes one block and one unused block in each ring, so 100 items use all 200 blocks and
  // all 100 slots. The check reports the slots.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(st.Append("x"), kWireOk);
  TWireTransferObject probe;
  probe.SetBody("x");
  EXPECT_EQ(st.updater.CheckForSpace(&probe), kWireNoFreeSlot);
  ASSERT_EQ(st.Append("y"), kWireOk);
  TWireFileHeader h;
  const auto items = st.Items(&h);
  EXPECT_EQ(h.EntryCount, 100);
  // Item 1 made room and no other did.
  EXPECT_EQ(h.OldestIdNum, 2);
  EXPECT_EQ(items.back().Body, "y");
  // The hundredth item brought Head back to 0 and the new one used slot 0. Head and Tail are equal
  // in a full table as well as in an empty one, so the entry count has to tell the two apart.
  EXPECT_EQ(h.Head, 1);
  EXPECT_EQ(h.Tail, 1);
  EXPECT_EQ(st.updater.CheckForSpace(nullptr), kWireNoItem);
  TWireStreamUpdater closed;
  EXPECT_EQ(closed.CheckForSpace(&probe), kWireNoStream);
  EXPECT_EQ(closed.Append(&probe), kWireNoStream);
  EXPECT_EQ(st.updater.Append(nullptr), kWireNoItem);
}

TEST(WireUpdaterTest, AnItemThatCanNeverFitIsRefusedAndTheFileIsUnchanged) {
  // 100 blocks per ring: a body may take 99 blocks (its unused block makes 100).
  const struct {
    std::string body;
    int32_t code;
  } rows[] = {
      {std::string(100 * 512, '7'), kWireBodyTooLarge},
      {std::string(99 * 512 + 1, '7'), kWireBodyTooLarge},
      {MakeBody(6337, 0), kWireWordListTooLarge},  // 99 blocks and 4 bytes of keys
      {std::string(99 * 512, '7'), kWireOk},
      {MakeBody(6336, 0), kWireOk},
  };
  for (const auto& r : rows) {
    Store st(100, 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(st.Append(MakeBody(2, 700, i)), kWireOk);
    // The five items are there to be lost: an append that removed old ones before finding that the
    // new one cannot fit would change these bytes.
    const std::string before = ReadFile(st.path);
    EXPECT_EQ(st.Append(r.body), r.code) << r.body.size();
    const auto items = st.Items();
    if (r.code == kWireOk) {
      // An accepted body needs all 100 blocks of one ring, so the five earlier items have to go.
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].Body, r.body);
    } else {
      EXPECT_EQ(ReadFile(st.path), before) << r.body.size();
    }
  }
}

TEST(WireUpdaterTest, ABodyEndingAtTheEndOfTheRingWrapsTheNextStart) {
  // Both lengths fill 48 blocks, 52 to 99, but store different end indexes. The unused block is
  // then block 0, which is why the next start is 1 in both cases.
  const struct {
    int32_t length, end;
  } rows[] = {
      {47 * 512 + 100, 100},  // ends inside the last block: the end index is the block count
      {48 * 512, 0},          // ends exactly at the area's end
  };
  for (const auto& r : rows) {
    Store st(100, 0);
    ASSERT_EQ(st.Append(std::string(100, '1')), kWireOk);       // blocks 0, (1)
    ASSERT_EQ(st.Append(std::string(49 * 512, '2')), kWireOk);  // blocks 2..50, (51)
    // 49 blocks are needed and 48 are free at the end, so the first item is removed to free blocks
    // 0 and 1.
    ASSERT_EQ(st.Append(std::string(r.length, '3')), kWireOk);  // blocks 52..99: the first item goes
    TWireFileHeader h;
    auto items = st.Items(&h);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].Attachment.TxtStart, 52);
    EXPECT_EQ(items[1].Attachment.TxtEnd, r.end);
    EXPECT_EQ(h.DataHead, 1);
    // Goes on around the ring with lengths from 300 to 6023 bytes, so that the odd end index is
    // also met when its item is removed.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(st.Append(MakeBody(i % 7, 300 + 97 * i)), kWireOk) << i;
    st.Items();
  }
}

TEST(WireUpdaterTest, SoakOverEveryWrapBoundary) {
  Store st(100, 0);  // 100 slots, 100 data blocks, 100 word blocks
  // A fixed seed makes each run the same, so a failure can be repeated by its append number.
  std::mt19937 rng(29);
  // The lengths lie around multiples of 512 and the word counts around multiples of 64, as 64 keys
  // of 4 bytes fill one word block. Two draws in three come from these tables and the rest are
  // random.
  const size_t lengths[] = {0, 1, 511, 512, 513, 1023, 1024, 1025, 2047, 2048, 2049, 5120};
  const int wordCounts[] = {0, 1, 63, 64, 65, 128, 191, 192};
  std::map<int32_t, std::string> bodies;
  int wrapped[2] = {0, 0}, exactEnd[2] = {0, 0}, insideLast[2] = {0, 0};
  for (int n = 0; n < 3000; ++n) {
    const size_t length = (rng() % 3) ? lengths[rng() % std::size(lengths)] : rng() % 9000;
    const int words = (rng() % 3) ? wordCounts[rng() % std::size(wordCounts)] : static_cast<int>(rng() % 400);
    TWireTransferObject item;
    ASSERT_EQ(st.Append(MakeBody(words, length, static_cast<int>(rng() % 1000)), &item), kWireOk) << n;
    // Kept by id for the whole run, so that each item still in the store can be compared after
    // every later append.
    bodies[item.ItemId()] = item.Body();

    std::string problem;
    TWireFileHeader h;
    const auto items = ReadStore(st.path, &problem, &h);
    ASSERT_EQ(problem, "") << "after append " << n;
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().Id, item.ItemId());
    for (const TStoredItem& it : items) {
      ASSERT_EQ(it.Body, bodies[it.Id]) << "id " << it.Id << " after append " << n;
      // The expected list is worked out again from the stored body, which ties the two rings
      // together item by item.
      TWireTransferObject check;
      check.SetBody(it.Body);
      ASSERT_EQ(it.WordList, check.WordList()) << "id " << it.Id << " after append " << n;
    }
    const TWireAttachmentEntry& a = items.back().Attachment;
    const int32_t ends[2] = {a.TxtEnd, a.WrdEnd}, starts[2] = {a.TxtStart, a.WrdStart};
    const int32_t lens[2] = {a.TxtLength, a.WrdLength};
    for (int ring = 0; ring < 2; ++ring) {
      const int32_t blocks = ring == 0 ? h.DataMaxSize : h.WordMaxSize;
      // An end at or before its start means that the data went round the ring, 0 that it stopped
      // exactly at the area's end, and the block count that it stopped inside the last block.
      // Empty data is left out of the first two counts, since its indexes say nothing about a
      // wrap.
      if (lens[ring] > 0 && ends[ring] > 0 && ends[ring] <= starts[ring]) ++wrapped[ring];
      if (lens[ring] > 0 && ends[ring] == 0) ++exactEnd[ring];
      if (ends[ring] == blocks) ++insideLast[ring];
    }
  }
  for (int ring = 0; ring < 2; ++ring) {
    // Guards the test itself: if a change of seed or sizes no longer reaches one of the cases,
    // this fails instead of passing unnoticed.
    EXPECT_GT(wrapped[ring], 0) << ring;
    EXPECT_GT(exactEnd[ring], 0) << ring;
    EXPECT_GT(insideLast[ring], 0) << ring;
  }
  // In an undamaged store no removal may meet an inconsistent ring.
  EXPECT_EQ(st.updater.TempCount(), 0);
}

TEST(WireUpdaterTest, PurgeRemovesOldItemsDownToTheEntriesLeft) {
  FakeClock clock;
  ScopedClock useClock(&clock);
  ScopedTimeZone tz("UTC0");
  Store st(100, 0);
  // One item a day, dated day 0 to day 9; the clock stands at day 10 when the purges start.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(st.Append("day " + std::to_string(i)), kWireOk);
    clock.Advance(86400000);
  }
  const DayTime day0 = 46023.0;
  // Days 0 to 3 go. The item dated exactly day 4 stays, because the date has to lie before the
  // limit.
  EXPECT_EQ(st.updater.PurgeItems(day0 + 4, 0), kWireOk);
  TWireFileHeader h;
  auto items = st.Items(&h);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Body, "day 4");
  EXPECT_NEAR(h.LastPurgedTime, day0 + 10, 1e-9);
  // All six items are old enough, but fewer than 8 are stored, so nothing is removed.
  EXPECT_EQ(st.updater.PurgeItems(day0 + 100, 8), kWireOk);
  EXPECT_EQ(st.Items().size(), 6u);
  EXPECT_EQ(st.updater.PurgeItems(day0 + 100, 2), kWireOk);
  EXPECT_EQ(st.Items().size(), 2u);
  EXPECT_EQ(st.updater.PurgeItems(day0 + 100, 0), kWireOk);
  items = st.Items(&h);
  EXPECT_TRUE(items.empty());
  // An empty store has no oldest id, but the last used id is kept, so the next item gets 11 and no
  // id is given twice.
  EXPECT_EQ(h.OldestIdNum, 0);
  EXPECT_EQ(h.LastUsedIdNum, 10);
  ASSERT_EQ(st.Append("after"), kWireOk);
  items = st.Items(&h);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Id, 11);
  TWireStreamUpdater closed;
  EXPECT_EQ(closed.PurgeItems(day0, 0), kWireNoStream);
}

TEST(WireUpdaterTest, ADamagedEndIndexKeepsTheRingsInside) {
  Store st(100, 0);
  // Each body takes 10 blocks and one unused block, so the four use 44 of the 100.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(st.Append(std::string(10 * 512, 'a' + i)), kWireOk);
  {
    // The damage is written through a second open of the file while the updater keeps its own.
    TBlockFile f;
    ASSERT_TRUE(f.Open(st.path, TBlockFile::Mode::ReadWrite));
    TFeedcrateStream s;
    ASSERT_EQ(s.Open(&f, 1), kWireOk);
    auto att = s.fGetAttachmentEntry(0);
    ASSERT_TRUE(att);
    // Far outside a ring of 100 blocks, so taking it over as the new Tail would put the ring out
    // of range.
    att->TxtEnd = 5000;
    ASSERT_EQ(s.fSetAttachmentEntry(0, *att), kWireOk);
  }
  // 20 more bodies need 220 blocks, which goes round the ring twice and forces the damaged item
  // out. Every append must still succeed.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(st.Append(std::string(10 * 512, 'e' + i)), kWireOk) << i;
  EXPECT_GE(st.updater.TempCount(), 1);
  // The reader finds the rings consistent again once the damaged item is gone.
  st.Items();
}

TEST(WirePostTest, PostItemToFile) {
  TempDir tmp("wire");
  TWireTransferObject item;
  item.SetBody("hello");
  // Posting does not create a store. The item is still undated after the failure, although true
  // asks for the details to be filled in.
  EXPECT_FALSE(PostItemToFile(tmp.File("missing.gxq"), &item, true));
  EXPECT_FALSE(FileExists(tmp.File("missing.gxq")));
  EXPECT_EQ(item.Date(), 0) << "nothing changes";
  EXPECT_FALSE(AppendItemToFile("", &item));

  const std::string path = tmp.File("s.gxq");
  MakeStoreFile(path, 100, 0);
  EXPECT_FALSE(AppendItemToFile(path, nullptr));
  // With true, the post fills in the date and replaces the zero codes by 63, in the caller's item
  // as well as in the store.
  EXPECT_TRUE(PostItemToFile(path, &item, true));
  EXPECT_GT(item.Date(), 40000.0);
  EXPECT_EQ(item.DeptCode(), 63);
  EXPECT_EQ(item.PriorityCode(), 63);
  item.SetDeptCode(2);
  // With false, the code 2 is stored as the caller set it.
  EXPECT_TRUE(PostItemToFile(path, &item, false));
  std::string problem;
  const auto items = ReadStore(path, &problem);
  EXPECT_EQ(problem, "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Index.DeptCode, 63);
  EXPECT_EQ(items[0].Index.PriorityCode, 63);
  EXPECT_EQ(items[1].Index.DeptCode, 2);

  // Long enough to hold a header but without the store identifier, so the post has to refuse it
  // and leave every byte alone.
  WriteFile(tmp.File("text.gxq"), std::string(100000, 'x'));
  EXPECT_FALSE(PostItemToFile(tmp.File("text.gxq"), &item, true));
  EXPECT_EQ(ReadFile(tmp.File("text.gxq")), std::string(100000, 'x'));
}
