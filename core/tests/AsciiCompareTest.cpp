#include <gtest/gtest.h>

#include "core/TextCodec.h"

using namespace tw;

TEST(AsciiCompareTest, OnlyTheAsciiLettersFold) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"AZaz", "azAZ", true},
      {"keep-alive", "keep-alive ", false},
      // The bytes beside the letters: a fold by setting bit 5 would make these alike.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\x01", "!", false},
      // Other letters are not ASCII: their bytes are compared as they are.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84", "\xC3\x84", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SameAsciiIgnoreCase(r.a, r.b), r.same) << r.a << " / " << r.b;
    EXPECT_EQ(SameAsciiIgnoreCase(r.b, r.a), r.same) << r.b << " / " << r.a;
  }
  // The code-point compare folds the other letters too.
  EXPECT_TRUE(SameTextIgnoreCase("\xC3\x84", "\xC3\xA4"));
}

TEST(AsciiCompareTest, StartsWithComparesThePrefixAlone) {
  EXPECT_TRUE(StartsWithAsciiIgnoreCase("Content-Length: 5", "content-length:"));
  EXPECT_TRUE(StartsWithAsciiIgnoreCase("am/pm", "AM/PM"));
  EXPECT_TRUE(StartsWithAsciiIgnoreCase("x", ""));
  EXPECT_FALSE(StartsWithAsciiIgnoreCase("A/", "A/P"));
  EXPECT_FALSE(StartsWithAsciiIgnoreCase("", "A"));
  EXPECT_FALSE(StartsWithAsciiIgnoreCase("`M/PM", "@M/PM"));
}
