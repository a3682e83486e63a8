/*
 * Checks the volume, server-path and option helpers against tables of inputs and expected answers,
 * so each row states one rule of the helper it calls. The disk-space test also queries a real
 * temporary folder and compares two helpers with each other, since no fixed number could be
 * expected there. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/util/VolumeProcs.h"
#include "client/util/WebServerOptions.h"
#include "core/testing/TempDir.h"
#include "shared/util/DriveSpace.h"

namespace tw {
namespace {

// A network name's root ends after the share and gains its slash when the name stops early, so
// //srv/share and //srv/share/dir/f have the same root.
TEST(VolumeProcsTest, VolumeRootOfNetworkNamesAndLocalPaths) {
  struct Row {
    const char* name;
    const char* root;
  } rows[] = {
      {"", ""},
      {"//srv/share/dir/f", "//srv/share/"},
      {"//srv", "//srv/"},
      {"//srv/share", "//srv/share/"},
      {"/", "/"},
      {"/proc/self/status", "/proc/"},          // a file system of its own
      {"/proc/no/such/file.wav", "/proc/"},      // not there yet: the volume it would be on
  };
  for (const Row& r : rows) EXPECT_EQ(GetVolumeRoot(r.name), r.root) << r.name;
  EXPECT_EQ(IncludeTrailingBackslashEx("C:"), "C:");
  EXPECT_EQ(IncludeTrailingBackslashEx("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingBackslashEx(""), "");
}

TEST(VolumeProcsTest, SpaceIsTheExactProductOfSixtyFourBitCounts) {
  double total = 0, free = 0;
  // More than 2^31 blocks of either kind.
  VolumeSpaceFromCounts(4096, 3'000'000'001ull, 2'500'000'003ull, total, free);
  // 4096 times 3,000,000,001 is 12,288,000,004,096, which a double holds exactly, so plain
  // equality works; a count cut to 32 bits would miss it.
  EXPECT_EQ(total, 12'288'000'004'096.0);
  EXPECT_EQ(free, 10'240'000'012'288.0);

  testing::TempDir dir;
  uint64_t t = 0, f = 0;
  // The comparison below needs t, so a failed query has to end the test here.
  ASSERT_TRUE(GetDriveSpace(dir.Path(), t, f));
  GetVolumeSpace(dir.File("not-yet/clip.mp3"), total, free);
  EXPECT_EQ(total, double(t));
  // Free space can change between the two queries, so it is tested only for being above zero,
  // while the total must match.
  EXPECT_GT(free, 0);
  GetVolumeSpace("//srv/share/x", total, free);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(free, 0);
  EXPECT_EQ(GetVolumeSerial(""), 0u);
  EXPECT_EQ(GetVolumeSerial(dir.Path()), GetVolumeSerialNumber(GetVolumeRoot(dir.Path())));
}

// In each row parent and name joined give the path back. Depth counts how often the last part can
// be cut off: srv:/x/y becomes srv:/x, then srv:, then nothing, which makes 3.
TEST(ServerPathsTest, DepthParentAndName) {
  struct Row {
    const char* path;
    int depth;
    const char* parent;
    const char* name;
  } rows[] = {
      {"/a/b", 2, "/a/", "b"},  {"a/b", 2, "a/", "b"},   {"/a/b/", 2, "/a/b/", ""},
      {"/", 0, "/", ""},        {"", 0, "", ""},         {"name", 1, "", "name"},
      // ":" is a separator too; a step that removes nothing ends the count.
      {"a:b", 2, "a:", "b"},    {"srv:/x/y", 3, "srv:/x/", "y"}, {":", 1, ":", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PathDepth(r.path), r.depth) << r.path;
    EXPECT_EQ(ParentPath(r.path), r.parent) << r.path;
    EXPECT_EQ(PathFileName(r.path), r.name) << r.path;
  }
  // The first = splits the text; without one, both functions return all of it.
  EXPECT_EQ(NamePart("Mode=2=x"), "Mode");
  EXPECT_EQ(ValuePart("Mode=2=x"), "2=x");
  EXPECT_EQ(NamePart("plain"), "plain");
  EXPECT_EQ(ValuePart("plain"), "plain");
}

TEST(ServerPathsTest, AttributeLettersAndContentTypes) {
  // Each flag has a fixed two-character column, so 64 alone prints its L after eight blanks, and
  // 16 prints nothing.
  struct Row {
    int32_t attributes;
    const char* text;
  } rows[] = {{0, "          "}, {33, "R A       "}, {1 | 2 | 4 | 32 | 64, "R A H S L "}, {64, "        L "},
              {16, "          "}};
  for (const Row& r : rows) EXPECT_EQ(AttributesText(r.attributes), r.text) << r.attributes;
  EXPECT_EQ(GetRegistryContentType(".mp3"), "audio/mpeg");
  EXPECT_EQ(GetRegistryContentType(".MP3"), "audio/mpeg");
  EXPECT_EQ(GetRegistryContentType(".no-such-type"), "");
}

TEST(WebServerOptionsTest, SelectionByLevelSortFieldsAndNames) {
  struct Row {
    int type;
    bool at0, at1, at2, at3;
  } rows[] = {
      {wpt_FileFolder, false, true, true, true}, {wpt_Queue, false, true, true, true},
      {wpt_FtpServer, false, true, true, true},  {wpt_Store, false, false, true, true},
      {wpt_IbContainer, false, false, true, true}, {wpt_AudioList, false, false, true, false},
      {wpt_FaxList, false, false, true, false},  {wpt_Remote, true, true, true, true},
      {wpt_XmlRpcServer, false, false, false, true}, {wpt_Gx4Config, false, false, false, false},
      {128 + wpt_Remote, true, true, true, true},  // the type byte counts modulo 128
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(CanSelectAtLevel(r.type, 0), r.at0);
    EXPECT_EQ(CanSelectAtLevel(r.type, 1), r.at1);
    EXPECT_EQ(CanSelectAtLevel(r.type, 2), r.at2);
    EXPECT_EQ(CanSelectAtLevel(r.type, 3), r.at3);
  }
  EXPECT_EQ(DefaultSortField(wpt_AudioList), "Created");
  EXPECT_EQ(DefaultSortField(wpt_AudioAutomation), "Created");
  EXPECT_EQ(DefaultSortField(wpt_Gx4Cast), "Order");
  EXPECT_EQ(DefaultSortField(wpt_Store), "Modified");
  EXPECT_EQ(PathTypeDisplayName(wpt_Gx4Cast), "Ri45 Cast");
  EXPECT_EQ(PathTypeDescription(wpt_IbDatabase), "FireBird Database");
  EXPECT_EQ(PathTypeDisplayName(14), "");
  // The second argument is a bit number, not a mask.
  EXPECT_TRUE(HasPathAttribute(1u << wpa_Hidden, wpa_Hidden));
  EXPECT_FALSE(HasPathAttribute(1u << wpa_Hidden, wpa_Read));
}

}  // namespace
}  // namespace tw
