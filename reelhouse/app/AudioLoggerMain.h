#pragma once
// The classic player's main window: a tree of the logger's channels with,
// below each archived channel, the years, months, weeks and days the
// archive holds; across the top a time line of the selected day with its
// recorded sessions and a cursor; on the right the channel's skim marks;
// and the player and extraction windows in the window area.
//
// Every request to the logger goes through one client module (the second
// of the two the program creates, as all windows use). The window owns its
// player and extraction windows and frees them when they close; threads an
// extraction window could not end in time are kept here until they end.
//
// Threads: the user-interface thread only; the client module's worker
// reports back on it.
#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/classic/LoggerClientMod.h"
#include "client/classic/SessionLists.h"
#include "platform/time/Clock.h"
#include "shared/csv/CsvDataSet.h"
#include "shared/util/FileList.h"

class QAction;
class QActionGroup;
class QDialog;
class QLabel;
class QListView;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QScrollBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace tw {

class TAboutBox;
class TChannelPlayerForm;
class TClassicExtractClientThread;
class TClientImageDM;
class TGFSSelDlg2;
class TExtractForm;
class TExtractOptionsDlg;
class TLogonDlg;
class TMarkerListModel;
class TPlayerMod;
class TQUVCreditsDlg;
class TSelPathDlg;
class TTimeLineDraw;

// The application's title.
inline constexpr const char* kReelhouseTitle = "QUV Sentrova";

// The levels of the channel tree.
enum TTreeLevel { tlChannel = 1, tlYear = 2, tlMonth = 3, tlWeek = 4, tlDay = 5 };

class TAudioLoggerMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TAudioLoggerMain(QWidget* parent = nullptr);
  ~TAudioLoggerMain() override;

  // ---- Connection ----
  void Connect();
  // The client module's logon request.
  void LogonRequest(std::string& Address, std::string& UserName, std::string& Password, bool& Cancel);
  bool AutoLogon() const { return fAutoLogon; }
  int LogonAttempts() const { return fLogonAttempts; }

  // ---- The channel tree ----
  // Expanding a channel node without days asks for its sessions.
  void ExpandNode(QTreeWidgetItem* Node);
  void RefreshChannel();
  QTreeWidgetItem* ChannelNode(int Channel) const;
  // The texts from the channel down along the first children (channel,
  // year, month, week, day), for the channel's node.
  std::vector<std::string> FirstPath(int Channel) const;
  // The selected node's channel and local date (false without a full path).
  bool SelectedDate(int& Channel, DayTime& LocalDate, std::string* ChannelText = nullptr) const;
  // Selects the deepest node of a channel's local date (as far as nodes exist).
  void SelectDate(int Channel, DayTime LocalDate);

  // ---- Time line, marks and players ----
  // The UTC moment under the cursor (0 without a date).
  DayTime CursorTime() const;
  // Moves the selection and the cursor to a UTC time of a channel.
  void FollowTime(int Channel, DayTime UtcTime);
  void SetTimeScale(int Scale);
  void ShowChannelMarkers(int Channel);
  // Selects the marks of these rows of the list (0-based).
  void SelectMarkers(const std::vector<int>& Rows);
  void ExtractMarkersActExecute();
  void MarkerDoubleClick(int Row);
  // The options dialog for a list, then an extraction window.
  void RunExtraction(const std::string& ChannelName, int Channel, const TFileItemList& List);
  TChannelPlayerForm* LaunchPlayer();
  TChannelPlayerForm* ActivePlayer() const;
  const std::vector<TChannelPlayerForm*>& Players() const { return fPlayers; }
  const std::vector<TExtractForm*>& ExtractForms() const { return fExtractForms; }
  QMdiSubWindow* SubWindowOf(QWidget* Child) const;
  void UpdateActions();

  // ---- Parts ----
  TAudioLoggerClientMod& ClientMod() { return *fClientMod; }
  TLogonDlg& LogonDlg() { return *fLogonDlg; }
  TExtractOptionsDlg& ExtractOptionsDlg() { return *fExtractOptionsDlg; }
  TSelPathDlg& SelPathDlg() { return *fSelPathDlg; }
  TAboutBox& AboutBox() { return *fAboutBox; }
  TQUVCreditsDlg& CreditsDlg() { return *fCreditsDlg; }
  TGFSSelDlg2& GfsSelDlg() { return *fGfsSelDlg; }
  TMultiChannelSessionList& Sessions() { return fSessions; }
  TChannelMarkers& Markers() { return fMarkers; }
  TCsvDataSet& ChannelMarkerData() { return fChannelMarkerData; }
  int MarkerChannel() const { return fMarkerChannel; }
  bool Tracking() const { return fTracking; }
  std::string StatusText() const;

  TTimeLineDraw* TimeLineDraw1 = nullptr;
  QScrollBar* ScrollBar1 = nullptr;
  QTreeWidget* TreeView1 = nullptr;
  QListView* ChannelMarkersList = nullptr;
  QWidget* MarkerPanel = nullptr;
  QMdiArea* MdiArea = nullptr;
  QMenu* PlayerPopup = nullptr;
  QAction *LoggerConnectAct = nullptr, *RefreshChannelAct = nullptr, *LaunchPlayerAct = nullptr,
          *ZoomIntoTimeLineAct = nullptr, *ZoomOutTimeLineAct = nullptr, *TrackPlayerAct = nullptr,
          *ShowMarkersAct = nullptr, *ExtractMarkersAct = nullptr, *AboutAct = nullptr, *CreditsAct = nullptr,
          *ExitAct = nullptr;
  std::vector<QAction*> TimeZoomItems;

  // Runs a modal dialog: the logon dialog and the extraction options (tests answer them).
  std::function<int(QDialog&)> ExecDialog;

 signals:
  // The window was closed (the program ends).
  void Closed();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class TMarkerListModel;
  void OptionsDone(bool Success, const std::string& Text);
  void SessionsDone(bool Success, const std::string& Text);
  void MarkersDone(bool Success, const std::string& Text);
  void RequestMarkers(int Channel);
  void Request(const std::function<void(bool, const std::string&)>& Done, const std::function<void()>& Start);
  void RecordSite();
  void SetStatus(const std::string& Text);
  void ClearTree();
  QTreeWidgetItem* AddChannelNode(int Channel, const std::string& Name, bool Archived);
  QTreeWidgetItem* DayNode(QTreeWidgetItem* ChannelNode, DayTime LocalDate);
  void PruneBefore(QTreeWidgetItem* ChannelNode, DayTime LocalDate);
  void TreeSelectionChanged();
  void RequestPlotData(int CurrentPosition, int SamplesRequired, int SamplesPerPixel, uint8_t* PlotData);
  void UpdateScrollBar();
  void PlaceCursorAgain();
  void TimeLineMouseDown(Qt::MouseButton Button);
  void PlayerPositionChanged(TChannelPlayerForm& Player, int Channel, DayTime UtcTime);
  void RebuildPlayerPopup();
  void AdoptChild(QWidget* Child);
  void ArrangeWindows(int How);
  void ReapThreads();
  std::string ChannelText(int Channel) const;

  // The forms, in the order the program creates them.
  std::unique_ptr<TAudioLoggerClientMod> fFirstClientMod;
  TExtractOptionsDlg* fExtractOptionsDlg = nullptr;
  std::unique_ptr<TPlayerMod> fPlayerModule;
  TSelPathDlg* fSelPathDlg = nullptr;
  TLogonDlg* fLogonDlg = nullptr;
  TAboutBox* fAboutBox = nullptr;
  std::unique_ptr<TAudioLoggerClientMod> fClientMod;
  TQUVCreditsDlg* fCreditsDlg = nullptr;
  std::unique_ptr<TClientImageDM> fImageModule;
  TGFSSelDlg2* fGfsSelDlg = nullptr;

  TMultiChannelSessionList fSessions{16};
  TChannelMarkers fMarkers;
  TCsvDataSet fChannelSessionData;
  TCsvDataSet fChannelMarkerData;
  TMarkerListModel* fMarkerModel = nullptr;
  int fMarkerChannel = -1;
  bool fAutoLogon = false;
  int fLogonAttempts = 0;
  bool fTracking = true;
  bool fSyncing = false;
  bool fFirstActivation = true;
  // Once, at the first activation or showing: connects.
  void FirstActivation();
  QLabel* fStatus = nullptr;
  QTimer* fUpdateTimer = nullptr;
  std::vector<TChannelPlayerForm*> fPlayers;
  std::vector<TExtractForm*> fExtractForms;
  std::vector<std::unique_ptr<TClassicExtractClientThread>> fAbandoned;
};

}  // namespace tw
