/*
 * Tests a file record that reads and writes the facts of a file on disk, and the list that holds
 * such records. The disk tests create real files in a temporary folder, let the record act on them
 * and compare its fields with what stat reports or with the known setup. The list test needs no
 * files: it tracks item pointers, indexes and names through one sequence, so each expectation
 * depends on the calls before it.
 */
#include "shared/util/FileList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

// The struct starts zeroed, so when stat fails the failure is recorded and the caller goes on with
// zero times.
struct timespec MTimeOf(const std::string& path, struct timespec* atime = nullptr) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  if (atime) *atime = st.st_atim;
  return st.st_mtim;
}

TEST(FileListTest, FileTimeToDateTime) {
  // Ticks are 100 ns steps from 1601, 864000000000 to a day, and the result counts days from 30
  // Dec 1899. So 116444736000000000 ticks are 134774 days, and 134774 - 109205 = 25569. Values out
  // of range give 0 and no error.
  struct Case {
    int64_t ticks;
    double days;
  } cases[] = {
      {116444736000000000LL, 25569.0},                      // 1970-01-01
      {116444736000000000LL + 864000000000LL / 2, 25569.5},  // noon
      {0, -109205.0},                                       // 1601-01-01
      {-1, 0},
      {INT64_MAX, 0},  // beyond the year 9999
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(FileTimeToDateTime(c.ticks), c.days) << c.ticks;
}

TEST(FileListTest, ReadsFileFacts) {
  testing::TempDir dir;
  TFileItem item;
  item.FileName = dir.File("missing.mp3");
  // Stale values go in first: a failed read has to reset the file facts, while the name and the
  // caller's Tag stay.
  item.ByteSize = 5;
  item.PathList = {"x"};
  item.Tag = 3;
  EXPECT_FALSE(item.GetFileAttributes());
  EXPECT_EQ(item.ByteSize, -1);
  EXPECT_TRUE(item.PathList.empty());
  EXPECT_EQ(item.Attributes, 0);
  EXPECT_EQ(item.ModifiedDateTime, 0);
  EXPECT_EQ(item.FileName, dir.File("missing.mp3"));
  EXPECT_EQ(item.Tag, 3);

  // a sparse file larger than 4 GiB reports its whole 64-bit size
  const int64_t big = int64_t{5} << 30;
  // ftruncate extends the file without writing data, so 5368709120 bytes, too many for 32 bits,
  // need hardly any disk space.
  int fd = open(dir.File("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, big), 0);
  close(fd);
  item.FileName = dir.File("big.bin");
  ASSERT_TRUE(item.GetFileAttributes());
  EXPECT_EQ(item.ByteSize, big);
  EXPECT_EQ(item.Attributes, kFileAttrArchive);
  double now = GetClock().NowDays();
  // Times are fractions of a day, so 60.0 / 86400 allows one minute between creating the file and
  // reading the clock.
  EXPECT_NEAR(item.ModifiedDateTime, now, 60.0 / 86400);
  EXPECT_NEAR(item.AccessedDateTime, now, 60.0 / 86400);

  testing::WriteFile(dir.File(".hidden"), "abc");
  // Mode 0444 has no write bit, which gives the read-only flag; the hidden flag comes from the
  // leading dot of the name.
  chmod(dir.File(".hidden").c_str(), 0444);
  item.FileName = dir.File(".hidden");
  ASSERT_TRUE(item.GetFileAttributes());
  EXPECT_EQ(item.ByteSize, 3);
  EXPECT_TRUE(item.IsHidden());
  EXPECT_TRUE(item.IsReadOnly());
  EXPECT_FALSE(item.IsDirectory());

  item.FileName = dir.Path();
  ASSERT_TRUE(item.GetFileAttributes());
  EXPECT_TRUE(item.IsDirectory());

  item.FileName = dir.File("b*.bin");  // a wildcard takes the first match
  ASSERT_TRUE(item.GetFileAttributes());
  EXPECT_EQ(item.ByteSize, big);
  item.FileName.clear();
  EXPECT_FALSE(item.GetFileAttributes());
}

TEST(FileListTest, SetsAttributesAndLastWriteTime) {
  testing::TempDir dir;
  const std::string path = dir.File("clip.mp3");
  testing::WriteFile(path, "data");
  TFileItem item;
  item.FileName = path;
  ASSERT_TRUE(item.GetFileAttributes());
  struct timespec atimeBefore {};
  // Called for the access time alone; it is the reference that the write below must leave in
  // place.
  MTimeOf(path, &atimeBefore);

  // only a last-write time: it changes; the access time stays
  item.CreatedDateTime = 0;
  item.ModifiedDateTime = 45000.5;  // 2023-03-15 12:00 UTC
  item.Attributes = 0;
  ASSERT_TRUE(item.SetFileAttributes(true));
  struct timespec atimeAfter {};
  struct timespec mtime = MTimeOf(path, &atimeAfter);
  // 45000.5 - 25569 = 19431.5 days after 1970, or 1678881600 seconds.
  EXPECT_EQ(mtime.tv_sec, static_cast<time_t>(DaysToUnixSeconds(45000.5)));
  EXPECT_EQ(atimeAfter.tv_sec, atimeBefore.tv_sec);
  TFileItem back;
  back.FileName = path;
  ASSERT_TRUE(back.GetFileAttributes());
  EXPECT_DOUBLE_EQ(back.ModifiedDateTime, 45000.5);

  // without time stamps the times stay; directory | read-only sets read-only only
  item.ModifiedDateTime = 46000.0;
  item.Attributes = kFileAttrDirectory | kFileAttrReadOnly;
  ASSERT_TRUE(item.SetFileAttributes(false));
  EXPECT_EQ(MTimeOf(path).tv_sec, mtime.tv_sec);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 0222 covers the write bits of owner, group and others: read-only has to clear all three, while
  // the return to writable further down is checked for the owner alone.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  item.Attributes = kFileAttrHidden | kFileAttrArchive;  // no counterpart: writable again
  ASSERT_TRUE(item.SetFileAttributes(false));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);

  TFileItem none;
  // An empty name and a missing file both end in false, with or without time stamps.
  EXPECT_FALSE(none.SetFileAttributes(true));
  none.FileName = dir.File("missing");
  EXPECT_FALSE(none.SetFileAttributes(false));
}

TEST(FileListTest, ListLookupsAndOrder) {
  TFileItemList list;
  // Adding a known name returns the item already held, so comparing pointers tells a found item
  // from a new one. The first spelling of the name stays.
  TFileItem* a = list.Add("clip.mp3");
  EXPECT_EQ(list.Add("clip.mp3"), a);
  EXPECT_EQ(list.Add("CLIP.MP3"), a);  // case ignored by default
  EXPECT_EQ(a->FileName, "clip.mp3");
  EXPECT_EQ(list.Add(""), nullptr);
  list.SetCaseSensitive(true);
  EXPECT_NE(list.Add("CLIP.MP3"), a);
  // The list now holds "clip.mp3" and "CLIP.MP3"; with case respected, "clip.MP3" equals neither.
  EXPECT_EQ(list.IndexOf("clip.MP3"), -1);

  // With an identifier given, the identifier decides and not the name: "two.mp3" yields the item
  // of "one.mp3", and "one.mp3" under another identifier becomes a new item.
  TFileItem* x = list.Add("one.mp3", "ID1");
  EXPECT_EQ(list.Add("two.mp3", "ID1"), x);  // one identifier, one item
  TFileItem* y = list.Add("one.mp3", "id1");  // identifiers match exactly
  EXPECT_NE(y, x);
  EXPECT_EQ(y, list.FileItems(3));
  EXPECT_EQ(list.Count(), 4);
  list.SetCaseSensitive(false);
  // With case ignored again, "id1" also equals "ID1", and the lookup stops at that first match,
  // index 2, before the exact one at index 3.
  EXPECT_EQ(list.IndexOfFileId("id1"), 2);

  TFileItemList abc;
  for (const char* n : {"a", "b", "c"}) abc.Add(n);
  auto names = [&] {
    std::vector<std::string> v;
    abc.GetNames(&v);
    return v;
  };
  // The second argument is the index the item has afterwards: "a" moves to 2 and the others close
  // up, giving b, c, a.
  abc.ChangePosition(0, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "a"}));
  abc.ChangePosition(2, 2);
  // Index 3 equals the count and is already out of range; such a move, like one from -1, leaves
  // the order alone.
  abc.ChangePosition(0, 3);
  abc.ChangePosition(-1, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "a"}));
  abc.ChangePosition(2, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  // Deleting index 7 of three items does nothing, so only "b" goes with the next call.
  abc.Delete(7);
  abc.Delete(1);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(abc[5], nullptr);

  abc.FileItems(0)->Tag = 9;
  abc.FileItems(0)->PathList = {"p"};
  abc.FileItems(0)->FileVersion = "v2";
  TFileItemList copy;
  copy.SetCaseSensitive(true);
  // Assign makes new items, so the two lists share no pointers. Tag and PathList are carried over,
  // FileVersion is not, and the target keeps its own case setting.
  copy.Assign(&abc);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_NE(copy.FileItems(0), abc.FileItems(0));
  EXPECT_EQ(copy.FileItems(0)->Tag, 9);
  EXPECT_EQ(copy.FileItems(0)->PathList, std::vector<std::string>{"p"});
  EXPECT_EQ(copy.FileItems(0)->FileVersion, "");
  EXPECT_TRUE(copy.CaseSensitive());
  // Assigning null empties the list.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);
}

}  // namespace
}  // namespace tw
