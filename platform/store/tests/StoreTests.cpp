/*
 * Exercises the registry store, the folder lookup and the content types against temporary files
 * and scoped environment variables. The checks within a test build on each other: later
 * expectations rely on values, files or settings made earlier in it, so their order matters.
 */
#include <gtest/gtest.h>

#include "core/Files.h"
#include "platform/store/ContentTypes.h"
#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"

using namespace tw;

TEST(RegistryStoreTest, ValuesKeysAndCase) {
  tw::testing::TempDir dir;
  RegistryStore reg(dir.File("sys/registry.txt"));
  EXPECT_EQ(reg.ReadString("Software/Tapewarden", "X", "def"), "def");
  // Backslashes and the trailing one must normalize to the key read below, while '=' and the line
  // break in the value must survive the file's escaping.
  ASSERT_TRUE(reg.WriteString("Software\\Tapewarden\\", "Origins", "a=b\r\nc"));
  ASSERT_TRUE(reg.WriteInt("Software/Tapewarden/Ports", "COM1", 7));
  EXPECT_EQ(reg.ReadString("software/TAPEWARDEN", "origins", ""), "a=b\r\nc");
  EXPECT_EQ(reg.ReadInt("Software/Tapewarden/Ports", "com1", 0), 7);
  EXPECT_EQ(reg.SubKeys("Software/Tapewarden"), std::vector<std::string>{"Ports"});
  // A second store object on the same file sees the change.
  RegistryStore other(reg.Path());
  ASSERT_TRUE(other.WriteString("Software/Tapewarden", "Origins", "x"));
  EXPECT_EQ(reg.ReadString("Software/Tapewarden", "Origins", ""), "x");
  ASSERT_TRUE(reg.DeleteKey("Software/Tapewarden"));
  // Ports was never named in the deletion; it goes because it lies below the deleted key.
  EXPECT_FALSE(reg.KeyExists("Software/Tapewarden/Ports"));
}

TEST(FoldersTest, HomeStandsInForProgramFolder) {
  tw::testing::ScopedEnv home("TAPEWARDEN_HOME", "/tmp/somewhere/");
  // An empty variable counts as unset, so the lookup moves on to TAPEWARDEN_HOME.
  tw::testing::ScopedEnv data("TAPEWARDEN_DATA", "");
  EXPECT_EQ(ProgramFolder(), "/tmp/somewhere");
  EXPECT_EQ(SystemDataFolder(), "/tmp/somewhere/.system");
}

TEST(FoldersTest, UserFoldersFollowTheBaseDirectoryRules) {
  tw::testing::TempDir dir;
  tw::testing::ScopedEnv home("HOME", dir.Path() + "/");
  tw::testing::ScopedEnv config("XDG_CONFIG_HOME", "");
  EXPECT_EQ(UserHomeFolder(), dir.Path());
  EXPECT_EQ(UserConfigFolder(), dir.Path() + "/.config");
  EXPECT_EQ(UserDocumentsFolder(), dir.Path() + "/Documents");
  ASSERT_TRUE(ForceDirectories(dir.File(".config")));
  tw::testing::WriteFile(dir.File(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(UserDocumentsFolder(), dir.Path() + "/Papers");
  {
    // Scoped to this block, so that the settings folder is the one under HOME again afterwards.
    tw::testing::ScopedEnv other("XDG_CONFIG_HOME", dir.File("elsewhere"));
    EXPECT_EQ(UserConfigFolder(), dir.File("elsewhere"));
    EXPECT_EQ(UserDocumentsFolder(), dir.Path() + "/Documents");  // no user-dirs.dirs there
  }
  // Without HOME: the password database's entry.
  tw::testing::ScopedEnv noHome("HOME", "");
  EXPECT_FALSE(UserHomeFolder().empty());
  EXPECT_EQ(UserHomeFolder()[0], '/');
}

TEST(ContentTypesTest, BuiltInTableThenTheSystemFile) {
  tw::testing::TempDir dir;
  tw::testing::WriteFile(dir.File("mime.types"),
            "# types\naudio/x-test\t\ttst tt\ntext/plain txt\naudio/mpeg mpga mp3\n\napplication/x-empty\n");
  SetMimeTypesFile(dir.File("mime.types"));
  EXPECT_EQ(GetMimeType(".TST"), "audio/x-test");
  EXPECT_EQ(GetMimeType(".tt"), "audio/x-test");
  EXPECT_EQ(GetMimeType(".mp3"), "audio/mpeg");
  EXPECT_EQ(GetMimeType(".jpg"), "image/jpeg");  // built in, whatever the file says
  EXPECT_EQ(GetMimeType(".nope"), "");
  // An extension without its leading dot finds nothing, although the file lists "tst".
  EXPECT_EQ(GetMimeType("tst"), "");
  EXPECT_EQ(GetMimeExtnFromTypeName("AUDIO/X-TEST"), ".tst");
  // The file lists mpga first for this type, so ".mp3" shows that the built-in table is asked
  // before it.
  EXPECT_EQ(GetMimeExtnFromTypeName("audio/mpeg"), ".mp3");
  EXPECT_EQ(GetMimeExtnFromTypeName("application/x-empty"), "");
  EXPECT_EQ(GetMimeExtnFromTypeName("nothing/here"), "");
  // Without the file, types known only from it are gone and the built-in ones remain.
  SetMimeTypesFile(dir.File("missing"));
  EXPECT_EQ(GetMimeType(".tst"), "");
  EXPECT_EQ(GetMimeType(".txt"), "text/plain");
  // The path outlives this test, so it is set back for tests that run later in the process.
  SetMimeTypesFile("/etc/mime.types");
}
