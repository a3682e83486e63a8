// The file browser's operations on a folder of its own: delete mode and the
// deletion thread (with a remover that fails on purpose), rename and new
// folder, and the playback panel.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Files.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/UiThread.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/tests/PlaybackTestSupport.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/testing/FakeLogger.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/tests/PlayerHome.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::WriteFile;


// Removes as usual, but fails on the names it is given (or throws for them).
class TFailingRemover final : public TFileRemover {
 public:
  // Plain names without a folder, compared with the last part of the path. A name in both sets
  // throws, as Check looks at Throw first.
  std::set<std::string> Fail, Throw;
  // Check runs first, so an entry that is to fail or throw is not touched on disk by this call.
  bool RemoveFile(const std::string& path) override { return Check(path) && TFileRemover::RemoveFile(path); }
  bool RemoveFolder(const std::string& path) override { return Check(path) && TFileRemover::RemoveFolder(path); }

 private:
  bool Check(const std::string& path) const {
    const std::string name = ExtractFileName(path);
    if (Throw.count(name)) throw std::runtime_error("stand-in failure");
    return !Fail.count(name);
  }
};

// Shows an activated form on a folder with two folders and three files, wired to a scripted
// prompter, which answers in place of a user, and to playback into a virtual output. The helpers
// check entries by name and run a whole deletion.
class SelectFileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeFiles();
    // SetUp runs after fForm is constructed, so the modules are filled in here, before the first
    // activation.
    fModules.Playback = &fPlayback;
    fModules.PlayObjects = &fPlay;
    fForm.SetRootPath(Root());
    fForm.SetFileTypes(".mp3");
    fForm.resize(420, 560);
    fForm.show();
    fForm.FormActivate();
    ASSERT_EQ(Texts(), (std::vector<std::string>{"f1", "f2", "a.mp3", "b.mp3", "c.mp3"}));
  }
  void TearDown() override {
    // A test may end with audio still running; it is stopped here while the player and the objects
    // it uses still exist.
    if (fPlayback.PlayerActive()) fPlay.StopPlayObject();
  }

  void MakeFiles() {
    ASSERT_TRUE(ForceDirectories(Root() + "/f1/inner"));
    ASSERT_TRUE(ForceDirectories(Root() + "/f2"));
    WriteFile(Root() + "/f1/inner/deep.mp3", "d");
    // Each file contains its own name, so that a file replaced by another can be told by its
    // contents.
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) WriteFile(Root() + "/" + name, name);
  }
  // Puts back what a deletion removed and lists the folder again, so that a loop can start each
  // case from the same five entries. A failed ASSERT ends only this helper, not the test that
  // called it.
  void Relist() {
    MakeFiles();
    fForm.PopulateListView(Root(), ".mp3");
    ASSERT_EQ(fForm.Items().size(), 5u);
  }
  std::string Root() const { return fHome.Home + "/Media"; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const TFileListItem& i : fForm.Items()) out.push_back(i.Text);
    return out;
  }
  int Row(const std::string& text) const {
    for (size_t i = 0; i < fForm.Items().size(); ++i)
      if (fForm.Items()[i].Text == text) return static_cast<int>(i);
    return -1;
  }
  void Check(const std::vector<std::string>& names) {
    for (const std::string& n : names) fForm.SetItemChecked(Row(n), true);
  }
  // Asks, answers OK and waits for the deletion to end.
  void DeleteChecked() {
    // The answer is queued before the trigger, because the prompter may answer as soon as the
    // question is asked.
    fPrompter.Reply(mrOk);
    fForm.DeleteSelectedFilesAct->trigger();
    // Events are pumped while waiting, so that work posted to this thread can run and the form can
    // finish the deletion.
    ASSERT_TRUE(PumpUntil([&] { return !fForm.DeleteRunning(); }));
  }

  // The order matters: the application comes before any widget, the prompter before the object
  // that installs it, the UI context before the poster made from it, and the request and playback
  // modules before fPlay, which uses both. The form is last and is therefore destroyed first.
  bool fApplication = EnsureTestApplication() != nullptr;
  testing::TPlayerHome fHome;
  TScriptedPrompter fPrompter;
  TScopedPrompter fScoped{&fPrompter};
  testing::TVirtualRender fRender{audio::PcmFormat{44100, 2, 16, false}};
  QObject fUiContext;
  TSentrovaRequestMod fMod;
  TAudioPlaybackModule fPlayback{QtPoster(&fUiContext)};
  TPlayObjectsById fPlay{fMod, fPlayback};
  TPlayerModules fModules;
  TSelectFileForm fForm{fModules};
};

TEST(SelectFileDeleteQuestionTest, CountsFoldersAndFiles) {
  // One entry is named without a number, several with their count, and a kind with a count of zero
  // is left out. With both kinds present, "plus" joins the two parts.
  struct Case {
    int folders, files;
    const char* question;
  } cases[] = {
      {0, 1, "Delete the selected file?"},
      {0, 4, "Delete the 4 selected files?"},
      {1, 0, "Delete the selected folder and all contents?"},
      {1, 3, "Delete the selected folder and all contents plus the 3 selected files?"},
      {2, 1, "Delete the 2 selected folders and there contents plus the selected file?"},
  };
  for (const Case& c : cases) EXPECT_EQ(TSelectFileForm::DeleteQuestion(c.folders, c.files), c.question);
}

TEST_F(SelectFileOperationsTest, DeletingAsksWithoutWaitingAndRemovesEveryCheckedEntryHiddenOnesToo) {
  fForm.TapItem(Row("a.mp3"));
  ASSERT_TRUE(fForm.SetDeleteFilesModeAct->isEnabled());
  EXPECT_FALSE(fForm.DeleteSelectedFilesAct->isEnabled());
  fForm.SetDeleteFilesModeAct->trigger();
  ASSERT_TRUE(fForm.DeleteModeActive());
  EXPECT_TRUE(fForm.DeleteFilesToolBar->isVisible());
  EXPECT_FALSE(fForm.BrowseFilesToolBar->isVisible());
  EXPECT_FALSE(fForm.SetDeleteFilesModeAct->isEnabled());
  EXPECT_TRUE(fForm.Items()[static_cast<size_t>(Row("a.mp3"))].Checked) << "the selected item is checked";
  EXPECT_TRUE(fForm.DeleteSelectedFilesAct->isEnabled());
  EXPECT_TRUE(fForm.ToggleSelectedCheckBox->isChecked());
  // The tap does not check f2 either: the question further down counts a single folder, which is
  // f1.
  fForm.TapItem(Row("f2"));
  EXPECT_EQ(fForm.CurrentListFolder(), Root()) << "a tap in delete mode opens no folder";

  // b.mp3 checked, then hidden by the search; f1 checked in the filtered list.
  Check({"b.mp3"});
  fForm.ToggleSearchAct->trigger();
  // Only f1 and f2 contain an "f", so the three files are hidden. Their check marks have to
  // outlast the filter.
  fForm.SearchEdit->setText("f");
  ASSERT_TRUE(fForm.ListView1->item(Row("b.mp3"))->isHidden());
  Check({"f1"});
  // Holds each answer back until AnswerHeld, so the state between question and answer can be
  // examined. A form that waited for the answer inside trigger() would show up in Waited(0).
  fPrompter.SetHoldShown(true);
  fForm.DeleteSelectedFilesAct->trigger();
  ASSERT_EQ(fPrompter.Requests().size(), 1u);
  const TPromptRequest& q = fPrompter.Requests()[0];
  // One folder (f1) and two files: a.mp3, checked on entering delete mode, and b.mp3, which is
  // hidden at this moment.
  EXPECT_EQ(q.Text, "Delete the selected folder and all contents plus the 2 selected files?");
  EXPECT_EQ(q.Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(q.Buttons, mbOKCancel);
  EXPECT_EQ(q.DefaultButton, mbCancel);
  EXPECT_FALSE(fPrompter.Waited(0));
  // No reply was queued, so the held question is answered with its default button and nothing is
  // deleted.
  fPrompter.AnswerHeld();  // Cancel
  EXPECT_FALSE(fForm.DeleteRunning());
  EXPECT_TRUE(FileExists(Root() + "/a.mp3"));

  fPrompter.Reply(mrOk);
  fForm.DeleteSelectedFilesAct->trigger();
  fPrompter.AnswerHeld();
  // Checked before any events are pumped: while the deletion runs, the list and the delete actions
  // are locked, so the checked entries cannot change under it.
  EXPECT_TRUE(fForm.DeleteRunning());
  EXPECT_FALSE(fForm.ListView1->isEnabled());
  EXPECT_FALSE(fForm.DeleteFilesToolBar->isEnabled());
  EXPECT_FALSE(fForm.DeleteSelectedFilesAct->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return !fForm.DeleteRunning(); }));
  EXPECT_FALSE(EntryExists(Root() + "/a.mp3"));
  EXPECT_FALSE(EntryExists(Root() + "/b.mp3"));
  EXPECT_FALSE(EntryExists(Root() + "/f1"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"f2", "c.mp3"}));
  EXPECT_FALSE(fForm.DeleteModeActive());
  EXPECT_TRUE(fForm.ListView1->isEnabled());
  // Both questions and the final message: the cancelled one is 0, the confirmed one 1 and the
  // result 2.
  ASSERT_EQ(fPrompter.Requests().size(), 3u);
  EXPECT_EQ(fPrompter.Requests()[2].Text, "Delete operation completed.");
  EXPECT_EQ(fPrompter.Requests()[2].Type, TMsgDlgType::mtInformation);
}

TEST_F(SelectFileOperationsTest, FailedRemovalsOfAnyKindAreCountedAndReportedOnce) {
  // A remover that returns false and one that throws count alike, by the kind of the entry: b.mp3
  // failing and f2 throwing make 1 file and 1 folder. A kind without failures is left out of the
  // message.
  struct Case {
    std::vector<std::string> fail, raise;
    const char* message;
  } cases[] = {
      {{"b.mp3"}, {"f2"}, "Unable to delete 1 files and 1 folders."},
      {{"f1", "f2"}, {}, "Unable to delete 2 folders."},
      {{"a.mp3"}, {"c.mp3"}, "Unable to delete 2 files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The case before has removed the entries that did not fail, so they are made again.
    Relist();
    auto remover = std::make_shared<TFailingRemover>();
    remover->Fail.insert(c.fail.begin(), c.fail.end());
    remover->Throw.insert(c.raise.begin(), c.raise.end());
    fForm.SetFileRemover(remover);
    // Clearing restarts the numbering: text 0 is the question and text 1 the report. Exactly two
    // texts mean that failures are not reported one by one.
    fPrompter.Clear();
    fForm.SetDeleteMode(true);
    fForm.SetAllSelectionsSameAct->trigger();  // all
    DeleteChecked();
    ASSERT_EQ(fPrompter.Texts().size(), 2u);
    EXPECT_EQ(fPrompter.Texts()[1], c.message);
    EXPECT_EQ(fPrompter.Requests()[1].Type, TMsgDlgType::mtWarning);
    for (const std::string& kept : c.fail) EXPECT_TRUE(EntryExists(Root() + "/" + kept)) << kept;
    // What was not told to fail must be gone, so one failure does not stop the removal of the
    // others.
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "f1", "f2"}) {
      if (!std::count(c.fail.begin(), c.fail.end(), name) && !std::count(c.raise.begin(), c.raise.end(), name)) {
        EXPECT_FALSE(EntryExists(Root() + "/" + name)) << name;
      }
    }
  }
  // An entry that is gone already counts as removed.
  Relist();
  fForm.SetFileRemover(nullptr);
  fPrompter.Clear();
  fForm.SetDeleteMode(true);
  Check({"a.mp3"});
  // Removed behind the form's back, after it was listed and checked.
  ASSERT_TRUE(DeleteFileAt(Root() + "/a.mp3"));
  DeleteChecked();
  EXPECT_EQ(fPrompter.Texts().back(), "Delete operation completed.");
}

TEST_F(SelectFileOperationsTest, TheAllBoxChecksEverythingOrUnchecksAndDeleteModeExcludesNewFolder) {
  // A long tap: delete mode with the item selected before checked, then the item under the finger selected.
  fForm.TapItem(Row("a.mp3"));
  // Aims at the middle of the row of b.mp3, so the item under the finger differs from the one
  // selected before.
  fForm.ListLongTap(fForm.ListView1->visualItemRect(fForm.ListView1->item(Row("b.mp3"))).center());
  ASSERT_TRUE(fForm.DeleteModeActive());
  EXPECT_TRUE(fForm.Items()[static_cast<size_t>(Row("a.mp3"))].Checked);
  EXPECT_FALSE(fForm.Items()[static_cast<size_t>(Row("b.mp3"))].Checked);
  EXPECT_EQ(fForm.SelectedRow(), Row("b.mp3"));
  EXPECT_EQ(fForm.CheckedCount(), 1);
  // The box shows whether any item is checked, not whether all are. A click therefore clears
  // everything if there is at least one mark, and checks all five if there is none.
  fForm.ToggleSelectedCheckBox->click();
  EXPECT_EQ(fForm.CheckedCount(), 0) << "an item was checked: all are unchecked";
  fForm.ToggleSelectedCheckBox->click();
  EXPECT_EQ(fForm.CheckedCount(), 5);
  EXPECT_TRUE(fForm.ToggleSelectedCheckBox->isChecked());
  // Leaves four of five checked; the next click goes to 0, not to 5.
  fForm.SetItemChecked(Row("a.mp3"), false);
  EXPECT_TRUE(fForm.ToggleSelectedCheckBox->isChecked()) << "checked while any item is";
  fForm.ToggleSelectedCheckBox->click();
  EXPECT_EQ(fForm.CheckedCount(), 0);
  EXPECT_FALSE(fForm.HasCheckedItems());
  EXPECT_FALSE(fForm.DeleteSelectedFilesAct->isEnabled());
  EXPECT_TRUE(fForm.HardwareBackKey());
  EXPECT_FALSE(fForm.DeleteModeActive());

  // Delete mode needs no OnSelect handler, New Folder needs one.
  EXPECT_TRUE(fForm.SetDeleteFilesModeAct->isEnabled());
  EXPECT_FALSE(fForm.FolderCreateAct->isEnabled());
  // An empty handler is enough: its presence alone turns the form from deleting to creating
  // folders, and the menu buttons follow their actions.
  fForm.SetOnSelect([](QObject*, const std::string&, const std::string&) {});
  EXPECT_FALSE(fForm.SetDeleteFilesModeAct->isEnabled());
  EXPECT_TRUE(fForm.FolderCreateAct->isEnabled());
  fForm.OpenMenu();
  EXPECT_FALSE(fForm.DeleteButton->isEnabled());
  EXPECT_TRUE(fForm.NewFolderButton->isEnabled());
  fForm.CloseMenu();
}

TEST_F(SelectFileOperationsTest, RenamingKeepsTheExtensionAndNeverReplacesAnEntry) {
  // The cases run in order on the same folder, each on the names the earlier ones left: a.mp3
  // becomes news.mp3, then late news.mp3. Blanks at the ends are trimmed, and for a file a typed
  // extension gives way to the old one, so "news.wav" yields news.mp3 and "b" collides with b.mp3.
  // A folder renamed to c.mp3 meets a file, not a folder, and so gets the general failure message.
  struct Case {
    const char* entry;
    const char* text;
    const char* message;  // empty: renamed
    const char* renamed;
  } cases[] = {
      {"a.mp3", "news.wav", "", "news.mp3"},
      {"news.mp3", " late news ", "", "late news.mp3"},
      {"late news.mp3", "late news.mp3", "New name is the same as the old name", ""},
      {"late news.mp3", "late news", "New name is the same as the old name", ""},
      {"late news.mp3", "10:00 news", "The name can not contain a \":\" character", ""},
      {"late news.mp3", "   ", "The new name can not be blank", ""},
      {"late news.mp3", "b", "New file name already exists", ""},
      {"f1", "f2", "New folder name already exists", ""},
      {"f1", "c.mp3", "Unable to rename folder", ""},
      {"f1", "Old shows", "", "Old shows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " -> " + c.text);
    fPrompter.Clear();
    const int row = Row(c.entry);
    ASSERT_GE(row, 0);
    fForm.ListView1->setCurrentRow(row);  // a tap would open a folder
    ASSERT_TRUE(fForm.FileRenameAct->isEnabled());
    fForm.FileRenameAct->trigger();
    ASSERT_TRUE(fForm.EditValuePanelVisible());
    EXPECT_EQ(fForm.EditValueCaptionLabel->text().toStdString(), "Rename File");
    EXPECT_EQ(fForm.EditValueEdit->text().toStdString(), c.entry);
    EXPECT_EQ(fForm.FileEditStringValueMode(), TFileEditStringValueMode::RENAME);
    fForm.EditValueEdit->setText(QString::fromStdString(c.text));
    // Return confirms. The panel closes and its mode is reset whether or not the rename succeeds,
    // so a refused name has to be entered from the start again.
    QTest::keyClick(fForm.EditValueEdit, Qt::Key_Return);
    EXPECT_FALSE(fForm.EditValuePanelVisible());
    EXPECT_EQ(fForm.FileEditStringValueMode(), TFileEditStringValueMode::NONE);
    if (*c.message) {
      EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{c.message});
      EXPECT_TRUE(EntryExists(Root() + "/" + c.entry));
      EXPECT_GE(Row(c.entry), 0);
    } else {
      // The streamed text is evaluated only when the expectation fails, that is, when there is a
      // first text to show.
      EXPECT_TRUE(fPrompter.Texts().empty()) << fPrompter.Texts()[0];
      EXPECT_FALSE(EntryExists(Root() + "/" + c.entry));
      EXPECT_TRUE(EntryExists(Root() + "/" + c.renamed));
      ASSERT_GE(Row(c.renamed), 0);
      // The selection follows the entry to its new place in the sorted list.
      EXPECT_EQ(fForm.SelectedRow(), Row(c.renamed));
    }
  }
  EXPECT_EQ(ReadFile(Root() + "/c.mp3"), "c.mp3") << "no rename replaced it";
  EXPECT_TRUE(FileExists(Root() + "/Old shows/inner/deep.mp3"));
  // By byte value "O" would come before "f"; the expected order has f2 first, so case is ignored.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"f2", "Old shows", "b.mp3", "c.mp3", "late news.mp3"}))
      << "sorted again (folders first)";
  // The result is the index of the offending character, here 2 after "ab". The tab stands for
  // control characters; in the next check the two UTF-8 bytes of the accented letter, blanks and
  // parentheses pass, and npos means nothing was found.
  for (const char bad : {'"', '*', '/', '<', '>', '?', '\\', '|', '\t'})
    EXPECT_EQ(TSelectFileForm::FindInvalidNameChar(std::string("ab") + bad), 2u) << bad;
  EXPECT_EQ(TSelectFileForm::FindInvalidNameChar("Caf\xC3\xA9 (1).mp3"), std::string::npos);
}

TEST_F(SelectFileOperationsTest, ANewFolderIsMadeInTheListedFolderAndSelected) {
  // New Folder is disabled without a handler, even one that does nothing.
  fForm.SetOnSelect([](QObject*, const std::string&, const std::string&) {});
  // Run in order: the second case meets the folder the first one made, its name trimmed. The last
  // meets a file of that name, which is not reported as an existing folder but makes the creation
  // fail.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {" Shows ", ""},
      {"Shows", "New folder name already exists"},
      {"a/b", "The name can not contain a \"/\" character"},
      {"", "The new name can not be blank"},
      {"a.mp3", "Unable to create folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fPrompter.Clear();
    fForm.FolderCreateAct->trigger();
    ASSERT_TRUE(fForm.EditValuePanelVisible());
    EXPECT_EQ(fForm.EditValueCaptionLabel->text().toStdString(), "Create New Folder");
    EXPECT_TRUE(fForm.EditValueEdit->text().isEmpty());
    fForm.EditValueEdit->setText(QString::fromStdString(c.text));
    // Confirms with the button, where the rename test uses the Return key.
    fForm.EditValueDoneBtn->click();
    EXPECT_FALSE(fForm.EditValuePanelVisible());
    if (*c.message)
      EXPECT_EQ(fPrompter.Texts(), std::vector<std::string>{c.message});
    else
      EXPECT_TRUE(fPrompter.Texts().empty());
  }
  EXPECT_TRUE(DirectoryExists(Root() + "/Shows"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"f1", "f2", "Shows", "a.mp3", "b.mp3", "c.mp3"}));
  EXPECT_EQ(fForm.Items()[2].ImageIndex, 0);
  // The list already shows the new folder, so no relisting is left for the next activation.
  EXPECT_FALSE(fForm.ListRefreshRequired());

  // Escape closes the panel without making anything.
  fForm.FolderCreateAct->trigger();
  fForm.EditValueEdit->setText("Never");
  QTest::keyClick(fForm.EditValueEdit, Qt::Key_Escape);
  EXPECT_FALSE(fForm.EditValuePanelVisible());
  EXPECT_FALSE(EntryExists(Root() + "/Never"));
}

TEST_F(SelectFileOperationsTest, ThePanelShowsWhatPlaysAndABarPressMovesOnlyALocalFile) {
  // Decoding needs a library loaded at run time; without it the test stops here and prints the
  // load error.
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  WriteFile(Root() + "/c.mp3", testing::TFakeLogger::Mp3Fixture(2500));  // a minute of silence
  EXPECT_FALSE(fForm.PlaySentrovaAct->isEnabled());
  // A tap opens the folder, and going back up leaves it selected, which gives a selected folder in
  // the listed one.
  fForm.TapItem(Row("f1"));
  fForm.GoParentPathAct->trigger();
  EXPECT_FALSE(fForm.PlaySentrovaAct->isEnabled()) << "a folder is selected";
  fForm.TapItem(Row("c.mp3"));
  ASSERT_TRUE(fForm.PlaySentrovaAct->isEnabled());
  fForm.PlaySentrovaAct->trigger();
  ASSERT_TRUE(fPlay.IsPlayingLocalFile());
  EXPECT_TRUE(fForm.PlaybackPanelVisible());
  EXPECT_EQ(fForm.PlayingAudioNameLabel->text().toStdString(), "Playing: c.mp3");
  EXPECT_TRUE(fForm.StopPlaybackAct->isVisible());
  // The bar counts in milliseconds, so one minute gives a maximum near 60000.
  EXPECT_NEAR(fForm.PlayerProgressBar->maximum(), 60000, 100);
  SaveScreenshot(fForm, "ClipdeckFileBrowserPlaying", TW_SCREENSHOT_DIR);

  // A press at the middle of the bar plays from the middle.
  fForm.ProgressBarMouseDown(fForm.PlayerProgressBar->width() / 2.0);
  EXPECT_NEAR(static_cast<double>(fPlayback.PositionMS()), 30000, 1500);
  // The handler is called directly, so the label is current without waiting for the timer.
  // Comparing three characters accepts 0:30 to 0:39.
  fForm.PlaybackTimerTimer();
  EXPECT_EQ(fForm.PlayerTimeLabel->text().toStdString().substr(0, 3), "0:3");
  EXPECT_TRUE(fForm.PlaybackTimer->isActive());
  fForm.FormDeactivate();
  EXPECT_FALSE(fForm.PlaybackPanelVisible()) << "hidden; the playback goes on";
  EXPECT_TRUE(fPlayback.PlayerActive());
  fForm.FormActivate();
  EXPECT_TRUE(fForm.PlaybackPanelVisible());

  // Deleting stops a local file that plays, even one not deleted.
  fForm.SetDeleteMode(true);
  // Checks a.mp3 while c.mp3 is the one playing.
  Check({"a.mp3"});
  DeleteChecked();
  EXPECT_FALSE(fPlay.IsPlayingLocalFile());
  EXPECT_EQ(fPlay.GetPlayObjectKind(), pok_None);
  // The panel goes when a timer tick finds the player finished, so each round pumps events and
  // then ticks by hand.
  ASSERT_TRUE(PumpUntil([&] {
    fForm.PlaybackTimerTimer();
    return !fForm.PlaybackPanelVisible();
  }));

  // Server audio shows in the panel too, but a press on the bar does not move it.
  testing::TFakeLogger logger;
  fMod.SetServerAddress(logger.HostPort());
  DayTime start = 0;
  ASSERT_TRUE(fPlay.PlayServerUrl(&fUiContext, fMod.BuildPlayRequest(0, EncodeDateTime({2024, 5, 1, 10}), 0), "Archive: Studio A", start));
  fForm.ShowPlaybackState();
  EXPECT_EQ(fForm.PlayingAudioNameLabel->text().toStdString(), "Playing: Archive: Studio A");
  // In a local file this press would jump to nine tenths of the length. Here the position stays
  // near the start, and the single request counted below shows that the server was not asked
  // again.
  fForm.ProgressBarMouseDown(fForm.PlayerProgressBar->width() * 0.9);
  EXPECT_LT(fPlayback.PositionMS(), 2000);
  EXPECT_EQ(logger.RequestCount(), 1u);
  // The player may need events to wind down, so its end is waited for. This happens while logger
  // still exists: it is local to the body and goes before the fixture's player.
  fForm.StopPlaybackAct->trigger();
  EXPECT_TRUE(PumpUntil([&] { return !fPlayback.PlayerActive(); }));
}

}  // namespace
}  // namespace tw
