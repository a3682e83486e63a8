// The real tapewarden on a hand-edited configuration whose groups each hold
// one value out of range: every value is named once, with the value used,
// and every channel records and archives.
#include <gtest/gtest.h>

#include <functional>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {
namespace {

using namespace tw::testing;

// TW_BIN_DIR must be a string literal supplied by the build; the test stops at once if no program
// lies there.
const std::string kProgram = std::string(TW_BIN_DIR) + "/tapewarden";
const char* const kAdmin = "limits-admin";

TEST(ConfigurationLimitsProgramTest, EveryValueOutOfRangeIsNamedOnceAndItsChannelRecordsAndArchives) {
  ASSERT_TRUE(FileExists(kProgram)) << kProgram;
  // A row's index is its group: row g alters group g, whose section is CHANNELS_(2g+1)_(2g+2), so
  // row 3 must name CHANNELS_7_8. A row added or moved needs its section name changed to match.
  struct Row {
    std::function<void(TAudioLoggerChannelOptions&)> set;
    const char* text;  // what the service says of it
  } rows[] = {
      {[](auto& g) { g.ArchiveSplitTimeMinutes1 = 1; }, "ArchiveSplitTimeMinutes1=1 in section \"CHANNELS_1_2\""},
      {[](auto& g) { g.ArchiveSplitTimeMinutes1 = 600; }, "ArchiveSplitTimeMinutes1=600 in section \"CHANNELS_3_4\""},
      {[](auto& g) { g.ArchiveMaxDays1 = 0; }, "ArchiveMaxDays1=0 in section \"CHANNELS_5_6\""},
      {[](auto& g) { g.ArchiveBitRate1 = static_cast<TPcmToLameBitRate>(200); },
       "ArchiveBitRate1=200 in section \"CHANNELS_7_8\""},
      {[](auto& g) { g.SilenceDetectSeconds = 0; }, "SilenceDetectSeconds=0 in section \"CHANNELS_9_10\""},
      {[](auto& g) { g.SilenceDetectAudioLevel = 20; }, "SilenceDetectAudioLevel=20 in section \"CHANNELS_11_12\""},
      {[](auto& g) { g.RecordDeviceSampleRate = 96000; },
       "RecordDeviceSampleRate=96000 in section \"CHANNELS_13_14\""},
      {[](auto& g) { g.Mode = static_cast<TAudioLoggerChannelMode>(9); }, "Mode=9 in section \"CHANNELS_15_16\""},
  };
  TempDir home("tw-limits");
  const int port = FreeLoopbackPort();
  TAudioLoggerOptions o(8);
  for (int g = 0; g < 8; ++g) {
    TAudioLoggerChannelOptions c;
    c.Mode = acm_Stereo;
    c.RecordDeviceId = g;
    c.ArchiveEnabled1 = true;
    c.ArchiveMaxDays1 = 1;
    // Applied after the valid settings above, so the bad value is the one saved: row 2 turns
    // ArchiveMaxDays1 from 1 to 0, and the last row replaces acm_Stereo with 9.
    rows[g].set(c);
    o.SetChannelGroup(g, &c);
  }
  o.SetServiceTcpPort(std::to_string(port));
  ASSERT_TRUE(o.SaveToFile(home.File("Tapewarden.config")));
  WriteFile(home.File("audio.conf"), "backend = virtual\n[virtual]\ninputs = 8\noutputs = 1\n");
  std::vector<std::string> env = ProgramEnvironment(home);
  env.push_back(WriteProgramAccounts(home, kAdmin, "limits-user"));

  ChildGuard child;
  // Taken before the program is spawned, so an archived time a second past it can only come from
  // audio of this run.
  const int64_t startedAt = GetClock().NowTicks();
  child.pid = SpawnProgram({kProgram}, env);
  ASSERT_GT(child.pid, 0);
  auto status = [&] { return CsvRows(LoggerGet(port, "command=status", "ADMIN", kAdmin, home).body); };
  // Each group records, and its archiver has archived what was recorded a
  // second after the start.
  std::vector<std::vector<std::string>> rowsNow;
  // The rows live outside the lambda because the checks below read those of the last poll. Success
  // also proves the sizes those checks index by.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rowsNow = status();
        // A header and eight groups make nine rows, so group g is at g + 1. A short reply, as
        // while the program is still starting, just means another poll.
        if (rowsNow.size() < 9) return false;
        for (int g = 0; g < 8; ++g)
          if (rowsNow[g + 1].size() < 12 ||
              ParseFloat(rowsNow[g + 1][10]).value_or(0) < static_cast<double>(startedAt + kTicksPerSecond))
            return false;
        return true;
      },
      60000, 250))
      << ProgramEvents(home);
  for (int g = 0; g < 8; ++g) {
    SCOPED_TRACE(rows[g].text);
    EXPECT_EQ(rowsNow[g + 1][2], "2");   // RecState
    EXPECT_EQ(rowsNow[g + 1][9], "2");   // Arc1State
    EXPECT_EQ(rowsNow[g + 1][11], "0");  // Arc1Error
  }
  const std::string events = ProgramEvents(home), report = ReadFile(home.File("Tapewarden.startup.txt"));
  // The text runs on past the number to the section, which keeps the two ArchiveSplitTimeMinutes1
  // rows apart. A count of exactly 1 fails on a missing message as well as on a repeated one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(CountOf(events, std::string("The configuration value ") + row.text), 1u) << events;
    EXPECT_EQ(CountOf(report, row.text), 1u) << report;
  }
  EXPECT_EQ(events.find("archiver for channel"), std::string::npos) << events;
  StopProgram(child.pid, 20000);
  // The guard must not keep the pid of a program already stopped.
  child.pid = -1;
}

}  // namespace
}  // namespace tw
