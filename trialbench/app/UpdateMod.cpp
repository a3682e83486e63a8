/*
 * Runs an update as a chain of steps on one connector. Start works out the two paths and requests
 * the connection; ConnectDone goes straight to the download for a first installation and otherwise
 * asks for the package's properties; PropertiesDone compares versions and puts the question.
 * DownloadAndInstall fetches the package and its signature, checks them and hands the open file to
 * the launcher. The steps share the paths and fOpType, which Start sets, so none of them makes
 * sense before it.
 */
#include "trialbench/app/UpdateMod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCursor>
#include <QWidget>
#include <cerrno>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"
#include "client/fileshare/GfsSettings.h"
#include "trialbench/app/ExecuteCommandDlg.h"
#include "trialbench/app/UpdateSignature.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"
#include "shared/util/FileList.h"

namespace tw {

namespace {


// A memory stream that takes at most a given number of bytes (a write
// beyond them takes nothing, so the transfer fails).
class TBoundedMemoryStream final : public TMemoryDataStream {
 public:
  explicit TBoundedMemoryStream(int64_t limit) : fLimit(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // With a limit of 16384 and 16000 bytes already held, a write of 384 is taken whole and one of
    // 385 not at all.
    if (GetPosition() + count > fLimit) return 0;
    return TMemoryDataStream::Write(buffer, count);
  }

 private:
  int64_t fLimit;
};

// Counts a handler while it runs.
struct THandling {
  // A count and not a flag, because handlers nest: PropertiesDone calls DownloadAndInstall, which
  // raises it from 1 to 2, and Idle must stay false until the outer one has returned too.
  int& Depth;
  explicit THandling(int& d) : Depth(d) { ++Depth; }
  ~THandling() { --Depth; }
};

// Closes a descriptor at the end of a scope.
struct TDescriptor {
  int Fd = -1;
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

// A date-time property (a day number); 0 when missing, no number, or
// outside the years 1900 to 9999.
DayTime PropertyTime(const std::vector<std::string>& lines, const std::string& name) {
  const double v = StrToFloatDef(PropertyValue(lines, name), 0);
  // Both bounds are exclusive, so 2958465.5 passes and 2958466 becomes 0. A NaN fails the
  // comparisons and becomes 0 as well.
  return v > 0 && v < 2958466 ? v : 0;
}

}  // namespace

// Owner, type and mode are checked on the opened descriptor and not on the name, so the answers
// hold for the very folder the caller goes on to use. The caller owns the descriptor and must
// close it.
int OpenPrivateFolder(const std::string& folder, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "The update folder \"" + folder + "\" cannot be used: " + why;
    return -1;
  };
  const std::string parent = ExtractFileDir(folder);
  if (!parent.empty() && !ForceDirectories(parent)) return fail(ErrnoText(errno) + ".");
  // Something that already has the name is no failure yet; the checks below decide whether it will
  // do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrnoText(errno) + ".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    // The open has already failed here; this look at the name just finds a clearer reason to
    // report.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("it is a link.");
    if (errno == ENOTDIR) return fail("it is not a folder.");
    return fail(ErrnoText(errno) + ".");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("it is not a folder.");
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail("it belongs to another user.");
  }
  // The mask takes in the set-ID and sticky bits too, so a folder with mode 02700 is also reset.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // Closing the descriptor may change errno, so the reason is kept first.
    const int err = errno;
    ::close(fd);
    return fail(ErrnoText(err) + ".");
  }
  return fd;
}

std::string PropertyValue(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    // The first '=' splits the line, so "Name=a=b" has the value "a=b". The part before it is not
    // trimmed: "Name =x" does not answer to "Name". Of several matching lines the first wins.
    if (eq != std::string::npos && SameTextIgnoreCase(std::string_view(line).substr(0, eq), name))
      return std::string(Trim(std::string_view(line).substr(eq + 1)));
  }
  return {};
}

TUpdateModule::TUpdateModule(QWidget* mainWindow, TInstalledProducts& products, TPackageLauncher& launcher)
    : fMainWindow(mainWindow), fProducts(products), fLauncher(launcher), fConnector(60), fCommand(QtPoster(&fContext)) {
  ApplyConnectionSettings(fConnector);
  CursorPosition = [] { return QCursor::pos(); };
}

TUpdateModule::~TUpdateModule() {
  // The request comes to its end before the connection it uses is taken away.
  fCommand.Abort(false);
  try {
    Disconnect();
  } catch (...) {
    // A destructor may not throw: the connection ends with the module anyway.
  }
}

std::string TUpdateModule::GetInstalledProductVersion(const std::string& productCode) {
  return fProducts.InstalledVersion(productCode);
}

void TUpdateModule::Status(const std::string& text) {
  if (OnStatus) OnStatus(*this, text);
}

void TUpdateModule::Done() {
  if (OnDoneAction) OnDoneAction(*this);
}

void TUpdateModule::Disconnect() {
  if (fConnector.Connected()) fConnector.SetConnected(false);
}

void TUpdateModule::ShowError(const std::string& text) { ShowMessage(text, fMainWindow); }

void TUpdateModule::CheckForUpdates() { Start(TOpType::Nc_Update); }

void TUpdateModule::InstallUpdate() { Start(TOpType::Nc_FirstTime); }

void TUpdateModule::Start(TOpType op) {
  if (fUpdateApplicationName.empty()) {
    Status("Application Name MUST be set!");
    return;
  }
  // For the application "Demo" the local path ends in "_dynupdate/Demo.msi" and the remote one is
  // "/_dynupdate/Demo.msi".
  fUpdateLocalPath = JoinPath(JoinPath(GetSettingsPath(), kUpdateFolderName), fUpdateApplicationName + ".msi");
  fUpdateRemotePath = std::string("/") + kUpdateFolderName + "/" + fUpdateApplicationName + ".msi";
  std::string why;
  const int folder = OpenPrivateFolder(ExtractFileDir(fUpdateLocalPath), &why);
  if (folder >= 0) ::close(folder);
  fOpType = op;
  // One command module serves both requests, so the handler set before a request decides which
  // step follows it. ConnectDone puts PropertiesDone in this place for the second one.
  fCommand.CommandModuleCompletedProc = [this](TCommandModule&, const std::string& error) { ConnectDone(error); };
  try {
    fCommand.RequestConnectToRemote(&fConnector);
  } catch (const std::exception& e) {
    Status(e.what());
  }
}

void TUpdateModule::ConnectDone(const std::string& error) {
  THandling handling(fHandling);
  if (!error.empty()) {
    ShowError(error);
    return;
  }
  if (fOpType == TOpType::Nc_FirstTime) {
    DownloadAndInstall();
    return;
  }
  fCommand.CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { PropertiesDone(e); };
  try {
    fCommand.DownloadAsStream(&fConnector, fUpdateRemotePath, "", false, nullptr, true);
  } catch (const std::exception& e) {
    // A request that cannot even start ends in the same handler as one that fails later, so both
    // are reported, logged and disconnected in one place.
    PropertiesDone(e.what());
  }
}

void TUpdateModule::PropertiesDone(const std::string& error) {
  THandling handling(fHandling);
  std::string problem = error;
  std::string productCode, remoteVersion;
  if (problem.empty()) {
    productCode = PropertyValue(fCommand.Properties(), "ProductCode");
    remoteVersion = PropertyValue(fCommand.Properties(), "ProductVersion");
    // Without both there is nothing to compare: an empty version would
    // match a product that is not installed.
    if (productCode.empty())
      problem = "The update package names no product code.";
    else if (!IsDebianPackageName(productCode))
      problem = "The product code \"" + productCode + "\" of the update package is not a package name.";
    else if (remoteVersion.empty())
      problem = "The update package names no product version.";
  }
  if (!problem.empty()) {
    Status(problem);
    GfsDebugWrite("UpdateMod.DoneCheckRemoteFile: " + fUpdateRemotePath + " " + problem);
    Disconnect();
    return;
  }
  const std::string installed = GetInstalledProductVersion(productCode);
  // The versions are compared as text and for equality only. A difference in either direction
  // leads to the question, and so does "", the answer for a product that is not installed.
  if (installed == remoteVersion) {
    Disconnect();
    Status("Product is current and up to date.");
    Done();
    return;
  }
  // The connection stays open while the question waits, and the handler stays on the stack, so
  // Idle is false until the user has answered.
  if (MessageDlg("An update is available, do you wish to update now?", TMsgDlgType::mtConfirmation, mbYes | mbNo,
                 fMainWindow) != mrYes) {
    Disconnect();
    Done();
    return;
  }
  DownloadAndInstall();
}

void TUpdateModule::DownloadAndInstall() {
  THandling handling(fHandling);
  std::string error;
  TDescriptor folder{OpenPrivateFolder(ExtractFileDir(fUpdateLocalPath), &error)};
  if (folder.Fd < 0) {
    Disconnect();
    ShowError(error);
    return;
  }
  // A new file of this user's, whatever was there before.
  const std::string name = ExtractFileName(fUpdateLocalPath);
  ::unlinkat(folder.Fd, name.c_str(), 0);
  // O_EXCL makes the call fail if something has taken the name since it was removed. Opening
  // relative to the descriptor keeps the file in the folder that was checked, whatever its path
  // leads to by now.
  const int fd = ::openat(folder.Fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Disconnect();
    ShowError("Unable to create the file \"" + fUpdateLocalPath + "\"!");
    return;
  }
  TFileDataStream package(fd, fUpdateLocalPath);
  bool started = false;
  // Removes the download on every return before the launch has succeeded. It is declared after the
  // folder's descriptor, the name and the flag, so it is destroyed before them and can still use
  // all three.
  struct TRemoveUnlessStarted {
    int Folder;
    const std::string& Name;
    const bool& Started;
    ~TRemoveUnlessStarted() {
      if (!Started) ::unlinkat(Folder, Name.c_str(), 0);
    }
  } removeUnlessStarted{folder.Fd, name, started};

  // A signature of more than 16384 bytes ends the transfer instead of filling memory.
  TBoundedMemoryStream signature(kMaxSignatureSize);
  std::vector<std::string> properties;
  {
    TExecuteCommandDlg dialog(fMainWindow);
    dialog.SetDialogBorder("Downloading Update");
    dialog.resize(dialog.width(), 150);
    if (fMainWindow) dialog.move(fMainWindow->geometry().center() - dialog.rect().center());
    const QPoint at = CursorPosition ? CursorPosition() : QPoint();
    try {
      dialog.RequestConnectToRemote(at.y(), at.x(), 400, &fConnector);
      dialog.DownloadAsStream(at.y(), at.x(), 400, &fConnector, fUpdateRemotePath, "", false, &package);
      // Taken before the next request, because the signature is fetched through the same dialog
      // and these lines must be the package's.
      properties = dialog.Properties();
      try {
        dialog.DownloadAsStream(at.y(), at.x(), 400, &fConnector, fUpdateRemotePath + ".sig", "", false, &signature);
      } catch (const std::exception& e) {
        // A cancel by the user goes on unchanged to the outer handler; other failures are reworded
        // to say that the signature was what could not be fetched.
        if (e.what() == std::string(kCanceled)) throw;
        throw EGfsError("The update was not installed: its signature could not be downloaded (" +
                        std::string(e.what()) + ").");
      }
    } catch (const std::exception& e) {
      Disconnect();
      ShowError(e.what());
      return;
    }
  }
  Disconnect();

  if (!VerifyFileSignature(package.Handle(), signature.Bytes(), SigningKey, &error)) {
    ShowError("The update was not installed: " + error);
    GfsDebugWrite("UpdateMod.DownloadAndInstall: " + fUpdateRemotePath + " " + error);
    return;
  }
  // The package's times as the server keeps them; a time that is missing or
  // no number is left as the download made it.
  TFileItem item;
  item.FileName = fUpdateLocalPath;
  item.CreatedDateTime = PropertyTime(properties, "Created");
  item.ModifiedDateTime = PropertyTime(properties, "Modified");
  item.SetFileAttributes(true);

  if (!fLauncher.Launch(package.Handle(), fUpdateLocalPath, &error)) {
    ShowError("The update could not be started: " + error);
    return;
  }
  // Set only once the installer is running: from here on the file stays on disk.
  started = true;
  if (OnEndApplication) OnEndApplication();
}

}  // namespace tw
