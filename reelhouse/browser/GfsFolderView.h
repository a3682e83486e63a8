#pragma once
// The folder tree of the file-share browser. It logs on to the file-share
// server with a connection and a command module of its own and shows one
// root per server site, the shares ("aliases") of each site beneath it and
// the folders of each share beneath those, filled as they are expanded. It
// can also show "Local Resources" (the user's saved folders) and a "Search
// Results" root, and keeps its logon alive with a hold timer.
//
// Requests (one at a time, each checking that the module is idle):
//   log on    the connector's connect and login
//   hold      ping, every HoldIntervalSeconds
//   shares    aliases
//   folders   listpaths "<path id>/*.*"
// Each reply is a CSV table loaded into client data sets.
//
// Path ids: an alias's Name ("/Public"), then for each folder level "/" and
// the folder's BookMark (its caption when the BookMark is empty). Setting
// SelectedPathId before the tree holds the path keeps it pending: after the
// next logon the tree is rebuilt and descends to it level by level, and
// OnPathChanged fires once, for that path.
//
// Selecting a node is refused while a request runs, and so is expanding a
// node that still has to ask for its folders.
//
// User-interface thread only; the command module's thread uses the
// connector while a request runs, and DisconnectFromServer aborts (and
// joins) a running request before it closes the connection.
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reelhouse/browser/BrowserImages.h"
#include "client/util/ClientDataSet.h"
#include "client/util/WebServerOptions.h"
#include "client/fileshare/CommandMod.h"
#include "client/fileshare/GfsConnector.h"
#include "shared/util/FileList.h"

class QTimer;

namespace tw {

enum TRootNodeType { rnt_Undefined, rnt_LocalSite, rnt_RemoteSite, rnt_LocalMachine, Rnt_SearchResults };

class TGfsFolderView;

// The data of a root node: its name, its kind and its aliases.
class TRootNodeInfo {
 public:
  TRootNodeInfo(TGfsFolderView* Owner, std::string Name, TRootNodeType Type)
      : fOwner(Owner), fName(std::move(Name)), fType(Type) {}
  TGfsFolderView* Owner() const { return fOwner; }
  const std::string& Name() const { return fName; }
  TRootNodeType RootType() const { return fType; }
  TClientDataSet& Table() { return fTable; }

 private:
  TGfsFolderView* fOwner;
  std::string fName;
  TRootNodeType fType;
  TClientDataSet fTable;
};

inline constexpr const char* kSearchResultsPathId = "*SearchResults*";
inline constexpr const char* kUnknownServerCaption = "Unknown Server ?";

class TGfsFolderView : public QTreeWidget {
  Q_OBJECT
 public:
  using TGfsFolderViewMessageProc = std::function<void(TGfsFolderView& Sender, const std::string& MsgText)>;
  using TGfsFolderViewChangedProc =
      std::function<void(TGfsFolderView& Sender, const std::string& PathId, const std::string& DisplayName)>;

  // DataTimeOut: the connection's seconds for sending, receiving and connecting.
  explicit TGfsFolderView(QWidget* Parent = nullptr, uint32_t DataTimeOut = 60);
  // Active := false.
  ~TGfsFolderView() override;

  // ---- Properties ----
  // Whether the connection is connected. True: logs on (unless this view is
  // logged on already) and builds the tree; false: stops a running request,
  // disconnects and clears the tree.
  bool Active() const;
  void SetActive(bool Value);
  std::string SelectedPathId() const;
  void SetSelectedPathId(const std::string& Value);
  std::string SelectedPathName() const;
  std::string UserId, UserPassword, ServerAddress;
  bool ShowReadonly = false;
  TWebServerPathAttributes RequiredRights = 0;
  TWebServerPathTypes PathTypes = 0;
  TGfsConnector& Connector() { return *fConnector; }
  TCommandModule& CommandModule() { return *fCommandModule; }
  bool ShowLocalMachine() const { return fShowLocalMachine; }
  void SetShowLocalMachine(bool Value);
  bool ShowRemoteSites = true;
  const std::vector<std::string>& FileExtensions() const { return fFileExtensions; }
  void SetFileExtensions(const std::vector<std::string>& Value);
  const std::vector<std::string>& AllowedMimeTypes() const { return fAllowedMimeTypes; }
  void SetAllowedMimeTypes(const std::vector<std::string>& Value);
  int SearchIndex() const;
  void SetSearchIndex(int Value);
  TRootNodeType CurrentRootNodeType() const;
  int SelectedImageIndex() const;
  // -1 nothing selected, 0 a root, 1 an alias, 2 and deeper folders.
  int Level() const;
  TWebServerPathType SelectedPathType() const;
  std::string SelectedRootHttpPath() const;
  TWebServerPathAttributes SelectedPathRights() const;
  int HoldIntervalSeconds = 120;

  TGfsFolderViewMessageProc OnStatusMessage, OnErrorMessage;
  TGfsFolderViewChangedProc OnPathChanged;

  // ---- Operations ----
  void MoveUpInTree();
  void GetSelectedAliasPath(std::string& Path) const;
  // Lines := the current root's aliases in the data sets' XML packet form.
  void GetCurrentSiteAliases(std::vector<std::string>& Lines) const;
  void SelectSearchResultsNode();
  // The hold timer's request (run by the timer).
  void RequestServerPing();
  // Selects a node as a click would; false when the change is refused.
  bool SelectNode(QTreeWidgetItem* Node);
  // Expands a node as its button would; false when the expansion is refused.
  bool ExpandNode(QTreeWidgetItem* Node);

  // ---- For the owner and its tests ----
  bool LoggedOn() const { return fLoggedOn; }
  QTimer* HoldTimer() const { return fHoldTimer; }
  const TImageList& Images() const { return fImages; }
  const TClientDataSet& AliasTable() const { return fAliasTable; }
  std::string GetNodeFullPath(QTreeWidgetItem* Node) const;
  std::string GetNodeFullDisplayPath(QTreeWidgetItem* Node) const;
  static int NodeLevel(const QTreeWidgetItem* Node);
  int NodeImageIndex(const QTreeWidgetItem* Node) const;
  bool HasChildrenFlag(const QTreeWidgetItem* Node) const;
  TRootNodeInfo* RootInfo(const QTreeWidgetItem* Root) const;
  // The node with that path id (without case) among the nodes shown; nullptr when none.
  QTreeWidgetItem* FindNodeByPathId(const std::string& PathId) const;
  const std::string& PendingPathId() const { return fPendingPathId; }

 private:
  void LoadDefaultImages();
  void ConnectToServer();
  void LogonCommandCompleted(const std::string& Error);
  void DisconnectFromServer();
  void ServerPingDone(const std::string& Error);
  void InitTree();
  void ClearRootNodes();
  void RequestGetAllAliases();
  void GetAllAliasesDone(const std::string& Error);
  QTreeWidgetItem* InitSiteRootNode(const std::string& Name);
  QTreeWidgetItem* InitRemoteRootNode(const std::string& Name);
  QTreeWidgetItem* GetRemoteRootNode(const std::string& Name);
  void InitializeRemoteSiteRootNodes();
  void InitLocalResourceRootNode();
  void InitSearchRootNode();
  void LoadRootAliases(TRootNodeInfo& Root);
  void FillSiteAliasNodes();
  void ApplyNodeImages(QTreeWidgetItem* Node, int PathType, bool HasHttpRoot, const std::string& MimeType);
  bool IsValidDbAliasType(const std::string& Name);
  bool fIsStoreByMimeType(const std::string& Name);
  TRootNodeType GetNodeRootType(QTreeWidgetItem* Node) const;
  QTreeWidgetItem* GetCurrentRootNode(QTreeWidgetItem* Node) const;
  void RequestFillNode(QTreeWidgetItem* Node, bool ExpandWhenDone);
  void FillNodeDone(const std::string& Error);
  bool TreeView1Changing();
  bool TreeView1Expanding(QTreeWidgetItem* Node);
  void TreeView1Change(QTreeWidgetItem* Node);
  void WriteStatusMsg(const std::string& Text);
  void WriteErrorMsg(const std::string& Text);

  void CurrentChanged(QTreeWidgetItem* Current, QTreeWidgetItem* Previous);
  void ItemExpanded(QTreeWidgetItem* Node);
  bool CanRequest() const;
  void AddRoot(QTreeWidgetItem* Node, const std::string& Name, TRootNodeType Type, int Image, bool HasChildren,
               bool AtStart);
  void SetHasChildren(QTreeWidgetItem* Node, bool Value);
  void SetNodeImage(QTreeWidgetItem* Node, int Image, int SelectedImage);
  QTreeWidgetItem* AliasNodeOf(QTreeWidgetItem* Node) const;
  QTreeWidgetItem* RootOf(QTreeWidgetItem* Node) const;
  // Moves a root's table to the node's record; false when it cannot.
  bool GotoAliasRow(QTreeWidgetItem* AliasNode, TClientDataSet*& Table) const;
  // The alias row's Name and the folder nodes from below the alias down to Node.
  bool AliasAndFolders(QTreeWidgetItem* Node, std::string& AliasName, std::vector<QTreeWidgetItem*>& Folders) const;
  void SetPathTypesFrom(const std::vector<std::string>& List, const char* HtmlItem, const char* WavItem);
  QTreeWidgetItem* RootByName(const std::string& Name) const;
  void SetWaitCursor(bool On);

  std::unique_ptr<TGfsConnector> fConnector;
  std::unique_ptr<TCommandModule> fCommandModule;
  std::vector<std::pair<std::string, QTreeWidgetItem*>> fRootList;
  std::vector<std::unique_ptr<TRootNodeInfo>> fRootInfos;
  TClientDataSet fAliasTable;
  QTreeWidgetItem* fCurrentRoot = nullptr;
  bool fLoggedOn = false;
  std::string fPendingPathId;
  bool fPendingDescent = false;
  QTreeWidgetItem* fFillNode = nullptr;
  bool fExpandFillNode = false;
  bool fClearing = false;
  bool fExpanding = false;
  bool fWaitCursor = false;
  QTimer* fHoldTimer = nullptr;
  bool fShowLocalMachine = false;
  std::vector<std::string> fFileExtensions;
  std::vector<std::string> fAllowedMimeTypes;
  std::string fSearchAlias;
  TFileItemList fFolderItems;
  TImageList fImages{16};
};

}  // namespace tw
