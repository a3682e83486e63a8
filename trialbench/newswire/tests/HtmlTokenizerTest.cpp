/*
 * Checks the path from raw bytes to parsed HTML tags one layer at a time. The stream tokenizer
 * splits bytes into words and separators, the HTML tokenizer turns those into text pieces and
 * tags, and the tag parser turns a tag's text into an id, a parameter mask and values. Colours end
 * as indexes into a palette of six levels per channel. Most tests are tables of input and expected
 * result, with the input printed on a mismatch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DataStream.h"
#include "trialbench/newswire/HtmlTags.h"
#include "trialbench/newswire/HtmlTokenizer.h"
#include "trialbench/newswire/StreamTokenizer.h"

using namespace tw;

namespace {

// Reads until the tokenizer returns false, then expects it to report the stream as closed, so a
// reader that stops early fails here even if the tokens so far are right.
std::vector<std::string> Tokens(const std::string& bytes) {
  TMemoryDataStream s(bytes);
  TStreamTokenizer t(&s);
  std::vector<std::string> out;
  std::string token;
  while (t.GetNextToken(token)) out.push_back(token);
  EXPECT_TRUE(t.ConnectionClosed());
  return out;
}

// Elements as "text" or "<tag>", joined with "|".
std::string Elements(const std::string& bytes) {
  TMemoryDataStream s(bytes);
  THtmlToknenizer t(&s);
  std::string out, element;
  bool isTag = false;
  // The loop ends at the first false, so input that is dropped altogether, such as an unfinished
  // entity, gives an empty string.
  while (t.GetNextHtmlElement(element, isTag)) {
    if (!out.empty()) out += "|";
    out += isTag ? "<" + element + ">" : element;
  }
  return out;
}

}  // namespace

TEST(StreamTokenizerTest, WordsAndSeparators) {
  using V = std::vector<std::string>;
  // Literals are split after hex escapes because an escape takes in every hex digit that follows:
  // "\x01ab" would be one escape, not a control byte and two letters. In the second row tab and
  // line feed come back as a blank, while the carriage return stays itself.
  const struct {
    std::string in;
    V tokens;
  } rows[] = {
      {"Hello,world", {"Hello", ",", "world"}},
      {"a\tb\nc\rd e", {"a", " ", "b", " ", "c", "\r", "d", " ", "e"}},
      {"don't stop", {"don't", " ", "stop"}},
      {"\x01"
       "ab\x1f"
       "c\x0b",
       {"abc"}},  // control bytes are dropped
      {"x{}~\x7f"
       "y",
       {"x", "{", "}", "~", "\x7f", "y"}},  // DEL is a separator
      {"caf\xE9\xD7\xDF\xF7"
       "2",
       {"caf\xE9", "\xD7", "\xDF", "\xF7", "2"}},      // é is a letter; × ß ÷ are not
      {"\x8A\x9A\x9F\x8B", {"\x8A\x9A\x9F", "\x8B"}},  // Š š Ÿ belong to words, ‹ does not
      {"\xA0\xBF"
       "A",
       {"\xA0", "\xBF", "A"}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(Tokens(r.in), r.tokens) << r.in;
}

TEST(StreamTokenizerTest, LongWordsAreCutAt127AndWordsCrossTheReadBuffer) {
  // 200 letters make one token of 127 and one of the remaining 73: the rest of a long word is
  // returned, not lost.
  const auto cut = Tokens(std::string(200, 'q'));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], std::string(127, 'q'));
  EXPECT_EQ(cut[1], std::string(73, 'q'));

  // A word that straddles the 8192-byte buffer comes back whole.
  std::string data(8190, ' ');
  // The blanks fill bytes 0 to 8189, so "st" are the last two bytes of the first buffer and
  // "raddle" begins the second.
  data += "straddle.";
  std::vector<std::string> words;
  for (const std::string& t : Tokens(data))
    if (t != " ") words.push_back(t);
  EXPECT_EQ(words, (std::vector<std::string>{"straddle", "."}));

  // Without a stream the call returns false and also clears the caller's string, so no old token
  // is left in it.
  TStreamTokenizer none(nullptr);
  std::string token = "x";
  EXPECT_FALSE(none.GetNextToken(token));
  EXPECT_TRUE(token.empty());
}

TEST(HtmlTokenizerTest, TextPiecesTagsAndEntities) {
  // Numeric entities count from 32 to 255: 31 and 256 give nothing, 32 gives a blank. Inside a tag
  // CR, LF and tab each become one blank, hence two blanks after "<P"; in text the CR stays a
  // piece of its own.
  const struct {
    std::string in, out;
  } rows[] = {
      {"&amp;", "&"},
      {"&#7;", ""},
      {"AT&T x", "AT| |x"},                  // the entity never ends: "T" is lost
      {"<!-- a > b -->", "<!-- a > b -->"},  // the tag text is "!-- a > b --"
      {"<!-- x -y- >z-->w", "<!-- x -y- >z-->|w"},
      {"<B>bold</B>", "<B>|bold|</B>"},
      {"&Ouml;&Otilde;", "\xD6|\xD5"},
      {"&laqno;&hilbar;&yuml;&quot;", "\xAB|\xAF|\xFF|\""},
      {"&AMP;&ouml", ""},  // names are case-sensitive; no ";" drops it
      {"&#65;&#32;&#31;&#255;", "A| |\xFF"},
      {"&#256;&#8364;", ""},  // beyond a byte: dropped, not cut to another character
      {"&#x41;&toolongname;", ""},
      {"<A HREF=\"x y\">", "<A HREF=\"x y\">"},
      {"<P\r\nALIGN=left\tX>", "<P  ALIGN=left X>"},
      {"a\r\nb", "a|\r| |b"},
      {"x;y", "x|;|y"},
      {"x<B", "x"},  // a tag still open at the end is dropped
  };
  for (const auto& r : rows) EXPECT_EQ(Elements(r.in), r.out) << r.in;
}

TEST(HtmlTagsTest, EveryTagNameFindsItsIdInAnyCase) {
  // The names in id order.
  const char* names[] = {
      "",      "BODY",   "/BODY", "H1",     "/H1",     "H2",      "/H2",     "H3",       "/H3",        "H4",
      "/H4",   "H5",     "/H5",   "H6",     "/H6",     "HR",      "P",       "/P",       "BR",         "PRE",
      "/PRE",  "TT",     "/TT",   "DIV",    "/DIV",    "FONT",    "/FONT",   "LI",       "/LI",        "UL",
      "/UL",   "OL",     "/OL",   "CITE",   "/CITE",   "CODE",    "/CODE",   "SAMP",     "/SAMP",      "EM",
      "/EM",   "KBD",    "/KBD",  "STRONG", "/STRONG", "VAR",     "/VAR",    "CENTER",   "/CENTER",    "B",
      "/B",    "U",      "/U",    "I",      "/I",      "!--",     "ADDRESS", "/ADDRESS", "BLOCKQUOTE", "/BLOCKQUOTE",
      "BIG",   "/BIG",   "SMALL", "/SMALL", "A",       "/A",      "SCRIPT",  "/SCRIPT",  "STYLE",      "/STYLE",
      "TABLE", "/TABLE", "TR",    "/TR",    "TD",      "/TD",     "TH",      "/TH",      "HEAD",       "/HEAD",
      "HTML",  "/HTML",  "TITLE", "/TITLE", "OBJECT",  "/OBJECT",
  };
  // The ids are the positions in this array, so a tag added to the enumeration needs its name here
  // at the same place.
  ASSERT_EQ(std::size(names), static_cast<size_t>(kHtmlTagCount));
  for (int id = 0; id < kHtmlTagCount; ++id) {
    std::string lower = names[id];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Reset for each name, so an entry left from the round before cannot satisfy the check below.
    const THtmlTagEntry* e = nullptr;
    EXPECT_EQ(LookupHtmlTag(lower, &e), id) << names[id];
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Name, names[id]);
  }
  EXPECT_EQ(LookupHtmlTag("NOSUCHTAG"), hti_Unknown);
  EXPECT_EQ(LookupHtmlTag("BLOCKQUOTEBLOCKQ"), hti_Unknown);  // 16 characters
  EXPECT_EQ(LookupHtmlParam("bgcolor"), hpi_BgColor);
  EXPECT_EQ(LookupHtmlParam("Text"), hpi_TextColor);
  EXPECT_EQ(LookupHtmlParam("COLOUR"), hpi_Unknown);
}

TEST(HtmlTagsTest, ParseHtmlTag) {
  // 255, 153, 0 lie on levels 5, 3 and 0, which gives 5 x 36 + 3 x 6 + 0 = 198. The tag's #FF8000
  // has green 128, also level 3, and so lands on the same index.
  const uint8_t orange = NearestPaletteIndex(255, 153, 0);
  // A parameter's bit is set when the tag allows it and its value is accepted. SIZE=8, SIZE=-7,
  // COLOR=red and START=five leave their bits clear without spoiling the tag's id, and a COLOR on
  // BODY is ignored beside the three colours that BODY takes.
  const struct {
    const char* tag;
    THtmlTagId id;
    bool line;
    THtmlParamSet params;
  } rows[] = {
      {"FONT COLOR=\"#FF8000\" SIZE=+2", hti_Font, false, HtmlParam(hpi_Color) | HtmlParam(hpi_Size)},
      {"H6", hti_H6, false, 0},
      {"/H6", hti_H6End, true, 0},
      {"/P", hti_PEnd, false, 0},
      {"p align=Center", hti_P, true, HtmlParam(hpi_Align)},
      {"P ALIGN=middle", hti_P, true, 0},
      {"B ALIGN=left", hti_B, false, 0},  // B allows no parameters
      {"FONT SIZE=8", hti_Font, false, 0},
      {"FONT SIZE=-7 COLOR=red", hti_Font, false, 0},
      {"OL TYPE=a START=5", hti_Ol, true, HtmlParam(hpi_Type) | HtmlParam(hpi_Start)},
      {"OL TYPE=x START=five", hti_Ol, true, 0},
      {"A HREF=\"a b=c\" NAME=top", hti_A, false, HtmlParam(hpi_Href) | HtmlParam(hpi_Name)},
      {"BODY BGCOLOR=#000000 TEXT=#FFFFFF LINK=#0000FF COLOR=#FFFFFF", hti_Body, false,
       HtmlParam(hpi_BgColor) | HtmlParam(hpi_TextColor) | HtmlParam(hpi_LinkColor)},
      {"TD bgcolor = \"#336699\"", hti_Td, true, HtmlParam(hpi_BgColor)},
      {"TD ALIGN", hti_Td, true, 0},
      {"XYZ ALIGN=left", hti_Unknown, false, 0},
      {"!-- ALIGN=left --", hti_Comment, false, 0},
  };
  for (const auto& r : rows) {
    THtmlTagInfo info;
    ParseHtmlTag(r.tag, info);
    EXPECT_EQ(info.TagType, r.id) << r.tag;
    EXPECT_EQ(info.IsLineAttribute, r.line) << r.tag;
    EXPECT_EQ(info.Params, r.params) << r.tag;
  }

  // One info is reused from here on, to show which fields a later parse overwrites and which it
  // leaves.
  THtmlTagInfo info;
  ParseHtmlTag("FONT COLOR=\"#FF8000\" SIZE=+2", info);
  EXPECT_EQ(info.SizeDelta, 2);
  EXPECT_EQ(info.Size, 0);
  EXPECT_EQ(info.Color, orange);
  ParseHtmlTag("FONT SIZE=5", info);  // fields no parameter sets keep their values
  EXPECT_EQ(info.Size, 5);
  // An absolute size clears the relative one left by the tag before, while the colour, which this
  // tag does not name, stays.
  EXPECT_EQ(info.SizeDelta, 0);
  EXPECT_EQ(info.Color, orange);
  ParseHtmlTag("BODY BGCOLOR=#000000 TEXT=#FFFFFF LINK=#0000FF", info);
  EXPECT_EQ(info.BgColor, 0);
  // TEXT is stored in the same field as a FONT colour. White is level 5 in all channels: 180 + 30
  // + 5 = 215.
  EXPECT_EQ(info.Color, 215);
  EXPECT_EQ(info.LinkColor, 5);
  ParseHtmlTag("OL TYPE=I START=12", info);
  EXPECT_EQ(info.OlStyle, fls_RomanCaps);
  EXPECT_EQ(info.OlStart, 12);
  ParseHtmlTag("A HREF=\"a b=c\" NAME=top", info);
  EXPECT_EQ(info.Href, "a b=c");
  EXPECT_EQ(info.Name, "top");
  ParseHtmlTag("TD ALIGN=right BGCOLOR=#336699", info);
  EXPECT_EQ(info.Align, hta_Right);
  // 0x33, 0x66 and 0x99 are 51, 102 and 153, which are levels 1, 2 and 3.
  EXPECT_EQ(info.BgColor, 1 * 36 + 2 * 6 + 3);
}

TEST(HtmlTagsTest, PaletteLevels) {
  // The inputs are the two ends of each level's range, so a threshold moved by one shows up: 25 is
  // still level 0 and 26 is level 1. Each channel is tried alone, which also pins its weight of
  // 36, 6 or 1.
  const struct {
    uint8_t in;
    int level;
  } rows[] = {{0, 0},   {25, 0},  {26, 1},  {77, 1},  {78, 2},  {127, 2},
              {128, 3}, {179, 3}, {180, 4}, {231, 4}, {232, 5}, {255, 5}};
  for (const auto& r : rows) {
    EXPECT_EQ(NearestPaletteIndex(r.in, 0, 0), r.level * 36) << int(r.in);
    EXPECT_EQ(NearestPaletteIndex(0, r.in, 0), r.level * 6) << int(r.in);
    EXPECT_EQ(NearestPaletteIndex(0, 0, r.in), r.level) << int(r.in);
  }
  const TPaletteEntry& e = ScrPallete()[NearestPaletteIndex(255, 153, 0)];
  EXPECT_EQ(e.Red, 255);
  EXPECT_EQ(e.Green, 153);
  EXPECT_EQ(e.Blue, 0);
  EXPECT_EQ(e.Reserved, 0);
}
