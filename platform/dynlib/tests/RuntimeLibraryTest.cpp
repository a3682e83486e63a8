/*
 * Checks the run-time binding against small stub libraries, one complete and one lacking its
 * second entry point. The first test binds single files with Load and compares what the queries
 * report. The second puts stubs into a temporary program folder and follows the candidate search
 * through first use, Init, a replaced list and Free.
 */
#include "platform/dynlib/RuntimeLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

using testing::TempDir;

constexpr const char* kName = "libtwprobe.so.1";  // on no system's library path

int Call(void* entry) { return reinterpret_cast<int (*)()>(entry)(); }

TEST(RuntimeLibraryTest, BindsFilesWithTheirRequiredEntryPoints) {
  TempDir dir;
  testing::WriteFile(dir.File("garbage.so"), "this is not a shared library");
  struct Case {
    const char* what;
    std::string path;
    bool secondRequired;
    bool bound;
    // The complete stub has the id 1 and answers 10 * 1 = 10.
    int second;  // what the second entry answers; 0 when null
    // "*" accepts any text that is not empty, as the wording comes from the system's loader.
    std::string error;
  } cases[] = {
      {"complete", TW_PROBE_STUB_FULL, true, true, 10, ""},
      {"required entry missing", TW_PROBE_STUB_PARTIAL, true, false, 0,
       std::string(TW_PROBE_STUB_PARTIAL) + ": no entry point tw_probe_second"},
      {"optional entry missing", TW_PROBE_STUB_PARTIAL, false, true, 0, ""},
      {"no such file", dir.File(kName), true, false, 0, dir.File(kName) + ": no such file"},
      {"not a library", dir.File("garbage.so"), true, false, 0, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TRuntimeLibrary lib(kName, {{"tw_probe_first"}, {"tw_probe_second", c.secondRequired}});
    EXPECT_EQ(lib.Load(c.path) != nullptr, c.bound);
    EXPECT_EQ(lib.Loaded(), c.bound);
    EXPECT_EQ(lib.LoadedFrom(), c.bound ? c.path : "");
    if (c.error == "*") {
      EXPECT_FALSE(lib.LoadError().empty());
    } else {
      EXPECT_EQ(lib.LoadError(), c.error);
    }
    // The partial stub appears twice; where its second entry is optional it is bound, and no name
    // is reported.
    EXPECT_EQ(lib.MissingEntryPoint(), c.path == TW_PROBE_STUB_PARTIAL && !c.bound ? "tw_probe_second" : "");
    EXPECT_EQ(lib.Entry(0) != nullptr, c.bound);
    EXPECT_EQ(lib.Entry(1) != nullptr, c.second != 0);
    if (c.second) {
      EXPECT_EQ(Call(lib.Entry(1)), c.second);
    }
    EXPECT_EQ(lib.Entry(2), nullptr);  // past the list
    if (!c.bound && c.path == TW_PROBE_STUB_PARTIAL) {
      EXPECT_FALSE(testing::LibraryStillLoaded(c.path));
    }
    // The destructor releases nothing, so a stub left bound would still be loaded when the next
    // test checks for that in the same process.
    lib.Free();
  }
}

// Bound on first use from the program folder's copy; a copy there that cannot
// be bound leaves the search to go on with the next candidate.
TEST(RuntimeLibraryTest, SearchesTheCandidatesInOrder) {
  TempDir home;
  testing::ScopedEnv env("TAPEWARDEN_HOME", home.Path());
  const std::string local = home.File(kName);
  TRuntimeLibrary lib(kName, {{"tw_probe_first"}, {"tw_probe_second"}});
  ASSERT_EQ(lib.Candidates(), (std::vector<std::string>{local, kName}));

  // Candidates() does not decide the binding, so a copy made only now is still found by the first
  // Entry call.
  std::filesystem::copy_file(TW_PROBE_STUB_FULL, local);
  EXPECT_EQ(Call(lib.Entry(0)), 1);  // decided here
  EXPECT_EQ(lib.LoadedFrom(), local);
  lib.Free();

  // copy_file refuses an existing target by default, so the old copy is removed first.
  std::filesystem::remove(local);
  std::filesystem::copy_file(TW_PROBE_STUB_PARTIAL, local);
  EXPECT_FALSE(lib.Init());
  EXPECT_EQ(lib.Entry(0), nullptr);
  // Both candidates fail here, and the error kept is that of the last one, the plain name.
  EXPECT_NE(lib.LoadError().find(kName), std::string::npos) << lib.LoadError();

  lib.SetCandidates({local, TW_PROBE_STUB_FULL});
  EXPECT_TRUE(lib.Init());
  EXPECT_EQ(lib.LoadedFrom(), TW_PROBE_STUB_FULL);
  EXPECT_EQ(lib.Entries().size(), 2u);

  // Changing the list does not rebind: the stub bound by the last Init stays until Free.
  lib.SetCandidates({});
  EXPECT_EQ(lib.Candidates(), (std::vector<std::string>{local, kName}));
  lib.Free();
  // Free counts as a decision, so this query does not start a new search.
  EXPECT_FALSE(lib.Loaded());
  EXPECT_FALSE(testing::LibraryStillLoaded(TW_PROBE_STUB_FULL));
}

}  // namespace
}  // namespace tw
