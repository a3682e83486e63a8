#include "service/skim/SkimMarkers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/testing/TempDir.h"
#include "platform/time/FakeClock.h"
#include "shared/config/AudioLoggerOptions.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "shared/csv/CsvData.h"

namespace tw {
namespace {

using Lines = std::vector<std::string>;

// Group 0 stereo (channel 0), group 1 dual mono (channels 2 and 3), the rest off.
void UseGroups(TAudioLoggerOptions& o) {
  o.ChannelGroup(0)->Mode = acm_Stereo;
  o.ChannelGroup(1)->Mode = acm_DualMono;
}

struct Mark {
  double start, end;
};

std::vector<Mark> MarksOf(TSkimMarkers& s, int channel) {
  Lines lines;
  s.ReadChannelData(channel, lines);
  EXPECT_EQ(lines.at(0), kSkimMarkerHeader);
  std::vector<Mark> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    Lines cells = ReadCsvCells(lines[i]);
    out.push_back({CsvCellToFloat(cells.at(0)).value(), CsvCellToFloat(cells.at(1)).value()});
  }
  return out;
}

class SkimMarkersTest : public ::testing::Test {
 protected:
  SkimMarkersTest() { UseGroups(options); }
  testing::TempDir dir;
  TAudioLoggerOptions options;
  FakeClock clock;
};

// Files that are there but cannot be loaded are named in the load errors
// and their channels start empty; a FIFO does not block, a device is not
// read without end; a missing or empty file is no error.
TEST_F(SkimMarkersTest, FilesThatCannotBeLoadedAreNamedAndStartEmpty) {
  ASSERT_EQ(::mkfifo(TSkimMarkers::MarkerFileName(dir.Path(), 0).c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", TSkimMarkers::MarkerFileName(dir.Path(), 2).c_str()), 0);
  testing::WriteFile(TSkimMarkers::MarkerFileName(dir.Path(), 3), "");
  TSkimMarkers s(1024, 800, &clock);
  s.Initialize(dir.Path(), options);
  const Lines errors = s.LoadErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find(TSkimMarkers::MarkerFileName(dir.Path(), 0)), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("not a regular file"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find(TSkimMarkers::MarkerFileName(dir.Path(), 2)), std::string::npos) << errors[1];
  for (int channel : {0, 2, 3}) EXPECT_TRUE(MarksOf(s, channel).empty()) << channel;
  // Saving leaves them as they are while their channels have no marks.
  EXPECT_TRUE(s.SaveSkimMarkers());
  struct stat st {};
  ASSERT_EQ(::lstat(TSkimMarkers::MarkerFileName(dir.Path(), 0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(TSkimMarkers::MarkerFileName(dir.Path(), 2).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SkimMarkersTest, PressAndReleaseTable) {
  TSkimMarkers s(1024, 800, &clock);
  s.Initialize(dir.Path(), options);
  const DayTime t0 = clock.NowDays();
  struct Step {
    uint32_t atMs;  // since t0
    bool press;
    size_t marks;   // marks recorded after the step
  } steps[] = {
      {0, true, 0},       // start
      {500, true, 0},     // a second start keeps the first
      {1500, false, 0},   // released after 1.5 s: nothing, the mark stays open
      {1700, true, 0},    // pressed again: the first start still counts
      {1999, false, 0},   // 1.999 s after the start
      {2500, false, 1},   // any later stop closes the mark from the first start
      {3000, false, 1},   // a stop without a start does nothing
      {4000, true, 1},
      {6000, false, 2},   // exactly 2 s
  };
  uint32_t at = 0;
  for (const Step& st : steps) {
    clock.Advance(st.atMs - at);
    at = st.atMs;
    if (st.press)
      s.StartSkim(0);
    else
      EXPECT_TRUE(s.StopSkim(0));
    EXPECT_EQ(MarksOf(s, 0).size(), st.marks) << "at " << st.atMs << " ms";
  }
  std::vector<Mark> m = MarksOf(s, 0);
  const double ms = 1.0 / 86400000.0;
  // both ends 0.8 s before the clock at the requests
  EXPECT_NEAR(m[0].start, t0 - 800 * ms, 0.01 * ms);
  EXPECT_NEAR(m[0].end, t0 + 1700 * ms, 0.01 * ms);
  EXPECT_NEAR(m[1].start, t0 + 3200 * ms, 0.01 * ms);
  EXPECT_NEAR(m[1].end, t0 + 5200 * ms, 0.01 * ms);
}

TEST_F(SkimMarkersTest, ChannelsInUseAndOthersAnswerTheHeader) {
  TSkimMarkers s(1024, 800, &clock);
  for (int c : {0, 1, 5, 16, -1}) {  // before Initialize nothing has a table
    s.StartSkim(c);
    EXPECT_EQ(MarksOf(s, c).size(), 0u);
  }
  s.Initialize(dir.Path(), options);
  for (int c : {0, 1, 2, 3, 4, 15, 16, -1, 65535}) s.StartSkim(c);
  clock.Advance(3000);
  for (int c : {0, 1, 2, 3, 4, 15, 16, -1, 65535}) s.StopSkim(c);
  EXPECT_EQ(MarksOf(s, 0).size(), 1u);
  EXPECT_EQ(MarksOf(s, 1).size(), 0u);  // second half of a stereo group
  EXPECT_EQ(MarksOf(s, 2).size(), 1u);
  EXPECT_EQ(MarksOf(s, 3).size(), 1u);
  EXPECT_EQ(MarksOf(s, 4).size(), 0u);  // a group that is off
  EXPECT_FALSE(FileExists(TSkimMarkers::MarkerFileName(dir.Path(), 1)));
  std::ostringstream out;
  s.ReadChannelData(65535, out);
  EXPECT_EQ(out.str(), std::string(kSkimMarkerHeader) + "\r\n");
  EXPECT_EQ(TSkimMarkers(1, 99999).MarkerDelayMilliSeconds(), 5000u);
}

TEST_F(SkimMarkersTest, ClosedMarksAreOnDiskAndSurviveARestart) {
  std::string expected;
  {
    TSkimMarkers s(1024, 800, &clock);
    s.Initialize(dir.Path(), options);
    s.StartSkim(0);
    clock.Advance(2500);
    s.StartSkim(2);  // still open at the end: never saved
    ASSERT_TRUE(s.StopSkim(0));
    // on disk at once, without a save at the stop
    std::ostringstream text;
    s.ReadChannelData(0, text);
    expected = text.str();
    EXPECT_EQ(testing::ReadFile(TSkimMarkers::MarkerFileName(dir.Path(), 0)), expected);
  }  // destroyed without SaveSkimMarkers, as after an abnormal end
  TSkimMarkers again(1024, 800, &clock);
  again.Initialize(dir.Path() + "/", options);
  std::ostringstream text;
  again.ReadChannelData(0, text);
  EXPECT_EQ(text.str(), expected);
  EXPECT_EQ(MarksOf(again, 2).size(), 0u);

  ASSERT_TRUE(again.SaveSkimMarkers());  // every table, changed or not
  EXPECT_EQ(testing::ReadFile(TSkimMarkers::MarkerFileName(dir.Path(), 2)), std::string(kSkimMarkerHeader) + "\r\n");
  EXPECT_EQ(testing::ReadFile(TSkimMarkers::MarkerFileName(dir.Path(), 0)), expected);
  // a folder that cannot be written is reported
  TSkimMarkers broken(1024, 800, &clock);
  broken.Initialize(dir.File("missing-folder"), options);
  EXPECT_FALSE(broken.SaveSkimMarkers());
  broken.StartSkim(0);
  clock.Advance(2000);
  std::string err;
  EXPECT_FALSE(broken.StopSkim(0, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(MarksOf(broken, 0).size(), 1u);  // kept in memory
}

TEST_F(SkimMarkersTest, LimitRemovesTheOldestMark) {
  Lines lines{kSkimMarkerHeader};
  for (int i = 0; i < 1024; ++i) lines.push_back(std::to_string(40000 + i) + "," + std::to_string(40000 + i) + ".5");
  testing::WriteFile(TSkimMarkers::MarkerFileName(dir.Path(), 0), JoinLinesCrLf(lines));
  TSkimMarkers s(1024, 800, &clock);
  s.Initialize(dir.Path(), options);
  ASSERT_EQ(MarksOf(s, 0).size(), 1024u);
  s.StartSkim(0);
  clock.Advance(2000);
  s.StopSkim(0);
  std::vector<Mark> m = MarksOf(s, 0);
  ASSERT_EQ(m.size(), 1024u);
  EXPECT_EQ(m.front().start, 40001);
  EXPECT_GT(m.back().start, 46000);
}

TEST_F(SkimMarkersTest, SecondDualMonoChannelKeepsStartOrder) {
  const DayTime now = clock.NowDays();
  auto line = [](double a) { return CsvFloatToCell(a) + "," + CsvFloatToCell(a + 0.001); };
  for (int c : {2, 3})
    testing::WriteFile(TSkimMarkers::MarkerFileName(dir.Path(), c),
                       std::string(kSkimMarkerHeader) + "\r\n" + line(now + 1) + "\r\n" + line(now - 1) + "\r\n");
  TSkimMarkers s(1024, 800, &clock);
  s.Initialize(dir.Path(), options);
  for (int c : {2, 3}) s.StartSkim(c);
  clock.Advance(3000);
  for (int c : {2, 3}) s.StopSkim(c);
  std::vector<Mark> first = MarksOf(s, 2), second = MarksOf(s, 3);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  // file order, new mark last
  EXPECT_NEAR(first[0].start, now + 1, 1e-9);
  EXPECT_NEAR(first[2].start, now - 800.0 / 86400000, 1e-9);
  // sorted by start time
  EXPECT_NEAR(second[0].start, now - 1, 1e-9);
  EXPECT_NEAR(second[1].start, now - 800.0 / 86400000, 1e-9);
  EXPECT_NEAR(second[2].start, now + 1, 1e-9);
}

TEST_F(SkimMarkersTest, BadFilesGiveAnEmptyOrUnchangedTable) {
  testing::WriteFile(TSkimMarkers::MarkerFileName(dir.Path(), 0), "\r\n\r\n");
  const std::string other = "Foo:N,Bar:N\r\n1,2\r\n";
  testing::WriteFile(TSkimMarkers::MarkerFileName(dir.Path(), 2), other);
  TSkimMarkers s(1024, 800, &clock);
  s.Initialize(dir.Path(), options);
  EXPECT_EQ(MarksOf(s, 0).size(), 0u);
  Lines lines;
  s.ReadChannelData(2, lines);
  EXPECT_EQ(lines, (Lines{"Foo:N,Bar:N", "1,2"}));
  s.StartSkim(2);
  clock.Advance(2500);
  EXPECT_TRUE(s.StopSkim(2));  // the mark is dropped
  s.ReadChannelData(2, lines);
  EXPECT_EQ(lines, (Lines{"Foo:N,Bar:N", "1,2"}));
  EXPECT_EQ(testing::ReadFile(TSkimMarkers::MarkerFileName(dir.Path(), 2)), other);
  // the next mark on that channel starts afresh
  s.StartSkim(0);
  clock.Advance(2000);
  s.StopSkim(0);
  EXPECT_EQ(MarksOf(s, 0).size(), 1u);
}

TEST(SkimMarkersConcurrencyTest, RequestThreadsReadWhileMarksAreClosed) {
  testing::TempDir dir;
  TAudioLoggerOptions options;
  UseGroups(options);
  FakeClock clock;
  TSkimMarkers s(5, 800, &clock);
  s.Initialize(dir.Path(), options);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      while (!done) {
        Lines lines;
        s.ReadChannelData(r == 0 ? 0 : 2, lines);
        ASSERT_FALSE(lines.empty());
        ASSERT_LE(lines.size(), 6u);
        std::ostringstream out;
        s.ReadChannelData(3, out);
      }
    });
  for (int i = 0; i < 40; ++i) {
    for (int c : {0, 2, 3}) s.StartSkim(c);
    clock.Advance(2000);
    for (int c : {0, 2, 3}) s.StopSkim(c);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(MarksOf(s, 0).size(), 5u);
  EXPECT_TRUE(s.SaveSkimMarkers());
}

}  // namespace
}  // namespace tw
