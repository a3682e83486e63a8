// Clipdeck's whole road against the real logger on its virtual sound
// devices: add the server, connect, pick a channel, play from the cursor and
// the live monitor (the channel's tone on this process's virtual output),
// set two marks and extract tagged MP3 files, and play, rename and delete
// them in the file browser. Every step leaves a screenshot.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "platform/audio/testing/AlsaFileDefault.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/app/ClipdeckProgram.h"
#include "clipdeck/app/MainForm.h"
#include "clipdeck/app/tests/MainFormHarness.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/MadMp3DecoderStream.h"
#include "client/audio/tests/PlaybackTestSupport.h"
#include "client/extract/tests/TagReading.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/tests/StudioLoggerRun.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

// Two end-to-end tests build the whole program object beside a running logger and drive it through
// the main window's own widgets and actions. They judge playback by what reached the output: its
// length and the frequency of its tone. The order matters: the logger starts first, some seconds
// gather in its archive, then the server is added, connected and a channel picked, and after that
// audio can be asked for. The first test captures through a virtual render, the second through a
// file that ALSA writes.
void Shot(QWidget& w, const std::string& name) {
  QApplication::processEvents();
  SaveScreenshot(w, "ClipdeckLogger-" + name, TW_SCREENSHOT_DIR);
}

// The tone of what the virtual output played (its left channel).
ToneMeasure PlayedTone(TVirtualRender& render) { return MeasureTone(Pcm16Channel(render.Played(0), 2, 0), 44100); }

// Waits until the output has played `seconds` of audio (or the player stopped).
bool Heard(TVirtualRender& render, TAudioPlaybackModule& playback, double seconds) {
  // A second holds 44100 frames of 4 bytes (two channels of 16 bits), so 3 seconds are 529200
  // bytes. The wait also ends when the player stops, so the size is tested once more: a player
  // that stopped too soon gives false.
  return PumpUntil([&] { return render.Played(0).size() >= seconds * 44100 * 4 || !playback.PlayerActive(); }, 60000) &&
         render.Played(0).size() >= seconds * 44100 * 4;
}

// The decoded audio of an extracted file after its tag: seconds and tone.
void CheckExtracted(const std::string& path, double seconds) {
  SCOPED_TRACE(path);
  // A fatal assertion leaves this helper but not the test that called it, so a bad file is
  // recorded as a failure and the caller goes on.
  ASSERT_TRUE(FileExists(path));
  const TTaggedMp3 mp3 = ReadTaggedMp3(path);
  ASSERT_TRUE(mp3.Tag.Valid);
  ExpectFrameIds(mp3.Tag, {"TPE1", "TRCK"});
  ExpectToneOf(DecodeMp3(mp3.Audio), seconds, 500);
}

// The steps share one program, one output and one extraction folder, and later steps use what
// earlier ones left: the files made from the marks are the ones the browser plays, renames and
// deletes. A step moved or dropped changes what the next ones find.
TEST(ClipdeckLoggerProgramTest, ConnectPlayMonitorMarkExtractAndBrowseTheFiles) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  EnsureTestApplication();
  TStudioLoggerRun run("tw-clipdeck-logger");
  TRunningLogger& logger = run.Logger;
  ASSERT_TRUE(logger.Start()) << logger.Error();
  TPlayerHome& home = run.Home;
  TScriptedPrompter& prompter = run.Prompter;
  TVirtualRender render(audio::PcmFormat{44100, 2, 16, false});

  // Declared after the run and the render, so it is destroyed before them: the home, the prompter
  // and the output outlast the program's windows and player.
  TClipdeckProgram program;
  TPlayerModules& m = program.Modules();
  TMainForm& form = program.MainForm();
  const std::string extracts = home.Home + "/Extracts";
  ASSERT_TRUE(ForceDirectories(extracts));
  // The extraction dialog and the file browser both work in this folder later, so it is set before
  // either is opened.
  m.SettingsForm->SetAudioExtractPath(extracts);
  m.SettingsForm->SetTagGenre("Talk");
  form.resize(900, 640);
  form.show();
  form.FormActivate();

  // The archive holds some seconds first (it lags the recorder).
  ASSERT_TRUE(WaitUntil([&] { return GetClock().NowDays() > logger.StartedAt() + 20 * kOneSecond; }, 60000, 100));

  // ---- add the server and connect ----
  form.AddServerBtn->click();
  form.EditConnectionAddress->setText(QString::fromStdString(logger.HostPort()));
  form.EditConnectionPassword->setText(QString::fromStdString(logger.Setup().UserPassword));
  form.EditConnectionComment->setText("Test logger");
  Shot(form, "1-NewServer");
  form.UpdateChangesBtn->click();
  ASSERT_EQ(form.ListView1->count(), 1);
  ASSERT_TRUE(form.ServerConnectAct->isEnabled());
  form.ServerConnectAct->trigger();
  // The message is built only when the assertion fails, which is just when there is a first text
  // to index.
  ASSERT_TRUE(prompter.Texts().empty()) << prompter.Texts()[0];
  // Two channels are needed because the selection goes to index 1 and back to 0 below.
  ASSERT_GE(form.ChannelComboBox->count(), 2);
  EXPECT_EQ(form.ChannelComboBox->itemText(0).toStdString(), "Studio A");
  EXPECT_FALSE(form.ServerPanelVisible());

  // ---- pick a channel: its recorded range on the calendar and the time line ----
  form.ChannelComboBox->setCurrentIndex(1);
  // Going to the second channel first makes the return to the first a real change.
  // ChannelSelection is called by hand after each change, so the test does not depend on which
  // signal of the combo box the form listens to.
  form.ChannelSelection();
  form.ChannelComboBox->setCurrentIndex(0);
  form.ChannelSelection();
  const TQuvCalendarDateRange range = m.RequestMod->GetChannelTimeRange(0);
  ASSERT_GT(range.EndDate, range.StartDate);
  EXPECT_NEAR(range.StartDate, logger.StartedAt(), 60 * kOneSecond);
  ASSERT_FALSE(form.QuvTimeLine()->fValidDateTimeRanges.empty());
  EXPECT_EQ(form.QuvTimeLine()->GetTotalTimeRange().EndDateTime, range.EndDate);
  ASSERT_FALSE(form.QuvCalendar()->ValidDateRanges().empty());
  // The cursor is in UTC and the calendar holds a local day, so the time is converted before floor
  // cuts off the time of day. Flooring first could give the neighbouring day near midnight.
  EXPECT_EQ(form.QuvCalendar()->SelectedDate(), std::floor(UtcToLocal(form.GetTimeLineTime())));
  // The session grows while the window opens: a few seconds under load.
  EXPECT_NEAR(form.GetTimeLineTime(), range.EndDate, 5 * kOneSecond) << "the player opens on the newest moment";
  Shot(form, "2-Channel");

  // ---- Play: the channel's tone, and the cursor follows ----
  const DayTime from = std::floor((range.EndDate - 8 * kOneSecond) * 86400) / 86400;
  form.SetTimeLineTime(from, true, TRepositionAutoPlayMode::NoChange);
  ASSERT_TRUE(form.PlaySelectionAct->isEnabled());
  form.PlaySelectionAct->trigger();
  ASSERT_TRUE(prompter.Texts().empty()) << prompter.Texts()[0];
  EXPECT_EQ(form.PlayTimeTypeLabel->text().toStdString(), "ARCHIVE: ");
  // The start comes from the logger's reply and not from the request, so it may lie up to about a
  // second away from the time asked for.
  EXPECT_NEAR(form.fPlayAudioStartTime, from, 1.01 * kOneSecond) << "dated by the reply";
  ASSERT_TRUE(Heard(render, *m.Playback, 3.0));
  ASSERT_TRUE(PumpUntil([&] { return form.GetTimeLineTime() >= from + 2 * kOneSecond; }, 20000))
      << "the cursor follows the audio heard";
  // The player's position counts from the start of this playback, so it is added to the start
  // given by the reply. The 1.5 s leave room for the two values being read at slightly different
  // moments.
  EXPECT_NEAR(form.GetTimeLineTime(), form.fPlayAudioStartTime + m.Playback->PositionAsTime(), 1.5 * kOneSecond);
  Shot(form, "3-Play");
  form.StopPlayerAct->trigger();
  // The stop is waited for before the capture is measured, so that the measure is taken over audio
  // that no longer grows.
  ASSERT_TRUE(PumpUntil([&] { return !m.Playback->PlayerActive(); }));
  const ToneMeasure archived = PlayedTone(render);
  EXPECT_GE(archived.length / 44100.0, 2.5);
  EXPECT_NEAR(archived.hz, 500, 5);

  // ---- Monitor: the same tone, live ----
  render.Backend().ClearPlayed(0);
  // The capture was emptied just before. The archived audio has the same 500 Hz tone, so anything
  // left of it would satisfy the checks meant for the live stream.
  form.PlayLiveAct->trigger();
  ASSERT_TRUE(prompter.Texts().empty()) << prompter.Texts()[0];
  EXPECT_EQ(form.PlayTimeTypeLabel->text().toStdString(), "LIVE: ");
  ASSERT_TRUE(Heard(render, *m.Playback, 3.0));
  EXPECT_TRUE(m.Playback->PlayerActive()) << "live audio plays until stopped";
  Shot(form, "4-Monitor");
  form.StopPlayerAct->trigger();
  ASSERT_TRUE(PumpUntil([&] { return !m.Playback->PlayerActive(); }));
  EXPECT_NEAR(PlayedTone(render).hz, 500, 5);

  // ---- two marks, and Extract: two tagged files of the marked stretches ----
  struct Take {
    const char* name;
    double seconds;
  } takes[] = {{"Marked News", 4}, {"Second Take", 3}};
  // Both takes start at the same moment, 8 s before the end of the range read earlier, so marks 4
  // s and 3 s later still fall inside recorded audio. The lengths differ so that each file can be
  // told from the other by its duration.
  for (const Take& take : takes) {
    SCOPED_TRACE(take.name);
    form.SetTimeLineTime(from, true, TRepositionAutoPlayMode::NoChange);
    // A mark takes the time of the cursor, so the cursor is moved before each of the two marks is
    // set.
    form.SetMarker1Act->trigger();
    form.SetTimeLineTime(from + take.seconds * kOneSecond, true, TRepositionAutoPlayMode::NoChange);
    form.SetMarker2Act->trigger();
    ASSERT_TRUE(form.ExtractMarkedAudioAct->isEnabled()) << form.EditMarkerCaptionLabel->text().toStdString();
    form.ExtractMarkedAudioAct->trigger();
    TExtractAudio& dialog = *m.ExtractAudio;
    ASSERT_TRUE(dialog.isVisible());
    ASSERT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Ready) << dialog.ErrorText();
    // Without the date the file name is exactly the typed name plus ".mp3", which is the path
    // checked at the end of the loop.
    dialog.C_AppendExtractDate->setChecked(false);
    dialog.FileNameEdit->setText(take.name);
    dialog.GaugeClick();
    ASSERT_TRUE(PumpUntil([&] { return !dialog.IsExtractActive(); }, 120000));
    // The wait ends when the extraction is no longer active, however it ended, so the state is
    // what tells success from failure.
    ASSERT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Done) << dialog.ErrorText();
    Shot(dialog, std::string("5-Extracted-") + take.name);
    dialog.close();
    CheckExtracted(extracts + "/" + take.name + ".mp3", take.seconds);
  }
  Shot(form, "6-Marks");

  // ---- the file browser: play, rename, delete ----
  form.ShowExtractFilesAct->trigger();
  TSelectFileForm& browser = *m.SelectFileForm;
  ASSERT_TRUE(browser.isVisible());
  browser.FormActivate();
  ASSERT_EQ(browser.CurrentListFolder(), extracts);
  // Rows are looked up by name at each use because renaming and deleting change the list. A name
  // that is not listed gives -1.
  auto row = [&](const std::string& text) {
    for (size_t i = 0; i < browser.Items().size(); ++i)
      if (browser.Items()[i].Text == text) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(row("Marked News.mp3"), 0);
  ASSERT_GE(row("Second Take.mp3"), 0);

  render.Backend().ClearPlayed(0);
  browser.TapItem(row("Marked News.mp3"));
  browser.PlaySentrovaAct->trigger();
  ASSERT_TRUE(m.PlayObjects->IsPlayingLocalFile());
  EXPECT_TRUE(browser.PlaybackPanelVisible());
  EXPECT_EQ(browser.PlayingAudioNameLabel->text().toStdString(), "Playing: Marked News.mp3");
  Shot(browser, "7-BrowserPlays");
  // Nothing stops the player here, unlike in the steps above: a file has an end, and the length
  // measured below relies on its being played in full.
  ASSERT_TRUE(PumpUntil([&] { return !m.Playback->PlayerActive(); }, 60000)) << "the file plays to its end";
  EXPECT_NEAR(PlayedTone(render).hz, 500, 5);
  EXPECT_NEAR(PlayedTone(render).length / 44100.0, 4.0, 1.0);

  browser.TapItem(row("Marked News.mp3"));
  browser.FileRenameAct->trigger();
  // The typed name ends in .wav on purpose: only the part before the extension is taken over, so
  // the result is Morning.mp3.
  browser.EditValueEdit->setText("Morning.wav");
  browser.EditValueDoneBtn->click();
  EXPECT_TRUE(FileExists(extracts + "/Morning.mp3")) << "the extension is kept";
  EXPECT_FALSE(EntryExists(extracts + "/Marked News.mp3"));

  browser.SetDeleteMode(true);  // the renamed file, still selected, comes checked
  // Left checked, this file would be deleted too, and the closing check for one remaining item
  // would fail.
  browser.SetItemChecked(row("Morning.mp3"), false);
  browser.SetItemChecked(row("Second Take.mp3"), true);
  // The answer is queued before the action runs, as the question is asked while the deletion is
  // being started.
  prompter.Reply(mrOk);
  browser.DeleteSelectedFilesAct->trigger();
  ASSERT_TRUE(PumpUntil([&] { return !browser.DeleteRunning(); }));
  EXPECT_FALSE(EntryExists(extracts + "/Second Take.mp3"));
  // The prompter keeps the texts of the whole run, so this also shows that extracting, playing and
  // renaming brought up no message.
  EXPECT_EQ(prompter.Texts(), (std::vector<std::string>{"Delete the selected file?", "Delete operation completed."}));
  ASSERT_EQ(browser.Items().size(), 1u);
  EXPECT_EQ(browser.Items()[0].Text, "Morning.mp3");
  Shot(browser, "8-BrowserAfter");
  browser.close();
}

// On ALSA (TAPEWARDEN_AUDIO=alsa) Clipdeck plays on ALSA's default PCM, here
// a private configuration whose default writes what it plays into a file.
// A default that names a PCM that does not exist is reported in the window
// within a few seconds, and Play works once the default is there.
TEST(ClipdeckLoggerProgramTest, PlaysOnAlsasDefaultAndSaysWhenItCannot) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  EnsureTestApplication();
  TStudioLoggerRun run("tw-clipdeck-alsa");
  TRunningLogger& logger = run.Logger;
  ASSERT_TRUE(logger.Start()) << logger.Error();
  TScriptedPrompter& prompter = run.Prompter;
  TempDir alsa("tw-clipdeck-alsa");
  TAlsaFileDefault sink(alsa.File("played"), false);
  const std::string missing = TAlsaFileDefault::MissingDefault(alsa.Path(), "tw_no_such_pcm");
  // Held by pointer so that the variable can be pointed at another configuration in the middle of
  // the test.
  auto alsaConfig = std::make_unique<ScopedEnv>("ALSA_CONFIG_PATH", missing);
  ScopedEnv backend("TAPEWARDEN_AUDIO", "alsa");
  ScopedEnv settings("TAPEWARDEN_AUDIO_CONFIG", "");
  // The variables above have to be set by now, as the choice of backend depends on them.
  audio::SetAudioBackend(nullptr);  // chosen from the environment, as the program does

  TClipdeckProgram program;
  TPlayerModules& m = program.Modules();
  TMainForm& form = program.MainForm();
  form.show();
  form.FormActivate();
  ASSERT_TRUE(WaitUntil([&] { return GetClock().NowDays() > logger.StartedAt() + 15 * kOneSecond; }, 60000, 100));
  form.AddServerBtn->click();
  form.EditConnectionAddress->setText(QString::fromStdString(logger.HostPort()));
  form.EditConnectionPassword->setText(QString::fromStdString(logger.Setup().UserPassword));
  form.UpdateChangesBtn->click();
  form.ServerConnectAct->trigger();
  ASSERT_GE(form.ChannelComboBox->count(), 1);
  form.ChannelComboBox->setCurrentIndex(0);
  form.ChannelSelection();
  const TQuvCalendarDateRange range = m.RequestMod->GetChannelTimeRange(0);
  ASSERT_GT(range.EndDate, range.StartDate + 6 * kOneSecond);
  // Times are days, so the value is turned into seconds, floored and turned back. A range ending
  // at 10:00:20.7 gives 10:00:14.7 and then a start of 10:00:14.
  const DayTime from = std::floor((range.EndDate - 6 * kOneSecond) * 86400) / 86400;
  ASSERT_TRUE(prompter.Texts().empty()) << prompter.Texts()[0];

  form.SetTimeLineTime(from, true, TRepositionAutoPlayMode::NoChange);
  form.PlaySelectionAct->trigger();
  ASSERT_TRUE(PumpUntil([&] { return !prompter.Texts().empty(); }, 10000)) << "said within a few seconds";
  EXPECT_EQ(prompter.Texts(),
            std::vector<std::string>{
                "Unable to play audio. ALSA PCM \"default\" cannot be opened: No such file or directory."});
  EXPECT_FALSE(m.Playback->PlayerActive());
  EXPECT_EQ(form.PlayTimeTypeLabel->text().toStdString(), "Stop: ");
  Shot(form, "Alsa-1-NoDevice");
  // A failed start has to leave Play available, since the second attempt below uses the same
  // window and connection.
  ASSERT_TRUE(form.PlaySelectionAct->isEnabled());

  // In a plain assignment the new guard would be built first and set its path; destroying the old
  // guard would then put back the value from before the test.
  alsaConfig.reset();  // before the next one, which would otherwise be undone
  alsaConfig = std::make_unique<ScopedEnv>("ALSA_CONFIG_PATH", sink.ConfigFile());
  form.SetTimeLineTime(from, true, TRepositionAutoPlayMode::NoChange);
  form.PlaySelectionAct->trigger();
  // Gives 0 unless exactly one stream was written, so playback split over several streams never
  // reaches the 4 s waited for.
  auto seconds = [&] {
    auto all = sink.Streams();
    return all.size() == 1 ? all[0].Seconds() : 0.0;
  };
  ASSERT_TRUE(PumpUntil([&] { return seconds() >= 4 || !m.Playback->PlayerActive(); }, 60000));
  // The wait may have ended because the player had already finished, so it is stopped only if it
  // is still running.
  if (m.Playback->PlayerActive()) form.StopPlayerAct->trigger();
  ASSERT_TRUE(PumpUntil([&] { return !m.Playback->PlayerActive(); }));
  EXPECT_EQ(prompter.Texts().size(), 1u);
  const auto streams = sink.Streams();
  ASSERT_EQ(streams.size(), 1u);
  const TAlsaFileDefault::TStream& played = streams[0];
  EXPECT_GE(played.Seconds(), 4);
  const std::vector<int16_t> left = played.Channel(0);
  // A quarter is cut from each end so that the start and the stop of playback do not disturb the
  // frequency. At 44100 Hz, 4 s are 176400 samples, of which the middle 88200 are measured.
  const size_t quarter = left.size() / 4;
  EXPECT_NEAR(ToneFrequency(std::vector<int16_t>(left.begin() + static_cast<long>(quarter), left.end() - static_cast<long>(quarter)),
                            static_cast<uint32_t>(played.rate)),
              500, 5);
}

}  // namespace
}  // namespace tw
