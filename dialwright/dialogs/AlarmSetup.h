#pragma once
// The alarm settings dialog: which of the 64 alarms close each relay of the
// alarm relay boxes, the relay box port and type, and the control table that
// ties box inputs to a channel and an action (skim mark or delayed play).
#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialwright/dialogs/ChannelNames.h"
#include "dialwright/dialogs/DataSetGrid.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/csv/CsvDataSet.h"

class QComboBox;
class QListWidget;
class QPushButton;
class QTabBar;
class QTabWidget;

namespace tw {

class TComPortGroup;
class TSelectComPortDlg;

inline constexpr const char* kControlTableHeader = "Input:N,Channel:N,Action:N";

// Chained boxes of a box type (8 relays and 4 inputs each); 1 for a value
// outside the list.
int BoxCountOfType(int boxType);

class TAlarmSettingsDlg : public QDialog {
  Q_OBJECT

 public:
  // portDialog picks the relay box port (not owned; nullptr: the dialog makes its own).
  explicit TAlarmSettingsDlg(QWidget* parent = nullptr, TSelectComPortDlg* portDialog = nullptr);
  ~TAlarmSettingsDlg() override;

  // ---- properties the main form writes before and reads after a showing ----
  TAudioLoggerRelayAlarams AlarmSettings();
  void SetAlarmSettings(const TAudioLoggerRelayAlarams& alarms);
  std::string ComPort() const;
  void SetComPort(const std::string& port);
  TAudioLoggerIOBoxType BoxType() const;
  void SetBoxType(TAudioLoggerIOBoxType type);
  // The control table as CSV lines, the header first; a row still being
  // edited is posted first when it was changed.
  const std::vector<std::string>& ChannelControlData();
  void SetChannelControlData(const std::vector<std::string>& lines);
  // The channel names of the Channel column; the main form fills them.
  TChannelNames ChannelNames = DefaultChannelNames();

  // ---- the control table's texts ----
  std::string ControlDataInputGetText(int32_t value) const;
  std::optional<int32_t> ControlDataInputSetText(std::string_view text) const;
  std::string ControlDataChannelGetText(int32_t value) const;
  std::optional<int32_t> ControlDataChannelSetText(std::string_view text) const;
  std::string ControlDataActionGetText(int32_t value) const;
  std::optional<int32_t> ControlDataActionSetText(std::string_view text) const;

  // The check list into / from the shown relay's entry.
  void StoreRelayTab();
  void ShowRelayTab();
  void ClearBtnClick();
  void AllBtnClick();
  // Every showing offers the current channel names.
  void FormActivate();

  QTabWidget* PageControl1 = nullptr;
  QTabBar* TabControl1 = nullptr;
  QListWidget* CheckListBox1 = nullptr;
  QPushButton* ClearBtn = nullptr;
  QPushButton* AllBtn = nullptr;
  TCsvDataSet ControlData;
  TCsvDataSetModel* ControlModel = nullptr;
  TDataSetGrid* DBGrid1 = nullptr;
  TDataSetNavigator* DBNavigator1 = nullptr;
  TComPortGroup* ComPortGroup = nullptr;
  QComboBox* C_IOBoxTypeComboBox = nullptr;
  QPushButton* BitBtn1 = nullptr;  // "Update"
  QPushButton* BitBtn2 = nullptr;  // Cancel

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Reshape(int boxType);
  void SetRelayTabCount(int count, int select);
  void SetInputCount(int count);
  void ResetControlTable();
  void TabControl1Change(int index);
  void PostPendingRow();

  TAudioLoggerRelayAlarams fAudioLoggerRelayAlarams{};
  std::vector<std::string> ReturnData;
  int fShownTab = -1;
  bool fShapingTabs = false;
  TSelectComPortDlg* fPortDialog;
};

}  // namespace tw
