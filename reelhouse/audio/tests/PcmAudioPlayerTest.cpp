/*
 * Checks the player that reads PCM through a callback and sends it to a sound output in small
 * buffers. The first tests cover the pure arithmetic of buffer planning and of the played
 * position. The others run a real player thread against a virtual output that records what it
 * gets. The usual order is Resume, which starts the thread and fills the buffers, a wait until
 * they are prepared, ResumeOutput, which starts the sound, and WaitFor, after which result, error
 * text and recorded bytes are compared.
 */
#include "reelhouse/audio/PcmAudioPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <chrono>

#include "reelhouse/audio/tests/ClassicAudioTestSupport.h"
#include "platform/audio/VirtualAudio.h"

namespace tw {
namespace {

using namespace tw::testing;

// The buffer is a sixteenth of the byte rate, cut down to whole frames: 176400 / 16 = 11,025
// becomes 11,024. The count is 16 per second plus one, with a ceiling of 80, so 2 seconds give 33
// and 10 seconds give 80. The refused rows would need 500 and 96,000 bytes, outside the range of
// 512 to 49,152.
TEST(PcmAudioPlayerPlanTest, BuffersOfASixteenthOfASecond) {
  struct Row {
    uint32_t rate;
    uint16_t channels, seconds;
    int result;
    uint32_t bytes, count, ms;
  } rows[] = {
      {44100, 2, 10, 0, 11024, 80, 62},  {44100, 2, 1, 0, 11024, 17, 62},   {22050, 1, 1, 0, 2756, 17, 62},
      {48000, 2, 8, 0, 12000, 80, 62},   {8000, 1, 2, 0, 1000, 33, 62},     {4000, 1, 10, paBadBufferSize, 0, 0, 0},
      {384000, 2, 1, paBadBufferSize, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.rate << " Hz, " << r.channels << " channels, " << r.seconds << " s");
    const TPlayerBufferPlan plan = PlanPlayerBuffers(MakePcmFormat(r.rate, r.channels), r.seconds);
    EXPECT_EQ(plan.Result, r.result);
    if (r.result != 0) continue;
    EXPECT_EQ(plan.BufferBytes, r.bytes);
    EXPECT_EQ(plan.Count, r.count);
    EXPECT_EQ(plan.BufferMs, r.ms);
  }
}

// The position at the last finished buffer, 1000, is carried on by the clock: 30 ms * 176.4 =
// 5,292 bytes. The time is capped at the 62 ms of a buffer, 10,936.8 bytes rounded to 10,937, so a
// late buffer cannot let the position run away.
TEST(PcmAudioPlayerPlanTest, PlayedPositionNeverRunsMoreThanABufferAhead) {
  struct Row {
    uint64_t doneTick, now;
    bool paused;
    int64_t position;
  } rows[] = {
      {0, 5000, false, 1000},             // nothing finished yet
      {4000, 4030, true, 1000},           // paused: stands still
      {4000, 4000, false, 1000},
      {4000, 4030, false, 1000 + 5292},   // 30 ms at 176,400 bytes a second
      {4000, 4500, false, 1000 + 10937},  // at most one buffer's 62 ms
  };
  for (const Row& r : rows)
    EXPECT_EQ(InterpolatedPlayedPosition(1000, r.doneTick, r.now, r.paused, 62, 176400), r.position) << r.now;
}

// Plays from a byte string through a player on virtual output 1.
class PcmAudioPlayerTest : public ::testing::Test {
 protected:
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  // Sets up output 0, the one that the error texts call Virtual Output 1. Each call makes a new
  // backend with an empty record.
  void Install(const audio::VirtualOutputSettings& out = {}) {
    audio::VirtualSettings s;
    s.outputs[0] = out;
    fBackend = audio::InstallVirtualBackend(s);
  }

  // failAfter: the source fails (-3) once this many bytes are out.
  std::unique_ptr<TPCMAudioPlayer> Make(std::string pcm, int64_t failAfter = -1) {
    // The callbacks below capture the fixture and use its buffer and counters, so the player must
    // be gone before the fixture is. The read counter is not reset here; a test that makes several
    // players sets it to zero itself.
    fPcm = std::move(pcm);
    fFailAfter = failAfter;
    const TWAVEFORMATEX format = MakePcmFormat(44100, 2);
    auto p = std::make_unique<TPCMAudioPlayer>(&format, -1, 3, 2);
    p->SetOnReadData([this](TPCMAudioPlayer*, uint16_t tag, int& result, uint32_t& bytesRead, bool& endOfData,
                            uint32_t maxBytes, uint8_t* buffer) {
      EXPECT_EQ(tag, 3);
      // Checked before copying, so the failure arrives with the first request at or past the
      // limit. With a limit of exactly three buffers, three full ones are delivered first.
      if (fFailAfter >= 0 && static_cast<int64_t>(fOut) >= fFailAfter) {
        result = -3;
        return;
      }
      const size_t n = std::min<size_t>(maxBytes, fPcm.size() - fOut);
      std::memcpy(buffer, fPcm.data() + fOut, n);
      fOut += n;
      bytesRead = static_cast<uint32_t>(n);
      // The end is reported by a request of its own that gives no bytes, not together with the
      // last data.
      endOfData = n == 0;
      result = n ? 0 : -17;
    });
    p->SetOnDone([this](TPCMAudioPlayer*, uint16_t tag) { ++fDone; });
    return p;
  }

  std::string Played() {
    std::string all;
    for (const auto& b : fBackend->Played(0)) all.append(b.data.begin(), b.data.end());
    return all;
  }

  std::shared_ptr<audio::VirtualAudioBackend> fBackend;
  std::string fPcm;
  int64_t fFailAfter = -1;
  std::atomic<size_t> fOut{0};  // what the source gave, on the reader thread
  std::atomic<int> fDone{0};
};

// The channels use different ramps, so swapped channels or lost bytes show up in a comparison. The
// subtraction is done in size_t and can wrap; the cast to int16_t brings the negative value back,
// so frame 0 holds -10000 and 5000.
std::string RampPcm(size_t frames) {
  std::string pcm;
  for (size_t i = 0; i < frames; ++i) {
    pcm += Le16(static_cast<uint16_t>(static_cast<int16_t>((i * 37) % 20000 - 10000)));
    pcm += Le16(static_cast<uint16_t>(static_cast<int16_t>(5000 - (i * 11) % 10000)));
  }
  return pcm;
}

TEST_F(PcmAudioPlayerTest, PlaysEverythingThroughItsGainThenEnds) {
  Install();
  struct Row {
    double dB;
    size_t frames;
  } rows[] = {{0, 13000}, {-6, 13000}, {0, 1000}};  // the last one less than a buffer
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.dB << " dB, " << row.frames << " frames");
    fBackend->ClearPlayed(0);
    fOut = 0;
    fDone = 0;
    auto p = Make(RampPcm(row.frames));
    p->SetVolume(row.dB);
    p->Resume();
    // Buffers are prepared while the output still stands paused. The count has to be read now,
    // because it falls to zero once everything has played.
    ASSERT_TRUE(WaitUntil([&] { return p->PreparedCount() > 0; }, 10000));
    EXPECT_EQ(p->PreparedCount(), 33u);  // 2 s of 1/16-second buffers
    p->ResumeOutput();
    p->WaitFor();
    EXPECT_EQ(fDone, 1);
    EXPECT_EQ(p->ReturnValue(), 0);
    std::string expected = fPcm;
    // The expected bytes go through the same gain table as the player is meant to use, so the
    // comparison is exact instead of needing a tolerance.
    ApplyGainTable(*BuildGainTable(GainRatioForDb(row.dB, TGainFloor::SilentBelowFloor)),
                   reinterpret_cast<uint8_t*>(expected.data()), static_cast<uint32_t>(expected.size()));
    EXPECT_TRUE(SameBytes(Played(), expected));
    // Rounded up to whole buffers: 13,000 frames are 52,000 bytes, which need 5, and 1,000 frames
    // need 1.
    EXPECT_EQ(fBackend->Played(0).size(), (row.frames * 4 + 11023) / 11024);
    EXPECT_EQ(p->GetPlayedPosition(), static_cast<int64_t>(fPcm.size()));
    EXPECT_EQ(p->ErrorText(), "");
    int l1, r1, l2, r2;
    p->GetLevels(l1, r1);
    p->GetLevels(l2, r2);  // no buffer finished in between: the same peaks
    EXPECT_GT(l1, 0);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(p->PreparedCount(), 0u);
  }
}

TEST_F(PcmAudioPlayerTest, AFailingSourceEndsWithItsCodeAfterWhatItGave) {
  Install();
  auto p = Make(RampPcm(44100), 3 * 11024);
  p->Resume();
  ASSERT_TRUE(WaitUntil([&] { return p->PreparedCount() > 0; }, 10000));
  p->ResumeOutput();
  p->WaitFor();
  EXPECT_EQ(p->ReturnValue(), paSourceFailed);
  EXPECT_EQ(p->ErrorText(), "") << "the device worked";
  EXPECT_EQ(fDone, 1);
  // What was queued before the failure is still played to the end: exactly 33,072 bytes, no more
  // and no less.
  EXPECT_TRUE(SameBytes(Played(), fPcm.substr(0, 3 * 11024)));
}

// After a stop, with or without a pause before it, the position is what the
// output played, not what was queued (two seconds of buffers here).
TEST_F(PcmAudioPlayerTest, StoppedThePositionIsWhatTheOutputPlayed) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused first" : "stopped while playing");
    Install();
    fOut = 0;
    auto p = Make(RampPcm(44100 * 10));
    p->Resume();
    ASSERT_TRUE(WaitUntil([&] { return p->PreparedCount() > 0; }, 10000));
    p->ResumeOutput();
    ASSERT_TRUE(WaitUntil([&] { return Played().size() >= 176400; }, 20000));
    // The source must be over 20 buffers ahead of the one second played. A position taken from the
    // queue would then miss the tolerance of one buffer below by far.
    ASSERT_GT(fOut.load(), 176400u + 20 * 11024u) << "the queue holds more than the output played";
    if (pause) {
      p->PauseOutput();
      // Several buffer lengths of waiting, so a position that still followed the clock would
      // differ from the recorded bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(p->GetPlayedPosition(), static_cast<int64_t>(Played().size())) << "paused, the position stands";
    }
    p->Terminate();
    p->WaitFor();
    const auto played = static_cast<int64_t>(Played().size());
    EXPECT_NEAR(static_cast<double>(p->GetPlayedPosition()), static_cast<double>(played), 11024.0)
        << "within the buffer that was playing";
    // At 176,400 bytes a second, 100 ms are 17,640 bytes, more than the tolerance, so a position
    // that kept running would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NEAR(static_cast<double>(p->GetPlayedPosition()), static_cast<double>(played), 11024.0) << "and it stays";
  }
}

TEST_F(PcmAudioPlayerTest, AStalledOutputEndsThePlayer) {
  for (bool holds : {false, true}) {
    SCOPED_TRACE(holds ? "keeps its buffers" : "gives them back");
    audio::VirtualOutputSettings out;
    // After 200 ms the output stops playing. It then either keeps the buffers it holds or hands
    // them back unplayed, and the player must recognise both as a failed device.
    out.stallAfterMs = 200;
    out.stallHoldsBuffers = holds;
    Install(out);
    fOut = 0;
    fDone = 0;
    auto p = Make(std::string(10 * 176400, '\0'));
    p->Resume();
    ASSERT_TRUE(WaitUntil([&] { return p->PreparedCount() > 0; }, 10000));
    p->ResumeOutput();
    // Waits with a time limit before the WaitFor below, so a player that misses the stall is
    // reported here.
    ASSERT_TRUE(WaitUntil([&] { return fDone == 1; }, 20000));
    p->WaitFor();
    EXPECT_EQ(p->ReturnValue(), paDeviceFailed);
    EXPECT_EQ(p->ErrorText(), "\"Virtual Output 1\" stopped playing");
    EXPECT_LT(fBackend->Played(0).size(), 10u);  // about 200 ms of 62-ms buffers
  }
}

TEST_F(PcmAudioPlayerTest, TerminatingAPausedPlayerClosesTheDevice) {
  Install();
  auto p = Make(RampPcm(44100 * 3));
  p->Resume();
  ASSERT_TRUE(WaitUntil([&] { return p->PreparedCount() > 0; }, 10000));
  EXPECT_EQ(p->GetPlayedPosition(), 0);
  p->Terminate();
  p->WaitFor();
  EXPECT_EQ(fDone, 1);
  EXPECT_EQ(p->ReturnValue(), paEndOfData);  // the reader's end counts as the end of the data
  // The output was never resumed, so none of the prepared buffers may have reached it.
  EXPECT_TRUE(fBackend->Played(0).empty());
  // The output is free again.
  std::unique_ptr<audio::OutputDevice> dev;
  // An output accepts one opener at a time, so this succeeds only if the ended player has closed
  // its device.
  EXPECT_EQ(fBackend->OpenOutput(0, audio::PcmFormat{44100, 2, 16}, nullptr, &dev), audio::AudioResult::Ok);
}

TEST_F(PcmAudioPlayerTest, OpenFailuresEndWithTheirCodes) {
  Install();
  std::unique_ptr<audio::OutputDevice> holder;
  // Keeps output 0 occupied for the whole test, which is what makes the row for a device in use
  // fail.
  ASSERT_EQ(fBackend->OpenOutput(0, audio::PcmFormat{44100, 2, 16}, nullptr, &holder), audio::AudioResult::Ok);
  struct Row {
    const char* what;
    std::optional<TWAVEFORMATEX> format;
    int device;
    int result;
    const char* text;  // what the owner can tell the user
  } rows[] = {{"no format", std::nullopt, 0, paNoMemory, "the sound output cannot be opened (code -6)"},
              {"in use", MakePcmFormat(44100, 2), 0, paAllocated,
               "\"Virtual Output 1\" cannot be opened: the device is in use"},
              {"no such device", MakePcmFormat(44100, 2), 12, paBadDevice, "there is no sound output 12"},
              {"too small a buffer", MakePcmFormat(4000, 1), 1, paBadBufferSize,
               "buffers of a sixteenth of a second of 4000 Hz mono audio are outside 512 .. 49,152 bytes"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int done = 0;
    TPCMAudioPlayer p(row.format ? &*row.format : nullptr, row.device, 0, 10);
    p.SetOnDone([&](TPCMAudioPlayer*, uint16_t) { ++done; });
    // Ends the data at the first request, so a player that opens against expectation finishes
    // quickly and fails the checks instead of playing on.
    p.SetOnReadData([](TPCMAudioPlayer*, uint16_t, int& result, uint32_t&, bool& end, uint32_t, uint8_t*) {
      result = -17;
      end = true;
    });
    p.Resume();
    p.WaitFor();
    EXPECT_EQ(p.ReturnValue(), row.result);
    EXPECT_EQ(p.ErrorText(), row.text);
    // The owner is told exactly once even when the device never opened, so it can rely on this
    // call for its clean-up.
    EXPECT_EQ(done, 1);
  }
  // Each player goes out of scope with its row, and the failed openings must not leave one counted
  // as live.
  EXPECT_EQ(TPCMAudioPlayer::LiveCount(), 0u);
}

}  // namespace
}  // namespace tw
