/*
 * Checks how recorded sessions are cut into files for extraction, and how ranges and marks are
 * clipped to the sessions that hold them. The first three tests turn begin and end times into a
 * session list, pass it to BuildExtractPlan with a temporary folder as destination, and compare
 * the pieces with fixed figures and with the estimate of CountFiles. The last test starts from a
 * TSessionList and looks at the clips appended to a list. Times are fractions of a day, so results
 * are rounded to seconds or compared with a tolerance.
 */
#include "reelhouse/app/ExtractPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/classic/FormatStringProcs.h"
#include "client/classic/SessionLists.h"
#include "core/testing/TempDir.h"

namespace tw {
namespace {

constexpr DayTime kMin = 60 * kOneSecond;
const DayTime kT0 = EncodeDateTime({2005, 3, 14, 9, 0, 0, 0});  // UTC

TFileItemList Sessions(const std::vector<std::pair<DayTime, DayTime>>& ranges, int64_t bytesPerMinute = 60000) {
  TFileItemList list;
  for (const auto& [from, to] : ranges) {
    TFileItem item;
    item.CreatedDateTime = from;
    item.ModifiedDateTime = to;
    // Length in minutes times the rate, so 150 minutes give 9000000 bytes. The added 0.5 rounds to
    // nearest, because the cast truncates and a quotient of day fractions can fall just short of a
    // whole number.
    item.ByteSize = static_cast<int64_t>((to - from) / kMin * bytesPerMinute + 0.5);
    list.Append(item);
  }
  return list;
}

// The pieces of a plan as minutes and seconds from kT0.
std::vector<std::pair<int, int>> Pieces(const TExtractPlan& plan) {
  // Rounding to whole seconds lets the tests compare pieces with exact equality.
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < plan.Items.Count(); ++i)
    out.emplace_back(static_cast<int>((plan.Items[i]->CreatedDateTime - kT0) / kOneSecond + 0.5),
                     static_cast<int>((plan.Items[i]->ModifiedDateTime - kT0) / kOneSecond + 0.5));
  return out;
}

TEST(ExtractPlanTest, SessionsSplitIntoFilesAsTheEstimateSays) {
  // The expected file name further down holds a clock time, 100000 for 09:00 plus 60 minutes,
  // which must not shift with the machine's zone.
  testing::ScopedTimeZone zone("UTC0");
  // What the rows pin down: 50 s over the limit stay in the one file, and a 40 s remainder joins
  // the piece before it, which then runs from 3600 to 7240. With an overlap of 10 the second piece
  // starts at 3590, while the last still starts at 7200. A limit of 0 minutes acts as 30, so 40
  // minutes make pieces of 1800 s and 600 s.
  struct Row {
    const char* what;
    DayTime length;
    int maxMinutes, overlap;
    int estimate;
    std::vector<std::pair<int, int>> pieces;  // seconds from the start
    int required;
  } rows[] = {
      {"2 h 30 in three", 150 * kMin, 60, 0, 3, {{0, 3600}, {3600, 7200}, {7200, 9000}}, 3},
      {"60 min 50 s in one", 60 * kMin + 50 * kOneSecond, 60, 0, 1, {{0, 3650}}, 1},
      {"10 s overlap", 150 * kMin, 60, 10, 3, {{0, 3600}, {3590, 7200}, {7200, 9000}}, 3},
      {"a short last part", 120 * kMin + 40 * kOneSecond, 60, 0, 2, {{0, 3600}, {3600, 7240}}, 2},
      {"below the minimum", 40 * kMin, 0, 0, 2, {{0, 1800}, {1800, 2400}}, 2},
  };
  testing::TempDir dest;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const TFileItemList sessions = Sessions({{kT0, kT0 + r.length}});
    // The estimate takes no overlap, yet has to agree with the number of files the plan really
    // makes.
    EXPECT_EQ(CountFiles(sessions, r.maxMinutes), r.estimate);
    TExtractPlan plan;
    std::string error;
    ASSERT_TRUE(BuildExtractPlan("News", 3, 15, sessions, dest.Path(), r.maxMinutes, r.overlap, plan, error)) << error;
    EXPECT_EQ(Pieces(plan), r.pieces);
    EXPECT_EQ(plan.FilesRequired, r.required);
    EXPECT_EQ(plan.StartTime, plan.Items[0]->CreatedDateTime);
    EXPECT_EQ(plan.EndTime, kT0 + r.length);
  }
  // One item in full: its dated name, its request and its share of the bytes.
  TExtractPlan plan;
  std::string error;
  ASSERT_TRUE(BuildExtractPlan("News", 3, 15, Sessions({{kT0, kT0 + 150 * kMin}}), dest.Path(), 60, 0, plan, error));
  const TFileItem& second = *plan.Items[1];
  EXPECT_EQ(second.FileName, "/News/2005/03 March/14 Monday/03 20050314 100000 News");
  EXPECT_EQ(second.FileId, BuildMp3Request(3, kT0 + 60 * kMin, kT0 + 120 * kMin));
  // An hour out of 150 minutes: 60 / 150 of 9000000 bytes.
  EXPECT_EQ(second.ByteSize, 3600000);
  EXPECT_EQ(plan.TotalBytes, 9000000.0);
}

TEST(ExtractPlanTest, StationTextsStayOneFolderBelowTheDestination) {
  testing::TempDir dest;
  const TFileItemList sessions = Sessions({{kT0, kT0 + 5 * kMin}});
  // Slashes and backslashes become spaces and a colon becomes a semicolon, so one text can't open
  // a second folder level. Names of nothing but dots and spaces are refused.
  struct Row {
    const char* station;
    bool accepted;
    const char* folder;  // the first folder below the destination
  } rows[] = {{"../x", true, ".. x"},       {"a/../../b", true, "a .. .. b"}, {"..", false, ""},
              {" . ", false, ""},           {"C:\\Windows", true, "C; Windows"}, {"News", true, "News"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.station);
    std::string name;
    EXPECT_EQ(StationFolderName(r.station, name), r.accepted);
    TExtractPlan plan;
    std::string error;
    ASSERT_EQ(BuildExtractPlan(r.station, 0, 15, sessions, dest.Path(), 60, 0, plan, error), r.accepted) << error;
    // A refusal leaves the plan empty and gives a reason. The second call passes 14, which is 15
    // without its lowest bit, the one that asks for the station folder.
    if (!r.accepted) {
      EXPECT_EQ(plan.Items.Count(), 0);
      EXPECT_NE(error.find("can not be used as a folder name"), std::string::npos);
      // Without the channel-name folder the text is not used and nothing is refused.
      EXPECT_TRUE(BuildExtractPlan(r.station, 0, 14, sessions, dest.Path(), 60, 0, plan, error));
      continue;
    }
    const std::string file = plan.Items[0]->FileName;
    // Searching from index 1 skips the leading slash, so "/News/2005/..." yields "/News".
    EXPECT_EQ(file.substr(0, file.find('/', 1)), std::string("/") + r.folder);
  }
}

TEST(ExtractPlanTest, PartsOfASecondOrLessMakeNoFileAndAZeroTotalShowsNoProgress) {
  testing::TempDir dest;
  // A session that only touches the range, one of a second, and a real one.
  const TFileItemList sessions = Sessions({{kT0, kT0}, {kT0 + kMin, kT0 + kMin + kOneSecond}, {kT0 + 2 * kMin, kT0 + 4 * kMin}});
  TExtractPlan plan;
  std::string error;
  ASSERT_TRUE(BuildExtractPlan("News", 0, 15, sessions, dest.Path(), 60, 0, plan, error));
  EXPECT_EQ(Pieces(plan), (std::vector<std::pair<int, int>>{{120, 240}}));
  EXPECT_EQ(plan.FilesRequired, 1);
  EXPECT_EQ(CountFiles(sessions, 60), 1);
  // The plan still holds the item of the call before, so a count of 0 also shows that each build
  // starts afresh. Having nothing to extract is a success, not an error.
  ASSERT_TRUE(BuildExtractPlan("News", 0, 15, Sessions({{kT0, kT0}}), dest.Path(), 60, 0, plan, error));
  EXPECT_EQ(plan.Items.Count(), 0);
  EXPECT_EQ(ExtractPercent(0, 0), 0);
  EXPECT_EQ(ExtractPercent(500, 0), 0);
  EXPECT_EQ(ExtractPercent(250, 1000), 25);
  // 1200 of 1000 would be 120 percent; the result stops at 100.
  EXPECT_EQ(ExtractPercent(1200, 1000), 100);
}

TEST(ArchiveClipsTest, RangesAndMarksAreCutToTheirSessions) {
  TSessionList sessions;
  sessions.AddSession(kT0, kT0 + 10 * kMin, 600000);
  // Added from 601 s, but the clip cut from this session is expected to begin at 602 s.
  sessions.AddSession(kT0 + 10 * kMin + kOneSecond, kT0 + 20 * kMin, 600000);
  sessions.AddSession(kT0 + 30 * kMin, kT0 + 40 * kMin, 0);

  // A range over two sessions: the second starts 2 s after the first ends.
  TFileItemList list;
  RangeClips(list, sessions, 2, kT0 + 5 * kMin, kT0 + 15 * kMin);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_NEAR((list[0]->ModifiedDateTime - kT0) / kOneSecond, 600, 1e-3);
  EXPECT_NEAR((list[1]->CreatedDateTime - kT0) / kOneSecond, 602, 1e-3);
  EXPECT_NEAR((list[1]->ModifiedDateTime - kT0) / kOneSecond, 900, 1e-3);
  EXPECT_EQ(list[0]->FileId, BuildMp3Request(2, kT0 + 5 * kMin, kT0 + 15 * kMin)) << "the request runs to the end";
  // Five of the session's ten minutes, so half of its 600000 bytes.
  EXPECT_EQ(list[0]->ByteSize, 300000);
  EXPECT_EQ(list[0]->FileName, "05_03_14 09_05_00 Mon");

  // Marks: one cut at its session's end, one in a gap, one too short, one in a session of no bytes.
  list.Clear();
  EXPECT_TRUE(AddMarkClip(list, sessions, 0, kT0 + 9 * kMin, kT0 + 10 * kMin + 0.5 * kOneSecond));
  EXPECT_FALSE(AddMarkClip(list, sessions, 0, kT0 + 21 * kMin, kT0 + 25 * kMin));
  // A mark of exactly one second is refused, as such a session is in the plan.
  EXPECT_FALSE(AddMarkClip(list, sessions, 0, kT0 + kMin, kT0 + kMin + kOneSecond));
  EXPECT_TRUE(AddMarkClip(list, sessions, 0, kT0 + 31 * kMin, kT0 + 32 * kMin));
  // Refused marks append nothing, so the list holds just the first and the last one.
  ASSERT_EQ(list.Count(), 2);
  EXPECT_NEAR((list[0]->ModifiedDateTime - kT0) / kOneSecond, 600, 1e-3);
  EXPECT_EQ(list[0]->ByteSize, 60000);
  EXPECT_EQ(list[1]->ByteSize, 0);
}

}  // namespace
}  // namespace tw
