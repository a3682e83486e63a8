// The settings window: its file, its controls as the settings, the folder choice.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QToolButton>
#include <string>

#include "core/Files.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/tests/PlayerHome.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The tests build their own forms, because a form reads the settings file while it is being
// constructed and the file has to be in place, or absent, before that. The application, home and
// module table are members, so they outlive the forms.
class SettingsFormTest : public ::testing::Test {
 protected:
  bool fApplication = EnsureTestApplication() != nullptr;
  testing::TPlayerHome fHome;
  TPlayerModules fModules;
  std::string ConfigFile() const { return fHome.Settings() + "/QUVSentrova.cfg"; }
  // The assertion leaves only this helper when it fails; the calling test still goes on, though it
  // is marked as failed.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(ForceDirectories(fHome.Settings()));
    WriteFile(ConfigFile(), text);
  }
};

TEST_F(SettingsFormTest, LoadingKeepsEveryValueInItsRange) {
  // The cases fix both how bad values are treated and the ranges. A number beyond its range moves
  // to the nearest end: a preview of 30 becomes 15 and 0 becomes 1, a timeout of 1 becomes 3 and
  // 500 becomes 120. A bit rate that is not in the table has no nearest end and falls back to 128,
  // as does text that is no number. Files with either kind of line ending are read.
  struct Case {
    const char* what;
    const char* file;
    int bitRate;
    const char* bitRateText;
    int preview, timeOut;
    bool autoPlays, tapRepositions;
    const char* genre;
  } cases[] = {
      {"no file: the defaults", nullptr, 128, "128 Kbs", 3, 10, true, false, ""},
      {"a rate outside the table, values beyond the ranges, no tag section",
       "[PLAYER]\r\nMonitorBitRateKbs=100\r\nMarkerPreviewSeconds=30\r\nServerTimeOutSeconds=1\r\n"
       "RepositionAutoPlays=0\r\n",
       128, "128 Kbs", 15, 3, false, false, ""},
      {"the top rate and the other ends", "[PLAYER]\nMonitorBitRateKbs=320\nMarkerPreviewSeconds=0\n"
       "ServerTimeOutSeconds=500\nTimebarTapRepositions=1\n[ID3V2TAGS]\nTagGenre=Speech\n",
       320, "320 Kbs", 1, 120, true, true, "Speech"},
      {"texts that are no numbers keep the defaults", "[PLAYER]\nMonitorBitRateKbs=fast\nMarkerPreviewSeconds=x\n",
       128, "128 Kbs", 3, 10, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's file, so that the first case finds none and the others see only
    // their own text.
    DeleteFileAt(ConfigFile());
    if (c.file) WriteConfig(c.file);
    // Must come after the file is written, since this is where it is read.
    TSettingsForm form(fModules);
    EXPECT_EQ(form.MonitorBitRateKbs(), c.bitRate);
    EXPECT_EQ(form.C_MonitorBitRate->currentText().toStdString(), c.bitRateText);
    EXPECT_EQ(form.MarkerPreviewSeconds(), c.preview);
    EXPECT_EQ(form.ServerTimeOutSeconds(), c.timeOut);
    EXPECT_EQ(form.RepositionAutoPlays(), c.autoPlays);
    EXPECT_EQ(form.TimebarTapRepositions(), c.tapRepositions);
    EXPECT_EQ(form.TagGenre(), c.genre);
    EXPECT_EQ(form.TagPublisher(), "");
    EXPECT_EQ(form.AudioExtractPath(), fHome.Home) << "the shared base folder by default";
  }
  // Pins the table's length, on which index 13 as the last entry, 320, depends in the next test.
  EXPECT_EQ(MonitorBitRates.size(), 14u);
}

TEST_F(SettingsFormTest, ControlsAreTheSettingsAndTheFileListsThemInOrder) {
  TSettingsForm form(fModules);
  // Building the form alone must not create the file.
  EXPECT_FALSE(FileExists(ConfigFile()));
  // A change of a control is the new setting at once.
  form.C_RepositionAutoPlays->setChecked(false);
  form.C_TimebarTapRepositions->setChecked(true);
  form.C_MonitorBitRate->setCurrentIndex(13);
  form.C_MarkerPreviewSeconds->setValue(7);
  form.C_ServerTimeOutSeconds->setValue(45);
  form.C_GenreLabel->setText("Talk");
  form.C_CopyrightLabel->setText(QString::fromUtf8("© Radio Nord"));
  form.C_AuthorURLLabel->setText("https://radio.example/");
  EXPECT_FALSE(form.RepositionAutoPlays());
  EXPECT_EQ(form.MonitorBitRateKbs(), 320);
  EXPECT_EQ(form.ServerTimeOutSeconds(), 45);
  EXPECT_EQ(form.TagCopyright(), "© Radio Nord");
  // Unlike an unknown rate in the file, which gives the default, an unknown rate set on a live
  // form leaves the current choice of 320 in place.
  form.SetMonitorBitRateKbs(99);
  EXPECT_EQ(form.MonitorBitRateKbs(), 320) << "a rate outside the table keeps the selection";
  form.SetAudioExtractPath(fHome.Home + "/Clips");

  form.show();
  SaveScreenshot(form, "ClipdeckSettings", TW_SCREENSHOT_DIR);
  form.close();  // closing writes the file
  EXPECT_EQ(ReadFile(ConfigFile()),
            "[PLAYER]\r\n"
            "RepositionAutoPlays=0\r\n"
            "TimebarTapRepositions=1\r\n"
            "MonitorBitRateKbs=320\r\n"
            "AudioExtractPath=" + fHome.Home + "/Clips\r\n"
            "MarkerPreviewSeconds=7\r\n"
            "ServerTimeOutSeconds=45\r\n"
            "[ID3V2TAGS]\r\n"
            "TagGenre=Talk\r\n"
            "TagPublisher=\r\n"
            "TagCopyright=© Radio Nord\r\n"
            "TagComment=\r\n"
            "TagAuthorURL=https://radio.example/\r\n");

  // A second form reads back what the first one wrote, which checks the round trip through the
  // file.
  TSettingsForm again(fModules);
  EXPECT_EQ(again.AudioExtractPath(), fHome.Home + "/Clips");
  EXPECT_EQ(again.TagAuthorURL(), "https://radio.example/");
  // Saving reports failure when the folder does not exist.
  EXPECT_FALSE(again.SaveConfig(fHome.Home + "/missing/folder/x.cfg"));
}

TEST_F(SettingsFormTest, TheExtractionFolderIsShownFromTheBaseFolderAndChosenInTheBrowser) {
  TSettingsForm form(fModules);
  // A path inside the base folder is shown relative to it, with the base itself as a single slash.
  // The third case begins with the same characters as the base but names a sibling folder, so with
  // a base of /a/home the path /a/home2/Clips must stay in full. A plain text prefix test would
  // shorten it wrongly.
  struct Case {
    std::string folder, shown;
  } cases[] = {
      {fHome.Home, "/"},
      {fHome.Home + "/Music/Clips", "/Music/Clips"},
      {fHome.Home + "2/Clips", fHome.Home + "2/Clips"},
      {"/srv/audio", "/srv/audio"},
  };
  for (const Case& c : cases) {
    form.SetAudioExtractPath(c.folder);
    EXPECT_EQ(form.C_AudioExtractPath->text().toStdString(), c.shown) << c.folder;
  }

  TSelectFileForm browser(fModules);
  // The settings form reaches the browser through this pointer, so it has to be set before the
  // button is clicked.
  fModules.SelectFileForm = &browser;
  // The folders must really exist, because the browser lists them from the disk.
  ASSERT_TRUE(ForceDirectories(fHome.Home + "/Music/Clips"));
  form.SetAudioExtractPath(fHome.Home + "/Music");
  form.ExtractPathBtn->click();
  EXPECT_TRUE(browser.isVisible());
  EXPECT_EQ(browser.Caption(), "Select Audio Extract Path");
  EXPECT_EQ(browser.RootPath(), fHome.Home);
  EXPECT_EQ(browser.FileTypes(), "");
  EXPECT_TRUE(browser.ExcludeSharedAppPath());
  // Called by hand so that the list is filled without waiting for a window activation. The browser
  // then opens at the current setting, not at its root.
  browser.FormActivate();
  EXPECT_EQ(browser.CurrentListFolder(), fHome.Home + "/Music");
  browser.TapItem(0);  // "Clips"
  ASSERT_TRUE(browser.SelectFileOrFolderAct->isEnabled());
  // Confirming sends the folder back to the settings form, which updates both its value and the
  // shortened text, and hides the browser.
  browser.SelectFileOrFolderAct->trigger();
  EXPECT_EQ(form.AudioExtractPath(), fHome.Home + "/Music/Clips");
  EXPECT_EQ(form.C_AudioExtractPath->text().toStdString(), "/Music/Clips");
  EXPECT_FALSE(browser.isVisible());
  // The browser is local to this test while the module table belongs to the fixture, so the
  // pointer is cleared before it would dangle.
  fModules.SelectFileForm = nullptr;
}

}  // namespace
}  // namespace tw
