/*
 * Plays generated streams and a WAVE file through the playback module onto a virtual output, then
 * compares the bytes that reached the device, the position and the levels with computed values.
 * The end of a playback arrives as a notice in the test's queue, so the module stays active until
 * the test runs that queue. In the playback tests the device and queue are declared before the
 * module, so they outlive it when it stops its thread. The last two tests use the mixer directly,
 * for volume, mute and peak levels on the same kind of virtual endpoints.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/testing/TempDir.h"
#include "platform/audio/RenderClient.h"
#include "platform/time/FakeClock.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/Vis78Mixer.h"
#include "client/audio/tests/AudioTestSupport.h"
#include "client/audio/tests/PlaybackTestSupport.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::TGeneratedPcm;
using testing::TUiQueue;
using testing::TVirtualRender;

const int kForm = 0;  // stands for the requesting window

TEST(AudioPlaybackModuleTest, PlaysThroughAFloatMixAndKeepsTheFinalPosition) {
  TVirtualRender render(kMixFloat);
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  EXPECT_EQ(m.AudioFormat().Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(m.AudioFormat().Format.nChannels, 1);
  EXPECT_EQ(m.PlayerClipID(), -1);

  // 44,100 stereo 16-bit frames are 176,400 bytes, one second at 176,400 bytes/s, hence the
  // maximum of 1000 ms below.
  auto* tone = new TGeneratedPcm(44100, 2, 44100, 1000, 0.5);
  ASSERT_TRUE(m.PlayPCM16Stream(&kForm, "Tone", 7, tone, tone->GetSize(), true, 44100, PLAY_PROJECT, 0));
  EXPECT_TRUE(m.PlayerActive());
  EXPECT_EQ(m.PlayerClipID(), 7);
  EXPECT_EQ(m.RequestForm(), &kForm);
  EXPECT_EQ(m.AudioCaption(), "Tone");
  EXPECT_EQ(m.PlaybackType(), PLAY_PROJECT);
  EXPECT_EQ(m.MaxPositionMS(), 1000);

  // The peaks of the tone while it plays.
  int left = 0, right = 0;
  // The 25 ms sleep exceeds the 20 ms for which level reads share one reading, so each pass
  // measures anew. The loop also ends when the playback does, so a silent meter fails the checks
  // below instead of waiting on.
  ASSERT_TRUE(ui.RunUntil([&] {
    std::this_thread::sleep_for(25ms);
    m.GetPlayerAudioLevels(left, right);
    return left > 0 || !m.PlayerActive();
  }));
  // Half of the 16-bit full scale: 0.5 * 32,767 is 16,383.5.
  EXPECT_NEAR(left, 16383, 100);
  EXPECT_NEAR(right, 16383, 100);

  ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));
  // The end clears the clip and the form but keeps the caption and the final position.
  EXPECT_EQ(m.PlayerClipID(), -1);
  EXPECT_EQ(m.RequestForm(), nullptr);
  EXPECT_EQ(m.AudioCaption(), "Tone");
  const int64_t final = m.PositionMS();
  // What was submitted after the first device buffer (100 ms), up to the
  // silence that flushed the converter.
  EXPECT_GT(final, 800);
  EXPECT_LE(final, 1300);
  // A second read gives the same value: the position stands still once the module is idle.
  EXPECT_EQ(m.PositionMS(), final);
  m.GetPlayerAudioLevels(left, right);
  EXPECT_EQ(left, 0);

  // The device mixes at 48 kHz, so one second of the 44.1 kHz source comes out as about 48,000
  // frames; the pitch and peak must survive the conversion.
  auto m1 = testing::MeasureTone(testing::FloatChannel(render.Played(), 2, 0), 48000);
  EXPECT_NEAR(double(m1.length), 48000, 200);
  EXPECT_NEAR(m1.hz, 1000, 1);
  EXPECT_NEAR(m1.peak, 0.5, 0.01);

  // A new request starts from 0.
  ASSERT_TRUE(m.PlayPCM16Stream(&kForm, "Again", 8, new TGeneratedPcm(44100, 2, 44100, 1000, 0.5),
                                176400, true, 44100, PLAY_PROJECT, 0));
  EXPECT_LT(m.PositionMS(), 100);
}

// The stream and kMix16 are both 44.1 kHz stereo 16-bit, so no sample may change on the way.
TEST(AudioPlaybackModuleTest, StreamInTheMixFormatPassesBitExact) {
  TVirtualRender render(kMix16);
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  const int64_t frames = 22050;
  ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, new TGeneratedPcm(44100, 2, frames, 0, 0), frames * 4, true, 44100,
                                PLAY_FILE, 0));
  ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));
  std::vector<uint8_t> played = render.Played();
  // The first generator belongs to the module, so a second one with the same arguments supplies
  // the expected bytes.
  TGeneratedPcm again(44100, 2, frames, 0, 0);
  std::string want = testing::ReadAll(again);
  // The device may have received more than the stream, so only its first 22,050 * 4 = 88,200 bytes
  // are compared.
  ASSERT_GE(played.size(), want.size());
  EXPECT_TRUE(testing::SameBytes(std::string(played.begin(), played.begin() + std::ptrdiff_t(want.size())), want));
}

TEST(AudioPlaybackModuleTest, StopsReturnLongBeforeTheStreamsEnd) {
  TVirtualRender render(kMixFloat);
  TUiQueue ui;
  std::atomic<int> freed{0};
  const int64_t minute = 60 * 176400;
  auto play = [&](TAudioPlaybackModule& m) {
    ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, new TGeneratedPcm(44100, 2, 60 * 44100, 500, 0.3, &freed), minute,
                                  true, 44100, PLAY_PROJECT, 0));
  };
  {
    TAudioPlaybackModule m(ui.Poster());
    struct Case {
      const char* name;
      int playMs;  // before the stop
    } cases[] = {{"mid-play", 300}, {"before the player exists", 0}};
    // With no delay the stop can come before the thread has made its player; the abort must be
    // kept and handed to it.
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      play(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(k.playMs));
      auto start = std::chrono::steady_clock::now();
      m.StopPlayer();
      ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));
      // Ten seconds leaves room for a slow machine yet is far less than the minute that playing
      // out would take.
      EXPECT_LT(SecondsSince(start), 10.0);
    }
    EXPECT_EQ(freed, 2);

    // A new request stops the old one first; so does the module's end.
    play(m);
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    play(m);
    // No queue run is needed here: the replaced playback has ended and freed its stream by the
    // time the new request returns.
    EXPECT_EQ(freed, 3);
    EXPECT_TRUE(m.PlayerActive());
    EXPECT_LT(SecondsSince(start), 10.0);
  }
  // Leaving the scope destroyed the module in mid-play, which freed the fourth stream.
  EXPECT_EQ(freed, 4);
  ui.Drain();  // notices of a module that is gone do nothing
}

// A refused request leaves the stream with the caller although it asked for it to be freed, so the
// test deletes it itself. Neither the refusal nor a stop while idle posts a notice.
TEST(AudioPlaybackModuleTest, RefusesAStreamWithoutARate) {
  TVirtualRender render(kMix16);
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  std::atomic<int> freed{0};
  auto* stream = new TGeneratedPcm(44100, 2, 100, 0, 0, &freed);
  EXPECT_FALSE(m.PlayPCM16Stream(nullptr, "", 1, stream, 400, true, 0, PLAY_PROJECT, 0));
  EXPECT_FALSE(m.PlayerActive());
  EXPECT_EQ(freed, 0) << "the caller still has it";
  delete stream;
  m.StopPlayer();  // with nothing playing: nothing happens
  EXPECT_FALSE(m.PlayerActive());
  EXPECT_EQ(ui.Posted(), 0u);
}

TEST(AudioPlaybackModuleTest, StartsOnAFrame) {
  TVirtualRender render(kMix16);
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  // 10,001 bytes into a stereo stream: byte 10,000, frame 2,500.
  auto* ramp = new TGeneratedPcm(44100, 2, 44100, 0, 0);
  ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, ramp, 17640000, true, 44100, PLAY_PROJECT, 10001));
  // The maximum comes from the size passed in, 17,640,000 / 176,400 = 100 s, not from the one
  // second that the generator holds.
  EXPECT_EQ(m.MaxPositionMS(), 100000);
  // 10,000 / 176,400 s, and what the thread played since.
  const int64_t position = m.PositionMS();
  // 10,000 / 176,400 s is 56.7 ms, rounded to 57; the upper bound allows for what has played since
  // the start.
  EXPECT_GE(position, 57);
  EXPECT_LT(position, 57 + 200);
  // One whole frame is 4 bytes; waiting for it keeps the reads below within the vector.
  ASSERT_TRUE(ui.RunUntil([&] { return render.Played().size() >= 4; }));
  std::vector<uint8_t> played = render.Played();
  EXPECT_EQ(GetLEi16(&played[0]), 2500);
  EXPECT_EQ(GetLEi16(&played[2]), 2501);
  m.StopPlayer();
  ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));

  // A stream that cannot move starts where it stands.
  ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, new testing::TForwardOnlyStream(std::string(4000, '\0')), 4000,
                                false, 44100, PLAY_PROJECT, 2001));
  // Byte 2,001 would round down to 2,000, about 11 ms, but this stream's Seek stays at 0. The
  // position follows where the stream really stands, not the request.
  EXPECT_EQ(m.PositionMS(), 0);
}

TEST(AudioPlaybackModuleTest, PlaysAWaveFileFromAFraction) {
  TVirtualRender render(kMix16);
  testing::TempDir dir;
  // 1,000,002 data bytes of stereo frames counting up (the last frame is half).
  std::string data;
  // The left sample holds the low 15 bits of the frame number and the right one the rest, so all
  // 250,000 frames differ and no sample is negative.
  for (int f = 0; f < 250000; ++f) data += testing::Le16(uint16_t(f & 0x7FFF)) + testing::Le16(uint16_t(f >> 15));
  data += "xy";
  testing::WriteFile(dir.File("ramp.wav"),
                     testing::Riff(testing::Chunk("fmt ", testing::FmtBody(1, 2, 44100, 16)) + testing::Chunk("data", data)));
  testing::WriteFile(dir.File("bad.wav"), "RIFF....WAVEjunk");
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  // A malformed file and a missing one both give false, without an exception, and leave the module
  // idle.
  EXPECT_FALSE(m.PlayWaveFile(nullptr, "", 1, dir.File("bad.wav"), PLAY_PROJECT, 0));
  EXPECT_FALSE(m.PlayWaveFile(nullptr, "", 1, dir.File("missing.wav"), PLAY_PROJECT, 0));
  EXPECT_FALSE(m.PlayerActive());

  ASSERT_TRUE(m.PlayWaveFile(nullptr, "Ramp", 3, dir.File("ramp.wav"), PLAY_PROJECT, 0.5));
  // A wave file reports PLAY_FILE even though the request passed PLAY_PROJECT.
  EXPECT_EQ(m.PlaybackType(), PLAY_FILE);
  // The quotient is 5,668.95 ms, so this also checks rounding: cutting it off would give 5668.
  EXPECT_EQ(m.MaxPositionMS(), 5669);  // 1,000,002 / 176,400 s
  ASSERT_TRUE(ui.RunUntil([&] { return render.Played().size() >= 4; }));
  std::vector<uint8_t> played = render.Played();
  // Half of 1,000,002 is byte 500,001, cut to a frame boundary. Frame 125,000 reads as 26,696 on
  // the left and 3 on the right.
  EXPECT_EQ(GetLEi16(&played[0]), 125000 & 0x7FFF) << "byte 500,000 is frame 125,000";
  EXPECT_EQ(GetLEi16(&played[2]), 125000 >> 15);
  m.StopPlayer();
  ASSERT_TRUE(ui.RunUntil([&] { return !m.PlayerActive(); }));
}

TEST(AudioPlaybackModuleTest, LevelReadsWithinTwentyMsShareOneReading) {
  TVirtualRender render(kMix16);
  // Under the fake clock the age of a reading changes only through Advance, so the 20 ms limit can
  // be tested exactly.
  FakeClock clock;
  ScopedClock scoped(&clock);
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, new TGeneratedPcm(44100, 2, 30 * 44100, 1000, 0.5), 30 * 176400,
                                true, 44100, PLAY_PROJECT, 0));
  // A separate mixer shows when the tone is really sounding; without this wait, the 0 expected
  // below could simply mean that nothing had played yet.
  TVis78Mixer meter(false);
  ASSERT_TRUE(ui.RunUntil([&] { return meter.PeekLevel() > 0.4f; }));
  int left = -1, right = -1;
  // An age of exactly 20 ms still shares the old reading; one more millisecond makes a new one.
  clock.Advance(20);
  m.GetPlayerAudioLevels(left, right);
  EXPECT_EQ(left, 0) << "the reading at the start still counts";
  clock.Advance(1);
  m.GetPlayerAudioLevels(left, right);
  EXPECT_NEAR(left, 16383, 100);
  EXPECT_NEAR(right, 16383, 100);
}

TEST(AudioPlaybackModuleTest, AReplacedPlaybacksEndNoticeDoesNothing) {
  // A 2 ms device period keeps the device buffer short, so the 10 ms stream ends quickly.
  TVirtualRender render(kMix16, 20000);
  TUiQueue ui;
  TAudioPlaybackModule m(ui.Poster());
  ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 1, new TGeneratedPcm(44100, 2, 441, 0, 0), 1764, true, 44100,
                                PLAY_PROJECT, 0));
  // It ends by itself; its notice waits in the queue.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!m.PlayerThread()->Finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(m.PlayerThread()->Finished());
  // Finished turns true before the end handler has run, so the test waits for the post as well. It
  // must not run the queue yet, or the old notice would be used up before the replacement.
  ASSERT_TRUE(ui.WaitPosted(1));
  ASSERT_TRUE(m.PlayPCM16Stream(nullptr, "", 2, new TGeneratedPcm(44100, 2, 30 * 44100, 0, 0), 30 * 176400, true,
                                44100, PLAY_PROJECT, 0));
  // This runs the first playback's notice while the second plays; taken for the second's, it would
  // make the module idle.
  ui.Drain();
  EXPECT_TRUE(m.PlayerActive());
  EXPECT_EQ(m.PlayerClipID(), 2);
}

TEST(Vis78MixerTest, VolumeMuteAndChannelVolumes) {
  TVirtualRender render(kMix16);
  TVis78Mixer mixer(false);
  std::vector<std::pair<int, bool>> seen;
  void* sender = nullptr;
  mixer.SetOnVolumeChanged([&](void* s, int v, bool muted) {
    sender = s;
    seen.emplace_back(v, muted);
  });
  EXPECT_EQ(mixer.DeviceIdList(), audio::GetOutputDeviceNames());
  EXPECT_EQ(mixer.DeviceNameList(), audio::GetOutputDeviceNames());
  mixer.SelectAudioDevice("");
  ASSERT_EQ(seen.size(), 1u) << "selecting reports the volume once";
  EXPECT_EQ(seen[0], std::make_pair(65535, false));
  EXPECT_EQ(sender, &mixer);
  // The index plays no part: GetDevice answers the selected device, for 99 here as for 0 below.
  EXPECT_EQ(mixer.GetDevice(99), "Virtual Output 1");

  auto endpoint = render.Backend().Endpoint(audio::AudioDirection::Output, 0);
  endpoint->SetMasterScalar(0.5f);
  EXPECT_EQ(mixer.MasterVolume(), 32768) << "32,767.5 to even";
  struct Case {
    int write, read;
    float scalar;
  } cases[] = {{70000, 65535, 1.0f}, {-5, 0, 0.0f}, {32768, 32768, float(32768 / 65535.0)}};
  // Writes are clamped to 0..65,535 before they reach the endpoint, and each one reports the
  // clamped value. 32,768 becomes a scalar just above 0.5 and must read back unchanged.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.write);
    mixer.SetMasterVolume(k.write);
    EXPECT_EQ(mixer.MasterVolume(), k.read);
    EXPECT_FLOAT_EQ(endpoint->MasterScalar(), k.scalar);
    EXPECT_EQ(seen.back().first, k.read);
  }
  mixer.SetMute(true);
  EXPECT_TRUE(mixer.Mute());
  EXPECT_EQ(seen.back(), std::make_pair(32768, true));
  mixer.SetChannelVolume(1, 100000);
  EXPECT_EQ(mixer.GetChannelVolume(1, 7), 65535);
  mixer.SetChannelVolume(1, 16384);
  EXPECT_EQ(mixer.GetChannelVolume(1, 0), 16384);
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          mixer.GetChannelVolume(5, 0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "GetChannelVolume failed");
          throw;
        }
      },
      std::runtime_error);

  mixer.SelectAudioDevice("Virtual Output 2");
  EXPECT_EQ(mixer.GetDevice(0), "Virtual Output 2");
  EXPECT_EQ(mixer.MasterVolume(), 65535) << "each endpoint has its own";
  // Selecting another endpoint must end the notices from the old one, so a change there adds
  // nothing to the list.
  const size_t before = seen.size();
  endpoint->SetMasterScalar(0.25f);  // the first endpoint: no longer this mixer's
  EXPECT_EQ(seen.size(), before);

  // An unknown name leaves the mixer without an endpoint: reading the peak then gives 0, while the
  // setters throw.
  mixer.SelectAudioDevice("No such device");
  EXPECT_EQ(mixer.GetDevice(0), "");
  EXPECT_EQ(mixer.LastResult(), audio::kAudioNotFound);
  EXPECT_EQ(mixer.PeekLevel(), 0.0f);
  try {
    mixer.SetMasterVolume(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SetMasterVolume failed");
  }
  EXPECT_THROW(mixer.SetMute(false), std::runtime_error);
}

TEST(Vis78MixerTest, PeakLevelsOfTheSamplesPlayed) {
  TVirtualRender render(kMix16);
  TVis78Mixer mixer(false);
  // The stale 9.0 shows that the call replaces the vector's contents, with one level per channel.
  std::vector<float> levels{9.0f};
  EXPECT_EQ(mixer.GetPeekLevels(levels), 2u);
  EXPECT_EQ(levels, (std::vector<float>{0.0f, 0.0f}));

  std::unique_ptr<audio::RenderClient> client;
  ASSERT_EQ(audio::RenderClient::Activate("", &client), audio::kAudioOk);
  ASSERT_EQ(client->Initialize(audio::ShareMode::Shared, 0, 1000000, 0, kMix16), audio::kAudioOk);
  uint8_t* data = nullptr;
  ASSERT_EQ(client->GetBuffer(441, &data), audio::kAudioOk);
  // One non-zero sample per channel, at different frames. Peaks go by magnitude over 32,767:
  // -32,767 gives 1.0 and 8,192 about 0.25.
  for (int f = 0; f < 441; ++f) {
    PutLE16(data + 4 * f, uint16_t(f == 100 ? -32767 : 0));
    PutLE16(data + 4 * f + 2, uint16_t(f == 200 ? 8192 : 0));
  }
  ASSERT_EQ(client->ReleaseBuffer(441, 0), audio::kAudioOk);
  ASSERT_EQ(client->Start(), audio::kAudioOk);
  ASSERT_TRUE(TUiQueue().RunUntil([&] { return mixer.PeekLevel() > 0; }));
  ASSERT_EQ(mixer.GetPeekLevels(levels), 2u);
  EXPECT_FLOAT_EQ(levels[0], 1.0f);
  EXPECT_NEAR(levels[1], 0.25, 0.0001);
  // The single level is the loudest channel's, here the left.
  EXPECT_FLOAT_EQ(mixer.PeekLevel(), 1.0f);

  // Capture endpoints have no meter.
  TVis78Mixer capture(true);
  EXPECT_EQ(capture.DeviceIdList(), audio::GetInputDeviceNames());
  EXPECT_EQ(capture.GetDevice(0), "Virtual Input 1");
  EXPECT_EQ(capture.GetPeekLevels(levels), 0u);
  EXPECT_EQ(capture.ChannelCount(), 0u);
  EXPECT_EQ(capture.MasterVolume(), 65535);
}

}  // namespace
}  // namespace tw
