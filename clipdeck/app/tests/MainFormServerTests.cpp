// The main window's server panel against the scripted logger: the list and
// its editor, the delete question, connecting and the channel selection.
#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "clipdeck/app/tests/MainFormHarness.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"

namespace tw {
namespace {

using namespace tw::testing;

class MainFormServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Form().show();
    Form().FormActivate();
    ASSERT_TRUE(fRig.fDb.IsDBOpen());
  }
  TMainForm& Form() { return fRig.Form(); }
  std::vector<std::string> ListTexts() {
    std::vector<std::string> out;
    for (int i = 0; i < Form().ListView1->count(); ++i) out.push_back(Form().ListView1->item(i)->text().toStdString());
    return out;
  }
  TMainFormRig fRig;
  ScopedTimeZone fZone{"UTC0"};
};

TEST_F(MainFormServerTest, TheEditorAddsAndChangesEntriesOnlyWhenTheyDiffer) {
  EXPECT_TRUE(Form().NoServerInfoLabel->isVisible());
  Form().ShowNewServerEditor();
  EXPECT_TRUE(Form().ServerEditorVisible());
  EXPECT_EQ(Form().EditServerInfoCaptionLabel->text().toStdString(), "New Connection");
  EXPECT_FALSE(Form().ListView1->isEnabled());
  EXPECT_FALSE(Form().ServerConnectAct->isEnabled()) << "not while the editor is open";
  Form().EditConnectionAddress->setText("  10.0.0.2 ");
  Form().EditConnectionPassword->setText("pw");
  Form().EditConnectionComment->setText(" Studio ");
  Form().UpdateChangesBtn->click();
  EXPECT_FALSE(Form().ServerEditorVisible());
  EXPECT_EQ(ListTexts(), std::vector<std::string>{"10.0.0.2\nStudio [n/u]"});
  EXPECT_FALSE(Form().NoServerInfoLabel->isVisible());
  EXPECT_TRUE(Form().ServerConnectAct->isEnabled());

  // The same entry again (after trimming), or a blank address: nothing, and nothing shown.
  Form().NewServerEditDone("10.0.0.2", " pw", "Studio");
  Form().NewServerEditDone("   ", "x", "y");
  EXPECT_EQ(Form().ListView1->count(), 1);
  // Any field that differs makes a new entry, which becomes the current one.
  Form().NewServerEditDone("10.0.0.2", "other", "Studio");
  EXPECT_EQ(Form().ListView1->count(), 2);
  ASSERT_NE(Form().ServerInfoQuery().Current(), nullptr);
  EXPECT_EQ(fRig.fDb.PlainPassword(Form().ServerInfoQuery().Current()->Password), "other");

  // The change editor shows the current entry with its password in plain form.
  Form().ShowChangeServerEditor();
  EXPECT_EQ(Form().EditServerInfoCaptionLabel->text().toStdString(), "Change Connection");
  EXPECT_EQ(Form().EditConnectionPassword->text().toStdString(), "other");
  EXPECT_EQ(Form().fEditingRecordId, Form().ServerInfoQuery().Current()->RecordId);
  Form().EditConnectionComment->setText("Spare");
  Form().ServerEditDone();
  EXPECT_EQ(Form().ServerInfoQuery().Current()->Description, "Spare");
  EXPECT_EQ(Form().ListView1->count(), 2);
  EXPECT_TRUE(fRig.fPrompter.Texts().empty());

  // A database that fails: the messages, and the list as it was.
  fRig.fDb.CloseDB();
  Form().NewServerEditDone("10.0.0.9", "", "");
  Form().ShowChangeServerEditor();
  Form().ChangeServerEditDone("10.0.0.9", "", "");
  EXPECT_EQ(fRig.fPrompter.Texts(),
            (std::vector<std::string>{"Failed to add new server info", "Failed to update server info"}));
  EXPECT_EQ(Form().ListView1->count(), 2);
}

TEST_F(MainFormServerTest, DeletingAsksWithoutWaitingAndOnlyYesDeletes) {
  Form().NewServerEditDone("10.0.0.2", "", "Studio");
  fRig.fPrompter.SetHoldShown(true);
  Form().DeleteServer();
  ASSERT_EQ(fRig.fPrompter.Requests().size(), 1u);
  const TPromptRequest& q = fRig.fPrompter.Requests()[0];
  EXPECT_EQ(q.Text, "Delete connection (10.0.0.2)?");
  EXPECT_EQ(q.Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(q.Buttons, unsigned(mbYes | mbNo));
  EXPECT_EQ(q.DefaultButton, mbNo);
  EXPECT_FALSE(fRig.fPrompter.Waited(0));
  EXPECT_EQ(Form().ListView1->count(), 1) << "nothing happens before the answer";
  fRig.fPrompter.AnswerHeld();  // the default: No
  EXPECT_EQ(Form().ListView1->count(), 1);

  fRig.fPrompter.Reply(mrYes);
  Form().DeleteServer();
  fRig.fPrompter.AnswerHeld();
  EXPECT_EQ(Form().ListView1->count(), 0);
  EXPECT_TRUE(Form().NoServerInfoLabel->isVisible());
}

TEST_F(MainFormServerTest, ConnectingListsTheChannelsAndOpensOnTheNewestMoment) {
  Form().ServerConnect();
  EXPECT_EQ(fRig.fPrompter.Texts(), std::vector<std::string>{"Please add a server connection"});
  fRig.fPrompter.Clear();

  Form().NewServerEditDone("10.9.9.9", "", "Never used");
  const DayTime before = GetClock().NowDays();
  fRig.Connect("Fake");
  EXPECT_TRUE(fRig.fPrompter.Texts().empty()) << fRig.fPrompter.Texts()[0];
  ASSERT_EQ(Form().ChannelComboBox->count(), 3);
  EXPECT_EQ(Form().ChannelComboBox->itemText(0).toStdString(), "Studio A");
  EXPECT_EQ(Form().ChannelComboBox->itemText(2).toStdString(), "Main Out");
  EXPECT_EQ(Form().ChannelComboBox->currentIndex(), 0);
  EXPECT_FALSE(Form().ServerPanelVisible());
  // The account, and the entry's password.
  const std::vector<TFakeRequest> options = fRig.Requests("options");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].User, "kkxwkqd");
  EXPECT_EQ(options[0].Password, "secret");
  // The connected entry is first now and shows when it was used.
  ASSERT_EQ(Form().ListView1->count(), 2);
  const TServerInfoRow& first = Form().ServerInfoQuery().Rows()[0];
  EXPECT_EQ(first.Address, fRig.fLogger.HostPort());
  EXPECT_GE(first.LastUsed, before - 1e-6);
  EXPECT_EQ(first.DetailsStr, "Fake [" + FormatDateTime("DDD, MMM DD hh:nn AM/PM", first.LastUsed) + "]");
  EXPECT_EQ(Form().ServerInfoQuery().Rows()[1].DetailsStr, "Never used [n/u]");
  // The first channel's sessions, markers and picture; the cursor on the end of the last range.
  EXPECT_EQ(fRig.Requests("sessions").size(), 1u);
  EXPECT_EQ(fRig.Requests("markers").size(), 1u);
  EXPECT_EQ(fRig.Requests("image").size(), 1u);
  EXPECT_NEAR(Form().GetTimeLineTime(), FixtureStart() + 1 / 48.0, 1e-8);
  EXPECT_EQ(Form().QuvCalendar()->SelectedDate(), Utc(2024, 5, 1));
  EXPECT_NEAR(Form().fCalendarRange.StartDate, FixtureStart() - 1, 1e-8);
  EXPECT_EQ(Form().CalanderDate, Utc(2024, 4, 30));
  EXPECT_TRUE(Form().PlaySelectionAct->isEnabled());
  EXPECT_TRUE(Form().PlayLiveAct->isEnabled());
  EXPECT_FALSE(Form().StopPlayerAct->isEnabled());

  // "Change Server" shows the list again, "Back" returns while channels are listed.
  Form().SelectServerAct->trigger();
  EXPECT_TRUE(Form().ServerPanelVisible());
  EXPECT_TRUE(Form().ShowConnectedServerAct->isEnabled());
  Form().ShowConnectedServerAct->trigger();
  EXPECT_FALSE(Form().ServerPanelVisible());
  SaveScreenshot(Form(), "ClipdeckConnected", TW_SCREENSHOT_DIR);
}

// A JPEG of the given size, all of one colour.
std::string JpegOf(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(40, 90, 160));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes.toStdString();
}

// The picture is scaled to its viewer when the player panel first shows
// (right after connecting) and again whenever the viewer changes size.
TEST_F(MainFormServerTest, TheChannelPictureFitsItsViewerRightAfterConnectingAndAfterAResize) {
  fRig.fLogger.SetReply("image", TFakeReply::Bytes(JpegOf(300, 240), "image/jpeg"));
  struct Case {
    int w, h;
  } cases[] = {{787, 631}, {1100, 520}, {640, 420}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    Form().SelectServerAct->trigger();
    Form().resize(c.w, c.h);
    QApplication::processEvents();
    fRig.Connect();
    ASSERT_FALSE(Form().ServerPanelVisible());
    QApplication::processEvents();
    const QLabel& viewer = *Form().ChannelImageViewer;
    ASSERT_TRUE(viewer.isVisible());
    const QSize picture = viewer.pixmap().size();
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_LE(picture.width(), viewer.width() - 8);
    EXPECT_LE(picture.height(), viewer.height() - 8);
    // The whole viewer lies inside the window.
    const QRect inWindow(viewer.mapTo(&Form(), QPoint(0, 0)), viewer.size());
    EXPECT_TRUE(Form().rect().contains(inWindow)) << inWindow.x() << "," << inWindow.y() << " " << inWindow.width()
                                                 << " x " << inWindow.height();
    // It keeps its shape and the window's scale, cut down only to what the viewer holds.
    EXPECT_NEAR(picture.width() * 240.0 / 300.0, picture.height(), 2);
    const QSize scaled = QSize(300, 240) * Form().CalcChannelImageScale();
    EXPECT_TRUE(std::abs(picture.width() - scaled.width()) <= 1 || std::abs(picture.height() - scaled.height()) <= 1 ||
                picture.width() == viewer.width() - 8 || picture.height() == viewer.height() - 8);
    if (c.w == 787) SaveScreenshot(Form(), "ClipdeckAfterConnecting", TW_SCREENSHOT_DIR);
  }
  // A smaller window after connecting: the picture follows its viewer.
  Form().resize(700, 380);
  QApplication::processEvents();
  const QLabel& viewer = *Form().ChannelImageViewer;
  EXPECT_LE(viewer.pixmap().height(), viewer.height());
  EXPECT_LE(viewer.pixmap().width(), viewer.width());
}

TEST_F(MainFormServerTest, AFailedConnectionKeepsTheServerPanelAndTheEntry) {
  fRig.fLogger.SetReply("options", TFakeReply::Error(500, "Busy"));
  fRig.Connect();
  EXPECT_EQ(fRig.fPrompter.Texts(), std::vector<std::string>{"Unable to read channel information from server\n"
                                                              "HTTP/1.1 500 Internal Server Error"});
  EXPECT_EQ(Form().ChannelComboBox->count(), 0);
  EXPECT_TRUE(Form().ServerPanelVisible());
  EXPECT_EQ(Form().ServerInfoQuery().Rows()[0].LastUsed, 0) << "not used";
  EXPECT_FALSE(Form().ShowConnectedServerAct->isVisible());
}

TEST_F(MainFormServerTest, ChoosingAChannelLoadsItsRangesAndAFailedRequestKeepsThem) {
  fRig.fLogger.SetReply("sessions", TFakeReply::Text(SessionsReply({{Utc(2024, 6, 1, 8), Utc(2024, 6, 1, 9)}})));
  fRig.Connect();
  ASSERT_EQ(Form().QuvTimeLine()->fValidDateTimeRanges.size(), 1u);
  // Another channel with its own sessions; the cursor stays where it was.
  const DayTime cursor = Form().GetTimeLineTime();
  fRig.fLogger.SetReply("sessions", TFakeReply::Text(SessionsReply(
                                        {{Utc(2024, 6, 2, 8), Utc(2024, 6, 2, 9)}, {Utc(2024, 6, 3, 8), Utc(2024, 6, 3, 9)}})));
  Form().ChannelComboBox->setCurrentIndex(2);
  Form().ChannelSelection();
  EXPECT_EQ(Form().QuvTimeLine()->fValidDateTimeRanges.size(), 2u);
  EXPECT_EQ(Form().QuvCalendar()->ValidDateRanges().size(), 2u);
  EXPECT_EQ(Form().fCalendarRange.EndDate, Utc(2024, 6, 3, 9));
  EXPECT_EQ(Form().CalanderDate, Utc(2024, 6, 2));
  EXPECT_EQ(Form().GetTimeLineTime(), cursor);
  EXPECT_EQ(fRig.Requests("sessions").back().Field("channel"), "2") << "the service's channel number of Main Out";
  // "Refresh" asks again; a failure keeps what the channel had.
  fRig.fLogger.SetReply("sessions", TFakeReply::Error(500, "Busy"));
  const size_t asked = fRig.Requests("sessions").size();
  Form().RefreshChannelInfoAct->trigger();
  EXPECT_EQ(fRig.Requests("sessions").size(), asked + 1);
  EXPECT_EQ(Form().QuvTimeLine()->fValidDateTimeRanges.size(), 2u);
  EXPECT_TRUE(fRig.fPrompter.Texts().empty());

  // Closing the list's drop-down runs the selection once, after the choice.
  Form().ChannelComboBox->setCurrentIndex(1);
  Form().ChannelComboBox->showPopup();
  Form().ChannelComboBox->hidePopup();
  EXPECT_EQ(fRig.Requests("sessions").size(), asked + 1) << "not inside the closing";
  ASSERT_TRUE(PumpUntil([&] { return fRig.Requests("sessions").size() == asked + 2; }, 5000));
  QApplication::processEvents();
  EXPECT_EQ(fRig.Requests("sessions").size(), asked + 2);
  EXPECT_EQ(fRig.Requests("sessions").back().Field("channel"), "1");
}

}  // namespace
}  // namespace tw
