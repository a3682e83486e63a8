/*
 * Edits the table that ties inputs, channels and relays together, along with the relay's COM port.
 * The caller loads lines with SetData, may fill ChannelNames, shows the dialog and reads the
 * result with Data and ComPort. In between, CsvDataSet1 holds the rows, and GridModel shows the
 * stored integers as texts through the GetText and SetText pairs. Input and relay numbers are
 * stored from 0 and shown from 1.
 */
#include "dialwright/dialogs/GPISetup.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialwright/dialogs/ComPortGroup.h"
#include "dialwright/dialogs/SelectComPort.h"

namespace tw {

namespace {

using TextOf = std::string (TGPISetupDlg::*)(int32_t) const;
using ValueOf = std::optional<int32_t> (TGPISetupDlg::*)(std::string_view) const;

// Binds two member functions to the dialog by pointer, so the texts follow its present state, such
// as ChannelNames, at each call. The dialog must outlive the column.
TDataGridColumn IntegerColumn(TGPISetupDlg* dlg, const char* name, int width, TextOf textOf, ValueOf valueOf) {
  return IntegerTextColumn(
      name, width, [dlg, textOf](int32_t v) { return (dlg->*textOf)(v); },
      [dlg, valueOf](std::string_view t) { return (dlg->*valueOf)(t); });
}

}  // namespace

TGPISetupDlg::TGPISetupDlg(QWidget* parent, TSelectComPortDlg* portDialog)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), fPortDialog(portDialog) {
  setWindowTitle("QUV Sentrova GPI Delay Settings");
  // Without a shared port dialog it makes one of its own, which Qt deletes with this dialog; one
  // passed in is not deleted here.
  if (!fPortDialog) fPortDialog = new TSelectComPortDlg(this);

  GridModel = new TCsvDataSetModel(&CsvDataSet1, this);
  TDataGridColumn input = IntegerColumn(this, "Input", 90, &TGPISetupDlg::CsvDataSet1InputGetText,
                                        &TGPISetupDlg::CsvDataSet1InputSetText);
  TDataGridColumn channel = IntegerColumn(this, "Channel", 89, &TGPISetupDlg::CsvDataSet1ChannelGetText,
                                          &TGPISetupDlg::CsvDataSet1ChannelSetText);
  TDataGridColumn relay = IntegerColumn(this, "Relay", 96, &TGPISetupDlg::CsvDataSet1RelayGetText,
                                        &TGPISetupDlg::CsvDataSet1RelaySetText);
  // Set before SetColumns, which receives copies of the columns.
  input.PickList = NumberedTexts("Input ", 16);
  relay.PickList = NumberedTexts("Relay ", 32);
  GridModel->SetColumns({input, channel, relay});
  DBGrid1 = new TDataSetGrid(GridModel, this);
  DBGrid1->setMinimumSize(320, 220);
  DBNavigator1 = new TDataSetNavigator(GridModel, this);
  ComPortGroup = new TComPortGroup("[GPI Relay COM Port]", "Enable GPI COM port", fPortDialog, this);
  BitBtn1 = new QPushButton("Save", this);
  BitBtn1->setDefault(true);
  BitBtn2 = new QPushButton("Cancel", this);

  auto* okCancel = new QHBoxLayout;
  okCancel->addStretch();
  okCancel->addWidget(BitBtn1);
  okCancel->addWidget(BitBtn2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(DBGrid1, 1);
  layout->addWidget(DBNavigator1, 0, Qt::AlignLeft);
  layout->addWidget(ComPortGroup);
  layout->addLayout(okCancel);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(DBGrid1, &TDataSetGrid::titleClicked, this, &TGPISetupDlg::DBGrid1TitleClick);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

  // FormCreate
  ResetTable();
  // Column 1 is the channel, by its place in the SetColumns call. Its list depends on names the
  // caller may still change, so FormActivate fills it again.
  GridModel->SetPickList(1, ChannelNameList(ChannelNames));
}

TGPISetupDlg::~TGPISetupDlg() { CsvDataSet1.Close(); }

void TGPISetupDlg::ResetTable() {
  // A table of just the header line is active but has no records, so the grid shows its blank row.
  CsvDataSet1.LoadFromList({kGPITableHeader});
  GridModel->Refresh();
}

std::string TGPISetupDlg::ComPort() const { return ComPortGroup->ComPort(); }
void TGPISetupDlg::SetComPort(const std::string& port) { ComPortGroup->SetComPort(port); }

// Finishes a pending row before saving: one with changes is posted, an untouched new one is
// dropped instead of being saved blank. The result refers to ReturnData, which the next call
// overwrites.
const std::vector<std::string>& TGPISetupDlg::Data() {
  if (CsvDataSet1.Active() && CsvDataSet1.State() != TDataSetState::dsBrowse) {
    if (GridModel->RowModified())
      GridModel->Post();
    else
      GridModel->Cancel();
  }
  CsvDataSet1.SaveToList(ReturnData);
  // The result has at least the header line, even when the data set saved nothing.
  if (ReturnData.empty()) ReturnData.push_back(kGPITableHeader);
  return ReturnData;
}

void TGPISetupDlg::SetData(const std::vector<std::string>& lines) {
  // No lines, or a header alone, means there are no rows to load.
  if (lines.size() <= 1) {
    ResetTable();
    return;
  }
  try {
    CsvDataSet1.LoadFromList(lines);
  } catch (const std::exception&) {
    // a table without a readable header is started anew
    CsvDataSet1.LoadFromList({kGPITableHeader});
  }
  GridModel->Refresh();
}

std::string TGPISetupDlg::CsvDataSet1InputGetText(int32_t value) const {
  // Widened before adding, because 2147483647 + 1 does not fit in 32 bits. A stored 0 reads "Input
  // 1".
  return "Input " + std::to_string(int64_t{value} + 1);
}

std::optional<int32_t> TGPISetupDlg::CsvDataSet1InputSetText(std::string_view text) const {
  auto n = NumberEndingText(text);
  if (!n) return std::nullopt;
  // Undoes the + 1 of the shown text: "Input 5" is stored as 4. A text without a number at its end
  // leaves the field as it is.
  return *n - 1;
}

std::string TGPISetupDlg::CsvDataSet1ChannelGetText(int32_t value) const {
  return ChannelNameText(ChannelNames, value);
}

std::optional<int32_t> TGPISetupDlg::CsvDataSet1ChannelSetText(std::string_view text) const {
  return ChannelOfName(ChannelNames, text);
}

std::string TGPISetupDlg::CsvDataSet1RelayGetText(int32_t value) const {
  return "Relay " + std::to_string(int64_t{value} + 1);
}

std::optional<int32_t> TGPISetupDlg::CsvDataSet1RelaySetText(std::string_view text) const {
  auto n = NumberEndingText(text);
  if (!n) return std::nullopt;
  return *n - 1;
}

void TGPISetupDlg::DBGrid1TitleClick(int column) { GridModel->SortByColumn(column); }

void TGPISetupDlg::FormActivate() {
  GridModel->SetPickList(1, ChannelNameList(ChannelNames));
  // Cells look up ChannelNames as they are drawn, so the refresh brings in names set after the
  // dialog was built.
  GridModel->Refresh();
}

void TGPISetupDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Runs at each show, not just the first, so a dialog used again picks up the current names.
  FormActivate();
}

}  // namespace tw
