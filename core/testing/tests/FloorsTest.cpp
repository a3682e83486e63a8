/*
 * Checks the include rules between the folders of the source tree. The first test runs the checker
 * on the real tree and expects no finding. The second builds a small tree in a temporary folder,
 * with files that keep the rules beside files that break them, and compares the full list of
 * findings. The last one maps single paths to their floor number and program name, the two values
 * the rules rest on.
 */
#include "core/testing/Floors.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/TempDir.h"

namespace tw::testing {
namespace {

TEST(FloorsTest, TheTreeKeepsItsFloors) {
  std::string report;
  // The findings are joined into one text, so a failing comparison with the empty text prints each
  // offending include.
  for (const FloorViolation& v : CheckFloors(TW_SOURCE_DIR)) report += DescribeViolation(v) + "\n";
  EXPECT_EQ(report, "");
}

// Each rule on a deliberately wrong include, beside includes that keep them.
TEST(FloorsTest, EachBrokenRuleIsNamedWithItsFileAndLine) {
  TempDir root("floors");
  // Creates the parent folders first, because opening a file for writing does not create them.
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root.File(rel)).parent_path());
    WriteFile(root.File(rel), text);
  };
  // Kept: own floor and below, tests on the harness, programs on the client
  // floor, fixtures.
  put("core/Ok.cpp", "#include \"core/Files.h\"\n#include <vector>\n");
  put("platform/ui/Prompt.h", "#include \"core/TextCodec.h\"\n");
  put("client/net/tests/T.cpp", "#include \"service/testing/ProgramHarness.h\"\n");
  put("reelhouse/app/tests/T.cpp", "#include \"service/testing/ProgramHarness.h\"\n#include \"client/testing/FakeLogger.h\"\n");
  put("clipdeck/app/Main.cpp", "#include \"client/net/SocketStream.h\"\n#include \"shared/mp3/LameEncoder.h\"\n");
  // From service, on floor 3, this include would reach up to floor 4; the file passes because it
  // lies below tests/data.
  put("service/a/tests/data/Fixture.h", "#include \"watchpost/x.h\"\n");
  // Broken.
  put("core/Bad.cpp", "// up\n#include \"core/Files.h\"\n  #  include \"platform/time/Clock.h\"\n");
  put("platform/audio/Wrong.h", "#include \"shared/csv/CsvDataSet.h\"\n");
  put("platform/ui/Grid.h", "#include <QTableView>\n#include \"shared/csv/CsvDataSet.h\"\n");
  // Tests are bound by the floors too: the first include, of the core helpers, is allowed, while
  // the second climbs from floor 2 to floor 3.
  put("shared/csv/tests/T.cpp", "#include \"core/testing/TempDir.h\"\n#include \"client/net/SocketStream.h\"\n");
  put("client/extract/X.cpp", "#include \"clipdeck/ui/Y.h\"\n#include \"service/mp3/Z.h\"\n");
  // Unlike service/testing, which the client test above may include, the other service folders
  // stay closed to client tests.
  put("client/logger/tests/T.cpp", "#include \"service/commands/ClientCommands.h\"\n");
  // Floor 4 on floor 3 would satisfy the floor rule; this breaks the program rule, since service
  // counts as a program.
  put("dialwright/app/A.cpp", "#include \"service/group/ReadyLoggerEnv.h\"\n");
  // Both folders are on floor 4, so the floor rule has no objection and the program rule alone
  // catches it.
  put("watchpost/app/B.cpp", "#include \"reelhouse/util/Volumes.h\"\n");
  put("service/engine/C.cpp", "#include \"client/net/SocketStream.h\"\n");
  const auto found = CheckFloors(root.Path());
  std::vector<std::string> texts;
  for (const auto& v : found) texts.push_back(DescribeViolation(v));
  const std::string floor = "a file includes only its own floor and those below it";
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "client/extract/X.cpp:1 includes \"clipdeck/ui/Y.h\": " + floor + " (floor 3 includes floor 4)",
                       "client/extract/X.cpp:2 includes \"service/mp3/Z.h\": the logger and the client floor never "
                       "include each other (client includes service)",
                       "client/logger/tests/T.cpp:1 includes \"service/commands/ClientCommands.h\": the logger and "
                       "the client floor never include each other (client includes service)",
                       "core/Bad.cpp:3 includes \"platform/time/Clock.h\": " + floor + " (floor 0 includes floor 1)",
                       "dialwright/app/A.cpp:1 includes \"service/group/ReadyLoggerEnv.h\": a program never includes "
                       "another program's folder (dialwright includes service)",
                       "platform/audio/Wrong.h:1 includes \"shared/csv/CsvDataSet.h\": " + floor +
                           " (floor 1 includes floor 2)",
                       "platform/ui/Grid.h:2 includes \"shared/csv/CsvDataSet.h\": " + floor +
                           " (floor 1 includes floor 2)",
                       "service/engine/C.cpp:1 includes \"client/net/SocketStream.h\": the logger and the client "
                       "floor never include each other (service includes client)",
                       "shared/csv/tests/T.cpp:2 includes \"client/net/SocketStream.h\": " + floor +
                           " (floor 2 includes floor 3)",
                       "watchpost/app/B.cpp:1 includes \"reelhouse/util/Volumes.h\": a program never includes "
                       "another program's folder (watchpost includes reelhouse)",
                   }));
}

// Paths outside the known folders, such as library headers or a file at the root, have floor -1
// and an empty program. Having a floor does not make a folder a program: client and service share
// floor 3, but service alone has a program name.
TEST(FloorsTest, FoldersHaveTheirFloorsAndPrograms) {
  struct Row {
    const char* Path;
    int Floor;
    const char* Program;
  } rows[] = {
      {"core/Files.h", 0, ""},          {"platform/net/Socket.h", 1, ""},   {"shared/csv/CsvData.h", 2, ""},
      {"service/http/TcpServer.h", 3, "service"}, {"client/net/SocketStream.h", 3, ""},
      {"clipdeck/app/MainForm.h", 4, "clipdeck"}, {"reelhouse/app/X.h", 4, "reelhouse"},
      {"watchpost/app/X.h", 4, "watchpost"},      {"trialbench/app/X.h", 4, "trialbench"},
      {"dialwright/app/X.h", 4, "dialwright"},    {"gtest/gtest.h", -1, ""},
      {"README.md", -1, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FloorOf(r.Path), r.Floor) << r.Path;
    EXPECT_EQ(ProgramOf(r.Path), r.Program) << r.Path;
  }
}

}  // namespace
}  // namespace tw::testing
