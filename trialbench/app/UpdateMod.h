#pragma once
// The update check: looks on the file-share server for a newer update
// package of an application and, when the user agrees, downloads it with
// its signature, checks it and starts its installation.
//
// The package is "/_dynupdate/<application>.msi" on the server, a Debian
// package under the name the update share has always used; its property
// lines name the product (ProductCode, a Debian package name) and its
// version (ProductVersion), compared with the installed package's version.
// "<remote name>.sig" beside it is a signature of the package's bytes
// (UpdateSignature.h). The package is downloaded into
// GetSettingsPath() + "_dynupdate/", a folder that only the effective user
// (root when elevated) may enter, and installed from the very file checked.
//
// Steps: connect (the command module) -> the package's properties ->
// equal versions: "Product is current and up to date."; otherwise the
// question -> the download through a status dialog -> the check -> the
// package launcher -> OnEndApplication. The module and its handlers live on
// the UI thread; the requests run on the command module's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPoint>

#include "client/fileshare/CommandMod.h"
#include "client/fileshare/GfsConnector.h"
#include "trialbench/app/InstalledProducts.h"
#include "trialbench/app/PackageLauncher.h"

class QWidget;

namespace tw {

enum class TOpType { Nc_FirstTime, Nc_Update };

// Opens folder for files only this user may touch: created with mode 0700
// (its parents as usual) when missing; refused when it is a link, not a
// folder, or another user's; its mode made 0700. The folder's descriptor
// (files in it are made with openat), or -1 with the reason.
int OpenPrivateFolder(const std::string& folder, std::string* error);

// The value of name in "name=value" property lines (name without regard to
// case), trimmed; "" when there is none.
std::string PropertyValue(const std::vector<std::string>& lines, const std::string& name);

class TUpdateModule {
 public:
  using TParentCallbackProc = std::function<void(TUpdateModule& Sender, const std::string& LastMessage)>;
  using TDoneProc = std::function<void(TUpdateModule& Sender)>;

  static constexpr const char* kUpdateFolderName = "_dynupdate";
  static constexpr int64_t kMaxSignatureSize = 16384;

  // mainWindow: the parent of the status dialog and the message boxes (may
  // be null). products and launcher are not owned. The connector gets the
  // process-wide file-share settings (ApplyConnectionSettings).
  TUpdateModule(QWidget* mainWindow, TInstalledProducts& products, TPackageLauncher& launcher);
  // Ends a request still running and disconnects.
  ~TUpdateModule();
  TUpdateModule(const TUpdateModule&) = delete;
  TUpdateModule& operator=(const TUpdateModule&) = delete;

  // Compares versions and asks before it downloads.
  void CheckForUpdates();
  // Downloads and installs without comparing or asking.
  void InstallUpdate();
  std::string GetInstalledProductVersion(const std::string& productCode);

  const std::string& UpdateLocalPath() const { return fUpdateLocalPath; }
  const std::string& UpdateRemotePath() const { return fUpdateRemotePath; }
  const std::string& UpdateApplicationName() const { return fUpdateApplicationName; }
  void SetUpdateApplicationName(const std::string& v) { fUpdateApplicationName = v; }
  TGfsConnector& Connector() { return fConnector; }
  TOpType OpType() const { return fOpType; }
  // Neither a request nor the status dialog is running.
  bool Idle() const { return !fCommand.Busy() && fHandling == 0; }

  // Kept for the callers; a Debian package installs where it says.
  std::string InstallPath;
  // The public key the packages are signed with (PEM or Base64 DER).
  std::string SigningKey;
  TParentCallbackProc OnStatus;
  TDoneProc OnDoneAction;
  // Runs once the installer has started: the application ends.
  std::function<void()> OnEndApplication;
  // Where the status dialog opens; the mouse cursor unless replaced.
  std::function<QPoint()> CursorPosition;

 private:
  void Start(TOpType op);
  void ConnectDone(const std::string& error);
  void PropertiesDone(const std::string& error);
  void DownloadAndInstall();
  void Status(const std::string& text);
  void Done();
  void Disconnect();
  void ShowError(const std::string& text);

  QWidget* fMainWindow;
  TInstalledProducts& fProducts;
  TPackageLauncher& fLauncher;
  std::string fUpdateLocalPath;
  std::string fUpdateRemotePath;
  std::string fUpdateApplicationName;
  TOpType fOpType = TOpType::Nc_Update;
  // Handlers on the stack (they may wait in a dialog or a question).
  int fHandling = 0;
  // Declared in this order: the command module's thread ends before the
  // connector goes, and its calls are dropped once the context is gone.
  QObject fContext;
  TGfsConnector fConnector;
  TCommandModule fCommand;
};

}  // namespace tw
