/*
 * Builds the alarm settings dialog and moves its data between the widgets and the stored values.
 * One check list serves all relays: its ticks are written to the relay array when the tab or box
 * type changes or the alarms are read, and it is filled again for the tab shown next. fShownTab
 * tells which entry the ticks belong to, so storing has to come before showing. The box type
 * decides how many relay tabs and inputs are offered. The control table holds integers, which the
 * column functions turn into texts and back.
 */
#include "dialwright/dialogs/AlarmSetup.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "dialwright/dialogs/ComPortGroup.h"
#include "dialwright/dialogs/SelectComPort.h"
#include "core/TextCodec.h"

namespace tw {

int BoxCountOfType(int boxType) {
  switch (boxType) {
    case ibt_USB_2_BOXES: return 2;
    case ibt_USB_3_BOXES: return 3;
    case ibt_USB_4_BOXES: return 4;
    default: return 1;
  }
}

namespace {

// Three columns of alarms, filled top to bottom.
class TAlarmCheckList : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  // Rounds the row count up: 64 items give (64 + 2) / 3 = 22 rows, each an equal share of the
  // viewport's height but never lower than a text line plus 2 pixels. An empty list has 0 rows and
  // takes the fixed height, which avoids a division by zero.
  void resizeEvent(QResizeEvent* event) override {
    QListWidget::resizeEvent(event);
    int rows = (count() + 2) / 3;
    int h = rows > 0 ? std::max(fontMetrics().height() + 2, viewport()->height() / rows) : 20;
    // One pixel less than a third keeps three columns inside the width: 600 pixels give cells of
    // 199, together 597.
    setGridSize(QSize(std::max(40, viewport()->width() / 3 - 1), h));
  }
};

}  // namespace

TAlarmSettingsDlg::TAlarmSettingsDlg(QWidget* parent, TSelectComPortDlg* portDialog)
    : QDialog(parent, Qt::Tool), fPortDialog(portDialog) {
  setWindowTitle("Alarm Settings");
  setSizeGripEnabled(true);
  // As a child of this dialog it is deleted along with it; a dialog passed in stays with its
  // owner.
  if (!fPortDialog) fPortDialog = new TSelectComPortDlg(this);

  PageControl1 = new QTabWidget(this);

  // Alarms page
  auto* alarmsPage = new QWidget;
  TabControl1 = new QTabBar(alarmsPage);
  TabControl1->setExpanding(false);
  TabControl1->setUsesScrollButtons(true);
  TabControl1->addTab("Relay 1");
  TabControl1->setMinimumHeight(TabControl1->sizeHint().height());
  // The ignored width keeps a long row of relay tabs from forcing the dialog wide; the scroll
  // buttons reach the tabs that do not fit.
  TabControl1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  CheckListBox1 = new TAlarmCheckList(alarmsPage);
  CheckListBox1->setFlow(QListView::TopToBottom);
  CheckListBox1->setWrapping(true);
  CheckListBox1->setResizeMode(QListView::Adjust);
  CheckListBox1->setMinimumSize(560, 23 * (fontMetrics().height() + 3));
  for (std::string_view name : AlarmNames) {
    auto* item = new QListWidgetItem(QString::fromUtf8(name.data(), static_cast<int>(name.size())), CheckListBox1);
    // Without the selectable flag a row can be ticked but not highlighted.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  ClearBtn = new QPushButton("Clear", alarmsPage);
  AllBtn = new QPushButton("All", alarmsPage);
  auto* alarmButtons = new QHBoxLayout;
  alarmButtons->addStretch();
  alarmButtons->addWidget(ClearBtn);
  alarmButtons->addWidget(AllBtn);
  auto* alarmsLayout = new QVBoxLayout(alarmsPage);
  alarmsLayout->addWidget(TabControl1);
  alarmsLayout->addWidget(CheckListBox1, 1);
  alarmsLayout->addLayout(alarmButtons);
  PageControl1->addTab(alarmsPage, "Alarms");

  // Control page
  auto* controlPage = new QWidget;
  ControlModel = new TCsvDataSetModel(&ControlData, this);
  // Binds an integer column to a pair of member functions: one makes the shown text, the other
  // reads a text back and returns nullopt when it stands for no value.
  auto column = [this](const char* name, std::string (TAlarmSettingsDlg::*textOf)(int32_t) const,
                       std::optional<int32_t> (TAlarmSettingsDlg::*valueOf)(std::string_view) const) {
    return IntegerTextColumn(
        name, 120, [this, textOf](int32_t v) { return (this->*textOf)(v); },
        [this, valueOf](std::string_view t) { return (this->*valueOf)(t); });
  };
  TDataGridColumn input =
      column("Input", &TAlarmSettingsDlg::ControlDataInputGetText, &TAlarmSettingsDlg::ControlDataInputSetText);
  TDataGridColumn channel =
      column("Channel", &TAlarmSettingsDlg::ControlDataChannelGetText, &TAlarmSettingsDlg::ControlDataChannelSetText);
  TDataGridColumn action =
      column("Action", &TAlarmSettingsDlg::ControlDataActionGetText, &TAlarmSettingsDlg::ControlDataActionSetText);
  action.PickList = {"Skim", "Delay"};
  ControlModel->SetColumns({input, channel, action});
  DBGrid1 = new TDataSetGrid(ControlModel, controlPage);
  DBNavigator1 = new TDataSetNavigator(ControlModel, controlPage);
  auto* controlLayout = new QVBoxLayout(controlPage);
  controlLayout->addWidget(DBGrid1, 1);
  controlLayout->addWidget(DBNavigator1, 0, Qt::AlignLeft);
  PageControl1->addTab(controlPage, "Control");

  // Bottom
  ComPortGroup = new TComPortGroup("[Alarm Relay COM Port]", "Enable Alarm COM port", fPortDialog, this);
  C_IOBoxTypeComboBox = new QComboBox(this);
  for (std::string_view name : IOBoxTypeNames)
    C_IOBoxTypeComboBox->addItem(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
  BitBtn1 = new QPushButton("Update", this);
  BitBtn1->setDefault(true);
  BitBtn2 = new QPushButton("Cancel", this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(ComPortGroup);
  auto* right = new QVBoxLayout;
  right->addWidget(C_IOBoxTypeComboBox);
  right->addStretch();
  auto* okCancel = new QHBoxLayout;
  okCancel->addWidget(BitBtn1);
  okCancel->addWidget(BitBtn2);
  right->addLayout(okCancel);
  bottom->addLayout(right, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1, 1);
  layout->addLayout(bottom);

  // Connected after the first tab was added, so the signal sent by that addTab does not reach the
  // slot.
  connect(TabControl1, &QTabBar::currentChanged, this, &TAlarmSettingsDlg::TabControl1Change);
  connect(ClearBtn, &QPushButton::clicked, this, &TAlarmSettingsDlg::ClearBtnClick);
  connect(AllBtn, &QPushButton::clicked, this, &TAlarmSettingsDlg::AllBtnClick);
  // activated is sent for the user's choices only, so the setCurrentIndex call inside Reshape does
  // not start Reshape again.
  connect(C_IOBoxTypeComboBox, qOverload<int>(&QComboBox::activated), this, &TAlarmSettingsDlg::Reshape);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

  // FormCreate
  ResetControlTable();
  C_IOBoxTypeComboBox->setCurrentIndex(0);
  ControlModel->SetPickList(1, ChannelNameList(ChannelNames));
  // fShownTab is still -1 here, so nothing is stored; the call sets up 8 relay tabs and 4 inputs
  // and shows the first relay.
  Reshape(ibt_ORIGINAL);
}

TAlarmSettingsDlg::~TAlarmSettingsDlg() { ControlData.Close(); }

// Loading the header alone leaves a table with its three columns and no rows.
void TAlarmSettingsDlg::ResetControlTable() {
  ControlData.LoadFromList({kControlTableHeader});
  ControlModel->Refresh();
}

// ---- relay tabs ----

void TAlarmSettingsDlg::StoreRelayTab() {
  // Before the first ShowRelayTab the index is -1 and the ticks belong to no relay.
  if (fShownTab < 0 || fShownTab >= kRelayCount) return;
  // Alarm i is bit i: ticks on items 0 and 3 give 1 + 8 = 9. The 1 is converted to the set's type
  // before the shift, because a plain int is too narrow for the higher alarms.
  TAudioLoggerAlarms set = 0;
  for (int i = 0; i < kAlarmCount && i < CheckListBox1->count(); ++i)
    if (CheckListBox1->item(i)->checkState() == Qt::Checked) set |= TAudioLoggerAlarms{1} << i;
  fAudioLoggerRelayAlarams[static_cast<size_t>(fShownTab)] = set;
}

void TAlarmSettingsDlg::ShowRelayTab() {
  fShownTab = TabControl1->currentIndex();
  TAudioLoggerAlarms set =
      fShownTab >= 0 && fShownTab < kRelayCount ? fAudioLoggerRelayAlarams[static_cast<size_t>(fShownTab)] : 0;
  for (int i = 0; i < kAlarmCount && i < CheckListBox1->count(); ++i)
    CheckListBox1->item(i)->setCheckState((set >> i) & 1 ? Qt::Checked : Qt::Unchecked);
}

// When the signal arrives the tab bar already points at the new tab, while fShownTab still names
// the old one until ShowRelayTab updates it.
void TAlarmSettingsDlg::TabControl1Change(int) {
  if (fShapingTabs) return;
  StoreRelayTab();  // into the tab being left
  ShowRelayTab();
}

void TAlarmSettingsDlg::SetRelayTabCount(int count, int select) {
  // Removing or selecting tabs can send currentChanged; the flag keeps TabControl1Change out of
  // it, as both callers finish with ShowRelayTab themselves.
  fShapingTabs = true;
  while (TabControl1->count() > count) TabControl1->removeTab(TabControl1->count() - 1);
  while (TabControl1->count() < count) TabControl1->addTab("Relay " + QString::number(TabControl1->count() + 1));
  // A selection past the end falls back to the last tab: index 19 with 16 tabs left selects 15,
  // "Relay 16".
  TabControl1->setCurrentIndex(select < count ? select : count - 1);
  fShapingTabs = false;
}

void TAlarmSettingsDlg::SetInputCount(int count) { ControlModel->SetPickList(0, NumberedTexts("Input ", count)); }

void TAlarmSettingsDlg::ClearBtnClick() {
  for (int i = 0; i < CheckListBox1->count(); ++i) CheckListBox1->item(i)->setCheckState(Qt::Unchecked);
}

void TAlarmSettingsDlg::AllBtnClick() {
  for (int i = 0; i < CheckListBox1->count(); ++i) CheckListBox1->item(i)->setCheckState(Qt::Checked);
}

// Fits inputs and relay tabs to a box type, for the user's choice as well as for SetBoxType: two
// boxes give 8 inputs and 16 relays. Entries of relays that lose their tab stay in the array, so a
// larger type chosen later shows them again. A value outside the list leaves the combo box without
// a selection and counts as one box.
void TAlarmSettingsDlg::Reshape(int boxType) {
  if (C_IOBoxTypeComboBox->currentIndex() != boxType)
    C_IOBoxTypeComboBox->setCurrentIndex(boxType >= 0 && boxType < kIOBoxTypeCount ? boxType : -1);
  StoreRelayTab();
  int remembered = TabControl1->currentIndex();
  int boxes = BoxCountOfType(boxType);
  SetInputCount(4 * boxes);
  SetRelayTabCount(8 * boxes, remembered < 0 ? 0 : remembered);
  ShowRelayTab();
}

// ---- properties ----

TAudioLoggerRelayAlarams TAlarmSettingsDlg::AlarmSettings() {
  // The latest ticks of the shown relay exist only in the check list until they are stored.
  StoreRelayTab();
  return fAudioLoggerRelayAlarams;
}

// Replaces every entry without storing the check list first, so pending ticks are dropped. It
// offers 16 inputs and all relay tabs whatever the box type; a SetBoxType call afterwards cuts
// them to the type.
void TAlarmSettingsDlg::SetAlarmSettings(const TAudioLoggerRelayAlarams& alarms) {
  fAudioLoggerRelayAlarams = alarms;
  SetInputCount(16);
  int current = TabControl1->currentIndex();
  SetRelayTabCount(kRelayCount, current < 0 ? 0 : current);
  ShowRelayTab();
}

std::string TAlarmSettingsDlg::ComPort() const { return ComPortGroup->ComPort(); }
void TAlarmSettingsDlg::SetComPort(const std::string& port) { ComPortGroup->SetComPort(port); }

TAudioLoggerIOBoxType TAlarmSettingsDlg::BoxType() const {
  int i = C_IOBoxTypeComboBox->currentIndex();
  // No selection reads as the first type.
  return static_cast<TAudioLoggerIOBoxType>(i < 0 ? 0 : i);
}

void TAlarmSettingsDlg::SetBoxType(TAudioLoggerIOBoxType type) { Reshape(type); }

void TAlarmSettingsDlg::PostPendingRow() {
  // In browse state no row is being edited. Otherwise a changed row is posted, and an untouched
  // one is cancelled rather than written to the table.
  if (ControlData.State() == TDataSetState::dsBrowse || !ControlData.Active()) return;
  if (ControlModel->RowModified())
    ControlModel->Post();
  else
    ControlModel->Cancel();
}

// The returned reference points to a member that the next call fills anew, so a caller who needs
// the lines longer must copy them.
const std::vector<std::string>& TAlarmSettingsDlg::ChannelControlData() {
  PostPendingRow();
  ControlData.SaveToList(ReturnData);
  if (ReturnData.empty()) ReturnData.push_back(kControlTableHeader);
  return ReturnData;
}

void TAlarmSettingsDlg::SetChannelControlData(const std::vector<std::string>& lines) {
  // One line is at most a header, so there are no rows to load and the table starts with the
  // standard header.
  if (lines.size() <= 1) {
    ResetControlTable();
    return;
  }
  try {
    ControlData.LoadFromList(lines);
  } catch (const std::exception&) {
    // a table without a readable header is started anew
    ControlData.LoadFromList({kControlTableHeader});
  }
  ControlModel->Refresh();
}

// ---- the control table's texts ----

std::string TAlarmSettingsDlg::ControlDataInputGetText(int32_t value) const {
  // Widened to 64 bits so that adding 1 to the largest int32_t cannot overflow.
  return "Input " + std::to_string(int64_t{value} + 1);
}

std::optional<int32_t> TAlarmSettingsDlg::ControlDataInputSetText(std::string_view text) const {
  auto n = NumberEndingText(text);
  if (!n) return std::nullopt;
  // The table counts inputs from 0: "Input 12" is stored as 11.
  return *n - 1;
}

std::string TAlarmSettingsDlg::ControlDataChannelGetText(int32_t value) const {
  return ChannelNameText(ChannelNames, value);
}

std::optional<int32_t> TAlarmSettingsDlg::ControlDataChannelSetText(std::string_view text) const {
  return ChannelOfName(ChannelNames, text);
}

std::string TAlarmSettingsDlg::ControlDataActionGetText(int32_t value) const {
  // Any value but 0 and 1 shows as an empty text.
  if (value == 0) return "Skim";
  if (value == 1) return "Delay";
  return {};
}

std::optional<int32_t> TAlarmSettingsDlg::ControlDataActionSetText(std::string_view text) const {
  if (SameTextIgnoreCase(text, "Skim")) return 0;
  if (SameTextIgnoreCase(text, "Delay")) return 1;
  return std::nullopt;
}

void TAlarmSettingsDlg::FormActivate() {
  // The constructor filled this list from the default names, and ChannelNames may have been
  // replaced since.
  ControlModel->SetPickList(1, ChannelNameList(ChannelNames));
  ControlModel->Refresh();
}

void TAlarmSettingsDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

}  // namespace tw
