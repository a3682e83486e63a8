// Session searches and the per-channel skim-mark tables.
#include <gtest/gtest.h>

#include "client/classic/SessionLists.h"
#include "shared/config/AudioLoggerOptions.h"

using namespace tw;

namespace {

// Three sessions with gaps: [10, 20], [30, 40], [50, 60].
TSessionList ThreeSessions() {
  TSessionList l;
  l.AddSession(10, 20, 100);
  l.AddSession(30, 40, 200);
  l.AddSession(50, 60, 300);
  return l;
}

}  // namespace

TEST(SessionListsTest, SearchFindsInclusiveRangesAndRemembersTheLastHit) {
  TSessionList empty;
  DayTime s = -1, e = -1;
  double b = -1;
  EXPECT_FALSE(empty.Contains(15));
  EXPECT_FALSE(empty.FindSession(15, s, e, b));
  EXPECT_FALSE(empty.FindSessionInRange(0, 100, s, e, b));

  TSessionList l = ThreeSessions();
  struct Row {
    DayTime Time;
    bool Found;
    double Bytes;
    int IndexAfter;
  } rows[] = {
      {30, true, 200, 1},   // at a start
      {40, true, 200, 1},   // at an end
      {55, true, 300, 2},
      {45, false, 0, 2},    // a gap leaves the index where it was
      {10, true, 100, 0},   // wraps from the last to the first
      {61, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Time);
    b = 0;
    EXPECT_EQ(l.FindSession(r.Time, s, e, b), r.Found);
    EXPECT_EQ(b, r.Bytes);
    EXPECT_EQ(l.SearchIndex(), r.IndexAfter);
  }
  l.Clear();
  EXPECT_EQ(l.SearchIndex(), 0);
  EXPECT_EQ(l.Count(), 0);
}

TEST(SessionListsTest, RangeSearch) {
  TSessionList l = ThreeSessions();
  DayTime s = 0, e = 0;
  double b = 0;
  // Starts in a gap and ends inside the next session: that session.
  ASSERT_TRUE(l.FindSessionInRange(25, 35, s, e, b));
  EXPECT_EQ(s, 30);
  EXPECT_EQ(b, 200);
  // Starts inside one: that one, even when the range reaches further.
  ASSERT_TRUE(l.FindSessionInRange(55, 100, s, e, b));
  EXPECT_EQ(s, 50);
  // Spans a whole session from a gap: the first overlapping in list order.
  ASSERT_TRUE(l.FindSessionInRange(21, 65, s, e, b));
  EXPECT_EQ(s, 30);
  // Touching ends only do not overlap.
  EXPECT_FALSE(l.FindSessionInRange(40.5, 50, s, e, b));
  EXPECT_FALSE(l.FindSessionInRange(0, 10 - 1e-9, s, e, b));
}

TEST(SessionListsTest, MultiChannelListHasOneListPerChannel) {
  TMultiChannelSessionList lists;
  ASSERT_EQ(lists.Count(), 16);
  EXPECT_NE(lists.Items(0), nullptr);
  EXPECT_NE(lists.Items(15), nullptr);
  EXPECT_NE(lists.Items(0), lists.Items(1));
  EXPECT_EQ(lists.Items(16), nullptr);
  EXPECT_EQ(lists.Items(-1), nullptr);
}

TEST(SessionListsTest, MarkTablesExistForTheChannelsOfGroupsThatAreOn) {
  TAudioLoggerOptions options(8);
  options.ChannelGroup(0)->Mode = acm_DualMono;  // channels 0 and 1
  options.ChannelGroup(1)->Mode = acm_Stereo;    // channel 2 only
  TChannelMarkers marks;
  marks.Setup(options);
  EXPECT_NE(marks.Table(0), nullptr);
  EXPECT_NE(marks.Table(1), nullptr);
  EXPECT_NE(marks.Table(2), nullptr);
  EXPECT_EQ(marks.Table(3), nullptr);
  EXPECT_EQ(marks.Table(4), nullptr);

  const std::vector<std::string> lines = {TChannelMarkers::kHeader, "38473.5,38473.6", "38474.25,38474.3"};
  marks.SetChannelLines(1, lines);
  std::vector<std::string> out;
  marks.GetChannelLines(1, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], TChannelMarkers::kHeader);
  EXPECT_EQ(marks.Table(1)->RecordCount(), 2);

  // A channel of a group that is off: the header alone, and a load changes nothing.
  marks.SetChannelLines(3, lines);
  marks.GetChannelLines(3, &out);
  EXPECT_EQ(out, std::vector<std::string>{TChannelMarkers::kHeader});
  marks.GetChannelLines(16, &out);
  EXPECT_EQ(out, std::vector<std::string>{TChannelMarkers::kHeader});
  marks.GetChannelLines(1, nullptr);  // nothing to fill

  // A load that fails leaves an empty table.
  marks.SetChannelLines(1, {});
  EXPECT_EQ(marks.Table(1)->RecordCount(), 0);
  marks.SetChannelLines(1, lines);
  marks.ClearChannel(1);
  marks.GetChannelLines(1, &out);
  EXPECT_EQ(out, std::vector<std::string>{TChannelMarkers::kHeader});

  // A new set-up frees the old tables.
  options.ChannelGroup(0)->Mode = acm_Off;
  marks.Setup(options);
  EXPECT_EQ(marks.Table(0), nullptr);
  EXPECT_EQ(marks.Table(1), nullptr);
  EXPECT_NE(marks.Table(2), nullptr);
}
