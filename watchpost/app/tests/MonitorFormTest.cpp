// Watchpost's windows offscreen against the fake logger: logon, options,
// the items of each channel, status polling, failures and the delay window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/logon/LogonDlg.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "watchpost/app/DelayControl.h"
#include "watchpost/app/MonitorForm.h"
#include "watchpost/app/tests/MonitorTestSupport.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "client/testing/FakeLogger.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/csv/CsvData.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Runs the monitor's main and delay windows against a fake logger inside the test process, and
// checks what they show and which requests they send. Form replaces ExecDialog, so Connect gets
// its account without a person at the dialog. Replies arrive through the event loop: a test starts
// a request, pumps until a text, a prompt or the restarted poll timer shows that the reply was
// handled, and then compares. Replies set or pushed on the fake logger bring in failures and
// special channel states, and the scripted prompter collects the messages for comparison.
class MonitorFormTest : public ::testing::Test {
 protected:
  // Only ADMIN gets the administrator flag; the tests rely on that difference when they look at
  // the ShowDelays menu entry.
  MonitorFormTest() {
    EnsureTestApplication();
    fLogger.AddAccount("ADMIN", "control", true);
    fLogger.AddAccount("Operator", "listen");
  }
  // A test that stops at a failed assertion may leave a reply stalled. This body runs before the
  // members are destroyed, so the stall ends while fLogger still exists.
  ~MonitorFormTest() override { fLogger.ReleaseStalls(); }

  // A window whose logon dialog is answered with this account.
  std::unique_ptr<TForm1> Form(const std::string& user, const std::string& password) {
    auto form = std::make_unique<TForm1>();
    // The account is copied into the closure, but the fixture is reached through this:
    // fCancelLogon is read when the dialog opens, so a test can flip it after the window was made.
    // The window must therefore not outlive the fixture.
    form->ExecDialog = [this, user, password](QDialog& d) {
      ++fLogons;
      if (fCancelLogon) return static_cast<int>(QDialog::Rejected);
      return AnswerLogon(d, fLogger.HostPort(), user, password);
    };
    return form;
  }
  bool Connected(TForm1& form, int items) {
    // Both conditions are needed: the items are built from the options reply, while the text
    // reports the status reply that follows it. Waiting for the items alone could end before their
    // cells are filled.
    return Pump([&] { return form.ItemCount() == items && form.ServerStatusText(1) == "Server status downloaded."; });
  }

  // Declared before fHomeEnv, which needs its path, and destroyed after it. The site history of
  // the windows lands in this directory.
  TempDir fHome{"tw-monitor"};
  ScopedEnv fHomeEnv{"TAPEWARDEN_HOME", fHome.Path()};
  TFakeLogger fLogger;
  TScriptedPrompter fPrompter;
  // Holds a pointer to fPrompter, so it must come after it here and is destroyed first.
  TScopedPrompter fScoped{&fPrompter};
  // Counts opened dialogs, the cancelled ones too, since the increment comes before the test of
  // fCancelLogon.
  int fLogons = 0;
  bool fCancelLogon = false;
};

}  // namespace

TEST(MonitorTextsTest, LevelsThresholdsStatesAndKeys) {
  struct Level {
    int32_t L;
    const char* Text;
  } levels[] = {{32767, "0.0"}, {8230, "-12.0"}, {12000, "-8.7"}, {16384, "-6.0"}, {1, "-90.3"}, {0, "-inf"}};
  // The text is 20 * log10(level / 32767) to one decimal: 16384 gives -6.02, shown as -6.0. Level
  // 0 has no logarithm and needs its own text, -inf.
  for (const Level& l : levels) EXPECT_EQ(LevelText(l.L), l.Text) << l.L;
  // The threshold is 32535 * 10^(dB / 20), rounded: -24 dB gives 2052.8 and so 2053. Values above
  // 0 dB are held at 32535, as the case of 6 shows.
  EXPECT_EQ(SilenceThreshold(-24), 2053);
  EXPECT_EQ(SilenceThreshold(0), 32535);
  EXPECT_EQ(SilenceThreshold(6), 32535);
  EXPECT_EQ(SilenceThreshold(-6), 16306);
  const char* states[] = {"Stopped", "Cueing", "Active", "Waiting", "Error", "Stopped"};
  // Index 5 lies past the last known state and falls back to Stopped, as does -1 below.
  for (int s = 0; s < 6; ++s) EXPECT_EQ(StateText(s), states[s]);
  EXPECT_EQ(StateText(-1), "Stopped");
  // The key is the number padded to two digits and the name without its outer blanks.
  EXPECT_EQ(EntryKey(3, " Studio B "), "03 : Studio B");
  EXPECT_EQ(EntryKey(9, "Nine"), "09 : Nine");
  EXPECT_EQ(EntryKey(12, "News"), "12 : News");
}

TEST_F(MonitorFormTest, ConnectShowsAnItemPerChannelAndPollsTheStatus) {
  auto form = Form("ADMIN", "control");
  form->show();
  EXPECT_EQ(form->windowTitle(), "QUV Sentrova Monitor");
  EXPECT_EQ(form->ServerStatusText(1), "not connected");
  // ShowDelays is looked at after ViewMenuPopup each time, as the entry is brought up to date when
  // the menu opens.
  form->ViewMenuPopup();
  EXPECT_FALSE(form->ShowDelays->isEnabled());

  form->Connect();
  ASSERT_TRUE(Connected(*form, 3)) << form->ServerStatusText(1);
  // One dialog serves both the options and the status request; the account is not asked for again.
  EXPECT_EQ(fLogons, 1);
  EXPECT_EQ(form->LogonDlg().windowTitle(), "Logon To QUV-Sentrova");
  EXPECT_EQ(form->ClientMod().ServerAddress, fLogger.HostPort());
  EXPECT_TRUE(form->Connected());

  // Two items for the dual-mono group, one for the stereo group.
  const std::vector<std::string> a = form->ItemTexts(0), b = form->ItemTexts(1), c = form->ItemTexts(2);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0], "01 : Studio A");
  EXPECT_EQ(b[0], "02 : Studio B");
  EXPECT_EQ(c[0], "03 : Main Out");
  for (const auto* row : {&a, &b, &c}) {
    EXPECT_EQ((*row)[1], "Active");
    EXPECT_NE((*row)[2].find(":"), std::string::npos) << "time of day";
    EXPECT_NE((*row)[2].find("m"), std::string::npos) << "am or pm: " << (*row)[2];
    EXPECT_EQ((*row)[5], "Active");  // both channels of the dual-mono group are archived
    EXPECT_EQ((*row)[7], "Stopped");
    EXPECT_EQ((*row)[8], "");  // no time for a stopped player
  }
  // These levels are far above the silence threshold, yet the icons below show silence: that is
  // judged by the separate silence columns, not by the level shown.
  EXPECT_EQ(a[3], "-8.7");  // the left input
  EXPECT_EQ(b[3], "-9.5");  // the right input
  EXPECT_EQ(c[3], "-8.7, -9.5");
  EXPECT_EQ(a[4], "-inf");
  EXPECT_EQ(c[4], "-inf, -inf");
  EXPECT_EQ(a[9], "-inf");
  EXPECT_EQ(c[9], "-inf, -inf");
  // Silent (silence level 0 below -24 dB) while recording: image 3.
  for (int r = 0; r < 3; ++r) EXPECT_EQ(form->ItemSmallIcon(r), 3);

  // Polling: the timer restarts after each reply, with the chosen rate.
  EXPECT_TRUE(form->Timer2().isActive());
  EXPECT_EQ(form->Timer2().interval(), 5000);
  form->RefreshRateActions[4]->setChecked(true);  // Very Slow
  // Taken before the request, so that before + 1 below proves one status request and no extra
  // poll.
  const size_t before = fLogger.RequestCount();
  form->RequestStatus();
  EXPECT_FALSE(form->Timer2().isActive()) << "no poll while one runs";
  ASSERT_TRUE(Pump([&] { return form->Timer2().isActive(); }));
  EXPECT_EQ(form->Timer2().interval(), 20000);
  EXPECT_EQ(fLogger.RequestCount(), before + 1);

  // The administrator may open the delay window; the site is in the history.
  form->ViewMenuPopup();
  EXPECT_TRUE(form->ShowDelays->isEnabled());
  // A missing file becomes an empty text, so the searches below fail with a message instead of
  // reading an empty optional.
  const std::string sites = ReadWholeFile(fHome.File("tw_watchpost_app_tests.sites")).value_or("");
  EXPECT_NE(sites.find(fLogger.HostPort()), std::string::npos);
  EXPECT_NE(sites.find("ADMIN"), std::string::npos);
  // The history keeps the address and the account name but not the password.
  EXPECT_EQ(sites.find("control"), std::string::npos);

  auto user = Form("Operator", "listen");
  user->Connect();
  ASSERT_TRUE(Connected(*user, 3));
  user->ViewMenuPopup();
  EXPECT_FALSE(user->ShowDelays->isEnabled());
}

TEST_F(MonitorFormTest, ItemsShowStatesSilenceAndErrorsOfTheirOwnChannel) {
  // Group 1 recording, its left input loud, its right input silent, the
  // second channel's archiver failed; group 2 missing from the reply.
  fLogger.SetReply("status", TFakeReply::Text(TFakeLogger::StatusTable({{{"Channel", "0"},
                                                             {"Mode", "2"},
                                                             {"RecState", "2"},
                                                             {"RecPos", "1.32202362434538E17"},
                                                             {"RecLeft", "20000"},
                                                             {"RecRight", "300"},
                                                             {"RecSilenceIntLeft", "30000"},
                                                             {"RecSilenceIntRight", "100"},
                                                             {"Arc1State", "2"},
                                                             {"Arc1Pos", "1.32202362434538E17"},
                                                             {"Arc2State", "4"},
                                                             {"Dly1State", "3"},
                                                             {"Dly1Left", "16384"},
                                                             {"Dly2Right", "8230"}}})));
  // With the -24 dB threshold of 2053, the left silence value 30000 counts as sound and the right
  // value 100 as silence.
  auto form = Form("ADMIN", "control");
  form->show();
  form->Connect();
  ASSERT_TRUE(Connected(*form, 3));
  struct Row {
    int SmallIcon;
    // In the order recorder, archiver, delayed player, numbered as in MonitorStateLamp: {5, 3, 0}
    // is running but silent, error, stopped.
    std::array<int, 3> Lamps;
    const char* RecState;
    const char* ArcState;
    const char* DelayState;
    const char* DelayLevel;
  } rows[] = {
      {1, {1, 1, 2}, "Active", "Active", "Waiting", "-6.0"},  // loud, recording: image 1
      {3, {5, 3, 0}, "Active", "Error", "Stopped", "-12.0"},  // silent and a failed archiver
      {0, {0, 0, 0}, "Stopped", "Stopped", "Stopped", "-inf, -inf"},  // not in the reply
  };
  // Rows 0 and 1 are the two sides of one status row. Row 0 takes its delay level from Dly1Left
  // (16384, -6.0), row 1 from Dly2Right (8230, -12.0).
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const std::vector<std::string> t = form->ItemTexts(r);
    EXPECT_EQ(form->ItemSmallIcon(r), rows[r].SmallIcon);
    EXPECT_EQ(TForm1::TileLamps(*form->Entries()[static_cast<size_t>(r)]), rows[r].Lamps);
    EXPECT_EQ(t[1], rows[r].RecState);
    EXPECT_EQ(t[5], rows[r].ArcState);
    EXPECT_EQ(t[7], rows[r].DelayState);
    EXPECT_EQ(t[9], rows[r].DelayLevel);
  }
  EXPECT_EQ(form->ItemTexts(2)[2], "");  // no time without a status

  // The status bar follows the selection.
  form->SelectItem(1);
  // 20 * log10(300 / 32767) is -40.77.
  EXPECT_EQ(form->ChannelStatusText(1), "-40.8");  // the right input
  EXPECT_EQ(form->ChannelStatusText(3), "Active");
  EXPECT_NE(form->ChannelStatusText(5).find(" -- "), std::string::npos) << form->ChannelStatusText(5);
  EXPECT_EQ(form->ChannelStatusText(7), "Error");
  EXPECT_EQ(form->ChannelStatusText(9), "n/a");
  form->SelectItem(-1);
  // Without a selection these value panels are emptied, while panel 0 is a caption and keeps its
  // text.
  for (int p : {1, 3, 5, 7, 9}) EXPECT_EQ(form->ChannelStatusText(p), "") << p;
  EXPECT_EQ(form->ChannelStatusText(0), "Audio");

  // Both views draw.
  SaveScreenshot(*form, "MonitorFormFakeReport", TW_SCREENSHOT_DIR);
  form->SetViewStyle(TMonitorView::Icons);
  // Lets the view that was just switched to lay itself out before the picture is taken.
  QApplication::processEvents();
  SaveScreenshot(*form, "MonitorFormFakeIcons", TW_SCREENSHOT_DIR);
  EXPECT_EQ(form->ItemTile(0).size(), QSize(210, 130));
}

TEST_F(MonitorFormTest, FailuresAreShownAndStopOrKeepThePolling) {
  auto form = Form("ADMIN", "control");
  // A cancelled logon sends nothing.
  fCancelLogon = true;
  form->Connect();
  // The logon comes before the first request, so a cancelled dialog leaves the logger untouched.
  EXPECT_EQ(fLogger.RequestCount(), 0u);
  EXPECT_FALSE(form->Timer2().isActive());
  fCancelLogon = false;

  // A pushed reply is used up by one request: the next Connect gets the normal options again.
  fLogger.PushReply("options", TFakeReply::Error(500, "Busy"));
  form->Connect();
  ASSERT_TRUE(Pump([&] { return !fPrompter.Texts().empty(); }));
  // Only the message and the status code are compared, 43 characters; what follows them is left
  // open.
  EXPECT_EQ(fPrompter.Texts()[0].substr(0, 43), "Unable to read server options! HTTP/1.1 500");
  EXPECT_EQ(form->ItemCount(), 0);
  EXPECT_FALSE(form->Connected());
  // Without options there are no channels to poll, so the timer stays off. A failed status
  // request, further down, restarts it and polling goes on.
  EXPECT_FALSE(form->Timer2().isActive());
  EXPECT_EQ(form->ServerStatusText(1).substr(0, 12), "HTTP/1.1 500");

  // The waits look for a prompter that is not empty, so an old message would end the next one at
  // once.
  fPrompter.Clear();
  form->Connect();
  ASSERT_TRUE(Connected(*form, 3));
  fLogger.PushReply("status", TFakeReply::Error(503, "Later"));
  form->RequestStatus();
  ASSERT_TRUE(Pump([&] { return !fPrompter.Texts().empty(); }));
  EXPECT_EQ(fPrompter.Texts()[0].substr(0, 42), "Unable to read server status! HTTP/1.1 503");
  EXPECT_EQ(form->ItemCount(), 3);  // entries stay
  EXPECT_TRUE(form->Timer2().isActive());

  // One request at a time.
  fPrompter.Clear();
  TFakeReply stalled = TFakeReply::Text(TFakeLogger::StatusFixture());
  // Holds the reply back from its start, which keeps the client busy until ReleaseStalls.
  stalled.StallAfter = 0;
  fLogger.PushReply("status", stalled);
  // Clears the count, so that the wait for one request below can only be met by the stalled one.
  fLogger.ClearRequests();
  form->RequestStatus();
  ASSERT_TRUE(fLogger.WaitForRequests(1, 20000));
  EXPECT_TRUE(form->ClientMod().IsBusy());
  form->RequestStatus();
  form->Connect();
  form->DelayControl(0, true);
  // Status, logon and delay control share the one client. Each is refused with a message while it
  // is busy.
  EXPECT_EQ(fPrompter.Texts(),
            (std::vector<std::string>{"Command already in progress!", "Command already in progress!",
                                      "Command already in progress!"}));
  // (A release before the reply reached its stall would not count.)
  ASSERT_TRUE(Pump([&] {
    fLogger.ReleaseStalls();
    return !form->ClientMod().IsBusy() && form->Timer2().isActive();
  }));
}

TEST_F(MonitorFormTest, DelayWindowListsChannelsAndSendsRunAndStop) {
  TDelayControl empty;
  // No group of these options has been given a mode, so no channel is listed, nothing is selected
  // and both buttons stay off.
  TAudioLoggerOptions none(8);
  empty.LoadChannels(none);
  EXPECT_EQ(empty.ItemCount(), 0);
  EXPECT_EQ(empty.ItemIndex(), -1);
  EXPECT_FALSE(empty.RunBtn->isEnabled());
  EXPECT_FALSE(empty.StopBtn->isEnabled());

  TAudioLoggerOptions o(8);
  o.ChannelGroup(0)->Mode = acm_DualMono;
  o.ChannelGroup(0)->DisplayName1 = " Studio A ";
  o.ChannelGroup(1)->Mode = acm_DualMono;
  o.ChannelGroup(1)->DisplayName2 = "   ";  // blank: named by its number
  o.ChannelGroup(3)->Mode = acm_Stereo;
  o.ChannelGroup(3)->DisplayName1 = "Main";
  TDelayControl w;
  std::vector<std::pair<int, bool>> sent;
  w.OnDelayControl = [&](int c, bool start) { sent.emplace_back(c, start); };
  w.LoadChannels(o);
  // The channel is 2 * group + side. Group 2 is unused and the stereo group 3 has a single entry,
  // so item 4 is channel 6. A blank name is replaced by the channel counted from 1: channel 3
  // becomes Channel 4.
  const std::vector<std::pair<std::string, int>> expected = {
      {"Studio A", 0}, {"Channel 2", 1}, {"Channel 3", 2}, {"Channel 4", 3}, {"Main", 6}};
  ASSERT_EQ(w.ItemCount(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(w.ItemText(i), expected[static_cast<size_t>(i)].first);
    EXPECT_EQ(w.ItemChannel(i), expected[static_cast<size_t>(i)].second);
  }
  EXPECT_EQ(w.ItemIndex(), 0);

  TArchiveRecorderStatus s{};
  s[0].Players[0].State = kLoggerStateActive;
  s[0].Players[1].State = kLoggerStateError;  // failed: not running
  s[1].Players[1].State = kLoggerStateWaiting;
  w.UpdateStatus(s);
  EXPECT_TRUE(w.Running[0]);
  EXPECT_FALSE(w.Running[1]);
  // Running is indexed by channel, not by list item: group 1, player 1 is channel 3. A waiting
  // player counts as running.
  EXPECT_TRUE(w.Running[3]);
  // Channel 0 is selected and runs, so only Stop is offered.
  EXPECT_FALSE(w.RunBtn->isEnabled());
  EXPECT_TRUE(w.StopBtn->isEnabled());
  w.SetItemIndex(1);
  w.ChannelSelectClick();
  EXPECT_TRUE(w.RunBtn->isEnabled());
  EXPECT_FALSE(w.StopBtn->isEnabled());
  w.RunBtnClick();
  // After a click both buttons stay off until a new status tells the state, so a command cannot be
  // clicked twice.
  EXPECT_FALSE(w.RunBtn->isEnabled());
  EXPECT_FALSE(w.StopBtn->isEnabled());
  w.SetItemIndex(0);
  // Calls the handler directly, which works although the button is disabled. It takes the channel
  // from the current item.
  w.StopBtnClick();
  EXPECT_EQ(sent, (std::vector<std::pair<int, bool>>{{1, true}, {0, false}}));
}

TEST_F(MonitorFormTest, DelayControlThroughTheWindowRequestsTheStatusOrReportsAFailure) {
  auto form = Form("ADMIN", "control");
  form->show();
  form->Connect();
  ASSERT_TRUE(Connected(*form, 3));
  form->ShowDelayWindow();
  TDelayControl& w = form->DelayControlWindow();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isFloating());
  ASSERT_EQ(w.ItemCount(), 3);
  EXPECT_TRUE(w.RunBtn->isEnabled());  // the fixture's players are stopped

  // Makes the control request the first one recorded, req[0] below.
  fLogger.ClearRequests();
  w.RunBtnClick();
  // Set by the click itself, before the logger has answered.
  EXPECT_EQ(form->ServerStatusText(1), "Starting audio delay on channel 0...");
  // The second request is the status that follows a successful control command; the active timer
  // shows that its reply is in as well.
  ASSERT_TRUE(Pump([&] { return fLogger.RequestCount() >= 2 && form->Timer2().isActive(); }));
  const std::vector<TFakeRequest> req = fLogger.Requests();
  EXPECT_EQ(req[0].Target, "/Logger?command=control&Device=Dly&Action=start&channel=0");
  EXPECT_EQ(req[1].Command, "status");
  EXPECT_TRUE(fPrompter.Texts().empty());

  fLogger.PushReply("control", TFakeReply::Error(401, "The supplied account name or password is not correct!"));
  // The 401 reply opens the logon dialog again. Rejecting it ends the command, and only then is
  // the failure reported.
  fCancelLogon = true;  // the module asks again; the operator cancels
  w.StopBtnClick();
  ASSERT_TRUE(Pump([&] { return !fPrompter.Texts().empty(); }));
  EXPECT_EQ(fPrompter.Texts()[0], "Unable to control audio delay channel!");
  // The failed command brought no new status, so the buttons stay off; polling goes on and a later
  // status can enable one.
  EXPECT_FALSE(w.RunBtn->isEnabled());
  EXPECT_FALSE(w.StopBtn->isEnabled());
  EXPECT_TRUE(form->Timer2().isActive());

  // Docked on the left, then closed: hidden and floating again.
  w.setFloating(false);
  QApplication::processEvents();
  EXPECT_FALSE(w.isFloating());
  EXPECT_EQ(form->dockWidgetArea(&w), Qt::LeftDockWidgetArea);
  SaveScreenshot(*form, "MonitorFormDocked", TW_SCREENSHOT_DIR);
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.isFloating());
}
