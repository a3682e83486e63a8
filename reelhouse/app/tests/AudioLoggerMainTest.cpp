/*
 * Drives the main window against a scripted logger, from logon through the channel tree to the
 * time line and the active player. Each test scripts the replies first, then connects and pumps
 * the event loop until the client module is idle or a status text appears, and then reads the
 * widgets. Days in the tree are local while the logger's times are UTC, so the fixture pins the
 * time zone. Dialogs and messages are answered by script, and an unexpected message shows up in
 * the prompter's list.
 */
#include "reelhouse/app/AudioLoggerMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QTreeWidget>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "reelhouse/app/AutoLogon.h"
#include "reelhouse/app/ChannelPlayerForm.h"
#include "reelhouse/app/TimeLineDraw.h"
#include "reelhouse/browser/GfsSelectDlg.h"
#include "reelhouse/app/tests/ReelhouseTestSupport.h"
#include "client/classic/FormatStringProcs.h"
#include "client/logon/LogonDlg.h"
#include "client/logon/LogonTesting.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "client/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;

// Encodes the given clock reading as it stands and converts nothing; callers pass the result
// through LocalToUtcCached where the logger needs UTC.
DayTime Local(int y, int mo, int d, int h = 0) { return EncodeDateTime({y, mo, d, h, 0, 0, 0}); }

// Builds the text of an options reply with eight channel groups, of which the listed ones are set.
// A group covers two channels, so group g holds channels 2g and 2g + 1.
std::string Options(const std::vector<std::pair<int, TAudioLoggerChannelOptions>>& groups) {
  TAudioLoggerOptions o(8);
  for (auto [g, options] : groups) o.SetChannelGroup(g, &options);
  std::ostringstream text;
  o.SaveToStream(&text);
  return text.str();
}

// Takes the first column of the direct children, in tree order; deeper levels need a call of their
// own.
std::vector<std::string> Texts(QTreeWidgetItem* parent) {
  std::vector<std::string> out;
  for (int i = 0; i < parent->childCount(); ++i) out.push_back(parent->child(i)->text(0).toStdString());
  return out;
}

class AudioLoggerMainTest : public TReelhouseTest {
 protected:
  // The window runs its dialogs through ExecDialog, so no modal loop blocks the test: the logon is
  // filled in for the scripted logger and accepted by AnswerLogon, and another dialog counts as
  // cancelled.
  AudioLoggerMainTest() {
    fMain.ExecDialog = [this](QDialog& d) {
      if (dynamic_cast<TLogonDlg*>(&d)) return AnswerLogon(d, fLogger.HostPort(), "user", "pw");
      return int(QDialog::Rejected);
    };
  }
  // Returns false when the client module is still busy after 20 seconds.
  bool Idle() { return Pump([&] { return !fMain.ClientMod().IsBusy(); }, 20000); }

  // UTC+1 in winter and UTC+2 in summer. It is declared before the logger and the window, so the
  // zone is set before they are built and outlasts them.
  ScopedTimeZone fZone{"CET-1CEST,M3.5.0,M10.5.0/3"};
  TFakeLogger fLogger;
  TAudioLoggerMain fMain;
};

TEST_F(AudioLoggerMainTest, TheItemSelectionDialogIsCreatedAndNotOpened) {
  TGFSSelDlg2& dlg = fMain.GfsSelDlg();
  EXPECT_EQ(dlg.parentWidget(), &fMain);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(dlg.Activated());
  EXPECT_FALSE(dlg.FolderView->Active());
  EXPECT_EQ(dlg.FolderView->topLevelItemCount(), 0);
}

TEST_F(AudioLoggerMainTest, TheTreeFollowsTheOptionsTheSessionsAndTheMarks) {
  // Group 0 lacks its first channel in the tree because that one is neither archived nor delayed.
  // A stereo group gives one node, and the delayed group gives two although neither channel is
  // archived.
  TAudioLoggerChannelOptions secondOnly, stereo, delayed;
  secondOnly.Mode = acm_DualMono;
  secondOnly.ArchiveEnabled2 = true;  // no delay player, first channel not archived
  stereo.Mode = acm_Stereo;
  stereo.DisplayName1 = "  Main Out ";
  stereo.ArchiveEnabled1 = true;
  delayed.Mode = acm_DualMono;
  delayed.DelayPlayerId = 1;
  delayed.DisplayName1 = "Left";
  fLogger.SetReply("options", TFakeReply::Text(Options({{0, secondOnly}, {1, stereo}, {2, delayed}})));
  // A session from 23:00 to 01:00 local time, and one in the next month.
  const DayTime s1 = LocalToUtcCached(Local(2024, 5, 1, 23)), e1 = LocalToUtcCached(Local(2024, 5, 2, 1));
  const DayTime s2 = LocalToUtcCached(Local(2024, 6, 10, 10)), e2 = LocalToUtcCached(Local(2024, 6, 10, 11));
  // Times travel as UTC day numbers. In summer time the first session is 21:00 to 23:00 UTC on May
  // 1, a single UTC date, yet it crosses local midnight and has to appear under both May 1 and May
  // 2.
  fLogger.SetReply("sessions", TFakeReply::Text("\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n" + FormatFloat(s1) +
                                                "," + FormatFloat(e1) + ",1000\r\n" + FormatFloat(s2) + "," +
                                                FormatFloat(e2) + ",500\r\n"));
  // One mark in the first session, one in the gap between the two.
  fLogger.SetReply("markers", TFakeReply::Text("\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n" +
                                               FormatFloat(s1 + 0.01) + "," + FormatFloat(s1 + 0.011) + "\r\n" +
                                               FormatFloat(e1 + 1) + "," + FormatFloat(e1 + 1.01) + "\r\n"));
  fMain.Connect();
  ASSERT_TRUE(Idle());
  ASSERT_EQ(fMain.TreeView1->topLevelItemCount(), 4);
  std::vector<std::string> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(fMain.TreeView1->topLevelItem(i)->text(0).toStdString());
  // A channel without a display name is labelled with its number plus one: channel 1 is "Channel
  // (2)" and channel 5 is "Channel (6)". The blanks around "Main Out" are trimmed.
  EXPECT_EQ(channels, (std::vector<std::string>{"Channel (2)", "Main Out", "Left", "Channel (6)"}));
  EXPECT_EQ(fMain.ChannelNode(4)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator) << "not archived";
  EXPECT_EQ(fMain.Players().size(), 1u) << "a player opens with the first options";

  fMain.ExpandNode(fMain.ChannelNode(1));
  // Expanding a channel asks for its sessions and then for its markers, so the text of the second
  // step tells that both have arrived.
  ASSERT_TRUE(Pump([&] { return fMain.StatusText() == "Archive skim markers received."; }, 20000))
      << fMain.StatusText();
  // Request 0 was the one for the options, sent by Connect.
  EXPECT_EQ(fLogger.Requests()[1].Target, "/Logger?command=sessions&channel=1");
  EXPECT_EQ(fLogger.Requests()[2].Target, "/Logger?command=markers&channel=1");
  QTreeWidgetItem* year = fMain.ChannelNode(1)->child(0);
  ASSERT_NE(year, nullptr);
  EXPECT_EQ(Texts(fMain.ChannelNode(1)), std::vector<std::string>{"2024"});
  EXPECT_EQ(Texts(year), (std::vector<std::string>{"May", "June"}));
  // May 1, 2024 is a Wednesday, so the first week of the month is cut short and ends on Sunday the
  // 5th.
  EXPECT_EQ(Texts(year->child(0)), std::vector<std::string>{"May 01 to 05"});
  EXPECT_EQ(Texts(year->child(0)->child(0)), (std::vector<std::string>{"01 - Wed", "02 - Thu"}));
  EXPECT_EQ(Texts(year->child(1)->child(0)), std::vector<std::string>{"10 - Mon"});

  // A year shows the first recorded day of its first month, from local midnight.
  fMain.TreeView1->setCurrentItem(year);
  int channel = -1;
  DayTime date = 0;
  ASSERT_TRUE(fMain.SelectedDate(channel, date));
  EXPECT_EQ(channel, 1);
  EXPECT_EQ(date, Local(2024, 5, 1));
  // The time line starts in UTC: local midnight of May 1 at UTC+2 is 22:00 on April 30. Local()
  // merely encodes those digits here.
  EXPECT_NEAR(fMain.TimeLineDraw1->TimeBarLabelStartDateTime(), Local(2024, 4, 30, 22), 1e-9);
  // Only the mark inside a session is kept.
  EXPECT_EQ(fMain.MarkerChannel(), 1);
  EXPECT_EQ(fMain.ChannelMarkerData().RecordCount(), 1);
  // The time line plots the session from 23:00 local on.
  EXPECT_GT(fMain.TimeLineDraw1->ClientWidth(), 0);
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];

  // A refresh keeps the days; a broken reply empties the channel and says so.
  fLogger.SetReply("sessions", TFakeReply::Text("\"Begin:F\",\"Finish:F\"\r\n1,2\r\n"));
  // The new reply has the shape of the old one but other column names, so the days already shown
  // must go rather than stay beside a failed read.
  fMain.RefreshChannel();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(fMain.ChannelNode(1)->childCount(), 0);
  EXPECT_EQ(fPrompter.Texts(),
            std::vector<std::string>{"Unable to read channel sessions, the information provied was not valid!"});
}

TEST_F(AudioLoggerMainTest, AutoLogonAsksAgainFromTheSecondRefusalAndRecordsNoSite) {
  fLogger.AddAccount("guest", "right");
  ASSERT_TRUE(SaveAutoLogonSettings(AutoLogonFileName(), fLogger.HostPort(), "wrong"));
  const std::string key = ReadFile(AutoLogonFileName());
  EXPECT_EQ(key.find("wrong"), std::string::npos) << "the password is kept scrambled";
  // A second window is needed: fMain was built by the fixture before the key file existed, while
  // this one finds it at construction.
  TAudioLoggerMain main;
  ASSERT_TRUE(main.AutoLogon());
  main.ExecDialog = [](QDialog&) -> int {
    ADD_FAILURE() << "no dialog in auto-logon mode";
    return QDialog::Rejected;
  };
  // The answers are used up in order. Retry sends the second request, which is refused as well;
  // Cancel gives up, and the 401 is then reported as the third text.
  fPrompter.Reply(mrRetry);
  fPrompter.Reply(mrCancel);
  main.Connect();
  ASSERT_TRUE(Pump([&] { return !main.ClientMod().IsBusy(); }, 20000));
  EXPECT_EQ(fPrompter.Texts(), (std::vector<std::string>{"Unable to logon to server, try again?",
                                                         "Unable to logon to server, try again?",
                                                         "Unable to read server options! HTTP/1.1 401 Unauthorized"}));
  ASSERT_EQ(fLogger.RequestCount(), 2u);  // the first logon, then one retry
  EXPECT_EQ(fLogger.Requests()[0].User, "guest");
  EXPECT_EQ(main.windowTitle().toStdString(), "QUV Sentrova [not connected]");

  // The same window connects with the new password, so the key file is read at each Connect and
  // not just when the window is built.
  ASSERT_TRUE(SaveAutoLogonSettings(AutoLogonFileName(), fLogger.HostPort(), "right"));
  fPrompter.Clear();
  main.Connect();
  ASSERT_TRUE(Pump([&] { return !main.ClientMod().IsBusy(); }, 20000));
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
  EXPECT_EQ(main.windowTitle().toStdString(), "QUV Sentrova [connected to " + fLogger.HostPort() + "]");
  // An auto-logon leaves no trace in the logon history, even when it succeeds.
  EXPECT_FALSE(FileExists(main.LogonDlg().HistoryFile()));

  // A key file that does not load: the error, and no request.
  DeleteFileAt(AutoLogonFileName());
  fPrompter.Clear();
  main.Connect();
  // Checked without pumping, because loading the file fails inside Connect itself.
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Unable to load auto logon settings!"});
}

TEST_F(AudioLoggerMainTest, TheWindowFollowsTheActivePlayerUnlessAButtonIsHeld) {
  TAudioLoggerChannelOptions archived;
  archived.Mode = acm_Stereo;
  archived.DisplayName1 = "News";
  archived.ArchiveEnabled1 = true;
  fLogger.SetReply("options", TFakeReply::Text(Options({{0, archived}})));
  const DayTime s1 = LocalToUtcCached(Local(2024, 5, 1, 10)), e1 = LocalToUtcCached(Local(2024, 5, 1, 12));
  const DayTime s2 = LocalToUtcCached(Local(2024, 6, 10, 10)), e2 = LocalToUtcCached(Local(2024, 6, 10, 11));
  fLogger.SetReply("sessions", TFakeReply::Text("\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n" + FormatFloat(s1) +
                                                "," + FormatFloat(e1) + ",1000\r\n" + FormatFloat(s2) + "," +
                                                FormatFloat(e2) + ",500\r\n"));
  fLogger.SetReply("markers", TFakeReply::Text("\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n"));
  fMain.show();
  fMain.Connect();
  ASSERT_TRUE(Idle());
  ASSERT_EQ(fMain.Players().size(), 1u);
  fMain.ExpandNode(fMain.ChannelNode(0));
  ASSERT_TRUE(Pump([&] { return fMain.StatusText() == "Archive skim markers received."; }, 20000))
      << fMain.StatusText();
  TChannelPlayerForm& player = *fMain.Players()[0];
  TTimeLineDraw& tl = *fMain.TimeLineDraw1;
  // Calls the handler that the main window put on the player, as playback would, so no audio has
  // to run; the 0 is the channel.
  auto report = [&](DayTime t) { player.OnPositionChanged(player, 0, t); };
  auto selectedDate = [&] {
    int channel = -1;
    DayTime date = 0;
    fMain.SelectedDate(channel, date);
    return date;
  };
  auto click = [&](QEvent::Type type, int x) {
    // A mouse event names the button that changed and, separately, the buttons down afterwards, so
    // a release carries no held button. sendEvent delivers at once, and the effects can be checked
    // on the next line.
    QMouseEvent e(type, QPointF(x, 10), tl.mapToGlobal(QPointF(x, 10)), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&tl, &e);
  };

  // A report of the active player selects its day and places the cursor.
  const DayTime june = LocalToUtcCached(Local(2024, 6, 10, 10)) + 0.01;
  report(june);
  EXPECT_EQ(selectedDate(), Local(2024, 6, 10));
  EXPECT_EQ(fMain.TreeView1->currentItem()->text(0).toStdString(), "10 - Mon");
  // Days become tenths of a second. With the strip starting at local midnight, 10:14:24 lands on
  // position 360000 + 8640 = 368640.
  EXPECT_EQ(tl.Cursor().Position(),
            static_cast<int>(std::round((june - tl.TimeBarLabelStartDateTime()) * 864000)));
  EXPECT_EQ(player.SelectedTime(), 0) << "the window's own selection is not sent back";

  // A press on the time line hands the time under it to the player and
  // stops following until the release.
  const int x = 40;
  click(QEvent::MouseButtonPress, x);
  EXPECT_FALSE(fMain.Tracking());
  EXPECT_EQ(player.Channel(), 0);
  // PositionAt gives tenths of a second from the strip's start, and dividing by 864000 turns them
  // into days. The tolerance of 1e-9 day is below a tenth of a millisecond.
  EXPECT_NEAR(player.SelectedTime(), tl.TimeBarLabelStartDateTime() + tl.PositionAt(x) / 864000.0, 1e-9);
  const int held = tl.Cursor().Position();
  // This time lies in the May session, so following it would change both the day and the cursor;
  // the same report after the release does so.
  report(s1 + 0.01);
  EXPECT_EQ(selectedDate(), Local(2024, 6, 10)) << "no report moves the selection while the button is held";
  EXPECT_EQ(tl.Cursor().Position(), held);
  click(QEvent::MouseButtonRelease, x);
  EXPECT_TRUE(fMain.Tracking());
  report(s1 + 0.01);
  EXPECT_EQ(selectedDate(), Local(2024, 5, 1));

  // Without an active player a click only moves the cursor.
  fMain.SubWindowOf(&player)->close();
  // The list of players is emptied through the event loop after the close, so the test waits for
  // it before clicking.
  ASSERT_TRUE(Pump([&] { return fMain.Players().empty(); }, 5000));
  const DayTime shown = selectedDate();
  click(QEvent::MouseButtonPress, x + 20);
  // With no player to hand the time to, a press leaves following switched on even while the button
  // is down.
  EXPECT_TRUE(fMain.Tracking());
  EXPECT_EQ(tl.Cursor().Position(), tl.PositionAt(x + 20));
  click(QEvent::MouseButtonRelease, x + 20);
  EXPECT_EQ(selectedDate(), shown);
}

}  // namespace
}  // namespace tw
