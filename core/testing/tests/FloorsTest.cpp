#include "core/testing/Floors.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/TempDir.h"

namespace tw::testing {
namespace {

TEST(FloorsTest, TheTreeKeepsItsFloors) {
  std::string report;
  for (const FloorViolation& v : CheckFloors(TW_SOURCE_DIR)) report += DescribeViolation(v) + "\n";
  EXPECT_EQ(report, "");
}

TEST(FloorsTest, AnIncludeFromAboveIsNamedWithItsFile) {
  TempDir root("floors");
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root.File(rel)).parent_path());
    WriteFile(root.File(rel), text);
  };
  put("core/Ok.cpp", "#include \"core/Files.h\"\n#include <vector>\n");
  put("core/Bad.cpp", "// up\n#include \"core/Files.h\"\n  #  include \"platform/time/Clock.h\"\n");
  put("platform/store/Bad.h", "#include \"service/http/HttpHelpers.h\"\n");
  put("platform/ui/Grid.h", "#include \"shared/csv/CsvDataSet.h\"\n");
  put("platform/audio/Wrong.h", "#include \"shared/csv/CsvDataSet.h\"\n");
  put("shared/csv/tests/T.cpp", "#include \"core/testing/TempDir.h\"\n#include \"setup/app/Elevation.h\"\n");
  put("service/a/A.cpp", "#include \"setup/app/Elevation.h\"\n#include \"shared/csv/CsvData.h\"\n");
  put("service/a/tests/data/Fixture.h", "#include \"monitor/x.h\"\n");
  const auto found = CheckFloors(root.Path());
  std::vector<std::string> texts;
  for (const auto& v : found) texts.push_back(DescribeViolation(v));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "core/Bad.cpp:3 includes \"platform/time/Clock.h\" from a higher floor",
                       "platform/audio/Wrong.h:1 includes \"shared/csv/CsvDataSet.h\" from a higher floor",
                       "platform/store/Bad.h:1 includes \"service/http/HttpHelpers.h\" from a higher floor",
                       "shared/csv/tests/T.cpp:2 includes \"setup/app/Elevation.h\" from a higher floor",
                   }));
}

TEST(FloorsTest, FoldersHaveTheirFloors) {
  EXPECT_EQ(FloorOf("core/Files.h"), 0);
  EXPECT_EQ(FloorOf("platform/net/Socket.h"), 1);
  EXPECT_EQ(FloorOf("shared/csv/CsvData.h"), 2);
  EXPECT_EQ(FloorOf("monitor/MonitorMain.h"), 3);
  EXPECT_EQ(FloorOf("gtest/gtest.h"), -1);
  EXPECT_EQ(FloorOf("README.md"), -1);
}

}  // namespace
}  // namespace tw::testing
