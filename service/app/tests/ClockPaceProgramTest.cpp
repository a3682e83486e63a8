// The real tapewarden recording clicks on every whole second while its wall
// clock departs from the time of the audio as NTP and operators make it
// depart: slews of 500 ppm (NTP's limit) either way, nudges under the step
// threshold, steps at and over it; beside them sound cards whose clocks run
// 500 ppm off their rate, and one that loses a little audio every 10 s. The
// monotonic clock stays true. Every 10-s range served holds its clicks
// where the recording had them before the clock departed, moved as the clock
// departed, within a frame (by the archive's own times of the bytes
// served); no departure under the threshold is told as a step, and each one
// at or over it is, once; no audio is lost but what the card lost, whose
// holes keep their clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

constexpr double kFrame = 1152.0 / 48000;  // seconds

// How the logger's wall clock departs from the system's, in seconds from the
// test's start: the hook that makes the logger's clock do so, and the same
// steps read back as the logger reads them.
class Departures {
 public:
  Departures() : fT0(GetClock().NowTicks()) {}

  // The place `at` s after the start moved to the middle of a system second,
  // so that no range asked for in whole seconds begins or ends inside a step.
  double MidSecond(double at) const {
    const double unix = Unix(at);
    return at + (std::floor(unix - 0.5) + 1.5 - unix);
  }
  // The place `at` s after the start moved to 2 ms before a whole system
  // second, the click's: a change there moves the next click, which most
  // often the block that first reads the change holds.
  double JustBeforeSecond(double at) const {
    const double unix = Unix(at);
    return at + (std::floor(unix + 0.002) + 0.998 - unix);
  }
  void Step(double at, int64_t ms) { Add(std::to_string(UnixMs(at)) + ":" + std::to_string(ms)); }
  void Slew(double at, int ppm, double seconds) {
    Add(std::to_string(UnixMs(at)) + ":" + std::to_string(ppm) + ":" + std::to_string(std::llround(seconds * 1000)));
  }
  std::string Hook() const { return "TAPEWARDEN_TEST_CLOCK_STEPS=" + fList; }

  double Unix(double at) const { return UnixOfTicks(fT0) + at; }
  // The system's time at `at` s after the start as the logger's clock reads it.
  double Logger(double at) const { return Unix(at) + Offset(Unix(at)); }
  // The logger's clock less the system's (s) when the logger's clock read `logger`.
  double OffsetAtLogger(double logger) const {
    double system = logger;
    for (int i = 0; i < 4; ++i) system = logger - Offset(system);
    return Offset(system);
  }
  void WaitUntil(double at) const {
    const int64_t left = fT0 + static_cast<int64_t>(at * kTicksPerSecond) - GetClock().NowTicks();
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left / 10));
  }
  double Elapsed() const { return static_cast<double>(GetClock().NowTicks() - fT0) / kTicksPerSecond; }

 private:
  int64_t UnixMs(double at) const { return std::llround(Unix(at) * 1000); }
  void Add(const std::string& item) {
    fList += (fList.empty() ? "" : ",") + item;
    fClock = std::make_unique<SteppedClock>(ParseClockSteps(fList));
  }
  double Offset(double systemUnix) const {
    return fClock ? static_cast<double>(fClock->OffsetAt(TicksOfUnix(systemUnix))) / kTicksPerSecond : 0;
  }

  int64_t fT0;
  std::string fList;
  std::unique_ptr<SteppedClock> fClock;
};

// The cells of a group's row of the "status" reply.
std::vector<std::string> StatusRow(const TRunningLogger& logger, int group) {
  const auto rows = CsvRows(logger.Get("command=status").Body);
  return rows.size() > static_cast<size_t>(group) + 1 ? rows[static_cast<size_t>(group) + 1] : std::vector<std::string>{};
}

// Waits until the first channel of each of `groups` groups is archived up to
// the logger's time `unix`.
bool WaitArchived(const TRunningLogger& logger, int groups, double unix) {
  return WaitUntil(
      [&] {
        for (int g = 0; g < groups; ++g) {
          const std::vector<std::string> row = StatusRow(logger, g);
          if (row.size() <= 10 || ParseFloat(row[10]).value_or(0) <= static_cast<double>(TicksOfUnix(unix))) return false;
        }
        return true;
      },
      180000, 200);
}

// The index of a channel's archive.
std::string IndexOf(const TRunningLogger& logger, int channel) {
  return ArchiveIndexFileName(logger.Home().Path() + "/", channel);
}

// Where within the seconds the clicks of a channel's range [from, from + 10)
// lie by the archive's times (the median; -1 when it holds none).
double ReferencePhase(const TRunningLogger& logger, int channel, double from) {
  const TLoggerReply r = logger.Get(Mp3Query(channel, UnixSecondsToDays(from), UnixSecondsToDays(from + 10)));
  EXPECT_EQ(r.Code, 200) << r.Body;
  const std::vector<double> clicks = ArchiveTimes(IndexOf(logger, channel)).ClickTimes(r.Body, from);
  EXPECT_GE(clicks.size(), 9u);
  return MedianPhase(clicks);
}

// A channel's 10-s ranges from `from` to `to` (the logger's whole seconds):
// each served, whole (its length less what the clock departed by over it),
// with its clicks where `reference` puts them in their seconds, moved as the
// clock departed, within a frame. The farthest any click lay, in seconds.
double ExpectRangesInPlace(const TRunningLogger& logger, int channel, double from, double to, double reference,
                           const Departures& d, size_t leastClicks = 9) {
  double farthest = 0;
  const ArchiveTimes archive(IndexOf(logger, channel));
  for (double s = from; s + 10 <= to; s += 10) {
    SCOPED_TRACE("the range from " + std::to_string(s - from) + " s on of channel " + std::to_string(channel + 1));
    const TLoggerReply r = logger.Get(Mp3Query(channel, UnixSecondsToDays(s), UnixSecondsToDays(s + 10)));
    EXPECT_EQ(r.Code, 200) << r.Body;
    if (r.Code != 200) continue;
    const DecodedAudio audio = DecodeMp3Samples(r.Body);
    EXPECT_NEAR(audio.Seconds(), 10 - (d.OffsetAtLogger(s + 10) - d.OffsetAtLogger(s)), 0.15);
    const std::vector<double> clicks = archive.ClickTimes(r.Body, s);
    EXPECT_GE(clicks.size(), leastClicks);
    for (double c : clicks) {
      const double off = PhaseDistance(c, reference + d.OffsetAtLogger(c));
      EXPECT_LT(off, kFrame) << "the click " << c - s << " s into the range, the clock " << d.OffsetAtLogger(c) * 1000
                             << " ms off";
      farthest = std::max(farthest, off);
    }
  }
  return farthest;
}

// Groups 1 to 4 stereo on inputs 1 to 4, each its first channel archived at
// 128 kbit/s in clips of a minute; the inputs click on every whole second
// and are as `inputs` has them.
TLoggerSetup ClickGroupsSetup(const std::string& prefix, const std::vector<std::string>& inputs) {
  TLoggerSetup setup;
  setup.Prefix = prefix;
  const int groups = static_cast<int>(inputs.size());
  setup.Options = [groups](TAudioLoggerOptions& o) {
    for (int g = 0; g < 8; ++g) {
      TAudioLoggerChannelOptions c;
      if (g < groups) {
        c.Mode = acm_Stereo;
        c.RecordDeviceId = g;
        c.ArchiveEnabled1 = true;
        c.ArchiveMaxDays1 = 1;
        c.ArchiveBitRate1 = br_128;
      } else {
        c.Mode = acm_Off;
      }
      o.SetChannelGroup(g, &c);
    }
  };
  setup.Prepare = [inputs](const TempDir& home) {
    std::string audio = "backend = virtual\n[virtual]\ninputs = " + std::to_string(inputs.size()) + "\noutputs = 1\n";
    for (size_t i = 0; i < inputs.size(); ++i)
      audio += "[Virtual Input " + std::to_string(i + 1) + "]\nsource = click\nlevel_db = -3\nclick_ms = 5\n" + inputs[i];
    WriteFile(home.File("audio.conf"), audio);
  };
  setup.Environment = {"TAPEWARDEN_TEST_SEGMENT_MINUTES=1"};
  return setup;
}

// The lines of `text` that hold both `a` and `b`.
size_t LinesWith(const std::string& text, const std::string& a, const std::string& b) {
  size_t n = 0;
  for (const std::string& line : SplitLines(text)) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
  return n;
}

// The starts of an archive's entries that lie inside a minute (the logger's
// Unix seconds): where the archive was cut other than after the block that
// reached a whole minute.
std::vector<double> CutsInsideMinutes(const std::vector<ArchiveEntry>& entries) {
  std::vector<double> cuts;
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].start % kTicksPerMinute > 20 * kTicksPerMs) cuts.push_back(UnixOfTicks(entries[i].start));
  return cuts;
}

// The recording began well before the clock departs.
void ExpectRecordingBefore(const TRunningLogger& logger, int groups, const Departures& d, double at) {
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int g = 0; g < groups; ++g)
          if (StatusRow(logger, g).size() <= 2 || StatusRow(logger, g)[2] != "2") return false;
        return true;
      },
      30000, 100))
      << logger.Events();
  ASSERT_LT(d.Elapsed(), at) << "the logger did not record before " << at << " s, too late for this test";
}

// Starts the logger, which records on its `groups` groups before `by` s,
// and lets it record until `until` s; once that is archived, the logger's
// whole seconds from 2 s into the recording (`first`) to `until` (`last`).
void RecordUntil(TRunningLogger& logger, int groups, const Departures& d, double by, double until, double& first,
                 double& last) {
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ASSERT_NO_FATAL_FAILURE(ExpectRecordingBefore(logger, groups, d, by));
  first = std::ceil(d.Logger(d.Elapsed())) + 2;
  d.WaitUntil(until + 5);
  last = std::floor(d.Logger(until));
  ASSERT_TRUE(WaitArchived(logger, groups, last)) << logger.Events();
}

// NTP slews the clock 500 ppm fast for five minutes, then 500 ppm slow for
// five more, back to true. Beside the card on time (group 1), one runs
// 500 ppm fast (group 2), one 500 ppm slow (group 3), and one loses 30 ms
// of audio every 10 s (group 4).
TEST(ClockPaceLongProgramTest, SlewsCardsOffTheirRateAndShortHolesKeepEveryClickInPlace) {
  Departures d;
  d.Slew(40, 500, 300);
  d.Slew(340, -500, 300);
  TLoggerSetup setup = ClickGroupsSetup(
      "tw-clockpace", {"", "drift_ppm = 500\n", "drift_ppm = -500\n", "lose_every_ms = 10000\nlose_ms = 30\n"});
  setup.Environment.push_back(d.Hook());
  TRunningLogger logger(setup);
  double first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(RecordUntil(logger, 4, d, 18, 650, first, last));

  // Where the clicks lie before the clock departs: on the seconds of every
  // card alike, the cards off their rate too.
  double reference[4];
  for (int g = 0; g < 4; ++g) {
    reference[g] = ReferencePhase(logger, 2 * g, first);
    ASSERT_GE(reference[g], 0) << "group " << g + 1;
    EXPECT_LT(PhaseDistance(reference[g], reference[0]), kFrame) << "group " << g + 1;
  }
  for (int g = 0; g < 4; ++g) {
    const double farthest = ExpectRangesInPlace(logger, 2 * g, first + 10, last, reference[g], d, g == 3 ? 8 : 9);
    RecordProperty("FarthestClickUsGroup" + std::to_string(g + 1), std::to_string(std::lround(farthest * 1e6)));
  }

  // A slew is no step; only the card that loses audio loses any, each hole
  // told.
  const std::string events = logger.Events();
  EXPECT_EQ(CountOf(events, "The clock was set"), 0u) << events;
  EXPECT_EQ(LinesWith(events, "were lost", "channels 7 & 8"), CountOf(events, "were lost")) << events;
  EXPECT_GE(CountOf(events, "were lost"), 55u) << events;

  // A card's drift and the holes add no clips. Only a change of the clock's
  // pace may cut one (once its stamps leave the clip's line, before the next
  // whole minute begins a clip on the new pace): at most one a change.
  const double changes[] = {d.Logger(40), d.Logger(340), d.Logger(640)};
  for (int g = 0; g < 4; ++g) {
    SCOPED_TRACE("group " + std::to_string(g + 1));
    const std::vector<double> cuts = CutsInsideMinutes(ArchiveEntries(IndexOf(logger, 2 * g)));
    EXPECT_LE(cuts.size(), std::size(changes));
    for (double cut : cuts)
      EXPECT_TRUE(std::any_of(std::begin(changes), std::end(changes), [&](double c) { return cut > c && cut < c + 60; }))
          << "a cut " << cut - changes[0] << " s after the slew began";
    RecordProperty("CutsGroup" + std::to_string(g + 1), std::to_string(cuts.size()));
  }
}

// Ten nudges of +40 ms 3 s apart, then ten of -40 ms, each just before a
// click: each under the step threshold, followed at once without a word. Then steps of 50, 60 and 100 ms: each
// at or over it, told once and cut, the time after it true.
TEST(ClockNudgeProgramTest, NudgesUnderTheThresholdAreFollowedAndStepsAtItAreTold) {
  Departures d;
  for (int i = 0; i < 10; ++i) d.Step(d.JustBeforeSecond(30 + 3 * i), 40);
  for (int i = 0; i < 10; ++i) d.Step(d.JustBeforeSecond(60 + 3 * i), -40);
  const double steps[] = {d.MidSecond(95), d.MidSecond(107), d.MidSecond(119)};
  const int64_t by[] = {50, 60, 100};
  for (int i = 0; i < 3; ++i) d.Step(steps[i], by[i]);
  TLoggerSetup setup = ClickGroupsSetup("tw-clocknudge", {""});
  setup.Environment.push_back(d.Hook());
  TRunningLogger logger(setup);
  double first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(RecordUntil(logger, 1, d, 15, 130, first, last));

  const double reference = ReferencePhase(logger, 0, first);
  ASSERT_GE(reference, 0);
  const double farthest = ExpectRangesInPlace(logger, 0, first + 10, last, reference, d);
  RecordProperty("FarthestClickUs", std::to_string(std::lround(farthest * 1e6)));

  const std::string events = logger.Events();
  EXPECT_EQ(CountOf(events, "The clock was set"), 3u) << events;
  const std::vector<ArchiveEntry> entries = ArchiveEntries(IndexOf(logger, 0));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("the step of " + std::to_string(by[i]) + " ms");
    char size[32];
    std::snprintf(size, sizeof size, "%.3f", static_cast<double>(by[i]) / 1000);
    EXPECT_EQ(CountOf(events, std::string("The clock was set ahead by ") + size + " s"), 1u) << events;
    // A clip begins where the step put the clock.
    const double after = d.Logger(steps[i]);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const ArchiveEntry& e) { return std::fabs(UnixOfTicks(e.start) - after) < 0.05; }));
  }
  EXPECT_EQ(CountOf(events, "were lost"), 0u) << events;
}

}  // namespace
}  // namespace tw
