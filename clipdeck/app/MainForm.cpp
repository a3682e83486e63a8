/*
 * Runs the player's main window, a stack of two pages: the server list with its editor, and the
 * player with time line, calendar, channel picture, transport buttons and markers. User input
 * arrives through QActions or through eventFilter, changes the cursor, the page or the playback,
 * and ends in UpdateActions, which works out afresh what is enabled. The cursor is not stored:
 * fQuvTimeTime holds the time at the left edge of the time line, and GetTimeLineTime and
 * SetTimeLineTime convert between that edge and the centre. Times are kept in UTC and turned into
 * local time for the calendar and the time button. The constructor builds the widgets, wires them
 * and sets the start values; saved state and the server list wait for FormActivate, when the other
 * modules are in place.
 */
#include "clipdeck/app/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "core/Files.h"
#include "platform/store/Folders.h"
#include "platform/time/DateFormat.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/logger/DefaultPaths.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/FormPlacement.h"
#include "clipdeck/ui/ImageModule.h"
#include "clipdeck/ui/PaintBox.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/SelectTimeForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/ShowMessagePrompt.h"
#include "clipdeck/ui/VuMeter.h"
#include "shared/config/ConfigObject.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

constexpr const char* kTimeButtonFormat = "hh:NN:SS AM/PM";

// The translucent rounded box over the time line's centre with a red line in its middle.
class TCursorBox final : public QWidget {
 public:
  // The box lies on top of the time line, so mouse events must pass through it to reach the paint
  // box, where eventFilter looks at them.
  explicit TCursorBox(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // Pulled in by one pixel on each side so that the outline is not cut off at the widget's edge.
    box.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    p.fillPath(box, QColor(255, 255, 255, 40));
    p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    p.drawPath(box);
    p.setPen(QPen(Qt::red, 2));
    // The box is centred on the time line, so this middle line marks the very point whose time
    // GetTimeLineTime returns.
    const double x = width() / 2.0;
    p.drawLine(QPointF(x, 2), QPointF(x, height() - 2));
  }
};

// The channel list, which tells when its drop-down closes.
class TChannelComboBox final : public QComboBox {
 public:
  explicit TChannelComboBox(QWidget* parent) : QComboBox(parent) {}
  std::function<void()> OnClosePopup;

  // The base class closes the list first, so the callback already finds it closed. The callback
  // may be empty; the window's destructor empties it on purpose.
  void hidePopup() override {
    QComboBox::hidePopup();
    if (OnClosePopup) OnClosePopup();
  }
};

// The button takes its text, icon, tool tip and enabled state from the action and follows later
// changes, so the rest of the window switches actions and leaves these buttons alone. The parent
// widget owns the button.
QToolButton* ActionButton(QWidget* parent, QAction* action, bool withText = true) {
  auto* b = new QToolButton(parent);
  b->setDefaultAction(action);
  b->setToolButtonStyle(withText ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
  b->setMinimumSize(40, 40);
  return b;
}

}  // namespace

// The order matters. Actions come first because the panels build buttons from them, the player
// panel comes before the drawer that is its child, and all widgets and timers exist before
// ConnectActions and FormCreate use them. The other windows and the playback module may still be
// absent from modules at this point, so nothing here may count on them.
TMainForm::TMainForm(TPlayerModules& modules, QWidget* parent) : TPlayerForm(parent), fModules(modules) {
  setWindowTitle(QStringLiteral("QUV Sentrova"));
  setObjectName(QStringLiteral("MainForm"));
  setFocusPolicy(Qt::StrongFocus);
  CreateActions();
  auto* stack = new QStackedLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  BuildPlayerPanel();
  BuildServerPanel();
  stack->addWidget(MainControlsPanel);
  stack->addWidget(SelectServerPanel);
  BuildMenuAndDrawer();

  Timer1 = new QTimer(this);
  Timer1->setInterval(200);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  CloseTimer = new QTimer(this);
  CloseTimer->setInterval(kCloseArmMs);
  connect(CloseTimer, &QTimer::timeout, this, [this] { CloseTimerTimer(); });
  // The handler stops the timer, so it fires once per start. Each resize of the centre panel
  // starts it again, which means a drag of the window edge leads to one repositioning, 160 ms
  // after the last resize, instead of one per step.
  RepaintCalendarTimer = new QTimer(this);
  RepaintCalendarTimer->setInterval(160);
  connect(RepaintCalendarTimer, &QTimer::timeout, this, [this] {
    RepaintCalendarTimer->stop();
    if (fQuvCalendar && CalendarPaintBox->isVisible()) {
      ClampCalendarScroll(fCalendarScrollX, fCalendarScrollY);
      ShowSelectedCalendarDate();
    }
  });
  // The desktop variant's client area.
  resize(787, 631);
  ConnectActions();
  FormCreate();
  HookPlaybackEnd();
}

TMainForm::~TMainForm() {
  // The channel list closes its drop-down as the window's widgets go; the
  // window is no longer there to act on it.
  static_cast<TChannelComboBox*>(ChannelComboBox)->OnClosePopup = nullptr;
  // The callback is removed only if the hooked module is still the one in the shared table.
  // Otherwise the kept pointer may be stale and must not be followed, so the table has to stay
  // filled until this destructor has run.
  if (fPlaybackEndHooked && fPlaybackEndHooked == fModules.Playback) fPlaybackEndHooked->SetOnPlaybackEnded(nullptr);
}

void TMainForm::ConnectActions() {
  // Connects an action to a member function without arguments; the lambda drops the checked flag
  // that triggered carries.
  auto on = [this](QAction* a, void (TMainForm::*handler)()) { connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); }); };
  on(PlaySelectionAct, &TMainForm::PlaySelection);
  on(StopPlayerAct, &TMainForm::StopPlayer);
  on(DrawerStopAct, &TMainForm::StopPlayer);
  on(PlayLiveAct, &TMainForm::PlayLive);
  on(ServerConnectAct, &TMainForm::ServerConnect);
  on(SetMarker1Act, &TMainForm::SetMarker1);
  on(SetMarker2Act, &TMainForm::SetMarker2);
  on(MarkerCmdGotoAct, &TMainForm::MarkerGoto);
  on(DecreaseMarkerAct, &TMainForm::MarkerBack);
  on(IncreaseMarkerAct, &TMainForm::MarkerAhead);
  on(MarkerPreviewAheadAct, &TMainForm::MarkerPlayFrom);
  on(MarkerPreviewBackAct, &TMainForm::MarkerPlayTo);
  on(MarkersPlayAllAct, &TMainForm::MarkersPlayAll);
  on(ExtractMarkedAudioAct, &TMainForm::ExtractMarkedAudio);
  on(PlaySelectedMarkersAct, &TMainForm::PlaySelectedMarker);
  on(CopyMarkersToInOutAct, &TMainForm::CopyMarkersToInOut);
  on(ShowExtractFilesAct, &TMainForm::ShowExtractFiles);
  connect(RefreshMarkers, &QAction::triggered, this, [this] { LoadChannelMarkerList(true); });
  connect(RefreshChannelInfoAct, &QAction::triggered, this, [this] {
    ChannelSelection();
    CloseMenu();
  });
  // One click moves one step from the current zoom index. The zoom buttons repeat while held down,
  // so this can run many times in a row.
  connect(IncreaseTimeScaleAct, &QAction::triggered, this,
          [this] { SetTimeLineScale(true, fQuvTimeLine ? fQuvTimeLine->ZoomScaleIdx() + 1 : 0); });
  connect(DecreaseTimeScaleAct, &QAction::triggered, this,
          [this] { SetTimeLineScale(true, fQuvTimeLine ? fQuvTimeLine->ZoomScaleIdx() - 1 : 0); });
  // The step is the number of calendars on show, so a click turns a whole page; with the single
  // calendar set in FormCreate that is one month.
  connect(AdvanceDateAct, &QAction::triggered, this, [this] { AdvanceCalendarMonths(fQuvCalendar ? fQuvCalendar->Calendars() : 1); });
  connect(DecreaseDateAct, &QAction::triggered, this, [this] { DecreaseCalendarMonths(fQuvCalendar ? fQuvCalendar->Calendars() : 1); });
  connect(AddServerBtn, &QToolButton::clicked, this, [this] { ShowNewServerEditor(); });
  connect(ChangeServerBtn, &QToolButton::clicked, this, [this] { ShowChangeServerEditor(); });
  connect(DeleteServerBtn, &QToolButton::clicked, this, [this] { DeleteServer(); });
  connect(UpdateChangesBtn, &QToolButton::clicked, this, [this] { ServerEditDone(); });
  connect(TimeEdit1, &QPushButton::clicked, this, [this] { TimeEditClick(); });
  auto* channels = static_cast<TChannelComboBox*>(ChannelComboBox);
  // Two routes lead to the same request. A pick from the open list closes it and also raises
  // activated, so one choice can arrive twice, while a change made without opening the list raises
  // activated alone. RequestChannelSelection therefore has to bear repeated calls.
  channels->OnClosePopup = [this] { RequestChannelSelection(); };
  connect(ChannelComboBox, &QComboBox::activated, this, [this] { RequestChannelSelection(); });
  connect(ListView2, &QListWidget::currentRowChanged, this, [this] { UpdateActions(); });
  // A label has no click signal, so eventFilter watches for the mouse release and selects the
  // marker. The label takes ownership of its opacity effect.
  for (QLabel* label : {Marker1CommandTimeLabel, Marker2CommandTimeLabel}) {
    auto* effect = new QGraphicsOpacityEffect(label);
    effect->setOpacity(0.6);
    label->setGraphicsEffect(effect);
    label->installEventFilter(this);
  }
  // Qt delivers gestures only to widgets that ask for them. The time line takes pan and pinch, the
  // calendar pan alone.
  TimeLinePaintBox->grabGesture(Qt::PanGesture);
  TimeLinePaintBox->grabGesture(Qt::PinchGesture);
  CalendarPaintBox->grabGesture(Qt::PanGesture);
  CalendarPaintBox->installEventFilter(this);
}

// Creates the actions and connects those that just switch pages or open something; ConnectActions
// wires the others. Every action starts disabled, so nothing can be triggered before UpdateActions
// or one of its helpers has checked the state.
void TMainForm::CreateActions() {
  auto act = [this](const char* text, const char* category, int image) {
    auto* a = new QAction(QString::fromLatin1(text), this);
    a->setProperty("category", QString::fromLatin1(category));
    // A negative image number means a button with text and no icon.
    if (image >= 0) a->setIcon(PlayerIcon(image));
    a->setEnabled(false);
    return a;
  };
  AdvanceDateAct = act("Next", "Tab", kImgAhead);
  DecreaseDateAct = act("Prior", "Tab", kImgBack);
  PlaySelectionAct = act("Play", "Play", kImgPlay);
  StopPlayerAct = act("Stop", "Play", kImgStop);
  PlayLiveAct = act("Monitor", "Play", kImgConnect);
  IncreaseTimeScaleAct = act("Increase", "View", kImgZoomIn);
  DecreaseTimeScaleAct = act("Decrease", "View", kImgZoomOut);
  ShowConnectedServerAct = act("Back", "View", kImgBack);
  SelectServerAct = act("Change Server", "View", kImgServer);
  ShowOptionsAct = act("Change Settings", "View", kImgSettings);
  RefreshChannelInfoAct = act("Refresh", "View", kImgSearch);
  ShowExtractFilesAct = act("Extracted Files", "View", kImgFolder);
  SetMarker1Act = act("Set 1", "Markers", -1);
  SetMarker2Act = act("Set 2", "Markers", -1);
  PlaySelectedMarkersAct = act("Play", "Markers", kImgPlay);
  CopyMarkersToInOutAct = act("Copy", "Markers", kImgSelect);
  ShowChannelMarkerListAct = act("Channel Markers", "Markers", kImgChange);
  MarkerCmdGotoAct = act("Goto", "MarkerCommands", kImgGoto);
  DecreaseMarkerAct = act("Back", "MarkerCommands", kImgBack);
  IncreaseMarkerAct = act("Ahead", "MarkerCommands", kImgAhead);
  MarkerPreviewAheadAct = act("Play From", "MarkerCommands", -1);
  MarkerPreviewBackAct = act("Play To", "MarkerCommands", -1);
  MarkersPlayAllAct = act("Play All", "MarkerCommands", -1);
  ExtractMarkedAudioAct = act("", "MarkerCommands", kImgExtract);
  ExtractMarkedAudioAct->setToolTip(QStringLiteral("Extract Marked Audio"));
  ServerConnectAct = act("", "Server", kImgConnect);
  ServerConnectAct->setToolTip(QStringLiteral("Connect"));
  RefreshMarkers = act("Refresh", "Markers", kImgSearch);
  RefreshMarkers->setEnabled(true);
  // A second Stop action for the marker drawer. It runs the same handler, and UpdateActions copies
  // its enabled state from StopPlayerAct.
  DrawerStopAct = act("Stop", "Play", kImgStop);
  // UpdateActions does not set these itself, so they have to be switched on here to be usable with
  // no server connected.
  ShowOptionsAct->setEnabled(true);
  ShowExtractFilesAct->setEnabled(true);
  SelectServerAct->setEnabled(true);

  connect(ShowOptionsAct, &QAction::triggered, this, [this] {
    CloseMenu();
    if (fModules.SettingsForm) ShowFormCentered(*fModules.SettingsForm);
  });
  connect(ShowConnectedServerAct, &QAction::triggered, this, [this] {
    // Without channels there is no player page worth returning to, so the server list stays.
    // Otherwise the editor is closed first, so that it is not still open when the user comes back.
    if (ChannelComboBox->count() == 0) {
      ShowServerPanel(true);
    } else {
      HideServerEditor();
      ShowServerPanel(false);
    }
    UpdateActions();
  });
  connect(SelectServerAct, &QAction::triggered, this, [this] {
    CloseMenu();
    ShowServerPanel(true);
    UpdateActions();
  });
  connect(ShowChannelMarkerListAct, &QAction::triggered, this, [this] {
    CloseMenu();
    ShowMarkerDrawer(true);
  });
}

// Builds the player page from top to bottom: tool bar, time line, then the centre area, which
// takes all the height left over.
void TMainForm::BuildPlayerPanel() {
  MainControlsPanel = new QWidget(this);
  MainControlsPanel->setObjectName(QStringLiteral("MainControlsPanel"));
  auto* column = new QVBoxLayout(MainControlsPanel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  ToolBar1 = new QWidget(MainControlsPanel);
  auto* bar = new QHBoxLayout(ToolBar1);
  bar->setContentsMargins(4, 4, 4, 4);
  ChannelComboBox = new TChannelComboBox(ToolBar1);
  ChannelComboBox->setMinimumWidth(140);
  TimeEdit1 = new QPushButton(QStringLiteral("12:00:00am"), ToolBar1);
  PlayerMenuBtn = new QToolButton(ToolBar1);
  PlayerMenuBtn->setIcon(PlayerIcon(kImgMenu));
  PlayerMenuBtn->setToolTip(QStringLiteral("Menu"));
  PlayerMenuBtn->setMinimumSize(40, 32);
  connect(PlayerMenuBtn, &QToolButton::clicked, this, [this] { OpenMenu(); });
  bar->addWidget(ChannelComboBox, 1);
  bar->addWidget(TimeEdit1);
  bar->addWidget(PlayerMenuBtn);
  column->addWidget(ToolBar1);

  auto* timeLine = new TPaintBox(MainControlsPanel);
  timeLine->Background = QColor(0x20, 0x20, 0x24);
  timeLine->OnPaint = [this](QPainter&) { PaintTimeLine(); };
  TimeLinePaintBox = timeLine;
  TimeLinePaintBox->setFixedHeight(70);
  // The filter has to be in place before the layout gives the box its real width, because
  // eventFilter works out the segment count and the cursor box from each resize.
  TimeLinePaintBox->installEventFilter(this);
  CursorCenterBox = new TCursorBox(TimeLinePaintBox);
  column->addWidget(TimeLinePaintBox);

  // The direct children of this panel are in no layout. ApplyLayoutRule places them by hand, so a
  // widget added here stays where Qt put it until that method gives it a geometry.
  CenterPanelLayout = new QWidget(MainControlsPanel);
  CenterPanelLayout->installEventFilter(this);
  auto* calendar = new TPaintBox(CenterPanelLayout);
  calendar->Background = QColor(0x18, 0x18, 0x1c);
  calendar->OnPaint = [this](QPainter&) { PaintCalendar(); };
  CalendarPaintBox = calendar;
  ChannelImageViewer = new QLabel(CenterPanelLayout);
  ChannelImageViewer->setAlignment(Qt::AlignCenter);
  ControlPanelSideLine = new QFrame(CenterPanelLayout);
  ControlPanelSideLine->setFrameShape(QFrame::VLine);
  ControlPanelSideLine->setFrameShadow(QFrame::Sunken);
  ControlPanel = new QWidget(CenterPanelLayout);
  auto* controls = new QVBoxLayout(ControlPanel);
  controls->setContentsMargins(4, 2, 4, 2);
  controls->setSpacing(2);

  // ApplyLayoutRule and CalcChannelImageScale use the size hints of this panel and of MarksPanel.
  // Another row in either one makes the controls taller in a tall window and the channel picture
  // smaller.
  PlayTimePanel = new QWidget(ControlPanel);
  auto* playTime = new QVBoxLayout(PlayTimePanel);
  playTime->setContentsMargins(0, 0, 0, 0);
  playTime->setSpacing(2);
  auto* meter = new TPaintBox(PlayTimePanel);
  meter->OnPaint = [this](QPainter&) { PaintVuMeter(); };
  VUMeterPanel = meter;
  VUMeterPanel->setFixedHeight(9);
  playTime->addWidget(VUMeterPanel);
  auto* buttons = new QHBoxLayout();
  StopBtn = ActionButton(PlayTimePanel, StopPlayerAct);
  PlayBtn = ActionButton(PlayTimePanel, PlaySelectionAct);
  SetMarker1Btn = ActionButton(PlayTimePanel, SetMarker1Act);
  SetMarker2Btn = ActionButton(PlayTimePanel, SetMarker2Act);
  ZoomIncreaseBtn = ActionButton(PlayTimePanel, IncreaseTimeScaleAct);
  ZoomDecreaseBtn = ActionButton(PlayTimePanel, DecreaseTimeScaleAct);
  // Holding the button down repeats the click, so the zoom keeps stepping.
  for (QToolButton* b : {ZoomIncreaseBtn, ZoomDecreaseBtn}) b->setAutoRepeat(true);
  for (QToolButton* b : {StopBtn, PlayBtn, SetMarker1Btn, SetMarker2Btn, ZoomIncreaseBtn, ZoomDecreaseBtn})
    buttons->addWidget(b);
  playTime->addLayout(buttons);
  auto* times = new QHBoxLayout();
  PlayTimeTypeLabel = new QLabel(QStringLiteral("None:"), PlayTimePanel);
  PlayTimeLabel = new QLabel(QStringLiteral("[n/a]"), PlayTimePanel);
  times->addWidget(PlayTimeTypeLabel);
  times->addWidget(PlayTimeLabel, 1);
  playTime->addLayout(times);
  controls->addWidget(PlayTimePanel);

  MarksPanel = new QWidget(ControlPanel);
  auto* marks = new QVBoxLayout(MarksPanel);
  marks->setContentsMargins(0, 0, 0, 0);
  marks->setSpacing(2);
  EditMarkerCaptionLabel = new QLabel(QStringLiteral("Marked [---]"), MarksPanel);
  auto* markLine = new QHBoxLayout();
  Marker1CommandTimeLabel = new QLabel(MarksPanel);
  Marker2CommandTimeLabel = new QLabel(MarksPanel);
  ExtractBtn = ActionButton(MarksPanel, ExtractMarkedAudioAct, false);
  auto* markLabels = new QVBoxLayout();
  markLabels->addWidget(EditMarkerCaptionLabel);
  markLabels->addWidget(Marker1CommandTimeLabel);
  markLabels->addWidget(Marker2CommandTimeLabel);
  markLine->addLayout(markLabels, 1);
  markLine->addWidget(ExtractBtn);
  marks->addLayout(markLine);
  auto* markButtons = new QHBoxLayout();
  MarkerGotoBtn = ActionButton(MarksPanel, MarkerCmdGotoAct);
  MarkerBackBtn = ActionButton(MarksPanel, DecreaseMarkerAct);
  MarkerAheadBtn = ActionButton(MarksPanel, IncreaseMarkerAct);
  MarkerPlayFromBtn = ActionButton(MarksPanel, MarkerPreviewAheadAct);
  MarkerPlayToBtn = ActionButton(MarksPanel, MarkerPreviewBackAct);
  MarkerPlayAllBtn = ActionButton(MarksPanel, MarkersPlayAllAct);
  for (QToolButton* b : {MarkerBackBtn, MarkerAheadBtn}) b->setAutoRepeat(true);
  for (QToolButton* b : {MarkerGotoBtn, MarkerBackBtn, MarkerAheadBtn, MarkerPlayFromBtn, MarkerPlayToBtn, MarkerPlayAllBtn})
    markButtons->addWidget(b);
  marks->addLayout(markButtons);
  controls->addWidget(MarksPanel);
  controls->addStretch(1);
  column->addWidget(CenterPanelLayout, 1);
}

void TMainForm::BuildServerPanel() {
  SelectServerPanel = new QWidget(this);
  SelectServerPanel->setObjectName(QStringLiteral("SelectServerPanel"));
  // The editor frame is outside the layout, so eventFilter has to place it again whenever this
  // page changes size.
  SelectServerPanel->installEventFilter(this);
  auto* column = new QVBoxLayout(SelectServerPanel);
  column->setContentsMargins(6, 6, 6, 6);
  ServerPanelTitleLabel = new QLabel(QStringLiteral("Connect To Sentrova"), SelectServerPanel);
  QFont title = ServerPanelTitleLabel->font();
  title.setPointSizeF(title.pointSizeF() * 1.6);
  ServerPanelTitleLabel->setFont(title);
  ServerPanelTitleLabel->setAlignment(Qt::AlignCenter);
  column->addWidget(ServerPanelTitleLabel);

  ServerToolBar = new QWidget(SelectServerPanel);
  auto* bar = new QHBoxLayout(ServerToolBar);
  bar->setContentsMargins(0, 0, 0, 0);
  // Each call appends its button to the bar at once, so the order of the calls is the order from
  // left to right.
  auto tool = [this, bar](int image, const char* tip) {
    auto* b = new QToolButton(ServerToolBar);
    b->setIcon(PlayerIcon(image));
    b->setToolTip(QString::fromLatin1(tip));
    b->setMinimumSize(40, 40);
    bar->addWidget(b);
    return b;
  };
  ServerSettingsBtn = tool(kImgSettings, "Settings");
  // The button triggers the action instead of adopting it, which lets it keep its own icon and
  // tool tip. A disabled action ignores the trigger.
  connect(ServerSettingsBtn, &QToolButton::clicked, ShowOptionsAct, &QAction::trigger);
  AddServerBtn = tool(kImgAdd, "Add");
  AddServerBtn->setText(QStringLiteral("+"));
  AddServerBtn->setToolButtonStyle(Qt::ToolButtonTextOnly);
  DeleteServerBtn = tool(kImgDelete, "Delete");
  ChangeServerBtn = tool(kImgChange, "Change");
  ServerExtractedFilesBtn = tool(kImgFolder, "Extracted Files");
  connect(ServerExtractedFilesBtn, &QToolButton::clicked, ShowExtractFilesAct, &QAction::trigger);
  bar->addStretch(1);
  ServerBackBtn = new QToolButton(ServerToolBar);
  ServerBackBtn->setDefaultAction(ShowConnectedServerAct);
  ServerBackBtn->setMinimumSize(40, 40);
  bar->addWidget(ServerBackBtn);
  ServerConnectBtn = new QToolButton(ServerToolBar);
  ServerConnectBtn->setDefaultAction(ServerConnectAct);
  ServerConnectBtn->setMinimumSize(40, 40);
  bar->addWidget(ServerConnectBtn);
  column->addWidget(ServerToolBar);

  ListView1 = new QListWidget(SelectServerPanel);
  ListView1->setIconSize(QSize(32, 32));
  ListView1->setSpacing(2);
  // The list row serves directly as the record number, so the rows must stay in the order of
  // fServerInfoQuery.Rows(). The row is -1 when nothing is current, and that value is passed on
  // too.
  connect(ListView1, &QListWidget::currentRowChanged, this, [this](int row) {
    fServerInfoQuery.SetRecNo(row);
    UpdateConnectAct();
  });
  // Going through the action means that a double-click does nothing while connecting is disabled,
  // for example while the editor is open.
  connect(ListView1, &QListWidget::itemDoubleClicked, ServerConnectAct, &QAction::trigger);
  column->addWidget(ListView1, 1);
  NoServerInfoLabel = new QLabel(
      QStringLiteral("No server connection information found, use the + button to add a new server connection."),
      SelectServerPanel);
  NoServerInfoLabel->setWordWrap(true);
  NoServerInfoLabel->setAlignment(Qt::AlignCenter);
  NoServerInfoLabel->hide();
  column->addWidget(NoServerInfoLabel);

  // Left out of the column layout on purpose, so that it floats over the list; PlaceServerEditor
  // sets its geometry. The filled background keeps the list from showing through.
  EditServerInfoRectangle = new QFrame(SelectServerPanel);
  EditServerInfoRectangle->setFrameShape(QFrame::StyledPanel);
  EditServerInfoRectangle->setAutoFillBackground(true);
  auto* editor = new QVBoxLayout(EditServerInfoRectangle);
  EditServerInfoCaptionLabel = new QLabel(QStringLiteral("New Connection"), EditServerInfoRectangle);
  EditConnectionAddress = new QLineEdit(EditServerInfoRectangle);
  EditConnectionAddress->setPlaceholderText(QStringLiteral("Server address"));
  EditConnectionAddress->setInputMethodHints(Qt::ImhUrlCharactersOnly);
  EditConnectionPassword = new QLineEdit(EditServerInfoRectangle);
  EditConnectionPassword->setEchoMode(QLineEdit::Password);
  EditConnectionPassword->setPlaceholderText(QStringLiteral("Password"));
  EditConnectionComment = new QLineEdit(EditServerInfoRectangle);
  EditConnectionComment->setPlaceholderText(QStringLiteral("Comment"));
  auto* editButtons = new QHBoxLayout();
  UpdateChangesBtn = new QToolButton(EditServerInfoRectangle);
  UpdateChangesBtn->setIcon(PlayerIcon(kImgSelect));
  CancelChangesBtn = new QToolButton(EditServerInfoRectangle);
  CancelChangesBtn->setIcon(PlayerIcon(kImgClose));
  connect(CancelChangesBtn, &QToolButton::clicked, this, [this] { HideServerEditor(); });
  editButtons->addWidget(EditServerInfoCaptionLabel, 1);
  editButtons->addWidget(CancelChangesBtn);
  editButtons->addWidget(UpdateChangesBtn);
  editor->addLayout(editButtons);
  editor->addWidget(EditConnectionAddress);
  editor->addWidget(EditConnectionPassword);
  editor->addWidget(EditConnectionComment);
  EditServerInfoRectangle->hide();
}

void TMainForm::BuildMenuAndDrawer() {
  // As a Qt popup the frame also closes by itself when the user clicks elsewhere, so MenuIsOpen
  // asks the widget and no separate flag is kept.
  MenuPopup = new QFrame(this, Qt::Popup);
  MenuPopup->setFrameShape(QFrame::StyledPanel);
  auto* rows = new QVBoxLayout(MenuPopup);
  rows->setContentsMargins(2, 2, 2, 2);
  for (QAction* a : {PlayLiveAct, RefreshChannelInfoAct, SelectServerAct, ShowExtractFilesAct, ShowChannelMarkerListAct,
                     ShowOptionsAct}) {
    auto* b = new QToolButton(MenuPopup);
    b->setDefaultAction(a);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setMinimumSize(180, 40);
    rows->addWidget(b);
  }

  // A child of the player page without a layout: it covers part of that page, goes out of sight
  // with it, and gets its geometry from ShowMarkerDrawer when it opens.
  MultiView1 = new QFrame(MainControlsPanel);
  MultiView1->setFrameShape(QFrame::StyledPanel);
  MultiView1->setAutoFillBackground(true);
  auto* drawer = new QVBoxLayout(MultiView1);
  auto* caption = new QLabel(QStringLiteral("Markers"), MultiView1);
  caption->setAlignment(Qt::AlignCenter);
  drawer->addWidget(caption);
  auto* bar = new QHBoxLayout();
  for (QAction* a : {RefreshMarkers, DrawerStopAct, PlaySelectedMarkersAct, CopyMarkersToInOutAct})
    bar->addWidget(ActionButton(MultiView1, a));
  drawer->addLayout(bar);
  MarkerSearchEdit = new QLineEdit(MultiView1);
  MarkerSearchEdit->setPlaceholderText(QStringLiteral("Search"));
  drawer->addWidget(MarkerSearchEdit);
  ListView2 = new QListWidget(MultiView1);
  ListView2->setAlternatingRowColors(true);
  // The unscaled size from which SetMarkerListScale always starts. Qt reports -1 here if the font
  // is set in pixels.
  fMarkerListFontPoints = ListView2->font().pointSizeF();
  drawer->addWidget(ListView2, 1);
  // Rows that do not contain the text are hidden, not removed, so row numbers keep their meaning
  // while a search is active. Case is ignored, and an empty search shows every row again.
  connect(MarkerSearchEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
    for (int i = 0; i < ListView2->count(); ++i)
      ListView2->item(i)->setHidden(!text.isEmpty() && !ListView2->item(i)->text().contains(text, Qt::CaseInsensitive));
  });
  MultiView1->hide();
}

// Sets the start values and puts the cursor at the present moment. The calendar and the time line
// are made before SetTimeLineTime, which does nothing without a time line and skips the calendar
// if there is none.
void TMainForm::FormCreate() {
  fIsFirstActivation = true;
  fHwBackBtnClosesApp = false;
  fEditIsForNewConnection = true;
  fEditingRecordId = -1;
  fLocalMarkerCommandIndex = -1;
  fQuvCalendar = std::make_unique<TQuvCalendar>();
  fNLEVUMeter.reset();
  fVuMeterTimeCount = 0;
  fLocalMarkers = {0, 0};
  fCalendarInPanGesture = fTimeLineInPanGesture = fTimeLineInMousePan = false;
  fCalendarScrollX = fCalendarScrollY = 0;
  fQuvCalendar->SetCalendars(1);
  const DayTime now = GetClock().NowDays();
  CalanderDate = now;
  fCalendarRange = TQuvCalendarDateRange(0, 0);
  TimeEdit1->setText(Q(FormatDateTime(kTimeButtonFormat, UtcToLocal(now))));
  // A start value only: the first resize of the time line replaces it with a count that suits the
  // width.
  fQuvTimeLineSegments = 3;
  fTimeLineLastMousePos = QPointF();
  fCalendarLastMousePos = QPointF();
  fQuvTimeLine = std::make_unique<TQuvTimeLine>();
  fQuvTimePanPosition = QPointF();
  fQuvCalendarPanPosition = QPointF();
  fPlayerLastPlayedFromLive = false;
  fPlayerLastPlayedChannelComboBoxIdx = -1;
  fQuvTimeZoomDistance = 0;
  SetTimeLineTime(now, true, TRepositionAutoPlayMode::NoChange);
  ShowServerPanel(true);
  UpdateConnectAct();
  Marker1CommandTimeLabel->setText(QStringLiteral("1: [n/u]"));
  Marker2CommandTimeLabel->setText(QStringLiteral("2: [n/u]"));
  // LoadFormState and SaveFormState build their file name from this path, so it has to be set
  // before the first activation.
  fConfigStorePath = TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA);
}

// Runs at every activation, so each part checks whether its work is already done. A database that
// failed to open is tried again next time, while the saved state is read only once, even if that
// read fails.
void TMainForm::FormActivate() {
  if (fIsFirstActivation) {
    fIsFirstActivation = false;
    LoadFormState();
  }
  if (!fNLEVUMeter) {
    fNLEVUMeter = std::make_unique<TNLEVUMeter>();
    fNLEVUMeter->SetDrawSideBySide(true);
  }
  ApplyLayoutRule();
  if (TServerInfoDataModule* db = fModules.ServerInfo; db && !db->IsDBOpen()) {
    if (db->OpenDB() == kSrOk) {
      ReloadServerList();
      // The JSON import is tried only if the opened database has no servers, and the list is read
      // again only if the import succeeds.
      if (fServerInfoQuery.IsEmpty() && db->ImportJsonServerInfo() == kSrOk) ReloadServerList();
      NoServerInfoLabel->setVisible(fServerInfoQuery.IsEmpty());
    }
  }
  // Playback may already be running when the window becomes active, so the file caption and the
  // timer are brought up to date here.
  if (IsPlayerActive()) {
    if (fModules.PlayObjects && fModules.PlayObjects->GetPlayObjectKind() == pok_LocalFile) {
      PlayTimeTypeLabel->setText(QStringLiteral("FILE: "));
      PlayTimeLabel->setText(Q(fModules.Playback->AudioCaption()));
    }
    Timer1->start();
  }
  UpdateActions();
}

void TMainForm::FormDeactivate() { HideServerEditor(); }

// Reads the servers again and keeps the selection. A recordId of zero or more wins; otherwise the
// current record is looked up again, and with neither the query's own position stands.
void TMainForm::ReloadServerList(int64_t recordId) {
  const TServerInfoRow* before = fServerInfoQuery.Current();
  // The id is copied now because Open replaces the rows that before points into.
  const int64_t id = recordId >= 0 ? recordId : before ? before->RecordId : -1;
  if (fModules.ServerInfo) fServerInfoQuery.Open(*fModules.ServerInfo);
  if (id >= 0) fServerInfoQuery.Locate(id);
  // Clearing and filling the list would otherwise raise currentRowChanged, and its handler would
  // move the query away from the record just located. As the handler is silent, UpdateConnectAct
  // is called by hand at the end.
  const QSignalBlocker block(ListView1);
  ListView1->clear();
  for (const TServerInfoRow& row : fServerInfoQuery.Rows()) {
    auto* item = new QListWidgetItem(PlayerIcon(kImgServer), Q(row.Address) + QLatin1Char('\n') + Q(row.DetailsStr));
    ListView1->addItem(item);
  }
  ListView1->setCurrentRow(fServerInfoQuery.RecNo());
  UpdateConnectAct();
}

// The page changes first, because UpdateBackAct asks which page is showing. Hiding the drawer
// keeps it from being open again when the player page returns.
void TMainForm::ShowServerPanel(bool show) {
  auto* stack = static_cast<QStackedLayout*>(layout());
  stack->setCurrentWidget(show ? SelectServerPanel : MainControlsPanel);
  if (show) MultiView1->hide();
  UpdateBackAct();
}

bool TMainForm::ServerPanelVisible() const {
  return static_cast<QStackedLayout*>(layout())->currentWidget() == SelectServerPanel;
}

// The frame must be hidden before UpdateConnectAct runs, since that method refuses to enable
// connecting while the editor is open.
void TMainForm::HideServerEditor() {
  ListView1->setEnabled(true);
  EditServerInfoRectangle->hide();
  UpdateConnectAct();
}

// Asks for the hidden flag and not for isVisible, which would be false whenever the window or the
// page itself is not on screen. MarkerDrawerVisible does the same.
bool TMainForm::ServerEditorVisible() const { return !EditServerInfoRectangle->isHidden(); }

bool TMainForm::MarkerDrawerVisible() const { return !MultiView1->isHidden(); }

void TMainForm::ShowMarkerDrawer(bool show) {
  if (show) {
    const QRect area = MainControlsPanel->rect();
    // Two thirds of the page, but at least 260 pixels: a page 787 wide gives a drawer of 524, one
    // 300 wide gives 260.
    MultiView1->setGeometry(0, 0, std::max(260, area.width() * 2 / 3), area.height());
    MultiView1->raise();
  }
  MultiView1->setVisible(show);
  UpdateActions();
}

// Centres the editor just below the tool bar with a tenth of the width free on either side: at 500
// pixels it starts at 50 and is 400 wide.
void TMainForm::PlaceServerEditor() {
  const int w = SelectServerPanel->width();
  const int top = ServerToolBar->geometry().bottom() + 10;
  EditServerInfoRectangle->setGeometry(w / 10, top, w * 8 / 10, EditServerInfoRectangle->sizeHint().height());
}

// Places the centre area's children for a wide or a tall window. The shape of the whole window
// decides which, while the sizes come from the centre panel, so it has to run after a change in
// either.
void TMainForm::ApplyLayoutRule() {
  const int W = CenterPanelLayout->width(), H = CenterPanelLayout->height();
  const bool wide = width() > height();
  ChannelImageViewer->setVisible(wide);
  ControlPanelSideLine->setVisible(wide);
  if (wide) {
    const int half = W / 2;
    ControlPanel->setGeometry(W - half, 0, half, H);
    ControlPanelSideLine->setGeometry(W - half - 2, 0, 2, H);
    const int left = W - half - 2;
    const int calendarHeight = H * 55 / 100;
    CalendarPaintBox->setGeometry(0, 0, left, calendarHeight);
    ChannelImageViewer->setGeometry(0, calendarHeight, left, H - calendarHeight);
    // The viewer has its size now (also when the player panel first shows).
    ScaleChannelImage();
  } else {
    // In a tall window the controls sit at the bottom at their natural height and the calendar
    // gets the rest. If the panel is too low for the controls they start at the top, and the
    // calendar shrinks to height zero instead of going negative.
    const int h = MarksPanel->sizeHint().height() + PlayTimePanel->sizeHint().height() + 4;
    ControlPanel->setGeometry(0, std::max(0, H - h), W, h);
    CalendarPaintBox->setGeometry(0, 0, W, std::max(0, H - h));
  }
}

// Finds the scale at which the picture fills at most 80 percent of the room beside the controls,
// limited to 2. In an 800 by 600 window with 200 pixels of fixed height, controls 400 wide and
// panel scales of 1, a 640 by 320 picture gives 1.0 by height and 0.5 by width, so 0.5 is
// returned. Crowded windows can give a negative value, which ScaleChannelImage raises to its
// minimum.
float TMainForm::CalcChannelImageScale() const {
  if (fChannelPixmap.isNull()) return 1;
  const QSize client = size();
  const float S = static_cast<float>(std::min(client.width(), client.height()));
  const float L = static_cast<float>(std::max(client.width(), client.height()));
  const float fixed = static_cast<float>(ToolBar1->height() + TimeLinePaintBox->height() + MarksPanel->sizeHint().height() +
                                         PlayTimePanel->sizeHint().height());
  const float fy = (S - fixed * fPanelScaleY) * 0.8f / static_cast<float>(fChannelPixmap.height());
  const float fx = (L - fPanelScaleX * static_cast<float>(ControlPanel->width())) * 0.8f /
                   static_cast<float>(fChannelPixmap.width());
  return std::min(std::min(fy, fx) / fPanelScaleY, 2.0f);
}

// Asks the server for the channel's picture and, if that fails, takes the first copy that loads
// from the two program folders. If the data cannot be decoded the former picture stays. With no
// channel selected the present picture is just scaled again.
void TMainForm::ShowChannelImage() {
  if (ChannelSelected()) {
    QImage picture;
    bool decoded = false;
    TSentrovaRequestMod* mod = fModules.RequestMod;
    // The position in the combo box is also the channel's index in the request module, so both
    // lists must be in the same order.
    if (mod && mod->UpdateChannelImage(ChannelComboBox->currentIndex())) {
      TMemoryDataStream& stream = mod->ChannelImage();
      stream.Seek(0, TDataStream::soBeginning);
      const std::vector<uint8_t>& bytes = stream.Data();
      decoded = picture.loadFromData(bytes.data(), static_cast<int>(bytes.size()));
    } else {
      for (const std::string& folder : {ProgramFolder(), ExtractFileDir(ProgramPath())}) {
        if (picture.load(Q(JoinPath(folder, kChannelPictureName)))) {
          decoded = true;
          break;
        }
      }
    }
    if (decoded) fChannelPixmap = QPixmap::fromImage(picture);
  }
  ScaleChannelImage();
}

void TMainForm::ScaleChannelImage() {
  // The lower limit keeps a small or negative result from producing an empty picture.
  fChannelImageScale = std::max(0.05f, CalcChannelImageScale());
  if (fChannelPixmap.isNull()) return;
  // Scaled as computed, and never beyond the viewer as it stands now, with
  // a small margin so that it never touches the window's edge.
  QSize target = fChannelPixmap.size() * fChannelImageScale;
  // For a 640 by 320 picture at scale 0.5 the target is 320 by 160, which fits a viewer of 392 by
  // 180 less 4 pixels on each side. A viewer that has no real size yet sets no limit.
  const QSize room = ChannelImageViewer->size().shrunkBy(QMargins(4, 4, 4, 4));
  if (room.width() > 1 && room.height() > 1) target = target.boundedTo(room);
  // Always scaled from the full-size original, so repeated resizing does not blur the picture step
  // by step.
  ChannelImageViewer->setPixmap(fChannelPixmap.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// The tw:: prefix reaches the free function; without it the name would find this method itself.
void TMainForm::ShowFormCentered(QWidget& form) { tw::ShowFormCentered(this, form); }

// The states are refreshed first so that the entries are right at the moment the menu appears.
void TMainForm::OpenMenu() {
  UpdateActions();
  ShowPopupBelow(*MenuPopup, *PlayerMenuBtn);
}

void TMainForm::CloseMenu() { MenuPopup->hide(); }

bool TMainForm::MenuIsOpen() const { return MenuPopup->isVisible(); }

void TMainForm::SetMarkerListScale(QPointF scale) {
  fMarkerListScale = scale;
  QFont f = ListView2->font();
  // The font size is the base size times the vertical scale: 9 points at 1.5 give 13.5, and a
  // later scale of 1 gives 9 again, so calls do not add up. The horizontal scale is only kept and
  // saved.
  if (fMarkerListFontPoints > 0) f.setPointSizeF(fMarkerListFontPoints * scale.y());
  ListView2->setFont(f);
  ListView2->doItemsLayout();
}

// The store starts empty, so the file ends up with these values and nothing else. A failure comes
// back as false and not as an exception, which lets closing and SaveState carry on.
bool TMainForm::SaveFormState() {
  try {
    TGxKeyValueSections store;
    store.WriteFloat("ListView", "ListScaleX", fMarkerListScale.x());
    store.WriteFloat("ListView", "ListScaleY", fMarkerListScale.y());
    if (fQuvTimeLine) store.WriteInteger("TimeLine", "ZoomIndex", fQuvTimeLine->ZoomScaleIdx());
    return store.SaveToFile(JoinPath(fConfigStorePath, kStateName));
  } catch (const std::exception&) {
    return false;
  }
}

bool TMainForm::LoadFormState() {
  try {
    TGxKeyValueSections store;
    if (!store.LoadFromFile(JoinPath(fConfigStorePath, kStateName))) return false;
    // The present values serve as defaults, so a key that is absent from the file leaves its
    // setting unchanged.
    SetMarkerListScale(QPointF(store.ReadFloat("ListView", "ListScaleX", fMarkerListScale.x()),
                               store.ReadFloat("ListView", "ListScaleY", fMarkerListScale.y())));
    if (fQuvTimeLine) fQuvTimeLine->SetZoomScaleIdx(store.ReadInteger("TimeLine", "ZoomIndex", fQuvTimeLine->ZoomScaleIdx()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- the cursor ----

DayTime TMainForm::GetTimeLineTime() const {
  // Before the time line exists or has a usable width there is no centre to compute, so the
  // left-edge time is returned as it is.
  const int width = TimeLinePaintBox->width();
  if (!fQuvTimeLine || width <= 1) return fQuvTimeTime;
  const double spp = fQuvTimeLine->CalcNewSecondsPerPixel(fQuvTimeLineSegments, static_cast<float>(width));
  // Half the width in pixels times the seconds per pixel, turned into days. At 600 pixels and 6
  // seconds per pixel the centre is 1800 seconds, or 30 minutes, after the left edge.
  return fQuvTimeTime + (width / 2.0) * spp / 86400.0;
}

// Moves the cursor to a UTC time and brings the time button, the calendar, the actions and the
// playback into line with it. Nothing happens while the time line has no usable width, so the
// requested time is not remembered in that case.
void TMainForm::SetTimeLineTime(DayTime aValue, bool UpdateCalendar, TRepositionAutoPlayMode AutoPlay) {
  const int width = TimeLinePaintBox->width();
  if (!fQuvTimeLine || width <= 1) return;
  // Milliseconds are dropped so that the cursor lands on a whole second. If the parts cannot be
  // encoded again, the time is used as given.
  DateTimeParts parts = DecodeDateTime(aValue);
  parts.msec = 0;
  DayTime t = aValue;
  try {
    t = EncodeDateTime(parts);
  } catch (const std::exception&) {
  }
  const TQuvTimeLineTimeRange range = fQuvTimeLine->GetTotalTimeRange();
  // A time outside the range moves to the nearer end and is not rejected.
  if (t < range.StartDateTime) t = range.StartDateTime;
  if (t > range.EndDateTime) t = range.EndDateTime;
  const DayTime local = UtcToLocal(t);
  const double spp = fQuvTimeLine->CalcNewSecondsPerPixel(fQuvTimeLineSegments, static_cast<float>(width));
  // The reverse of GetTimeLineTime, and it must use the same scale. For a cursor at 12:00:00, 600
  // pixels and 6 seconds per pixel, the left edge becomes 11:30:00.
  fQuvTimeTime = t - (width / 2.0 * spp) / 86400.0;
  TimeEdit1->setText(Q(FormatDateTime(kTimeButtonFormat, local)));
  TimeLinePaintBox->update();
  if (UpdateCalendar && fQuvCalendar) {
    fQuvCalendar->SetSelectedDate(local);
    ShowSelectedCalendarDate();
  }
  // The actions depend on the cursor, so they are refreshed after fQuvTimeTime has its new value
  // and before the playback part looks at PlaySelectionAct.
  UpdateActions();
  // Archive playback follows the cursor (the live monitor never does).
  if (IsArchiveAudioPlaying()) {
    if (AutoPlay == TRepositionAutoPlayMode::StopPlayer) {
      StopPlayer();
    } else if (AutoPlay == TRepositionAutoPlayMode::StartPlayer) {
      Timer1->stop();
      UpdateActions();
      // The new position may have nothing to play, and then playback is not started again from
      // there.
      if (PlaySelectionAct->isEnabled()) PlaySelection();
    }
  }
}

uint16_t TMainForm::GetCalendarMonthCount() const {
  // A negative count has to become 0 before the cast, or -1 would turn into 65535 months.
  return fQuvCalendar ? static_cast<uint16_t>(std::max(0, fQuvCalendar->GetChannelMonthCount())) : 0;
}

// Keeps the scroll offsets in range and tells whether it changed them. Offsets are zero or
// negative, since they move the content left or up.
bool TMainForm::ClampCalendarScroll(float& x, float& y) const {
  const float x0 = x, y0 = y;
  const QSizeF m = fQuvCalendar ? fQuvCalendar->GetCalendarMetrics() : QSizeF();
  const int n = GetCalendarMonthCount();
  if (m.width() <= 0 || m.height() <= 0) {
    x = y = 0;
  } else {
    const float W = static_cast<float>(m.width() * n + 10), H = static_cast<float>(m.height() * n + 10);
    const float bw = static_cast<float>(CalendarPaintBox->width()), bh = static_cast<float>(CalendarPaintBox->height());
    // With 12 months of 250 pixels the strip is 3010 wide, so in a box of 392 the lowest offset is
    // -2618. An offset of -5000 becomes -2618, one of 20 becomes 0, and a strip narrower than the
    // box stays at 0.
    x = bw > W || x > 0 ? 0 : std::max(x, -(W - bw));
    y = bh > H || y > 0 ? 0 : std::max(y, -(H - bh));
  }
  return x != x0 || y != y0;
}

void TMainForm::ShowSelectedCalendarDate() {
  if (!fQuvCalendar) return;
  const QPointF offset = fQuvCalendar->GetSelectedMonthStartOffSet();
  // The month's start offset is negated to bring that month to the box's left or top edge. The
  // clamp then stops the last months from leaving empty space behind them.
  fCalendarScrollX = static_cast<float>(-offset.x());
  fCalendarScrollY = static_cast<float>(-offset.y());
  ClampCalendarScroll(fCalendarScrollX, fCalendarScrollY);
  if (CalendarPaintBox->isVisible()) CalendarPaintBox->update();
}

// ---- painting ----

void TMainForm::PaintTimeLine() {
  if (!fQuvTimeLine) return;
  QPainter canvas(TimeLinePaintBox);
  // The painter is given the time at the left edge, not the cursor time.
  fQuvTimeLine->PaintTimeLine(fQuvTimeTime, fQuvTimeLineSegments, canvas, QPointF(0, 0), QSizeF(TimeLinePaintBox->size()));
}

void TMainForm::PaintCalendar() {
  if (!fQuvCalendar) return;
  // The box or the number of months may have changed since the offsets were set, so they are
  // checked again before painting.
  ClampCalendarScroll(fCalendarScrollX, fCalendarScrollY);
  fQuvCalendar->SetDate(UtcToLocal(CalanderDate));
  const QSizeF box(CalendarPaintBox->size());
  // A box wider than it is tall lays the months out for sideways scrolling, otherwise for up and
  // down. The offset of the other axis is left out.
  const QPointF pos = box.width() > box.height() ? QPointF(fCalendarScrollX, 0) : QPointF(0, fCalendarScrollY);
  QPainter canvas(CalendarPaintBox);
  fQuvCalendar->PaintCalendars(GetCalendarMonthCount(), canvas, pos, box);
}

void TMainForm::PaintVuMeter() {
  if (!fNLEVUMeter) return;
  QPainter canvas(VUMeterPanel);
  fNLEVUMeter->SetSize(static_cast<float>(VUMeterPanel->width()), static_cast<float>(VUMeterPanel->height()));
  // Levels are read only while the timer runs as well, so a player that is active with Timer1
  // stopped shows the meter at rest. IsPlayerActive also makes sure that the playback module
  // exists.
  if (IsPlayerActive() && Timer1->isActive()) {
    int left = 0, right = 0;
    fModules.Playback->GetPlayerAudioLevels(left, right);
    fNLEVUMeter->Draw(canvas, 0, 0, left, right, true);
  } else {
    fNLEVUMeter->DrawStopped(canvas, 0, 0);
  }
}

// ---- enabled states ----

bool TMainForm::ChannelSelected() const {
  const int i = ChannelComboBox->currentIndex();
  // An index in the combo box is not enough: the request module must have that channel too, or
  // later calls would use an index beyond its list.
  return i >= 0 && fModules.RequestMod && i < fModules.RequestMod->ChannelCount();
}

bool TMainForm::IsPlayerActive() const { return fModules.Playback && fModules.Playback->PlayerActive(); }

void TMainForm::UpdateConnectAct() {
  // Depends on whether the editor is open, so it has to be called after every change of that
  // state.
  ServerConnectAct->setEnabled(fServerInfoQuery.Active() && !fServerInfoQuery.IsEmpty() && !ServerEditorVisible());
}

void TMainForm::UpdateBackAct() {
  const bool back = ChannelComboBox->count() > 0 && ServerPanelVisible();
  ShowConnectedServerAct->setEnabled(back);
  ShowConnectedServerAct->setVisible(back);
  ServerBackBtn->setVisible(back);
}

// The one place where the states are worked out from scratch. Call it after a change to the
// cursor, channel, playback, marker list or page; it changes none of these itself, so extra calls
// do no harm.
void TMainForm::UpdateActions() {
  const bool cursorPlayable = fQuvTimeLine && ChannelSelected() && fQuvTimeLine->IsValidTime(GetTimeLineTime());
  PlaySelectionAct->setEnabled(cursorPlayable);
  SetMarker1Act->setEnabled(cursorPlayable);
  SetMarker2Act->setEnabled(cursorPlayable);
  const bool livePlaying = IsPlayerActive() && fPlayerLastPlayedFromLive;
  // Monitoring is refused only while the live sound is already playing. During archive playback it
  // stays available, so the user can switch straight over.
  PlayLiveAct->setEnabled(fQuvTimeLine && ChannelSelected() && !livePlaying);
  StopPlayerAct->setEnabled(IsPlayerActive());
  DrawerStopAct->setEnabled(StopPlayerAct->isEnabled());
  RefreshChannelInfoAct->setEnabled(ChannelSelected());
  ShowChannelMarkerListAct->setEnabled(ChannelSelected() && ListView2->count() > 0 && !MarkerDrawerVisible());
  UpdateZoomActions();
  UpdateMonthActions();
  UpdateMarkerCommandActions();
  UpdateBackAct();
  UpdateConnectAct();
}

// ---- keys and window events ----

void TMainForm::CloseTimerTimer() {
  // Stopping makes the repeating timer act once. The first back press then no longer counts, and
  // closing takes two new presses.
  CloseTimer->stop();
  fHwBackBtnClosesApp = false;
}

// Handles one back press by undoing the first thing that applies, in this order, and returns true
// if it did. Only false lets the caller go on to close. Every earlier step clears the armed flag,
// so closing takes two presses in a row with nothing else left to undo.
bool TMainForm::HardwareBackKey() {
  if (ChannelComboBox->currentIndex() >= 0 && ServerPanelVisible()) {
    fHwBackBtnClosesApp = false;
    // A disabled action ignores trigger, so it is switched on first in case its state is out of
    // date.
    ShowConnectedServerAct->setEnabled(true);
    ShowConnectedServerAct->trigger();
    return true;
  }
  if (MarkerDrawerVisible()) {
    fHwBackBtnClosesApp = false;
    ShowMarkerDrawer(false);
    return true;
  }
  if (MenuIsOpen()) {
    CloseMenu();
    fHwBackBtnClosesApp = false;
    return true;
  }
  // A running extraction keeps the key from closing the program, however often it is pressed.
  if (fModules.ExtractAudio && fModules.ExtractAudio->IsExtractActive()) {
    fHwBackBtnClosesApp = false;
    ShowInfoMessage("Audio extraction has not completed.", this);
    return true;
  }
  if (ServerEditorVisible()) {
    fHwBackBtnClosesApp = false;
    HideServerEditor();
    return true;
  }
  if (!fHwBackBtnClosesApp) {
    fHwBackBtnClosesApp = true;
    ShowInfoMessage("Press back button again to close Sentrova Player.", this);
    CloseTimer->start();
    return true;
  }
  return false;
}

void TMainForm::OtherKeyPressed(QKeyEvent* event) {
  // Alt is the exception and leaves the program armed.
  if (event->key() != Qt::Key_Alt) fHwBackBtnClosesApp = false;  // any other key disarms
}

void TMainForm::closeEvent(QCloseEvent* event) {
  CloseMenu();
  // The result is not used, so a failed write does not keep the window open.
  SaveFormState();
  event->accept();
  emit Closed();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (MenuIsOpen()) {
    // Closing and opening again puts the popup below the menu button's new position.
    CloseMenu();
    OpenMenu();
  }
  // The choice between wide and tall depends on the window, so it is made here; eventFilter
  // applies the rule again once the centre panel has its own new size.
  ApplyLayoutRule();
}

void TMainForm::mouseReleaseEvent(QMouseEvent* event) {
  ClearMouseTracking();
  QWidget::mouseReleaseEvent(event);
}

// The paint boxes get their events first, and whatever PaintBoxEvent accepts goes no further. The
// resize work below for the time line therefore depends on PaintBoxEvent returning false for
// resize events.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == TimeLinePaintBox || watched == CalendarPaintBox) && PaintBoxEvent(static_cast<QWidget*>(watched), event))
    return true;
  if ((watched == Marker1CommandTimeLabel || watched == Marker2CommandTimeLabel) &&
      event->type() == QEvent::MouseButtonRelease) {
    SelectMarkerCommand(watched == Marker1CommandTimeLabel ? 0 : 1);
    return true;
  }
  if (event->type() == QEvent::Resize) {
    if (watched == CenterPanelLayout) {
      ApplyLayoutRule();
      RepaintCalendarTimer->start();
    } else if (watched == SelectServerPanel) {
      PlaceServerEditor();
    } else if (watched == TimeLinePaintBox) {
      const int width = TimeLinePaintBox->width();
      // One segment per 120 pixels and at least one: 787 pixels give 6 and 100 give 1. It has to
      // be set before the cursor is read below, since the scale depends on it.
      fQuvTimeLineSegments = static_cast<uint16_t>(std::max(1, width / 120));
      if (fQuvCalendar && fQuvTimeLine) {
        // The new width moves the centre, so the cursor is set again from the calendar's selected
        // day and the time of day now at the centre. With day 45000 selected and 44999.75 at the
        // centre, it goes to 45000.75 local time. The calendar is not updated, since the day came
        // from it.
        const DayTime day = std::floor(fQuvCalendar->SelectedDate());
        const DayTime cursorLocal = UtcToLocal(GetTimeLineTime());
        SetTimeLineTime(LocalToUtc(day + (cursorLocal - std::floor(cursorLocal))), false,
                        TRepositionAutoPlayMode::NoChange);
      }
      // The cursor box is one segment wide and centred: at 787 pixels and 6 segments it is 131
      // wide and starts at 328.
      CursorCenterBox->setGeometry((width - width / fQuvTimeLineSegments) / 2, 0, width / fQuvTimeLineSegments,
                                   TimeLinePaintBox->height());
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tw
