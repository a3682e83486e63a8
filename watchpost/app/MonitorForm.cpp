/*
 * Runs the monitor's main window: it logs on to a logger server, reads its options, then polls its
 * status and shows each channel as a table row or a drawn tile. Connect leads to OptionsDone,
 * which builds the entries and asks for the first status; StatusDone refreshes them and starts the
 * timer, whose tick asks again. The requests share one client module and its single OnCommandDone
 * handler, so only one may run at a time. Rows refer to their entry by pointer and to their
 * pictures by an index that sorting leaves alone.
 */
#include "watchpost/app/MonitorForm.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "client/classic/FormatStringProcs.h"
#include "client/logon/LogonDlg.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "watchpost/app/DelayControl.h"
#include "watchpost/app/MonitorImages.h"
#include "platform/time/Clock.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"
#include "shared/util/FileList.h"
#include "shared/config/LoggerAddress.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

constexpr int kEntryRole = Qt::UserRole + 1;  // the entry of a row
constexpr int kImageRole = Qt::UserRole + 2;  // its image index

struct TColumn {
  const char* Caption;
  int Width;
  Qt::Alignment Align;
};
const TColumn kColumns[] = {
    {"Channel Name", 120, Qt::AlignLeft},   {"Recorder State", 100, Qt::AlignHCenter},
    {"Record Time", 90, Qt::AlignRight},    {"Rec Level", 77, Qt::AlignHCenter},
    {"Silence Level", 77, Qt::AlignHCenter}, {"Archive State", 100, Qt::AlignHCenter},
    {"Archiver Time", 90, Qt::AlignRight},  {"Delay State", 100, Qt::AlignHCenter},
    {"Delay Time", 90, Qt::AlignRight},     {"Delay Level", 77, Qt::AlignHCenter},
};
// Must equal the number of rows in kColumns; the constructor and AddEntry index that table up to
// this count.
constexpr int kColumnCount = 10;

struct TPanel {
  const char* Text;
  int Width;
};
// Captions sit at the even positions and values at the odd ones. UpdateStatusBar writes 1, 3, 5, 7
// and 9 by number, so a panel put in between would shift them.
const TPanel kChannelPanels[] = {{"Audio", 40},      {"", 80},  {"Rec State", 60}, {"", 100},
                                 {"Rec Time", 60},   {"", 180}, {"Arc State", 70}, {"", 100},
                                 {"Arc Time", 70},   {"", 180}, {"", 20}};
// SetConnectionText writes panel 1 and UpdateStatusBar writes the error to panel 3.
const TPanel kServerPanels[] = {{"Connection", 70}, {"not connected", 400}, {"Last Error", 70}, {"", 50}};

struct TRefreshRate {
  const char* Caption;
  int Ms;
};
// The constructor checks the entry of 5000 ms, the value RefreshInterval also falls back to; keep
// the three in step.
const TRefreshRate kRefreshRates[] = {
    {"Very Fast", 1000}, {"Fast", 2000}, {"Normal", 5000}, {"Slow", 10000}, {"Very Slow", 20000}};

// A status-bar panel of its given width, or wider where its text, or the
// widest text it is to show, would not fit the font.
QLabel* Panel(const TPanel& p, QWidget* parent, const QString& widest = {}) {
  // The label first holds the widest text so that sizeHint measures it; the text to show replaces
  // it once the width is fixed.
  auto* l = new QLabel(widest.isEmpty() ? QString(p.Text) : widest, parent);
  l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  l->setFixedWidth(std::max(p.Width, l->sizeHint().width() + 2));
  l->setText(p.Text);
  return l;
}

// The widest text among these in the font.
QString Widest(const QFontMetrics& fm, const std::vector<std::string>& texts) {
  QString widest;
  for (const std::string& t : texts)
    if (fm.horizontalAdvance(Q(t)) > fm.horizontalAdvance(widest)) widest = Q(t);
  return widest;
}

// The state texts, a level pair at its widest, and local times of a year
// of days at their widest digits (only the time, or date and time).
std::vector<std::string> StateTexts() { return {"Cueing", "Active", "Waiting", "Error", "Stopped"}; }
// The quietest level above zero, 1 of 32767, comes out as -90.3 in LevelText, so no single level
// is longer than this.
constexpr const char* kWidestLevel = "-90.3, -90.3";
std::vector<std::string> SampleTimes(bool timeOnly) {
  std::vector<std::string> out;
  // Time only takes one sample for each hour of a day. Date and time takes 366 days and moves the
  // hour on with the day: d = 25 is 25 days and 1 hour after the start. Day, month and hour texts
  // of different widths are so all measured.
  const DayTime start = EncodeDateTime({2026, 1, 1, 0, 58, 58, 0});
  for (int d = 0; d < (timeOnly ? 24 : 366); ++d)
    out.push_back(LocalDateTimeText(timeOnly, timeOnly ? start + d / 24.0 : start + d + (d % 24) / 24.0));
  return out;
}

// The recorder of a group, the archiver and delay player of a channel.
const TArchiveChannelStatus& ArchiverOf(const TLoggerEntry& e) {
  // Channels count from 1 and each group holds two: channel 5 uses index 0 and channel 6 index 1.
  // A stereo entry carries the group's odd channel and so uses index 0.
  return e.Status.Archivers[e.Channel % 2 == 1 ? 0 : 1];
}
const TArchiveChannelStatus& PlayerOf(const TLoggerEntry& e) { return e.Status.Players[e.Channel % 2 == 1 ? 0 : 1]; }

std::string PairText(int32_t left, int32_t right) { return LevelText(left) + ", " + LevelText(right); }

}  // namespace

// ---- Entries and texts ----

TLoggerEntry::TLoggerEntry() : LargeBitmap(210, 130), SmallBitmap(105, 65) { Clear(); }

// Brings an entry to its blank state, also for the constructor. The bitmaps keep their size and
// only become transparent; the threshold is a start value that AddEntry replaces.
void TLoggerEntry::Clear() {
  Caption.clear();
  ChannelName.clear();
  Channel = 0;
  Status = TArchiveChannelRecorderStatus{};
  Kind = 0;
  SilenceThreshold = 4095;
  LargeBitmap.fill(Qt::transparent);
  SmallBitmap.fill(Qt::transparent);
}

std::string EntryKey(uint16_t Channel, const std::string& Name) {
  // The leading zero makes the text sort in channel order: "02" comes before "10", while "2" would
  // come after it. This holds up to two digits, enough for the 16 channels OptionsDone can add.
  const std::string number = Channel < 10 ? "0" + std::to_string(Channel) : std::to_string(Channel);
  return number + " : " + std::string(Trim(Name));
}

std::string StateText(int32_t State) {
  switch (State) {
    case kLoggerStateCueing: return "Cueing";
    case kLoggerStateActive: return "Active";
    case kLoggerStateWaiting: return "Waiting";
    case kLoggerStateError: return "Error";
    // A state not listed here also reads as stopped, and so does the blank status of a new entry.
    default: return "Stopped";
  }
}

std::string LevelText(int32_t Level) {
  // Zero has no logarithm, so it and negative values stop here. Full scale is 32767: a level of
  // 16384 gives 20 * log10(0.5), shown as -6.0.
  if (Level <= 0) return "-inf";
  if (Level >= 32767) return "0.0";
  return FormatFixed(20.0 * std::log10(Level / 32767.0), 1);
}

int32_t SilenceThreshold(int32_t dB) {
  // Turns decibels into the linear scale of the status levels: -40 dB gives 325.35, rounded to
  // 325. Zero and positive values are held at 32535.
  if (dB >= 0) return 32535;
  return static_cast<int32_t>(RoundHalfEven(32535.0 * std::pow(10.0, dB / 20.0)));
}

// ---- The window ----

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("QUV Sentrova Monitor");
  setObjectName("MonitorForm");
  // LogonRequest opens its dialog through this member, so putting in another function changes how
  // the dialog is run.
  ExecDialog = [](QDialog& d) { return d.exec(); };

  // The pictures must be loaded before the first AddEntry, which takes a small icon and draws a
  // tile from them.
  fTileBase = MonitorTileBase();
  fMeterBgRaw = MonitorMeterBackground();
  fMeterLevelBar = MonitorMeterBar();
  for (int i = 0; i < kMonitorSmallIconCount; ++i) fSmallIconBases.push_back(MonitorSmallIcon(i));
  for (int i = 0; i < kMonitorStateLampCount; ++i) fStateLamps.push_back(MonitorStateLamp(i));

  // The list: one model, a report view and an icon view.
  fItems = new QStandardItemModel(0, kColumnCount, this);
  for (int c = 0; c < kColumnCount; ++c) {
    auto* h = new QStandardItem(kColumns[c].Caption);
    h->setTextAlignment(kColumns[c].Align | Qt::AlignVCenter);
    fItems->setHorizontalHeaderItem(c, h);
  }
  ReportView = new QTreeView;
  ReportView->setObjectName("ListView1");
  ReportView->setModel(fItems);
  ReportView->setRootIsDecorated(false);
  ReportView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ReportView->setSelectionBehavior(QAbstractItemView::SelectRows);
  ReportView->setSelectionMode(QAbstractItemView::SingleSelection);
  ReportView->setIconSize(QSize(26, 16));
  // Columns of their given widths, wider where the header or the widest
  // text of the column would not fit the font; the last one is not
  // stretched to the window's edge.
  ReportView->header()->setStretchLastSection(false);
  {
    const QFontMetrics fm(ReportView->font());
    const int margin = 2 * (ReportView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ReportView) + 1) + 4;
    // The name column has no sample text, as the names come with the server's options;
    // FitNameColumn widens it then.
    const QString state = Widest(fm, StateTexts()), time = Widest(fm, SampleTimes(true)), level(kWidestLevel);
    const QString widest[kColumnCount] = {{}, state, time, level, level, state, time, state, time, level};
    for (int c = 0; c < kColumnCount; ++c) {
      const int text = widest[c].isEmpty() ? 0 : fm.horizontalAdvance(widest[c]) + margin;
      ReportView->setColumnWidth(c, std::max({kColumns[c].Width, ReportView->header()->sectionSizeHint(c), text}));
    }
  }
  IconView = new QListView;
  IconView->setModel(fItems);
  // Sharing the selection model keeps one selection across both views, so a single connection
  // below serves the two. It requires that both show the same model.
  IconView->setSelectionModel(ReportView->selectionModel());
  IconView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  IconView->setViewMode(QListView::IconMode);
  IconView->setMovement(QListView::Static);
  IconView->setResizeMode(QListView::Adjust);
  IconView->setWrapping(true);
  IconView->setSpacing(6);
  fViews = new QStackedWidget;
  fViews->addWidget(ReportView);
  fViews->addWidget(IconView);
  connect(ReportView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateStatusBar(); });

  auto* channelStatus = new QStatusBar;
  channelStatus->setObjectName("ChannelStatus");
  channelStatus->setSizeGripEnabled(false);
  {
    const QFontMetrics fm(channelStatus->font());
    const QString state = Widest(fm, StateTexts()), time = Widest(fm, SampleTimes(false));
    // Runs parallel to kChannelPanels, one text for each panel; an empty one leaves the panel's
    // own text to set the width.
    const QString widest[] = {{}, kWidestLevel, {}, state, {}, time, {}, state, {}, time, {}};
    for (size_t i = 0; i < std::size(kChannelPanels); ++i) {
      fChannelStatus.push_back(Panel(kChannelPanels[i], channelStatus, widest[i]));
      channelStatus->addWidget(fChannelStatus.back());
    }
  }
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(fViews, 1);
  layout->addWidget(channelStatus);
  setCentralWidget(central);
  statusBar()->setObjectName("ServerStatus");
  for (const TPanel& p : kServerPanels) {
    fServerStatus.push_back(Panel(p, statusBar()));
    statusBar()->addWidget(fServerStatus.back());
  }

  // Menus.
  QMenu* monitor = menuBar()->addMenu("&Monitor");
  ConnectAction = monitor->addAction("&Connect");
  connect(ConnectAction, &QAction::triggered, this, [this] { Connect(); });
  monitor->addSeparator();
  ExitAction = monitor->addAction("E&xit");
  connect(ExitAction, &QAction::triggered, this, &QWidget::close);
  ViewMenu = menuBar()->addMenu("&View");
  // An action group is exclusive by default, so the three checkable actions behave as one choice.
  // The refresh rates below use the same rule.
  auto* styles = new QActionGroup(this);
  SmallAction = ViewMenu->addAction("&Small");
  IconsAction = ViewMenu->addAction("&Icons");
  ReportAction = ViewMenu->addAction("&Report");
  for (QAction* a : {SmallAction, IconsAction, ReportAction}) {
    a->setCheckable(true);
    styles->addAction(a);
  }
  ReportAction->setChecked(true);
  connect(SmallAction, &QAction::triggered, this, [this] { SetViewStyle(TMonitorView::Small); });
  connect(IconsAction, &QAction::triggered, this, [this] { SetViewStyle(TMonitorView::Icons); });
  connect(ReportAction, &QAction::triggered, this, [this] { SetViewStyle(TMonitorView::Report); });
  ViewMenu->addSeparator();
  QMenu* rates = ViewMenu->addMenu("Refresh Rate");
  auto* rateGroup = new QActionGroup(this);
  for (const TRefreshRate& r : kRefreshRates) {
    QAction* a = rates->addAction(r.Caption);
    a->setCheckable(true);
    a->setData(r.Ms);
    a->setChecked(r.Ms == 5000);
    rateGroup->addAction(a);
    RefreshRateActions.push_back(a);
  }
  ShowDelays = ViewMenu->addAction("ShowDelays");
  connect(ShowDelays, &QAction::triggered, this, [this] { ShowDelayWindow(); });
  connect(ViewMenu, &QMenu::aboutToShow, this, [this] { ViewMenuPopup(); });
  // The client module does not exist yet, so this first call leaves ShowDelays disabled.
  ViewMenuPopup();

  fTimer2 = new QTimer(this);
  fTimer2->setInterval(RefreshInterval());
  // The timer fires once per round. It stops here, and RestartTimer starts it again when the reply
  // is in, so a slow server does not pile up requests. A newly chosen rate takes effect when the
  // interval is next set.
  connect(fTimer2, &QTimer::timeout, this, [this] {
    fTimer2->stop();
    fTimer2->setInterval(RefreshInterval());
    RequestStatus();
    UpdateStatusBar();
  });

  // The module, the logon dialog and the delay window, in that order.
  fClientMod = std::make_unique<TAudioLoggerClientMod>(QtPoster(this));
  fClientMod->OnLogonRequest = [this](TAudioLoggerClientMod&, std::string& address, std::string& user,
                                      std::string& password, bool& cancel) {
    LogonRequest(address, user, password, cancel);
  };
  fLogonDlg = new TLogonDlg(this);
  fDelayControl = new TDelayControl(this);
  fDelayControl->OnDelayControl = [this](int channel, bool start) { DelayControl(channel, start); };
  // Docked first and floated after, so the window already has its place on the left side when the
  // user docks it.
  addDockWidget(Qt::LeftDockWidgetArea, fDelayControl);
  fDelayControl->setFloating(true);
  fDelayControl->hide();
  connect(fDelayControl, &QDockWidget::topLevelChanged, this, [this](bool floating) {
    if (floating) return;
    // Docked: the panel takes the window's floating width, or a third of the window.
    const int width = fDelayControl->width() > 0 ? fDelayControl->width() : this->width() / 3;
    resizeDocks({fDelayControl}, {width}, Qt::Horizontal);
  });

  // Wide enough for the status bars' panels.
  resize(std::max(980, minimumSizeHint().width()), 560);
}

TForm1::~TForm1() {
  // The module's handlers hold this window's pointer and use its dialogs and labels, so the module
  // must be gone before those are destroyed.
  fTimer2->stop();
  // The module goes first: it aborts and joins its request.
  fClientMod.reset();
}

int TForm1::RefreshInterval() const {
  for (QAction* a : RefreshRateActions)
    if (a->isChecked()) return a->data().toInt();
  return 5000;
}

void TForm1::SetConnectionText(const std::string& Text) { fServerStatus[1]->setText(Q(Text)); }

std::string TForm1::ChannelStatusText(int Panel) const {
  return Panel >= 0 && Panel < static_cast<int>(fChannelStatus.size())
             ? fChannelStatus[static_cast<size_t>(Panel)]->text().toStdString()
             : std::string();
}

std::string TForm1::ServerStatusText(int Panel) const {
  return Panel >= 0 && Panel < static_cast<int>(fServerStatus.size())
             ? fServerStatus[static_cast<size_t>(Panel)]->text().toStdString()
             : std::string();
}

void TForm1::LogonRequest(std::string& Address, std::string& UserName, std::string& Password, bool& Cancel) {
  // Cancel is the answer until the dialog is accepted. On a refusal the address, user name and
  // password stay as they came in.
  Cancel = true;
  fLogonDlg->setWindowTitle("Logon To QUV-Sentrova");
  if (ExecDialog(*fLogonDlg) != QDialog::Accepted) return;
  Cancel = false;
  std::string description, source;
  fLogonDlg->GetLogonInfo(Address, description, UserName, Password, source);
}

// Asks for the logon data and then for the server's options, which OptionsDone receives. The timer
// stops first so that no status request starts behind the open dialog.
void TForm1::Connect() {
  // Kept for the cancel case, where polling goes on only if it was running before.
  const bool wasEnabled = fTimer2->isActive();
  fTimer2->stop();
  // A busy module keeps its handler and its request. The timer stays stopped here; whether polling
  // resumes is up to the handler of the command under way.
  if (!fClientMod || fClientMod->IsBusy()) {
    ShowMessage("Command already in progress!", this);
    return;
  }
  SetConnectionText("Downloading server configuration...");
  // The address and user name of the last logon are handed in again, the password is not.
  std::string address = fClientMod->ServerAddress, user = fClientMod->UserName, password;
  bool cancel = false;
  LogonRequest(address, user, password, cancel);
  if (cancel) {
    fTimer2->setInterval(RefreshInterval());
    if (wasEnabled) fTimer2->start();
    return;
  }
  // The port is completed before the address is stored, so the module holds the full address for
  // this request and for the next Connect.
  address = WithDefaultLoggerPort(address);
  fClientMod->ServerAddress = address;
  fClientMod->UserName = user;
  fClientMod->Password = password;
  // One handler slot serves the options, status and delay commands, so it is set just before each
  // request. This is also why the busy test must come first: a handler replaced under a running
  // command would get that command's reply.
  fClientMod->OnCommandDone = [this](TAudioLoggerClientMod&, bool ok, std::unique_ptr<TClientHttpStream>,
                                     const std::string& text) { OptionsDone(ok, text); };
  fClientMod->RequestOptions();
}

void TForm1::RequestStatus() {
  // Also called from OptionsDone and ControlDone, with no tick before it, so it stops the timer
  // itself. StatusDone starts it again after success and failure alike.
  fTimer2->stop();
  if (!fClientMod || fClientMod->IsBusy()) {
    ShowMessage("Command already in progress!", this);
    return;
  }
  SetConnectionText("Downloading server status...");
  fClientMod->OnCommandDone = [this](TAudioLoggerClientMod&, bool ok, std::unique_ptr<TClientHttpStream>,
                                     const std::string& text) { StatusDone(ok, text); };
  fClientMod->RequestStatus();
}

// Channel is the 0-based number from the delay window, unlike the entries' channels, which start
// at 1. ControlDone takes the reply.
void TForm1::DelayControl(int Channel, bool Start) {
  fTimer2->stop();
  if (!fClientMod || fClientMod->IsBusy()) {
    ShowMessage("Command already in progress!", this);
    return;
  }
  SetConnectionText(std::string(Start ? "Starting" : "Stopping") + " audio delay on channel " +
                    std::to_string(Channel) + "...");
  fClientMod->OnCommandDone = [this](TAudioLoggerClientMod&, bool ok, std::unique_ptr<TClientHttpStream>,
                                     const std::string& text) { ControlDone(ok, text); };
  fClientMod->RequestDelayControl(Channel, Start);
}

// Called after a successful reply, so a logon that failed is not stored. The password is read
// along with the rest but is not passed on to SaveSite.
void TForm1::RecordSite() {
  std::string address, description, user, password, source;
  fLogonDlg->GetLogonInfo(address, description, user, password, source);
  fLogonDlg->SaveSite(address, description, user, source);
}

void TForm1::RestartTimer() {
  fTimer2->setInterval(RefreshInterval());
  // A reply can still come in after closeEvent; the flag keeps it from starting the polling again.
  if (!fTerminating) fTimer2->start();
}

void TForm1::OptionsDone(bool Success, const std::string& Text) {
  // The old rows go even when the request failed, since they may belong to another server. A
  // failure also leaves the timer stopped, so polling waits for the next Connect.
  ClearEntries();
  fConnected = Success;
  if (!Success) {
    SetConnectionText(Text);
    ShowMessage("Unable to read server options! " + Text, this);
    return;
  }
  RecordSite();
  SetConnectionText("Server options downloaded.");
  TAudioLoggerOptions& options = fClientMod->Options();
  for (int g = 0; g < 8; ++g) {
    const TAudioLoggerChannelOptions* o = options.ChannelGroup(g);
    if (!o) continue;
    // Group 3 gives channel 7, and 8 for its second mono channel. Kind 0 is a stereo pair, 1 the
    // left and 2 the right channel of two mono ones; groups in another mode get no row.
    const uint16_t channel = static_cast<uint16_t>(2 * g + 1);
    const int32_t threshold = SilenceThreshold(o->SilenceDetectAudioLevel);
    if (o->Mode == acm_Stereo) {
      AddEntry(0, threshold, channel, o->DisplayName1);
    } else if (o->Mode == acm_DualMono) {
      AddEntry(1, threshold, channel, o->DisplayName1);
      AddEntry(2, threshold, static_cast<uint16_t>(channel + 1), o->DisplayName2);
    }
  }
  // Sorting moves whole rows. The entry pointer and image index are stored in the row's first item
  // and move with it, so neither the entries nor the image lists need sorting.
  fItems->sort(0);
  FitNameColumn();
  fDelayControl->LoadChannels(options);
  // Starts the next command from within the handler of the last, which works only if the module is
  // no longer busy when it calls the handler.
  RequestStatus();
}

void TForm1::StatusDone(bool Success, const std::string& Text) {
  fTimer2->stop();
  if (Success) {
    RecordSite();
    SetConnectionText("Server status downloaded.");
    const TArchiveRecorderStatus& status = fClientMod->Status();
    // Painting is held back until the rows are all updated, so the window repaints once instead of
    // row by row.
    setUpdatesEnabled(false);
    for (auto& entry : fEntries) {
      // Channels 5 and 6 both give group 2, so two mono entries get a copy of the same group
      // status and pick their side from it later.
      entry->Status = status[static_cast<size_t>((entry->Channel - 1) / 2 % 8)];
      if (QStandardItem* item = ItemOf(entry.get())) UpdateItem(item, *entry);
    }
    setUpdatesEnabled(true);
    fDelayControl->UpdateStatus(status);
  } else {
    SetConnectionText(Text);
    ShowMessage("Unable to read server status! " + Text, this);
  }
  // Runs after a failure too, so polling goes on and a later reply can succeed.
  RestartTimer();
}

void TForm1::ControlDone(bool Success, const std::string& Text) {
  if (Success) {
    // The fresh status updates the delay window's buttons, which Command switched off, and
    // StatusDone restarts the timer. After a failure only the timer restarts, and the buttons wait
    // for the next status.
    RequestStatus();
    return;
  }
  ShowMessage("Unable to control audio delay channel!", this);
  RestartTimer();
}

void TForm1::ClearEntries() {
  // The rows go before the entries because they hold plain pointers to them. The three image lists
  // are emptied with them, so that the next AddEntry counts its index from 0.
  fItems->removeRows(0, fItems->rowCount());
  fEntries.clear();
  fLargeListImages.clear();
  fSmallListIcons.clear();
  fSmallIconIndex.clear();
}

void TForm1::AddEntry(uint8_t Kind, int32_t Threshold, uint16_t Channel, const std::string& Name) {
  auto entry = std::make_unique<TLoggerEntry>();
  entry->Kind = Kind;
  entry->ChannelName = Name;
  entry->Channel = Channel;
  entry->SilenceThreshold = Threshold;
  const std::string key = EntryKey(Channel, Name);
  // The entry stays at its address when fEntries grows, since the vector moves only the owning
  // pointers. The row can therefore keep this plain pointer until ClearEntries.
  TLoggerEntry* e = entry.get();
  fEntries.push_back(std::move(entry));
  // One index serves fLargeListImages, fSmallListIcons and fSmallIconIndex, so each must gain
  // exactly one element here.
  const int image = static_cast<int>(fLargeListImages.size());
  fLargeListImages.push_back(e->LargeBitmap);
  fSmallListIcons.push_back(fSmallIconBases[0]);
  fSmallIconIndex.push_back(0);
  QList<QStandardItem*> row;
  for (int c = 0; c < kColumnCount; ++c) {
    auto* item = new QStandardItem;
    item->setEditable(false);
    item->setTextAlignment(kColumns[c].Align | Qt::AlignVCenter);
    row.append(item);
  }
  row[0]->setText(Q(key));
  row[0]->setData(QVariant::fromValue(static_cast<void*>(e)), kEntryRole);
  row[0]->setData(image, kImageRole);
  fItems->appendRow(row);
  // Has to follow appendRow, because UpdateItem finds the other columns through the item's row
  // number.
  UpdateItem(row[0], *e);
}

// Takes the larger of the present width and the contents' width, so a column the user made wider
// does not shrink.
void TForm1::FitNameColumn() {
  // The names are known now: their column widens to show them whole.
  const QAbstractItemView* view = ReportView;
  ReportView->setColumnWidth(0, std::max(ReportView->columnWidth(0), view->sizeHintForColumn(0)));
}

// Rows change places when sorted, so the entry is searched by its pointer and not by its position
// in fEntries. Gives null when no row holds it.
QStandardItem* TForm1::ItemOf(const TLoggerEntry* Entry) const {
  for (int r = 0; r < fItems->rowCount(); ++r) {
    QStandardItem* item = fItems->item(r, 0);
    if (item && item->data(kEntryRole).value<void*>() == Entry) return item;
  }
  return nullptr;
}

bool TForm1::EntrySilent(const TLoggerEntry& e) {
  const TArchiveChannelStatus& r = e.Status.Recorder;
  // A stereo pair counts as silent as soon as one side is below the threshold: with 325, left 5000
  // and right 200 are silent. A mono entry looks at its own side only.
  switch (e.Kind) {
    case 2: return r.SilenceIntRight < e.SilenceThreshold;
    case 1: return r.SilenceIntLeft < e.SilenceThreshold;
    default: return r.SilenceIntLeft < e.SilenceThreshold || r.SilenceIntRight < e.SilenceThreshold;
  }
}

// The lamps of recorder, archiver and delay player, in the order DrawTile stacks them. Only the
// recorder can get lamp 5, when it is cueing or active and its sound is below the threshold; the
// other two show lamp 1 there.
std::array<int, 3> TForm1::TileLamps(const TLoggerEntry& e) {
  const bool silent = EntrySilent(e);
  auto lamp = [&](int32_t state, bool recorder) {
    switch (state) {
      case kLoggerStateCueing:
      case kLoggerStateActive: return recorder && silent ? 5 : 1;
      case kLoggerStateWaiting: return 2;
      case kLoggerStateError: return 3;
      default: return 0;
    }
  };
  return {lamp(e.Status.Recorder.State, true), lamp(ArchiverOf(e).State, false), lamp(PlayerOf(e).State, false)};
}

std::string TForm1::TimeText(int64_t Position, bool timeOnly) const {
  return LocalDateTimeText(timeOnly, FileTimeToDateTime(Position));
}

// Writes an entry's status into its row, then picks the small icon, redraws the tile and sets both
// as the row's icon. It reads only the entry, so StatusDone must store the new status first.
void TForm1::UpdateItem(QStandardItem* Item, TLoggerEntry& Entry) {
  const TArchiveChannelStatus& r = Entry.Status.Recorder;
  const TArchiveChannelStatus& a = ArchiverOf(Entry);
  const TArchiveChannelStatus& p = PlayerOf(Entry);
  const bool odd = Entry.Channel % 2 == 1;
  std::string recLevel, silenceLevel, delayLevel;
  switch (Entry.Kind) {
    case 2:
      recLevel = LevelText(r.RightLevel);
      silenceLevel = LevelText(r.SilenceIntRight);
      break;
    case 1:
      recLevel = LevelText(r.LeftLevel);
      silenceLevel = LevelText(r.SilenceIntLeft);
      break;
    default:
      recLevel = PairText(r.LeftLevel, r.RightLevel);
      silenceLevel = PairText(r.SilenceIntLeft, r.SilenceIntRight);
      break;
  }
  // An odd channel's player shows one level for a mono entry and two for stereo; an even channel
  // shows the right level.
  if (odd)
    delayLevel = Entry.Kind == 1 ? LevelText(p.LeftLevel) : PairText(p.LeftLevel, p.RightLevel);
  else
    delayLevel = LevelText(p.RightLevel);
  // Holds nine texts for columns 1 to 9, hence the c - 1 below. Column 0 keeps the key from
  // AddEntry.
  const std::string texts[kColumnCount - 1] = {
      StateText(r.State), TimeText(r.LastTimeStamp, TimeOnly), recLevel, silenceLevel,
      StateText(a.State), TimeText(a.LastTimeStamp, TimeOnly), StateText(p.State),
      TimeText(p.LastTimeStamp, TimeOnly), delayLevel};
  const int row = Item->row();
  for (int c = 1; c < kColumnCount; ++c)
    if (QStandardItem* sub = fItems->item(row, c)) sub->setText(Q(texts[c - 1]));

  const bool error = r.State == kLoggerStateError || a.State == kLoggerStateError || p.State == kLoggerStateError;
  const bool active = r.State != kLoggerStateStopped;
  // The order decides: an error in the recorder, archiver or player wins even when the recorder is
  // stopped, and a stopped recorder is not tested for silence. Error and silence share icon 3.
  const int small = error ? 3 : !active ? 0 : EntrySilent(Entry) ? 3 : 1;
  const int image = Item->data(kImageRole).toInt();
  if (image >= 0 && image < static_cast<int>(fSmallListIcons.size())) {
    fSmallListIcons[static_cast<size_t>(image)] = fSmallIconBases[static_cast<size_t>(small)];
    fSmallIconIndex[static_cast<size_t>(image)] = small;
  }
  // DrawTile paints this caption and SelectedEntry compares it with the selected row's text, so it
  // has to be set before either is used.
  Entry.Caption = Item->text().toStdString();
  DrawTile(Entry, image);
  // Comes after DrawTile, which puts the new tile into the list the icon is made from.
  SetItemIcon(Item, image);
}

void TForm1::DrawTile(TLoggerEntry& Entry, int ImageIndex) {
  QPainter p(&Entry.LargeBitmap);
  p.setRenderHint(QPainter::TextAntialiasing);
  Entry.LargeBitmap.fill(Qt::transparent);
  p.drawPixmap(0, 0, fTileBase);
  QFont font("arial", 10);
  font.setBold(true);
  p.setFont(font);

  // The meter: the lit bar shows the bottom part of its picture.
  const int H = fMeterBgRaw.height(), W = fMeterLevelBar.width();
  p.drawPixmap(17, 47, fMeterBgRaw);
  auto bar = [&](int x, int32_t level) {
    // With a picture 60 high, level 16384 gives 30: the lower 30 rows are drawn from y = 77, so
    // the bar grows from the bottom. The clamp keeps levels outside 0 to 32767 within the picture.
    const int h = std::clamp(static_cast<int>(RoundHalfEven(static_cast<double>(H) * level / 32767.0)), 0, H);
    if (h > 0) p.drawPixmap(QRect(x, 47 + H - h, W, h), fMeterLevelBar, QRect(0, H - h, W, h));
  };
  const TArchiveChannelStatus& r = Entry.Status.Recorder;
  if (Entry.Kind == 0) {
    bar(17, r.LeftLevel);
    bar(30, r.RightLevel);
  } else {
    const int32_t own = Entry.Kind == 1 ? r.LeftLevel : r.RightLevel;
    // A mono entry fills the meter's whole width with one level, by overlapping three bars.
    for (int x : {17, 24, 30}) bar(x, own);
  }

  // The caption, centred in its box.
  const QString caption = Q(Entry.Caption);
  const QFontMetrics fm(font);
  // The box starts at 20 and is 166 wide: a caption of 100 starts at 53. One wider than the box
  // runs over on both sides, 200 starting at 3.
  const int x = 20 + (166 - fm.horizontalAdvance(caption)) / 2;
  const int y = 17 + (16 - fm.height()) / 2;
  p.setPen(Qt::black);
  p.drawText(QRect(x, y, fm.horizontalAdvance(caption) + 1, fm.height()), Qt::AlignLeft | Qt::AlignTop, caption);

  const std::array<int, 3> lamps = TileLamps(Entry);
  // The lamps stand 26 apart, at y = 41, 67 and 93.
  for (int k = 0; k < 3; ++k) p.drawPixmap(106, 41 + 26 * k, fStateLamps[static_cast<size_t>(lamps[k])]);
  // Painting must have ended before the bitmap is copied into the list.
  p.end();
  if (ImageIndex >= 0 && ImageIndex < static_cast<int>(fLargeListImages.size()))
    fLargeListImages[static_cast<size_t>(ImageIndex)] = Entry.LargeBitmap;
}

void TForm1::SetItemIcon(QStandardItem* Item, int ImageIndex) {
  if (ImageIndex < 0 || ImageIndex >= static_cast<int>(fLargeListImages.size())) return;
  // The icon holds both pictures and each view takes the one that suits its icon size, so changing
  // the view needs no new icons.
  QIcon icon;
  icon.addPixmap(fLargeListImages[static_cast<size_t>(ImageIndex)]);
  icon.addPixmap(fSmallListIcons[static_cast<size_t>(ImageIndex)]);
  Item->setIcon(icon);
}

TLoggerEntry* TForm1::SelectedEntry() const {
  const QModelIndexList rows = ReportView->selectionModel()->selectedRows(0);
  // The lookup goes by the row's text, which works because the key begins with the channel number
  // and each channel has one entry. Without a selection the text is empty and the result is null.
  const std::string key = rows.isEmpty() ? std::string() : rows.first().data().toString().toStdString();
  if (key.empty()) return nullptr;
  for (const auto& e : fEntries)
    if (e->Caption == key) return e.get();
  return nullptr;
}

void TForm1::UpdateStatusBar() {
  TLoggerEntry* e = SelectedEntry();
  auto set = [&](int panel, const std::string& text) { fChannelStatus[static_cast<size_t>(panel)]->setText(Q(text)); };
  if (!e) {
    for (int panel : {1, 3, 5, 7, 9}) set(panel, "");
    return;
  }
  const TArchiveChannelStatus& r = e->Status.Recorder;
  // The second mono channel has the group's second archiver; stereo and the first mono channel use
  // the first.
  const TArchiveChannelStatus& a = e->Kind == 2 ? e->Status.Archivers[1] : e->Status.Archivers[0];
  const std::string level = e->Kind == 2   ? LevelText(r.RightLevel)
                            : e->Kind == 1 ? LevelText(r.LeftLevel)
                                           : PairText(r.LeftLevel, r.RightLevel);
  // A position that is zero or negative means there is no time to show here.
  auto fullTime = [&](int64_t position) { return position > 0 ? TimeText(position, false) : std::string("n/a"); };
  set(1, level);
  set(3, StateText(r.State));
  set(5, fullTime(r.LastTimeStamp));
  set(7, StateText(a.State));
  set(9, fullTime(a.LastTimeStamp));
  std::string error;
  const TArchiveChannelRecorderStatus& g = e->Status;
  // Shows the first error text found, in the order recorder, archivers, players. It covers the
  // whole group, so a mono entry can show the other channel's error. Without any error the panel
  // is emptied.
  for (const TArchiveChannelStatus* s : {&g.Recorder, &g.Archivers[0], &g.Archivers[1], &g.Players[0], &g.Players[1]})
    if (error.empty() && !s->ErrorText.empty()) error = s->ErrorText;
  fServerStatus[3]->setText(Q(error));
}

void TForm1::ViewMenuPopup() {
  // Worked out anew each time the View menu opens, since both the connection and the user name can
  // change. The item needs a successful options download and the user name admin, in upper or
  // lower case.
  ShowDelays->setEnabled(fClientMod && fConnected && SameTextIgnoreCase(fClientMod->UserName, "admin"));
}

void TForm1::ShowDelayWindow() {
  // Only the first call places the window, centred over this one. Later calls show it where the
  // user left it.
  if (!fDelayShownOnce) {
    fDelayShownOnce = true;
    fDelayControl->setFloating(true);
    fDelayControl->adjustSize();
    const QRect frame = geometry();
    fDelayControl->move(frame.center() - QPoint(fDelayControl->width() / 2, fDelayControl->height() / 2));
  }
  fDelayControl->show();
  fDelayControl->raise();
}

// The check marks are set here as well, so a call from code keeps the menu right. setChecked does
// not emit triggered, so it does not lead back into this method.
void TForm1::SetViewStyle(TMonitorView View) {
  fViewStyle = View;
  switch (View) {
    case TMonitorView::Report:
      ReportAction->setChecked(true);
      fViews->setCurrentWidget(ReportView);
      break;
    case TMonitorView::Icons:
      IconsAction->setChecked(true);
      IconView->setIconSize(QSize(210, 130));
      // The grid cell is larger than the tile: 222 by 160 for 210 by 130 leaves room for the
      // caption below it.
      IconView->setGridSize(QSize(222, 160));
      fViews->setCurrentWidget(IconView);
      break;
    case TMonitorView::Small:
      SmallAction->setChecked(true);
      IconView->setIconSize(QSize(26, 16));
      IconView->setGridSize(QSize(150, 40));
      fViews->setCurrentWidget(IconView);
      break;
  }
}

int TForm1::ItemCount() const { return fItems->rowCount(); }

// A row that does not exist gives an empty list, as its items are null.
std::vector<std::string> TForm1::ItemTexts(int Row) const {
  std::vector<std::string> out;
  for (int c = 0; c < kColumnCount; ++c)
    if (QStandardItem* item = fItems->item(Row, c)) out.push_back(item->text().toStdString());
  return out;
}

int TForm1::ItemSmallIcon(int Row) const {
  QStandardItem* item = fItems->item(Row, 0);
  // The row number is no index into the image lists once the rows are sorted, so the index is read
  // from the row's first item. A missing row ends up as -1.
  const int image = item ? item->data(kImageRole).toInt() : -1;
  return image >= 0 && image < static_cast<int>(fSmallIconIndex.size()) ? fSmallIconIndex[static_cast<size_t>(image)]
                                                                       : -1;
}

QPixmap TForm1::ItemTile(int Row) const {
  QStandardItem* item = fItems->item(Row, 0);
  const int image = item ? item->data(kImageRole).toInt() : -1;
  // A missing row gives a null pixmap.
  return image >= 0 && image < static_cast<int>(fLargeListImages.size())
             ? fLargeListImages[static_cast<size_t>(image)]
             : QPixmap();
}

void TForm1::SelectItem(int Row) {
  QItemSelectionModel* sel = ReportView->selectionModel();
  // A row outside the list clears the selection, which also empties the channel panels.
  if (Row < 0 || Row >= fItems->rowCount()) {
    sel->clearSelection();
  } else {
    sel->setCurrentIndex(fItems->index(Row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  // Selecting the row that is already selected sends no selectionChanged, so the bar is refreshed
  // here in any case.
  UpdateStatusBar();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Set before Closed goes out, so that a reply arriving from now on finds the flag in
  // RestartTimer and leaves the timer stopped.
  fTerminating = true;
  fTimer2->stop();
  event->accept();
  emit Closed();
}

}  // namespace tw
