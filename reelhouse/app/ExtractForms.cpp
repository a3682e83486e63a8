/*
 * Lets the user pick a destination folder, sizes up a set of recorded sessions and fetches them
 * from the logger server into files. In the options dialog, new sessions and changed limits go
 * through Recalculate, which fills the totals that StartExtractBtnClick later checks. In the
 * extraction window Prepare must come before Start, because it fills the plan and path the thread
 * is built from. The thread reports into a shared block of atomics that a half-second timer reads.
 * Its end is posted to ThreadDone, which keeps the server's answer and empties fThread; the next
 * tick takes the empty fThread as the end of the run and shows the result.
 */
#include "reelhouse/app/ExtractForms.h"
#include "reelhouse/app/ReelhouseImages.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "client/classic/FormatStringProcs.h"
#include "client/classic/LoggerClientMod.h"
#include "client/util/VolumeProcs.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"
#include "client/extract/ExtractClientThread.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

const QColor kPanelText(168, 172, 157);

// The order matters: FolderOptions turns row i into bit i, so moving a text here would change
// which folder bit its tick box sets.
const char* const kFolderOptions[] = {
    "Append folder with channel name to extract path", "Append folder with 4 digit year to extract path",
    "Append folder with month name to extract path", "Append folder with day name to extract path"};

// A label and its value label in a grid, the value kept under its caption.
QLabel* AddValueRow(QGridLayout* grid, int row, const char* caption,
                    std::vector<std::pair<std::string, QLabel*>>& values) {
  auto* name = new QLabel(caption);
  QPalette pal = name->palette();
  // darker(160) divides the colour's brightness by 1.6, so the strongest component, 172, comes out
  // at about 107.
  pal.setColor(QPalette::WindowText, kPanelText.darker(160));
  name->setPalette(pal);
  auto* value = new QLabel;
  value->setMinimumWidth(200);
  QPalette vp = value->palette();
  vp.setColor(QPalette::WindowText, Qt::black);
  value->setPalette(vp);
  grid->addWidget(name, row, 0);
  grid->addWidget(value, row, 1);
  // Values are looked up by caption without the colon: "Start Time:" is kept as "Start Time",
  // while "Required Space", which has none, is kept as it is.
  std::string key = caption;
  if (!key.empty() && key.back() == ':') key.pop_back();
  values.emplace_back(key, value);
  return value;
}

// Compares captions exactly and gives null for an unknown one. Recalculate uses the result
// unchecked, so the captions it names must match those the constructor put in the grid.
QLabel* FindValue(const std::vector<std::pair<std::string, QLabel*>>& values, const std::string& caption) {
  for (const auto& [k, v] : values)
    if (k == caption) return v;
  return nullptr;
}

// A child widget does not paint its palette's window colour by itself; setAutoFillBackground makes
// the panel colour show.
void PaintPanel(QWidget* w) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, kPanelColour);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

}  // namespace

// ---- The folder chooser ----

TSelPathDlg::TSelPathDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Select Path");
  setObjectName("SelPathDlg");
  AskPathName = [this](std::string& name) {
    bool ok = false;
    const QString text = QInputDialog::getText(this, "Create Directory Path", "Enter Path Name", QLineEdit::Normal,
                                               QString(), &ok);
    name = text.toStdString();
    return ok;
  };
  fModel = new QFileSystemModel(this);
  // Folders and drives are listed, files are not, so whatever can be picked in the tree is a place
  // to extract to.
  fModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  fModel->setRootPath("/");
  ShellTreeView1 = new QTreeView;
  ShellTreeView1->setModel(fModel);
  // Column 0 holds the name; the model's further columns are hidden, which leaves a plain folder
  // tree.
  for (int c = 1; c < fModel->columnCount(); ++c) ShellTreeView1->hideColumn(c);
  ShellTreeView1->header()->hide();
  PathLabel = new QLabel;
  PathLabel->setWordWrap(true);
  NewPathBtn = new QPushButton("New Path");
  OkBtn = new QPushButton("OK");
  OkBtn->setDefault(true);
  auto* cancel = new QPushButton("Cancel");
  connect(NewPathBtn, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // The tree gets its selection model from setModel, so this connection has to come after it. The
  // label and both buttons also exist by now, as ShellTreeView1Change uses them.
  connect(ShellTreeView1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { ShellTreeView1Change(); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(NewPathBtn);
  buttons->addStretch(1);
  buttons->addWidget(OkBtn);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ShellTreeView1, 1);
  layout->addWidget(PathLabel);
  layout->addLayout(buttons);
  resize(420, 460);
  // Nothing is selected yet, so this first call leaves OK and New Path disabled.
  ShellTreeView1Change();
}

void TSelPathDlg::SetPath(const std::string& Path) {
  const QModelIndex index = fModel->index(Q(ExcludeTrailingSlash(Path)));
  if (!index.isValid()) return;
  ShellTreeView1->setCurrentIndex(index);
  ShellTreeView1->scrollTo(index);
  // Setting the index that is already current emits no change signal, so the label and buttons are
  // refreshed here as well; the folder may have vanished since the chooser was last open.
  ShellTreeView1Change();
}

std::string TSelPathDlg::GetPath() const {
  const QModelIndex index = ShellTreeView1->currentIndex();
  return index.isValid() ? fModel->filePath(index).toStdString() : std::string();
}

// Shows the selected path and allows OK and New Path only while that folder exists on disk, since
// the model may still list one that has been removed.
void TSelPathDlg::ShellTreeView1Change() {
  const std::string path = GetPath();
  PathLabel->setText(Q(path));
  const bool exists = !path.empty() && DirectoryExists(path);
  OkBtn->setEnabled(exists);
  NewPathBtn->setEnabled(exists);
}

// A cancelled or blank name ends quietly. Otherwise the trimmed name goes below the selected
// folder: "/data" and " may " give "/data/may". The new folder becomes the selection, so OK takes
// it straight away.
void TSelPathDlg::BitBtn1Click() {
  std::string name;
  if (!AskPathName || !AskPathName(name) || Trim(name).empty()) return;
  const std::string path = IncludeTrailingSlash(GetPath()) + std::string(Trim(name));
  if (!ForceDirectories(path)) {
    MessageDlg("Unable to create new directory path!", TMsgDlgType::mtError, mbOK, this);
    return;
  }
  fModel->setRootPath(fModel->rootPath());  // let the model see the new folder
  const QModelIndex index = fModel->index(Q(path));
  if (index.isValid()) ShellTreeView1->setCurrentIndex(index);
  ShellTreeView1Change();
}

// ---- The options dialog ----

TExtractOptionsDlg::TExtractOptionsDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Extract Options");
  setObjectName("ExtractOptionsDlg");
  // UpdateDiskSpace and StartExtractBtnClick call this without testing it, so a replacement must
  // not be empty: calling an empty std::function throws.
  VolumeSpace = [](const std::string& path, double& total, double& free) { GetVolumeSpace(path, total, free); };
  ExecDialog = [](QDialog& d) { return d.exec(); };

  auto* status = new QGroupBox;
  PaintPanel(status);
  auto* grid = new QGridLayout(status);
  for (const char* caption : {"Start Time:", "End Time:", "Time Span:", "Actual Duration:", "Record Sessions:",
                              "Files To Create:", "Required Space", "Disk Space:"})
    AddValueRow(grid, grid->rowCount(), caption, fValues);

  FilePath = new QLineEdit;
  SpeedButton1 = new QToolButton;
  SpeedButton1->setText("...");
  SpeedButton1->setToolTip("Browse for destination folder");
  PathCreationOptions = new QListWidget;
  for (const char* text : kFolderOptions) {
    auto* item = new QListWidgetItem(text, PathCreationOptions);
    // Without the selectable flag a row cannot be highlighted; it serves purely as a tick box.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
  }
  PathCreationOptions->setMaximumHeight(90);
  NoFoldersBtn = new QPushButton("None");
  AppendAllFoldersBtn = new QPushButton("All");
  StationIdText = new QLineEdit;
  // The limit also cuts text set by the program, so a station name longer than 31 characters
  // appears shortened in this field after SetSessions.
  StationIdText->setMaxLength(31);
  MaxFileDurationMinutes = new QSpinBox;
  MaxFileDurationMinutes->setRange(5, 240);
  MaxFileDurationMinutes->setSingleStep(5);
  MaxFileDurationMinutes->setValue(60);
  MaxFileDurationMinutes->setObjectName("MaxDurationEdit");
  FileOverlapSeconds = new QSpinBox;
  FileOverlapSeconds->setRange(0, 30);
  FileOverlapSeconds->setValue(0);
  FileOverlapSeconds->setObjectName("SplitDurationEdit");
  StartExtractBtn = new QPushButton("Extract");
  StartExtractBtn->setDefault(true);
  CancelBtn = new QPushButton("Cancel");
  PathChanged = new QTimer(this);
  PathChanged->setInterval(1000);
  // The timer repeats, so its handler stops it first; each start therefore leads to a single look
  // at the disk.
  PathChanged->setSingleShot(false);

  // textEdited fires for the user's typing but not for setText, which is why SpeedButton1Click
  // updates the disk space itself.
  connect(FilePath, &QLineEdit::textEdited, this, [this] { FilePathChange(); });
  connect(FilePath, &QLineEdit::editingFinished, this, [this] { UpdateDiskSpace(); });
  connect(PathChanged, &QTimer::timeout, this, [this] {
    PathChanged->stop();
    UpdateDiskSpace();
  });
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
  connect(NoFoldersBtn, &QPushButton::clicked, this, [this] { SetFolderOptions(0); });
  // 15 is 1 + 2 + 4 + 8, the bits of the four rows.
  connect(AppendAllFoldersBtn, &QPushButton::clicked, this, [this] { SetFolderOptions(15); });
  // Connected after both spin boxes have their start values: Recalculate reads the two of them,
  // and a signal from the first setValue would have reached it before the second box existed.
  connect(MaxFileDurationMinutes, &QSpinBox::valueChanged, this, [this] { Recalculate(); });
  connect(FileOverlapSeconds, &QSpinBox::valueChanged, this, [this] { Recalculate(); });
  connect(StartExtractBtn, &QPushButton::clicked, this, [this] { StartExtractBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(FilePath, 1);
  pathRow->addWidget(SpeedButton1);
  auto* folderButtons = new QHBoxLayout;
  folderButtons->addWidget(NoFoldersBtn);
  folderButtons->addWidget(AppendAllFoldersBtn);
  folderButtons->addStretch(1);
  auto* form = new QFormLayout;
  form->addRow("Destination Folder:", pathRow);
  form->addRow("Folders To Create:", PathCreationOptions);
  form->addRow("", folderButtons);
  form->addRow("Station Text:", StationIdText);
  form->addRow("Maximum File Minutes:", MaxFileDurationMinutes);
  form->addRow("File Overlap Seconds:", FileOverlapSeconds);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(StartExtractBtn);
  buttons->addWidget(CancelBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status);
  layout->addLayout(form);
  layout->addLayout(buttons);
  PathChanged->start();
  setMinimumWidth(560);
  // Comes last because Recalculate needs the labels, the spin boxes and the path field. With no
  // sessions yet it shows zero counts.
  Recalculate();
}

TExtractOptionsDlg::~TExtractOptionsDlg() = default;

QLabel* TExtractOptionsDlg::Value(const std::string& Caption) const { return FindValue(fValues, Caption); }

std::string TExtractOptionsDlg::ValueText(const std::string& Caption) const {
  QLabel* l = Value(Caption);
  return l ? l->text().toStdString() : std::string();
}

// The given name is kept apart from the editable field, so StartExtractBtnClick can fall back on
// it when the user blanks the field.
void TExtractOptionsDlg::SetSessions(const std::string& StationName, const TFileItemList& Sessions) {
  fSessions.Assign(&Sessions);
  fStationName = StationName;
  StationIdText->setText(Q(StationName));
  Recalculate();
}

// Row i gives bit i: with the first and third rows ticked the result is 1 + 4 = 5.
// SetFolderOptions is the reverse.
unsigned TExtractOptionsDlg::FolderOptions() const {
  unsigned bits = 0;
  for (int i = 0; i < PathCreationOptions->count(); ++i)
    if (PathCreationOptions->item(i)->checkState() == Qt::Checked) bits |= 1u << i;
  return bits;
}

void TExtractOptionsDlg::SetFolderOptions(unsigned Options) {
  for (int i = 0; i < PathCreationOptions->count(); ++i)
    PathCreationOptions->item(i)->setCheckState((Options >> i) & 1u ? Qt::Checked : Qt::Unchecked);
}

std::string TExtractOptionsDlg::DestinationPath() const { return std::string(Trim(FilePath->text().toStdString())); }
std::string TExtractOptionsDlg::StationText() const { return StationIdText->text().toStdString(); }
int TExtractOptionsDlg::MaxFileMinutes() const { return MaxFileDurationMinutes->value(); }
int TExtractOptionsDlg::OverlapSeconds() const { return FileOverlapSeconds->value(); }

// Rebuilds the totals from zero, so it can be called as often as needed. The time span runs from
// the first session's start to the last one's end, which relies on the list being in time order,
// while the actual duration adds up the sessions without their gaps. Sessions of 10:00 to 10:30
// and 11:00 to 11:30 span 90 minutes but last 60.
void TExtractOptionsDlg::Recalculate() {
  fTotalBytes = 0;
  fActualDays = 0;
  fStartTime = fEndTime = 0;
  for (int i = 0; i < fSessions.Count(); ++i) {
    const TFileItem* s = fSessions[i];
    // A negative size counts as zero, so it cannot lower the total.
    fTotalBytes += static_cast<double>(std::max<int64_t>(s->ByteSize, 0));
    fActualDays += s->ModifiedDateTime - s->CreatedDateTime;
  }
  if (fSessions.Count() > 0) {
    fStartTime = fSessions[0]->CreatedDateTime;
    fEndTime = fSessions[fSessions.Count() - 1]->ModifiedDateTime;
  }
  fFilesToCreate = CountFiles(fSessions, MaxFileMinutes());
  fOverlapBytes = 0;
  // More files than sessions means that some session is split, and each extra file repeats the
  // overlap. The repeated time's share of the whole duration is taken of the total bytes. One
  // session of 2 hours and 200,000,000 bytes in 2 files with 10 seconds of overlap gives 1 * 10 /
  // 7200 * 200,000,000, about 277,778 bytes. The test for a positive duration also prevents a
  // division by zero.
  if (OverlapSeconds() > 0 && fFilesToCreate > fSessions.Count() && fActualDays > 0)
    fOverlapBytes = (fFilesToCreate - fSessions.Count()) * (OverlapSeconds() * kOneSecond) / fActualDays * fTotalBytes;
  Value("Files To Create")->setText(QString::number(fFilesToCreate));
  Value("Record Sessions")->setText(QString::number(fSessions.Count()));
  Value("Start Time")->setText(Q(LocalDateTimeText(false, fStartTime)));
  Value("End Time")->setText(Q(LocalDateTimeText(false, fEndTime)));
  Value("Time Span")->setText(Q(DurationText(fEndTime - fStartTime)));
  Value("Actual Duration")->setText(Q(DurationText(fActualDays)));
  Value("Required Space")->setText(Q(ThousandsText(fTotalBytes + fOverlapBytes) + " "));
  Value("Disk Space")->clear();
  UpdateDiskSpace();
}

void TExtractOptionsDlg::UpdateDiskSpace() {
  QLabel* label = Value("Disk Space");
  const std::string path = DestinationPath();
  if (path.empty()) {
    label->setText("[no save path]");
    label->setAlignment(Qt::AlignCenter);
    return;
  }
  double total = 0, free = 0;
  VolumeSpace(path, total, free);
  // The total tells whether the path could be measured, not the free space: a full disk has 0 free
  // but is still a valid place. Both start at 0, so a query that leaves them alone reads as an
  // invalid path.
  if (total > 0) {
    label->setText(Q(ThousandsText(free) + " "));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  } else {
    label->setText("[invalid save path]");
    label->setAlignment(Qt::AlignCenter);
  }
}

// Restarts the one-second wait at each keystroke, so the disk is queried once typing pauses. While
// the text contains "//" no query is scheduled; leaving the field or pressing Enter still makes
// one.
void TExtractOptionsDlg::FilePathChange() {
  PathChanged->stop();
  if (!FilePath->text().contains("//")) PathChanged->start(1000);
}

void TExtractOptionsDlg::SpeedButton1Click() {
  // Until SetPathDialog has supplied a chooser, the browse button does nothing.
  if (!fPathDialog) return;
  fPathDialog->SetPath(DestinationPath());
  if (ExecDialog(*fPathDialog) != QDialog::Accepted) return;
  FilePath->setText(Q(fPathDialog->GetPath()));
  UpdateDiskSpace();
}

void TExtractOptionsDlg::StartExtractBtnClick() {
  // The checks below use the totals, so they are brought up to date first.
  Recalculate();
  auto refuse = [this](const char* text) { MessageDlg(text, TMsgDlgType::mtWarning, mbOK, this); };
  const std::string path = DestinationPath();
  if (path.empty() || !DirectoryExists(path)) return refuse("The destination file path is not valid!");
  if (fFilesToCreate <= 0) return refuse("The selected archive time range has no audio to extract!");
  // The limit applies to the summed session lengths, not to the span, so two very short sessions
  // hours apart are refused too.
  if (fActualDays <= kOneSecond) return refuse("The selected time range is to small to extract!");
  double total = 0, free = 0;
  VolumeSpace(path, total, free);
  // Asks for a tenth of a percent more than the sessions' bytes: 1,000,000,000 bytes need more
  // than 1,001,000,000 free. The space is queried anew above, as the figure on the label may be
  // old.
  if (!(fTotalBytes * 1.001 < free)) return refuse("The extraction path does not contain enough free space!");
  std::string station;
  // A blank station field falls back to the name given to SetSessions. A text that makes no folder
  // name is refused just when the kDatedPathName option is ticked.
  const std::string text = std::string(Trim(StationText())).empty() ? fStationName : StationText();
  if (!StationFolderName(text, station) && (FolderOptions() & kDatedPathName))
    return refuse("The station text can not be used as a folder name!");
  accept();
}

// ---- The extraction window ----

TExtractForm::TExtractForm(TAudioLoggerClientMod& ClientMod, QWidget* parent)
    : QWidget(parent), fClientMod(ClientMod) {
  setWindowTitle("Extract");
  setObjectName("ExtractForm");
  auto* panel = new QWidget;
  PaintPanel(panel);
  auto* grid = new QGridLayout(panel);
  for (const char* caption : {"Channel:", "Start Time:", "End Time:", "Duration:", "Byte Size:", "Files Required:",
                              "Status:", "Position:", "Copied:", "Remaining:"})
    AddValueRow(grid, grid->rowCount(), caption, fValues);
  fStatus = Value("Status");
  fGauge = new QProgressBar;
  fGauge->setRange(0, 100);
  fGauge->setValue(0);
  AutoCloseBtn = new QCheckBox("Close when completed");
  AutoCloseBtn->setChecked(true);
  CancelBtn = new QPushButton("Cancel");
  StatusEventTimer = new QTimer(this);
  StatusEventTimer->setInterval(500);
  connect(StatusEventTimer, &QTimer::timeout, this, [this] { StatusEventTimerTimer(); });
  connect(CancelBtn, &QPushButton::clicked, this, &QWidget::close);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(AutoCloseBtn);
  bottom->addStretch(1);
  bottom->addWidget(CancelBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(panel);
  layout->addWidget(fGauge);
  layout->addLayout(bottom);
}

// Covers a window destroyed while its thread is still held. After Terminate, an unfinished thread
// goes to OnAbandon if that is set, so the destructor need not wait; otherwise the thread is
// joined here.
TExtractForm::~TExtractForm() {
  StatusEventTimer->stop();
  if (fThread) {
    fThread->Terminate();
    if (OnAbandon && !fThread->Finished())
      OnAbandon(std::move(fThread));
    else
      fThread.reset();  // joins
  }
}

QLabel* TExtractForm::Value(const std::string& Caption) const { return FindValue(fValues, Caption); }

void TExtractForm::SetValue(const std::string& Caption, const std::string& Text) {
  if (QLabel* l = Value(Caption)) l->setText(Q(Text));
}

std::string TExtractForm::ValueText(const std::string& Caption) const {
  QLabel* l = Value(Caption);
  return l ? l->text().toStdString() : std::string();
}

std::string TExtractForm::StatusText() const { return fStatus->text().toStdString(); }
int TExtractForm::Percent() const { return fGauge->value(); }

// Keeps the values Start needs later and has BuildExtractPlan split the sessions into files. On a
// refusal the reason appears both in the status label and in a message, and the caller should not
// go on to Start.
bool TExtractForm::Prepare(const std::string& StationName, int Channel, unsigned FolderOptions,
                           const TFileItemList& Sessions, const std::string& DestinationPath, int MaxMinutes,
                           int OverlapSeconds) {
  fStationName = StationName;
  fChannel = Channel;
  fFolderOptions = FolderOptions;
  fDestinationPath = DestinationPath;
  fMaxMinutes = MaxMinutes;
  fOverlapSeconds = OverlapSeconds;
  SetValue("Channel", StationName);
  std::string error;
  if (!BuildExtractPlan(StationName, Channel, FolderOptions, Sessions, DestinationPath, MaxMinutes, OverlapSeconds,
                        fPlan, error)) {
    fStatus->setText(Q(error));
    MessageDlg(error, TMsgDlgType::mtError, mbOK, this);
    return false;
  }
  SetValue("Start Time", LocalDateTimeText(false, fPlan.StartTime));
  SetValue("End Time", LocalDateTimeText(false, fPlan.EndTime));
  SetValue("Duration", DurationText(fPlan.EndTime - fPlan.StartTime));
  SetValue("Byte Size", ThousandsText(fPlan.TotalBytes));
  SetValue("Files Required", std::to_string(fPlan.FilesRequired));
  return true;
}

void TExtractForm::Start() {
  if (fThread) return;
  fGauge->setValue(0);
  // A fresh block for each run: the counters start at zero, and a thread from an earlier run could
  // write only to its own block.
  fReported = std::make_shared<TReported>();
  fLastMessage.clear();
  fLastCode = 0;
  fCompleted = false;
  fThread = std::make_unique<TClassicExtractClientThread>(fDestinationPath, fPlan.Items);
  std::shared_ptr<TReported> reported = fReported;
  // The callback holds the block, not the window, so a thread handed to OnAbandon can go on
  // reporting after the window is gone. The time is stored last and the timer reads it first, so a
  // tick that sees a time also finds the files and bytes of that report or a later one.
  fThread->OnExtractStatus = [reported](TExtractThreadBase&, uint32_t files, double bytes, DayTime last) {
    reported->FilesWritten = files;
    reported->BytesWritten = bytes;
    reported->LastTimeWritten = last;
  };
  // The end reaches this window on its own thread; a closed window gets nothing.
  auto post = QtPoster(this);
  fThread->OnThreadDone = [post, this](TExtractThreadBase&) { post([this] { ThreadDone(); }); };
  // Callbacks, server, account and time-out are all set before the thread starts, so it does not
  // run with half of its settings.
  fThread->SetServerAddress(fClientMod.ServerAddress);
  fThread->SetUserAccount(fClientMod.UserName);
  fThread->SetUserPassword(fClientMod.Password);
  fThread->SetChannelName(fStationName);
  // Each file's reply, and then each block of its audio, within the logger client's time-out.
  fThread->SetReplyTimeOut(fClientMod.RequestTimeOutMs);
  fThread->Start();
  StatusEventTimer->start();
  // Shows the connecting state at once instead of after the first half second.
  StatusEventTimerTimer();
}

// Runs on the window's thread, since a thread cannot wait for its own end. closeEvent also calls
// it directly, so the posted call may find fThread already empty and then does nothing. The
// server's answer has to be copied before the thread is freed.
void TExtractForm::ThreadDone() {
  if (!fThread) return;
  fThread->WaitFor();  // the thread is at its end
  fLastMessage = fThread->ServerResponce();
  fLastCode = fThread->ServerResponceCode();
  fThread.reset();
}

void TExtractForm::StatusEventTimerTimer() {
  const DayTime last = fReported->LastTimeWritten.load();
  const double bytes = fReported->BytesWritten.load();
  // No time written means that no audio has been reported yet, which is shown as connecting.
  if (last > 0) {
    setWindowTitle("Extracting...");
    // The count is of files already written, so the current one is the next: after 2 files it says
    // "Extracting file 3...".
    fStatus->setText(Q("Extracting file " + std::to_string(fReported->FilesWritten.load() + 1) + "..."));
  } else {
    fStatus->setText("Connecting to server...");
    setWindowTitle("Extract connecting...");
  }
  SetValue("Remaining", ThousandsText(fPlan.TotalBytes - bytes));
  SetValue("Copied", ThousandsText(bytes));
  SetValue("Position", LocalDateTimeText(false, last));
  fGauge->setValue(ExtractPercent(bytes, fPlan.TotalBytes));
  // An empty fThread means that ThreadDone has stored the result. The figures above are refreshed
  // first, so the last report is shown even when the run ended between two ticks.
  if (fThread) return;
  // Stopped before the message below, whose box runs its own event loop; further ticks there would
  // open the message again.
  StatusEventTimer->stop();
  // 200 is the HTTP status for success; other codes, including the 0 set by Start, are shown as a
  // failure with the server's text.
  if (fLastCode == 200) {
    SetValue("Remaining", "");
    fStatus->setText("Completed");
    setWindowTitle("Completed Extract.");
    fCompleted = true;
    // fThread is empty here, so closeEvent asks nothing and goes straight on to emit Closed.
    if (AutoCloseBtn->isChecked()) close();
  } else {
    fStatus->setText("ERROR extract failed");
    setWindowTitle("ERROR  Extracting!");
    ShowMessage(fLastMessage, this);
  }
}

void TExtractForm::closeEvent(QCloseEvent* event) {
  // A second close is accepted without a further Closed signal, so the owner hears of it once.
  if (fClosing) {
    event->accept();
    return;
  }
  if (fThread) {
    if (MessageDlg("Abort current extraction before it has completed?", TMsgDlgType::mtWarning, mbYes | mbNo,
                   this) != mrYes) {
      event->ignore();
      return;
    }
    fThread->Terminate();
    // Up to two seconds for the thread's end.
    for (int i = 0; i < 200 && !fThread->Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A finished thread is joined by ThreadDone without delay. With no OnAbandon to take an
    // unfinished one, ThreadDone waits for its end, however long that takes.
    if (fThread->Finished() || !OnAbandon) {
      ThreadDone();
    } else {
      OnAbandon(std::move(fThread));
    }
  }
  StatusEventTimer->stop();
  // Set before the signal, so a close made in answer to Closed takes the short way out above. The
  // signal comes last because the owner frees the window on it, and no member is used afterwards.
  fClosing = true;
  event->accept();
  emit Closed();
}

}  // namespace tw
