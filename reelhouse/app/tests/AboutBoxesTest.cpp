/*
 * Exercises the link labels and the two about dialogs without starting a browser. The fixture
 * swaps the opener that the labels share for one that records each target in fOpened, and a test
 * clicks first and then compares the recorded list. The version texts are compared with what
 * GetVersionInfoString reports for the running program, so they hold for any build.
 */
#include "reelhouse/app/AboutBoxes.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QGuiApplication>
#include <string>
#include <vector>

#include "reelhouse/app/ChannelPlayerForm.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

class AboutBoxesTest : public ::testing::Test {
 protected:
  AboutBoxesTest() {
    EnsureTestApplication();
    // Saved before the swap, since the new opener captures this and would call into a destroyed
    // fixture if it stayed installed after the test.
    fSaved = TUrlLabel::Opener();
    TUrlLabel::Opener() = [this](const QString& target) { fOpened.push_back(target.toStdString()); };
  }
  ~AboutBoxesTest() override { TUrlLabel::Opener() = fSaved; }

  std::function<void(const QString&)> fSaved;
  std::vector<std::string> fOpened;
};

TEST_F(AboutBoxesTest, LinksOpenTheirUrlOrTheirCaption) {
  TUrlLabel bare("https://www.example.org/");
  // A URL of blanks counts as none, so the click opens the caption. The second label shows the
  // blanks around a URL being trimmed, and the third, blank in both, opens nothing, which leaves
  // two entries.
  bare.URL = "   ";
  bare.Click();
  TUrlLabel linked("LAME MP3 encoder project");
  linked.URL = " https://lame.sourceforge.io/ ";
  linked.Click();
  TUrlLabel empty("  ");
  empty.Click();
  EXPECT_EQ(fOpened, (std::vector<std::string>{"https://www.example.org/", "https://lame.sourceforge.io/"}));
  linked.CopyCaption();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "LAME MP3 encoder project");
  ASSERT_EQ(linked.PopupMenu()->actions().size(), 1);
  EXPECT_EQ(linked.PopupMenu()->actions()[0]->text().toStdString(), "Copy");
}

TEST_F(AboutBoxesTest, TheAboutBoxShowsTheBuildsDescriptionAndVersion) {
  TAboutBox about;
  EXPECT_EQ(about.windowTitle().toStdString(), "About " + QApplication::applicationName().toStdString());
  EXPECT_EQ(about.DescriptionText(), GetVersionInfoString("", "FileDescription"));
  // Searching backwards from index 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(about.VersionText().rfind("Version " + GetVersionInfoString("", "FileVersion") + " - ", 0), 0u);
  EXPECT_GT(about.VersionText().size(), std::string("Version 1.0.0.0 - ").size()) << "the program file's time";
  EXPECT_EQ(GetVersionInfoString("/usr/bin/true", "FileVersion"), "");
  TQUVCreditsDlg credits;
  EXPECT_EQ(credits.windowTitle().toStdString(), "QUV Credits");
  EXPECT_EQ(credits.FraunhoferLink->text().toStdString(), "Fraunhofer & Thompson Corp.");
  credits.Mpg123Link->Click();
  EXPECT_EQ(fOpened, std::vector<std::string>{"https://www.mpg123.de/"});
  about.show();
  SaveScreenshot(about, "ReelhouseAbout", TW_SCREENSHOT_DIR);
  credits.show();
  SaveScreenshot(credits, "ReelhouseCredits", TW_SCREENSHOT_DIR);
}

}  // namespace
}  // namespace tw
