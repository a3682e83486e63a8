#pragma once
// The GPI setup dialog: the GPI relay box port and the GPI table, whose
// rows tie an input of the box and a channel to a relay of the box.
#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialwright/dialogs/ChannelNames.h"
#include "dialwright/dialogs/DataSetGrid.h"
#include "shared/csv/CsvDataSet.h"

class QPushButton;

namespace tw {

class TComPortGroup;
class TSelectComPortDlg;

inline constexpr const char* kGPITableHeader = "Input:N,Channel:N,Relay:N";

class TGPISetupDlg : public QDialog {
  Q_OBJECT

 public:
  // portDialog picks the relay box port (not owned; nullptr: the dialog makes its own).
  explicit TGPISetupDlg(QWidget* parent = nullptr, TSelectComPortDlg* portDialog = nullptr);
  ~TGPISetupDlg() override;

  std::string ComPort() const;
  void SetComPort(const std::string& port);
  // The table as CSV lines, the header first; a row still being edited is
  // posted first when it was changed.
  const std::vector<std::string>& Data();
  void SetData(const std::vector<std::string>& lines);
  TChannelNames ChannelNames = DefaultChannelNames();

  std::string CsvDataSet1InputGetText(int32_t value) const;
  std::optional<int32_t> CsvDataSet1InputSetText(std::string_view text) const;
  std::string CsvDataSet1ChannelGetText(int32_t value) const;
  std::optional<int32_t> CsvDataSet1ChannelSetText(std::string_view text) const;
  std::string CsvDataSet1RelayGetText(int32_t value) const;
  std::optional<int32_t> CsvDataSet1RelaySetText(std::string_view text) const;

  // A click on a column title sorts the table by that column's field.
  void DBGrid1TitleClick(int column);
  void FormActivate();

  TCsvDataSet CsvDataSet1;
  TCsvDataSetModel* GridModel = nullptr;
  TDataSetGrid* DBGrid1 = nullptr;
  TDataSetNavigator* DBNavigator1 = nullptr;
  TComPortGroup* ComPortGroup = nullptr;
  QPushButton* BitBtn1 = nullptr;  // "Save"
  QPushButton* BitBtn2 = nullptr;  // Cancel

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ResetTable();

  std::vector<std::string> ReturnData;
  TSelectComPortDlg* fPortDialog;
};

}  // namespace tw
