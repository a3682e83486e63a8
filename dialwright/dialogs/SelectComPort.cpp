/*
 * Fills a two-column table with port names and devices from a lister function and refills it when
 * devices change. A change in a watched folder reaches DeviceChange, which restarts a short
 * single-shot timer; that timer starts ChangeTimer, whose ticks refill the table. A refill removes
 * the rows, so the selection is carried across by port name, not by row number. The stored name
 * and the selected row are separate: writing sets the name and tries to select its row, while
 * reading looks at the table only.
 */
#include "dialwright/dialogs/SelectComPort.h"

#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tw {

TSerialPortLister SystemSerialPorts() {
  // A new ComPortTable is built on each call, so the lister itself keeps no state between calls.
  return [] {
    ComPortTable table;
    return table.Refresh();
  };
}

TSelectComPortDlg::TSelectComPortDlg(QWidget* parent, TSerialPortLister lister)
    : QDialog(parent), fLister(std::move(lister)) {
  setWindowTitle("Select Com Port");
  ValueListEditor1 = new QTableWidget(0, 2, this);
  ValueListEditor1->setHorizontalHeaderLabels({"Port Name", "Device"});
  ValueListEditor1->setColumnWidth(0, 85);
  ValueListEditor1->setColumnWidth(1, 174);
  ValueListEditor1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ValueListEditor1->setSelectionMode(QAbstractItemView::SingleSelection);
  // A double click is wired to accept below, so it must not open a cell editor instead.
  ValueListEditor1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ValueListEditor1->verticalHeader()->setVisible(false);
  ValueListEditor1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  ValueListEditor1->horizontalHeader()->setStretchLastSection(true);

  BitBtn1 = new QPushButton("OK", this);
  BitBtn1->setDefault(true);
  BitBtn2 = new QPushButton("Cancel", this);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
  connect(ValueListEditor1, &QTableWidget::cellDoubleClicked, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(BitBtn1);
  buttons->addWidget(BitBtn2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ValueListEditor1);
  layout->addLayout(buttons);
  resize(300, 260);

  ChangeTimer = new QTimer(this);
  ChangeTimer->setInterval(1700);
  connect(ChangeTimer, &QTimer::timeout, this, &TSelectComPortDlg::ChangeTimerTimer);
  fPauseTimer = new QTimer(this);
  fPauseTimer->setSingleShot(true);
  fPauseTimer->setInterval(200);
  // qOverload<> picks the start() without an argument, so ChangeTimer runs with its own interval.
  // With the defaults the first refill comes 200 + 1700 = 1900 ms after the last notice.
  connect(fPauseTimer, &QTimer::timeout, ChangeTimer, qOverload<>(&QTimer::start));

  fWatcher = new QFileSystemWatcher(this);
  connect(fWatcher, &QFileSystemWatcher::directoryChanged, this, &TSelectComPortDlg::DeviceChange);
  SetWatchedFolders({"/dev"});
}

void TSelectComPortDlg::SetWatchedFolders(const QStringList& folders) {
  // Qt warns when it is handed an empty path list, hence both tests. An empty folders list ends
  // the watching.
  if (!fWatcher->directories().isEmpty()) fWatcher->removePaths(fWatcher->directories());
  if (!folders.isEmpty()) fWatcher->addPaths(folders);
}

void TSelectComPortDlg::SetChangeTimes(int pauseMs, int intervalMs) {
  fPauseTimer->setInterval(pauseMs);
  ChangeTimer->setInterval(intervalMs);
}

int TSelectComPortDlg::RowCount() const { return ValueListEditor1->rowCount(); }

std::string TSelectComPortDlg::PortNameAt(int row) const {
  // The item is null for a row outside the table, which gives an empty name instead of a crash.
  QTableWidgetItem* item = ValueListEditor1->item(row, 0);
  return item ? item->text().toStdString() : std::string();
}

std::string TSelectComPortDlg::DeviceAt(int row) const {
  QTableWidgetItem* item = ValueListEditor1->item(row, 1);
  return item ? item->text().toStdString() : std::string();
}

void TSelectComPortDlg::RefreshPortList() {
  ValueListEditor1->clearContents();
  ValueListEditor1->setRowCount(0);
  ValueListEditor1->setHorizontalHeaderLabels({"Port Name", "Device"});
  std::vector<SerialPortInfo> ports;
  if (fLister) {
    try {
      ports = fLister();
    } catch (const std::exception&) {
      ports.clear();  // an unreadable table lists nothing
    }
  }
  ValueListEditor1->setRowCount(static_cast<int>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i) {
    ValueListEditor1->setItem(static_cast<int>(i), 0, new QTableWidgetItem(QString::fromStdString(ports[i].PortName)));
    ValueListEditor1->setItem(static_cast<int>(i), 1, new QTableWidgetItem(QString::fromStdString(ports[i].Device)));
  }
}

// Asks the lister afresh instead of reading the table, so it works before the dialog was ever
// shown. The path must match exactly and the first match wins; a lister that throws also gives 0.
int TSelectComPortDlg::PortNumberOfDevice(const std::string& device) {
  if (!fLister || device.empty()) return 0;
  try {
    for (const SerialPortInfo& p : fLister())
      if (p.Device == device) return ComPortNameToNumber(p.PortName);
  } catch (const std::exception&) {
  }
  return 0;
}

void TSelectComPortDlg::SelectStoredName() {
  // Cleared first, so that a name missing from the list leaves no row selected.
  ValueListEditor1->clearSelection();
  for (int r = 0; r < RowCount(); ++r) {
    if (PortNameAt(r) == fSelectedPortName) {
      ValueListEditor1->selectRow(r);
      ValueListEditor1->setCurrentCell(r, 0);
      return;
    }
  }
}

void TSelectComPortDlg::SetSelectedPortName(const std::string& name) {
  fSelectedPortName = name;
  SelectStoredName();
}

std::string TSelectComPortDlg::SelectedPortName() const {
  QList<QTableWidgetItem*> selected = ValueListEditor1->selectedItems();
  if (selected.isEmpty()) return {};
  // Rows are selected whole and one at a time, so whichever item comes first gives the right row.
  return PortNameAt(selected.first()->row());
}

int TSelectComPortDlg::SelectedPortNumber() const { return ComPortNameToNumber(SelectedPortName()); }

int TSelectComPortDlg::ComPortNameToNumber(const std::string& comPortName) {
  // The tw:: prefix reaches the free function; without it the name would find this member and
  // recurse endlessly.
  return tw::ComPortNameToNumber(comPortName);
}

void TSelectComPortDlg::FormActivate() {
  RefreshPortList();
  SelectStoredName();
}

void TSelectComPortDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

void TSelectComPortDlg::DeviceChange() {
  // Both timers start over on each notice, so a burst of them leads to a refill only once it has
  // died down.
  ChangeTimer->stop();
  fPauseTimer->start();
}

void TSelectComPortDlg::ChangeTimerTimer() {
  // Must be read before the refill, which removes the selected row.
  std::string remembered = SelectedPortName();
  RefreshPortList();
  SetSelectedPortName(remembered);
}

}  // namespace tw
