/*
 * Drives TCsvDataSet through its public calls, mostly on tables loaded from lines in memory, and
 * checks the cursor, the edit states, the sorted order and the bytes that a close leaves on disk.
 * Column walks the whole data set, so a test that needs a position afterwards has to set it again.
 * Record numbers count from 1, while sort fields count from 0 with -1 for none. Steps inside a
 * test build on each other, so adding or moving one shifts the record numbers expected further
 * down.
 */
#include "shared/csv/CsvDataSet.h"

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "core/Files.h"

namespace tw {
namespace {

using Lines = std::vector<std::string>;

// Compares the whole message, so rewording an error text fails the callers. An exception of
// another type is not caught here and leaves the helper.
void ExpectDbError(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Leaves the cursor on the last record with Eof set, because the loop ends only when Next finds
// nothing more.
Lines Column(TCsvDataSet& ds, const std::string& field) {
  Lines out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(field).AsString());
  return out;
}

TEST(CsvDataSetTest, OpensFromAListAndWalksTheRecords) {
  TCsvDataSet ds;
  ds.LoadFromList({"Input:N,Channel:N,Action:N", "1,2,0", "3,4,1"});
  ASSERT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 2);
  ASSERT_EQ(ds.FieldDefs().size(), 3u);
  EXPECT_EQ(ds.FieldDefs()[1].Name, "Channel");
  EXPECT_EQ(ds.FieldDefs()[1].DataType, TFieldType::ftInteger);
  // FieldNo counts from 1 although FieldDefs is indexed from 0: index 1 has FieldNo 2.
  EXPECT_EQ(ds.FieldDefs()[1].FieldNo, 2);
  EXPECT_FALSE(ds.Eof());
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.FieldByName("input").AsInteger(), 1);
  EXPECT_EQ(ds.FieldByName("Channel").AsInteger(), 2);
  ds.Next();
  EXPECT_EQ(ds.RecNo(), 2);
  EXPECT_EQ(ds.FieldByName("Action").AsInteger(), 1);
  EXPECT_FALSE(ds.Eof());
  // Reaching the last record does not set Eof; it takes one more Next, which finds nothing and
  // keeps RecNo at 2.
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 2);  // stays on the last record
  ds.Prior();
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.RecNo(), 1);
  ds.Last();
  // Last sets Eof at once, unlike arriving on the same record with Next.
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName("Input").AsString(), "3");
  ExpectDbError([&] { ds.FieldByName("Missing"); }, "Field 'Missing' not found");

  ds.LoadFromList({"Input:N,Channel:N,Action:N"});
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.FieldByName("Input").AsInteger(), 0);  // never null
  EXPECT_EQ(ds.RecNo(), 0);
}

TEST(CsvDataSetTest, OpenErrorNamesTheFile) {
  TCsvDataSet ds;
  // An empty list lacks even a header line, so the load fails; the quoted name is empty because no
  // file name was set.
  ExpectDbError([&] { ds.LoadFromList({}); }, "Unable to access selected file \"\"!");
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);
  testing::TempDir dir;
  ds.SetFileName(dir.File("none.txt"));
  ExpectDbError([&] { ds.Open(); }, "Unable to access selected file \"" + dir.File("none.txt") + "\"!");
  // Blank lines hold no header either, so an existing file gives the same error as a missing one.
  testing::WriteFile(dir.File("blank.txt"), "\r\n \r\n");
  ds.SetFileName(dir.File("blank.txt"));
  ExpectDbError([&] { ds.Open(); }, "Unable to access selected file \"" + dir.File("blank.txt") + "\"!");
}

TEST(CsvDataSetTest, AppendEditCancelAndDelete) {
  TCsvDataSet ds;
  ds.LoadFromList({"Name,Value:F", "b,2", "c,3"});
  ds.Append();
  ds.FieldByName("Name").SetAsString("a");
  ds.FieldByName("Value").SetAsFloat(1.5);
  ds.Post();
  EXPECT_EQ(ds.RecNo(), 3);  // unsorted: the end
  EXPECT_EQ(Column(ds, "Name"), (Lines{"b", "c", "a"}));

  ds.First();
  ds.Edit();
  ds.FieldByName("Name").SetAsString("changed");
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "changed");
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "b");

  ds.Edit();
  // A comma is taken as the decimal separator too, so this text reads back as 2.25.
  ds.FieldByName("Value").SetAsString("2,25");
  ds.Next();  // leaving the record posts the change
  ds.First();
  EXPECT_EQ(ds.FieldByName("Value").AsFloat(), 2.25);
  ExpectDbError([&] { ds.FieldByName("Name").SetAsString("x"); }, "Dataset not in edit or insert mode");

  // The order is b, c, a here, so record 2 is c.
  ds.SetRecNo(2);
  ds.Delete();
  EXPECT_EQ(Column(ds, "Name"), (Lines{"b", "a"}));
  ds.Last();
  ds.Delete();
  // Deleting the last record moves the cursor back to the new last one, so the next Delete has a
  // record to work on.
  EXPECT_EQ(ds.RecNo(), 1);
  ds.Delete();
  EXPECT_TRUE(ds.IsEmpty());
  ExpectDbError([&] { ds.Delete(); }, "Cannot perform this operation on an empty dataset");

  ds.Edit();  // on an empty data set: a new record
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.Cancel();
  EXPECT_EQ(ds.RecordCount(), 0);
}

TEST(CsvDataSetTest, SortFieldOrdersPostsAndFind) {
  TCsvDataSet ds;
  ds.SetSortField(0);
  ds.LoadFromList({"Start:F,Tag", "3.5,c", "1.5,a", "2.5,b"});
  EXPECT_EQ(Column(ds, "Tag"), (Lines{"a", "b", "c"}));
  ds.Append();
  ds.FieldByName("Start").SetAsFloat(2.0);
  ds.FieldByName("Tag").SetAsString("new");
  ds.Post();
  // 2.0 belongs between 1.5 and 2.5, so the post lands on record 2 and not at the end.
  EXPECT_EQ(ds.RecNo(), 2);
  EXPECT_EQ(Column(ds, "Tag"), (Lines{"a", "new", "b", "c"}));

  // The keys are now 1.5, 2.0, 2.5 and 3.5; the text converts to 2.5, the third.
  EXPECT_EQ(ds.Find("2,5"), 3);
  EXPECT_EQ(ds.FieldByName("Tag").AsString(), "b");
  EXPECT_EQ(ds.Find("9"), 4);  // beyond every key: the last record
  ds.SetRecNo(2);
  EXPECT_EQ(ds.Find("abc"), -1);  // does not convert: the cursor stays
  EXPECT_EQ(ds.RecNo(), 2);

  ds.SetSortField(7);  // not a field: order and sort field stay
  EXPECT_EQ(ds.SortField(), 0);
  ds.SetDecending(true);
  EXPECT_EQ(Column(ds, "Tag"), (Lines{"c", "b", "new", "a"}));
  // Descending, the keys run 3.5, 2.5, 2.0, 1.5, which puts 2 on record 3.
  EXPECT_EQ(ds.Find("2"), 3);  // descending: equal key found in place
  ds.SetSortField(-1);
  // Without a sort field there is no key to search by, so Find answers -1.
  EXPECT_EQ(ds.Find("2"), -1);

  TCsvDataSet fresh;
  fresh.LoadFromList({"A:N", "2", "1"});
  fresh.SetSortField(5);
  EXPECT_EQ(fresh.SortField(), -1);
  EXPECT_EQ(Column(fresh, "A"), (Lines{"2", "1"}));
}

TEST(CsvDataSetTest, LocateAndLookup) {
  TCsvDataSet ds;
  ds.SetSortType(cst_BubbleSort);  // keeps equal keys in file order
  ds.SetSortField(0);
  ds.LoadFromList({"Input:N,Channel:N,Name", "1,0,a", "2,3,b", "5,1,c", "5,2,d"});
  ds.SetRecNo(2);
  // sorted field held by the last records, second field matching none
  EXPECT_FALSE(ds.LocateRecord("Input;Channel", {int64_t{5}, int64_t{9}}));
  EXPECT_EQ(ds.RecNo(), 2);
  // Records 3 and 4 both hold Input 5. The first has Channel 1, so the search must go on among the
  // equal keys to reach d.
  EXPECT_TRUE(ds.LocateRecord("Input;Channel", {int64_t{5}, int64_t{2}}));
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "d");  // the match is current
  // a single key on the sorted field must really match
  EXPECT_FALSE(ds.LocateRecord("Input", {int64_t{3}}));
  EXPECT_EQ(ds.RecNo(), 4);
  EXPECT_TRUE(ds.LocateRecord("Input", {std::string("2")}));
  EXPECT_EQ(ds.RecNo(), 2);
  // unsorted key: a scan, text compared without case
  EXPECT_TRUE(ds.LocateRecord("Name", {std::string("C")}));
  EXPECT_EQ(ds.RecNo(), 3);
  // Text that does not convert to the field's number type counts as no match, not as an error.
  EXPECT_FALSE(ds.LocateRecord("Channel", {std::string("x")}));

  // The values come back in the order of the requested names, Name before Input, and keep their
  // field types.
  std::vector<TCsvValue> got = ds.Lookup("Channel", {int64_t{3}}, "Name;Input");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<std::string>(got[0]), "b");
  EXPECT_EQ(std::get<int64_t>(got[1]), 2);
  EXPECT_TRUE(ds.Lookup("Channel", {int64_t{8}}, "Name").empty());
  ExpectDbError([&] { ds.LocateRecord("Nope", {int64_t{1}}); }, "Field 'Nope' not found");
}

TEST(CsvDataSetTest, Bookmarks) {
  TCsvDataSet ds;
  ExpectDbError([&] { ds.GotoBookmark(1); }, "Dataset is not active");
  ds.LoadFromList({"Name", "c", "a", "b"});
  int32_t c = ds.GetBookmark();
  ds.Next();
  int32_t a = ds.GetBookmark();
  EXPECT_EQ(TCsvDataSet::CompareBookmarks(a, c), 1);
  // Both orders give 1, so the result tells different from equal but not which record comes first.
  EXPECT_EQ(TCsvDataSet::CompareBookmarks(c, a), 1);
  EXPECT_EQ(TCsvDataSet::CompareBookmarks(a, a), 0);
  EXPECT_EQ(TCsvDataSet::CompareBookmarks(0, 0), 0);
  ds.SetSortField(0);
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "a");  // re-ordering keeps the record
  ds.GotoBookmark(c);
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "c");
  EXPECT_TRUE(ds.BookmarkValid(c));
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(c));
  ExpectDbError([&] { ds.GotoBookmark(c); }, "Bookmark not found");
  ds.Append();
  ExpectDbError([&] { ds.Resync(true); }, "No Records");
}

TEST(CsvDataSetTest, ClosingSavesOnlyWhenAllowedAndReportsFailure) {
  testing::TempDir dir;
  const std::string path = dir.File("t.csv");
  // Rewrites the file and leaves the data set open with a posted but unsaved record 2, so each
  // block that calls it starts from the same state.
  auto openModified = [&](TCsvDataSet& ds) {
    testing::WriteFile(path, "N:N\r\n1\r\n");
    ds.SetFileName(path);
    ds.Open();
    ds.Append();
    ds.FieldByName("N").SetAsInteger(2);
    ds.Post();
  };
  {
    TCsvDataSet ds;
    ds.SetAutoSave(false);
    openModified(ds);
    EXPECT_TRUE(ds.Close());
    EXPECT_EQ(testing::ReadFile(path), "N:N\r\n1\r\n");
  }
  {
    TCsvDataSet ds;
    // Read-only stops the save, not the editing: the Append and Post in openModified still go
    // through.
    ds.SetReadOnly(true);
    openModified(ds);
    EXPECT_TRUE(ds.Close());
    EXPECT_EQ(testing::ReadFile(path), "N:N\r\n1\r\n");
  }
  {
    TCsvDataSet ds;
    openModified(ds);
    EXPECT_TRUE(ds.Close());
    EXPECT_EQ(testing::ReadFile(path), "N:N\r\n1\r\n2\r\n");
  }
  {
    // an emptied table is saved too
    TCsvDataSet ds;
    // Opens the file as the block above left it, with records 1 and 2. Only the header line may
    // remain afterwards.
    ds.SetFileName(path);
    ds.Open();
    ds.Empty();
    EXPECT_TRUE(ds.Eof());
    EXPECT_TRUE(ds.Close());
    EXPECT_EQ(testing::ReadFile(path), "N:N\r\n");
  }
  {
    TCsvDataSet ds;
    openModified(ds);
    // The new name redirects the save into a folder that does not exist. Close reports the
    // failure, yet the data set ends up closed.
    ds.SetFileName(dir.File("gone/t.csv"));
    std::string err;
    EXPECT_FALSE(ds.Close(&err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(ds.Active());
  }
  {
    // no file name: nothing to save, nothing to report
    TCsvDataSet ds;
    ds.LoadFromList({"N:N"});
    ds.Append();
    ds.FieldByName("N").SetAsInteger(1);
    ds.Post();
    EXPECT_TRUE(ds.Close());
  }
}

TEST(CsvDataSetTest, MarkTableScenarioSavesExactLines) {
  testing::TempDir dir;
  TCsvDataSet ds;
  ds.SetAutoSave(false);
  ds.LoadFromList({"\"UtcStartDateTime:F\",\"UtcEndDateTime:F\""});
  const int maxMarks = 2;
  // Keeps the newest marks: First goes to the oldest record, and each Delete there brings up the
  // next oldest. The third mark makes three records, so 46023.5 is dropped.
  auto addMark = [&](double start, double end) {
    ds.Append();
    ds.FieldByName("UtcStartDateTime").SetAsFloat(start);
    ds.FieldByName("UtcEndDateTime").SetAsFloat(end);
    ds.Post();
    ds.First();
    while (ds.RecordCount() > maxMarks) ds.Delete();
  };
  addMark(46023.5, 46023.50005);
  addMark(46023.75, 46023.7501);
  addMark(46024.125, 46024.25);
  // An explicit save works although AutoSave is off and no file name was set.
  ASSERT_TRUE(ds.SaveToFile(dir.File("SkimData(1).txt")));
  EXPECT_EQ(testing::ReadFile(dir.File("SkimData(1).txt")),
            "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n"
            "46023.75,46023.7501\r\n"
            "46024.125,46024.25\r\n");
  EXPECT_EQ(ds.SaveToList(), (Lines{"\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"", "46023.75,46023.7501",
                                    "46024.125,46024.25"}));

  TCsvDataSet copy;
  copy.LoadFromList({"X"});
  // The copy takes over the fields as well as the records: its own field X gives way to the two
  // mark fields.
  EXPECT_TRUE(copy.AssignFrom(ds));
  EXPECT_EQ(copy.RecordCount(), 2);
  EXPECT_EQ(copy.FieldByName("UtcEndDateTime").AsFloat(), 46023.7501);
  ds.Close();
  EXPECT_FALSE(ds.SaveToFile(dir.File("closed.txt")));
  EXPECT_FALSE(FileExists(dir.File("closed.txt")));
}

}  // namespace
}  // namespace tw
