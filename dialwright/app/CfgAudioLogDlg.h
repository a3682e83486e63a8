#pragma once
// The main window of the configuration program: the eight channel pairs of
// the logger's options, the control port, and the buttons that save the
// configuration, edit the accounts, the alarm relays and the GPI table, and
// open the service dialog. The window never talks to the service: it writes
// "Tapewarden.config", "Tapewarden.keys" and the channel pictures into the
// program folder, and tells the operator that a running service keeps its
// settings until it is restarted.
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "platform/ui/Prompt.h"
#include "shared/util/DriveSpace.h"
#include "platform/service/Elevation.h"
#include "dialwright/dialogs/ChannelNames.h"
#include "dialwright/dialogs/ServiceProcs.h"
#include "dialwright/images/ChannelImages.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/config/ConfigObject.h"
#include "shared/config/LoggerAddress.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabBar;
class QTabWidget;
class QToolButton;

namespace tw {

class TAlarmSettingsDlg;
class TEditPasswordDlg;
class TGPISetupDlg;
class TSelectComPortDlg;
class TServiceControlDlg;

// A group box of radio buttons with one item index (-1: none checked).
class TRadioGroup : public QWidget {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent = nullptr);
  int ItemIndex() const;
  void SetItemIndex(int index);
  int Count() const;
  QString ItemText(int index) const;
  QGroupBox* Box() const { return fBox; }

 signals:
  // The operator checked an item.
  void Clicked(int index);

 private:
  QGroupBox* fBox;
  QButtonGroup* fButtons;
};

// One channel page of the shown pair.
struct TChannelPage {
  QWidget* Page = nullptr;
  QLineEdit* DisplayName = nullptr;
  QSpinBox* PlayerDelayHours = nullptr;
  QSpinBox* PlayerDelayMinutes = nullptr;
  QSpinBox* PlayerDelaySeconds = nullptr;
  QCheckBox* ArchiveEnabled = nullptr;
  QSpinBox* ArchiveMaxDays = nullptr;
  QComboBox* ArchiveBitRate = nullptr;
  QLabel* ImageView = nullptr;
  QToolButton* ChangeImageBtn = nullptr;
};

// Shown for a stored port that is not a number.
inline constexpr int kUnreadableServiceTcpPort = 5509;
inline constexpr int kThumbnailSize = 36;

// Hours, minutes and seconds of the time of day a 100-ns count denotes.
struct TDelayParts {
  int Hours = 0, Minutes = 0, Seconds = 0;
};
TDelayParts SplitPlayerDelay(int64_t ticks);
int64_t JoinPlayerDelay(int hours, int minutes, int seconds);

// Caption of pair tab p: "Channels " + (2p+1) + " && " + (2p+2).
QString PairCaption(int pair);

class TCfgAudioLogDlg : public QWidget {
  Q_OBJECT

 public:
  explicit TCfgAudioLogDlg(QWidget* parent = nullptr);
  ~TCfgAudioLogDlg() override;

  // ---- the options ----
  bool LoadFromFile(const std::string& FileName);
  bool SaveToFile(const std::string& FileName, std::string* error = nullptr);
  bool LoadFromRegistry(RegistryStore& RootKey, const std::string& KeyName);
  bool SaveToRegistry(RegistryStore& RootKey, const std::string& KeyName);

  void CenterChildForm(QWidget& Form);
  void UpdateChannelPages(int Pair, TAudioLoggerChannelMode Mode);
  void GetChannelGroupFromForm(TAudioLoggerChannelOptions& Group);
  void SetChannelGroupToForm(int Pair, const TAudioLoggerChannelOptions& Group);
  bool SettingsChanged();
  bool SaveSettings(bool CloseAfter);
  TChannelNames FillChannelNames() const;
  void DoServiceControl();
  bool RestartAsAdministrator();
  // The start-up work, run once after the window is first shown.
  void WMStartUp();
  void ReplaceThumbnail(int Index, const TChannelImageInfo* Info);

  // ---- buttons and events ----
  void C_ChannelModeClick(int index);
  void TabControl2Changing(int from);
  void TabControl2Change(int to);
  int TabControl2GetImageIndex(int tab) const { return 2 * tab; }
  void BitBtn1Click();  // Save
  void BitBtn2Click();  // Cancel
  void BitBtn3Click();  // Passwords
  void BitBtn4Click();  // Alarms
  void BitBtn5Click();  // GPI Delays
  void ServiceControlBtnClick();
  void Button2Click();  // Default port
  void C_Channel1ChangeImageBtnClick();
  void C_ChangeImage2BtnClick();
  // Selects pair tab p as the operator would (the left pair is stored first).
  void SelectPair(int pair);
  int CurrentPair() const;

  // ---- state ----
  TAudioLoggerOptions Options{8};
  TGxKeyValueSections OriginalSettings;
  bool NewImageAdded = false;
  bool FirstActivation = false;
  std::string BaseDataPath;
  std::string BaseImageStorePath;
  std::string ServerImageStorePath;
  TChannelImages& ChannelImages() { return *fChannelImages; }
  const QImage& DefaultPicture() const { return fDefaultPicture; }
  // ImageList1: the 36 x 36 thumbnails, entry i for channel index i.
  const std::vector<QPixmap>& ImageList1() const { return fImageList; }
  TModalResult ModalResult() const { return fModalResult; }

  // ---- controls ----
  QTabBar* TabControl2 = nullptr;
  TRadioGroup* C_ChannelMode = nullptr;
  TRadioGroup* C_SampleRateGroup = nullptr;
  QComboBox* C_RecordDeviceId = nullptr;
  QComboBox* C_DelayPlayerDeviceId = nullptr;
  QSpinBox* C_SilenceDetectSeconds = nullptr;
  QSpinBox* C_SilenceDbLevel = nullptr;
  QSpinBox* ServiceTcpPortSpinEdit = nullptr;
  QPushButton* Button2 = nullptr;
  QTabWidget* C_SubChannelTabs = nullptr;
  TChannelPage Channel1;
  TChannelPage Channel2;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QPushButton* BitBtn3 = nullptr;
  QPushButton* BitBtn4 = nullptr;
  QPushButton* BitBtn5 = nullptr;
  QPushButton* ServiceControlBtn = nullptr;

  // ---- the dialogs, created once and reused ----
  TEditPasswordDlg* EditPasswordDlg() const { return fEditPasswordDlg.get(); }
  TAlarmSettingsDlg* AlarmSettingsDlg() const { return fAlarmSettingsDlg.get(); }
  TGPISetupDlg* GPISetupDlg() const { return fGPISetupDlg.get(); }
  TSelectComPortDlg* SelectComPortDlg() const { return fSelectComPortDlg.get(); }
  TServiceControlDlg* ServiceControlDlg() const { return fServiceControlDlg.get(); }

  // ---- what tests and the program put in place ----
  // Shows a dialog modally and returns its result (default: exec).
  std::function<int(QDialog&)> ExecDialog;
  // Asks for a picture file (default: the "Select Channel Image" file dialog); empty: none chosen.
  std::function<std::string()> PickImageFile;
  // The program's parameters, without the program name (default: the application's).
  std::vector<std::string> ProgramParams;
  // Whether the logger service runs (default: IsServiceActive("Tapewarden")).
  std::function<bool()> ServiceActive;
  // Restarts elevated (default: pkexec); the result tells whether to close.
  TElevator Elevate;
  // The volume check of the save's estimate (default: the real volume).
  TGetDriveSpaceProc DriveSpace;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildForm();
  TChannelPage BuildChannelPage(int which);
  void ChangeImage(int which);
  void ShowPicture(QLabel* view, int index);
  void ShowButtonImage(QToolButton* button, int index);
  void StorePort();
  void CloseForm();
  int RunDialog(QDialog& dialog);
  std::string ProgramFile() const;

  std::unique_ptr<TChannelImages> fChannelImages;
  QImage fDefaultPicture;
  std::vector<QPixmap> fImageList;
  TModalResult fModalResult = mrNone;
  bool fClosing = false;
  int fShownPair = 0;

  std::unique_ptr<TEditPasswordDlg> fEditPasswordDlg;
  std::unique_ptr<TSelectComPortDlg> fSelectComPortDlg;
  std::unique_ptr<TAlarmSettingsDlg> fAlarmSettingsDlg;
  std::unique_ptr<TGPISetupDlg> fGPISetupDlg;
  std::unique_ptr<TServiceControlDlg> fServiceControlDlg;
};

}  // namespace tw
