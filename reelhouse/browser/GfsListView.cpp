/*
 * Shows the contents of one share folder as a list, or the shares themselves when FolderPath is
 * empty. fSetListData takes a listing as XML packet lines and picks columns by PathType and
 * FolderPath, so both must be set first. FillFileListDone splits the listing into a folder table
 * and a file table, and DisplayFillFileList draws one item per record, folders first. Selection,
 * tooltips and GetSelectedFiles find an item's record again by its stored row number, so
 * reordering the tables requires drawing the items again. A header click therefore repeats the
 * split and the drawing from the kept listing.
 */
#include "reelhouse/browser/GfsListView.h"

#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "client/classic/FormatStringProcs.h"
#include "client/util/XmlDataSetUtils.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "reelhouse/browser/BrowserGuard.h"
#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"

namespace tw {

namespace {

// The item's zero-based position counted through fFolders and then on through fFiles;
// GetListItemFileInfo turns it back into a record number.
constexpr int kRowRole = Qt::UserRole + 1;
constexpr int kListImageRole = Qt::UserRole + 2;
constexpr int kStateImageRole = Qt::UserRole + 3;

// A return inside the guarded lambda leaves only the lambda. Methods with a result therefore
// declare it outside, preset to the failure value, and set it as the last step.
template <typename F>
void GuardedListView(const char* Operation, F&& f) {
  GuardedCall("GfsListView", Operation, std::forward<F>(f));
}

// Fields whose stored number is shown as a date or a duration. The duration fields must be listed
// here too, because DisplayFillFileList asks IsDurationField only after this test has passed.
bool IsTimeField(std::string_view Name) {
  for (const char* f : {"Created", "Modified", "accessed", "Item Date", "EndDate", "expires", "Duration", "Back Time"})
    if (SameTextIgnoreCase(Name, f)) return true;
  return false;
}

bool IsDurationField(std::string_view Name) {
  return SameTextIgnoreCase(Name, "Duration") || SameTextIgnoreCase(Name, "Back Time");
}

// Listings differ in the fields they carry, so a missing field reads as empty text instead of
// being asked for by name.
std::string FieldText(const TClientDataSet& t, std::string_view Name) {
  return t.FieldIndex(Name) >= 0 ? t.AsString(Name) : std::string();
}

// Gives 0 for a missing field and also for text that is not a number, so callers cannot tell
// either case from a real zero.
double FieldNumber(const TClientDataSet& t, std::string_view Name) {
  if (t.FieldIndex(Name) < 0) return 0;
  return StrToFloatDef(t.AsString(Name), 0);
}

std::string DateTimeCell(const TClientDataSet& t, std::string_view Name) {
  if (t.FieldIndex(Name) < 0) return {};
  return LocalDateTimeText(false, FieldNumber(t, Name));
}

}  // namespace

// The first matching branch wins, and a special type outside its depth range falls through to the
// plain file columns: wpt_Queue at depth 3 gets Name, Size, Modified, Created and Type. The names
// serve both as captions and as the field names DisplayFillFileList reads for file rows, so
// changing one here also changes which value is looked up.
void GetPathTypeColumns(int PathType, int Depth, const TClientDataSet& AllRows, std::vector<int>& Widths,
                        std::vector<std::string>& Names) {
  if (PathType == wpt_Queue && Depth == 2) {
    Names = {"Name", "Size", "Created", "Source", "Category", "Priority", "Type"};
    Widths = {150, 50, 150, 50, 75, 50, 100};
  } else if (PathType == wpt_Store && Depth > 2) {
    Names = {"Name", "Size", "Item Date", "Modified", "Created", "Type"};
    Widths = {150, 75, 150, 150, 50, 50};
  } else if (PathType == wpt_AudioList && Depth > 1) {
    Names = {"Name", "Length", "Size", "Modified", "Type"};
    // There may be more widths than names: InitDefaultColumns walks the names, so the last two of
    // these seven are not used.
    Widths = {150, 65, 100, 150, 75, 50, 150};
  } else if (PathType == wpt_AudioAutomation && Depth > 1) {
    Names = {"Name", "Created", "CartId", "EndDate", "Size", "Modified", "Type"};
    Widths = {150, 150, 70, 150, 75, 50, 150};
  } else if (PathType == wpt_IbContainer) {
    // The table's own fields; "Name" leads, since the first column shows the item's name.
    Names = {"Name"};
    for (const TCdsFieldDef& f : AllRows.FieldDefs())
      if (!SameTextIgnoreCase(f.Name, "BookMark") && !SameTextIgnoreCase(f.Name, "Name")) Names.push_back(f.Name);
    Widths.assign(Names.size(), 150);
  } else if ((PathType == wpt_Gx4Cast || PathType == wpt_QuvCastArchive) && Depth > 1) {
    Names = {"Name", "Author", "Source", "Duration", "Back Time", "Words", "Category", "Priority", "Size"};
    Widths = {150, 75, 75, 75, 85, 60, 75, 75, 50};
  } else {
    Names = {"Name", "Size", "Modified", "Created", "Type"};
    Widths = {150, 75, 150, 150, 50};
  }
}

void GetSearchColumns(std::vector<std::string>& Names, std::vector<int>& Widths) {
  Names = {"Name", "Folder Location", "Size", "Modified", "Created", "Type", "Rights"};
  Widths = {200, 200, 70, 125, 125, 150, 50};
}

int GetAliasImageIndex(int PathType, const std::string& MimeType) {
  switch (PathType) {
    case wpt_FileFolder: return 0;
    case wpt_Queue: return 6;
    case wpt_AudioList: return 8;
    case wpt_AudioAutomation: return 18;
    case wpt_FaxList: return 15;
    case wpt_IbContainer: return SameTextIgnoreCase(MimeType, "Image/*") ? 20 : 17;
    case wpt_Gx4Cast: return 13;
    case wpt_FtpServer: return 16;
    case wpt_XmlRpcServer: return 12;
    case wpt_QuvCastArchive: return 19;
    default: return 3;
  }
}

TGfsListView::TGfsListView(QWidget* Parent) : QTreeWidget(Parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Sorting is done in the data sets, on their fields. The widget's own sorting would compare the
  // cell texts, placing "100" before "20".
  setSortingEnabled(false);
  QFont f = font();
  f.setPointSize(11);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::Base, QColor(192, 220, 192));  // money green
  setPalette(p);
  // Must come after setSortingEnabled(false), which also makes the header unclickable; without it
  // sectionClicked is not sent and ColumnClick does not run.
  header()->setSectionsClickable(true);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int c) { ColumnClick(c); });
  // Bound to the selection model that exists now; giving the view another one would need this
  // connection made again.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& s, const QItemSelection& d) { SelectionChanged(s, d); });
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this] {
    GuardedListView("DblClick", [&] {
      if (OnDblClick) OnDblClick(*this);
    });
  });
  SetViewStyle(TViewStyle::vsReport);
}

TGfsListView::~TGfsListView() = default;

// The lists are kept as plain pointers, so they have to outlive their use here. Until this is
// called fFileIcons is null and file rows get image -1.
void TGfsListView::SetImageLists(TImageList* Large, TImageList* Small) {
  fLargeImages = Large;
  fSmallImages = Small;
  fFileIcons = std::make_unique<TFileICons>(Small, Large);
}

// Only the report style shows the header and the columns after the first. InitDefaultColumns calls
// this again after changing the columns, since newly added ones start out visible.
void TGfsListView::SetViewStyle(TViewStyle Style) {
  fViewStyle = Style;
  const bool report = Style == TViewStyle::vsReport;
  setHeaderHidden(!report);
  for (int c = 1; c < columnCount(); ++c) setColumnHidden(c, !report);
  const int size = Style == TViewStyle::vsIcon ? 32 : 16;
  setIconSize(QSize(size, size));
  // Icons drawn again from the list of the new size.
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    item->setIcon(0, ImageOf(ItemImage(item), FolderPath.empty()));
  }
}

// Share images come from the view's own list in every style; other rows use the large list in icon
// style and the small one otherwise, or an empty icon when that list is not set.
QIcon TGfsListView::ImageOf(int Index, bool Alias) const {
  if (Alias) return fAliasImages.Icon(Index);
  const TImageList* list = fViewStyle == TViewStyle::vsIcon ? fLargeImages : fSmallImages;
  return list ? list->Icon(Index) : QIcon();
}

// Gives -1 for a null item or one without a state image; DisplayFillFileList stores one only for
// cast files that have clips.
int TGfsListView::ItemStateImage(const QTreeWidgetItem* Item) {
  return Item && Item->data(0, kStateImageRole).isValid() ? Item->data(0, kStateImageRole).toInt() : -1;
}

int TGfsListView::ItemImage(const QTreeWidgetItem* Item) {
  return Item && Item->data(0, kListImageRole).isValid() ? Item->data(0, kListImageRole).toInt() : -1;
}

void TGfsListView::fSetListData(const std::vector<std::string>& Lines) {
  GuardedListView("fSetListData", [&] {
    // Kept because FillFileListDone loads both tables from it again at each sort, after deleting
    // records from them.
    fListing = Lines;
    fAllRows.Clear();
    if (!Lines.empty()) fAllRows.LoadFromXmlPacket(Lines);
    if (fAllRows.FieldIndex("Type") >= 0 && fAllRows.FieldIndex("Name") >= 0) SetCdsIndex(fAllRows, "Type;Name", false);
    if (FolderPath != "*SearchResults*")
      GetPathTypeColumns(PathType, PathDepth(FolderPath), fAllRows, ColumnWidths, ColumnNames);
    else
      GetSearchColumns(ColumnNames, ColumnWidths);
    FillFileListDone();
  });
}

void TGfsListView::FillFileListDone() {
  GuardedListView("FillFileListDone", [&] {
    if (!fAllRows.Active() || fAllRows.RecordCount() == 0) {
      clear();
      return;
    }
    const bool aliasLevel = FolderPath.empty();
    // Alias rows carry no attributes: they are folders to go into.
    auto attributes = [&](const TClientDataSet& t) -> int64_t {
      if (t.FieldIndex("Attributes") >= 0) return t.AsInteger("Attributes");
      return aliasLevel ? kFileAttrDirectory : 0;
    };
    fFiles.LoadFromXmlPacket(fListing);
    // Goes from the last record to the first, so a deletion moves only records already checked.
    // Going forward, deleting record 2 would bring record 3 into its place and the next step would
    // pass over it.
    for (int rec = fFiles.RecordCount(); rec >= 1; --rec) {
      fFiles.SetRecNo(rec);
      if (attributes(fFiles) & kFileAttrDirectory) fFiles.Delete();
    }
    fFolders.LoadFromXmlPacket(fListing);
    for (int rec = fFolders.RecordCount(); rec >= 1; --rec) {
      fFolders.SetRecNo(rec);
      const std::string name = FieldText(fFolders, "Name");
      // "." and ".." are dropped here and, when marked as directories, were already dropped from
      // the file table, so they do not appear as rows.
      if (!(attributes(fFolders) & kFileAttrDirectory) || name == "." || name == "..") fFolders.Delete();
    }
    DisplayFillFileList();
  });
}

// A table without the sort field keeps the order it has, so sorting by a field that only some
// listings carry does no harm to the others.
void TGfsListView::C_ListSortOrderChange() {
  for (TClientDataSet* t : {&fAllRows, &fFiles, &fFolders})
    if (t->Active() && t->FieldIndex(SortField) >= 0) SetCdsIndex(*t, SortField, SortDescending);
}

void TGfsListView::InitDefaultColumns() {
  GuardedListView("InitDefaultColumns", [&] {
    std::vector<std::pair<std::string, int>> remembered;
    QTreeWidgetItem* head = headerItem();
    // Present widths are collected before the captions are replaced, so that a column carried over
    // into the next listing can keep its width.
    for (int c = 0; c < columnCount(); ++c)
      if (!head->text(c).isEmpty()) remembered.emplace_back(head->text(c).toStdString(), columnWidth(c));
    if (ColumnNames.empty()) {
      ColumnNames = {"Name", "Size", "Modified", "Created", "Type"};
      ColumnWidths = {150, 75, 150, 150, 50};
    }
    if (SortField.empty()) SortField = "Modified";
    // setHeaderLabels can add columns but does not remove any, so the count is set first to drop
    // those left from a wider listing.
    setColumnCount(static_cast<int>(ColumnNames.size()));
    QStringList captions;
    for (const std::string& n : ColumnNames) captions << QString::fromStdString(n);
    setHeaderLabels(captions);
    for (size_t c = 0; c < ColumnNames.size(); ++c) {
      int width = c < ColumnWidths.size() ? ColumnWidths[c] : 150;
      // A width found on the old header wins over the default: with Name dragged from 150 to 220,
      // the next listing also shows Name at 220.
      for (const auto& [caption, w] : remembered)
        if (caption == ColumnNames[c]) width = w;
      setColumnWidth(static_cast<int>(c), width);
      head->setData(static_cast<int>(c), Qt::UserRole, static_cast<int>(c));  // the column's tag
      head->setIcon(static_cast<int>(c), QIcon());
    }
    SetViewStyle(fViewStyle);
  });
}

void TGfsListView::DisplayFillFileList() {
  GuardedListView("DisplayFillFileList", [&] {
    clearSelection();
    setUpdatesEnabled(false);
    // Removing the items would otherwise report selection changes while the rows are being
    // replaced.
    const QSignalBlocker block(selectionModel());
    if (Level != 0) C_ListSortOrderChange();
    InitDefaultColumns();
    clear();
    const bool aliasLevel = FolderPath.empty();
    // The share list is ordered by type and then name, ascending, whatever sort field was applied
    // just above.
    if (aliasLevel) {
      for (TClientDataSet* t : {&fFiles, &fFolders})
        if (t->FieldIndex("Type") >= 0 && t->FieldIndex("Name") >= 0) SetCdsIndex(*t, "Type;Name", false);
    }
    // The counter runs on from the folder loop into the file loop: with 3 folders the first file
    // gets row 3.
    int row = 0;
    for (fFolders.First(); !fFolders.Eof(); fFolders.Next(), ++row) {
      auto* item = new QTreeWidgetItem(this);
      int image = 0;
      if (aliasLevel) {
        const std::string display = FieldText(fFolders, "DisplayName");
        item->setText(0, QString::fromStdString(display.empty() ? FieldText(fFolders, "Name") : display));
        image = GetAliasImageIndex(static_cast<int>(FieldNumber(fFolders, "Type")), FieldText(fFolders, "MimeType"));
      } else {
        item->setText(0, QString::fromStdString(FieldText(fFolders, "Name")));
      }
      item->setData(0, kListImageRole, image);
      item->setIcon(0, ImageOf(image, aliasLevel));
      const std::string cells[] = {"", DateTimeCell(fFolders, "Modified"), DateTimeCell(fFolders, "Created"),
                                   FieldText(fFolders, "Type")};
      for (int c = 0; c < 4 && c + 1 < columnCount(); ++c) item->setText(c + 1, QString::fromStdString(cells[c]));
      item->setData(0, kRowRole, row);
    }
    const bool casts = PathType == wpt_Gx4Cast || PathType == wpt_QuvCastArchive;
    for (fFiles.First(); !fFiles.Eof(); fFiles.Next(), ++row) {
      auto* item = new QTreeWidgetItem(this);
      const std::string name = FieldText(fFiles, "Name");
      item->setText(0, QString::fromStdString(name));
      int column = 1;
      for (size_t c = 1; c < ColumnNames.size(); ++c) {
        const std::string& field = ColumnNames[c];
        if (fFiles.FieldIndex(field) < 0) continue;  // no cell: the later values move left
        const std::string value = fFiles.AsString(field);
        std::string cell;
        if (IsTimeField(field)) {
          // An empty time value is written as "0.0" instead of being formatted, which would show
          // it as the date or duration of zero.
          if (value.empty())
            cell = "0.0";
          else if (IsDurationField(field))
            cell = DurationText(StrToFloatDef(value, 0));
          else
            cell = LocalDateTimeText(false, StrToFloatDef(value, 0));
        } else {
          cell = ValuePart(value);
        }
        item->setText(column++, QString::fromStdString(cell));
      }
      const int image = fFileIcons ? fFileIcons->GetImageIndex(name, false) : -1;
      item->setData(0, kListImageRole, image);
      item->setIcon(0, ImageOf(image, false));
      if (casts && FieldNumber(fFiles, "ClipCount") > 0) item->setData(0, kStateImageRole, 3);
      item->setData(0, kRowRole, row);
    }
    MarkSortColumn();
    setUpdatesEnabled(true);
  });
}

// Does nothing while SortFieldIndex is negative, which is also what ColumnClick stores when the
// file table lacks the clicked field. Otherwise the value 1 for ascending or 2 for descending is
// both the header's mark and the icon's index in the small list; other columns get -1 and no icon.
void TGfsListView::MarkSortColumn() {
  if (SortFieldIndex < 0) return;
  QTreeWidgetItem* head = headerItem();
  const TImageList* list = fSmallImages;
  for (int c = 0; c < columnCount() && c < static_cast<int>(ColumnNames.size()); ++c) {
    head->setText(c, QString::fromStdString(ColumnNames[c]));
    head->setTextAlignment(c, Qt::AlignLeft | Qt::AlignVCenter);
    const bool sorted = UpperCase(ColumnNames[c]) == UpperCase(SortField);
    head->setData(c, Qt::UserRole + 1, sorted ? (SortDescending ? 2 : 1) : -1);
    head->setIcon(c, sorted && list ? list->Icon(SortDescending ? 2 : 1) : QIcon());
  }
}

// Moves the current record of the table it reads, so a caller that is walking fFolders or fFiles
// must save its position. Returns false for a null item or a row beyond both tables, and leaves
// Info untouched then.
bool TGfsListView::GetListItemFileInfo(QTreeWidgetItem* Item, TFileItem& Info) {
  bool ok = false;
  GuardedListView("GetListItemFileInfo", [&] {
    if (!Item) {
      GfsDebugWrite("GfsListView.GetListItemFileInfo - FileInfo File Pointer ");
      return;
    }
    const int pos = Item->data(0, kRowRole).toInt();
    TClientDataSet* t = nullptr;
    // Record numbers start at 1 and rows at 0. With 3 folders and 5 files, row 2 is folder record
    // 3, row 4 is file record 4 - 3 + 1 = 2, and row 8 lies beyond both tables.
    if (pos < fFolders.RecordCount()) {
      t = &fFolders;
      t->SetRecNo(pos + 1);
    } else if (pos - fFolders.RecordCount() < fFiles.RecordCount()) {
      t = &fFiles;
      t->SetRecNo(pos - fFolders.RecordCount() + 1);
    } else {
      return;
    }
    Info.Clear();
    std::string folder;
    // Rows that carry their own folder, as search results can, are located by it and by their own
    // AliasType; the rest belong to the folder and path type being shown.
    if (t->FieldIndex("Folder Location") >= 0) {
      folder = AddTrailingChar(t->AsString("Folder Location"), '/');
      Info.Tag = static_cast<int32_t>(FieldNumber(*t, "AliasType"));
    } else {
      folder = AddTrailingChar(FolderPath, '/');
      Info.Tag = PathType;
    }
    const std::string name = FieldText(*t, "Name");
    if (!FolderPath.empty()) {
      Info.FileName = folder + name;
      const std::string bookmark = FieldText(*t, "BookMark");
      Info.FileId = bookmark.empty() ? name : PathFileName(bookmark);
      Info.ByteSize = RoundHalfEven(FieldNumber(*t, "Size"));
      Info.AccessedDateTime = FieldNumber(*t, "Accessed");
    } else {
      // For a share both fields are its Name, not the DisplayName the row may show, since the Name
      // is what paths are built from.
      Info.FileName = Info.FileId = name;
    }
    const std::string type = FieldText(*t, "type");
    // A type starting with a dot is a file extension and is looked up as a content type; other
    // text is taken as it is.
    Info.FileType = !type.empty() && type[0] == '.' ? GetRegistryContentType(type) : type;
    Info.CreatedDateTime = FieldNumber(*t, "Created");
    Info.ModifiedDateTime = FieldNumber(*t, "Modified");
    if (t->FieldIndex("Attributes") >= 0)
      Info.Attributes = static_cast<int32_t>(t->AsInteger("Attributes"));
    else
      Info.Attributes = FolderPath.empty() ? kFileAttrDirectory : 0;
    ok = true;
  });
  return ok;
}

// Clicking the sorted column again reverses the order, while a new column takes over the present
// direction: from Size descending, a click on Modified sorts by Modified descending and a second
// click makes it ascending. Clicks are ignored for wpt_Gx4Cast.
void TGfsListView::ColumnClick(int Column) {
  GuardedListView("ColumnClick", [&] {
    if (PathType == wpt_Gx4Cast) return;
    if (Column < 0 || Column >= static_cast<int>(ColumnNames.size())) return;
    std::string name = ColumnNames[static_cast<size_t>(Column)];
    if (SameTextIgnoreCase(name, "Name")) name = "Name";
    if (SameTextIgnoreCase(name, SortField)) SortDescending = !SortDescending;
    SortField = name;
    SortFieldIndex = fFiles.FieldIndex(name);
    if (fAllRows.Active()) FillFileListDone();
  });
}

// The text stays empty without a connection or a row under the mouse, and viewportEvent then hides
// the tooltip. A size of 0 is left blank.
std::string TGfsListView::SelfInfoTip(QTreeWidgetItem* Item) {
  std::string tip;
  GuardedListView("SelfInfoTip", [&] {
    if (!Connector || !Connector->Connected()) return;
    TFileItem info;
    if (!GetListItemFileInfo(Item, info)) return;
    const std::string size = info.ByteSize > 0 ? FormatThousands(info.ByteSize) : "";
    tip = "Name: " + PathFileName(info.FileName) + "\r\n" + "Location: " + ParentPath(info.FileName) + "\r\n" +
          "Size: " + size + "\r\n" + "Attributes: " + AttributesText(info.Attributes) + "\r\n" +
          "Modified: " + LocalDateTimeText(false, info.ModifiedDateTime) + "\r\n" +
          "Created: " + LocalDateTimeText(false, info.CreatedDateTime);
  });
  return tip;
}

bool TGfsListView::viewportEvent(QEvent* Event) {
  if (Event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(Event);
    const std::string tip = SelfInfoTip(itemAt(help->pos()));
    if (tip.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), QString::fromStdString(tip), this);
    // Handled here in full, so the base class does not go on to show the item's own tooltip.
    return true;
  }
  return QTreeWidget::viewportEvent(Event);
}

// Runs for deselected rows as well as selected ones. In the share list a single selection also
// sets PathType to that share's type before OnItemSelected is called, so the handler can already
// read it; it becomes 0 when no share matches.
void TGfsListView::SelfSelectItem(QTreeWidgetItem* Item, bool Selected) {
  GuardedListView("SelfSelectItem", [&] {
    if (!Connector || !Connector->Connected() || !OnItemSelected) return;
    TFileItem info;
    if (!GetListItemFileInfo(Item, info)) return;
    if (selectedItems().size() == 1 && FolderPath.empty()) {
      PathType = static_cast<TWebServerPathType>(0);
      const int keep = fFolders.RecNo();
      for (fFolders.First(); !fFolders.Eof(); fFolders.Next())
        if (PathKey(FieldText(fFolders, "Name")) == PathKey(info.FileName)) {
          PathType = static_cast<TWebServerPathType>(FieldNumber(fFolders, "Type"));
          break;
        }
      // The search above moved the current record, so it is put back for whoever relies on it.
      if (keep > 0) fFolders.SetRecNo(keep);
    }
    OnItemSelected(*this, info, Selected);
  });
}

void TGfsListView::SelectionChanged(const QItemSelection& Selected, const QItemSelection& Deselected) {
  auto each = [&](const QItemSelection& s, bool on) {
    for (const QModelIndex& index : s.indexes())
      if (index.column() == 0) SelfSelectItem(itemFromIndex(index), on);
  };
  // Deselected rows go first because SelfSelectItem may set PathType for them too. When the
  // selection moves from share A to share B, both calls see one selected item, and this order
  // leaves B's type in place.
  each(Deselected, false);
  each(Selected, true);
}

// Adds to List in display order without clearing it first. Selected directories are skipped, so a
// selection of folders alone adds nothing.
void TGfsListView::GetSelectedFiles(TFileItemList& List) {
  GuardedListView("GetSelectedFiles", [&] {
    for (int i = 0; i < topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = topLevelItem(i);
      if (!item->isSelected()) continue;
      TFileItem info;
      if (!GetListItemFileInfo(item, info) || info.IsDirectory()) continue;
      // Add may return null, in which case there is no entry to fill; otherwise the full details
      // are copied over the name and id.
      if (TFileItem* added = List.Add(info.FileName, info.FileId)) added->Assign(info);
    }
  });
}

}  // namespace tw
