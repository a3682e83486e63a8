/*
 * Runs the main window of a client for an audio logger: it logs on, shows the channels and their
 * recorded days in a tree, and plays or extracts what is selected. Requests go through fClientMod
 * one at a time, and their replies form a chain: Connect leads to OptionsDone, which builds the
 * channel nodes, and SessionsDone fills in the days and asks for the marks that MarkersDone
 * stores. A tree selection sets the time line, the mark list and the active player, while that
 * player's position moves tree and cursor back. fSyncing and fTracking keep these two directions
 * from chasing each other.
 */
#include "reelhouse/app/AudioLoggerMain.h"

#include <QAbstractListModel>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QShowEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "reelhouse/app/AboutBoxes.h"
#include "reelhouse/app/AutoLogon.h"
#include "reelhouse/app/ChannelPlayerForm.h"
#include "reelhouse/app/ExtractForms.h"
#include "reelhouse/app/ExtractPlan.h"
#include "reelhouse/app/ReelhouseImages.h"
#include "reelhouse/app/TimeLineDraw.h"
#include "reelhouse/audio/PlayerModule.h"
#include "reelhouse/browser/GfsSelectDlg.h"
#include "client/classic/FormatStringProcs.h"
#include "client/logon/LogonDlg.h"
#include "client/util/ClientImageMod.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"
#include "client/extract/ExtractClientThread.h"
#include "shared/csv/CsvData.h"
#include "shared/config/LoggerAddress.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

constexpr int kLevelRole = Qt::UserRole + 1;  // TTreeLevel
constexpr int kValueRole = Qt::UserRole + 2;  // channel, year, month or day
// 24 hours x 3600 seconds x 10 = 864,000. The same number, as 864000.0, turns positions into
// fractions of a day further down: 432,000 positions are half a day.
constexpr int kDayPositions = 864000;         // tenths of a second

const QColor kMarkOdd(173, 176, 157);
const QColor kMarkEven(231, 235, 210);

// Indexed by the time scale itself, so the order must follow the scales and there must be an entry
// for each value from 0 to kTimeLineMaxScale.
const char* const kZoomCaptions[] = {"10 Seconds", "20 Seconds", "30 Seconds", "1 Minute",  "2 Minutes",
                                     "5 Minutes",  "10 Minutes", "20 Minutes", "30 Minutes", "40 Minutes",
                                     "1 Hour",     "2 Hours",    "3 Hours",    "4 Hours"};

// Both readers accept null. ValueOf then gives -1, which cannot be mistaken for a channel because
// channels count from 0.
int LevelOf(const QTreeWidgetItem* n) { return n ? n->data(0, kLevelRole).toInt() : 0; }
int ValueOf(const QTreeWidgetItem* n) { return n ? n->data(0, kValueRole).toInt() : -1; }

// Finds year, month and day nodes, and accepts a null parent. It cannot tell weeks apart, since
// DayNode gives each week node the value -1.
QTreeWidgetItem* ChildWithValue(QTreeWidgetItem* parent, int value) {
  for (int i = 0; parent && i < parent->childCount(); ++i)
    if (ValueOf(parent->child(i)) == value) return parent->child(i);
  return nullptr;
}

DateTimeParts PartsOf(DayTime localDate) { return DecodeDateTime(std::floor(localDate)); }

// Returns 0 for a date that does not exist; SelectedDate takes that as no date.
DayTime DateOf(int y, int m, int d) {
  DayTime out = 0;
  return TryEncodeDate(y, m, d, out) ? out : 0;
}

}  // namespace

// ---- The mark list ----

// The rows of the mark list: one per record of the channel's mark data set.
class TMarkerListModel : public QAbstractListModel {
 public:
  explicit TMarkerListModel(TAudioLoggerMain& Main) : QAbstractListModel(&Main), fMain(Main) {}
  int rowCount(const QModelIndex& parent) const override {
    // A valid parent means the view asks for rows below a row, and a flat list has none.
    if (parent.isValid() || !fMain.fChannelMarkerData.Active()) return 0;
    return fMain.fChannelMarkerData.RecordCount();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    DayTime start = 0, end = 0;
    if (!Mark(index.row(), start, end)) return {};
    return Q(RelativeDayText(std::floor(UtcToLocalDateTime(start))));
  }
  // The mark of a row (UTC start and end).
  bool Mark(int Row, DayTime& Start, DayTime& End) const {
    // Moves the current record of the shared data set although the method is const, so a loop over
    // that data set must not call this in between. Rows count from 0 and records from 1: row 0 is
    // record 1. When the end cannot be read the result is false, but Start has already been
    // overwritten.
    TCsvDataSet& d = fMain.fChannelMarkerData;
    if (!d.Active() || Row < 0 || Row >= d.RecordCount()) return false;
    try {
      d.SetRecNo(Row + 1);
      Start = d.Fields(0).AsFloat();
      End = d.Fields(1).AsFloat();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The data set has been changed by the caller before this runs. The reset makes the views forget
  // their selection and ask for the row count again.
  void Reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  TAudioLoggerMain& fMain;
};

namespace {

// Rows of two text lines: the day and the time of the mark's start, and its
// length beside them.
class TMarkerDelegate : public QStyledItemDelegate {
 public:
  TMarkerDelegate(TMarkerListModel& Model, QObject* parent) : QStyledItemDelegate(parent), fModel(Model) {}
  // Reads the mark through the model on each paint, so nothing is cached. With a font height of 16
  // the day starts 2 pixels below the row's top, the time at 20, and the length at 11, halfway
  // between them and 10 pixels right of the wider text.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    p->fillRect(r, selected ? option.palette.highlight() : QBrush(index.row() % 2 ? kMarkOdd : kMarkEven));
    DayTime start = 0, end = 0;
    if (!fModel.Mark(index.row(), start, end)) return;
    const DayTime local = UtcToLocalDateTime(start);
    const QString day = Q(RelativeDayText(std::floor(local)));
    const QString time = Q(FormatDateTime("h:nn:ss am/pm", local));
    const QFontMetrics fm(option.font);
    p->setPen(selected ? option.palette.highlightedText().color() : QColor(Qt::black));
    const int line = fm.height();
    p->drawText(r.left() + 2, r.top() + 2 + fm.ascent(), day);
    p->drawText(r.left() + 2, r.top() + 2 + line + 2 + fm.ascent(), time);
    const int x = r.left() + 2 + std::max(fm.horizontalAdvance(day), fm.horizontalAdvance(time)) + 10;
    p->drawText(x, r.top() + 2 + (line + 2) / 2 + fm.ascent(), Q(DurationText(end - start)));
  }
  // Must agree with paint: for a font height of 16 the two lines and the gaps of 2 above, between
  // and below them make 38, which is 2 x 16 + 6.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QFontMetrics fm(option.font);
    return QSize(200, 2 * fm.height() + 6);
  }

 private:
  TMarkerListModel& fModel;
};

}  // namespace

// ---- Creation ----

TAudioLoggerMain::TAudioLoggerMain(QWidget* parent) : QMainWindow(parent) {
  setObjectName("AudioLoggerMain");
  setWindowTitle(Q(std::string(kReelhouseTitle) + " [not connected]"));
  // Modal dialogs are run through this member so that a caller can put another function in its
  // place. The extract options dialog forwards to it at the time of each call, so a later
  // replacement reaches it too.
  ExecDialog = [](QDialog& d) { return d.exec(); };

  // The tree.
  TreeView1 = new QTreeWidget;
  TreeView1->setObjectName("TreeView1");
  TreeView1->setHeaderHidden(true);
  TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeView1->setMinimumWidth(180);
  // Both objects are needed by eventFilter: the mouse events arrive at the viewport, the loss of
  // focus at the tree itself.
  TreeView1->viewport()->installEventFilter(this);
  TreeView1->installEventFilter(this);
  TreeView1->setContextMenuPolicy(Qt::ActionsContextMenu);

  // The time line and its scroll bar.
  auto* topPannel = new QWidget;
  topPannel->setObjectName("TopPannel");
  TimeLineDraw1 = new TTimeLineDraw;
  TimeLineDraw1->setMinimumHeight(84);
  TimeLineDraw1->setMaximumHeight(84);
  ScrollBar1 = new QScrollBar(Qt::Horizontal);
  ScrollBar1->setObjectName("ScrollBar1");
  ScrollBar1->setRange(0, kDayPositions);
  ScrollBar1->setPageStep(30000);
  ScrollBar1->setSingleStep(5000);
  auto* topLayout = new QVBoxLayout(topPannel);
  topLayout->setContentsMargins(0, 0, 0, 0);
  topLayout->setSpacing(0);
  topLayout->addWidget(TimeLineDraw1);
  topLayout->addWidget(ScrollBar1);

  // The mark panel.
  MarkerPanel = new QWidget;
  MarkerPanel->setObjectName("MarkerPanel");
  auto* markerLayout = new QVBoxLayout(MarkerPanel);
  markerLayout->setContentsMargins(2, 2, 2, 2);
  markerLayout->addWidget(new QLabel("Skim Markers:"));
  ChannelMarkersList = new QListView;
  ChannelMarkersList->setObjectName("ChannelMarkersList");
  ChannelMarkersList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Allowed because the delegate's size depends on the font alone and not on the row.
  ChannelMarkersList->setUniformItemSizes(true);
  fMarkerModel = new TMarkerListModel(*this);
  ChannelMarkersList->setModel(fMarkerModel);
  ChannelMarkersList->setItemDelegate(new TMarkerDelegate(*fMarkerModel, ChannelMarkersList));
  QPalette listPalette = ChannelMarkersList->palette();
  listPalette.setColor(QPalette::Base, QColor(249, 245, 237));
  ChannelMarkersList->setPalette(listPalette);
  ChannelMarkersList->setContextMenuPolicy(Qt::ActionsContextMenu);
  markerLayout->addWidget(ChannelMarkersList, 1);
  MarkerPanel->setFixedWidth(210);

  // The window area with its tile.
  MdiArea = new QMdiArea;
  MdiArea->setObjectName("MdiArea");
  MdiArea->setBackground(QBrush(BackgroundTile()));

  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  rightLayout->addWidget(topPannel);
  auto* below = new QHBoxLayout;
  below->setSpacing(0);
  below->addWidget(MdiArea, 1);
  below->addWidget(MarkerPanel);
  rightLayout->addLayout(below, 1);
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->addWidget(TreeView1);
  splitter->addWidget(right);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({220, 900});
  setCentralWidget(splitter);
  fStatus = new QLabel;
  fStatus->setObjectName("StatusBar1");
  statusBar()->addWidget(fStatus, 1);

  // Actions.
  auto action = [this](const char* caption, const char* hint, TToolImage image, std::function<void()> run) {
    auto* a = new QAction(ToolImage(image), caption, this);
    a->setToolTip(hint);
    a->setStatusTip(hint);
    // An exception must not travel through Qt's event loop, so it ends here as a text in the
    // status bar. The actions are brought up to date afterwards whether the command worked or not.
    connect(a, &QAction::triggered, this, [this, run] {
      try {
        run();
      } catch (const std::exception& e) {
        SetStatus(e.what());
      }
      UpdateActions();
    });
    return a;
  };
  LoggerConnectAct = action("Connect", "Retrieve the channel information from an audio logger", TToolImage::Connect,
                            [this] { Connect(); });
  RefreshChannelAct = action("Refresh Channel", "Update the archive channel information", TToolImage::Refresh,
                             [this] { RefreshChannel(); });
  LaunchPlayerAct = action("New Player", "Open a new player window", TToolImage::NewPlayer, [this] { LaunchPlayer(); });
  // A smaller scale shows less time: from 3, "1 Minute", this goes to 2, "30 Seconds".
  // SetTimeScale ignores a step beyond either end.
  ZoomIntoTimeLineAct = action("Zoom In", "Reduce the time scale on the time line", TToolImage::ZoomIn,
                               [this] { SetTimeScale(TimeLineDraw1->TimeScale() - 1); });
  ZoomOutTimeLineAct = action("Zoom Out", "Increase the time scale on the time line", TToolImage::ZoomOut,
                              [this] { SetTimeScale(TimeLineDraw1->TimeScale() + 1); });
  TrackPlayerAct = action("Track Player", "Cursor is always visbile when playing archive audio", TToolImage::Track,
                          [this] {
                            // The cursor holds the real state. Qt flips the action's check mark by
                            // itself, and UpdateActions then sets it from the cursor again.
                            TimeLineDraw1->Cursor().SetAlwaysVisible(!TimeLineDraw1->Cursor().AlwaysVisible());
                            if (TimeLineDraw1->Cursor().AlwaysVisible()) PlaceCursorAgain();
                          });
  TrackPlayerAct->setCheckable(true);
  ShowMarkersAct = action("Show Skim Markers", "", TToolImage::Markers,
                          [this] { MarkerPanel->setVisible(!MarkerPanel->isVisible()); });
  ShowMarkersAct->setCheckable(true);
  ExtractMarkersAct = action("Extract Skim Markers", "Extract the selected skim markers to mp3 files",
                             TToolImage::Extract, [this] { ExtractMarkersActExecute(); });
  AboutAct = new QAction("About", this);
  connect(AboutAct, &QAction::triggered, this, [this] {
    fAboutBox->Prepare();
    fAboutBox->exec();
  });
  CreditsAct = new QAction("Credits", this);
  connect(CreditsAct, &QAction::triggered, this, [this] { fCreditsDlg->exec(); });
  ExitAct = new QAction("E&xit", this);
  connect(ExitAct, &QAction::triggered, this, &QWidget::close);

  // Menus and the tool bar.
  QMenu* logger = menuBar()->addMenu("Logger");
  logger->addActions({LoggerConnectAct, RefreshChannelAct, LaunchPlayerAct});
  logger->addSeparator();
  logger->addActions({AboutAct, CreditsAct});
  logger->addSeparator();
  logger->addAction(ExitAct);
  QMenu* skim = menuBar()->addMenu("Skim");
  skim->addActions({ShowMarkersAct, ExtractMarkersAct});
  QMenu* zoom = menuBar()->addMenu("Time Zoom");
  auto* zoomGroup = new QActionGroup(this);
  // The scale is both the index of the caption and the index in TimeZoomItems, which SetTimeScale
  // relies on when it checks an item.
  for (int tag = 0; tag <= kTimeLineMaxScale; ++tag) {
    QAction* a = zoom->addAction(kZoomCaptions[tag]);
    a->setCheckable(true);
    a->setData(tag);
    zoomGroup->addAction(a);
    connect(a, &QAction::triggered, this, [this, tag] { SetTimeScale(tag); });
    TimeZoomItems.push_back(a);
  }
  QMenu* window = menuBar()->addMenu("Window");
  connect(window->addAction("Tile Horizontal"), &QAction::triggered, this, [this] { ArrangeWindows(0); });
  connect(window->addAction("Tile Vertical"), &QAction::triggered, this, [this] { ArrangeWindows(1); });
  connect(window->addAction("Casscade"), &QAction::triggered, this, [this] { ArrangeWindows(2); });
  connect(window->addAction("Arrange Icons"), &QAction::triggered, this, [this] { ArrangeWindows(3); });
  QToolBar* tools = addToolBar("Tools");
  tools->setObjectName("ToolBar");
  tools->setIconSize(QSize(20, 20));
  tools->addActions({LoggerConnectAct, RefreshChannelAct, LaunchPlayerAct, ZoomIntoTimeLineAct, ZoomOutTimeLineAct,
                     TrackPlayerAct});
  TreeView1->addActions({LaunchPlayerAct, RefreshChannelAct, ShowMarkersAct});
  ChannelMarkersList->addActions({ShowMarkersAct, ExtractMarkersAct});
  PlayerPopup = new QMenu(this);
  // Filled just before it opens, because the active player and its actions may have changed since
  // the last time.
  connect(PlayerPopup, &QMenu::aboutToShow, this, [this] { RebuildPlayerPopup(); });

  // The time line as the window sets it up.
  TTimeLineDraw& tl = *TimeLineDraw1;
  tl.SetAllowDrag(false);
  tl.SetAutoScroll(true);
  tl.SetMouseSelect(false);
  tl.SetShowTimeBar(true);
  // 900,000 tenths of a second are 25 hours, one more than kDayPositions covers, which leaves room
  // for a local day on which the clocks go back an hour.
  tl.SetMaxLength(900000);
  tl.SetUseUtcTime(true);
  tl.SetPlotColor(QColor(0, 128, 128));
  tl.SetSelectColor(QColor(0, 255, 0));
  tl.SetBackGround(QColor(231, 235, 210));
  tl.SetMarkerColor(Qt::black);
  tl.SetTimeScale(wphs180);
  tl.Cursor().SetPosition(0);
  tl.Cursor().SetColor(Qt::white);
  tl.Cursor().SetActive(true);
  tl.Cursor().SetAlwaysVisible(true);
  tl.PopupMenu = PlayerPopup;
  tl.OnRequestData = [this](TTimeLineDraw&, int position, int count, int perPixel, uint8_t* plot) {
    RequestPlotData(position, count, perPixel, plot);
  };
  tl.OnMouseDown = [this](TTimeLineDraw&, Qt::MouseButton button, QPoint) { TimeLineMouseDown(button); };
  // Ends the pause that TimeLineMouseDown begins, so that the time line follows the player again.
  tl.OnMouseUp = [this](TTimeLineDraw&, Qt::MouseButton, QPoint) { fTracking = true; };
  tl.OnResize = [this](TTimeLineDraw&) { UpdateScrollBar(); };
  // setChecked does not emit triggered, so this marks the menu item without a call to
  // SetTimeScale.
  TimeZoomItems[static_cast<size_t>(tl.TimeScale())]->setChecked(true);
  connect(ScrollBar1, &QScrollBar::valueChanged, this, [this](int v) { TimeLineDraw1->SetDisplayPosition(v); });

  // The tree's events.
  connect(TreeView1, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { ExpandNode(item); });
  connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this] { TreeSelectionChanged(); });
  connect(ChannelMarkersList, &QListView::doubleClicked, this,
          [this](const QModelIndex& index) { MarkerDoubleClick(index.row()); });

  // The window area's children.
  connect(MdiArea, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* sub) {
    // Qt reports null when no child window is active any longer.
    if (!sub) return;
    if (auto* player = qobject_cast<TChannelPlayerForm*>(sub->widget())) player->FormActivate();
  });

  // The other forms, in the program's order.
  fFirstClientMod = std::make_unique<TAudioLoggerClientMod>(QtPoster(this));
  fExtractOptionsDlg = new TExtractOptionsDlg(this);
  fExtractOptionsDlg->ExecDialog = [this](QDialog& d) { return ExecDialog(d); };
  fPlayerModule = std::make_unique<TPlayerMod>();
  fSelPathDlg = new TSelPathDlg(this);
  fExtractOptionsDlg->SetPathDialog(fSelPathDlg);
  fLogonDlg = new TLogonDlg(this);
  fAboutBox = new TAboutBox(this);
  fClientMod = std::make_unique<TAudioLoggerClientMod>(QtPoster(this));
  fClientMod->OnLogonRequest = [this](TAudioLoggerClientMod&, std::string& a, std::string& u, std::string& p,
                                      bool& cancel) { LogonRequest(a, u, p, cancel); };
  fCreditsDlg = new TQUVCreditsDlg(this);
  fImageModule = std::make_unique<TClientImageDM>();
  fGfsSelDlg = new TGFSSelDlg2(this);  // created with the others; nothing opens it

  fChannelSessionData.SetReadOnly(true);
  fChannelMarkerData.SetReadOnly(true);
  // Read once here, so the kind of logon stays the same for the life of the window.
  fAutoLogon = AutoLogonConfigured();
  fLogonAttempts = 0;

  fUpdateTimer = new QTimer(this);
  fUpdateTimer->setInterval(200);
  // Polling every 200 ms catches changes that no signal here announces, such as the client module
  // becoming idle, a mark being selected or an abandoned thread coming to its end.
  connect(fUpdateTimer, &QTimer::timeout, this, [this] {
    UpdateActions();
    ReapThreads();
  });
  fUpdateTimer->start();
  UpdateActions();
  resize(1100, 680);
}

// Left to Qt, the child widgets would be deleted in the base class destructor, after members such
// as fClientMod are gone. Players and extract forms hold a reference to that module, so they are
// deleted by hand first. subWindowList() returns a list of its own, which the deletions do not
// disturb.
TAudioLoggerMain::~TAudioLoggerMain() {
  fUpdateTimer->stop();
  // The children that use the client module go first, then the module
  // (which aborts and joins its request), then the threads kept here.
  for (QMdiSubWindow* sub : MdiArea->subWindowList()) delete sub;
  fPlayers.clear();
  fExtractForms.clear();
  fClientMod.reset();
  fFirstClientMod.reset();
  fAbandoned.clear();
}

std::string TAudioLoggerMain::StatusText() const { return fStatus->text().toStdString(); }
void TAudioLoggerMain::SetStatus(const std::string& Text) { fStatus->setText(Q(Text)); }

// Derives each state anew from the widgets and the module, so it can be called at any time and as
// often as needed. isVisibleTo(this) asks whether the panel would show with the window, and so
// gives the right answer while the window itself is hidden.
void TAudioLoggerMain::UpdateActions() {
  const bool busy = fClientMod && fClientMod->IsBusy();
  LoggerConnectAct->setEnabled(!busy);
  RefreshChannelAct->setEnabled(!busy && TreeView1->currentItem() != nullptr);
  LaunchPlayerAct->setEnabled(TreeView1->topLevelItemCount() > 0);
  ZoomIntoTimeLineAct->setEnabled(TimeLineDraw1->TimeScale() > 0);
  ZoomOutTimeLineAct->setEnabled(TimeLineDraw1->TimeScale() < kTimeLineMaxScale);
  TrackPlayerAct->setChecked(TimeLineDraw1->Cursor().AlwaysVisible());
  ShowMarkersAct->setChecked(MarkerPanel->isVisibleTo(this));
  ExtractMarkersAct->setEnabled(ChannelMarkersList->selectionModel()->hasSelection() && MarkerPanel->isVisibleTo(this) &&
                                fMarkerChannel >= 0);
}

bool TAudioLoggerMain::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) {
    // The mark rows are two lines high (the delegate's size).
    ChannelMarkersList->doItemsLayout();
    UpdateScrollBar();
    FirstActivation();
  }
  return QMainWindow::event(e);
}

void TAudioLoggerMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Without a window manager nothing activates the window until it is
  // clicked; its first showing stands in for the first activation, so the
  // logon dialog comes at start-up either way.
  if (fFirstActivation) QTimer::singleShot(0, this, [this] { FirstActivation(); });
}

// Reached from event() and from showEvent(), whichever comes first; clearing the flag makes the
// second one do nothing. Connect is put off to the event loop because it opens a modal dialog,
// which should not run inside the handling of an activation.
void TAudioLoggerMain::FirstActivation() {
  if (!fFirstActivation) return;
  fFirstActivation = false;
  QTimer::singleShot(0, this, [this] { Connect(); });
}

// A left press on a tree item stops the following, so that the player's position reports cannot
// move the selection away under the user's hand. A release starts it again, and so does the loss
// of focus, in case the release never arrives here. The events are only watched and go on to their
// widgets.
bool TAudioLoggerMain::eventFilter(QObject* watched, QEvent* e) {
  if (watched == TreeView1->viewport()) {
    if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton &&
        TreeView1->itemAt(static_cast<QMouseEvent*>(e)->position().toPoint()))
      fTracking = false;
    else if (e->type() == QEvent::MouseButtonRelease)
      fTracking = true;
  } else if (watched == TreeView1 && e->type() == QEvent::FocusOut) {
    fTracking = true;
  }
  return QMainWindow::eventFilter(watched, e);
}

void TAudioLoggerMain::closeEvent(QCloseEvent* e) {
  QMainWindow::closeEvent(e);
  // The base class may have let the event be refused, so the signal waits until the close is
  // certain.
  if (e->isAccepted()) emit Closed();
}

// ---- Connection and logon ----

void TAudioLoggerMain::LogonRequest(std::string& Address, std::string& UserName, std::string& Password,
                                    bool& Cancel) {
  // Set first, so that each early return below means a cancelled logon.
  Cancel = true;
  if (fAutoLogon) {
    // Connect sets the count to 0 and then calls this method itself, so that first call passes
    // without a question. A further call, which comes through OnLogonRequest, makes the count 2
    // and asks before it tries again.
    ++fLogonAttempts;
    if (fLogonAttempts > 1 && MessageDlg("Unable to logon to server, try again?", TMsgDlgType::mtConfirmation,
                                         mbCancel | mbRetry, this, mbRetry) != mrRetry)
      return;
    std::string address, password;
    if (!LoadAutoLogonSettings(address, password)) {
      MessageDlg("Unable to load auto logon settings!", TMsgDlgType::mtError, mbOK, this);
      return;
    }
    Address = address;
    Password = password;
    UserName = "guest";
    Cancel = false;
    return;
  }
  fLogonDlg->setWindowTitle("Logon To QUV-Sentrova Server");
  if (ExecDialog(*fLogonDlg) != QDialog::Accepted) return;
  Cancel = false;
  std::string description, source;
  // The dialog keeps its fields after it closes; OptionsDone and RecordSite read them again once
  // the server has answered.
  fLogonDlg->GetLogonInfo(Address, description, UserName, Password, source);
  Address = WithDefaultLoggerPort(Address);
}

// Players and extract forms share the same client module, so both handlers are set anew before
// each request and must be in place before Start runs. Done is copied into the handler and so
// outlives this call. Callers check IsBusy() themselves, since setting the handlers during a
// running request would send its reply to the wrong place.
void TAudioLoggerMain::Request(const std::function<void(bool, const std::string&)>& Done,
                               const std::function<void()>& Start) {
  fClientMod->OnLogonRequest = [this](TAudioLoggerClientMod&, std::string& a, std::string& u, std::string& p,
                                      bool& cancel) { LogonRequest(a, u, p, cancel); };
  fClientMod->OnCommandDone = [Done](TAudioLoggerClientMod&, bool ok, std::unique_ptr<TClientHttpStream>,
                                     const std::string& text) { Done(ok, text); };
  Start();
}

void TAudioLoggerMain::Connect() {
  fLogonAttempts = 0;
  std::string address, user, password;
  bool cancel = false;
  LogonRequest(address, user, password, cancel);
  if (cancel) return;
  address = WithDefaultLoggerPort(address);
  // Checked after the logon, because a modal dialog runs an event loop of its own in which a
  // request could begin. The module's address and names are left alone while it is busy.
  if (fClientMod->IsBusy()) {
    ShowMessage("Command already in progress!", this);
    return;
  }
  fClientMod->ServerAddress = address;
  fClientMod->UserName = user;
  fClientMod->Password = password;
  SetStatus("Downloading server configuration...");
  Request([this](bool ok, const std::string& text) { OptionsDone(ok, text); }, [this] { fClientMod->RequestOptions(); });
  UpdateActions();
}

// Called after a successful reply, so a site that did not answer is not saved. The password is
// read with the other fields but not passed on to SaveSite. With automatic logon the dialog was
// never filled in, so there is nothing to record.
void TAudioLoggerMain::RecordSite() {
  if (fAutoLogon) return;
  std::string address, description, user, password, source;
  fLogonDlg->GetLogonInfo(address, description, user, password, source);
  fLogonDlg->SaveSite(address, description, user, source);
}

// ---- The channel tree ----

std::string TAudioLoggerMain::ChannelText(int Channel) const {
  if (QTreeWidgetItem* n = ChannelNode(Channel)) return n->text(0).toStdString();
  // Channels count from 0 inside and from 1 for the user: channel 0 without a node is "Channel
  // (1)".
  return "Channel (" + std::to_string(Channel + 1) + ")";
}

void TAudioLoggerMain::ClearTree() {
  // Clearing can change the current item; the flag keeps that from reaching the active player as a
  // selection.
  fSyncing = true;
  TreeView1->clear();
  fSyncing = false;
}

// A name of blanks alone gets the numbered text. An archived channel shows an expand arrow
// although it has no children yet; opening it is what makes ExpandNode ask for its sessions.
// Without an archive there is no arrow, and ExpandNode asks for nothing.
QTreeWidgetItem* TAudioLoggerMain::AddChannelNode(int Channel, const std::string& Name, bool Archived) {
  std::string text(Trim(Name));
  if (text.empty()) text = "Channel (" + std::to_string(Channel + 1) + ")";
  auto* node = new QTreeWidgetItem(TreeView1, QStringList(Q(text)));
  node->setData(0, kLevelRole, tlChannel);
  node->setData(0, kValueRole, Channel);
  node->setIcon(0, QIcon(TreeLevelImage(0)));
  node->setChildIndicatorPolicy(Archived ? QTreeWidgetItem::ShowIndicator : QTreeWidgetItem::DontShowIndicator);
  return node;
}

// Searched by value, because OptionsDone leaves out unused channels and a node's row may therefore
// differ from its channel number.
QTreeWidgetItem* TAudioLoggerMain::ChannelNode(int Channel) const {
  for (int i = 0; i < TreeView1->topLevelItemCount(); ++i)
    if (ValueOf(TreeView1->topLevelItem(i)) == Channel) return TreeView1->topLevelItem(i);
  return nullptr;
}

// Finds or creates the path year, month, week and day, so calling it twice for a date adds
// nothing. New nodes go to the end of their parent, which means that the days must be added in
// rising order to appear sorted.
QTreeWidgetItem* TAudioLoggerMain::DayNode(QTreeWidgetItem* ChannelNode, DayTime LocalDate) {
  const DateTimeParts d = PartsOf(LocalDate);
  auto child = [](QTreeWidgetItem* parent, int level, int value, const std::string& text) {
    for (int i = 0; i < parent->childCount(); ++i) {
      QTreeWidgetItem* c = parent->child(i);
      // Weeks have no number of their own and are compared by their range text; the other levels
      // are compared by value.
      if (level == tlWeek ? c->text(0).toStdString() == text : ValueOf(c) == value) return c;
    }
    auto* c = new QTreeWidgetItem(parent, QStringList(Q(text)));
    c->setData(0, kLevelRole, level);
    c->setData(0, kValueRole, value);
    c->setIcon(0, QIcon(TreeLevelImage(level - 1)));
    return c;
  };
  const DayTime date = std::floor(LocalDate);
  QTreeWidgetItem* year = child(ChannelNode, tlYear, d.year, std::to_string(d.year));
  QTreeWidgetItem* month = child(year, tlMonth, d.month, FormatDateTime("mmmm", date));
  QTreeWidgetItem* week = child(month, tlWeek, -1, WeekRangeText(date));
  return child(week, tlDay, d.day, DayText(date));
}

// Removes the days that have dropped out of the archive. For 10 March 2024 the year 2023 goes,
// then February 2024, then 1 to 9 March with the weeks left empty, while 2025 stays. The loops run
// backwards because a deletion shifts the indexes behind it. March itself stays even if emptied,
// as SessionsDone adds the first session's day next.
void TAudioLoggerMain::PruneBefore(QTreeWidgetItem* ChannelNode, DayTime LocalDate) {
  const DateTimeParts d = PartsOf(LocalDate);
  for (int y = ChannelNode->childCount() - 1; y >= 0; --y) {
    QTreeWidgetItem* year = ChannelNode->child(y);
    if (ValueOf(year) < d.year) {
      delete year;
      continue;
    }
    if (ValueOf(year) != d.year) continue;
    for (int m = year->childCount() - 1; m >= 0; --m) {
      QTreeWidgetItem* month = year->child(m);
      if (ValueOf(month) < d.month) {
        delete month;
        continue;
      }
      if (ValueOf(month) != d.month) continue;
      for (int w = month->childCount() - 1; w >= 0; --w) {
        QTreeWidgetItem* week = month->child(w);
        for (int i = week->childCount() - 1; i >= 0; --i)
          if (ValueOf(week->child(i)) < d.day) delete week->child(i);
        if (week->childCount() == 0) delete week;
      }
    }
  }
}

// Gives the captions from the channel down along the first child of each level; the result is
// empty for a channel without a node.
std::vector<std::string> TAudioLoggerMain::FirstPath(int Channel) const {
  std::vector<std::string> out;
  for (QTreeWidgetItem* n = ChannelNode(Channel); n; n = n->childCount() ? n->child(0) : nullptr)
    out.push_back(n->text(0).toStdString());
  return out;
}

// Any node stands for a day: a month means the first day of its first week, and a day means
// itself. Channel and ChannelText are set as soon as there is a current item, even when no day is
// found and the result is false. Several callers use the channel in that case, so this must stay.
bool TAudioLoggerMain::SelectedDate(int& Channel, DayTime& LocalDate, std::string* ChannelText) const {
  Channel = -1;
  LocalDate = 0;
  QTreeWidgetItem* n = TreeView1->currentItem();
  if (!n) return false;
  QTreeWidgetItem* channel = n;
  while (channel->parent()) channel = channel->parent();
  Channel = ValueOf(channel);
  if (ChannelText) *ChannelText = channel->text(0).toStdString();
  // Down along the first children to a day.
  while (n && LevelOf(n) < tlDay) n = n->childCount() ? n->child(0) : nullptr;
  if (!n) return false;
  // The day's parent is the week, which holds no part of the date, so the month is two levels up
  // and the year three.
  QTreeWidgetItem* month = n->parent() ? n->parent()->parent() : nullptr;
  QTreeWidgetItem* year = month ? month->parent() : nullptr;
  if (!month || !year) return false;
  LocalDate = DateOf(ValueOf(year), ValueOf(month), ValueOf(n));
  return LocalDate > 0;
}

// Goes down as far as nodes exist and selects the deepest one found, so a day that is missing ends
// at its month, year or channel. A change of the current item runs TreeSelectionChanged, which
// also moves the active player unless the caller has set fSyncing.
void TAudioLoggerMain::SelectDate(int Channel, DayTime LocalDate) {
  QTreeWidgetItem* n = ChannelNode(Channel);
  if (!n) return;
  const DateTimeParts d = PartsOf(LocalDate);
  QTreeWidgetItem* deepest = n;
  if (QTreeWidgetItem* year = ChildWithValue(n, d.year)) {
    deepest = year;
    if (QTreeWidgetItem* month = ChildWithValue(year, d.month)) {
      deepest = month;
      for (int w = 0; w < month->childCount(); ++w) {
        if (QTreeWidgetItem* day = ChildWithValue(month->child(w), d.day)) {
          deepest = day;
          break;
        }
      }
    }
  }
  if (TreeView1->currentItem() != deepest) TreeView1->setCurrentItem(deepest);
}

void TAudioLoggerMain::ExpandNode(QTreeWidgetItem* Node) {
  // Once a channel has days it opens as usual; only the first opening, without children, turns
  // into a request.
  if (!Node || LevelOf(Node) != tlChannel || Node->childCount() > 0) return;
  // A channel without days does not open: its sessions are asked for.
  TreeView1->blockSignals(true);
  Node->setExpanded(false);
  TreeView1->blockSignals(false);
  if (Node->childIndicatorPolicy() != QTreeWidgetItem::ShowIndicator || fClientMod->IsBusy()) return;
  const int channel = ValueOf(Node);
  SetStatus("Requesting archive date ranges...");
  Request([this](bool ok, const std::string& text) { SessionsDone(ok, text); },
          [this, channel] { fClientMod->RequestSessions(channel); });
}

// Works from a node of any level by climbing to its channel. The reply names its channel through
// SessionChannel(), so no node pointer has to survive the wait.
void TAudioLoggerMain::RefreshChannel() {
  QTreeWidgetItem* n = TreeView1->currentItem();
  if (!n || fClientMod->IsBusy()) return;
  while (n->parent()) n = n->parent();
  const int channel = ValueOf(n);
  SetStatus("Requesting archive date ranges...");
  Request([this](bool ok, const std::string& text) { SessionsDone(ok, text); },
          [this, channel] { fClientMod->RequestSessions(channel); });
}

// ---- Replies ----

void TAudioLoggerMain::OptionsDone(bool Success, const std::string& Text) {
  // Tree and players are emptied whether the request worked or not, since the old channel numbers
  // mean nothing for another server.
  ClearTree();
  for (TChannelPlayerForm* p : fPlayers) p->SelectChannel("Player", -1, 0);
  if (!Success) {
    setWindowTitle(Q(std::string(kReelhouseTitle) + " [not connected]"));
    SetStatus("Unable to read server options! " + Text);
    ShowMessage("Unable to read server options! " + Text, this);
    return;
  }
  std::string address = fClientMod->ServerAddress;
  if (!fAutoLogon) {
    std::string description, user, password, source;
    fLogonDlg->GetLogonInfo(address, description, user, password, source);
    RecordSite();
  }
  SetStatus("Server options downloaded from " + address);
  setWindowTitle(Q(std::string(kReelhouseTitle) + " [connected to " + address + "]"));
  TAudioLoggerOptions& options = fClientMod->Options();
  fMarkers.Setup(options);
  // With -1 the next selection is sure to differ from the channel shown, so TreeSelectionChanged
  // loads its marks again.
  fMarkerChannel = -1;
  fChannelMarkerData.Close();
  fMarkerModel->Reset();
  int added = 0;
  for (int g = 0; g < options.Count(); ++g) {
    const TAudioLoggerChannelOptions* o = options.ChannelGroup(g);
    if (!o) continue;
    // Each group owns two channel numbers, used or not: group 3 has 6 and 7. A stereo group uses
    // the even one alone, and a skipped group still keeps its pair, so the later numbers do not
    // move.
    const int c = 2 * g;
    if (o->Mode == acm_Stereo) {
      AddChannelNode(c, o->DisplayName1, o->ArchiveEnabled1);
      ++added;
    } else if (o->Mode == acm_DualMono) {
      // Each half of a dual mono group is judged by itself, but DelayPlayerId belongs to the
      // group: when it is 0 or more, both halves get a node even without an archive.
      if (o->DelayPlayerId >= 0 || o->ArchiveEnabled1) {
        AddChannelNode(c, o->DisplayName1, o->ArchiveEnabled1);
        ++added;
      }
      if (o->DelayPlayerId >= 0 || o->ArchiveEnabled2) {
        AddChannelNode(c + 1, o->DisplayName2, o->ArchiveEnabled2);
        ++added;
      }
    }
  }
  // Opens one player when there is something to play, and leaves the players from an earlier
  // connection as they are.
  if (added > 0 && fPlayers.empty()) LaunchPlayer();
  UpdateActions();
}

void TAudioLoggerMain::SessionsDone(bool Success, const std::string& Text) {
  const int C = fClientMod->SessionChannel();
  if (!Success) {
    SetStatus("Unable to read channel sessions! " + Text);
    ShowMessage("Unable to read channel sessions! " + Text, this);
    return;
  }
  SetStatus("Archive date ranges received.");
  RecordSite();
  TSessionList* list = fSessions.Items(C);
  QTreeWidgetItem* node = ChannelNode(C);
  int selChannel = -1;
  DayTime selDate = 0;
  // Taken before the tree changes, because deleting nodes can move the current item.
  const bool remembered = SelectedDate(selChannel, selDate);
  fSyncing = true;
  TreeView1->setUpdatesEnabled(false);
  bool failed = false;
  try {
    // Thrown so that a missing channel takes the same way out as unreadable data. Beyond the
    // failure branch below, list and node are therefore not null.
    if (!list || !node) throw std::runtime_error("no such channel");
    list->Clear();
    fChannelSessionData.LoadFromList(fClientMod->SessionLines());
    if (fChannelSessionData.RecordCount() == 0) {
      qDeleteAll(node->takeChildren());
    } else {
      fChannelSessionData.First();
      // Takes the first record for the oldest session: what lies before its local day is dropped,
      // and the nodes that stay keep their expanded state.
      PruneBefore(node, UtcToLocalDateTime(fChannelSessionData.FieldByName("StartTime").AsFloat()));
      for (; !fChannelSessionData.Eof(); fChannelSessionData.Next()) {
        const DayTime start = fChannelSessionData.FieldByName("StartTime").AsFloat();
        const DayTime end = fChannelSessionData.FieldByName("EndTime").AsFloat();
        list->AddSession(start, end, fChannelSessionData.FieldByName("ByteSize").AsFloat());
        // A session gets a node for each local day it touches: from 23:30 on the 4th to 00:30 on
        // the 6th it appears under the 4th, 5th and 6th. Two sessions of one day share the node.
        const DayTime first = std::floor(UtcToLocalDateTime(start)), last = std::floor(UtcToLocalDateTime(end));
        for (DayTime day = first; day <= last && day > 0; day += 1) DayNode(node, day);
      }
    }
  } catch (const std::exception&) {
    failed = true;
  }
  // Sessions and days are both emptied, so that no half-read state remains. The flag and the
  // updates are restored before the message, because it is modal and the tree would stay frozen
  // behind it.
  if (failed) {
    if (list) list->Clear();
    if (node) qDeleteAll(node->takeChildren());
    fSyncing = false;
    TreeView1->setUpdatesEnabled(true);
    SetStatus("Unable to read channel sessions! " + Text);
    ShowMessage("Unable to read channel sessions, the information provied was not valid!", this);
    return;
  }
  // From here the arrow depends on the children. A channel that came back empty keeps its arrow,
  // so opening it asks the server again.
  if (node->childCount() > 0) node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  fSyncing = false;
  // fSyncing is already off here, so a changed selection is passed to the active player.
  if (remembered && selChannel == C) {
    SelectDate(C, selDate);
  } else {
    // With signals on, a channel without days would reach ExpandNode, which closes it and could
    // ask for the sessions once more.
    TreeView1->blockSignals(true);
    node->setExpanded(true);
    TreeView1->blockSignals(false);
  }
  TreeView1->setUpdatesEnabled(true);
  TimeLineDraw1->Refresh();
  RequestMarkers(C);
}

// Called from within the reply to the session request, so it depends on the module no longer being
// busy when it calls OnCommandDone.
void TAudioLoggerMain::RequestMarkers(int Channel) {
  if (fClientMod->IsBusy()) {
    ShowMessage("Command already in progress!", this);
    return;
  }
  SetStatus("Requesting skim markers...");
  Request([this](bool ok, const std::string& text) { MarkersDone(ok, text); },
          [this, Channel] { fClientMod->RequestMarkers(Channel); });
}

void TAudioLoggerMain::MarkersDone(bool Success, const std::string& Text) {
  const int M = fClientMod->MarkerChannel();
  if (!Success) {
    SetStatus("Unable to read channel skim markers! " + Text);
    ShowMessage("Unable to read channel  skim markers! " + Text, this);
    return;
  }
  SetStatus("Archive skim markers received.");
  RecordSite();
  // Only the marks that begin inside one of the channel's sessions.
  std::vector<std::string> kept{TChannelMarkers::kHeader};
  TSessionList* sessions = fSessions.Items(M);
  const std::vector<std::string>& lines = fClientMod->MarkerLines();
  if (sessions && sessions->Count() > 0) {
    // Starts at 1 because the first line is the header, which kept already has. Start and end must
    // both be readable numbers, but only the start has to lie in a session. Without sessions the
    // header alone is stored, which empties the list.
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> cells = ReadCsvCells(lines[i]);
      if (cells.size() < 2) continue;
      const std::optional<double> start = CsvCellToFloat(cells[0]);
      if (start && CsvCellToFloat(cells[1]) && sessions->Contains(*start)) kept.push_back(lines[i]);
    }
  }
  fMarkers.SetChannelLines(M, kept);
  int channel = -1;
  DayTime date = 0;
  // The result is ignored on purpose: the channel is set even when the selection has no day, and
  // that is enough to decide whether the list shows these marks.
  SelectedDate(channel, date);
  if (channel == M) ShowChannelMarkers(M);
}

// ---- Selection, time line and marks ----

DayTime TAudioLoggerMain::CursorTime() const {
  // Gives UTC, because the time bar starts at the UTC moment of local midnight. Position 432,000
  // is 432,000 / 864,000 = 0.5 day, so 12 hours after that start. On a day when the clocks change
  // this is time passed, not the hour on the clock. The result is 0 when no day is selected.
  int channel = -1;
  DayTime date = 0;
  if (!SelectedDate(channel, date)) return 0;
  return TimeLineDraw1->TimeBarLabelStartDateTime() + std::max(TimeLineDraw1->Cursor().Position(), 0) / 864000.0;
}

void TAudioLoggerMain::TreeSelectionChanged() {
  QTreeWidgetItem* n = TreeView1->currentItem();
  if (!n) return;
  int channel = -1;
  DayTime date = 0;
  std::string text;
  DayTime cursorTime = 0;
  if (SelectedDate(channel, date, &text)) {
    // Must come before CursorTime(), which counts from this start. The cursor keeps its position,
    // so choosing another day stays at the same distance from midnight.
    TimeLineDraw1->SetTimeBarLabelStartDateTime(LocalToUtcCached(date));
    cursorTime = CursorTime();
  } else {
    TimeLineDraw1->Refresh();
  }
  if (channel != fMarkerChannel) ShowChannelMarkers(channel);
  // Set while the code itself moves the selection, for example to follow a player; sending the
  // change back would make that player jump to its own position.
  if (!fSyncing) {
    if (TChannelPlayerForm* player = ActivePlayer()) {
      if (cursorTime > 0)
        player->SelectChannel(text, channel, cursorTime);
      else if (channel >= 0)
        player->SelectChannel(text, channel, 0);
    }
  }
  UpdateActions();
}

// Sorts by the start column, newest first. Lines that cannot be loaded leave an empty list instead
// of the marks of the channel before. fMarkerChannel is set in either case, since it tells which
// channel the visible rows and an extraction belong to.
void TAudioLoggerMain::ShowChannelMarkers(int Channel) {
  std::vector<std::string> lines;
  fMarkers.GetChannelLines(Channel, &lines);
  try {
    fChannelMarkerData.LoadFromList(lines);
    fChannelMarkerData.SetSortField(0);
    fChannelMarkerData.SetDecending(true);
    fChannelMarkerData.First();
  } catch (const std::exception&) {
    if (fChannelMarkerData.Active()) fChannelMarkerData.Empty();
  }
  fMarkerChannel = Channel;
  fMarkerModel->Reset();
  ChannelMarkersList->viewport()->update();
}

// Each row is added to the selection, so the old one has to be cleared first; the extract action
// is then updated without waiting for the timer.
void TAudioLoggerMain::SelectMarkers(const std::vector<int>& Rows) {
  ChannelMarkersList->clearSelection();
  for (int r : Rows)
    ChannelMarkersList->selectionModel()->select(fMarkerModel->index(r), QItemSelectionModel::Select);
  UpdateActions();
}

// Fills one value per pixel for the time line: 0 where nothing is recorded, or everywhere when no
// day is selected.
void TAudioLoggerMain::RequestPlotData(int CurrentPosition, int SamplesRequired, int SamplesPerPixel,
                                       uint8_t* PlotData) {
  int channel = -1;
  DayTime date = 0;
  TSessionList* list = nullptr;
  if (SelectedDate(channel, date)) list = fSessions.Items(channel);
  const DayTime start = TimeLineDraw1->TimeBarLabelStartDateTime();
  for (int i = 0; i < SamplesRequired; ++i) {
    uint8_t v = 0;
    if (list) {
      // With position 36,000 and 600 positions per pixel, pixel 10 stands for 42,000 tenths, or 1
      // hour 10 minutes after the start. The cast makes the product a double, so large counts
      // cannot overflow an int.
      const DayTime t = start + (CurrentPosition + static_cast<double>(i) * SamplesPerPixel) / 864000.0;
      // SearchIndex() is read right after the Contains() that found the session. The two heights
      // alternate by its index, so that neighbouring sessions can be told apart.
      if (list->Contains(t)) v = list->SearchIndex() % 2 ? 210 : 200;
    }
    PlotData[i] = v;
  }
}

// The largest value is the length minus what the widget shows: 800 pixels at 600 positions cover
// 480,000, so with a length of 900,000 the bar ends at 420,000. If everything fits, the range is
// 0. A smaller range can change the bar's value, hence the blocked signals; PlaceCursorAgain then
// sets the right value.
void TAudioLoggerMain::UpdateScrollBar() {
  TTimeLineDraw& tl = *TimeLineDraw1;
  const int p = tl.PositionsPerPixel();
  const int span = tl.ClientWidth() * p;
  ScrollBar1->blockSignals(true);
  ScrollBar1->setRange(0, tl.MaxLength() < span ? 0 : tl.MaxLength() - span);
  ScrollBar1->setPageStep(100 * p);
  ScrollBar1->setSingleStep(10 * p);
  ScrollBar1->blockSignals(false);
  PlaceCursorAgain();
}

// Moves the cursor to the left edge and back, so that it passes through a change of position
// although it ends where it was. The scroll bar then takes over the resulting display position,
// with signals blocked so that it does not set that position a second time.
void TAudioLoggerMain::PlaceCursorAgain() {
  TTimeLineDraw& tl = *TimeLineDraw1;
  const int p = tl.Cursor().Position();
  tl.Cursor().SetPosition(tl.DisplayPosition());
  tl.Cursor().SetPosition(p);
  ScrollBar1->blockSignals(true);
  ScrollBar1->setValue(tl.DisplayPosition());
  ScrollBar1->blockSignals(false);
}

// The one way to change the scale after construction, so that time line, menu item, scroll range
// and actions stay in step. The action group takes the check mark from the previous item.
void TAudioLoggerMain::SetTimeScale(int Scale) {
  if (Scale < 0 || Scale > kTimeLineMaxScale) return;
  TimeLineDraw1->SetTimeScale(Scale);
  TimeZoomItems[static_cast<size_t>(Scale)]->setChecked(true);
  UpdateScrollBar();
  UpdateActions();
}

// Starts the active player at the cursor's time. fTracking goes off until the button is released,
// so that a position report from the old place cannot pull the cursor back. Without a player or a
// selected day nothing changes, not even the flag.
void TAudioLoggerMain::TimeLineMouseDown(Qt::MouseButton Button) {
  if (Button != Qt::LeftButton || !fTracking) return;
  TChannelPlayerForm* player = ActivePlayer();
  int channel = -1;
  DayTime date = 0;
  std::string text;
  if (!player || !SelectedDate(channel, date, &text)) return;
  fTracking = false;
  player->SelectChannel(text, channel, CursorTime());
}

void TAudioLoggerMain::FollowTime(int Channel, DayTime UtcTime) {
  fSyncing = true;
  // Comes first, because a new day moves the start of the time bar from which the position below
  // is counted. fSyncing keeps the selection from going back to the player.
  SelectDate(Channel, std::floor(UtcToLocalDateTime(UtcTime)));
  // Six hours after the start are 0.25 x 864,000 = 216,000. Rounding is needed because fractions
  // of a day are rarely exact in a double, and the clamp keeps the value within the range of an
  // int before the cast.
  const double position = std::round((UtcTime - TimeLineDraw1->TimeBarLabelStartDateTime()) * 864000.0);
  TimeLineDraw1->Cursor().SetPosition(static_cast<int>(std::clamp(position, 0.0, 2.0e9)));
  ScrollBar1->blockSignals(true);
  ScrollBar1->setValue(TimeLineDraw1->DisplayPosition());
  ScrollBar1->blockSignals(false);
  fSyncing = false;
}

// Several players can run at once, but just the active one moves the tree and the cursor, and not
// while the user holds the mouse on either.
void TAudioLoggerMain::PlayerPositionChanged(TChannelPlayerForm& Player, int Channel, DayTime UtcTime) {
  if (&Player != ActivePlayer() || !fTracking || UtcTime <= 0) return;
  FollowTime(Channel, UtcTime);
}

void TAudioLoggerMain::MarkerDoubleClick(int Row) {
  DayTime start = 0, end = 0;
  if (!fMarkerModel->Mark(Row, start, end)) return;
  int channel = -1;
  DayTime date = 0;
  std::string text;
  SelectedDate(channel, date, &text);
  // Without a current tree item, the channel whose marks are on show is used.
  if (channel < 0) channel = fMarkerChannel;
  if (TChannelPlayerForm* player = ActivePlayer()) {
    player->SelectChannel(text.empty() ? ChannelText(channel) : text, channel, start);
    // An active player reports its position and so moves the time line itself. Otherwise the tree
    // and the cursor are taken to the mark directly.
    if (player->IsPlayerActive()) return;
  }
  FollowTime(channel, start);
}

void TAudioLoggerMain::ExtractMarkersActExecute() {
  // Taken from the mark list and not from the tree, since the selected rows belong to this
  // channel.
  const int channel = fMarkerChannel;
  TSessionList* sessions = fSessions.Items(channel);
  if (!sessions) return;
  // The selected marks, oldest first (the list shows the newest first).
  std::vector<std::pair<DayTime, DayTime>> selected;
  for (const QModelIndex& index : ChannelMarkersList->selectionModel()->selectedIndexes()) {
    DayTime start = 0, end = 0;
    if (fMarkerModel->Mark(index.row(), start, end)) selected.emplace_back(start, end);
  }
  // Pairs compare by start and then by end, so marks that begin together come in order of length.
  std::sort(selected.begin(), selected.end());
  TFileItemList list;
  for (const auto& [start, end] : selected) AddMarkClip(list, *sessions, channel, start, end);
  const std::string name = ChannelText(channel);
  // The marks may lie outside the recorded sessions, in which case there is nothing to extract.
  if (list.Count() == 0) {
    MessageDlg("The specified time range does not exist in the archive for channel " + name + "!",
               TMsgDlgType::mtInformation, mbOK, this);
    return;
  }
  RunExtraction(name, channel, list);
}

// ---- Child windows ----

QMdiSubWindow* TAudioLoggerMain::SubWindowOf(QWidget* Child) const {
  for (QMdiSubWindow* sub : MdiArea->subWindowList())
    if (sub->widget() == Child) return sub;
  return nullptr;
}

// The window area takes ownership of the child through its frame. The frame is made active
// explicitly, so that ActivePlayer() finds a new player at once.
void TAudioLoggerMain::AdoptChild(QWidget* Child) {
  QMdiSubWindow* sub = MdiArea->addSubWindow(Child);
  sub->setWindowIcon(windowIcon());
  sub->show();
  MdiArea->setActiveSubWindow(sub);
}

TChannelPlayerForm* TAudioLoggerMain::ActivePlayer() const {
  // The current child window is asked for, not the active one, because it remains known while a
  // dialog or another program has the focus. An extract form in front gives null.
  QMdiSubWindow* sub = MdiArea->currentSubWindow();
  return sub ? qobject_cast<TChannelPlayerForm*>(sub->widget()) : nullptr;
}

// The handlers are in place before SelectChannel at the end, so the player can ask for the archive
// range from its first channel on.
TChannelPlayerForm* TAudioLoggerMain::LaunchPlayer() {
  auto* player = new TChannelPlayerForm(*fClientMod);
  player->OnPositionChanged = [this](TChannelPlayerForm& p, int channel, DayTime t) {
    PlayerPositionChanged(p, channel, t);
  };
  player->OnGetArchiveRange = [this](TChannelPlayerForm&, int channel, DayTime t, DayTime& from, DayTime& to) {
    // Both stay 0 when the channel has no session at that time.
    from = to = 0;
    double bytes = 0;
    if (TSessionList* list = fSessions.Items(channel)) list->FindSession(t, from, to, bytes);
  };
  player->OnGetExtractList = [this](TChannelPlayerForm&, const std::string&, int channel, DayTime from, DayTime to,
                                    TFileItemList& list) {
    list.Clear();
    if (TSessionList* sessions = fSessions.Items(channel)) RangeClips(list, *sessions, channel, from, to);
  };
  player->OnExtract = [this](const std::string& name, int channel, const TFileItemList& list) {
    RunExtraction(name, channel, list);
  };
  // The signal comes from the player itself, so the player is taken off the list now but its
  // window is deleted later, after the signal has returned.
  connect(player, &TChannelPlayerForm::Closed, this, [this, player] {
    fPlayers.erase(std::remove(fPlayers.begin(), fPlayers.end(), player), fPlayers.end());
    if (QMdiSubWindow* sub = SubWindowOf(player)) sub->deleteLater();
  });
  fPlayers.push_back(player);
  AdoptChild(player);
  int channel = -1;
  DayTime date = 0;
  std::string text;
  const bool dated = SelectedDate(channel, date, &text);
  // A channel selected without a day is passed on too, with time 0, as TreeSelectionChanged does.
  if (channel >= 0) player->SelectChannel(text, channel, dated ? CursorTime() : 0);
  UpdateActions();
  return player;
}

// Both ways to an extraction end here, the marks and a player's own range. A cancelled dialog
// leaves nothing behind, and an empty station name is replaced by the channel's name.
void TAudioLoggerMain::RunExtraction(const std::string& ChannelName, int Channel, const TFileItemList& List) {
  fExtractOptionsDlg->SetSessions(ChannelName, List);
  if (ExecDialog(*fExtractOptionsDlg) != QDialog::Accepted) return;
  std::string station(Trim(fExtractOptionsDlg->StationText()));
  if (station.empty()) station = ChannelName;
  auto* form = new TExtractForm(*fClientMod);
  // A form can close before its thread has ended. The thread then moves here and is kept until
  // ReapThreads finds it finished or the window is destroyed.
  form->OnAbandon = [this](std::unique_ptr<TClassicExtractClientThread> thread) {
    fAbandoned.push_back(std::move(thread));
  };
  // Connected before Prepare, because a failed Prepare closes the form at once and the clean-up
  // has to run then as well.
  connect(form, &TExtractForm::Closed, this, [this, form] {
    fExtractForms.erase(std::remove(fExtractForms.begin(), fExtractForms.end(), form), fExtractForms.end());
    if (QMdiSubWindow* sub = SubWindowOf(form)) sub->deleteLater();
  });
  fExtractForms.push_back(form);
  AdoptChild(form);
  if (!form->Prepare(station, Channel, fExtractOptionsDlg->FolderOptions(), List,
                     fExtractOptionsDlg->DestinationPath(), fExtractOptionsDlg->MaxFileMinutes(),
                     fExtractOptionsDlg->OverlapSeconds())) {
    form->close();
    return;
  }
  form->raise();
  form->Start();
}

// Destroys just the threads that report themselves finished; the others wait for a later tick of
// the timer.
void TAudioLoggerMain::ReapThreads() {
  fAbandoned.erase(std::remove_if(fAbandoned.begin(), fAbandoned.end(),
                                  [](const std::unique_ptr<TClassicExtractClientThread>& t) { return t->Finished(); }),
                   fAbandoned.end());
}

void TAudioLoggerMain::RebuildPlayerPopup() {
  // clear() deletes only actions that the menu owns. Those added below belong to the player's menu
  // and survive it. Without an active player the menu stays empty.
  PlayerPopup->clear();
  TChannelPlayerForm* player = ActivePlayer();
  if (!player) return;
  for (QAction* a : player->PopupMenu()->actions()) PlayerPopup->addAction(a);
}

// How is 0 for rows, 1 for columns, 2 for a cascade and 3 for the minimised windows, as the Window
// menu passes it. Rows and columns leave minimised windows where they are.
void TAudioLoggerMain::ArrangeWindows(int How) {
  const QList<QMdiSubWindow*> subs = MdiArea->subWindowList();
  if (How == 2) {
    MdiArea->cascadeSubWindows();
    return;
  }
  std::vector<QMdiSubWindow*> shown, minimized;
  for (QMdiSubWindow* s : subs) (s->isMinimized() ? minimized : shown).push_back(s);
  const QRect area = MdiArea->viewport()->rect();
  if (How == 3) {  // the minimised windows in a row along the bottom
    int x = 0;
    for (QMdiSubWindow* s : minimized) {
      s->move(x, area.height() - s->height());
      x += s->width();
    }
    return;
  }
  const int n = static_cast<int>(shown.size());
  // Multiplies before dividing, so rounding errors do not add up: three windows in a height of 100
  // start at 0, 33 and 66, each 33 high. With no window shown the loop does not run and nothing is
  // divided by 0.
  for (int i = 0; i < n; ++i) {
    if (How == 0)  // one above the other
      shown[static_cast<size_t>(i)]->setGeometry(0, area.height() * i / n, area.width(), area.height() / n);
    else  // side by side
      shown[static_cast<size_t>(i)]->setGeometry(area.width() * i / n, 0, area.width() / n, area.height());
  }
}

}  // namespace tw
