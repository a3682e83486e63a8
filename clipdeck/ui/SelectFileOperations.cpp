// The file browser's operations on its entries: playing with the playback
// panel, delete mode and the deletion thread, rename and new folder.
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/logger/PlayObjectsById.h"
#include "clipdeck/ui/ImageModule.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/ShowMessagePrompt.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

// Besides the control characters, what Windows does not take in a file name.
constexpr const char* kForbiddenNameChars = "\"*/:<>?\\|";

// Qt's progress bar takes int while the player reports 64-bit milliseconds, so -5 becomes 0 and
// 3,000,000,000 becomes 2,147,483,647 instead of wrapping.
int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

}  // namespace

// The helper creates actions disabled; UpdateOperationActions grants their real state later.
// PlaySentrovaAct is only connected here, so it has to exist before this call.
void TSelectFileForm::CreateOperationActions() {
  auto action = [this](const char* text, int image) {
    auto* a = new QAction(QString::fromLatin1(text), this);
    if (image >= 0) a->setIcon(PlayerIcon(image));
    a->setEnabled(false);
    return a;
  };
  StopPlaybackAct = action("", kImgStop);
  StopPlaybackAct->setToolTip(QStringLiteral("Stop"));
  StopPlaybackAct->setVisible(false);
  DeleteSelectedFilesAct = action("Delete", kImgDelete);
  SetDeleteFilesModeAct = action("Delete", kImgDelete);
  SetAllSelectionsSameAct = action("All", -1);
  SetAllSelectionsSameAct->setCheckable(true);
  // The "All" check box works through trigger(), which does nothing on a disabled action, so this
  // one stays enabled.
  SetAllSelectionsSameAct->setEnabled(true);
  FileRenameAct = action("Rename", kImgChange);
  FolderCreateAct = action("New Folder", kImgFolder);

  connect(PlaySentrovaAct, &QAction::triggered, this, [this] {
    const std::string name = SelectedFileName();
    if (!name.empty()) PlayFile(name, 0);
  });
  connect(StopPlaybackAct, &QAction::triggered, this, [this] {
    if (fModules.Playback) fModules.Playback->StopPlayer();
    UpdateActions();
  });
  connect(DeleteSelectedFilesAct, &QAction::triggered, this, [this] { DeleteSelectedFiles(); });
  connect(SetDeleteFilesModeAct, &QAction::triggered, this, [this] {
    // The state is worked out afresh before it is tested, so a state left from before a listing or
    // a deletion does not decide whether delete mode starts.
    UpdateActions();
    if (SetDeleteFilesModeAct->isEnabled()) SetDeleteMode(true);
  });
  connect(SetAllSelectionsSameAct, &QAction::triggered, this, [this] { SetAllSelectionsSame(); });
  connect(FileRenameAct, &QAction::triggered, this, [this] {
    CloseMenu();
    ShowRenameEditor(SelectedRow());
  });
  connect(FolderCreateAct, &QAction::triggered, this, [this] {
    CloseMenu();
    ShowNewFolderEditor();
  });
}

// Builds three panels, all hidden at first: the delete tool bar, the playback panel and the edit
// panel. CreateOperationActions has to run first, because the buttons take over its actions, and
// ToggleSearchAct must exist as well.
void TSelectFileForm::BuildOperationPanels() {
  DeleteFilesToolBar = new QWidget(this);
  auto* bar = new QHBoxLayout(DeleteFilesToolBar);
  bar->setContentsMargins(0, 0, 0, 0);
  auto tool = [this, bar](QAction* a, int image) {
    auto* b = new QToolButton(DeleteFilesToolBar);
    // A button with a default action follows that action's text, icon and enabled state; image
    // counts only for a button without one.
    if (a)
      b->setDefaultAction(a);
    else
      b->setIcon(PlayerIcon(image));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setMinimumSize(46, 46);
    bar->addWidget(b);
    return b;
  };
  SpeedButton5 = tool(nullptr, kImgBack);
  SpeedButton5->setToolTip(QStringLiteral("Done"));
  connect(SpeedButton5, &QToolButton::clicked, this, [this] { SetDeleteMode(false); });
  SpeedButton1 = tool(ToggleSearchAct, -1);
  ToggleSelectedCheckBox = new QCheckBox(QStringLiteral("All"), DeleteFilesToolBar);
  // clicked, unlike toggled, is not emitted by setChecked, so the refresh in
  // UpdateOperationActions cannot set off another round of checking.
  connect(ToggleSelectedCheckBox, &QCheckBox::clicked, SetAllSelectionsSameAct, &QAction::trigger);
  bar->addWidget(ToggleSelectedCheckBox);
  DeleteSelectedLabel = new QLabel(QStringLiteral("Delete Selected"), DeleteFilesToolBar);
  bar->addWidget(DeleteSelectedLabel, 1);
  SpeedButton2 = tool(DeleteSelectedFilesAct, -1);
  DeleteFilesToolBar->hide();

  PlayAudioPanel = new QFrame(this);
  PlayAudioPanel->setFrameShape(QFrame::StyledPanel);
  auto* play = new QVBoxLayout(PlayAudioPanel);
  play->setContentsMargins(4, 4, 4, 4);
  PlayingAudioNameLabel = new QLabel(PlayAudioPanel);
  play->addWidget(PlayingAudioNameLabel);
  auto* row = new QHBoxLayout();
  PlayerStopButton = new QToolButton(PlayAudioPanel);
  PlayerStopButton->setDefaultAction(StopPlaybackAct);
  PlayerStopButton->setMinimumSize(40, 40);
  PlayerProgressBar = new QProgressBar(PlayAudioPanel);
  PlayerProgressBar->setOrientation(Qt::Horizontal);
  PlayerProgressBar->setTextVisible(false);
  PlayerProgressBar->setMinimumHeight(36);  // a generous touch area
  // QProgressBar has no signal for a press, so presses are picked out of its events in
  // OperationEventFilter.
  PlayerProgressBar->installEventFilter(this);
  PlayerTimeLabel = new QLabel(QStringLiteral("0:00"), PlayAudioPanel);
  row->addWidget(PlayerStopButton);
  row->addWidget(PlayerProgressBar, 1);
  row->addWidget(PlayerTimeLabel);
  play->addLayout(row);
  PlayAudioPanel->hide();
  PlaybackTimer = new QTimer(this);
  PlaybackTimer->setInterval(200);
  connect(PlaybackTimer, &QTimer::timeout, this, [this] { PlaybackTimerTimer(); });

  EditValuePanel = new QFrame(this);
  // The style sheet selects by this name, which keeps the gradient off the label, edit box and
  // button inside the panel.
  EditValuePanel->setObjectName(QStringLiteral("EditValuePanel"));
  EditValuePanel->setStyleSheet(QStringLiteral(
      "#EditValuePanel { background: qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0 black, stop:1 white); }"));
  auto* edit = new QVBoxLayout(EditValuePanel);
  EditValueCaptionLabel = new QLabel(EditValuePanel);
  edit->addWidget(EditValueCaptionLabel);
  auto* line = new QHBoxLayout();
  EditValueEdit = new QLineEdit(EditValuePanel);
  EditValueEdit->setInputMethodHints(Qt::ImhNoPredictiveText);
  EditValueDoneBtn = new QToolButton(EditValuePanel);
  EditValueDoneBtn->setIcon(PlayerIcon(kImgSelect));
  EditValueDoneBtn->setToolTip(QStringLiteral("Done"));
  EditValueDoneBtn->setMinimumSize(40, 40);
  line->addWidget(EditValueEdit, 1);
  line->addWidget(EditValueDoneBtn);
  edit->addLayout(line);
  connect(EditValueEdit, &QLineEdit::returnPressed, this, [this] { EditValueDone(); });
  connect(EditValueDoneBtn, &QToolButton::clicked, this, [this] { EditValueDone(); });
  EditValuePanel->hide();
}

// Sets the panel just below the browse tool bar with 5 percent of the window's width free on each
// side: at a width of 400 it starts at 20 and is 360 wide. Does nothing before the panel is built.
void TSelectFileForm::PlaceEditValuePanel() {
  if (!EditValuePanel) return;
  const int w = width();
  const int top = BrowseFilesToolBar->geometry().bottom() + 4;
  EditValuePanel->setGeometry(w * 5 / 100, std::max(0, top), w * 90 / 100, EditValuePanel->sizeHint().height());
}

// Derives every state from the list, the mode, the player and the deletion thread, so it can be
// called after any change and in any order with others. The actions come before the menu buttons,
// which copy their states from them.
void TSelectFileForm::UpdateOperationActions() {
  const bool items = !fItems.empty();
  const bool playing = fModules.Playback && fModules.Playback->PlayerActive();
  PlaySentrovaAct->setEnabled(!SelectedFileName().empty());
  StopPlaybackAct->setEnabled(playing);
  StopPlaybackAct->setVisible(playing);
  DeleteSelectedFilesAct->setEnabled(fListViewInDeleteMode && items && !DeleteRunning() && HasCheckedItems());
  // Delete mode is kept for browsing: with a selection handler set the window is choosing a
  // folder, and there New Folder is offered instead.
  SetDeleteFilesModeAct->setEnabled(!fListViewInDeleteMode && items && !fSelectFileProc && !DeleteRunning());
  SetAllSelectionsSameAct->setEnabled(true);
  SetAllSelectionsSameAct->setChecked(HasCheckedItems());
  {
    // The box only mirrors the action here, so its change signals are held back.
    const QSignalBlocker block(ToggleSelectedCheckBox);
    ToggleSelectedCheckBox->setChecked(SetAllSelectionsSameAct->isChecked());
  }
  FileRenameAct->setEnabled(SelectedRow() >= 0 && items);
  FolderCreateAct->setEnabled(static_cast<bool>(fSelectFileProc));
  DeleteButton->setEnabled(SetDeleteFilesModeAct->isEnabled());
  RenameButton->setEnabled(FileRenameAct->isEnabled());
  NewFolderButton->setEnabled(FolderCreateAct->isEnabled());
}

// Each press on the bar is consumed, whichever button it was, but only the left one moves the
// playback. Events that are not presses on the bar are left to the caller.
bool TSelectFileForm::OperationEventFilter(QObject* watched, QEvent* event) {
  if (watched == PlayerProgressBar && event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    if (me->button() == Qt::LeftButton) ProgressBarMouseDown(me->position().x());
    return true;
  }
  return false;
}

// Escape closes an open edit panel without applying its text; only when none is open does the key
// reach the base class.
void TSelectFileForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && EditValuePanelVisible()) {
    HideEditValuePanel();
    event->accept();
    return;
  }
  TPlayerForm::keyPressEvent(event);
}

// ---- checks ----

bool TSelectFileForm::HasCheckedItems() const {
  // Outside delete mode the Checked flags do not count, whatever they hold.
  if (!fListViewInDeleteMode) return false;
  // fCheckedCount covers the visible items only, so the scan is needed to find checked ones that
  // the search hides.
  return fCheckedCount > 0 || std::any_of(fItems.begin(), fItems.end(), [](const TFileListItem& i) { return i.Checked; });
}

// Changes the widget's item with its signals on, unlike SetAllSelectionsSame, so whatever listens
// to the list learns of the change. A row out of range is ignored.
void TSelectFileForm::SetItemChecked(int row, bool checked) {
  if (!fListViewInDeleteMode || row < 0 || row >= ListView1->count()) return;
  ListView1->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void TSelectFileForm::SetAllSelectionsSame() {
  // Decided once, before the loop alters what HasCheckedItems looks at. With one of five items
  // checked, all five become unchecked; a second call then checks all five, those hidden by the
  // search included.
  const bool check = !HasCheckedItems();
  for (TFileListItem& it : fItems) it.Checked = check;
  {
    // Without the block each row would report its own change; the count and the actions are
    // brought up to date once, after the loop.
    const QSignalBlocker block(ListView1);
    if (fListViewInDeleteMode)
      for (int i = 0; i < ListView1->count(); ++i) ListView1->item(i)->setCheckState(check ? Qt::Checked : Qt::Unchecked);
  }
  UpdateListViewCheckCount();
  UpdateActions();
}

// Delete mode has to start before the selection moves, because it checks the item that was
// selected until then. If the action is disabled, as when delete mode is already on, trigger()
// does nothing and only the selection changes.
void TSelectFileForm::ListLongTap(QPointF pos) {
  SetDeleteFilesModeAct->trigger();
  const QListWidgetItem* item = ListView1->itemAt(pos.toPoint());
  if (item) {
    ListView1->setCurrentRow(ListView1->row(item));
  } else {
    // The tap hit the empty part of the list, so no item stays current or selected.
    ListView1->setCurrentRow(-1);
    ListView1->clearSelection();
  }
  UpdateActions();
}

// ---- playing ----

void TSelectFileForm::PlayFile(const std::string& name, double fraction) {
  // A missing module, a refusal and an exception all end as false and give the same message. The
  // panel is refreshed in either case, since something else may still be playing.
  bool played = false;
  try {
    played = fModules.PlayObjects && fModules.PlayObjects->PlayLocalFile(this, name, fraction);
  } catch (const std::exception&) {
    played = false;
  }
  if (!played) ShowErrorMessage("Unable to play the selected file.", this);
  ShowPlaybackState();
  UpdateActions();
}

void TSelectFileForm::ShowPlaybackState() {
  TAudioPlaybackModule* playback = fModules.Playback;
  if (!playback || !playback->PlayerActive()) {
    HidePlaybackPanel();
    return;
  }
  // The maximum is set before the value because QProgressBar ignores a value outside its range:
  // with an old maximum of 1000, a position of 5000 would be lost. It is at least 1, as a range of
  // 0 to 0 would turn the bar into a busy indicator.
  PlayerProgressBar->setMaximum(std::max(1, ClampToInt(playback->MaxPositionMS())));
  PlayerProgressBar->setValue(ClampToInt(playback->PositionMS()));
  PlayingAudioNameLabel->setText(Q("Playing: " + playback->AudioCaption()));
  PlaybackTimer->start();
  PlayAudioPanel->show();
  UpdateActions();
}

void TSelectFileForm::HidePlaybackPanel() {
  PlayAudioPanel->hide();
  PlaybackTimer->stop();
}

// Tests the panel's own hidden flag, so the answer is also right while the window itself is not on
// screen.
bool TSelectFileForm::PlaybackPanelVisible() const { return !PlayAudioPanel->isHidden(); }

void TSelectFileForm::PlaybackTimerTimer() {
  // Stopped first and started again only while the player is active, so the ticks end by
  // themselves with the playback.
  PlaybackTimer->stop();
  TAudioPlaybackModule* playback = fModules.Playback;
  if (!playback) {
    HidePlaybackPanel();
    return;
  }
  PlayerProgressBar->setValue(ClampToInt(playback->PositionMS()));
  const DayTime position = playback->PositionAsTime();
  // The position is in days, so 1.0 / 24 is one hour: 90 seconds show as 1:30, 3661 seconds as
  // 1:01:01.
  const QString text = Q(FormatDateTime(position < 1.0 / 24 ? "n:ss" : "h:nn:ss", position));
  // At five ticks a second the text is mostly unchanged, and the label is then left alone.
  if (PlayerTimeLabel->text() != text) PlayerTimeLabel->setText(text);
  if (playback->PlayerActive()) {
    PlaybackTimer->start();
  } else {
    HidePlaybackPanel();
    // The playback ended since the last tick, so the stop action has to be disabled and hidden.
    UpdateActions();
  }
}

void TSelectFileForm::ProgressBarMouseDown(double x) {
  const int w = PlayerProgressBar->width();
  // The width test keeps the division below meaningful, and only a local file can be moved.
  if (w <= 1 || !fModules.PlayObjects || !fModules.PlayObjects->IsPlayingLocalFile()) return;
  try {
    // x is a double, so 50 on a bar 200 wide gives 0.25. A position past either end is held to 0
    // or 1.
    fModules.PlayObjects->RepositionLocalFile(std::clamp(x / w, 0.0, 1.0));
  } catch (const std::exception&) {
  }
  // Runs after a failed move too, which puts the bar back to the player's real position.
  ShowPlaybackState();
}

// ---- deleting ----

std::string TSelectFileForm::DeleteQuestion(int folders, int files) {
  // One folder and three files give "Delete the selected folder and all contents plus the 3
  // selected files?". Files are mentioned after folders only when there are some; the caller does
  // not ask when both counts are 0.
  std::string q;
  if (folders == 0) {
    q = files == 1 ? "Delete the selected file" : "Delete the " + std::to_string(files) + " selected files";
  } else {
    q = folders == 1 ? "Delete the selected folder and all contents"
                     : "Delete the " + std::to_string(folders) + " selected folders and there contents";
    if (files == 1)
      q += " plus the selected file";
    else if (files > 1)
      q += " plus the " + std::to_string(files) + " selected files";
  }
  return q + "?";
}

// Collects the checked entries and asks; the deletion itself starts from the answer's callback.
// The collection holds plain pointers into the listing, which keeps owning the entries.
void TSelectFileForm::DeleteSelectedFiles() {
  if (!fListViewInDeleteMode || DeleteRunning()) return;
  fTempSelectedFilesFolders.clear();
  int folders = 0, files = 0;
  // Every checked item, those the search hides included.
  for (const TFileListItem& it : fItems) {
    if (!it.Checked) continue;
    TSelectedFileInfo* entry = ListedEntry(it.Entry);
    if (!entry) continue;
    fTempSelectedFilesFolders.push_back(entry);
    // Both branches name a variable, so the increment goes to whichever counter the entry belongs
    // to.
    ++(entry->IsFolder ? folders : files);
  }
  if (fTempSelectedFilesFolders.empty()) return;
  fDialogWasLaunched = true;
  // A listing made before the answer comes forgets the collected entries.
  MessageDlgShow(DeleteQuestion(folders, files), TMsgDlgType::mtConfirmation, mbOKCancel, this, mbCancel,
                 [this](TModalResult result) {
                   // Whatever the answer, asking has changed nothing in the folder, so the list
                   // need not be read again.
                   fListRefreshRequired = false;
                   if (result == mrOk) StartDeleteThread();
                 });
}

void TSelectFileForm::StartDeleteThread() {
  // The collection may have been emptied while the question was open; there is then nothing to
  // delete.
  if (fTempSelectedFilesFolders.empty() || DeleteRunning()) return;
  // Built before anything else is touched, so an exception here leaves playback, controls and
  // members as they were.
  auto thread = std::make_unique<TDeleteFilesThread>(fCurrentListFolder, fTempSelectedFilesFolders, false, fFileRemover);
  // Playing a local file stops, whichever file it is.
  if (fModules.Playback && fModules.Playback->PlayerActive() && fModules.PlayObjects &&
      fModules.PlayObjects->GetPlayObjectKind() == pok_LocalFile)
    fModules.PlayObjects->StopPlayObject();
  // Both stay disabled until DeleteThreadTerminated, so the list cannot be tapped while its
  // entries are being deleted.
  DeleteFilesToolBar->setEnabled(false);
  ListView1->setEnabled(false);
  const uint64_t run = ++fDeleteRun;
  const auto post = QtPoster(this);
  // The member is set before UpdateActions, which reads DeleteRunning, and before Start, since the
  // end notice is dropped when no thread is stored.
  fDeleteFilesAndFolderThread = std::move(thread);
  UpdateActions();
  // The notice is posted instead of handled on the spot, because the handler changes widgets and
  // waits for the thread, which the thread cannot do for itself.
  fDeleteFilesAndFolderThread->Start([post, this, run] { post([this, run] { DeleteThreadTerminated(run); }); });
}

// The thread's own notice still arrives later. It finds the thread gone, or a higher run number if
// another deletion has begun, and is dropped.
void TSelectFileForm::WaitForDeleteThread() {
  if (!fDeleteFilesAndFolderThread) return;
  fDeleteFilesAndFolderThread->WaitFor();
  DeleteThreadTerminated(fDeleteRun);
}

void TSelectFileForm::DeleteThreadTerminated(uint64_t run) {
  if (run != fDeleteRun || !fDeleteFilesAndFolderThread) return;
  fDeleteFilesAndFolderThread->WaitFor();  // its notice was its last act
  // The failure counts live in the thread object, so they are read before it is released.
  const int32_t files = fDeleteFilesAndFolderThread->FailedFileDeletes();
  const int32_t folders = fDeleteFilesAndFolderThread->FailedFolderDeletes();
  // Releasing the thread makes DeleteRunning false, and clearing the collection drops its pointers
  // before PopulateListView replaces the entries they refer to.
  fDeleteFilesAndFolderThread.reset();
  fTempSelectedFilesFolders.clear();
  DeleteFilesToolBar->setEnabled(true);
  ListView1->setEnabled(true);
  SetDeleteMode(false);
  std::string folder = fCurrentListFolder;
  // When the listed folder no longer exists, the browser falls back to the root.
  if (folder.empty() || !DirectoryExists(folder)) folder = fRootPath;
  PopulateListView(folder, fFileTypes);
  if (files == 0 && folders == 0)
    ShowInfoMessage("Delete operation completed.", this);
  else if (files > 0 && folders > 0)
    ShowErrorMessage("Unable to delete " + std::to_string(files) + " files and " + std::to_string(folders) + " folders.",
                     this);
  else if (folders > 0)
    ShowErrorMessage("Unable to delete " + std::to_string(folders) + " folders.", this);
  else
    ShowErrorMessage("Unable to delete " + std::to_string(files) + " files.", this);
}

// ---- rename and new folder ----

size_t TSelectFileForm::FindInvalidNameChar(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    // The cast matters for UTF-8: bytes from 128 up would be negative in a signed char and count
    // as control characters. As it is, accented letters pass, while "a:b" gives 1.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 32 || std::strchr(kForbiddenNameChars, c)) return i;
  }
  return std::string::npos;
}

// Compares addresses without looking into the entry passed in, so a pointer kept from an earlier
// listing can be tested here. The result is also the non-const entry that a rename needs to
// change.
TSelectedFileInfo* TSelectFileForm::ListedEntry(const TSelectedFileInfo* entry) const {
  if (!entry) return nullptr;
  for (const auto* list : {&fSelectedFileList, &fSelectedDirectoryList})
    for (const std::unique_ptr<TSelectedFileInfo>& e : *list)
      if (e.get() == entry) return e.get();
  return nullptr;
}

void TSelectFileForm::ShowRenameEditor(int row) {
  // Cleared first, so that after a row that cannot be renamed the done button of a panel still
  // open does nothing.
  fFileEditStringValueMode = TFileEditStringValueMode::NONE;
  if (row < 0 || row >= static_cast<int>(fItems.size())) return;
  TSelectedFileInfo* entry = ListedEntry(fItems[static_cast<size_t>(row)].Entry);
  if (!entry) return;
  fRenameDialogListItem = entry;
  OpenEditValuePanel(QStringLiteral("Rename File"), Q(entry->FileName), TFileEditStringValueMode::RENAME);
}

void TSelectFileForm::ShowNewFolderEditor() {
  fRenameDialogListItem = nullptr;
  OpenEditValuePanel(QStringLiteral("Create New Folder"), QString(), TFileEditStringValueMode::CREATE_FOLDER);
}

// Marks the coming loss of activation as the window's own, so the list is kept. The texts go in
// before the panel is placed, because its height comes from the size hint; raise() puts it above
// the widgets it overlaps.
void TSelectFileForm::OpenEditValuePanel(const QString& caption, const QString& value, TFileEditStringValueMode mode) {
  fDialogWasLaunched = true;
  EditValueCaptionLabel->setText(caption);
  EditValueEdit->setText(value);
  PlaceEditValuePanel();
  EditValuePanel->show();
  EditValuePanel->raise();
  fFileEditStringValueMode = mode;
  EditValueEdit->setFocus();
}

// Forgetting the entry and the mode makes a later EditValueDone or rename call end without effect.
void TSelectFileForm::HideEditValuePanel() {
  EditValuePanel->hide();
  fRenameDialogListItem = nullptr;
  fFileEditStringValueMode = TFileEditStringValueMode::NONE;
}

bool TSelectFileForm::EditValuePanelVisible() const { return !EditValuePanel->isHidden(); }

void TSelectFileForm::EditValueDone() {
  const std::string text = EditValueEdit->text().toStdString();
  if (fFileEditStringValueMode == TFileEditStringValueMode::RENAME)
    RenameSelectedItem(text);
  else if (fFileEditStringValueMode == TFileEditStringValueMode::CREATE_FOLDER)
    CreateNewFolder(text);
  // Hidden last: hiding resets the mode, and both operations return at once when the mode is not
  // theirs. The panel also closes after a refused name.
  HideEditValuePanel();
}

namespace {

// The message for a name that is blank or holds a forbidden character; empty when it will do.
std::string NameProblem(const std::string& name) {
  // Callers trim first, so a name made of blanks arrives here empty.
  if (name.empty()) return "The new name can not be blank";
  const size_t bad = TSelectFileForm::FindInvalidNameChar(name);
  if (bad != std::string::npos) return std::string("The name can not contain a ") + '"' + name[bad] + '"' + " character";
  return {};
}

}  // namespace

void TSelectFileForm::RenameSelectedItem(const std::string& text) {
  // The new name is carried into the items below, so the folder need not be listed again.
  fListRefreshRequired = false;
  if (fFileEditStringValueMode != TFileEditStringValueMode::RENAME) return;
  // A new listing may have replaced the entries while the panel was open; the rename is then
  // dropped.
  TSelectedFileInfo* entry = ListedEntry(fRenameDialogListItem);
  if (!entry) return;
  std::string name(Trim(text));
  if (const std::string problem = NameProblem(name); !problem.empty()) {
    ShowErrorMessage(problem, this);
    return;
  }
  // A file keeps its extension whatever was typed: for "song.wav", both "take2" and "take2.mp3"
  // become "take2.wav". The comparison below comes after this, so typing just "song" counts as the
  // same name.
  if (!entry->IsFolder) name = ChangeFileExt(name, ExtractFileExt(entry->FileName));
  if (name == entry->FileName) {
    ShowErrorMessage("New name is the same as the old name", this);
    return;
  }
  const std::string from = JoinPath(fCurrentListFolder, entry->FileName);
  const std::string to = JoinPath(fCurrentListFolder, name);
  if (entry->IsFolder) {
    // This test only gives the clearer message; an entry that appears after it is still not
    // replaced, because RenameNoReplace refuses.
    if (DirectoryExists(to)) {
      ShowErrorMessage("New folder name already exists", this);
      return;
    }
    if (!RenameNoReplace(from, to)) {
      ShowErrorMessage("Unable to rename folder", this);
      return;
    }
  } else {
    if (FileExists(to)) {
      ShowErrorMessage("New file name already exists", this);
      return;
    }
    if (!RenameNoReplace(from, to)) {
      ShowErrorMessage("Unable to rename file", this);
      return;
    }
  }
  // Changed only once the rename on disk has succeeded, since the paths of later operations are
  // built from this name.
  entry->FileName = name;
  for (TFileListItem& it : fItems)
    if (it.Entry == entry) it.Text = name;
  SortAgain();
  // Sorting moves the items, so the renamed one is found by its entry and not by its former row.
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Entry == entry) ListView1->setCurrentRow(static_cast<int>(i));
  UpdateActions();
}

void TSelectFileForm::CreateNewFolder(const std::string& text) {
  // The new folder is added to the list by hand below, which saves reading the whole folder again.
  fListRefreshRequired = false;
  if (fFileEditStringValueMode != TFileEditStringValueMode::CREATE_FOLDER) return;
  const std::string name(Trim(text));
  if (const std::string problem = NameProblem(name); !problem.empty()) {
    ShowErrorMessage(problem, this);
    return;
  }
  const std::string path = JoinPath(fCurrentListFolder, name);
  if (DirectoryExists(path)) {
    ShowErrorMessage("New folder name already exists", this);
    return;
  }
  // Fails as well when a file already has this name or the parent folder is gone. The process's
  // umask may take further rights from 0755.
  if (::mkdir(path.c_str(), 0755) != 0) {
    ShowErrorMessage("Unable to create folder", this);
    return;
  }
  // The time shown is the clock's at this moment, not one read back from the disk.
  const DayTime now = UtcToLocal(GetClock().NowDays());
  auto info = std::make_unique<TSelectedFileInfo>();
  info->FileName = name;
  info->IsFolder = true;
  info->FileModifiedDate = now;
  // Taken before the move below empties info. The object itself does not move, so the item's
  // pointer and the owning list refer to the same entry.
  const TSelectedFileInfo* entry = info.get();
  fItems.push_back({name, FormatDateTime(kStampFormat, now), 0, entry});
  fSelectedDirectoryList.push_back(std::move(info));
  SortAgain();
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Entry == entry) {
      ListView1->setCurrentRow(static_cast<int>(i));
      // The sorted position may lie outside the visible part of the list.
      ListView1->scrollToItem(ListView1->item(static_cast<int>(i)));
    }
  UpdateActions();
}

// Applies the order in force again after an item was added or renamed, without reading the folder.
void TSelectFileForm::SortAgain() {
  if (fSortFileListByName)
    SortListByName();
  else
    SortListByDate();
}

}  // namespace tw
