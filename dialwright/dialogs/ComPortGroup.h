#pragma once
// The relay box port group of the alarm and GPI dialogs: an enable box, the
// COM port number (1..256) and "..." to pick the port from the list.
//
// A stored port that is a device path ("/dev/ttyUSB0") is shown as the COM
// number the port table gives that device; a device the table does not know
// is kept as it stands (and shown as its path) until the operator changes
// the number.
#include <QGroupBox>
#include <QSpinBox>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tw {

class TSelectComPortDlg;

class TComPortSpinEdit : public QSpinBox {
  Q_OBJECT

 public:
  explicit TComPortSpinEdit(QWidget* parent = nullptr);
  // Shows a port name in place of the number until the number is changed.
  void SetKeptName(const QString& name);
  const QString& KeptName() const { return fKept; }
  // Sets the number and drops a kept name.
  void SetNumber(int number);

 protected:
  QString textFromValue(int value) const override;
  int valueFromText(const QString& text) const override;
  QValidator::State validate(QString& text, int& pos) const override;
  void stepBy(int steps) override;

 private:
  void DropKeptName();
  QString fKept;
};

class TComPortGroup : public QGroupBox {
  Q_OBJECT

 public:
  TComPortGroup(const QString& title, const QString& enableText, TSelectComPortDlg* portDialog,
                QWidget* parent = nullptr);

  // Writing an empty text unchecks the enable box and leaves the number; any
  // other text sets the number (see above) and checks the box. Reading gives
  // "COM" + number (or the kept device path) when the box is checked, else "".
  std::string ComPort() const;
  void SetComPort(const std::string& port);
  // "...": picks the port from the list; the enable box stays as it is.
  void SelectComBtnClick();

  QCheckBox* EnableComPortCheckBox = nullptr;
  QLabel* ComPortLabel = nullptr;
  TComPortSpinEdit* ComPortSpinEdit = nullptr;
  QPushButton* SelectComBtn = nullptr;

 private:
  TSelectComPortDlg* fPortDialog;
};

}  // namespace tw
