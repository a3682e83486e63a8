/*
 * Tests the parsing of COM port names, the dialog that lists ports, and the port group made of a
 * check box and a number edit. The dialog gets its ports from a function and rereads them on a
 * timer, which device notices push back. The group uses the dialog to turn device paths into port
 * numbers and to let the operator pick a port. Tests change the fixture's ports vector to make
 * ports come and go.
 */
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/ui/UiTesting.h"
#include "dialwright/dialogs/ComPortGroup.h"
#include "dialwright/dialogs/SelectComPort.h"

namespace tw {
namespace {

TEST(ComPortNameToNumberTest, NameToNumber) {
  struct Case {
    const char* name;
    int number;
  };
  const Case cases[] = {
      {"COM12", 12},      {"  COM12  ", 12}, {"\\\\.\\COM12", 12}, {"com3", 3},   {"XYZ5", 5},
      {"COM12:", 0},      {"COMx", 0},       {"COM", 0},           {"", 0},       {"   ", 0},
      {"/dev/ttyUSB0", 0}, {"COM1a", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TSelectComPortDlg::ComPortNameToNumber(c.name), c.number) << c.name;
}

class SelectComPortTest : public ::testing::Test {
 protected:
  QApplication* app = EnsureTestApplication();
  std::vector<SerialPortInfo> ports{{"COM1", "/dev/ttyS0"}, {"COM3", "/dev/ttyUSB0"}};
  // The function reads the vector through this each time it is called, so a later change to ports
  // is seen at the next refresh.
  TSelectComPortDlg dlg{nullptr, [this] { return ports; }};
};

TEST_F(SelectComPortTest, ListsPortsAndSelectsTheStoredName) {
  // The name is given before the dialog is shown and must still be selected once the list is up.
  dlg.SetSelectedPortName("COM3");
  dlg.show();
  ASSERT_EQ(dlg.RowCount(), 2);
  EXPECT_EQ(dlg.PortNameAt(0), "COM1");
  EXPECT_EQ(dlg.DeviceAt(1), "/dev/ttyUSB0");
  EXPECT_EQ(dlg.ValueListEditor1->horizontalHeaderItem(0)->text(), "Port Name");
  EXPECT_EQ(dlg.ValueListEditor1->horizontalHeaderItem(1)->text(), "Device");
  EXPECT_EQ(dlg.SelectedPortName(), "COM3");
  EXPECT_EQ(dlg.SelectedPortNumber(), 3);
  EXPECT_EQ(dlg.PortNumberOfDevice("/dev/ttyUSB0"), 3);
  // A device that is not in the list gives 0, the same value as no selection.
  EXPECT_EQ(dlg.PortNumberOfDevice("/dev/ttyUSB7"), 0);
  SaveScreenshot(dlg, "SelectComPort", TW_SCREENSHOT_DIR);
  dlg.SetSelectedPortName("COM9");  // not listed: nothing selected
  EXPECT_EQ(dlg.SelectedPortName(), "");
  EXPECT_EQ(dlg.SelectedPortNumber(), 0);
}

TEST_F(SelectComPortTest, NoPortsGiveAnEmptyList) {
  ports.clear();
  dlg.SetSelectedPortName("COM1");
  dlg.show();
  EXPECT_EQ(dlg.RowCount(), 0);
  EXPECT_EQ(dlg.SelectedPortNumber(), 0);
}

TEST_F(SelectComPortTest, DeviceNoticesRefreshTheListAfterTheLastOne) {
  // With no folders watched, real device changes on the machine cannot disturb the timing below.
  dlg.SetWatchedFolders({});
  dlg.SetChangeTimes(20, 60);
  dlg.SetSelectedPortName("COM3");
  dlg.show();
  ports.push_back({"COM4", "/dev/ttyACM0"});
  QElapsedTimer clock;
  clock.start();
  // The three waits of 40 ms add up to 120, well past the 60 set above, so the list can stay at
  // two rows only if each notice starts the delay anew.
  for (int i = 0; i < 3; ++i) {  // notices in a row keep pushing the refresh out
    dlg.DeviceChange();
    QTest::qWait(40);
    EXPECT_EQ(dlg.RowCount(), 2);
  }
  dlg.DeviceChange();
  QTest::qWait(30);
  EXPECT_EQ(dlg.RowCount(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.RowCount() == 3; }, 2000));
  EXPECT_EQ(dlg.SelectedPortName(), "COM3");  // the selection survives the refresh
  EXPECT_TRUE(dlg.ChangeTimer->isActive());   // and the list keeps following
  // No notice is given this time: the running timer alone has to find that the port is gone.
  ports.pop_back();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.RowCount() == 2; }, 2000));
}

// The port group of the alarm and GPI dialogs: stored name -> what is shown and read back.
TEST_F(SelectComPortTest, PortGroupReadsStoredNames) {
  struct Case {
    const char* stored;
    bool checked;
    const char* shown;
    const char* readBack;
  };
  const Case cases[] = {
      {"COM7", true, "7", "COM7"},
      {"\\\\.\\COM12", true, "12", "COM12"},
      {"/dev/ttyUSB0", true, "3", "COM3"},                  // a device path through the port table
      {"/dev/ttyACM9", true, "/dev/ttyACM9", "/dev/ttyACM9"},  // a device the table does not know is kept
      {"COMx", true, "1", "COM1"},                          // no number: the lowest
      {"", false, "9", ""},                                 // unchecked, the number stays
  };
  for (const Case& c : cases) {
    TComPortGroup group("[Port]", "Enable", &dlg);
    // Starts from 9, a number no other case expects, so it shows whether a stored name replaced
    // the number or left it alone.
    group.ComPortSpinEdit->SetNumber(9);
    group.SetComPort(c.stored);
    EXPECT_EQ(group.EnableComPortCheckBox->isChecked(), c.checked) << c.stored;
    EXPECT_EQ(group.ComPortSpinEdit->text().toStdString(), c.shown) << c.stored;
    EXPECT_EQ(group.ComPort(), c.readBack) << c.stored;
  }
}

TEST_F(SelectComPortTest, AKeptDeviceGivesWayWhenTheOperatorChangesTheNumber) {
  TComPortGroup group("[Port]", "Enable", &dlg);
  group.ComPortSpinEdit->SetNumber(4);
  group.SetComPort("/dev/ttyACM9");
  // The step counts from the 4 set before the device was shown, so the result is 5 and the device
  // path is dropped.
  group.ComPortSpinEdit->stepUp();
  EXPECT_EQ(group.ComPort(), "COM5");
  group.SetComPort("/dev/ttyACM9");
  group.ComPortSpinEdit->selectAll();
  QTest::keyClicks(group.ComPortSpinEdit, "8");
  EXPECT_EQ(group.ComPort(), "COM8");
  group.SetComPort("");  // unchecked: empty whatever is shown
  EXPECT_EQ(group.ComPort(), "");
}

TEST_F(SelectComPortTest, PickingFromTheListSetsTheNumberOnly) {
  TComPortGroup group("[Port]", "Enable", &dlg);
  group.SetComPort("COM1");
  group.EnableComPortCheckBox->setChecked(false);
  auto pick = [&](int row, bool ok) {
    // The click runs the dialog and returns when it is closed, so the choice is queued beforehand
    // and carried out from the dialog's event loop.
    QTimer::singleShot(0, &dlg, [&, row, ok] {
      if (row >= 0) dlg.ValueListEditor1->selectRow(row);
      ok ? dlg.accept() : dlg.reject();
    });
    group.SelectComBtnClick();
  };
  // Row 1 is COM3. The box was unchecked before and must stay so, since picking a port does not
  // enable it.
  pick(1, true);
  EXPECT_EQ(group.ComPortSpinEdit->value(), 3);
  EXPECT_FALSE(group.EnableComPortCheckBox->isChecked());
  // Row 0 is COM1, so the number would turn to 1 if the selection were taken in spite of the
  // cancel.
  pick(0, false);  // cancelled
  EXPECT_EQ(group.ComPortSpinEdit->value(), 3);
  ports.clear();
  pick(-1, true);  // nothing listed: the number stays
  EXPECT_EQ(group.ComPortSpinEdit->value(), 3);
}

}  // namespace
}  // namespace tw
