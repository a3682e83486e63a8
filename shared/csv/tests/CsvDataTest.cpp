/*
 * Checks the CSV code from the bottom up: splitting and joining cells, turning header cells into
 * typed fields, then loading, saving, sorting, searching and posting with TCsvData. The table
 * tests move with SetRecPos, read or change the current record through RecBuffer, and write it
 * back with Post. A BookMark of 0 in that buffer makes Post add a record instead of replacing one.
 * Positions count from 1 and change with the order, bookmarks stay with their record, and field
 * indexes count from 0.
 */
#include "shared/csv/CsvData.h"

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

using Lines = std::vector<std::string>;

// Loads lines into a table; fails the test when the load fails.
void Load(TCsvData& t, const Lines& lines) { ASSERT_TRUE(t.LoadFromList(lines)); }

// Column c of every record in table order.
Lines Column(TCsvData& t, int c) {
  Lines out;
  for (int i = 1; i <= t.Count(); ++i) {
    // RecBuffer gives the record at the current position, so the move must come first. The table
    // is left on its last record.
    t.SetRecPos(i);
    out.push_back(t.RecBuffer()->GetString(c));
  }
  return out;
}

// White space ends an unquoted cell just as a comma does, so two bare words give two cells, while
// spaces around a comma add none. A trailing comma adds an empty cell. A blank line gives no
// cells, but a pair of quotes gives one empty cell.
TEST(CsvCellsTest, ReadsCellsOfALine) {
  struct Case {
    std::string line;
    Lines cells;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"\"a b\",\"x,y\"", {"a b", "x,y"}},
      {"\"say \"\"hi\"\"\",z", {"say \"hi\"", "z"}},
      {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {"a,", {"a", ""}},
      {"  a ,   b  ", {"a", "b"}},
      {"two words", {"two", "words"}},
      {"\"\"", {""}},
      {"", {}},
      {"   ", {}},
      {"\"unclosed, cell", {"unclosed, cell"}},
      {"\"Channel:N\",\"Mode:N\"", {"Channel:N", "Mode:N"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCsvCells(c.line), c.cells) << c.line;
}

// A lone empty cell has to be written as two quotes, since an empty line would read back as no
// cells. Two empty cells need only the comma.
TEST(CsvCellsTest, WritesCellsQuotingOnlyWhereNeeded) {
  struct Case {
    Lines cells;
    std::string line;
  } cases[] = {
      {{"abc", "123"}, "abc,123"},
      {{"a b"}, "\"a b\""},
      {{"x,y"}, "\"x,y\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{""}, "\"\""},
      {{"", ""}, ","},
      {{"a", ""}, "a,"},
      {{"Grüße"}, "Grüße"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteCsvCells(c.cells), c.line);
    EXPECT_EQ(ReadCsvCells(c.line), c.cells) << "round trip of " << c.line;
  }
}

TEST(CsvCellsTest, NumberCells) {
  EXPECT_EQ(CsvCellToInteger("  -42"), -42);
  // The prefixes $, x and 0X mean hexadecimal: 1F is 16 + 15 = 31.
  EXPECT_EQ(CsvCellToInteger("$1F"), 31);
  EXPECT_EQ(CsvCellToInteger("x10"), 16);
  EXPECT_EQ(CsvCellToInteger("0X10"), 16);
  // One stray character rejects the whole cell; the leading 12 is not used.
  EXPECT_EQ(CsvCellToInteger("12a"), std::nullopt);
  // One more than the largest 32-bit signed integer.
  EXPECT_EQ(CsvCellToInteger("2147483648"), std::nullopt);
  EXPECT_EQ(CsvCellToFloat("1,5"), 1.5);
  EXPECT_EQ(CsvCellToFloat("1.5"), 1.5);
  EXPECT_EQ(CsvCellToFloat("abc"), std::nullopt);
  EXPECT_EQ(CsvFloatToCell(1.5), "1.5");
  EXPECT_EQ(CsvFloatToCell(46000.25), "46000.25");
}

// A size given for a number field is raised to a minimum: N:3 becomes 10 and F:5 becomes 20, while
// N:12 stays. Without a size the binary width is used, 4 for N and 8 for F.
TEST(CsvHeaderTest, HeaderCellsGiveTypesAndSizes) {
  struct Case {
    std::string cell;
    std::string name;
    TCsvDataType type;
    int32_t size;
  } cases[] = {
      {"Name", "Name", cdt_String, 1024},
      {"Name:", "Name", cdt_String, 2048},
      {"Address:S:256", "Address", cdt_String, 256},
      {"Address:S:0", "Address", cdt_String, 2048},
      {"Address:S:-5", "Address", cdt_String, 1},
      {"Channel:N", "Channel", cdt_Integer, 4},
      {"Channel:N:3", "Channel", cdt_Integer, 10},
      {"Channel:N:12", "Channel", cdt_Integer, 12},
      {"Start:F", "Start", cdt_Float, 8},
      {"Start:F:5", "Start", cdt_Float, 20},
      {"Id:A", "Id", cdt_Auto, 4},
      {"When:T", "When", cdt_TimeStamp, 8},
      {"When:T:30", "When", cdt_TimeStamp, 30},
      {"Odd:Q:10", "Odd", cdt_String, 2048},
      {"Odd:n:10", "Odd", cdt_String, 2048},
      {"Short:40", "Short", cdt_String, 40},
      {"Short:0", "Short", cdt_String, 2},
      {"Short:5000", "Short", cdt_String, 2048},
      {"Short:12x", "Short", cdt_String, 1024},
      {"Short::40", "Short", cdt_String, 40},
      {"Plain:S", "Plain", cdt_String, 1024},
      {"  Spaced : N : 11 ", "Spaced", cdt_Integer, 11},
  };
  // For text, a number in place of the type letter is the size, limited to 2 through 2048, so 0
  // gives 2 and 5000 gives 2048. With the letter S, 0 gives 2048 and -5 gives 1. Type letters are
  // case-sensitive: a small n falls back to text and its size is ignored.
  for (const Case& c : cases) {
    TCsvFieldInfo f;
    f.SetText(c.cell);
    EXPECT_EQ(f.DisplayName(), c.name) << c.cell;
    EXPECT_EQ(f.DataType(), c.type) << c.cell;
    EXPECT_EQ(f.DataSize(), c.size) << c.cell;
  }
  TCsvFieldInfoList list;
  list.SetText("\"Type:N\",\"Name:S:256\",\"Rights:N\",\"LocalType:N\", \"DisplayName:S:256\"");
  ASSERT_EQ(list.Count(), 5);
  // Text writes the sizes out, so a bare N comes back as N:4, and the blank after a comma is gone.
  EXPECT_EQ(list.Text(),
            "\"Type:N:4\",\"Name:S:256\",\"Rights:N:4\",\"LocalType:N:4\",\"DisplayName:S:256\"");
  EXPECT_EQ(list.fGetFieldInfo(5), nullptr);
}

TEST(CsvHeaderTest, EmptyHeaderCellShiftsTheFieldsAfterIt) {
  TCsvData t;
  Load(t, {"A:N,,B:N", "1,2,3"});
  // The empty header cell makes no field, and record cells are assigned by count. B therefore
  // reads the second cell, and the third has no field.
  ASSERT_EQ(t.FieldCount(), 2);
  t.SetRecPos(1);
  EXPECT_EQ(t.RecBuffer()->GetInteger(0), 1);
  EXPECT_EQ(t.RecBuffer()->GetInteger(1), 2);  // the cell under the empty header cell
}

TEST(CsvHeaderTest, OversizedHeadersAreRefused) {
  TCsvData t;
  EXPECT_TRUE(t.LoadFromList({"Big:S:65535"}));
  EXPECT_FALSE(t.LoadFromList({"Big:S:65536"}));
  // The load before this one succeeded, so a refused header also closes a table that was open.
  EXPECT_FALSE(t.IsOpen());
  EXPECT_FALSE(t.LoadFromList({"Big:S:2147483647", "x"}));
  // 40 fields of 65535 characters: each within bounds, the record above 4 MiB
  std::string header;
  // 40 x 65535 is 2,621,400 characters, which passes the 4,194,304 bytes only if a character takes
  // more than one byte.
  for (int k = 0; k < 40; ++k) header += "F" + std::to_string(k) + ":S:65535,";
  EXPECT_FALSE(t.LoadFromList({header}));
  EXPECT_EQ(t.Count(), 0);
}

TEST(CsvTableTest, LoadingRules) {
  TCsvData t;
  EXPECT_FALSE(t.LoadFromList({}));
  EXPECT_FALSE(t.LoadFromList({"", "  ", "\t"}));
  EXPECT_FALSE(t.IsOpen());

  Load(t, {"Input:N,Channel:N,Action:N"});
  EXPECT_TRUE(t.IsOpen());
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.FieldCount(), 3);

  Load(t, {"Name,Value:N", "a,1", "", "b,2", "", "  "});
  ASSERT_EQ(t.Count(), 3);  // trailing blanks dropped, the middle one kept
  t.SetRecPos(2);
  EXPECT_EQ(t.RecBuffer()->GetString(0), "");
  EXPECT_EQ(t.RecBuffer()->GetInteger(1), 0);
  t.SetRecPos(3);
  // The blank line in the middle used up bookmark 2, so b has 3.
  EXPECT_EQ(t.GetBookMark(), 3);
  EXPECT_EQ(t.RecBuffer()->GetString(0), "b");
}

TEST(CsvTableTest, RecordValuesRoundTripThroughLines) {
  TCsvData t;
  Load(t, {"Text:S:5,Count:N,Value:F,When:T"});
  TCsvRecTransBuffer* b = t.RecBuffer();
  // The quote counts as one character for the limit, leaving ab,"c in the field; it is doubled
  // only when the line is written.
  b->SetString(0, "ab,\"c\" long");  // cut to 5 characters
  b->SetInteger(1, -7);
  b->SetFloat(2, 0.1);
  b->SetFloat(3, 46023.5);
  t.Post();
  EXPECT_EQ(t.LineText(1), "\"ab,\"\"c\",-7,0.1,46023.5");
  // A separate buffer needs only the field list to parse a line, so the table's own record stays
  // untouched.
  TCsvRecTransBuffer copy(t.FieldInfo());
  copy.SetText(t.LineText(1));
  EXPECT_EQ(copy.GetString(0), "ab,\"c");
  EXPECT_EQ(copy.GetInteger(1), -7);
  EXPECT_EQ(copy.GetFloat(2), 0.1);

  // floats written elsewhere with a comma separator read back
  copy.SetText("x,1,\"1,5\",\"46023,25\"");
  EXPECT_EQ(copy.GetFloat(2), 1.5);
  EXPECT_EQ(copy.GetFloat(3), 46023.25);
  // Writing uses a point again, so the cells that came in with a comma no longer need quotes.
  EXPECT_EQ(copy.Text(), "x,1,1.5,46023.25");

  // one text field: an empty value is written as two double quotes
  Load(t, {"Only"});
  t.Post();
  EXPECT_EQ(t.LineText(1), "\"\"");
  t.SetRecPos(1);
  EXPECT_EQ(t.RecBuffer()->GetString(0), "");
}

TEST(CsvTableTest, EncodingsRoundTripAndMarks) {
  testing::TempDir dir;
  struct Case {
    TCsvEncodeType enc;
    std::string prefix;
    std::string text;
  } cases[] = {
      {cet_ANSI, "Name,N:N\r\n", "Grüße"},
      {cet_Default, "Name,N:N\r\n", "Grüße"},
      {cet_UTF8, "\xEF\xBB\xBFName", "Grüße"},
      {cet_UNICODE, std::string("\xFF\xFEN\0", 4), "Grüße"},
      {cet_ASCII, "Name,N:N\r\n", "Gr??e"},
      {cet_UTF7, "Name,N:N\r\n", "Grüße"},
  };
  for (const Case& c : cases) {
    TCsvData t;
    t.SetFileEncodeType(c.enc);
    Load(t, {"Name,N:N", "Grüße,1"});
    std::string path = dir.File("t" + std::to_string(c.enc) + ".csv");
    ASSERT_TRUE(t.SaveToFile(path));
    std::string bytes = testing::ReadFile(path);
    // Looks at the raw bytes before reading back, since a round trip alone would pass if writer
    // and reader shared the same mistake.
    EXPECT_EQ(bytes.substr(0, c.prefix.size()), c.prefix) << int(c.enc);
    TCsvData back;
    back.SetFileEncodeType(c.enc);
    ASSERT_TRUE(back.LoadFromFile(path)) << int(c.enc);
    ASSERT_EQ(back.Count(), 1);
    back.SetRecPos(1);
    EXPECT_EQ(back.RecBuffer()->GetString(0), c.text) << int(c.enc);
  }
  // an ANSI reader skips a UTF-8 mark, ends the text at a NUL, takes any line end
  testing::WriteFile(dir.File("bom.csv"), std::string("\xEF\xBB\xBFId:N\ra\n1\r\n2\0junk\r\n", 20));
  // The length of 20 passed above is needed because the text holds a NUL, where a plain literal
  // would end.
  TCsvData t;
  ASSERT_TRUE(t.LoadFromFile(dir.File("bom.csv")));
  EXPECT_EQ(t.fGetFieldInfo(0)->DisplayName(), "Id");
  // The records are a, 1 and 2; the lone CR ends the header, and the text after the NUL is not
  // read.
  EXPECT_EQ(t.Count(), 3);
  // The failed load closes the table opened above, which is why the save after it is refused.
  EXPECT_FALSE(t.LoadFromFile(dir.File("missing.csv")));
  EXPECT_FALSE(t.SaveToFile(dir.File("x.csv")));  // closed
  Load(t, {"A"});
  std::string err;
  EXPECT_FALSE(t.SaveToFile(dir.File("no/such/folder/x.csv"), &err));
  EXPECT_FALSE(err.empty());
}

TEST(CsvSortTest, TextSortIsCaseInsensitiveAndBubbleSortIsStable) {
  TCsvData t;
  t.SetSortType(cst_BubbleSort);
  Load(t, {"Name,Pos:N", "b,1", "B,2", "a,3", "c,4", "A,5"});
  t.SetSortBy(0);
  EXPECT_EQ(Column(t, 0), (Lines{"a", "A", "b", "B", "c"}));
  t.SetSortBy(-1);  // back to bookmark order
  EXPECT_EQ(Column(t, 1), (Lines{"1", "2", "3", "4", "5"}));

  // This table keeps the default sort type, so only the single a is checked and not the order of
  // the equal b and B.
  TCsvData q;
  Load(q, {"Name", "b", "B", "a"});
  q.SetSortBy(0);
  q.SetRecPos(1);
  EXPECT_EQ(q.RecBuffer()->GetString(0), "a");
}

TEST(CsvSortTest, NumberSortsQuickAndBubbleAgree) {
  for (TCsvSortType st : {cst_QuickSort, cst_BubbleSort}) {
    TCsvData t;
    t.SetSortType(st);
    Lines lines{"N:N,F:F"};
    // Negative, repeated and two-digit values: compared as text, 12 would come before 2.
    int values[] = {5, -3, 12, 0, 7, 7, 99, -40, 3, 1, 8, 2};
    for (int v : values) lines.push_back(std::to_string(v) + "," + std::to_string(v) + ".5");
    Load(t, lines);
    t.SetSortBy(0);
    EXPECT_EQ(Column(t, 0), (Lines{"-40", "-3", "0", "1", "2", "3", "5", "7", "7", "8", "12", "99"}));
    t.SetSortBy(1);
    EXPECT_EQ(Column(t, 0).front(), "-40");
    t.SetDecending(true);
    EXPECT_EQ(Column(t, 0).front(), "99");
    t.SetSortBy(0);  // sorting again keeps the direction
    EXPECT_EQ(Column(t, 0).back(), "-40");
    t.SetSortBy(2);  // not a field: nothing happens
    EXPECT_EQ(t.SortBy(), 0);
  }
}

TEST(CsvSortTest, BookmarksSurviveSortingAndReversing) {
  TCsvData t;
  Load(t, {"Name", "c", "a", "b"});
  t.SetRecPos(1);
  int32_t bm = t.GetBookMark();
  t.SetSortBy(0);
  EXPECT_EQ(t.GotoBookMark(bm), 3);
  EXPECT_EQ(t.RecBuffer()->GetString(0), "c");
  t.SetDecending(true);
  EXPECT_EQ(t.GotoBookMark(bm), 1);
  EXPECT_EQ(t.RecBuffer()->GetString(0), "c");
  // Bookmark 0 answers 0 and leaves the position alone, while an unknown bookmark answers -1.
  EXPECT_EQ(t.GotoBookMark(0), 0);
  EXPECT_EQ(t.RecPos(), 1);
  EXPECT_EQ(t.GotoBookMark(77), -1);
}

TEST(CsvSearchTest, FindAnswersTheNearestRecord) {
  TCsvData t;
  Load(t, {"Name,N:N", "d,40", "b,20", "b,20", "f,60", "b,20", "a,10"});
  t.SetSortType(cst_BubbleSort);
  t.SetSortBy(1);  // 10 20 20 20 40 60
  struct Case {
    int32_t n;
    int pos;
  } nums[] = {{20, 2}, {10, 1}, {5, 1}, {30, 5}, {60, 6}, {99, 6}};
  // Gives the first of equal keys, otherwise the next greater one, otherwise the last record: 20
  // gives 2, 30 gives 5 (the 40), 99 gives 6.
  for (const Case& c : nums) EXPECT_EQ(t.FindInteger(c.n), c.pos) << c.n;
  EXPECT_EQ(t.FindDouble(20.0), 2);
  EXPECT_EQ(t.RecPos(), 2);

  t.SetSortBy(0);  // a b b b d f
  EXPECT_EQ(t.FindString("B"), 2);
  EXPECT_EQ(t.FindString("c"), 5);
  EXPECT_EQ(t.FindString("zzz"), 6);

  t.SetSortBy(-1);
  EXPECT_EQ(t.FindString("a"), -1);  // not sorted by a field

  TCsvData one;
  Load(one, {"N:N", "5"});
  one.SetSortBy(0);
  EXPECT_EQ(one.FindInteger(1), 1);
  // The text is searched in an integer field and still finds the 5.
  EXPECT_EQ(one.FindString("5"), 1);
  TCsvData none;
  Load(none, {"N:N"});
  none.SetSortBy(0);
  EXPECT_EQ(none.FindInteger(1), -1);
}

TEST(CsvPostTest, PostingIntoASortedTable) {
  TCsvData t;
  Load(t, {"Key:N,Tag", "10,x", "20,y", "30,z"});
  t.SetSortBy(0);
  // Each insert starts from record 1, so the resulting position must come from the key and not
  // from where the table stood.
  auto postNew = [&](int key, const std::string& tag) {
    t.SetRecPos(1);
    TCsvRecTransBuffer* b = t.RecBuffer();
    b->ClearText();  // BookMark 0: a new record
    b->SetInteger(0, key);
    b->SetString(1, tag);
    t.Post();
    return t.RecPos();
  };
  EXPECT_EQ(postNew(20, "new"), 2);  // before the equal key
  EXPECT_EQ(Column(t, 1), (Lines{"x", "new", "y", "z"}));
  EXPECT_EQ(postNew(99, "last"), 5);
  EXPECT_EQ(postNew(1, "first"), 1);
  // Loading used bookmarks 1 to 3 and the posts 4 to 6, so the last one posted has 6 although it
  // stands first.
  EXPECT_EQ(t.GetBookMark(), 6);
  EXPECT_TRUE(t.Modified());

  // an edited record whose key did not change stays; a changed key moves it
  t.SetRecPos(4);  // "y" (20)
  t.RecBuffer()->SetString(1, "Y");
  t.Post();
  EXPECT_EQ(t.RecPos(), 4);
  t.RecBuffer()->SetInteger(0, 50);
  t.Post();
  // The keys become 1, 10, 20, 30, 50, 99, so the record moves behind z to position 5.
  EXPECT_EQ(t.RecPos(), 5);
  EXPECT_EQ(Column(t, 1), (Lines{"first", "x", "new", "z", "Y", "last"}));
}

TEST(CsvPostTest, AutoIncrementContinuesAcrossEmpty) {
  TCsvData t;
  Load(t, {"Id:A,Name", "3,a", "7,b", "5,c", "x,d"});
  TCsvRecTransBuffer* b = t.RecBuffer();
  b->ClearText();
  b->SetInteger(0, 1000);  // replaced by the counter
  t.Post();
  // The highest number loaded is 7, so the counter goes on with 8; the x does not convert and has
  // no effect.
  EXPECT_EQ(t.RecBuffer()->GetInteger(0), 8);
  EXPECT_EQ(t.GetBookMark(), 5);

  t.Empty();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.RecPos(), 0);
  EXPECT_TRUE(t.Modified());  // records were removed: a save must follow
  // After Empty the buffer stands for a new record, so Post adds it without a ClearText.
  t.RecBuffer()->SetString(1, "e");
  t.Post();
  // Neither the counter nor the bookmarks restart after Empty.
  EXPECT_EQ(t.RecBuffer()->GetInteger(0), 9);
  EXPECT_EQ(t.GetBookMark(), 6);
  EXPECT_EQ(t.LineText(1), "9,e");

  TCsvData fresh;
  Load(fresh, {"Id:A"});
  fresh.Empty();
  EXPECT_FALSE(fresh.Modified());  // nothing was removed
}

TEST(CsvPostTest, DeleteKeepsAValidPosition) {
  TCsvData t;
  Load(t, {"N:N", "1", "2", "3"});
  t.SetRecPos(3);
  t.Delete();
  EXPECT_EQ(t.Count(), 2);
  // With the last record gone the position falls back to 2. Deleting record 1 below keeps position
  // 1, which then holds the next record.
  EXPECT_EQ(t.RecPos(), 2);
  t.SetRecPos(1);
  t.Delete();
  EXPECT_EQ(t.RecPos(), 1);
  EXPECT_EQ(t.RecBuffer()->GetInteger(0), 2);
  t.Close();
  t.Delete();  // closed: nothing
  EXPECT_EQ(t.GetBookMark(), -1);
}

}  // namespace
}  // namespace tw
