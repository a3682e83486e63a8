#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/TempDir.h"
#include "shared/spool/AudioLogFifo.h"
#include "shared/spool/tests/SpoolFixture.h"

namespace tw {
namespace {

using namespace tw::spooltest;
using tw::testing::TempDir;

constexpr uint32_t kRate = 240;  // 16-byte blocks of 4 frames, ring of 7200 slots
constexpr int64_t kRing = 7200;
constexpr int64_t kBlocks = kRing * 5 / 2;  // past the second wrap

size_t BytesOf(int64_t k) { return 4 + 4 * static_cast<size_t>(k % 4); }

void Pause(std::chrono::microseconds d) { std::this_thread::sleep_for(d); }

struct ReaderResult {
  std::string error;  // first fault seen
  int64_t lastBlock = -1;
  int64_t blocksRead = 0;
};

// Reads from the start of the spool to the writer's last block, checking every
// block: numbers and stamps strictly increasing, payload and size intact, one
// session. A slow reader is lapped by the writer and must go on with newer
// blocks.
void ReadAll(TAudioLogFifoReader& reader, const std::atomic<bool>& writerDone, bool slow, ReaderResult& out) {
  try {
    int32_t index = -1;
    TAudioLogFifoDataBlockHeader found;
    while (index < 0) {
      reader.FindClosestLoggedTime(0, index, found);
      if (index < 0) Pause(std::chrono::microseconds(100));
    }
    const uint32_t session = found.SessionId;
    int64_t last = BlockNumber(found);
    int64_t lastStamp = found.TimeStamp;
    auto fault = [&](const std::string& what, int64_t k) {
      std::ostringstream s;
      s << what << " at block " << k << " after block " << last;
      out.error = s.str();
    };
    if (lastStamp != StampTicks(last)) return fault("found block with a wrong stamp", last);
    TAudioLogFifoDataBlock48 block;
    while (last != kBlocks - 1) {
      if (!reader.ReadNextDataBlock(&block)) {
        // Once the writer has stopped, a reader left inside a dropped minute
        // finds its place again by time.
        if (writerDone.load()) {
          reader.FindClosestLoggedTime(lastStamp + 1, index, found);
          if (index < 0 || found.TimeStamp <= lastStamp) return fault("lost its place", last);
          last = BlockNumber(found);
          lastStamp = found.TimeStamp;
        } else {
          Pause(std::chrono::microseconds(50));
        }
        continue;
      }
      const int64_t k = BlockNumber(block.Header);
      if (k <= last || block.Header.TimeStamp <= lastStamp) return fault("out of order", k);
      if (block.Header.TimeStamp != StampTicks(k)) return fault("wrong stamp", k);
      if (block.Header.SessionId != session) return fault("wrong session", k);
      if (block.Header.DataBytesUsed != BytesOf(k)) return fault("wrong size", k);
      auto expected = Payload(k, BytesOf(k));
      if (!std::equal(expected.begin(), expected.end(), block.Data.begin())) return fault("payload damaged", k);
      last = k;
      lastStamp = block.Header.TimeStamp;
      ++out.blocksRead;
      if (slow && out.blocksRead % 500 == 0) Pause(std::chrono::milliseconds(20));
    }
    out.lastBlock = last;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

TEST(SpoolConcurrencyTest, OneWriterThreeBoundReadersPastTwoWraps) {
  TempDir dir;
  const std::string path = dir.File("live.qal");
  TAudioLogFifoWritter::CreateLogFile(path, true, 0, kRate, 2, 4, 2);
  auto writer = std::make_shared<TAudioLogFifoWritter>(path);
  TAudioLogFifoHeader h;
  writer->ReadHeader(h);
  ASSERT_EQ(h.MaxAllowedEntries, kRing);

  std::vector<std::unique_ptr<TAudioLogFifoReader>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<TAudioLogFifoReader>(path, writer, frm_STEREO));
  std::atomic<bool> writerDone{false};
  ReaderResult results[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { ReadAll(*readers[i], writerDone, i == 2, results[i]); });

  std::string writerError;
  std::thread writing([&] {
    try {
      for (int64_t k = 0; k < kBlocks; ++k) {
        auto p = Payload(k, BytesOf(k));
        writer->AddData(p.data(), static_cast<uint16_t>(p.size()), static_cast<uint32_t>(k), StampDay(k));
        if (k % 1000 == 999) writer->FlushHeader();
        if (k % 64 == 63) Pause(std::chrono::milliseconds(1));
      }
      writer->FlushHeader();
    } catch (const std::exception& e) {
      writerError = e.what();
    }
  });
  writing.join();
  ASSERT_EQ(writerError, "");

  // Recording ends: the readers lose the writer while they read, and the
  // owner lets it go; the readers go on with the flushed header.
  for (auto& r : readers) r->SetFifoWritter(nullptr);
  writer.reset();
  writerDone = true;
  for (auto& t : threads) t.join();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].error, "");
    EXPECT_EQ(results[i].lastBlock, kBlocks - 1);
    EXPECT_GT(results[i].blocksRead, 0);
  }
}

// Binding and unbinding from another thread while the reader takes header
// copies through the writer; the writer outlives its owner's reference while
// a reader still holds it.
TEST(SpoolConcurrencyTest, BindingChangesWhileReading) {
  TempDir dir;
  const std::string path = dir.File("bind.qal");
  TAudioLogFifoWritter::CreateLogFile(path, true, 0, kSmallRate, 2, 4, 2);
  auto writer = std::make_shared<TAudioLogFifoWritter>(path);
  AddBlocks(*writer, 0, 100);
  writer->FlushHeader();
  TAudioLogFifoReader reader(path, nullptr, frm_STEREO);

  std::atomic<bool> stop{false};
  std::string error;
  std::thread reading([&] {
    try {
      while (!stop.load()) {
        int32_t index;
        TAudioLogFifoDataBlockHeader bh;
        reader.FindClosestLoggedTime(StampTicks(50), index, bh);
        TAudioLogFifoDataBlock48 block;
        if (index != 50 || !reader.ReadNextDataBlock(&block) || BlockNumber(block.Header) != 51) {
          error = "wrong block";
          return;
        }
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    reader.SetFifoWritter(i % 2 == 0 ? writer : nullptr);
    if (i == 1000) {
      reader.SetFifoWritter(writer);
      writer.reset();  // the reader's binding keeps it alive
      writer = reader.GetFifoWritter();
    }
  }
  reader.SetFifoWritter(writer);
  std::weak_ptr<TAudioLogFifoWritter> alive = writer;
  writer.reset();
  EXPECT_FALSE(alive.expired());
  Pause(std::chrono::milliseconds(5));
  reader.SetFifoWritter(nullptr);  // the last reference: the writer closes here
  EXPECT_TRUE(alive.expired());
  stop = true;
  reading.join();
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tw
