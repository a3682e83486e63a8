/*
 * Checks that LimitLoggerOptions corrects out-of-range channel options in place and returns one
 * TOptionLimit for the value it changed. The first test breaks a single value of an otherwise
 * valid group per table row, then compares the report, its text and the stored value. The second
 * test sets bad values where the group's state makes them irrelevant, and expects no report and no
 * change.
 */
#include "shared/config/OptionLimits.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

// A used group: dual mono with both archives, every value in range.
TAudioLoggerChannelOptions UsedGroup() {
  // The values left at their defaults must be in range too, because a second limit would fail the
  // size check of every row.
  TAudioLoggerChannelOptions g;
  g.Mode = acm_DualMono;
  g.RecordDeviceId = 0;
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  return g;
}

TEST(OptionLimitsTest, OutOfRangeValuesGetTheNearestOneOrTheDefaultAndAreNamed) {
  // One broken value per row: set writes it, get reads back what the options hold after the call,
  // given is the reported text and used the replacement. A sample rate of 0 and one of 96000 both
  // end at 48000, while a split time moves to the nearer end, 1 to 30 and 65535 to 240.
  struct Row {
    const char* key;
    std::function<void(TAudioLoggerChannelOptions&)> set;
    std::function<int64_t(const TAudioLoggerChannelOptions&)> get;
    const char* given;
    int64_t used;
  } rows[] = {
      {"ArchiveSplitTimeMinutes1", [](auto& g) { g.ArchiveSplitTimeMinutes1 = 1; },
       [](auto& g) { return g.ArchiveSplitTimeMinutes1; }, "1", 30},
      {"ArchiveSplitTimeMinutes2", [](auto& g) { g.ArchiveSplitTimeMinutes2 = 65535; },
       [](auto& g) { return g.ArchiveSplitTimeMinutes2; }, "65535", 240},
      {"ArchiveMaxDays1", [](auto& g) { g.ArchiveMaxDays1 = 0; }, [](auto& g) { return g.ArchiveMaxDays1; }, "0", 1},
      {"ArchiveMaxDays2", [](auto& g) { g.ArchiveMaxDays2 = 5000; }, [](auto& g) { return g.ArchiveMaxDays2; }, "5000",
       1096},
      {"ArchiveBitRate1", [](auto& g) { g.ArchiveBitRate1 = static_cast<TPcmToLameBitRate>(200); },
       [](auto& g) { return g.ArchiveBitRate1; }, "200", br_320},
      {"SilenceDetectSeconds", [](auto& g) { g.SilenceDetectSeconds = 0; },
       [](auto& g) { return g.SilenceDetectSeconds; }, "0", 5},
      {"SilenceDetectSeconds", [](auto& g) { g.SilenceDetectSeconds = 900; },
       [](auto& g) { return g.SilenceDetectSeconds; }, "900", 600},
      {"SilenceDetectAudioLevel", [](auto& g) { g.SilenceDetectAudioLevel = 12; },
       [](auto& g) { return g.SilenceDetectAudioLevel; }, "12", -3},
      {"SilenceDetectAudioLevel", [](auto& g) { g.SilenceDetectAudioLevel = -200; },
       [](auto& g) { return g.SilenceDetectAudioLevel; }, "-200", -64},
      {"PlayerDelay1", [](auto& g) { g.PlayerDelay1 = -10000000; }, [](auto& g) { return g.PlayerDelay1; },
       "-10000000", 0},
      {"PlayerDelay2", [](auto& g) { g.PlayerDelay2 = 360000000000; }, [](auto& g) { return g.PlayerDelay2; },
       "360000000000", 215990000000},
      {"RecordDeviceSampleRate", [](auto& g) { g.RecordDeviceSampleRate = 96000; },
       [](auto& g) { return g.RecordDeviceSampleRate; }, "96000", 48000},
      {"RecordDeviceSampleRate", [](auto& g) { g.RecordDeviceSampleRate = 0; },
       [](auto& g) { return g.RecordDeviceSampleRate; }, "0", 48000},
      {"Mode", [](auto& g) { g.Mode = static_cast<TAudioLoggerChannelMode>(9); }, [](auto& g) { return g.Mode; }, "9",
       acm_Stereo},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.given);
    TAudioLoggerOptions o(8);
    TAudioLoggerChannelOptions g = UsedGroup();
    r.set(g);
    o.SetChannelGroup(3, &g);
    const std::vector<TOptionLimit> limits = LimitLoggerOptions(o);
    // Stops here on any other count, since the lines below read limits[0].
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].Group, 3);
    EXPECT_EQ(limits[0].Key, r.key);
    EXPECT_EQ(limits[0].Given, r.given);
    EXPECT_EQ(limits[0].Used, std::to_string(r.used));
    // Group numbers start at 0 and a group covers two channels, so group 3 is channels 7 and 8.
    const std::string named = std::string(r.key) + "=" + r.given + " in section \"CHANNELS_7_8\" is out of range (";
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
    EXPECT_EQ(limits[0].Text.rfind(named, 0), 0u) << limits[0].Text;
    EXPECT_NE(limits[0].Text.find("; " + std::to_string(r.used) + " is used."), std::string::npos) << limits[0].Text;
    EXPECT_EQ(r.get(*o.ChannelGroup(3)), r.used);
    // Once in range, nothing more to say.
    EXPECT_TRUE(LimitLoggerOptions(o).empty());
  }
}

TEST(OptionLimitsTest, ValuesThatNothingUsesStayAsTheyAre) {
  TAudioLoggerOptions o(8);
  TAudioLoggerChannelOptions g;  // off
  g.ArchiveSplitTimeMinutes1 = 1;
  g.SilenceDetectSeconds = 0;
  o.SetChannelGroup(0, &g);
  g = UsedGroup();
  g.Mode = acm_Stereo;  // no second channel: its archive and delay do not count
  // With archive 1 off, the split time of 1 set below does not count, though the group is in use.
  g.ArchiveEnabled1 = false;
  g.ArchiveSplitTimeMinutes1 = g.ArchiveSplitTimeMinutes2 = 1;
  g.ArchiveMaxDays2 = 0;
  g.PlayerDelay2 = -1;
  o.SetChannelGroup(1, &g);
  EXPECT_TRUE(LimitLoggerOptions(o).empty());
  EXPECT_EQ(o.ChannelGroup(0)->ArchiveSplitTimeMinutes1, 1);
  EXPECT_EQ(o.ChannelGroup(1)->ArchiveMaxDays2, 0);
}

}  // namespace
}  // namespace tw
