/*
 * Lets the operator replace the administrator's and the basic user's passwords, each typed twice.
 * SetPasswordInfo must come first: it fills the edits with the stored digests and remembers them,
 * and every later check compares against that copy. Save closes the dialog only when both pairs
 * pass, and the caller then collects the changes with GetPasswordInfo, which does no matching of
 * its own.
 */
#include "dialwright/dialogs/EditAccountsDlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/Prompt.h"

namespace tw {

namespace {

// Password edits show every character as '#'.
class THashPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_LineEdit_PasswordCharacter) return '#';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

TEditPasswordDlg::TEditPasswordDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Edit Passwords");
  auto* style = new THashPasswordStyle;
  // QWidget::setStyle does not take ownership, so the dialog becomes the parent of the one style
  // all four edits share.
  style->setParent(this);
  auto makeEdit = [&] {
    auto* edit = new QLineEdit(this);
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyle(style);
    edit->setMinimumWidth(200);
    return edit;
  };
  C_AdminPwd = makeEdit();
  C_ConfirmAdminPwd = makeEdit();
  C_BasicUserPwd = makeEdit();
  C_ConfirmBasicUserPwd = makeEdit();

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  auto addRow = [&](const char* text, QLineEdit* edit) {
    auto* label = new QLabel(text, this);
    label->setBuddy(edit);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->addRow(label, edit);
  };
  addRow("&Admin Password:", C_AdminPwd);
  addRow("Confirm A&dmin Password:", C_ConfirmAdminPwd);
  addRow("&User Password:", C_BasicUserPwd);
  addRow("Confirm U&ser Password:", C_ConfirmBasicUserPwd);

  SaveBtn = new QPushButton("Save", this);
  SaveBtn->setDefault(true);
  BitBtn2 = new QPushButton("Cancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(SaveBtn);
  buttons->addWidget(BitBtn2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);

  connect(SaveBtn, &QPushButton::clicked, this, &TEditPasswordDlg::SaveBtnClick);
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
}

void TEditPasswordDlg::SetPasswordInfo(const TAudioLoggerPasswords& passwords) {
  fStoredAdminDigest = passwords.AdminPwd();
  fStoredUserDigest = passwords.BasicUserPwd();
  C_AdminPwd->setText(QString::fromStdString(fStoredAdminDigest));
  C_ConfirmAdminPwd->setText(QString::fromStdString(fStoredAdminDigest));
  C_BasicUserPwd->setText(QString::fromStdString(fStoredUserDigest));
  C_ConfirmBasicUserPwd->setText(QString::fromStdString(fStoredUserDigest));
  // A clear modified flag means the text was filled in here; PasswordChanged relies on typing
  // being the only thing that sets it.
  for (QLineEdit* e : {C_AdminPwd, C_ConfirmAdminPwd, C_BasicUserPwd, C_ConfirmBasicUserPwd}) e->setModified(false);
}

// Expects one of the two password edits, not a confirmation: whatever is not C_AdminPwd is
// compared with the user digest. An emptied edit counts as changed if the stored digest was not
// empty.
bool TEditPasswordDlg::PasswordChanged(const QLineEdit* edit) const {
  if (!edit->isModified()) return false;
  // An edit changed and changed back still holds the digest, which is no password.
  const std::string& stored = edit == C_AdminPwd ? fStoredAdminDigest : fStoredUserDigest;
  return edit->text().toStdString() != stored;
}

bool TEditPasswordDlg::PasswordPairMatches(const QLineEdit* edit, const QLineEdit* confirmation) const {
  // Only the password edit decides whether a match is needed; text typed into the confirmation
  // alone changes nothing.
  return !PasswordChanged(edit) || edit->text() == confirmation->text();
}

// An account left unchanged is not touched, since setting it from its edit would pass the old
// digest off as a new password.
void TEditPasswordDlg::GetPasswordInfo(TAudioLoggerPasswords& passwords) const {
  if (PasswordChanged(C_AdminPwd)) passwords.SetAdminPwd(C_AdminPwd->text().toStdString());
  if (PasswordChanged(C_BasicUserPwd)) passwords.SetBasicUserPwd(C_BasicUserPwd->text().toStdString());
}

// The admin pair is checked first and the first failure returns, so one warning is shown at a
// time.
bool TEditPasswordDlg::ValidatePasswords() {
  if (!PasswordPairMatches(C_AdminPwd, C_ConfirmAdminPwd)) {
    MessageDlg("The admin password is modified but does not match the confirm admin password!",
               TMsgDlgType::mtWarning, mbOK, this);
    C_AdminPwd->setFocus();
    return false;
  }
  if (!PasswordPairMatches(C_BasicUserPwd, C_ConfirmBasicUserPwd)) {
    MessageDlg("The user password is modified but does not match the confirm ueser password!",
               TMsgDlgType::mtWarning, mbOK, this);
    C_BasicUserPwd->setFocus();
    return false;
  }
  return true;
}

void TEditPasswordDlg::SaveBtnClick() {
  if (ValidatePasswords()) accept();
}

}  // namespace tw
