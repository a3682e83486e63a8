/*
 * Checks a list that takes ownership of named TGxKeyValueSections pages and finds them by index or
 * by name, ignoring case. Pages carry a marker value, so a test can tell which object a lookup
 * returned.
 */
#include "shared/config/KeyValuePageList.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

std::unique_ptr<TGxKeyValueSections> Page(const std::string& marker) {
  auto p = std::make_unique<TGxKeyValueSections>();
  p->WriteString("Page", "Marker", marker);
  return p;
}

// A null page reads as "none", so a failed lookup shows as a plain mismatch and not as a crash.
std::string MarkerOf(const TGxKeyValueSections* page) { return page ? page->ReadString("Page", "Marker", "") : "none"; }

TEST(KeyValuePageListTest, SameNameReplacesThePageUnlessDuplicatesAreAllowed) {
  TGxKeyValuePageList list;
  list.Add("Main", Page("first"));
  // The page is exchanged, but the entry keeps its position and its first spelling.
  list.Add("MAIN", Page("second"));
  list.Add("Other", nullptr);  // no page: nothing added
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.fGetPageNameByIndex(0), "Main");
  EXPECT_EQ(MarkerOf(list.fGetPageByName("main")), "second");

  list.SetDuplicateNames(true);
  // With duplicates allowed, the same name is appended as a new entry and the earlier page stays.
  list.Add("MAIN", Page("third"));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.fGetPageNameByIndex(1), "MAIN");
  EXPECT_EQ(MarkerOf(list.fGetPageByName("Main")), "second");  // the first of the name
  EXPECT_EQ(list.fGetIndexOfName("\xC3\xA4") , -1);
  list.Add("\xC3\xA4", Page("umlaut"));
  EXPECT_EQ(list.fGetIndexOfName("\xC3\x84"), 2);  // upper case per code point
}

TEST(KeyValuePageListTest, IndexesOutOfRangeChangeAndFindNothing) {
  TGxKeyValuePageList list;
  list.Add("a", Page("a"));
  list.Add("b", Page("b"));
  // With two pages, these are the nearest invalid indexes on either side.
  for (int bad : {-1, 2}) {
    SCOPED_TRACE(bad);
    list.Delete(bad);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.fGetPageByIndex(bad), nullptr);
    EXPECT_EQ(list.fGetPageNameByIndex(bad), "");
  }
  // Later pages move down, so b is now at index 0.
  list.Delete(0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(MarkerOf(list.fGetPageByIndex(0)), "b");
  EXPECT_EQ(list.fGetPageByName("a"), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace tw
