/*
 * Pins down how a two-level store of sections with key and value pairs behaves as text, in memory,
 * through typed reads and writes, and against files, streams and a registry store. Many tests fill
 * a store, send it through one conversion and compare SaveToText with a literal, so the text form
 * is the common yardstick for both content and order. Table-driven tests run one loop over their
 * rows and name the failing row with SCOPED_TRACE. Stores and temporary folders are local to a
 * test, so no test depends on another. Several failure cases also check what the store or the
 * target holds afterwards.
 */
#include "shared/config/ConfigObject.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"
#include "core/TextCodec.h"

namespace tw {
namespace {

// One reading rule: bytes go in through LoadFromText and must come out of SaveToText as saved. The
// saved form is normalised to CRLF line ends, trimmed names and values, and UTF-8 without a mark,
// so it often differs from bytes.
struct TextFormCase {
  const char* name;
  std::string bytes;   // file content as read
  std::string saved;   // the text form written back
};

TEST(ConfigTextFormTest, ReadingRules) {
  // The NUL row passes a length to std::string, since a plain literal would stop at the NUL and
  // leave the cut untested. Its 21 bytes are 5 for the header line, 5 for a=1, 3 for b=2, the NUL,
  // 2 for a line end and 5 for c=3. The pair b=2 is kept although the NUL ends its line, and c=3
  // is gone.
  const TextFormCase cases[] = {
      {"keys before the first header are ignored, names and values trimmed",
       "ServiceTcpPort=5501\r\n[SERVICE]\r\n  ServiceTcpPort = 5502  \r\n", "[SERVICE]\r\nServiceTcpPort=5502\r\n"},
      {"repeated sections and keys merge, first spelling and position kept",
       "[a]\r\nx=1\r\n[A]\r\nX=2\r\ny=3\r\n", "[a]\r\nx=2\r\ny=3\r\n"},
      {"a header without keys creates nothing", "[empty]\r\n[b]\r\nk=v\r\n", "[b]\r\nk=v\r\n"},
      {"empty headers keep the current section", "[b]\r\nk=1\r\n[]\r\nm=2\r\n[   ]\r\nn=3\r\n",
       "[b]\r\nk=1\r\nm=2\r\nn=3\r\n"},
      {"the first = splits; no comment syntax",
       "[s]\r\nkey=\r\n=value\r\na=b=c\r\n;comment\r\n#x=1\r\nnoequals\r\n",
       "[s]\r\nkey=\r\n=value=\r\na=b=c\r\n;comment=\r\n#x=1\r\nnoequals=\r\n"},
      {"blank lines and blanks around headers", "\r\n   \r\n  [ s ]  \r\n\r\n\t a = 1 \t\r\n", "[s]\r\na=1\r\n"},
      {"LF line ends", "[s]\na=1\nb=2\n", "[s]\r\na=1\r\nb=2\r\n"},
      {"CR line ends, no final line end", "[s]\ra=1\rb=2", "[s]\r\na=1\r\nb=2\r\n"},
      {"mixed line ends", "[s]\r\na=1\nb=2\rc=3\n\r", "[s]\r\na=1\r\nb=2\r\nc=3\r\n"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[s]\r\na=\xC3\xA4\r\n", "[s]\r\na=\xC3\xA4\r\n"},
      {"UTF-16LE byte-order mark", EncodeText("[s]\r\na=\xC3\xA4\r\n", TextEncoding::Utf16LE, true),
       "[s]\r\na=\xC3\xA4\r\n"},
      {"UTF-16BE byte-order mark", EncodeText("[s]\na=\xE2\x82\xAC", TextEncoding::Utf16BE, true),
       "[s]\r\na=\xE2\x82\xAC\r\n"},
      {"no mark, invalid UTF-8 read as Windows-1252", "[s]\r\na=\xE4\x80\r\n", "[s]\r\na=\xC3\xA4\xE2\x82\xAC\r\n"},
      {"a NUL character ends the text", std::string("[s]\r\na=1\r\nb=2\0\r\nc=3\r\n", 21), "[s]\r\na=1\r\nb=2\r\n"},
      {"non-ASCII names match ignoring case",
       "[T\xC3\xB6ne]\r\nLautst\xC3\xA4rke=1\r\n[T\xC3\x96NE]\r\nLAUTST\xC3\x84RKE=2\r\n",
       "[T\xC3\xB6ne]\r\nLautst\xC3\xA4rke=2\r\n"},
      {"a header at the end creates nothing", "[s]\r\na=1\r\n[t]\r\n", "[s]\r\na=1\r\n"},
      {"nothing usable", "just text\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGxKeyValueSections store;
    store.SetValue("old", "k", "v");  // loading replaces the content
    // A byte-order mark decides the encoding if there is one. Without it, the bytes E4 80 are not
    // valid UTF-8, so that row is read as Windows-1252, giving ä and the euro sign, and is saved
    // as C3 A4 E2 82 AC.
    store.LoadFromText(c.bytes);
    EXPECT_EQ(store.SaveToText(), c.saved);
  }
}

TEST(ConfigTextFormTest, PairLineParsing) {
  TGxKeyValuePair p("Old", "v");
  // Blank text is still applied to the pair: the name stays, as it does with SetKeyName("") below,
  // but the value v is cleared.
  p.SetText("   ");
  EXPECT_EQ(p.KeyName(), "Old");  // an empty line leaves the name
  EXPECT_EQ(p.KeyValue(), "");
  // The first = splits and both sides are trimmed, so the value keeps its inner = and blanks.
  // Text() joins the two with a bare =, which is why the result is not the input again.
  p.SetText(" name = a = b ");
  EXPECT_EQ(p.KeyName(), "name");
  EXPECT_EQ(p.SearchName(), "NAME");
  EXPECT_EQ(p.KeyValue(), "a = b");
  EXPECT_EQ(p.Text(), "name=a = b");
  p.SetKeyName("");
  EXPECT_EQ(p.KeyName(), "name");
}

TEST(ConfigStoreTest, LookupsAndEdits) {
  TGxKeyValueSections s;
  s.SetValue("Main", "Key", "1");
  s.SetValue("MAIN", "other", "2");
  // An empty section name or an empty key makes SetValue do nothing. If the next call created its
  // section before checking the key, the count below would be 3.
  s.SetValue("", "k", "x");
  s.SetValue("s", "", "x");
  // Unlike a header read from text, AddSection creates a section that has no pairs. Adding EMPTY
  // finds the existing one and keeps its first spelling.
  s.AddSection("Empty");
  s.AddSection("EMPTY");
  ASSERT_EQ(s.Count(), 2);
  EXPECT_EQ(s.Sections(0)->Name(), "Main");
  // With two sections the valid indexes are 0 and 1; the ones just outside give nullptr and do not
  // throw.
  EXPECT_EQ(s.Sections(2), nullptr);
  EXPECT_EQ(s.Sections(-1), nullptr);
  EXPECT_EQ(s.IndexOf("empty"), 1);
  EXPECT_EQ(s.IndexOf(""), -1);
  EXPECT_TRUE(s.KeyExists("main", "KEY"));
  EXPECT_FALSE(s.KeyExists("main", ""));
  EXPECT_FALSE(s.KeyExists("Empty", "Key"));
  EXPECT_EQ(s.Value("main", "OTHER"), "2");
  // Value gives an empty string for something missing, so telling a missing key from an empty
  // value takes KeyExists.
  EXPECT_EQ(s.Value("nope", "Key"), "");

  // FindSection returns a pointer into the store, not a copy, so the deletions made through it
  // further down change s itself.
  const TGxKeyValueList* main = s.FindSection("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->Count(), 2);
  EXPECT_EQ(main->KeyIndex("other"), 1);
  EXPECT_EQ(main->KeyIndex("x"), -1);
  EXPECT_EQ(main->Keys(1), "other");
  EXPECT_EQ(main->Values(0), "1");
  EXPECT_EQ(main->Keys(5), "");
  EXPECT_EQ(main->Pairs(5), nullptr);

  // The getters replace the vector's content and do not append: "stale" disappears here, and an
  // absent section later leaves the vector empty instead of holding the previous values.
  std::vector<std::string> names{"stale"};
  s.GetSectionNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Main", "Empty"}));
  s.GetKeyNames("main", names);
  EXPECT_EQ(names, (std::vector<std::string>{"Key", "other"}));
  s.GetKeyValues("main", names);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2"}));
  s.GetKeyNames("absent", names);
  EXPECT_TRUE(names.empty());

  s.FindSection("main")->DeleteKey("KEY");
  // One pair is left, so position 7 is out of range and nothing is deleted. Delete(3) on the store
  // below is ignored in the same way.
  s.FindSection("main")->Delete(7);
  EXPECT_EQ(s.FindSection("main")->Count(), 1);
  s.DeleteSection("EMPTY");
  s.Delete(3);
  EXPECT_EQ(s.Count(), 1);
  // An empty section is written as its header alone.
  s.AddSection("bare");
  EXPECT_EQ(s.SaveToText(), "[Main]\r\nother=2\r\n[bare]\r\n");
}

// After Assign the target holds the source's pairs and nothing of its own. A section without pairs
// has nothing to carry over, so the copy has two sections where the source has three.
TEST(ConfigStoreTest, AssignCopiesPairsOnly) {
  TGxKeyValueSections from;
  from.SetValue("a", "x", "1");
  from.AddSection("empty");
  from.SetValue("b", "y", "2");
  TGxKeyValueSections to;
  to.SetValue("old", "k", "v");
  to.Assign(&from);
  EXPECT_EQ(to.SaveToText(), "[a]\r\nx=1\r\n[b]\r\ny=2\r\n");
  // Self-assignment must leave the content alone; clearing the target before reading the source
  // would lose it, as both are one object. A null source, in contrast, empties the target.
  to.Assign(&to);
  EXPECT_EQ(to.Count(), 2);
  to.Assign(nullptr);
  EXPECT_EQ(to.Count(), 0);
}

// CompareTo asks whether the argument holds the receiver's pairs, matching names without regard to
// case. The pair a=1 is found in b as A=1, so the first call is true; the reverse fails on b=2,
// which a lacks. Equality therefore takes a call in both directions.
TEST(ConfigStoreTest, CompareToIsOneDirectional) {
  TGxKeyValueSections a, b, c, emptyValue;
  a.SetValue("S", "a", "1");
  b.SetValue("s", "A", "1");
  b.SetValue("S", "b", "2");
  c.SetValue("S", "a", "X");
  emptyValue.SetValue("S", "a", "1");
  emptyValue.SetValue("S", "z", "");
  EXPECT_TRUE(a.CompareTo(&b));
  EXPECT_FALSE(b.CompareTo(&a));
  EXPECT_FALSE(a.CompareTo(&c));
  EXPECT_FALSE(a.CompareTo(nullptr));
  // The key z is missing in a and reads as an empty string there, which equals the empty value
  // stored for it here.
  EXPECT_TRUE(emptyValue.CompareTo(&a));  // an empty value matches a missing key
  TGxKeyValueSections other;
  other.SetValue("T", "a", "1");
  EXPECT_FALSE(a.CompareTo(&other));
}

// Expected results for one stored text. No row contains -7 as its text, so that default cannot be
// mistaken for a parsed number.
struct ReadCase {
  std::string text;
  int32_t asInt;  // default -7
  int64_t asInt64;
  int boolValue;  // 1 true, 0 false, -1 the default
};

TEST(ConfigTypedValuesTest, IntegerAndBooleanReads) {
  // The large rows sit at the limits: -2147483648 is the lowest 32-bit value and is accepted,
  // 2147483648 is one too high for 32 bits, and 9223372036854775808 is one too high for 64. A
  // number out of range gives the default and is not clamped to the limit.
  const ReadCase cases[] = {
      {"1", 1, 1, 1},
      {"0", 0, 0, 0},
      {"2", 2, 2, 0},
      {"-1", -1, -1, 0},
      {"-24", -24, -24, 0},
      {"yes", -7, -7, -1},
      {"true", -7, -7, -1},
      {"", -7, -7, -1},
      {"4294967296", -7, 4294967296LL, -1},
      {"-2147483648", INT32_MIN, INT32_MIN, 0},
      {"2147483648", -7, 2147483648LL, -1},
      {"9223372036854775808", -7, -7, -1},
      {"1.5", -7, -7, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    TGxKeyValueSections s;
    s.WriteString("s", "k", c.text);
    EXPECT_EQ(s.ReadInteger("s", "k", -7), c.asInt);
    EXPECT_EQ(s.ReadInt64("s", "k", -7), c.asInt64);
    // ReadBool follows the 32-bit read: 1 is true, other numbers are false, and text that
    // ReadInteger rejects gives the default. 4294967296 shows the link, as cutting it to 32 bits
    // would give 0 and so false. Both defaults are tried because with one alone a fixed answer
    // would look like a fallback.
    EXPECT_EQ(s.ReadBool("s", "k", true), c.boolValue == -1 ? true : c.boolValue == 1);
    EXPECT_EQ(s.ReadBool("s", "k", false), c.boolValue == -1 ? false : c.boolValue == 1);
  }
}

TEST(ConfigTypedValuesTest, WritesAndDefaults) {
  TGxKeyValueSections s;
  s.WriteInteger("n", "i", -24);
  s.WriteInt64("n", "big", 10000000000LL);
  s.WriteBool("n", "t", true);
  s.WriteBool("n", "f", false);
  s.WriteFloat("n", "half", 0.5);
  // Large values are written with a capital E and no plus sign. The exact text is compared below
  // before the number is read back, so a change of notation is noticed even if it still parses.
  s.WriteFloat("n", "large", 1.32202362434538E17);
  s.WriteString("n", "empty", "");
  EXPECT_EQ(s.SaveToText(),
            "[n]\r\ni=-24\r\nbig=10000000000\r\nt=1\r\nf=0\r\nhalf=0.5\r\nlarge=1.32202362434538E17\r\nempty=\r\n");
  EXPECT_DOUBLE_EQ(s.ReadFloat("n", "large", 0), 1.32202362434538E17);
  // A key with an empty value exists.
  EXPECT_EQ(s.ReadString("n", "empty", "def"), "");
  // The empty value counts as present for ReadString, but it is not a number, so the integer read
  // takes its default.
  EXPECT_EQ(s.ReadInteger("n", "empty", 5), 5);
  EXPECT_EQ(s.ReadString("n", "missing", "def"), "def");
  EXPECT_EQ(s.ReadString("missing", "i", "def"), "def");
  EXPECT_EQ(s.ReadInt64("n", "missing", 42), 42);
  EXPECT_DOUBLE_EQ(s.ReadFloat("n", "missing", 1.25), 1.25);

  // Both decimal separators are accepted on reading, while WriteFloat above writes a point.
  for (const char* t : {"2,5", "2.5"}) {
    s.WriteString("f", "v", t);
    EXPECT_DOUBLE_EQ(s.ReadFloat("f", "v", 0), 2.5) << t;
  }
  s.WriteString("f", "v", "abc");
  EXPECT_DOUBLE_EQ(s.ReadFloat("f", "v", 9.0), 9.0);
}

TEST(ConfigTypedValuesTest, EscapedAndScrambledValuesSurviveTheFile) {
  // The raw CR LF in this value would split its line in the text form, so WriteText has to escape
  // it. That is why the test goes through SaveToText and LoadFromText and does not read from s
  // directly.
  const std::string tricky = "line1\r\nline2\t\"quoted\" 100% C:\\x";
  TGxKeyValueSections s;
  s.WriteText("t", "text", tricky);
  s.WriteText("t", "dot", ".hidden");
  s.WriteText("t", "euro", "5\xE2\x82\xAC");
  s.WriteCrypt("t", "secret", "pass", "my password");
  TGxKeyValueSections back;
  back.LoadFromText(s.SaveToText());
  EXPECT_EQ(back.ReadText("t", "text", ""), tricky);
  EXPECT_EQ(back.ReadText("t", "dot", ""), ".hidden");
  EXPECT_EQ(back.ReadText("t", "euro", ""), "5");  // the euro sign does not survive
  EXPECT_EQ(back.ReadText("t", "missing", ".x%41"), ".x%41");  // defaults are not decoded
  EXPECT_EQ(back.ReadCrypt("t", "secret", "pass"), "my password");
  // Hexadecimal digits include no =, blank or line end, so the scrambled text passes the line
  // parser unchanged.
  EXPECT_EQ(back.Value("t", "secret").find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(back.ReadCrypt("t", "missing", "pass"), "");
  // XYZ is not hexadecimal. ReadCrypt gives an empty string for it, as for a missing key, so the
  // result does not tell the two apart.
  back.WriteString("t", "broken", "XYZ");
  EXPECT_EQ(back.ReadCrypt("t", "broken", "pass"), "");
}

TEST(ConfigFileTest, SaveAndLoad) {
  testing::TempDir dir;
  const std::string path = dir.File("Tapewarden.config");
  TGxKeyValueSections s;
  s.SetValue("A", "k", "v");
  s.SetValue("B", "x", "\xC3\xA4");
  ASSERT_TRUE(s.SaveToFile(path));
  EXPECT_EQ(testing::ReadFile(path), "[A]\r\nk=v\r\n[B]\r\nx=\xC3\xA4\r\n");

  TGxKeyValueSections back;
  ASSERT_TRUE(back.LoadFromFile(path));
  EXPECT_TRUE(back.CompareTo(&s) && s.CompareTo(&back));

  // A missing file leaves the content.
  EXPECT_FALSE(back.LoadFromFile(dir.File("missing.config")));
  EXPECT_EQ(back.Count(), 2);
  // A file that exists but cannot be read is raised.
  std::filesystem::create_directory(dir.File("folder.config"));
  // A missing file is an ordinary false, but a folder under that name throws. Both leave the two
  // old sections in place, so the content must not be cleared until the file has been read.
  EXPECT_THROW(back.LoadFromFile(dir.File("folder.config")), EConfigFileError);
  EXPECT_EQ(back.Count(), 2);

  // A private file stays private when rewritten.
  ::chmod(path.c_str(), 0600);
  // Saving over an existing file has to keep its mode. A replacement created with usual default
  // permissions would be readable by other users, which the check of the low nine bits would
  // catch.
  ASSERT_TRUE(s.SaveToFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What is not a regular file of at most 16 MiB is refused unread, so a FIFO
// does not block the start and a link to a device does not fill the memory.
TEST(ConfigFileTest, OnlyRegularFilesOfAtMost16MiBAreRead) {
  testing::TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.File("fifo.config").c_str(), 0600), 0);
  // The link's target decides: this one ends at a device and is refused, while link.config below
  // ends at a regular file and loads.
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero.config").c_str()), 0);
  testing::WriteFile(dir.File("large.config"), "[A]\r\nk=v\r\n");
  // Extending with truncate pads the file with zero bytes. The size is 16 * 1048576 + 1 = 16777217
  // bytes, one past the limit.
  ASSERT_EQ(::truncate(dir.File("large.config").c_str(), (16 << 20) + 1), 0);
  testing::WriteFile(dir.File("target.config"), "[A]\r\nk=v\r\n");
  ASSERT_EQ(::symlink(dir.File("target.config").c_str(), dir.File("link.config").c_str()), 0);
  for (const char* name : {"fifo.config", "zero.config", "large.config"}) {
    SCOPED_TRACE(name);
    TGxKeyValueSections s;
    try {
      s.LoadFromFile(dir.File(name));
      ADD_FAILURE() << "read";
    } catch (const EConfigFileError& e) {
      EXPECT_NE(std::string(e.what()).find(dir.File(name)), std::string::npos) << e.what();
    }
  }
  TGxKeyValueSections linked;
  ASSERT_TRUE(linked.LoadFromFile(dir.File("link.config")));  // a link to a regular file is followed
  EXPECT_EQ(linked.Value("A", "k"), "v");
}

TEST(ConfigFileTest, FailedSaveReturnsFalseAndKeepsTheOldFile) {
  testing::TempDir dir;
  TGxKeyValueSections s;
  s.SetValue("new", "k", "v");
  std::string error;
  // Missing parent folders are not created. The error pointer is optional, and the later calls
  // leave it out.
  EXPECT_FALSE(s.SaveToFile(dir.File("no/such/folder/x.config"), &error));
  EXPECT_FALSE(error.empty());

  // The name is taken by a folder: nothing is replaced and no temporary is left.
  std::filesystem::create_directory(dir.File("taken"));
  testing::WriteFile(dir.File("taken/inner"), "x");
  EXPECT_FALSE(s.SaveToFile(dir.File("taken")));
  EXPECT_EQ(testing::ReadFile(dir.File("taken/inner")), "x");
  // The folder "taken" is the one entry expected here; a second would be a temporary left by the
  // failed save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  // Root can write regardless of permission bits, so the save would succeed and the expectation
  // below would not hold.
  if (::geteuid() != 0) {
    const std::string sub = dir.File("ro");
    std::filesystem::create_directory(sub);
    testing::WriteFile(sub + "/x.config", "[old]\r\nk=1\r\n");
    ::chmod(sub.c_str(), 0555);
    // Mode 0555 allows no new or renamed entries in the folder, and the old text must still be
    // complete after the failure. The folder gets write permission back afterwards, since its file
    // could not be removed without it.
    EXPECT_FALSE(s.SaveToFile(sub + "/x.config"));
    EXPECT_EQ(testing::ReadFile(sub + "/x.config"), "[old]\r\nk=1\r\n");
    ::chmod(sub.c_str(), 0755);
  }
}

TEST(ConfigFileTest, StreamsReadFromTheCurrentPosition) {
  std::istringstream in("ignored-prefix[s]\nk=v\n");
  // The text "ignored-prefix" is 14 characters long, so reading starts at the [ of the header.
  // From position 0 the first line would be no header, and k=v would be ignored as a key before
  // the first section.
  in.seekg(14);
  TGxKeyValueSections s;
  ASSERT_TRUE(s.LoadFromStream(&in));
  EXPECT_EQ(s.Value("s", "k"), "v");
  std::ostringstream out;
  ASSERT_TRUE(s.SaveToStream(&out));
  EXPECT_EQ(out.str(), "[s]\r\nk=v\r\n");
  // A null stream gives false in both directions, and the refused load keeps the section already
  // there.
  EXPECT_FALSE(s.SaveToStream(nullptr));
  EXPECT_FALSE(s.LoadFromStream(nullptr));
  EXPECT_EQ(s.Count(), 1);
}

TEST(ConfigRegistryTest, RoundTripThroughTheStore) {
  testing::TempDir dir;
  RegistryStore reg(dir.File("registry.txt"));
  const std::string key = "Software/Tapewarden/Test";
  // Two entries exist before the save: a value directly under the key, which must survive, and a
  // subkey that is no section of s, which must go. If it stayed, a removed section would come back
  // with the next load.
  ASSERT_TRUE(reg.WriteString(key, "OwnValue", "kept"));
  ASSERT_TRUE(reg.WriteString(key + "/Stale", "old", "1"));

  TGxKeyValueSections s;
  s.SetValue("First", "a", "1");
  s.SetValue("First", "b", "x=y");
  s.SetValue("Second", "c", "3");
  s.SetValue("Second", "empty", "");
  ASSERT_TRUE(s.SaveToRegistry(reg, key));
  EXPECT_FALSE(reg.KeyExists(key + "/Stale"));
  EXPECT_EQ(reg.ReadString(key, "OwnValue", ""), "kept");
  EXPECT_EQ(reg.ReadString(key + "/First", "b", ""), "x=y");

  TGxKeyValueSections back;
  back.SetValue("junk", "j", "1");
  ASSERT_TRUE(back.LoadFromRegistry(reg, key));
  // Empty values are not taken from the registry.
  EXPECT_EQ(back.SaveToText(), "[First]\r\na=1\r\nb=x=y\r\n[Second]\r\nc=3\r\n");

  // An absent key empties the store as well as returning false, unlike LoadFromFile, which keeps
  // the content when the file is missing. Values set before this call are lost.
  EXPECT_FALSE(back.LoadFromRegistry(reg, "Software/Nothing"));
  EXPECT_EQ(back.Count(), 0);
  EXPECT_FALSE(s.SaveToRegistry(reg, ""));
}

}  // namespace
}  // namespace tw
