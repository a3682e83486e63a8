// The player's folder tree under a temporary home, and its size texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "client/logger/DefaultPaths.h"
#include "client/logger/SizeText.h"

using namespace tw;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;
using tw::testing::WriteFile;

namespace {

// A home of its own with the settings folder inside it.
class DefaultPathsTest : public ::testing::Test {
 protected:
  // Declaration order matters: home and config are built from root, and the two ScopedEnv members
  // read those strings, so moving one above its source would use an unconstructed object.
  TempDir root{"tw-paths"};
  std::string home = root.File("Operator");
  std::string config = root.File("Operator/.config");
  ScopedEnv envHome{"HOME", home};
  ScopedEnv envConfig{"XDG_CONFIG_HOME", config};

  // config lies inside home, so success here means that both exist.
  void SetUp() override { ASSERT_TRUE(ForceDirectories(config)); }
  // Writes the file anew for each case. The line goes in raw, so a case can also pass a commented
  // or unclosed one, and another entry stands before it.
  void UserDirs(const std::string& documentsLine) {
    WriteFile(config + "/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" +
                                              documentsLine + "\n");
  }
};

}  // namespace

TEST_F(DefaultPathsTest, TreeBesideTheDocumentsIsCreatedOnFirstUse) {
  // No user-dirs.dirs: ~/Documents, so the base is the home itself.
  EXPECT_EQ(TDefaultPaths::DocumentsPath(), home + "/Documents");
  EXPECT_EQ(TDefaultPaths::BaseSharedPath(), home);
  // Has to run before the first call that makes folders: asking for the base alone leaves the tree
  // unmade.
  EXPECT_FALSE(DirectoryExists(home + "/QUVMobile"));

  const std::string settings = TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA);
  EXPECT_EQ(settings, home + "/QUVMobile/QUVSentrova/Settings");
  EXPECT_TRUE(DirectoryExists(settings));
  // The path cells are calls that run while the array is built, so the folders exist by the time
  // the loop looks. An identifier cast from 7 gets the folder Other, and the secure settings go
  // under XDG_CONFIG_HOME instead of the shared tree.
  struct Row {
    std::string path, expected;
  } rows[] = {
      {TDefaultPaths::SharedAppDataPath(), home + "/QUVMobile"},
      {TDefaultPaths::DataBasePath(), home + "/QUVMobile/Database"},
      {TDefaultPaths::AudioStorePath(), home + "/QUVMobile/Database/AudioStore"},
      {TDefaultPaths::AppSharedWorkingPath(QUV_SENTROVA), home + "/QUVMobile/QUVSentrova/Working"},
      {TDefaultPaths::AppSharedConfigPath(QUV_VOXLET), home + "/QUVMobile/QUVVoxlet/Settings"},
      {TDefaultPaths::AppSharedWorkingPath(QUV_NOTATOR), home + "/QUVMobile/QUVNotator/Working"},
      {TDefaultPaths::AppSharedConfigPath(static_cast<TQUVMobileAppIdent>(7)), home + "/QUVMobile/Other/Settings"},
      {TDefaultPaths::AppSecureConfigPath(QUV_SENTROVA), config + "/QUVSentrova/Settings"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.path, r.expected);
    EXPECT_TRUE(DirectoryExists(r.expected)) << r.expected;
  }
  // The base is only named, never made.
  EXPECT_FALSE(DirectoryExists(home + "/Documents"));
}

// Each row pairs a documents entry with the folder expected from it; the base is that folder's
// parent. For $HOME/Office/Papers/ the trailing slash goes, giving home/Office/Papers and the base
// home/Office.
TEST_F(DefaultPathsTest, DocumentsFromUserDirsUnlessTheBaseWouldLieAboveHome) {
  struct Row {
    std::string line;
    std::string documents;
  } rows[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", home + "/Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Office/Papers/\"", home + "/Office/Papers"},
      {"XDG_DOCUMENTS_DIR=\"" + root.File("shared/Docs") + "\"", root.File("shared/Docs")},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My\\ Files\"", home + "/My Files"},
      // Documents at the home itself (the tool's "disabled" form) or at the
      // root would put the tree beside the home: ~/Documents instead.
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", home + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", home + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"/\"", home + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/../..\"", home + "/Documents"},
      // Values the file format does not allow are ignored.
      {"XDG_DOCUMENTS_DIR=\"relative/Docs\"", home + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Unclosed", home + "/Documents"},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/Commented\"", home + "/Documents"},
  };
  // The file changes between calls within one process, so an answer kept from an earlier row would
  // fail the next row that differs.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    UserDirs(r.line);
    EXPECT_EQ(TDefaultPaths::DocumentsPath(), r.documents);
    EXPECT_EQ(TDefaultPaths::BaseSharedPath(), ExtractFileDir(r.documents));
  }

  // The tree follows the base: this line falls back to ~/Documents and puts the tree in the home,
  // the next one puts it in home/Office.
  UserDirs("XDG_DOCUMENTS_DIR=\"$HOME/\"");
  EXPECT_EQ(TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA), home + "/QUVMobile/QUVSentrova/Settings");
  UserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Office/Papers\"");
  EXPECT_EQ(TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA), home + "/Office/QUVMobile/QUVSentrova/Settings");
}

TEST_F(DefaultPathsTest, SettingsFolderFallsBackToDotConfigAndFailuresStillGiveThePath) {
  {
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    // The fixture's own config is this same folder, so the check is that the relative value does
    // not show up in the path.
    EXPECT_EQ(TDefaultPaths::AppSecureConfigPath(QUV_SENTROVA), home + "/.config/QUVSentrova/Settings");
  }
  // A file where a folder belongs: the path comes back all the same.
  WriteFile(home + "/QUVMobile", "not a folder");
  EXPECT_EQ(TDefaultPaths::DataBasePath(), home + "/QUVMobile/Database");
  // A plain file with the folder's name does not count as the folder, and nothing can be made
  // beneath it; an empty path fails too.
  EXPECT_FALSE(TDefaultPaths::EnsureFolder(home + "/QUVMobile"));
  EXPECT_FALSE(TDefaultPaths::EnsureFolder(home + "/QUVMobile/Database"));
  EXPECT_FALSE(TDefaultPaths::EnsureFolder(""));
  // The .. step cancels b, so the folder looked for is home/a/c.
  EXPECT_TRUE(TDefaultPaths::EnsureFolder(home + "/a/b/../c"));
  EXPECT_TRUE(DirectoryExists(home + "/a/c"));
}

TEST(SizeTextTest, UnitsChangeAboveEachPowerOf1024) {
  constexpr int64_t kKb = 1024, kMb = kKb << 10, kGb = kMb << 10, kTb = kGb << 10;
  // Rows stand on and just beside the limits, as the comparisons are strict. Rounding can reach
  // the next unit's size without changing the unit: 1,048,575 / 1024 is 1023.999, which reads
  // 1,024.0 Kb.
  struct Row {
    int64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0 bytes"},
      {1023, "1,023 bytes"},
      {kKb, "1,024 bytes"},
      {kKb + 1, "1.0 Kb"},
      {1280, "1.3 Kb"},  // 1.25: halves round up
      {1536, "1.5 Kb"},
      {kMb - 1, "1,024.0 Kb"},
      {kMb, "1,024.0 Kb"},
      {kMb + 1, "1.00 Mb"},
      {kMb * 3 / 2, "1.50 Mb"},
      {kGb, "1,024.00 Mb"},
      {kGb + 1, "1.00 Gb"},
      {kGb * 5 + kGb / 4, "5.25 Gb"},
      {kTb, "1,024.00 Gb"},
      {kTb + 1, "1.00 Tb"},
      {kTb * 2048, "2,048.00 Tb"},
  };
  for (const Row& r : rows) EXPECT_EQ(BytesToSizeText(r.bytes), r.text) << r.bytes;
}
