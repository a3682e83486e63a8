// Playback from the main window against the scripted logger, heard on the
// virtual sound backend: Play and Monitor requests, what a failed request
// leaves, the timer that moves the cursor, and playback following the
// cursor and the channel.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QTimer>
#include <string>
#include <vector>

#include "clipdeck/app/tests/MainFormHarness.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "client/audio/MadLibrary.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "shared/web/HttpDate.h"

namespace tw {
namespace {

using namespace tw::testing;

// An archive reply that plays for a minute, dated with the fixture's start.
TFakeReply LongClip() {
  TFakeReply r = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(2500), "audio/mpeg");
  r.Headers.push_back("Last-modified: " + TFakeLogger::Mp3FixtureStart());
  return r;
}


class MainFormPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
    fRig.Connect();
    ASSERT_EQ(Form().ChannelComboBox->count(), 3);
  }
  TMainForm& Form() { return fRig.Form(); }
  void Put(DayTime t) { Form().SetTimeLineTime(t, true, TRepositionAutoPlayMode::NoChange); }
  // Waits until the playing position has passed ms.
  bool PlayedFor(int64_t ms) {
    return PumpUntil([&] { return fRig.fPlayback.PositionMS() > ms || !fRig.fPlayback.PlayerActive(); }) &&
           fRig.fPlayback.PlayerActive();
  }

  ScopedTimeZone fZone{"UTC0"};
  TMainFormRig fRig{true};
};

TEST_F(MainFormPlaybackTest, PlaySendsTheStartOnlyShowsTheClipsStartAndTheCursorFollows) {
  Put(Utc(2024, 5, 1, 10, 10));
  Form().PlaySelectionAct->trigger();
  ASSERT_TRUE(fRig.fPrompter.Texts().empty()) << fRig.fPrompter.Texts()[0];
  const std::vector<TFakeRequest> mp3 = fRig.Requests("mp3");
  ASSERT_EQ(mp3.size(), 1u);
  EXPECT_EQ(mp3[0].Query, "command=mp3&channel=0&startdate=20240501&starttime=101000");
  // The reply's Last-Modified dates the clip: 10:00:00.
  EXPECT_EQ(Form().fPlayAudioStartTime, FixtureStart());
  EXPECT_EQ(Label(Form().PlayTimeTypeLabel), "ARCHIVE: ");
  EXPECT_EQ(Label(Form().PlayTimeLabel), "10:00:00 AM Wed, May 01");
  EXPECT_EQ(fRig.fPlayback.AudioCaption(), "Archive: Studio A");
  EXPECT_TRUE(Form().Timer1->isActive());
  EXPECT_TRUE(Form().StopPlayerAct->isEnabled());
  EXPECT_TRUE(Form().PlayLiveAct->isEnabled()) << "Monitor stays available while archive audio plays";
  EXPECT_EQ(Form().fPlayerLastPlayedChannelComboBoxIdx, 0);

  // Every second tick puts the cursor on the sample being heard.
  ASSERT_TRUE(PlayedFor(1200));
  Form().Timer1->stop();
  Form().fVuMeterTimeCount = 0;
  const DayTime before = Form().GetTimeLineTime();
  Form().Timer1Timer();
  EXPECT_EQ(Form().GetTimeLineTime(), before) << "an odd tick";
  Form().Timer1Timer();
  const DayTime heard = FixtureStart() + fRig.fPlayback.PositionAsTime();
  EXPECT_NEAR(Form().GetTimeLineTime(), heard, 1.01 * kOneSecond);
  EXPECT_LE(Form().GetTimeLineTime(), heard);
  // Not while the user drags the time line.
  Form().fTimeLineInMousePan = true;
  Form().Timer1Timer();
  Form().Timer1Timer();
  EXPECT_NEAR(Form().GetTimeLineTime(), heard, 1.01 * kOneSecond);
  Form().fTimeLineInMousePan = false;
  Form().Timer1->start();

  // The clip's end: the next tick finds the player gone and resets the labels.
  ASSERT_TRUE(PumpUntil([&] { return Label(Form().PlayTimeTypeLabel) == "Stop: "; }, 30000));
  EXPECT_EQ(Label(Form().PlayTimeLabel), "[n/a]");
  EXPECT_FALSE(Form().Timer1->isActive());
  EXPECT_FALSE(Form().StopPlayerAct->isEnabled());
  EXPECT_EQ(Form().fPlayerLastPlayedChannelComboBoxIdx, -1);
}

TEST_F(MainFormPlaybackTest, AFailedPlayLeavesTheRunningPlaybackAsItWas) {
  fRig.fLogger.SetReply("mp3", LongClip());
  Put(Utc(2024, 5, 1, 10, 10));
  Form().PlaySelection();
  ASSERT_TRUE(PlayedFor(200));
  const std::string type = Label(Form().PlayTimeTypeLabel), time = Label(Form().PlayTimeLabel);

  TFakeReply silent = LongClip();
  silent.StallAfter = 0;
  struct Case {
    const char* what;
    TFakeReply reply;
    const char* message;
  } cases[] = {
      {"an error reply", TFakeReply::Error(500, "Busy"),
       "Unable to play requested audio.\nHTTP/1.1 500 Internal Server Error"},
      {"a reply that is no MPEG audio", TFakeReply::Bytes(std::string(70000, 'x'), "audio/mpeg"),
       "Unable to decode the mpeg audio!"},
      {"no answer within the time-out", silent, "Unable to play requested audio.\nThe server did not answer in time."},
  };
  fRig.Settings().SetServerTimeOutSeconds(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fRig.fPrompter.Clear();
    fRig.fLogger.SetReply("mp3", c.reply);
    Put(Utc(2024, 4, 30, 10, 30));
    Form().PlaySelection();
    fRig.fLogger.ReleaseStalls();
    EXPECT_EQ(fRig.fPrompter.Texts(), std::vector<std::string>{c.message});
    EXPECT_FALSE(fRig.fPrompter.Waited(0));
    EXPECT_TRUE(fRig.fPlayback.PlayerActive()) << "the running playback goes on";
    EXPECT_EQ(Label(Form().PlayTimeTypeLabel), type);
    EXPECT_EQ(Label(Form().PlayTimeLabel), time);
    EXPECT_EQ(Form().fPlayAudioStartTime, FixtureStart());
    EXPECT_EQ(Form().fPlayerLastPlayedChannelComboBoxIdx, 0);
  }
  // The cursor still follows the audio heard, from its own start.
  Form().fVuMeterTimeCount = 1;
  Form().Timer1Timer();
  EXPECT_NEAR(Form().GetTimeLineTime(), FixtureStart() + fRig.fPlayback.PositionAsTime(), 1.01 * kOneSecond);

  // Connecting again stops the player first.
  Form().ServerConnect();
  EXPECT_EQ(Label(Form().PlayTimeTypeLabel), "Stop: ");
  EXPECT_TRUE(PumpUntil([&] { return !fRig.fPlayback.PlayerActive(); }));
}

TEST(MainFormMonitorTest, MonitorAsksForTheSettingsBitRateAndIsNotMovedByTheCursor) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  ScopedTimeZone zone("UTC0");
  {
    TMainFormRig rig;  // no settings window
    rig.Connect();
    TMainForm& form = rig.Form();
    form.PlayLiveAct->trigger();
    ASSERT_TRUE(rig.fPrompter.Texts().empty()) << rig.fPrompter.Texts()[0];
    const std::vector<TFakeRequest> live = rig.Requests("live");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].Query, "command=live&channel=0&bitrate=128") << "128 without a settings window";
    EXPECT_EQ(Label(form.PlayTimeTypeLabel), "LIVE: ");
    EXPECT_EQ(rig.fPlayback.AudioCaption(), "Monitor: Studio A");
    EXPECT_FALSE(form.PlayLiveAct->isEnabled()) << "not again while the monitor plays";
    ASSERT_TRUE(PumpUntil([&] { return rig.fPlayback.PositionMS() > 100; }));

    // Cursor moves and ticks leave the monitor alone.
    const DayTime cursor = Utc(2024, 5, 1, 10, 10);
    form.SetTimeLineTime(cursor, true, TRepositionAutoPlayMode::NoChange);
    form.SetTimeLineTime(cursor - 60 * kOneSecond, true, TRepositionAutoPlayMode::StopPlayer);
    form.fVuMeterTimeCount = 1;
    form.Timer1Timer();
    EXPECT_NEAR(form.GetTimeLineTime(), cursor - 60 * kOneSecond, 1e-9);
    EXPECT_TRUE(rig.fPlayback.PlayerActive());
    EXPECT_EQ(rig.Requests("live").size(), 1u);

    // Stop, and Monitor is available again.
    form.StopPlayerAct->trigger();
    EXPECT_EQ(Label(form.PlayTimeTypeLabel), "Stop: ");
    EXPECT_EQ(Label(form.PlayTimeLabel), "[n/a]");
    EXPECT_TRUE(form.PlayLiveAct->isEnabled());
    EXPECT_TRUE(PumpUntil([&] { return !form.StopPlayerAct->isEnabled(); })) << "the end notice refreshes Stop";
  }
  // With the settings window its rate is asked for.
  TMainFormRig rig(true);
  rig.Settings().SetMonitorBitRateKbs(64);
  rig.Connect();
  rig.Form().PlayLive();
  const std::vector<TFakeRequest> live = rig.Requests("live");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Field("bitrate"), "64");
}

TEST_F(MainFormPlaybackTest, ArchivePlaybackFollowsTheCursorAndTheChannel) {
  TMainFormRig& rig = fRig;
  rig.fLogger.SetReply("mp3", LongClip());
  TMainForm& form = rig.Form();
  const QPointF at(400, 30);
  auto drag = [&] {
    form.TimeLineMouseDown(Qt::LeftButton, at);
    form.TimeLineMouseMove(Qt::LeftButton, at + QPointF(20, 0));
    form.TimeLineMouseUp(Qt::LeftButton, at + QPointF(20, 0));
  };
  form.SetTimeLineTime(Utc(2024, 5, 1, 10, 20), true, TRepositionAutoPlayMode::NoChange);
  form.PlaySelection();
  ASSERT_TRUE(PumpUntil([&] { return rig.fPlayback.PositionMS() > 100; }));

  // "Auto Play After Time Change" on: the release plays from the new cursor.
  rig.Settings().SetRepositionAutoPlays(true);
  drag();
  std::vector<TFakeRequest> mp3 = rig.Requests("mp3");
  ASSERT_EQ(mp3.size(), 2u);
  EXPECT_EQ(mp3[1].Field("starttime"), UtcTimeToRequestStr(form.GetTimeLineTime()));
  EXPECT_LT(form.GetTimeLineTime(), Utc(2024, 5, 1, 10, 20));
  EXPECT_TRUE(rig.fPlayback.PlayerActive());

  // Another channel: playback starts there at the same cursor time.
  const DayTime cursor = form.GetTimeLineTime();
  form.ChannelComboBox->setCurrentIndex(1);
  form.ChannelSelection();
  mp3 = rig.Requests("mp3");
  ASSERT_EQ(mp3.size(), 3u);
  EXPECT_EQ(mp3[2].Field("channel"), "1");
  EXPECT_EQ(mp3[2].Field("starttime"), UtcTimeToRequestStr(cursor));
  EXPECT_EQ(form.fPlayerLastPlayedChannelComboBoxIdx, 1);

  // The setting off: the release stops playback.
  rig.Settings().SetRepositionAutoPlays(false);
  drag();
  EXPECT_EQ(rig.Requests("mp3").size(), 3u);
  EXPECT_EQ(Label(form.PlayTimeTypeLabel), "Stop: ");

  // The monitor moves to a newly chosen channel.
  form.PlayLive();
  ASSERT_TRUE(PumpUntil([&] { return rig.fPlayback.PositionMS() > 50; }));
  form.ChannelComboBox->setCurrentIndex(2);
  form.ChannelSelection();
  const std::vector<TFakeRequest> live = rig.Requests("live");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].Field("channel"), "2");
  EXPECT_TRUE(form.fPlayerLastPlayedFromLive);
  EXPECT_EQ(rig.fPlayback.AudioCaption(), "Monitor: Main Out");
  form.show();
  QApplication::processEvents();
  SaveScreenshot(form, "ClipdeckMonitor", TW_SCREENSHOT_DIR);
}

}  // namespace
}  // namespace tw
