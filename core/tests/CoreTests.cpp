/*
 * Pins the behaviour of the basic helpers for numbers, text encodings, files and byte order. Most
 * tests are tables or single calls with the exact result expected, so they serve as a record of
 * the edge cases: rounding, exponents, line ends, undecodable bytes. The file tests work on real
 * entries in a temporary folder that each test creates for itself, and check what is left on disk
 * after a refused operation as well as after a successful one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/testing/TempDir.h"
#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

using namespace tw;

// At most 15 significant digits are given, without trailing zeros. The exponent form starts at
// 1E15 on the large side and below 0.0001 on the small side, so 1e14 is still written out in full
// while 0.00001 becomes 1E-5.
TEST(NumbersTest, GeneralFloatFormat) {
  struct Row {
    double v;
    const char* text;
  } rows[] = {
      {132202362434538000.0, "1.32202362434538E17"},
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100000000000000.0, "100000000000000"},
      {1e15, "1E15"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1.0 / 3.0, "0.333333333333333"},
      {46000.5, "46000.5"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatFloat(r.v), r.text) << r.text;
}

// A failed parse yields an empty result, not zero. Text left over after the number, as in "1.5x",
// counts as a failure, and so does an empty text.
TEST(NumbersTest, ParsingAcceptsPointOrComma) {
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("1,5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("-1.32202362434538E17"), -1.32202362434538E17);
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_FALSE(ParseFloat(""));
  EXPECT_EQ(*ParseInt32("-12"), -12);
  // A leading $ marks hexadecimal digits: $FF is 255.
  EXPECT_EQ(*ParseInt32("$FF"), 255);
  // Above the 32-bit maximum of 2147483647, so the parse fails instead of wrapping round.
  EXPECT_FALSE(ParseInt32("3000000000"));
  EXPECT_EQ(FormatThousands(1234567), "1,234,567");
  EXPECT_EQ(FormatThousands(-999), "-999");
  // A half goes to the even neighbour: 2.5 falls to 2 while 3.5 rises to 4. FormatNumber, tested
  // below, rounds halves away from zero instead.
  EXPECT_EQ(RoundHalfEven(2.5), 2);
  EXPECT_EQ(RoundHalfEven(3.5), 4);
}

// Rounding comes before grouping, so 999.5 gains a digit and a comma and becomes 1,000. A negative
// value that rounds to zero loses its sign: -0.01 gives 0.0. The row with 1e20 lies beyond what a
// 64-bit integer can hold.
TEST(NumbersTest, NumberFormatGroupsThousandsAndRoundsHalvesAway) {
  struct Row {
    double v;
    int decimals;
    const char* text;
  } rows[] = {
      {0, 0, "0"},         {999.5, 0, "1,000"},      {1234567.891, 2, "1,234,567.89"}, {1.25, 1, "1.3"},
      {0.05, 1, "0.1"},    {-1.25, 1, "-1.3"},       {-0.01, 1, "0.0"},                {1024, 2, "1,024.00"},
      {0.004, 3, "0.004"}, {1e20, 1, "100,000,000,000,000,000,000.0"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatNumber(r.v, r.decimals), r.text) << r.v;
}

// A byte order mark decides the encoding and is removed from the text. Without one the result is
// reported as Ansi, yet bytes that form valid UTF-8 are kept as they are; a lone \xE9 is not
// valid, so that row is read as code page 1252, where \x80 is the euro sign. The UTF-16 rows give
// their length because they contain zero bytes.
TEST(TextCodecTest, DecodeDetectsMarksAndFallsBackTo1252) {
  struct Row {
    std::string bytes;
    std::string text;
    TextEncoding enc;
  } rows[] = {
      {"abc", "abc", TextEncoding::Ansi},
      {"\xEF\xBB\xBF" "abc", "abc", TextEncoding::Utf8},
      {std::string("\xFF\xFE" "a\0\xE9\0", 6), "a\xC3\xA9", TextEncoding::Utf16LE},
      {std::string("\xFE\xFF\0a\0\xE9", 6), "a\xC3\xA9", TextEncoding::Utf16BE},
      {"caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC", TextEncoding::Ansi},
      {"caf\xC3\xA9", "caf\xC3\xA9", TextEncoding::Ansi},
  };
  for (const Row& r : rows) {
    TextEncoding e;
    EXPECT_EQ(DecodeText(r.bytes, &e), r.text);
    EXPECT_EQ(e, r.enc);
  }
}

TEST(TextCodecTest, EncodingsRoundTrip) {
  // The literal is split because a hex escape takes as many hex digits as follow it, and the e
  // after \x9F would be read as one more.
  std::string text = "Gr\xC3\xBC\xC3\x9F" "e + 1 \xE2\x82\xAC";
  for (TextEncoding e : {TextEncoding::Utf8, TextEncoding::Utf16LE, TextEncoding::Utf16BE, TextEncoding::Utf7,
                         TextEncoding::Cp1252})
    EXPECT_EQ(DecodeAs(EncodeText(text, e), e), text) << static_cast<int>(e);
  EXPECT_EQ(EncodeText("a\xC3\xA9", TextEncoding::Ascii), "a?");
  // A plus sign opens an encoded run in UTF-7, so a literal one has to be written as "+-".
  EXPECT_EQ(Utf7Encode("A+B"), "A+-B");
  // One byte per UTF-16 unit: "é" is 0xE9, "€" (U+20AC) keeps 0xAC, a
  // character outside the basic plane sends the low bytes of its two halves.
  EXPECT_EQ(Utf8ToLowBytes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"), "a\xE9\xAC\x3C\xB5");
  // Each byte becomes the code point of the same number, so 0x80 gives U+0080 and not the euro
  // sign of code page 1252.
  EXPECT_EQ(LowBytesToUtf8("a\xE9\x80"), "a\xC3\xA9\xC2\x80");
}

TEST(TextCodecTest, LinesCaseAndTrim) {
  // CR LF, a lone LF and a lone CR each end one line, and a break at the very end adds no empty
  // line. An empty line in the middle is kept, as the next check shows.
  EXPECT_EQ(SplitLines("a\r\nb\nc\rd\r\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(UpperCase("stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9"), "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89");
  EXPECT_TRUE(SameTextIgnoreCase("Service", "SERVICE"));
  EXPECT_EQ(Trim(std::string_view("\t x \r\n", 6)), "x");
  // The accented letter takes bytes 2 and 3, so a limit of 2 would cut it in half; it is dropped
  // whole.
  EXPECT_EQ(Utf8TruncateBytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(Utf8Length("a\xC3\xA9"), 2u);
}

TEST(FilesTest, AtomicSaveReplacesAndKeepsOldOnFailure) {
  tw::testing::TempDir dir;
  std::string p = dir.File("x.cfg");
  ASSERT_TRUE(SaveFileAtomic(p, "one", 0600));
  ASSERT_TRUE(SaveFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadWholeFile(p), "two");
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string err;
  // The folder does not exist, so the save must fail, and it has to explain itself through err.
  EXPECT_FALSE(SaveFileAtomic(dir.File("missing/x.cfg"), "three", 0644, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(*ReadWholeFile(p), "two");
}

// A plain rename would silently replace an existing file. File onto file, file onto folder and
// folder onto file are all refused here, and the target keeps its content.
TEST(FilesTest, ARenameNeverReplacesAnExistingEntry) {
  tw::testing::TempDir dir;
  ASSERT_TRUE(SaveFileAtomic(dir.File("a.mp3"), "a"));
  ASSERT_TRUE(SaveFileAtomic(dir.File("b.mp3"), "b"));
  ASSERT_TRUE(ForceDirectories(dir.File("f")));
  std::string err;
  EXPECT_FALSE(RenameNoReplace(dir.File("a.mp3"), dir.File("b.mp3"), &err));
  // The error number has to survive the call, so that a caller can tell a name already taken from
  // other failures.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(RenameNoReplace(dir.File("a.mp3"), dir.File("f")));
  EXPECT_FALSE(RenameNoReplace(dir.File("f"), dir.File("b.mp3")));
  EXPECT_EQ(*ReadWholeFile(dir.File("b.mp3")), "b");
  EXPECT_TRUE(RenameNoReplace(dir.File("a.mp3"), dir.File("c.mp3")));
  EXPECT_TRUE(RenameNoReplace(dir.File("f"), dir.File("g")));
  EXPECT_EQ(*ReadWholeFile(dir.File("c.mp3")), "a");
  EXPECT_TRUE(DirectoryExists(dir.File("g")));
  EXPECT_FALSE(EntryExists(dir.File("a.mp3")));
}

TEST(FilesTest, AFolderTreeIsRemovedWithoutFollowingLinks) {
  tw::testing::TempDir dir;
  // Kept: a folder and a file outside that links inside the tree point to.
  ASSERT_TRUE(ForceDirectories(dir.File("outside/deep")));
  ASSERT_TRUE(SaveFileAtomic(dir.File("outside/keep.txt"), "keep"));
  ASSERT_TRUE(ForceDirectories(dir.File("tree/a/b")));
  ASSERT_TRUE(SaveFileAtomic(dir.File("tree/a/b/x.mp3"), "x"));
  ASSERT_TRUE(SaveFileAtomic(dir.File("tree/y.mp3"), "y"));
  // Following this link would delete the content of the outside folder; the link itself has to go
  // and its target has to stay.
  ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("tree/a/to-folder").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("outside/keep.txt").c_str(), dir.File("tree/to-file").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("tree/dangling").c_str()), 0);
  // Deleting x.mp3 needs write permission on its folder b, which mode 0500 takes away for an
  // ordinary user.
  ASSERT_EQ(chmod(dir.File("tree/a/b").c_str(), 0500), 0);  // read-only: reset first
  ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("link-to-outside").c_str()), 0);

  std::string err;
  EXPECT_FALSE(RemoveFolderTree(dir.File("link-to-outside"), &err)) << "a link is no folder to remove";
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(RemoveFolderTree(dir.File("tree/y.mp3")));
  EXPECT_FALSE(RemoveFolderTree(dir.File("missing")));
  // The trailing slash is part of the test: the path still names the tree itself.
  ASSERT_TRUE(RemoveFolderTree(dir.File("tree/"), &err)) << err;
  EXPECT_FALSE(EntryExists(dir.File("tree")));
  EXPECT_EQ(*ReadWholeFile(dir.File("outside/keep.txt")), "keep");
  EXPECT_TRUE(DirectoryExists(dir.File("outside/deep")));
  EXPECT_TRUE(EntryExists(dir.File("link-to-outside")));
}

TEST(FilesTest, PathHelpersAndLittleEndian) {
  EXPECT_EQ(ExtractFileDir("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(ChangeFileExt("/a/b/c.config", ".startup.txt"), "/a/b/c.startup.txt");
  EXPECT_EQ(NormalizeSlashes("Data\\DB\\"), "Data/DB/");
  EXPECT_FALSE(IsPlainFileName("../x"));
  uint8_t b[8];
  PutLE32(b, 0x12345678);
  // The lowest byte comes first. Reading the value back would pass with either byte order, so the
  // stored byte is checked by itself.
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(GetLE32(b), 0x12345678u);
  PutLEDouble(b, 46000.25);
  EXPECT_EQ(GetLEDouble(b), 46000.25);
}

// Lists of "<a>:<b>" items (and more fields), as the test settings of the
// programs give them.
TEST(NumbersTest, ListItemsSplitIntoTheirFields) {
  using Items = std::vector<std::vector<std::string_view>>;
  EXPECT_EQ(ListItemFields("1767225600000:-2000,30:400:5"), (Items{{"1767225600000", "-2000"}, {"30", "400", "5"}}));
  // Empty fields are kept, and an empty item between two commas has one empty field, but the comma
  // at the end starts no further item. An empty text has no items at all.
  EXPECT_EQ(ListItemFields("x,:9,7:,,"), (Items{{"x"}, {"", "9"}, {"7", ""}, {""}}));
  EXPECT_EQ(ListItemFields(""), Items{});
}
