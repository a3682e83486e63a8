#pragma once
// The file-share item selection dialog ("Select Item"): the folder tree of
// the file-share server on the left, the folder's items on the right, the
// chosen path and title below, and "Select", which for a single item first
// fetches its property package. The program creates it at start-up with its
// other forms; a caller that shows it sets SelectedPath and the logon values
// first (empty: the shared logon values) and, after an OK, reads
// SelectedPath, SelectedTitle, SelectedExt and ItemProperties.
//
// User-interface thread only; requests complete on it through the folder
// view's command module.
#include <QDialog>
#include <memory>
#include <string>

#include "reelhouse/browser/BrowserImages.h"
#include "reelhouse/browser/GfsDataSet.h"
#include "reelhouse/browser/GfsFolderView.h"
#include "reelhouse/browser/GfsListView.h"
#include "reelhouse/browser/PropertiesObjects.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTimer;
class QToolBar;

namespace tw {

class TGFSSelDlg2 : public QDialog {
  Q_OBJECT
 public:
  // FormCreate.
  explicit TGFSSelDlg2(QWidget* Parent = nullptr);
  // FormDestroy.
  ~TGFSSelDlg2() override;

  // ---- For a caller ----
  std::string SelectedPath;
  std::string SelectedTitle;
  std::string SelectedExt;
  int32_t SelectedAttributes = 0;
  std::string LogonUserId, LogonPassword, ServerAddress;
  TPropertiesPackage& ItemProperties() { return *fItemProperties; }

  // ---- Parts ----
  TGfsFolderView* FolderView = nullptr;
  TGfsListView* ListView() const { return fListView; }
  TGfsDataSet& DataSet() { return *fDataSet; }
  QToolBar* ToolBar = nullptr;
  QLineEdit* C_SearchText = nullptr;
  QWidget* LeftPanel = nullptr;
  QWidget* Panel1 = nullptr;
  QLineEdit* FilePathEdit = nullptr;
  QLineEdit* C_TitleEdit = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QLabel* StatusPanel = nullptr;
  QAction *VsLargeAct = nullptr, *VsSmallAct = nullptr, *VsListAct = nullptr, *VsDetailsAct = nullptr,
          *ParentFolderAct = nullptr, *ShowFoldersAct = nullptr, *SelectFilesAct = nullptr;
  QTimer* ConnectionTimer = nullptr;
  TImageList SmallFileImages{16};
  TImageList LargeFileImages{32};
  TImageList TreeImageList{16};
  TImageList MainImageList{16};
  bool Activated() const { return fActivated; }

  // ---- Handlers ----
  void FormActivate();
  void ShowFoldersActExecute();
  void VsLargeActExecute();
  void VsSmallActExecute();
  void VsListActExecute();
  void VsDetailsActExecute();
  void ParentFolderActExecute();
  void ParentFolderActUpdate();
  void SelectFilesActUpdate();
  void SelectFilesActExecute();
  void FolderPathChanged(TGfsFolderView& Sender, const std::string& PathId, const std::string& DisplayName);
  void ApplySearchParams();
  void ListDone(TGfsDataSet& Sender, const std::string& Error);
  void ShowStatus(TGfsDataSet& Sender, const std::string& Text);
  void ItemSelected(TGfsListView& Sender, const TFileItem& Item, bool Selected);
  void ListDblClick();
  void PropertiesReceived(const std::string& Error);

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void RequestProperties();
  void UpdateActions();

  std::unique_ptr<TPropertiesPackage> fItemProperties;
  TGfsListView* fListView = nullptr;
  std::unique_ptr<TGfsDataSet> fDataSet;
  QTimer* fUpdateTimer = nullptr;
  bool fActivated = false;
};

}  // namespace tw
