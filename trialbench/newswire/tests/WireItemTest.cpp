#include <gtest/gtest.h>

#include <string>

#include "trialbench/newswire/HtmlToText.h"
#include "trialbench/newswire/WirePostApi.h"
#include "trialbench/newswire/WireStructures.h"

using namespace tw;

TEST(HtmlToTextTest, LinesSpacesAndDroppedMarkup) {
  const struct {
    std::string html, text;
  } rows[] = {
      {"<P>One<BR>Two", "One\r\nTwo"},
      {"A<P>B", "A\r\n\r\nB"},
      {"A<BR><BR><BR>B", "A\r\n\r\nB"},  // at most one blank line
      {"<SCRIPT>x=1</SCRIPT>Hi", "Hi"},
      {"<STYLE>p { x: 1 }</STYLE><P>a", "a"},
      {"a &nbsp; b", "a b"},
      {"a\r\n\r\n   b\t c", "a b c"},
      {"x<H6>Head</H6>Next", "xHead\r\nNext"},    // H6 opens without a line break; its end breaks
      {"<B>Big</B> <I>news</I>  ", "Big news "},  // the last line is not trimmed
      {"<TABLE><TR><TD> one </TD><TD>two</TD></TABLE>", "one\r\ntwo"},
      {"&lt;tag&gt; &amp; &#8364;", "<tag> & "},
  };
  for (const auto& r : rows) EXPECT_EQ(HtmlToTextCp1252(r.html), r.text) << r.html;
  // UTF-8 at the edges: characters of the code page survive, others become '?'.
  EXPECT_EQ(HtmlToText("<p>Ökonomie &eacute; 5 €</p> ✓"), "Ökonomie é 5 € ?");
}

TEST(WireItemTest, WordLists) {
  const struct {
    std::string body, words;
  } rows[] = {
      {"The cat, the CATALOG", "CAT CATATHE "},
      {"2019 x", "X   "},
      {"<html><b>Big</b> news</html>", "BIG NEWS"},
      {"<HTML><SCRIPT>hidden()</SCRIPT>shown</HTML>", "SHOW"},
      {"<b>no html tag</b>", "B   HTMLNO  TAG "},  // not HTML: the markup counts as words
      {"don't o'neil 'tis", "DON'O'NETIS "},
      {"and/or a\\b", "AND/A\\B "},
      {"\xE9"
       "clair \xC9"
       "CLAT \xFF"
       "es \xB5m",
       "M   \x9F"
       "ES \xC9"
       "CLA"},  // é→É, ÿ→Ÿ; µ starts no word
      {"99bottles", "BOTT"},
      {"", ""},
  };
  for (const auto& r : rows) {
    TWireTransferObject item;
    item.SetBody(r.body);
    EXPECT_EQ(item.WordList(), r.words) << r.body;
    EXPECT_EQ(item.WordListSize(), static_cast<int32_t>(r.words.size()));
    EXPECT_EQ(item.BodySize(), static_cast<int32_t>(r.body.size()));
  }

  TWireTransferObject item;
  item.SetBody("first");
  EXPECT_EQ(item.WordList(), "FIRS");
  item.SetBody("second");  // a new body drops the cached list
  EXPECT_EQ(item.WordList(), "SECO");
}

TEST(WireItemTest, ShortTextsAreCut) {
  TWireTransferObject item;
  EXPECT_EQ(item.ItemId(), 0);
  EXPECT_EQ(item.DeptCode(), 0);
  EXPECT_EQ(item.Date(), 0);
  item.SetKeyWords(std::string(100, 'k'));
  item.SetSource(std::string(40, 's'));
  item.SetVersion(std::string(31, 'v'));
  EXPECT_EQ(item.KeyWords(), std::string(63, 'k'));
  EXPECT_EQ(item.Source(), std::string(31, 's'));
  EXPECT_EQ(item.Version(), std::string(31, 'v'));
}

TEST(WireItemTest, MakeKeyWordLine) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"  hello \t\r\n world  ", "hello world "},
      {"a\x01"
       "b\x7f"
       "c",
       "ab\x7f"
       "c"},
      {"\xE9t\xE9 \xA0x", "\xE9t\xE9 \xA0x"},
      {std::string(200, 'x'), std::string(65, 'x')},  // stops once longer than 64
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(MakeKeyWordLine(r.in), r.out) << r.in;
}
