// The extraction dialog against the real logger on its virtual sound devices:
// a marked range becomes a tagged MP3 file of the channel's tone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "platform/time/Clock.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/MadMp3DecoderStream.h"
#include "client/extract/tests/TagReading.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/tests/StudioLoggerRun.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

// The order of setup matters: the logger must run before the request module can read its
// configuration, and the settings and the module must be in place before the dialog is built on
// them. Most preconditions use ASSERT, so a failed start ends the test there instead of in a
// misleading tag or tone error.
TEST(ExtractAudioProgramTest, AMarkedRangeBecomesATaggedFileOfTheChannelsTone) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  EnsureTestApplication();
  TStudioLoggerRun run("tw-extract-dialog-logger");
  TRunningLogger& logger = run.Logger;
  ASSERT_TRUE(logger.Start()) << logger.Error();
  TPlayerHome& home = run.Home;
  TScriptedPrompter& prompter = run.Prompter;

  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger.HostPort());
  mod.SetUserName("user");
  mod.SetUserPassword(logger.Setup().UserPassword);
  ASSERT_TRUE(mod.ReadConfigFromServer());
  // Four seconds ending five seconds ago, once the archive holds them.
  const DayTime sec = 1 / 86400.0;
  // Past start + 12 s, the end chosen below is at least about start + 6 s (5 s back, less than 1 s
  // lost to rounding down) and the beginning start + 2 s, so the whole range lies after the
  // logger's start.
  ASSERT_TRUE(WaitUntil([&] { return GetClock().NowDays() > logger.StartedAt() + 12 * sec; }, 60000, 100));
  // DayTime counts days, so the value is scaled to seconds, cut to a whole second and scaled back.
  const DayTime to = std::floor(GetClock().NowDays() * 86400 - 5) / 86400, from = to - 4 * sec;
  // The sessions are fetched again on each poll, and the end date is compared only after a fetch
  // that succeeded.
  ASSERT_TRUE(WaitUntil([&] { return mod.UpdateChannelSessions(0) && mod.GetChannelTimeRange(0).EndDate >= to; },
                        120000, 250));

  TPlayerModules modules;
  modules.RequestMod = &mod;
  TSettingsForm settings(modules);
  modules.SettingsForm = &settings;
  settings.SetAudioExtractPath(home.Home + "/Extracts");
  settings.SetTagGenre("Talk");
  TExtractAudio dialog(modules);
  // With the date left out, the typed text alone decides the file name expected below.
  dialog.C_AppendExtractDate->setChecked(false);
  dialog.SetExtractInformation(from, to, 0);
  ASSERT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Ready) << dialog.ErrorText();
  // The colon is there on purpose: the file on disk must carry a semicolon in its place.
  dialog.FileNameEdit->setText("Morning: News");
  dialog.show();
  dialog.GaugeClick();
  // The extraction needs the event loop, so the test pumps it. The limit of 120 s turns a hang
  // into a failed state check.
  QElapsedTimer t;
  t.start();
  while (dialog.IsExtractActive() && t.elapsed() < 120000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Done) << dialog.ErrorText();
  SaveScreenshot(dialog, "ClipdeckExtractDone", TW_SCREENSHOT_DIR);

  const std::string name = home.Home + "/Extracts/Morning; News.mp3";
  ASSERT_TRUE(FileExists(name));
  const TTaggedMp3 mp3 = ReadTaggedMp3(name);
  ASSERT_TRUE(mp3.Tag.Valid);
  // Guards the read of the first frame below.
  ASSERT_FALSE(mp3.Tag.Frames.empty());
  EXPECT_EQ(mp3.Tag.Frames[0].first, "APIC") << "the program's picture as the front cover";
  ExpectFrameIds(mp3.Tag, {"TPE1", "TCON", "TRCK"});
  ExpectMutagenLines(name, {"TPE1=Studio A", "TCON=Talk", "TRCK=1/1"});
  // The audio behind the tag decodes to input 1's 500 Hz.
  ExpectToneOf(DecodeMp3(mp3.Audio), 4.0, 500);
  EXPECT_TRUE(prompter.Texts().empty()) << "shown, the dialog reports in its status line";
}

}  // namespace
}  // namespace tw
