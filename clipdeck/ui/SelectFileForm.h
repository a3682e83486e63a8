#pragma once
// A touch-friendly browser of the local file system below one root folder,
// created once at start-up and shown on demand for two jobs: choosing a
// folder (no file types, an OnSelect handler: folders only, the check-mark
// button reports the current folder) and browsing files of some types (for
// playing them). Folders come first in either sort order; linked folders
// (symbolic links) are not listed, nor, unless switched off, the folders of
// the shared application data. A pinch zooms the list between half and twice
// its size. The state file "FileSelection.txt" in the shared settings folder
// keeps the list's scale and sort order; it is written on every close and
// when the program quits (SaveFormState), read at the first activation.
//
// The back key (Qt::Key_Back, or Alt+Left) closes the menu, or leaves delete
// mode, or goes to the parent folder; where none of these acts, the key is
// not consumed and, as on a phone, the window closes.
//
// Operations on the listed entries: "Play" plays the selected file (the
// playback panel shows whatever the player plays, with its progress; a
// press on the bar moves a local file); delete mode puts check boxes on the
// items and deletes the checked entries, after a question shown without
// waiting, on a thread the window owns and joins; "Rename" and "New Folder"
// open the edit panel. A rename never replaces an existing entry, folders
// are removed without following symbolic links, and names keep the
// characters Windows forbids in file names out.
#include <QPointF>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "clipdeck/ui/DeleteFilesThread.h"
#include "clipdeck/ui/Gestures.h"
#include "clipdeck/ui/PlayerForm.h"
#include "clipdeck/ui/PlayerModules.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace tw {

// How the browser shows a file's time.
inline constexpr const char* kStampFormat = "DDD MMM DD YYYY hh:nn:ss AM/PM";

// What the edit panel is for.
enum class TFileEditStringValueMode { NONE, RENAME, CREATE_FOLDER };

// The selection callback: the browser, its SelectedPath and SelectedFileName.
using TSelectFileFormProc =
    std::function<void(QObject* Sender, const std::string& SelectedPath, const std::string& SelectedFile)>;

// One list item: what the list shows and the entry it refers to.
struct TFileListItem {
  std::string Text;
  std::string Detail;
  int ImageIndex = 0;  // 0 folder, 1 file
  const TSelectedFileInfo* Entry = nullptr;
  bool Checked = false;  // in delete mode
};

class TItemComparer {
 public:
  virtual ~TItemComparer() = default;
  // Folders (image 0) before files (image 1) whatever the direction; then
  // the comparer's own order, negated when not ascending.
  virtual int Compare(const TFileListItem& left, const TFileListItem& right) const = 0;
  bool SortAssending = true;
};

// By text, ordinal with the ASCII letters folded.
class TItemTextComparer final : public TItemComparer {
 public:
  int Compare(const TFileListItem& left, const TFileListItem& right) const override;
};

// By the entries' modification times, earlier first; an item without an
// entry is the smaller.
class TItemDateComparer final : public TItemComparer {
 public:
  int Compare(const TFileListItem& left, const TFileListItem& right) const override;
};

class TSelectFileForm : public TPlayerForm {
  Q_OBJECT

 public:
  static constexpr const char* kStateName = "FileSelection.txt";
  static constexpr const char* kDefaultFileTypes = ".wav;.flac;.mp3;.m4a;.ogg;.flc;.gsm";

  explicit TSelectFileForm(TPlayerModules& modules, QWidget* parent = nullptr);
  ~TSelectFileForm() override;

  std::string Caption() const;
  void SetCaption(const std::string& value);
  const std::string& RootPath() const { return fRootPath; }
  // Taken only when it differs (case-sensitive), is not empty and names an
  // existing folder; the list is then rebuilt at the next activation.
  void SetRootPath(const std::string& value);
  bool ExcludeSharedAppPath() const { return fExcludeSharedAppPath; }
  void SetExcludeSharedAppPath(bool value) { fExcludeSharedAppPath = value; }
  // ";"-separated extensions with the dot, matched case-sensitively; empty:
  // folders only.
  const std::string& FileTypes() const { return fFileTypes; }
  void SetFileTypes(const std::string& value);
  const std::vector<std::string>& FileTypesList() const { return fFileTypesList; }
  // The full path of the selected item when it is a file, else empty.
  std::string SelectedFileName() const;
  // The current folder when it differs from the root, else empty. Setting an
  // existing folder makes it the current folder (listed at the next
  // activation); anything else changes nothing.
  std::string SelectedPath() const;
  void SetSelectedPath(const std::string& value);
  bool IsSelected() const { return fWasSelected; }
  const TSelectFileFormProc& OnSelect() const { return fSelectFileProc; }
  void SetOnSelect(TSelectFileFormProc proc);

  // Lists a folder: the files of the types (none without types), then the
  // sub-folders, sorted as chosen.
  void PopulateListView(const std::string& folder, const std::string& fileTypes);
  void SortListByName();
  void SortListByDate();

  // The window's events (Qt's events come here; tests call them directly).
  void FormActivate() override;
  void FormDeactivate() override;
  // Taps an item of the list (by row): a folder is listed, a file selected.
  void TapItem(int row);
  // The back key; true when it was consumed.
  bool HardwareBackKey() override;
  // A pinch on the list with the distance between the fingers.
  void ZoomListView(TGesturePhase phase, int distance);
  // The list's scale (both axes), 0.5 .. 2 after a pinch.
  QPointF ListScale() const { return fListScale; }
  void SetListScale(QPointF scale);
  bool SaveFormState() const;
  bool LoadFormState();
  // Re-evaluates every action's enabled state.
  void UpdateActions();
  void OpenMenu();
  void CloseMenu();
  bool MenuIsOpen() const;

  // Marks the next deactivation as the window's own dialog (the list stays).
  void SetDialogWasLaunched() { fDialogWasLaunched = true; }
  bool ListRefreshRequired() const { return fListRefreshRequired; }
  // Delete mode (check boxes on the items).
  bool DeleteModeActive() const { return fListViewInDeleteMode; }
  void SetDeleteMode(bool on);
  // Checked items among the visible ones.
  int CheckedCount() const { return fCheckedCount; }
  // Any item is checked, those hidden by the search included.
  bool HasCheckedItems() const;
  // Checks or unchecks an item (as a tap on its check box does).
  void SetItemChecked(int row, bool checked);
  // A long tap on the list at pos (viewport coordinates), at the gesture's
  // begin: delete mode (checking the item selected before), then the item
  // under the finger is selected.
  void ListLongTap(QPointF pos);

  // ---- playing ----
  // Plays a file from a fraction of its length and shows the panel.
  void PlayFile(const std::string& name, double fraction);
  void ShowPlaybackState();
  void HidePlaybackPanel();
  bool PlaybackPanelVisible() const;
  void PlaybackTimerTimer();
  // A press of the left button at x on the progress bar.
  void ProgressBarMouseDown(double x);

  // ---- deleting ----
  // Asks (without waiting) whether to delete the checked entries.
  void DeleteSelectedFiles();
  // The question for a number of folders and files.
  static std::string DeleteQuestion(int folders, int files);
  void StartDeleteThread();
  bool DeleteRunning() const { return fDeleteFilesAndFolderThread != nullptr; }
  // Waits for a running deletion and handles its end at once (tests).
  void WaitForDeleteThread();
  // What the next deletion removes with (a stand-in in tests).
  void SetFileRemover(std::shared_ptr<TFileRemover> remover) { fFileRemover = std::move(remover); }
  // Checks every item, or unchecks all when any is checked.
  void SetAllSelectionsSame();

  // ---- rename and new folder ----
  // The position of the first character Windows forbids in file names
  // (controls, " * / : < > ? \ |), npos when the name is valid.
  static size_t FindInvalidNameChar(const std::string& name);
  void ShowRenameEditor(int row);
  void RenameSelectedItem(const std::string& text);
  void ShowNewFolderEditor();
  void CreateNewFolder(const std::string& text);
  void HideEditValuePanel();
  // The done button or the return key of the edit box.
  void EditValueDone();
  bool EditValuePanelVisible() const;
  TFileEditStringValueMode FileEditStringValueMode() const { return fFileEditStringValueMode; }

  const std::string& CurrentListFolder() const { return fCurrentListFolder; }
  const std::vector<TFileListItem>& Items() const { return fItems; }
  // The row of the selected item, -1 when none.
  int SelectedRow() const;
  bool SortFileListByName() const { return fSortFileListByName; }
  bool SortFileListAssending() const { return fSortFileListAssending; }
  const std::string& ConfigStorePath() const { return fConfigStorePath; }

  QAction* GoHomePathAct = nullptr;
  QAction* GoParentPathAct = nullptr;
  QAction* SelectFileOrFolderAct = nullptr;
  QAction* FilesSortByNameAct = nullptr;
  QAction* FilesSortByFileDateAct = nullptr;
  QAction* ToggleSearchAct = nullptr;
  QAction* PlaySentrovaAct = nullptr;
  QAction* StopPlaybackAct = nullptr;
  QAction* DeleteSelectedFilesAct = nullptr;
  QAction* SetDeleteFilesModeAct = nullptr;
  QAction* SetAllSelectionsSameAct = nullptr;
  QAction* FileRenameAct = nullptr;
  QAction* FolderCreateAct = nullptr;

  QToolButton* CloseFormBtn = nullptr;
  QLabel* CaptionLabel = nullptr;
  QToolButton* MenuButton = nullptr;
  QLabel* FolderDisplayNameLabel = nullptr;
  QWidget* BrowseFilesToolBar = nullptr;
  QToolButton* HomeFolderBtn = nullptr;
  QToolButton* ParentFolderBtn = nullptr;
  QToolButton* SearchListBtn = nullptr;
  QToolButton* PlayAudioBtn = nullptr;
  QToolButton* SelectCurrentBtn = nullptr;
  QLineEdit* SearchEdit = nullptr;
  QListWidget* ListView1 = nullptr;
  QFrame* MenuPopup = nullptr;
  QPushButton* ByNameButton = nullptr;
  QPushButton* ByDateButton = nullptr;
  QPushButton* DeleteButton = nullptr;
  QPushButton* RenameButton = nullptr;
  QPushButton* NewFolderButton = nullptr;

  QWidget* DeleteFilesToolBar = nullptr;
  QToolButton* SpeedButton5 = nullptr;  // leaves delete mode
  QToolButton* SpeedButton1 = nullptr;  // search
  QCheckBox* ToggleSelectedCheckBox = nullptr;
  QLabel* DeleteSelectedLabel = nullptr;
  QToolButton* SpeedButton2 = nullptr;  // delete the checked entries

  QFrame* PlayAudioPanel = nullptr;
  QLabel* PlayingAudioNameLabel = nullptr;
  QToolButton* PlayerStopButton = nullptr;
  QProgressBar* PlayerProgressBar = nullptr;
  QLabel* PlayerTimeLabel = nullptr;
  QTimer* PlaybackTimer = nullptr;

  QFrame* EditValuePanel = nullptr;
  QLabel* EditValueCaptionLabel = nullptr;
  QLineEdit* EditValueEdit = nullptr;
  QToolButton* EditValueDoneBtn = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateOperationActions();
  bool OperationEventFilter(QObject* watched, QEvent* event);
  void GoHomePath();
  void GoParentPath();
  void SelectFileOrFolder();
  void FilesSortByName();
  void FilesSortByFileDate();
  void ToggleSearch();
  void SortItems(const TItemComparer& comparer);
  void RebuildList();
  void UpdateListViewCheckCount();
  void SelectFolderItem(const std::string& name);
  void ShowFolderDisplayName();
  void HideSearch();
  void ApplySearchFilter();
  void ApplyListScale();
  void UpdateSortIcons();
  void CreateOperationActions();
  void BuildOperationPanels();
  void PlaceEditValuePanel();
  // Shows the edit panel with its caption and starting text, in mode.
  void OpenEditValuePanel(const QString& caption, const QString& value, TFileEditStringValueMode mode);
  void SortAgain();
  void DeleteThreadTerminated(uint64_t run);
  // The entry an item refers to when it is one of the listing's.
  TSelectedFileInfo* ListedEntry(const TSelectedFileInfo* entry) const;

  TPlayerModules& fModules;
  bool fIsFirstActivation = true;
  bool fListRefreshRequired = true;
  bool fDialogWasLaunched = false;
  std::string fRootPath;
  std::string fFileTypes;
  std::vector<std::string> fFileTypesList;
  TSelectFileFormProc fSelectFileProc;
  bool fWasSelected = false;
  std::vector<std::unique_ptr<TSelectedFileInfo>> fSelectedFileList;
  std::vector<std::unique_ptr<TSelectedFileInfo>> fSelectedDirectoryList;
  std::vector<TFileListItem> fItems;
  std::string fCurrentListFolder;
  bool fListViewInZoomMode = false;
  int32_t fLastListViewGestureDistance = 0;
  bool fSortFileListByName = true;
  bool fSortFileListAssending = true;
  bool fExcludeSharedAppPath = true;
  std::string fConfigStorePath;
  bool fListViewInDeleteMode = false;
  int fCheckedCount = 0;
  QPointF fListScale{1, 1};
  double fBaseFontPoints = 0;

  std::vector<const TSelectedFileInfo*> fTempSelectedFilesFolders;
  std::unique_ptr<TDeleteFilesThread> fDeleteFilesAndFolderThread;
  uint64_t fDeleteRun = 0;  // tags the end notice of a deletion
  std::shared_ptr<TFileRemover> fFileRemover;
  TSelectedFileInfo* fRenameDialogListItem = nullptr;
  TFileEditStringValueMode fFileEditStringValueMode = TFileEditStringValueMode::NONE;
};

}  // namespace tw
