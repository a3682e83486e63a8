// Many quick starts and stops: every player thread, reader thread and device
// thread must end cleanly, whatever moment the stop comes at.
#include <gtest/gtest.h>

#include <memory>

#include "reelhouse/audio/PcmAudioPlayer.h"
#include "reelhouse/audio/PlayerModule.h"
#include "reelhouse/audio/tests/ClassicAudioTestSupport.h"
#include "platform/audio/VirtualAudio.h"
#include "client/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;

TEST(PlayerModuleConcurrencyTest, RapidOpenAndStop) {
  audio::VirtualSettings settings;
  for (int i = 0; i < 2; ++i) settings.outputs[i].keepBuffers = 0;
  auto backend = audio::InstallVirtualBackend(settings);
  const std::string mp3 = TFakeLogger::Mp3Fixture(60);
  {
    TPlayerMod mod;
    mod.Configure(0, 0, 1, 25, false);
    mod.Configure(1, 1, 1, 25, true);
    for (int i = 0; i < 200; ++i) {
      const int ch = i % 2;
      mod.Open(ch, new TMemoryDataStream(mp3), true, false, 0, i % 3 == 0 ? 300 : 0, -20);
      switch (i % 4) {
        case 0: break;  // stopped at once
        case 1: mod.ResumeOutput(ch); break;
        case 2:
          WaitUntil([&] { return mod.IsCued(ch); }, 2000);
          mod.ResumeOutput(ch);
          break;
        case 3:
          mod.SetVolume(ch, -3);
          mod.RefreshStatus(ch);
          break;
      }
      int left, right;
      mod.GetLevels(ch, left, right);
      mod.GetPosition(ch);
      if (i % 5 == 0) {
        // Not waiting: the next Open of the channel joins the player.
        mod.Stop(ch, false);
        ASSERT_TRUE(WaitUntil([&] { return !mod.IsActive(ch); }, 10000)) << i;
      } else {
        mod.Stop(ch, true);
        EXPECT_FALSE(mod.IsActive(ch));
      }
    }
    // Left playing: the destruction stops them.
    mod.Open(0, new TMemoryDataStream(mp3), true, false, 0, 0, 0);
    mod.Open(1, new TMemoryDataStream(mp3), true, false, 0, 0, 0);
    mod.ResumeOutput(1);
  }
  EXPECT_EQ(TPCMAudioPlayer::LiveCount(), 0u);
  audio::SetAudioBackend(nullptr);
}

}  // namespace
}  // namespace tw
