/*
 * Plays streams through TWasapiPlayer and TWindowsPlayerThread against a virtual output device,
 * then compares what the device recorded with what the stream held. PlayStream blocks until the
 * sound ends or is aborted, so the plain tests look at the recording after it returns, while the
 * abort and level tests need a second thread. The virtual render is set up before the player or
 * thread that uses it. Streams are handed over for good, and the freed counters check that they
 * are released exactly once, whether or not anything was played.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/Numbers.h"
#include "client/audio/WasapiPlayer.h"
#include "client/audio/WindowsPlayerThread.h"
#include "client/audio/tests/AudioTestSupport.h"
#include "client/audio/tests/PlaybackTestSupport.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::TGeneratedPcm;
using testing::TVirtualRender;


TWaveFormatEXT Pcm16(bool stereo, uint32_t rate) {
  TWaveFormatEXT f;
  f.SetFormatPCM16Ex(false, stereo, rate);
  return f;
}

// The bytes a stream delivers from its start.
std::vector<uint8_t> StreamBytes(uint32_t rate, uint16_t channels, int64_t frames) {
  TGeneratedPcm s(rate, channels, frames, 0, 0);
  std::string all = std::string(size_t(frames * 2 * channels), '\0');
  s.Read(all.data(), int64_t(all.size()));
  return {all.begin(), all.end()};
}

// The duration goes in as microseconds and comes out in 100 ns units, rounded up to a buffer of
// whole 128-byte units. At 44.1 kHz, 100 ms are 17,640 bytes; 138 x 128 = 17,664 bytes or 4,416
// frames last 100.136 ms, so 1,001,361. 19,200 bytes are already 150 x 128 and stay as they are.
TEST(WasapiPlayerTest, AlignedBufferDuration) {
  struct Case {
    const char* name;
    TWaveFormatEXT format;
    int64_t want;
  } cases[] = {
      // 17,640 bytes are not a multiple of 128: 17,664 bytes = 4,416 frames.
      {"44.1 kHz 16-bit stereo", Pcm16(true, 44100), 1001361},
      {"48 kHz 16-bit stereo: 19,200 bytes", Pcm16(true, 48000), 1000000},
      {"22.05 kHz mono: 4,410 bytes to 4,480", Pcm16(false, 22050), 1015873},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(TWasapiPlayer::AlignedBufferDuration(100000, k.format), k.want);
  }
}

TEST(WasapiPlayerTest, SharedModeConvertsToAFloatMix) {
  TVirtualRender render(kMixFloat);
  TWasapiPlayer player("");
  ASSERT_TRUE(player.PlayerActive());
  TWaveFormatEXT format = Pcm16(true, 44100);
  bool convertedAtStart = false;
  int64_t firstRate = 0;
  // The converter is looked for from inside the callback, while the sound plays, rather than after
  // PlayStream has returned. The test on 0 keeps the first report and ignores later ones.
  player.SetOnReadStatusProc([&](void* sender, int64_t bps, int64_t) {
    if (firstRate == 0) {
      firstRate = bps;
      convertedAtStart = static_cast<TWasapiPlayer*>(sender)->HasConverter();
    }
  });
  std::atomic<int> freed{0};
  auto* stream = new TGeneratedPcm(44100, 2, 4410, 1000, 0.5, &freed);
  EXPECT_EQ(player.PlayStream(true, &format, stream, true), audio::kAudioOk);
  EXPECT_EQ(freed, 1) << "the converter freed the stream";
  EXPECT_TRUE(convertedAtStart);
  // The reported rate is that of the device side: 48,000 frames x 8 bytes. The source stream
  // itself runs at 176,400 bytes per second.
  EXPECT_EQ(firstRate, 384000);
  EXPECT_EQ(player.AudioFrameBytes(), 8u);
  EXPECT_EQ(player.BytesPerSecond(), 384000);
  EXPECT_EQ(player.SharedMixFormat().Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(player.SharedMixFormat().SubFormat, WaveSubFormatGuid(WAVE_FORMAT_IEEE_FLOAT));
  auto m = testing::MeasureTone(testing::FloatChannel(render.Played(), 2, 0), 48000);
  // 4,410 source frames x 48000 / 44100 = 4,800; the tolerance covers the filter's edges.
  EXPECT_NEAR(double(m.length), 4800, 60);
  EXPECT_NEAR(m.peak, 0.5, 0.01);
}

TEST(WasapiPlayerTest, StreamInTheMixFormatPlaysBitExact) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    TVirtualRender render(kMix16);
    TWasapiPlayer player("");
    TWaveFormatEXT format = Pcm16(true, 44100);
    // 13,230 frames are 0.3 s, or 52,920 bytes. With no converter in the path, any changed byte is
    // an error of the play loop itself.
    auto* stream = new TGeneratedPcm(44100, 2, 13230, 0, 0);
    EXPECT_EQ(player.PlayStream(shared, &format, stream, true), audio::kAudioOk);
    EXPECT_FALSE(player.HasConverter());
    EXPECT_EQ(player.AudioFrameBytes(), 4u);
    std::vector<uint8_t> played = render.Played();
    std::vector<uint8_t> want = StreamBytes(44100, 2, 13230);
    // The last device buffer is filled up with zeros, so the recording may be longer than the
    // stream but not shorter. This check also keeps std::equal from reading past the end.
    ASSERT_GE(played.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), played.begin()));
    for (size_t i = want.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "closing silence";
    // The first buffer is not counted as played.
    EXPECT_EQ(player.BytesPlayed(), int64_t(want.size()) - int64_t(player.PlayerBufferFrameSize()) * 4);
  }
}

TEST(WasapiPlayerTest, EmptyStreamEndsAfterOneSilentBuffer) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    TVirtualRender render(kMix16);
    TWasapiPlayer player("");
    TWaveFormatEXT format = Pcm16(true, 44100);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(player.PlayStream(shared, &format, new TMemoryDataStream(), true), audio::kAudioOk);
    EXPECT_LT(SecondsSince(start), 1.9) << "no wait for a device event timed out";
    std::vector<uint8_t> played = render.Played();
    // Exactly one buffer, at 4 bytes per frame: an empty stream neither skips the device
    // altogether nor adds a further closing buffer.
    EXPECT_EQ(played.size(), size_t(player.PlayerBufferFrameSize()) * 4);
    EXPECT_EQ(std::count(played.begin(), played.end(), 0), std::ptrdiff_t(played.size()));
  }
}

TEST(WasapiPlayerTest, ExclusiveModeFallsBackToA32BitContainer) {
  audio::VirtualSettings vs;
  // The device accepts 32-bit integer samples and nothing else, so the 16-bit format asked for has
  // to be refused first and then offered again in a wider container.
  vs.outputs[0].sampleTypes = audio::kVirtualS32;
  TVirtualRender render(kMix16, 100000, vs);
  TWasapiPlayer player("");
  TWaveFormatEXT format = Pcm16(true, 44100);
  EXPECT_EQ(player.PlayStream(false, &format, new TGeneratedPcm(44100, 2, 4410, 0, 0), true), audio::kAudioOk);
  const TWaveFormatEXT& used = player.SharedMixFormat();
  EXPECT_EQ(used.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(used.Format.wBitsPerSample, 32);
  // The container has 32 bits but the sound still has 16 valid ones, and a frame grows from 4 to 8
  // bytes.
  EXPECT_EQ(used.wValidBitsPerSample, 16);
  EXPECT_EQ(used.dwChannelMask, 3u);
  EXPECT_EQ(player.AudioFrameBytes(), 8u);
  std::vector<uint8_t> played = render.Played();
  ASSERT_GE(played.size(), 4410u * 8);
  // The generator's sample is frame + channel, and it is rescaled from full scale to full scale,
  // not shifted by 16 bits. Frame 97 on the left gives 97 / 32767 x 2147483647 = 6,357,186, where
  // a shift would give 6,356,992. Checking every 97th frame is enough to catch a slip in position
  // or scale.
  for (int f = 0; f < 4410; f += 97)
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(GetLEi32(&played[size_t(8 * f + 4 * c)]), int32_t(RoundHalfEven((f + c) / 32767.0 * 2147483647.0)))
          << "frame " << f;

  // A device that takes neither: nothing plays, and the stream is freed.
  audio::VirtualSettings floatOnly;
  floatOnly.outputs[0].sampleTypes = audio::kVirtualFloat;
  TVirtualRender refusing(kMix16, 100000, floatOnly);
  TWasapiPlayer refused("");
  std::atomic<int> freed{0};
  EXPECT_EQ(refused.PlayStream(false, &format, new TGeneratedPcm(44100, 2, 4410, 0, 0, &freed), true),
            audio::kAudioUnsupportedFormat);
  // Ownership passes to the player even when it refuses the format, so a caller must not free the
  // stream after an error.
  EXPECT_EQ(freed, 1);
  EXPECT_TRUE(refusing.Played().empty());
}

TEST(WasapiPlayerTest, AbortWakesTheExclusiveWait) {
  // A 10 s buffer: the loop waits that long for the device between buffers.
  TVirtualRender render(kMix16, 10000000);
  TWasapiPlayer player("");
  TWaveFormatEXT format = Pcm16(true, 44100);
  // A value other than kAudioOk, so the final check fails if PlayStream never stored its result.
  int32_t result = -1;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { result = player.PlayStream(false, &format, new TGeneratedPcm(44100, 2, -1, 0, 0), true); });
  // Gives the other thread time to start the device and reach its wait; the stream is endless, so
  // it cannot finish by itself in the meantime.
  std::this_thread::sleep_for(300ms);
  player.Abort();
  t.join();
  // Well below the 10 s buffer: a loop that noticed the abort only at the next device event would
  // exceed it. The join comes first, because result is a plain variable written by the other
  // thread.
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(result, audio::kAudioOk);
}

TEST(WindowsPlayerThreadTest, TerminateBeforeTheThreadRunsIsKept) {
  TVirtualRender render(kMix16);
  std::atomic<int> freed{0};
  TWindowsPlayerThread thread("", true, Pcm16(true, 44100), new TGeneratedPcm(44100, 2, -1, 0, 0, &freed), true);
  bool ended = false;
  thread.SetOnTerminate([&] { ended = true; });
  // The request comes before Start and has to survive it. If starting reset the flag, the endless
  // stream would keep WaitFor from returning.
  thread.Terminate();
  auto start = std::chrono::steady_clock::now();
  thread.Start();
  thread.WaitFor();
  EXPECT_LT(SecondsSince(start), 5.0) << "an endless stream";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(thread.Finished());
  // Checked after WaitFor while the thread object still exists, so the stream is released by the
  // run itself even though no player took it over.
  EXPECT_EQ(freed, 1);
  EXPECT_TRUE(render.Played().empty()) << "no player played";
}

TEST(WindowsPlayerThreadTest, LevelsComeFromTheEndpointMeter) {
  struct Case {
    const char* name;
    audio::PcmFormat mix;
    bool stereo;
    double amplitude;
    int left, right;
  } cases[] = {
      {"stereo half scale", kMix16, true, 0.5, 16383, 16383},
      {"one meter channel, full scale", {44100, 1, 16, false}, false, 1.0, 32767, 32767},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TVirtualRender render(k.mix);
    // A square wave: every sample at the peak.
    std::string pcm;
    // 0.5 x 32767 = 16383.5 rounds to 16384, and the meter may come back one step lower, which the
    // tolerance of 1 below allows for.
    const int16_t peak = int16_t(std::lround(k.amplitude * 32767));
    for (int f = 0; f < 44100 * 4; ++f)
      for (int c = 0; c < (k.stereo ? 2 : 1); ++c) pcm += testing::Le16(uint16_t(f % 2 ? peak : -peak));
    TWindowsPlayerThread thread("", true, Pcm16(k.stereo, 44100), new TMemoryDataStream(pcm), true);
    // Asking for levels before the thread runs is allowed and yields 0.
    thread.UpdateVolumeLevels();
    EXPECT_EQ(thread.LastLeftLevel(), 0);
    thread.Start();
    auto end = std::chrono::steady_clock::now() + 10s;
    // The meter shows nothing until the device has begun to play, so it is polled. The 10 s
    // deadline is shared with the wait for the play time below and ends the test if no level ever
    // appears.
    do {
      std::this_thread::sleep_for(5ms);
      thread.UpdateVolumeLevels();
    } while (thread.LastLeftLevel() == 0 && std::chrono::steady_clock::now() < end);
    EXPECT_NEAR(thread.LastLeftLevel(), k.left, 1);
    // With a one-channel meter, that channel's level is reported on both sides.
    EXPECT_NEAR(thread.LastRightLevel(), k.right, 1);
    while (thread.PlayTimeMS() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GT(thread.PlayTimeMS(), 0u) << "the position moves";
    thread.Terminate();
    thread.WaitFor();
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Real time: the shared loop refills the device as it plays, so the device
// never runs dry between the first buffer and the end.
TEST(WasapiPlayerTimingTest, SharedLoopKeepsTheDeviceFed) {
  TVirtualRender render(kMixFloat);
  TWasapiPlayer player("");
  TWaveFormatEXT format = Pcm16(true, 44100);
  ASSERT_EQ(player.PlayStream(true, &format, new TGeneratedPcm(44100, 2, 44100, 1000, 0.5), true), audio::kAudioOk);
  std::vector<audio::PlayedBuffer> played = render.Backend().Played(0);
  // Makes sure there are enough buffers for the loop below to prove something about refilling.
  ASSERT_GT(played.size(), 20u);
  for (size_t i = 1; i < played.size(); ++i) {
    const int64_t frames = int64_t(played[i].data.size() / 8);
    const int64_t expected = frames * kTicksPerSecond / 48000;
    // Without a gap, a buffer ends its own duration after the one before it. For 480 frames at 48
    // kHz that is 10 ms, so an interval beyond 12 ms means the device ran dry. The 2 ms absorb
    // timing jitter.
    EXPECT_LE(played[i].endTime - played[i - 1].endTime, expected + 2 * kTicksPerMs) << "a gap before buffer " << i;
  }
}

}  // namespace
}  // namespace tw
