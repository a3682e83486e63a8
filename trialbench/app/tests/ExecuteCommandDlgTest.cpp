// The request status dialog against the file-share test server.
#include "trialbench/app/ExecuteCommandDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <thread>

#include "trialbench/app/tests/LauncherTesting.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

using namespace testing;

// Runs the request status dialog against a test file server and checks results, error texts,
// window placement, the progress bar and canceling. A request blocks its caller while events are
// still handled, so whatever must happen during it is armed beforehand with WhileShown, whose
// timer fires from inside the request. Raised turns the outcome into a string to compare. Stall
// faults hold a transfer at a set byte until ReleaseStalls, which gives the timer a steady moment
// to act.
constexpr const char* kBusy = "The connection is waiting for a prior request to be completed!";

class ExecuteCommandDlgTest : public ::testing::Test {
 protected:
  // Nothing connects here, so a test that begins with a download or upload also covers connecting
  // on demand.
  ExecuteCommandDlgTest() {
    server.AddAccount(kUpdateUser, kUpdatePassword);
    connector.SetAddress(server.Address());
    connector.SetUserId(kUpdateUser);
    connector.SetPassword(kUpdatePassword);
  }

  // Runs action once while the dialog is shown and, when asked, the server
  // holds a stalled transfer.
  void WhileShown(bool whenStalled, std::function<void()> action) {
    // The timer is a member because this method returns before the request starts.
    watch = std::make_unique<QTimer>();
    QObject::connect(watch.get(), &QTimer::timeout, [this, whenStalled, action] {
      // With whenStalled, a visible window is not enough: the transfer must have reached the stall
      // too. The wait is given no time, since blocking here would stop the events the request
      // depends on.
      if (!dialog.isVisible() || (whenStalled && !server.WaitForStall(0))) return;
      // Stopped first, because action may handle events itself and another tick would then run it
      // a second time.
      watch->stop();
      action();
    });
    watch->start(5);
  }

  // The error a request raised ("" when none).
  template <typename Request>
  std::string Raised(Request request) {
    try {
      request();
    } catch (const EGfsError& e) {
      return e.what();
    }
    return {};
  }

  QApplication* app = EnsureTestApplication();  // before the dialog
  TGfsTestServer server;
  TGfsConnector connector{60};
  TExecuteCommandDlg dialog;
  // Declared last and so destroyed first, before the dialog and the server that its callback uses.
  std::unique_ptr<QTimer> watch;
};

TEST_F(ExecuteCommandDlgTest, RequestsRunWhileTheWindowIsShownAndReturnTheirResults) {
  EXPECT_EQ(Raised([&] { dialog.RequestConnectToRemote(100, 50, 400, &connector); }), "");
  EXPECT_EQ(dialog.CommentLabel->text().toStdString(), "Connecting to \"" + server.Address() + "\"...");
  EXPECT_TRUE(connector.Connected());
  EXPECT_FALSE(dialog.isVisible());
  // The arguments are top, left and width. The window then moves 4 right and 25 down and loses 8
  // of its width: left 50 gives 54, top 100 gives 125, width 400 gives 392.
  EXPECT_EQ(dialog.pos(), QPoint(54, 125));
  EXPECT_EQ(dialog.width(), 392);

  server.SetLineReply("probe", {"100 OK"});
  std::string line;
  EXPECT_EQ(Raised([&] { dialog.RequestSingleLineRemoteCommand(0, 0, 403, &connector, "Asking", "probe", line); }), "");
  EXPECT_EQ(line, "100 OK");
  EXPECT_EQ(dialog.CommentLabel->text().toStdString(), "Asking");
  server.SetLineReply("rows", {"210 start", "DataSetCount=2", "a", "b", "DataSetCount=2"});
  std::vector<std::string> rows;
  EXPECT_EQ(Raised([&] { dialog.RequestMultiLineRemoteCommand(0, 0, 403, &connector, "Rows", "rows", rows); }), "");
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));

  server.PutFile("/f.bin", std::string(300000, 'f'), {"ProductVersion=7"});
  EXPECT_EQ(Raised([&] { dialog.DownloadProperties(0, 0, 403, &connector, "/f.bin", ""); }), "");
  EXPECT_EQ(dialog.Properties(), (std::vector<std::string>{"ProductVersion=7", ""}));
  EXPECT_EQ(server.Requests("get").back().Values, (std::vector<std::string>{"/f.bin", "PropertiesOnly=1"}));

  // The bar follows the bytes: the download waits at half until the first
  // report is due, so one comes.
  server.SetFault(TGfsFault::Stall, 150000);
  WhileShown(true, [&] {
    // Scheduled from inside the request, since code after the download call cannot run until the
    // transfer has ended.
    QTimer::singleShot(300, [&] { server.ReleaseStalls(); });
    SaveScreenshot(dialog, "TrialbenchRequestStatus", TW_SCREENSHOT_DIR);
  });
  TMemoryDataStream file;
  EXPECT_EQ(Raised([&] { dialog.DownloadAsStream(0, 0, 403, &connector, "/f.bin", "", false, &file); }), "");
  EXPECT_EQ(file.GetSize(), 300000);
  // 150000 of 300000 bytes is 50 percent. Later reports may move the bar further, so this is a
  // lower bound.
  EXPECT_GE(dialog.ProgressBar1->value(), 50);
  EXPECT_EQ(dialog.Properties(), (std::vector<std::string>{"ProductVersion=7", ""}));

  // A file of no bytes leaves the bar where it starts.
  server.SetFault(TGfsFault::None);
  server.PutFile("/empty.bin", "");
  TMemoryDataStream empty;
  EXPECT_EQ(Raised([&] { dialog.DownloadAsStream(0, 0, 403, &connector, "/empty.bin", "", false, &empty); }), "");
  EXPECT_EQ(dialog.ProgressBar1->value(), 0);
}

TEST_F(ExecuteCommandDlgTest, CancelEndsTheRequestAndTheDialogStaysUsable) {
  server.PutFile("/big.bin", std::string(400000, 'b'));
  server.SetFault(TGfsFault::Stall, 200000);
  for (const char* how : {"Cancel button", "window close", "Escape key"}) {
    SCOPED_TRACE(how);
    std::string second;
    bool stillShown = false;
    WhileShown(true, [&] {
      // A second request fails at once and leaves the first alone.
      TMemoryDataStream other;
      // This call is nested inside the first download. Its error is caught here so that it does
      // not travel through Qt's event handling.
      second = Raised([&] { dialog.DownloadAsStream(0, 0, 403, &connector, "/big.bin", "", false, &other); });
      if (std::string(how) == "Cancel button") {
        dialog.BitBtn1->click();
      } else if (std::string(how) == "window close") {
        dialog.close();
      } else {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &escape);
      }
      dialog.close();  // refused as well
      // Read before control returns to the first request, which hides the window as it ends.
      stillShown = dialog.isVisible();
    });
    TMemoryDataStream file;
    EXPECT_EQ(Raised([&] { dialog.DownloadAsStream(0, 0, 403, &connector, "/big.bin", "", false, &file); }),
              "Request was canceled.");
    EXPECT_EQ(second, kBusy);
    EXPECT_TRUE(stillShown) << "the window closes only when the request has ended";
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(dialog.Running());
    // The server still holds the abandoned transfer, so it is let go and the connection dropped
    // before the next round starts.
    server.ReleaseStalls();
    connector.SetConnected(false);
  }
  // The next request runs as usual.
  server.SetFault(TGfsFault::None);
  TMemoryDataStream file;
  EXPECT_EQ(Raised([&] { dialog.DownloadAsStream(0, 0, 403, &connector, "/big.bin", "", false, &file); }), "");
  EXPECT_EQ(file.GetSize(), 400000);
}

TEST_F(ExecuteCommandDlgTest, AFailedUploadRaisesItsErrorAfterTheWindowClosed) {
  server.PutFile("/up.bin", "old");
  dialog.move(100, 200);
  dialog.resize(403, dialog.height());
  TMemoryDataStream source(std::string("new bytes"));
  // Starts as true so that the check below also fails when nothing is raised.
  bool shownWhenRaised = true;
  std::string error;
  try {
    dialog.UploadAsStream(&connector, "/up.bin", &source, false, 0, 0, 0, 0, 9, 0, false);
  } catch (const EGfsError& e) {
    error = e.what();
    // Read inside the handler, which Raised cannot do, to get the window's state at the moment the
    // error arrives.
    shownWhenRaised = dialog.isVisible();
  }
  EXPECT_EQ(error, "Upload failed. 550 File exists");
  EXPECT_FALSE(shownWhenRaised);
  EXPECT_EQ(dialog.pos(), QPoint(104, 225)) << "the unplaced upload moves from where it was";
  EXPECT_EQ(dialog.width(), 395);
  EXPECT_EQ(server.File("/up.bin")->Bytes, "old");

  // The placed one ends 8 in and 50 down.
  source.SetPosition(0);
  dialog.SetProperties({"Kind=test"});
  EXPECT_EQ(Raised([&] {
              dialog.UploadAsStream(10, 20, 400, &connector, "/up.bin", &source, true, 0, 0, 0, 0, 9, 0, false);
            }),
            "");
  // Here the shift shows twice: left 20 + 4 + 4 is 28, top 10 + 25 + 25 is 60, and width 400 - 8 -
  // 8 is 384.
  EXPECT_EQ(dialog.pos(), QPoint(28, 60));
  EXPECT_EQ(dialog.width(), 384);
  EXPECT_EQ(server.File("/up.bin")->Bytes, "new bytes");
  EXPECT_EQ(server.File("/up.bin")->Properties, std::vector<std::string>{"Kind=test"});
}

}  // namespace
}  // namespace tw
