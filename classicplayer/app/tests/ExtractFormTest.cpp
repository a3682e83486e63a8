// The extraction window against a scripted logger: a failed extraction and
// a window closed while its thread runs.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <filesystem>
#include <string>
#include <vector>

#include "classicplayer/app/ExtractForms.h"
#include "classicplayer/app/tests/ReelhouseTestSupport.h"
#include "classicplayer/client/LoggerClientMod.h"
#include "classicplayer/client/StringProcs.h"
#include "platform/ui/UiThread.h"
#include "player/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;

// Day counts have the day as their unit, so a second is 1/86400 and 120 * kSec is two minutes.
constexpr DayTime kSec = 1.0 / 86400;

class ExtractFormTest : public TReelhouseTest {
 protected:
  // The one session lasts 120 seconds at 16,000 bytes a second, 1,920,000 bytes in all, and begins
  // where the logger's MP3 fixture begins. The body runs after all members exist, so fLogger can
  // already give its port although it is declared after fClientMod.
  ExtractFormTest() {
    fClientMod.ServerAddress = fLogger.HostPort();
    fClientMod.UserName = "user";
    TFileItem session;
    session.CreatedDateTime = ParseHttpDate(TFakeLogger::Mp3FixtureStart());
    session.ModifiedDateTime = session.CreatedDateTime + 120 * kSec;
    session.ByteSize = 16000 * 120;
    fSessions.Append(session);
  }
  // A prepared and started window, writing below fOut.
  void Start(TExtractForm& form) {
    ASSERT_TRUE(form.Prepare("News", 0, 15, fSessions, fOut.Path(), 60, 0));
    // With automatic closing off, the window is still there to be examined after its thread has
    // ended.
    form.AutoCloseBtn->setChecked(false);
    form.show();
    form.Start();
    ASSERT_TRUE(form.Running());
  }
  // Only regular files count, so a folder the extraction created and left empty still passes.
  bool NoFiles() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(fOut.Path()))
      if (e.is_regular_file()) return false;
    return true;
  }

  // Declared before fClientMod, whose initializer takes its address, and so destroyed after it.
  QObject fOwner;
  TAudioLoggerClientMod fClientMod{QtPoster(&fOwner)};
  TFakeLogger fLogger;
  TFileItemList fSessions;
  TempDir fOut{"tw-reelhouse-extract"};
};

TEST_F(ExtractFormTest, AFailedExtractionSaysSoAndStaysOpen) {
  fLogger.SetReply("mp3", TFakeReply::Error(404, "No such audio"));
  TExtractForm form(fClientMod);
  Start(form);
  ASSERT_TRUE(Pump([&] { return !form.Running() && form.StatusText() == "ERROR extract failed"; }, 60000))
      << form.StatusText();
  EXPECT_EQ(form.windowTitle().toStdString(), "ERROR  Extracting!");
  EXPECT_NE(form.LastCode(), 200);
  EXPECT_FALSE(form.Completed());
  EXPECT_TRUE(form.isVisible());
  // Exactly one message was shown, and it is the text the form keeps as its last message.
  ASSERT_EQ(fPrompter.Texts().size(), 1u);
  EXPECT_EQ(fPrompter.Texts()[0], form.LastMessage());
  EXPECT_NE(form.LastMessage().find("404"), std::string::npos) << form.LastMessage();
  EXPECT_TRUE(NoFiles());
}

TEST_F(ExtractFormTest, ClosingWhileItRunsAsksAndOnYesEndsTheThread) {
  TFakeReply stalled = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg");
  // The reply hangs until ReleaseStalls, which keeps the extraction thread busy while the window
  // is closed.
  stalled.StallAfter = 0;
  fLogger.SetReply("mp3", stalled);
  TExtractForm form(fClientMod);
  int closed = 0;
  QObject::connect(&form, &TExtractForm::Closed, [&] { ++closed; });
  Start(form);
  // Waiting for the request makes sure the close meets a thread that is already talking to the
  // logger.
  ASSERT_TRUE(fLogger.WaitForRequests(1, 20000));

  // The answer is set beforehand because the question is asked and answered inside close().
  fPrompter.Reply(mrNo);
  form.close();
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Abort current extraction before it has completed?"});
  EXPECT_TRUE(form.Running());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(closed, 0);

  fPrompter.Clear();
  fPrompter.Reply(mrYes);
  form.close();
  // Nothing is pumped between close() and this check, so close() itself must have waited for the
  // thread.
  EXPECT_FALSE(form.Running()) << "the thread ended within the window's wait";
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(closed, 1);
  fLogger.ReleaseStalls();
  // Gives late calls from the ended extraction time to arrive; a failure message among them would
  // show as a second text.
  PumpFor(100);
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Abort current extraction before it has completed?"})
      << "an aborted extraction shows no failure";
  EXPECT_TRUE(NoFiles());
}

}  // namespace
}  // namespace tw
