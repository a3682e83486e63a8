// Several threads writing through one debug log: every row arrives once and
// the file stays one table under its header.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/util/GfsCsvDebugLog.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"

namespace tw {
namespace {

TEST(GfsCsvDebugLogConcurrencyTest, RowsFromManyThreadsAreWrittenOnceEach) {
  testing::TempDir dir("tw-debuglog-threads");
  TGfsDebugLoggerScope scope(dir.Path());
  constexpr int kThreads = 4, kRows = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRows; ++i) GfsDebugWrite("row-" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = SplitLines(testing::ReadFile(dir.File("DebugLog.Csv")));
  ASSERT_EQ(lines.size(), size_t{1 + kThreads * kRows});
  EXPECT_EQ(lines[0], kGfsDebugLogHeader);
  std::set<std::string> seen;
  for (size_t i = 1; i < lines.size(); ++i) seen.insert(lines[i].substr(lines[i].rfind(',') + 1));
  EXPECT_EQ(seen.size(), size_t{kThreads * kRows});
  EXPECT_EQ(seen.count("row-3-24"), 1u);
}

}  // namespace
}  // namespace tw
