#pragma once
// Trialbench's window: walks an operator through setting up the logging
// system on one computer. It installs and removes the logger service, starts
// the configuration program, the monitor and the two players from its own
// folder, opens the documentation pages, restarts itself with administrator
// rights, and checks the update share for a newer package. Status texts are
// appended to the message area at the bottom.
//
// Installing, removing and checking for updates need administrator rights
// (taken once, when the window is made); "Run As Admin" is offered only
// without them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QMainWindow>

#include "trialbench/app/InstalledProducts.h"
#include "trialbench/app/LauncherSettings.h"
#include "trialbench/app/PackageLauncher.h"
#include "trialbench/app/UpdateMod.h"
#include "platform/service/Elevation.h"
#include "platform/service/ServiceManager.h"

class QAction;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace tw {

class TDemoLauncherForm : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* kUpdateApplicationName = "QUVSentrovaServer64-Demo";
  static constexpr const char* kInstallationPage =
      "/docs/server/sentrova/82-documentation/tech-docs/quv-sentrova/installation/325-installation-demo";
  static constexpr const char* kDocumentationPage = "/docs/server/sentrova";

  explicit TDemoLauncherForm(QWidget* parent = nullptr);
  // Waits for the service commands still running.
  ~TDemoLauncherForm() override;

  // What tests replace (set after construction, before use).
  // The folder of the running executable: the programs it starts.
  std::string ToolFolder;
  // The support web site ("https://host"); "" when it is not set.
  std::string SupportSite;
  // Starts a program detached; false with the reason.
  std::function<bool(const std::vector<std::string>& argv, const std::string& folder, std::string* error)>
      StartProgram;
  // Opens a page or a folder (a URL) with the desktop's handler.
  std::function<bool(const std::string& url)> OpenUrl;
  TElevator Elevate;
  // Runs the service program's install and remove commands (not owned).
  CommandRunner* ServiceCommands = nullptr;
  TInstalledProducts* Products = nullptr;
  TPackageLauncher* PackageLauncher = nullptr;
  std::function<TUpdateShareSettings(std::string* problem)> UpdateShare;

  // Administrator rights, taken when the window was made.
  bool AppElevated = false;

  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QPlainTextEdit* Memo3 = nullptr;
  QPushButton* Button7 = nullptr;          // Installation Instructions
  QPushButton* Button3 = nullptr;          // Run As Admin
  QPushButton* Button2 = nullptr;          // Check For Update
  QPushButton* Button9 = nullptr;          // Documentation Home
  QPushButton* Button4 = nullptr;          // Install Logger Service
  QPushButton* Button5 = nullptr;          // UnInstall Logger Service
  QPushButton* Button6 = nullptr;          // Configure The Logger
  QPushButton* Button8 = nullptr;          // Run Sentrova  Monitor
  QPushButton* LaunchAF1Button = nullptr;  // Run Sentrova Player 1
  QPushButton* LaunchAF2Player = nullptr;  // Run Sentrova Player 2
  QAction* RunAsAdmin_act = nullptr;
  QAction* CheckForUpdate_act = nullptr;
  QAction* InstallService_act = nullptr;
  QAction* UnInstallService_act = nullptr;
  QAction* Exit1 = nullptr;
  QAction* OpenFolder1 = nullptr;

  // Re-evaluates the enabled state of the actions.
  void ActionListUpdate();

  void Button7Click();  // installation instructions
  void Button9Click();  // documentation home
  void Button6Click();  // Dialwright
  void Button8Click();  // Watchpost
  void LaunchAF1ButtonClick();  // Reelhouse
  void LaunchAF2PlayerClick();  // Clipdeck
  void OpenFolder1Click();
  void RunAsAdmin_actExecute();
  void CheckForUpdate_actExecute();
  void InstallService_actExecute();
  void UnInstallService_actExecute();

  // Appends a line to the message area.
  void AppendStatus(const std::string& text);
  // Service commands started and not yet reported.
  size_t ServiceCommandsRunning() const { return fServiceJobs.size(); }
  // The update module of the last check (nullptr before the first).
  TUpdateModule* LastUpdateModule() const { return fUpdateModules.empty() ? nullptr : fUpdateModules.back().get(); }

 private:
  QPushButton* MakeButton(QWidget* page, int left, int top, int width, const QString& caption);
  void Bind(QPushButton* button, QAction* action);
  void StartTool(const std::string& fileName);
  void OpenPage(const std::string& path);
  void RunServiceProgram(const std::string& sw);
  void ServiceProgramDone(int job, const std::string& program, int code, const std::string& output);

  ProcessCommandRunner fOwnRunner;
  TDpkgInstalledProducts fOwnProducts;
  TDpkgPackageLauncher fOwnLauncher;
  std::vector<std::unique_ptr<TUpdateModule>> fUpdateModules;
  std::map<int, std::thread> fServiceJobs;
  int fNextJob = 0;
};

}  // namespace tw
