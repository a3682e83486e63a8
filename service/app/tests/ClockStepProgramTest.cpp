// The real tapewarden whose wall clock steps while it records a click on
// every whole second (as NTP steps a clock that is off, or an operator
// corrects a mis-set one), the monotonic clock running on. The clicks come
// at the seconds of the clock as it was when the recording began: after a
// step of s they lie s (less whole seconds) off the logger's seconds, and
// that is where its archive must serve them, every range on either side of a
// step its whole length, a step said once in the event log; after a step
// back, the audio recorded next is served for its times, and a live stream
// and a delayed player find their place by the clock as it is now.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"

namespace tw {
namespace {

using namespace tw::testing;

struct Step {
  double at;  // seconds after the test began (system time)
  int64_t ms; // by how much the logger's wall clock steps
};

// One dual-mono group on a click input, channel 1 archived at 128 kbit/s in
// clips of a minute, its delayed player 10 s behind; the logger's wall clock
// steps as `steps` say, from t0 (system time) on.
TLoggerSetup StepSetup(int64_t t0, const std::vector<Step>& steps) {
  TLoggerSetup setup = ClickChannelSetup("tw-clockstep");
  std::string list;
  for (const Step& s : steps) {
    const int64_t unixMs = TicksToUnixNs(t0) / 1000000 + static_cast<int64_t>(s.at * 1000);
    list += (list.empty() ? "" : ",") + std::to_string(unixMs) + ":" + std::to_string(s.ms);
  }
  setup.Environment.push_back("TAPEWARDEN_TEST_CLOCK_STEPS=" + list);
  return setup;
}

// The logger's clock and the times it names, in seconds since 1970 as the
// logger's wall clock reads them.
struct Timeline {
  int64_t t0 = 0;
  std::vector<Step> steps;
  double Offset(double at) const {  // the logger's clock less the system's, `at` s after t0
    double o = 0;
    for (const Step& s : steps)
      if (s.at <= at) o += s.ms / 1000.0;
    return o;
  }
  double System(double at) const { return static_cast<double>(TicksToUnixNs(t0)) / 1e9 + at; }
  double Logger(double at) const { return System(at) + Offset(at); }
  double Before(size_t i) const { return System(steps[i].at) + Offset(steps[i].at - 1e-6); }
  double After(size_t i) const { return System(steps[i].at) + Offset(steps[i].at); }
  double Now() const {
    const double at = static_cast<double>(GetClock().NowTicks() - t0) / kTicksPerSecond;
    return Logger(at);
  }
};

void WaitUntilSystem(const Timeline& tl, double at) {
  const int64_t left = tl.t0 + static_cast<int64_t>(at * kTicksPerSecond) - GetClock().NowTicks();
  if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left / 10));
}

// Waits until channel 1's archiver has archived the audio up to the logger's time `unixSeconds`.
bool WaitArchived(const TRunningLogger& logger, double unixSeconds) {
  return logger.WaitArchived(UnixSecondsToTicks(0) + static_cast<int64_t>(unixSeconds * kTicksPerSecond));
}

double StatusNumber(const TRunningLogger& logger, size_t column) {
  return ParseFloat(logger.StatusCell(column)).value_or(0);
}

// Channel 1's range of the logger's times [from, to) (whole seconds, as the
// "mp3" command takes them), decoded.
DecodedAudio Range(const TRunningLogger& logger, double from, double to) {
  const TLoggerReply r = logger.Get(Mp3Query(0, UnixSecondsToDays(from), UnixSecondsToDays(to)));
  EXPECT_EQ(r.Code, 200) << r.Body;
  return r.Code == 200 ? DecodeMp3Samples(r.Body) : DecodedAudio{};
}

// A range of `seconds` whose audio the archive holds whole, with a click on
// every second of it.
void ExpectWhole(const DecodedAudio& d, double seconds, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_NEAR(d.Seconds(), seconds, 0.15);
  const std::vector<double> clicks = ClickTimes(d.samples, d.rate);
  EXPECT_GE(clicks.size() + 1, static_cast<size_t>(seconds));
  for (size_t i = 1; i < clicks.size(); ++i)
    EXPECT_NEAR(clicks[i] - clicks[i - 1], 1.0, 0.05) << "between the clicks at " << clicks[i - 1] << " s and "
                                                      << clicks[i] << " s";
}

// Where within the logger's seconds the clicks of the archive clip that
// begins at entries[k] lie, by the archive's times of the clip's bytes (the
// median): a clip shorter than a second may hold no click (one that ends on
// the whole minute just after a step), and then the clip after it is taken.
double ClickPhase(const ArchiveTimes& archive, const ArchiveEntry* e) {
  const std::vector<ArchiveEntry>& entries = archive.Entries();
  if (e->end - e->start < kTicksPerSecond && e + 1 < entries.data() + entries.size()) ++e;
  return MedianPhase(archive.ClickTimes(ReadFile(e->clip), UnixOfTicks(e->start)));
}

// Every click of the range [from, to) (the logger's seconds) lies at
// `phase` in its second by the archive's times, within a frame.
void ExpectClicksAt(const ArchiveTimes& archive, const TRunningLogger& logger, double from, double to, double phase,
                    const std::string& what) {
  SCOPED_TRACE(what);
  const TLoggerReply r = logger.Get(Mp3Query(0, UnixSecondsToDays(from), UnixSecondsToDays(to)));
  ASSERT_EQ(r.Code, 200) << r.Body;
  const std::vector<double> clicks = archive.ClickTimes(r.Body, from);
  EXPECT_GE(clicks.size() + 1, static_cast<size_t>(to - from));
  for (double c : clicks) EXPECT_LT(PhaseDistance(c, phase), 1152.0 / 48000) << "the click " << to - c << " s before the end";
}

// A time of a CSV reply (a day count) in seconds since 1970.
double UnixSecondsOf(const std::string& cell) { return DaysToUnixSeconds(ParseFloat(cell).value_or(0)); }

// The archive entry that begins (the archive is cut) at the logger's time `at`, within 0.2 s.
const ArchiveEntry* EntryStartingAt(const std::vector<ArchiveEntry>& entries, double at) {
  for (const ArchiveEntry& e : entries)
    if (std::fabs(UnixOfTicks(e.start) - at) < 0.2) return &e;
  return nullptr;
}

// The event-log line that holds `what` ("" when none).
std::string EventLine(const std::string& events, const std::string& what) {
  const size_t at = events.find(what);
  if (at == std::string::npos) return "";
  const size_t begin = events.rfind('\n', at);
  return events.substr(begin == std::string::npos ? 0 : begin + 1, events.find('\n', at) - (begin + 1));
}

// The start of the recording: the logger records well before the first step.
void ExpectRecordingBefore(const TRunningLogger& logger, const Timeline& tl, double at) {
  ASSERT_TRUE(WaitUntil([&] { return logger.StatusCell(2) == "2"; }, 30000, 100))
      << logger.Events();
  ASSERT_LT(static_cast<double>(GetClock().NowTicks() - tl.t0) / kTicksPerSecond, at)
      << "the logger did not record before " << at << " s, too late for the steps of this test";
}

// Steps ahead: 0.2 s and 1.5 s (less than the 2 s a late buffer once took
// for granted), 2 s and an hour.
TEST(ClockStepProgramTest, StepsAheadKeepEveryClickAtItsTime) {
  Timeline tl;
  tl.t0 = GetClock().NowTicks();
  tl.steps = {{30, 200}, {50, 1500}, {70, 2000}, {90, 3600000}};
  TRunningLogger logger(StepSetup(tl.t0, tl.steps));
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ExpectRecordingBefore(logger, tl, 15);
  WaitUntilSystem(tl, 105);
  ASSERT_TRUE(WaitArchived(logger, tl.Logger(105))) << logger.Events();

  const ArchiveTimes archive(ArchiveIndexFileName(logger.Home().Path() + "/", 0));
  const std::vector<ArchiveEntry>& entries = archive.Entries();
  ASSERT_FALSE(entries.empty());
  const double reference = ClickPhase(archive, &entries.front());  // before any step
  ASSERT_GE(reference, 0);
  const double frame = 1152.0 / 48000;
  const std::string events = logger.Events();
  for (size_t i = 0; i < tl.steps.size(); ++i) {
    const double before = tl.Before(i), after = tl.After(i), by = tl.steps[i].ms / 1000.0;
    const std::string what = "the step of " + std::to_string(tl.steps[i].ms) + " ms";
    SCOPED_TRACE(what);
    // Ten seconds before the step, ten after it, and across it: the audio
    // is continuous, the range across holds its length less the step.
    ExpectWhole(Range(logger, std::floor(before - 12), std::floor(before - 12) + 10), 10, "before");
    ExpectWhole(Range(logger, std::ceil(after + 1), std::ceil(after + 1) + 10), 10, "after");
    const double from = std::floor(before - 5), to = std::ceil(after + 5);
    ExpectWhole(Range(logger, from, to), (before - from) + (to - after), "across");
    // The archive is cut at the step, and the clip after it holds its
    // clicks at the logger's times: as far off the logger's seconds as the
    // clock has stepped, within a frame.
    const ArchiveEntry* cut = EntryStartingAt(entries, after);
    ASSERT_NE(cut, nullptr) << "no clip begins at the step";
    const double phase = ClickPhase(archive, cut);
    ASSERT_GE(phase, 0) << "no click after the step";
    EXPECT_LT(PhaseDistance(phase, reference + tl.Offset(tl.steps[i].at)), frame);
    // The clip the step closed is served to its end at its times.
    ExpectClicksAt(archive, logger, std::floor(before) - 4, std::floor(before), reference + tl.Offset(tl.steps[i].at - 1e-6),
                   "the end of the clip before the step");
    // Said once: how much, and when.
    char size[32];
    std::snprintf(size, sizeof size, "%.3f", by);
    const std::string line = EventLine(events, std::string("The clock was set ahead by ") + size + " s");
    EXPECT_NE(line, "") << events;
    EXPECT_NE(line.find(by >= 5 ? " Warning " : " Information "), std::string::npos) << line;
  }
  EXPECT_EQ(CountOf(events, "The clock was set"), tl.steps.size()) << events;
  // One session all through: a range across a step serves both sides.
  EXPECT_EQ(CsvRows(logger.Get("command=sessions&channel=0").Body).size(), 2u);
}

// Steps back: 2 s, then an hour. The audio recorded after each step is
// served for its times, the audio before it where the two do not claim the
// same times; each session's row bounds its audio; a live stream and a
// delayed player started after the step find their place by the clock now.
TEST(ClockStepProgramTest, StepsBackServeTheAudioRecordedAfterThem) {
  Timeline tl;
  tl.t0 = GetClock().NowTicks();
  tl.steps = {{30, -2000}, {60, -3600000}};
  TRunningLogger logger(StepSetup(tl.t0, tl.steps));
  ASSERT_TRUE(logger.Start()) << logger.Error();
  ExpectRecordingBefore(logger, tl, 15);

  // After the hour back: a live stream begins some seconds before now, and
  // a delayed player plays 10 s behind now.
  WaitUntilSystem(tl, 64);
  TLiveListener live(logger.Port(), "command=live&channel=0&bitrate=128", "user", logger.Setup().UserPassword);
  ASSERT_TRUE(live.Connected());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(logger.Get("command=control&channel=0&action=start&device=dly").Code, 200);
  ASSERT_TRUE(WaitUntil([&] { return logger.StatusCell(15) == "2"; }, 40000, 100))
      << logger.Events();
  const double played = StatusNumber(logger, 16), delta = StatusNumber(logger, 17);
  const double now = tl.Now();
  EXPECT_NEAR(delta / kTicksPerSecond, 10, 1);
  EXPECT_NEAR(UnixOfTicks(static_cast<int64_t>(played)), now - 10, 2);
  WaitUntilSystem(tl, 80);
  live.Stop();
  const double listened = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  const DecodedAudio heard = DecodeMp3Samples(live.Body());
  EXPECT_GT(heard.Seconds(), listened - 3);
  EXPECT_LT(heard.Seconds(), listened + 10) << "the live stream began more than 10 s before it was asked for";

  ASSERT_TRUE(WaitArchived(logger, tl.Logger(80))) << logger.Events();
  const ArchiveTimes archive(ArchiveIndexFileName(logger.Home().Path() + "/", 0));
  const std::vector<ArchiveEntry>& entries = archive.Entries();
  ASSERT_FALSE(entries.empty());
  const double reference = ClickPhase(archive, &entries.front());
  ASSERT_GE(reference, 0);
  const double frame = 1152.0 / 48000;
  const std::string events = logger.Events();
  const auto rows = CsvRows(logger.Get("command=sessions&channel=0").Body);
  ASSERT_EQ(rows.size(), 4u) << "a row for each session: before, between and after the steps";
  for (size_t i = 0; i < tl.steps.size(); ++i) {
    const double before = tl.Before(i), after = tl.After(i), by = -tl.steps[i].ms / 1000.0;
    const std::string what = "the step of " + std::to_string(tl.steps[i].ms) + " ms";
    SCOPED_TRACE(what);
    // Ten seconds from the first second after the step: the new recording.
    ExpectWhole(Range(logger, std::ceil(after + 0.5), std::ceil(after + 0.5) + 10), 10, "after");
    // Before the step, where only the old recording has audio: whole; up to
    // the step, it ends where the new recording begins to claim its times.
    ExpectWhole(Range(logger, std::floor(before - 15), std::floor(before - 15) + 10), 10, "before");
    // (Ranges are asked for in whole seconds. The new recording claims the
    // times from `after` to where it ends: up to the next step, or now.)
    const double from = std::floor(before - 6), to = std::floor(before);
    const double newEnd = i + 1 < tl.steps.size() ? tl.Before(i + 1) : tl.Now();
    const double claimed = std::max(0.0, std::min(to, newEnd) - std::max(from, after));
    ExpectWhole(Range(logger, from, to), to - from - claimed, "up to the step");
    // The new recording's first clip holds its clicks where the clock puts them.
    const ArchiveEntry* first = EntryStartingAt(entries, after);
    ASSERT_NE(first, nullptr) << "no clip begins at the step";
    const double phase = ClickPhase(archive, first);
    ASSERT_GE(phase, 0) << "no click after the step";
    EXPECT_LT(PhaseDistance(phase, reference + tl.Offset(tl.steps[i].at)), frame);
    // The clip the step closed is served to its end at its times, where the
    // new recording does not claim them yet.
    if (before - 4 >= newEnd) {
      ExpectClicksAt(archive, logger, std::floor(before) - 4, std::floor(before),
                     reference + tl.Offset(tl.steps[i].at - 1e-6), "the end of the clip before the step");
    }
    // The rows of the sessions before and after the step bound their audio.
    // A row begins with its session's first clip of a second or more: where
    // the step came less than a second before a whole minute (the clips of
    // this test end on every minute), with the clip after that minute.
    const double rowEnd = UnixSecondsOf(rows[i + 1][1]), nextStart = UnixSecondsOf(rows[i + 2][0]);
    const double minute = (std::floor(after / 60) + 1) * 60;
    EXPECT_NEAR(rowEnd, before, 0.2);
    EXPECT_NEAR(nextStart, minute - after < 1 ? minute : after, 0.2);
    // Said once, with the stretch where the two recordings meet.
    char size[32];
    std::snprintf(size, sizeof size, "%.3f", by);
    const std::string line = EventLine(events, std::string("The clock was set back by ") + size + " s");
    EXPECT_NE(line, "") << events;
    EXPECT_NE(line.find("the one made after the step is served"), std::string::npos) << line;
    EXPECT_NE(line.find(by >= 5 ? " Warning " : " Information "), std::string::npos) << line;
  }
  EXPECT_EQ(CountOf(events, "The clock was set"), tl.steps.size()) << events;
}

}  // namespace
}  // namespace tw
