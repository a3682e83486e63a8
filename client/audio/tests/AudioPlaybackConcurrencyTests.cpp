#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/tests/PlaybackTestSupport.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::TGeneratedPcm;
using testing::TUiQueue;
using testing::TVirtualRender;

// Plays and stops in quick succession, many of them right at a stream's
// end: every stream is freed exactly once, no notice reaches a playback it
// does not belong to, and the module ends idle.
TEST(AudioPlaybackConcurrencyTest, RapidPlaysAndStops) {
  // A 1 ms device period: a 10 ms device buffer, so streams end quickly.
  TVirtualRender render(audio::PcmFormat{48000, 2, 32, true}, 10000);
  TUiQueue ui;
  std::atomic<int> freed{0};
  int made = 0;
  {
    TAudioPlaybackModule m(ui.Poster());
    auto waitFinished = [&] {
      auto end = std::chrono::steady_clock::now() + 20s;
      while (m.PlayerThread() && !m.PlayerThread()->Finished() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    };
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(i);
      const int64_t frames = i % 3 == 0 ? 441 : 2205;  // 10 or 50 ms
      ++made;
      ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "clip", i, new TGeneratedPcm(44100, 2, frames, 1000, 0.3, &freed),
                                    frames * 4, true, 44100, PLAY_PROJECT, (i % 4) * 1001));
      switch (i % 5) {
        case 0:  // replaced at once by the next request
          break;
        case 1:  // stopped, and its end seen
          m.StopPlayer();
          ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));
          break;
        case 2:  // stopped exactly at its end, with its own notice still queued
          waitFinished();
          m.StopPlayer();
          break;
        case 3:  // ended by itself; the next request comes before its notice is run
          waitFinished();
          break;
        case 4:  // stopped while it plays; replaced before the stop is seen
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
          m.StopPlayer();
          break;
      }
      int left, right;
      m.GetPlayerAudioLevels(left, right);
      (void)m.PositionMS();
      if (i % 10 == 9) ui.Drain();
      if (m.PlayerActive()) {
        EXPECT_EQ(m.PlayerClipID(), i);
      }
    }
    m.StopPlayer();
    ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));
    EXPECT_EQ(m.PlayerClipID(), -1);
    // A last playback left to the module's end.
    ++made;
    ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, new TGeneratedPcm(44100, 2, 44100, 1000, 0.3, &freed), 176400,
                                  true, 44100, PLAY_PROJECT, 0));
  }
  ui.Drain();  // notices of a module that is gone do nothing
  EXPECT_EQ(freed, made);
}

}  // namespace
}  // namespace tw
