/*
 * Drives a TAlarmSettingsDlg through its setters, controls and grid model, and checks the relay
 * alarms, com port and control table it gives back. The fixture makes a new dialog for each test,
 * with a port picker that lists one made-up port instead of those of the machine. A typical test
 * loads settings, acts on tabs, check boxes or cells as an operator would, and reads the result
 * through the getters. Two of the tests also save a screenshot.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "dialwright/dialogs/AlarmSetup.h"
#include "dialwright/dialogs/ComPortGroup.h"
#include "dialwright/dialogs/SelectComPort.h"

namespace tw {
namespace {

class AlarmSetupTest : public ::testing::Test {
 protected:
  // The order of these members matters: the application must exist before a widget is made, ports
  // before dlg and prompts before scope, which take pointers to them. Destruction runs in reverse.
  QApplication* app = EnsureTestApplication();
  TSelectComPortDlg ports{nullptr, [] { return std::vector<SerialPortInfo>{{"COM2", "/dev/ttyUSB1"}}; }};
  TAlarmSettingsDlg dlg{nullptr, &ports};
  TScriptedPrompter prompts;
  TScopedPrompter scope{&prompts};

  std::vector<QString> Tabs() const {
    std::vector<QString> t;
    for (int i = 0; i < dlg.TabControl1->count(); ++i) t.push_back(dlg.TabControl1->tabText(i));
    return t;
  }
  // Ticks items of the relay tab shown at the moment and leaves the other items as they are.
  void Check(std::initializer_list<int> items) {
    for (int i : items) dlg.CheckListBox1->item(i)->setCheckState(Qt::Checked);
  }
};

TEST_F(AlarmSetupTest, AlarmListAndBoxTypes) {
  // Four alarms for each of 16 channels make 64 items, and item i belongs to channel i / 4 + 1.
  // Item 5 is thus the second alarm of channel 2, and item 63 the last one of channel 16.
  ASSERT_EQ(dlg.CheckListBox1->count(), 64);
  EXPECT_EQ(dlg.CheckListBox1->item(0)->text(), "Channel 1 record failed");
  EXPECT_EQ(dlg.CheckListBox1->item(5)->text(), "Channel 2 audio silence");
  EXPECT_EQ(dlg.CheckListBox1->item(63)->text(), "Channel 16 archiver failed");
  ASSERT_EQ(dlg.C_IOBoxTypeComboBox->count(), 5);
  EXPECT_EQ(dlg.C_IOBoxTypeComboBox->itemText(2), "USB plus 1 chained box");
  EXPECT_EQ(dlg.windowTitle(), "Alarm Settings");
  EXPECT_EQ(dlg.BitBtn1->text(), "Update");
}

TEST_F(AlarmSetupTest, ControlTableTexts) {
  // The number beside a name is the channel's zero-based value, not its place in the list: the
  // third entry stands for 4. Value 3 has no name here and is shown one-based as "[n/a 4]".
  dlg.ChannelNames = {{"News", 0}, {"Sport", 1}, {"Channnel 5", 4}};
  EXPECT_EQ(dlg.ControlDataInputGetText(0), "Input 1");
  EXPECT_EQ(dlg.ControlDataInputGetText(11), "Input 12");
  EXPECT_EQ(dlg.ControlDataChannelGetText(1), "Sport");
  EXPECT_EQ(dlg.ControlDataChannelGetText(3), "[n/a 4]");
  EXPECT_EQ(dlg.ControlDataActionGetText(0), "Skim");
  EXPECT_EQ(dlg.ControlDataActionGetText(1), "Delay");
  EXPECT_EQ(dlg.ControlDataActionGetText(2), "");

  struct Entry {
    const char* text;
    std::optional<int32_t> input, channel, action;
  };
  // Each text goes through all three parsers, and nullopt means it was refused. "CHANNNEL 5"
  // passes two of them: its digits make input 5, stored as 4, and ignoring case it names channel
  // 4. "Delayed" shows that a mere prefix match is not enough, and the last entry that a number
  // too large for int32_t is refused.
  const Entry entries[] = {
      {"Input 12", 11, std::nullopt, std::nullopt},
      {"12", 11, std::nullopt, std::nullopt},
      {"Input", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"sport", std::nullopt, 1, std::nullopt},
      {"CHANNNEL 5", 4, 4, std::nullopt},
      {"skim", std::nullopt, std::nullopt, 0},
      {"DELAY", std::nullopt, std::nullopt, 1},
      {"Delayed", std::nullopt, std::nullopt, std::nullopt},
      {"Input 99999999999", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(dlg.ControlDataInputSetText(e.text), e.input) << e.text;
    EXPECT_EQ(dlg.ControlDataChannelSetText(e.text), e.channel) << e.text;
    EXPECT_EQ(dlg.ControlDataActionSetText(e.text), e.action) << e.text;
  }
}

TEST_F(AlarmSetupTest, RelayTabsAndInputsFollowTheBoxType) {
  struct Case {
    TAudioLoggerIOBoxType type;
    int relays, inputs;
  };
  // Each box brings 8 relays and 4 inputs, so three boxes give 24 and 12. The order makes the
  // count both fall and rise on one dialog, so tabs have to be removed as well as added.
  const Case cases[] = {
      {ibt_USB_2_BOXES, 16, 8}, {ibt_ORIGINAL, 8, 4},     {ibt_USB_SINGLE, 8, 4},
      {ibt_USB_3_BOXES, 24, 12}, {ibt_USB_4_BOXES, 32, 16},
  };
  for (const Case& c : cases) {
    dlg.SetAlarmSettings({});
    dlg.SetBoxType(c.type);  // the main form's order
    EXPECT_EQ(dlg.BoxType(), c.type);
    ASSERT_EQ(dlg.TabControl1->count(), c.relays) << c.type;
    EXPECT_EQ(dlg.TabControl1->tabText(c.relays - 1), "Relay " + QString::number(c.relays));
    const QStringList& inputs = dlg.ControlModel->Column(0).PickList;
    ASSERT_EQ(inputs.size(), c.inputs) << c.type;
    EXPECT_EQ(inputs.front(), "Input 1");
    EXPECT_EQ(inputs.back(), "Input " + QString::number(c.inputs));
  }
}

TEST_F(AlarmSetupTest, RelayAlarmsSurviveTabsAndBoxTypeChanges) {
  TAudioLoggerRelayAlarams stored{};
  stored[0] = AlarmBit(C1_Rec);
  // Index 25 is relay 26, which has a tab with four boxes but not with one.
  stored[25] = AlarmBit(C16_Archiver);
  dlg.SetAlarmSettings(stored);
  dlg.SetBoxType(ibt_USB_4_BOXES);
  EXPECT_EQ(dlg.CheckListBox1->item(0)->checkState(), Qt::Checked);

  dlg.TabControl1->setCurrentIndex(19);  // Relay 20
  Check({4, 63});
  dlg.TabControl1->setCurrentIndex(1);   // leaving the tab keeps its checks
  EXPECT_EQ(dlg.CheckListBox1->item(4)->checkState(), Qt::Unchecked);
  dlg.TabControl1->setCurrentIndex(19);
  EXPECT_EQ(dlg.CheckListBox1->item(63)->checkState(), Qt::Checked);
  // Ticked without leaving the tab afterwards, so this change exists only in the list when the box
  // type changes.
  Check({5});

  // the operator picks "Original RS232" while Relay 20 is shown
  dlg.C_IOBoxTypeComboBox->setCurrentIndex(ibt_ORIGINAL);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the test
  // sends it itself.
  emit dlg.C_IOBoxTypeComboBox->activated(ibt_ORIGINAL);
  EXPECT_EQ(dlg.TabControl1->count(), 8);
  // Relay 20 lost its tab, so the last one left, index 7, is shown.
  EXPECT_EQ(dlg.TabControl1->currentIndex(), 7);
  EXPECT_EQ(dlg.TabControl1->tabText(7), "Relay 8");

  TAudioLoggerRelayAlarams got = dlg.AlarmSettings();
  // Items 4 and 63 came from the first visit and item 5 from the second, so the shown relay's
  // ticks must be stored before its tab goes.
  EXPECT_EQ(got[19], AlarmBit(C2_Rec) | AlarmBit(C2_RecAudio) | AlarmBit(C16_Archiver));
  EXPECT_EQ(got[25], AlarmBit(C16_Archiver));  // a relay beyond the tabs keeps its alarms
  EXPECT_EQ(got[0], AlarmBit(C1_Rec));

  // Clear and All work on the shown relay only
  dlg.AllBtnClick();
  got = dlg.AlarmSettings();
  // Index 7 is the relay now shown; the last check below makes sure that relay 1 was not touched.
  EXPECT_EQ(got[7], ~TAudioLoggerAlarms{0});
  dlg.ClearBtnClick();
  EXPECT_EQ(dlg.AlarmSettings()[7], 0u);
  EXPECT_EQ(dlg.AlarmSettings()[0], AlarmBit(C1_Rec));
}

TEST_F(AlarmSetupTest, ComPortProperty) {
  dlg.SetComPort("COM7");
  EXPECT_TRUE(dlg.ComPortGroup->EnableComPortCheckBox->isChecked());
  EXPECT_EQ(dlg.ComPortGroup->ComPortSpinEdit->value(), 7);
  dlg.SetComPort("");
  EXPECT_FALSE(dlg.ComPortGroup->EnableComPortCheckBox->isChecked());
  // An empty port clears the check box but leaves the number, so 7 is still there when the port is
  // enabled again.
  EXPECT_EQ(dlg.ComPortGroup->ComPortSpinEdit->value(), 7);
  EXPECT_EQ(dlg.ComPort(), "");
  // The fixture's lister ties this path to COM2, so the name comes back in place of the path.
  dlg.SetComPort("/dev/ttyUSB1");  // a device path the port table knows
  EXPECT_EQ(dlg.ComPort(), "COM2");
}

TEST_F(AlarmSetupTest, ControlTableThroughTheGrid) {
  dlg.ChannelNames = {{"News", 0}, {"Sport", 1}};
  // Rows hold zero-based values: 11 is shown as "Input 12", and channel 4, which has no name here,
  // as "[n/a 5]".
  dlg.SetChannelControlData({kControlTableHeader, "0,0,0", "11,4,1"});
  // Called by hand, as the dialog is not shown until the end of the test.
  dlg.FormActivate();
  TCsvDataSetModel& m = *dlg.ControlModel;
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.CellText(1, 0), "Input 12");
  EXPECT_EQ(m.CellText(1, 1), "[n/a 5]");
  EXPECT_EQ(m.CellText(1, 2), "Delay");
  EXPECT_EQ(m.Column(1).PickList, (QStringList{"News", "Sport"}));
  EXPECT_EQ(m.Column(2).PickList, (QStringList{"Skim", "Delay"}));

  m.SetCellText(0, 0, "Input 3");
  m.SetCellText(0, 1, "sport");
  // The text is refused and the cell keeps its 0, so the first row ends up as "2,1,0".
  m.SetCellText(0, 2, "nonsense");  // leaves the action
  m.SetCurrentRow(2);               // past the last row: a new one
  // Only the input is filled in, as 15; channel and action come out as 0, which gives the row
  // "15,0,0".
  m.SetCellText(2, 0, "Input 16");
  // Update is pressed while the new row is still being edited: it is kept
  EXPECT_EQ(dlg.ChannelControlData(),
            (std::vector<std::string>{kControlTableHeader, "2,1,0", "11,4,1", "15,0,0"}));
  dlg.PageControl1->setCurrentIndex(1);
  dlg.show();
  SaveScreenshot(dlg, "AlarmSettingsControl", TW_SCREENSHOT_DIR);
}

TEST_F(AlarmSetupTest, HeaderOnlyAndEmptyControlTablesAreTheSame) {
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{kControlTableHeader}, std::vector<std::string>{}}) {
    // A row is loaded first, so the count of 0 below proves that the second call cleared the
    // table.
    dlg.SetChannelControlData({kControlTableHeader, "1,1,1"});
    dlg.SetChannelControlData(lines);
    EXPECT_EQ(dlg.ControlData.RecordCount(), 0);
    // The header comes back even when the lines given had none.
    EXPECT_EQ(dlg.ChannelControlData(), std::vector<std::string>{kControlTableHeader});
  }
}

TEST_F(AlarmSetupTest, Screenshot) {
  TAudioLoggerRelayAlarams stored{};
  stored[2] = AlarmBit(C1_RecAudio) | AlarmBit(C3_Delay);
  dlg.SetAlarmSettings(stored);
  dlg.SetComPort("COM3");
  dlg.SetBoxType(ibt_USB_2_BOXES);
  // Index 2 is relay 3, the one given alarms above, so the picture shows ticked items.
  dlg.TabControl1->setCurrentIndex(2);
  dlg.show();
  EXPECT_FALSE(SaveScreenshot(dlg, "AlarmSettings", TW_SCREENSHOT_DIR).empty());
}

}  // namespace
}  // namespace tw
