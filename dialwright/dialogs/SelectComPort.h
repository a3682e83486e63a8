#pragma once
// The serial port picker: the ports of the machine with the device behind
// each, from the COM port table of the serial layer. The list is filled
// again whenever devices come or go.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "platform/serial/ComPortTable.h"

class QDialogButtonBox;
class QFileSystemWatcher;
class QPushButton;
class QTableWidget;
class QTimer;

namespace tw {

// The ports present now, in the order they are listed.
using TSerialPortLister = std::function<std::vector<SerialPortInfo>()>;
// The serial layer's table: ComPortTable().Refresh().
TSerialPortLister SystemSerialPorts();

class TSelectComPortDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TSelectComPortDlg(QWidget* parent = nullptr, TSerialPortLister lister = SystemSerialPorts());

  // Writing stores the name and selects its row when one is listed; reading
  // gives the selected row's port name, empty when no row is selected.
  std::string SelectedPortName() const;
  void SetSelectedPortName(const std::string& name);
  int SelectedPortNumber() const;
  static int ComPortNameToNumber(const std::string& comPortName);

  // Fills the list from the port table.
  void RefreshPortList();
  // The COM number the table gives a device path; 0 when it lists no such device.
  int PortNumberOfDevice(const std::string& device);

  // A device came or went: the list is filled again ChangePause + ChangeInterval
  // after the last such notice, then every ChangeInterval.
  void DeviceChange();
  void SetChangeTimes(int pauseMs, int intervalMs);
  // Folders whose changes count as device notices (default "/dev").
  void SetWatchedFolders(const QStringList& folders);

  QTableWidget* ValueListEditor1 = nullptr;
  QPushButton* BitBtn1 = nullptr;  // OK
  QPushButton* BitBtn2 = nullptr;  // Cancel
  QTimer* ChangeTimer = nullptr;

  int RowCount() const;
  std::string PortNameAt(int row) const;
  std::string DeviceAt(int row) const;

  // Every showing: fill the list and select the stored name.
  void FormActivate();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ChangeTimerTimer();
  void SelectStoredName();

  TSerialPortLister fLister;
  std::string fSelectedPortName;
  QTimer* fPauseTimer = nullptr;
  QFileSystemWatcher* fWatcher = nullptr;
};

}  // namespace tw
