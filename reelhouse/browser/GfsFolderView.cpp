/*
 * Shows the shares of a file server as a tree and loads its folders one level at a time. Roots are
 * at level 0, shares (aliases) at level 1 and folders below. A logon leads to the "aliases"
 * command, whose reply builds the roots and shares; opening a node sends "listpaths", whose reply
 * adds its folders. A path asked for early waits in fPendingPathId and is followed level by level
 * as replies arrive. One command runs at a time, and selecting or opening nodes is refused
 * meanwhile. Nodes refer to records and objects held by the view, so both must be cleared
 * together.
 */
#include "reelhouse/browser/GfsFolderView.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "client/util/XmlDataSetUtils.h"
#include "core/TextCodec.h"
#include "reelhouse/browser/BrowserGuard.h"
#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"

namespace tw {

namespace {

// Counted from 1 in the table's sort order, so the table must be sorted before the numbers are
// stored and not be sorted anew while nodes use them.
constexpr int kRecNoRole = Qt::UserRole + 1;     // record number in the root's table
// The pointer is stored as an integer and does not own the item; fFolderItems does, until
// ClearRootNodes empties it.
constexpr int kFileItemRole = Qt::UserRole + 2;  // TFileItem* of a folder
constexpr int kRootInfoRole = Qt::UserRole + 3;  // TRootNodeInfo* of a root
constexpr int kFolderImageRole = Qt::UserRole + 4;     // image index

constexpr const char* kLocalResources = "Local Resources";
constexpr const char* kSearchResults = "Search Results";

template <typename F>
void GuardedFolderView(const char* Operation, F&& f) {
  GuardedCall("GfsFolderView", Operation, std::forward<F>(f));
}

std::string WithTrailingSlash(const std::string& s) { return AddTrailingChar(s, '/'); }

std::string WithoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Path ids compared without case and without a leading "/" (the server may
// write alias names with or without one).
bool SamePathId(std::string_view a, std::string_view b) { return PathKey(a) == PathKey(b); }

// Whether path lies at or below folder, whole levels only.
bool PathWithin(const std::string& path, const std::string& folder) {
  // Both sides get a closing slash before the prefix test, so "Docs2" does not count as lying
  // within "Docs", while "Docs" lies within itself. An empty folder contains nothing, which keeps
  // nodes without a path out of the search for a target.
  const std::string p = WithTrailingSlash(PathKey(path)), f = WithTrailingSlash(PathKey(folder));
  return !PathKey(folder).empty() && p.compare(0, f.size(), f) == 0;
}

// Indexes into fImages: the picture of a node at rest and the one shown while it is selected.
struct TImagePair {
  int Image, Selected;
};

// Pictures of a share at level 1. The MIME type matters for a container alone, and the HTTP root
// for a file folder alone. Unlisted types get the plain folder pair.
TImagePair AliasImages(int PathType, bool HasHttpRoot, const std::string& MimeType) {
  switch (PathType) {
    case wpt_FileFolder: return HasHttpRoot ? TImagePair{30, 30} : TImagePair{4, 4};
    case wpt_Queue: return {6, 6};
    case wpt_Store: return {20, 21};
    case wpt_AudioList: return {8, 8};
    case wpt_AudioAutomation: return {23, 23};
    case wpt_FaxList: return {14, 14};
    case wpt_IbContainer:
      if (SameTextIgnoreCase(MimeType, "Image/*")) return {16, 16};
      if (SameTextIgnoreCase(MimeType, "Audio/Pcma")) return {8, 8};
      return {31, 31};
    case wpt_Gx4Cast: return {28, 28};
    case wpt_FtpServer: return {27, 26};
    case wpt_XmlRpcServer: return {32, 32};
    case wpt_QuvCastArchive: return {33, 33};
    default: return {3, 2};
  }
}

// Pictures of the folders below a share, chosen by the type of the share since the folders bring
// no type of their own. A Store, for example, shows 20 and 21 itself but 9 on its folders.
TImagePair FolderImages(int AliasType) {
  switch (AliasType) {
    case wpt_Queue: return {6, 6};
    case wpt_Store: return {9, 9};
    case wpt_AudioList: return {10, 10};
    case wpt_Gx4Cast: return {28, 28};
    case wpt_FtpServer: return {27, 26};
    default: return {3, 2};
  }
}

// The first row whose field equals value without case; the cursor is moved
// there (true) or left where it was (false).
bool LocateRow(TClientDataSet& t, std::string_view field, std::string_view value) {
  if (!t.Active() || t.FieldIndex(field) < 0) return false;
  const int keep = t.RecNo();
  for (t.First(); !t.Eof(); t.Next())
    if (SameTextIgnoreCase(t.AsString(field), value)) return true;
  if (keep > 0) t.SetRecNo(keep);
  return false;
}

// Refuses changes of the current node and the selection while the view
// does not allow them, whoever asks (a click, a key, the program).
class TGuardedSelectionModel final : public QItemSelectionModel {
 public:
  // The test is asked anew at each change, so it follows the state of the connection. A refused
  // change is dropped without a signal; a caller has to read the current item afterwards to learn
  // what happened, as SelectNode does.
  TGuardedSelectionModel(QAbstractItemModel* model, QObject* parent, std::function<bool()> allow)
      : QItemSelectionModel(model, parent), fAllow(std::move(allow)) {}
  void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
    if (fAllow()) QItemSelectionModel::setCurrentIndex(index, command);
  }
  void select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
    if (fAllow()) QItemSelectionModel::select(index, command);
  }
  void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override {
    if (fAllow()) QItemSelectionModel::select(selection, command);
  }

 private:
  std::function<bool()> fAllow;
};

}  // namespace

TGfsFolderView::TGfsFolderView(QWidget* Parent, uint32_t DataTimeOut) : QTreeWidget(Parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  // The view does not delete a selection model that is replaced, so the old one is kept here and
  // freed once the new one is in place. While fClearing is set changes are let through, because
  // the tree must be able to drop its current item when the nodes go.
  QItemSelectionModel* old = selectionModel();
  setSelectionModel(new TGuardedSelectionModel(model(), this, [this] { return fClearing || TreeView1Changing(); }));
  delete old;
  fConnector = std::make_unique<TGfsConnector>(DataTimeOut, TGfsProfile::Classic);
  fCommandModule = std::make_unique<TCommandModule>(QtPoster(this));
  fHoldTimer = new QTimer(this);
  // Holds until the first logon, which sets the interval from HoldIntervalSeconds.
  fHoldTimer->setInterval(120000);
  connect(fHoldTimer, &QTimer::timeout, this, [this] { RequestServerPing(); });
  LoadDefaultImages();
  setIconSize(QSize(16, 16));
  // The guarded selection model replaced the one the tree reports through currentItemChanged.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& c, const QModelIndex& p) {
            GuardedFolderView("TreeView1Change", [&] { CurrentChanged(itemFromIndex(c), itemFromIndex(p)); });
          });
  connect(this, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* n) { GuardedFolderView("TreeView1Expanding", [&] { ItemExpanded(n); }); });
}

TGfsFolderView::~TGfsFolderView() {
  // The owner may be half gone: it hears nothing more.
  OnStatusMessage = nullptr;
  OnErrorMessage = nullptr;
  OnPathChanged = nullptr;
  // Disconnecting joins a running request first, so that no completion can reach nodes that are
  // being deleted.
  GuardedFolderView("Destroy", [&] {
    DisconnectFromServer();
    ClearRootNodes();
  });
  SetWaitCursor(false);
  // Freed ahead of the other members, because its completion procedures capture this view and its
  // requests use the connector.
  fCommandModule.reset();
}

void TGfsFolderView::LoadDefaultImages() {
  GuardedFolderView("LoadDefaultImages", [&] { LoadDefaultTreeImages(fImages); });
}

// ---------------------------------------------------------------------------
// Properties

bool TGfsFolderView::Active() const { return fConnector->Connected(); }

void TGfsFolderView::SetActive(bool Value) {
  if (Value) {
    // A connection another part opened on the shared connector is not this
    // view's logon: the view logs on (and builds its tree) all the same.
    if (!Active() || !fLoggedOn) ConnectToServer();
    return;
  }
  // A logon still running counts as active: it is stopped too.
  if (Active() || fCommandModule->Busy()) {
    // The request is stopped before the nodes are removed; the other way round a reply could still
    // arrive for a node that is gone.
    DisconnectFromServer();
    ClearRootNodes();
  }
}

void TGfsFolderView::SetShowLocalMachine(bool Value) {
  // Switching off sets just the flag, which GetAllAliasesDone reads when the tree is next built.
  fShowLocalMachine = Value;
  if (Value) InitLocalResourceRootNode();
}

void TGfsFolderView::SetPathTypesFrom(const std::vector<std::string>& List, const char* HtmlItem, const char* WavItem) {
  auto has = [&](const char* item) {
    return std::any_of(List.begin(), List.end(), [&](const std::string& s) { return SameTextIgnoreCase(s, item); });
  };
  // Containers are accepted whatever the list holds; {".htm"} gives the bits of container, queue
  // and store. File extensions and MIME types both end here and overwrite the same mask, so the
  // setter called last decides.
  PathTypes = PathTypeBit(wpt_IbContainer);
  if (has(HtmlItem)) PathTypes |= PathTypeBit(wpt_Queue) | PathTypeBit(wpt_Store);
  if (has(WavItem)) PathTypes |= PathTypeBit(wpt_AudioList);
}

void TGfsFolderView::SetFileExtensions(const std::vector<std::string>& Value) {
  fFileExtensions = Value;
  SetPathTypesFrom(fFileExtensions, ".htm", ".wav");
}

void TGfsFolderView::SetAllowedMimeTypes(const std::vector<std::string>& Value) {
  fAllowedMimeTypes = Value;
  SetPathTypesFrom(fAllowedMimeTypes, "Html/Text", "Audio/Pcma");
}

int TGfsFolderView::SearchIndex() const { return CurrentRootNodeType() == Rnt_SearchResults ? 0 : -1; }

void TGfsFolderView::SetSearchIndex(int Value) {
  if (Value < 0) return;
  if (QTreeWidgetItem* root = RootByName(kSearchResults)) {
    fCurrentRoot = nullptr;
    SelectNode(root);
  }
}

TRootNodeType TGfsFolderView::CurrentRootNodeType() const {
  TRootNodeInfo* info = RootInfo(fCurrentRoot);
  return info ? info->RootType() : rnt_Undefined;
}

// -1 for no node, 0 for a root, 1 for a share, 2 and more for folders. Much of the code below
// tells the kinds of node apart by this number.
int TGfsFolderView::NodeLevel(const QTreeWidgetItem* Node) {
  if (!Node) return -1;
  int level = 0;
  for (const QTreeWidgetItem* p = Node->parent(); p; p = p->parent()) ++level;
  return level;
}

int TGfsFolderView::Level() const { return NodeLevel(currentItem()); }

int TGfsFolderView::NodeImageIndex(const QTreeWidgetItem* Node) const {
  return Node ? Node->data(0, kFolderImageRole).toInt() : -1;
}

int TGfsFolderView::SelectedImageIndex() const { return Level() > 0 ? NodeImageIndex(currentItem()) : -1; }

// The forced arrow doubles as the mark that the server may be asked for children. A marked node
// without children is one still to be loaded, and expanding it sends the request.
bool TGfsFolderView::HasChildrenFlag(const QTreeWidgetItem* Node) const {
  return Node && Node->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
}

TRootNodeInfo* TGfsFolderView::RootInfo(const QTreeWidgetItem* Root) const {
  if (!Root) return nullptr;
  // A node without this data yields 0 and so a null pointer, which is how nodes other than roots
  // are told apart. The object belongs to fRootInfos.
  return reinterpret_cast<TRootNodeInfo*>(Root->data(0, kRootInfoRole).value<quintptr>());
}

QTreeWidgetItem* TGfsFolderView::RootOf(QTreeWidgetItem* Node) const {
  while (Node && Node->parent()) Node = Node->parent();
  return Node;
}

QTreeWidgetItem* TGfsFolderView::AliasNodeOf(QTreeWidgetItem* Node) const {
  // Climbs until the parent is a root. A root has no share above it and gives null, as does a null
  // node.
  if (NodeLevel(Node) < 1) return nullptr;
  while (Node->parent() && Node->parent()->parent()) Node = Node->parent();
  return Node;
}

// Moves the cursor of the root's own table to the share's record, even though the method is const.
// Code that walks that table must not call this, or the methods built on it such as
// GetNodeFullPath, inside its loop. Table is set only when the result is true.
bool TGfsFolderView::GotoAliasRow(QTreeWidgetItem* AliasNode, TClientDataSet*& Table) const {
  TRootNodeInfo* info = RootInfo(RootOf(AliasNode));
  if (!AliasNode || !info || !info->Table().Active()) return false;
  // A node without a stored number reads as 0 and is refused by the range test.
  const int rec = AliasNode->data(0, kRecNoRole).toInt();
  if (rec < 1 || rec > info->Table().RecordCount()) return false;
  info->Table().SetRecNo(rec);
  Table = &info->Table();
  return true;
}

TWebServerPathType TGfsFolderView::SelectedPathType() const {
  // For a folder the answer is the type of the share it lies in, and 0 stands for no share.
  TClientDataSet* t = nullptr;
  if (!GotoAliasRow(AliasNodeOf(currentItem()), t)) return static_cast<TWebServerPathType>(0);
  return static_cast<TWebServerPathType>(t->AsInteger("Type"));
}

std::string TGfsFolderView::SelectedRootHttpPath() const {
  TClientDataSet* t = nullptr;
  if (!GotoAliasRow(AliasNodeOf(currentItem()), t) || t->FieldIndex("HttpRootPath") < 0) return {};
  return t->AsString("HttpRootPath");
}

TWebServerPathAttributes TGfsFolderView::SelectedPathRights() const {
  TClientDataSet* t = nullptr;
  if (!fCurrentRoot || !GotoAliasRow(AliasNodeOf(currentItem()), t)) return 0;
  return static_cast<TWebServerPathAttributes>(t->AsInteger("Rights"));
}

bool TGfsFolderView::AliasAndFolders(QTreeWidgetItem* Node, std::string& AliasName,
                                     std::vector<QTreeWidgetItem*>& Folders) const {
  QTreeWidgetItem* alias = AliasNodeOf(Node);
  TClientDataSet* t = nullptr;
  if (!alias || !GotoAliasRow(alias, t)) return false;
  AliasName = t->AsString("Name");
  Folders.clear();
  // The walk goes upwards, so inserting at the front gives the order from the share down. For the
  // share itself the list stays empty.
  for (QTreeWidgetItem* n = Node; n != alias; n = n->parent()) Folders.insert(Folders.begin(), n);
  return true;
}

std::string TGfsFolderView::GetNodeFullPath(QTreeWidgetItem* Node) const {
  std::string path;
  std::vector<QTreeWidgetItem*> folders;
  if (!AliasAndFolders(Node, path, folders)) return {};
  for (auto it = folders.begin(); it != folders.end(); ++it) {
    auto* item = reinterpret_cast<TFileItem*>((*it)->data(0, kFileItemRole).value<quintptr>());
    // The path for the server takes the item's id where the server sent one and the caption
    // otherwise. A share "Docs" with a folder shown as "Reports" with id "17" gives "Docs/17"; the
    // display path gives "Docs/Reports". The two must not be mixed in comparisons.
    const std::string part = item && !item->FileId.empty() ? item->FileId : (*it)->text(0).toStdString();
    path += "/" + part;
  }
  return path;
}

std::string TGfsFolderView::GetNodeFullDisplayPath(QTreeWidgetItem* Node) const {
  std::string path;
  std::vector<QTreeWidgetItem*> folders;
  if (!AliasAndFolders(Node, path, folders)) return {};
  for (QTreeWidgetItem* folder : folders) path = WithTrailingSlash(path) + folder->text(0).toStdString();
  return path;
}

std::string TGfsFolderView::SelectedPathId() const {
  if (CurrentRootNodeType() == Rnt_SearchResults) return kSearchResultsPathId;
  return GetNodeFullPath(currentItem());
}

std::string TGfsFolderView::SelectedPathName() const { return GetNodeFullDisplayPath(currentItem()); }

QTreeWidgetItem* TGfsFolderView::FindNodeByPathId(const std::string& PathId) const {
  // A depth-first walk with its own stack. Nodes are pushed in reverse, so they are visited from
  // top to bottom and the uppermost match wins. Nodes not loaded yet are not found, and nothing is
  // requested for them.
  std::vector<QTreeWidgetItem*> stack;
  for (int i = topLevelItemCount() - 1; i >= 0; --i) stack.push_back(topLevelItem(i));
  while (!stack.empty()) {
    QTreeWidgetItem* n = stack.back();
    stack.pop_back();
    if (NodeLevel(n) > 0 && SamePathId(GetNodeFullPath(n), PathId)) return n;
    for (int i = n->childCount() - 1; i >= 0; --i) stack.push_back(n->child(i));
  }
  return nullptr;
}

QTreeWidgetItem* TGfsFolderView::RootByName(const std::string& Name) const {
  for (const auto& [name, node] : fRootList)
    if (name == Name) return node;
  return nullptr;
}

void TGfsFolderView::SetSelectedPathId(const std::string& Value) {
  GuardedFolderView("SetSelectedPathId", [&] {
    if (Value.empty()) return;
    if (SameTextIgnoreCase(Value, kSearchResultsPathId)) {
      SelectSearchResultsNode();
      return;
    }
    // While a request runs the tree can neither be rebuilt nor changed:
    // the navigation is refused (before a logon it is kept for later).
    if (fConnector->Connected() && fCommandModule->Busy()) return;
    const std::string target = WithoutTrailingSlash(Value);
    const size_t slash = target.rfind('/');
    // "Docs/Reports/May/" gives the parent "Docs/Reports" and the name "May". A bare share name
    // gives an empty parent, which matches a selected root because roots have no path either.
    const std::string parent = slash == std::string::npos ? "" : WithoutTrailingSlash(target.substr(0, slash));
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    QTreeWidgetItem* selected = currentItem();
    auto rebuild = [&] {
      // The target is stored before the test, so that without a connection it remains for
      // LogonCommandCompleted. With one, the new tree is built and followed down to it.
      fPendingPathId = target;
      if (fAliasTable.Active() && fConnector->Connected() && !fPendingPathId.empty()) InitTree();
    };
    if (!selected || !SamePathId(GetNodeFullPath(selected), parent)) {
      rebuild();
      return;
    }
    // The parent is selected but shows no children, so the child cannot be looked up yet. The
    // target is left for FillNodeDone, which goes on from there because fPendingDescent is set.
    if (selected->childCount() == 0) {
      fPendingPathId = target;
      fPendingDescent = true;
      if (fConnector->Connected() && !fCommandModule->Busy()) ExpandNode(selected);
      return;
    }
    for (int i = 0; i < selected->childCount(); ++i) {
      if (SameTextIgnoreCase(selected->child(i)->text(0).toStdString(), name)) {
        SelectNode(selected->child(i));
        return;
      }
    }
    rebuild();
  });
}

// ---------------------------------------------------------------------------
// Connection

bool TGfsFolderView::CanRequest() const { return fConnector->Connected() && fLoggedOn && !fCommandModule->Busy(); }

void TGfsFolderView::ConnectToServer() {
  GuardedFolderView("ConnectToServer", [&] {
    // Ends a running request too, which frees the command module for the logon and keeps an old
    // completion from arriving after it.
    DisconnectFromServer();
    fLoggedOn = false;
    fConnector->SetAddress(ServerAddress);
    fConnector->SetUserId(UserId);
    fConnector->SetPassword(UserPassword);
    WriteStatusMsg("Connecting...");
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) {
      LogonCommandCompleted(e);
    };
    fCommandModule->RequestConnectToRemote(fConnector.get());
  });
}

void TGfsFolderView::LogonCommandCompleted(const std::string& Error) {
  GuardedFolderView("LogonCommandCompleted", [&] {
    fLoggedOn = Error.empty();
    if (!fLoggedOn) {
      fHoldTimer->stop();
      WriteErrorMsg(Error);
      MessageDlg(Error, TMsgDlgType::mtInformation, mbOK, this);
      return;
    }
    WriteStatusMsg("Connected.");
    fHoldTimer->setInterval(HoldIntervalSeconds * 1000);
    fHoldTimer->start();
    // This call may already start a request, from an alias table left by an earlier logon. The
    // Busy test after it keeps a second one from being started on top.
    if (!fPendingPathId.empty()) SetSelectedPathId(fPendingPathId);
    if (!fCommandModule->Busy()) InitTree();
  });
}

void TGfsFolderView::DisconnectFromServer() {
  GuardedFolderView("DisconnectFromServer", [&] {
    WriteStatusMsg("Not connected.");
    fHoldTimer->stop();
    fLoggedOn = false;
    // A request thread may be using the connection: it is stopped and joined
    // first, and its completion never comes.
    if (fCommandModule->Busy()) fCommandModule->Abort(false);
    // An aborted request gets no completion that would put the cursor back, so it is done here.
    SetWaitCursor(false);
    // The connector sends "0:0:close" before it closes the socket.
    if (fConnector->Connected()) fConnector->SetConnected(false);
  });
}

void TGfsFolderView::RequestServerPing() {
  GuardedFolderView("RequestServerPing", [&] {
    if (!fConnector->Connected() || fCommandModule->Busy()) return;
    // The timer rests while the hold request runs; ServerPingDone starts it again.
    fHoldTimer->stop();
    WriteStatusMsg("Requesting connection hold..");
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { ServerPingDone(e); };
    fCommandModule->RequestKeepAlive(fConnector.get());
  });
}

void TGfsFolderView::ServerPingDone(const std::string& Error) {
  GuardedFolderView("ServerPingDone", [&] {
    const std::string error = HoldRequestError(Error, fCommandModule->ResponceStr());
    // Read again at each answer, so a changed HoldIntervalSeconds takes effect without a new
    // logon.
    fHoldTimer->setInterval(HoldIntervalSeconds * 1000);
    if (fConnector->Connected()) fHoldTimer->start(); else fHoldTimer->stop();
    if (!error.empty()) {
      WriteErrorMsg(error);
      ConnectToServer();
      return;
    }
    WriteStatusMsg("Hold request accepted.");
  });
}

// ---------------------------------------------------------------------------
// The tree

void TGfsFolderView::SetWaitCursor(bool On) {
  // Qt keeps override cursors on a stack shared by the whole application, where each set needs
  // exactly one restore. The flag pairs them, so repeated calls with the same value do no harm.
  if (On == fWaitCursor) return;
  fWaitCursor = On;
  if (On)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TGfsFolderView::InitTree() {
  try {
    // The old nodes go before the request, and the reply then builds the tree from nothing. An
    // exception is logged and passed on, so the calling method stops as well.
    ClearRootNodes();
    fPendingDescent = true;
    RequestGetAllAliases();
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("GfsFolderView.InitTree - ") + e.what());
    throw;
  }
}

void TGfsFolderView::ClearRootNodes() {
  setUpdatesEnabled(false);
  // While set, the selection guard lets changes through and CurrentChanged ignores them, so no
  // handler touches a node that is being deleted.
  fClearing = true;
  try {
    for (auto& [name, node] : fRootList) {
      qDeleteAll(node->takeChildren());
      SetHasChildren(node, true);
    }
    fRootList.clear();
    clear();
    // The nodes carry plain pointers to these objects and to the folder items, so the nodes are
    // deleted first and the objects after them.
    fRootInfos.clear();
    fFolderItems.Clear();
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("GfsFolderView.ClearRootNodes - ") + e.what());
  }
  // Reset outside the try block, so that a failure cannot leave the view ignoring changes of the
  // current node or with painting switched off.
  fClearing = false;
  fCurrentRoot = nullptr;
  // Tells FillNodeDone that the node it was to fill no longer exists.
  fFillNode = nullptr;
  setUpdatesEnabled(true);
}

void TGfsFolderView::RequestGetAllAliases() {
  WriteStatusMsg("Requesting list of shares..");
  fHoldTimer->stop();
  fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { GetAllAliasesDone(e); };
  fCommandModule->RequestMultiLineRemoteCommand(fConnector.get(), "aliases");
  // Set after the request has been accepted; if that throws, no wait cursor is left behind.
  SetWaitCursor(true);
}

void TGfsFolderView::GetAllAliasesDone(const std::string& Error) {
  GuardedFolderView("GetAllAliasesDone", [&] {
    SetWaitCursor(false);
    fHoldTimer->start();
    if (!Error.empty()) {
      DisconnectFromServer();
      WriteErrorMsg(Error);
      return;
    }
    setUpdatesEnabled(false);
    try {
      WriteStatusMsg("Connected.");
      if (!LoadXmlDataSetFromList(fCommandModule->Data(), fAliasTable)) throw std::runtime_error("no rows");
      // These four fields are read without a test later on, so a list that lacks one is refused.
      // The optional ones (DisplayName, HttpRootPath, MimeType) are looked up where they are used.
      for (const char* field : {"Name", "Type", "Rights", "ServerDesc"})
        if (fAliasTable.FieldIndex(field) < 0) throw std::runtime_error(std::string("no field ") + field);
      SetCdsIndex(fAliasTable, "ServerDesc;name;Type", false);
      const std::string file = GetAliasesFileName();
      std::string why;
      // A copy that cannot be saved is logged and the tree is built all the same.
      if (!file.empty() && !fAliasTable.SaveToFile(file, &why))
        GfsDebugWrite("GfsFolderView.GetAllAliasesDone - " + why);
      InitSiteRootNode(fConnector->ServerDesc());
      if (ShowRemoteSites) InitializeRemoteSiteRootNodes();
      if (fShowLocalMachine) InitLocalResourceRootNode();
      // Must come after the roots are made, because it goes through them and gives each site its
      // shares. It also sets fCurrentRoot when a share fits the pending path.
      FillSiteAliasNodes();
    } catch (const std::exception& e) {
      setUpdatesEnabled(true);
      GfsDebugWrite(std::string("GfsFolderView.GetAllAliasesDone - ") + e.what());
      WriteErrorMsg("Server did not supply a valid list of shares!");
      return;
    }
    setUpdatesEnabled(true);
    if (fCurrentRoot && HasChildrenFlag(fCurrentRoot)) ExpandNode(fCurrentRoot);
    if (fPendingPathId.empty()) return;
    // No share fits the target, so it is dropped; kept, it would hold back OnPathChanged in
    // TreeView1Change.
    if (!fCurrentRoot) {
      fPendingPathId.clear();
      return;
    }
    for (int i = 0; i < fCurrentRoot->childCount(); ++i) {
      QTreeWidgetItem* child = fCurrentRoot->child(i);
      const std::string path = GetNodeFullPath(child);
      // Finds the share that the target equals or lies below, by whole levels. Selecting and
      // expanding it starts the descent, which FillNodeDone continues with each reply.
      if (!PathWithin(fPendingPathId, path)) continue;
      fPendingDescent = true;
      SelectNode(child);
      if (!SamePathId(fPendingPathId, path)) ExpandNode(child);
      break;
    }
  });
}

void TGfsFolderView::SetHasChildren(QTreeWidgetItem* Node, bool Value) {
  Node->setChildIndicatorPolicy(Value ? QTreeWidgetItem::ShowIndicator
                                      : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void TGfsFolderView::SetNodeImage(QTreeWidgetItem* Node, int Image, int SelectedImage) {
  QIcon icon;
  const QIcon normal = fImages.Icon(Image);
  icon.addPixmap(normal.pixmap(16, 16), QIcon::Normal);
  icon.addPixmap(fImages.Icon(SelectedImage).pixmap(16, 16), QIcon::Selected);
  Node->setIcon(0, icon);
  // Just the resting picture's index is kept; NodeImageIndex hands it out, whether the node is
  // selected or not.
  Node->setData(0, kFolderImageRole, Image);
}

void TGfsFolderView::AddRoot(QTreeWidgetItem* Node, const std::string& Name, TRootNodeType Type, int Image,
                             bool HasChildren, bool AtStart) {
  Node->setText(0, QString::fromStdString(Name));
  SetNodeImage(Node, Image, Image);
  SetHasChildren(Node, HasChildren);
  fRootInfos.push_back(std::make_unique<TRootNodeInfo>(this, Name, Type));
  // The list holds the infos by unique_ptr, so this address stays good when the vector grows.
  Node->setData(0, kRootInfoRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(fRootInfos.back().get())));
  if (AtStart)
    insertTopLevelItem(0, Node);
  else
    addTopLevelItem(Node);
  fRootList.emplace_back(Name, Node);
}

QTreeWidgetItem* TGfsFolderView::InitSiteRootNode(const std::string& Name) {
  auto* node = new QTreeWidgetItem;
  AddRoot(node, Name, rnt_LocalSite, 5, true, false);
  return node;
}

QTreeWidgetItem* TGfsFolderView::InitRemoteRootNode(const std::string& Name) {
  auto* node = new QTreeWidgetItem;
  AddRoot(node, Name, rnt_RemoteSite, 11, true, false);
  return node;
}

QTreeWidgetItem* TGfsFolderView::GetRemoteRootNode(const std::string& Name) {
  // The local site's root exists by now, so shares with its exact description reuse it and do not
  // get a second root.
  if (QTreeWidgetItem* node = RootByName(Name)) return node;
  return InitRemoteRootNode(Name);
}

void TGfsFolderView::InitializeRemoteSiteRootNodes() {
  TClientDataSet& t = fAliasTable;
  SetCdsIndex(t, "ServerDesc;Type;name", false);
  // A root is made just for a description that has at least one share passing the filters below,
  // so a server whose shares are all filtered out does not appear.
  for (t.First(); !t.Eof(); t.Next()) {
    const auto rights = static_cast<TWebServerPathAttributes>(t.AsInteger("Rights"));
    const int type = static_cast<int>(t.AsInteger("Type"));
    const std::string name = t.AsString("Name");
    const std::string desc = t.AsString("ServerDesc");
    if (HasPathAttribute(rights, wpa_Hidden)) continue;
    // All required bits must be there: with RequiredRights 3, a share with rights 1 gives 1 and is
    // skipped.
    if ((rights & RequiredRights) != RequiredRights) continue;
    // The MIME test searches this same table. The position is put back after it, or the loop would
    // go on from the row that was found.
    const int at = t.RecNo();
    if (type == wpt_IbContainer && !IsValidDbAliasType(name)) {
      t.SetRecNo(at);
      continue;
    }
    t.SetRecNo(at);
    // A mask of 0 means no filter. The range is tested before the shift, since shifting by a
    // negative or too large type is undefined.
    if (PathTypes && (type < 0 || type >= kWebServerPathTypeCount || !(PathTypes & (1u << type)))) continue;
    GetRemoteRootNode(desc.empty() && type == wpt_Remote ? kUnknownServerCaption : desc);
  }
}

void TGfsFolderView::InitLocalResourceRootNode() {
  GuardedFolderView("InitLocalResourceRootNode", [&] {
    auto* root = new QTreeWidgetItem;
    AddRoot(root, kLocalResources, rnt_LocalMachine, 29, true, true);
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    // The local folders are written as a list in the server's form, a header line and then the
    // records, so that paths and rights are read by the same code as for shares. Name holds the
    // full local path.
    std::vector<std::string> lines = {
        R"("Type:N","Name:S:256","Rights:N","LocalType:N","DisplayName:S:256","ServerDesc:S:256","MimeType:S:256","Ext:S:256")",
        "0," + quoted(GetSavedAudioPath()) + R"(,0,1,"Saved Audio","Local Resources","Audio/Wav",".wav")",
        "0," + quoted(GetSavedItemsPath()) + R"(,0,1,"Saved Items","Local Resources","Text/html",".gxi")",
        "0," + quoted(GetSavedCastsPath()) + R"(,0,1,"Saved Casts","Local Resources","Text/Html",".gc2")",
    };
    TClientDataSet& t = RootInfo(root)->Table();
    LoadXmlDataSetFromList(lines, t);
    for (t.First(); !t.Eof(); t.Next()) {
      const std::string folder = t.AsString("Name");
      std::error_code ec;
      // A folder that does not exist gets no node but keeps its record, so the child's place in
      // the tree and its record number can differ. The error_code form keeps a failed test from
      // throwing.
      if (folder.empty() || !std::filesystem::is_directory(folder, ec)) continue;
      auto* child = new QTreeWidgetItem(root);
      child->setText(0, QString::fromStdString(t.AsString("DisplayName")));
      SetNodeImage(child, 3, 3);
      // Without the mark the node cannot be expanded, and no request is sent to the server for a
      // local folder.
      SetHasChildren(child, false);
      child->setData(0, kRecNoRole, t.RecNo());
    }
  });
}

void TGfsFolderView::InitSearchRootNode() {
  // Taken before the new root can be selected; with that root current there is no share to read
  // the path from.
  GetSelectedAliasPath(fSearchAlias);
  auto* root = new QTreeWidgetItem;
  AddRoot(root, kSearchResults, Rnt_SearchResults, 19, false, true);
}

void TGfsFolderView::SelectSearchResultsNode() {
  GuardedFolderView("SelectSearchResultsNode", [&] {
    // The root is made once and then reused until the tree is cleared. Selecting it can still be
    // refused while a request runs or without a connection.
    if (!RootByName(kSearchResults)) InitSearchRootNode();
    QTreeWidgetItem* root = RootByName(kSearchResults);
    SelectNode(root);
    scrollToItem(root);
  });
}

void TGfsFolderView::LoadRootAliases(TRootNodeInfo& Root) {
  std::vector<std::string> lines, kept;
  SaveDataSetToList(fAliasTable, lines);
  if (lines.empty()) return;
  kept.push_back(lines[0]);
  // SaveDataSetToList writes the records in the order the cursor walks them.
  size_t row = 1;
  for (fAliasTable.First(); !fAliasTable.Eof() && row < lines.size(); fAliasTable.Next(), ++row) {
    const auto rights = static_cast<TWebServerPathAttributes>(fAliasTable.AsInteger("Rights"));
    if (SameTextIgnoreCase(Trim(fAliasTable.AsString("ServerDesc")), Root.Name()) &&
        !HasPathAttribute(rights, wpa_Hidden))
      kept.push_back(lines[row]);
  }
  LoadXmlDataSetFromList(kept, Root.Table());
  // Sorted here, before FillSiteAliasNodes stores record numbers in the nodes.
  SetCdsIndex(Root.Table(), "Type;name", false);
}

void TGfsFolderView::FillSiteAliasNodes() {
  const std::string pending = UpperCase(fPendingPathId);
  for (auto& [rootName, root] : fRootList) {
    TRootNodeInfo* info = RootInfo(root);
    // Local resources filled their own table, and the search results have no shares.
    if (!info || (info->RootType() != rnt_LocalSite && info->RootType() != rnt_RemoteSite)) continue;
    LoadRootAliases(*info);
    TClientDataSet& t = info->Table();
    for (t.First(); !t.Eof(); t.Next()) {
      const auto rights = static_cast<TWebServerPathAttributes>(t.AsInteger("Rights"));
      const int type = static_cast<int>(t.AsInteger("Type"));
      const std::string name = t.AsString("Name");
      if ((rights & RequiredRights) != RequiredRights) continue;
      if (PathTypes) {
        if (type < 0 || type >= kWebServerPathTypeCount || !(PathTypes & (1u << type))) continue;
        if (!fIsStoreByMimeType(name)) continue;
      }
      auto* child = new QTreeWidgetItem(root);
      const std::string display = t.FieldIndex("DisplayName") >= 0 ? t.AsString("DisplayName") : "";
      child->setText(0, QString::fromStdString(display.empty() ? name : display));
      SetHasChildren(child, true);
      const std::string http = t.FieldIndex("HttpRootPath") >= 0 ? t.AsString("HttpRootPath") : "";
      const std::string mime = t.FieldIndex("MimeType") >= 0 ? t.AsString("MimeType") : "";
      child->setData(0, kRecNoRole, t.RecNo());
      ApplyNodeImages(child, type, !http.empty(), mime);
      // A plain prefix test that picks the root holding the pending path. Whole levels are checked
      // later by PathWithin in GetAllAliasesDone.
      if (!name.empty() && !pending.empty() && PathKey(pending).rfind(PathKey(name), 0) == 0) fCurrentRoot = root;
    }
  }
}

void TGfsFolderView::ApplyNodeImages(QTreeWidgetItem* Node, int PathType, bool HasHttpRoot, const std::string& MimeType) {
  const TImagePair p = AliasImages(PathType, HasHttpRoot, MimeType);
  SetNodeImage(Node, p.Image, p.Selected);
}

bool TGfsFolderView::fIsStoreByMimeType(const std::string& Name) {
  try {
    // An empty list accepts every share. Otherwise a share that is not found or has no MIME type
    // is refused.
    if (fAllowedMimeTypes.empty()) return true;
    TClientDataSet& t = fAliasTable;
    const int keep = t.RecNo();
    bool ok = false;
    if (LocateRow(t, "Name", Name)) {
      const std::string mime = t.FieldIndex("MimeType") >= 0 ? t.AsString("MimeType") : "";
      ok = !mime.empty() && std::any_of(fAllowedMimeTypes.begin(), fAllowedMimeTypes.end(),
                                        [&](const std::string& m) { return SameTextIgnoreCase(m, mime); });
    }
    // Callers may be walking this table, so the cursor goes back where it was whether the name was
    // found or not.
    if (keep > 0) t.SetRecNo(keep);
    return ok;
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("GfsFolderView.fIsStoreByMimeType - ") + e.what());
    return false;
  }
}

bool TGfsFolderView::IsValidDbAliasType(const std::string& Name) {
  try {
    return fIsStoreByMimeType(Name);
  } catch (...) {
    return true;
  }
}

TRootNodeType TGfsFolderView::GetNodeRootType(QTreeWidgetItem* Node) const {
  TRootNodeInfo* info = RootInfo(RootOf(Node));
  return info ? info->RootType() : rnt_Undefined;
}

QTreeWidgetItem* TGfsFolderView::GetCurrentRootNode(QTreeWidgetItem* Node) const { return RootOf(Node); }

void TGfsFolderView::RequestFillNode(QTreeWidgetItem* Node, bool ExpandWhenDone) {
  GuardedFolderView("RequestFillNode", [&] {
    // Tested before the children are removed, so a node that cannot be asked for keeps what it
    // shows.
    if (!Node || !HasChildrenFlag(Node) || !CanRequest()) return;
    fFillNode = Node;
    fExpandFillNode = ExpandWhenDone;
    // Removing children can move the current item; the flag lets that pass without reporting a new
    // path.
    fClearing = true;
    qDeleteAll(Node->takeChildren());
    fClearing = false;
    // A root's children are shares, which come from "aliases" and not from "listpaths", so the
    // tree is rebuilt. That deletes Node, hence the return.
    if (Node == fCurrentRoot) {
      InitTree();
      return;
    }
    std::string path = GetNodeFullPath(Node);
    path += !path.empty() && path.back() == '/' ? "*.*" : "/*.*";
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string request = "listpaths " + GfsQuoted(path);
    WriteStatusMsg("Requesting list of folders..");
    fHoldTimer->stop();
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { FillNodeDone(e); };
    try {
      fCommandModule->RequestMultiLineRemoteCommand(fConnector.get(), request);
    } catch (...) {
      // The request did not start, so no completion will come to restart the timer.
      fHoldTimer->start();
      throw;
    }
    SetWaitCursor(true);
  });
}

void TGfsFolderView::FillNodeDone(const std::string& Error) {
  GuardedFolderView("FillNodeDone", [&] {
    fHoldTimer->start();
    SetWaitCursor(false);
    // The node stays without children but keeps its mark, so expanding it again repeats the
    // request.
    if (!Error.empty()) {
      WriteErrorMsg(Error);
      return;
    }
    WriteStatusMsg("Connected.");
    QTreeWidgetItem* node = fFillNode;
    if (!node) return;
    try {
      const std::string base = WithTrailingSlash(GetNodeFullPath(node));
      TClientDataSet* aliasRow = nullptr;
      const int aliasType = GotoAliasRow(AliasNodeOf(node), aliasRow) ? static_cast<int>(aliasRow->AsInteger("Type")) : 0;
      // Folders directly below a container share get no arrow, so the tree ends with them.
      const bool containerAlias = NodeLevel(node) == 1 && aliasType == wpt_IbContainer;
      const TImagePair images = FolderImages(aliasType);
      TClientDataSet t;
      LoadXmlDataSetFromList(fCommandModule->Data(), t);
      SetCdsIndex(t, "Name", false);
      const bool hasBookMark = t.FieldIndex("BookMark") >= 0, hasAttributes = t.FieldIndex("Attributes") >= 0;
      setUpdatesEnabled(false);
      for (t.First(); !t.Eof(); t.Next()) {
        const std::string name = t.AsString("Name");
        const int32_t attributes = hasAttributes ? static_cast<int32_t>(t.AsInteger("Attributes")) : 0;
        if (name == "." || name == ".." || name.empty()) continue;
        if ((attributes & kFileAttrReadOnly) && !ShowReadonly) continue;
        TFileItem item;
        item.FileName = base + name;
        item.FileId = hasBookMark ? t.AsString("BookMark") : "";
        item.Attributes = attributes;
        // The node keeps the address that Append returns, so the item has to outlive it; the items
        // are cleared together with the tree.
        TFileItem* kept = fFolderItems.Append(item);
        auto* child = new QTreeWidgetItem(node);
        child->setText(0, QString::fromStdString(ValuePart(name)));
        child->setData(0, kFileItemRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(kept)));
        SetHasChildren(child, !containerAlias);
        SetNodeImage(child, images.Image, images.Selected);
      }
      setUpdatesEnabled(true);
      if (fExpandFillNode) {
        // Opening the node emits itemExpanded. The flag makes ItemExpanded ignore it, since the
        // children are already here.
        fExpanding = true;
        node->setExpanded(true);
        fExpanding = false;
      }
      if (fPendingDescent && !fPendingPathId.empty()) {
        // Each reply takes the target one level further. For "Docs/Reports/May" the reply for
        // "Docs" selects and expands "Reports", and the reply for that finds "May". The flag is
        // switched off first and on again before the next request, so the descent ends where no
        // child fits.
        fPendingDescent = false;
        bool found = false;
        for (int i = 0; i < node->childCount(); ++i) {
          QTreeWidgetItem* child = node->child(i);
          if (!PathWithin(fPendingPathId, GetNodeFullPath(child))) continue;
          SelectNode(child);
          fPendingDescent = true;
          ExpandNode(child);
          found = true;
          break;
        }
        if (!found && currentItem()) {
          // The target is not in the list and is given up, so that later selections are reported
          // again.
          fPendingPathId.clear();
          ExpandNode(currentItem());
        }
      }
    } catch (...) {
      // Painting is switched on again after a failure, or the tree would stay frozen.
      setUpdatesEnabled(true);
    }
  });
}

bool TGfsFolderView::TreeView1Changing() {
  // The pointers are tested because the selection model that calls this is installed in the
  // constructor before the two objects exist.
  return fConnector && fCommandModule && fConnector->Connected() && !fCommandModule->Busy() && !fClearing;
}

bool TGfsFolderView::TreeView1Expanding(QTreeWidgetItem* Node) {
  // True means the node may open. While a request runs this is refused even for a node with loaded
  // children.
  if (!CanRequest() || !Node || !HasChildrenFlag(Node)) return false;
  if (Node->childCount() == 0) {
    if (NodeLevel(Node) > 0) fCurrentRoot = RootOf(Node);
    RequestFillNode(Node, true);
  }
  return true;
}

void TGfsFolderView::TreeView1Change(QTreeWidgetItem* Node) {
  // Set first, since the search results are recognised by the current root. Selecting them leaves
  // fSearchAlias in place and reports no path.
  fCurrentRoot = GetCurrentRootNode(Node);
  if (CurrentRootNodeType() == Rnt_SearchResults) return;
  fSearchAlias.clear();
  const std::string path = GetNodeFullPath(Node);
  bool fire = fPendingPathId.empty();
  if (!fire && SamePathId(fPendingPathId, path)) {
    // On the way to a pending target the nodes passed are not reported, just the arrival. The
    // target is cleared before the handler is called, so a new one set by the handler is not lost.
    fPendingPathId.clear();
    fire = true;
  }
  if (fire && OnPathChanged) OnPathChanged(*this, path, GetNodeFullDisplayPath(Node));
}

void TGfsFolderView::CurrentChanged(QTreeWidgetItem* Current, QTreeWidgetItem*) {
  if (fClearing) return;
  TreeView1Change(Current);
}

void TGfsFolderView::ItemExpanded(QTreeWidgetItem* Node) {
  if (fExpanding) return;
  // The signal comes after the node has opened, so a refusal has to close it again.
  if (!TreeView1Expanding(Node)) {
    fExpanding = true;
    Node->setExpanded(false);
    fExpanding = false;
  }
}

bool TGfsFolderView::SelectNode(QTreeWidgetItem* Node) {
  if (!Node || !TreeView1Changing()) return false;
  // Selecting the current node again succeeds without a signal, so OnPathChanged is not called for
  // it.
  if (currentItem() == Node) return true;
  setCurrentItem(Node);
  return currentItem() == Node;
}

bool TGfsFolderView::ExpandNode(QTreeWidgetItem* Node) {
  bool allowed = false;
  GuardedFolderView("TreeView1Expanding", [&] { allowed = TreeView1Expanding(Node); });
  if (!allowed) return false;
  // The check has been made above and may have sent the request; the flag keeps ItemExpanded from
  // doing it a second time.
  fExpanding = true;
  Node->setExpanded(true);
  fExpanding = false;
  return true;
}


void TGfsFolderView::MoveUpInTree() {
  GuardedFolderView("MoveUpInTree", [&] {
    // From a share this goes to its root, and a root stays where it is.
    if (Level() > 0) SelectNode(currentItem()->parent());
  });
}

void TGfsFolderView::GetSelectedAliasPath(std::string& Path) const {
  Path.clear();
  TClientDataSet* t = nullptr;
  if (GotoAliasRow(AliasNodeOf(currentItem()), t)) Path = t->AsString("Name");
}

void TGfsFolderView::GetCurrentSiteAliases(std::vector<std::string>& Lines) const {
  Lines.clear();
  TRootNodeInfo* info = RootInfo(fCurrentRoot);
  // These are the shares of the current root as LoadRootAliases kept them, before the filters on
  // rights and types that decide which get a node. Without a current root the result is empty.
  if (info && info->Table().Active()) Lines = info->Table().SaveXmlPacket();
}

void TGfsFolderView::WriteStatusMsg(const std::string& Text) {
  GuardedFolderView("WriteStatusMsg", [&] {
    if (OnStatusMessage) OnStatusMessage(*this, Text);
  });
}

void TGfsFolderView::WriteErrorMsg(const std::string& Text) {
  GuardedFolderView("WriteErrorMsg", [&] {
    if (OnErrorMessage) OnErrorMessage(*this, Text);
  });
}

}  // namespace tw
