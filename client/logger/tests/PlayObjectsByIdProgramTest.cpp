// Play by id against the real logger on its virtual sound devices: an
// archived range and the live stream play the channel's tone on this
// process's virtual output, dated by the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "core/testing/TempDir.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "platform/time/Clock.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/tests/PlaybackTestSupport.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

const int kProgramForm = 1;
const audio::PcmFormat kProgramMix{44100, 2, 16, false};

// The tone of what the virtual output played (its left channel).
ToneMeasure PlayedTone(TVirtualRender& render) {
  return MeasureTone(Pcm16Channel(render.Played(0), 2, 0), 44100);
}

TEST(PlayObjectsByIdProgramTest, ArchivedAndLiveAudioPlayTheChannelsTone) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  TLoggerSetup setup;
  setup.Prefix = "tw-play-logger";
  TRunningLogger logger(setup);
  ASSERT_TRUE(logger.Start()) << logger.Error();
  TempDir home("tw-play-user");
  ScopedEnv envHome("HOME", home.Path());
  ScopedEnv envConfig("XDG_CONFIG_HOME", home.File("config"));

  TVirtualRender render(kProgramMix);
  TUiQueue ui;
  TAudioPlaybackModule playback(ui.Poster());
  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger.HostPort());
  mod.SetUserName("user");
  mod.SetUserPassword(setup.UserPassword);
  ASSERT_TRUE(mod.ReadConfigFromServer());
  TPlayObjectsById play(mod, playback);
  const int channel = mod.GetChannelInfo(0).ChannelIdx;

  // Three seconds ending five seconds ago, once the archive holds them (the
  // archiver lags the recorder, more so on a busy machine).
  const DayTime sec = 1 / 86400.0;
  ASSERT_TRUE(WaitUntil([&] { return GetClock().NowDays() > logger.StartedAt() + 12 * sec; }, 60000, 100));
  const DayTime to = std::floor(GetClock().NowDays() * 86400 - 5) / 86400, from = to - 3 * sec;
  ASSERT_TRUE(WaitUntil([&] { return mod.UpdateChannelSessions(0) && mod.GetChannelTimeRange(0).EndDate >= to; },
                        120000, 250));
  DayTime start = 0;
  ASSERT_TRUE(play.PlayServerUrl(&kProgramForm, mod.BuildPlayRequest(channel, from, to), "Archive", start));
  // The reply is dated with the range's start, to the second.
  EXPECT_NEAR(start, from, 0.5 * sec);
  ASSERT_TRUE(ui.RunUntil([&] { return !playback.PlayerActive(); }, 60000));
  ToneMeasure archived = PlayedTone(render);
  EXPECT_NEAR(archived.length / 44100.0, 3.0, 0.5);
  EXPECT_NEAR(archived.hz, 500, 5);

  // The live stream, dated with its first sample, plays until stopped.
  render.Backend().ClearPlayed(0);
  start = 0;
  const DayTime asked = GetClock().NowDays();
  ASSERT_TRUE(play.PlayServerUrl(&kProgramForm, mod.BuildMonitorRequest(channel, 64), "Live", start));
  EXPECT_NEAR(start, asked, 30 * sec);
  ASSERT_TRUE(ui.RunUntil([&] { return render.Played(0).size() >= 44100 * 4 * 2 || !playback.PlayerActive(); }, 60000));
  EXPECT_TRUE(playback.PlayerActive());
  play.StopPlayObject();
  ASSERT_TRUE(ui.RunUntil([&] { return !playback.PlayerActive(); }, 20000));
  EXPECT_NEAR(PlayedTone(render).hz, 500, 5);
}

}  // namespace
}  // namespace tw
