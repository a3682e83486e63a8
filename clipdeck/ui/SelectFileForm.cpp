/*
 * Runs a dialog that browses one folder at a time and hands the chosen file or folder to a
 * callback. PopulateListView reads the folder into fItems, a sort orders them, and RebuildList
 * turns them into widget rows, so a row number is also an index into fItems. Setters for the root,
 * the file types and the path just mark the list as stale; FormActivate does the reading, after
 * loading the saved sort and scale on the first activation. Navigation, sorting, search, delete
 * mode and pinch zoom work on that shared state, and UpdateActions brings the buttons back in line
 * with it.
 */
#include "clipdeck/ui/SelectFileForm.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGestureEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPinchGesture>
#include <QTapAndHoldGesture>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "core/Files.h"
#include "platform/time/DateFormat.h"
#include "client/logger/DefaultPaths.h"
#include "client/logger/SizeText.h"
#include "clipdeck/ui/FormPlacement.h"
#include "clipdeck/ui/Gestures.h"
#include "clipdeck/ui/ImageModule.h"
#include "shared/config/ConfigObject.h"
#include "platform/ui/QtText.h"

namespace fs = std::filesystem;

namespace tw {

namespace {

constexpr int kDetailRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr const char* kListSection = "ListView";

// Folds a to z and nothing else. Bytes of non-ASCII characters compare by their raw value, so the
// order does not depend on the locale.
int FoldAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

int CompareFolded(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = FoldAscii(static_cast<unsigned char>(a[i])) - FoldAscii(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  // With an equal common part the shorter name comes first: "Tape" sorts before "tape1". Names
  // that differ just in ASCII case give 0.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The last write of an entry in local time, and its size.
bool StatEntry(const std::string& path, DayTime& modified, int64_t& size) {
  struct stat st {};
  // Follows links, so a link reports the date and size of its target. On failure both outputs are
  // left untouched.
  if (::stat(path.c_str(), &st) != 0) return false;
  const double seconds = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  modified = UtcToLocal(UnixSecondsToDays(seconds));
  size = st.st_size;
  return true;
}

// ";"-separated types as a list; an empty text gives an empty list.
std::vector<std::string> SplitFileTypes(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  // The text "a;b" gives two parts. A trailing separator adds an empty last part, which matches no
  // file because PopulateListView skips names without an extension.
  for (size_t start = 0;;) {
    const size_t semi = value.find(';', start);
    out.push_back(value.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

// The separator is added before the prefix test so that "/data/ab" does not count as lying below
// "/data/a". An empty folder contains nothing.
bool IsBelowOrSame(const std::string& path, const std::string& folder) {
  const std::string f = ExcludeTrailingSlash(folder);
  return !f.empty() && (path == f || path.rfind(IncludeTrailingSlash(f), 0) == 0);
}

// The name above the detail line, both scaled with the list.
class TFileItemDelegate final : public QStyledItemDelegate {
 public:
  // Keeps a pointer to the form's scale rather than a copy, so a zoom takes effect at the next
  // layout. The scale must outlive the delegate.
  explicit TFileItemDelegate(const QPointF* scale, QObject* parent) : QStyledItemDelegate(parent), fScale(scale) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QFontMetrics fm(option.font);
    // The width uses the x scale directly. The height follows the font, which ApplyListScale has
    // already scaled by y: a font height of 20 gives a row of 58.
    return {static_cast<int>(200 * fScale->x()), static_cast<int>(fm.height() * 2.6) + 6};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // Text and icon are removed from the copied option so that the style draws just the
    // background, the selection and the check box. The code below then paints the icon and the two
    // lines itself.
    o.text.clear();
    o.icon = QIcon();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &o, p, o.widget);
    const QRect r = option.rect.adjusted(4, 3, -4, -3);
    const int iconSize = r.height() - 4;
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    int x = r.left();
    if (option.features & QStyleOptionViewItem::HasCheckIndicator) x += iconSize / 2 + 8;
    icon.paint(p, QRect(x, r.top() + 2, iconSize, iconSize));
    x += iconSize + 8;
    const QFontMetrics fm(option.font);
    p->save();
    p->setFont(option.font);
    p->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    p->drawText(QRect(x, r.top(), r.right() - x, r.height() / 2), Qt::AlignLeft | Qt::AlignBottom,
                fm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, r.right() - x));
    QFont small = option.font;
    small.setPointSizeF(option.font.pointSizeF() * 0.8);
    p->setFont(small);
    p->setPen(option.palette.color(QPalette::PlaceholderText));
    p->drawText(QRect(x, r.top() + r.height() / 2, r.right() - x, r.height() / 2), Qt::AlignLeft | Qt::AlignTop,
                index.data(kDetailRole).toString());
    p->restore();
  }

 private:
  const QPointF* fScale;
};

// PopulateListView gives folders index 0 and files index 1. The same number puts folders ahead of
// files in both comparers.
QIcon ListImage(int index) {
  return QApplication::style()->standardIcon(index == 0 ? QStyle::SP_DirIcon : QStyle::SP_MediaVolume);
}

}  // namespace

int TItemTextComparer::Compare(const TFileListItem& left, const TFileListItem& right) const {
  // Compared before the direction is applied, so folders stay on top in descending order too.
  if (left.ImageIndex != right.ImageIndex) return left.ImageIndex - right.ImageIndex;
  const int r = CompareFolded(left.Text, right.Text);
  return SortAssending ? r : -r;
}

int TItemDateComparer::Compare(const TFileListItem& left, const TFileListItem& right) const {
  if (left.ImageIndex != right.ImageIndex) return left.ImageIndex - right.ImageIndex;
  int r = 0;
  // An item without an entry counts as older than one that has an entry, and two such items are
  // equal. Equal results keep their earlier order through the stable sort.
  if (!left.Entry || !right.Entry)
    r = left.Entry == right.Entry ? 0 : left.Entry ? 1 : -1;
  else if (left.Entry->FileModifiedDate != right.Entry->FileModifiedDate)
    r = left.Entry->FileModifiedDate < right.Entry->FileModifiedDate ? -1 : 1;
  return SortAssending ? r : -r;
}

// The order of construction matters. CreateOperationActions runs before the menu is wired to the
// delete, rename and new folder actions, and BuildOperationPanels runs before its tool bar joins
// the layout. The update calls stand last because they read the list and the menu buttons.
TSelectFileForm::TSelectFileForm(TPlayerModules& modules, QWidget* parent)
    : TPlayerForm(parent), fModules(modules) {
  setWindowTitle(QStringLiteral("Select Audio File"));
  setObjectName(QStringLiteral("SelectFileForm"));
  fRootPath = TDefaultPaths::BaseSharedPath();
  fConfigStorePath = TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA);
  SetFileTypes(kDefaultFileTypes);

  auto action = [this](const char* text, int image) {
    auto* a = new QAction(QString::fromLatin1(text), this);
    if (image >= 0) a->setIcon(PlayerIcon(image));
    return a;
  };
  GoHomePathAct = action("Home", kImgHome);
  GoParentPathAct = action("Parent", kImgParent);
  SelectFileOrFolderAct = action("Select", kImgSelect);
  FilesSortByNameAct = action("By Name", kImgSortNameAscending);
  FilesSortByFileDateAct = action("By Date", kImgSortDateDescending);
  ToggleSearchAct = action("Search", kImgSearch);
  PlaySentrovaAct = action("Play", kImgPlay);
  PlaySentrovaAct->setEnabled(false);
  CreateOperationActions();
  connect(GoHomePathAct, &QAction::triggered, this, [this] { GoHomePath(); });
  connect(GoParentPathAct, &QAction::triggered, this, [this] { GoParentPath(); });
  connect(SelectFileOrFolderAct, &QAction::triggered, this, [this] { SelectFileOrFolder(); });
  connect(FilesSortByNameAct, &QAction::triggered, this, [this] { FilesSortByName(); });
  connect(FilesSortByFileDateAct, &QAction::triggered, this, [this] { FilesSortByFileDate(); });
  connect(ToggleSearchAct, &QAction::triggered, this, [this] { ToggleSearch(); });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);
  auto* caption = new QHBoxLayout();
  CloseFormBtn = new QToolButton(this);
  CloseFormBtn->setIcon(PlayerIcon(kImgClose));
  CloseFormBtn->setToolTip(QStringLiteral("Close"));
  connect(CloseFormBtn, &QToolButton::clicked, this, [this] {
    CloseMenu();
    close();
  });
  CaptionLabel = new QLabel(QStringLiteral("Select File To Import"), this);
  QFont captionFont = CaptionLabel->font();
  captionFont.setPointSize(20);
  CaptionLabel->setFont(captionFont);
  CaptionLabel->setAlignment(Qt::AlignCenter);
  MenuButton = new QToolButton(this);
  MenuButton->setText(QStringLiteral("Menu"));
  connect(MenuButton, &QToolButton::clicked, this, [this] { OpenMenu(); });
  caption->addWidget(CloseFormBtn);
  caption->addWidget(CaptionLabel, 1);
  caption->addWidget(MenuButton);
  outer->addLayout(caption);

  FolderDisplayNameLabel = new QLabel(QStringLiteral("/"), this);
  outer->addWidget(FolderDisplayNameLabel);

  BrowseFilesToolBar = new QWidget(this);
  auto* bar = new QHBoxLayout(BrowseFilesToolBar);
  bar->setContentsMargins(0, 0, 0, 0);
  auto tool = [this, bar](QAction* a) {
    auto* b = new QToolButton(BrowseFilesToolBar);
    b->setDefaultAction(a);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setMinimumSize(46, 46);
    bar->addWidget(b);
    return b;
  };
  HomeFolderBtn = tool(GoHomePathAct);
  ParentFolderBtn = tool(GoParentPathAct);
  SearchListBtn = tool(ToggleSearchAct);
  PlayAudioBtn = tool(PlaySentrovaAct);
  bar->addStretch(1);
  SelectCurrentBtn = tool(SelectFileOrFolderAct);
  outer->addWidget(BrowseFilesToolBar);
  BuildOperationPanels();
  outer->addWidget(DeleteFilesToolBar);

  SearchEdit = new QLineEdit(this);
  SearchEdit->setPlaceholderText(QStringLiteral("Search"));
  SearchEdit->setClearButtonEnabled(true);
  SearchEdit->hide();
  // The filter runs before the count because hidden rows are left out of the count.
  connect(SearchEdit, &QLineEdit::textChanged, this, [this] {
    ApplySearchFilter();
    UpdateListViewCheckCount();
  });
  outer->addWidget(SearchEdit);

  ListView1 = new QListWidget(this);
  ListView1->setItemDelegate(new TFileItemDelegate(&fListScale, ListView1));
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setUniformItemSizes(true);
  ListView1->viewport()->grabGesture(Qt::PinchGesture);
  ListView1->viewport()->grabGesture(Qt::TapAndHoldGesture);
  // Gesture events arrive at the viewport rather than at the list, so eventFilter has to watch the
  // viewport.
  ListView1->viewport()->installEventFilter(this);
  // Taken before scaling starts, so that each zoom is computed from the original size and does not
  // build on the previous one.
  fBaseFontPoints = ListView1->font().pointSizeF();
  connect(ListView1, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { TapItem(ListView1->row(item)); });
  // Copies the check mark into fItems, because RebuildList discards the widget rows and restores
  // the marks from there.
  connect(ListView1, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    const int row = ListView1->row(item);
    if (row >= 0 && row < static_cast<int>(fItems.size()))
      fItems[static_cast<size_t>(row)].Checked = item->checkState() == Qt::Checked;
    UpdateListViewCheckCount();
    UpdateActions();
  });
  connect(ListView1, &QListWidget::currentRowChanged, this, [this] { UpdateActions(); });
  outer->addWidget(ListView1, 1);
  outer->addWidget(PlayAudioPanel);

  // A Qt::Popup window closes by itself when the user clicks outside it, so MenuIsOpen asks the
  // widget instead of keeping a flag.
  MenuPopup = new QFrame(this, Qt::Popup);
  MenuPopup->setFrameShape(QFrame::StyledPanel);
  auto* menu = new QVBoxLayout(MenuPopup);
  auto menuButton = [this, menu](const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), MenuPopup);
    b->setMinimumHeight(40);
    menu->addWidget(b);
    return b;
  };
  ByNameButton = menuButton("By Name");
  ByDateButton = menuButton("By Date");
  DeleteButton = menuButton("Delete");
  RenameButton = menuButton("Rename");
  NewFolderButton = menuButton("New Folder");
  connect(ByNameButton, &QPushButton::clicked, FilesSortByNameAct, &QAction::trigger);
  connect(ByDateButton, &QPushButton::clicked, FilesSortByFileDateAct, &QAction::trigger);
  connect(DeleteButton, &QPushButton::clicked, SetDeleteFilesModeAct, &QAction::trigger);
  connect(RenameButton, &QPushButton::clicked, FileRenameAct, &QAction::trigger);
  connect(NewFolderButton, &QPushButton::clicked, FolderCreateAct, &QAction::trigger);

  resize(420, 560);
  ApplyListScale();
  UpdateSortIcons();
  UpdateActions();
}

TSelectFileForm::~TSelectFileForm() {
  // A deletion still running ends after the entry in hand; its notice is dropped.
  ++fDeleteRun;
  // Reset in the destructor body, while the form's members still exist. The run number must
  // already have changed by then, so that a late notice no longer matches it.
  fDeleteFilesAndFolderThread.reset();
}

std::string TSelectFileForm::Caption() const { return CaptionLabel->text().toStdString(); }
void TSelectFileForm::SetCaption(const std::string& value) { CaptionLabel->setText(Q(value)); }

// Ignores an empty, unchanged or missing folder. The folder now shown is kept: FormActivate goes
// to the new root when the current folder is empty or has vanished.
void TSelectFileForm::SetRootPath(const std::string& value) {
  if (value == fRootPath || value.empty() || !DirectoryExists(value)) return;
  fRootPath = ExcludeTrailingSlash(value);
  fListRefreshRequired = true;
}

// The text and the split list change together, since PopulateListView reuses the list when it is
// given the same text. An empty text turns the dialog into a folder chooser that lists no files.
void TSelectFileForm::SetFileTypes(const std::string& value) {
  if (value == fFileTypes) return;
  fFileTypes = value;
  fFileTypesList = SplitFileTypes(value);
  fListRefreshRequired = true;
}

void TSelectFileForm::SetOnSelect(TSelectFileFormProc proc) {
  fSelectFileProc = std::move(proc);
  UpdateActions();
}

int TSelectFileForm::SelectedRow() const {
  const QListWidgetItem* item = ListView1->currentItem();
  // The current item can remain while nothing is selected, so both are checked. -1 means no
  // selection.
  return item && item->isSelected() ? ListView1->row(item) : -1;
}

std::string TSelectFileForm::SelectedFileName() const {
  const int row = SelectedRow();
  if (row < 0 || row >= static_cast<int>(fItems.size())) return {};
  const TFileListItem& item = fItems[static_cast<size_t>(row)];
  // Returns the full path for a file and an empty text for a folder, which lets UpdateActions use
  // it as the test for a valid choice.
  return item.ImageIndex == 1 ? JoinPath(fCurrentListFolder, item.Text) : std::string();
}

// The root itself is reported as an empty text: with root "/data", the folder "/data/a" returns
// "/data/a" and "/data" returns nothing.
std::string TSelectFileForm::SelectedPath() const {
  return ExcludeTrailingSlash(fCurrentListFolder) == ExcludeTrailingSlash(fRootPath) ? std::string()
                                                                                      : fCurrentListFolder;
}

void TSelectFileForm::SetSelectedPath(const std::string& value) {
  if (value.empty() || !DirectoryExists(value)) return;
  fCurrentListFolder = ExcludeTrailingSlash(value);
  fListRefreshRequired = true;
}

void TSelectFileForm::PopulateListView(const std::string& folder, const std::string& fileTypes) {
  fCurrentListFolder = ExcludeTrailingSlash(folder);
  ShowFolderDisplayName();
  if (SearchEdit->isVisible()) HideSearch();
  // The items hold bare pointers to the infos owned by fSelectedFileList and
  // fSelectedDirectoryList, so they are dropped before those lists are cleared.
  fItems.clear();
  ListView1->clear();
  ListView1->scrollToTop();

  const std::vector<std::string> types = fileTypes == fFileTypes ? fFileTypesList : SplitFileTypes(fileTypes);
  fTempSelectedFilesFolders.clear();
  fRenameDialogListItem = nullptr;
  fSelectedFileList.clear();
  fSelectedDirectoryList.clear();
  std::vector<std::string> files, folders;
  std::error_code ec;
  // Errors go to ec instead of being thrown. An unreadable folder gives an empty list, and an
  // error midway ends the loop but keeps the names read so far.
  for (fs::directory_iterator it(fCurrentListFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignore;
    const std::string name = it->path().filename().string();
    if (it->is_symlink(ignore)) {
      // A linked folder is not listed; a link to a file is listed as the file.
      if (it->is_directory(ignore)) continue;
    }
    // Entries that are neither a folder nor a regular file, such as sockets or broken links, land
    // in neither list.
    if (it->is_directory(ignore))
      folders.push_back(name);
    else if (it->is_regular_file(ignore))
      files.push_back(name);
  }
  if (!types.empty()) {
    for (const std::string& name : files) {
      const std::string ext = ExtractFileExt(name);
      if (ext.empty() || std::find(types.begin(), types.end(), ext) == types.end()) continue;
      auto info = std::make_unique<TSelectedFileInfo>();
      info->FileName = name;
      // The result is not checked: an entry that vanished after the scan is still listed, with the
      // date and size its info started with.
      StatEntry(JoinPath(fCurrentListFolder, name), info->FileModifiedDate, info->FileSize);
      fItems.push_back({name, FormatDateTime(kStampFormat, info->FileModifiedDate) + " -- " + BytesToSizeText(info->FileSize),
                        1, info.get()});
      // Moving the unique_ptr does not move the object, so the pointer already stored in the item
      // stays valid.
      fSelectedFileList.push_back(std::move(info));
    }
  }
  const std::string shared = fExcludeSharedAppPath ? TDefaultPaths::SharedAppDataPath() : std::string();
  for (const std::string& name : folders) {
    const std::string full = JoinPath(fCurrentListFolder, name);
    // Compares full paths, so the shared data folder is hidden, and so is a folder inside it.
    if (fExcludeSharedAppPath && IsBelowOrSame(full, shared)) continue;
    auto info = std::make_unique<TSelectedFileInfo>();
    info->FileName = name;
    info->IsFolder = true;
    StatEntry(full, info->FileModifiedDate, info->FileSize);
    fItems.push_back({name, FormatDateTime(kStampFormat, info->FileModifiedDate), 0, info.get()});
    fSelectedDirectoryList.push_back(std::move(info));
  }
  // The sort is also what fills the widget, since SortItems ends in RebuildList. No rows have been
  // added up to this point.
  if (fSortFileListByName)
    SortListByName();
  else
    SortListByDate();
}

void TSelectFileForm::SortItems(const TItemComparer& comparer) {
  // Stable, so items that compare equal keep the order they had: files with the same date stay
  // sorted by name after a switch from name to date.
  std::stable_sort(fItems.begin(), fItems.end(),
                   [&](const TFileListItem& a, const TFileListItem& b) { return comparer.Compare(a, b) < 0; });
  RebuildList();
}

void TSelectFileForm::SortListByName() {
  TItemTextComparer c;
  c.SortAssending = fSortFileListAssending;
  SortItems(c);
}

void TSelectFileForm::SortListByDate() {
  TItemDateComparer c;
  c.SortAssending = fSortFileListAssending;
  SortItems(c);
}

// Recreates the rows in the order of fItems. The selection is lost on the way, so a caller that
// needs it must set it again, as SetDeleteMode does.
void TSelectFileForm::RebuildList() {
  // Clearing the list would otherwise fire currentRowChanged and run UpdateActions on a half-built
  // list. The calls at the end make up for the silenced signals.
  const QSignalBlocker block(ListView1);
  ListView1->clear();
  for (const TFileListItem& it : fItems) {
    auto* item = new QListWidgetItem(ListImage(it.ImageIndex), Q(it.Text));
    item->setData(kDetailRole, Q(it.Detail));
    item->setData(kImageRole, it.ImageIndex);
    // Check boxes appear just in delete mode. Their state comes from fItems, so marks survive a
    // new sort.
    if (fListViewInDeleteMode) {
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(it.Checked ? Qt::Checked : Qt::Unchecked);
    }
    ListView1->addItem(item);
  }
  ApplySearchFilter();
  UpdateListViewCheckCount();
  UpdateSortIcons();
  UpdateActions();
}

// With root "/data", the folder "/data/a/b" is shown as "/a/b". For the root "/" nothing is cut,
// as that would remove the leading slash. A folder outside the root shows the root path instead.
void TSelectFileForm::ShowFolderDisplayName() {
  const std::string root = ExcludeTrailingSlash(fRootPath);
  std::string shown;
  if (fCurrentListFolder == root)
    shown = "/";
  else if (IsBelowOrSame(fCurrentListFolder, root))
    shown = fCurrentListFolder.substr(root == "/" ? 0 : root.size());
  else
    shown = root;
  FolderDisplayNameLabel->setText(Q(shown));
}

// A tap opens a folder or selects a file. In delete mode it does neither, which leaves the row
// free for its check box.
void TSelectFileForm::TapItem(int row) {
  if (row < 0 || row >= static_cast<int>(fItems.size())) return;
  // Copied, because PopulateListView empties fItems while the folder is being opened.
  const TFileListItem item = fItems[static_cast<size_t>(row)];
  if (item.ImageIndex == 0 && !fListViewInDeleteMode) {
    PopulateListView(JoinPath(fCurrentListFolder, item.Text), fFileTypes);
  } else if (!fListViewInDeleteMode) {
    ListView1->setCurrentRow(row);
  }
  UpdateActions();
}

// Relies on rows and fItems having the same order. A name that is not listed, for example an
// excluded folder, leaves the selection alone.
void TSelectFileForm::SelectFolderItem(const std::string& name) {
  if (name.empty()) return;
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].ImageIndex == 0 && fItems[i].Text == name) {
      ListView1->setCurrentRow(static_cast<int>(i));
      ListView1->scrollToItem(ListView1->item(static_cast<int>(i)));
      return;
    }
}

void TSelectFileForm::GoHomePath() {
  // Saved first, since PopulateListView overwrites fCurrentListFolder. It is used to select the
  // top-level folder the user came from.
  const std::string previous = fCurrentListFolder;
  PopulateListView(fRootPath, fFileTypes);
  const std::string root = ExcludeTrailingSlash(fRootPath);
  if (!IsBelowOrSame(previous, root) || previous == root) return;
  const std::string rest = previous.substr(root == "/" ? 0 : root.size());  // "/a/b"
  // From "/data/a/b" with root "/data", rest is "/a/b", second is 2, and the call below selects
  // "a".
  const size_t second = rest.find('/', 1);
  // The parts split at the separator: "", "a", ...; the second names the folder.
  SelectFolderItem(rest.substr(1, second == std::string::npos ? std::string::npos : second - 1));
  UpdateActions();
}

// Going up from "/data/a/b" lists "/data/a" and selects "b". There is no check against the root
// here: the action is disabled at the root, and HardwareBackKey tests that state before calling.
void TSelectFileForm::GoParentPath() {
  const std::string previous = fCurrentListFolder;
  std::string parent = ExtractFileDir(previous);
  if (parent.empty()) parent = "/";
  PopulateListView(parent, fFileTypes);
  const std::string prefix = IncludeTrailingSlash(fCurrentListFolder);
  if (previous.rfind(prefix, 0) == 0) SelectFolderItem(previous.substr(prefix.size()));
  UpdateActions();
}

void TSelectFileForm::SelectFileOrFolder() {
  // Set even without a handler, and cleared again at the next FormActivate.
  fWasSelected = true;
  if (!fSelectFileProc) return;
  // Copied: the handler may set another one.
  const TSelectFileFormProc proc = fSelectFileProc;
  proc(this, SelectedPath(), SelectedFileName());
  close();
}

void TSelectFileForm::FilesSortByName() {
  CloseMenu();
  // Choosing the active key again reverses the direction, while changing to a new key starts
  // ascending. FilesSortByFileDate follows the same rule.
  if (fSortFileListByName) {
    fSortFileListAssending = !fSortFileListAssending;
  } else {
    fSortFileListByName = true;
    fSortFileListAssending = true;
  }
  SortListByName();
}

void TSelectFileForm::FilesSortByFileDate() {
  CloseMenu();
  if (fSortFileListByName) {
    fSortFileListByName = false;
    fSortFileListAssending = true;
  } else {
    fSortFileListAssending = !fSortFileListAssending;
  }
  SortListByDate();
}

void TSelectFileForm::ToggleSearch() {
  if (SearchEdit->isVisible()) {
    HideSearch();
  } else {
    SearchEdit->show();
    SearchEdit->setEnabled(true);
    SearchEdit->setFocus();
  }
}

void TSelectFileForm::HideSearch() {
  // Clearing the text fires textChanged, which refilters and recounts while the field is still
  // visible.
  if (!SearchEdit->text().isEmpty()) SearchEdit->clear();
  SearchEdit->hide();
  ApplySearchFilter();
}

void TSelectFileForm::ApplySearchFilter() {
  // A hidden search field counts as no filter, so hiding the field brings the filtered rows back.
  const QString filter = SearchEdit->isVisible() ? SearchEdit->text() : QString();
  for (int i = 0; i < ListView1->count(); ++i) {
    QListWidgetItem* item = ListView1->item(i);
    item->setHidden(!filter.isEmpty() && !item->text().contains(filter, Qt::CaseInsensitive));
  }
}

void TSelectFileForm::UpdateListViewCheckCount() {
  int n = 0;
  for (int i = 0; i < ListView1->count(); ++i) {
    const QListWidgetItem* item = ListView1->item(i);
    // Checked rows hidden by the search are left out: with three checked and one of them filtered
    // away, the count is 2.
    if (!item->isHidden() && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked) ++n;
  }
  fCheckedCount = n;
}

void TSelectFileForm::SetDeleteMode(bool on) {
  // Comes before the early return, so the menu closes even when delete mode is already on.
  if (on) CloseMenu();
  if (on == fListViewInDeleteMode) return;
  const int selected = SelectedRow();
  for (TFileListItem& it : fItems) it.Checked = false;
  // The item selected when delete mode begins is the first one checked.
  if (on && selected >= 0 && selected < static_cast<int>(fItems.size())) fItems[static_cast<size_t>(selected)].Checked = true;
  // The flag and the check marks must be set before RebuildList, which reads both to create the
  // rows.
  fListViewInDeleteMode = on;
  RebuildList();
  if (selected >= 0 && selected < ListView1->count()) ListView1->setCurrentRow(selected);
  if (on && SearchEdit->isVisible()) SearchEdit->setEnabled(true);
  BrowseFilesToolBar->setVisible(!on);
  DeleteFilesToolBar->setVisible(on);
  UpdateActions();
}

void TSelectFileForm::UpdateSortIcons() {
  // The ascending icon needs both the active key and the ascending direction, so the inactive key
  // shows its descending icon.
  ByNameButton->setIcon(PlayerIcon(fSortFileListByName && fSortFileListAssending ? kImgSortNameAscending
                                                                                 : kImgSortNameDescending));
  ByDateButton->setIcon(PlayerIcon(!fSortFileListByName && fSortFileListAssending ? kImgSortDateAscending
                                                                                  : kImgSortDateDescending));
  FilesSortByNameAct->setIcon(ByNameButton->icon());
  FilesSortByFileDateAct->setIcon(ByDateButton->icon());
}

void TSelectFileForm::UpdateActions() {
  // Tests for a folder other than the root, so a folder outside the root enables both actions as
  // well.
  const bool belowRoot = ExcludeTrailingSlash(fCurrentListFolder) != ExcludeTrailingSlash(fRootPath);
  GoHomePathAct->setEnabled(belowRoot);
  GoParentPathAct->setEnabled(belowRoot);
  SelectFileOrFolderAct->setVisible(static_cast<bool>(fSelectFileProc));
  // Without file types a folder is being chosen, and it must differ from the root. With file types
  // a file has to be selected.
  SelectFileOrFolderAct->setEnabled(fFileTypesList.empty() ? !SelectedPath().empty() : !SelectedFileName().empty());
  FilesSortByNameAct->setEnabled(fItems.size() > 1);
  FilesSortByFileDateAct->setEnabled(fItems.size() > 1);
  // The menu buttons are linked to the actions through clicked alone, so their enabled state has
  // to be copied by hand.
  ByNameButton->setEnabled(FilesSortByNameAct->isEnabled());
  ByDateButton->setEnabled(FilesSortByFileDateAct->isEnabled());
  ToggleSearchAct->setEnabled(true);
  ToggleSearchAct->setVisible(true);
  UpdateOperationActions();
}

void TSelectFileForm::OpenMenu() {
  UpdateActions();
  ShowPopupBelow(*MenuPopup, *MenuButton);
}

void TSelectFileForm::CloseMenu() { MenuPopup->hide(); }

bool TSelectFileForm::MenuIsOpen() const { return MenuPopup->isVisible(); }

void TSelectFileForm::SetListScale(QPointF scale) {
  fListScale = scale;
  ApplyListScale();
}

void TSelectFileForm::ApplyListScale() {
  QFont f = ListView1->font();
  // Always scaled from the base size: 10 points at 1.5 give 15, however many steps led there.
  // Fonts set in pixels report -1 points and are left alone.
  if (fBaseFontPoints > 0) f.setPointSizeF(fBaseFontPoints * fListScale.y());
  ListView1->setFont(f);
  // The view is not told when fListScale changes, so the layout is redone to make the delegate
  // compute its sizes again.
  ListView1->doItemsLayout();
}

void TSelectFileForm::ZoomListView(TGesturePhase phase, int distance) {
  if (phase == TGesturePhase::Begin) {
    fListViewInZoomMode = true;
  } else if (phase == TGesturePhase::End) {
    fListViewInZoomMode = false;
    ApplyListScale();
  } else if (fListViewInZoomMode) {
    // Half of the change in finger distance is used. Going from 100 to 140 gives d = 20, and in a
    // list 400 wide the scale grows by a factor of 1.05.
    const int d = (distance - fLastListViewGestureDistance) / 2;
    const double width = std::max(1, ListView1->width());
    double scale = fListScale.x();
    if (d > 0)
      scale = scale * (1 + d / width);
    else if (d < 0)
      scale = scale * (1 - std::abs(d) / width);
    if (d != 0) {
      scale = std::clamp(scale, 0.5, 2.0);
      SetListScale(QPointF(scale, scale));
    }
  }
  // Stored in each phase, including Begin, so the first movement is measured from where the
  // fingers started.
  fLastListViewGestureDistance = distance;
}

bool TSelectFileForm::SaveFormState() const {
  try {
    TGxKeyValueSections store;
    store.WriteFloat(kListSection, "ListScaleX", fListScale.x());
    store.WriteFloat(kListSection, "ListScaleY", fListScale.y());
    store.WriteBool(kListSection, "SortFileListByName", fSortFileListByName);
    store.WriteBool(kListSection, "SortFileListAssending", fSortFileListAssending);
    return store.SaveToFile(JoinPath(fConfigStorePath, kStateName));
  } catch (const std::exception&) {
    return false;
  }
}

bool TSelectFileForm::LoadFormState() {
  try {
    TGxKeyValueSections store;
    if (!store.LoadFromFile(JoinPath(fConfigStorePath, kStateName))) return false;
    // Current values serve as defaults, so a missing key changes nothing. The list is not sorted
    // again here; FormActivate calls this before it fills the list.
    const double x = store.ReadFloat(kListSection, "ListScaleX", fListScale.x());
    const double y = store.ReadFloat(kListSection, "ListScaleY", fListScale.y());
    fSortFileListByName = store.ReadBool(kListSection, "SortFileListByName", fSortFileListByName);
    fSortFileListAssending = store.ReadBool(kListSection, "SortFileListAssending", fSortFileListAssending);
    SetListScale(QPointF(x, y));
    UpdateSortIcons();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TSelectFileForm::FormActivate() {
  if (fIsFirstActivation) {
    fIsFirstActivation = false;
    LoadFormState();
  }
  if (fListRefreshRequired) {
    std::string folder = fCurrentListFolder;
    // The folder may have been deleted since the last visit, in which case the root is shown.
    if (folder.empty() || !DirectoryExists(folder)) folder = fRootPath;
    PopulateListView(folder, fFileTypes);
    ListView1->setFocus();
    fListRefreshRequired = false;
  }
  fWasSelected = false;
  UpdateActions();
  ShowPlaybackState();
}

void TSelectFileForm::FormDeactivate() {
  HidePlaybackPanel();
  // Returning to the form reads the folder again, unless fDialogWasLaunched was set. That flag
  // covers one deactivation and is then cleared.
  fListRefreshRequired = !fDialogWasLaunched;
  fDialogWasLaunched = false;
}

// Undoes one level per key press: first the menu, then delete mode, then the folder. False tells
// the caller that the key was not used.
bool TSelectFileForm::HardwareBackKey() {
  if (MenuIsOpen()) {
    CloseMenu();
    return true;
  }
  if (fListViewInDeleteMode) {
    SetDeleteMode(false);
    return true;
  }
  // Refreshed first, because the enabled state of the parent action decides whether going up is
  // allowed.
  UpdateActions();
  if (GoParentPathAct->isEnabled()) {
    GoParentPath();
    return true;
  }
  return false;
}

void TSelectFileForm::closeEvent(QCloseEvent* event) {
  CloseMenu();
  // The result is ignored, so a failed save does not keep the form open.
  SaveFormState();
  event->accept();
}

void TSelectFileForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceEditValuePanel();
  // The popup is placed relative to the menu button, so it is closed and reopened to follow the
  // new layout.
  if (MenuIsOpen()) {
    CloseMenu();
    OpenMenu();
  }
}

// One event can carry both gestures, so each is looked up and accepted on its own. Other events go
// on to OperationEventFilter and then to the base class.
bool TSelectFileForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ListView1->viewport() && event->type() == QEvent::Gesture) {
    auto* ge = static_cast<QGestureEvent*>(event);
    bool handled = false;
    if (auto* pinch = static_cast<QPinchGesture*>(ge->gesture(Qt::PinchGesture))) {
      ZoomListView(GesturePhaseOf(pinch->state()), PinchDistance(*pinch));
      ge->accept(pinch);
      handled = true;
    }
    if (auto* hold = static_cast<QTapAndHoldGesture*>(ge->gesture(Qt::TapAndHoldGesture))) {
      // Acts just on the start of the hold, so one long press gives one call. The position is
      // global and is mapped to the viewport to find the row.
      if (hold->state() == Qt::GestureStarted) ListLongTap(ListView1->viewport()->mapFromGlobal(hold->position()));
      ge->accept(hold);
      handled = true;
    }
    if (handled) return true;
  }
  if (OperationEventFilter(watched, event)) return true;
  return QWidget::eventFilter(watched, event);
}

}  // namespace tw
