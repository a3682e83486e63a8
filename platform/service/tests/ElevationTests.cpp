/*
 * Checks how a program is restarted with administrator rights through pkexec, and what the new
 * instance does with the parameters it is given. One group of tests feeds plain data to the
 * parameter parser and the command line builder. The other runs small shell scripts in the place
 * of pkexec and the program, so no password dialog appears. Variables come in through FakeEnv and
 * not from the process, which keeps the results independent of the machine. A restart counts as
 * started once the new instance creates the notify file whose path it was handed.
 */
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/TempDir.h"
#include "platform/service/Elevation.h"
#include "core/Files.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The map is captured by value, so the reader may outlive the argument. A name that is not in the
// map gives nullopt, which differs from a variable set to an empty string.
TEnvReader FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceControlParamsTest, OnlyExactlyThreeWithTheExactFirstParameter) {
  struct Case {
    std::vector<std::string> params;
    bool request;
    std::optional<int> top, left;
  };
  // The first word and the count decide whether this is a request at all, and the two numbers are
  // then judged one by one. So "top" loses only Top while Left is still 340, but a fourth word or
  // a trailing space in the first one refuses the whole list.
  const Case cases[] = {
      {{"SERVICE_CONTROL", "120", "340"}, true, 120, 340},
      {{"SERVICE_CONTROL", "-20", "0"}, true, -20, 0},
      {{"SERVICE_CONTROL", "top", "340"}, true, std::nullopt, 340},  // a part that is no integer is skipped
      {{"SERVICE_CONTROL", "120", "3.5"}, true, 120, std::nullopt},
      {{"service_control", "120", "340"}, false, {}, {}},
      {{"SERVICE_CONTROL ", "120", "340"}, false, {}, {}},
      {{"SERVICE_CONTROL", "120", "340", "9"}, false, {}, {}},
      {{"SERVICE_CONTROL", "120"}, false, {}, {}},
      {{"SERVICE_CONTROL"}, false, {}, {}},
      {{}, false, {}, {}},
  };
  for (const Case& c : cases) {
    const auto r = ParseServiceControlParams(c.params);
    ASSERT_EQ(r.has_value(), c.request) << c.params.size();
    if (!r) continue;
    EXPECT_EQ(r->Top, c.top);
    EXPECT_EQ(r->Left, c.left);
  }
}

TEST(ElevationArgvTest, PassesDisplayAndFoldersThroughEnv) {
  TElevationSpec desc;
  desc.ProgramPath = "/opt/tapewarden/dialwright";
  desc.Top = 120;
  desc.Left = 340;
  desc.NotifyFile = "/tmp/x/started";
  desc.DataFolder = "/home/op/.local/share/tapewarden";
  const auto argv = BuildElevationArgv(
      desc, FakeEnv({{"DISPLAY", ":99"}, {"XAUTHORITY", "/run/user/1000/xauth"}, {"TAPEWARDEN_HOME", "/srv/logger"}}));
  // The order matters as much as the content: env takes leading NAME=value words as assignments
  // and runs the first word that is not one. Each assignment must therefore stand before the
  // program path, and the parameters after it.
  const std::vector<std::string> expected = {"pkexec",
                                             "/usr/bin/env",
                                             "DISPLAY=:99",
                                             "XAUTHORITY=/run/user/1000/xauth",
                                             "TAPEWARDEN_HOME=/srv/logger",
                                             "TAPEWARDEN_DATA=/home/op/.local/share/tapewarden",
                                             "TAPEWARDEN_ELEVATION_NOTIFY=/tmp/x/started",
                                             "/opt/tapewarden/dialwright",
                                             "SERVICE_CONTROL",
                                             "120",
                                             "340"};
  EXPECT_EQ(argv, expected);

  // No XAUTHORITY: the cookie file in the caller's home.
  TempDir home;
  WriteFile(home.File(".Xauthority"), "cookie");
  const auto withHome = BuildElevationArgv(desc, FakeEnv({{"DISPLAY", ":0"}, {"HOME", home.Path()}}));
  EXPECT_NE(std::find(withHome.begin(), withHome.end(), "XAUTHORITY=" + home.File(".Xauthority")), withHome.end());

  // A path env would take for an assignment is refused.
  desc.ProgramPath = "/opt/a=b/dialwright";
  std::string error;
  // With this path env would set a variable "/opt/a" to "b/dialwright" and then try to run
  // SERVICE_CONTROL. The refusal shows as an empty vector together with an error text.
  EXPECT_TRUE(BuildElevationArgv(desc, FakeEnv({}), &error).empty());
  EXPECT_FALSE(error.empty());
}

class ElevationRunTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir.File(name);
    WriteFile(path, "#!/bin/sh\n" + body);
    // Without the execute bit the script could not be run as a program, and the tests would see a
    // failed launch instead of the script's own exit code.
    chmod(path.c_str(), 0755);
    return path;
  }
  // PATH lets the scripts find tools such as sleep and serves the lookup of a bare pkexec name.
  // TMPDIR points into the test's own folder, which is listed afterwards for leftovers.
  TEnvReader Env() {
    return FakeEnv({{"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":42"}, {"TMPDIR", dir.Path()}});
  }
  TElevationOptions Fast() {
    TElevationOptions o;
    o.Timeout = std::chrono::seconds(10);
    o.PollInterval = std::chrono::milliseconds(10);
    return o;
  }
  TempDir dir;
};

TEST_F(ElevationRunTest, StartedOnceTheElevatedInstanceReports) {
  TElevationSpec desc;
  desc.Pkexec = Script("pkexec", "exec \"$@\"\n");
  // The stand-in program records what it got and reports as the real one does.
  desc.ProgramPath = Script("program", "printf '%s\\n' \"$@\" \"$DISPLAY\" > " + dir.File("got") +
                                           "\nexec >/dev/null 2>&1\n: > \"$TAPEWARDEN_ELEVATION_NOTIFY\"\nsleep 1\n");
  desc.Top = 7;
  desc.Left = 9;
  int polls = 0;
  TElevationOptions o = Fast();
  o.ProcessEvents = [&] { ++polls; };
  std::string detail;
  EXPECT_EQ(RunElevated(desc, Env(), o, &detail), TElevationResult::Started) << detail;
  // The script writes this file before it creates the notify file, so after a Started result it is
  // complete. The last line is DISPLAY, which shows that the variable came through env.
  EXPECT_EQ(ReadFile(dir.File("got")), "SERVICE_CONTROL\n7\n9\n:42\n");
  // The private notify folder is gone again.
  std::string listing;
  testing::RunProgram({"ls", dir.Path()}, &listing);
  EXPECT_EQ(listing.find("program-elevate"), std::string::npos) << listing;
}

TEST_F(ElevationRunTest, RefusedMissingAndFailedRestarts) {
  TElevationSpec desc;
  desc.ProgramPath = "/bin/true";
  // 126 and 127 are the codes pkexec itself uses for a dismissed dialog and a missing
  // authorization, so both read as Refused. Another code such as 1 is a plain failure.
  desc.Pkexec = Script("pkexec-dismissed", "exit 126\n");
  EXPECT_EQ(RunElevated(desc, Env(), Fast()), TElevationResult::Refused);
  desc.Pkexec = Script("pkexec-denied", "exit 127\n");
  EXPECT_EQ(RunElevated(desc, Env(), Fast()), TElevationResult::Refused);
  desc.Pkexec = Script("pkexec-broken", "exit 1\n");
  EXPECT_EQ(RunElevated(desc, Env(), Fast()), TElevationResult::Failed);
  desc.Pkexec = dir.File("no-such-pkexec");
  EXPECT_EQ(RunElevated(desc, Env(), Fast()), TElevationResult::NoPkexec);
  // A name without a slash is searched for along PATH, unlike the full path above, yet both must
  // end in the same result.
  desc.Pkexec = "pkexec-nowhere-on-path";
  EXPECT_EQ(RunElevated(desc, Env(), Fast()), TElevationResult::NoPkexec);
  for (auto r : {TElevationResult::NoPkexec, TElevationResult::Refused, TElevationResult::Failed})
    EXPECT_FALSE(ElevationFailureText(r).empty());

  // Giving up after the time-out.
  desc.Pkexec = Script("pkexec-hangs", "exec >/dev/null 2>&1\nsleep 5\n");
  TElevationOptions o = Fast();
  // The script sleeps for 5 s and never creates the notify file, so only the limit of 100 ms can
  // end the wait.
  o.Timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(RunElevated(desc, Env(), o), TElevationResult::Failed);
}

TEST_F(ElevationRunTest, ReportCreatesOnlyANewFile) {
  const std::string notify = dir.File("started");
  ReportElevatedStart(FakeEnv({}));  // not elevated: nothing
  ReportElevatedStart(FakeEnv({{kElevationNotifyVar, notify}}));
  EXPECT_TRUE(FileExists(notify));
  // Never through a link.
  const std::string target = dir.File("target"), link = dir.File("link");
  // The target does not exist yet. An ordinary create would follow the link and make it, so its
  // absence afterwards proves that the link was not followed.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ReportElevatedStart(FakeEnv({{kElevationNotifyVar, link}}));
  EXPECT_FALSE(FileExists(target));
}

}  // namespace
}  // namespace tw
