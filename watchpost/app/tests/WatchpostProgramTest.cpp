// Watchpost against the real logger on its virtual sound devices, and the
// program itself on a real X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/logon/LogonDlg.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "watchpost/app/DelayControl.h"
#include "watchpost/app/MonitorForm.h"
#include "watchpost/app/tests/MonitorTestSupport.h"
#include "platform/ui/testing/XWindows.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "service/testing/ProgramHarness.h"
#include "shared/csv/CsvData.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Checks the monitor against a running logger and, at the end, as a separate process. The fixture
// starts one logger for its whole suite; each test opens its own windows on it and pumps the event
// loop until the polled status shows the expected state. Since the logger is shared, what one test
// does to its delayed player is still in effect for the next. ServiceStatus asks the logger
// directly, so a command sent from the window can be confirmed without relying on what the window
// shows.
class WatchpostProgramTest : public ::testing::Test {
 protected:
  // Static, because the suite functions that create and delete it run without a fixture object.
  static inline TRunningLogger* logger = nullptr;
  static void SetUpTestSuite() {
    TLoggerSetup setup;
    setup.Prefix = "tw-watchpost";
    // The names of the demo's channels.
    setup.Options = [](TAudioLoggerOptions& o) {
      o.ChannelGroup(0)->DisplayName1 = "Demo left";
      o.ChannelGroup(0)->DisplayName2 = "Demo right";
      o.ChannelGroup(1)->DisplayName1 = "Demo stereo";
    };
    logger = new TRunningLogger(setup);
    ASSERT_TRUE(logger->Start()) << logger->Error();
  }
  static void TearDownTestSuite() {
    delete logger;
    logger = nullptr;
  }

  WatchpostProgramTest() { EnsureTestApplication(); }

  std::unique_ptr<TForm1> Form(const std::string& user, const std::string& password) {
    auto form = std::make_unique<TForm1>();
    // The static logger needs no capture; its address is read when the dialog opens.
    form->ExecDialog = [user, password](QDialog& d) { return AnswerLogon(d, logger->HostPort(), user, password); };
    return form;
  }

  // A cell of the service's own status table (group g), read with the test's account.
  static std::optional<int> ServiceStatus(int group, const std::string& column) {
    // Goes through the test harness and not through the monitor's client, so it works while a
    // window is busy.
    const TLoggerReply r = logger->Get("command=status");
    if (r.Code != 200) return std::nullopt;
    const std::vector<std::string> lines = SplitLines(r.Body);
    if (lines.size() < static_cast<size_t>(group) + 2) return std::nullopt;
    const std::vector<std::string> header = ReadCsvCells(lines[0]);
    const std::vector<std::string> row = ReadCsvCells(lines[static_cast<size_t>(group) + 1]);
    // Stops at the shorter of the two rows. A header cell is compared up to its colon; without a
    // colon, find returns npos and substr keeps the whole cell.
    for (size_t i = 0; i < header.size() && i < row.size(); ++i)
      if (header[i].substr(0, header[i].find(':')) == column) return ParseInt32(row[i]);
    return std::nullopt;
  }

  TempDir fHome{"tw-watchpost-home"};
  ScopedEnv fHomeEnv{"TAPEWARDEN_HOME", fHome.Path()};
  TScriptedPrompter fPrompter;
  TScopedPrompter fScoped{&fPrompter};
};

// Whether every row is recording with levels near -12 dBFS.
bool AllActiveNearMinus12(TForm1& form) {
  // Also covers the time before the options have arrived, so the function can be polled from the
  // start and no missing row is read.
  if (form.ItemCount() != 3) return false;
  for (int r = 0; r < 3; ++r) {
    const std::vector<std::string> t = form.ItemTexts(r);
    if (t[1] != "Active") return false;
    // Stereo cells such as "-12.0, -12.1" are split into both sides. A single level has no comma
    // and is simply tested twice.
    for (const std::string& part : {t[3].substr(0, t[3].find(',')),
                                    t[3].find(", ") == std::string::npos ? t[3] : t[3].substr(t[3].find(", ") + 2)}) {
      // A silent "-inf" is turned down whether or not it parses, as it lies below -13.
      auto v = ParseFloat(part);
      if (!v || *v < -13.0 || *v > -11.0) return false;
    }
  }
  return true;
}

}  // namespace

TEST_F(WatchpostProgramTest, AdministratorSeesEveryChannelAndStopsAndRunsTheDelay) {
  auto form = Form("ADMIN", logger->Setup().AdminPassword);
  // Chosen before connecting, so that the waits below soon see a new status.
  form->RefreshRateActions[0]->setChecked(true);  // Very Fast
  form->show();
  form->Connect();
  ASSERT_TRUE(Pump([&] { return AllActiveNearMinus12(*form); }, 60000))
      << form->ServerStatusText(1) << " rows " << form->ItemCount();
  EXPECT_TRUE(fPrompter.Texts().empty());
  EXPECT_EQ(form->ItemTexts(0)[0].substr(0, 5), "01 : ");
  EXPECT_EQ(form->ItemTexts(1)[0].substr(0, 5), "02 : ");
  EXPECT_EQ(form->ItemTexts(2)[0].substr(0, 5), "03 : ");
  EXPECT_NE(form->ItemTexts(2)[3].find(", "), std::string::npos) << "the stereo group shows both sides";
  form->ViewMenuPopup();
  EXPECT_TRUE(form->ShowDelays->isEnabled());
  SaveScreenshot(*form, "WatchpostReport", TW_SCREENSHOT_DIR);
  form->SetViewStyle(TMonitorView::Icons);
  QApplication::processEvents();
  SaveScreenshot(*form, "WatchpostIcons", TW_SCREENSHOT_DIR);

  form->ShowDelayWindow();
  TDelayControl& w = form->DelayControlWindow();
  ASSERT_EQ(w.ItemCount(), 3);
  w.SetItemIndex(0);
  w.ChannelSelectClick();
  SaveScreenshot(w, "WatchpostDelayControl", TW_SCREENSHOT_DIR);
  // Stopped (0) and error (4) are not playing; cueing, active and waiting are. An empty result
  // counts as not playing too.
  auto playing = [](std::optional<int> s) { return s && *s != 0 && *s != 4; };
  // Whatever its state now, the delayed player of channel 1 stops and runs again.
  for (int step = 0; step < 2; ++step) {
    // Both buttons are off from a click until the next status, so the state is unknown until one
    // of them is enabled.
    ASSERT_TRUE(Pump([&] { return w.RunBtn->isEnabled() || w.StopBtn->isEnabled(); }, 30000));
    // Run is enabled when the player is stopped, so start is also the state to expect afterwards.
    // Two passes change the state twice and leave the player as it was found.
    const bool start = w.RunBtn->isEnabled();
    SCOPED_TRACE(start ? "Run" : "Stop");
    if (start)
      w.RunBtnClick();
    else
      w.StopBtnClick();
    // First the logger itself must have changed, then the window must show it; the window learns
    // of it through a later status.
    ASSERT_TRUE(Pump([&] { return playing(ServiceStatus(0, "Dly1State")) == start; }, 30000));
    // The window follows with the next status.
    ASSERT_TRUE(Pump([&] { return w.Running[0] == start && (start ? w.StopBtn : w.RunBtn)->isEnabled(); }, 30000));
  }
  // The streamed text is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];

  // The administrator's window is still open and connected: the right to open the delay window
  // belongs to each window's own logon.
  auto user = Form("user", logger->Setup().UserPassword);
  user->Connect();
  ASSERT_TRUE(Pump([&] { return user->ItemCount() == 3 && user->ServerStatusText(1) == "Server status downloaded."; },
                   30000));
  user->ViewMenuPopup();
  EXPECT_FALSE(user->ShowDelays->isEnabled());
}

// At the window's default size every header, cell and status panel shows
// its text whole (as the widgets themselves measure it), every column is in
// view, and the last column is not stretched far beyond its text.
TEST_F(WatchpostProgramTest, TextsAndColumnsFitTheirFontAtTheDefaultSize) {
  auto form = Form("ADMIN", logger->Setup().AdminPassword);
  form->RefreshRateActions[0]->setChecked(true);  // Very Fast
  form->show();
  QApplication::processEvents();
  // Read after the first events are handled and before connecting, to show further down that
  // filling in the rows does not resize the window.
  const QSize defaultSize = form->size();
  EXPECT_LE(defaultSize.width(), 1280);
  EXPECT_LE(defaultSize.height(), 800);
  form->Connect();
  // Waits for cell 6 as well, so that the column widths are measured with its text present.
  ASSERT_TRUE(Pump([&] { return AllActiveNearMinus12(*form) && !form->ItemTexts(0)[6].empty(); }, 60000))
      << form->ServerStatusText(1);
  EXPECT_EQ(form->ItemTexts(0)[0], "01 : Demo left");
  EXPECT_EQ(form->ItemTexts(1)[0], "02 : Demo right");
  EXPECT_EQ(form->size(), defaultSize);

  // sizeHintForColumn is public in QAbstractItemView but protected in QTreeView, so it has to be
  // called through the base class.
  const QAbstractItemView* view = form->ReportView;
  QHeaderView& header = *form->ReportView->header();
  int columns = 0;
  for (int c = 0; c < header.count(); ++c) {
    const std::string caption = header.model()->headerData(c, Qt::Horizontal).toString().toStdString();
    SCOPED_TRACE(caption);
    EXPECT_LE(header.sectionSizeHint(c), header.sectionSize(c));
    EXPECT_LE(view->sizeHintForColumn(c), header.sectionSize(c));
    columns += header.sectionSize(c);
  }
  // A larger sum would push the last columns out of view behind a horizontal scroll bar.
  EXPECT_LE(columns, form->ReportView->viewport()->width()) << "every column in view";
  const int last = header.count() - 1;
  // The limit is the widest of 77 pixels, the caption and the cells, plus 12: with both hints at
  // 60 it is 89, with one at 100 it is 112.
  EXPECT_LE(header.sectionSize(last), std::max({77, header.sectionSizeHint(last), view->sizeHintForColumn(last)}) + 12);

  // The status bars, with the dual-mono and the stereo channel selected.
  for (int row : {0, 2}) {
    form->SelectItem(row);
    SCOPED_TRACE(form->ItemTexts(row)[0]);
    // Makes sure that the panel holds a real value, since the short "n/a" would fit too easily.
    EXPECT_NE(form->ChannelStatusText(9), "n/a");
    for (QStatusBar* bar : form->findChildren<QStatusBar*>())
      for (QLabel* panel : bar->findChildren<QLabel*>()) {
        SCOPED_TRACE(panel->text().toStdString());
        EXPECT_LE(panel->sizeHint().width(), panel->width());
      }
  }
  form->SelectItem(0);
  SaveScreenshot(*form, "WatchpostTwoChannels", TW_SCREENSHOT_DIR);
}

// ---- The program on a real X display ----

TEST(WatchpostXProgramTest, OpensFitsAndQuitsWhenItsWindowIsClosed) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
  TXvfb server;
  ASSERT_FALSE(server.Display().empty());
  std::unique_ptr<TXDisplayClient> x = TXDisplayClient::Connect(server.Display());
  ASSERT_TRUE(x->Connected());

  TempDir home("tw-watchpost-x");
  const std::vector<std::string> env = XProgramEnvironment(server.Display(), home.Path());
  // Keeps the process id, so that a failed assertion below does not leave the program behind.
  ChildGuard child;
  child.pid = SpawnProgram({TW_BIN_DIR "/watchpost"}, env);
  ASSERT_GT(child.pid, 0);

  const unsigned long w = x->WaitForWindow("QUV Sentrova Monitor", 5000);
  ASSERT_NE(w, 0u) << "no main window within 5 s";
  std::string why;
  // The reason for a misfit is written to why, which the failure message prints.
  EXPECT_TRUE(x->WindowFits(w, 401, 1, 1280, 800, why)) << why;

  // Closed as a window manager closes it.
  x->CloseWindow(w);
  // Closing emits Closed, whose queued connection calls quit; exec then returns 0, and main passes
  // it on as the exit code.
  const int code = WaitExit(child.pid, 30000);
  // The process has been waited for, so the guard must forget an id that the system may give to
  // another process. After a timeout it keeps the id.
  if (code != -1) child.pid = -1;
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(FileExists(home.File("watchpost.sites"))) << "nothing is written before a logon";
}
