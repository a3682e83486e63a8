/*
 * Checks how the browser's file list turns a server listing into columns, rows, icons and file
 * records. Listings are written as comma-separated lines, converted to the XML form the list
 * reads, and handed over by Show. One list view lives for the length of a test, so columns, sort
 * field and direction carry over from one Show or ColumnClick to the next, and the expectations
 * depend on that order. The last test exercises the icon cache directly on the same image lists.
 */
#include "reelhouse/browser/GfsListView.h"

#include <gtest/gtest.h>

#include "BrowserTestSupport.h"
#include "client/classic/FormatStringProcs.h"
#include "client/util/XmlDataSetUtils.h"

namespace tw {
namespace {

using testing::ItemCaptions;

constexpr const char* kHeader =
    R"("Name:S:256","Attributes:N","Size:F","Modified:F","Created:F","Type:S:32","BookMark:S:256")";

std::vector<std::string> Xml(const std::vector<std::string>& csv) {
  std::vector<std::string> xml;
  ConverCsvTextToXml(csv, xml);
  return xml;
}

// Other tests rely on the differences between these rows. Modified puts a.zzq (45414.5) before
// b.txt (45413.5) and c.txt (45412.5), and c.txt has an empty BookMark so that its path must be
// built from the folder and the name.
std::vector<std::string> Listing() {
  return Xml({kHeader, R"(".",16,0,45413,45413,"Folder","")", R"("..",16,0,45413,45413,"Folder","")",
              R"("News",16,0,45413,45413,"Folder","/Public/News/")",
              R"("b.txt",0,20,45413.5,45410.25,"File","/Public/b.txt")",
              R"("a.zzq",0,1234,45414.5,45410.25,"File","/Public/a.zzq")",
              R"("c.txt",0,5,45412.5,45410.25,"File","")"});
}

std::vector<std::string> HeaderCaptions(const QTreeWidget& list) {
  std::vector<std::string> out;
  for (int c = 0; c < list.columnCount(); ++c) out.push_back(list.headerItem()->text(c).toStdString());
  return out;
}

class GfsListViewTest : public testing::TBrowserTest {
 protected:
  GfsListViewTest() {
    LoadReservedFileImages(fSmall);
    LoadReservedFileImages(fLarge);
    fList.SetImageLists(&fLarge, &fSmall);
    fList.resize(500, 300);
  }

  // Path type and folder choose the columns, so they are set before the data goes in. The level is
  // 2 for "/Wire/" as well as for "/Wire/Today/", which means the different queue columns come
  // from the folder, not the level.
  void Show(int pathType, const std::string& folder, const std::vector<std::string>& lines, int level = 2) {
    fList.PathType = static_cast<TWebServerPathType>(pathType);
    fList.SetFolderPath(folder);
    fList.Level = level;
    fList.fSetListData(lines);
  }

  TImageList fSmall{16}, fLarge{32};
  TGfsListView fList;
};

TEST_F(GfsListViewTest, ColumnsFollowThePathTypeAndDepth) {
  struct Case {
    int type;
    const char* folder;
    std::vector<std::string> names;
  } cases[] = {
      {wpt_Queue, "/Wire/Today/", {"Name", "Size", "Created", "Source", "Category", "Priority", "Type"}},
      {wpt_Queue, "/Wire/", {"Name", "Size", "Modified", "Created", "Type"}},
      {wpt_Store, "/Store/a/b/", {"Name", "Size", "Item Date", "Modified", "Created", "Type"}},
      {wpt_AudioList, "/Audio/Day/", {"Name", "Length", "Size", "Modified", "Type"}},
      {wpt_AudioAutomation, "/Carts/x/", {"Name", "Created", "CartId", "EndDate", "Size", "Modified", "Type"}},
      {wpt_IbContainer, "/Clips/", {"Name", "Attributes", "Size", "Modified", "Created", "Type"}},
      {wpt_Gx4Cast, "/Casts/x/",
       {"Name", "Author", "Source", "Duration", "Back Time", "Words", "Category", "Priority", "Size"}},
      {wpt_FileFolder, "*SearchResults*", {"Name", "Folder Location", "Size", "Modified", "Created", "Type", "Rights"}},
      {wpt_FileFolder, "/Public/", {"Name", "Size", "Modified", "Created", "Type"}},
  };
  // The same list is refilled for each case, so a column left over from the previous path type
  // would show up as a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Show(c.type, c.folder, Listing());
    EXPECT_EQ(fList.ColumnNames, c.names);
    EXPECT_EQ(HeaderCaptions(fList), c.names);
  }
  // A queue's columns that the listing lacks add no cells: the later values move left.
  Show(wpt_Queue, "/Wire/Today/", Listing());
  // Values fill the cells in order without gaps. The listing has no Source, Category or Priority,
  // so after the name, 20 and the Created time, the Type value lands in cell 3, under the Source
  // caption, and cell 4 stays blank.
  const QTreeWidgetItem* b = fList.topLevelItem(2);
  ASSERT_EQ(b->text(0).toStdString(), "b.txt");
  EXPECT_EQ(b->text(1).toStdString(), "20");
  EXPECT_EQ(b->text(2).toStdString(), LocalDateTimeText(false, 45410.25));
  EXPECT_EQ(b->text(3).toStdString(), "File");
  EXPECT_EQ(b->text(4).toStdString(), "");
}

TEST_F(GfsListViewTest, FoldersFirstDotsDroppedAndSortingByHeaders) {
  Show(wpt_FileFolder, "/Public/", Listing());
  // Sorted by "Modified", newest first, at the start.
  EXPECT_EQ(ItemCaptions(fList), (std::vector<std::string>{"News", "a.zzq", "b.txt", "c.txt"}));
  EXPECT_EQ(fList.ItemImage(fList.topLevelItem(0)), 0);
  const int zzq = fList.ItemImage(fList.topLevelItem(1));
  // Images 0 to 3 are reserved, so a file's icon starts at 4. The two .txt files share one image
  // because icons are kept by extension.
  EXPECT_GE(zzq, 4);
  EXPECT_NE(fList.ItemImage(fList.topLevelItem(2)), zzq);
  EXPECT_EQ(fList.ItemImage(fList.topLevelItem(2)), fList.ItemImage(fList.topLevelItem(3)));
  EXPECT_EQ(fList.topLevelItem(0)->text(1).toStdString(), "");

  struct Step {
    int column;
    std::string field;
    bool descending;
    std::vector<std::string> order;
  } steps[] = {
      {0, "Name", true, {"News", "c.txt", "b.txt", "a.zzq"}},
      {0, "Name", false, {"News", "a.zzq", "b.txt", "c.txt"}},
      {1, "Size", false, {"News", "c.txt", "b.txt", "a.zzq"}},
  };
  // The steps build on each other: a click on a new column keeps the current direction, and a
  // second click on the same column reverses it. From descending Modified, Name goes descending,
  // then ascending, and Size stays ascending with 5, 20, 1234. News stays on top in both
  // directions.
  for (const Step& s : steps) {
    fList.ColumnClick(s.column);
    EXPECT_EQ(fList.SortField, s.field);
    EXPECT_EQ(fList.SortDescending, s.descending);
    EXPECT_EQ(ItemCaptions(fList), s.order);
  }
  // Size is visible column 1 but field 2 of the listing, since Attributes sits between Name and
  // Size and has no column here.
  EXPECT_EQ(fList.SortFieldIndex, 2);
  EXPECT_EQ(fList.headerItem()->data(1, Qt::UserRole + 1).toInt(), 1);   // Sort_ASC on "Size"
  EXPECT_EQ(fList.headerItem()->data(0, Qt::UserRole + 1).toInt(), -1);

  // Casts keep their order and mark items with clips.
  Show(wpt_Gx4Cast, "/Casts/x/", Xml({R"("Name:S:256","Attributes:N","ClipCount:N")", R"("One",0,2)", R"("Two",0,0)"}));
  fList.ColumnClick(0);
  EXPECT_EQ(fList.SortField, "Size");
  EXPECT_EQ(fList.ItemStateImage(fList.topLevelItem(0)), 3);
  EXPECT_EQ(fList.ItemStateImage(fList.topLevelItem(1)), -1);
}

TEST_F(GfsListViewTest, AnEmptyListingClearsTheItemsAndKeepsTheColumns) {
  Show(wpt_FileFolder, "/Public/", Listing());
  ASSERT_EQ(fList.topLevelItemCount(), 4);
  Show(wpt_Queue, "/Wire/Today/", Xml({kHeader}));
  EXPECT_EQ(fList.topLevelItemCount(), 0);
  // With no rows the queue's own captions are not applied; the header still has those of the
  // folder shown before.
  EXPECT_EQ(HeaderCaptions(fList), (std::vector<std::string>{"Name", "Size", "Modified", "Created", "Type"}));
  // A listing of only "." and ".." shows no folder.
  Show(wpt_FileFolder, "/Public/", Xml({kHeader, R"(".",16,0,0,0,"","")", R"("..",16,0,0,0,"","")"}));
  EXPECT_EQ(fList.topLevelItemCount(), 0);
}

TEST_F(GfsListViewTest, TwoFilesAndAFolderSelectedGiveTheTwoFiles) {
  Show(wpt_FileFolder, "/Public/", Listing());
  // The sorted rows are News, a.zzq, b.txt, c.txt, so this selects the folder and two files; the
  // folder is left out of the result.
  for (int i : {0, 1, 3}) fList.topLevelItem(i)->setSelected(true);
  TFileItemList files;
  fList.GetSelectedFiles(files);
  ASSERT_EQ(files.Count(), 2);
  EXPECT_EQ(files[0]->FileName, "/Public/a.zzq");
  EXPECT_EQ(files[0]->FileId, "a.zzq");
  EXPECT_EQ(files[0]->ByteSize, 1234);
  EXPECT_EQ(files[0]->Tag, wpt_FileFolder);
  EXPECT_DOUBLE_EQ(files[0]->ModifiedDateTime, 45414.5);
  EXPECT_EQ(files[1]->FileName, "/Public/c.txt");
  EXPECT_EQ(files[1]->FileId, "c.txt");  // no BookMark: the name

  // Search results carry their own folder.
  Show(wpt_FileFolder, "*SearchResults*",
       Xml({std::string(kHeader) + R"(,"Folder Location:S:256","AliasType:N")",
            R"("c.txt",0,1,45413,45413,".txt","/Public/Sport/c.txt","/Public/Sport",3)"}));
  TFileItem info;
  ASSERT_TRUE(fList.GetListItemFileInfo(fList.topLevelItem(0), info));
  // The row's BookMark gives the path, and its AliasType of 3 takes the place of the list's path
  // type as Tag.
  EXPECT_EQ(info.FileName, "/Public/Sport/c.txt");
  EXPECT_EQ(info.Tag, 3);
  EXPECT_EQ(info.FileType, "text/plain");
  EXPECT_FALSE(fList.GetListItemFileInfo(nullptr, info));
  EXPECT_EQ(fLog->Texts().back(), "GfsListView.GetListItemFileInfo - FileInfo File Pointer ");
}

TEST_F(GfsListViewTest, AliasRowsShowAsFolders) {
  std::vector<std::string> aliases = Aliases();
  Show(wpt_FileFolder, "", Xml(aliases), 0);
  // The first alias line is the column header, hence one row fewer than lines.
  ASSERT_EQ(fList.topLevelItemCount(), static_cast<int>(aliases.size()) - 1);
  // Indexed on Type;Name: the file folders first.
  EXPECT_EQ(fList.topLevelItem(0)->text(0).toStdString(), "Far Files");
  TFileItem info;
  ASSERT_TRUE(fList.GetListItemFileInfo(fList.topLevelItem(0), info));
  EXPECT_EQ(info.FileName, "/Far");
  EXPECT_TRUE(info.IsDirectory());
  int clips = -1;
  for (int i = 0; i < fList.topLevelItemCount(); ++i)
    if (fList.topLevelItem(i)->text(0) == "Clip Store") clips = fList.ItemImage(fList.topLevelItem(i));
  EXPECT_EQ(clips, 20);
}

TEST_F(GfsListViewTest, FileIconsAreCachedPerExtension) {
  TFileICons icons(&fSmall, &fLarge);
  EXPECT_EQ(icons.Keys(), (std::vector<std::string>{"<DIRECTORY>", "Sort_ASC", "Sort_DESC", "AudioAttachment"}));
  // New extensions are appended after the four reserved keys: .qqz gets 4, .txt 5, and a name
  // without an extension 6 under the key ".". B.QQZ finds entry 4 again because case does not
  // count, so both image lists end with 4 + 3 = 7 images.
  const int unknown = icons.GetImageIndex("/x/a.qqz", false);
  EXPECT_EQ(unknown, 4);
  EXPECT_EQ(icons.GetImageIndex("B.QQZ", false), 4);
  EXPECT_EQ(icons.GetImageIndex("notes.txt", false), 5);
  EXPECT_EQ(icons.GetImageIndex("README", false), 6);
  EXPECT_EQ(icons.Keys().back(), ".");
  EXPECT_EQ(fSmall.Count(), 7);
  EXPECT_EQ(fLarge.Count(), 7);
  EXPECT_EQ(TFileICons::ShellIconIndex(".TXT"), 64);
  EXPECT_EQ(TFileICons::ShellIconIndex(".QQZ"), 0);
}

}  // namespace
}  // namespace tw
