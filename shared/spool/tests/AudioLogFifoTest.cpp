#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "core/testing/TempDir.h"
#include "core/Files.h"
#include "core/LittleEndian.h"
#include "shared/spool/AudioLogFifo.h"
#include "shared/spool/tests/SpoolFixture.h"

namespace tw {
namespace {

using namespace tw::spooltest;
using tw::testing::TempDir;

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EAudioLogFifoError& e) {
    return e.what();
  }
  return "";
}

TAudioLogFifoHeader FileHeader(const std::string& path) {
  TAudioLogFifoReader r(path, nullptr, frm_STEREO);
  TAudioLogFifoHeader h;
  r.ReadHeader(h);
  return h;
}

using testing::PatchLE16;
using testing::PatchLE32;
void PatchBytes(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
  testing::PatchFile(path, offset, bytes, n);
}
void Patch32(const std::string& path, uint64_t offset, uint32_t v) { PatchLE32(path, offset, v); }
void Patch16(const std::string& path, uint64_t offset, uint16_t v) { PatchLE16(path, offset, v); }

// ------------------------------------------------------------ creation

struct CreateCase {
  const char* name;
  uint32_t rate;
  uint16_t channels, bytes, minutes;
  bool prealloc;
  bool refused;
  uint32_t entries, total, audio;
  uint64_t fileSize;
};

TEST(SpoolCreateTest, SizesAndRefusals) {
  const CreateCase cases[] = {
      {"300 min at 48000", 48000, 2, 4, 300, false, false, 1080000, 3220, 3200, 4096},
      {"300 min at 44100", 44100, 2, 4, 300, false, false, 1080000, 2960, 2940, 4096},
      {"small preallocated", 60, 2, 4, 2, true, false, 7200, 24, 4, 4096 + 7200 * 24},
      {"just above the drop", 61, 2, 4, 1, true, false, 3660, 24, 4, 4096 + 3660 * 24},
      {"ring of 3600 slots", 60, 2, 4, 1, true, true, 0, 0, 0, 0},
      {"4 GiB and more", 48000, 2, 4, 400, false, true, 0, 0, 0, 0},
      {"rate below one frame per block", 59, 2, 4, 100, false, true, 0, 0, 0, 0},
      {"block beyond 16 bits", 48000, 2, 82, 1, false, true, 0, 0, 0, 0},
      {"no channels", 48000, 0, 4, 300, false, true, 0, 0, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("c.qal");
    testing::WriteFile(path, "old");
    std::string msg = MessageOf([&] {
      TAudioLogFifoWritter::CreateLogFile(path, c.prealloc, 7, c.rate, c.channels, c.bytes, c.minutes);
    });
    if (c.refused) {
      EXPECT_EQ(msg, "Unable to create a new spool file, the requested spool file size is not supported!");
      EXPECT_EQ(testing::ReadFile(path), "old");  // nothing on disk touched
      continue;
    }
    ASSERT_EQ(msg, "");
    EXPECT_EQ(FileSizeOf(path), static_cast<int64_t>(c.fileSize));
    TAudioLogFifoHeader h = FileHeader(path);
    EXPECT_EQ(h.MaxAllowedEntries, c.entries);
    EXPECT_EQ(h.TotalDataBlockSize, c.total);
    EXPECT_EQ(h.MaxDataBlockAudioByteSize, c.audio);
    EXPECT_EQ(h.FifoBlocksAllocated, c.prealloc ? c.entries : 0u);
    EXPECT_EQ(h.CurrentSessionId, 7u);
    EXPECT_EQ(h.Head + h.Tail + h.Entries, 0u);
    if (c.prealloc) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, c.fileSize) << "file is sparse";
    }
  }
}

TEST(SpoolCreateTest, HeaderBytesAtTheirOffsets) {
  TempDir dir;
  const std::string path = dir.File("h.qal");
  TAudioLogFifoWritter::CreateLogFile(path, false, 0x01020304, 48000, 2, 4, 300);
  std::string raw = testing::ReadFile(path);
  ASSERT_EQ(raw.size(), 4096u);
  auto p = reinterpret_cast<const uint8_t*>(raw.data());
  EXPECT_EQ(GetLE32(p + 0), 0x55040502u);
  EXPECT_EQ(GetLE32(p + 4), 4096u);
  EXPECT_EQ(GetLE32(p + 8), 48000u);
  EXPECT_EQ(GetLE16(p + 12), 2u);
  EXPECT_EQ(GetLE16(p + 14), 4u);
  EXPECT_EQ(GetLE32(p + 16), 0x01020304u);
  EXPECT_EQ(GetLE32(p + 20), 1080000u);
  EXPECT_EQ(GetLE32(p + 24), 0u);
  EXPECT_EQ(GetLE16(p + 28), 20u);
  EXPECT_EQ(GetLE32(p + 30), 3220u);
  EXPECT_EQ(GetLE16(p + 34), 3200u);
  for (size_t i = 36; i < raw.size(); ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
}

TEST(SpoolCreateTest, BlockBytesAtTheirOffsets) {
  TempDir dir;
  const std::string path = dir.File("b.qal");
  TAudioLogFifoWritter::CreateLogFile(path, true, 1, kSmallRate, 2, 4, 2);
  {
    TAudioLogFifoWritter w(path);
    const uint8_t pcm[4] = {0x11, 0x22, 0x33, 0x44};
    w.AddData(pcm, 4, 0xA5A5A5A5, StampDay(0));
    w.AddData(pcm, 2, 9, StampDay(1));
  }
  std::string raw = testing::ReadFile(path);
  auto slot1 = reinterpret_cast<const uint8_t*>(raw.data()) + 4096 + kSmallSlot;
  EXPECT_EQ(GetLE32(slot1 + 0), 2u);  // the new session
  EXPECT_EQ(GetLEi64(slot1 + 4), StampTicks(1));
  EXPECT_EQ(StampTicks(1) % 10000, 0);
  EXPECT_EQ(GetLE32(slot1 + 12), 9u);
  EXPECT_EQ(GetLE32(slot1 + 16), 2u);
  EXPECT_EQ(slot1[20], 0x11);
  auto hdr = reinterpret_cast<const uint8_t*>(raw.data());
  EXPECT_EQ(GetLE32(hdr + 36), 2u);   // Head
  EXPECT_EQ(GetLE32(hdr + 44), 2u);   // Entries
  EXPECT_EQ(GetLEi64(hdr + 48), StampTicks(0));
  EXPECT_EQ(GetLEi64(hdr + 56), StampTicks(1));
}

// ------------------------------------------------------------ writer

class SpoolWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { TAudioLogFifoWritter::CreateLogFile(fPath, true, 10, kSmallRate, 2, 4, 2); }
  TempDir fDir;
  std::string fPath = fDir.File("w.qal");
};

// A session's id reaches the file as the writer opens, so a writer that is
// killed before its first flush is not followed by one with the same id.
TEST_F(SpoolWriterTest, EachWriterStartsASessionThatReachesTheFileAtOnce) {
  {
    TAudioLogFifoWritter w(fPath);
    EXPECT_EQ(FileHeader(fPath).CurrentSessionId, 11u);
  }
  EXPECT_EQ(FileHeader(fPath).CurrentSessionId, 11u);
  {
    TAudioLogFifoWritter w(fPath);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    EXPECT_EQ(h.CurrentSessionId, 12u);
    AddBlocks(w, 0, 1);
  }
  {
    TAudioLogFifoWritter w(fPath);
    AddBlocks(w, 1, 1);
  }
  TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  r.FindClosestLoggedTime(0, index, bh);
  EXPECT_EQ(bh.SessionId, 12u);
  TAudioLogFifoDataBlock48 block;
  ASSERT_TRUE(r.ReadNextDataBlock(&block));
  EXPECT_EQ(block.Header.SessionId, 13u);
}

// The file as a writer that is killed leaves it: every block written, the
// header as of its last flush.
std::string KilledImage(const std::string& path, const std::function<void(TAudioLogFifoWritter&)>& work) {
  TAudioLogFifoWritter w(path);
  work(w);
  return testing::ReadFile(path);
}

// A writer opened on the file of one that was killed counts in the blocks
// added after the last flush, and takes a session id above all of them.
TEST_F(SpoolWriterTest, ARestartKeepsTheBlocksWrittenAfterTheLastFlush) {
  const uint32_t n = kSmallRing;
  struct Row {
    const char* name;
    int64_t flushedAfter, written;  // blocks
    uint32_t tail;
  };
  const Row rows[] = {
      {"none flushed", 0, 50, 0},
      {"some flushed", 20, 50, 0},
      {"all flushed", 50, 50, 0},
      {"the ring dropped its oldest minute since", n - 10, n + 20, 3601},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TAudioLogFifoWritter::CreateLogFile(fPath, true, 10, kSmallRate, 2, 4, 2);
    const std::string image = KilledImage(fPath, [&](TAudioLogFifoWritter& w) {
      AddBlocks(w, 0, row.flushedAfter);
      w.FlushHeader();
      AddBlocks(w, row.flushedAfter, row.written - row.flushedAfter);
    });
    testing::WriteFile(fPath, image);
    ASSERT_EQ(FileHeader(fPath).LastTimeStamp, row.flushedAfter > 0 ? StampTicks(row.flushedAfter - 1) : 0);
    {
      TAudioLogFifoWritter w(fPath);
      TAudioLogFifoHeader h;
      w.ReadHeader(h);
      EXPECT_EQ(h.Head, static_cast<uint32_t>(row.written % n));
      EXPECT_EQ(h.Tail, row.tail);
      EXPECT_EQ(h.LastTimeStamp, StampTicks(row.written - 1));
      EXPECT_EQ(h.CurrentSessionId, 12u);
      AddBlocks(w, row.written, 1);
    }
    TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedTime(StampTicks(row.written - 1), index, bh);
    EXPECT_EQ(BlockNumber(bh), row.written - 1);
    EXPECT_EQ(bh.SessionId, 11u);
    TAudioLogFifoDataBlock48 block;
    ASSERT_TRUE(r.ReadNextDataBlock(&block));
    EXPECT_EQ(BlockNumber(block.Header), row.written);
    EXPECT_EQ(block.Header.SessionId, 12u);
  }
}

// Slots after the flushed Head that the killed writer did not write are left
// out: older laps of the ring, older sessions, and a run that steps back.
TEST_F(SpoolWriterTest, ARestartTakesOnlyTheKilledSessionsRisingBlocks) {
  // The first session fills 40 slots; the second flushes after 10 of its own
  // blocks and writes 5 more, the last two of them stamped earlier.
  {
    TAudioLogFifoWritter w(fPath);
    AddBlocks(w, 0, 40);
  }
  const std::string image = KilledImage(fPath, [&](TAudioLogFifoWritter& w) {
    AddBlocks(w, 100, 10);
    w.FlushHeader();
    AddBlocks(w, 110, 3);
    auto p = Payload(113, 4);
    w.AddData(p.data(), 4, 113, StampDay(50));
    w.AddData(p.data(), 4, 114, StampDay(51));
  });
  testing::WriteFile(fPath, image);
  TAudioLogFifoHeader h;
  {
    TAudioLogFifoWritter w(fPath);
    w.ReadHeader(h);
  }
  EXPECT_EQ(h.Entries, 53u);
  EXPECT_EQ(h.LastTimeStamp, StampTicks(112));
  EXPECT_EQ(h.CurrentSessionId, 13u);

  // A header whose session id is older than the ring's newest block.
  Patch32(fPath, 16, 3);
  TAudioLogFifoWritter again(fPath);
  again.ReadHeader(h);
  EXPECT_EQ(h.CurrentSessionId, 13u);
}

TEST_F(SpoolWriterTest, BlockSizeLimit) {
  TAudioLogFifoWritter w(fPath);
  uint8_t pcm[8] = {};
  EXPECT_EQ(MessageOf([&] { w.AddData(pcm, 5, 0, StampDay(0)); }),
            "Unable to write to the log file, the log file can not hold a data block of the specified size!");
  TAudioLogFifoHeader h;
  w.ReadHeader(h);
  EXPECT_EQ(h.Entries, 0u);
  EXPECT_EQ(MessageOf([&] { w.AddData(pcm, 4, 0, StampDay(0)); }), "");
  w.ReadHeader(h);
  EXPECT_EQ(h.Entries, 1u);
}

// The ring before its first wrap, at it, after it and at the second drop,
// where Tail itself wraps. Every row is also read back, oldest to newest.
TEST_F(SpoolWriterTest, WrapTable) {
  struct Row {
    int64_t blocks;
    uint32_t head, tail, entries;
    int64_t firstBlock;  // number of the block at Tail
  };
  const uint32_t n = kSmallRing;
  const Row rows[] = {
      {n - 2, n - 2, 0, n - 2, 0},
      {n - 1, n - 1, 0, n - 1, 0},                                        // full but for the free slot
      {n, 0, 3601, n - 3601, 3601},                                       // the first drop
      {n + 1, 1, 3601, n - 3600, 3601},
      {n + 3600, 3600, 3601, n - 1, 3601},                                // full again
      {n + 3601, 3601, 2, n - 3601, static_cast<int64_t>(n) + 2},         // Tail wraps past the end
  };
  auto w = std::make_shared<TAudioLogFifoWritter>(fPath);
  int64_t written = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.blocks);
    AddBlocks(*w, written, row.blocks - written);
    written = row.blocks;
    w->FlushHeader();
    TAudioLogFifoHeader h;
    w->ReadHeader(h);
    EXPECT_EQ(h.Head, row.head);
    EXPECT_EQ(h.Tail, row.tail);
    EXPECT_EQ(h.Entries, row.entries);
    EXPECT_EQ(h.FirstTimeStamp, StampTicks(row.firstBlock));
    EXPECT_EQ(h.LastTimeStamp, StampTicks(row.blocks - 1));
    EXPECT_EQ(h.FifoBlocksAllocated, n);

    TAudioLogFifoHeader onDisk = FileHeader(fPath);
    EXPECT_EQ(onDisk.Head, row.head);
    EXPECT_EQ(onDisk.Tail, row.tail);

    TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedTime(0, index, bh);
    EXPECT_EQ(index, static_cast<int32_t>(row.tail));
    EXPECT_EQ(BlockNumber(bh), row.firstBlock);
    TAudioLogFifoDataBlock48 block;
    int64_t expected = row.firstBlock + 1;
    while (r.ReadNextDataBlock(&block)) {
      ASSERT_EQ(BlockNumber(block.Header), expected);
      ASSERT_EQ(block.Header.TimeStamp, StampTicks(expected));
      ASSERT_EQ(std::vector<uint8_t>(block.Data.begin(), block.Data.begin() + 4), Payload(expected, 4));
      ++expected;
    }
    EXPECT_EQ(expected, row.blocks);
  }
}

TEST_F(SpoolWriterTest, NotPreallocatedFileCountsItsSlots) {
  const std::string path = fDir.File("grow.qal");
  TAudioLogFifoWritter::CreateLogFile(path, false, 0, kSmallRate, 2, 4, 2);
  EXPECT_EQ(FileSizeOf(path), 4096);
  {
    TAudioLogFifoWritter w(path);
    AddBlocks(w, 0, 10);
  }
  EXPECT_EQ(FileSizeOf(path), 4096 + 10 * kSmallSlot);
  TAudioLogFifoHeader h = FileHeader(path);
  EXPECT_EQ(h.FifoBlocksAllocated, 10u);
  EXPECT_EQ(h.Entries, 10u);
  TAudioLogFifoWritter again(path);  // reopens as valid
  AddBlocks(again, 10, 1);
}

// ------------------------------------------------------------ reader

class SpoolReaderTest : public SpoolWriterTest {};

TEST_F(SpoolReaderTest, EmptyRingAndUnpositionedReader) {
  auto w = std::make_shared<TAudioLogFifoWritter>(fPath);
  TAudioLogFifoReader r(fPath, w, frm_STEREO);
  int32_t index = 5;
  TAudioLogFifoDataBlockHeader bh;
  bh.SessionId = 77;
  r.FindClosestLoggedTime(StampTicks(0), index, bh);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(bh.SessionId, 77u);
  AddBlocks(*w, 0, 3);
  TAudioLogFifoDataBlock48 block;
  block.Header.DataBytesUsed = 99;
  EXPECT_FALSE(r.ReadNextDataBlock(&block));
  EXPECT_EQ(block.Header.DataBytesUsed, 0u);
}

// Searches in a ring that has wrapped once: Tail at slot 3601, the newest
// block in slot 99 (block numbers equal slot numbers up to the seam).
TEST_F(SpoolReaderTest, FindClosestLoggedTimeAcrossTheWrap) {
  const int64_t n = kSmallRing;
  auto w = std::make_shared<TAudioLogFifoWritter>(fPath);
  AddBlocks(*w, 0, n + 100);
  struct Row {
    const char* name;
    int64_t time;
    int32_t slot;
    int64_t block;
  };
  const Row rows[] = {
      {"long before the ring", 0, 3601, 3601},
      {"the oldest block", StampTicks(3601), 3601, 3601},
      {"just after the oldest", StampTicks(3601) + 1, 3602, 3602},
      {"between two blocks", StampTicks(5000) - 10000, 5000, 5000},
      {"exact, before the seam", StampTicks(n - 1), static_cast<int32_t>(n - 1), n - 1},
      {"between the last slot and slot 0", StampTicks(n - 1) + 1, 0, n},
      {"exact, after the seam", StampTicks(n + 50), 50, n + 50},
      {"the newest block", StampTicks(n + 99), 99, n + 99},
      {"after the ring", StampTicks(n + 500), 99, n + 99},
  };
  for (bool bound : {true, false}) {
    if (!bound) w->FlushHeader();
    TAudioLogFifoReader r(fPath, bound ? w : nullptr, frm_STEREO);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (bound ? " (bound)" : " (unbound)"));
      int32_t index;
      TAudioLogFifoDataBlockHeader bh;
      r.FindClosestLoggedTime(row.time, index, bh);
      EXPECT_EQ(index, row.slot);
      EXPECT_EQ(BlockNumber(bh), row.block);
      EXPECT_EQ(bh.TimeStamp, StampTicks(row.block));
      // The block found is not delivered again: reading goes on after it.
      TAudioLogFifoDataBlock48 block;
      bool more = r.ReadNextDataBlock(&block);
      EXPECT_EQ(more, row.block != n + 99);
      if (more) {
        EXPECT_EQ(BlockNumber(block.Header), row.block + 1);
      }
    }
  }
  // At the newest block the reader waits for the writer's next block.
  TAudioLogFifoReader r(fPath, w, frm_STEREO);
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  r.FindClosestLoggedTime(StampTicks(n + 1000), index, bh);
  TAudioLogFifoDataBlock48 block;
  EXPECT_FALSE(r.ReadNextDataBlock(&block));
  AddBlocks(*w, n + 100, 1);
  ASSERT_TRUE(r.ReadNextDataBlock(&block));
  EXPECT_EQ(BlockNumber(block.Header), n + 100);
}

// The clock was set back twice while one writer recorded: 2 s (the
// recorder began session B, whose first 25 s claim times session A has too)
// and an hour (session C). A search by time finds the newest recording of
// the time: B where it and A meet, A before that, C in the hour back, and
// the earliest block that is not hidden where the time itself holds none.
TEST_F(SpoolReaderTest, FindsTheNewestRecordingOfATimeWhereTheClockWasSetBack) {
  const int64_t hour = 3600 * 1000 / 20;  // in blocks of 20 ms
  uint32_t sessionA = 0;
  {
    TAudioLogFifoWritter w(fPath);
    sessionA = w.CurrentSessionId();
    auto add = [&](int64_t block, int64_t unit) {
      auto p = Payload(block, 4);
      w.AddData(p.data(), 4, static_cast<uint32_t>(block), StampDay(unit));
    };
    for (int64_t k = 0; k < 1500; ++k) add(k, k);
    w.StartNewSession();
    EXPECT_EQ(FileHeader(fPath).CurrentSessionId, sessionA + 1);
    for (int64_t k = 1500; k < 2000; ++k) add(k, k - 100);
    w.StartNewSession();
    for (int64_t k = 2000; k < 2500; ++k) add(k, k - 2000 - hour);
  }
  TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
  struct Row {
    int64_t unit, block;
  } rows[] = {
      {100, 100},               // A alone
      {1399, 1399},             // A, just before B begins to claim its times
      {1400, 1500},             // B from its first block on
      {1450, 1550},
      {1899, 1999},
      {1950, 2499},             // after every stamp: the newest block
      {10 - hour, 2010},        // C
      {-hour - 3000, 2000},     // before every stamp: the earliest, C's first
      {-hour / 2, 0},           // between C and A: A's first
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.unit);
    int32_t index = -1;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedTime(StampTicks(row.unit), index, bh);
    ASSERT_GE(index, 0);
    EXPECT_EQ(BlockNumber(bh), row.block);
    // Reading goes on from there in ring order.
    TAudioLogFifoDataBlock48 next;
    if (row.block != 2499) {
      ASSERT_TRUE(r.ReadNextDataBlock(&next));
      EXPECT_EQ(BlockNumber(next.Header), row.block + 1);
    }
  }
}

// Stamps with a run of equal ones, written by two sessions: the first with
// blocks 0..9, the second (the clock was set back while the recorder was
// stopped) with 10..15, whose times the first session has as well.
TEST_F(SpoolReaderTest, SearchesOverEqualStampsAndAStepBack) {
  //                 block  0  1  2  3  4  5  6  7  8  9 | 10 11 12 13 14 15
  const int64_t units[] = {0, 1, 2, 2, 2, 2, 3, 4, 5, 6, 3, 4, 5, 5, 6, 7};
  uint32_t first = 0;
  for (int session = 0; session < 2; ++session) {
    TAudioLogFifoWritter w(fPath);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    if (session == 0) first = h.CurrentSessionId;
    for (int k = session * 10; k < (session == 0 ? 10 : 16); ++k) {
      auto p = Payload(k, 4);
      w.AddData(p.data(), 4, static_cast<uint32_t>(k), StampDay(units[k]));
    }
  }
  TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
  auto timeSearch = [&](int64_t time) {
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedTime(time, index, bh);
    return BlockNumber(bh);
  };
  auto sessionSearch = [&](uint32_t session, int64_t time) {
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedSessionTime(session, time, index, bh);
    return BlockNumber(bh);
  };
  // The first of the equal run, whichever of its blocks the halving meets.
  EXPECT_EQ(timeSearch(StampTicks(2)), 2);
  EXPECT_EQ(timeSearch(StampTicks(2) - 1), 2);
  // Where a time is in the ring twice, the newer recording's block: the
  // second session hides the first from its first stamp (3) to its last (7).
  EXPECT_EQ(timeSearch(StampTicks(2) + 1), 10);
  const int newest[] = {0, 1, 2, 10, 11, 12, 14, 15};
  for (int64_t u = 0; u <= 7; ++u) EXPECT_EQ(timeSearch(StampTicks(u)), newest[u]) << u;
  // By session and time the place is unique: the audio after block 8 of the
  // first session is block 9, although a later block has that stamp as well;
  // a time past the first session's end gives the second session's start.
  EXPECT_EQ(sessionSearch(first, StampTicks(6)), 9);
  EXPECT_EQ(sessionSearch(first, StampTicks(6) + 1), 10);
  EXPECT_EQ(timeSearch(StampTicks(6) + 1), 15);
  EXPECT_EQ(sessionSearch(first, StampTicks(2)), 2);
  EXPECT_EQ(sessionSearch(first + 1, StampTicks(5)), 12);
  EXPECT_EQ(sessionSearch(first - 1, StampTicks(100)), 0);
  EXPECT_EQ(sessionSearch(first + 2, 0), 15);
  // Every block is read once, in ring order, across both.
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  r.FindClosestLoggedTime(0, index, bh);
  TAudioLogFifoDataBlock48 block;
  int64_t expected = 1;
  while (r.ReadNextDataBlock(&block)) EXPECT_EQ(BlockNumber(block.Header), expected++);
  EXPECT_EQ(expected, 16);
}

TEST_F(SpoolReaderTest, BoundReaderSeesBlocksAtOnceUnboundAfterFlush) {
  auto w = std::make_shared<TAudioLogFifoWritter>(fPath);
  AddBlocks(*w, 0, 1);
  w->FlushHeader();
  TAudioLogFifoReader bound(fPath, w, frm_STEREO), unbound(fPath, nullptr, frm_STEREO);
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  bound.FindClosestLoggedTime(0, index, bh);
  unbound.FindClosestLoggedTime(0, index, bh);
  AddBlocks(*w, 1, 1);
  TAudioLogFifoDataBlock48 block;
  EXPECT_TRUE(bound.ReadNextDataBlock(&block));
  EXPECT_FALSE(unbound.ReadNextDataBlock(&block));
  w->FlushHeader();
  EXPECT_TRUE(unbound.ReadNextDataBlock(&block));

  // Unbinding returns the reader to the file's header; the owner may then
  // free the writer while the reader lives on.
  AddBlocks(*w, 2, 1);
  bound.SetFifoWritter(nullptr);
  EXPECT_EQ(bound.GetFifoWritter(), nullptr);
  EXPECT_FALSE(bound.ReadNextDataBlock(&block));
  w.reset();  // flushes
  EXPECT_TRUE(bound.ReadNextDataBlock(&block));
  EXPECT_EQ(BlockNumber(block.Header), 2);
}

TEST(SpoolReaderModeTest, ChannelTransforms) {
  // Four frames (L, R): (1, -1) (2, -2) (3, -3) (4, -4).
  const int16_t stereo[8] = {1, -1, 2, -2, 3, -3, 4, -4};
  struct Row {
    TFifoReaderMode mode;
    std::vector<int16_t> out;
  };
  const Row rows[] = {
      {frm_STEREO, {1, -1, 2, -2, 3, -3, 4, -4}},
      {frm_LEFT, {1, 1, 2, 2, 3, 3, 4, 4}},
      {frm_RIGHT, {-1, -1, -2, -2, -3, -3, -4, -4}},
      {frm_BLANK_LEFT, {0, -1, 0, -2, 0, -3, 0, -4}},
      {frm_BLANK_RIGHT, {1, 0, 2, 0, 3, 0, 4, 0}},
      {frm_MONO_LEFT, {1, 2, 3, 4}},
      {frm_MONO_RIGHT, {-1, -2, -3, -4}},
  };
  TempDir dir;
  const std::string path = dir.File("m.qal");
  TAudioLogFifoWritter::CreateLogFile(path, true, 0, 240, 2, 4, 2);  // 16-byte blocks
  auto w = std::make_shared<TAudioLogFifoWritter>(path);
  uint8_t pcm[16];
  for (int i = 0; i < 8; ++i) PutLE16(pcm + 2 * i, static_cast<uint16_t>(stereo[i]));
  w->AddData(pcm, 0, 0, StampDay(0));
  w->AddData(pcm, 16, 0, StampDay(1));
  w->AddData(pcm, 2, 0, StampDay(2));  // less than a frame: left alone
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    TAudioLogFifoReader r(path, w, row.mode);
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedTime(0, index, bh);
    TAudioLogFifoDataBlock48 block;
    ASSERT_TRUE(r.ReadNextDataBlock(&block));
    ASSERT_EQ(block.Header.DataBytesUsed, row.out.size() * 2);
    for (size_t i = 0; i < row.out.size(); ++i) EXPECT_EQ(GetLEi16(block.Data.data() + 2 * i), row.out[i]) << i;
    ASSERT_TRUE(r.ReadNextDataBlock(&block));
    EXPECT_EQ(block.Header.DataBytesUsed, 2u);
    EXPECT_EQ(GetLEi16(block.Data.data()), 1);
  }
}

TEST(SpoolReaderModeTest, FullSizeMonoBlock) {
  std::vector<uint8_t> data(3200);
  for (size_t i = 0; i < 800; ++i) {
    PutLE16(&data[4 * i], static_cast<uint16_t>(i));
    PutLE16(&data[4 * i + 2], static_cast<uint16_t>(10000 + i));
  }
  uint32_t used = 3200;
  ApplyFifoReaderMode(frm_MONO_LEFT, data.data(), used);
  ASSERT_EQ(used, 1600u);
  for (size_t i = 0; i < 800; ++i) ASSERT_EQ(GetLE16(&data[2 * i]), i);
}

TEST_F(SpoolReaderTest, UpdaterRewritesTheBlockJustRead) {
  auto w = std::make_shared<TAudioLogFifoWritter>(fPath);
  AddBlocks(*w, 0, 5);
  {
    TAudioLogFifoUpdater u(fPath, w, frm_STEREO);
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    u.FindClosestLoggedTime(StampTicks(2), index, bh);
    TAudioLogFifoDataBlock48 block;
    ASSERT_TRUE(u.ReadNextDataBlock(&block));
    ASSERT_EQ(BlockNumber(block.Header), 3);
    block.Data[0] = 0xEE;
    block.Header.DataBytesUsed = 1;
    u.RewriteDataBlock(&block);
    block.Header.DataBytesUsed = 5;
    EXPECT_EQ(MessageOf([&] { u.RewriteDataBlock(&block); }), "Unable to write data block to the log file!");
  }
  TAudioLogFifoReader r(fPath, w, frm_STEREO);
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  r.FindClosestLoggedTime(StampTicks(3), index, bh);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(bh.TimeStamp, StampTicks(3));
  EXPECT_EQ(bh.SessionId, 11u);
  EXPECT_EQ(bh.DataBytesUsed, 1u);
  TAudioLogFifoDataBlock48 block;
  ASSERT_TRUE(r.ReadNextDataBlock(&block));
  EXPECT_EQ(BlockNumber(block.Header), 4);  // neighbours untouched

  TAudioLogFifoUpdater unpositioned(fPath, nullptr, frm_STEREO);
  EXPECT_EQ(MessageOf([&] { unpositioned.RewriteDataBlock(&block); }),
            "Unable to position the log file to the requested data block!");
}

// ------------------------------------------------------------ hostile files

class SpoolHostileTest : public ::testing::Test {
 protected:
  // A preallocated small ring holding blocks 0..9, header flushed.
  void SetUp() override {
    TAudioLogFifoWritter::CreateLogFile(fPath, true, 0, kSmallRate, 2, 4, 2);
    TAudioLogFifoWritter w(fPath);
    AddBlocks(w, 0, 10);
  }
  // What opening the file as reader, updater and writer says ("" = opened).
  std::vector<std::string> OpenMessages() {
    return {MessageOf([&] { TAudioLogFifoReader r(fPath, nullptr, frm_STEREO); }),
            MessageOf([&] { TAudioLogFifoUpdater u(fPath, nullptr, frm_STEREO); }),
            MessageOf([&] { TAudioLogFifoWritter w(fPath); })};
  }
  TempDir fDir;
  std::string fPath = fDir.File("x.qal");
};

TEST_F(SpoolHostileTest, HeadersRefusedOnOpen) {
  const uint32_t n = kSmallRing;
  const std::string invalid = "The specified log file is not a valid log file!";
  struct Row {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string message;
  };
  const Row rows[] = {
      {"wrong ident", [](auto& p) { Patch32(p, 0, 0x55040503); }, invalid},
      {"first block offset 0", [](auto& p) { Patch32(p, 4, 0); }, invalid},
      {"sample rate 0", [](auto& p) { Patch32(p, 8, 0); }, invalid},
      {"block size not matching the rate", [](auto& p) { Patch32(p, 8, 48000); }, invalid},
      {"sample frame of 0 bytes", [](auto& p) { Patch16(p, 14, 0); }, invalid},
      {"no channels", [](auto& p) { Patch16(p, 12, 0); }, invalid},
      {"ring of 0 slots", [](auto& p) { Patch32(p, 20, 0); }, invalid},
      {"ring of 3601 slots", [](auto& p) { Patch32(p, 20, 3601); }, invalid},
      {"ring longer than the file, all allocated", [&](auto& p) {
         Patch32(p, 20, n + 1);
         Patch32(p, 24, n + 1);
       }, invalid},
      {"wrapped ring in a short file", [&](auto& p) {
         Patch32(p, 24, 0);
         Patch32(p, 36, 5);
         Patch32(p, 40, 3606);
         Patch32(p, 44, n - 3601);
         ASSERT_EQ(::truncate(p.c_str(), 4096 + 5000 * 24), 0);
       }, invalid},
      {"ring of 4 GiB", [](auto& p) {
         Patch32(p, 20, 200000000);
         Patch32(p, 24, 0);
       }, invalid},
      {"more slots allocated than the ring", [&](auto& p) { Patch32(p, 24, n + 1); }, invalid},
      {"block header size 24", [](auto& p) { Patch16(p, 28, 24); }, invalid},
      {"slot size not matching", [](auto& p) { Patch32(p, 30, 25); }, invalid},
      {"audio size not matching", [](auto& p) { Patch16(p, 34, 8); }, invalid},
      {"head beyond the ring", [&](auto& p) { Patch32(p, 36, n); }, invalid},
      {"tail beyond the ring", [&](auto& p) { Patch32(p, 40, n + 5); }, invalid},
      {"entries beyond the ring", [&](auto& p) { Patch32(p, 44, n); }, invalid},
      {"entries not matching head and tail", [](auto& p) { Patch32(p, 44, 3); }, invalid},
      {"all fields 0xFF", [](auto& p) {
         std::string ff(64, '\xFF');
         PatchBytes(p, 0, ff.data(), 64);
       }, invalid},
      {"preallocated file cut short", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 4096 + 100 * 24), 0); }, invalid},
      {"header block cut short", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }, invalid},
      {"shorter than a header", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 63), 0); },
       "Unable to read a valid header from log file!"},
      {"empty file", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       "Unable to read a valid header from log file!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.spoil(fPath);
    for (const std::string& m : OpenMessages()) EXPECT_EQ(m, row.message);
  }
  EXPECT_EQ(MessageOf([&] { TAudioLogFifoReader r(fDir.File("missing.qal"), nullptr, frm_STEREO); }),
            "Unable to open the specified log file!");
}

TEST_F(SpoolHostileTest, GrowingFilesAndOldHeadersStayValid) {
  // Not preallocated, the header on disk flushed after 5 of its 10 blocks.
  const std::string path = fDir.File("old.qal");
  TAudioLogFifoWritter::CreateLogFile(path, false, 0, kSmallRate, 2, 4, 2);
  std::string oldHeader;
  {
    TAudioLogFifoWritter w(path);
    AddBlocks(w, 0, 5);
    w.FlushHeader();
    oldHeader = testing::ReadFile(path).substr(0, 64);
    AddBlocks(w, 5, 5);
  }
  PatchBytes(path, 0, oldHeader.data(), oldHeader.size());
  EXPECT_EQ(FileSizeOf(path), 4096 + 10 * kSmallSlot);
  auto newest = [&] {
    TAudioLogFifoReader r(path, nullptr, frm_STEREO);
    int32_t index;
    TAudioLogFifoDataBlockHeader bh;
    r.FindClosestLoggedTime(StampTicks(100), index, bh);
    TAudioLogFifoDataBlock48 block;
    EXPECT_FALSE(r.ReadNextDataBlock(&block));
    return BlockNumber(bh);
  };
  EXPECT_EQ(newest(), 4);  // the newest block the old header knows
  fPath = path;
  for (const std::string& m : OpenMessages()) EXPECT_EQ(m, "");
  // The writer counted in the blocks after the old header, up to the end of
  // the file.
  EXPECT_EQ(newest(), 9);
}

// A block whose stored byte count would overrun a block buffer, or whose
// stamp lies outside the calendar, is refused and passed over: reading goes
// on with the block after it, and a search that lands on it takes that one.
TEST_F(SpoolHostileTest, BadBlocksRefusedAndPassedOver) {
  const std::string bad = "Unable to read data block from the log file!";
  struct Row {
    const char* name;
    uint64_t offset;  // in block 3
    uint64_t value;
    size_t width;
    bool refused;
  };
  const Row rows[] = {
      {"the full audio area", 16, 4, 4, false},
      {"one byte more", 16, 5, 4, true},
      {"a 48 kHz block in a 60 Hz file", 16, 3200, 4, true},
      {"beyond any buffer", 16, 0xFFFFFFFF, 4, true},
      {"a stamp of year 9999", 4, static_cast<uint64_t>(kMaxFileTimeTicks - 1), 8, false},
      {"a stamp of year 10000", 4, static_cast<uint64_t>(kMaxFileTimeTicks), 8, true},
      {"the largest stamp", 4, 0x7FFFFFFFFFFFFFFFull, 8, true},
      {"a stamp before 1601", 4, static_cast<uint64_t>(int64_t{-1}), 8, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (row.width == 8)
      testing::PatchLE64(fPath, 4096 + 3 * kSmallSlot + row.offset, row.value);
    else
      PatchLE32(fPath, 4096 + 3 * kSmallSlot + row.offset, static_cast<uint32_t>(row.value));
    for (bool bound : {false, true}) {
      std::shared_ptr<TAudioLogFifoWritter> w = bound ? std::make_shared<TAudioLogFifoWritter>(fPath) : nullptr;
      TAudioLogFifoReader r(fPath, w, frm_MONO_LEFT);
      int32_t index;
      TAudioLogFifoDataBlockHeader bh;
      r.FindClosestLoggedTime(StampTicks(2), index, bh);
      TAudioLogFifoDataBlock48 block;
      EXPECT_EQ(MessageOf([&] { r.ReadNextDataBlock(&block); }), row.refused ? bad : "");
      EXPECT_EQ(block.Header.DataBytesUsed, row.refused ? 0u : 2u);
      ASSERT_TRUE(r.ReadNextDataBlock(&block));
      EXPECT_EQ(BlockNumber(block.Header), 4);
      r.FindClosestLoggedTime(StampTicks(3), index, bh);
      EXPECT_EQ(BlockNumber(bh), row.refused ? 4 : 3);
    }
  }
  // The newest block damaged: a search that finds no sound block raises.
  SetUp();
  Patch32(fPath, 4096 + 9 * kSmallSlot + 16, 5);
  TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  EXPECT_EQ(MessageOf([&] { r.FindClosestLoggedTime(StampTicks(100), index, bh); }), bad);
  EXPECT_EQ(index, -1);
}

TEST_F(SpoolHostileTest, WriterOfAnotherFormatRefused) {
  const std::string other = fDir.File("other.qal");
  TAudioLogFifoWritter::CreateLogFile(other, false, 0, 240, 2, 4, 2);
  auto w = std::make_shared<TAudioLogFifoWritter>(other);
  const std::string invalid = "The specified log file is not a valid log file!";
  EXPECT_EQ(MessageOf([&] { TAudioLogFifoReader r(fPath, w, frm_STEREO); }), invalid);
  TAudioLogFifoReader r(fPath, nullptr, frm_STEREO);
  r.SetFifoWritter(w);
  TAudioLogFifoHeader h;
  EXPECT_EQ(MessageOf([&] { r.ReadHeader(h); }), invalid);
}

TEST_F(SpoolHostileTest, FileCutShortWhileOpen) {
  auto w = std::make_shared<TAudioLogFifoWritter>(fPath);
  TAudioLogFifoReader bound(fPath, w, frm_STEREO), unbound(fPath, nullptr, frm_STEREO);
  int32_t index;
  TAudioLogFifoDataBlockHeader bh;
  bound.FindClosestLoggedTime(0, index, bh);
  unbound.FindClosestLoggedTime(0, index, bh);
  ASSERT_EQ(::truncate(fPath.c_str(), 4096 + kSmallSlot), 0);
  TAudioLogFifoDataBlock48 block;
  EXPECT_EQ(MessageOf([&] { bound.ReadNextDataBlock(&block); }), "Unable to read data block from the log file!");
  EXPECT_EQ(MessageOf([&] { unbound.ReadNextDataBlock(&block); }),
            "The specified log file is not a valid log file!");
}

}  // namespace
}  // namespace tw
