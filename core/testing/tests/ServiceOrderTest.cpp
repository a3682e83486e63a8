/*
 * Checks the order among the modules inside the service folder, a finer rule than the floors
 * between top folders. The real tree must have no finding of this rule and no module without a
 * level. A temporary tree then shows which includes pass and which are reported, with the exact
 * texts. The last test pins the level number of sample paths, where -1 means outside the order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/Floors.h"
#include "core/testing/TempDir.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;

// The real tree keeps the order, and every module of the logger has its
// place in it: a new folder outside the levels would be checked by nothing.
TEST(ServiceOrderTest, TheLoggerKeepsTheOrderOfItsModules) {
  std::string report;
  // The checker returns the findings of its other rules too; they are left out here so that this
  // test fails for the module order alone.
  for (const FloorViolation& v : CheckFloors(TW_SOURCE_DIR))
    if (v.Rule == FloorRule::ServiceOrder) report += DescribeViolation(v) + "\n";
  EXPECT_EQ(report, "");
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(fs::path(TW_SOURCE_DIR) / "service")) {
    const std::string name = entry.path().filename().string();
    // Loose files are not modules, and the testing folder is outside the order on purpose, so its
    // level of -1 is no finding.
    if (!entry.is_directory() || name == "testing") continue;
    // The header name is made up: the level comes from the folder, so the file need not exist.
    if (ServiceLevelOf("service/" + name + "/X.h") < 0) outside.push_back(name);
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
}

// A lower module on a higher one, and bottom modules on each other beyond the
// pairs the order lists, beside includes that keep it.
TEST(ServiceOrderTest, AnIncludeOfAHigherOrAnotherBottomModuleIsNamed) {
  TempDir root("service-order");
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root.File(rel)).parent_path());
    WriteFile(root.File(rel), text);
  };
  // Each call gives exactly one line, so the position of a call within a put below is the line
  // number expected in the finding.
  auto inc = [](const std::string& module) { return "#include \"service/" + module + "/X.h\"\n"; };
  // Kept: each level on those below, the bottom pairs, the own module, the
  // harness from tests, and the harness itself, which is outside the order.
  put("service/player/tests/T.cpp", inc("recorder") + inc("player"));
  // Archiver and recorder are both at level 0; this passes because the pair is one of the two the
  // order lists.
  put("service/archiver/A.cpp", inc("recorder"));
  put("service/group/G.cpp", inc("archiver") + inc("player") + inc("recorder") + inc("group"));
  // An include may skip levels: engine, at level 2, reaches the bottom modules directly as well as
  // group.
  put("service/engine/E.cpp", inc("group") + inc("http") + inc("relay") + inc("skim"));
  put("service/commands/C.cpp", inc("engine") + inc("group") + inc("skim"));
  put("service/app/A.cpp", inc("commands") + inc("engine") + inc("recorder"));
  // Tests of a bottom module may use the harness, although the harness itself includes app, the
  // top level.
  put("service/http/tests/T.cpp", "#include \"service/testing/ProgramHarness.h\"\n");
  put("service/testing/H.cpp", inc("app"));
  // Broken.
  put("service/http/H.cpp", inc("group") + inc("engine") + inc("commands") + inc("app"));
  put("service/group/B.cpp", inc("recorder") + inc("engine"));
  put("service/engine/B.cpp", inc("commands"));
  put("service/commands/B.cpp", inc("app"));
  // A tests folder has the level of its module; the harness is the exception, not tests in
  // general.
  put("service/recorder/tests/T.cpp", inc("group"));
  // The listed pairs hold in one direction: player may include recorder, but not the reverse.
  put("service/recorder/R.cpp", inc("player"));
  // Both modules are at level 0 and the pair is not listed, so equal levels alone do not permit an
  // include.
  put("service/relay/R.cpp", inc("http"));
  std::vector<std::string> texts;
  for (const FloorViolation& v : CheckFloors(root.Path())) texts.push_back(DescribeViolation(v));
  const std::string order =
      "recorder player archiver relay skim http < group < engine < commands < app, and at the bottom only player "
      "includes recorder, archiver includes recorder";
  // Builds the expected text from the place and the two modules, so a change of wording is made
  // here once for all ten findings.
  auto broken = [&](const std::string& at, const std::string& from, const std::string& to) {
    return at + " includes \"service/" + to + "/X.h\": a logger module includes only those below it (" + from +
           " includes " + to + "; " + order + ")";
  };
  // Comparing the complete list also proves that the kept files gave no finding. The order is by
  // path, with upper case before lower case, which puts recorder/R.cpp ahead of
  // recorder/tests/T.cpp.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       broken("service/commands/B.cpp:1", "commands", "app"),
                       broken("service/engine/B.cpp:1", "engine", "commands"),
                       broken("service/group/B.cpp:2", "group", "engine"),
                       broken("service/http/H.cpp:1", "http", "group"),
                       broken("service/http/H.cpp:2", "http", "engine"),
                       broken("service/http/H.cpp:3", "http", "commands"),
                       broken("service/http/H.cpp:4", "http", "app"),
                       broken("service/recorder/R.cpp:1", "recorder", "player"),
                       broken("service/recorder/tests/T.cpp:1", "recorder", "group"),
                       broken("service/relay/R.cpp:1", "relay", "http"),
                   }));
}

// The deeper path of the engine test shows that the first folder below service decides the level,
// however far down the file lies. A file directly in service belongs to no module and gets -1, as
// do paths in other top folders.
TEST(ServiceOrderTest, ModulesHaveTheirLevels) {
  struct Row {
    const char* Path;
    int Level;
  } rows[] = {
      {"service/recorder/AudioLoggerRecorder.h", 0},
      {"service/player/X.h", 0},
      {"service/archiver/X.h", 0},
      {"service/relay/X.h", 0},
      {"service/skim/X.h", 0},
      {"service/http/TcpServer.h", 0},
      {"service/group/X.h", 1},
      {"service/engine/tests/T.cpp", 2},
      {"service/commands/X.h", 3},
      {"service/app/X.h", 4},
      {"service/testing/ProgramHarness.h", -1},
      {"service/CMakeLists.txt", -1},
      {"client/app/X.h", -1},
      {"core/Files.h", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(ServiceLevelOf(r.Path), r.Level) << r.Path;
}

}  // namespace
}  // namespace tw::testing
