// The launcher window offscreen, with the programs it starts, the desktop,
// the elevation and the service commands replaced.
#include "trialbench/app/DemoLauncherForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "client/fileshare/GfsGlobals.h"
#include "trialbench/app/tests/LauncherTesting.h"
#include "platform/store/Folders.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

using namespace testing;

class DemoLauncherFormTest : public ::testing::Test {
 protected:
  DemoLauncherFormTest() {
    EnsureTestApplication();
    SetGfsGlobalsProfile(TGfsProfile::SetupTool);
  }
  // The replaced check is not part of the fixture and would otherwise still answer in later tests.
  ~DemoLauncherFormTest() override { SetAdminCheck(nullptr); }

  // Sets the administrator check before the window is constructed, so that the constructor already
  // sees the wanted answer. The replaced functions point into this fixture, so the window must not
  // outlive it.
  std::unique_ptr<TDemoLauncherForm> Form(bool admin) {
    SetAdminCheck([admin] { return admin; });
    auto f = std::make_unique<TDemoLauncherForm>();
    f->ToolFolder = "/opt/tape warden";
    f->SupportSite = "https://support.example.net";
    // A start is recorded even when it is refused. An empty startRefusal means success; any other
    // text is the reason handed back.
    f->StartProgram = [this](const std::vector<std::string>& argv, const std::string& folder, std::string* error) {
      starts.push_back({argv, folder});
      if (!startRefusal.empty() && error) *error = startRefusal;
      return startRefusal.empty();
    };
    f->OpenUrl = [this](const std::string& url) {
      urls.push_back(url);
      return true;
    };
    f->Elevate = [this](const TElevationSpec& desc, std::string* detail) {
      elevations.push_back(desc);
      if (detail) *detail = elevationDetail;
      return elevationResult;
    };
    f->ServiceCommands = &runner;
    f->Products = &products;
    f->PackageLauncher = &launcher;
    f->show();
    // Lets the events of showing the window run before a test looks at positions and sizes.
    QApplication::processEvents();
    return f;
  }

  std::vector<std::string> MemoLines(TDemoLauncherForm& f) {
    return SplitLines(f.Memo3->toPlainText().toStdString());
  }

  // The folder is declared before the variable that names it, so it is still there when the
  // variable's guard is destroyed.
  TempDir data{"tw-launcher-form"};
  ScopedEnv dataEnv{"TAPEWARDEN_DATA", data.Path()};
  TScriptedPrompter prompter;
  TScopedPrompter scopedPrompter{&prompter};
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;
  std::string startRefusal;
  std::vector<std::string> urls;
  std::vector<TElevationSpec> elevations;
  // A test that prepares no result gets a refusal, which leaves the window open.
  TElevationResult elevationResult = TElevationResult::Refused;
  std::string elevationDetail;
  TScriptedRunner runner;
  TFakeProducts products;
  TFakePackageLauncher launcher;
};

// Goes through the same buttons and actions once as a user and once as administrator, with a new
// window for each pass.
TEST_F(DemoLauncherFormTest, WhatIsEnabledWithAndWithoutAdministratorRights) {
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    auto f = Form(admin);
    EXPECT_EQ(f->AppElevated, admin);
    struct Row {
      QPushButton* button;
      bool enabled;
    } rows[] = {
        {f->Button3, !admin},        // Run As Admin
        {f->Button2, admin},         // Check For Update
        {f->Button4, admin},         // Install Logger Service
        {f->Button5, admin},         // UnInstall Logger Service
        {f->Button7, true},          {f->Button9, true},         {f->Button6, true},
        {f->Button8, true},          {f->LaunchAF1Button, true}, {f->LaunchAF2Player, true},
    };
    for (const Row& r : rows) EXPECT_EQ(r.button->isEnabled(), r.enabled) << r.button->text().toStdString();
    EXPECT_TRUE(f->OpenFolder1->isEnabled());
    EXPECT_EQ(f->RunAsAdmin_act->isEnabled(), !admin);
    // A disabled action does nothing even when triggered.
    f->InstallService_act->trigger();
    f->RunAsAdmin_act->trigger();
    // The service command may still be running when trigger() returns, so the calls are counted
    // after it has ended.
    EXPECT_TRUE(PumpUntil([&] { return f->ServiceCommandsRunning() == 0; }, 20000));
    // Of the two actions triggered above one is enabled in each pass: the administrator gets one
    // service command and no question, the user no command and one question.
    EXPECT_EQ(runner.Calls.size(), admin ? 1u : 0u);
    EXPECT_EQ(prompter.Texts().size(), admin ? 0u : 1u);
    // Both passes share the runner and the prompter; what the first one left would be counted in
    // the second.
    runner.Calls.clear();
    prompter.Clear();
    SaveScreenshot(*f, admin ? "TrialbenchLauncherElevated" : "TrialbenchLauncher", TW_SCREENSHOT_DIR);
  }
}

TEST_F(DemoLauncherFormTest, TheWindowAsDesigned) {
  auto f = Form(false);
  EXPECT_EQ(f->centralWidget()->size(), QSize(440, 586));
  EXPECT_EQ(f->pos(), QPoint(0, 0)) << "every instance opens at the designed place";
  EXPECT_EQ(f->PageControl1->count(), 2);
  // The comparison is exact: the space at the end belongs to the caption, as do the two spaces in
  // Button8's text below.
  EXPECT_EQ(f->PageControl1->tabText(1).toStdString(), "Un-Install ");
  EXPECT_EQ(f->Memo3->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(f->Memo3->height(), 104);
  EXPECT_EQ(f->Button4->text().toStdString(), "1. Install Logger Service");
  EXPECT_EQ(f->Button6->text().toStdString(), "2. Configure The Logger");
  EXPECT_EQ(f->Button8->text().toStdString(), "3. Run Sentrova  Monitor");
  EXPECT_EQ(f->LaunchAF1Button->text().toStdString(), "4. Run Sentrova Player 1");
  EXPECT_EQ(f->LaunchAF2Player->text().toStdString(), "5. Run Sentrova Player 2");
  EXPECT_EQ(f->Button5->geometry(), QRect(230, 167, 193, 49));
  EXPECT_TRUE(f->Button4->font().bold());
  const QList<QAction*> menus = f->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text().toStdString(), "File");
  EXPECT_EQ(menus[1]->text().toStdString(), "Tools");
  // Exit closes the window.
  f->Exit1->trigger();
  EXPECT_FALSE(f->isVisible());
}

TEST_F(DemoLauncherFormTest, ProgramsPagesAndTheFolderOpenFromTheToolsFolder) {
  auto f = Form(false);
  // The space in the tools folder matters here: each path must arrive as one argument and not be
  // split.
  f->Button6->click();
  f->Button8->click();
  f->LaunchAF1Button->click();
  f->LaunchAF2Player->click();
  const std::string folder = "/opt/tape warden";
  using Start = std::pair<std::vector<std::string>, std::string>;
  // Each start has the program's full path as its single argument and the tools folder as its
  // working folder.
  EXPECT_EQ(starts, (std::vector<Start>{{{folder + "/dialwright"}, folder},
                                        {{folder + "/watchpost"}, folder},
                                        {{folder + "/reelhouse"}, folder},
                                        {{folder + "/clipdeck"}, folder}}));
  startRefusal = "Unable to run /opt/tape warden/clipdeck: No such file or directory";
  f->LaunchAF2Player->click();
  // The refusal is the one line in the message area, which also shows that the four successful
  // starts wrote nothing there.
  EXPECT_EQ(MemoLines(*f), std::vector<std::string>{startRefusal});

  f->Button7->click();
  f->Button9->click();
  f->OpenFolder1->trigger();
  // The folder is opened as a file URL, so its space is written as %20.
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://support.example.net/docs/server/sentrova/82-documentation/tech-docs/quv-sentrova/"
                      "installation/325-installation-demo",
                      "https://support.example.net/docs/server/sentrova", "file:///opt/tape%20warden"}));
  // Without a support site nothing opens; the message area says what to set.
  f->SupportSite.clear();
  f->Button9->click();
  // Still the three addresses from before: the last click opened nothing.
  EXPECT_EQ(urls.size(), 3u);
  EXPECT_NE(MemoLines(*f).back().find("\"SupportSite\""), std::string::npos);
}

TEST_F(DemoLauncherFormTest, RunAsAdministratorRestartsElevatedOrStays) {
  auto f = Form(false);
  // No and Cancel change nothing.
  for (TModalResult answer : {mrNo, mrCancel}) {
    // One answer is prepared for each click, since each click asks once.
    prompter.Reply(answer);
    f->Button3->click();
  }
  EXPECT_TRUE(elevations.empty());
  ASSERT_EQ(prompter.Requests().size(), 2u);
  EXPECT_EQ(prompter.Requests()[0].Text, "Run as administrator? ");
  EXPECT_EQ(prompter.Requests()[0].Buttons, mbYesNoCancel);
  // No is the default button, so confirming the box without choosing does not elevate.
  EXPECT_EQ(prompter.Requests()[0].DefaultButton, mbNo);

  // Refused or impossible: this instance stays, and says why.
  struct Case {
    TElevationResult result;
    std::string detail;
    std::string message;
  } cases[] = {
      {TElevationResult::Refused, "", ElevationFailureText(TElevationResult::Refused)},
      {TElevationResult::NoPkexec, "", ElevationFailureText(TElevationResult::NoPkexec)},
      {TElevationResult::Failed, "pkexec exit code 1", ElevationFailureText(TElevationResult::Failed) +
                                                           " (pkexec exit code 1)"},
  };
  for (const Case& c : cases) {
    prompter.Clear();
    elevationResult = c.result;
    elevationDetail = c.detail;
    prompter.Reply(mrYes);
    f->Button3->click();
    // The first text is the question, the second the reason for staying. Clearing the prompter at
    // the start of each round keeps the count at two.
    ASSERT_EQ(prompter.Texts().size(), 2u);
    EXPECT_EQ(prompter.Texts()[1], c.message);
    EXPECT_TRUE(f->isVisible());
    EXPECT_TRUE(f->isEnabled());
  }
  // One request for each of the three cases; the No and Cancel answers before them added none.
  ASSERT_EQ(elevations.size(), 3u);
  const TElevationSpec& desc = elevations[0];
  EXPECT_EQ(desc.ProgramPath, ProgramPath());
  EXPECT_EQ(desc.Top, f->y());
  EXPECT_EQ(desc.Left, f->x());
  EXPECT_EQ(desc.DataFolder, data.Path());
  // What the restart runs: this program with the window's place, and the display and folders.
  TElevationSpec run = desc;
  // The program and the notify file get fixed values here, so that the argument vector can be
  // compared with known text.
  run.Pkexec = "/usr/bin/pkexec";
  run.NotifyFile = "/tmp/e/started";
  // This lookup stands for the environment: a made-up display, the real TAPEWARDEN_ variables and
  // nothing else, so the result does not depend on the desktop the test runs on.
  const auto argv = BuildElevationArgv(run, [](const std::string& name) -> std::optional<std::string> {
    if (name == "DISPLAY") return ":7";
    if (name.rfind("TAPEWARDEN_", 0) == 0) return ProcessEnvironment()(name);
    return std::nullopt;
  });
  // An assertion that ends the test, because the accesses below, by index and from the end, need
  // that many arguments.
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_EQ(argv[2], "DISPLAY=:7");
  // Searched for and not indexed, so the order of the passed variables stays free.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "TAPEWARDEN_DATA=" + data.Path()), argv.end());
  // The window's place comes last, top before left, so y() precedes x().
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{ProgramPath(), "SERVICE_CONTROL", std::to_string(f->y()),
                                      std::to_string(f->x())}));

  // Started: this instance ends.
  elevationResult = TElevationResult::Started;
  // This time the elevation reports success, and the window must close without a further answer.
  prompter.Reply(mrYes);
  f->Button3->click();
  EXPECT_FALSE(f->isVisible());
}

TEST_F(DemoLauncherFormTest, InstallAndRemoveRunTheServiceProgramAndShowWhatItSays) {
  auto f = Form(true);
  runner.Output = "The service \"Tapewarden\" was installed.\n";
  f->Button4->click();
  // The first command must have ended before Output and Code are changed for the second, or it
  // could pick up the new values.
  ASSERT_TRUE(PumpUntil([&] { return f->ServiceCommandsRunning() == 0; }, 20000));
  runner.Output = "";
  // With no output and a code other than 0, the message area has to name the command and its exit
  // code itself.
  runner.Code = 3;
  f->Button5->click();
  ASSERT_TRUE(PumpUntil([&] { return f->ServiceCommandsRunning() == 0; }, 20000));
  EXPECT_EQ(runner.Calls, (std::vector<std::vector<std::string>>{{"/opt/tape warden/tapewarden", "-install"},
                                                                  {"/opt/tape warden/tapewarden", "-uninstall"}}));
  // The first line is the program's own output without its line end, the second the launcher's
  // words for the silent failure.
  EXPECT_EQ(MemoLines(*f), (std::vector<std::string>{"The service \"Tapewarden\" was installed.",
                                                     "/opt/tape warden/tapewarden -uninstall ended with exit code 3."}));
}

TEST_F(DemoLauncherFormTest, CheckForUpdateUsesTheUpdateShareSettingsAndReportsInTheMessageArea) {
  TGfsTestServer server;
  server.AddAccount(kUpdateUser, kUpdatePassword);
  // The offered version equals the installed one set on the next line, so the check ends without a
  // question or a download.
  OfferPackage(server, "package", PackageProperties("2.1-1"), RsaKey().Sign("package"));
  products.Versions["tapewarden"] = "2.1-1";
  auto f = Form(true);
  TUpdateShareSettings share;
  share.Address = server.Address();
  share.UserId = kUpdateUser;
  share.Password = kUpdatePassword;
  share.SigningKey = RsaKey().PublicPem();
  // The settings are captured by reference, so the address changed further down takes effect at
  // the next click without replacing the function.
  f->UpdateShare = [&](std::string*) { return share; };
  f->Button2->click();
  TUpdateModule* m = f->LastUpdateModule();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->UpdateApplicationName(), "QUVSentrovaServer64-Demo");
  EXPECT_EQ(m->InstallPath, "/opt/tape warden");
  EXPECT_EQ(m->SigningKey, share.SigningKey);
  // The answers of the server come in as events, so the test has to keep the event loop going
  // until the module is idle.
  ASSERT_TRUE(PumpUntil([&] { return m->Idle(); }, 60000));
  EXPECT_EQ(MemoLines(*f), std::vector<std::string>{"Product is current and up to date."});
  EXPECT_EQ(server.LastClientClass(), "1001");

  // A second check gets a module of its own; the finished one is let go.
  share.Address = "127.0.0.1:1";
  // From this click on m may point to a module that is gone, so the module is asked for again
  // below.
  f->Button2->click();
  ASSERT_TRUE(PumpUntil([&] { return f->LastUpdateModule()->Idle(); }, 60000));
  // The one text comes from the second check; the first reported in the message area and showed no
  // box.
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{"Unable to connect to the remote computer!"});
}

// The update check's boxes as the program shows them (Qt's boxes): without
// an update share it says so and names the settings file; a failed
// connection says that; neither box is wider than the launcher window or
// reaches past its sides.
TEST_F(DemoLauncherFormTest, AnUpdateCheckWithoutAShareSaysSoAndItsBoxesFitTheWindow) {
  // Real message boxes take the place of the fixture's scripted prompter. Both objects are
  // declared before the window, so they outlive it.
  TQtPrompter qt;
  TScopedPrompter boxes{&qt};
  auto f = Form(true);
  TUpdateShareSettings share;
  f->UpdateShare = [&](std::string*) { return share; };
  struct Seen {
    std::string Text;
    QRect Box;
  };
  // Reads the box that comes up, takes its picture and closes it.
  auto check = [&](const std::string& shot) {
    Seen seen;
    // A modal box may keep the click from returning, so the box is read by a timer that goes on
    // firing in the box's own event loop.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // No box yet: the timer stays active and looks again 20 ms later.
      if (!box || !box->isVisible()) return;
      poll.stop();
      // Pending layout and paint events run first, so that the frame and the picture show the
      // finished box.
      QApplication::processEvents();
      seen = {box->text().toStdString(), box->frameGeometry()};
      SaveScreenshot(*box, shot, TW_SCREENSHOT_DIR);
      // Closing the box lets the code that waits for it go on.
      box->accept();
    });
    poll.start();
    f->Button2->click();
    // The pointer may be null when no module has been made, as can happen without an update share.
    if (TUpdateModule* m = f->LastUpdateModule()) {
      // A failed connection brings its box after the click has returned, so the wait covers both
      // the module and the timer, which stops once a box has been read.
      EXPECT_TRUE(PumpUntil([&] { return m->Idle() && !poll.isActive(); }, 60000));
    }
    EXPECT_FALSE(poll.isActive()) << "no box came";
    return seen;
  };
  const QRect window = f->frameGeometry();

  const Seen none = check("TrialbenchNoUpdateShare");
  EXPECT_NE(none.Text.find("No update share is set"), std::string::npos) << none.Text;
  // The message has to tell the user where to set the share: the settings file here and the key in
  // it on the next line.
  EXPECT_NE(none.Text.find(LauncherPrivateStorePath()), std::string::npos) << none.Text;
  EXPECT_NE(none.Text.find(kUpdateShareRegistryKey), std::string::npos) << none.Text;

  share.Address = "127.0.0.1:1";
  const Seen refused = check("TrialbenchUpdateConnectionRefused");
  EXPECT_EQ(refused.Text, "Unable to connect to the remote computer!");

  for (const Seen& seen : {none, refused}) {
    SCOPED_TRACE(seen.Text);
    // The width and the two sides are compared with the window's frame taken before the first box;
    // the height is left free.
    EXPECT_LE(seen.Box.width(), window.width());
    EXPECT_GE(seen.Box.left(), window.left());
    EXPECT_LE(seen.Box.right(), window.right());
  }
}

}  // namespace
}  // namespace tw
