#pragma once
// The classic player's extraction: the options dialog that shows what will
// be extracted and asks where to, the folder chooser it opens, and the
// window of one extraction run, which splits the sessions into files, runs
// the extraction thread and shows its progress.
//
// Ownership: the program creates one options dialog and one folder chooser
// and reuses them; the main window owns every extraction window. An
// extraction window owns its thread and joins it; a thread that does not
// end within two seconds of the window's closing is handed to the window's
// OnAbandon (the main window keeps it until it ends).
#include <QDialog>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "reelhouse/app/ExtractPlan.h"
#include "platform/time/Clock.h"
#include "shared/util/FileList.h"

class QCheckBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;
class QTreeView;

namespace tw {

class TAudioLoggerClientMod;
class TClassicExtractClientThread;

// The volume space query (GetVolumeSpace by default).
using TVolumeSpaceProc = std::function<void(const std::string& Path, double& Total, double& Free)>;

// ---- The folder chooser ----

class TSelPathDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TSelPathDlg(QWidget* parent = nullptr);
  // Selects a folder in the tree (a path that cannot be selected is ignored).
  void SetPath(const std::string& Path);
  std::string GetPath() const;
  // "New Path": asks for a name and creates it below the selected folder.
  void BitBtn1Click();

  // Asks for the new folder's name (an input box by default); false when cancelled.
  std::function<bool(std::string& Name)> AskPathName;

  QTreeView* ShellTreeView1 = nullptr;
  QLabel* PathLabel = nullptr;
  QPushButton* NewPathBtn = nullptr;
  QPushButton* OkBtn = nullptr;

 private:
  void ShellTreeView1Change();

  QFileSystemModel* fModel = nullptr;
};

// ---- The options dialog ----

class TExtractOptionsDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TExtractOptionsDlg(QWidget* parent = nullptr);
  // The folder chooser "..." opens (created after this dialog).
  void SetPathDialog(TSelPathDlg* PathDialog) { fPathDialog = PathDialog; }
  ~TExtractOptionsDlg() override;

  // Copies the sessions, puts StationName into the station field and recalculates.
  void SetSessions(const std::string& StationName, const TFileItemList& Sessions);
  // The folder bits of the checked options (as DatedPathText takes them).
  unsigned FolderOptions() const;
  void SetFolderOptions(unsigned Options);
  std::string DestinationPath() const;
  std::string StationText() const;
  int MaxFileMinutes() const;
  int OverlapSeconds() const;

  void Recalculate();
  void UpdateDiskSpace();
  // Checks, in order, the folder, the audio, the length, the free space and
  // the station text; closes with OK when all pass, else warns and stays.
  void StartExtractBtnClick();
  void SpeedButton1Click();

  // What Recalculate found.
  double TotalBytes() const { return fTotalBytes; }
  DayTime ActualDays() const { return fActualDays; }
  int FilesToCreate() const { return fFilesToCreate; }
  double OverlapBytes() const { return fOverlapBytes; }
  // The shown value of a label: "Start Time", "End Time", "Time Span",
  // "Actual Duration", "Record Sessions", "Files To Create", "Required Space", "Disk Space".
  std::string ValueText(const std::string& Caption) const;

  TVolumeSpaceProc VolumeSpace;
  // Runs the folder chooser modally (tests answer it).
  std::function<int(QDialog&)> ExecDialog;

  QLineEdit* FilePath = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QListWidget* PathCreationOptions = nullptr;
  QPushButton* NoFoldersBtn = nullptr;
  QPushButton* AppendAllFoldersBtn = nullptr;
  QLineEdit* StationIdText = nullptr;
  QSpinBox* MaxFileDurationMinutes = nullptr;
  QSpinBox* FileOverlapSeconds = nullptr;
  QPushButton* StartExtractBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QTimer* PathChanged = nullptr;

 private:
  void FilePathChange();
  QLabel* Value(const std::string& Caption) const;

  TSelPathDlg* fPathDialog = nullptr;
  TFileItemList fSessions;
  std::string fStationName;
  double fTotalBytes = 0;
  DayTime fActualDays = 0;
  DayTime fStartTime = 0;
  DayTime fEndTime = 0;
  int fFilesToCreate = 0;
  double fOverlapBytes = 0;
  std::vector<std::pair<std::string, QLabel*>> fValues;
};

// ---- The extraction window ----

class TExtractForm : public QWidget {
  Q_OBJECT
 public:
  TExtractForm(TAudioLoggerClientMod& ClientMod, QWidget* parent = nullptr);
  ~TExtractForm() override;

  // Builds the files of the sessions and shows the totals; false, with the
  // reason shown, when the station text or a file's place is refused.
  bool Prepare(const std::string& StationName, int Channel, unsigned FolderOptions, const TFileItemList& Sessions,
               const std::string& DestinationPath, int MaxMinutes, int OverlapSeconds);
  // Starts the thread and the status timer (when no thread runs).
  void Start();
  // The status timer's tick.
  void StatusEventTimerTimer();
  bool Running() const { return fThread != nullptr; }

  const TExtractPlan& Plan() const { return fPlan; }
  const std::string& LastMessage() const { return fLastMessage; }
  int LastCode() const { return fLastCode; }
  bool Completed() const { return fCompleted; }
  std::string StatusText() const;
  int Percent() const;
  // The shown value of a label ("Channel", "Start Time", ..., "Remaining").
  std::string ValueText(const std::string& Caption) const;

  // A thread that would not end when the window closed.
  std::function<void(std::unique_ptr<TClassicExtractClientThread> Thread)> OnAbandon;

  QCheckBox* AutoCloseBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QTimer* StatusEventTimer = nullptr;

 signals:
  // The window closed; its owner frees it.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct TReported {
    std::atomic<uint32_t> FilesWritten{0};
    std::atomic<double> BytesWritten{0};
    std::atomic<DayTime> LastTimeWritten{0};
  };
  void ThreadDone();
  QLabel* Value(const std::string& Caption) const;
  void SetValue(const std::string& Caption, const std::string& Text);

  TAudioLoggerClientMod& fClientMod;
  std::string fStationName;
  int fChannel = -1;
  unsigned fFolderOptions = 0;
  std::string fDestinationPath;
  int fMaxMinutes = 60;
  int fOverlapSeconds = 0;
  TExtractPlan fPlan;
  std::unique_ptr<TClassicExtractClientThread> fThread;
  std::shared_ptr<TReported> fReported = std::make_shared<TReported>();
  std::string fLastMessage;
  int fLastCode = 0;
  bool fCompleted = false;
  bool fClosing = false;
  std::vector<std::pair<std::string, QLabel*>> fValues;
  QLabel* fStatus = nullptr;
  QProgressBar* fGauge = nullptr;
};

}  // namespace tw
