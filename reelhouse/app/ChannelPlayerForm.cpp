/*
 * Plays one logger channel in a window, either from the archive or as a live stream. Play and
 * monitor actions stop what is running, send a request through the shared client module and wait;
 * CommandDone then hands the arriving stream to the window's player module. From there a
 * single-shot status timer starts the output once it is cued, moves the position and meter, and
 * notices the end. StopActExecute is the common way back to idle, so code that needs its own
 * status text or channel sets it after that call. The host supplies archive ranges and follows
 * positions through callbacks.
 */
#include "reelhouse/app/ChannelPlayerForm.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "reelhouse/app/ReelhouseImages.h"
#include "reelhouse/audio/PlayerModule.h"
#include "client/classic/FormatStringProcs.h"
#include "client/classic/LoggerClientMod.h"
#include "client/classic/StringProcs.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/audio/AudioDevice.h"
#include "platform/ui/Prompt.h"
#include "client/net/HttpClientStream.h"
#include "platform/ui/QtText.h"

#ifndef TW_REELHOUSE_DESCRIPTION
#define TW_REELHOUSE_DESCRIPTION "QUV Sentrova Player"
#endif
#ifndef TW_REELHOUSE_VERSION
#define TW_REELHOUSE_VERSION "1.0.0.0"
#endif

namespace tw {

namespace {

// Each window creates its own player module, so one fixed channel index serves every call to it.
constexpr int kPlayerChannel = 0;

QColor LabelColour(bool active, bool live) {
  if (!active) return QColor(92, 93, 96);
  return live ? QColor(150, 157, 166) : QColor(168, 172, 157);
}

}  // namespace

int GetPlayerDeviceNames(std::vector<std::string>& List) {
  List = audio::GetOutputDeviceNames();
  return static_cast<int>(List.size());
}

// Answers only for the running program, which is asked for with an empty FileName; a named file or
// an unknown value name gives an empty string.
std::string GetVersionInfoString(const std::string& FileName, const std::string& ValueName) {
  if (!FileName.empty()) return {};
  if (ValueName == "FileDescription") return TW_REELHOUSE_DESCRIPTION;
  if (ValueName == "FileVersion" || ValueName == "ProductVersion") return TW_REELHOUSE_VERSION;
  if (ValueName == "ProductName") return "QUV Sentrova";
  if (ValueName == "CompanyName") return "Quvantis";
  if (ValueName == "InternalName" || ValueName == "OriginalFilename") return "reelhouse";
  return {};
}

// Thousands are cut, not rounded: 64000 gives "64k bps", 1999 gives "1k bps" and 999 gives "999
// bps". Zero or less means no rate is known yet and shows the bare unit.
std::string BitRateText(int BitsPerSecond) {
  if (BitsPerSecond <= 0) return "bps";
  if (BitsPerSecond < 1000) return std::to_string(BitsPerSecond) + " bps";
  return std::to_string(BitsPerSecond / 1000) + "k bps";
}

// One step is half a decibel, so step 3 reads "+1.5 db" and step -3 reads "-1.5 db". The minus
// sign comes from the number itself; only the plus has to be added.
std::string VolumeText(int VolumeStep) {
  return (VolumeStep > 0 ? "+" : "") + FormatFixed(VolumeStep / 2.0, 1) + " db";
}

// ---- Creation ----

TChannelPlayerForm::TChannelPlayerForm(TAudioLoggerClientMod& ClientMod, QWidget* parent)
    : QWidget(parent), fClientMod(ClientMod), fMeterBitmap(MeterBackground(TMeterScheme::Idle)) {
  setWindowTitle("Player");
  setObjectName("ChannelPlayerForm");
  QPalette windowPalette = palette();
  windowPalette.setColor(QPalette::Window, kPanelColour);
  setPalette(windowPalette);
  setAutoFillBackground(true);

  // Builds every action the same way. Exceptions are caught inside the slot because they must not
  // pass through Qt's event loop, and the enabled states are refreshed afterwards whether the
  // command worked or not.
  auto action = [this](const char* caption, const char* hint, TToolImage image, void (TChannelPlayerForm::*run)()) {
    auto* a = new QAction(ToolImage(image), caption, this);
    a->setToolTip(hint);
    a->setStatusTip(hint);
    connect(a, &QAction::triggered, this, [this, run] {
      try {
        (this->*run)();
      } catch (const std::exception& e) {
        ShowMessage(e.what(), this);
      }
      UpdateActions();
    });
    return a;
  };
  SetInPointAct = action("Set In", "Mark the starting point of a selection", TToolImage::SetIn,
                         &TChannelPlayerForm::SetInPointActExecute);
  SetOutPointAct = action("Set Out", "Mark the end point of a selection", TToolImage::SetOut,
                          &TChannelPlayerForm::SetOutPointActExecute);
  GoInPointAct = action("Go In", "Position the player to current in point", TToolImage::GoIn,
                        &TChannelPlayerForm::GoInPointActExecute);
  GoOutPointAct = action("Go Out", "Position the player to the current out point", TToolImage::GoOut,
                         &TChannelPlayerForm::GoOutPointActExecute);
  PlayAct = action("Play", "Start audio playback from the current position", TToolImage::Play,
                   &TChannelPlayerForm::PlayActExecute);
  StopAct = action("Stop", "Stop audio playback", TToolImage::Stop, &TChannelPlayerForm::StopActExecute);
  ReplayAct = action("Replay", "Replay the last audio segement played", TToolImage::Replay,
                     &TChannelPlayerForm::ReplayActExecute);
  PlayLiveAct = action("Monitor (64)", "Play back audio from the selected channel in near real time",
                       TToolImage::Monitor, &TChannelPlayerForm::PlayLiveActExecute);
  PreviewInPointAct = action("Preview In", "Preview audio from current in point", TToolImage::PreviewIn,
                             &TChannelPlayerForm::PreviewInPointActExecute);
  PreviewOutPointAct = action("Preview Out", "Preview audio upto current out point", TToolImage::PreviewOut,
                              &TChannelPlayerForm::PreviewOutPointActExecute);
  ExtractSelectsionAct = action("Extract", "Save the audio from the in point to the out point  as mp3 files",
                                TToolImage::Extract, &TChannelPlayerForm::ExtractSelectsionActExecute);
  VolumeUpAct = action("Volume Up", "Increase audio playback level", TToolImage::VolumeUp,
                       &TChannelPlayerForm::VolumeUpActExecute);
  VolumeDownAct = action("VolumeDownAct", "Decrease the audio playback level", TToolImage::VolumeDown,
                         &TChannelPlayerForm::VolumeDownActExecute);

  // Menus: the main menu, the pop-up, the bit rates and the devices.
  fMenuBar = new QMenuBar(this);
  QMenu* player = fMenuBar->addMenu("Player");
  player->addActions({StopAct, PlayAct, ReplayAct, PlayLiveAct});
  QMenu* markers = fMenuBar->addMenu("Markers");
  markers->addActions({SetInPointAct, SetOutPointAct, GoInPointAct, GoOutPointAct, PreviewInPointAct,
                       PreviewOutPointAct, ExtractSelectsionAct});
  fPopup = new QMenu(this);
  fPopup->addActions({StopAct, PlayAct, ReplayAct, PlayLiveAct, SetInPointAct, SetOutPointAct, PreviewInPointAct,
                      PreviewOutPointAct, GoInPointAct, GoOutPointAct});
  fBitRateMenu = new QMenu(this);
  BuildBitRateMenu(fBitRateMenu);
  fDeviceMenu = new QMenu(this);

  // The tool bar, in its order.
  fToolBar = new QToolBar(this);
  fToolBar->setIconSize(QSize(20, 20));
  auto* deviceButton = new QToolButton;
  deviceButton->setText("Device");
  deviceButton->setMenu(fDeviceMenu);
  deviceButton->setPopupMode(QToolButton::InstantPopup);
  fToolBar->addWidget(deviceButton);
  fToolBar->addActions({PreviewInPointAct, GoInPointAct, SetInPointAct, ExtractSelectsionAct, SetOutPointAct,
                        GoOutPointAct, PreviewOutPointAct, ReplayAct, PlayAct, StopAct});
  auto* monitorButton = new QToolButton;
  // The button takes its caption from PlayLiveAct, so the bit rate that LiveBaudRateChanged writes
  // into the action's text shows here too.
  monitorButton->setDefaultAction(PlayLiveAct);
  monitorButton->setMenu(fBitRateMenu);
  monitorButton->setPopupMode(QToolButton::MenuButtonPopup);
  monitorButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  fToolBar->addWidget(monitorButton);
  auto* downButton = new QToolButton;
  downButton->setDefaultAction(VolumeDownAct);
  auto* upButton = new QToolButton;
  upButton->setDefaultAction(VolumeUpAct);
  fToolBar->addWidget(downButton);
  fToolBar->addWidget(upButton);
  // Both timers must exist before RepeatButton is called, since it picks one of them by comparing
  // the action.
  fVolumeDownTimer = new QTimer(this);
  fVolumeUpTimer = new QTimer(this);
  RepeatButton(downButton, VolumeDownAct);
  RepeatButton(upButton, VolumeUpAct);

  // The status panel.
  fPanel = new QWidget;
  fPanel->setAutoFillBackground(true);
  auto* grid = new QGridLayout(fPanel);
  grid->setContentsMargins(6, 4, 6, 4);
  grid->setVerticalSpacing(2);
  const QFontMetrics fm(font());
  // The value column is sized from a sample of a long date and time, which keeps the panel from
  // shifting as the position text changes.
  const int dateWidth = fm.horizontalAdvance(" Www, Wmm 00 0000 -- ") + fm.horizontalAdvance("00:00.0 AM");
  const int dateHeight = fm.height() + 2;
  int row = 0;
  for (const char* caption : {"Position:", "Status:", "In Point:", "Out Point:", "Duration:", "Playback Device:"}) {
    auto* name = new QLabel(caption);
    auto* value = new QLabel;
    value->setMinimumSize(dateWidth, dateHeight);
    grid->addWidget(name, row, 0);
    grid->addWidget(value, row, 1);
    fCaptions.push_back(name);
    std::string key = caption;
    // The lookup key is the caption without its colon: "In Point:" is found as Value("In Point").
    // Changing a caption here therefore means changing the Value calls that use it.
    key.pop_back();
    fValues.emplace_back(key, value);
    ++row;
  }
  auto* bitRate = new QLabel("bps");
  auto* volume = new QLabel("0.0 db");
  fValues.emplace_back("Bit Rate", bitRate);
  fValues.emplace_back("Volume", volume);
  fMeter = new QLabel;
  fMeter->setObjectName("MeterImage");
  fMeter->setFixedSize(kMeterWidth, kMeterHeight);
  auto* side = new QVBoxLayout;
  side->addWidget(fMeter, 0, Qt::AlignHCenter);
  side->addWidget(bitRate, 0, Qt::AlignHCenter);
  side->addWidget(volume, 0, Qt::AlignHCenter);
  grid->addLayout(side, 0, 2, row, 1);
  grid->setColumnStretch(1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setMenuBar(fMenuBar);
  layout->addWidget(fToolBar);
  layout->addWidget(fPanel, 1);

  fStatusTimer = new QTimer(this);
  // Single shot, so each tick has to re-arm the timer itself and ticks cannot pile up while a
  // message box is open.
  fStatusTimer->setSingleShot(true);
  fStatusTimer->setInterval(500);
  connect(fStatusTimer, &QTimer::timeout, this, [this] {
    try {
      PlayerStatusTimeTimer();
    } catch (const std::exception& e) {
      // PlayerStatusTimeTimer stops the timer on entry, so after an exception polling stays off
      // and the text remains until another command changes it.
      SetStatus(e.what());
    }
    UpdateActions();
  });
  // The actions follow the client module and the player, which change on their own.
  fUpdateTimer = new QTimer(this);
  fUpdateTimer->setInterval(200);
  connect(fUpdateTimer, &QTimer::timeout, this, [this] { UpdateActions(); });
  fUpdateTimer->start();

  // The state at creation.
  fPlayerModule = std::make_unique<TPlayerMod>();
  fPlayerModule->Configure(kPlayerChannel, fDeviceId, 10, 25, true);
  BuildDeviceMenu(fDeviceMenu);
  SetColours(false, false);
  SetStatus("Stopped");
  ShowPosition(0);
  ShowPoints();
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { fPopup->popup(mapToGlobal(at)); });
  UpdateActions();
  resize(560, 260);
}

TChannelPlayerForm::~TChannelPlayerForm() {
  *fAlive = false;
  // No further tick may reach the player module once it is gone.
  fStatusTimer->stop();
  // The player module goes first: it stops and joins its threads.
  fPlayerModule.reset();
}

void TChannelPlayerForm::BuildBitRateMenu(QMenu* Menu) {
  auto* group = new QActionGroup(this);
  for (int rate : kLiveBitRates) {
    QAction* a = Menu->addAction(Q(std::to_string(rate) + ",000 bps"));
    a->setCheckable(true);
    a->setData(rate);
    // Each item carries its rate in kbps as data; LiveBaudRateChanged compares that number to move
    // the check mark.
    a->setChecked(rate == fLiveKbps);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, rate] { LiveBaudRateChanged(rate); });
    BitRateItems.push_back(a);
  }
}

void TChannelPlayerForm::BuildDeviceMenu(QMenu* Menu) {
  // Clearing the menu deletes the actions it owns, so the pointers kept in DeviceItems must be
  // dropped along with them.
  Menu->clear();
  DeviceItems.clear();
  auto* group = new QActionGroup(Menu);
  std::vector<std::string> names;
  GetPlayerDeviceNames(names);
  // The tag is the device id given to the player module: -1 for the system default, otherwise the
  // index in the list of names. The entry matching the current id also fills the device label.
  auto add = [&](const std::string& caption, int tag) {
    QAction* a = Menu->addAction(Q(caption));
    a->setCheckable(true);
    a->setData(tag);
    a->setChecked(tag == fDeviceId);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, tag] { OnPlayerDeviceChanged(tag); });
    DeviceItems.push_back(a);
    if (tag == fDeviceId) Value("Playback Device")->setText(Q(caption));
  };
  add(" System Default", -1);
  for (size_t i = 0; i < names.size(); ++i) add(" " + names[i], static_cast<int>(i));
}

// Gives null for an unknown caption. ValueText checks for that, but the other callers use the
// result directly and so must pass a key entered by the constructor.
QLabel* TChannelPlayerForm::Value(const std::string& Caption) const {
  for (const auto& [k, v] : fValues)
    if (k == Caption) return v;
  return nullptr;
}

std::string TChannelPlayerForm::ValueText(const std::string& Caption) const {
  QLabel* l = Value(Caption);
  return l ? l->text().toStdString() : std::string();
}

std::string TChannelPlayerForm::StatusText() const { return ValueText("Status"); }

// Also clears the tool tip, so that the reason for an earlier failure does not linger behind a new
// status. A caller that wants a tool tip sets it after this call.
void TChannelPlayerForm::SetStatus(const std::string& Text) {
  Value("Status")->setText(Q(Text));
  Value("Status")->setToolTip(QString());
}

// ---- Showing values ----

void TChannelPlayerForm::SetColours(bool Active, bool Live) {
  // 0 is live, 1 is archive and 2 is idle; DrawMeter turns these numbers back into a meter scheme.
  fScheme = !Active ? 2 : (Live ? 0 : 1);
  QPalette pal = fPanel->palette();
  pal.setColor(QPalette::Window, Active ? kPanelColour : QColor(92, 93, 96));
  fPanel->setPalette(pal);
  for (QLabel* l : fCaptions) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, Active ? LabelColour(true, Live) : QColor(200, 202, 204));
    l->setPalette(p);
  }
  for (const auto& [k, v] : fValues) {
    QPalette p = v->palette();
    p.setColor(QPalette::WindowText, Active ? QColor(Qt::black) : QColor(240, 240, 240));
    v->setPalette(p);
  }
  Value("Bit Rate")->setText("bps");
  // The meter background depends on the scheme, so it is redrawn here with both levels at zero.
  DrawMeter(0, 0);
}

// Called on every playing tick, so an unchanged time returns before any text is formatted. Zero
// stands for no position and blanks the label.
void TChannelPlayerForm::ShowPosition(DayTime t) {
  if (t == fLastShownPosition) return;
  fLastShownPosition = t;
  Value("Position")->setText(t > 0 ? Q(LocalDateTimeText(false, t)) : QString());
}

void TChannelPlayerForm::ShowPoints() {
  Value("In Point")->setText(fInPoint > 0 ? Q(LocalDateTimeText(false, fInPoint)) : QString("[none]"));
  Value("Out Point")->setText(fOutPoint > 0 ? Q(LocalDateTimeText(false, fOutPoint)) : QString("[none]"));
  // The duration is shown only when the out point lies after the in point; otherwise the field
  // stays blank.
  const DayTime d = fOutPoint - fInPoint;
  Value("Duration")->setText(d > 0 ? Q(DurationText(d)) : QString());
}

void TChannelPlayerForm::DrawMeter(int Left, int Right) {
  const TMeterScheme scheme = fScheme == 0 ? TMeterScheme::Live : fScheme == 1 ? TMeterScheme::Archive
                                                                               : TMeterScheme::Idle;
  // Starts again from a fresh background each time, because the bars of the previous call are
  // painted into the bitmap.
  fMeterBitmap = MeterBackground(scheme);
  const QPixmap level = MeterLevel(scheme);
  QPainter p(&fMeterBitmap);
  const int h = level.height();
  // Scales a level of 0 to 32767 to a bar height, clamping values outside that range. With a level
  // image 100 pixels high, 16384 gives 50, so the lower 50 rows are copied to the same height in
  // the meter and the bar grows from the bottom.
  const int left = static_cast<int>(std::lround(h * std::clamp(Left, 0, 32767) / 32767.0));
  const int right = static_cast<int>(std::lround(h * std::clamp(Right, 0, 32767) / 32767.0));
  p.drawPixmap(6, h - left, level, 0, h - left, level.width(), left);
  p.drawPixmap(fMeterBitmap.width() - 6 - level.width(), h - right, level, 0, h - right, level.width(), right);
  // The painter is closed first, so that the label receives a finished bitmap.
  p.end();
  fMeter->setPixmap(fMeterBitmap);
}

// ---- Selection and activation ----

void TChannelPlayerForm::SelectChannel(const std::string& ChannelName, int Channel, DayTime Time) {
  // Channels count from 0 inside the program and from 1 on screen: channel 0 without a name
  // becomes "Channel(1)".
  fChannelName = ChannelName.empty() ? "Channel(" + std::to_string(Channel + 1) + ")" : ChannelName;
  setWindowTitle(Q(fChannelName));
  const bool active = fPlayerModule->IsActive(kPlayerChannel);
  // This channel is already being monitored or asked for, so the stream goes on undisturbed and
  // only the time to return to is remembered.
  if (fLive && (active || fRequestPending) && Channel == fChannel) {
    fSelectedTime = Time;
    fPosition = 0;
  } else if (fLive && active) {
    fSelectedTime = Time;
    fPosition = 0;
    // Stopping clears fLive, which is why monitoring is started explicitly again, now with the new
    // channel.
    StopActExecute();
    fChannel = Channel;
    PlayLiveActExecute();
  } else if (active) {
    // The stop comes first because it reports the last position under fChannel, which must still
    // be the old channel. It also stores the played position in fPosition, so that is cleared
    // afterwards; PlayActExecute then starts from the new time instead of resuming the old one.
    StopActExecute();
    fChannel = Channel;
    fSelectedTime = Time;
    fPosition = 0;
    PlayActExecute();
  } else {
    fChannel = Channel;
    fSelectedTime = Time;
    fPosition = 0;
    ShowPosition(Time);
  }
  UpdateActions();
}

bool TChannelPlayerForm::IsPlayerActive() { return fPlayerModule->IsActive(kPlayerChannel); }

// Tells the host which channel and time this window stands at when it becomes active. Monitoring
// reports time 0, as there is no archive position to follow.
void TChannelPlayerForm::FormActivate() {
  if (fPlaying && !fLive) return;  // the timer reports
  const DayTime t = CurrentTime();
  if ((t > 1 || fChannel >= 0) && OnPositionChanged) OnPositionChanged(*this, fChannel, fLive ? 0 : t);
}

bool TChannelPlayerForm::InArchive(DayTime t) {
  // A time of 1 or less counts as not set. The range starts as 0 to 0, so a host that leaves it
  // untouched also means the time is not in the archive.
  if (t <= 1 || !OnGetArchiveRange) return false;
  DayTime from = 0, to = 0;
  OnGetArchiveRange(*this, fChannel, t, from, to);
  return to > from;
}

// ---- Playing ----

void TChannelPlayerForm::TakeCompletion() {
  // The window only holds a reference to the client module, which may still have this handler when
  // the window is gone. The weak pointer is tested first because fClosed may be read only while
  // the window exists.
  std::weak_ptr<bool> alive = fAlive;
  fClientMod.OnCommandDone = [this, alive](TAudioLoggerClientMod&, bool success,
                                           std::unique_ptr<TClientHttpStream> stream, const std::string& text) {
    if (alive.expired() || fClosed) return;  // the stream goes with the call
    CommandDone(success, std::move(stream), text);
  };
}

// Plays the archive from Start for at most MaxDuration, both in days. Start is passed by value, so
// the stop below can change fPosition without moving the start. When the range is refused, the
// earlier playback has already been stopped.
void TChannelPlayerForm::PlayRange(DayTime Start, DayTime MaxDuration) {
  if (fClientMod.IsBusy() || fRequestPending) return;
  StopActExecute();
  fLive = false;
  DayTime from = 0, to = 0;
  if (OnGetArchiveRange) OnGetArchiveRange(*this, fChannel, Start, from, to);
  // Also true without a handler, since both ends are then still 0.
  if (!(to > from)) {
    MessageDlg("The selected time range does not exist in the archive!", TMsgDlgType::mtInformation, mbOK, this);
    return;
  }
  // A start before the archived range moves up to its beginning.
  if (Start < from) Start = from;
  DayTime end = to;
  // MaxDuration shortens the range only from one second upwards; 1e-9 day is about 0.09 ms and
  // absorbs rounding. A five-second preview with only three seconds of archive left ends at the
  // archive's end.
  if (MaxDuration >= kOneSecond - 1e-9 && Start + MaxDuration < to) end = Start + MaxDuration;
  // The range must be longer than one second; exactly one second is refused.
  if (end - Start <= kOneSecond + 1e-9) {
    MessageDlg("The selected time range is to small to play!", TMsgDlgType::mtInformation, mbOK, this);
    return;
  }
  // One request covers at most a day, even when MaxDuration was too short to be applied above.
  if (end - Start > 1) end = Start + 1;
  // Serves as the base for the running position and as the time that Replay starts from, until the
  // response gives a more exact one.
  fStartTime = Start;
  ShowPosition(Start);
  fPlayerModule->Configure(kPlayerChannel, fDeviceId, 10, 25, true);
  SetColours(true, false);
  TakeCompletion();
  SetStatus("Requesting archived audio...");
  fClientMod.RequestMp3(fChannel, Start, end);
  // Taken from the module rather than set to true, so a request that already ended inside the call
  // leaves nothing pending.
  fRequestPending = fClientMod.IsBusy();
}

// Resumes at the last played position if there is one, otherwise starts at the selected time. The
// length of 1 is one day.
void TChannelPlayerForm::PlayActExecute() { PlayRange(fPosition >= 1 ? fPosition : fSelectedTime, 1); }
void TChannelPlayerForm::ReplayActExecute() { PlayRange(fStartTime, 1); }
void TChannelPlayerForm::PreviewInPointActExecute() { PlayRange(fInPoint, 5 * kOneSecond); }
// Runs up to the out point: with 12:00:10 marked, it asks for 12:00:05 to 12:00:10.
void TChannelPlayerForm::PreviewOutPointActExecute() { PlayRange(fOutPoint - 5 * kOneSecond, 5 * kOneSecond); }

void TChannelPlayerForm::PlayLiveActExecute() {
  if (fClientMod.IsBusy() || fRequestPending) return;
  StopActExecute();
  // Stopping an archive playback leaves its position in fPosition. It is kept as the selected
  // time, so ending the monitoring shows that place again.
  if (fPosition > 1) fSelectedTime = fPosition;
  fStartTime = 0;
  fStatusTimer->stop();
  ShowPosition(0);
  // Set only after StopActExecute, which clears it.
  fLive = true;
  SetColours(true, true);
  TakeCompletion();
  SetStatus("Requesting live audio stream...");
  fClientMod.RequestLive(fChannel, static_cast<uint16_t>(fLiveKbps));
  fRequestPending = fClientMod.IsBusy();
}

// Takes over the stream of a finished request and cues it. Sound does not start here but in
// PlayerStatusTimeTimer, once the module reports the channel as cued.
void TChannelPlayerForm::CommandDone(bool Success, std::unique_ptr<TClientHttpStream> Stream,
                                     const std::string& ResponseText) {
  // Cleared before anything else, so that StopActExecute on the failure paths does not abort a
  // command that is just completing.
  fRequestPending = false;
  if (!Success || !Stream) {
    StopActExecute();
    ShowMessage("Unable to access audio stream. " + ResponseText, this);
    return;
  }
  // Only the exact type is accepted, ignoring case and surrounding blanks; a missing header fails
  // as well.
  if (!SameTextIgnoreCase(Trim(Stream->ResponceHeaderValue("content-type")), "audio/mpeg")) {
    Stream.reset();
    StopActExecute();
    ShowMessage("Audio stream is not MPEG audio. " + ResponseText, this);
    return;
  }
  // The response date replaces the requested start as the base of the position. For a live stream
  // it is the only source, since fStartTime was set to 0 with the request.
  const std::string modified(Trim(Stream->ResponceHeaderValue("last-modified")));
  if (!modified.empty()) {
    try {
      fStartTime = ParseHttpDate(modified);
    } catch (const std::exception&) {
      // A date that does not read counts as none.
    }
    if (!fLive && OnPositionChanged) OnPositionChanged(*this, fChannel, fStartTime);
  }
  try {
    fPlayerModule->SetVolume(kPlayerChannel, fVolumeStep / 2.0);
    fPlayerModule->Configure(kPlayerChannel, fDeviceId, 10, 25, true);
    // Open takes a plain pointer, so ownership is released before the call and the catch below
    // decides who still has it.
    TClientHttpStream* source = Stream.release();
    try {
      fPlayerModule->Open(kPlayerChannel, source, true, false, 0, 0, 0.0);
    } catch (const EPlayerMod& e) {
      // Refused before the module took the stream: it is still ours.
      const std::string why = e.what();
      // The two refusals are recognised by their text, so these strings must match the module's
      // messages exactly. After other errors the stream counts as the module's and is not deleted
      // here.
      if (why == "Invalid player channel!" || why == "The selected player channel is currently in use!") delete source;
      throw;
    }
    SetStatus(fLive ? "Cueing live audio stream..." : "Cueing archived audio stream...");
    fPosition = fStartTime;
    fStatusTimer->start(200);
  } catch (const std::exception& e) {
    fStatusTimer->stop();
    StopActExecute();
    ShowMessage(e.what(), this);
  }
}

// One step of the playback watch: wait for the cue, start the output, follow the position, then
// handle a failure or the end. Only the first branch re-arms the timer; in the others polling ends
// unless a new request starts it again.
void TChannelPlayerForm::PlayerStatusTimeTimer() {
  fStatusTimer->stop();
  TPlayerMod& m = *fPlayerModule;
  if (fRequestPending || m.IsActive(kPlayerChannel)) {
    if (fPlaying) {
      fStatusTimer->setInterval(100);
      m.RefreshStatus(kPlayerChannel);
      int left = 0, right = 0;
      m.GetLevels(kPlayerChannel, left, right);
      DrawMeter(left, right);
      Value("Bit Rate")->setText(Q(BitRateText(m.GetBitRate(kPlayerChannel))));
      int64_t size = 0;
      uint32_t rate = 0;
      m.GetSizeAndRate(kPlayerChannel, size, rate);
      // Samples played divided by the sample rate give seconds, and 86400 turns them into days:
      // 441000 samples at 44100 Hz are 10 seconds after fStartTime. With no rate known yet the old
      // position stands.
      if (rate > 0) fPosition = fStartTime + (static_cast<double>(m.GetPosition(kPlayerChannel)) / rate) / 86400.0;
      ShowPosition(fPosition);
      if (!fLive && OnPositionChanged) OnPositionChanged(*this, fChannel, fPosition);
    } else if (m.IsCued(kPlayerChannel)) {
      SetStatus((fLive ? "Monitoring from: " : "Playing archive: ") + LocalDateTimeText(false, fStartTime));
      fStatusTimer->setInterval(200);
      // Asked again because the module works in its own threads and the stream may have ended
      // since the check above.
      if (m.IsActive(kPlayerChannel)) {
        m.ResumeOutput(kPlayerChannel);
        // From the next tick on, the playing branch runs and the interval drops to 100 ms.
        fPlaying = true;
      } else {
        StopActExecute();
        return;
      }
    } else {
      fStatusTimer->setInterval(200);
    }
    fStatusTimer->start();
  } else if (const std::string failure = m.LastError(kPlayerChannel); !failure.empty()) {
    // The device could not be opened or was lost: said here, and the
    // window is ready to play again.
    const std::string device(Trim(ValueText("Playback Device")));
    StopActExecute();
    // Must follow StopActExecute, which writes "Stopped", and come before the tool tip, which
    // SetStatus clears.
    SetStatus("Unable to play on " + device);
    Value("Status")->setToolTip(Q(failure));
    ShowMessage("Unable to play audio on " + device + ". " + failure + ".", this);
  } else if (fPlaying && fLive) {
    fPlaying = false;
    PlayLiveActExecute();  // the stream ended: monitor again
  } else {
    StopActExecute();  // the end of the archive, or a stream that ended before it was started
  }
}

// Brings the window to idle from any state, and may be called when nothing is playing. Afterwards
// fLive, fPlaying and fRequestPending are false and the status reads "Stopped".
void TChannelPlayerForm::StopActExecute() {
  fStatusTimer->stop();
  TPlayerMod& m = *fPlayerModule;
  // Both are read before the stop, because the steps below change them and still need the earlier
  // values.
  const bool wasActive = m.IsActive(kPlayerChannel), wasLive = fLive;
  if (wasActive) m.Stop(kPlayerChannel, true);
  Value("Bit Rate")->setText("bps");
  // Only this window's own request is given up.
  if (fRequestPending && fClientMod.IsBusy()) fClientMod.AbortCommand();
  fRequestPending = false;
  if (fLive) {
    // A live position means nothing once the stream is gone, so it is cleared and the selected
    // time is shown instead.
    fStartTime = 0;
    fPosition = 0;
    fLive = false;
  } else {
    int64_t size = 0;
    uint32_t rate = 0;
    // For archive audio the place reached is worked out once more, which is what lets Play resume
    // there. Without a known rate or any played samples the earlier position is kept.
    m.GetSizeAndRate(kPlayerChannel, size, rate);
    const int64_t played = m.GetPosition(kPlayerChannel);
    if ((fPlaying || wasActive) && rate > 0 && played > 0) fPosition = fStartTime + (static_cast<double>(played) / rate) / 86400.0;
  }
  fPlaying = false;
  SetColours(false, false);
  const DayTime shown = fPosition > 1 ? fPosition : fSelectedTime;
  ShowPosition(shown);
  // The host follows archive positions only, so the end of monitoring is not reported.
  if (!wasLive && OnPositionChanged && fChannel >= 0) OnPositionChanged(*this, fChannel, shown);
  SetStatus("Stopped");
}

// ---- Points ----

void TChannelPlayerForm::SetInPointActExecute() {
  fInPoint = CurrentTime();
  ShowPoints();
}

void TChannelPlayerForm::SetOutPointActExecute() {
  fOutPoint = CurrentTime();
  ShowPoints();
}

// Goes through SelectChannel with the same channel, so a running archive playback restarts at the
// in point while an idle window just shows it. The host is told separately, as SelectChannel does
// not always report.
void TChannelPlayerForm::GoInPointActExecute() {
  SelectChannel(fChannelName, fChannel, fInPoint);
  if (OnPositionChanged) OnPositionChanged(*this, fChannel, fInPoint);
}

void TChannelPlayerForm::GoOutPointActExecute() {
  SelectChannel(fChannelName, fChannel, fOutPoint);
  if (OnPositionChanged) OnPositionChanged(*this, fChannel, fOutPoint);
}

void TChannelPlayerForm::ExtractSelectsionActExecute() {
  // The host fills the list with the archive items between the two points. Without a handler it
  // stays empty, which ends in the same message as a range with no audio.
  TFileItemList list;
  if (OnGetExtractList) OnGetExtractList(*this, fChannelName, fChannel, fInPoint, fOutPoint, list);
  if (list.Count() == 0) {
    MessageDlg("The specified time range does not exist in the archive for channel " + fChannelName + "!",
               TMsgDlgType::mtInformation, mbOK, this);
    return;
  }
  if (OnExtract) OnExtract(fChannelName, fChannel, list);
}

// ---- Bit rate, device, volume ----

void TChannelPlayerForm::LiveBaudRateChanged(int Kbps) {
  fLiveKbps = Kbps;
  for (QAction* a : BitRateItems) a->setChecked(a->data().toInt() == Kbps);
  PlayLiveAct->setText(Q("Monitor (" + std::to_string(Kbps) + ")"));
  // The rate is part of the live request, so a running stream has to be requested again. A request
  // still on its way keeps the rate it was sent with.
  if (fLive && (fPlaying || IsPlayerActive())) {
    StopActExecute();
    PlayLiveActExecute();
  }
}

// Only stores the choice. It reaches the player module at the next Configure call, in PlayRange or
// CommandDone.
void TChannelPlayerForm::OnPlayerDeviceChanged(int DeviceId) {
  fDeviceId = DeviceId;
  for (QAction* a : DeviceItems) {
    a->setChecked(a->data().toInt() == DeviceId);
    if (a->data().toInt() == DeviceId) Value("Playback Device")->setText(a->text());
  }
}

void TChannelPlayerForm::StepVolume(int Delta) {
  // In half-decibel steps this limits the volume to -64.0 to +32.0 db.
  fVolumeStep = std::clamp(fVolumeStep + Delta, -128, 64);
  Value("Volume")->setText(Q(VolumeText(fVolumeStep)));
  // Applied at once, and again in CommandDone before each new stream is opened.
  fPlayerModule->SetVolume(kPlayerChannel, fVolumeStep / 2.0);
}

void TChannelPlayerForm::VolumeUpActExecute() { StepVolume(1); }
void TChannelPlayerForm::VolumeDownActExecute() { StepVolume(-1); }

// Makes a held button repeat its action. The timer travels to eventFilter as a property of the
// button, so one filter serves both buttons.
void TChannelPlayerForm::RepeatButton(QToolButton* Button, QAction* Action) {
  QTimer* timer = Action == VolumeUpAct ? fVolumeUpTimer : fVolumeDownTimer;
  Button->installEventFilter(this);
  Button->setProperty("repeatTimer", QVariant::fromValue(static_cast<QObject*>(timer)));
  connect(timer, &QTimer::timeout, this, [this, timer, Action] {
    // The repeat speeds up: the first comes 600 ms after the press, the next after 500, 400 and
    // 300 ms, and then one every 200 ms.
    if (timer->interval() > 200) timer->setInterval(timer->interval() - 100);
    // Refreshed before the test so that holding the button ends at the volume limit.
    UpdateActions();
    if (!Action->isEnabled()) {
      timer->stop();
      return;
    }
    Action->trigger();
  });
}

bool TChannelPlayerForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
    auto* timer = qobject_cast<QTimer*>(watched->property("repeatTimer").value<QObject*>());
    auto* mouse = static_cast<QMouseEvent*>(event);
    // A press passes 600 again, which undoes the shorter interval left by the previous hold. The
    // event still goes on to the button, so normal clicks keep working.
    if (timer && mouse->button() == Qt::LeftButton) {
      if (event->type() == QEvent::MouseButtonPress)
        timer->start(600);
      else
        timer->stop();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Enabling ----

void TChannelPlayerForm::UpdateActions() {
  // Derives every enabled state afresh from the player, the client module and the stored times. It
  // runs on a 200 ms timer and may ask the host for archive ranges several times per pass, so
  // OnGetArchiveRange should be quick and free of side effects.
  const bool active = IsPlayerActive();
  const bool busy = fClientMod.IsBusy();
  const bool channel = fChannel >= 0;
  const DayTime t = CurrentTime();
  const bool tInArchive = InArchive(t);
  // Points can be marked while archive audio plays, or when idle if a time inside the archive is
  // selected, but not while monitoring.
  const bool canMark = !fLive && ((fPlaying && active) || (fSelectedTime > 1 && tInArchive));
  SetInPointAct->setEnabled(canMark);
  SetOutPointAct->setEnabled(canMark);
  const bool inOk = !fLive && channel && InArchive(fInPoint);
  const bool outOk = !fLive && channel && InArchive(fOutPoint);
  GoInPointAct->setEnabled(inOk);
  PreviewInPointAct->setEnabled(inOk);
  GoOutPointAct->setEnabled(outOk);
  PreviewOutPointAct->setEnabled(outOk);
  PlayAct->setEnabled(channel && fSelectedTime > 1 && !active && !busy && tInArchive);
  StopAct->setEnabled(fPlaying || fRequestPending || active);
  ReplayAct->setEnabled(!busy && InArchive(fStartTime) && channel && !active);
  // Stays enabled during playback, so the user can change straight from the archive to live audio.
  PlayLiveAct->setEnabled(!busy && channel);
  // Needs at least one second between the points, less the rounding tolerance, and both points
  // must lie in the archive.
  ExtractSelectsionAct->setEnabled(!fLive && fOutPoint - fInPoint >= kOneSecond - 1e-9 && channel && inOk && outOk);
  VolumeDownAct->setEnabled(fVolumeStep >= -126);
  VolumeUpAct->setEnabled(fVolumeStep < 64);
}

// ---- Closing ----

void TChannelPlayerForm::closeEvent(QCloseEvent* event) {
  // The shutdown work is done once, even if the window is closed again later; Closed is emitted
  // each time.
  if (!fClosed) {
    // A request still on its way: its completion must not reach a closed window.
    if (fRequestPending) {
      // The handler goes before the abort, so that a completion caused by the abort finds nobody
      // to call. Clearing the flag then keeps StopActExecute from aborting a second time.
      fClientMod.OnCommandDone = nullptr;
      fClientMod.AbortCommand();
      fRequestPending = false;
    }
    fClosed = true;
    StopActExecute();
    fUpdateTimer->stop();
  }
  event->accept();
  emit Closed();
}

}  // namespace tw
