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
// The road through the window: pick a server (the stored list, its editor),
// connect (the channel list), pick a channel (its recorded ranges on the
// calendar and the time line, its skim markers in the drawer, its picture),
// move the cursor (drags, the wheel, gestures, taps, the time picker), play
// from the cursor or the live monitor, set two marks, preview, play or
// extract the stretch between them. Every time the window keeps is UTC;
// what it shows is local time.
//
// The mouse, wheel and gesture handlers take the location or distance
// (paint-box coordinates), so tests drive them without a touch device; the
// paint boxes' Qt events come to them through the event filter.
//
// Requests to the logger run on the user-interface thread, each bounded by
// the settings' time-out; questions are shown without waiting.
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
#include "client/logger/CalendarDateRange.h"
#include "clipdeck/store/ServerInfoModule.h"
#include "clipdeck/ui/Gestures.h"
#include "clipdeck/ui/PlayerForm.h"
#include "clipdeck/ui/PlayerModules.h"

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

class TAudioPlaybackModule;
class TNLEVUMeter;
class TQuvCalendar;
struct TSentrovaChannelInfo;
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
  // Scales the picture held to the viewer's present size.
  void ScaleChannelImage();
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

  // ---- server list, connection and channel selection ----
  void ShowNewServerEditor();
  void ShowChangeServerEditor();
  // The tick button: the editor closes and its texts are added or changed.
  void ServerEditDone();
  void NewServerEditDone(const std::string& address, const std::string& password, const std::string& comment);
  void ChangeServerEditDone(const std::string& address, const std::string& password, const std::string& comment);
  // Asks (without waiting) whether to delete the current entry.
  void DeleteServer();
  // Connects to the current entry's server and lists its channels.
  void ServerConnect();
  void LoadChannelList();
  // Loads the selected channel's ranges, markers and picture (the list's
  // drop-down closing, "Refresh", the first load).
  void ChannelSelection();

  // ---- time line and calendar navigation ----
  void SetTimeLineScale(bool HoldSelectedTime, int TimeScaleIdx);
  TRepositionAutoPlayMode GetRepositionAutoPlays() const;
  bool GetTimebarTapRepositions() const;
  // Seconds per pixel of the time line at its width (what its paint uses).
  double GetSecondsPerPixel() const;
  // The calendar's selected day differs from the local day of t.
  bool DayChanged(DayTime t) const;
  void TimeLineMouseDown(Qt::MouseButton button, QPointF pos);
  void TimeLineMouseMove(Qt::MouseButtons buttons, QPointF pos);
  void TimeLineMouseUp(Qt::MouseButton button, QPointF pos);
  void TimeLineMouseWheel(int delta, Qt::MouseButtons buttons, Qt::KeyboardModifiers keys);
  // Leaving a paint box or a release anywhere: no press is remembered.
  void ClearMouseTracking();
  void TimeLinePanGesture(TGesturePhase phase, QPointF location);
  void TimeLineZoomGesture(TGesturePhase phase, int distance);
  // The time button: the picker with the cursor's local time.
  void TimeEditClick();
  // The picker's choice: that time of day on the selected day.
  void TimeSelected();
  void CalendarMouseDown(Qt::MouseButton button, QPointF pos);
  void CalendarMouseMove(QPointF pos);
  void CalendarMouseUp(Qt::MouseButton button, QPointF pos);
  void CalendarMouseWheel(int delta);
  void CalendarPanGesture(TGesturePhase phase, QPointF location);
  void CalendarTap(QPointF point);
  void AdvanceCalendarMonths(int n);
  void DecreaseCalendarMonths(int n);

  // ---- playback ----
  void PlaySelection();
  void PlayLive();
  void StopPlayer();
  // Plays a UTC range of the selected channel ("MARKED: ").
  void PlayArchiveRange(DayTime aStart, DayTime aEnd);
  // The common start of server playback; start gets the reply's start time.
  bool PlayServerRequest(const std::string& url, const std::string& caption, DayTime& start);
  int GetMonitorBitRate() const;
  void Timer1Timer();
  bool IsServerAudioPlaying() const;
  // Server audio that is not the live monitor.
  bool IsArchiveAudioPlaying() const;

  // ---- marks, marker list and extraction ----
  void SetMarker(int index);
  void SetMarker1() { SetMarker(0); }
  void SetMarker2() { SetMarker(1); }
  void SelectMarkerCommand(int index);
  void MarkerGoto();
  void MarkerBack();
  void MarkerAhead();
  void MarkerPlayFrom();
  void MarkerPlayTo();
  void MarkersPlayAll();
  void ExtractMarkedAudio();
  bool GetFirstValidMarker(DayTime& value) const;
  bool GetLastValidMarker(DayTime& value) const;
  void UpdateMarkedCaption();
  int64_t EstimateAudioBytes(DayTime d) const;
  DayTime GetMarkerPreviewDuration() const;
  void LoadChannelMarkerList(bool Force);
  // The drawer's Play and Copy of the selected skim marker.
  void PlaySelectedMarker();
  void CopyMarkersToInOut();
  // "Extracted Files": the file browser on the extraction folder.
  void ShowExtractFiles();
  void UpdateMarkerCommandActions();

  // The list query of the server panel and the list it fills.
  TServerInfoQuery& ServerInfoQuery() { return fServerInfoQuery; }
  // Reopens the query on the current row, or on recordId when it is given.
  void ReloadServerList(int64_t recordId = -1);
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

  // The roles of the marker list's items.
  static constexpr int kMarkerTagRole = Qt::UserRole;
  static constexpr int kMarkerTextRole = Qt::UserRole + 1;
  static constexpr int kMarkerDetailRole = Qt::UserRole + 2;

 protected:
  void OtherKeyPressed(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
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
  void ConnectActions();
  void UpdateZoomActions();
  void UpdateMonthActions();
  void UpdateMarkerLabel(int index);
  void ShowPlayLabels(const char* kind, DayTime utc);
  // Runs the channel selection once after the current event (the drop-down
  // closing and a choice made with the keyboard may come together).
  void RequestChannelSelection();
  // The Qt events of the time line's or the calendar's paint box, to their handlers.
  bool PaintBoxEvent(QWidget* box, QEvent* event);
  // The common part of "Play" and a range: what plays and the labels change only when it plays.
  void PlayArchive(DayTime aStart, DayTime aEnd, const char* kind);
  void OpenServerEditor(const char* caption);
  const TServerInfoRow* CurrentServerRow() const;
  bool DiffersFromCurrentRow(const std::string& address, const std::string& password, const std::string& comment);
  // The request module's channel record of the selected channel.
  bool SelectedChannelInfo(TSentrovaChannelInfo& info) const;
  // The playback module tells this window when a playback has ended.
  void HookPlaybackEnd();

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
  bool fChannelSelectionPending = false;
  TAudioPlaybackModule* fPlaybackEndHooked = nullptr;
};

}  // namespace tw
