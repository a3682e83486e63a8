// The two marks of the main window against the scripted logger: their
// caption and the commands they enable, nudges and previews, the marker
// list newest first, Copy, the extraction entry and "Extracted Files".
#include <gtest/gtest.h>

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <string>
#include <vector>

#include "platform/dynlib/RuntimeLibrary.h"
#include "clipdeck/app/tests/MainFormHarness.h"
#include "client/audio/MadLibrary.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectFileForm.h"

namespace tw {
namespace {

using namespace tw::testing;


// Fixed replies from a scripted logger let these tests compare captions, enabled commands and the
// queries of the mp3 requests exactly. The fixture sets its replies before connecting, because the
// channel data is fetched from them. A test then places marks through the cursor and the actions,
// or writes them straight into the form, and reads the outcome from labels, actions and the last
// request. The zone is held at UTC0, so the times shown and the times requested agree. The last
// test stands outside the fixture and opens the file browser on the extraction folder.
double Opacity(const QLabel* l) { return qobject_cast<QGraphicsOpacityEffect*>(l->graphicsEffect())->opacity(); }

// The fixture's options with the first channel archived at 128 kbit/s.
std::string Options128() {
  std::string text = TFakeLogger::OptionsFixture();
  const std::string key = "ArchiveBitRate1=";
  const size_t at = text.find(key);
  // The count runs from just after the equals sign to the end of the line, so the old value is
  // replaced whatever its length. The option holds a code and not the rate itself: SetUp checks
  // that 8 is read back as 128.
  text.replace(at + key.size(), text.find_first_of("\r\n", at) - at - key.size(), "8");
  return text;
}

class MainFormMarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
    fRig.fLogger.SetReply("options", TFakeReply::Text(Options128()));
    fRig.fLogger.SetReply("markers", TFakeReply::Text(MarkersReply({
                                         {Utc(2024, 5, 1, 10, 1), Utc(2024, 5, 1, 10, 1, 30)},
                                         {Utc(2024, 5, 1, 10, 5), Utc(2024, 5, 1, 10, 5, 1, 500)},
                                         {Utc(2024, 5, 1, 10, 10), Utc(2024, 5, 1, 10, 12)},
                                     })));
    fRig.Connect();
    // The sizes in the captions below are worked out from this rate, so a wrong one is caught here
    // first.
    ASSERT_EQ(fRig.fMod.GetChannelInfo(0).BitRate, 128);
  }
  TMainForm& Form() { return fRig.Form(); }
  void Put(DayTime t) { Form().SetTimeLineTime(t, true, TRepositionAutoPlayMode::NoChange); }
  void Marks(DayTime one, DayTime two) {
    // Writing the marks directly passes by the actions that normally set them, so the caption and
    // the enabled commands are refreshed by hand. A time of 0 stands for a mark that is not set.
    Form().fLocalMarkers = {one, two};
    Form().UpdateMarkedCaption();
    Form().UpdateActions();
  }
  std::string LastMp3() const {
    const std::vector<TFakeRequest> mp3 = fRig.Requests("mp3");
    // The placeholder makes a failed comparison show that no request was sent at all.
    return mp3.empty() ? "<none>" : mp3.back().Query;
  }

  // Declared before the rig, so the zone is already in force when the window is built and is
  // released after the window is gone.
  ScopedTimeZone fZone{"UTC0"};
  TMainFormRig fRig;
};

TEST_F(MainFormMarksTest, TheCaptionShowsTheStretchAndItsSizeAndGatesPlayAllAndExtract) {
  const DayTime lo = Utc(2024, 4, 30, 10, 0, 10);  // inside the first range
  // A kbit counts as 1024 bits here, so 128 kbit/s are 16384 bytes a second. 1.5 s give 24576
  // bytes, shown as 24.0 Kb, while the time shown drops the half second; 3600 s give 58982400
  // bytes, or 56.25 Mb. The cases also show the two limits: 0.5 s is too short for either command,
  // 1.5 s can be played but not extracted, and 3 s can be both.
  struct Case {
    double seconds;
    const char* caption;
    bool playAll, extract;
  } cases[] = {
      {0.5, "Marked [---]", false, false},
      {1.5, "Marked [00:00:01 (24.0 Kb)]", true, false},
      {3, "Marked [00:00:03 (48.0 Kb)]", true, true},
      {3600, "Marked [01:00:00 (56.25 Mb)]", true, true},
      {26 * 3600, "Marked [1 days 02:00:00 (1.43 Gb)]", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    Marks(lo + c.seconds * kOneSecond, lo);  // either order
    EXPECT_EQ(Label(Form().EditMarkerCaptionLabel), c.caption);
    EXPECT_EQ(Form().MarkersPlayAllAct->isEnabled(), c.playAll);
    EXPECT_EQ(Form().ExtractMarkedAudioAct->isEnabled(), c.extract);
  }
  EXPECT_EQ(Form().EstimateAudioBytes(3600 * kOneSecond), 58982400);
  Marks(lo, 0);
  EXPECT_EQ(Label(Form().EditMarkerCaptionLabel), "Marked [---]");
  EXPECT_FALSE(Form().MarkersPlayAllAct->isEnabled());
  // The 26 hour case above ends at 12:00:10 on May 1, beyond the last recorded second, and still
  // enables both commands. Here the later mark is in recorded audio and the earlier is not, and
  // both are off: it is the earlier mark that decides.
  Marks(Utc(2024, 5, 1, 10, 5), Utc(2024, 4, 30, 23));  // the earlier mark in a gap
  EXPECT_FALSE(Form().MarkersPlayAllAct->isEnabled());
  EXPECT_FALSE(Form().ExtractMarkedAudioAct->isEnabled());

  // Extract hands the stretch to the extraction dialog and shows it.
  TExtractAudio dialog(fRig.fModules);
  fRig.fModules.ExtractAudio = &dialog;
  Marks(lo + 4 * kOneSecond, lo);
  Form().ExtractMarkedAudioAct->trigger();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.ExtractAudioState(), TExtractAudioState::Ready) << dialog.ErrorText();
  ASSERT_EQ(dialog.ExtractRanges().size(), 1u);
  // The marks were given later one first, and the range comes out in order. The tolerance is in
  // days, and 1e-9 of a day is about 0.09 ms.
  EXPECT_NEAR(dialog.ExtractRanges()[0].StartDate, lo, 1e-9);
  EXPECT_NEAR(dialog.ExtractRanges()[0].EndDate, lo + 4 * kOneSecond, 1e-9);
  dialog.close();
  // The rig outlives this local dialog, so the pointer is taken back before the dialog is
  // destroyed.
  fRig.fModules.ExtractAudio = nullptr;
}

TEST_F(MainFormMarksTest, MarksAreSetNudgedInsideTheRangesAndPreviewed) {
  Put(Utc(2024, 4, 1));  // the first recorded second
  Form().SetMarker1Act->trigger();
  // April 1 lies before all recorded audio, so the cursor went to the start of the first range and
  // the mark took that time.
  EXPECT_EQ(Label(Form().Marker1CommandTimeLabel), "1: 10:00:00 AM Tue, Apr 30 2024");
  EXPECT_EQ(Label(Form().Marker2CommandTimeLabel), "2: [n/u]");
  // Setting a mark also chooses it: the index is 0 for mark 1 and 1 for mark 2, nudges and Goto
  // act on the chosen mark, and the other label is dimmed.
  EXPECT_EQ(Form().fLocalMarkerCommandIndex, 0);
  EXPECT_EQ(Opacity(Form().Marker1CommandTimeLabel), 1.0);
  EXPECT_DOUBLE_EQ(Opacity(Form().Marker2CommandTimeLabel), 0.6);
  EXPECT_FALSE(Form().DecreaseMarkerAct->isEnabled()) << "nothing before the first recorded second";
  EXPECT_TRUE(Form().IncreaseMarkerAct->isEnabled());
  Form().IncreaseMarkerAct->trigger();
  EXPECT_EQ(Label(Form().Marker1CommandTimeLabel), "1: 10:00:01 AM Tue, Apr 30 2024");
  EXPECT_TRUE(Form().DecreaseMarkerAct->isEnabled());

  Put(Utc(2024, 6, 1));  // the last recorded second
  Form().SetMarker2Act->trigger();
  EXPECT_EQ(Form().fLocalMarkerCommandIndex, 1);
  EXPECT_FALSE(Form().IncreaseMarkerAct->isEnabled()) << "nothing after the last recorded second";
  EXPECT_TRUE(Form().DecreaseMarkerAct->isEnabled());
  // A click on a mark's label chooses it; Goto takes the cursor there.
  QTest::mouseClick(Form().Marker1CommandTimeLabel, Qt::LeftButton);
  EXPECT_EQ(Form().fLocalMarkerCommandIndex, 0);
  EXPECT_EQ(Opacity(Form().Marker2CommandTimeLabel), Opacity(Form().Marker1CommandTimeLabel) - 0.4);
  Form().MarkerCmdGotoAct->trigger();
  EXPECT_NEAR(Form().GetTimeLineTime(), Utc(2024, 4, 30, 10, 0, 1), 1e-9);

  // Previews of the settings' length (3 s without settings) after the first and before the last.
  Form().MarkerPreviewAheadAct->trigger();
  // The nudge left mark 1 at 10:00:01, so 3 s ahead end at 10:00:04. The preview back starts from
  // mark 2 at 10:30:00 and so asks for 10:29:57 onwards, although mark 1 is the chosen one.
  EXPECT_EQ(LastMp3(), "command=mp3&channel=0&startdate=20240430&starttime=100001&enddate=20240430&endtime=100004");
  EXPECT_EQ(Label(Form().PlayTimeTypeLabel), "MARKED: ");
  Form().MarkerPreviewBackAct->trigger();
  EXPECT_EQ(LastMp3(), "command=mp3&channel=0&startdate=20240501&starttime=102957&enddate=20240501&endtime=103000");
  // With only mark 2 set, both previews use it.
  Marks(0, Utc(2024, 5, 1, 10, 20));
  ASSERT_TRUE(Form().MarkerPreviewAheadAct->isEnabled());
  Form().MarkerPreviewAheadAct->trigger();
  EXPECT_EQ(LastMp3(), "command=mp3&channel=0&startdate=20240501&starttime=102000&enddate=20240501&endtime=102003");
  Form().MarkerPreviewBackAct->trigger();
  EXPECT_EQ(LastMp3(), "command=mp3&channel=0&startdate=20240501&starttime=101957&enddate=20240501&endtime=102000");
  Marks(0, Utc(2024, 4, 30, 23));  // in a gap: nothing to preview
  EXPECT_FALSE(Form().MarkerPreviewAheadAct->isEnabled());
  EXPECT_FALSE(Form().MarkerPreviewBackAct->isEnabled());
  EXPECT_TRUE(fRig.fPrompter.Texts().empty());
}

TEST_F(MainFormMarksTest, TheMarkerListShowsTheNewestFirstAndCopiesAMarkerIntoTheMarks) {
  QListWidget& list = *Form().ListView2;
  ASSERT_EQ(list.count(), 3);
  // The tag is the marker's index in the order of the reply, which runs oldest first, so the top
  // row has tag 2. Details drop fractions: the 1.5 s marker shows 00:00:01.
  struct Row {
    int tag;
    const char* text;
    const char* detail;
  } rows[] = {{2, "Wed May 01 10:10:00 AM", "00:02:00"},
              {1, "Wed May 01 10:05:00 AM", "00:00:01"},
              {0, "Wed May 01 10:01:00 AM", "00:00:30"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list.item(i)->data(TMainForm::kMarkerTagRole).toInt(), rows[i].tag);
    EXPECT_EQ(list.item(i)->data(TMainForm::kMarkerTextRole).toString().toStdString(), rows[i].text);
    EXPECT_EQ(list.item(i)->data(TMainForm::kMarkerDetailRole).toString().toStdString(), rows[i].detail);
  }
  EXPECT_TRUE(Form().ShowChannelMarkerListAct->isEnabled());
  Form().ShowChannelMarkerListAct->trigger();
  EXPECT_TRUE(Form().MarkerDrawerVisible());
  EXPECT_FALSE(Form().ShowChannelMarkerListAct->isEnabled());
  EXPECT_FALSE(Form().CopyMarkersToInOutAct->isEnabled()) << "no marker chosen";
  SaveScreenshot(Form(), "ClipdeckMarkerDrawer", TW_SCREENSHOT_DIR);

  // The drawer's Play plays the marker.
  list.setCurrentRow(0);
  ASSERT_TRUE(Form().PlaySelectedMarkersAct->isEnabled());
  Form().PlaySelectedMarkersAct->trigger();
  EXPECT_EQ(LastMp3(), "command=mp3&channel=0&startdate=20240501&starttime=101000&enddate=20240501&endtime=101200");

  // Copy: the 1.5 s marker into the marks, the cursor to its start.
  list.setCurrentRow(1);
  Form().CopyMarkersToInOutAct->trigger();
  EXPECT_FALSE(Form().MarkerDrawerVisible());
  // Row 1 is the middle of three, so its tag is 1 in either order and it stands for Markers[1].
  EXPECT_EQ(Form().fLocalMarkers[0], fRig.fMod.GetChannelInfo(0).Markers[1].StartDateTime);
  EXPECT_EQ(Form().fLocalMarkers[1], fRig.fMod.GetChannelInfo(0).Markers[1].LastDateTime);
  EXPECT_EQ(Form().fLocalMarkerCommandIndex, 0);
  EXPECT_NEAR(Form().GetTimeLineTime(), Utc(2024, 5, 1, 10, 5), 1e-9);
  EXPECT_EQ(Label(Form().EditMarkerCaptionLabel), "Marked [00:00:01 (24.0 Kb)]");
  EXPECT_TRUE(Form().MarkersPlayAllAct->isEnabled());
  EXPECT_FALSE(Form().ExtractMarkedAudioAct->isEnabled());
  Form().MarkersPlayAllAct->trigger();
  // Requests carry whole seconds, so the marker's end at 10:05:01.5 is sent as 100501.
  EXPECT_EQ(LastMp3(), "command=mp3&channel=0&startdate=20240501&starttime=100500&enddate=20240501&endtime=100501");
  EXPECT_TRUE(PumpUntil([&] { return fRig.fPlayback.PlayerActive(); }));

  // The list is asked for again only by the drawer's Refresh; a failure says so.
  const size_t asked = fRig.Requests("markers").size();
  Form().ChannelSelection();
  EXPECT_EQ(fRig.Requests("markers").size(), asked);
  fRig.fLogger.SetReply("markers", TFakeReply::Error(500, "Busy"));
  Form().RefreshMarkers->trigger();
  EXPECT_EQ(fRig.Requests("markers").size(), asked + 1);
  EXPECT_EQ(fRig.fPrompter.Texts(),
            std::vector<std::string>{"Request for channel markers failed.\nHTTP/1.1 500 Internal Server Error"});
  EXPECT_EQ(list.count(), 3) << "the channel keeps the markers it had";
}

TEST(MainFormExtractedFilesTest, TheBrowserOpensOnTheExtractionFolderToPlayItsFiles) {
  // The settings window is needed here because the extraction folder is read from it.
  TMainFormRig rig(true);
  const std::string folder = rig.fHome.Home + "/Extracts";
  // The folder gets one subfolder and one file. Both are listed, the subfolder first, which is why
  // the file is expected at index 1.
  ASSERT_TRUE(ForceDirectories(folder + "/Older"));
  WriteFile(folder + "/one.mp3", "x");
  rig.Settings().SetAudioExtractPath(folder);
  TSelectFileForm browser(rig.fModules);
  rig.fModules.SelectFileForm = &browser;
  // A handler is put in place beforehand so that the later check proves that opening the browser
  // this way removes it.
  browser.SetOnSelect([](QObject*, const std::string&, const std::string&) {});
  rig.Form().show();
  rig.Form().ShowExtractFilesAct->trigger();
  EXPECT_TRUE(browser.isVisible());
  browser.FormActivate();
  EXPECT_EQ(browser.RootPath(), folder);
  EXPECT_EQ(browser.FileTypes(), ".mp3");
  EXPECT_FALSE(browser.OnSelect()) << "files are played, not chosen";
  EXPECT_EQ(browser.Caption(), "Play Extracted Audio");
  EXPECT_EQ(browser.CurrentListFolder(), folder);
  ASSERT_EQ(browser.Items().size(), 2u);
  EXPECT_EQ(browser.Items()[1].Text, "one.mp3");
  browser.close();
  // The browser is destroyed before the rig, so the rig's pointer to it is cleared first.
  rig.fModules.SelectFileForm = nullptr;
}

}  // namespace
}  // namespace tw
