/*
 * Checks the file names, folders and debug output that the client derives from settings shared by
 * the whole process. The path functions combine two environment variables, the user name, the
 * profile and the server address, and they create the folders they name, so the tests look at the
 * disk as well as at the text. The fixture points everything into a temporary folder and resets
 * the globals afterwards, because a profile or logon value left behind would change later tests.
 * The debug log test swaps sinks in and out and ends with none installed.
 */
#include "client/fileshare/GfsGlobals.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "client/fileshare/GfsDebugLog.h"

namespace tw {
namespace {

TEST(GfsGlobalsTest, SafeFileNameAndTrailingChar) {
  struct Case {
    const char *text, *safe;
  } cases[] = {
      {"a:b/c?", "a;b c!"},
      {"\"*/\\:<>?|", "'#  ;{}!"},
      {"  files.example:87  ", "files.example;87"},
      {"", ""},
  };
  // Characters are replaced one for one, as in "a:b/c?" giving "a;b c!", and blanks at the ends
  // are removed. In the second row the closing bar leaves no trace, so nine characters become
  // eight.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SafeFileName(c.text), c.safe);
  }
  // Empty stays empty, so a folder that could not be made does not turn into "/", the root.
  EXPECT_EQ(AddTrailingChar("", '/'), "");
  EXPECT_EQ(AddTrailingChar("a", '/'), "a/");
  EXPECT_EQ(AddTrailingChar("a/", '/'), "a/");
  EXPECT_EQ(GetWindowsVersionKind(), 0);
}

class GfsGlobalsFolderTest : public ::testing::Test {
 protected:
  // A fixed name keeps the expected paths independent of the account running the tests.
  void SetUp() override { SetNetUserNameOverride("user1"); }
  void TearDown() override {
    ResetGfsGlobals();
    SetGfsGlobalsProfile(TGfsProfile::Classic);
  }
  // Must stay ahead of the two environment members: their initialisers call dir.File, and members
  // are built in order of declaration.
  testing::TempDir dir{"tw-gfs"};
  testing::ScopedEnv envSystem{"TAPEWARDEN_DATA", dir.File("system")};
  testing::ScopedEnv envUser{"TAPEWARDEN_USER_DATA", dir.File("user")};
};

TEST_F(GfsGlobalsFolderTest, ClassicLayout) {
  const std::string users = dir.File("user") + "/Gazetrix4/Users/user1/";
  const std::string system = dir.File("system") + "/Gazetrix4/System/";
  // The path functions run while this table is filled, before a server address is set. The loop
  // then finds the folders they have created.
  struct Case {
    const char* name;
    std::string path, expected;
  } cases[] = {
      {"user data", GetUserDataPath(), users},
      {"saved audio", GetSavedAudioPath(), users + "Saved/Audio/"},
      {"saved items", GetSavedItemsPath(), users + "Saved/Items/"},
      {"saved casts", GetSavedCastsPath(), users + "Saved/Casts/"},
      {"system data", GetSystemDataPath(), system},
      {"settings", GetSettingsPath(), system + "Settings/"},
      {"aliases without a server", GetAliasesFileName(), users + "Aliases.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path, c.expected);
    EXPECT_TRUE(DirectoryExists(ExtractFileDir(c.expected)));
  }
  EXPECT_TRUE(DirectoryExists(users + "cache"));
  SetGfsLogonValue(TGfsLogonValue::ServerAddress, "files.example:87");
  // With a server address the aliases move into a folder of that server, the colon replaced
  // because it passes through the file name rules: files.example:87 becomes files.example;87.
  EXPECT_EQ(GetAliasesFileName(), users + "files.example;87/Aliases.xml");
  EXPECT_TRUE(DirectoryExists(users + "files.example;87/cache"));
  // A server address of dots names no folder outside the user's.
  SetGfsLogonValue(TGfsLogonValue::ServerAddress, "..");
  EXPECT_EQ(GetAliasesFileName(), users + "Aliases.xml");
  EXPECT_EQ(GetProductFolderName(), "Gazetrix4");
  EXPECT_EQ(GetLocalComputerName(), ComputerNameStr());
}

TEST_F(GfsGlobalsFolderTest, LauncherVariant) {
  SetGfsGlobalsProfile(TGfsProfile::SetupTool);
  const std::string system = dir.File("system") + "/Gazetrix4/System";
  // Unlike the classic layout, this path has no trailing slash, while the settings and log paths
  // below it do.
  EXPECT_EQ(GetSystemDataPath(), system);
  EXPECT_EQ(GetSettingsPath(), system + "/Settings/");
  EXPECT_EQ(GetLogPath(), system + "/Log/");
  EXPECT_TRUE(DirectoryExists(system + "/Log"));
  EXPECT_EQ(GetDictionaryFileName(), "English.Dct");
  EXPECT_EQ(GetLocalSiteName(), GetLocalComputerName() + "Local");
}

TEST_F(GfsGlobalsFolderTest, FoldersThatCannotBeCreated) {
  // A plain file in place of the root folder makes creating any folder below it fail, whatever
  // rights the test runs with.
  testing::WriteFile(dir.File("blocked"), "a file where the folders should go");
  testing::ScopedEnv blocked("TAPEWARDEN_DATA", dir.File("blocked"));
  testing::ScopedEnv blockedUser("TAPEWARDEN_USER_DATA", dir.File("blocked"));
  EXPECT_EQ(GetSystemDataPath(), "");
  EXPECT_EQ(GetSettingsPath(), "");
  EXPECT_EQ(GetSavedAudioPath(), "");
  // The launcher's folder is named all the same.
  SetGfsGlobalsProfile(TGfsProfile::SetupTool);
  EXPECT_EQ(GetSystemDataPath(), dir.File("blocked") + "/Gazetrix4/System");
}

TEST(GfsDebugLogTest, WritesGoToTheInstalledSinkAndNeverRaise) {
  // With no sink installed the text is dropped, not kept for later: the sink set next ends up with
  // three entries, none of them this one.
  GfsDebugWrite("before any sink");
  auto sink = std::make_shared<TGfsMemoryDebugSink>();
  SetGfsDebugSink(sink);
  GfsDebugWrite("GfsDataSet.DoListSearch: Command is Busy");
  GfsDebugWrite("transfer", 1);
  GfsDebugWrite("installed", 1, "setup");
  ASSERT_EQ(sink->Entries().size(), 3u);
  EXPECT_EQ(sink->Entries()[0].Text, "GfsDataSet.DoListSearch: Command is Busy");
  EXPECT_EQ(sink->Entries()[0].Kind, 0);
  EXPECT_EQ(sink->Entries()[1].Kind, 1);
  EXPECT_EQ(sink->Entries()[2].Source, "setup");

  // Overrides just the form without a source, so the call with "setup" has to fall back to it and
  // meet the same exception.
  struct TFailingSink : TGfsDebugSink {
    void WriteLog(const std::string&, int) override { throw std::runtime_error("disk full"); }
  };
  SetGfsDebugSink(std::make_shared<TFailingSink>());
  EXPECT_NO_THROW(GfsDebugWrite("lost"));
  EXPECT_NO_THROW(GfsDebugWrite("lost", 1, "setup")) << "a sink without sources takes the plain form";
  SetGfsDebugSink(nullptr);
  GfsDebugWrite("after");
  // The test still holds the first sink. Its count of three shows that neither the replaced sink's
  // writes nor the last one reached it.
  EXPECT_EQ(sink->Texts().size(), 3u);
}

}  // namespace
}  // namespace tw
