// A terminate from the owner's thread racing the worker's own end (the HTTP
// client it aborts is freed there), with a reader polling the status
// figures all along; and an owner that goes away while its run is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "client/extract/ExtractClientThread.h"
#include "client/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;

// Even rounds run the desktop variant and odd rounds the classic one, each with a single item.
// Either side may win the race, so the checks ask only that the figures agree with what is on
// disk.
TEST(ExtractClientThreadConcurrencyTest, TerminateRacesTheEndOfTheRun) {
  TFakeLogger logger;
  logger.SetReply("mp3", TFakeReply::Bytes(TFakeLogger::Mp3Fixture(30), "audio/mpeg"));
  TempDir dir("tw-extract-race");
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const bool classic = round % 2 == 1;
    const std::string name = "clip" + std::to_string(round);
    std::unique_ptr<TExtractThreadBase> t;
    if (classic) {
      TFileItemList items;
      items.Add(name)->FileId = "/Logger?command=mp3";
      t = std::make_unique<TClassicExtractClientThread>(dir.Path(), items);
      t->SetServerAddress(logger.HostPort());
    } else {
      TExtractSentrovaInfo item;
      item.DateRange = {1, 1.001};
      item.ByteSize = 11520;
      item.SourceUrl = "/Logger?command=mp3";
      item.DestinationFullFileName = dir.File(name + ".mp3");
      t = std::make_unique<TExtractClientThread>(std::vector<TExtractSentrovaInfo>{item});
      t->SetServerAddress(logger.HostPort());
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      // Gathered in one flag and checked once after the loop, so a bad figure gives one failure
      // instead of one per poll.
      bool sane = true;
      while (!stop.load()) {
        sane = sane && t->FilesWritten() <= 1 && t->BytesWritten() >= 0 && t->LastSessionWritten() <= 0;
        sane = sane && t->ServerResponce().size() < 1000 && t->ServerResponceCode() <= 600;
        std::this_thread::yield();
      }
      EXPECT_TRUE(sane);
    });
    // The pause below grows from 0 to 3,600 microseconds in steps of 400. Halving the round first
    // gives both variants the same pauses: rounds 6 and 7 both wait 1,200.
    t->Start();
    // From before the client exists to after the run has ended.
    std::this_thread::sleep_for(std::chrono::microseconds((round / 2 % 10) * 400));
    t->Terminate();
    t->WaitFor();
    // Set only after WaitFor, so the reader polls through the end of the run; it must be joined
    // before t is destroyed, since it uses t.
    stop = true;
    reader.join();
    EXPECT_TRUE(t->Finished());
    const bool written = FileExists(dir.File(name + ".mp3"));
    EXPECT_EQ(t->FilesWritten(), written ? 1u : 0u);
    if (written) {
      EXPECT_EQ(t->ServerResponceCode(), 200);
    }
    // Not asked of the classic variant, which keeps its partial file after a terminate.
    if (!classic) {
      EXPECT_FALSE(FileExists(dir.File(name + ".mp3.part")));
    }
  }
}

TEST(ExtractClientThreadConcurrencyTest, AnOwnerThatGoesAwayEndsAndJoinsTheRun) {
  TFakeLogger logger;
  TFakeReply stalled = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(30), "audio/mpeg");
  // The reply stops after 500 bytes, and with the long time-outs below only the destructor can end
  // the run in good time.
  stalled.StallAfter = 500;
  logger.SetReply("mp3", stalled);
  TempDir dir("tw-extract-owner");
  // Declared outside the block because the callback still counts here while t is being destroyed.
  std::atomic<int> done{0};
  {
    TExtractSentrovaInfo item;
    item.SourceUrl = "/Logger?command=mp3";
    item.DestinationFullFileName = dir.File("clip.mp3");
    TExtractClientThread t({item});
    t.SetServerAddress(logger.HostPort());
    t.SetTimeOuts(120, 120);
    t.OnThreadDone = [&](TExtractThreadBase&) { ++done; };
    t.Start();
    // Makes sure the run is busy with its request before the block ends and destroys t.
    ASSERT_TRUE(logger.WaitForRequests(1, 30000));
  }
  EXPECT_EQ(done.load(), 1);
  EXPECT_FALSE(FileExists(dir.File("clip.mp3")));
  EXPECT_FALSE(FileExists(dir.File("clip.mp3.part")));
}

}  // namespace
}  // namespace tw
