#pragma once
// The logon dialog of the classic player and the monitor: the logger's
// address, a description, the user name and the password. It keeps the
// sites logged on to successfully in a small CSV table beside the program
// ("<program>.sites" in the program folder), offers them newest first in
// the address box, fills in the user name and description of the chosen
// site, and warns while Caps Lock is on. Passwords are never stored.
//
// The caller sets the caption, shows the dialog modally, reads the values
// with GetLogonInfo and records the site with SaveSite once the server has
// answered a command successfully.
#include <QDialog>
#include <functional>
#include <string>

#include "shared/csv/CsvDataSet.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace tw {

// The header of the history table.
inline constexpr const char* kSiteHistoryHeader =
    "\"Address:S:256\",\"User:S:64\",\"LastConnect:F\",\"Description:S:128\",\"Source:S:128\"";
// Rows the history keeps.
inline constexpr int kSiteHistoryRows = 32;

class TLogonDlg : public QDialog {
  Q_OBJECT
 public:
  // historyFile empty: DefaultHistoryFile().
  explicit TLogonDlg(QWidget* parent = nullptr, std::string historyFile = {});
  ~TLogonDlg() override;

  // "<name of the program>.sites" in the program folder.
  static std::string DefaultHistoryFile();
  const std::string& HistoryFile() const { return fHistoryFile; }

  // The four boxes as they stand (not trimmed) and the current site's source.
  void GetLogonInfo(std::string& Address, std::string& Description, std::string& User, std::string& Password,
                    std::string& Source) const;
  // Records a successful logon: the site moves to the top (now), a new one is
  // added and the oldest beyond 32 dropped, and the table is written. Errors
  // leave the file as it was. Nothing happens before the table was loaded.
  void SaveSite(const std::string& Address, const std::string& Description, const std::string& User,
                const std::string& Source);
  // (Re)loads the table, newest first; an empty table when there is no file.
  void LoadSites();
  // Moves the cursor to the row with exactly this address (true), or past
  // the last row (false).
  bool LocateSite(const std::string& Address);

  // "Logon" is enabled when the trimmed address and user name are not empty.
  void C_DialogChanged();
  // An address was chosen from the list or the box was left.
  void C_AddressEditSelect();
  // Shows or hides the Caps Lock warning.
  void KeyboardPollLoopTimer();

  // The Caps Lock check (platform/ui's by default).
  std::function<bool()> CapsLockCheck;

  QComboBox* C_AddressEdit = nullptr;
  QLineEdit* C_Description = nullptr;
  QLineEdit* C_User = nullptr;
  QLineEdit* C_Password = nullptr;
  QLabel* CapsLockWarningLabel = nullptr;
  QPushButton* C_LogonBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QTimer* KeyboardPollLoop = nullptr;
  TCsvDataSet SiteLogonInfo;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The constructor's steps: the controls, in their tab order; their
  // layout beside the picture; the signals and the Caps Lock timer.
  void MakeControls();
  void LayOut(QLabel* picture);
  void ConnectControls();
  // Every time the dialog is shown.
  void FormActivate();

  std::string fHistoryFile;
  std::string fSource;
};

}  // namespace tw
