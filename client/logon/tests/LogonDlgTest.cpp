// The logon dialog offscreen: the site history file, the address box and
// its list, the Logon button and the Caps Lock warning.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "client/logon/LogonDlg.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "platform/time/FakeClock.h"
#include "platform/ui/UiTesting.h"
#include "shared/csv/CsvData.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Each test gets its own temporary folder and a fake clock. The members' order counts: fScoped
// points at fClock, so it is declared after it and destroyed first.
class LogonDlgTest : public ::testing::Test {
 protected:
  LogonDlgTest() { EnsureTestApplication(); }
  std::string File() const { return fHome.File("watchpost.sites"); }
  // The rows of the history file (header first).
  std::vector<std::string> Lines() const {
    auto bytes = ReadWholeFile(File());
    return bytes ? SplitLines(*bytes) : std::vector<std::string>{};
  }
  void Save(TLogonDlg& dlg, const std::string& address, const std::string& user = "operator") {
    // Moving the clock on gives each save a later LastConnect; with equal stamps the newest-first
    // order the tests check would not be settled.
    fClock.Advance(60000);
    dlg.SaveSite(address, "Desc " + address, user, "src " + address);
  }
  static std::string Address(const std::string& line) { return ReadCsvCells(line).at(0); }
  // Leaves the address box as a user does: for another control.
  static void LeaveAddressBox(TLogonDlg& dlg) {
    // sendEvent runs the dialog's event filter at once, without real focus. The dialog must be
    // visible, and the reason must not be one of the two that eventFilter leaves out.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(dlg.C_AddressEdit->lineEdit(), &out);
  }

  TempDir fHome{"tw-logon"};
  FakeClock fClock;
  ScopedClock fScoped{&fClock};
};

}  // namespace

TEST_F(LogonDlgTest, HistoryKeepsThe32NewestSitesWithoutPasswords) {
  TLogonDlg dlg(nullptr, File());
  dlg.SaveSite("before-load", "", "u", "");  // the table is not open yet: nothing
  EXPECT_FALSE(FileExists(File()));
  dlg.LoadSites();
  dlg.C_Password->setText("hunter2");
  // One save more than kSiteHistoryRows, so the last insert forces out one row.
  for (int i = 1; i <= 33; ++i) Save(dlg, "site" + std::to_string(i));
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 33u);  // header + 32
  EXPECT_EQ(lines[0], kSiteHistoryHeader);
  EXPECT_EQ(Address(lines[1]), "site33");
  EXPECT_EQ(Address(lines[32]), "site2");  // site1, the oldest, was pushed out
  const std::string text = *ReadWholeFile(File());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("src site7"), std::string::npos);

  // A known address moves to the top and keeps one row.
  Save(dlg, "site5", "admin");
  lines = Lines();
  // Updating a row drops none: site5 moves up and site2 stays last.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(Address(lines[1]), "site5");
  EXPECT_EQ(ReadCsvCells(lines[1])[1], "admin");
  int fives = 0;
  // The lines include the header, whose first cell is a column definition and adds 0.
  for (const std::string& l : lines) fives += Address(l) == "site5";
  EXPECT_EQ(fives, 1);

  // Addresses differ by case.
  Save(dlg, "Logger.Example");
  // If case were ignored, this save would overwrite the row of the one before and lines[2] would
  // be site5.
  Save(dlg, "logger.example");
  lines = Lines();
  EXPECT_EQ(Address(lines[1]), "logger.example");
  EXPECT_EQ(Address(lines[2]), "Logger.Example");

  // The save leaves no temporary file behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(fHome.Path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(LogonDlgTest, ShowingTheDialogOffersTheNewestSiteAndLeavingAnUnknownAddressClearsIt) {
  {
    // The writer is gone before the dialog under test opens, so the sites that one shows can only
    // come from the file.
    TLogonDlg writer(nullptr, File());
    writer.LoadSites();
    Save(writer, "10.0.0.1:5501", "operator");
    Save(writer, "10.0.0.2:5501", "ADMIN");
  }
  TLogonDlg dlg(nullptr, File());
  dlg.setWindowTitle("Logon To QUV-Sentrova");
  dlg.show();
  QApplication::processEvents();
  ASSERT_EQ(dlg.C_AddressEdit->count(), 2);
  EXPECT_EQ(dlg.C_AddressEdit->itemText(0), "10.0.0.2:5501");
  EXPECT_EQ(dlg.C_AddressEdit->currentText(), "10.0.0.2:5501");
  EXPECT_EQ(dlg.C_User->text(), "ADMIN");
  EXPECT_EQ(dlg.C_Description->text(), "Desc 10.0.0.2:5501");
  EXPECT_EQ(dlg.C_AddressEdit->toolTip(), "src 10.0.0.2:5501");
  EXPECT_TRUE(dlg.C_LogonBtn->isEnabled());
  SaveScreenshot(dlg, "LogonDlg", TW_SCREENSHOT_DIR);

  dlg.C_Password->setText("pw");
  std::string address, description, user, password, source;
  dlg.GetLogonInfo(address, description, user, password, source);
  EXPECT_EQ(address, "10.0.0.2:5501");
  EXPECT_EQ(user, "ADMIN");
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(source, "src 10.0.0.2:5501");

  // Choosing the other site from the list.
  dlg.C_AddressEdit->setCurrentIndex(1);
  dlg.C_AddressEditSelect();
  EXPECT_EQ(dlg.C_User->text(), "operator");
  EXPECT_EQ(dlg.C_Password->text(), "");

  // Typing an address that is not in the history, then leaving the box.
  dlg.C_AddressEdit->setEditText("10.0.0.9");
  LeaveAddressBox(dlg);
  EXPECT_EQ(dlg.C_User->text(), "");
  EXPECT_EQ(dlg.C_Description->text(), "");
  dlg.GetLogonInfo(address, description, user, password, source);
  EXPECT_EQ(source, "");
  EXPECT_FALSE(dlg.C_LogonBtn->isEnabled());  // no user name

  // The Logon button needs a trimmed address and user name.
  struct Row {
    const char* Address;
    const char* User;
    bool Enabled;
  } rows[] = {{"10.0.0.9", "op", true}, {"", "op", false}, {"   ", "op", false}, {"10.0.0.9", "  ", false}};
  for (const Row& r : rows) {
    // C_DialogChanged is not called here: the boxes' change signals must update the button. The
    // first row turns it on, so the later ones show it going off.
    dlg.C_AddressEdit->setEditText(r.Address);
    dlg.C_User->setText(r.User);
    EXPECT_EQ(dlg.C_LogonBtn->isEnabled(), r.Enabled) << "'" << r.Address << "' '" << r.User << "'";
  }
  dlg.hide();
}

TEST_F(LogonDlgTest, ADamagedOrMissingHistoryGivesAnEmptyList) {
  TLogonDlg dlg(nullptr, File());
  dlg.show();
  QApplication::processEvents();
  EXPECT_EQ(dlg.C_AddressEdit->count(), 0);
  EXPECT_EQ(dlg.C_AddressEdit->currentText(), "127.0.0.1");  // the initial text stays
  dlg.hide();

  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end, leaving an empty file. Two control bytes, 7 letters, the line end and 2 more bytes make
  // 13.
  WriteFile(File(), std::string("\x00\x01garbage\r\n\xff\xfe", 13));
  // Showing the same dialog again must reread the file, as the earlier show found none.
  dlg.show();
  QApplication::processEvents();
  EXPECT_EQ(dlg.C_AddressEdit->count(), 0);
  dlg.hide();
}

TEST_F(LogonDlgTest, CapsLockWarningFollowsTheCheckWhileShown) {
  TLogonDlg dlg(nullptr, File());
  bool caps = true;
  // Set before show, which runs the check at once. caps is captured by reference, so the change
  // below reaches the dialog.
  dlg.CapsLockCheck = [&] { return caps; };
  dlg.show();
  QApplication::processEvents();
  EXPECT_TRUE(dlg.KeyboardPollLoop->isActive());
  EXPECT_EQ(dlg.KeyboardPollLoop->interval(), 1000);
  EXPECT_TRUE(dlg.CapsLockWarningLabel->isVisible());
  EXPECT_EQ(dlg.CapsLockWarningLabel->text(), "CAPS lock key is ON");
  caps = false;
  // Stands in for a timer tick, so the test need not wait a second.
  dlg.KeyboardPollLoopTimer();
  EXPECT_FALSE(dlg.CapsLockWarningLabel->isVisible());
  dlg.hide();
  EXPECT_FALSE(dlg.KeyboardPollLoop->isActive());
}

TEST_F(LogonDlgTest, TheHistoryLivesInTheProgramFolder) {
  // ProgramFolder follows this variable while the file name comes from the test program, so
  // renaming that program changes the expected text.
  ScopedEnv home("TAPEWARDEN_HOME", fHome.Path());
  EXPECT_EQ(TLogonDlg::DefaultHistoryFile(), fHome.File("tw_client_logon_tests.sites"));
  TLogonDlg dlg;
  EXPECT_EQ(dlg.HistoryFile(), TLogonDlg::DefaultHistoryFile());
}
