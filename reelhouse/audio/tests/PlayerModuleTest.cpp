#include "reelhouse/audio/PlayerModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "reelhouse/audio/FrMp3DecodeStream.h"
#include "reelhouse/audio/PcmAudioPlayer.h"
#include "reelhouse/audio/PcmGain.h"
#include "reelhouse/audio/tests/ClassicAudioTestSupport.h"
#include "platform/audio/VirtualAudio.h"
#include "client/net/HttpClientStream.h"
#include "client/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;

// A 0.6-second stereo tone as MP3, played on virtual output 1.
class PlayerModuleTest : public TToneMp3Test<600> {
 protected:
  void SetUp() override {
    TToneMp3Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fBackend = audio::InstallVirtualBackend();
  }
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  static std::string Decoded(const std::string& mp3) {
    TMemoryDataStream s(mp3);
    TFRMP3DecodeStream d(&s, false, false, 0);
    return ReadAll(d);
  }
  std::string Played() {
    std::string all;
    for (const auto& b : fBackend->Played(0)) all.append(b.data.begin(), b.data.end());
    return all;
  }
  // Opens channel 0, starts the sound once cued and waits for the end.
  void PlayToTheEnd(TPlayerMod& mod, const std::string& mp3) {
    mod.Open(0, new TMemoryDataStream(mp3), true, false, 0, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return mod.IsCued(0); }, 10000));
    mod.ResumeOutput(0);
    ASSERT_TRUE(WaitUntil([&] { return !mod.IsActive(0); }, 20000));
  }

  std::shared_ptr<audio::VirtualAudioBackend> fBackend;
};

TEST_F(PlayerModuleTest, PlaysTheDecodedAudioAtItsVolume) {
  const std::string pcm = Decoded(Fixture().Mp3);
  struct Row {
    double dB;
    bool inPlayer;
    TGainFloor floor;
  } rows[] = {{0, false, TGainFloor::SilentAtFloor}, {-6, false, TGainFloor::SilentAtFloor},
              {-64, true, TGainFloor::SilentBelowFloor}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.dB << " dB " << (row.inPlayer ? "in the player" : "in the stream"));
    fBackend->ClearPlayed(0);
    TPlayerMod mod;
    mod.Configure(0, -1, 4, 25, row.inPlayer);
    mod.SetVolume(0, row.dB);  // idle: kept for the next Open
    PlayToTheEnd(mod, Fixture().Mp3);
    std::string expected = pcm;
    ApplyGainTable(*BuildGainTable(GainRatioForDb(row.dB, row.floor)), reinterpret_cast<uint8_t*>(expected.data()),
                   static_cast<uint32_t>(expected.size()));
    EXPECT_TRUE(SameBytes(Played(), expected));
    // The size after the end is what was played.
    int64_t size;
    uint32_t rate;
    mod.GetSizeAndRate(0, size, rate);
    EXPECT_EQ(size, static_cast<int64_t>(pcm.size()));
    EXPECT_EQ(rate, 176400u);
    EXPECT_EQ(mod.GetPosition(0), size);
    EXPECT_EQ(mod.GetBitRate(0), 0);  // the chain is gone
  }
}

TEST_F(PlayerModuleTest, AStreamShorterThanThePrebufferIsCued) {
  TPlayerMod mod;  // 8 s of buffers, 25 % of them before the sound starts
  const std::string shortMp3 = Fixture().Mp3.substr(0, 8000);  // a quarter of a second
  mod.Open(0, new TMemoryDataStream(shortMp3), true, false, 0, 0, 0);
  EXPECT_EQ(mod.GetBitRate(0), 128000);
  ASSERT_TRUE(WaitUntil([&] { return mod.IsCued(0); }, 10000));
  EXPECT_TRUE(fBackend->Played(0).empty());  // still paused
  mod.ResumeOutput(0);
  ASSERT_TRUE(WaitUntil([&] { return !mod.IsActive(0); }, 20000));
  EXPECT_TRUE(SameBytes(Played(), Decoded(shortMp3)));
}

TEST_F(PlayerModuleTest, OpenRefusesABusyOrUnknownChannelAndCleansUpAFailure) {
  TPlayerMod mod;
  // Channel 2 plays on an output of its own: channel 1 holds the first,
  // and a second stream on it is refused as in use, which ends its player.
  mod.Configure(2, 1, 8, 25, false);
  mod.Open(1, new TMemoryDataStream(Fixture().Mp3), true, false, 0, 0, 0);
  struct Row {
    int channel;
    const char* message;
  } rows[] = {{1, "The selected player channel is currently in use!"}, {4, "Invalid player channel!"},
              {-1, "Invalid player channel!"}};
  for (const Row& row : rows) {
    auto source = std::make_unique<TMemoryDataStream>(Fixture().Mp3);  // still the caller's
    try {
      mod.Open(row.channel, source.get(), true, false, 0, 0, 0);
      ADD_FAILURE() << "opened " << row.channel;
    } catch (const EPlayerMod& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  EXPECT_TRUE(mod.IsActive(1));
  EXPECT_EQ(mod.GetBitRate(1), 128000);
  // A source that is no MP3: the decoder's error, and nothing left behind.
  try {
    mod.Open(2, new TMemoryDataStream(std::string(5000, 'x')), true, false, 0, 0, 0);
    ADD_FAILURE() << "opened";
  } catch (const EFRMP3Stream& e) {
    EXPECT_STREQ(e.what(), TFRMP3DecodeStream::kNoAudioMessage);
  }
  EXPECT_FALSE(mod.IsActive(2));
  mod.Open(2, new TMemoryDataStream(Fixture().Mp3), true, false, 0, 0, 0);
  EXPECT_TRUE(mod.IsActive(2));
  // Out of range: nothing happens.
  mod.Stop(7, true);
  EXPECT_FALSE(mod.IsActive(7));
  EXPECT_FALSE(mod.IsCued(-1));
}

TEST_F(PlayerModuleTest, StopAbortsAStalledHttpSource) {
  TFakeLogger logger;
  TFakeReply live = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(400), "audio/mpeg");
  live.StallAfter = 20000;  // the head and some 50 frames, then nothing
  logger.SetReply("mp3", live);
  auto http = std::make_unique<TClientHttpStream>(32768, TSocketProfile::Classic);  // 30-s time-outs
  ASSERT_TRUE(http->Get(logger.Url("command=mp3"), nullptr, false));
  ASSERT_EQ(http->ResponceCode(), 200);
  TPlayerMod mod;
  mod.Open(0, http.release(), true, false, 0, 0, 0);
  mod.ResumeOutput(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader now waits for data
  EXPECT_TRUE(mod.IsActive(0));
  auto stopped = std::async(std::launch::async, [&] { mod.Stop(0, true); });
  // Well within the receive time-out: the abort ended the read.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  stopped.wait();
  EXPECT_FALSE(mod.IsActive(0));
  logger.ReleaseStalls();
}

TEST_F(PlayerModuleTest, StopWithoutWaitingIsJoinedByTheNextOpen) {
  TPlayerMod mod;
  mod.Configure(3, -1, 2, 25, false);
  mod.Open(3, new TMemoryDataStream(Fixture().Mp3), true, false, 0, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return mod.IsCued(3); }, 10000));
  mod.Stop(3, false);
  ASSERT_TRUE(WaitUntil([&] { return !mod.IsActive(3); }, 10000));
  EXPECT_EQ(TPCMAudioPlayer::LiveCount(), 1u);  // ended, not yet joined
  mod.Open(3, new TMemoryDataStream(Fixture().Mp3), true, false, 0, 0, 0);
  EXPECT_EQ(TPCMAudioPlayer::LiveCount(), 1u);  // the old one is gone
  mod.Stop(3, true);
  EXPECT_EQ(TPCMAudioPlayer::LiveCount(), 0u);
}

}  // namespace
}  // namespace tw
