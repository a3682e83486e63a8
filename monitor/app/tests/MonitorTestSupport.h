#pragma once
// Test support of the monitor's windows: running the event loop until
// something holds, and a logon dialog answered with an account.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "classicplayer/logon/LogonDlg.h"
#include "monitor/app/MonitorForm.h"
#include "platform/ui/UiTesting.h"

namespace tw::testing {

// Runs the event loop until pred holds; false after ms.
inline bool Pump(const std::function<bool()>& pred, int ms = 30000) { return PumpUntil(pred, ms); }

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
