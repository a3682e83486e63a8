/*
 * Tests the reading of header lines against a scripted source in place of a connection, and the
 * lookups by name, length and field on fixed tables. The script is consumed as it is read, so what
 * remains in it shows how far the reader went. Optional values in the tables keep "no match" apart
 * from "matched, but empty".
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "shared/web/HttpHead.h"

using namespace tw;

namespace {

// Lines as a connection gives them; past the last, no more lines (or a
// line refused as too long, when the script ends with tooLongAtEnd).
struct ScriptedLines {
  // Taken from the front; what is left are the lines not yet asked for.
  std::deque<std::string> lines;
  bool tooLongAtEnd = false;
  int asked = 0;
  THttpLineSource Source() {
    // The source captures this and works on the object's own lines, so the ScriptedLines must
    // outlive it, and a test can inspect it afterwards.
    return [this](std::string& line, bool& tooLong) {
      ++asked;
      if (lines.empty()) {
        tooLong = tooLongAtEnd;
        return false;
      }
      line = lines.front();
      lines.pop_front();
      return true;
    };
  }
};

// Distinct, non-empty lines; an empty one would end the head early.
std::deque<std::string> Headers(int n) {
  std::deque<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("X-" + std::to_string(i) + ": v");
  return out;
}

}  // namespace

TEST(HttpHeadTest, HeaderLinesEndAtTheBlankLineOrAtALimit) {
  struct Row {
    const char* name;
    std::deque<std::string> lines;
    bool tooLongAtEnd;
    size_t maxLines;
    THttpHeadEnd end;
    size_t kept;
  };
  // The line after the blank one is bait: a reader that goes one line too far would take "body"
  // out of the script.
  auto withBlank = [](std::deque<std::string> d) {
    d.push_back("");
    d.push_back("body");
    return d;
  };
  // With 101 headers and a limit of 100, the 101st line is read, found to be too many and not
  // kept, so 100 remain. The last two rows differ only in why the source stopped.
  const Row rows[] = {
      {"a head", withBlank({"Host: a", "Accept: *"}), false, 100, THttpHeadEnd::Complete, 2},
      {"no header at all", withBlank({}), false, 100, THttpHeadEnd::Complete, 0},
      {"the limit exactly", withBlank(Headers(100)), false, 100, THttpHeadEnd::Complete, 100},
      {"one line beyond the limit", withBlank(Headers(101)), false, 100, THttpHeadEnd::TooManyLines, 100},
      {"no limit", withBlank(Headers(150)), false, 0, THttpHeadEnd::Complete, 150},
      {"the lines stop", {"Host: a"}, false, 100, THttpHeadEnd::NoMoreLines, 1},
      {"a line too long", {"Host: a"}, true, 100, THttpHeadEnd::LineTooLong, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The script is a copy of the row's lines, as the rows are const and reading empties it.
    ScriptedLines source{r.lines, r.tooLongAtEnd};
    std::vector<std::string> kept;
    EXPECT_EQ(ReadHttpHeaderLines(source.Source(), r.maxLines, kept), r.end);
    EXPECT_EQ(kept.size(), r.kept);
    // Nothing is read after the blank line: the body stays on the connection.
    if (r.end == THttpHeadEnd::Complete) EXPECT_EQ(source.lines, std::deque<std::string>{"body"});
  }
  // The lines held before count against the limit (a status line kept with them).
  ScriptedLines source{{"A: 1", "B: 2", ""}};
  std::vector<std::string> kept{"HTTP/1.1 200 OK"};
  // The status line fills one of the two places and "A: 1" the other, so "B: 2" is refused before
  // the blank line is reached.
  EXPECT_EQ(ReadHttpHeaderLines(source.Source(), 2, kept), THttpHeadEnd::TooManyLines);
  EXPECT_EQ(kept, (std::vector<std::string>{"HTTP/1.1 200 OK", "A: 1"}));
}

TEST(HttpHeadTest, HeaderValuesByNameAsTheServerAndTheClientsMatchIt) {
  struct Row {
    const char* line;
    const char* name;
    // The expected value under each way of matching; nullopt means the line does not match at all,
    // while "Accept:" matches with an empty value.
    std::optional<std::string> asSent, trimmed;
  };
  // Blanks around the value go in both modes, blanks around the name only in Trimmed. The folding
  // rows are pairs whose bytes differ by 0x20, just as upper and lower case letters do, so a fold
  // that merely sets that bit would wrongly match them.
  const Row rows[] = {
      {"Content-Length: 12", "content-length", "12", "12"},
      {"CONTENT-length:\t 12 \t", "Content-Length", "12", "12"},
      {"Content-Length :12", "Content-Length", std::nullopt, "12"},
      {" Accept: a", "Accept", std::nullopt, "a"},
      {"Accept:", "accept", "", ""},
      {"Accept", "Accept", std::nullopt, std::nullopt},
      {"Accepts: a", "Accept", std::nullopt, std::nullopt},
      {"X: a: b", "x", "a: b", "a: b"},
      // Only ASCII letters fold: '@' is not '`', nor an accented letter its capital.
      {"X@: 1", "x`", std::nullopt, std::nullopt},
      {"\xC3\xA4: 1", "\xC3\x84", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Copies the view into a string for comparison with the table and passes nullopt through.
    auto asString = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(asString(HttpHeaderLineValue(r.line, r.name, THttpHeaderName::AsSent)), r.asSent);
    EXPECT_EQ(asString(HttpHeaderLineValue(r.line, r.name, THttpHeaderName::Trimmed)), r.trimmed);
  }
  const std::vector<std::string> head = {"Via: a", "Connection : close", "connection: keep-alive", "Connection: x"};
  // "Connection : close" has a blank before its colon, so AsSent passes over it and finds the
  // third line; Trimmed accepts it. Both stop at their first match, so "x" is never returned.
  EXPECT_EQ(HttpHeaderValue(head, "Connection", THttpHeaderName::AsSent), "keep-alive");
  EXPECT_EQ(HttpHeaderValue(head, "Connection", THttpHeaderName::Trimmed), "close");
  EXPECT_EQ(HttpHeaderValue(head, "Host", THttpHeaderName::Trimmed), "");
}

TEST(HttpHeadTest, AContentLengthIsDecimalDigitsAlone) {
  // The limit counts characters, not the size of the number: 42 is accepted with zeros up to 19
  // digits and refused at 20. The largest accepted value is above the signed 64-bit range, so the
  // result has to stay unsigned. Signs, blanks and hex forms are refused outright.
  struct Row {
    const char* value;
    std::optional<uint64_t> length;
  } rows[] = {
      {"0", 0},
      {"65536", 65536},
      {"0000000000000000042", 42},
      {"9999999999999999999", 9999999999999999999ull},
      {"00000000000000000042", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"0x10", std::nullopt},
      {"$10", std::nullopt},
      {"3x", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseContentLength(r.value), r.length) << r.value;
}

TEST(HttpHeadTest, AFieldIsFoundByItsNameInAnyCase) {
  // Two entries share a name in different case, so the lookup must give the first, "a=b", whole
  // after its first "=".
  const std::vector<std::string> list = {"_authorization=Digest", "flag", "Realm=a=b", "realm=second",
                                         "\xC3\xA4rger=3"};
  EXPECT_EQ(FieldValue(list, "REALM"), "a=b");
  // "flag" is present and "nonce" is not, yet both give an empty string: a caller cannot tell them
  // apart.
  EXPECT_EQ(FieldValue(list, "flag"), "");
  // Here a non-ASCII letter does match its capital, unlike in the header names above.
  EXPECT_EQ(FieldValue(list, "\xC3\x84RGER"), "3");
  EXPECT_EQ(FieldValue(list, "nonce"), "");
  EXPECT_EQ(FieldValue(list, "_authorization"), "Digest");
}
