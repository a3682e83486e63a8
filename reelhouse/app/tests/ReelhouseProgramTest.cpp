// Reelhouse against the real logger on its virtual sound devices, in this
// process (offscreen, virtual outputs here too), and the program itself on
// a real X display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QTreeWidget>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reelhouse/app/AudioLoggerMain.h"
#include "reelhouse/app/ChannelPlayerForm.h"
#include "reelhouse/app/ExtractForms.h"
#include "reelhouse/app/TimeLineDraw.h"
#include "reelhouse/app/tests/ReelhouseTestSupport.h"
#include "reelhouse/audio/FrMp3DecodeStream.h"
#include "reelhouse/audio/PlayerModule.h"
#include "client/classic/FormatStringProcs.h"
#include "client/logon/LogonDlg.h"
#include "client/logon/LogonTesting.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/Tones.h"
#include "core/testing/Wait.h"
#include "platform/audio/testing/AlsaFileDefault.h"
#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/testing/XWindows.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;


// The two marks of the fixture (UTC), a little after the logger starts, and
// one long before it that no session holds.
DayTime gMarks[2][2];

class ReelhouseProgramTest : public TReelhouseTest {
 protected:
  static inline TRunningLogger* logger = nullptr;
  static void SetUpTestSuite() {
    TLoggerSetup setup;
    setup.Prefix = "tw-reelhouse-logger";
    setup.Options = [](TAudioLoggerOptions& o) { o.ChannelGroup(0)->DisplayName1 = "Studio A"; };
    setup.Prepare = [](const TempDir& home) {
      const DayTime now = GetClock().NowDays();
      gMarks[0][0] = now + 20 * kOneSecond;
      gMarks[0][1] = now + 24 * kOneSecond;
      gMarks[1][0] = now + 27 * kOneSecond;
      gMarks[1][1] = now + 31 * kOneSecond;
      ForceDirectories(home.File("Spool"));
      WriteFile(home.File("Spool/SkimData(1).txt"),
                "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n" + FormatFloat(gMarks[0][0]) + "," +
                    FormatFloat(gMarks[0][1]) + "\r\n" + FormatFloat(gMarks[1][0]) + "," + FormatFloat(gMarks[1][1]) +
                    "\r\n" + FormatFloat(now - 3600 * kOneSecond) + "," + FormatFloat(now - 3590 * kOneSecond) + "\r\n");
    };
    logger = new TRunningLogger(setup);
    ASSERT_TRUE(logger->Start()) << logger->Error();
  }
  static void TearDownTestSuite() {
    delete logger;
    logger = nullptr;
  }

  // The tone the default output played since it was last cleared, of
  // 16-bit samples at bytesPerSecond: every other sample is the left
  // channel of stereo, or mono at half its rate.
  double PlayedTone(uint32_t bytesPerSecond) {
    std::vector<int16_t> samples;
    for (const auto& b : fBackend->Played(0))
      for (size_t i = 0; i + 3 < b.data.size(); i += 4)
        samples.push_back(static_cast<int16_t>(b.data[i] | (b.data[i + 1] << 8)));
    // The middle half: a stream starts with the decoder's delay and a little noise.
    const size_t quarter = samples.size() / 4;
    return ToneFrequency(std::vector<int16_t>(samples.begin() + quarter, samples.end() - quarter), bytesPerSecond / 4);
  }
  size_t PlayedBytes() {
    size_t n = 0;
    for (const auto& b : fBackend->Played(0)) n += b.data.size();
    return n;
  }
  // Plays until two seconds reached the output, then stops; the tone heard.
  double PlayTwoSeconds(TChannelPlayerForm& player, bool live, QWidget* shot = nullptr) {
    fBackend->ClearPlayed(0);
    if (live)
      player.PlayLiveActExecute();
    else
      player.PlayActExecute();
    EXPECT_TRUE(Pump([&] { return player.Playing(); }, 60000)) << player.StatusText();
    int64_t size = 0;
    uint32_t rate = 0;
    EXPECT_TRUE(Pump([&] {
      player.PlayerModule().GetSizeAndRate(0, size, rate);
      return rate > 0 && PlayedBytes() >= 2 * rate;
    }, 60000));
    if (shot) SaveScreenshot(*shot, "ReelhousePlayer", TW_SCREENSHOT_DIR);
    player.StopActExecute();
    EXPECT_EQ(player.StatusText(), "Stopped");
    return PlayedTone(rate);
  }
  // Logs on and waits until the archive of each channel holds `seconds`.
  void Connect(TAudioLoggerMain& main, std::vector<int> channels, double seconds) {
    main.ExecDialog = [&](QDialog& d) {
      if (dynamic_cast<TLogonDlg*>(&d)) return AnswerLogon(d, logger->HostPort(), "user", logger->Setup().UserPassword);
      return int(QDialog::Rejected);
    };
    main.show();
    main.activateWindow();
    ASSERT_TRUE(Pump([&] { return main.TreeView1->topLevelItemCount() == 3 && main.Players().size() == 1; }, 30000))
        << main.StatusText();
    for (int channel : channels) {
      QTreeWidgetItem* node = main.ChannelNode(channel);
      main.ExpandNode(node);
      ASSERT_TRUE(Pump([&] {
        TSessionList* s = main.Sessions().Items(channel);
        if (s && s->Count() > 0 && !main.ClientMod().IsBusy() &&
            s->Session(s->Count() - 1).EndTime - s->Session(s->Count() - 1).StartTime > seconds * kOneSecond)
          return true;
        if (!main.ClientMod().IsBusy()) {
          PumpFor(1000);
          if (!main.ClientMod().IsBusy()) {
            main.TreeView1->setCurrentItem(node);
            main.RefreshChannel();
          }
        }
        return false;
      }, 150000)) << main.StatusText();
    }
  }
  // The end of a channel's newest session.
  DayTime ArchiveEnd(TAudioLoggerMain& main, int channel) {
    TSessionList& s = *main.Sessions().Items(channel);
    return s.Session(s.Count() - 1).EndTime;
  }
  // Answers the options dialog: the destination, then the dialog's own checks.
  int AnswerOptions(QDialog& d, const std::string& destination) {
    auto& dlg = static_cast<TExtractOptionsDlg&>(d);
    dlg.FilePath->setText(QString::fromStdString(destination));
    dlg.setResult(0);
    dlg.show();
    SaveScreenshot(dlg, "ReelhouseExtractOptionsDialog", TW_SCREENSHOT_DIR);
    dlg.StartExtractBtnClick();
    dlg.hide();
    return dlg.result();
  }
  // Waits for the extraction window's end and takes a picture of it.
  TExtractForm* RunTheExtraction(TAudioLoggerMain& main) {
    if (main.ExtractForms().empty()) return nullptr;
    TExtractForm* form = main.ExtractForms().back();
    form->AutoCloseBtn->setChecked(false);
    EXPECT_TRUE(Pump([&] { return !form->Running() && form->StatusText() != "Connecting to server..." &&
                                  form->StatusText().rfind("Extracting", 0) != 0; },
                     120000));
    EXPECT_EQ(form->StatusText(), "Completed") << form->LastMessage();
    return form;
  }
  // The files below a folder.
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // An extracted file: its dated place, its tag, its time and its tone.
  static void ExpectExtracted(const std::string& folder, const std::string& file, DayTime start, DayTime end) {
    const DayTime local = UtcToLocalDateTime(start);
    EXPECT_EQ(fs::path(file).parent_path().string(),
              folder + "/Studio A/" + FormatDateTime("yyyy", local) + "/" + FormatDateTime("mm mmmm", local) + "/" +
                  FormatDateTime("dd dddd", local));
    EXPECT_EQ(fs::path(file).filename().string(), FileStampText("Studio A", 0, start) + ".mp3");
    const std::string bytes = ReadFile(file);
    ASSERT_GT(bytes.size(), 128u);
    const std::string tag = bytes.substr(bytes.size() - 128);
    EXPECT_EQ(tag.substr(0, 3), "TAG");
    EXPECT_EQ(std::string(tag.c_str() + 33), "Studio A");
    EXPECT_EQ(std::string(tag.data() + 93, 4), FormatDateTime("yyyy", local));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NEAR(UnixSecondsToDays(static_cast<double>(st.st_mtime)), end, 1.5 * kOneSecond);
    const std::string audio = bytes.substr(0, bytes.size() - 128);
    TFRMP3DecodeStream decoded(new TMemoryDataStream(audio), true, false, static_cast<int64_t>(audio.size()));
    std::vector<int16_t> samples;
    int16_t buffer[4096];
    for (int64_t n; (n = decoded.Read(buffer, sizeof buffer)) > 0;) samples.insert(samples.end(), buffer, buffer + n / 2);
    const uint32_t rate = decoded.PcmFormat().nSamplesPerSec;
    ASSERT_GT(rate, 0u);
    EXPECT_NEAR(double(samples.size()) / rate, (end - start) / kOneSecond, 1.0);
    EXPECT_NEAR(ToneFrequency(samples, rate), 500, 5);
  }
};

TEST_F(ReelhouseProgramTest, LogsOnBrowsesPlaysMonitorsAndExtracts) {
  TempDir out("tw-reelhouse-out");
  const std::string ranges = out.File("Ranges"), marks = out.File("Marks");
  ForceDirectories(ranges);
  ForceDirectories(marks);
  std::string destination;
  TAudioLoggerMain main;
  int logons = 0;
  main.ExecDialog = [&](QDialog& d) {
    if (dynamic_cast<TLogonDlg*>(&d)) {
      ++logons;
      return AnswerLogon(d, logger->HostPort(), "user", logger->Setup().UserPassword);
    }
    if (dynamic_cast<TExtractOptionsDlg*>(&d)) return AnswerOptions(d, destination);
    return int(QDialog::Rejected);
  };
  main.show();
  main.activateWindow();
  // The first activation connects; the options give one node per channel and a player.
  ASSERT_TRUE(Pump([&] { return main.TreeView1->topLevelItemCount() == 3 && main.Players().size() == 1; }, 30000))
      << main.StatusText();
  EXPECT_EQ(logons, 1);
  EXPECT_EQ(main.StatusText(), "Server options downloaded from " + logger->HostPort());
  EXPECT_EQ(main.windowTitle().toStdString(), "QUV Sentrova [connected to " + logger->HostPort() + "]");
  EXPECT_EQ(main.TreeView1->topLevelItem(0)->text(0).toStdString(), "Studio A");
  EXPECT_EQ(main.TreeView1->topLevelItem(1)->text(0).toStdString(), "Channel (2)");
  EXPECT_EQ(main.TreeView1->topLevelItem(2)->text(0).toStdString(), "Channel (3)");

  // The channel's days, once the archive holds both marks.
  QTreeWidgetItem* node = main.ChannelNode(0);
  main.ExpandNode(node);
  TSessionList& sessions = *main.Sessions().Items(0);
  auto covered = [&] { return sessions.Count() > 0 && sessions.Session(sessions.Count() - 1).EndTime > gMarks[1][1] + 3 * kOneSecond; };
  ASSERT_TRUE(Pump([&] {
    if (covered() && !main.ClientMod().IsBusy() && main.ChannelMarkerData().Active()) return true;
    if (!main.ClientMod().IsBusy()) {
      PumpFor(1000);
      if (!main.ClientMod().IsBusy()) {
        if (!main.TreeView1->currentItem()) main.TreeView1->setCurrentItem(node);
        main.RefreshChannel();
      }
    }
    return false;
  }, 150000)) << main.StatusText();
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
  const DayTime firstStart = sessions.Session(0).StartTime;
  const DayTime day = std::floor(UtcToLocalDateTime(firstStart));
  EXPECT_EQ(main.FirstPath(0),
            (std::vector<std::string>{"Studio A", FormatDateTime("yyyy", day), FormatDateTime("mmmm", day),
                                      WeekRangeText(day), DayText(day)}));

  // Selecting the day shows it on the time line from local midnight.
  QTreeWidgetItem* dayNode = node;
  while (dayNode->childCount()) dayNode = dayNode->child(0);
  main.TreeView1->setCurrentItem(dayNode);
  EXPECT_NEAR(main.TimeLineDraw1->TimeBarLabelStartDateTime(), LocalToUtcCached(day), 1e-9);
  // Its labels carry the day's name and keep their gaps.
  {
    QApplication::processEvents();
    const auto& labels = main.TimeLineDraw1->Labels();
    ASSERT_GE(labels.size(), 2u);
    EXPECT_NE(labels[0].second.find(" -- "), std::string::npos) << labels[0].second;
    const QFontMetrics fm(main.TimeLineDraw1->LabelFont());
    for (size_t i = 0; i + 1 < labels.size(); ++i)
      EXPECT_LT(labels[i].first + fm.horizontalAdvance(QString::fromStdString(labels[i].second)), labels[i + 1].first)
          << labels[i].second << " runs into " << labels[i + 1].second;
    SaveScreenshot(main, "ReelhouseTimeLineOnADay", TW_SCREENSHOT_DIR);
  }

  // A click on the time line picks the time for the player.
  TChannelPlayerForm& player = *main.Players()[0];
  const DayTime end = sessions.Session(sessions.Count() - 1).EndTime;
  TTimeLineDraw& tl = *main.TimeLineDraw1;
  const int position = static_cast<int>((end - 12 * kOneSecond - tl.TimeBarLabelStartDateTime()) * 864000);
  tl.SetDisplayPosition(position - 100 * tl.PositionsPerPixel());
  const int x = tl.PixelAt(position);
  ASSERT_GE(x, 0);
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, QPointF(x, 10), tl.mapToGlobal(QPointF(x, 10)), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&tl, &e);
  }
  EXPECT_EQ(player.Channel(), 0);
  EXPECT_NEAR(player.SelectedTime(), end - 12 * kOneSecond, tl.PositionsPerPixel() / 864000.0 + 1e-9);
  EXPECT_TRUE(main.Tracking());

  // Archived audio and the live stream both play the channel's 500 Hz.
  QMdiSubWindow* sub = main.SubWindowOf(&player);
  ASSERT_NE(sub, nullptr);
  EXPECT_NEAR(PlayTwoSeconds(player, false, sub), 500, 5);
  EXPECT_NEAR(PlayTwoSeconds(player, true), 500, 5);
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];

  // In and out points: six seconds into dated folders.
  const DayTime in = std::floor((end - 30 * kOneSecond) * 86400) / 86400, outPoint = in + 6 * kOneSecond;
  player.SelectChannel("Studio A", 0, in);
  player.SetInPointActExecute();
  player.SelectChannel("Studio A", 0, outPoint);
  player.SetOutPointActExecute();
  player.UpdateActions();
  ASSERT_TRUE(player.ExtractSelectsionAct->isEnabled());
  destination = ranges;
  player.ExtractSelectsionActExecute();
  ASSERT_EQ(main.ExtractForms().size(), 1u);
  TExtractForm* form = RunTheExtraction(main);
  ASSERT_NE(form, nullptr);
  SaveScreenshot(*main.SubWindowOf(form), "ReelhouseExtract", TW_SCREENSHOT_DIR);
  form->close();
  PumpFor(50);
  std::vector<std::string> files = Files(ranges);
  ASSERT_EQ(files.size(), 1u);
  ExpectExtracted(ranges, files[0], in, outPoint);

  // The marks that lie in the archive; both extracted.
  ASSERT_EQ(main.MarkerChannel(), 0);
  ASSERT_EQ(main.ChannelMarkerData().RecordCount(), 2) << "the mark before the logger started is dropped";
  main.SelectMarkers({0, 1});
  main.UpdateActions();
  ASSERT_TRUE(main.ExtractMarkersAct->isEnabled());
  SaveScreenshot(main, "ReelhouseMain", TW_SCREENSHOT_DIR);
  destination = marks;
  main.ExtractMarkersActExecute();
  ASSERT_EQ(main.ExtractForms().size(), 1u);
  RunTheExtraction(main);
  files = Files(marks);
  ASSERT_EQ(files.size(), 2u);
  // Sorted by name: the earlier mark first.
  ExpectExtracted(marks, files[0], gMarks[0][0], gMarks[0][1]);
  ExpectExtracted(marks, files[1], gMarks[1][0], gMarks[1][1]);
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
  EXPECT_TRUE(FileExists(main.LogonDlg().HistoryFile())) << "the site was recorded";
}

// Played for a few seconds and stopped, on a dual-mono channel and on a
// stereo one, the window's position is the audio the output played.
TEST_F(ReelhouseProgramTest, AfterStopThePositionIsWhatTheOutputPlayed) {
  TAudioLoggerMain main;
  Connect(main, {0, 2}, 25);
  TChannelPlayerForm& player = *main.Players()[0];
  for (int channel : {0, 2}) {
    SCOPED_TRACE(channel == 0 ? "dual mono" : "stereo");
    player.SelectChannel("", channel, ArchiveEnd(main, channel) - 20 * kOneSecond);
    fBackend->ClearPlayed(0);
    player.PlayActExecute();
    ASSERT_TRUE(Pump([&] { return player.Playing(); }, 60000)) << player.StatusText();
    int64_t size = 0;
    uint32_t rate = 0;
    ASSERT_TRUE(Pump([&] {
      player.PlayerModule().GetSizeAndRate(0, size, rate);
      return rate > 0 && PlayedBytes() >= 3 * rate;
    }, 60000));
    player.StopActExecute();
    const double heard = static_cast<double>(PlayedBytes()) / rate;
    EXPECT_NEAR((player.Position() - player.StartTime()) / kOneSecond, heard, 1.0);
    EXPECT_NEAR(PlayedTone(rate), channel == 0 ? 500 : 1000, 5);
  }
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
}

// On ALSA (TAPEWARDEN_AUDIO=alsa) the default device is ALSA's default PCM,
// here a private configuration whose default writes every stream into a file
// of its own at about twice real time: two windows play on it at once, each
// its channel's tone. A PCM of the settings file that does not exist is
// reported in the window, which plays again on the default afterwards.
TEST_F(ReelhouseProgramTest, PlaysOnAlsasDefaultTwoAtOnceAndSaysWhenADeviceCannotBeOpened) {
  TempDir alsa("tw-reelhouse-alsa");
  TAlsaFileDefault sink(alsa.File("played"), true);
  ScopedEnv alsaConfig("ALSA_CONFIG_PATH", sink.ConfigFile());
  WriteFile(alsa.File("audio.conf"), "[alsa]\noutput 0 = tw_no_such_pcm\n");
  ScopedEnv settings("TAPEWARDEN_AUDIO_CONFIG", alsa.File("audio.conf"));
  ScopedEnv backend("TAPEWARDEN_AUDIO", "alsa");
  audio::SetAudioBackend(nullptr);  // chosen from the environment, as the program does

  TAudioLoggerMain main;
  Connect(main, {0, 2}, 25);
  main.LaunchPlayerAct->trigger();
  ASSERT_EQ(main.Players().size(), 2u);
  TChannelPlayerForm& a = *main.Players()[0];
  TChannelPlayerForm& b = *main.Players()[1];
  ASSERT_GE(a.DeviceItems.size(), 2u);  // and the machine's cards after them
  EXPECT_EQ(a.DeviceItems[0]->text().toStdString(), " System Default");
  EXPECT_EQ(a.DeviceItems[1]->text().toStdString(), " tw_no_such_pcm");

  a.SelectChannel("", 0, ArchiveEnd(main, 0) - 24 * kOneSecond);  // plays for some seconds at this pace
  a.PlayActExecute();
  ASSERT_TRUE(Pump([&] { return a.Playing(); }, 60000)) << a.StatusText();
  b.SelectChannel("", 2, ArchiveEnd(main, 2) - 20 * kOneSecond);
  b.PlayActExecute();
  ASSERT_TRUE(Pump([&] { return b.Playing() || !a.Playing(); }, 60000)) << b.StatusText();
  EXPECT_TRUE(a.Playing() && a.IsPlayerActive()) << "both play at once: " << a.StatusText();
  auto streams = [&] { return sink.Streams(); };
  ASSERT_TRUE(Pump([&] {
    auto all = streams();
    return all.size() == 2 && all[0].Seconds() >= 2 && all[1].Seconds() >= 2;
  }, 60000)) << "two streams of their own";
  EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
  a.StopActExecute();
  b.StopActExecute();
  for (const auto& stream : streams()) {
    SCOPED_TRACE(stream.file);
    const uint32_t rate = static_cast<uint32_t>(stream.rate);
    auto middle = [](std::vector<int16_t> v) {
      return std::vector<int16_t>(v.begin() + static_cast<long>(v.size() / 4), v.end() - static_cast<long>(v.size() / 4));
    };
    if (stream.channels == 1) {
      EXPECT_NEAR(ToneFrequency(middle(stream.Channel(0)), rate), 500, 5);
    } else {
      ASSERT_EQ(stream.channels, 2);
      EXPECT_NEAR(ToneFrequency(middle(stream.Channel(0)), rate), 1000, 5);
      EXPECT_NEAR(ToneFrequency(middle(stream.Channel(1)), rate), 1250, 5);
    }
  }

  // The pinned PCM does not exist: said in the window within a few seconds.
  a.OnPlayerDeviceChanged(0);
  EXPECT_EQ(a.ValueText("Playback Device"), " tw_no_such_pcm");
  a.PlayActExecute();
  ASSERT_TRUE(Pump([&] { return !fPrompter.Texts().empty(); }, 10000)) << a.StatusText();
  const std::string why = "ALSA PCM \"tw_no_such_pcm\" cannot be opened: No such file or directory";
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Unable to play audio on tw_no_such_pcm. " + why + "."});
  EXPECT_EQ(a.StatusText(), "Unable to play on tw_no_such_pcm");
  SaveScreenshot(*main.SubWindowOf(&a), "ReelhousePlayerNoDevice", TW_SCREENSHOT_DIR);
  a.UpdateActions();
  EXPECT_TRUE(a.PlayAct->isEnabled());

  // And Play works again on the default.
  a.OnPlayerDeviceChanged(-1);
  a.PlayActExecute();
  ASSERT_TRUE(Pump([&] { return a.Playing(); }, 60000)) << a.StatusText();
  a.StopActExecute();
  EXPECT_EQ(streams().size(), 3u);
  EXPECT_EQ(fPrompter.Texts().size(), 1u);
}

TEST(ReelhouseXProgramTest, OpensFitsAndQuitsWhenItsWindowIsClosed) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
  TXvfb server;
  ASSERT_FALSE(server.Display().empty());
  std::unique_ptr<TXDisplayClient> x = TXDisplayClient::Connect(server.Display());
  ASSERT_TRUE(x);
  TempDir home("tw-reelhouse-x");
  ChildGuard child;
  child.pid = SpawnProgram({TW_BIN_DIR "/reelhouse"}, XProgramEnvironment(server.Display(), home.Path()));
  ASSERT_GT(child.pid, 0);
  const unsigned long w = x->WaitForWindow("QUV Sentrova [not connected]", 5000);
  ASSERT_NE(w, 0u) << "no main window within 5 s";
  std::string why;
  EXPECT_TRUE(x->WindowFits(w, 601, 1, 1280, 800, why)) << why;

  // The logon dialog comes at start-up on its own, without a window manager
  // to activate anything, and takes the keyboard; it is cancelled as a user
  // would. Then the window is closed as a window manager closes it.
  const unsigned long logon = x->WaitForWindow("Logon To QUV-Sentrova Server", 10000);
  ASSERT_NE(logon, 0u) << "no logon dialog at start-up";
  EXPECT_TRUE(x->WaitForInputFocus(logon, 5000)) << "the keyboard does not reach the logon dialog";
  x->CloseWindow(logon);
  EXPECT_TRUE(WaitUntil([&] { return !x->FindWindow("Logon To QUV-Sentrova Server"); }));
  x->CloseWindow(w);
  const int code = WaitExit(child.pid, 30000);
  if (code != -1) child.pid = -1;
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tw
