// Clipdeck's main window frame: layout, back key, saved state, placement,
// start-up and the first activation.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "core/Files.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/app/ClipdeckProgram.h"
#include "clipdeck/app/MainForm.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/store/ServerInfoModule.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/FormPlacement.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/VuMeter.h"
#include "clipdeck/ui/SettingsForm.h"
#include "client/testing/FakeLogger.h"
#include "clipdeck/ui/tests/PlayerHome.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Members are built in the order they stand and destroyed in reverse, and the tests depend on that
// order. Each test makes its forms as locals, so they are gone before the prompter, the module
// table and the home folder are.
class MainFormTest : public ::testing::Test {
 protected:
  // Stands first because Qt needs an application object before a widget is created.
  bool fApplication = EnsureTestApplication() != nullptr;
  testing::TPlayerHome fHome;
  TScriptedPrompter fPrompter;
  // Declared after fPrompter, whose address it takes, so it is destroyed before the prompter it
  // refers to.
  TScopedPrompter fScoped{&fPrompter};
  TPlayerModules fModules;
  // The file in which the window keeps its zoom and list scale. Tests write it before the first
  // activation and read it back after a close.
  std::string StateFile() const { return fHome.Settings() + "/MainForm.txt"; }
};

TEST_F(MainFormTest, CreationShowsTheServerPanelWithEveryActionInItsCategory) {
  TMainForm form(fModules);
  EXPECT_EQ(form.windowTitle().toStdString(), "QUV Sentrova");
  EXPECT_TRUE(form.ServerPanelVisible());
  EXPECT_EQ(form.Marker1CommandTimeLabel->text().toStdString(), "1: [n/u]");
  EXPECT_EQ(form.Marker2CommandTimeLabel->text().toStdString(), "2: [n/u]");
  EXPECT_EQ(form.PlayTimeTypeLabel->text().toStdString(), "None:");
  EXPECT_EQ(form.PlayTimeLabel->text().toStdString(), "[n/a]");
  EXPECT_TRUE(form.fIsFirstActivation);
  EXPECT_EQ(form.fEditingRecordId, -1);
  EXPECT_EQ(form.fLocalMarkerCommandIndex, -1);
  EXPECT_EQ(form.NLEVUMeter(), nullptr) << "the meter comes with the first activation";
  ASSERT_NE(form.QuvCalendar(), nullptr);
  EXPECT_EQ(form.QuvCalendar()->Calendars(), 1);
  // None of the timers may run on creation. CloseTimer, for one, starts only when a back press
  // arms the closing.
  for (QTimer* t : {form.Timer1, form.CloseTimer, form.RepaintCalendarTimer}) EXPECT_FALSE(t->isActive());
  EXPECT_EQ(form.Timer1->interval(), 200);
  // These 2000 ms are the time for which a first back press stays armed.
  EXPECT_EQ(form.CloseTimer->interval(), 2000);
  EXPECT_EQ(form.RepaintCalendarTimer->interval(), 160);
  EXPECT_EQ(form.TimeLinePaintBox->height(), 70);
  EXPECT_EQ(form.VUMeterPanel->height(), 9);
  // Asks for visibility relative to the form, because the form has not been shown. Plain isVisible
  // would be false for every child here and the check would prove nothing.
  EXPECT_FALSE(form.NoServerInfoLabel->isVisibleTo(&form));
  EXPECT_FALSE(form.ServerEditorVisible());

  // Pins text and category of each action together, since a text alone does not identify one:
  // "Play" and "Back" both occur in two categories. The two rows with an empty text pin that the
  // action carries no text at creation.
  struct Row {
    QAction* action;
    const char* text;
    const char* category;
  } rows[] = {
      {form.AdvanceDateAct, "Next", "Tab"},
      {form.DecreaseDateAct, "Prior", "Tab"},
      {form.PlaySelectionAct, "Play", "Play"},
      {form.StopPlayerAct, "Stop", "Play"},
      {form.PlayLiveAct, "Monitor", "Play"},
      {form.IncreaseTimeScaleAct, "Increase", "View"},
      {form.DecreaseTimeScaleAct, "Decrease", "View"},
      {form.ShowConnectedServerAct, "Back", "View"},
      {form.SelectServerAct, "Change Server", "View"},
      {form.ShowOptionsAct, "Change Settings", "View"},
      {form.RefreshChannelInfoAct, "Refresh", "View"},
      {form.ShowExtractFilesAct, "Extracted Files", "View"},
      {form.SetMarker1Act, "Set 1", "Markers"},
      {form.SetMarker2Act, "Set 2", "Markers"},
      {form.PlaySelectedMarkersAct, "Play", "Markers"},
      {form.CopyMarkersToInOutAct, "Copy", "Markers"},
      {form.ShowChannelMarkerListAct, "Channel Markers", "Markers"},
      {form.MarkerCmdGotoAct, "Goto", "MarkerCommands"},
      {form.DecreaseMarkerAct, "Back", "MarkerCommands"},
      {form.IncreaseMarkerAct, "Ahead", "MarkerCommands"},
      {form.MarkerPreviewAheadAct, "Play From", "MarkerCommands"},
      {form.MarkerPreviewBackAct, "Play To", "MarkerCommands"},
      {form.MarkersPlayAllAct, "Play All", "MarkerCommands"},
      {form.ExtractMarkedAudioAct, "", "MarkerCommands"},
      {form.ServerConnectAct, "", "Server"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.action->text().toStdString(), r.text);
    EXPECT_EQ(r.action->property("category").toString().toStdString(), r.category) << r.text;
  }
  EXPECT_FALSE(form.ServerConnectAct->isEnabled()) << "no list yet";
  EXPECT_FALSE(form.ShowConnectedServerAct->isVisible()) << "Back is hidden without channels";
}

// The rule is strictly width greater than height: 801 x 800 is wide, while 600 x 600 counts as
// tall. The tall shape hides the picture and puts the control panel below the calendar instead of
// at the right.
TEST_F(MainFormTest, AWindowWiderThanHighShowsThePictureAndASquareOneIsTall) {
  TMainForm form(fModules);
  form.show();
  // The player side must be in front, since isVisible is false for a widget whose parent is
  // hidden.
  form.ShowServerPanel(false);
  struct Case {
    int w, h;
    bool wide;
  } cases[] = {{900, 500, true}, {600, 600, false}, {500, 800, false}, {801, 800, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    form.resize(c.w, c.h);
    // Lets the resize and the layout it causes take effect; geometry read before that could still
    // belong to the previous case.
    QApplication::processEvents();
    const QRect centre = form.CenterPanelLayout->rect();
    const QRect panel = form.ControlPanel->geometry();
    EXPECT_EQ(form.ChannelImageViewer->isVisible(), c.wide);
    EXPECT_EQ(form.ControlPanelSideLine->isVisible(), c.wide);
    if (c.wide) {
      // Integer division, so a centre 901 wide gives a panel of 450. The right edges must agree,
      // which leaves the odd pixel on the left side.
      EXPECT_EQ(panel.width(), centre.width() / 2);
      EXPECT_EQ(panel.right(), centre.right());
      EXPECT_EQ(panel.height(), centre.height());
    } else {
      EXPECT_EQ(panel.width(), centre.width());
      EXPECT_EQ(panel.bottom(), centre.bottom());
      // In the tall shape the panel is only as high as its two parts ask for plus 4 pixels, and
      // does not grow with the window.
      EXPECT_EQ(panel.height(), form.MarksPanel->sizeHint().height() + form.PlayTimePanel->sizeHint().height() + 4);
      // QRect::bottom is top + height - 1, hence the + 1. A calendar from 0 with height 400 has
      // its bottom at 399, and the panel must start at 400, without gap or overlap.
      EXPECT_EQ(form.CalendarPaintBox->geometry().bottom() + 1, panel.top());
    }
  }
  // The server editor takes 80 % of the server panel's width, 10 % in.
  form.ShowServerPanel(true);
  form.resize(500, 700);
  QApplication::processEvents();
  const QRect editor = form.EditServerInfoRectangle->geometry();
  // Both values use integer division like the expected layout: a server panel 500 wide gives a
  // left edge of 50 and a width of 400.
  EXPECT_EQ(editor.left(), form.SelectServerPanel->width() / 10);
  EXPECT_EQ(editor.width(), form.SelectServerPanel->width() * 8 / 10);
}

// Walks the back key through its whole order: server panel, marker drawer, menu, server editor,
// and only then the closing. A true result means the press was used up by one of these steps.
TEST_F(MainFormTest, TheBackKeyStepsBackThenArmsForTwoSecondsAndThenCloses) {
  TMainForm form(fModules);
  bool closed = false;
  QObject::connect(&form, &TMainForm::Closed, [&] { closed = true; });
  form.resize(500, 700);
  form.show();
  form.ChannelComboBox->addItem("Studio A");
  form.ChannelComboBox->setCurrentIndex(0);

  // A channel is listed and the server panel is up: back to the player.
  EXPECT_TRUE(form.HardwareBackKey());
  EXPECT_FALSE(form.ServerPanelVisible());
  // Only one layer is opened before each press, so every step is tested by itself.
  form.ShowMarkerDrawer(true);
  EXPECT_TRUE(form.HardwareBackKey());
  EXPECT_FALSE(form.MarkerDrawerVisible());
  form.OpenMenu();
  ASSERT_TRUE(form.MenuIsOpen());
  EXPECT_TRUE(form.HardwareBackKey());
  EXPECT_FALSE(form.MenuIsOpen());
  EXPECT_FALSE(form.HwBackBtnClosesApp()) << "the menu only closes";
  form.EditServerInfoRectangle->show();
  EXPECT_TRUE(form.HardwareBackKey());
  EXPECT_FALSE(form.ServerEditorVisible());
  // The four presses so far were all steps back, so no hint may have been shown.
  EXPECT_TRUE(fPrompter.Texts().empty());

  // The end of the road: the first press arms and shows the hint.
  QTest::keyClick(&form, Qt::Key_Back);
  EXPECT_TRUE(form.HwBackBtnClosesApp());
  EXPECT_TRUE(form.CloseTimer->isActive());
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Press back button again to close Sentrova Player."});
  EXPECT_FALSE(fPrompter.Waited(0)) << "the hint does not wait";
  // After 2 s it only arms again.
  form.CloseTimerTimer();
  EXPECT_FALSE(form.HwBackBtnClosesApp());
  EXPECT_FALSE(form.CloseTimer->isActive());
  // Alt+Left is the desktop's back key and must arm in the same way, with a hint of its own.
  QTest::keyClick(&form, Qt::Key_Left, Qt::AltModifier);
  EXPECT_TRUE(form.HwBackBtnClosesApp());
  EXPECT_EQ(fPrompter.Texts().size(), 2u);
  EXPECT_TRUE(form.isVisible());
  // Any other key disarms.
  QTest::keyClick(&form, Qt::Key_A);
  // Because the other key disarmed, the Back press that follows counts as a first one again: it
  // arms and shows a hint instead of closing.
  EXPECT_FALSE(form.HwBackBtnClosesApp());
  QTest::keyClick(&form, Qt::Key_Back);
  ASSERT_TRUE(form.HwBackBtnClosesApp());
  // A second press within the 2 s is left to the platform: the window closes.
  QTest::keyClick(&form, Qt::Key_Back);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(closed);
  // Three hints belong to the three arming presses, Back, Alt+Left and Back. The press that closes
  // the window adds none.
  EXPECT_EQ(fPrompter.Texts().size(), 3u);
}

TEST_F(MainFormTest, WhileAnExtractionRunsTheBackKeyOnlyShowsTheHint) {
  testing::TFakeLogger logger;
  testing::TFakeReply stalled = testing::TFakeReply::Bytes(testing::TFakeLogger::Mp3Fixture(), "audio/mpeg");
  // Holds the reply back from its first byte, so the extraction is still active when the back key
  // is pressed below.
  stalled.StallAfter = 0;
  logger.SetReply("mp3", stalled);
  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger.HostPort());
  // The configuration is read first and the sessions of channel 0 next, so that the time range
  // asked for below has data behind it.
  ASSERT_TRUE(mod.ReadConfigFromServer());
  ASSERT_TRUE(mod.UpdateChannelSessions(0));
  fModules.RequestMod = &mod;
  TExtractAudio extract(fModules);
  fModules.ExtractAudio = &extract;
  TMainForm form(fModules);
  form.show();
  const TQuvCalendarDateRange range = mod.GetChannelTimeRange(0);
  // Dates count in days, so 10 / 86400.0 is ten seconds from the start of the channel's recording.
  extract.SetExtractInformation(range.StartDate, range.StartDate + 10 / 86400.0, 0);
  extract.GaugeClick();
  ASSERT_TRUE(extract.IsExtractActive()) << extract.ErrorText();
  // Two presses, because without an extraction the second would close the window. Here both are
  // used up, both show the same hint and neither arms.
  for (int press = 0; press < 2; ++press) {
    EXPECT_TRUE(form.HardwareBackKey());
    EXPECT_FALSE(form.HwBackBtnClosesApp());
  }
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>(2, "Audio extraction has not completed."));
  // mod and extract are locals and die before the fixture does, so fModules must not go on
  // pointing at them.
  fModules = TPlayerModules();
}

TEST_F(MainFormTest, TheZoomAndTheMarkerListScaleAreKeptAcrossAClose) {
  ASSERT_TRUE(ForceDirectories(fHome.Settings()));
  // The zooms 20 and -1 are out of range and leave the default of 3, while 13 is accepted. The
  // last file has no zoom and a scale that is not a number, so the zoom stays 3 and the scale
  // stays (1, 1).
  struct Case {
    const char* file;
    int zoom;
  } cases[] = {
      {"[TimeLine]\r\nZoomIndex=20\r\n", 3},  // out of range: the default stays
      {"[TimeLine]\r\nZoomIndex=-1\r\n", 3},
      {"[TimeLine]\r\nZoomIndex=13\r\n", 13},
      {"[ListView]\r\nListScaleX=oops\r\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(StateFile(), c.file);
    // Each case needs a new form, as a form reads the file at its first activation only. The file
    // must therefore be written before that.
    TMainForm form(fModules);
    form.FormActivate();
    EXPECT_EQ(form.QuvTimeLine()->ZoomScaleIdx(), c.zoom);
    EXPECT_EQ(form.MarkerListScale(), QPointF(1, 1));
    EXPECT_NE(form.NLEVUMeter(), nullptr);
    EXPECT_TRUE(form.NLEVUMeter()->DrawSideBySide());
  }

  {
    // The block ends this form's life before the file is read, so the second form below can have
    // the values only from the file.
    TMainForm form(fModules);
    form.FormActivate();
    form.QuvTimeLine()->SetZoomScaleIdx(7);
    form.SetMarkerListScale(QPointF(1.5, 1.25));
    form.show();
    form.close();
  }
  // Compares the whole file, which fixes the order of sections and keys, the line ends and the
  // decimal point as well as the values.
  EXPECT_EQ(ReadFile(StateFile()), "[ListView]\r\nListScaleX=1.5\r\nListScaleY=1.25\r\n[TimeLine]\r\nZoomIndex=7\r\n");
  TMainForm again(fModules);
  again.FormActivate();
  EXPECT_EQ(again.QuvTimeLine()->ZoomScaleIdx(), 7);
  EXPECT_EQ(again.MarkerListScale(), QPointF(1.5, 1.25));
  // The file still holds 7, so a second reading would show up as a 7 in place of this 2.
  again.QuvTimeLine()->SetZoomScaleIdx(2);
  again.FormActivate();
  EXPECT_EQ(again.QuvTimeLine()->ZoomScaleIdx(), 2) << "read at the first activation only";
}

TEST_F(MainFormTest, FormsArePlacedCentredOverTheMainWindowAndKeptOnTheScreen) {
  // Centred: 100 + (800 - 400) / 2 = 300 and 50 + (600 - 301) / 2 = 199, the half pixel dropped.
  // In the second case centring gives 800 and 550, which are pulled back to 1280 - 500 = 780 and
  // 800 - 400 = 400. In the third the form exceeds the screen, and the limit at 0 wins over the
  // one at the far edge, so the title and left side stay reachable.
  struct Case {
    const char* what;
    QRect main;
    QSize form, screen;
    QPoint expected;
  } cases[] = {
      {"centred", {100, 50, 800, 600}, {400, 301}, {1280, 800}, {300, 199}},
      {"would reach below and beyond the screen", {900, 600, 300, 300}, {500, 400}, {1280, 800}, {780, 400}},
      {"larger than the screen", {0, 0, 787, 631}, {1600, 1000}, {1280, 800}, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(CenteredFormPos(c.main, c.form, c.screen), c.expected) << c.what;

  TMainForm form(fModules);
  form.move(0, 0);
  form.show();
  QWidget big(nullptr, Qt::Window);
  const QSize screen = form.screen()->size();
  // Larger than the real screen in both directions, so the expected corner is (0, 0) whatever
  // screen the test runs on.
  big.resize(screen.width() + 400, screen.height() + 300);
  form.ShowFormCentered(big);
  EXPECT_TRUE(big.isVisible());
  EXPECT_EQ(big.frameGeometry().topLeft(), QPoint(0, 0));
}

TEST_F(MainFormTest, TheFirstActivationOpensTheListAndImportsItOnce) {
  ASSERT_TRUE(ForceDirectories(fHome.Settings()));
  // The date 45100.5 is noon on Friday, June 23, the half being half a day. The second entry has
  // neither password nor date, which the import accepts, and it is listed as never used.
  WriteFile(fHome.Settings() + "/svservers.json",
            R"([{"Address": "10.0.0.2", "Password": "pw", "Description": "Studio A", "LastUsed": 45100.5},
                {"Address": "logger-b:5600", "Description": "Spare"}])");
  TServerInfoDataModule db;
  fModules.ServerInfo = &db;
  {
    TMainForm form(fModules);
    form.resize(419, 560);
    form.show();
    form.FormActivate();
    ASSERT_TRUE(db.IsDBOpen());
    ASSERT_EQ(form.ListView1->count(), 2);
    EXPECT_EQ(form.ListView1->item(0)->text().toStdString(), "10.0.0.2\nStudio A [Fri, Jun 23 12:00 PM]");
    EXPECT_EQ(form.ListView1->item(1)->text().toStdString(), "logger-b:5600\nSpare [n/u]");
    EXPECT_FALSE(form.NoServerInfoLabel->isVisible());
    EXPECT_TRUE(form.ServerConnectAct->isEnabled());
    QApplication::processEvents();
    SaveScreenshot(form, "ClipdeckServerPanel", TW_SCREENSHOT_DIR);
    // The import does not look for duplicates, so running it again would make four entries of
    // these two.
    form.FormActivate();
    EXPECT_EQ(form.ListView1->count(), 2) << "the database stays open; nothing is imported again";
  }
  // Emptied, the list shows the hint; an open database does not import again.
  TServerInfoQuery q;
  ASSERT_TRUE(q.Open(db));
  // The query holds its own copy of the rows, so deleting from the table while looping over them
  // is fine.
  for (const TServerInfoRow& r : q.Rows()) ASSERT_EQ(db.DeleteServerInfo(r.RecordId), kSrOk);
  db.CloseDB();
  TMainForm form(fModules);
  // An empty array is a valid import file that adds no row, so the list stays empty even if the
  // file is read again.
  WriteFile(fHome.Settings() + "/svservers.json", "[]");
  form.show();
  form.FormActivate();
  EXPECT_EQ(form.ListView1->count(), 0);
  EXPECT_TRUE(form.NoServerInfoLabel->isVisible());
  EXPECT_FALSE(form.ServerConnectAct->isEnabled());
}

TEST_F(MainFormTest, ThePlayerPanelInBothShapes) {
  TMainForm form(fModules);
  form.show();
  form.FormActivate();
  form.ShowServerPanel(false);
  form.ChannelComboBox->addItem("Studio A");
  // One size for each shape. The picture is asked for only after the layout has settled, since its
  // scale depends on the room it has.
  for (const QSize size : {QSize(787, 631), QSize(419, 700)}) {
    form.resize(size);
    QApplication::processEvents();
    form.ShowChannelImage();
    SaveScreenshot(form, size.width() > size.height() ? "ClipdeckPlayerPanelWide" : "ClipdeckPlayerPanelTall",
                   TW_SCREENSHOT_DIR);
  }
  form.OpenMenu();
  EXPECT_TRUE(form.MenuIsOpen());
  form.ShowOptionsAct->trigger();
  EXPECT_FALSE(form.MenuIsOpen()) << "Change Settings closes the menu";
}

// The steps build on each other: the server's picture, then the program's own after an error
// reply, then a reply that is no picture and must leave the second one in place.
TEST_F(MainFormTest, TheChannelPictureComesFromTheServerOrFromBesideTheProgram) {
  testing::TFakeLogger logger;
  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger.HostPort());
  ASSERT_TRUE(mod.ReadConfigFromServer());
  fModules.RequestMod = &mod;
  // Sets the program's folder to the build's, where the fallback picture is found.
  testing::ScopedEnv programFolder("TAPEWARDEN_HOME", TW_BIN_DIR);
  TMainForm form(fModules);
  form.resize(900, 600);
  form.show();
  form.ShowServerPanel(false);
  EXPECT_FLOAT_EQ(form.CalcChannelImageScale(), 1.0f) << "no picture yet";
  form.ChannelComboBox->addItem("Studio A");
  form.ChannelComboBox->setCurrentIndex(0);
  QApplication::processEvents();

  form.ShowChannelImage();  // the server's 8 x 8 picture
  ASSERT_FALSE(form.ChannelImageViewer->pixmap().isNull());
  const float scale = form.CalcChannelImageScale();
  // The viewer has room for far more than 8 x 8, so the limit of 2 decides and the result is 16 x
  // 16.
  EXPECT_FLOAT_EQ(scale, 2.0f) << "a small picture is shown at most twice its size";
  EXPECT_EQ(form.ChannelImageViewer->pixmap().size(), QSize(16, 16));

  logger.SetReply("image", testing::TFakeReply::Error(404, "Not Found"));
  form.ShowChannelImage();  // the program's own picture
  const QSize own = form.ChannelImageViewer->pixmap().size();
  // Wider than 16 shows that the server's picture was really replaced and not just left standing.
  EXPECT_GT(own.width(), 16);
  EXPECT_LE(own.width(), 288);
  EXPECT_LT(form.CalcChannelImageScale(), 2.0f + 1e-6f);
  SaveScreenshot(form, "ClipdeckPlayerPanelPicture", TW_SCREENSHOT_DIR);

  // Unlike the 404 this request succeeds and only the decoding fails, so the fallback is not
  // loaded either.
  logger.SetReply("image", testing::TFakeReply::Bytes("not a picture", "image/jpeg"));
  form.ShowChannelImage();
  EXPECT_EQ(form.ChannelImageViewer->pixmap().size(), own) << "a picture that does not decode changes nothing";
  // mod dies with this test, so the fixture's table must let go of it.
  fModules.RequestMod = nullptr;
}

TEST_F(MainFormTest, TheProgramMakesItsWindowsInOrderAndShowsOnlyTheMainWindow) {
  TClipdeckProgram program;
  TPlayerModules& m = program.Modules();
  EXPECT_TRUE(program.ActiveMutex().Held());
  EXPECT_EQ(m.MainForm, &program.MainForm());
  for (const void* p : std::vector<const void*>{m.ImageModule, m.SettingsForm, m.ServerInfo, m.RequestMod, m.Playback, m.PlayObjects,
                                                m.SelectFileForm, m.ExtractAudio, m.SelectTimeFrm})
    EXPECT_NE(p, nullptr);
  EXPECT_FALSE(m.ServerInfo->IsDBOpen()) << "opened by the first activation";
  EXPECT_EQ(m.SettingsForm->ServerTimeOutSeconds(), 10) << "the settings are read at start";
  program.MainForm().show();
  program.MainForm().FormActivate();
  EXPECT_TRUE(m.ServerInfo->IsDBOpen());
  // The list holds hidden windows too, so only visible ones are checked. Windows derived from
  // QFrame are passed over.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && !qobject_cast<QFrame*>(w)) {
      EXPECT_EQ(w, &program.MainForm()) << w->objectName().toStdString();
    }
  // Saves without closing a window, and each of the four files must then exist.
  program.SaveState();
  for (const char* name : {"QUVSentrova.cfg", "MainForm.txt", "AudioExtract.txt", "FileSelection.txt"})
    EXPECT_TRUE(FileExists(fHome.Settings() + "/" + name)) << name;
}

}  // namespace
}  // namespace tw
