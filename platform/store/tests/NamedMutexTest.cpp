/*
 * Checks that holders of one name coexist and that the name counts as held until the last one lets
 * go, with a temporary runtime folder in place of the user's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "core/testing/TempDir.h"
#include "platform/store/NamedMutex.h"

using namespace tw;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;

TEST(NamedMutexTest, MarksRunningCopiesAndNeverStopsASecondOne) {
  TempDir runtime("tw-runtime");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.Path());
  EXPECT_EQ(TNamedMutex::LockFileName("QUVClipdeckActive"), runtime.Path() + "/QUVClipdeckActive.lock");
  EXPECT_FALSE(TNamedMutex::Exists("QUVClipdeckActive"));
  // On the heap, so that it can be released while the second holder lives on.
  auto first = std::make_unique<TNamedMutex>("QUVClipdeckActive");
  TNamedMutex second("QUVClipdeckActive");
  EXPECT_TRUE(first->Held());
  EXPECT_TRUE(second.Held()) << "a second copy runs normally";
  EXPECT_TRUE(TNamedMutex::Exists("QUVClipdeckActive"));
  // Nobody created this lock file, so the probe already ends at the open.
  EXPECT_FALSE(TNamedMutex::Exists("OtherProgram"));
  struct stat st {};
  ASSERT_EQ(::stat(first->FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.reset();
  EXPECT_TRUE(TNamedMutex::Exists("QUVClipdeckActive")) << "the second copy still holds it";
}

TEST(NamedMutexTest, ReleasedWithItsLastHolder) {
  TempDir runtime("tw-runtime");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.Path());
  { TNamedMutex held("Name"); }
  EXPECT_FALSE(TNamedMutex::Exists("Name"));
  // A relative path counts as unset, which leads to the per-user folder under /tmp.
  ScopedEnv relative("XDG_RUNTIME_DIR", "relative/path");
  EXPECT_EQ(TNamedMutex::LockFileName("Name").rfind("/tmp/tapewarden-", 0), 0u);
}
