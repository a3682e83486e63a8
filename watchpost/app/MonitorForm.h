#pragma once
// Watchpost's main window: logs on to a logger through the logon dialog,
// downloads its options to learn its channels, shows one item per channel
// and polls the status table on a timer. In the report view an item is a row
// of texts (states, times, levels), in the icon view a tile with level
// meters and state lamps. The delay control window starts and stops delayed
// playback through this window. All traffic goes through one client module.
#include <QMainWindow>
#include <QPixmap>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/classic/LoggerClientMod.h"

class QAction;
class QActionGroup;
class QDialog;
class QLabel;
class QListView;
class QMenu;
class QStackedWidget;
class QStandardItem;
class QStandardItemModel;
class QTimer;
class QTreeView;

namespace tw {

class TDelayControl;
class TLogonDlg;

// One displayed channel.
class TLoggerEntry {
 public:
  TLoggerEntry();
  void Clear();

  QPixmap LargeBitmap;  // the tile, 210 x 130
  QPixmap SmallBitmap;  // 105 x 65, not drawn
  std::string Caption;
  std::string ChannelName;
  uint16_t Channel = 0;  // 1-based; odd: a group's first channel
  TArchiveChannelRecorderStatus Status{};
  uint8_t Kind = 0;  // 0 stereo, 1 first (left) channel of two mono, 2 second (right)
  int32_t SilenceThreshold = 4095;
};

// "03 : Studio B" (channels 1 to 9 with a leading zero), "12 : News".
std::string EntryKey(uint16_t Channel, const std::string& Name);
// 1 "Cueing", 2 "Active", 3 "Waiting", 4 "Error", any other "Stopped".
std::string StateText(int32_t State);
// 20 log10(L / 32767) with one decimal; "-inf" for 0 (and below).
std::string LevelText(int32_t Level);
// The silence level of a dB threshold: 32535 from 0 dB up, else
// Round(32535 x 10^(dB / 20)).
int32_t SilenceThreshold(int32_t dB);

// The view styles of the list.
enum class TMonitorView { Small, Icons, Report };

class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The interval of the checked "Refresh Rate" item (5000 when none).
  int RefreshInterval() const;
  void SetConnectionText(const std::string& Text);
  // "&Connect": asks for the logon and downloads the options.
  void Connect();
  void RequestStatus();
  // From the delay control window (0-based channel).
  void DelayControl(int Channel, bool Start);
  // The channel panels for the selected item.
  void UpdateStatusBar();
  // The View menu opens: "ShowDelays" is enabled for the administrator.
  void ViewMenuPopup();
  void ShowDelayWindow();
  void SetViewStyle(TMonitorView View);
  TMonitorView ViewStyle() const { return fViewStyle; }

  TAudioLoggerClientMod& ClientMod() { return *fClientMod; }
  TLogonDlg& LogonDlg() { return *fLogonDlg; }
  TDelayControl& DelayControlWindow() { return *fDelayControl; }
  QTimer& Timer2() { return *fTimer2; }
  bool Connected() const { return fConnected; }
  bool TimeOnly = true;

  // The list as shown (sorted by caption): item count, the texts of a row
  // (caption first), the small icon image of a row, the tile of a row.
  int ItemCount() const;
  std::vector<std::string> ItemTexts(int Row) const;
  int ItemSmallIcon(int Row) const;
  QPixmap ItemTile(int Row) const;
  void SelectItem(int Row);  // -1: none
  const std::vector<std::unique_ptr<TLoggerEntry>>& Entries() const { return fEntries; }
  // The lamp images of an entry's tile: recorder, archiver, delay player.
  static std::array<int, 3> TileLamps(const TLoggerEntry& Entry);
  static bool EntrySilent(const TLoggerEntry& Entry);
  // A panel of a status bar: "ChannelStatus" panels 0 to 10, "ServerStatus" 0 to 3.
  std::string ChannelStatusText(int Panel) const;
  std::string ServerStatusText(int Panel) const;

  QAction* ConnectAction = nullptr;
  QAction* ExitAction = nullptr;
  QAction* SmallAction = nullptr;
  QAction* IconsAction = nullptr;
  QAction* ReportAction = nullptr;
  std::vector<QAction*> RefreshRateActions;  // Very Fast .. Very Slow
  QAction* ShowDelays = nullptr;
  QMenu* ViewMenu = nullptr;
  QTreeView* ReportView = nullptr;
  QListView* IconView = nullptr;

  // Runs the modal logon dialog (tests answer it).
  std::function<int(QDialog&)> ExecDialog;

 signals:
  // The window was closed (the program ends).
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void LogonRequest(std::string& Address, std::string& UserName, std::string& Password, bool& Cancel);
  void OptionsDone(bool Success, const std::string& Text);
  void StatusDone(bool Success, const std::string& Text);
  void ControlDone(bool Success, const std::string& Text);
  void ClearEntries();
  void AddEntry(uint8_t Kind, int32_t Threshold, uint16_t Channel, const std::string& Name);
  void FitNameColumn();
  QStandardItem* ItemOf(const TLoggerEntry* Entry) const;
  void UpdateItem(QStandardItem* Item, TLoggerEntry& Entry);
  void DrawTile(TLoggerEntry& Entry, int ImageIndex);
  void SetItemIcon(QStandardItem* Item, int ImageIndex);
  void RecordSite();
  void RestartTimer();
  TLoggerEntry* SelectedEntry() const;
  std::string TimeText(int64_t Position, bool TimeOnly) const;

  std::unique_ptr<TAudioLoggerClientMod> fClientMod;
  TLogonDlg* fLogonDlg = nullptr;
  TDelayControl* fDelayControl = nullptr;
  bool fDelayShownOnce = false;
  QTimer* fTimer2 = nullptr;
  QStandardItemModel* fItems = nullptr;
  QStackedWidget* fViews = nullptr;
  std::vector<QLabel*> fChannelStatus;
  std::vector<QLabel*> fServerStatus;
  std::vector<std::unique_ptr<TLoggerEntry>> fEntries;
  std::vector<QPixmap> fLargeListImages;
  std::vector<QPixmap> fSmallListIcons;
  std::vector<int> fSmallIconIndex;
  bool fConnected = false;
  bool fTerminating = false;
  TMonitorView fViewStyle = TMonitorView::Report;

  // The pictures.
  QPixmap fTileBase, fMeterBgRaw, fMeterLevelBar;
  std::vector<QPixmap> fSmallIconBases, fStateLamps;
};

}  // namespace tw
