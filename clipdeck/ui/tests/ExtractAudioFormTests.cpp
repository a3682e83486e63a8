// The extraction dialog against the scripted logger: clipping, splitting,
// naming, the space check, a run, its abort and its failure.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "client/extract/tests/TagReading.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/logger/SizeText.h"
#include "client/testing/FakeLogger.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/tests/PlayerHome.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::TFakeLogger;
using testing::TFakeReply;

// Times are counted in days, so an hour is 1/24 and a minute 1/1440. Adding such a fraction to a
// day number moves the time within that day.
constexpr DayTime kMinute = 60 * kOneSecond;
constexpr DayTime kHour = 60 * kMinute;
// 2024-03-05 08:00:00 UTC.
constexpr DayTime kT0 = 45356 + 8 * kHour;

// A run finishes through the event loop, so the tests wait for its state here. It gives false when
// the time limit passes first, hence the ASSERT_TRUE around the calls.
bool Pump(const std::function<bool()>& pred, int ms = 60000) { return PumpUntil(pred, ms); }

// Covers the free functions behind the dialog, without a form or a server.
TEST(ExtractArithmeticTest, SplitsSizesNamesAndDurations) {
  // Each row gives a duration, the longest file wanted, and the expected count and length. 125
  // minutes at one hour is 2.083 files, and the small excess is spread over two files of 62.5
  // minutes, longer than the limit. At 2.5 files a third is made instead. Two seconds gives no
  // file, three seconds gives one.
  struct Split {
    DayTime d, c;
    int count;
    DayTime length;
  } splits[] = {
      {2 * kHour + 5 * kMinute, kHour, 2, 62.5 * kMinute},  // q = 2.083: two equal files
      {2.5 * kHour, kHour, 3, kHour},                       // 60, 60 and 30 minutes
      {kHour, kHour, 1, kHour},
      {2 * kOneSecond, kHour, 0, 2 * kOneSecond},
      {3 * kOneSecond, kHour, 1, 3 * kOneSecond},
  };
  for (const Split& s : splits) {
    const TFileCount f = CalcFileCount(s.d, s.c);
    // The duration is printed in hours when a row fails.
    EXPECT_EQ(f.Count, s.count) << s.d * 24;
    EXPECT_NEAR(f.Length, s.length, 1e-9) << s.d * 24;
  }
  // 128 kbit/s is taken as 128 * 1024 / 8 = 16384 bytes a second, times 3600 seconds. The next
  // line shows that 2.4 seconds count as two whole ones.
  EXPECT_EQ(EstimateMp3Bytes(kHour, 128), 58982400);
  EXPECT_EQ(EstimateMp3Bytes(2.4 * kOneSecond, 128), 2 * 16384);
  // Characters unfit for a file name are replaced: the colon by a semicolon, the slash and the
  // hyphen by underscores. A blank name falls back to the second argument, which is cleaned in the
  // same way.
  EXPECT_EQ(CleanBaseFileName("News: 10/11 - AM", "Studio A"), "News; 10_11 _ AM");
  EXPECT_EQ(CleanBaseFileName("  ", "Studio @ B\\C"), "Studio _ B_C");
  EXPECT_EQ(ExtractDurationText(2 * kHour + 5 * kMinute), "02:05:00");
  // Whole days are split off first: 26 hours is one day and two hours.
  EXPECT_EQ(ExtractDurationText(26 * kHour), "1 day(s) 02:00:00");
  EXPECT_EQ(ExtractSpanText(kT0, kT0 + 90 * kMinute), "20240305_080000 to 20240305_093000");

  // Two sessions, 08:00 to 09:00 and 10:00 to 11:00, with a gap of an hour between them.
  const std::vector<TQuvCalendarDateRange> sessions = {{kT0, kT0 + kHour}, {kT0 + 2 * kHour, kT0 + 3 * kHour}};
  // Each row is a selection and the parts of it that the sessions cover. A selection that merely
  // touches the start of a session must not yield an empty range for it.
  struct Clip {
    const char* what;
    DayTime start, end;
    std::vector<TQuvCalendarDateRange> ranges;
  } clips[] = {
      {"inside a gap", kT0 + 1.2 * kHour, kT0 + 1.8 * kHour, {}},
      {"across the gap, cut at both ends", kT0 + 0.5 * kHour, kT0 + 2.5 * kHour,
       {{kT0 + 0.5 * kHour, kT0 + kHour}, {kT0 + 2 * kHour, kT0 + 2.5 * kHour}}},
      {"from before the first to after the last", kT0 - kHour, kT0 + 4 * kHour, sessions},
      {"ending where the second begins", kT0 + 0.5 * kHour, kT0 + 2 * kHour, {{kT0 + 0.5 * kHour, kT0 + kHour}}},
      {"after the last", kT0 + 4 * kHour, kT0 + 5 * kHour, {}},
  };
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.what);
    const auto got = BuildExtractRanges(sessions, c.start, c.end);
    // Fatal on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(got.size(), c.ranges.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The tolerance of 1e-9 days is under a tenth of a millisecond; sums of day fractions are
      // not exact enough for an equality test.
      EXPECT_NEAR(got[i].StartDate, c.ranges[i].StartDate, 1e-9);
      EXPECT_NEAR(got[i].EndDate, c.ranges[i].EndDate, 1e-9);
    }
  }

  // None of a, b and c exists, so the search climbs to the temporary folder itself. A folder that
  // exists is returned as it is.
  TempDir dir("tw-nearest");
  EXPECT_EQ(NearestExistingFolder(dir.File("a/b/c")), dir.Path());
  EXPECT_EQ(NearestExistingFolder(dir.Path()), dir.Path());
}

// Gives each test a fresh home folder, a scripted server with one prepared channel, and real
// settings and extraction forms wired together through fModules.
class ExtractAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Channel 0: 08:00 to 10:05, then 11:00 to 13:30.
    auto cell = [](double v) { return "\"" + FormatFloat(v) + "\""; };
    // The reply must be in place before UpdateChannelSessions asks for it. It is a quoted table
    // with a header row, CRLF line ends and times as day numbers; the two sessions leave a gap
    // from 10:05 to 11:00.
    fLogger.SetReply("sessions", TFakeReply::Text("\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n" + cell(kT0) + "," +
                                                  cell(kT0 + 2 * kHour + 5 * kMinute) + ",\"1\"\r\n" +
                                                  cell(kT0 + 3 * kHour) + "," + cell(kT0 + 5.5 * kHour) + ",\"1\"\r\n"));
    fMod.SetServerAddress(fLogger.HostPort());
    ASSERT_TRUE(fMod.ReadConfigFromServer());
    ASSERT_TRUE(fMod.UpdateChannelSessions(0));
    // Read from the server's configuration, so the expected sizes follow it instead of assuming a
    // fixed rate.
    fBitRate = fMod.GetChannelInfo(0).BitRate;
    ASSERT_GT(fBitRate, 0);
    // The forms were built before this point with a reference to fModules, so they see the
    // pointers set here.
    fModules.RequestMod = &fMod;
    fModules.SettingsForm = &fSettings;
    // Replaces the path the settings form started with, so that the extracted files land inside
    // the test's home.
    fSettings.SetAudioExtractPath(Extracts());
    ASSERT_TRUE(ForceDirectories(Extracts()));
  }
  // Empties the shared pointers while the objects behind them still exist. The forms keep their
  // reference to fModules and find the defaults in it from here on.
  void TearDown() override { fModules = TPlayerModules(); }

  std::string Extracts() const { return fHome.Home + "/Extracts"; }
  std::string Base() const { return fMod.GetChannelInfo(0).DisplayName; }
  // The list is filled by an update whose first argument is false; after a mere check it is empty.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const TExtractSentrovaInfo& i : fForm.FileList()) out.push_back(i.DestinationFullFileName);
    return out;
  }
  std::vector<double> Minutes() const {
    std::vector<double> out;
    // Rounded to a tenth of a minute, so the tests can compare lengths such as 62.5 exactly.
    for (const TExtractSentrovaInfo& i : fForm.FileList())
      out.push_back(std::round((i.DateRange.EndDate - i.DateRange.StartDate) / kMinute * 10) / 10);
    return out;
  }

  // The order of the members is the order of construction. The application comes first because the
  // widgets need it, the home folder before the settings form that looks for its file, and
  // fModules before the two forms that refer to it.
  bool fApplication = EnsureTestApplication() != nullptr;
  testing::TPlayerHome fHome;
  TScriptedPrompter fPrompter;
  // Routes the message boxes to fPrompter for the life of the test, where they are recorded and
  // answered from the script.
  TScopedPrompter fScoped{&fPrompter};
  TFakeLogger fLogger;
  TSentrovaRequestMod fMod;
  int fBitRate = 0;
  TPlayerModules fModules;
  TSettingsForm fSettings{fModules};
  TExtractAudio fForm{fModules};
};

TEST_F(ExtractAudioTest, ChecksOfASelection) {
  // Rows run on one form, one after the other. The limit is exclusive: exactly 2 seconds is
  // refused, 2.5 seconds passes.
  struct Case {
    const char* what;
    int channel;
    DayTime start, end;
    const char* error;
  } cases[] = {
      {"exactly 2 s", 0, kT0 + kHour, kT0 + kHour + 2 * kOneSecond,
       "The selected audio range is to short. Must be 2 seconds or longer."},
      {"a channel outside the list", 99, kT0, kT0 + kHour, "The selected audio channel is not available."},
      {"a gap between sessions", 0, kT0 + 2.5 * kHour, kT0 + 2.9 * kHour, "None of the selected audio is available."},
      {"just over 2 s", 0, kT0 + kHour, kT0 + kHour + 2.5 * kOneSecond, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Mind the argument order: start, end, channel here, but check flag, channel, start, end in
    // UpdateExtractInformation.
    fForm.SetExtractInformation(c.start, c.end, c.channel);
    EXPECT_EQ(fForm.ErrorText(), c.error);
    // The first character of the expected text tells an error row from a good one and so selects
    // the state and the panel to expect.
    EXPECT_EQ(fForm.ExtractAudioState(), *c.error ? TExtractAudioState::Error : TExtractAudioState::Ready);
    EXPECT_EQ(fForm.DisplayErrorPanel->isVisible(), *c.error != 0);
    EXPECT_TRUE(fForm.isVisible()) << "an error brings the dialog up";
    fForm.UpdateExtractInformation(true, 0, kT0, kT0 + kHour);  // clears the error for the next row
  }
  SaveScreenshot(fForm, "ClipdeckExtractReady", TW_SCREENSHOT_DIR);
  // A selection from 10:30 to 10:54 lies wholly in the gap, which puts the error panel into the
  // second picture.
  fForm.UpdateExtractInformation(true, 0, kT0 + 2.5 * kHour, kT0 + 2.9 * kHour);
  SaveScreenshot(fForm, "ClipdeckExtractError", TW_SCREENSHOT_DIR);
}

TEST_F(ExtractAudioTest, LongSessionsAreSplitAndTheFilesNamed) {
  // Covers exactly the first session, so marked and available time agree.
  fForm.SetExtractInformation(kT0, kT0 + 2 * kHour + 5 * kMinute, 0);
  EXPECT_EQ(fForm.FileNameEdit->text().toStdString(), Base());
  EXPECT_EQ(fForm.MarkedAudioLabel->text().toStdString(), "Marked: 02:05:00");
  const int64_t bytes = EstimateMp3Bytes(2 * kHour + 5 * kMinute, fBitRate);
  EXPECT_EQ(fForm.AvailableAudioLabel->text().toStdString(), "Available: 02:05:00 (" + BytesToSizeText(bytes) + ")");
  EXPECT_EQ(fForm.RecordSesionsLabel->text().toStdString(), "Record Sessions: 1, Files: 1");
  EXPECT_TRUE(fForm.FileList().empty()) << "a check counts only";

  // Ticking the box is enough to recount: the label goes to two files with no further call to the
  // form.
  fForm.SplitFilesCheckBox->setChecked(true);  // at 1 hour
  EXPECT_EQ(fForm.FileSplitUnitLabel->text().toStdString(), "hour");
  EXPECT_EQ(fForm.RecordSesionsLabel->text().toStdString(), "Record Sessions: 1, Files: 2");
  // False as the first argument builds the list of files, and creates the folder checked below.
  fForm.UpdateExtractInformation(false, 0, kT0, kT0 + 2 * kHour + 5 * kMinute);
  EXPECT_EQ(Minutes(), (std::vector<double>{62.5, 62.5}));
  const std::string folder = Extracts() + "/" + Base() + " [20240305_080000 to 20240305_100500]";
  EXPECT_TRUE(DirectoryExists(folder)) << "two files get a folder of their own";
  // The pieces join without a gap: 62.5 minutes after 08:00:00 is 09:02:30, the end of one name
  // and the start of the next.
  EXPECT_EQ(Names(), (std::vector<std::string>{folder + "/" + Base() + " [20240305_080000 to 20240305_090230].mp3",
                                               folder + "/" + Base() + " [20240305_090230 to 20240305_100500].mp3"}));
  EXPECT_EQ(fForm.FileList()[0].ByteSize, EstimateMp3Bytes(62.5 * kMinute, fBitRate));
  // The address asks for the time range of this piece alone, using the channel's ChannelIdx and
  // not its position in the list.
  EXPECT_EQ(fForm.FileList()[0].SourceUrl,
            fMod.BuildPlayRequest(fMod.GetChannelInfo(0).ChannelIdx, kT0, kT0 + 62.5 * kMinute));

  // The second session, 2 h 30 min, at 1 hour: 60, 60 and 30 minutes; named by number.
  fForm.C_AppendExtractDate->setChecked(false);
  // With neither dates nor a folder, the files go straight into the extraction folder, and a
  // number in brackets keeps their names apart.
  fForm.C_PlaceFilesInFolder->setChecked(false);
  fForm.FileNameEdit->setText("News: 10/11 - AM");
  fForm.UpdateExtractInformation(false, 0, kT0 + 3 * kHour, kT0 + 5.5 * kHour);
  EXPECT_EQ(Minutes(), (std::vector<double>{60, 60, 30}));
  EXPECT_EQ(Names(), (std::vector<std::string>{Extracts() + "/News; 10_11 _ AM(1).mp3",
                                               Extracts() + "/News; 10_11 _ AM(2).mp3",
                                               Extracts() + "/News; 10_11 _ AM(3).mp3"}));
  // The unit follows the value: "hour" at 1, "hours" at 1.5.
  fForm.FileMaxHoursSpinBox->setValue(1.5);
  EXPECT_EQ(fForm.FileSplitUnitLabel->text().toStdString(), "hours");

  // Two sessions, no split, no dates, a folder of their own.
  fForm.SplitFilesCheckBox->setChecked(false);
  fForm.C_PlaceFilesInFolder->setChecked(true);
  fForm.FileNameEdit->setText("Show");
  // From 10:00 to 12:00 this takes the last 5 minutes of the first session and the first hour of
  // the second, hence two files and 65 minutes available out of 120 marked.
  fForm.UpdateExtractInformation(false, 0, kT0 + 2 * kHour, kT0 + 4 * kHour);
  const std::string own = Extracts() + "/Show [20240305_100000 to 20240305_120000]";
  EXPECT_EQ(Names(), (std::vector<std::string>{own + "/Show(1).mp3", own + "/Show(2).mp3"}));
  EXPECT_EQ(fForm.RecordSesionsLabel->text().toStdString(), "Record Sessions: 2, Files: 2");
  EXPECT_EQ(fForm.MarkedAudioLabel->text().toStdString(), "Marked: 02:00:00");
  // The first 20 characters end just before the size, which this check leaves out.
  EXPECT_EQ(fForm.AvailableAudioLabel->text().toStdString().substr(0, 20), "Available: 01:05:00 ");
}

TEST_F(ExtractAudioTest, TheFreeSpaceIsThatOfTheDestination) {
  // The extraction folder lies on a full volume, the documents on a roomy one.
  const std::string target = Extracts() + "/not yet made";
  // The folder does not exist yet, so its free space can only be asked of a parent that does.
  fSettings.SetAudioExtractPath(target);
  std::vector<std::string> asked;
  // Stands in for the system's answer: 1000000 bytes free below the extraction folder and 512 GiB
  // elsewhere. The folders asked about are recorded, so the test can tell which volume was
  // checked.
  fForm.SetDriveSpaceProc([&](const std::string& folder, uint64_t& total, uint64_t& free) {
    asked.push_back(folder);
    total = 1ull << 40;
    free = folder.rfind(Extracts(), 0) == 0 ? 1000000 : 1ull << 39;
    return true;
  });
  fForm.SetExtractInformation(kT0, kT0 + kHour, 0);
  const int64_t bytes = EstimateMp3Bytes(kHour, fBitRate);
  ASSERT_EQ(fForm.ExtractAudioState(), TExtractAudioState::Error);
  // The message names the shortfall, the estimate less what is free. The label below shows the
  // same amount with the opposite sign as the space left afterwards.
  EXPECT_EQ(fForm.ErrorText(),
            "You require " + BytesToSizeText(bytes - 1000000) + " additional storage space for selected range.");
  EXPECT_EQ(asked.back(), Extracts()) << "the nearest existing folder of the destination";
  EXPECT_EQ(fForm.DiskSpaceLabel->text().toStdString(),
            "Storage: " + BytesToSizeText(1000000) + " Free,  " + BytesToSizeText(1000000 - bytes) + " after");
  // In the error state a click on the gauge must not start a run.
  fForm.GaugeClick();
  EXPECT_FALSE(fForm.IsExtractActive()) << "no start possible";

  // The root counts as roomy in the function above, so the same hour now passes.
  fSettings.SetAudioExtractPath("/");
  fForm.SetExtractInformation(kT0, kT0 + kHour, 0);
  EXPECT_EQ(fForm.ExtractAudioState(), TExtractAudioState::Ready);
  EXPECT_EQ(asked.back(), "/");
}

TEST_F(ExtractAudioTest, ARunWritesTaggedFilesAndReportsWhenHidden) {
  fSettings.SetTagGenre("Talk");
  fForm.C_PlaceFilesInFolder->setChecked(false);
  fForm.C_AppendExtractDate->setChecked(false);
  // Three short pieces of the fixture's MP3 reply.
  fLogger.SetReply("sessions", TFakeReply::Text("\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n\"" + FormatFloat(kT0) +
                                                "\",\"" + FormatFloat(kT0 + 3 * kMinute) + "\",\"1\"\r\n"));
  // SetUp has already loaded the longer sessions, so the new reply takes effect with this second
  // request.
  ASSERT_TRUE(fMod.UpdateChannelSessions(0));
  fForm.SplitFilesCheckBox->setChecked(true);
  // A quarter of an hour is the split, but the session lasts just 3 of the 40 minutes selected, so
  // one file comes out.
  fForm.FileMaxHoursSpinBox->setValue(0.25);
  fForm.SetExtractInformation(kT0, kT0 + 40 * kMinute, 0);
  ASSERT_EQ(fForm.ExtractAudioState(), TExtractAudioState::Ready) << fForm.ErrorText();
  fForm.show();
  // The state turns busy within the click itself; the download goes on in the event loop, so these
  // checks need no waiting.
  fForm.GaugeClick();
  EXPECT_EQ(fForm.ExtractAudioState(), TExtractAudioState::Busy);
  EXPECT_TRUE(fForm.IsExtractActive());
  EXPECT_TRUE(fForm.AbortExtractBtn->isVisible());
  EXPECT_TRUE(fForm.TProgressEllipseFrame1->ShowText());
  EXPECT_EQ(fForm.LastUsedExtractPath(), Extracts());
  // Hidden during the run, so that the end is reported in a message box as well as in the status
  // label.
  fForm.hide();
  ASSERT_TRUE(Pump([&] { return fForm.ExtractAudioState() == TExtractAudioState::Done; })) << fForm.ErrorText();
  EXPECT_FALSE(fForm.IsExtractActive());
  EXPECT_EQ(fForm.FileList().size(), 1u);
  // A single file carries neither a number nor, with the dates off, a time span.
  const std::string file = testing::ReadFile(Extracts() + "/" + Base() + ".mp3");
  const testing::TId3v2Read tag = testing::ReadId3v2(file);
  ASSERT_TRUE(tag.Valid);
  const std::string size = BytesToSizeText(static_cast<int64_t>(file.size()));
  EXPECT_EQ(fForm.ExtractStatusLabel->text().toStdString(), "Status: 1 files totaling " + size);
  // Compares the whole list, so a second message box would fail the test too.
  EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{"Extraction completed 1 files totaling " + size});
  EXPECT_DOUBLE_EQ(fForm.TProgressEllipseFrame1->PercentCompleted(), 1.0);
  EXPECT_EQ(fForm.TProgressEllipseFrame1->GlyphImageIndex(), 48);

  // Tags off: only MPEG frames.
  fPrompter.Clear();
  fForm.C_IncludeID3tags->setChecked(false);
  fForm.SetExtractInformation(kT0, kT0 + 40 * kMinute, 0);
  fForm.GaugeClick();
  ASSERT_TRUE(Pump([&] { return fForm.ExtractAudioState() == TExtractAudioState::Done; })) << fForm.ErrorText();
  // Written under the same name as the tagged file, so finding no tag also shows that the earlier
  // file was replaced.
  EXPECT_FALSE(testing::ReadId3v2(testing::ReadFile(Extracts() + "/" + Base() + ".mp3")).Valid);
}

TEST_F(ExtractAudioTest, AnAbortedRunAndAFailedOne) {
  TFakeReply stalled = TFakeReply::Bytes(TFakeLogger::Mp3Fixture(), "audio/mpeg");
  // The reply stops after 2000 bytes, which keeps the run busy until the test aborts it.
  stalled.StallAfter = 2000;
  fLogger.SetReply("mp3", stalled);
  fForm.SetExtractInformation(kT0, kT0 + kHour, 0);
  fForm.GaugeClick();
  ASSERT_TRUE(fForm.IsExtractActive());
  // Makes sure the download has really been requested before the abort; the first two requests
  // come from SetUp.
  ASSERT_TRUE(fLogger.WaitForRequests(3, 30000));  // options, sessions, then the mp3 request
  // The answer is queued before the click, because AbortClick asks its question through the
  // prompter.
  fPrompter.Reply(mrNo);
  fForm.AbortClick();
  EXPECT_TRUE(fForm.IsExtractActive()) << "No keeps the run going";
  ASSERT_EQ(fPrompter.Requests().size(), 1u);
  EXPECT_EQ(fPrompter.Requests()[0].Text, "Stop Audio Extraction?");
  EXPECT_EQ(fPrompter.Requests()[0].Buttons, mbYes | mbNo);
  // No is the default button, so pressing Enter by mistake does not end a run.
  EXPECT_EQ(fPrompter.Requests()[0].DefaultButton, mbNo);
  fPrompter.Reply(mrYes);
  fForm.AbortClick();
  // The button disappears as soon as the abort is accepted, while the run may still need a moment
  // to wind down; hence the wait that follows.
  EXPECT_FALSE(fForm.AbortExtractBtn->isVisible());
  ASSERT_TRUE(Pump([&] { return !fForm.IsExtractActive(); }));
  EXPECT_EQ(fForm.ExtractAudioState(), TExtractAudioState::Done) << fForm.ErrorText();
  // An abort ends in Done, not in Error. The file that was cut short is not counted, and it must
  // not remain on disk.
  EXPECT_EQ(fForm.ExtractStatusLabel->text().toStdString(), "Aborted: 0 files totaling 0 bytes");
  EXPECT_EQ(fPrompter.Texts().back(), "Extraction aborted 0 files totaling 0 bytes");
  EXPECT_FALSE(FileExists(Extracts() + "/" + Base() + ".mp3"));

  fLogger.SetReply("mp3", TFakeReply::Error(404, "Not Found"));
  fForm.hide();
  fForm.SetExtractInformation(kT0, kT0 + kHour, 0);
  fForm.GaugeClick();
  ASSERT_TRUE(Pump([&] { return !fForm.IsExtractActive(); }));
  EXPECT_EQ(fForm.ExtractAudioState(), TExtractAudioState::Error);
  // Looks for the status code alone, so the wording around it may change.
  EXPECT_NE(fForm.ErrorText().find("404"), std::string::npos) << fForm.ErrorText();
  EXPECT_TRUE(fForm.isVisible()) << "a failure brings the dialog up";
}

TEST_F(ExtractAudioTest, TheOptionsAndTheGauge) {
  fForm.SplitFilesCheckBox->setChecked(true);
  fForm.C_IncludeID3tags->setChecked(false);
  fForm.FileMaxHoursSpinBox->setValue(2.75);
  fForm.show();
  // Closing the form writes its options. The comparison is of the full text, so key order, CRLF
  // line ends and 1 or 0 for the boxes are all part of the format; the two boxes not touched here
  // are saved as ticked.
  fForm.close();
  EXPECT_EQ(testing::ReadFile(fHome.Settings() + "/AudioExtract.txt"),
            "[Extract]\r\nSplitFilesCheckBox=1\r\nC_AppendExtractDate=1\r\nC_IncludeID3tags=0\r\n"
            "C_PlaceFilesInFolder=1\r\nFileMaxHoursSpinBox=2.75\r\n");
  // A second form proves that the values come from the file. They are checked after FormActivate,
  // and the unit label must follow the loaded 2.75.
  TExtractAudio again(fModules);
  again.FormActivate();
  EXPECT_TRUE(again.SplitFilesCheckBox->isChecked());
  EXPECT_FALSE(again.C_IncludeID3tags->isChecked());
  EXPECT_DOUBLE_EQ(again.FileMaxHoursSpinBox->value(), 2.75);
  EXPECT_EQ(again.FileSplitUnitLabel->text().toStdString(), "hours");

  TProgressEllipseFrame& g = *fForm.TProgressEllipseFrame1;
  // Fractions outside 0 to 1 are clamped: -0.5 is kept as 0 and 7 as 1. The number is padded to
  // three places, so the text keeps its width.
  struct Case {
    double in, kept;
    const char* text;
  } cases[] = {{-0.5, 0, "  0%"}, {0.5, 0.5, " 50%"}, {0.333, 0.333, " 33%"}, {7, 1, "100%"}};
  for (const Case& c : cases) {
    g.SetPercentCompleted(c.in);
    EXPECT_DOUBLE_EQ(g.PercentCompleted(), c.kept);
    // The arc grows with the kept fraction, not the one passed in: 0.5 ends 180 degrees past the
    // start and 7 makes one full turn.
    EXPECT_DOUBLE_EQ(g.EndAngle(), g.StartAngle() + c.kept * 360);
    EXPECT_EQ(g.ProgressText().toStdString(), c.text);
  }
  g.SetGlyphImageIndex(23);
  // Text and glyph exclude each other: switching the text on resets the glyph index to -1.
  g.SetShowText(true);
  EXPECT_EQ(g.GlyphImageIndex(), -1);
  g.resize(100, 300);
  EXPECT_DOUBLE_EQ(g.InnerMargin(), 10.0) << "at least 10";
  // The larger frame lifts the margin off its lower limit, from 10 to 24.
  g.resize(400, 300);
  EXPECT_DOUBLE_EQ(g.InnerMargin(), 24.0);
}

}  // namespace
}  // namespace tw
