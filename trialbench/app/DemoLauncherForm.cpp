/*
 * Builds a Qt window of fixed client size whose buttons start neighbouring programs, open web
 * pages and run privileged setup work, with outcomes reported in its message area. Outside effects
 * go through replaceable function objects and pointers that the constructor fills in and the
 * handlers read at click time. Privileged work hangs on AppElevated: it sets the enabled state of
 * the actions, Bind copies that to the buttons, and the handlers test it again. Service commands
 * run on worker threads that post their result to ServiceProgramDone, while each update check gets
 * a module of its own, kept until a later check finds it idle.
 */
#include "trialbench/app/DemoLauncherForm.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFont>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "platform/service/Spawn.h"
#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiThread.h"

namespace tw {

namespace {

// Pixel sizes of the client area. The tab pages take the height above the message area, 586 - 104
// = 482, which is also the y position where the message area starts.
constexpr int kClientWidth = 440;
constexpr int kClientHeight = 586;
constexpr int kBottomPanelHeight = 104;

}  // namespace

TDemoLauncherForm::TDemoLauncherForm(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("DemoLauncherForm"));
  setWindowTitle(QStringLiteral("QUV Sentrova Demo Setup"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);

  // The parts tests replace.
  ToolFolder = ExtractFileDir(ProgramPath());
  // Read once here, so a changed site takes effect with the next window. The share settings below
  // are read again at each update check instead.
  SupportSite = LoadSupportSite(RegistryStore::DefaultPath());
  // The environment is copied at the moment of each start. The process id is dropped because the
  // form does not follow the program after it has started.
  StartProgram = [](const std::vector<std::string>& argv, const std::string& folder, std::string* error) {
    TDetachedStart start;
    start.Argv = argv;
    start.Environment = CurrentEnvironment();
    start.WorkingFolder = folder;
    pid_t pid = 0;
    return SpawnDetached(start, pid, error);
  };
  OpenUrl = [](const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  // The callback given to the elevator handles pending events for up to 50 ms per call, so the
  // window can repaint during the wait. RunAsAdmin_actExecute disables the window for that time to
  // keep clicks out.
  Elevate = ProcessElevator([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); });
  // These three point at members of this form by default, so they stay valid as long as it does. A
  // replacement stays the caller's property and must outlive the form, since a worker thread may
  // still be using the runner.
  ServiceCommands = &fOwnRunner;
  Products = &fOwnProducts;
  PackageLauncher = &fOwnLauncher;
  UpdateShare = [](std::string* problem) { return LoadUpdateShareSettings(LauncherPrivateStorePath(), problem); };

  // The actions.
  RunAsAdmin_act = new QAction(QStringLiteral("Run As Admin"), this);
  CheckForUpdate_act = new QAction(QStringLiteral("Check For Update"), this);
  InstallService_act = new QAction(QStringLiteral("Install Logger Service"), this);
  UnInstallService_act = new QAction(QStringLiteral("UnInstall Logger Service"), this);
  connect(RunAsAdmin_act, &QAction::triggered, this, &TDemoLauncherForm::RunAsAdmin_actExecute);
  connect(CheckForUpdate_act, &QAction::triggered, this, &TDemoLauncherForm::CheckForUpdate_actExecute);
  connect(InstallService_act, &QAction::triggered, this, &TDemoLauncherForm::InstallService_actExecute);
  connect(UnInstallService_act, &QAction::triggered, this, &TDemoLauncherForm::UnInstallService_actExecute);

  // The menu.
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  Exit1 = file->addAction(QStringLiteral("Exit"));
  connect(Exit1, &QAction::triggered, this, &QWidget::close);
  QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
  OpenFolder1 = tools->addAction(QStringLiteral("Open Folder"));
  connect(OpenFolder1, &QAction::triggered, this, &TDemoLauncherForm::OpenFolder1Click);

  // The pages above the message area.
  auto* central = new QWidget(this);
  central->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(central);
  PageControl1 = new QTabWidget(central);
  PageControl1->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomPanelHeight);
  TabSheet1 = new QWidget;
  TabSheet2 = new QWidget;
  PageControl1->addTab(TabSheet1, QStringLiteral("Setup"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Un-Install "));
  auto* bottom = new QWidget(central);
  bottom->setGeometry(0, kClientHeight - kBottomPanelHeight, kClientWidth, kBottomPanelHeight);
  Memo3 = new QPlainTextEdit(bottom);
  Memo3->setGeometry(0, 0, kClientWidth, kBottomPanelHeight);
  Memo3->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo3->setReadOnly(true);

  // The buttons; the five steps are numbered in this order.
  int step = 0;
  // Each call takes the next number, so the order of the MakeButton lines that use it fixes the
  // captions: "1. Install Logger Service" up to "5. Run Sentrova Player 2". Buttons with plain
  // captions do not advance the count.
  auto stepCaption = [&step](const char* caption) { return QString::number(++step) + ". " + caption; };
  Button7 = MakeButton(TabSheet1, 19, 4, 196, QStringLiteral("Installation Instructions"));
  Button3 = MakeButton(TabSheet1, 230, 4, 193, RunAsAdmin_act->text());
  Button2 = MakeButton(TabSheet1, 230, 59, 193, CheckForUpdate_act->text());
  Button9 = MakeButton(TabSheet1, 230, 112, 193, QStringLiteral("Documentation Home"));
  Button4 = MakeButton(TabSheet1, 19, 167, 196, stepCaption("Install Logger Service"));
  Button5 = MakeButton(TabSheet1, 230, 167, 193, UnInstallService_act->text());
  Button6 = MakeButton(TabSheet1, 19, 222, 196, stepCaption("Configure The Logger"));
  Button8 = MakeButton(TabSheet1, 19, 277, 196, stepCaption("Run Sentrova  Monitor"));
  LaunchAF1Button = MakeButton(TabSheet1, 19, 333, 196, stepCaption("Run Sentrova Player 1"));
  LaunchAF2Player = MakeButton(TabSheet1, 19, 388, 196, stepCaption("Run Sentrova Player 2"));
  Bind(Button3, RunAsAdmin_act);
  Bind(Button2, CheckForUpdate_act);
  Bind(Button4, InstallService_act);
  Bind(Button5, UnInstallService_act);
  connect(Button7, &QPushButton::clicked, this, &TDemoLauncherForm::Button7Click);
  connect(Button9, &QPushButton::clicked, this, &TDemoLauncherForm::Button9Click);
  connect(Button6, &QPushButton::clicked, this, &TDemoLauncherForm::Button6Click);
  connect(Button8, &QPushButton::clicked, this, &TDemoLauncherForm::Button8Click);
  connect(LaunchAF1Button, &QPushButton::clicked, this, &TDemoLauncherForm::LaunchAF1ButtonClick);
  connect(LaunchAF2Player, &QPushButton::clicked, this, &TDemoLauncherForm::LaunchAF2PlayerClick);

  // Every instance opens at the designed place.
  move(0, 0);
  // The rights must be known before ActionListUpdate reads them, and the buttons are already
  // bound, so the states set there reach them through the changed signal.
  AppElevated = IsAdmin();
  ActionListUpdate();
}

// Each thread must be joined here: destroying a std::thread that is still joinable ends the
// process, and the workers use the runner, which by default is a member of this form. Closing can
// therefore take as long as the slowest service command.
TDemoLauncherForm::~TDemoLauncherForm() {
  for (auto& [id, thread] : fServiceJobs)
    if (thread.joinable()) thread.join();
}

// All buttons share a height of 49 and a bold 13 pixel font. The page is the Qt parent and deletes
// the button, so the returned pointer is not owned by the caller.
QPushButton* TDemoLauncherForm::MakeButton(QWidget* page, int left, int top, int width, const QString& caption) {
  auto* b = new QPushButton(caption, page);
  b->setGeometry(left, top, width, 49);
  QFont bold(QStringLiteral("Tahoma"));
  bold.setPixelSize(13);
  bold.setBold(true);
  b->setFont(bold);
  return b;
}

// Ties a button to an action in both directions: a click triggers the action, and a change of the
// action updates the button. The last line is needed because changed reports later changes only,
// not the state the action has now.
void TDemoLauncherForm::Bind(QPushButton* button, QAction* action) {
  connect(button, &QPushButton::clicked, action, &QAction::trigger);
  connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
  button->setEnabled(action->isEnabled());
}

// Works from the stored AppElevated and does not ask the system again. After setting that field by
// hand, call this to bring the actions, and through Bind the buttons, in line with it.
void TDemoLauncherForm::ActionListUpdate() {
  InstallService_act->setEnabled(AppElevated);
  UnInstallService_act->setEnabled(AppElevated);
  CheckForUpdate_act->setEnabled(AppElevated);
  RunAsAdmin_act->setEnabled(!AppElevated);
}

// Must run on the UI thread, as Qt widgets may be touched only there. That is why the service
// workers post their result instead of calling this.
void TDemoLauncherForm::AppendStatus(const std::string& text) { Memo3->appendPlainText(QString::fromStdString(text)); }

// The program gets no arguments and has the tool folder as its working folder. A successful start
// leaves no message; a failed one appends the reason.
void TDemoLauncherForm::StartTool(const std::string& fileName) {
  const std::string program = JoinPath(ToolFolder, fileName);
  std::string error;
  if (StartProgram && !StartProgram({program}, ToolFolder, &error)) AppendStatus(error);
}

void TDemoLauncherForm::Button6Click() { StartTool("dialwright"); }
void TDemoLauncherForm::Button8Click() { StartTool("watchpost"); }
void TDemoLauncherForm::LaunchAF1ButtonClick() { StartTool("reelhouse"); }
void TDemoLauncherForm::LaunchAF2PlayerClick() { StartTool("clipdeck"); }

void TDemoLauncherForm::OpenFolder1Click() {
  if (OpenUrl) OpenUrl(QUrl::fromLocalFile(QString::fromStdString(ToolFolder)).toString(QUrl::FullyEncoded).toStdString());
}

void TDemoLauncherForm::OpenPage(const std::string& path) {
  if (SupportSite.empty()) {
    AppendStatus(std::string("No support web site is set (the value \"SupportSite\" under \"") + kLauncherRegistryKey +
                 "\" in " + RegistryStore::DefaultPath() + ").");
    return;
  }
  if (OpenUrl) OpenUrl(SupportSite + path);
}

void TDemoLauncherForm::Button7Click() { OpenPage(kInstallationPage); }
void TDemoLauncherForm::Button9Click() { OpenPage(kDocumentationPage); }

// Returns at once; the outcome arrives later in ServiceProgramDone. The job number is the key
// under which that method finds the thread to join, so several commands can be under way together.
void TDemoLauncherForm::RunServiceProgram(const std::string& sw) {
  const std::string program = JoinPath(ToolFolder, "tapewarden");
  const std::vector<std::string> argv{program, sw};
  CommandRunner* runner = ServiceCommands;
  if (!runner) return;
  const int job = ++fNextJob;
  TUiPoster post = QtPoster(this);
  // The worker captures copies of the runner pointer, the arguments and the poster, so a later
  // change of ServiceCommands does not affect a running command. It leaves fServiceJobs alone and
  // hands only its result over.
  fServiceJobs.emplace(job, std::thread([this, runner, argv, post, job] {
                         std::string output;
                         int code = -1;
                         // An exception leaving a thread function would end the process, so its
                         // text becomes the output instead. The code then stays -1, which counts
                         // as a failure.
                         try {
                           code = runner->Run(argv, &output);
                         } catch (const std::exception& e) {
                           output = e.what();
                         }
                         post([this, job, program = argv[0] + " " + argv[1], code, output] {
                           ServiceProgramDone(job, program, code, output);
                         });
                       }));
}

void TDemoLauncherForm::ServiceProgramDone(int job, const std::string& program, int code, const std::string& output) {
  auto it = fServiceJobs.find(job);
  if (it != fServiceJobs.end()) {
    // The thread has posted its result as its last step, so this join waits only for it to return.
    // It has to come before the erase, which destroys the thread object.
    if (it->second.joinable()) it->second.join();
    fServiceJobs.erase(it);
  }
  bool any = false;
  for (const std::string& line : SplitLines(output)) {
    if (Trim(line).empty()) continue;
    AppendStatus(line);
    any = true;
  }
  // The exit code is shown only when a failing command printed nothing but blank lines. Code 3
  // without output gives "... -install ended with exit code 3."; code 0 without output adds
  // nothing.
  if (code != 0 && !any) AppendStatus(program + " ended with exit code " + std::to_string(code) + ".");
}

void TDemoLauncherForm::InstallService_actExecute() {
  // Tested again although the action is disabled without the rights, because this method is public
  // and can be called directly.
  if (AppElevated) RunServiceProgram("-install");
}

void TDemoLauncherForm::UnInstallService_actExecute() {
  if (AppElevated) RunServiceProgram("-uninstall");
}

void TDemoLauncherForm::RunAsAdmin_actExecute() {
  if (AppElevated) return;
  // Anything but an explicit Yes, including closing the question, leaves the program as it is.
  if (MessageDlg("Run as administrator? ", TMsgDlgType::mtConfirmation, mbYesNoCancel, this, mbNo) != mrYes) return;
  setEnabled(false);
  const std::string failure = RestartElevated(Elevate, ProgramPath(), y(), x());
  setEnabled(true);
  // An empty text means that the elevated copy was started, so this one makes way for it.
  // Otherwise the window stays usable and shows the reason.
  if (failure.empty()) {
    close();
    return;
  }
  MessageDlg(failure, TMsgDlgType::mtWarning, mbOK, this);
}

void TDemoLauncherForm::CheckForUpdate_actExecute() {
  if (!AppElevated) return;
  // Checks that have ended are let go; one still running keeps its module.
  std::erase_if(fUpdateModules, [](const std::unique_ptr<TUpdateModule>& m) { return m->Idle(); });
  std::string problem;
  const TUpdateShareSettings share = UpdateShare ? UpdateShare(&problem) : TUpdateShareSettings{};
  // A problem is reported but does not stop the check by itself; only an address that is empty or
  // blank does.
  if (!problem.empty()) AppendStatus(problem);
  if (Trim(share.Address).empty()) {
    // Nothing to connect to: say so, and where the settings belong.
    ShowMessage(std::string("No update share is set. The update check needs the share's Address, UserId and Password "
                            "in the section [") +
                    kUpdateShareRegistryKey + "] of " + LauncherPrivateStorePath() + ".",
                this);
    return;
  }
  // Everything the module needs is set before CheckForUpdates. Products and PackageLauncher are
  // dereferenced here without a test, so a replacement must not be null.
  auto module = std::make_unique<TUpdateModule>(this, *Products, *PackageLauncher);
  module->SetUpdateApplicationName(kUpdateApplicationName);
  TGfsConnector& c = module->Connector();
  c.SetUserId(share.UserId);
  c.SetPassword(share.Password);
  c.SetAddress(share.Address);
  c.SetUseSSL(share.UseTLS);
  c.SetVerifyCert(share.VerifyCert);
  c.SetCACertFile(share.CAFile);
  module->SigningKey = share.SigningKey;
  module->OnStatus = [this](TUpdateModule&, const std::string& message) { AppendStatus(message); };
  module->InstallPath = ToolFolder;
  module->OnEndApplication = [this] { close(); };
  // The form takes ownership before the check starts, so the module outlives this method and
  // LastUpdateModule already returns it. The local pointer is empty after the move, hence the call
  // through back().
  fUpdateModules.push_back(std::move(module));
  fUpdateModules.back()->CheckForUpdates();
}

}  // namespace tw
