#pragma once
// The accounts dialog: new passwords for the administrator and the basic
// user. The accounts keep only digests, so the edits are filled with the
// stored digests (masked) and only a password the operator types replaces
// an account's digest.
#include <QDialog>
#include <string>

#include "shared/config/AudioLoggerPasswords.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tw {

class TEditPasswordDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TEditPasswordDlg(QWidget* parent = nullptr);

  void SetPasswordInfo(const TAudioLoggerPasswords& passwords);
  // Sets the password of each account whose edit the operator changed.
  void GetPasswordInfo(TAudioLoggerPasswords& passwords) const;
  // True when both pairs pass; otherwise the warning is shown and the
  // password edit of the failing pair gets the focus.
  bool ValidatePasswords();
  void SaveBtnClick();

  // The operator changed the edit's text, and it no longer holds the stored digest.
  bool PasswordChanged(const QLineEdit* edit) const;
  // Passes when the password is unchanged or equals its confirmation exactly.
  bool PasswordPairMatches(const QLineEdit* edit, const QLineEdit* confirmation) const;

  QLineEdit* C_AdminPwd = nullptr;
  QLineEdit* C_ConfirmAdminPwd = nullptr;
  QLineEdit* C_BasicUserPwd = nullptr;
  QLineEdit* C_ConfirmBasicUserPwd = nullptr;
  QPushButton* SaveBtn = nullptr;
  QPushButton* BitBtn2 = nullptr;  // Cancel

 private:
  std::string fStoredAdminDigest;
  std::string fStoredUserDigest;
};

}  // namespace tw
