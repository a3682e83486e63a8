#pragma once
// For tests of the windows that use the logon dialog: the dialog answered
// as a user fills it in.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <string>

#include "client/logon/LogonDlg.h"

namespace tw::testing {

// Fills the shown logon dialog as a user would and takes OK.
inline int AnswerLogon(QDialog& d, const std::string& address, const std::string& user,
                       const std::string& password) {
  auto& dlg = static_cast<TLogonDlg&>(d);
  dlg.show();  // loads the site history as the modal run does
  dlg.C_AddressEdit->setEditText(QString::fromStdString(address));
  dlg.C_User->setText(QString::fromStdString(user));
  dlg.C_Password->setText(QString::fromStdString(password));
  dlg.hide();
  return QDialog::Accepted;
}

}  // namespace tw::testing
