/*
 * Runs a modal-style picker in which a folder tree drives an item list. A folder change sets the
 * selected path and starts a listing through the data set, whose completion hands XML lines to the
 * list; the top level is filled straight from the tree's aliases. Picking a row updates the path
 * or the title, and these two together enable Select. Select on one row first fetches its
 * properties over the command module and then accepts, while a double click on a file accepts at
 * once. The tree, the list and the data set share the tree's connector and command module, so the
 * tree must outlive the other two.
 */
#include "reelhouse/browser/GfsSelectDlg.h"

#include <QAction>
#include <QActionGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "client/util/VolumeProcs.h"
#include "reelhouse/browser/BrowserGuard.h"
#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"
#include "platform/ui/Prompt.h"

namespace tw {

namespace {

template <typename F>
void GuardedSelectDlg(const char* Operation, F&& f) {
  GuardedCall("frmGfsSelectDlg2", Operation, std::forward<F>(f));
}

// Puts a slash in front only where there is none: "media" becomes "/media", "/media" stays as it
// is, and an empty string becomes "/".
std::string WithLeadingSlash(const std::string& s) { return !s.empty() && s[0] == '/' ? s : "/" + s; }

// The result keeps its dot and starts at the last one, so "a.tar.gz" gives ".gz". A name without a
// dot gives an empty string, and ".profile" counts wholly as an extension.
std::string ExtensionOf(const std::string& Name) {
  const std::string file = PathFileName(Name);
  const size_t dot = file.rfind('.');
  return dot == std::string::npos ? "" : file.substr(dot);
}

}  // namespace

TGFSSelDlg2::TGFSSelDlg2(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("Select Item");
  resize(532, 362);
  // The image lists must be filled before the actions are made, because the action lambda below
  // takes its icons from MainImageList.
  LoadDefaultTreeImages(TreeImageList);
  LoadDefaultTreeImages(MainImageList);
  LoadReservedFileImages(SmallFileImages);
  LoadReservedFileImages(LargeFileImages);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Tool bar and actions.
  ToolBar = new QToolBar(this);
  ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  auto action = [this](const char* caption, int image, bool checkable) {
    auto* a = new QAction(MainImageList.Icon(image), caption, this);
    a->setToolTip(caption);
    a->setCheckable(checkable);
    return a;
  };
  ShowFoldersAct = action("Show Folders", 3, true);
  ShowFoldersAct->setChecked(true);
  VsSmallAct = action("Small Icons", 7, true);
  VsLargeAct = action("Icon View", 34, true);
  VsListAct = action("List View", 22, true);
  VsDetailsAct = action("Detail View", 1, true);
  VsDetailsAct->setChecked(true);
  // An action group is exclusive by default, so checking one view unchecks the others.
  // ShowFoldersAct stays outside it and toggles on its own.
  auto* views = new QActionGroup(this);
  for (QAction* a : {VsLargeAct, VsSmallAct, VsListAct, VsDetailsAct}) views->addAction(a);
  ParentFolderAct = action("Parent Folder", 2, false);
  // This action is not put on the tool bar. It holds the enabled state and the handler for the
  // Select button made further down.
  SelectFilesAct = new QAction("Select", this);
  SelectFilesAct->setEnabled(false);
  ToolBar->addAction(ShowFoldersAct);
  ToolBar->addSeparator();
  ToolBar->addAction(VsSmallAct);
  ToolBar->addAction(VsLargeAct);
  ToolBar->addAction(VsListAct);
  ToolBar->addAction(VsDetailsAct);
  ToolBar->addSeparator();
  ToolBar->addAction(ParentFolderAct);
  ToolBar->addSeparator();
  ToolBar->addWidget(new QLabel(" Search ", ToolBar));
  C_SearchText = new QLineEdit(ToolBar);
  C_SearchText->setObjectName("C_SearchText");
  ToolBar->addWidget(C_SearchText);
  layout->addWidget(ToolBar);

  // The triggered signal comes from a user's click or trigger(), not from setChecked(), so
  // changing a check mark in code does not run these handlers.
  connect(ShowFoldersAct, &QAction::triggered, this, [this] { ShowFoldersActExecute(); });
  connect(VsLargeAct, &QAction::triggered, this, [this] { VsLargeActExecute(); });
  connect(VsSmallAct, &QAction::triggered, this, [this] { VsSmallActExecute(); });
  connect(VsListAct, &QAction::triggered, this, [this] { VsListActExecute(); });
  connect(VsDetailsAct, &QAction::triggered, this, [this] { VsDetailsActExecute(); });
  connect(ParentFolderAct, &QAction::triggered, this, [this] { ParentFolderActExecute(); });
  connect(SelectFilesAct, &QAction::triggered, this, [this] { SelectFilesActExecute(); });

  // Folder tree on the left, items on the right.
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  LeftPanel = new QWidget(splitter);
  auto* leftLayout = new QVBoxLayout(LeftPanel);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  FolderView = new TGfsFolderView(LeftPanel);
  FolderView->setIndentation(19);
  leftLayout->addWidget(FolderView);
  Panel1 = new QWidget(splitter);
  auto* rightLayout = new QVBoxLayout(Panel1);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  splitter->addWidget(LeftPanel);
  splitter->addWidget(Panel1);
  // The two widths add up to the dialog's starting width: 184 for the tree and 348 for the items.
  // With the stretch factor set on index 1 only, extra width goes to the items when the dialog
  // grows.
  splitter->setSizes({184, 532 - 184});
  splitter->setStretchFactor(1, 1);
  layout->addWidget(splitter, 1);

  // The bottom panel.
  auto* bottom = new QWidget(this);
  bottom->setFixedHeight(80);
  auto* grid = new QGridLayout(bottom);
  grid->setContentsMargins(6, 4, 6, 4);
  grid->addWidget(new QLabel("Selected Path:", bottom), 0, 0);
  FilePathEdit = new QLineEdit(bottom);
  FilePathEdit->setReadOnly(true);
  // Painting the field in the window colour shows that the path can be read and copied but not
  // typed.
  QPalette grey = FilePathEdit->palette();
  grey.setColor(QPalette::Base, palette().color(QPalette::Window));
  FilePathEdit->setPalette(grey);
  grid->addWidget(FilePathEdit, 0, 1);
  grid->addWidget(new QLabel("Title:", bottom), 1, 0);
  C_TitleEdit = new QLineEdit(bottom);
  C_TitleEdit->setEnabled(false);
  grid->addWidget(C_TitleEdit, 1, 1);
  BitBtn1 = new QPushButton("Select", bottom);
  BitBtn1->setDefault(true);
  BitBtn1->setEnabled(false);
  // Clicks go from the button to the action, and the action's enabled state comes back through the
  // changed signal. Code should therefore enable or disable SelectFilesAct and leave the button
  // alone.
  connect(BitBtn1, &QPushButton::clicked, SelectFilesAct, &QAction::trigger);
  connect(SelectFilesAct, &QAction::changed, BitBtn1, [this] { BitBtn1->setEnabled(SelectFilesAct->isEnabled()); });
  BitBtn2 = new QPushButton("Cancel", bottom);
  connect(BitBtn2, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  grid->addWidget(BitBtn1, 0, 2);
  grid->addWidget(BitBtn2, 1, 2);
  layout->addWidget(bottom);
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(false);
  StatusPanel = new QLabel(StatusBar1);
  StatusBar1->addWidget(StatusPanel, 1);
  layout->addWidget(StatusBar1);

  ConnectionTimer = new QTimer(this);
  ConnectionTimer->setInterval(120000);

  GuardedSelectDlg("FormCreate", [&] {
    fItemProperties = std::make_unique<TPropertiesPackage>();
    FolderView->RequiredRights = 0;
    FolderView->PathTypes = 0;
    // The handler uses fListView and fDataSet, which are created just below, so the tree must not
    // be activated before this block is done. FormActivate does that on first show.
    FolderView->OnPathChanged = [this](TGfsFolderView& s, const std::string& p, const std::string& d) {
      FolderPathChanged(s, p, d);
    };
    fListView = new TGfsListView(Panel1);
    rightLayout->addWidget(fListView);
    fListView->Connector = &FolderView->Connector();
    fListView->CommandModule = &FolderView->CommandModule();
    fListView->OnItemSelected = [this](TGfsListView& s, const TFileItem& i, bool on) { ItemSelected(s, i, on); };
    fListView->OnDblClick = [this](TGfsListView&) { ListDblClick(); };
    // The list does not own these image lists and adds file icons to them, so they have to live as
    // long as the list does.
    fListView->SetImageLists(&LargeFileImages, &SmallFileImages);
    fListView->SetAliasImages(TreeImageList);
    fDataSet = std::make_unique<TGfsDataSet>(this, &FolderView->Connector(), &FolderView->CommandModule());
    fDataSet->OnStatus = [this](TGfsDataSet& s, const std::string& t) { ShowStatus(s, t); };
    fDataSet->OnListDone = [this](TGfsDataSet& s, const std::string& e) { ListDone(s, e); };
    fDataSet->SetHoldInterval(10);
    fDataSet->SetHoldTimerEnabled(true);
    // The logon values are assigned before the data set is connected. With an empty user id it is
    // left unconnected here.
    if (!GfsLogonValue(TGfsLogonValue::UserId).empty()) {
      fDataSet->UserId = GfsLogonValue(TGfsLogonValue::UserId);
      fDataSet->Password = GfsLogonValue(TGfsLogonValue::Password);
      fDataSet->ServerAddress = GfsLogonValue(TGfsLogonValue::ServerAddress);
      fDataSet->SetConnected(true);
    }
  });
}

// The list is deleted by hand because QDialog would delete its child widgets only after this
// class's members, including the image lists the list points to, are gone. The data set goes while
// FolderView still exists, since it holds pointers to the tree's connector and command module.
TGFSSelDlg2::~TGFSSelDlg2() {
  GuardedSelectDlg("FormDestroy", [&] {
    delete fListView;
    fListView = nullptr;
    fItemProperties.reset();
    fDataSet.reset();
    FolderView->SetActive(false);
  });
}

void TGFSSelDlg2::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (QWidget* owner = parentWidget(); owner && !fActivated) {
    const QRect r = owner->window()->frameGeometry();
    // Centres the dialog on the owner's window. With the owner's centre at (500, 400) and a size
    // of 532 by 362, whose own centre is (265, 180), the dialog moves to (235, 220).
    move(r.center() - rect().center());
  }
  // A dialog can be hidden and shown again; the flag keeps the position and the selection from
  // being set up a second time.
  if (!fActivated) {
    fActivated = true;
    FormActivate();
  }
}

// A user id set before the first show keeps all three logon fields as given. An empty one replaces
// all three with the global values, including any password or address already set. The path and
// the logon data are passed to the tree before it is activated.
void TGFSSelDlg2::FormActivate() {
  GuardedSelectDlg("FormActivate", [&] {
    SelectFilesActUpdate();
    FolderView->SetSelectedPathId(SelectedPath);
    if (LogonUserId.empty()) {
      LogonUserId = GfsLogonValue(TGfsLogonValue::UserId);
      LogonPassword = GfsLogonValue(TGfsLogonValue::Password);
      ServerAddress = GfsLogonValue(TGfsLogonValue::ServerAddress);
    }
    FolderView->UserId = LogonUserId;
    FolderView->UserPassword = LogonPassword;
    FolderView->ServerAddress = ServerAddress;
    FolderView->SetActive(true);
  });
}

void TGFSSelDlg2::UpdateActions() {
  SelectFilesActUpdate();
  ParentFolderActUpdate();
}

void TGFSSelDlg2::ShowFoldersActExecute() { LeftPanel->setVisible(ShowFoldersAct->isChecked()); }
void TGFSSelDlg2::VsLargeActExecute() { fListView->SetViewStyle(TViewStyle::vsIcon); }
void TGFSSelDlg2::VsSmallActExecute() { fListView->SetViewStyle(TViewStyle::vsSmallIcon); }
void TGFSSelDlg2::VsListActExecute() { fListView->SetViewStyle(TViewStyle::vsList); }
void TGFSSelDlg2::VsDetailsActExecute() { fListView->SetViewStyle(TViewStyle::vsReport); }

void TGFSSelDlg2::ParentFolderActExecute() {
  FolderView->MoveUpInTree();
  UpdateActions();
}

// Level 0 is the alias list, which has no parent to go to.
void TGFSSelDlg2::ParentFolderActUpdate() { ParentFolderAct->setEnabled(FolderView->Level() > 0); }

// A path alone is not enough. The title comes from ItemSelected when a file row is picked, so
// choosing only a folder does not supply one.
void TGFSSelDlg2::SelectFilesActUpdate() { SelectFilesAct->setEnabled(!SelectedPath.empty() && !SelectedTitle.empty()); }

// With exactly one row selected the dialog stays open until PropertiesReceived closes it. With
// none or several there is no single item to ask about, so it accepts straight away.
void TGFSSelDlg2::SelectFilesActExecute() {
  GuardedSelectDlg("SelectFilesActExecute", [&] {
    if (fListView->selectedItems().size() == 1)
      RequestProperties();
    else
      done(QDialog::Accepted);
  });
}

// The arguments are ignored and the state is read back from the tree. Level and path type go to
// the list before any rows do, because its columns depend on them. A negative level updates the
// path but loads no listing.
void TGFSSelDlg2::FolderPathChanged(TGfsFolderView&, const std::string&, const std::string&) {
  GuardedSelectDlg("FolderPathChanged", [&] {
    const int level = FolderView->Level();
    const std::string pathId = FolderView->SelectedPathId();
    fListView->Level = level;
    fListView->PathType = FolderView->SelectedPathType();
    fListView->SetFolderPath(pathId);
    FilePathEdit->setText(QString::fromStdString(pathId));
    SelectedPath = pathId;
    if (level > 0) {
      // Parameters left from a search in another folder must not carry over into this listing.
      fDataSet->SearchParams.clear();
      fDataSet->SetFolder(pathId);
      // Containers of this type are listed by a search from level 2 down; at level 1 they use the
      // plain listing like other folders.
      if (FolderView->SelectedPathType() == wpt_IbContainer && level > 1) {
        ApplySearchParams();
        fDataSet->DoListSearch();
      } else {
        fDataSet->DoList();
      }
    } else if (level == 0) {
      fListView->SetFolderPath("");
      std::vector<std::string> lines;
      FolderView->GetCurrentSiteAliases(lines);
      fListView->fSetListData(lines);
    }
    UpdateActions();
  });
}

// Builds the search for the tree's current folder from the tree and the search box. An alias path
// of "/media" is sent as "media", and a StateCond that is already set is kept.
void TGFSSelDlg2::ApplySearchParams() {
  GuardedSelectDlg("ApplySearchParams", [&] {
    TGfsDataSet& d = *fDataSet;
    const std::string pathId = FolderView->SelectedPathId();
    std::string alias;
    FolderView->GetSelectedAliasPath(alias);
    if (!alias.empty() && alias[0] == '/') alias.erase(0, 1);
    const std::string pathName = FolderView->SelectedPathName();
    d.SetSearchParam("SearchText", C_SearchText->text().toStdString());
    d.SetSearchParam("Order1", "Modified#:#desc");
    d.SetSearchParam("Order2", "ID#:#desc");
    d.SetSearchParam("SearchTable", pathId + "/*.*");
    d.SetSearchParam("AliasName", alias);
    // Takes the last part of the path name: "media/films" gives "films", a name without a slash is
    // used whole, and one ending in a slash gives an empty string.
    d.SetSearchParam("SearchTables", pathName.substr(pathName.rfind('/') == std::string::npos ? 0 : pathName.rfind('/') + 1));
    if (d.SearchParam("StateCond").empty()) d.SetSearchParam("StateCond", "State#=#2");
  });
}

void TGFSSelDlg2::ListDone(TGfsDataSet& Sender, const std::string&) {
  GuardedSelectDlg("ListDone", [&] { fListView->fSetListData(Sender.GetListXml()); });
}

void TGFSSelDlg2::ShowStatus(TGfsDataSet&, const std::string& Text) {
  StatusPanel->setText(QString::fromStdString("Status: " + Text));
}

// A folder, or any row at level 0, changes the path and leaves the title alone. A file does the
// reverse: "clip.mov" sets the title to "clip.mov" and the extension to ".mov", and the path stays
// that of its folder.
void TGFSSelDlg2::ItemSelected(TGfsListView&, const TFileItem& Item, bool) {
  GuardedSelectDlg("ItemSelected", [&] {
    SelectedAttributes = Item.Attributes;
    if (Item.IsDirectory() || FolderView->Level() == 0) {
      SelectedPath = WithLeadingSlash(Item.FileName);
      FilePathEdit->setText(QString::fromStdString(SelectedPath));
    } else {
      SelectedTitle = PathFileName(Item.FileName);
      SelectedExt = ExtensionOf(Item.FileName);
      C_TitleEdit->setText(QString::fromStdString(SelectedTitle));
    }
    UpdateActions();
  });
}

// Does nothing while a command is running or unless exactly one row is selected. A folder is
// opened by moving the tree to the path ItemSelected stored; a file accepts the dialog without
// fetching properties.
void TGFSSelDlg2::ListDblClick() {
  GuardedSelectDlg("ListDblClick", [&] {
    if (FolderView->CommandModule().Busy() || fListView->selectedItems().size() != 1) return;
    if (SelectedAttributes & kFileAttrDirectory) {
      std::string path = AddTrailingChar(SelectedPath, '/');
      // Alias paths go to the tree without the leading slash that ItemSelected added: "/media"
      // becomes "/media/" and then "media/". Deeper paths keep theirs.
      if (FolderView->Level() == 0 && !path.empty() && path[0] == '/') path.erase(0, 1);
      FolderView->SetSelectedPathId(path);
    } else if (SelectFilesAct->isEnabled()) {
      done(QDialog::Accepted);
    }
  });
}

void TGFSSelDlg2::RequestProperties() {
  TFileItemList files;
  fListView->GetSelectedFiles(files);
  if (files.Count() != 1) return;
  const std::string& id = files[0]->FileId;
  // An id that starts with a slash is already a full path. Otherwise it is joined to the folder,
  // so "42" in "/media" gives "/media/42".
  const std::string path = !id.empty() && id[0] == '/' ? id : AddTrailingChar(SelectedPath, '/') + id;
  TCommandModule& module = FolderView->CommandModule();
  try {
    // The completion handler is set before the request starts, so that it is in place when the
    // reply arrives. If the call throws, the message is shown and the dialog stays open.
    module.CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { PropertiesReceived(e); };
    module.DownloadAsStream(&FolderView->Connector(), path, "", false, nullptr, true);
  } catch (const std::exception& e) {
    MessageDlg(e.what(), TMsgDlgType::mtError, mbOK, this);
  }
}

// Missing properties do not cancel the choice: the dialog is accepted after an error too. An error
// swaps in an empty package so that no earlier item's properties remain, while a reply that cannot
// be parsed is only logged.
void TGFSSelDlg2::PropertiesReceived(const std::string& Error) {
  GuardedSelectDlg("PropertiesReceived", [&] {
    if (!Error.empty()) {
      fItemProperties = std::make_unique<TPropertiesPackage>();
      MessageDlg("Unable to get Item Properties.", TMsgDlgType::mtError, mbOK, this);
    } else {
      try {
        fItemProperties->LoadFromStrings(FolderView->CommandModule().Properties());
      } catch (const std::exception& e) {
        GfsDebugWrite(std::string("frmGfsSelectDlg2.PropertiesReceived - ") + e.what());
      }
    }
  });
  done(QDialog::Accepted);
}

}  // namespace tw
