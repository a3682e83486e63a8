#pragma once
// Clipdeck's main window. Two full-size panels, one visible at a time: the
// server panel (the stored logger servers, the entry editor, connect) and
// the player panel (channel list, time line, calendar, level meter, play
// controls and marks, the "Markers" drawer and the pop-up menu). It owns the
// calendar, the time line, the level meter and the two marks; the other
// windows and modules come from TPlayerModules.
//
// Layout: a window wider than high shows the channel picture and puts the
// control panel on the right half of the centre; otherwise (a square window
// too) the picture is hidden and the control panel sits below the calendar.
//
// The back key (Qt::Key_Back or Alt+Left) goes back a step (player panel,
// drawer, menu, editor) or, at the end of the road, arms for 2 s: a second
// press then closes the window, which ends the program.
//
// "MainForm.txt" in the shared settings folder keeps the marker list's scale
// and the time line's zoom; it is written when the window closes and when
// the program quits (SaveFormState) and read at the first activation.
//
// Everything here runs on the user-interface thread; the timers are Qt timers.
#include <QPixmap>
#include <QPointF>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/time/Clock.h"
#include "player/logger/CalendarDateRange.h"
#include "player/store/ServerInfoModule.h"
#include "player/ui/PlayerForm.h"
#include "player/ui/PlayerModules.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QToolButton;

namespace tw {

class TNLEVUMeter;
class TQuvCalendar;
class TQuvTimeLine;

// What a move of the time-line cursor does to server playback.
enum class TRepositionAutoPlayMode { NoChange, StopPlayer, StartPlayer };

class TMainForm : public TPlayerForm {
  Q_OBJECT

 public:
  static constexpr const char* kStateName = "MainForm.txt";
  static constexpr const char* kChannelPictureName = "quv-sentrova-144x144-bold.jpg";
  static constexpr int kCloseArmMs = 2000;

  explicit TMainForm(TPlayerModules& modules, QWidget* parent = nullptr);
  ~TMainForm() override;

  // The window's events (Qt's events come here; tests call them directly).
  void FormActivate() override;
  void FormDeactivate() override;
  // The back key; true when consumed. An unconsumed key closes the window.
  bool HardwareBackKey() override;
  // The back key's 2 s timer: disarms.
  void CloseTimerTimer();
  bool HwBackBtnClosesApp() const { return fHwBackBtnClosesApp; }

  // Places another window centred over this one and shows it without waiting.
  void ShowFormCentered(QWidget& form);
  bool SaveFormState();
  bool LoadFormState();
  void ApplyLayoutRule();
  // The channel's picture from the server, else the program's own picture.
  void ShowChannelImage();
  float CalcChannelImageScale() const;
  void OpenMenu();
  void CloseMenu();
  bool MenuIsOpen() const;
  void ShowServerPanel(bool show);
  bool ServerPanelVisible() const;
  void HideServerEditor();
  bool ServerEditorVisible() const;
  bool MarkerDrawerVisible() const;
  void ShowMarkerDrawer(bool show);

  // The cursor of the time line (UTC).
  DayTime GetTimeLineTime() const;
  void SetTimeLineTime(DayTime aValue, bool UpdateCalendar, TRepositionAutoPlayMode AutoPlay);
  void ShowSelectedCalendarDate();
  bool ClampCalendarScroll(float& x, float& y) const;
  uint16_t GetCalendarMonthCount() const;

  // Enabled states, recomputed on demand.
  void UpdateActions();
  bool ChannelSelected() const;
  bool IsPlayerActive() const;

  // The list query of the server panel and the list it fills.
  TServerInfoQuery& ServerInfoQuery() { return fServerInfoQuery; }
  void ReloadServerList();
  // The marker list's scale.
  QPointF MarkerListScale() const { return fMarkerListScale; }
  void SetMarkerListScale(QPointF scale);

  TQuvCalendar* QuvCalendar() const { return fQuvCalendar.get(); }
  TQuvTimeLine* QuvTimeLine() const { return fQuvTimeLine.get(); }
  TNLEVUMeter* NLEVUMeter() const { return fNLEVUMeter.get(); }
  const std::string& ConfigStorePath() const { return fConfigStorePath; }
  TPlayerModules& Modules() { return fModules; }

 signals:
  // The window has closed (the program ends with it).
  void Closed();

 public:
  // ---- fields, in the order of the window's design ----
  TQuvCalendarDateRange fCalendarRange;
  DayTime CalanderDate = 0;
  DayTime fQuvTimeTime = 0;
  QPointF fQuvTimePanPosition;
  QPointF fQuvCalendarPanPosition;
  int32_t fQuvTimeZoomDistance = 0;
  uint16_t fQuvTimeLineSegments = 3;
  DayTime fPlayAudioStartTime = 0;
  QPointF fTimeLineLastMousePos;
  QPointF fCalendarLastMousePos;
  bool fCalendarLastMousePanning = false;
  bool fPlayerLastPlayedFromLive = false;
  int32_t fPlayerLastPlayedChannelComboBoxIdx = -1;
  float fCalendarScrollX = 0, fCalendarScrollY = 0;
  bool fCalendarInPanGesture = false, fTimeLineInPanGesture = false, fTimeLineInMousePan = false;
  uint32_t fVuMeterTimeCount = 0;
  std::array<DayTime, 2> fLocalMarkers{0, 0};
  int32_t fLocalMarkerCommandIndex = -1;
  bool fIsFirstActivation = true;
  bool fHwBackBtnClosesApp = false;
  bool fEditIsForNewConnection = true;
  int64_t fEditingRecordId = -1;

  // ---- components ----
  QWidget* MainControlsPanel = nullptr;
  QWidget* ToolBar1 = nullptr;
  QComboBox* ChannelComboBox = nullptr;
  QPushButton* TimeEdit1 = nullptr;
  QToolButton* PlayerMenuBtn = nullptr;
  QWidget* TimeLinePaintBox = nullptr;
  QWidget* CursorCenterBox = nullptr;
  QWidget* CenterPanelLayout = nullptr;
  QWidget* CalendarPaintBox = nullptr;
  QLabel* ChannelImageViewer = nullptr;
  QFrame* ControlPanelSideLine = nullptr;
  QWidget* ControlPanel = nullptr;
  QWidget* PlayTimePanel = nullptr;
  QWidget* VUMeterPanel = nullptr;
  QToolButton* StopBtn = nullptr;
  QToolButton* PlayBtn = nullptr;
  QToolButton* SetMarker1Btn = nullptr;
  QToolButton* SetMarker2Btn = nullptr;
  QToolButton* ZoomIncreaseBtn = nullptr;
  QToolButton* ZoomDecreaseBtn = nullptr;
  QLabel* PlayTimeTypeLabel = nullptr;
  QLabel* PlayTimeLabel = nullptr;
  QWidget* MarksPanel = nullptr;
  QLabel* EditMarkerCaptionLabel = nullptr;
  QLabel* Marker1CommandTimeLabel = nullptr;
  QLabel* Marker2CommandTimeLabel = nullptr;
  QToolButton* ExtractBtn = nullptr;
  QToolButton* MarkerGotoBtn = nullptr;
  QToolButton* MarkerBackBtn = nullptr;
  QToolButton* MarkerAheadBtn = nullptr;
  QToolButton* MarkerPlayFromBtn = nullptr;
  QToolButton* MarkerPlayToBtn = nullptr;
  QToolButton* MarkerPlayAllBtn = nullptr;

  QWidget* SelectServerPanel = nullptr;
  QLabel* ServerPanelTitleLabel = nullptr;
  QWidget* ServerToolBar = nullptr;
  QToolButton* ServerSettingsBtn = nullptr;
  QToolButton* AddServerBtn = nullptr;
  QToolButton* DeleteServerBtn = nullptr;
  QToolButton* ChangeServerBtn = nullptr;
  QToolButton* ServerExtractedFilesBtn = nullptr;
  QToolButton* ServerBackBtn = nullptr;
  QToolButton* ServerConnectBtn = nullptr;
  QListWidget* ListView1 = nullptr;
  QLabel* NoServerInfoLabel = nullptr;
  QFrame* EditServerInfoRectangle = nullptr;
  QLabel* EditServerInfoCaptionLabel = nullptr;
  QLineEdit* EditConnectionAddress = nullptr;
  QLineEdit* EditConnectionPassword = nullptr;
  QLineEdit* EditConnectionComment = nullptr;
  QToolButton* UpdateChangesBtn = nullptr;
  QToolButton* CancelChangesBtn = nullptr;

  QFrame* MenuPopup = nullptr;
  QFrame* MultiView1 = nullptr;
  QLineEdit* MarkerSearchEdit = nullptr;
  QListWidget* ListView2 = nullptr;

  QTimer* Timer1 = nullptr;
  QTimer* CloseTimer = nullptr;
  QTimer* RepaintCalendarTimer = nullptr;

  QAction* AdvanceDateAct = nullptr;
  QAction* DecreaseDateAct = nullptr;
  QAction* PlaySelectionAct = nullptr;
  QAction* StopPlayerAct = nullptr;
  QAction* PlayLiveAct = nullptr;
  QAction* IncreaseTimeScaleAct = nullptr;
  QAction* DecreaseTimeScaleAct = nullptr;
  QAction* ShowConnectedServerAct = nullptr;
  QAction* SelectServerAct = nullptr;
  QAction* ShowOptionsAct = nullptr;
  QAction* RefreshChannelInfoAct = nullptr;
  QAction* ShowExtractFilesAct = nullptr;
  QAction* SetMarker1Act = nullptr;
  QAction* SetMarker2Act = nullptr;
  QAction* PlaySelectedMarkersAct = nullptr;
  QAction* CopyMarkersToInOutAct = nullptr;
  QAction* ShowChannelMarkerListAct = nullptr;
  QAction* MarkerCmdGotoAct = nullptr;
  QAction* DecreaseMarkerAct = nullptr;
  QAction* IncreaseMarkerAct = nullptr;
  QAction* MarkerPreviewAheadAct = nullptr;
  QAction* MarkerPreviewBackAct = nullptr;
  QAction* MarkersPlayAllAct = nullptr;
  QAction* ExtractMarkedAudioAct = nullptr;
  QAction* ServerConnectAct = nullptr;
  // The drawer's buttons.
  QAction* RefreshMarkers = nullptr;
  QAction* DrawerStopAct = nullptr;

 protected:
  void OtherKeyPressed(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void BuildPlayerPanel();
  void BuildServerPanel();
  void BuildMenuAndDrawer();
  void CreateActions();
  void PlaceServerEditor();
  void PaintTimeLine();
  void PaintCalendar();
  void PaintVuMeter();
  void UpdateConnectAct();
  void UpdateBackAct();

  TPlayerModules& fModules;
  std::unique_ptr<TQuvCalendar> fQuvCalendar;
  std::unique_ptr<TQuvTimeLine> fQuvTimeLine;
  std::unique_ptr<TNLEVUMeter> fNLEVUMeter;
  std::string fConfigStorePath;
  QPixmap fChannelPixmap;
  TServerInfoQuery fServerInfoQuery;
  QPointF fMarkerListScale{1, 1};
  double fMarkerListFontPoints = 0;
  float fChannelImageScale = 1;
  bool fChannelImageLoaded = false;
  // The scale of the player panel (1 on the desktop; kept for the picture's formula).
  float fPanelScaleX = 1, fPanelScaleY = 1;
};

}  // namespace tw
