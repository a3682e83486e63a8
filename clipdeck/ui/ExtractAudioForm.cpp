/*
 * Turns a marked time span of one channel into a list of MP3 files and fetches them on a worker
 * thread, behind a dialog with options, a round gauge and an error panel. UpdateExtractInformation
 * cuts the recorded sessions to the span, estimates size and file count, and ends in the state
 * Ready or Error. A click on the gauge runs it again, this time building the file list, and starts
 * the thread. While Busy, a timer polls the thread's counters; its end comes back as a posted call
 * tagged with the run number fRun, so a notice of an older run is dropped.
 */
#include "clipdeck/ui/ExtractAudioForm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/Files.h"
#include "platform/store/Folders.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"
#include "client/logger/DefaultPaths.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/logger/SizeText.h"
#include "clipdeck/ui/FormPlacement.h"
#include "clipdeck/ui/ImageModule.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/ShowMessagePrompt.h"
#include "shared/config/ConfigObject.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

constexpr const char* kExtractSection = "Extract";
// A DayTime counts days, so this factor turns it into milliseconds.
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kTwoSecondsMs = 2000;

// Durations are compared in whole milliseconds, so that a range of exactly
// two seconds is two seconds.
int64_t Ms(DayTime d) { return static_cast<int64_t>(std::llround(d * kMsPerDay)); }

// "HH:NN:SS" of a duration below a day.
std::string ClockText(DayTime d) {
  // Rounds to the nearest second, so 59.6 s reads 00:01:00. The lower bound of 0 catches the tiny
  // negative rest that ExtractDurationText can leave after taking off whole days.
  const int64_t s = std::max<int64_t>(0, std::llround(d * 86400.0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600 % 24),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

}  // namespace

// Gives the recorded parts of the span from start to end. The sessions must be in ascending order
// without overlaps. One that ends exactly at start or begins exactly at end is left out. With
// sessions 8-10, 11-13 and 14-16 and a span of 9 to 14, the result is 9-10 and 11-13.
std::vector<TQuvCalendarDateRange> BuildExtractRanges(const std::vector<TQuvCalendarDateRange>& sessions,
                                                      DayTime start, DayTime end) {
  std::vector<TQuvCalendarDateRange> out;
  size_t first = 0;
  while (first < sessions.size() && !(sessions[first].EndDate > start)) ++first;
  if (first == sessions.size()) return out;
  // Walks on to the first session that reaches end, or to the last one there is. That session may
  // lie wholly behind end when the span stops in a gap, which the break in the loop below sorts
  // out.
  size_t last = first;
  while (last + 1 < sessions.size() && !(sessions[last].EndDate >= end)) ++last;
  for (size_t i = first; i <= last; ++i) {
    if (sessions[i].StartDate >= end) break;
    out.push_back(sessions[i]);
  }
  if (out.empty()) return out;
  // Sessions in between lie inside the span, so clipping the outer two is enough. With a single
  // session both lines act on the same entry.
  if (out.front().StartDate < start) out.front().StartDate = start;
  if (out.back().EndDate > end) out.back().EndDate = end;
  return out;
}

TFileCount CalcFileCount(DayTime d, DayTime c) {
  if (Ms(d) <= Ms(c)) return {Ms(d) > kTwoSecondsMs ? 1 : 0, d};
  const double q = static_cast<double>(Ms(d)) / static_cast<double>(Ms(c));
  const double whole = std::trunc(q);
  if (q - whole < 0.1) return {static_cast<int>(whole), d / whole};
  return {static_cast<int>(whole) + 1, c};
}

// Counts a kilobit as 1024 bits: one hour at 128 gives 3600 * 128 * 1024 / 8 = 58982400 bytes. The
// rounded seconds are a 64-bit value, which keeps the product from overflowing an int, and
// dividing last loses no fraction early.
int64_t EstimateMp3Bytes(DayTime duration, int bitRateKbps) {
  return std::llround(duration * 86400.0) * bitRateKbps * 1024 / 8;
}

// Blank text falls back to the channel's display name, which is cleaned in the same way. Replacing
// the slashes keeps the name from adding folders to the path: "Studio-A 10:30" becomes "Studio_A
// 10;30". Working byte by byte is fine for UTF-8, as these ASCII values don't occur inside its
// longer sequences.
std::string CleanBaseFileName(const std::string& text, const std::string& displayName) {
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  std::string name = blank ? displayName : text;
  for (char& c : name) {
    if (c == ':') c = ';';
    else if (c == '/' || c == '\\' || c == '@' || c == '-') c = '_';
  }
  return name;
}

// One and a half days read "1 day(s) 12:00:00". Days are counted from rounded milliseconds, so a
// value a hair below 1.0 still counts as one day, and ClockText raises the slightly negative rest
// to zero.
std::string ExtractDurationText(DayTime d) {
  const int64_t days = std::max<int64_t>(0, Ms(d) / kMsPerDay);
  if (days == 0) return ClockText(d);
  return std::to_string(days) + " day(s) " + ClockText(d - static_cast<double>(days));
}

// Goes between brackets into file names and into the name of the common folder.
std::string ExtractSpanText(DayTime start, DayTime end) {
  return UtcDateToRequestStr(start) + "_" + UtcTimeToRequestStr(start) + " to " + UtcDateToRequestStr(end) + "_" +
         UtcTimeToRequestStr(end);
}

// Climbs to the closest folder that exists, because free space is asked for before the destination
// is created. The check for an unchanged parent ends the loop at the top, and an empty path gives
// "/".
std::string NearestExistingFolder(const std::string& path) {
  std::string p = ExcludeTrailingSlash(path);
  while (!p.empty() && !DirectoryExists(p)) {
    const std::string up = ExtractFileDir(p);
    if (up == p) break;
    p = up;
  }
  return p.empty() ? "/" : p;
}

// ---- the gauge ----

TProgressEllipseFrame::TProgressEllipseFrame(QWidget* parent) : QWidget(parent) {
  setMinimumSize(60, 60);
  setCursor(Qt::PointingHandCursor);
}

// Takes a fraction from 0 to 1, not a percentage; values outside are clamped. 0.25 puts the end
// angle 90 degrees past the start and makes the text " 25%", whose padding is trimmed when
// painted.
void TProgressEllipseFrame::SetPercentCompleted(double Percent) {
  fPercent = std::clamp(Percent, 0.0, 1.0);
  fEndAngle = fStartAngle + fPercent * 360.0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3.0f%%", fPercent * 100);
  fProgressText = QString::fromLatin1(buf);
  update();
}

// Text and glyph share the middle of the gauge, so turning the text on drops the glyph. Turning it
// off brings none back; SetGlyphImageIndex has to follow.
void TProgressEllipseFrame::SetShowText(bool v) {
  fShowText = v;
  if (v) fGlyphImageIndex = -1;
  update();
}

void TProgressEllipseFrame::SetGlyphImageIndex(int index) {
  fGlyphImageIndex = index;
  update();
}

// Both points are fractions of the outer ellipse's box, with (0, 0) at the top left, so the
// gradient scales with the widget.
void TProgressEllipseFrame::SetGradient(QPointF start, QPointF end) {
  fGradientStart = start;
  fGradientEnd = end;
  update();
}

// The width of the ring: 8 % of the shorter side but at least 10 pixels. A side of 200 gives 16, a
// side of 100 gives 10 instead of 8.
double TProgressEllipseFrame::InnerMargin() const {
  return std::max(10.0, std::min(0.08 * width(), 0.08 * height()));
}

// Shared by painting and the click test, so the clickable area matches the inner disc on screen.
QRectF TProgressEllipseFrame::InnerEllipse() const {
  const double m = InnerMargin();
  return QRectF(rect()).adjusted(m, m, -m, -m);
}

// Paints in layers: a dark disc as the empty track, the pie of the progress over it, then the
// inner disc, which covers the pie's centre and leaves a ring. Changing the order would hide the
// progress or fill the middle.
void TProgressEllipseFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF outer = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x3a, 0x3a, 0x40));
  p.drawEllipse(outer);
  QLinearGradient gradient(outer.left() + fGradientStart.x() * outer.width(), outer.top() + fGradientStart.y() * outer.height(),
                           outer.left() + fGradientEnd.x() * outer.width(), outer.top() + fGradientEnd.y() * outer.height());
  gradient.setColorAt(0, QColor(0x2e, 0x8b, 0x57));
  gradient.setColorAt(1, QColor(0x7c, 0xfc, 0x00));
  p.setBrush(gradient);
  // Qt counts sixteenths of a degree counter-clockwise from three o'clock;
  // the pie runs clockwise from the start angle (90: twelve o'clock).
  p.drawPie(outer, static_cast<int>(fStartAngle * 16), static_cast<int>(-(fEndAngle - fStartAngle) * 16));
  const QRectF inner = InnerEllipse();
  p.setBrush(QColor(0x20, 0x20, 0x24));
  p.drawEllipse(inner);
  // A box of half the inner ellipse's width and height about the same centre, which keeps text and
  // icon clear of the ring.
  const QRectF middle(inner.center() - QPointF(inner.width() / 4, inner.height() / 4), inner.size() / 2);
  if (fShowText) {
    QFont f = font();
    f.setPixelSize(std::max(8, static_cast<int>(middle.height() * 0.5)));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(middle, Qt::AlignCenter, fProgressText.trimmed());
  } else if (fGlyphImageIndex >= 0) {
    PlayerIcon(fGlyphImageIndex).paint(&p, middle.toRect());
  }
}

void TProgressEllipseFrame::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Tests the point against the ellipse equation, so clicks on the ring or in the corners do
    // nothing. The radii are checked first to avoid dividing by zero in a very small widget. The
    // base call after the handler still uses this widget, so the handler must not delete it.
    const QRectF inner = InnerEllipse();
    const QPointF d = event->position() - inner.center();
    const double rx = inner.width() / 2, ry = inner.height() / 2;
    if (rx > 0 && ry > 0 && (d.x() * d.x()) / (rx * rx) + (d.y() * d.y()) / (ry * ry) <= 1.0 && OnInnerClick)
      OnInnerClick();
  }
  QWidget::mouseReleaseEvent(event);
}

// ---- the dialog ----

TExtractAudio::TExtractAudio(TPlayerModules& modules, QWidget* parent) : TPlayerForm(parent), fModules(modules) {
  setWindowTitle(QStringLiteral("Extract Audio"));
  setObjectName(QStringLiteral("ExtractAudio"));
  fConfigStorePath = TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);
  auto* caption = new QHBoxLayout();
  auto tool = [this](int image, const char* tip) {
    auto* b = new QToolButton(this);
    b->setIcon(PlayerIcon(image));
    b->setToolTip(QString::fromLatin1(tip));
    b->setMinimumSize(40, 40);
    return b;
  };
  CloseFormBtn = tool(kImgClose, "Close");
  connect(CloseFormBtn, &QToolButton::clicked, this, &QWidget::close);
  auto* title = new QLabel(QStringLiteral("Extract Marked Audio"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  title->setFont(big);
  title->setAlignment(Qt::AlignCenter);
  ShowSettingsBtn = tool(kImgSettings, "Settings");
  // The settings form is looked up at the click rather than here, so it may be set after this
  // dialog is built, or be absent.
  connect(ShowSettingsBtn, &QToolButton::clicked, this, [this] {
    if (fModules.SettingsForm) ShowFormCentered(this, *fModules.SettingsForm);
  });
  AbortExtractBtn = tool(kImgStop, "Stop");
  connect(AbortExtractBtn, &QToolButton::clicked, this, [this] { AbortClick(); });
  AbortExtractBtn->hide();
  caption->addWidget(CloseFormBtn);
  caption->addWidget(title, 1);
  caption->addWidget(AbortExtractBtn);
  caption->addWidget(ShowSettingsBtn);
  outer->addLayout(caption);

  // The body has no layout of its own: LayoutForm sets the geometry of the options, the status
  // area, the line and the error panel inside it.
  auto* body = new QWidget(this);
  outer->addWidget(body, 1);
  OptionsLayout = new QWidget(body);
  auto* options = new QVBoxLayout(OptionsLayout);
  options->setContentsMargins(0, 0, 0, 0);
  auto* nameForm = new QFormLayout();
  FileNameEdit = new QLineEdit(OptionsLayout);
  FileNameEdit->setPlaceholderText(QStringLiteral("Enter File Name"));
  nameForm->addRow(QStringLiteral("Extract Base File Name:"), FileNameEdit);
  options->addLayout(nameForm);
  auto* split = new QHBoxLayout();
  SplitFilesCheckBox = new QCheckBox(QStringLiteral("Multiple Files"), OptionsLayout);
  FileMaxHoursSpinBox = new QDoubleSpinBox(OptionsLayout);
  // The lower bound keeps the split length above zero, which CalcFileCount needs for its division.
  FileMaxHoursSpinBox->setRange(0.25, 24);
  FileMaxHoursSpinBox->setSingleStep(0.25);
  FileMaxHoursSpinBox->setDecimals(2);
  FileMaxHoursSpinBox->setValue(1);
  FileSplitUnitLabel = new QLabel(QStringLiteral("hour"), OptionsLayout);
  split->addWidget(SplitFilesCheckBox);
  split->addWidget(FileMaxHoursSpinBox);
  split->addWidget(FileSplitUnitLabel);
  split->addStretch(1);
  options->addLayout(split);
  C_AppendExtractDate = new QCheckBox(QStringLiteral("Append Date Time To File"), OptionsLayout);
  C_PlaceFilesInFolder = new QCheckBox(QStringLiteral("Place multiple files in folder"), OptionsLayout);
  C_IncludeID3tags = new QCheckBox(QStringLiteral("Include ID3 tags"), OptionsLayout);
  // These start checked, and LoadFormState uses the state it finds as the default for a key that
  // is absent.
  for (QCheckBox* c : {C_AppendExtractDate, C_PlaceFilesInFolder, C_IncludeID3tags}) {
    c->setChecked(true);
    options->addWidget(c);
  }
  MarkedAudioLabel = new QLabel(OptionsLayout);
  AvailableAudioLabel = new QLabel(OptionsLayout);
  DiskSpaceLabel = new QLabel(OptionsLayout);
  RecordSesionsLabel = new QLabel(OptionsLayout);
  for (QLabel* l : {MarkedAudioLabel, AvailableAudioLabel, DiskSpaceLabel, RecordSesionsLabel}) options->addWidget(l);
  options->addStretch(1);

  StatusLayout = new QWidget(body);
  // The status area has no layout either; eventFilter places the gauge and the label whenever it
  // is resized.
  StatusLayout->installEventFilter(this);
  TProgressEllipseFrame1 = new TProgressEllipseFrame(StatusLayout);
  TProgressEllipseFrame1->OnInnerClick = [this] { GaugeClick(); };
  ExtractStatusLabel = new QLabel(StatusLayout);
  ExtractStatusLabel->setAlignment(Qt::AlignCenter);
  StatusBottomLine = new QFrame(body);
  StatusBottomLine->setFrameShape(QFrame::HLine);

  DisplayErrorPanel = new QFrame(body);
  DisplayErrorPanel->setFrameShape(QFrame::StyledPanel);
  auto* error = new QVBoxLayout(DisplayErrorPanel);
  auto* errorTitle = new QLabel(QStringLiteral("ERROR"), DisplayErrorPanel);
  errorTitle->setAlignment(Qt::AlignCenter);
  QFont bold = errorTitle->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.4);
  errorTitle->setFont(bold);
  DisplayErrorLabel = new QLabel(DisplayErrorPanel);
  DisplayErrorLabel->setWordWrap(true);
  DisplayErrorLabel->setAlignment(Qt::AlignCenter);
  DisplayErrorCloseBtn = new QToolButton(DisplayErrorPanel);
  DisplayErrorCloseBtn->setText(QStringLiteral("Close"));
  connect(DisplayErrorCloseBtn, &QToolButton::clicked, this, &QWidget::close);
  error->addWidget(errorTitle);
  error->addWidget(DisplayErrorLabel, 1);
  error->addWidget(DisplayErrorCloseBtn, 0, Qt::AlignCenter);
  DisplayErrorPanel->hide();
  // Installed once the panels exist, since a resize of the body leads to LayoutForm, which touches
  // them.
  body->installEventFilter(this);

  ExtractStatusTimer = new QTimer(this);
  ExtractStatusTimer->setInterval(500);
  connect(ExtractStatusTimer, &QTimer::timeout, this, [this] { ExtractStatusTimerTimer(); });

  // Connected after the spin box has its first value, as these handlers recount with the stored
  // range, which SetExtractInformation provides. The other options need no handler:
  // StartExtraction reads them when it builds the list.
  connect(SplitFilesCheckBox, &QCheckBox::toggled, this,
          [this] { UpdateExtractInformation(true, fChannelIdx, fStartDateTime, fEndDateTime); });
  connect(FileMaxHoursSpinBox, &QDoubleSpinBox::valueChanged, this, [this](double v) {
    FileSplitUnitLabel->setText(v == 1.0 ? QStringLiteral("hour") : QStringLiteral("hours"));
    UpdateExtractInformation(true, fChannelIdx, fStartDateTime, fEndDateTime);
  });
  SetDriveSpaceProc(nullptr);
  resize(460, 620);
}

TExtractAudio::~TExtractAudio() {
  ++fRun;  // a notice still on its way finds no run
  ExtractStatusTimer->stop();
  if (fExtractClientThread) {
    // Ask the thread to stop, then join it: it has to be finished before the members it was
    // started from go away.
    fExtractClientThread->Terminate();
    fExtractClientThread->WaitFor();
  }
}

// A null function brings back GetDriveSpace; a replacement must fill in the total and the free
// bytes and return false on failure.
void TExtractAudio::SetDriveSpaceProc(TGetDriveSpaceProc proc) {
  fDriveSpace = proc ? std::move(proc) : TGetDriveSpaceProc(GetDriveSpace);
}

// The thread object lives from StartExtraction until ExtractThreadDone, so a run whose work is
// finished still counts as active until its notice is handled.
bool TExtractAudio::IsExtractActive() const { return fExtractClientThread != nullptr; }

// A failed query counts as no free space, so UpdateExtractInformation then reports the whole
// estimate as missing.
uint64_t TExtractAudio::FreeBytesAt(const std::string& folder) const {
  uint64_t total = 0, free = 0;
  if (!fDriveSpace(NearestExistingFolder(folder), total, free)) return 0;
  return free;
}

std::string TExtractAudio::GetBaseFileName() const {
  const std::string display =
      fModules.RequestMod ? fModules.RequestMod->GetChannelInfo(fChannelIdx).DisplayName : std::string();
  return CleanBaseFileName(FileNameEdit->text().toStdString(), display);
}

// The own folder is named after the base name and the span from the first range's start to the
// last range's end, so fExtractRanges must be filled before. With create false the path is merely
// worked out, as the free space check needs.
std::string TExtractAudio::GetExtractDestination(bool ownFolder, bool create) const {
  std::string folder =
      fModules.SettingsForm ? fModules.SettingsForm->AudioExtractPath() : TDefaultPaths::DocumentsPath();
  if (ownFolder && !fExtractRanges.empty())
    folder = JoinPath(folder, GetBaseFileName() + " [" +
                                  ExtractSpanText(fExtractRanges.front().StartDate, fExtractRanges.back().EndDate) + "]");
  if (create && !DirectoryExists(folder)) ForceDirectories(folder);
  return folder;
}

// With the date option on, the piece's own span tells the files apart. Without it, a number
// counted from 1 does so when there are several: the second of three is "Studio(2).mp3", a lone
// file "Studio.mp3".
std::string TExtractAudio::GetExtractFileName(const TQuvCalendarDateRange& piece, int n, int total) const {
  const std::string base = GetBaseFileName();
  if (C_AppendExtractDate->isChecked()) return base + " [" + ExtractSpanText(piece.StartDate, piece.EndDate) + "].mp3";
  if (total > 1) return base + "(" + std::to_string(n) + ").mp3";
  return base + ".mp3";
}

// Works in two passes: the first counts the files, because the folder and the numbering depend on
// the total, and the second fills fFileList unless countOnly is set. It appends to the list, so
// the caller clears it first. Returns the count in both cases.
int TExtractAudio::BuildExtractionList(bool countOnly) {
  const bool limited = SplitFilesCheckBox->isChecked();
  // Rounds the hours to whole minutes before turning them into days: 1.33 h is 79.8 minutes and
  // becomes 80.
  const DayTime c = std::llround(FileMaxHoursSpinBox->value() * 60.0) / 1440.0;
  int count = 0;
  for (const TQuvCalendarDateRange& r : fExtractRanges) {
    const DayTime d = r.EndDate - r.StartDate;
    // Ranges of two seconds or less make no file. The second pass has to skip the same ones, or
    // the numbers would not match the count.
    if (Ms(d) <= kTwoSecondsMs) continue;
    count += limited && Ms(d) > Ms(c) ? CalcFileCount(d, c).Count : 1;
  }
  if (countOnly) return count;
  // The folder is created here, before the thread writes into it; a single file goes straight into
  // the extract folder.
  const std::string folder = GetExtractDestination(count >= 2 && C_PlaceFilesInFolder->isChecked(), true);
  const TSentrovaChannelInfo channel =
      fModules.RequestMod ? fModules.RequestMod->GetChannelInfo(fChannelIdx) : TSentrovaChannelInfo();
  int n = 0;
  for (const TQuvCalendarDateRange& r : fExtractRanges) {
    const DayTime d = r.EndDate - r.StartDate;
    if (Ms(d) <= kTwoSecondsMs) continue;
    const TFileCount pieces = limited && Ms(d) > Ms(c) ? CalcFileCount(d, c) : TFileCount{1, d};
    DayTime from = r.StartDate;
    for (int i = 0; i < pieces.Count; ++i) {
      // The last piece runs to the range's own end, so it takes the shorter rest and any rounding.
      // A range of 3.5 h split at 1 h gives three pieces of an hour and one of 30 minutes.
      const DayTime to = i + 1 == pieces.Count ? r.EndDate : from + pieces.Length;
      TExtractSentrovaInfo item;
      item.DateRange.StartDate = from;
      item.DateRange.EndDate = to;
      item.SourceUrl = fModules.RequestMod ? fModules.RequestMod->BuildPlayRequest(channel.ChannelIdx, from, to) : "";
      // The number runs on across the ranges, which keeps the names apart when several sessions
      // are extracted.
      item.DestinationFullFileName = JoinPath(folder, GetExtractFileName({from, to}, ++n, count));
      item.ByteSize = EstimateMp3Bytes(to - from, channel.BitRate);
      fFileList.push_back(item);
      from = to;
    }
  }
  return count;
}

// Also brings up the dialog when it is hidden, as it may be when a run fails after the user closed
// it.
void TExtractAudio::ShowError(const std::string& text) {
  fErrorText = text;
  DisplayErrorLabel->setText(Q(text));
  SetState(TExtractAudioState::Error);
  if (isHidden()) ShowFormCentered(fModules.MainForm, *this);
}

// Recomputes ranges, labels and estimate. Old results are cleared first, so a call that ends in an
// error leaves no ranges or files of an earlier span behind unless it got as far as the storage
// check. With countOnly false it also fills fFileList and creates the destination folder.
void TExtractAudio::UpdateExtractInformation(bool countOnly, int channelIdx, DayTime start, DayTime end) {
  fFileList.clear();
  fExtractRanges.clear();
  fErrorText.clear();
  if (Ms(end - start) <= kTwoSecondsMs) {
    ShowError("The selected audio range is to short. Must be 2 seconds or longer.");
    return;
  }
  if (!fModules.RequestMod || channelIdx < 0 || channelIdx >= fModules.RequestMod->ChannelCount()) {
    ShowError("The selected audio channel is not available.");
    return;
  }
  // Stored once length and channel have passed, so a refused call leaves the previous span and
  // channel in place.
  fStartDateTime = start;
  fEndDateTime = end;
  fChannelIdx = channelIdx;
  const TSentrovaChannelInfo channel = fModules.RequestMod->GetChannelInfo(channelIdx);
  fExtractRanges = BuildExtractRanges(channel.DateRanges, start, end);
  DayTime total = 0;
  // Adds up recorded audio without the gaps between sessions; the "Marked" label shows the full
  // span instead.
  for (const TQuvCalendarDateRange& r : fExtractRanges) total += r.EndDate - r.StartDate;
  if (fExtractRanges.empty() || total <= 0) {
    ShowError("None of the selected audio is available.");
    return;
  }
  MarkedAudioLabel->setText(Q("Marked: " + ExtractDurationText(end - start)));
  const int64_t bytes = EstimateMp3Bytes(total, channel.BitRate);
  // Needs fExtractRanges from above. Files get a folder of their own from two on, and the free
  // space is asked for at that destination.
  const bool ownFolder = C_PlaceFilesInFolder->isChecked() && BuildExtractionList(true) >= 2;
  // Signed, because free - bytes goes below zero when the space is short.
  const int64_t free = static_cast<int64_t>(FreeBytesAt(GetExtractDestination(ownFolder, false)));
  AvailableAudioLabel->setText(Q("Available: " + ExtractDurationText(total) + " (" + BytesToSizeText(bytes) + ")"));
  DiskSpaceLabel->setText(
      Q("Storage: " + BytesToSizeText(free) + " Free,  " + BytesToSizeText(free - bytes) + " after"));
  const int m = BuildExtractionList(countOnly);
  // Serves as the gauge's full mark during the run.
  fExpectedTotalBytes = bytes;
  if (free < bytes) {
    ShowError("You require " + BytesToSizeText(bytes - free) + " additional storage space for selected range.");
    return;
  }
  RecordSesionsLabel->setText(
      Q("Record Sessions: " + std::to_string(fExtractRanges.size()) + ", Files: " + std::to_string(m)));
  SetState(TExtractAudioState::Ready);
}

// Ignored during a run, since an update would clear the list and move the dialog out of Busy. The
// file name is reset to the channel's display name and selected, so typing replaces it.
void TExtractAudio::SetExtractInformation(DayTime aStartDateTime, DayTime aEndDateTime, int aChannelIdx) {
  if (IsExtractActive()) return;
  UpdateExtractInformation(true, aChannelIdx, aStartDateTime, aEndDateTime);
  FileNameEdit->setFocus();
  if (fModules.RequestMod && aChannelIdx >= 0 && aChannelIdx < fModules.RequestMod->ChannelCount()) {
    FileNameEdit->setText(Q(fModules.RequestMod->GetChannelInfo(aChannelIdx).DisplayName));
    FileNameEdit->selectAll();
  }
}

// Brings the widgets, the timer and the gauge in line with the new state. Error hides the options
// and the gauge behind the error panel and leaves the gauge's values alone.
void TExtractAudio::SetState(TExtractAudioState state) {
  fExtractAudioState = state;
  const bool error = state == TExtractAudioState::Error;
  DisplayErrorPanel->setVisible(error);
  OptionsLayout->setVisible(!error);
  StatusLayout->setVisible(!error);
  StatusBottomLine->setVisible(!error);
  // Locking the options during a run also keeps the split controls from triggering
  // UpdateExtractInformation, which would end the Busy state under a working thread.
  OptionsLayout->setEnabled(state != TExtractAudioState::Busy);
  AbortExtractBtn->setVisible(state == TExtractAudioState::Busy);
  if (state == TExtractAudioState::Busy)
    ExtractStatusTimer->start();
  else
    ExtractStatusTimer->stop();
  TProgressEllipseFrame& g = *TProgressEllipseFrame1;
  switch (state) {
    case TExtractAudioState::Ready:
      ExtractStatusLabel->setText(QStringLiteral("Status: ready"));
      g.SetShowText(false);
      g.SetPercentCompleted(0);
      g.SetGlyphImageIndex(kImgExtractReady);
      g.SetGradient({1, 1}, {0, 0});
      break;
    case TExtractAudioState::Busy:
      ExtractStatusLabel->setText(QStringLiteral("Status: connecting..."));
      g.SetShowText(true);
      g.SetPercentCompleted(0);
      g.SetGradient({0, 0}, {1, 1});
      break;
    // The label is left as it is, so the totals written by UpdateExtractStatus stay readable after
    // the run.
    case TExtractAudioState::Done:
      g.SetShowText(false);
      g.SetPercentCompleted(1);
      g.SetGlyphImageIndex(kImgExtractDone);
      g.SetGradient({0.5, 0}, {0.5, 1});
      break;
    default:
      break;
  }
  LayoutForm();
}

// The middle of the gauge is the start button when Ready and the close button when Done; in Busy
// and Error a click does nothing.
void TExtractAudio::GaugeClick() {
  if (fExtractAudioState == TExtractAudioState::Ready)
    StartExtraction();
  else if (fExtractAudioState == TExtractAudioState::Done)
    close();
}

void TExtractAudio::UpdateExtractStatus(bool aborted) {
  // The counters are copied into members, which keep the final numbers after the thread object is
  // gone; ExtractThreadDone uses them for its message.
  if (fExtractClientThread) {
    LastStatusFilesWritten = fExtractClientThread->FilesWritten();
    LastStatusBytesWritten = fExtractClientThread->BytesWritten();
    LastStatusLastTimeWritten = fExtractClientThread->LastTimeWritten();
  }
  // The full mark is an estimate, so the written bytes may pass it; the value is capped at 1. With
  // 58982400 expected and 29491200 written the gauge shows 50%.
  if (fExpectedTotalBytes > 0)
    TProgressEllipseFrame1->SetPercentCompleted(std::min(1.0, LastStatusBytesWritten / double(fExpectedTotalBytes)));
  ExtractStatusLabel->setText(Q(std::string(aborted ? "Aborted: " : "Status: ") + std::to_string(LastStatusFilesWritten) +
                                " files totaling " + BytesToSizeText(static_cast<int64_t>(LastStatusBytesWritten))));
}

void TExtractAudio::ExtractStatusTimerTimer() {
  // Stopped while the status is updated and started again afterwards, so ticks don't pile up.
  // Outside Busy the timer stays off.
  ExtractStatusTimer->stop();
  if (fExtractAudioState != TExtractAudioState::Busy) return;
  UpdateExtractStatus(false);
  ExtractStatusTimer->start();
}

void TExtractAudio::AbortClick() {
  if (!fExtractClientThread) return;
  // The answer arrives later through the callback, when the run may have ended or another may have
  // begun. Comparing the remembered number keeps a late "yes" from stopping the wrong run.
  const uint64_t run = fRun;
  MessageDlgShow("Stop Audio Extraction?", TMsgDlgType::mtConfirmation, mbYes | mbNo, this, mbNo,
                 [this, run](TModalResult result) {
                   if (result != mrYes || run != fRun || !fExtractClientThread) return;
                   AbortExtractBtn->hide();
                   // The thread object stays in place here; ExtractThreadDone joins and frees it
                   // once the end notice arrives.
                   fExtractClientThread->Terminate();
                 });
}

void TExtractAudio::StartExtraction() {
  fLastUsedExtractPath.clear();
  // Repeats the whole calculation, because file name, folder and date options may have changed
  // without a recount, and so may the free space. If this ends in Error, its panel is already
  // showing and the run is not started.
  UpdateExtractInformation(false, fChannelIdx, fStartDateTime, fEndDateTime);
  if (fExtractAudioState != TExtractAudioState::Ready) return;
  // Happens when each recorded range is two seconds or less: two of 1.5 s pass the check on the
  // total but make no file. The run then counts as done without a thread.
  if (fFileList.empty()) {
    SetState(TExtractAudioState::Done);
    return;
  }
  LastStatusFilesWritten = 0;
  LastStatusBytesWritten = 0;
  LastStatusLastTimeWritten = fStartDateTime;
  // The files share one folder, so the first one's path stands for them all.
  fLastUsedExtractPath = ExtractFileDir(fFileList.front().DestinationFullFileName);
  SetState(TExtractAudioState::Busy);

  TSentrovaRequestMod& mod = *fModules.RequestMod;
  auto thread = std::make_unique<TExtractClientThread>(fFileList);
  // A new number for this run makes notices and prompts of earlier runs stale.
  const uint64_t run = ++fRun;
  // The end reaches the dialog on its own thread, tagged with the run.
  const auto post = QtPoster(this);
  // The callback does nothing but post; members and widgets are touched later, in the posted call.
  thread->OnThreadDone = [post, run, this](TExtractThreadBase&) { post([this, run] { ExtractThreadDone(run); }); };
  thread->SetServerAddress(mod.ServerAddress());
  thread->SetUserAccount(mod.UserName());
  thread->SetUserPassword(mod.UserPassword());
  thread->SetChannelName(mod.GetChannelInfo(fChannelIdx).DisplayName);
  // Each file's reply must begin within the server time-out.
  thread->SetReplyTimeOut(static_cast<uint32_t>(std::max(mod.ServerTimeOutSeconds(), 1)) * 1000u);
  thread->SetIncludeId3Version2Tags(C_IncludeID3tags->isChecked());
  if (const TSettingsForm* settings = fModules.SettingsForm) {
    thread->SetTagGenre(settings->TagGenre());
    thread->SetTagPublisher(settings->TagPublisher());
    thread->SetTagCopyright(settings->TagCopyright());
    thread->SetTagComment(settings->TagComment());
    thread->SetTagAuthorURL(settings->TagAuthorURL());
  }
  // The front cover: the channel's picture, else the program's own.
  std::string picture = mod.ChannelImage().Bytes();
  if (picture.empty()) {
    // Takes the first of the two folders that holds a readable picture. If neither does, the
    // picture stays empty and no cover is set.
    for (const std::string& folder : {ProgramFolder(), ExtractFileDir(ProgramPath())}) {
      if (std::optional<std::string> bytes = ReadWholeFile(JoinPath(folder, kPictureName))) {
        picture = std::move(*bytes);
        break;
      }
    }
  }
  if (!picture.empty()) thread->SetTagJpegImage(std::make_unique<TMemoryDataStream>(picture));
  // The settings are complete before Start, and the member is set first, so the end notice finds
  // the thread it belongs to.
  fExtractClientThread = std::move(thread);
  fExtractClientThread->Start();
}

// Ends a run on the dialog's side. The thread is joined before its results are read, and these are
// copied before it is freed. A number that doesn't match fRun belongs to an older run and is
// ignored.
void TExtractAudio::ExtractThreadDone(uint64_t run) {
  if (run != fRun || !fExtractClientThread) return;
  ExtractStatusTimer->stop();
  fExtractClientThread->WaitFor();
  const bool aborted = fExtractClientThread->Aborted();
  // An aborted run ends as such, whatever its interrupted request answered.
  const std::string error = aborted || fExtractClientThread->ServerResponceCode() == 200
                                ? std::string()
                                : fExtractClientThread->ServerResponce();
  UpdateExtractStatus(aborted);
  // Freed before the state changes, so IsExtractActive is already false when Done or the error is
  // shown.
  fExtractClientThread.reset();
  if (error.empty()) {
    SetState(TExtractAudioState::Done);
    // Closing the dialog doesn't stop a run, so its end is announced by a message when the dialog
    // is hidden.
    if (isHidden())
      ShowInfoMessage(std::string(aborted ? "Extraction aborted " : "Extraction completed ") +
                      std::to_string(LastStatusFilesWritten) + " files totaling " +
                      BytesToSizeText(static_cast<int64_t>(LastStatusBytesWritten)));
  } else {
    ShowError(error);
  }
}

// Stores the options but not the file name, which SetExtractInformation sets anew from the
// channel. An exception while writing becomes false.
bool TExtractAudio::SaveFormState() const {
  try {
    TGxKeyValueSections store;
    store.WriteBool(kExtractSection, "SplitFilesCheckBox", SplitFilesCheckBox->isChecked());
    store.WriteBool(kExtractSection, "C_AppendExtractDate", C_AppendExtractDate->isChecked());
    store.WriteBool(kExtractSection, "C_IncludeID3tags", C_IncludeID3tags->isChecked());
    store.WriteBool(kExtractSection, "C_PlaceFilesInFolder", C_PlaceFilesInFolder->isChecked());
    store.WriteFloat(kExtractSection, "FileMaxHoursSpinBox", FileMaxHoursSpinBox->value());
    return store.SaveToFile(JoinPath(fConfigStorePath, kOptionsName));
  } catch (const std::exception&) {
    return false;
  }
}

bool TExtractAudio::LoadFormState() {
  try {
    TGxKeyValueSections store;
    if (!store.LoadFromFile(JoinPath(fConfigStorePath, kOptionsName))) return false;
    // Both controls are wired to a recount, which loading must not set off: it could change the
    // state of the dialog. With their signals blocked, the unit label has to be set by hand below.
    const QSignalBlocker b1(SplitFilesCheckBox), b2(FileMaxHoursSpinBox);
    SplitFilesCheckBox->setChecked(store.ReadBool(kExtractSection, "SplitFilesCheckBox", SplitFilesCheckBox->isChecked()));
    C_AppendExtractDate->setChecked(
        store.ReadBool(kExtractSection, "C_AppendExtractDate", C_AppendExtractDate->isChecked()));
    C_IncludeID3tags->setChecked(store.ReadBool(kExtractSection, "C_IncludeID3tags", C_IncludeID3tags->isChecked()));
    C_PlaceFilesInFolder->setChecked(
        store.ReadBool(kExtractSection, "C_PlaceFilesInFolder", C_PlaceFilesInFolder->isChecked()));
    // An absent key keeps the present value, and the spin box limits a stored number to its range
    // of 0.25 to 24.
    FileMaxHoursSpinBox->setValue(store.ReadFloat(kExtractSection, "FileMaxHoursSpinBox", FileMaxHoursSpinBox->value()));
    FileSplitUnitLabel->setText(FileMaxHoursSpinBox->value() == 1.0 ? QStringLiteral("hour") : QStringLiteral("hours"));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TExtractAudio::FormActivate() { LoadFormState(); }

// Saves the options and lets the window close even when saving fails; a running extraction goes
// on.
void TExtractAudio::closeEvent(QCloseEvent* event) {
  SaveFormState();
  event->accept();
}

void TExtractAudio::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutForm();
}

// Places the panels in the body's coordinates, while the shape of the dialog itself decides
// between side by side and stacked. The error panel gets its place in both cases, 80 % wide and at
// most 260 high.
void TExtractAudio::LayoutForm() {
  QWidget* body = OptionsLayout->parentWidget();
  const int W = body->width(), H = body->height();
  DisplayErrorPanel->setGeometry(W / 10, H / 6, W * 8 / 10, std::min(H * 2 / 3, 260));
  if (width() > height()) {
    // Landscape: the options on the left at 60 % of the width.
    const int left = W * 60 / 100;
    OptionsLayout->setGeometry(0, 0, left, H);
    // No dividing line in landscape: it gets an empty rectangle.
    StatusBottomLine->setGeometry(left, 0, 0, 0);
    StatusLayout->setGeometry(left, 0, W - left, H);
  } else {
    // The options take the height they ask for and the status area gets what is left, at least 0
    // in a very low window.
    const int top = OptionsLayout->sizeHint().height();
    OptionsLayout->setGeometry(0, 0, W, top);
    StatusBottomLine->setGeometry(0, top + 4, W, 2);
    StatusLayout->setGeometry(0, top + 10, W, std::max(0, H - top - 10));
  }
}

// A resize of the body runs LayoutForm, which resizes the status area, whose own resize event then
// places the gauge and the label. The events are passed on, not swallowed.
bool TExtractAudio::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == StatusLayout) {
      const int w = StatusLayout->width(), h = StatusLayout->height();
      const int labelHeight = ExtractStatusLabel->sizeHint().height();
      // The gauge is a square of 80 % of the smaller room above the label, at most 480. With 400
      // by 300 and a label of 20, the side is min(320, 224, 480) = 224, placed at x = 88 and y =
      // 28.
      const int side = static_cast<int>(std::min({0.8 * w, 0.8 * (h - labelHeight), 480.0}));
      TProgressEllipseFrame1->setGeometry((w - side) / 2, std::max(0, (h - labelHeight - side) / 2), side, side);
      ExtractStatusLabel->setGeometry(0, h - labelHeight, w, labelHeight);
    } else if (watched == OptionsLayout->parentWidget()) {
      LayoutForm();
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tw
