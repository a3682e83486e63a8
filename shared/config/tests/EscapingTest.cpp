/*
 * Checks two text forms and their inverses: one turns a value into a single line without control
 * characters below 32, the other turns it into hexadecimal under a pass string. The first is
 * compared with exact text from tables, while scrambling is checked by round trip, length and the
 * effect of changed keys or damaged input. Decoding accepts more than encoding produces, so
 * malformed text has a table of its own.
 */
#include "shared/config/Escaping.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

struct EncodeCase {
  std::string value;
  std::string encoded;
};

TEST(EncodeCGIStringTest, EncodesAndDecodesBack) {
  // An empty value, or one that starts with a dot, gets a dot in front, and decoding takes one
  // leading dot away. So "" becomes "." and "." becomes "..", which keeps the two apart. The
  // explicit length of a\0b keeps the NUL and the b in the value.
  const EncodeCase cases[] = {
      {"", "."},
      {".", ".."},
      {".x", "..x"},
      {"..", "..."},
      {"plain text", "plain text"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"100%", "100%%"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {std::string("\x01", 1), "%01"},
      {std::string("\x1b[0m", 4), "%1B[0m"},
      {std::string("a\0b", 3), "a%00b"},
      {"x.y", "x.y"},
      {"Grüße ÿ\x7f", "Grüße ÿ\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string enc = EncodeCGIString(c.value);
    EXPECT_EQ(enc, c.encoded);
    EXPECT_EQ(enc.find_first_of("\r\n\t"), std::string::npos);
    EXPECT_EQ(DecodeCGIString(enc), c.value);
  }
}

TEST(EncodeCGIStringTest, EncodedTextIsOneLineWithoutControlCharacters) {
  std::string all;
  // NUL has a row in the table above, and single bytes from 128 up would not be valid UTF-8, so
  // the loop covers 1 to 127.
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  std::string enc = EncodeCGIString(all);
  for (char c : enc) EXPECT_GE(static_cast<unsigned char>(c), 32) << int(c);
  EXPECT_EQ(DecodeCGIString(enc), all);
}

struct DecodeCase {
  std::string text;
  std::string decoded;
};

TEST(DecodeCGIStringTest, HandlesMalformedAndFilteredInput) {
  // Broken escapes are absorbed, not reported: % before non-hexadecimal characters or a single
  // digit gives a blank, and a % or backslash at the very end vanishes. In %%41 the doubled % is
  // taken as one unit first, so 41 stays plain text.
  const DecodeCase cases[] = {
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%zz", " "},
      {"a%zzb", "a b"},
      {"ab%", "ab"},
      {"ab%4", "ab "},
      {"ab\\", "ab"},
      {"\\x\\\\", "x\\"},
      {"%%41", "%41"},
      {"tab\there", "tabhere"},           // raw control characters are dropped
      {"price 5\xE2\x82\xAC", "price 5"},  // the euro sign and above are dropped
      {"\xE2\x82\xAB", "\xE2\x82\xAB"},    // U+20AB is still kept
      {"%E9", "\xC3\xA9"},                 // an escape gives the character of that code
      {"%0A", "\n"},                       // escaped codes are not filtered
      {".", ""},
      {"..", "."},
      {"x.", "x."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeCGIString(c.text), c.decoded);
  }
}

TEST(ScrambleTextTest, RoundTripsUnderThePassString) {
  const std::string passwords[] = {"", "k", "secret", "0123456789abcdefghij", "pässwörd"};
  // Lengths 31, 32 and 33 lie around the 32-character minimum that the length test shows. The
  // value with a NUL inside must come back with all 10 characters.
  const std::string values[] = {
      "", "a", "hunter2", std::string(31, 'x'), std::string(32, 'y'), std::string(33, 'z'),
      "Grüße, ÿ", std::string("nul\0inside", 10), std::string(200, '#'),
  };
  for (const auto& p : passwords)
    for (const auto& v : values) {
      SCOPED_TRACE("pass '" + p + "' value '" + v + "'");
      std::string s = ScrambleText(p, v);
      EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
      EXPECT_EQ(UnscrambleText(p, s), v);
    }
}

// The length is 2 * max(characters, 32) + 16, so 80 is the shortest result and 40 characters give
// 96. The last case has 40 characters in 60 bytes; counting bytes would give 136.
TEST(ScrambleTextTest, ResultLength) {
  EXPECT_EQ(ScrambleText("pw", "").size(), 80u);
  EXPECT_EQ(ScrambleText("pw", std::string(32, 'a')).size(), 80u);
  EXPECT_EQ(ScrambleText("pw", std::string(40, 'a')).size(), 96u);
  // Characters are counted, not UTF-8 bytes.
  EXPECT_EQ(ScrambleText("pw", std::string(20, 'a') + "ääääääääääääääääääää").size(), 96u);
}

TEST(ScrambleTextTest, FieldPositionZeroStillRoundTrips) {
  // The ninth key character '@' (0x40) has no low five bits set.
  const std::string pass = "abcdefgh@";
  for (const std::string& v : {std::string(), std::string("short"), std::string(32, 'q'), std::string(50, 'r')}) {
    std::string s = ScrambleText(pass, v);
    EXPECT_EQ(s.size(), 2 * std::max<size_t>(v.size(), 32) + 16);
    EXPECT_EQ(UnscrambleText(pass, s), v);
  }
}

TEST(ScrambleTextTest, OnlyTheFirstNineKeyCharactersCount) {
  // "abcdefghij" and its double agree in the first 16 key characters.
  EXPECT_EQ(ScrambleText("abcdefghij", "value"), ScrambleText("abcdefghijabcdefghij", "value"));
  // Key texts that agree in nine characters but differ later scramble alike.
  EXPECT_EQ(ScrambleText("abcdefghiX", "value"), ScrambleText("abcdefghiY", "value"));
  // The eighth character lies within the first nine, so changing it must change the result.
  EXPECT_NE(ScrambleText("abcdefgXi", "value"), ScrambleText("abcdefgYi", "value"));
}

TEST(ScrambleTextTest, WrongOrDamagedTextGivesNoValue) {
  const std::string s = ScrambleText("secret", "the value");
  // A wrong pass string is merely expected not to give the value; the result need not be empty.
  // Damaged text does give an empty string: G is no hexadecimal digit, and 10 characters fall
  // short of the minimum of 80.
  EXPECT_NE(UnscrambleText("other", s), "the value");
  std::string bad = s;
  bad[0] = 'G';
  EXPECT_EQ(UnscrambleText("secret", bad), "");
  EXPECT_EQ(UnscrambleText("secret", ""), "");
  EXPECT_EQ(UnscrambleText("secret", s.substr(0, 10)), "");
  // Lower-case hexadecimal reads as well.
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(UnscrambleText("secret", lower), "the value");
}

TEST(ScrambleTextTest, CharactersAboveByteRangeKeepTheirLowByte) {
  // U+0141 has the low byte 0x41 ('A').
  EXPECT_EQ(UnscrambleText("pw", ScrambleText("pw", "\xC5\x81")), "A");
}

}  // namespace
}  // namespace tw
