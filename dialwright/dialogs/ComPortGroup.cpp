/*
 * Edits a COM port as a number from 1 to 256 or as a device path that has no number. While fKept
 * is filled, the spin box shows and accepts that name and its number stays underneath; typing
 * another text, stepping or setting a number drops the name. The group turns this state into one
 * port string, empty when the check box is off, and sets the state from such a string.
 */
#include "dialwright/dialogs/ComPortGroup.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "dialwright/dialogs/SelectComPort.h"

namespace tw {

TComPortSpinEdit::TComPortSpinEdit(QWidget* parent) : QSpinBox(parent) {
  setRange(1, 256);
  // textEdited comes from typing only, not from setText, so showing a kept name does not clear it.
  connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!fKept.isEmpty() && text != fKept) fKept.clear();
  });
}

void TComPortSpinEdit::SetKeptName(const QString& name) {
  fKept = name;
  lineEdit()->setText(textFromValue(value()));
}

void TComPortSpinEdit::SetNumber(int number) {
  // The name has to go first, since setValue builds its text through textFromValue, which would
  // still return it.
  DropKeptName();
  setValue(number);
}

void TComPortSpinEdit::DropKeptName() {
  if (fKept.isEmpty()) return;
  fKept.clear();
  lineEdit()->setText(textFromValue(value()));
}

QString TComPortSpinEdit::textFromValue(int value) const {
  return fKept.isEmpty() ? QSpinBox::textFromValue(value) : fKept;
}

int TComPortSpinEdit::valueFromText(const QString& text) const {
  // A name cannot be parsed as a number, so the present value stands.
  if (!fKept.isEmpty() && text == fKept) return value();
  return QSpinBox::valueFromText(text);
}

QValidator::State TComPortSpinEdit::validate(QString& text, int& pos) const {
  // The base class would refuse a path as not numeric.
  if (!fKept.isEmpty() && text == fKept) return QValidator::Acceptable;
  return QSpinBox::validate(text, pos);
}

void TComPortSpinEdit::stepBy(int steps) {
  DropKeptName();
  QSpinBox::stepBy(steps);
}

TComPortGroup::TComPortGroup(const QString& title, const QString& enableText, TSelectComPortDlg* portDialog,
                             QWidget* parent)
    : QGroupBox(title, parent), fPortDialog(portDialog) {
  EnableComPortCheckBox = new QCheckBox(enableText, this);
  ComPortLabel = new QLabel("Relay Box COM Port:", this);
  ComPortSpinEdit = new TComPortSpinEdit(this);
  ComPortSpinEdit->setMinimumWidth(110);
  ComPortLabel->setBuddy(ComPortSpinEdit);
  SelectComBtn = new QPushButton("...", this);
  SelectComBtn->setFixedWidth(32);
  auto* layout = new QGridLayout(this);
  layout->addWidget(EnableComPortCheckBox, 0, 0, 1, 3);
  layout->addWidget(ComPortLabel, 1, 0);
  layout->addWidget(ComPortSpinEdit, 1, 1);
  layout->addWidget(SelectComBtn, 1, 2);
  layout->setColumnStretch(3, 1);
  connect(SelectComBtn, &QPushButton::clicked, this, &TComPortGroup::SelectComBtnClick);
}

std::string TComPortGroup::ComPort() const {
  if (!EnableComPortCheckBox->isChecked()) return {};
  if (!ComPortSpinEdit->KeptName().isEmpty()) return ComPortSpinEdit->KeptName().toStdString();
  return "COM" + std::to_string(ComPortSpinEdit->value());
}

void TComPortGroup::SetComPort(const std::string& port) {
  if (port.empty()) {
    // Drops a kept name but leaves the number, which is offered again when the box is ticked.
    ComPortSpinEdit->SetNumber(ComPortSpinEdit->value());
    EnableComPortCheckBox->setChecked(false);
    return;
  }
  if (port[0] == '/') {
    // A path the port dialog has a number for is shown as that number; any other is kept as it is.
    int n = fPortDialog ? fPortDialog->PortNumberOfDevice(port) : 0;
    if (n > 0)
      ComPortSpinEdit->SetNumber(n);
    else
      ComPortSpinEdit->SetKeptName(QString::fromStdString(port));
  } else {
    // The range set in the constructor bounds the result to 1 to 256.
    ComPortSpinEdit->SetNumber(TSelectComPortDlg::ComPortNameToNumber(port));
  }
  EnableComPortCheckBox->setChecked(true);
}

void TComPortGroup::SelectComBtnClick() {
  if (!fPortDialog) return;
  fPortDialog->SetSelectedPortName(ComPort());
  if (fPortDialog->exec() != QDialog::Accepted) return;
  int n = fPortDialog->SelectedPortNumber();
  // Without a positive number the earlier port stays.
  if (n > 0) ComPortSpinEdit->SetNumber(n);
}

}  // namespace tw
