#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <optional>
#include <tuple>

#include "service/commands/ClientCommands.h"
#include "service/commands/tests/CommandTestFiles.h"
#include "core/Numbers.h"

namespace tw {
namespace {

using commands_test::Archive;
using commands_test::kSec;

// ---- Date and time parameters ------------------------------------------------

struct DateTimeCase {
  const char* date;
  const char* time;
  double expected;  // days; < 0: an error is expected
  const char* error;
};

TEST(ParseDateTimeParamsTest, ReadsDatesAndTimesAndNamesTheFaultyText) {
  const DayTime def = 45000.25;  // 2023-03-15 06:00
  DayTime d20240301 = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 3, 1, d20240301));
  const DateTimeCase cases[] = {
      {"", "", def, nullptr},
      {"20240301", "", d20240301 + 0.25, nullptr},
      {"", "120000", 45000.5, nullptr},
      {"20240301", "183000", d20240301 + 18.5 / 24, nullptr},
      {"20240301xyz", "000000", d20240301, nullptr},  // characters after the eighth are ignored
      {"2024031", "", -1, "The specified date \"2024031\" is not formated correctly (yyyymmdd)!"},
      {"20240230", "", -1, "The specified date \"20240230\" is not formated correctly (yyyymmdd)!"},
      {"2024-3-1", "", -1, "The specified date \"2024-3-1\" is not formated correctly (yyyymmdd)!"},
      {"", "240000", -1, "The specified time \"240000\" is not formated correctly (hhmmss)!"},
      {"", "1260", -1, "The specified time \"1260\" is not formated correctly (hhmmss)!"},
      {"", "126000", -1, "The specified time \"126000\" is not formated correctly (hhmmss)!"},
      // Both wrong: the time's text wins.
      {"2024", "99", -1, "The specified time \"99\" is not formated correctly (hhmmss)!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    std::string error;
    auto v = ParseDateTimeParams(c.date, c.time, def, error);
    if (c.error) {
      EXPECT_FALSE(v.has_value());
      EXPECT_EQ(error, c.error);
    } else {
      ASSERT_TRUE(v.has_value()) << error;
      EXPECT_NEAR(*v, c.expected, 1e-9);
      EXPECT_TRUE(error.empty());
    }
  }
}

// ---- Clip search -------------------------------------------------------------

// Sessions on a whole day T0 (clips of 1000 bytes a second unless noted):
//   1: A at T0 (60 s), B at T0+60 s (60 s)       2: C at T0+120 s (60 s)
//   3: D at T0+300 s, 60 s, still recording, 20 s of it in its file
//   4: E at T0+400 s (60 s) and F at T0+460 s, recording, nothing in its file yet
class FindArchiveClipsTest : public ::testing::Test {
 protected:
  static constexpr DayTime T0 = 45000;
  tw::testing::TempDir tmp{"twclips"};
  Archive arc{tmp.Path(), 0};
  int32_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;

  void SetUp() override {
    a = arc.Add(T0, 60000, 60000, 1, 60000, false, 'a');
    b = arc.Add(T0 + 60 * kSec, 60000, 60000, 1, 60000, false, 'b');
    c = arc.Add(T0 + 120 * kSec, 60000, 60000, 2, 60000, false, 'c');
    d = arc.Add(T0 + 300 * kSec, 60000, 60000 * 1.01, 3, 20000, true, 'd');
    e = arc.Add(T0 + 400 * kSec, 60000, 60000, 4, 60000, false, 'e');
    f = arc.Add(T0 + 460 * kSec, 60000, 60000 * 1.01, 4, 0, true, 'f');
  }

  TArchiveClipRange Find(double fromSec, double toSec) {
    std::string error;
    auto r = FindArchiveClips(arc.dbPath, T0 + fromSec * kSec, T0 + toSec * kSec, error);
    EXPECT_TRUE(r.has_value()) << error;
    return r.value_or(TArchiveClipRange{});
  }
  std::string FindError(double fromSec, double toSec) {
    std::string error;
    auto r = FindArchiveClips(arc.dbPath, T0 + fromSec * kSec, T0 + toSec * kSec, error);
    EXPECT_FALSE(r.has_value());
    return error;
  }

  // A range asked for (seconds from T0) and what it must be found as.
  struct RangeCase {
    double from, to;
    std::vector<int32_t> clips;
    int64_t offset, total;
    double rangeFrom, rangeTo;
    std::optional<int64_t> lastPos{};  // the last file's end, where a case says it
  };
  void ExpectRanges(const std::vector<RangeCase>& cases) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(c.from);
      TArchiveClipRange got = Find(c.from, c.to);
      std::vector<std::string> files;
      for (int32_t id : c.clips) files.push_back(arc.ClipFile(id));
      EXPECT_EQ(got.ClipFiles, files);
      EXPECT_EQ(got.FirstFileOffset, c.offset);
      if (c.lastPos) EXPECT_EQ(got.LastFileMaxPosition, *c.lastPos);
      EXPECT_EQ(got.TotalBytes, c.total);
      EXPECT_NEAR(got.RangeStart, T0 + c.rangeFrom * kSec, 1e-9);
      EXPECT_NEAR(got.RangeEnd, T0 + c.rangeTo * kSec, 1e-9);
    }
  }
};

TEST_F(FindArchiveClipsTest, TrimsTheFirstAndLastClipInProportionToTime) {
  // from, to, clips, first offset, total bytes, range found, last file's end
  ExpectRanges({
      {0, 60, {a}, 0, 60000, 0, 60, 60000},                   // one whole clip
      {10, 20, {a}, 10000, 10000, 10, 20, 20000},             // inside one clip
      {0.5, 59.5, {a}, 500, 59000, 0.5, 59.5, 59500},         // within a second of both ends
      {15, 90, {a, b}, 15000, 75000, 15, 90, 30000},          // into the next clip
      {30, 200, {a, b}, 30000, 90000, 30, 120, 60000},        // stops where the session ends
      {119.5, 170, {b}, 59500, 500, 119.5, 120, 60000},       // the last half second of a clip
  });
}

TEST_F(FindArchiveClipsTest, AClipStillRecordingEndsAtItsLastRecordedByte) {
  // D holds 20 s: a range over 10 .. 30 s of it gives 10 .. 20 s.
  TArchiveClipRange r = Find(310, 330);
  EXPECT_EQ(r.ClipFiles, std::vector<std::string>{arc.ClipFile(d)});
  EXPECT_EQ(r.FirstFileOffset, 10000);
  EXPECT_EQ(r.LastFileMaxPosition, 20000);
  EXPECT_EQ(r.TotalBytes, 10000);
  EXPECT_NEAR(r.RangeEnd, T0 + 320 * kSec, 1e-9);

  // Nothing recorded in the range.
  EXPECT_EQ(FindError(325, 340), "The specified start time does not exist in the audio archive!");

  // F has nothing in its file yet: the range ends with E.
  r = Find(430, 500);
  EXPECT_EQ(r.ClipFiles, std::vector<std::string>{arc.ClipFile(e)});
  EXPECT_EQ(r.FirstFileOffset, 30000);
  EXPECT_EQ(r.LastFileMaxPosition, 60000);
  EXPECT_NEAR(r.RangeEnd, T0 + 460 * kSec, 1e-9);
}

TEST_F(FindArchiveClipsTest, RefusesRangesItCannotServe) {
  EXPECT_EQ(FindError(20, 20), "The specified time range does not exist in the audio archive!");
  EXPECT_EQ(FindError(30, 10), "The specified time range does not exist in the audio archive!");
  EXPECT_EQ(FindError(600, 700), "The specified start time does not exist in the audio archive!");
  EXPECT_EQ(FindError(-100, -50), "The specified start time does not exist in the audio archive!");

  std::string error;
  EXPECT_FALSE(FindArchiveClips(tmp.Path() + "/none.gal", T0, T0 + 1, error));
  EXPECT_EQ(error, "Unable to access the audio archive index!");
  tw::testing::WriteFile(tmp.Path() + "/bad.gal", std::string(1000, 'x'));
  EXPECT_FALSE(FindArchiveClips(tmp.Path() + "/bad.gal", T0, T0 + 1, error));
  EXPECT_EQ(error, "Unable to access the audio archive index!");

  Archive empty{tmp.Path(), 5};
  EXPECT_FALSE(FindArchiveClips(empty.dbPath, T0, T0 + 1, error));
  EXPECT_EQ(error, "There is no audio in the archive!");
}

// Gives an entry a size no clip can have; the reader then refuses it.
void SpoilSize(Archive& arc, int32_t id, double size) {
  TAudioListStream db;
  ASSERT_EQ(db.Open(&arc.file, 1), kAlOk);
  auto extra = db.fGetClipExtraInfoEntry(ClipIdSlot(id));
  ASSERT_TRUE(extra);
  extra->SetFileSize(size);
  ASSERT_EQ(db.fSetClipExtraInfoEntry(ClipIdSlot(id), *extra), kAlOk);
}

// An entry whose numbers cannot be right is passed over where the range
// starts and ends the range where it would continue it; its numbers never
// reach the arithmetic.
TEST_F(FindArchiveClipsTest, EntriesWithNumbersThatCannotBeRightArePassedOver) {
  SpoilSize(arc, a, std::nan(""));
  TArchiveClipRange r = Find(15, 90);
  EXPECT_EQ(r.ClipFiles, std::vector<std::string>{arc.ClipFile(b)});
  EXPECT_NEAR(r.RangeStart, T0 + 60 * kSec, 1e-9);
  EXPECT_EQ(r.TotalBytes, 30000);

  SpoilSize(arc, a, 60000);
  SpoilSize(arc, b, 1e300);
  r = Find(15, 90);
  EXPECT_EQ(r.ClipFiles, std::vector<std::string>{arc.ClipFile(a)});
  EXPECT_NEAR(r.RangeEnd, T0 + 60 * kSec, 1e-9);
  EXPECT_EQ(r.TotalBytes, 45000);
}

// A clip of less than a second inside a session's run (the first after a
// restart may end on a whole minute just after it starts; the one a kill
// cut, which the restart completes, may have begun on one just before it)
// is served with the others, also where the range starts in it, so no
// audio is missing from the range.
TEST_F(FindArchiveClipsTest, AShortClipInsideTheRangeIsServed) {
  const int32_t k = arc.Add(T0 + 1000 * kSec, 60000, 60000, 7, 60000, false, 'k');
  const int32_t l = arc.Add(T0 + 1060 * kSec, 500, 500, 7, 500, false, 'l');
  const int32_t m = arc.Add(T0 + 1060.5 * kSec, 60000, 60000, 7, 60000, false, 'm');
  TArchiveClipRange r = Find(1030, 1090);
  EXPECT_EQ(r.ClipFiles, (std::vector<std::string>{arc.ClipFile(k), arc.ClipFile(l), arc.ClipFile(m)}));
  EXPECT_EQ(r.FirstFileOffset, 30000);
  EXPECT_EQ(r.LastFileMaxPosition, 29500);
  EXPECT_EQ(r.TotalBytes, 30000 + 500 + 29500);

  // A range that starts inside the short clip takes it from there on.
  r = Find(1060.2, 1062);
  EXPECT_EQ(r.ClipFiles, (std::vector<std::string>{arc.ClipFile(l), arc.ClipFile(m)}));
  EXPECT_EQ(r.FirstFileOffset, 200);
  EXPECT_EQ(r.LastFileMaxPosition, 1500);
  EXPECT_EQ(r.TotalBytes, 300 + 1500);
  EXPECT_NEAR(r.RangeStart, T0 + 1060.2 * kSec, 1e-9);
  // Alone, it is no range of its own.
  EXPECT_EQ(FindError(1060.1, 1060.4), "The specified start time does not exist in the audio archive!");
}

// Within a session the clock was set back: the clips that follow belong to
// another time and do not continue the range. A hole (audio the recorder
// lost, 10 s here) or a clock set ahead (an hour) does: the range holds the
// audio on both sides of it, its length less the hole.
TEST_F(FindArchiveClipsTest, AClockSetBackEndsTheRangeAHoleDoesNot) {
  const int32_t g = arc.Add(T0 + 600 * kSec, 60000, 60000, 5, 60000, false, 'g');
  arc.Add(T0 + (660 - 3600) * kSec, 60000, 60000, 5, 60000, false, 'h');  // set back an hour
  TArchiveClipRange r = Find(610, 700);
  EXPECT_EQ(r.ClipFiles, std::vector<std::string>{arc.ClipFile(g)});
  EXPECT_NEAR(r.RangeEnd, T0 + 660 * kSec, 1e-9);
  EXPECT_EQ(r.TotalBytes, 50000);

  const int32_t i = arc.Add(T0 + 800 * kSec, 60000, 60000, 6, 60000, false, 'i');
  const int32_t j = arc.Add(T0 + 870 * kSec, 60000, 60000, 6, 60000, false, 'j');  // after a hole of 10 s
  const int32_t k = arc.Add(T0 + (930 + 3600) * kSec, 60000, 60000, 6, 60000, false, 'k');  // set ahead an hour
  ExpectRanges({
      {850, 880, {i, j}, 50000, 20000, 850, 880},        // across the hole
      {862, 880, {j}, 0, 10000, 870, 880},               // from inside the hole
      {810, 4560, {i, j, k}, 10000, 140000, 810, 4560},  // across the hole and the clock set ahead
  });
  EXPECT_EQ(FindError(861, 869), "The specified start time does not exist in the audio archive!");  // all in the hole
}

// The clock was set back while recording: the recorder began a new session
// whose clips claim times the clips before it have. The newer recording is
// served where the two meet; the older one where it alone has audio, up to
// where the newer begins. A step back of an hour overlaps nothing.
TEST_F(FindArchiveClipsTest, WhereTwoSessionsClaimATimeTheNewerIsServed) {
  const int32_t p = arc.Add(T0 + 1000 * kSec, 60000, 60000, 8, 60000, false, 'p');
  const int32_t q = arc.Add(T0 + 1060 * kSec, 60000, 60000, 8, 60000, false, 'q');
  const int32_t r = arc.Add(T0 + 1118 * kSec, 60000, 60000, 9, 60000, false, 'r');  // set back 2 s at 1120
  const int32_t s = arc.Add(T0 + 5000 * kSec, 60000, 60000, 10, 60000, false, 's');
  const int32_t u = arc.Add(T0 + 1460 * kSec, 60000, 60000, 11, 60000, false, 'u');  // set back an hour at 5060
  ExpectRanges({
      {1118, 1128, {r}, 0, 10000, 1118, 1128},           // the repeated stretch: the newer session
      {1119.5, 1129.5, {r}, 1500, 10000, 1119.5, 1129.5},
      {1100, 1130, {q}, 40000, 18000, 1100, 1118},       // the older one, up to where the newer begins
      {1050, 1070, {p, q}, 50000, 20000, 1050, 1070},    // the older one alone
      {1460, 1470, {u}, 0, 10000, 1460, 1470},           // an hour back: the newer session
      {5000, 5010, {s}, 0, 10000, 5000, 5010},           // and the hour before the step as it was
  });
}

// A clip whose file is gone ends a range that reaches it, as the end of the
// audio does: the range serves what comes before it. A range that starts in
// it has no audio to serve.
TEST_F(FindArchiveClipsTest, AClipWhoseFileIsMissingEndsTheRange) {
  ASSERT_EQ(::unlink(arc.ClipFile(b).c_str()), 0);
  ExpectRanges({{55, 70, {a}, 55000, 5000, 55, 60, 60000}});
  EXPECT_EQ(FindError(65, 70), "The specified start time does not exist in the audio archive!");
}

// The clock was set back and the recorder began a new session: its clip
// being recorded (60 s planned at 2030 s, 20 s of it in its file) hides the
// older recording only over the times it has recorded. Beyond them the
// older one is served as it was; once the file holds more, the newer.
TEST_F(FindArchiveClipsTest, AClipBeingRecordedHidesAnOlderRecordingOnlyOverWhatItHasRecorded) {
  const int32_t p = arc.Add(T0 + 2000 * kSec, 60000, 60000, 20, 60000, false, 'p');
  const int32_t q = arc.Add(T0 + 2060 * kSec, 60000, 60000, 20, 60000, false, 'q');
  const int32_t n = arc.Add(T0 + 2030 * kSec, 60000, 60000 * 1.01, 21, 20000, true, 'n');
  ExpectRanges({
      {2035, 2045, {n}, 5000, 10000, 2035, 2045},     // recorded: the newer
      {2060, 2070, {q}, 0, 10000, 2060, 2070},        // not recorded by it yet: the older
      {2020, 2040, {p}, 20000, 10000, 2020, 2030},    // the older up to where the newer begins
  });
  std::string text, error;
  ASSERT_TRUE(ListSessionsText(arc.dbPath, text, error)) << error;
  EXPECT_NE(text.find("\"" + FormatFloat(T0 + 2030 * kSec) + "\",\"" + FormatFloat(T0 + 2050 * kSec) + "\",\"20000\""),
            std::string::npos)
      << text;

  tw::testing::WriteFile(arc.ClipFile(n), std::string(45000, 'n'));  // 45 s recorded
  ExpectRanges({
      {2060, 2070, {n}, 30000, 10000, 2060, 2070},
      {2080, 2090, {q}, 20000, 10000, 2080, 2090},
  });
}

TEST(FindArchiveClipsRoundingTest, HalvesRoundToEven) {
  // Clips of 3 hours (1/8 day) from noon; half of them is 1/16 day exactly.
  tw::testing::TempDir tmp{"twclips"};
  Archive arc{tmp.Path(), 0};
  const DayTime odd = 45000.5, oddUp = 45001.5;
  arc.Add(odd, 10800000, 1001, 1, 1001);
  arc.Add(oddUp, 10800000, 1003, 2, 1003);
  std::string error;
  struct Case {
    DayTime from, to;
    int64_t offset, lastPos;
  } cases[] = {
      {odd + 0.0625, odd + 0.125, 500, 1000},     // skip 500.5
      {oddUp + 0.0625, oddUp + 0.125, 502, 1003},  // skip 501.5
      {odd, odd + 0.0625, 0, 500},               // end at 500.5
      {oddUp, oddUp + 0.0625, 0, 502},           // end at 501.5
  };
  for (const auto& c : cases) {
    auto r = FindArchiveClips(arc.dbPath, c.from, c.to, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->FirstFileOffset, c.offset);
    EXPECT_EQ(r->LastFileMaxPosition, c.lastPos);
  }
}

int64_t SixGigabytes(const std::string&) { return 6000000000; }

TEST(FindArchiveClipsRoundingTest, PositionsBeyondFourGigabytesStayExact) {
  tw::testing::TempDir tmp{"twclips"};
  Archive arc{tmp.Path(), 0};
  const DayTime t = 45000;
  // 6 GB over 1/16 day; the file size comes from the stand-in.
  arc.Add(t, 5400000, 6e9, 1, 0);
  std::string error;
  auto r = FindArchiveClips(arc.dbPath, t + 1.0 / 64, t + 3.0 / 64, error, &SixGigabytes);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->FirstFileOffset, 1500000000);
  EXPECT_EQ(r->LastFileMaxPosition, 4500000000);
  EXPECT_EQ(r->TotalBytes, 3000000000);
}

// ---- Sessions ----------------------------------------------------------------

TEST(ListSessionsTest, OneRowPerSessionFromItsFirstClipOfASecondOrMore) {
  tw::testing::TempDir tmp{"twsessions"};
  Archive arc{tmp.Path(), 0};
  std::string text, error;
  ASSERT_TRUE(ListSessionsText(arc.dbPath, text, error)) << error;
  EXPECT_EQ(text, "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n");

  // Session 1: a short clip, then two of 3 h from noon; session 2: one clip
  // still recording, half of it in its file; session 3: a short clip only.
  arc.Add(45000.49, 500, 100, 1, 100);
  arc.Add(45000.5, 10800000, 1000, 1, 1000);
  arc.Add(45000.625, 10800000, 2000, 1, 2000);
  arc.Add(45001.5, 10800000, 4000 * 1.01, 2, 2000, true);
  arc.Add(45002.5, 900, 100, 3, 100);
  ASSERT_TRUE(ListSessionsText(arc.dbPath, text, error)) << error;
  EXPECT_EQ(text,
            "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n"
            "\"45000.5\",\"45000.75\",\"3000\"\r\n"
            "\"45001.5\",\"45001.5625\",\"2000\"\r\n");

  // A refused entry ends the run it is in and is passed over; what follows
  // is listed as before.
  arc.Add(45002.6, 10800000, 500, 3, 500);
  {
    TAudioListStream db;
    ASSERT_EQ(db.Open(&arc.file, 1), kAlOk);
    auto extra = db.fGetClipExtraInfoEntry(2);  // the second 3 h clip of session 1
    ASSERT_TRUE(extra);
    extra->SetFileSize(std::nan(""));
    ASSERT_EQ(db.fSetClipExtraInfoEntry(2, *extra), kAlOk);
  }
  ASSERT_TRUE(ListSessionsText(arc.dbPath, text, error)) << error;
  EXPECT_EQ(text,
            "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n"
            "\"45000.5\",\"45000.625\",\"1000\"\r\n"
            "\"45001.5\",\"45001.5625\",\"2000\"\r\n"
            "\"45002.6\",\"45002.725\",\"500\"\r\n");

  // A hole inside a session (audio the recorder lost) leaves the session
  // one row, ending where its last clip ends.
  arc.Add(45003.5, 60000, 100, 4, 100);
  arc.Add(45003.5 + 70.0 / 86400, 60000, 100, 4, 100);
  ASSERT_TRUE(ListSessionsText(arc.dbPath, text, error)) << error;
  EXPECT_NE(text.find("\"45003.5\",\"" + FormatFloat(45003.5 + 130.0 / 86400) + "\",\"200\"\r\n"),
            std::string::npos)
      << text;

  EXPECT_FALSE(ListSessionsText(tmp.Path() + "/none.gal", text, error));
  EXPECT_EQ(error, "Unable to access the audio archive index!");
}

// The clock was set back 2 s: each session's row bounds its own clips (the
// older one's does not grow by the newer clips). An archive of an older
// recorder, whose session went on over the step, shows its two stretches as
// rows of their own.
TEST(ListSessionsTest, RowsBoundTheirAudioWhereTheClockWasSetBack) {
  tw::testing::TempDir tmp{"twsessions"};
  Archive arc{tmp.Path(), 0};
  const DayTime t = 45000, s = 1.0 / 86400;
  arc.Add(t + 1000 * s, 60000, 100, 5, 100);
  arc.Add(t + 1060 * s, 60000, 100, 5, 100);
  arc.Add(t + 1118 * s, 60000, 100, 6, 100);  // the new session after the step
  arc.Add(t + 2000 * s, 60000, 100, 7, 100);
  arc.Add(t + 2058 * s, 60000, 100, 7, 100);  // the same session after the step
  std::string text, error;
  ASSERT_TRUE(ListSessionsText(arc.dbPath, text, error)) << error;
  auto row = [&](double from, double to, int bytes) {
    return "\"" + FormatFloat(t + from * s) + "\",\"" + FormatFloat(t + to * s) + "\",\"" + std::to_string(bytes) +
           "\"\r\n";
  };
  EXPECT_EQ(text, "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n" + row(1000, 1120, 200) + row(1118, 1178, 100) +
                      row(2000, 2060, 100) + row(2058, 2118, 100));
}

}  // namespace
}  // namespace tw
