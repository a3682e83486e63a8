#include <gtest/gtest.h>

#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"

using namespace tw;

TEST(RegistryStoreTest, ValuesKeysAndCase) {
  tw::testing::TempDir dir;
  RegistryStore reg(dir.File("sys/registry.txt"));
  EXPECT_EQ(reg.ReadString("Software/Tapewarden", "X", "def"), "def");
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
  EXPECT_FALSE(reg.KeyExists("Software/Tapewarden/Ports"));
}

TEST(FoldersTest, HomeStandsInForProgramFolder) {
  tw::testing::ScopedEnv home("TAPEWARDEN_HOME", "/tmp/somewhere/");
  tw::testing::ScopedEnv data("TAPEWARDEN_DATA", "");
  EXPECT_EQ(ProgramFolder(), "/tmp/somewhere");
  EXPECT_EQ(SystemDataFolder(), "/tmp/somewhere/.system");
}
