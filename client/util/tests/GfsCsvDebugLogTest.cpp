/*
 * Checks the CSV debug log by writing through it and reading the files back from a temporary
 * folder. The fixture's tests call the logger directly and cover row order, header repair,
 * trimming, message cells and the event. The last test goes through GfsDebugWrite with the logger
 * installed by a scope, and checks that rows stop when the scope ends.
 */
#include "client/util/GfsCsvDebugLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "client/fileshare/GfsGlobals.h"

namespace tw {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class GfsCsvDebugLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines(const std::string& name) const { return SplitLines(ReadFile(fDir.File(name))); }

  // Must stay above fLog: members are built in this order, and the logger needs the folder's path.
  TempDir fDir{"tw-debuglog"};
  TGfsDebugLogger fLog{fDir.Path()};
};

TEST_F(GfsCsvDebugLogTest, FirstWriteMakesHeaderAndRowAndTheNewestRowComesFirst) {
  SetGfsLogonValue(TGfsLogonValue::SiteName, "Site A");
  fLog.WriteLog("first", 0);
  fLog.WriteLog("second message", 0);
  // The logon value is global; it is cleared before the first check, so a failing ASSERT cannot
  // leave it set for other tests.
  SetGfsLogonValue(TGfsLogonValue::SiteName, "");
  const std::vector<std::string> lines = Lines("DebugLog.Csv");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kGfsDebugLogHeader);
  // Newest first; the cells: time, site, user, product, client user, client application, message.
  const std::string tail = ", \"Site A\", \"\", \"Gazetrix4\",\"\",\"\",";
  EXPECT_NE(lines[1].find(tail + "\"second message\""), std::string::npos) << lines[1];
  // "first" has no blank, comma or quote and stays bare, while "second message" is quoted for its
  // blank.
  EXPECT_NE(lines[2].find(tail + "first"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[1].front(), '"');
}

TEST_F(GfsCsvDebugLogTest, AForeignFirstLineIsReplacedByTheHeader) {
  // Only the first line is given up for the header; the old row below it must survive, after the
  // new one.
  WriteFile(fDir.File("Tx.Csv"), "not a header\r\n\"old\", \"row\"\r\n");
  fLog.WriteLog("sent", 1);
  const std::vector<std::string> lines = Lines("Tx.Csv");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kGfsDebugLogHeader);
  EXPECT_NE(lines[1].find("sent"), std::string::npos);
  EXPECT_EQ(lines[2], "\"old\", \"row\"");
  // A header in other letter case is kept as the header (and rewritten).
  WriteFile(fDir.File("access.Csv"), UpperCase(kGfsDebugLogHeader) + "\r\n");
  fLog.WriteLog("in", 2);
  EXPECT_EQ(Lines("access.Csv").size(), 2u);
}

TEST_F(GfsCsvDebugLogTest, TheFiveThousandAndFirstLineTrimsTheOldestHundred) {
  std::string text = std::string(kGfsDebugLogHeader) + "\r\n";
  // Counts down because the newest row stands first: row 1, the oldest, ends up last in the file.
  for (int i = 4999; i >= 1; --i) text += "\"row " + std::to_string(i) + "\"\r\n";
  WriteFile(fDir.File("DebugLog.Csv"), text);
  fLog.WriteLog("new", 0);
  std::vector<std::string> lines = Lines("DebugLog.Csv");
  // The header and 4999 rows make 5000 lines, the new row makes 5001, and taking off 100 leaves
  // 4901.
  ASSERT_EQ(lines.size(), 4901u);
  EXPECT_NE(lines[1].find("new"), std::string::npos);
  EXPECT_EQ(lines.back(), "\"row 101\"");  // rows 1 to 100 went
  // Below the limit nothing is trimmed.
  fLog.WriteLog("next", 0);
  EXPECT_EQ(Lines("DebugLog.Csv").size(), 4902u);
}

TEST_F(GfsCsvDebugLogTest, MessagesKindsAndTheEvent) {
  // Both kinds of line end split the text; the blank and the comma call for quotes, "plain" does
  // not.
  EXPECT_EQ(TGfsDebugLogger::MessageCell("line one\nsecond,part\r\nplain"), "\"line one\",\"second,part\",plain");
  EXPECT_EQ(TGfsDebugLogger::MessageCell("say \"hi\""), "\"say \"\"hi\"\"\"");
  std::vector<std::pair<int, std::string>> rows;
  // The handler refers to a local of this test, and the logger outlives it, so no write may follow
  // once the test body is left.
  fLog.OnWriteLog = [&](TGfsDebugLogger&, const std::string& row, int kind) { rows.emplace_back(kind, row); };
  fLog.WriteLog("no file", 3);
  fLog.WriteLog("nothing", -1);
  ASSERT_EQ(rows.size(), 1u);  // kind 3 forms its row, a negative kind does not
  EXPECT_EQ(rows[0].first, 3);
  EXPECT_NE(rows[0].second.find("\"no file\""), std::string::npos);
  for (const char* name : {"DebugLog.Csv", "Tx.Csv", "access.Csv"}) EXPECT_FALSE(FileExists(fDir.File(name)));
}

TEST(GfsCsvDebugLogScopeTest, GfsDebugWriteGoesIntoTheSettingsFolderWhileInstalled) {
  TempDir data("tw-debuglog-data");
  // Moves the settings folder into the temporary one. It must last until the file is read, since
  // GetSettingsPath is asked again there.
  testing::ScopedEnv env("TAPEWARDEN_DATA", data.Path());
  {
    TGfsDebugLoggerScope scope;
    GfsDebugWrite("XmlDataSetUtils.SetCdsIndex: failed");
    // A folder that cannot be written: the write is lost, the caller goes on.
    TGfsDebugLogger broken("/proc/no-such-folder");
    broken.WriteLog("lost", 0);
  }
  GfsDebugWrite("after the scope");
  const std::vector<std::string> lines = SplitLines(ReadFile(GetSettingsPath() + "DebugLog.Csv"));
  // The header and one row: neither the lost write nor the one after the scope has reached the
  // file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("XmlDataSetUtils.SetCdsIndex: failed"), std::string::npos);
}

}  // namespace
}  // namespace tw
