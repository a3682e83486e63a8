/*
 * Tests a dialog that edits a table of input, channel and relay numbers in a grid, together with a
 * COM port setting. SetData takes the table as text lines with the header first, and Data gives it
 * back, including a row not yet posted. The stored numbers count from 0, while the grid shows and
 * accepts names: numbered ones for inputs and relays, and those in ChannelNames for channels.
 */
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <gtest/gtest.h>

#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "dialwright/dialogs/ComPortGroup.h"
#include "dialwright/dialogs/GPISetup.h"
#include "dialwright/dialogs/SelectComPort.h"

namespace tw {
namespace {

class GPISetupTest : public ::testing::Test {
 protected:
  QApplication* app = EnsureTestApplication();
  // The port list is made up, so the tests do not depend on the ports of the machine. It is
  // declared before dlg, which keeps its address.
  TSelectComPortDlg ports{nullptr, [] { return std::vector<SerialPortInfo>{{"COM4", "/dev/ttyUSB2"}}; }};
  TGPISetupDlg dlg{nullptr, &ports};
  TScriptedPrompter prompts;
  TScopedPrompter scope{&prompts};
  TCsvDataSetModel& m = *dlg.GridModel;
};

TEST_F(GPISetupTest, PickListsAndTitles) {
  const QStringList& inputs = m.Column(0).PickList;
  const QStringList& relays = m.Column(2).PickList;
  ASSERT_EQ(inputs.size(), 16);
  EXPECT_EQ(inputs.front(), "Input 1");
  EXPECT_EQ(inputs.back(), "Input 16");
  ASSERT_EQ(relays.size(), 32);
  EXPECT_EQ(relays.back(), "Relay 32");
  // Until ChannelNames is filled, the channel column offers eight numbered names.
  EXPECT_EQ(m.Column(1).PickList.size(), 8);
  EXPECT_EQ(m.Column(1).PickList.front(), "Channel 1");
  // each showing offers the names the main form filled in
  dlg.ChannelNames = {{"Morning", 0}, {"Evening", 3}};
  dlg.show();
  EXPECT_EQ(m.Column(1).PickList, (QStringList{"Morning", "Evening"}));
  EXPECT_EQ(m.headerData(0, Qt::Horizontal).toString(), "Input");
  EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString(), "Channel");
  EXPECT_EQ(m.headerData(2, Qt::Horizontal).toString(), "Relay");
  EXPECT_EQ(dlg.DBGrid1->columnWidth(0), 90);
  EXPECT_EQ(dlg.DBGrid1->columnWidth(1), 89);
  EXPECT_EQ(dlg.DBGrid1->columnWidth(2), 96);
  EXPECT_EQ(dlg.windowTitle(), "QUV Sentrova GPI Delay Settings");
}

TEST_F(GPISetupTest, EnteredTextsStoreZeroBasedNumbers) {
  dlg.ChannelNames = {{"Morning", 0}, {"Evening", 3}};
  dlg.SetData({kGPITableHeader, "0,0,0"});
  struct Case {
    int column;
    const char* text;
    const char* row;  // the stored row afterwards
  };
  // The cases work on one row and build on each other. "Relay 12" is stored as 11, and "evening"
  // finds "Evening", channel 3, without regard to case. "Night" is no channel name and "Relay" has
  // no number, so both leave the row as it was.
  const Case cases[] = {
      {2, "Relay 12", "0,0,11"}, {0, "Input 16", "15,0,11"}, {1, "evening", "15,3,11"},
      {1, "Night", "15,3,11"},   {2, "Relay", "15,3,11"},    {0, "Input 1", "0,3,11"},
  };
  for (const Case& c : cases) {
    m.SetCellText(0, c.column, c.text);
    m.Post();
    EXPECT_EQ(dlg.Data()[1], c.row) << c.text;
  }
  EXPECT_EQ(m.CellText(0, 1), "Evening");
  // Channel 5 has no entry in ChannelNames and is shown by its number counted from 1, hence "[n/a
  // 6]".
  dlg.SetData({kGPITableHeader, "1,5,2"});
  EXPECT_EQ(m.CellText(0, 0), "Input 2");
  EXPECT_EQ(m.CellText(0, 1), "[n/a 6]");
  EXPECT_EQ(m.CellText(0, 2), "Relay 3");
}

TEST_F(GPISetupTest, TitleClickSortsByTheStoredNumber) {
  // names that sort the other way round than their channel numbers
  dlg.ChannelNames = {{"Zulu", 0}, {"Mike", 1}, {"Alpha", 2}};
  // Sorted by name, Alpha would come first; sorted by the stored channels 0, 1, 2 the order is
  // Zulu, Mike, Alpha.
  dlg.SetData({kGPITableHeader, "0,2,5", "1,0,6", "2,1,7"});
  emit dlg.DBGrid1->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ(m.CellText(0, 1), "Zulu");
  EXPECT_EQ(m.CellText(1, 1), "Mike");
  EXPECT_EQ(m.CellText(2, 1), "Alpha");
  emit dlg.DBGrid1->horizontalHeader()->sectionClicked(2);
  EXPECT_EQ(m.CellText(0, 2), "Relay 6");
  // sorting re-orders the view, not the rows that are read back
  EXPECT_EQ(dlg.Data().size(), 4u);
}

TEST_F(GPISetupTest, HeaderOnlyTableRoundTrip) {
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{kGPITableHeader}, std::vector<std::string>{}}) {
    // Loads a record first, so that the next call has something to clear. A list without even a
    // header must end in the same empty table, and is read back with the header.
    dlg.SetData({kGPITableHeader, "1,1,1"});
    dlg.SetData(lines);
    EXPECT_EQ(dlg.CsvDataSet1.RecordCount(), 0);
    EXPECT_EQ(m.CellText(0, 0), "");  // the one blank row of an empty grid
    EXPECT_EQ(dlg.Data(), std::vector<std::string>{kGPITableHeader});
  }
  // a row typed into the empty grid and left unposted is still read back
  m.SetCellText(0, 2, "Relay 2");
  // "Relay 2" is stored as 1, and the two columns that were not filled in are saved as 0.
  EXPECT_EQ(dlg.Data(), (std::vector<std::string>{kGPITableHeader, "0,0,1"}));
}

TEST_F(GPISetupTest, ComPortAndScreenshot) {
  dlg.SetComPort("");
  EXPECT_FALSE(dlg.ComPortGroup->EnableComPortCheckBox->isChecked());
  EXPECT_EQ(dlg.ComPort(), "");
  // The device path is looked up in the port list and comes back as the port name, COM4. Setting a
  // name also checks the box, without which ComPort would be empty.
  dlg.SetComPort("/dev/ttyUSB2");
  EXPECT_EQ(dlg.ComPort(), "COM4");
  dlg.ChannelNames = {{"Morning", 0}, {"Evening", 1}};
  dlg.SetData({kGPITableHeader, "0,0,0", "3,1,11"});
  dlg.show();
  EXPECT_FALSE(SaveScreenshot(dlg, "GPISetup", TW_SCREENSHOT_DIR).empty());
}

}  // namespace
}  // namespace tw
