/*
 * Checks as root that AdoptFolderOwner gives a saved file the user and group of its folder while
 * the permission bits stay as they were, and that it reports success for a file in a root-owned
 * folder. Without root rights the test is skipped, since chown to a foreign user needs them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "dialwright/app/FileOwner.h"
#include "service/testing/Capabilities.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(FileOwnerTest, RootHandsFilesToTheFolderOwner) {
  if (geteuid() != 0) TW_SKIP_FOR_WANT_OF("root rights");
  TempDir dir;
  const std::string folder = dir.File("program");
  ASSERT_TRUE(ForceDirectories(folder));
  // Two different ids, so that swapping user and group would show.
  ASSERT_EQ(chown(folder.c_str(), 4321, 4322), 0);
  const std::string file = JoinPath(folder, "Tapewarden.keys");
  ASSERT_TRUE(SaveFileAtomic(file, "key1=x\r\n", 0600));
  EXPECT_TRUE(AdoptFolderOwner(file, folder));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the mode stays as saved
  // A folder owned by root: nothing to do.
  const std::string rootFile = dir.File("other");
  WriteFile(rootFile, "x");
  EXPECT_TRUE(AdoptFolderOwner(rootFile, dir.Path()));
  ASSERT_EQ(stat(rootFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace tw
