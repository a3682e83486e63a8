#pragma once
// The item list of the file-share browser: a listing (the data sets' XML
// packet form of a "list" or "search" reply, or a root's aliases) shown as
// a report with the columns of the folder's path type and depth, folders
// first, sorted by a chosen column, with file icons, info tips and
// selection callbacks.
//
// User-interface thread only.
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reelhouse/browser/BrowserImages.h"
#include "reelhouse/browser/FileIcon.h"
#include "client/util/ClientDataSet.h"
#include "client/util/WebServerOptions.h"
#include "client/fileshare/CommandMod.h"
#include "client/fileshare/GfsConnector.h"
#include "shared/util/FileList.h"

namespace tw {

enum class TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

// The columns of a listing: names (the first always "Name") and widths (a
// widths list longer than the names is allowed; the extra widths are unused).
void GetPathTypeColumns(int PathType, int Depth, const TClientDataSet& AllRows, std::vector<int>& Widths,
                        std::vector<std::string>& Names);
void GetSearchColumns(std::vector<std::string>& Names, std::vector<int>& Widths);
// The list image of an alias row at alias level.
int GetAliasImageIndex(int PathType, const std::string& MimeType);

class TGfsListView : public QTreeWidget {
  Q_OBJECT
 public:
  using TItemSelectedProc = std::function<void(TGfsListView& Sender, const TFileItem& Item, bool Selected)>;

  explicit TGfsListView(QWidget* Parent = nullptr);
  ~TGfsListView() override;

  // The file icons go into these lists (not owned; each holds the four reserved images).
  void SetImageLists(TImageList* Large, TImageList* Small);
  // The images of alias rows (copied).
  void SetAliasImages(const TImageList& Images) { fAliasImages = Images; }
  void SetFolderPath(const std::string& Path) { FolderPath = Path; }
  void SetViewStyle(TViewStyle Style);
  TViewStyle ViewStyle() const { return fViewStyle; }

  // Shows a listing given in XML packet lines.
  void fSetListData(const std::vector<std::string>& Lines);
  void GetSelectedFiles(TFileItemList& List);
  void InitDefaultColumns();
  void FillFileListDone();
  void DisplayFillFileList();
  // The row of an item as a file item; false without one.
  bool GetListItemFileInfo(QTreeWidgetItem* Item, TFileItem& Info);
  void ColumnClick(int Column);
  void C_ListSortOrderChange();
  std::string SelfInfoTip(QTreeWidgetItem* Item);
  void SelfSelectItem(QTreeWidgetItem* Item, bool Selected);

  // The column names and widths of the current listing.
  std::vector<std::string> ColumnNames;
  std::vector<int> ColumnWidths;
  std::string FolderPath;
  TWebServerPathType PathType = wpt_FileFolder;
  int Level = 0;
  std::string SortField = "Modified";
  bool SortDescending = true;
  int SortFieldIndex = -1;
  TGfsConnector* Connector = nullptr;
  TCommandModule* CommandModule = nullptr;
  TItemSelectedProc OnItemSelected;
  std::function<void(TGfsListView& Sender)> OnDblClick;

  const TClientDataSet& AllRows() const { return fAllRows; }
  const TClientDataSet& Files() const { return fFiles; }
  const TClientDataSet& Folders() const { return fFolders; }
  TFileICons* FileIcons() const { return fFileIcons.get(); }
  // The state image of an item (-1 none) and its image index.
  static int ItemStateImage(const QTreeWidgetItem* Item);
  static int ItemImage(const QTreeWidgetItem* Item);

 protected:
  bool viewportEvent(QEvent* Event) override;

 private:
  void SelectionChanged(const QItemSelection& Selected, const QItemSelection& Deselected);
  void MarkSortColumn();
  QIcon ImageOf(int Index, bool Alias) const;

  TClientDataSet fAllRows, fFiles, fFolders;
  std::vector<std::string> fListing;
  std::unique_ptr<TFileICons> fFileIcons;
  TImageList* fLargeImages = nullptr;
  TImageList* fSmallImages = nullptr;
  TImageList fAliasImages{16};
  TViewStyle fViewStyle = TViewStyle::vsReport;
};

}  // namespace tw
