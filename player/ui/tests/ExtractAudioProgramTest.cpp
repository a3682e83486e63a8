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
#include "player/audio/MadLibrary.h"
#include "player/audio/MadMp3DecoderStream.h"
#include "player/extract/tests/TagReading.h"
#include "player/logger/SentrovaRequestModule.h"
#include "player/ui/ExtractAudioForm.h"
#include "player/ui/SettingsForm.h"
#include "player/ui/tests/PlayerHome.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

// Records with a running logger, extracts a range that is already archived through the dialog,
// then checks the file's name, its tag and the decoded sound in turn.
TEST(ExtractAudioProgramTest, AMarkedRangeBecomesATaggedFileOfTheChannelsTone) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  EnsureTestApplication();
  TLoggerSetup setup;
  setup.Prefix = "tw-extract-dialog-logger";
  setup.Options = [](TAudioLoggerOptions& o) { o.ChannelGroup(0)->DisplayName1 = "Studio A"; };
  TRunningLogger logger(setup);
  ASSERT_TRUE(logger.Start()) << logger.Error();
  TPlayerHome home;
  ScopedEnv programFolder("TAPEWARDEN_HOME", TW_BIN_DIR);  // the program's own picture
  TScriptedPrompter prompter;
  TScopedPrompter scoped(&prompter);

  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger.HostPort());
  mod.SetUserName("user");
  mod.SetUserPassword(setup.UserPassword);
  ASSERT_TRUE(mod.ReadConfigFromServer());
  // Four seconds ending five seconds ago, once the archive holds them.
  const DayTime sec = 1 / 86400.0;
  // The range starts less than 10 s before now, so 12 s of running time put it wholly after the
  // logger's start. Started at second 100 and now at 112.3, to is 107 and from is 103.
  ASSERT_TRUE(WaitUntil([&] { return GetClock().NowDays() > logger.StartedAt() + 12 * sec; }, 60000, 100));
  // Times are in days, so the value is scaled to seconds, cut to a whole second and scaled back.
  const DayTime to = std::floor(GetClock().NowDays() * 86400 - 5) / 86400, from = to - 4 * sec;
  // The sessions are fetched anew on each try, until the channel's range reaches the end of the
  // extract.
  ASSERT_TRUE(WaitUntil([&] { return mod.UpdateChannelSessions(0) && mod.GetChannelTimeRange(0).EndDate >= to; },
                        120000, 250));

  TPlayerModules modules;
  modules.RequestMod = &mod;
  TSettingsForm settings(modules);
  modules.SettingsForm = &settings;
  settings.SetAudioExtractPath(home.Home + "/Extracts");
  settings.SetTagGenre("Talk");
  TExtractAudio dialog(modules);
  // Without the date in it, the file name can be checked exactly below.
  dialog.C_AppendExtractDate->setChecked(false);
  dialog.SetExtractInformation(from, to, 0);
  ASSERT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Ready) << dialog.ErrorText();
  dialog.FileNameEdit->setText("Morning: News");
  dialog.show();
  // The click starts the extraction; the loop below keeps the dialog's events running until it is
  // no longer active, or for 120 s at most.
  dialog.GaugeClick();
  QElapsedTimer t;
  t.start();
  while (dialog.IsExtractActive() && t.elapsed() < 120000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Done) << dialog.ErrorText();
  SaveScreenshot(dialog, "ClipdeckExtractDone", TW_SCREENSHOT_DIR);

  // The colon typed into the name field is expected as a semicolon in the file name.
  const std::string name = home.Home + "/Extracts/Morning; News.mp3";
  ASSERT_TRUE(FileExists(name));
  const std::string file = ReadFile(name);
  const TId3v2Read tag = ReadId3v2(file);
  ASSERT_TRUE(tag.Valid);
  const std::vector<std::string> ids = FrameIds(tag);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0], "APIC") << "the program's picture as the front cover";
  for (const char* id : {"TPE1", "TCON", "TRCK"}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  // A second reading of the tag by a separate program, made only where that program is installed.
  if (HaveProgram("mutagen-inspect")) {
    const std::vector<std::string> lines = MutagenInspect(name);
    for (const char* line : {"TPE1=Studio A", "TCON=Talk", "TRCK=1/1"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }

  // The audio behind the tag decodes to input 1's 500 Hz.
  const std::string audio = file.substr(tag.Size);
  // The decoder gets just the bytes after the tag, with their length.
  TMadMp3Decoder decoder(new TMemoryDataStream(audio), static_cast<int64_t>(audio.size()), false, true, true);
  ASSERT_GT(decoder.SampleRate(), 0);
  std::vector<int16_t> samples;
  int16_t buf[4096];
  // Read counts bytes and a sample has two, so a full buffer of 8192 bytes adds 4096 samples. Zero
  // or a negative result ends the loop.
  for (int64_t n; (n = decoder.Read(buf, sizeof buf)) > 0;) samples.insert(samples.end(), buf, buf + n / 2);
  // The samples of all channels are counted together, hence the division by both: 352800 samples
  // at 44100 Hz in stereo are 4 s. A second either way is accepted.
  EXPECT_NEAR(double(samples.size()) / decoder.SampleRate() / decoder.Channels(), 4.0, 1.0);
  // A quarter is cut from each end, leaving about the middle 2 s of 4, so that the edges of the
  // extract do not disturb the frequency measured.
  const std::vector<int16_t> middle(samples.begin() + samples.size() / 4, samples.end() - samples.size() / 4);
  EXPECT_NEAR(ToneFrequency(middle, static_cast<uint32_t>(decoder.SampleRate())), 500, 5);
  EXPECT_TRUE(prompter.Texts().empty()) << "shown, the dialog reports in its status line";
}

}  // namespace
}  // namespace tw
