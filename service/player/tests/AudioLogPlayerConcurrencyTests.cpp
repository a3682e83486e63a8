#include <gtest/gtest.h>

#include <atomic>

#include "core/testing/Wait.h"
#include "service/player/tests/PlayerTestUtil.h"

namespace tw {
namespace {

using namespace playertest;

class AudioLogPlayerConcurrencyTest : public ::testing::Test {
 protected:
  void TearDown() override { audio::SetAudioBackend(nullptr); }
  testing::TempDir fDir{"player"};
};

// Terminate ends the player promptly, whether it waits for a block at its
// target time (an empty spool) or plays, while another thread reads its time
// status and levels.
TEST_F(AudioLogPlayerConcurrencyTest, TerminateEndsThePlayerPromptly) {
  struct Row {
    const char* what;
    bool record;
    int64_t delay;
  };
  const Row rows[] = {
      {"waiting for a block", false, kDelay2s},
      {"playing", true, 300 * kTicksPerMs},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    InstallClickBackend();
    Recording rec(fDir);
    if (r.record) rec.Start();
    const size_t liveBefore = TAudioLogPlayer::LiveCount();
    {
      testing::EndDeadline ends;  // outlives the player
      // Declared before the player so it is destroyed after it: the player's callbacks hold a
      // pointer to this owner.
      StandInOwner owner(rec.File(), rec.Writer());
      TAudioLogPlayer player(PlayFormat(), 0, r.delay, rec.Header().TotalDataBlockSize);
      owner.Attach(player);
      player.Start();

      std::atomic<bool> stop{false};
      std::thread status([&] {
        while (!stop) {
          int64_t stamp, delta;
          uint32_t gpi, left, right;
          TAudioLogPlayerTimeAdustMode mode;
          player.GetTimeStatus(stamp, delta, gpi, mode);
          player.GetAudioLevel(left, right);
          SleepFor(5);
        }
      });
      if (r.record) {
        // Not an ASSERT: returning here would destroy the still joinable thread, which calls
        // std::terminate.
        EXPECT_TRUE(WaitPlaying(player, 3000));
      } else {
        SleepFor(400);  // asking again and again for a block 2 s back
        // Starts at -1 so that the 0 expected below must have been written by GetTimeStatus.
        int64_t stamp = -1, delta;
        uint32_t gpi;
        TAudioLogPlayerTimeAdustMode mode;
        player.GetTimeStatus(stamp, delta, gpi, mode);
        EXPECT_EQ(stamp, 0);
        EXPECT_EQ(player.SyncCount(), 0u);
      }
      EXPECT_FALSE(player.Finished());

      auto t0 = std::chrono::steady_clock::now();
      player.Terminate();
      ends.Arm(testing::kWaitMs, "the player");
      EXPECT_TRUE(owner.WaitDone(2000));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      // Far below the 2 s delay of the first row, so a player that slept until its target time
      // would fail.
      EXPECT_LT(took.count(), 400);
      // The polling thread uses the player by reference, so it must be joined before the scope
      // ends.
      stop = true;
      status.join();
      EXPECT_EQ(owner.Done(), 1);
      EXPECT_EQ(owner.DoneCode(), 0);
      EXPECT_EQ(TAudioLogPlayer::LiveCount(), liveBefore + 1);
    }
    EXPECT_EQ(TAudioLogPlayer::LiveCount(), liveBefore);
  }
}

}  // namespace
}  // namespace tw
