/*
 * Drives the configuration window as an operator would and checks what it shows, asks and writes.
 * A fixture gives each test its own temporary program folder, a scripted prompter and replaceable
 * hooks for dialogs, picture choice, disk space, service state and elevation. Start builds a
 * window on whatever the folder holds at that moment, so files must be provided before it, and a
 * second Start reads back what the first window saved. Edits reach the options when another pair
 * is selected or the settings are saved, which many checks depend on. The last test runs the real
 * logger on a saved configuration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "platform/service/ServiceManager.h"
#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "dialwright/app/CfgAudioLogDlg.h"
#include "dialwright/dialogs/AlarmSetup.h"
#include "dialwright/dialogs/EditAccountsDlg.h"
#include "dialwright/dialogs/GPISetup.h"
#include "dialwright/dialogs/ServiceControlForm.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/ConfigObject.h"
#include "core/Files.h"
#include "shared/spool/AudioLogFifo.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Eight virtual inputs and outputs for every form of this binary; the
// offscreen platform for the application.
class FormEnvironment : public ::testing::Environment {
 public:
  // Both variables are set before the application is created, because Qt chooses its platform
  // plugin while the application object is being constructed.
  void SetUp() override {
    qputenv("TAPEWARDEN_AUDIO", "virtual");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    EnsureTestApplication();
  }
};
// Registered during static initialisation, so SetUp runs before the first test of the binary.
// GoogleTest takes ownership of the pointer; it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FormEnvironment);

// Stands in for the volume check. The result true means the volume could be queried; the two sizes
// leave half of a 4 TB volume free.
bool PlentyOfSpace(const std::string&, uint64_t& total, uint64_t& free) {
  total = 4'000'000'000'000ULL;
  free = 2'000'000'000'000ULL;
  return true;
}

// Also returns true, so the estimate fails because zero bytes are free and not because the query
// itself failed.
bool NoSpace(const std::string&, uint64_t& total, uint64_t& free) {
  total = 1'000'000'000ULL;
  free = 0;
  return true;
}

class CfgFormTest : public ::testing::Test {
 protected:
  // The folder and the environment variable have to be in place before a form is created. The
  // admin check reads the member on each call, so a test can change admin without installing a new
  // check.
  void SetUp() override {
    home = std::make_unique<TempDir>("dialwright");
    homeEnv = std::make_unique<testing::ScopedEnv>("TAPEWARDEN_HOME", home->Path());
    SetAdminCheck([this] { return admin; });
  }

  // The form goes first, while the prompter, the folder and the members its callbacks capture are
  // still alive. The admin check is process-wide and captures this fixture, so it is replaced
  // before the fixture disappears.
  void TearDown() override {
    form.reset();
    SetAdminCheck({});
  }

  // Puts a file into the program folder.
  void Provide(const std::string& name, const std::string& bytes) { WriteFile(home->File(name), bytes); }
  void ProvideFixtureConfig() { Provide(kLoggerConfigFileName, ReadFile(TW_TEST_DATA_DIR "/split-times.config")); }

  // Creates the form and runs its start-up as the first showing would.
  void Start(std::vector<std::string> params = {}) {
    // On a repeated Start the new form is constructed before the assignment destroys the old one.
    // Prompter requests, shown dialogs and elevations are not cleared here, so tests that count
    // them clear them first.
    form = std::make_unique<TCfgAudioLogDlg>();
    form->ProgramParams = std::move(params);
    form->DriveSpace = PlentyOfSpace;
    form->ServiceActive = [this] { return serviceActive; };
    // Records the dialog instead of running a modal loop, which would block the test. Without a
    // handler the dialog counts as cancelled.
    form->ExecDialog = [this](QDialog& d) {
      shownDialogs.push_back(&d);
      return onDialog ? onDialog(d) : int(QDialog::Rejected);
    };
    form->PickImageFile = [this] { return pickedFile; };
    form->Elevate = [this](const TElevationSpec& desc, std::string*) {
      elevations.push_back(desc);
      return elevationResult;
    };
    // Every hook is set before this call, because the first showing posts the start-up work and
    // that work may already prompt or open a dialog.
    form->show();
    QApplication::processEvents();  // the posted start-up
    // A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(form->FirstActivation);
  }

  // Loads the file again on each call, so it sees the state on disk and not the options held by
  // the form.
  std::string Saved(const std::string& section, const std::string& key) {
    TGxKeyValueSections c;
    EXPECT_TRUE(c.LoadFromFile(home->File(kLoggerConfigFileName)));
    return c.Value(section, key);
  }

  // Probes the sixteen expected names and counts those that exist, so a file with any other name
  // goes unnoticed. An extension other than ".png" is looked up as JPEG.
  int CountFiles(const std::string& folder, const std::string& ext) {
    int n = 0;
    for (int i = 0; i < 16; ++i) {
      const auto type = ext == ".png" ? TChannelImageType::Png : TChannelImageType::Jpeg;
      if (FileExists(JoinPath(folder, ChannelImageFileName(i, type)))) ++n;
    }
    return n;
  }

  // Writes PNG data whatever the name says. The callers leave the pixels unfilled, so only the
  // size of a picture can be compared later.
  std::string PictureFile(const QImage& img, const std::string& name) {
    const std::string path = home->File(name);
    EXPECT_TRUE(img.save(QString::fromStdString(path), "PNG"));
    return path;
  }

  std::unique_ptr<TempDir> home;
  std::unique_ptr<testing::ScopedEnv> homeEnv;
  std::unique_ptr<TCfgAudioLogDlg> form;
  TScriptedPrompter prompter;
  TScopedPrompter scoped{&prompter};
  bool admin = true;
  bool serviceActive = false;
  std::vector<QDialog*> shownDialogs;
  std::function<int(QDialog&)> onDialog;
  std::string pickedFile;
  std::vector<TElevationSpec> elevations;
  TElevationResult elevationResult = TElevationResult::Refused;
};

// Covers the difference between pairs that went through the form and pairs that did not: selecting
// a pair is enough to have it stored with split time 60, even without an edit.
TEST_F(CfgFormTest, SaveStoresVisitedPairsWithSplitTime60AndWritesAllPictures) {
  ProvideFixtureConfig();
  Start();
  EXPECT_TRUE(prompter.Requests().empty()) << prompter.Texts().front();
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 5601);
  EXPECT_EQ(form->Channel1.DisplayName->text(), "Studio A");

  // Leaving pair 0 stores it, and leaving pair 1 for pair 2 stores that one too, which is why
  // three sections are expected to carry 60 below.
  form->SelectPair(1);  // visited, not edited
  EXPECT_EQ(form->Channel1.DisplayName->text(), "News Left");
  EXPECT_EQ(form->C_SampleRateGroup->ItemIndex(), 0);
  form->SelectPair(2);
  form->Channel1.PlayerDelayHours->setValue(1);
  form->Channel1.PlayerDelayMinutes->setValue(30);
  form->Channel1.PlayerDelaySeconds->setValue(15);
  form->BitBtn1->click();  // Save while pair 2 is shown

  EXPECT_TRUE(prompter.Requests().empty()) << prompter.Texts().front();
  EXPECT_EQ(form->ModalResult(), mrOk);
  EXPECT_FALSE(form->isVisible());
  // 1 h 30 min 15 s is 5415 seconds; at ten million 100-ns ticks per second that gives
  // 54150000000. Pair 2 was never left, so this also proves that saving stores the shown pair
  // first.
  EXPECT_EQ(Saved("CHANNELS_5_6", "PlayerDelay1"), "54150000000");
  // Groups stored from the form: always 60.
  for (const char* section : {"CHANNELS_1_2", "CHANNELS_3_4", "CHANNELS_5_6"}) {
    EXPECT_EQ(Saved(section, "ArchiveSplitTimeMinutes1"), "60") << section;
    EXPECT_EQ(Saved(section, "ArchiveSplitTimeMinutes2"), "60") << section;
  }
  // Groups never shown keep theirs.
  EXPECT_EQ(Saved("CHANNELS_7_8", "ArchiveSplitTimeMinutes1"), "240");
  EXPECT_EQ(Saved("CHANNELS_7_8", "ArchiveSplitTimeMinutes2"), "30");
  EXPECT_EQ(Saved("CHANNELS_9_10", "ArchiveSplitTimeMinutes1"), "15");
  // The sample rate index 0 shown for this pair goes back to the file as 44100, so the visit did
  // not alter it.
  EXPECT_EQ(Saved("CHANNELS_3_4", "RecordDeviceSampleRate"), "44100");
  EXPECT_EQ(Saved("CHANNELS_3_4", "DisplayName2"), "News Right");
  EXPECT_EQ(Saved("SERVICE", "ServiceTcpPort"), "5601");

  // Every picture in both folders; the estimate created nothing else.
  EXPECT_EQ(CountFiles(home->File("Images/Masters"), ".png"), 16);
  EXPECT_EQ(CountFiles(home->File("Images/Server"), ".jpg"), 16);
  // File numbers start at 1, so channel index 15 is number 16. The format is read from the
  // content, which shows the file is JPEG in more than its name.
  EXPECT_EQ(QImageReader(QString::fromStdString(home->File("Images/Server/ChannelImage(16).jpg"))).format(), "jpeg");
  EXPECT_FALSE(DirectoryExists(home->File("Spool")));
  EXPECT_FALSE(DirectoryExists(home->File("Data")));
  // A successful save makes the saved state the new basis for comparison, so nothing counts as
  // changed any more.
  EXPECT_FALSE(form->SettingsChanged());

  // What the service reads back.
  TAudioLoggerOptions back(8);
  ASSERT_TRUE(back.LoadFromFile(home->File(kLoggerConfigFileName)));
  EXPECT_EQ(back.ChannelGroup(2)->PlayerDelay1, 54150000000LL);
  EXPECT_EQ(back.ChannelGroup(1)->Mode, acm_DualMono);
}

// The estimate runs before anything is written. When it fails, the configuration must stay byte
// for byte the same, no picture folder may appear, and the window stays open with the edits still
// pending.
TEST_F(CfgFormTest, FailingEstimateWritesNeitherConfigurationNorPictures) {
  ProvideFixtureConfig();
  const std::string before = ReadFile(home->File(kLoggerConfigFileName));
  Start();
  form->DriveSpace = NoSpace;
  form->Channel1.DisplayName->setText("Changed");
  // A changed picture is pending as well, so the missing Images folder below shows that pictures
  // are held back together with the configuration.
  pickedFile = PictureFile(QImage(40, 20, QImage::Format_RGB32), "new.png");
  form->C_Channel1ChangeImageBtnClick();
  form->BitBtn1->click();

  ASSERT_EQ(prompter.Requests().size(), 1u);
  EXPECT_EQ(prompter.Requests()[0].Type, TMsgDlgType::mtCustom);
  EXPECT_NE(prompter.Requests()[0].Text.find("ERROR There is not enough free space on the data volume!"),
            std::string::npos);
  EXPECT_EQ(ReadFile(home->File(kLoggerConfigFileName)), before);
  EXPECT_FALSE(DirectoryExists(home->File("Images")));
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->ModalResult(), mrNone);
  EXPECT_TRUE(form->SettingsChanged());

  // A group whose device is gone fails the same way, with the check's report.
  prompter.Clear();
  // Space is plentiful again, so the missing device is the only reason left for the save to fail.
  form->DriveSpace = PlentyOfSpace;
  form->SelectPair(3);
  // Index -1 means that no device is selected. The report counts recorders from 1, so pair 3
  // appears as recorder 4.
  form->C_RecordDeviceId->setCurrentIndex(-1);
  EXPECT_FALSE(form->SaveSettings(false));
  ASSERT_EQ(prompter.Texts().size(), 1u);
  EXPECT_NE(prompter.Texts()[0].find("Audio device used by recorder 4 is not available!"), std::string::npos);
  EXPECT_EQ(ReadFile(home->File(kLoggerConfigFileName)), before);
  EXPECT_FALSE(DirectoryExists(home->File("Images")));
}

// Two separate things make the settings count as changed: options that differ from those loaded,
// and the flag for a new picture. The test takes them one after the other.
TEST_F(CfgFormTest, SettingsChangedAfterLoadingAndAfterPictureChange) {
  ProvideFixtureConfig();
  Start();
  EXPECT_FALSE(form->NewImageAdded);
  EXPECT_FALSE(form->SettingsChanged());
  // Selecting pair 1 stores pair 0, and going back stores pair 1, although nobody edited either of
  // them.
  form->SelectPair(1);
  form->SelectPair(0);
  EXPECT_TRUE(form->SettingsChanged());  // pair 1's split times 30 and 45 became 60

  // A fresh start after saving: nothing differs until a picture changes.
  form->BitBtn1->click();
  // The file now holds 60 for the visited pairs, so the normalisation that counted as a change
  // above no longer makes a difference.
  Start();
  EXPECT_FALSE(form->SettingsChanged());
  form->BitBtn2->click();  // Cancel with nothing changed closes at once
  EXPECT_TRUE(prompter.Requests().empty());
  EXPECT_EQ(form->ModalResult(), mrCancel);

  Start();
  form->SelectPair(1);
  EXPECT_EQ(form->C_SubChannelTabs->tabText(1), "Channel 4");
  pickedFile = PictureFile(QImage(50, 100, QImage::Format_RGB32), "tall.png");
  // The shown pair is 1, so its second channel has index 2 * 1 + 1 = 3, which is channel 4 on the
  // tab and in the file name.
  form->C_ChangeImage2BtnClick();  // the pair's second channel: index 3
  EXPECT_TRUE(form->NewImageAdded);
  EXPECT_TRUE(form->SettingsChanged());
  EXPECT_EQ(form->ChannelImages().ImageInfo(3)->OrgFileName(), pickedFile);
  // The thumbnail is square although the picture is 50 x 100; the mask shows that the area the
  // picture does not cover is transparent.
  EXPECT_EQ(form->ImageList1()[3].size(), QSize(36, 36));
  EXPECT_FALSE(form->ImageList1()[3].mask().isNull());
  ASSERT_FALSE(form->Channel2.ImageView->pixmap().isNull());
  // The tall picture is limited by the height of the view. Half as wide as high, it must satisfy
  // width * 2 = height, with one pixel allowed for rounding.
  const QSize shown = form->Channel2.ImageView->pixmap().size();
  EXPECT_EQ(shown.height(), form->Channel2.ImageView->contentsRect().height());
  EXPECT_NEAR(shown.width() * 2, shown.height(), 1);  // proportions kept

  // Answering Cancel to the question keeps the window open with the changes; Yes further down
  // saves and closes it.
  prompter.Reply(mrCancel);
  form->BitBtn2->click();
  ASSERT_EQ(prompter.Texts().size(), 1u);
  EXPECT_EQ(prompter.Texts()[0], "Settings have changed, save changes?");
  EXPECT_TRUE(form->isVisible());

  prompter.Reply(mrYes);
  form->BitBtn2->click();
  EXPECT_FALSE(form->isVisible());
  // The master keeps the picture at its original size; only the views and thumbnails are scaled.
  const QImage saved(QString::fromStdString(home->File("Images/Masters/ChannelImage(4).png")));
  EXPECT_EQ(saved.size(), QSize(50, 100));

  // A file that is no picture changes nothing.
  Start();
  WriteFile(home->File("junk.png"), "junk");
  pickedFile = home->File("junk.png");
  form->C_Channel1ChangeImageBtnClick();
  EXPECT_FALSE(form->NewImageAdded);
}

// With no configuration file the defaults apply: port 5501 and mode 0, in which neither channel
// page is visible. The pictures count as new, so even an untouched window asks before closing, and
// No leaves the folder without a configuration.
TEST_F(CfgFormTest, FirstStartInEmptyFolderWarnsAndCountsAsChanged) {
  Start();
  ASSERT_EQ(prompter.Requests().size(), 1u);
  EXPECT_EQ(prompter.Requests()[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(prompter.Texts()[0], "No logger configuration file found, starting with default settings.");
  EXPECT_TRUE(form->NewImageAdded);
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 5501);
  EXPECT_EQ(form->C_ChannelMode->ItemIndex(), 0);
  EXPECT_FALSE(form->C_SubChannelTabs->isTabVisible(0));
  EXPECT_FALSE(form->C_SubChannelTabs->isTabVisible(1));
  prompter.Clear();
  prompter.Reply(mrNo);
  form->BitBtn2->click();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{"Settings have changed, save changes?"});
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(FileExists(home->File(kLoggerConfigFileName)));
}

// A folder under the configuration's name exists but cannot be loaded, so the operator must get a
// different message from the one for a missing file.
TEST_F(CfgFormTest, UnreadableConfigurationIsReportedAsSuch) {
  ASSERT_TRUE(ForceDirectories(home->File(kLoggerConfigFileName)));  // there, but no file to read
  Start();
  ASSERT_EQ(prompter.Texts().size(), 1u);
  EXPECT_NE(prompter.Texts()[0].find("was found, but it cannot be read"), std::string::npos) << prompter.Texts()[0];
  EXPECT_TRUE(form->NewImageAdded);
}

// Values outside the controls' ranges are limited when shown, and saving writes the limited values
// back. Examples are 1000 seconds of silence becoming 600, a level of -90 becoming -64, and 5000
// archive days becoming 1096.
TEST_F(CfgFormTest, StoredValuesShownAndSavedWithinTheFormsLimits) {
  Provide(kLoggerConfigFileName, "[CHANNELS_1_2]\r\nMode=1\r\nRecordDeviceId=8\r\nDelayPlayerId=12\r\n"
                                 "SilenceDetectSeconds=1000\r\nSilenceDetectAudioLevel=-90\r\n"
                                 "PlayerDelay1=54150000000\r\nArchiveMaxDays1=5000\r\nArchiveBitRate1=13\r\n"
                                 "[SERVICE]\r\nServiceTcpPort=port\r\n");
  Start();
  // Eight virtual devices have the indexes 0 to 7, so the stored ids 8 and 12 match none and leave
  // both lists without a selection.
  EXPECT_EQ(form->C_RecordDeviceId->count(), 8);
  EXPECT_EQ(form->C_RecordDeviceId->currentIndex(), -1);
  EXPECT_EQ(form->C_DelayPlayerDeviceId->currentIndex(), -1);
  EXPECT_EQ(form->C_SilenceDetectSeconds->value(), 600);
  EXPECT_EQ(form->C_SilenceDbLevel->value(), -64);
  EXPECT_EQ(form->Channel1.PlayerDelayHours->value(), 1);
  EXPECT_EQ(form->Channel1.PlayerDelayMinutes->value(), 30);
  EXPECT_EQ(form->Channel1.PlayerDelaySeconds->value(), 15);
  EXPECT_EQ(form->Channel1.ArchiveMaxDays->value(), 1096);
  EXPECT_EQ(form->Channel1.ArchiveBitRate->currentText(), "320kbs");
  EXPECT_EQ(form->Channel1.ArchiveBitRate->itemText(0), "32kbs");
  // The stored text "port" is not a number, so the fallback for unreadable ports is shown; the
  // button then sets the default port, which is a different number.
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 5509);
  form->Button2->click();
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 5501);
  // The port keeps to 16 bits.
  form->ServiceTcpPortSpinEdit->setValue(70000);
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 65535);
  form->ServiceTcpPortSpinEdit->setValue(0);
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 1);

  // Only the recorder gets a valid device, the last one. The player is left unselected and is
  // therefore written as -1, not as the 12 that was loaded.
  form->C_RecordDeviceId->setCurrentIndex(7);
  ASSERT_TRUE(form->SaveToFile(home->File("out.config")));
  TGxKeyValueSections c;
  ASSERT_TRUE(c.LoadFromFile(home->File("out.config")));
  EXPECT_EQ(c.Value("CHANNELS_1_2", "RecordDeviceId"), "7");
  EXPECT_EQ(c.Value("CHANNELS_1_2", "DelayPlayerId"), "-1");
  EXPECT_EQ(c.Value("CHANNELS_1_2", "SilenceDetectSeconds"), "600");
  EXPECT_EQ(c.Value("CHANNELS_1_2", "ArchiveMaxDays1"), "1096");
  // The last value set was 0, which the control raised to its minimum of 1.
  EXPECT_EQ(c.Value("SERVICE", "ServiceTcpPort"), "1");
}

// Saving to the registry must take the shown pair and the port from the controls, just as saving
// to a file does; pair 2 is still on screen when it happens.
TEST_F(CfgFormTest, RegistryFormKeepsTheShownPairAndThePort) {
  ProvideFixtureConfig();
  Start();
  form->SelectPair(2);
  form->Channel1.DisplayName->setText("Sport 2");
  form->ServiceTcpPortSpinEdit->setValue(6000);
  RegistryStore store(home->File("registry.txt"));
  ASSERT_TRUE(form->SaveToRegistry(store, "Software/Tapewarden/Config"));

  // The new form first loads the untouched file, so the name, the port and the split time checked
  // below can only come from the registry.
  Start();
  ASSERT_TRUE(form->LoadFromRegistry(store, "Software/Tapewarden/Config"));
  EXPECT_EQ(form->CurrentPair(), 0);
  EXPECT_EQ(form->ServiceTcpPortSpinEdit->value(), 6000);
  EXPECT_EQ(form->Options.ChannelGroup(2)->DisplayName1, "Sport 2");
  EXPECT_EQ(form->Options.ChannelGroup(2)->ArchiveSplitTimeMinutes2, 60);
  // Loading from the registry also resets the basis for comparison, so the difference from the
  // file does not count as a change.
  EXPECT_FALSE(form->SettingsChanged());
}

// Stereo shows one page for both channels, dual mono shows one page per channel, and off shows
// none. The doubled ampersand is Qt's way of displaying a single one in a tab text.
TEST_F(CfgFormTest, ChannelPagesFollowTheMode) {
  ProvideFixtureConfig();
  Start();
  struct Case {
    int pair;
    TAudioLoggerChannelMode mode;
    bool first, second;
    QString caption1, caption2;
  };
  const Case cases[] = {
      {0, acm_Stereo, true, false, "Channels 1 && 2", ""},
      {1, acm_DualMono, true, true, "Channel 3", "Channel 4"},
      {4, acm_Off, false, false, "", ""},
      {7, acm_DualMono, true, true, "Channel 15", "Channel 16"},
  };
  for (const Case& c : cases) {
    form->SelectPair(c.pair);
    form->C_ChannelMode->SetItemIndex(c.mode);
    // The handler is called directly, so the case does not depend on whether setting the index
    // from code emits the signal.
    form->C_ChannelModeClick(c.mode);
    EXPECT_EQ(form->C_SubChannelTabs->isTabVisible(0), c.first) << c.pair;
    EXPECT_EQ(form->C_SubChannelTabs->isTabVisible(1), c.second) << c.pair;
    if (c.first) {
      EXPECT_EQ(form->C_SubChannelTabs->tabText(0), c.caption1);
    }
    if (c.second) {
      EXPECT_EQ(form->C_SubChannelTabs->tabText(1), c.caption2);
    }
  }
  EXPECT_EQ(form->TabControl2->tabText(3), "Channels 7 && 8");
  // The images are numbered by channel, so pair 3 uses the one of its first channel, index 2 * 3 =
  // 6.
  EXPECT_EQ(form->TabControl2GetImageIndex(3), 6);

  // The names the dialogs offer: pair 7 is dual mono without names now.
  form->SelectPair(0);
  const TChannelNames names = form->FillChannelNames();
  std::vector<std::pair<std::string, int>> got;
  for (const auto& n : names) got.emplace_back(n.Name, n.Channel);
  // A stereo pair yields one entry under its first channel, a dual mono pair yields two, and pair
  // 4, switched off above, yields none. The numbers are channel indexes, so channel 15 carries 14.
  const std::vector<std::pair<std::string, int>> expected = {
      {"Studio A", 0},     {"News Left", 2},    {"News Right", 3}, {"Sport", 4},
      {"Channnel 7", 6},   {"Channnel 8", 7},   {"Channnel 15", 14}, {"Channnel 16", 15}};
  EXPECT_EQ(got, expected);
}

// Reopening the file as an image proves that a readable picture was written, not just that a path
// came back.
TEST_F(CfgFormTest, ScreenshotOfDualMonoPair) {
  ProvideFixtureConfig();
  Start();
  form->SelectPair(1);
  ASSERT_TRUE(form->C_SubChannelTabs->isTabVisible(1));
  const std::string shot = SaveScreenshot(*form, "dialwright_main_dual_mono", TW_SCREENSHOT_DIR);
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(QImage(QString::fromStdString(shot)).width(), 400);
}

TEST_F(CfgFormTest, FitsASmallScreenWithTheLastPairsTabScrolledIntoView) {
  ProvideFixtureConfig();
  Start();
  // The whole form fits a 1280 x 800 screen, the pair tabs do not fit the
  // form: their bar scrolls.
  EXPECT_LE(form->frameGeometry().width(), 1280);
  EXPECT_LE(form->frameGeometry().height(), 800);
  QTabBar* tabs = form->TabControl2;
  // The bar is narrower than all its tabs need, so the last pair can only be reached by scrolling;
  // without this the check of tab 7 would prove nothing.
  EXPECT_LT(tabs->width(), tabs->sizeHint().width());
  EXPECT_GE(tabs->width(), form->width() - 40);  // the bar spans the form
  form->SelectPair(7);
  // Pending layout and scroll events are handled before the tab positions are read.
  QApplication::processEvents();
  EXPECT_TRUE(tabs->rect().contains(tabs->tabRect(7))) << tabs->tabRect(7).x() << " in " << tabs->width();
  EXPECT_EQ(tabs->currentIndex(), 7);
  // The buttons lie inside the form.
  for (QPushButton* b : {form->BitBtn1, form->BitBtn2}) {
    // The button's own origin is translated into form coordinates, which works however deeply the
    // button is nested in the layout.
    const QRect r(b->mapTo(form.get(), QPoint(0, 0)), b->size());
    EXPECT_TRUE(form->rect().contains(r)) << b->text().toStdString();
  }
  EXPECT_FALSE(SaveScreenshot(*form, "dialwright_main_last_pair", TW_SCREENSHOT_DIR).empty());
}

// Pictures that cannot be written do not make the save fail: the configuration is stored and the
// result is true. The operator is warned, and the picture flag stays set so that the next save
// tries again.
TEST_F(CfgFormTest, PictureSaveFailureWarnsKeepsFlagAndStillSaves) {
  ProvideFixtureConfig();
  Start();
  // A plain file occupies the folder's name, so the folder cannot be created.
  WriteFile(home->File("Images"), "a file where the folder belongs");
  pickedFile = PictureFile(QImage(20, 20, QImage::Format_RGB32), "sq.png");
  form->C_Channel1ChangeImageBtnClick();
  EXPECT_TRUE(form->SaveSettings(false));
  ASSERT_EQ(prompter.Requests().size(), 1u);
  EXPECT_EQ(prompter.Requests()[0].Type, TMsgDlgType::mtWarning);
  EXPECT_NE(prompter.Texts()[0].find("channel images could not be saved"), std::string::npos);
  EXPECT_NE(ReadFile(home->File(kLoggerConfigFileName)).find("ServiceTcpPort=5601"), std::string::npos);
  EXPECT_TRUE(form->NewImageAdded);
  EXPECT_TRUE(form->SettingsChanged());

  // With the folder free again the next save writes them.
  DeleteFileAt(home->File("Images"));
  prompter.Clear();
  EXPECT_TRUE(form->SaveSettings(false));
  EXPECT_TRUE(prompter.Requests().empty());
  EXPECT_FALSE(form->NewImageAdded);
  // The second save writes all sixteen pictures, not only the one that was changed.
  EXPECT_EQ(CountFiles(home->File("Images/Server"), ".jpg"), 16);
}

// The notice depends on the service state at the time of saving, so the hook's answer can be
// switched after Start.
TEST_F(CfgFormTest, ActiveServiceIsToldAboutTheRestart) {
  ProvideFixtureConfig();
  Start();
  serviceActive = true;
  EXPECT_TRUE(form->SaveSettings(false));
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{"The audio logger service is currently active and will require "
                                                       "a restart for the new settings to take effect"});
}

// Accounts have their own file and are written as soon as the dialog is accepted, independent of
// the main Save button. If the existing file cannot be read, the dialog must not open, since
// accepting it would replace accounts nobody could see.
TEST_F(CfgFormTest, PasswordsAreSavedAtOnceButNeverOverAnUnreadableFile) {
  ProvideFixtureConfig();
  Start();
  onDialog = [](QDialog& d) {
    // A cast to a reference throws if a different dialog was opened, so the test cannot pass with
    // the wrong one.
    auto& p = dynamic_cast<TEditPasswordDlg&>(d);
    for (QLineEdit* e : {p.C_AdminPwd, p.C_ConfirmAdminPwd}) {
      e->setText("open sesame");
      // QLineEdit clears its modified mark in setText, so the mark has to be set afterwards.
      e->setModified(true);  // as typing does
    }
    return int(QDialog::Accepted);
  };
  form->BitBtn3->click();
  ASSERT_EQ(shownDialogs.size(), 1u);
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{"The password settings have been updated."});
  TAudioLoggerPasswords stored;
  ASSERT_TRUE(stored.LoadFromFile(home->File(kLoggerKeysFileName)));
  EXPECT_EQ(stored.ValidateAdminPassword("open sesame"), at_Admin);

  // An accounts file that cannot be read: an error, no dialog, the file as it was.
  const std::string keys = home->File(kLoggerKeysFileName);
  ASSERT_EQ(::unlink(keys.c_str()), 0);
  // A named pipe exists under the right name but is not a regular file, so it stands for an
  // accounts file that is present and unreadable.
  ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
  prompter.Clear();
  shownDialogs.clear();
  form->BitBtn3->click();
  EXPECT_TRUE(shownDialogs.empty());
  ASSERT_EQ(prompter.Requests().size(), 1u);
  EXPECT_EQ(prompter.Requests()[0].Type, TMsgDlgType::mtError);
  struct stat st {};
  // The entry must still be the pipe; writing new accounts over it would have left a regular file.
  ASSERT_EQ(::lstat(keys.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The main settings are not saved by it.
  EXPECT_FALSE(DirectoryExists(home->File("Images")));
}

// Both dialogs work on values that reach the options only when they are accepted. They change the
// options in memory, and the operator still has to save the main window.
TEST_F(CfgFormTest, AlarmAndGpiDialogsEditTheOptionsOnlyOnOk) {
  ProvideFixtureConfig();
  Start();
  onDialog = [](QDialog& d) {
    if (auto* a = dynamic_cast<TAlarmSettingsDlg*>(&d)) {
      // The fixture configuration gives six names: one each for pairs 0 and 2, and two each for
      // the dual mono pairs 1 and 3.
      EXPECT_EQ(a->ChannelNames.size(), 6u);
      a->SetComPort("COM3");
      a->SetBoxType(ibt_USB_2_BOXES);
      auto alarms = a->AlarmSettings();
      // Only one relay is changed, so the check of entry 5 also shows that the positions survive
      // the way through the dialog.
      alarms[5] = AlarmBit(C3_RecAudio);
      a->SetAlarmSettings(alarms);
    } else if (auto* g = dynamic_cast<TGPISetupDlg*>(&d)) {
      g->SetComPort("COM7");
    }
    return int(QDialog::Accepted);
  };
  form->BitBtn4->click();
  form->BitBtn5->click();
  EXPECT_EQ(form->Options.AlarmBoxComPort(), "COM3");
  EXPECT_EQ(form->Options.AlarmBoxType(), ibt_USB_2_BOXES);
  EXPECT_EQ(form->Options.RelayAlarmGroups()[5], AlarmBit(C3_RecAudio));
  EXPECT_EQ(form->Options.GPIDelayComPort(), "COM7");
  EXPECT_TRUE(form->SettingsChanged());

  // COM9 is entered but the dialog is cancelled, so COM3 from the accepted round must remain.
  onDialog = [](QDialog& d) {
    if (auto* a = dynamic_cast<TAlarmSettingsDlg*>(&d)) a->SetComPort("COM9");
    return int(QDialog::Rejected);
  };
  form->BitBtn4->click();
  EXPECT_EQ(form->Options.AlarmBoxComPort(), "COM3");
  EXPECT_FALSE(FileExists(home->File("Images")));  // nothing saved by the dialogs
}

// Without administrator rights the button asks first, and each answer leads elsewhere: Cancel does
// nothing, No opens the service dialog without saving, and Yes saves and then restarts elevated.
TEST_F(CfgFormTest, ServiceButtonAsksSavesAndRestartsElevated) {
  ProvideFixtureConfig();
  admin = false;
  Start();
  // The two coordinates differ, so a swap of top and left in the elevation request would be
  // noticed.
  form->move(200, 150);
  form->Channel1.DisplayName->setText("Edited");

  // Cancel: nothing at all.
  prompter.Reply(mrCancel);
  form->ServiceControlBtn->click();
  EXPECT_EQ(prompter.Requests().back().Text,
            "Save changes to settings, and run as administrator to allow control of the service");
  EXPECT_EQ(prompter.Requests().back().DefaultButton, mbNo);
  EXPECT_TRUE(shownDialogs.empty());
  EXPECT_TRUE(elevations.empty());

  // No: the service dialog, unsaved.
  prompter.Reply(mrNo);
  form->ServiceControlBtn->click();
  ASSERT_EQ(shownDialogs.size(), 1u);
  EXPECT_EQ(shownDialogs[0], form->ServiceControlDlg());
  // Every successful save writes the pictures, so their absence proves that answering No saved
  // nothing.
  EXPECT_FALSE(FileExists(home->File("Images/Server/ChannelImage(1).jpg")));

  // Yes: saved, then the elevated restart; a refused one leaves the form open.
  prompter.Clear();
  prompter.Reply(mrYes);
  elevationResult = TElevationResult::Refused;
  form->ServiceControlBtn->click();
  ASSERT_EQ(elevations.size(), 1u);
  EXPECT_EQ(elevations[0].Top, form->y());
  EXPECT_EQ(elevations[0].Left, form->x());
  EXPECT_EQ(Saved("CHANNELS_1_2", "DisplayName1"), "Edited");
  // The first request is the question and the second is the message about the refused restart. The
  // save itself stands even though the restart did not happen.
  ASSERT_EQ(prompter.Requests().size(), 2u);
  EXPECT_EQ(prompter.Texts()[1], ElevationFailureText(TElevationResult::Refused));
  EXPECT_TRUE(form->isVisible());

  // Nothing changed now: only the elevation question; a started restart closes.
  prompter.Clear();
  prompter.Reply(mrYes);
  elevationResult = TElevationResult::Started;
  form->ServiceControlBtn->click();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{"Run as administrator to allow control of the service"});
  EXPECT_FALSE(form->isVisible());
}

// The start-up accepts exactly three parameters: the keyword in capitals, then top, then left.
// Another case, a missing value or an extra one makes it an ordinary start.
TEST_F(CfgFormTest, ServiceControlParametersMoveTheWindowAndOpenTheServiceDialog) {
  ProvideFixtureConfig();
  struct Case {
    std::vector<std::string> params;
    bool opens;
  };
  const Case cases[] = {
      {{"SERVICE_CONTROL", "120", "340"}, true},
      {{"service_control", "120", "340"}, false},
      {{"SERVICE_CONTROL", "120", "340", "x"}, false},
      {{"SERVICE_CONTROL", "120"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // Start does not clear the list, so the dialog of the first case would otherwise make the
    // later ones look as if they had opened one.
    shownDialogs.clear();
    Start(c.params);
    EXPECT_EQ(!shownDialogs.empty(), c.opens) << (c.params.empty() ? "" : c.params[0]) << " " << c.params.size();
    if (c.opens) {
      // The first number is the vertical position and the second the horizontal one, the same
      // order as Top and Left in the elevation request.
      EXPECT_EQ(form->y(), 120);
      EXPECT_EQ(form->x(), 340);
      EXPECT_EQ(shownDialogs[0], form->ServiceControlDlg());
      EXPECT_TRUE(prompter.Requests().empty());  // administrator, nothing changed: no question
    }
  }
}


// Saving from the form on an empty home, then running the real logger on
// what was saved: it records the chosen device.
using CfgFormProgramTest = CfgFormTest;

// The alias gives this test a suite name of its own while it keeps the same fixture, so it can be
// filtered separately from the tests that start no program.
TEST_F(CfgFormProgramTest, TheLoggerRecordsWithWhatTheFormSaved) {
  Start();
  prompter.Clear();
  form->SelectPair(0);
  // The default mode is off, so the pair has to be switched to stereo before a recording can be
  // expected.
  form->C_ChannelMode->SetItemIndex(acm_Stereo);
  form->C_ChannelModeClick(acm_Stereo);
  form->C_RecordDeviceId->setCurrentIndex(1);  // "Virtual Input 2"
  form->BitBtn1->click();
  ASSERT_TRUE(FileExists(home->File(kLoggerConfigFileName))) << (prompter.Texts().empty() ? "" : prompter.Texts()[0]);
  form.reset();

  const std::string bin = TW_BIN_DIR "/tapewarden";
  ASSERT_TRUE(FileExists(bin));
  testing::ChildGuard child;
  child.pid = testing::SpawnProgram({bin}, testing::ProgramEnvironment(*home));
  ASSERT_GT(child.pid, 0);
  // The event about the control port serves as the sign that the logger has started; the wait
  // gives up after 20 seconds and prints the events collected so far.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::ProgramEvents(*home).find("The service control port is") != std::string::npos; }, 20000))
      << testing::ProgramEvents(*home);
  // Device index 1 must appear in the logger's report under its name, which shows that form and
  // logger number the devices alike.
  const std::string report = ReadFile(home->File("Tapewarden.startup.txt"));
  EXPECT_NE(report.find("\"Virtual Input 2\""), std::string::npos) << report;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(child.pid, SIGTERM);
  // The logger has to end by itself with code 0 after SIGTERM; waiting for it also ensures that
  // the spool is no longer being written when it is read.
  EXPECT_EQ(testing::WaitExit(child.pid, 10000), 0) << testing::ProgramEvents(*home);

  // Pair 0 records into the spool for channels 1 and 2. Two channels in the header confirm the
  // stereo mode chosen in the form.
  TAudioLogFifoReader reader(home->File("Spool/Channels_1_2.qal"), nullptr, frm_STEREO);
  TAudioLogFifoHeader h;
  reader.ReadHeader(h);
  EXPECT_EQ(h.SampleRate, 48000u);
  EXPECT_EQ(h.SampleChannels, 2u);
  EXPECT_GT(h.Entries, 60u);  // more than a second of blocks
}

}  // namespace
}  // namespace tw
