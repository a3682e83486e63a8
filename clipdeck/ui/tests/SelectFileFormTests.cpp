// The local file browser on a folder of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <string>
#include <vector>

#include "core/Files.h"
#include "platform/time/Clock.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/tests/PlayerHome.h"

namespace tw {
namespace {

using testing::WriteFile;

// 2024-03-05 10:00:00 UTC plus a number of hours.
void SetModified(const std::string& path, int hours) {
  const timespec t{1709632800 + hours * 3600, 0};
  // The first element is the access time, the second the modification time; utimensat needs both,
  // and here they are equal.
  const timespec times[2] = {t, t};
  // With AT_SYMLINK_NOFOLLOW a link would get the time itself, not its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a small media folder in a temporary home and points a form at it. SetUp does not activate
// the form, so each test calls FormActivate (or PopulateListView) before it looks at the list.
class SelectFileFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ForceDirectories(Root() + "/alpha/deep"));
    ASSERT_TRUE(ForceDirectories(Root() + "/Zeta"));
    WriteFile(Root() + "/b.mp3", std::string(1536, 'b'));
    WriteFile(Root() + "/A.mp3", "a");
    WriteFile(Root() + "/c.MP3", "c");
    WriteFile(Root() + "/noext", "n");
    WriteFile(Root() + "/notes.txt", "t");
    ASSERT_EQ(::symlink((Root() + "/alpha").c_str(), (Root() + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink((Root() + "/b.mp3").c_str(), (Root() + "/linked.mp3").c_str()), 0);
    // Times are set after the contents are written, since writing would change them again. All
    // four differ, and their order (Zeta, b.mp3, alpha, A.mp3) is not the order of the names, so a
    // sort by the wrong key shows.
    SetModified(Root() + "/b.mp3", 1);
    SetModified(Root() + "/A.mp3", 3);
    SetModified(Root() + "/Zeta", 0);
    SetModified(Root() + "/alpha", 2);
    // The root must exist by now: SetRootPath ignores a path that does not.
    fForm.SetRootPath(Root());
    fForm.SetFileTypes(".mp3");
  }

  std::string Root() const { return fHome.Home + "/Media"; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const TFileListItem& i : fForm.Items()) out.push_back(i.Text);
    return out;
  }
  std::string SelectedText() const {
    const int row = fForm.SelectedRow();
    return row < 0 ? "<none>" : fForm.Items()[static_cast<size_t>(row)].Text;
  }
  // Looks the row up afresh at each use, because sorting and changing folders move the entries; -1
  // means not listed.
  int Row(const std::string& text) const {
    for (size_t i = 0; i < fForm.Items().size(); ++i)
      if (fForm.Items()[i].Text == text) return static_cast<int>(i);
    return -1;
  }

  // Members are constructed in this order and destroyed in reverse. The application has to exist
  // before fForm, which is a widget, and fModules before the form that is built from it.
  bool fApplication = EnsureTestApplication() != nullptr;
  testing::TPlayerHome fHome;
  // A fixed zone keeps the times in the Detail texts the same on every machine.
  testing::ScopedTimeZone fZone{"UTC0"};
  TPlayerModules fModules;
  TSelectFileForm fForm{fModules};
};

TEST_F(SelectFileFormTest, ListsFoldersThenFilesOfTheTypesExactlyAndSortsBothWays) {
  fForm.FormActivate();
  EXPECT_EQ(fForm.CurrentListFolder(), Root());
  EXPECT_EQ(fForm.FolderDisplayNameLabel->text().toStdString(), "/");
  // c.MP3 (capitals), noext, notes.txt and the linked folder are left out.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"alpha", "Zeta", "A.mp3", "b.mp3", "linked.mp3"}));
  // Row 3 is b.mp3: 10:00 plus one hour gives 11:00:00 AM, and 1536 / 1024 gives 1.5 Kb. A
  // folder's detail, checked below, has the time without a size.
  const TFileListItem& b = fForm.Items()[3];
  EXPECT_EQ(b.Detail, "Tue Mar 05 2024 11:00:00 AM -- 1.5 Kb");
  EXPECT_EQ(fForm.Items()[0].Detail, "Tue Mar 05 2024 12:00:00 PM");
  ASSERT_NE(b.Entry, nullptr);
  EXPECT_EQ(b.Entry->FileSize, 1536);
  EXPECT_FALSE(b.Entry->IsFolder);
  EXPECT_TRUE(fForm.Items()[0].Entry->IsFolder);

  // The steps build on each other, starting from name ascending. Triggering the key in use
  // reverses the order; triggering the other key starts it ascending. Folders stay in front of
  // files in both directions. linked.mp3 and b.mp3 have equal times, and both date steps keep them
  // in the order the name step left.
  struct Step {
    QAction* action;
    std::vector<std::string> order;
  } steps[] = {
      {fForm.FilesSortByNameAct, {"Zeta", "alpha", "linked.mp3", "b.mp3", "A.mp3"}},    // name, descending
      {fForm.FilesSortByFileDateAct, {"Zeta", "alpha", "linked.mp3", "b.mp3", "A.mp3"}},  // date, ascending (the link has its file's time)
      {fForm.FilesSortByFileDateAct, {"alpha", "Zeta", "A.mp3", "linked.mp3", "b.mp3"}},  // date, descending
      {fForm.FilesSortByNameAct, {"alpha", "Zeta", "A.mp3", "b.mp3", "linked.mp3"}},      // name, ascending
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.action->isEnabled());
    s.action->trigger();
    EXPECT_EQ(Texts(), s.order) << s.action->text().toStdString();
  }

  // Folder selection: no files at all.
  fForm.SetFileTypes("");
  fForm.PopulateListView(Root(), fForm.FileTypes());
  EXPECT_EQ(Texts(), (std::vector<std::string>{"alpha", "Zeta"}));
  // Zeta is empty, and with nothing to sort the sort action is disabled.
  fForm.PopulateListView(Root() + "/Zeta", "");
  EXPECT_TRUE(fForm.Items().empty());
  EXPECT_FALSE(fForm.FilesSortByNameAct->isEnabled());
}

TEST_F(SelectFileFormTest, HomeAndParentSelectTheFolderJustLeft) {
  fForm.FormActivate();
  EXPECT_FALSE(fForm.GoHomePathAct->isEnabled());
  EXPECT_FALSE(fForm.GoParentPathAct->isEnabled());
  fForm.TapItem(Row("alpha"));
  fForm.TapItem(Row("deep"));
  EXPECT_EQ(fForm.CurrentListFolder(), Root() + "/alpha/deep");
  EXPECT_EQ(fForm.FolderDisplayNameLabel->text().toStdString(), "/alpha/deep");
  EXPECT_TRUE(fForm.GoHomePathAct->isEnabled());

  fForm.GoParentPathAct->trigger();
  EXPECT_EQ(fForm.CurrentListFolder(), Root() + "/alpha");
  EXPECT_EQ(SelectedText(), "deep");
  fForm.TapItem(Row("deep"));
  // Going home from two levels down selects alpha, the entry of the root that leads to deep, since
  // deep itself is not listed there.
  fForm.GoHomePathAct->trigger();
  EXPECT_EQ(fForm.CurrentListFolder(), Root());
  EXPECT_EQ(SelectedText(), "alpha") << "the first folder of the way back";

  // A file tap only selects it.
  fForm.TapItem(Row("b.mp3"));
  EXPECT_EQ(fForm.CurrentListFolder(), Root());
  EXPECT_EQ(fForm.SelectedFileName(), Root() + "/b.mp3");
  // A tap on a folder opens it, which also drops the file selected before.
  fForm.TapItem(Row("Zeta"));
  EXPECT_EQ(fForm.SelectedFileName(), "");

  // Paths that do not exist are ignored.
  fForm.SetSelectedPath(Root() + "/missing");
  EXPECT_EQ(fForm.SelectedPath(), Root() + "/Zeta");
  fForm.SetRootPath(Root() + "/missing");
  EXPECT_EQ(fForm.RootPath(), Root());
  // Setting the path only marks the list as outdated; the new folder is listed at the next
  // FormActivate.
  fForm.SetSelectedPath(Root() + "/alpha");
  EXPECT_TRUE(fForm.ListRefreshRequired());
  fForm.FormActivate();
  EXPECT_EQ(fForm.CurrentListFolder(), Root() + "/alpha");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"deep"}));
}

TEST_F(SelectFileFormTest, ChoosingAFolderReportsTheCurrentFolderButNeverTheRoot) {
  fForm.SetFileTypes("");
  std::vector<std::string> reported;
  // The handler stores into a local of this body, while fForm lives until the fixture is
  // destroyed; it is detached below before the form is activated again.
  fForm.SetOnSelect([&](QObject* sender, const std::string& path, const std::string& file) {
    EXPECT_EQ(sender, &fForm);
    reported = {path, file};
  });
  fForm.show();
  fForm.FormActivate();
  EXPECT_TRUE(fForm.SelectFileOrFolderAct->isVisible());
  EXPECT_FALSE(fForm.SelectFileOrFolderAct->isEnabled()) << "the root cannot be chosen";
  EXPECT_EQ(fForm.SelectedPath(), "");
  // The tap opens Zeta and so makes it the current folder, which is what the action reports. The
  // file part stays empty when folders are chosen.
  fForm.TapItem(Row("Zeta"));
  EXPECT_TRUE(fForm.SelectFileOrFolderAct->isEnabled());
  fForm.SelectFileOrFolderAct->trigger();
  EXPECT_EQ(reported, (std::vector<std::string>{Root() + "/Zeta", ""}));
  EXPECT_TRUE(fForm.IsSelected());
  EXPECT_FALSE(fForm.isVisible());

  fForm.SetOnSelect(nullptr);
  fForm.SetFileTypes(".mp3");
  fForm.FormActivate();
  EXPECT_FALSE(fForm.IsSelected()) << "cleared on every activation";
  EXPECT_FALSE(fForm.SelectFileOrFolderAct->isVisible());
}

TEST_F(SelectFileFormTest, TheBackKeyClosesTheMenuThenGoesUpAndIsLeftAloneAtTheRoot) {
  fForm.show();
  fForm.FormActivate();
  fForm.TapItem(Row("alpha"));
  fForm.OpenMenu();
  ASSERT_TRUE(fForm.MenuIsOpen());
  // HardwareBackKey returns true when it used the key. One press does one thing: it closes the
  // menu, else leaves delete mode, else goes up a folder.
  EXPECT_TRUE(fForm.HardwareBackKey());
  EXPECT_FALSE(fForm.MenuIsOpen());
  EXPECT_EQ(fForm.CurrentListFolder(), Root() + "/alpha") << "the menu only closes";
  fForm.SetDeleteMode(true);
  EXPECT_TRUE(fForm.HardwareBackKey());
  EXPECT_FALSE(fForm.DeleteModeActive());
  EXPECT_EQ(fForm.CurrentListFolder(), Root() + "/alpha");

  // Alt+Left takes the same way as the back key.
  QTest::keyClick(&fForm, Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(fForm.CurrentListFolder(), Root());
  EXPECT_EQ(SelectedText(), "alpha");
  EXPECT_TRUE(fForm.isVisible());
  EXPECT_FALSE(fForm.HardwareBackKey()) << "at the root nothing acts";
  QTest::keyClick(&fForm, Qt::Key_Back);
  EXPECT_FALSE(fForm.isVisible()) << "the unconsumed key leaves the window";
}

TEST_F(SelectFileFormTest, APinchZoomsTheListWithinHalfAndTwice) {
  fForm.resize(400, 560);
  fForm.show();
  // Read after show, when the layout has sized the list; the zoom step is measured against this
  // width.
  const double width = fForm.ListView1->width();
  fForm.ZoomListView(TGesturePhase::Move, 500);  // no gesture begun
  EXPECT_DOUBLE_EQ(fForm.ListScale().x(), 1.0);
  fForm.ZoomListView(TGesturePhase::Begin, 100);
  // Half the change in finger distance counts, in whole pixels: (141 - 100) / 2 = 20. The next
  // move is compared with 141, not with the start, so (142 - 141) / 2 = 0.
  fForm.ZoomListView(TGesturePhase::Move, 141);  // d = 20
  EXPECT_DOUBLE_EQ(fForm.ListScale().x(), 1.0 + 20 / width);
  fForm.ZoomListView(TGesturePhase::Move, 142);  // d = 0
  EXPECT_DOUBLE_EQ(fForm.ListScale().x(), 1.0 + 20 / width);
  // Forty moves of 400 add 200 pixels each, 8000 in all, far more than a list 400 wide needs to
  // reach the upper limit. They end at 142 + 16000 = 16142, where the loop back down starts.
  for (int i = 0, d = 142; i < 40; ++i) fForm.ZoomListView(TGesturePhase::Move, d += 400);
  EXPECT_DOUBLE_EQ(fForm.ListScale().x(), 2.0);
  EXPECT_DOUBLE_EQ(fForm.ListScale().y(), 2.0);
  for (int i = 0, d = 16142; i < 80; ++i) fForm.ZoomListView(TGesturePhase::Move, d -= 200);
  EXPECT_DOUBLE_EQ(fForm.ListScale().x(), 0.5);
  fForm.ZoomListView(TGesturePhase::End, 0);
  fForm.ZoomListView(TGesturePhase::Move, 5000);
  EXPECT_DOUBLE_EQ(fForm.ListScale().x(), 0.5) << "the gesture has ended";
}

TEST_F(SelectFileFormTest, ScaleAndSortOrderAreKeptAcrossAClose) {
  fForm.show();
  fForm.FormActivate();
  // Two different values, so that exchanged axes would be noticed; both are exact in binary and
  // print without rounding.
  fForm.SetListScale(QPointF(1.25, 1.5));
  fForm.FilesSortByFileDateAct->trigger();
  fForm.FilesSortByFileDateAct->trigger();  // date, descending
  fForm.close();
  const std::string state = testing::ReadFile(fHome.Settings() + "/FileSelection.txt");
  EXPECT_EQ(state, "[ListView]\r\nListScaleX=1.25\r\nListScaleY=1.5\r\nSortFileListByName=0\r\n"
                   "SortFileListAssending=0\r\n");

  // A second form on the same home has to find its scale and order in the settings file that
  // close() wrote.
  TSelectFileForm again(fModules);
  again.SetRootPath(Root());
  again.SetFileTypes(".mp3");
  again.FormActivate();
  EXPECT_EQ(again.ListScale(), QPointF(1.25, 1.5));
  EXPECT_FALSE(again.SortFileListByName());
  // Row 2 is the first file, after the two folders; A.mp3 has the latest time, 13:00.
  EXPECT_EQ(again.Items()[2].Text, "A.mp3") << "the newest file first";

  // Leaving for another window relists on return; the window's own dialog does not.
  again.FormDeactivate();
  EXPECT_TRUE(again.ListRefreshRequired());
  again.FormActivate();
  // Announces a dialog of the form's own, so the deactivation that follows does not mark the list
  // as outdated.
  again.SetDialogWasLaunched();
  again.FormDeactivate();
  EXPECT_FALSE(again.ListRefreshRequired());
}

TEST_F(SelectFileFormTest, SearchFiltersTheListAndHidesWithItsTextCleared) {
  fForm.resize(420, 560);
  fForm.show();
  fForm.FormActivate();
  fForm.ToggleSearchAct->trigger();
  ASSERT_TRUE(fForm.SearchEdit->isVisible());
  // The capitals also match names in lower case. Filtered entries stay in the list widget as
  // hidden rows, so the loop has to skip them.
  fForm.SearchEdit->setText("MP3");
  std::vector<std::string> shown;
  for (int i = 0; i < fForm.ListView1->count(); ++i)
    if (!fForm.ListView1->item(i)->isHidden()) shown.push_back(fForm.ListView1->item(i)->text().toStdString());
  EXPECT_EQ(shown, (std::vector<std::string>{"A.mp3", "b.mp3", "linked.mp3"}));
  fForm.ToggleSearchAct->trigger();
  EXPECT_FALSE(fForm.SearchEdit->isVisible());
  EXPECT_TRUE(fForm.SearchEdit->text().isEmpty());
  for (int i = 0; i < fForm.ListView1->count(); ++i) EXPECT_FALSE(fForm.ListView1->item(i)->isHidden());

  fForm.SetCaption("Play Extracted Audio");
  fForm.TapItem(Row("b.mp3"));
  SaveScreenshot(fForm, "ClipdeckFileBrowser", TW_SCREENSHOT_DIR);
}

}  // namespace
}  // namespace tw
