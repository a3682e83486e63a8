/*
 * Checks the flag set used for searches and the id range with a cursor that works like it,
 * including lookups that find nothing. The cursor remembers its last hit, so the order of the Find
 * calls in a test matters.
 */
#include <gtest/gtest.h>

#include "shared/archive/AudioListSearch.h"

namespace tw {
namespace {

TEST(AudioListSearchFlagsTest, SizeCountAndBounds) {
  TAudioListSearchFlags f(10);
  // 10 is raised to 128 flags, and the buffer has 128 / 8 + 1 = 17 bytes.
  EXPECT_EQ(f.Size(), 128);
  EXPECT_EQ(f.Buffer().size(), 17u);
  EXPECT_EQ(f.Count(), 0);
  f.SetAll();
  EXPECT_EQ(f.Count(), 128);
  f.SetFlag(3, false);
  f.SetFlag(3, false);
  EXPECT_EQ(f.Count(), 127) << "clearing twice counts once";
  f.SetFlag(3, true);
  f.SetFlag(3, true);
  EXPECT_EQ(f.Count(), 128);
  f.ClearAll();
  // Flags outside the set are ignored on writing and read as false.
  f.SetFlag(200, true);
  f.SetFlag(-1, true);
  EXPECT_EQ(f.Count(), 0);
  EXPECT_FALSE(f.GetFlag(-1));
  EXPECT_FALSE(f.GetFlag(128));
  TAudioListSearchFlags big(1000);
  big.SetFlag(999, true);
  EXPECT_TRUE(big.GetFlag(999));
  // 999 = 124 * 8 + 7, so the flag is the top bit of byte 124.
  EXPECT_EQ(big.Buffer()[124], 0x80);
}

TEST(AudioListSearchIdsTest, CursorWalksMarkedIds) {
  TAudioListSearchIds ids(0, 127);
  int32_t id = 0;
  EXPECT_FALSE(ids.FindFirst(id));
  EXPECT_EQ(id, -1);
  ids.SetIdState(5, true);
  ids.SetIdState(9, true);
  EXPECT_TRUE(ids.FindNext(id)) << "without an earlier find the walk starts at 0";
  EXPECT_EQ(id, 5);
  EXPECT_TRUE(ids.FindFirst(id));
  EXPECT_EQ(id, 5);
  EXPECT_TRUE(ids.FindNext(id));
  EXPECT_EQ(id, 9);
  EXPECT_FALSE(ids.FindNext(id));
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(ids.FindPrior(id)) << "the last hit stayed at 9";
  EXPECT_EQ(id, 5);
  EXPECT_FALSE(ids.FindPrior(id));
  EXPECT_TRUE(ids.FindLast(id));
  EXPECT_EQ(id, 9);
  // IndexOfId gives the rank of an id among the marked ones and FindIndex goes the other way, so
  // valid indexes end at Count() - 1.
  EXPECT_EQ(ids.IndexOfId(5), 0);
  EXPECT_EQ(ids.IndexOfId(9), 1);
  EXPECT_EQ(ids.IndexOfId(6), -1);
  EXPECT_TRUE(ids.FindIndex(1, id));
  EXPECT_EQ(id, 9);
  EXPECT_FALSE(ids.FindIndex(ids.Count(), id));
  EXPECT_EQ(id, -1);
  TAudioListSearchIds fresh(0, 127);
  fresh.SetIdState(4, true);
  EXPECT_FALSE(fresh.FindPrior(id)) << "no last hit";
}

TEST(AudioListSearchIdsTest, IdsOffsetFromTheFirstIdAndLowestFreeSlot) {
  TAudioListSearchIds ids(1000, 1300);
  // Both ends belong to the range: 1300 - 1000 + 1 = 301.
  EXPECT_EQ(ids.Size(), 301);
  ids.SetIdState(999, true);
  ids.SetIdState(1301, true);
  EXPECT_EQ(ids.Count(), 0);
  ids.SetIdState(1200, true);
  int32_t id;
  EXPECT_TRUE(ids.FindLast(id));
  EXPECT_EQ(id, 1200);
  EXPECT_TRUE(ids.GetIdState(1200));

  // The free-slot search of a 10-slot database whose slots 0..3 and 5 are used.
  TAudioListSearchIds slots(0, 9);
  slots.SetAll();
  for (int s : {0, 1, 2, 3, 5}) slots.SetIdState(s, false);
  EXPECT_TRUE(slots.FindFirst(id));
  EXPECT_EQ(id, 4);
}

}  // namespace
}  // namespace tw
