/*
 * Tests a password dialog that is filled from a password store and copies its result back on
 * request. The edits hold the stored digests. Saving compares a changed password with its
 * confirmation: a mismatch gives a warning and keeps the dialog open, otherwise it closes as
 * accepted and GetPasswordInfo can be called. A password edit that still holds its digest counts
 * as unchanged, whatever its confirmation says.
 */
#include <QApplication>
#include <QLineEdit>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "dialwright/dialogs/EditAccountsDlg.h"

namespace tw {
namespace {

// Both texts are compared whole with what the prompter recorded, so they have to match the
// dialog's wording letter for letter.
const char kAdminWarning[] = "The admin password is modified but does not match the confirm admin password!";
const char kUserWarning[] = "The user password is modified but does not match the confirm ueser password!";

// What the operator does to an edit: "" nothing, "=text" selects all and
// types text ("=" clears it), "~" types a character and deletes it again.
void Act(QLineEdit* edit, const std::string& action) {
  if (action.empty()) return;
  if (action == "~") {
    // Puts the cursor at the end with nothing selected, so that "x" is appended and Backspace
    // removes just that character. With a selection the typing would replace the digest.
    edit->end(false);
    QTest::keyClicks(edit, "x");
    QTest::keyClick(edit, Qt::Key_Backspace);
    return;
  }
  edit->selectAll();
  // With all text selected one Backspace empties the edit; typed text replaces the selection by
  // itself.
  if (action.size() == 1)
    QTest::keyClick(edit, Qt::Key_Backspace);
  else
    QTest::keyClicks(edit, QString::fromStdString(action.substr(1)));
}

class EditAccountsTest : public ::testing::Test {
 protected:
  // Comes first so that the application exists before a test creates a dialog.
  QApplication* app = EnsureTestApplication();
  testing::TempDir dir;
  TScriptedPrompter prompts;
  TScopedPrompter scope{&prompts};
};

TEST_F(EditAccountsTest, TypedEditsToWarningsAndDigests) {
  struct Case {
    const char* name;
    // Actions for Act, carried out in this order.
    std::string admin, confirmAdmin, user, confirmUser;
    const char* warning;     // "" when the dialog closes
    const char* newAdmin;    // the new password, nullptr: digest kept
    // Here nullptr and "" differ: "user cleared" expects the digest of an empty password, not the
    // old digest.
    const char* newUser;
  };
  const Case cases[] = {
      {"untouched", "", "", "", "", "", nullptr, nullptr},
      {"new admin", "=s3cret", "=s3cret", "", "", "", "s3cret", nullptr},
      {"admin mismatch", "=s3cret", "=s3cre", "", "", kAdminWarning, nullptr, nullptr},
      {"user differs in case", "", "", "=Listen", "=listen", kUserWarning, nullptr, nullptr},
      {"user cleared", "", "", "=", "=", "", nullptr, ""},
      {"confirmation only", "", "=other", "", "=other", "", nullptr, nullptr},
      {"both pairs wrong", "=a", "=b", "=c", "=d", kAdminWarning, nullptr, nullptr},
      {"both new", "=a1", "=a1", "=u1", "=u1", "", "a1", "u1"},
      // an edit changed and changed back still holds the digest: no change
      {"admin changed back", "~", "", "", "", "", nullptr, nullptr},
      {"changed back, other confirmation", "~", "=zzz", "~", "", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAudioLoggerPasswords passwords(dir.File("default.txt"));
    passwords.SetAdminPwd("old-admin");
    passwords.SetBasicUserPwd("old-user");
    // Copies the digests before the dialog sees the store, to compare with when no change is
    // expected.
    const std::string oldAdmin = passwords.AdminPwd(), oldUser = passwords.BasicUserPwd();

    TEditPasswordDlg dlg;
    dlg.SetPasswordInfo(passwords);
    dlg.show();
    // The prompter is shared by all cases of the loop, so requests of an earlier case must go
    // before this one's are counted.
    prompts.Clear();
    Act(dlg.C_AdminPwd, c.admin);
    Act(dlg.C_ConfirmAdminPwd, c.confirmAdmin);
    Act(dlg.C_BasicUserPwd, c.user);
    Act(dlg.C_ConfirmBasicUserPwd, c.confirmUser);

    dlg.SaveBtnClick();
    if (*c.warning) {
      EXPECT_EQ(prompts.Texts(), std::vector<std::string>{c.warning});
      ASSERT_EQ(prompts.Requests().size(), 1u);
      EXPECT_EQ(prompts.Requests()[0].Type, TMsgDlgType::mtWarning);
      // Rejected is also the result of a dialog that was never closed, so the visibility check is
      // what shows that it stayed open.
      EXPECT_EQ(dlg.result(), QDialog::Rejected);
      EXPECT_TRUE(dlg.isVisible());
      // This compares addresses, which works because the table holds the kAdminWarning array
      // itself. When both pairs are wrong, admin is reported first and gets the focus.
      EXPECT_EQ(dlg.focusWidget(), c.warning == kAdminWarning ? dlg.C_AdminPwd : dlg.C_BasicUserPwd);
      continue;
    }
    EXPECT_TRUE(prompts.Requests().empty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    dlg.GetPasswordInfo(passwords);
    EXPECT_EQ(passwords.AdminPwd(), c.newAdmin ? AccountPasswordDigest(c.newAdmin, at_Admin) : oldAdmin);
    EXPECT_EQ(passwords.BasicUserPwd(), c.newUser ? AccountPasswordDigest(c.newUser, at_BasicUser) : oldUser);
  }
}

TEST_F(EditAccountsTest, EditsHoldTheDigestsMasked) {
  TAudioLoggerPasswords passwords(dir.File("default.txt"));
  passwords.SetAdminPwd("old-admin");
  TEditPasswordDlg dlg;
  dlg.SetPasswordInfo(passwords);
  EXPECT_EQ(dlg.C_AdminPwd->text().toStdString(), passwords.AdminPwd());
  EXPECT_EQ(dlg.C_BasicUserPwd->text().toStdString(), passwords.BasicUserPwd());
  EXPECT_EQ(dlg.C_AdminPwd->echoMode(), QLineEdit::Password);
  // The mask character comes from the style, so the hint is asked for with this edit as the
  // widget.
  EXPECT_EQ(dlg.C_AdminPwd->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, dlg.C_AdminPwd), '#');
  EXPECT_EQ(dlg.windowTitle(), "Edit Passwords");
  dlg.show();
  EXPECT_FALSE(SaveScreenshot(dlg, "EditPasswords", TW_SCREENSHOT_DIR).empty());
}

}  // namespace
}  // namespace tw
