// The channel player window and the extraction dialogs and window against a
// scripted logger.
#include "reelhouse/app/ChannelPlayerForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reelhouse/app/ExtractForms.h"
#include "reelhouse/app/tests/ReelhouseTestSupport.h"
#include "reelhouse/audio/PlayerModule.h"
#include "client/classic/FormatStringProcs.h"
#include "client/classic/LoggerClientMod.h"
#include "client/classic/StringProcs.h"
#include "core/Files.h"
#include "platform/ui/UiThread.h"
#include "client/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;


// A player window on a scripted logger; the channel's archive is one session.
class ChannelPlayerFormTest : public TReelhouseTest {
 protected:
  // Points the module at the scripted logger; the windows of a test share this module and so its
  // connection state.
  ChannelPlayerFormTest() {
    fClientMod.ServerAddress = fLogger.HostPort();
    fClientMod.UserName = "user";
  }
  // Builds a window with the channel chosen at ten seconds into the session. The handler captures
  // the fixture and reads the session's bounds at each call, so a test may change them after the
  // window exists. A time outside the session leaves both ends 0, which stands for no archive; the
  // two bounds themselves count as inside.
  std::unique_ptr<TChannelPlayerForm> Player() {
    auto p = std::make_unique<TChannelPlayerForm>(fClientMod);
    p->OnGetArchiveRange = [this](TChannelPlayerForm&, int, DayTime t, DayTime& from, DayTime& to) {
      from = to = 0;
      if (t >= fSessionStart && t <= fSessionEnd) {
        from = fSessionStart;
        to = fSessionEnd;
      }
    };
    p->SelectChannel("News", 0, fSessionStart + 10 * kOneSecond);
    return p;
  }

  // Declared before the module, whose poster is given its address, and therefore destroyed after
  // it.
  QObject fOwner;
  TAudioLoggerClientMod fClientMod{QtPoster(&fOwner)};
  TFakeLogger fLogger;
  // The session begins where the MP3 fixture does. fSessionEnd is computed from it and must stay
  // below it, since members are initialised in order of declaration.
  DayTime fSessionStart = ParseHttpDate(TFakeLogger::Mp3FixtureStart());
  DayTime fSessionEnd = fSessionStart + 3600 * kOneSecond;
};

TEST_F(ChannelPlayerFormTest, AWindowClosedDuringItsRequestGetsNoCompletion) {
  TFakeReply stalled = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg");
  // The reply stops before its first audio byte, so the request stays pending until the window
  // goes.
  stalled.StallAfter = 0;
  // A pushed reply serves one request; the next window's request gets the logger's standing one
  // and plays.
  fLogger.PushReply("mp3", stalled);
  auto player = Player();
  player->PlayActExecute();
  ASSERT_TRUE(player->RequestPending());
  ASSERT_TRUE(fLogger.WaitForRequests(1, 10000));
  EXPECT_EQ(player->StatusText(), "Requesting archived audio...");
  player->close();
  player.reset();
  // Closing does not wait for the server, which is still silent.
  EXPECT_FALSE(fClientMod.IsBusy());
  // Gives a late completion the chance to run; if one reached the destroyed window or raised a
  // message, it would show here.
  PumpFor(100);
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];

  // The module serves the next window as if nothing had happened.
  auto next = Player();
  next->PlayActExecute();
  ASSERT_TRUE(Pump([&] { return next->Playing(); }, 20000)) << next->StatusText();
  EXPECT_NE(next->StatusText().find("Playing archive: "), std::string::npos);
  next->StopActExecute();
  EXPECT_EQ(next->StatusText(), "Stopped");
}

TEST_F(ChannelPlayerFormTest, RepliesItCannotPlayAreReportedAndAMalformedDateIsIgnored) {
  auto player = Player();
  // The expected message is a prefix: the window may add to it after the HTTP status line. An
  // empty one marks the row that has to play.
  struct Row {
    const char* what;
    TFakeReply reply;
    const char* message;  // empty: plays
  } rows[] = {
      {"not MPEG", TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "text/plain"),
       "Audio stream is not MPEG audio. HTTP/1.1 200 OK"},
      {"refused", TFakeReply::Error(404, "The specified channel is not valid!"),
       "Unable to access audio stream. HTTP/1.1 404 Not Found"},
      {"a date that does not read", TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg"), ""},
  };
  // Neither the month nor the year or the hour can be read, so the reply offers no usable start
  // time.
  rows[2].reply.Headers.push_back("Last-modified: Someday, 99 Foo 20x5 25:61:00 GMT");
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    fPrompter.Clear();
    fLogger.PushReply("mp3", r.reply);
    // Twenty seconds differs from the ten that Player() chose, so the start time checked below can
    // come from this selection alone.
    player->SelectChannel("News", 0, fSessionStart + 20 * kOneSecond);
    player->PlayActExecute();
    ASSERT_TRUE(Pump([&] { return !player->RequestPending(); }, 20000));
    if (*r.message) {
      ASSERT_EQ(fPrompter.Texts().size(), 1u);
      EXPECT_EQ(fPrompter.Texts()[0].substr(0, std::string(r.message).size()), r.message);
      EXPECT_EQ(player->StatusText(), "Stopped");
      EXPECT_FALSE(player->IsPlayerActive());
    } else {
      ASSERT_TRUE(Pump([&] { return player->Playing(); }, 20000)) << player->StatusText();
      EXPECT_TRUE(fPrompter.Texts().empty());
      EXPECT_NEAR(player->StartTime(), fSessionStart + 20 * kOneSecond, 1e-9) << "the asked start stands";
      player->StopActExecute();
    }
  }
}

TEST_F(ChannelPlayerFormTest, RangesOutsideTheArchiveOrOfASecondDoNotPlay) {
  auto player = Player();
  // A hundred seconds before the session the handler reports no range, which disables the action.
  // Calling the method directly still has to answer with a message.
  player->SelectChannel("News", 0, fSessionStart - 100 * kOneSecond);
  player->UpdateActions();
  EXPECT_FALSE(player->PlayAct->isEnabled());
  player->PlayActExecute();
  // Shortens the session to one second; the existing window sees this because its handler reads
  // the field when asked.
  fSessionEnd = fSessionStart + kOneSecond;
  player->SelectChannel("News", 0, fSessionStart);
  player->PlayActExecute();
  EXPECT_EQ(fPrompter.Texts(), (std::vector<std::string>{"The selected time range does not exist in the archive!",
                                                         "The selected time range is to small to play!"}));
  // Both refusals come before anything is sent.
  EXPECT_EQ(fLogger.RequestCount(), 0u);
}

TEST_F(ChannelPlayerFormTest, PointsVolumeAndTexts) {
  auto player = Player();
  // The in and out points take over the selected time, so each is set by selecting first. 185 - 60
  // = 125 seconds, shown as 00:02:05.
  player->SelectChannel("News", 0, fSessionStart + 60 * kOneSecond);
  player->SetInPointActExecute();
  player->SelectChannel("News", 0, fSessionStart + 185 * kOneSecond);
  player->SetOutPointActExecute();
  player->UpdateActions();
  EXPECT_EQ(player->ValueText("Duration"), "0 days 00:02:05");
  EXPECT_TRUE(player->ExtractSelectsionAct->isEnabled());
  EXPECT_TRUE(player->PreviewOutPointAct->isEnabled());
  // The enabled state is worked out by UpdateActions, so it is refreshed before each trigger. The
  // loop has more rounds than there are steps, which proves that the action switches itself off at
  // the end of the range.
  for (int i = 0; i < 200; ++i) {
    player->UpdateActions();
    if (player->VolumeDownAct->isEnabled()) player->VolumeDownAct->trigger();
  }
  EXPECT_EQ(player->VolumeStep(), -127);
  // A step is half a decibel: -127 steps make -63.5 db, and the upper end of +32.0 db is step 64.
  EXPECT_EQ(player->ValueText("Volume"), "-63.5 db");
  for (int i = 0; i < 400; ++i) {
    player->UpdateActions();
    if (player->VolumeUpAct->isEnabled()) player->VolumeUpAct->trigger();
  }
  EXPECT_EQ(player->ValueText("Volume"), "+32.0 db");
  // From 1000 on the rate is cut to whole thousands and not rounded, so 127999 gives 127k. A rate
  // of 0 shows the bare unit.
  struct Row {
    int bps;
    const char* text;
  } rates[] = {{0, "bps"}, {999, "999 bps"}, {1000, "1k bps"}, {127999, "127k bps"}};
  for (const Row& r : rates) EXPECT_EQ(BitRateText(r.bps), r.text);
  EXPECT_EQ(VolumeText(0), "0.0 db");
  EXPECT_EQ(VolumeText(-1), "-0.5 db");
  player->LiveBaudRateChanged(128);
  EXPECT_EQ(player->PlayLiveAct->text().toStdString(), "Monitor (128)");
  ASSERT_EQ(player->BitRateItems.size(), 13u);
  EXPECT_EQ(player->BitRateItems[0]->text().toStdString(), "32,000 bps");
  // The system default comes first, followed by the devices of the virtual backend; the texts keep
  // their leading blank.
  ASSERT_GE(player->DeviceItems.size(), 2u);
  EXPECT_EQ(player->DeviceItems[0]->text().toStdString(), " System Default");
  EXPECT_EQ(player->ValueText("Playback Device"), " System Default");
  EXPECT_EQ(player->DeviceItems[1]->text().toStdString(), " Virtual Output 1");
}

TEST_F(ChannelPlayerFormTest, TheOptionsDialogRefusesWhatCannotSucceed) {
  TSelPathDlg paths;
  TExtractOptionsDlg dlg;
  dlg.SetPathDialog(&paths);
  double free = 1e12;
  // Replaces the query of the real disk. It captures free by reference, so each later assignment
  // changes what the dialog is told, while the total stays 2e12.
  dlg.VolumeSpace = [&](const std::string&, double& t, double& f) {
    t = 2e12;
    f = free;
  };
  TFileItemList sessions;
  TFileItem item;
  item.CreatedDateTime = fSessionStart;
  // 150 minutes, or 9000 seconds, in one session of 1,000,000 bytes.
  item.ModifiedDateTime = fSessionStart + 150 * 60 * kOneSecond;
  item.ByteSize = 1000000;
  sessions.Append(item);
  dlg.SetSessions("News", sessions);
  EXPECT_EQ(dlg.ValueText("Files To Create"), "3");
  EXPECT_EQ(dlg.ValueText("Required Space"), "1,000,000 ");
  EXPECT_EQ(dlg.ValueText("Disk Space"), "[no save path]");
  dlg.FileOverlapSeconds->setValue(10);  // two extra overlaps of 10 s in 2 h 30
  // Three files meet at two joins, and each repeats ten seconds: 20 of 9000 seconds at 1,000,000
  // bytes is about 2222 bytes.
  EXPECT_NEAR(dlg.OverlapBytes(), 2 * 10 / 9000.0 * 1000000, 1e-6);
  // Without overlap the space needed is again the plain 1,000,000 bytes on which the rows below
  // rely.
  dlg.FileOverlapSeconds->setValue(0);

  // With 1,000,000 bytes to write, 1000999 free is refused and 1001001 accepted, so the dialog
  // wants about a thousand bytes beyond the audio. Of the two odd station texts, ".." cannot name
  // a folder, while "../x" is accepted.
  struct Row {
    const char* what;
    std::string path;
    double free;
    const char* station;
    const char* warning;  // empty: accepted
  } rows[] = {
      {"no folder", fHome.File("missing"), 1e12, "News", "The destination file path is not valid!"},
      {"a full volume", fHome.Path(), 1000999, "News", "The extraction path does not contain enough free space!"},
      {"no folder name", fHome.Path(), 1e12, "..", "The station text can not be used as a folder name!"},
      {"enough", fHome.Path(), 1001001, "../x", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fPrompter.Clear();
    // Clears the result of the row before, so that an Accepted can come from this click alone.
    dlg.setResult(0);
    dlg.FilePath->setText(QString::fromStdString(r.path));
    dlg.StationIdText->setText(r.station);
    free = r.free;
    dlg.StartExtractBtnClick();
    if (*r.warning) {
      EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{r.warning});
      EXPECT_NE(dlg.result(), QDialog::Accepted);
    } else {
      EXPECT_TRUE(fPrompter.Texts().empty());
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
  }
  dlg.UpdateDiskSpace();
  EXPECT_EQ(dlg.ValueText("Disk Space"), "1,001,001 ");
  TFileItemList none;
  // The path, the station and the free space are still those of the accepted row, so the empty
  // session list is the sole reason left to refuse.
  dlg.SetSessions("News", none);
  fPrompter.Clear();
  dlg.StartExtractBtnClick();
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"The selected archive time range has no audio to extract!"});
  dlg.show();
  SaveScreenshot(dlg, "ReelhouseExtractOptions", TW_SCREENSHOT_DIR);
}

TEST_F(ChannelPlayerFormTest, PlayAndThePreviewsAskForTheirRanges) {
  // A DayTime counts days. The archive must go on for more than a day after the selected time, or
  // its end would cut the play request instead of the one-day limit.
  fSessionEnd = fSessionStart + 2;  // two days
  // Refusing each request is enough, as the test looks at what was asked for and not at what
  // plays.
  fLogger.SetReply("mp3", TFakeReply::Error(404, "No audio"));
  auto player = Player();
  player->SelectChannel("News", 0, fSessionStart + 60 * kOneSecond);
  player->SetInPointActExecute();
  player->SelectChannel("News", 0, fSessionStart + 200 * kOneSecond);
  player->SetOutPointActExecute();
  // Play starts from this selected time, while the previews go by the in and out points and ignore
  // it.
  player->SelectChannel("News", 0, fSessionStart + 100 * kOneSecond);
  struct Row {
    const char* what;
    void (TChannelPlayerForm::*action)();
    DayTime from, to;  // seconds after the session's start
  } rows[] = {
      {"play: at most a day", &TChannelPlayerForm::PlayActExecute, 100, 100 + 86400},
      {"preview in: five seconds from the in point", &TChannelPlayerForm::PreviewInPointActExecute, 60, 65},
      {"preview out: the five seconds before the out point", &TChannelPlayerForm::PreviewOutPointActExecute, 195, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Empties the logger's record, so entry 0 below belongs to this row.
    fLogger.ClearRequests();
    (player.get()->*r.action)();
    // The window and the module finish separately; both must be done before the next row asks
    // again.
    ASSERT_TRUE(Pump([&] { return !player->RequestPending() && !fClientMod.IsBusy(); }, 20000));
    ASSERT_EQ(fLogger.RequestCount(), 1u);
    EXPECT_EQ(fLogger.Requests()[0].Target,
              BuildMp3Request(0, fSessionStart + r.from * kOneSecond, fSessionStart + r.to * kOneSecond));
  }
}

TEST_F(ChannelPlayerFormTest, MonitoringFollowsTheChannelAndReconnectsWhenTheStreamEnds) {
  // The first live stream ends after a few seconds; the standing one does not.
  fLogger.PushReply("live", TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg"));
  auto player = Player();
  // Counts the live requests for one channel, given as the text that stands in the query.
  auto lives = [&](const char* channel) {
    int n = 0;
    for (const TFakeRequest& r : fLogger.Requests())
      if (r.Command == "live" && r.Field("channel") == channel) ++n;
    return n;
  };
  player->PlayLiveActExecute();
  ASSERT_TRUE(Pump([&] { return player->Playing(); }, 20000)) << player->StatusText();
  // A count of 2 alone would pass while the new stream is still being opened, so it must play as
  // well. The first stream has to run out before that, hence the longer limit.
  ASSERT_TRUE(Pump([&] { return lives("0") == 2 && player->Playing(); }, 60000))
      << "the window asks again once the stream ended: " << player->StatusText();
  EXPECT_NE(player->StatusText().find("Monitoring from: "), std::string::npos) << player->StatusText();

  // The same channel only moves the selected time; another one is monitored instead.
  player->SelectChannel("News", 0, fSessionStart + 30 * kOneSecond);
  EXPECT_NEAR(player->SelectedTime(), fSessionStart + 30 * kOneSecond, 1e-12);
  // Selecting the monitored channel again must not restart its stream, so the count stays as it
  // was.
  EXPECT_EQ(lives("0"), 2);
  player->SelectChannel("Sport", 1, fSessionStart + 40 * kOneSecond);
  // The switch sends a request of its own for channel 1, without another call of
  // PlayLiveActExecute.
  ASSERT_TRUE(Pump([&] { return lives("1") == 1 && player->Playing(); }, 20000)) << player->StatusText();
  EXPECT_EQ(player->Channel(), 1);
  EXPECT_EQ(player->windowTitle().toStdString(), "Sport");
  player->StopActExecute();
  EXPECT_EQ(player->StatusText(), "Stopped");
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
}

// A device that cannot be opened, or that stops while it plays (monitoring
// here, which would otherwise ask again), is reported in the window's status
// line and a message; the window is stopped and plays again afterwards.
TEST_F(ChannelPlayerFormTest, AFailingDeviceIsReportedAndPlayWorksAgain) {
  // A standing reply, so a window that wrongly reconnected would get audio and give itself away in
  // the request count.
  fLogger.SetReply("live", TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg"));
  struct Row {
    const char* what;
    bool live;
    const char* failure;
  } rows[] = {{"in use", false, "\"Virtual Output 1\" cannot be opened: the device is in use"},
              {"lost", true, "\"Virtual Output 1\" stopped playing"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fPrompter.Clear();
    audio::VirtualSettings settings;
    std::unique_ptr<audio::OutputDevice> holder;
    // The device plays for 300 ms and then stops taking audio, which fails the monitoring after it
    // has started.
    if (r.live) settings.outputs[0].stallAfterMs = 300;
    fBackend = audio::InstallVirtualBackend(settings);
    if (!r.live) {
      // The test takes the first output for itself, so the window's own attempt to open it finds
      // it in use.
      ASSERT_EQ(fBackend->OpenOutput(0, audio::PcmFormat{44100, 2, 16}, nullptr, &holder), audio::AudioResult::Ok);
    }
    auto player = Player();
    // The logger serves both rows, so requests are counted from here and not from zero.
    const size_t requests = fLogger.RequestCount();
    r.live ? player->PlayLiveActExecute() : player->PlayActExecute();
    ASSERT_TRUE(Pump([&] { return !fPrompter.Texts().empty(); }, 20000)) << player->StatusText();
    EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Unable to play audio on System Default. " +
                                                          std::string(r.failure) + "."});
    EXPECT_EQ(player->StatusText(), "Unable to play on System Default");
    EXPECT_FALSE(player->IsPlayerActive());
    EXPECT_FALSE(player->Playing());
    // Half a second in which monitoring would have reconnected had it taken the failure for the
    // end of a stream.
    PumpFor(500);
    EXPECT_EQ(fLogger.RequestCount(), requests + 1) << "nothing asked again";
    player->UpdateActions();
    EXPECT_TRUE(player->PlayAct->isEnabled());
    EXPECT_FALSE(player->StopAct->isEnabled());

    // The held device is closed and released before its backend is replaced; the new backend has
    // no fault, so the same window can play again.
    if (holder) holder->Close();
    holder.reset();
    fBackend = audio::InstallVirtualBackend();
    player->PlayActExecute();
    ASSERT_TRUE(Pump([&] { return player->Playing(); }, 20000)) << player->StatusText();
    player->StopActExecute();
    // Still the one message from the failure: playing again and stopping added none.
    EXPECT_EQ(fPrompter.Texts().size(), 1u);
  }
}

// The extraction window on the same scripted logger: two minutes of the
// session, written below fOut.
class ExtractFormTest : public ChannelPlayerFormTest {
 protected:
  // Two minutes at 16000 bytes a second, so 1,920,000 bytes.
  ExtractFormTest() {
    TFileItem session;
    session.CreatedDateTime = fSessionStart;
    session.ModifiedDateTime = fSessionStart + 120 * kOneSecond;
    session.ByteSize = 16000 * 120;
    fSessions.Append(session);
  }
  // Brings a form to a running extraction. An ASSERT leaves just this helper and not the calling
  // test, which goes on even when the start failed.
  void Start(TExtractForm& form) {
    ASSERT_TRUE(form.Prepare("News", 0, 15, fSessions, fOut.Path(), 60, 0));
    // Switched off so that the window stays open after the run and its texts can still be read.
    form.AutoCloseBtn->setChecked(false);
    form.show();
    form.Start();
    ASSERT_TRUE(form.Running());
  }
  // No file at all, or (partsAllowed) none but what an ended run was writing.
  bool NoFiles(bool partsAllowed = false) {
    // Looks through the whole tree below fOut and skips folders, so a folder created for the
    // station does not count as a file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(fOut.Path()))
      if (e.is_regular_file() && !(partsAllowed && e.path().extension() == ".part")) return false;
    return true;
  }

  TFileItemList fSessions;
  TempDir fOut{"tw-reelhouse-extract"};
};

TEST_F(ExtractFormTest, AFailedExtractionSaysSoAndStaysOpen) {
  struct Row {
    const char* what;
    TFakeReply reply;
    const char* message;  // a part of it
  } rows[] = {
      {"refused", TFakeReply::Error(404, "No such audio"), "404"},
      {"a proxy's page in place of the audio", TFakeReply::ProxyPage(), "not MPEG audio"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fPrompter.Clear();
    // Stands for each request of the row, so asking again would meet the same answer.
    fLogger.SetReply("mp3", r.reply);
    TExtractForm form(fClientMod);
    Start(form);
    // Waits for the text as well as the end of the run, because the final status may be set after
    // Running turns false.
    ASSERT_TRUE(Pump([&] { return !form.Running() && form.StatusText() == "ERROR extract failed"; }, 60000))
        << form.StatusText();
    EXPECT_EQ(form.windowTitle().toStdString(), "ERROR  Extracting!");
    EXPECT_NE(form.LastCode(), 200);
    EXPECT_FALSE(form.Completed());
    EXPECT_TRUE(form.isVisible());
    ASSERT_EQ(fPrompter.Texts().size(), 1u);
    EXPECT_EQ(fPrompter.Texts()[0], form.LastMessage());
    EXPECT_NE(form.LastMessage().find(r.message), std::string::npos) << form.LastMessage();
    // Part files are not allowed here: a run that fails by itself has to remove what it began.
    EXPECT_TRUE(NoFiles());
  }
}

TEST_F(ExtractFormTest, ClosingWhileItRunsAsksAndOnYesEndsTheThread) {
  TFakeReply stalled = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg");
  // The extraction thread is left waiting for audio that does not come, so the window is closed in
  // the middle of a run.
  stalled.StallAfter = 0;
  fLogger.SetReply("mp3", stalled);
  TExtractForm form(fClientMod);
  int closed = 0;
  QObject::connect(&form, &TExtractForm::Closed, [&] { ++closed; });
  Start(form);
  // Makes sure that the thread has reached the logger; an earlier close could end it before it
  // waits on the network.
  ASSERT_TRUE(fLogger.WaitForRequests(1, 20000));

  // Queued before the close, since the question is asked and answered inside close().
  fPrompter.Reply(mrNo);
  form.close();
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Abort current extraction before it has completed?"});
  EXPECT_TRUE(form.Running());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(closed, 0);

  fPrompter.Clear();
  fPrompter.Reply(mrYes);
  form.close();
  // The logger is still stalled at this point, so the thread was ended by the window and not by
  // the arrival of a reply.
  EXPECT_FALSE(form.Running()) << "the thread ended within the window's wait";
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(closed, 1);
  // Lets the stalled reply go and then pumps, so that a late result would have its chance to raise
  // a second message.
  fLogger.ReleaseStalls();
  PumpFor(100);
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Abort current extraction before it has completed?"})
      << "an aborted extraction shows no failure";
  // An aborted run may leave the part file it was writing, but no file under its final name.
  EXPECT_TRUE(NoFiles(true)) << "no finished file";
}

}  // namespace
}  // namespace tw
