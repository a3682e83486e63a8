/*
 * Runs the debug log against real stores in a temporary folder and reads the results back from
 * disk. A log owns two stores, one for the program and one shared; it makes them at start, makes
 * them again before a write if they are gone, and copies entries of kind 1 to the shared one. The
 * last test covers creation that fails, that finds a store already there, or that is overtaken by
 * another creation.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "trialbench/testing/WireTestSupport.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "trialbench/newswire/WireDebugLog.h"
#include "platform/time/DateFormat.h"
#include "platform/time/FakeClock.h"

using namespace tw;
using namespace tw::testing;

namespace {

// The temporary folder is declared first because the constructor builds the log path from it.
// Tests may change the settings before they hand them to a log.
struct Log {
  TempDir tmp{"wirelog"};
  TWireDebugLogSettings settings;
  Log() {
    settings.LogFolder = tmp.Path() + "/Log/";
    settings.ComputerName = "STUDIO-PC";
    settings.ProductFolderName = "Tapewarden";
    settings.StoreEntries = 100;
    settings.StoreAverageSize = 512;
  }
};

std::vector<TStoredItem> Items(const std::string& path) {
  std::string problem;
  auto items = ReadStore(path, &problem);
  EXPECT_EQ(problem, "") << path;
  return items;
}

// A folder that cannot be opened gives an empty list too, so an empty result does not prove that
// the folder exists.
std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

}  // namespace

TEST(WireDebugLogTest, StoresAreMadeAtStartAndRecreatedBeforeTheFirstWrite) {
  Log l;
  TWireDebugLog log(l.settings);
  EXPECT_EQ(log.ProgramLogFile(), l.tmp.Path() + "/Log/trialbench/logfile.gxq");
  EXPECT_EQ(log.SharedLogFile(), l.tmp.Path() + "/Log/_Global/logfile.gxq");
  const int64_t size = static_cast<int64_t>(EstimateWireFileSize(100, 512));
  EXPECT_EQ(FileSizeOf(log.ProgramLogFile()), size);
  EXPECT_EQ(FileSizeOf(log.SharedLogFile()), size);

  ASSERT_TRUE(DeleteFileAt(log.ProgramLogFile()));
  ASSERT_TRUE(DeleteFileAt(log.SharedLogFile()));
  log.DebugWrite("Update check started");
  // DebugWrite adds nothing to the shared store, yet its file is made again along with the
  // program's own.
  EXPECT_EQ(FileSizeOf(log.SharedLogFile()), size) << "both stores of the pair come back";
  const auto items = Items(log.ProgramLogFile());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Body, "Update check started");
  EXPECT_EQ(items[0].Info.Source, "STUDIO-PC");
  EXPECT_TRUE(Items(log.SharedLogFile()).empty()) << "kind 0 stays in the program's store";
  EXPECT_EQ(FolderNames(l.tmp.Path() + "/Log/trialbench"), std::vector<std::string>{"logfile.gxq"})
      << "no temporary file is left";
}

TEST(WireDebugLogTest, KindsSourcesAndTheKeywordLine) {
  FakeClock clock;  // Thursday 2026-01-01 00:00 UTC
  ScopedClock useClock(&clock);
  // The fallback keyword line holds a weekday name and a local time, so zone and locale are fixed
  // as well as the clock.
  ScopedTimeZone tz("UTC0");
  ScopedFormatLocale locale("C");
  clock.Advance((13 * 60 + 5) * 60000);
  Log l;
  l.settings.ProgramName = "watchpost";
  TWireDebugLog log(l.settings);
  log.WriteLog("Package   downloaded\r\nfrom server", 0, "updater");
  log.WriteLog("Service installed: Größe", 1, "setup");
  log.WriteLog("", 0, "x");

  const auto own = Items(log.ProgramLogFile());
  ASSERT_EQ(own.size(), 3u);
  // The department code is the kind plus one: kind 0 is filed as 1, kind 1 as 2.
  EXPECT_EQ(own[0].Index.DeptCode, 1);
  EXPECT_EQ(own[0].Index.PriorityCode, 49);
  EXPECT_EQ(own[0].Info.KeyWords, "Package downloaded from server");
  EXPECT_EQ(own[0].Info.Source, "updater");
  EXPECT_EQ(own[0].Info.Version, "Tapewarden");
  // 13:05 is 785 of the day's 1440 minutes, about 0.545 of a day; the tolerance is under a tenth
  // of a second.
  EXPECT_NEAR(own[0].Index.Date, 46023.0 + (13 * 60 + 5) / 1440.0, 1e-6);
  EXPECT_EQ(own[1].Index.DeptCode, 2);
  EXPECT_EQ(own[1].Body, Utf8ToCp1252("Service installed: Größe")) << "the store holds Windows-1252";
  // An empty text has no words for a keyword line, so weekday and time take their place, with a
  // hyphen between hour and minute.
  EXPECT_EQ(own[2].Info.KeyWords, "Log Thursday 13-05");
  EXPECT_EQ(own[2].Body, "");

  const auto shared = Items(log.SharedLogFile());
  ASSERT_EQ(shared.size(), 1u) << "only kind 1 is copied to the shared store";
  EXPECT_EQ(shared[0].Info.Source, "setup");
  EXPECT_EQ(shared[0].Index.DeptCode, 2);
}

TEST(WireDebugLogTest, ACreationThatFailsLeavesNoStoreAndLoggingNeverThrows) {
  Log l;
  const std::string path = l.tmp.Path() + "/Log/trialbench/logfile.gxq";
  // A file size limit makes the creation fail part-way.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The store needs 140 + 100 x 168 + 200 x 768 = 170540 bytes, so 20000 stops it after the
    // header and the small areas.
    rlimit limit{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool made = CreateWireFileAt(path, 100, 512);
    // The log meets the same limit and cannot make its stores either; the child gets to its exit
    // code if neither the constructor nor the write throws.
    TWireDebugLog log(l.settings);
    log.DebugWrite("lost");
    ::_exit(made ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed creation reported success";
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(FolderNames(l.tmp.Path() + "/Log/trialbench").empty()) << "no half-made store is left";

  // The next program creates it whole.
  {
    TWireDebugLog log(l.settings);
    log.DebugWrite("kept");
    ASSERT_EQ(Items(path).size(), 1u);
  }

  // A store that already exists is never replaced, not even one that
  // another program finished while this one was still writing its own.
  EXPECT_TRUE(CreateWireFileAt(path, 200, 0));
  // Success here means that a store is in place, not that it has the size asked for.
  EXPECT_EQ(FileSizeOf(path), static_cast<int64_t>(EstimateWireFileSize(100, 512)));
  const std::string other = l.tmp.Path() + "/Log/_Global/logfile.gxq";
  ASSERT_TRUE(DeleteFileAt(other));
  bool raced = false;
  // The progress call runs a second, complete creation of the same path while the outer one is
  // part-way. The condition lets that happen once and after some bytes are written. The sizes tell
  // the two apart: 170540 bytes for the inner, 187340 for the outer.
  EXPECT_TRUE(CreateWireFileAt(other, 200, 0, [&](int64_t written, int64_t, bool&) {
    if (!raced && written > 0) raced = CreateWireFileAt(other, 100, 512);
  }));
  EXPECT_TRUE(raced);
  EXPECT_EQ(FileSizeOf(other), static_cast<int64_t>(EstimateWireFileSize(100, 512))) << "the first finished wins";
  EXPECT_EQ(FolderNames(l.tmp.Path() + "/Log/_Global"), std::vector<std::string>{"logfile.gxq"});

  // A log folder that cannot be made: nothing is written and nothing throws.
  WriteFile(l.tmp.File("plain"), "x");
  // The parent of this folder is a plain file, so no directory can be made below it.
  l.settings.LogFolder = l.tmp.File("plain") + "/Log";
  TWireDebugLog broken(l.settings);
  broken.DebugWrite("nowhere");
  broken.WriteLog("nowhere", 1, "x");
  EXPECT_FALSE(FileExists(broken.ProgramLogFile()));
}
