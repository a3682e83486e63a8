/*
 * Checks that logger options survive the forms they are stored in (file, stream, registry, section
 * store) and that odd or damaged text loads as defined. Comparisons of whole objects go through
 * Saved, which turns the options into their configuration text, so one string comparison covers
 * every saved field. FillEveryField supplies the values for the round trips. The load cases share
 * one loop that first puts stale values into the object, so that defaults seen afterwards come
 * from the load. The last test covers the alarm numbering and the text form of alarm sets.
 */
#include "shared/config/AudioLoggerOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "platform/store/RegistryStore.h"
#include "core/testing/TempDir.h"

namespace tw {
namespace {

std::string Saved(const TAudioLoggerOptions& o) {
  TGxKeyValueSections c;
  o.SaveToConfig(c);
  return c.SaveToText();
}

// Both groups are saved under the same section name, so any difference in the text comes from a
// field.
void ExpectDefaultGroup(const TAudioLoggerChannelOptions& g) {
  TAudioLoggerChannelOptions fresh;
  TGxKeyValueSections a, b;
  g.SaveToConfig("g", a);
  fresh.SaveToConfig("g", b);
  EXPECT_EQ(a.SaveToText(), b.SaveToText());
}

TEST(LoggerOptionsTest, FreshFileHasTheGoldenBytes) {
  testing::TempDir dir;
  TAudioLoggerOptions o;
  ASSERT_EQ(o.Count(), 8);
  ASSERT_TRUE(o.SaveToFile(dir.File(kLoggerConfigFileName)));
  const std::string bytes = testing::ReadFile(dir.File(kLoggerConfigFileName));
  EXPECT_EQ(bytes, testing::ReadFile(TW_TEST_DATA_DIR "/fresh-options.config"));
  // The file must start without a UTF-8 byte-order mark.
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
  std::ostringstream out;
  ASSERT_TRUE(o.SaveToStream(&out));
  EXPECT_EQ(out.str(), bytes);
}

struct LoadCase {
  const char* name;
  std::string file;
  std::function<void(const TAudioLoggerOptions&)> check;
};

TEST(LoggerOptionsTest, LoadEdgeCases) {
  const LoadCase cases[] = {
      {"only the service port", "[SERVICE]\r\nServiceTcpPort=6000\r\n",
       [](const TAudioLoggerOptions& o) {
         ASSERT_EQ(o.Count(), 8);
         for (int g = 0; g < 8; ++g) ExpectDefaultGroup(*o.ChannelGroup(g));
         EXPECT_EQ(o.ServiceTcpPort(), "6000");
         EXPECT_TRUE(o.GPIDelayData().empty());
         EXPECT_TRUE(o.ControlData().empty());
         EXPECT_EQ(o.AlarmBoxType(), ibt_ORIGINAL);
         EXPECT_EQ(o.AlarmBoxComPort(), "");
         EXPECT_EQ(o.GPIDelayComPort(), "");
         for (auto set : o.RelayAlarmGroups()) EXPECT_EQ(set, 0u);
       }},
      {"alarm sets of the wrong length or with other characters",
       "[ALARM_RELAYS]\r\nRelay_3=1\r\nRelay_4=" + std::string(63, '1') + "\r\nRelay_5=1x1" + std::string(60, '0') +
           "x\r\nRelay_31=" + std::string(63, '0') + "1\r\n",
       [](const TAudioLoggerOptions& o) {
         // Only a text of 64 characters is taken. The 1-character and 63-character ones give an
         // empty set, which for relay 3 also replaces the stale 1 set before the load.
         EXPECT_EQ(o.RelayAlarmGroups()[3], 0u);
         EXPECT_EQ(o.RelayAlarmGroups()[4], 0u);
         // This text has 64 characters, of which only '1' switches an alarm on: positions 0 and 2
         // are set and each x counts as off.
         EXPECT_EQ(o.RelayAlarmGroups()[5], AlarmBit(C1_Rec) | AlarmBit(C1_Delay));
         EXPECT_EQ(o.RelayAlarmGroups()[31], AlarmBit(C16_Archiver));
       }},
      {"integers keep their low bits",
       "[CHANNELS_1_2]\r\nMode=257\r\nArchiveMaxDays1=65568\r\nArchiveBitRate1=269\r\n"
       "[ALARM_RELAYS]\r\nAlarmBoxType=258\r\n",
       [](const TAudioLoggerOptions& o) {
         // 257 is 256 + 1 and the mode keeps the low 8 bits, giving 1. In the same way 269 gives
         // 13 and 258 gives 2, while the days keep 16 bits: 65568 - 65536 = 32.
         EXPECT_EQ(o.ChannelGroup(0)->Mode, acm_Stereo);
         EXPECT_EQ(o.ChannelGroup(0)->ArchiveMaxDays1, 32);
         EXPECT_EQ(o.ChannelGroup(0)->ArchiveBitRate1, br_320);
         EXPECT_EQ(o.AlarmBoxType(), ibt_USB_2_BOXES);
       }},
      {"text that does not convert gives the default",
       "[CHANNELS_3_4]\r\nRecordDeviceId=abc\r\nPlayerDelay1=1.5\r\nArchiveEnabled1=yes\r\nSilenceDetectAudioLevel=\r\n",
       [](const TAudioLoggerOptions& o) { ExpectDefaultGroup(*o.ChannelGroup(1)); }},
      {"names match without regard to case, values are trimmed",
       "[channels_15_16]\r\nmode=2\r\ndisplayname2=  Studio B  \r\nplayerdelay2=36000000000\r\narchiveenabled2=1\r\n"
       "RecordDeviceSampleRate=44100\r\n[gpi]\r\ngpiboxcomport= COM3 \r\n",
       [](const TAudioLoggerOptions& o) {
         // The section for channels 15 and 16 is group 7, the last of the eight.
         const auto* g = o.ChannelGroup(7);
         EXPECT_EQ(g->Mode, acm_DualMono);
         EXPECT_EQ(g->DisplayName2, "Studio B");
         // One hour in units of 100 ns, too large for a 32-bit integer.
         EXPECT_EQ(g->PlayerDelay2, 36000000000LL);
         EXPECT_TRUE(g->ArchiveEnabled2);
         EXPECT_EQ(g->RecordDeviceSampleRate, 44100u);
         EXPECT_EQ(o.GPIDelayComPort(), "COM3");
       }},
      {"missing and empty table rows close up",
       "[GPI]\r\nGPIDataCount=3\r\nDATA_0=Input:N,Channel:N,Relay:N\r\nDATA_2=1,0,5\r\nDATA_3=beyond the count\r\n"
       "[CONTROL]\r\nControlDataCount=3\r\nDATA_0=h\r\nDATA_1=\r\nDATA_2=r\r\n",
       [](const TAudioLoggerOptions& o) {
         // Row 1 is missing, so row 2 moves up to second place; row 3 lies beyond the count of 3,
         // which covers rows 0 to 2.
         EXPECT_EQ(o.GPIDelayData(), (std::vector<std::string>{"Input:N,Channel:N,Relay:N", "1,0,5"}));
         EXPECT_EQ(o.ControlData(), (std::vector<std::string>{"h", "r"}));
       }},
      {"a huge or negative row count",
       "[GPI]\r\nGPIDataCount=2000000000\r\nDATA_10=b\r\nDATA_0=a\r\nDATA_01=not a row\r\n"
       "[CONTROL]\r\nControlDataCount=-5\r\nDATA_0=x\r\n",
       [](const TAudioLoggerOptions& o) {
         // Rows come in the order of their numbers, not of their place in the file, and DATA_01 is
         // not taken for row 1. A loader that tried every number up to two billion would make this
         // case very slow.
         EXPECT_EQ(o.GPIDelayData(), (std::vector<std::string>{"a", "b"}));
         EXPECT_TRUE(o.ControlData().empty());
       }},
      {"an empty file", "", [](const TAudioLoggerOptions& o) { EXPECT_EQ(o.ServiceTcpPort(), "7000"); }},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(dir.File("case.config"), c.file);
    TAudioLoggerOptions o;
    // Everything but the port is reset by a load.
    o.SetServiceTcpPort("7000");
    // Stale values in a group, a table and an alarm set, which the cases above expect to find
    // gone.
    o.ChannelGroup(1)->Mode = acm_Stereo;
    o.GPIDelayData().push_back("stale");
    o.RelayAlarmGroups()[3] = 1;
    ASSERT_TRUE(o.LoadFromFile(dir.File("case.config")));
    c.check(o);
  }
}

TEST(LoggerOptionsTest, MissingFileKeepsTheDefaults) {
  testing::TempDir dir;
  TAudioLoggerOptions o;
  o.SetServiceTcpPort("7000");
  o.ChannelGroup(2)->ArchiveEnabled1 = true;
  o.SetAlarmBoxComPort("COM9");
  // The load reports failure and yet resets everything but the port, so the archive flag and COM
  // port set above are gone.
  EXPECT_FALSE(o.LoadFromFile(dir.File("missing.config")));
  ExpectDefaultGroup(*o.ChannelGroup(2));
  EXPECT_EQ(o.AlarmBoxComPort(), "");
  EXPECT_EQ(o.ServiceTcpPort(), "7000");
  TAudioLoggerOptions fresh;
  EXPECT_FALSE(fresh.LoadFromFile(dir.File("missing.config")));
  EXPECT_EQ(fresh.ServiceTcpPort(), "5501");
}

// Gives the fields values that differ between groups or are awkward to store, such as names with
// non-ASCII letters. Returns o for use in an expression.
TAudioLoggerOptions& FillEveryField(TAudioLoggerOptions& o) {
  for (int g = 0; g < o.Count(); ++g) {
    auto& c = *o.ChannelGroup(g);
    c.Mode = static_cast<TAudioLoggerChannelMode>(g % 3);
    c.RecordDeviceId = g;
    c.RecordDeviceSampleRate = 44100;
    c.DelayPlayerId = 7 - g;
    c.DisplayName1 = "Ch " + std::to_string(2 * g + 1) + " Grüße";
    c.PlayerDelay1 = 600000000LL + g;
    c.ArchiveEnabled1 = true;
    c.ArchiveSplitTimeMinutes1 = 15;
    c.ArchiveMaxDays1 = 400;
    // Comes back whole only if a line is split at its first equals sign.
    c.DisplayName2 = "=odd=name";
    c.PlayerDelay2 = 0;
    c.ArchiveEnabled2 = g % 2;
    c.ArchiveSplitTimeMinutes2 = 30;
    c.ArchiveMaxDays2 = 1;
    c.SilenceDetectSeconds = 5;
    c.SilenceDetectAudioLevel = -60;
    c.ArchiveBitRate1 = br_128;
    c.ArchiveBitRate2 = br_32;
  }
  o.SetServiceTcpPort("8080");
  o.SetGPIDelayComPort("/dev/ttyUSB0");
  o.SetAlarmBoxComPort("COM2");
  o.SetAlarmBoxType(ibt_USB_4_BOXES);
  o.GPIDelayData() = {"Input:N,Channel:N,Relay:N", "0,1,2"};
  o.ControlData() = {"Input:N,Channel:N,Action:N", "3,4,1", "5,6,0"};
  // The unsigned product wraps at 64 bits; the factor is odd, so each relay gets a different set.
  for (int i = 0; i < kRelayCount; ++i) o.RelayAlarmGroups()[static_cast<size_t>(i)] = 0x9E3779B97F4A7C15ull * (i + 1);
  return o;
}

TEST(LoggerOptionsTest, SaveAndReloadReproducesEveryField) {
  testing::TempDir dir;
  TAudioLoggerOptions o;
  FillEveryField(o);
  ASSERT_TRUE(o.SaveToFile(dir.File("x.config")));
  TAudioLoggerOptions back;
  ASSERT_TRUE(back.LoadFromFile(dir.File("x.config")));
  EXPECT_EQ(Saved(back), Saved(o));
  EXPECT_EQ(back.ChannelGroup(5)->DisplayName1, "Ch 11 Grüße");
  EXPECT_EQ(back.RelayAlarmGroups(), o.RelayAlarmGroups());
  EXPECT_EQ(back.ControlData(), o.ControlData());

  TAudioLoggerOptions copy;
  copy.Assign(&o);
  EXPECT_EQ(Saved(copy), Saved(o));
  // Assigning null must leave the copy as it was.
  copy.Assign(nullptr);
  EXPECT_EQ(Saved(copy), Saved(o));

  std::stringstream stream;
  ASSERT_TRUE(o.SaveToStream(&stream));
  TAudioLoggerOptions fromStream;
  ASSERT_TRUE(fromStream.LoadFromStream(&stream));
  EXPECT_EQ(Saved(fromStream), Saved(o));
}

TEST(LoggerOptionsTest, RegistryForm) {
  testing::TempDir dir;
  RegistryStore reg(dir.File("registry.txt"));
  TAudioLoggerOptions o;
  FillEveryField(o);
  ASSERT_TRUE(o.SaveToRegistry(reg, "Software/Tapewarden/Options"));
  TAudioLoggerOptions back;
  EXPECT_TRUE(back.LoadFromRegistry(reg, "Software/Tapewarden/Options"));
  EXPECT_EQ(Saved(back), Saved(o));
  // A missing key still applies the fallbacks.
  back.ChannelGroup(0)->Mode = acm_Stereo;
  EXPECT_FALSE(back.LoadFromRegistry(reg, "Software/Tapewarden/None"));
  EXPECT_EQ(back.ChannelGroup(0)->Mode, acm_Off);
}

TEST(LoggerOptionsTest, SavingIntoAStoreKeepsExtraRowsButTheCountGoverns) {
  TGxKeyValueSections c;
  c.LoadFromText("[GPI]\r\nGPIDataCount=3\r\nDATA_0=a\r\nDATA_2=c\r\n[OTHER]\r\nk=v\r\n");
  TAudioLoggerOptions o;
  o.LoadFromConfig(c);
  ASSERT_EQ(o.GPIDelayData().size(), 2u);
  // Saving writes the two rows as 0 and 1 and sets the count to 2, but removes nothing from the
  // store: the old DATA_2 stays and the next load stops before it.
  o.SaveToConfig(c);
  EXPECT_EQ(c.Value("GPI", "GPIDataCount"), "2");
  EXPECT_EQ(c.Value("GPI", "DATA_1"), "c");
  EXPECT_EQ(c.Value("GPI", "DATA_2"), "c");  // left over
  EXPECT_EQ(c.Value("OTHER", "k"), "v");
  TAudioLoggerOptions again;
  again.LoadFromConfig(c);
  EXPECT_EQ(again.GPIDelayData(), (std::vector<std::string>{"a", "c"}));
}

TEST(LoggerOptionsTest, ChannelGroupAccess) {
  TAudioLoggerOptions o;
  EXPECT_EQ(o.ChannelGroup(-1), nullptr);
  EXPECT_EQ(o.ChannelGroup(8), nullptr);
  TAudioLoggerChannelOptions g;
  g.Mode = acm_DualMono;
  g.DisplayName2 = "B";
  o.SetChannelGroup(3, &g);
  // Group 8 is outside 0 to 7, so there is nothing for this call to set.
  o.SetChannelGroup(8, &g);
  EXPECT_EQ(o.ChannelGroup(3)->Mode, acm_DualMono);
  EXPECT_EQ(o.ChannelGroup(3)->DisplayName2, "B");
  // Null puts the group back to its defaults.
  o.SetChannelGroup(3, nullptr);
  ExpectDefaultGroup(*o.ChannelGroup(3));
  TAudioLoggerOptions small(2);
  EXPECT_EQ(small.Count(), 2);
  // Group 7 holds channels 2 * 7 + 1 = 15 and 16.
  EXPECT_EQ(ChannelGroupSection(7), "CHANNELS_15_16");
}

TEST(LoggerAlarmsTest, ChannelAlarmsNamesAndText) {
  struct {
    uint16_t channel;
    TAudioLoggerAlarm alarm;
    int ordinal;
  } const cases[] = {
      {0, C1_Delay, 2}, {3, C1_Archiver, 15}, {15, C1_Rec, 60}, {20, C1_Rec, 60}, {65535, C1_Archiver, 63},
      {1, C1_RecAudio, 5},
  };
  // There are four alarms per channel and the ordinal is channel * 4 + alarm, so channel 3 with
  // alarm 3 gives 15. Channels above 15 count as 15, which is why 20 and 65535 land in 60 to 63.
  for (const auto& c : cases) EXPECT_EQ(GetChannelAlarm(c.channel, c.alarm), c.ordinal) << c.channel;
  EXPECT_EQ(C4_Archiver, 15);

  EXPECT_EQ(AlarmNames[0], "Channel 1 record failed");
  EXPECT_EQ(AlarmNames[C1_RecAudio], "Channel 1 audio silence");
  EXPECT_EQ(AlarmNames[C10_Delay], "Channel 10 delay failed");
  EXPECT_EQ(AlarmNames[63], "Channel 16 archiver failed");
  EXPECT_EQ(IOBoxTypeNames[ibt_ORIGINAL], "Original RS232");
  EXPECT_EQ(IOBoxTypeNames[ibt_USB_4_BOXES], "USB plus 3 chained boxes");

  const TAudioLoggerAlarms set = AlarmBit(C1_Rec) | AlarmBit(C2_RecAudio) | AlarmBit(C16_Archiver);
  const std::string text = AlarmSetToText(set);
  // Character i stands for the alarm with ordinal i: 0, 5 and 63 are set, and 8 + 55 + 1
  // characters make 64.
  EXPECT_EQ(text, "10000100" + std::string(55, '0') + "1");
  EXPECT_EQ(TextToAlarmSet(text), set);
  EXPECT_TRUE(AlarmInSet(set, C2_RecAudio));
  EXPECT_FALSE(AlarmInSet(set, C2_Rec));
}

}  // namespace
}  // namespace tw
