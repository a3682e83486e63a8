/*
 * Starts real detached programs and checks what they inherit, then checks the errors for starts
 * that cannot work. The first test lets a shell script report its folder, arguments, environment
 * and descriptors into a file, which the test polls because it has no other channel to the
 * program. The second walks a table of broken starts and compares the beginning of each error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "platform/service/Spawn.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The text of a file once a detached program has finished writing it ("done" last).
std::string WaitForReport(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The shell creates the file before the script prints anything, so existence proves nothing;
    // only the closing "done" line shows that the report is complete. On a time-out the empty
    // result fails the caller's comparison.
    if (auto text = ReadWholeFile(path); text && text->find("done\n") != std::string::npos) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(SpawnDetachedTest, RunsInItsFolderWithItsEnvironmentAndOnlyTheDescriptorsHandedOn) {
  TempDir dir;
  const std::string script = dir.File("report.sh");
  // Where it runs, what it got, the bytes behind the kept descriptor, and
  // whether the other one is open.
  WriteFile(script,
            "#!/bin/sh\n"
            "{ pwd; echo \"$1|$2\"; echo \"$SPAWN_TEST\"; cat \"/proc/self/fd/$KEPT\"; echo;"
            "  [ -e \"/proc/self/fd/$CLOSED\" ] && echo open || echo closed; echo done; } > \"$OUT\"\n");
  ::chmod(script.c_str(), 0755);
  WriteFile(dir.File("kept"), "package bytes");
  WriteFile(dir.File("closed"), "x");
  // The flags are the reverse of what the child should see: the kept descriptor would normally
  // close on exec and the other would be inherited. Only the KeepDescriptors list can therefore
  // explain the expected result.
  const int kept = ::open(dir.File("kept").c_str(), O_RDONLY | O_CLOEXEC);
  const int closed = ::open(dir.File("closed").c_str(), O_RDONLY);  // inheritable, yet not handed on
  ASSERT_GE(kept, 3);
  ASSERT_GE(closed, 3);
  ASSERT_TRUE(ForceDirectories(dir.File("work folder")));

  TDetachedStart start;
  // A shell would split "a b" and execute "$(x)"; both must arrive unchanged as $1 and $2.
  start.Argv = {script, "a b", "$(x)"};
  start.Environment = {"SPAWN_TEST=yes", "OUT=" + dir.File("out"), "KEPT=" + std::to_string(kept),
                       "CLOSED=" + std::to_string(closed), "PATH=/usr/bin:/bin"};
  start.WorkingFolder = dir.File("work folder");
  start.KeepDescriptors = {kept};
  pid_t pid = 0;
  std::string error;
  ASSERT_TRUE(SpawnDetached(start, pid, &error)) << error;
  EXPECT_GT(pid, 0);
  // The file behind the kept descriptor has no newline, so the script's bare echo ends the
  // "package bytes" line.
  EXPECT_EQ(WaitForReport(dir.File("out")),
            dir.File("work folder") + "\na b|$(x)\nyes\npackage bytes\nclosed\ndone\n");
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "this process's descriptor is left as it was";
  ::close(kept);
  ::close(closed);
}

TEST(SpawnDetachedTest, ReportsWhatKeepsAProgramFromStarting) {
  TempDir dir;
  struct Case {
    const char* what;
    TDetachedStart start;
    const char* error;
  };
  auto with = [&](std::vector<std::string> argv, std::string folder, std::vector<int> keep, std::string log) {
    TDetachedStart s;
    s.Argv = std::move(argv);
    s.WorkingFolder = std::move(folder);
    s.KeepDescriptors = std::move(keep);
    // An empty log leaves LogPath at its default, so only the last case asks for a log file.
    if (!log.empty()) s.LogPath = std::move(log);
    return s;
  };
  const Case cases[] = {
      {"no program", with({}, "/", {}, ""), "No program to start."},
      {"missing program", with({dir.File("none")}, "/", {}, ""), "Unable to run "},
      {"missing folder", with({"/bin/true"}, dir.File("gone"), {}, ""), "Unable to start /bin/true in "},
      {"standard descriptor", with({"/bin/true"}, "/", {1}, ""), "The descriptor 1 cannot be handed"},
      {"closed descriptor", with({"/bin/true"}, "/", {999}, ""), "The descriptor 999 cannot be handed"},
      {"log folder missing", with({"/bin/true"}, "/", {}, dir.File("no/log")), "Unable to open the log file "},
  };
  for (const Case& c : cases) {
    pid_t pid = 0;
    std::string error;
    EXPECT_FALSE(SpawnDetached(c.start, pid, &error)) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace tw
