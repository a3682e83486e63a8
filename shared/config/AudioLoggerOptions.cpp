/*
 * Loads and saves the audio logger's settings as keys and values in named sections. The file,
 * stream and registry calls share one path: loading fills a temporary TGxKeyValueSections and
 * reads the options from it, saving writes the options into a new one and hands that on.
 * TAudioLoggerOptions lets each channel group load and save itself under the section named by
 * ChannelGroupSection, and handles ports, data tables and relay alarm sets itself. The constructor
 * fixes the number of groups, and loading does not change it.
 */
#include "shared/config/AudioLoggerOptions.h"

#include <algorithm>
#include <utility>

#include "platform/store/RegistryStore.h"

namespace tw {

// Alarms are numbered in blocks of four per channel, with channels counted from 0: alarm 2 on
// channel 3 gives 2 + 4 * 3 = 14. Channels above 15 share the last block, so alarm 1 on channel 20
// gives 61.
TAudioLoggerAlarm GetChannelAlarm(uint16_t channel, TAudioLoggerAlarm alarm) {
  int ord = static_cast<int>(alarm) + 4 * std::min<int>(channel, 15);
  // The mask keeps the result between 60 and 63 whatever the alarm value: alarm 5 becomes 60 + 1 =
  // 61.
  if (ord >= kAlarmCount) ord = 60 + (alarm & 3);  // stays on channel 16
  return static_cast<TAudioLoggerAlarm>(ord);
}

// Character i stands for bit i, so the lowest alarm comes first, the reverse of usual binary
// notation: a set with bits 0 and 2 starts with "101". The length is fixed because TextToAlarmSet
// accepts no other.
std::string AlarmSetToText(TAudioLoggerAlarms set) {
  std::string out(kAlarmCount, '0');
  for (int i = 0; i < kAlarmCount; ++i)
    if (set & (TAudioLoggerAlarms{1} << i)) out[static_cast<size_t>(i)] = '1';
  return out;
}

TAudioLoggerAlarms TextToAlarmSet(std::string_view text) {
  // Only the characters "0" and "1" are expected, so a byte count is a character count here;
  // any other character, however long, leaves its alarm out.
  TAudioLoggerAlarms set = 0;
  // A text of the wrong length is dropped whole rather than read in part, so a cut-off value gives
  // no alarms.
  if (text.size() != kAlarmCount) return set;
  for (int i = 0; i < kAlarmCount; ++i)
    if (text[static_cast<size_t>(i)] == '1') set |= TAudioLoggerAlarms{1} << i;
  return set;
}

// Group 0 gives CHANNELS_1_2 and group 3 gives CHANNELS_7_8. Settings are stored under these
// names, so changing the pattern would leave saved groups unread.
std::string ChannelGroupSection(int group) {
  return "CHANNELS_" + std::to_string(2 * group + 1) + "_" + std::to_string(2 * group + 2);
}

// ---- TAudioLoggerChannelOptions ----

void TAudioLoggerChannelOptions::Assign(const TAudioLoggerChannelOptions* from) {
  if (from == this) return;
  // A null source resets the group, whereas TAudioLoggerOptions::Assign ignores null.
  if (from) *this = *from;
  else Clear();
}

void TAudioLoggerChannelOptions::LoadFromConfig(std::string_view section, const TGxKeyValueSections& c) {
  // Clear has to come first: the reads below pass each field's current value as the default, so a
  // missing key ends up with the value from Clear, not with one from an earlier load.
  Clear();
  auto i32 = [&](const char* key, int32_t def) { return c.ReadInteger(section, key, def); };
  // The casts keep the low bits and do not clamp: 65537 read through u16 becomes 1, and 256 read
  // through u8 becomes 0.
  auto u16 = [&](const char* key, uint16_t def) { return static_cast<uint16_t>(i32(key, def)); };
  auto u8 = [&](const char* key, uint8_t def) { return static_cast<uint8_t>(i32(key, def)); };
  Mode = static_cast<TAudioLoggerChannelMode>(u8("Mode", Mode));
  RecordDeviceId = i32("RecordDeviceId", RecordDeviceId);
  // The rate passes through int32_t here and in SaveToConfig. The two casts cancel out, so a large
  // unsigned value survives the round trip.
  RecordDeviceSampleRate = static_cast<uint32_t>(i32("RecordDeviceSampleRate", static_cast<int32_t>(RecordDeviceSampleRate)));
  DelayPlayerId = i32("DelayPlayerId", DelayPlayerId);
  DisplayName1 = c.ReadString(section, "DisplayName1", DisplayName1);
  PlayerDelay1 = c.ReadInt64(section, "PlayerDelay1", PlayerDelay1);
  ArchiveEnabled1 = c.ReadBool(section, "ArchiveEnabled1", ArchiveEnabled1);
  ArchiveSplitTimeMinutes1 = u16("ArchiveSplitTimeMinutes1", ArchiveSplitTimeMinutes1);
  ArchiveMaxDays1 = u16("ArchiveMaxDays1", ArchiveMaxDays1);
  DisplayName2 = c.ReadString(section, "DisplayName2", DisplayName2);
  PlayerDelay2 = c.ReadInt64(section, "PlayerDelay2", PlayerDelay2);
  ArchiveEnabled2 = c.ReadBool(section, "ArchiveEnabled2", ArchiveEnabled2);
  ArchiveSplitTimeMinutes2 = u16("ArchiveSplitTimeMinutes2", ArchiveSplitTimeMinutes2);
  ArchiveMaxDays2 = u16("ArchiveMaxDays2", ArchiveMaxDays2);
  SilenceDetectSeconds = u16("SilenceDetectSeconds", SilenceDetectSeconds);
  SilenceDetectAudioLevel = i32("SilenceDetectAudioLevel", SilenceDetectAudioLevel);
  ArchiveBitRate1 = static_cast<TPcmToLameBitRate>(u8("ArchiveBitRate1", ArchiveBitRate1));
  ArchiveBitRate2 = static_cast<TPcmToLameBitRate>(u8("ArchiveBitRate2", ArchiveBitRate2));
}

// The keys must stay in step with LoadFromConfig; one renamed on a single side would load as its
// default.
void TAudioLoggerChannelOptions::SaveToConfig(std::string_view section, TGxKeyValueSections& c) const {
  c.WriteInteger(section, "Mode", Mode);
  c.WriteInteger(section, "RecordDeviceId", RecordDeviceId);
  c.WriteInteger(section, "RecordDeviceSampleRate", static_cast<int32_t>(RecordDeviceSampleRate));
  c.WriteInteger(section, "DelayPlayerId", DelayPlayerId);
  c.WriteString(section, "DisplayName1", DisplayName1);
  c.WriteInt64(section, "PlayerDelay1", PlayerDelay1);
  c.WriteBool(section, "ArchiveEnabled1", ArchiveEnabled1);
  c.WriteInteger(section, "ArchiveSplitTimeMinutes1", ArchiveSplitTimeMinutes1);
  c.WriteInteger(section, "ArchiveMaxDays1", ArchiveMaxDays1);
  c.WriteString(section, "DisplayName2", DisplayName2);
  c.WriteInt64(section, "PlayerDelay2", PlayerDelay2);
  c.WriteBool(section, "ArchiveEnabled2", ArchiveEnabled2);
  c.WriteInteger(section, "ArchiveSplitTimeMinutes2", ArchiveSplitTimeMinutes2);
  c.WriteInteger(section, "ArchiveMaxDays2", ArchiveMaxDays2);
  c.WriteInteger(section, "SilenceDetectSeconds", SilenceDetectSeconds);
  c.WriteInteger(section, "SilenceDetectAudioLevel", SilenceDetectAudioLevel);
  c.WriteInteger(section, "ArchiveBitRate1", ArchiveBitRate1);
  c.WriteInteger(section, "ArchiveBitRate2", ArchiveBitRate2);
}

// ---- TAudioLoggerOptions ----

TAudioLoggerOptions::TAudioLoggerOptions(uint16_t maxRecordDevices) : fChannelGroups(maxRecordDevices) {}

// The pointer leads into fChannelGroups, so the options object keeps ownership and the caller must
// not delete it. An index out of range gives null.
TAudioLoggerChannelOptions* TAudioLoggerOptions::ChannelGroup(int index) {
  return index >= 0 && index < Count() ? &fChannelGroups[static_cast<size_t>(index)] : nullptr;
}

const TAudioLoggerChannelOptions* TAudioLoggerOptions::ChannelGroup(int index) const {
  return index >= 0 && index < Count() ? &fChannelGroups[static_cast<size_t>(index)] : nullptr;
}

void TAudioLoggerOptions::SetChannelGroup(int index, const TAudioLoggerChannelOptions* groupInfo) {
  // An index out of range is ignored, while a null groupInfo clears the group.
  if (TAudioLoggerChannelOptions* g = ChannelGroup(index)) g->Assign(groupInfo);
}

void TAudioLoggerOptions::Assign(const TAudioLoggerOptions* from) {
  if (!from || from == this) return;
  // Copies just the groups both objects have: going from 4 groups to 8 leaves groups 4 to 7 here
  // as they were.
  for (int i = 0; i < std::min(Count(), from->Count()); ++i) SetChannelGroup(i, from->ChannelGroup(i));
  fAlarmBoxComPort = from->fAlarmBoxComPort;
  fAlarmBoxType = from->fAlarmBoxType;
  fGPIDelayComPort = from->fGPIDelayComPort;
  fServiceTcpPort = from->fServiceTcpPort;
  fGPIDelayData = from->fGPIDelayData;
  fControlData = from->fControlData;
  fRelayAlarms = from->fRelayAlarms;
}

namespace {
void LoadTable(const TGxKeyValueSections& c, const char* section, const char* countKey, std::vector<std::string>& t) {
  // Emptied before the early return, so a missing section or a count of 0 does not leave old rows
  // behind.
  t.clear();
  const int32_t n = c.ReadInteger(section, countKey, 0);
  const TGxKeyValueList* list = c.FindSection(section);
  if (n <= 0 || !list) return;
  // Rows "DATA_0" .. "DATA_<n-1>" in index order. The count comes from the
  // file and may be huge, so the rows present are collected instead of
  // probing every index.
  std::vector<std::pair<int32_t, std::string>> rows;
  for (int i = 0; i < list->Count(); ++i) {
    const TGxKeyValuePair* p = list->Pairs(i);
    std::string_view name = p->SearchName();
    if (name.size() < 6 || name.substr(0, 5) != "DATA_") continue;
    std::string_view digits = name.substr(5);
    // Refusing leading zeros gives each index one spelling: DATA_7 counts, DATA_07 does not. The
    // limit of ten digits keeps std::stoll from overflowing.
    if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const int64_t k = std::stoll(std::string(digits));
    // n is an int32_t, so any k below it fits the cast. Rows with an empty value are passed over.
    if (k < n && !p->KeyValue().empty()) rows.emplace_back(static_cast<int32_t>(k), p->KeyValue());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Gaps close up: a count of 4 with DATA_0, DATA_2 and DATA_9 present gives two entries, from
  // rows 0 and 2, so an entry's place may differ from its row number.
  for (auto& r : rows) t.push_back(std::move(r.second));
}

void SaveTable(TGxKeyValueSections& c, const char* section, const char* countKey, const std::vector<std::string>& t) {
  c.WriteInteger(section, countKey, static_cast<int32_t>(t.size()));
  // Rows of a longer table already in the section are not removed here, but LoadTable skips them
  // because their index is not below the new count.
  for (size_t i = 0; i < t.size(); ++i) c.WriteString(section, "DATA_" + std::to_string(i), t[i]);
}
}  // namespace

void TAudioLoggerOptions::LoadFromConfig(const TGxKeyValueSections& c) {
  for (int g = 0; g < Count(); ++g) fChannelGroups[static_cast<size_t>(g)].LoadFromConfig(ChannelGroupSection(g), c);
  // The default is the current port, so it survives a load that lacks the key; the settings below
  // fall back to empty or 0 instead.
  fServiceTcpPort = c.ReadString("SERVICE", "ServiceTcpPort", fServiceTcpPort);
  fGPIDelayComPort = c.ReadString("GPI", "GPIBoxComPort", std::string());
  LoadTable(c, "GPI", "GPIDataCount", fGPIDelayData);
  LoadTable(c, "CONTROL", "ControlDataCount", fControlData);
  fAlarmBoxType = static_cast<TAudioLoggerIOBoxType>(static_cast<uint8_t>(c.ReadInteger("ALARM_RELAYS", "AlarmBoxType", 0)));
  fAlarmBoxComPort = c.ReadString("ALARM_RELAYS", "RelayBoxComPort", std::string());
  for (int i = 0; i < kRelayCount; ++i)
    fRelayAlarms[static_cast<size_t>(i)] =
        TextToAlarmSet(c.ReadString("ALARM_RELAYS", "Relay_" + std::to_string(i), std::string()));
}

void TAudioLoggerOptions::SaveToConfig(TGxKeyValueSections& c) const {
  for (int g = 0; g < Count(); ++g) fChannelGroups[static_cast<size_t>(g)].SaveToConfig(ChannelGroupSection(g), c);
  c.WriteString("SERVICE", "ServiceTcpPort", fServiceTcpPort);
  c.WriteString("GPI", "GPIBoxComPort", fGPIDelayComPort);
  SaveTable(c, "GPI", "GPIDataCount", fGPIDelayData);
  SaveTable(c, "CONTROL", "ControlDataCount", fControlData);
  c.WriteInteger("ALARM_RELAYS", "AlarmBoxType", fAlarmBoxType);
  c.WriteString("ALARM_RELAYS", "RelayBoxComPort", fAlarmBoxComPort);
  for (int i = 0; i < kRelayCount; ++i)
    c.WriteString("ALARM_RELAYS", "Relay_" + std::to_string(i), AlarmSetToText(fRelayAlarms[static_cast<size_t>(i)]));
}

bool TAudioLoggerOptions::LoadFromFile(const std::string& fileName) {
  TGxKeyValueSections c;
  bool ok = c.LoadFromFile(fileName);
  // Runs even when reading failed, so the options are overwritten either way and the result only
  // reports the failure. To keep the old settings on failure, load into a second object and use
  // Assign.
  LoadFromConfig(c);
  return ok;
}

bool TAudioLoggerOptions::SaveToFile(const std::string& fileName, std::string* error) const {
  TGxKeyValueSections c;
  SaveToConfig(c);
  return c.SaveToFile(fileName, error);
}

bool TAudioLoggerOptions::LoadFromStream(std::istream* stream) {
  TGxKeyValueSections c;
  bool ok = c.LoadFromStream(stream);
  // As with files, the options take whatever c holds, with defaults for the missing keys, before
  // the result is returned.
  LoadFromConfig(c);
  return ok;
}

bool TAudioLoggerOptions::SaveToStream(std::ostream* stream) const {
  TGxKeyValueSections c;
  SaveToConfig(c);
  return c.SaveToStream(stream);
}

bool TAudioLoggerOptions::LoadFromRegistry(const RegistryStore& root, const std::string& keyName) {
  TGxKeyValueSections c;
  bool ok = c.LoadFromRegistry(root, keyName);
  LoadFromConfig(c);
  return ok;
}

bool TAudioLoggerOptions::SaveToRegistry(RegistryStore& root, const std::string& keyName) const {
  TGxKeyValueSections c;
  // c starts out new, so what goes to the store is this object's settings and nothing from an
  // earlier load.
  SaveToConfig(c);
  return c.SaveToRegistry(root, keyName);
}

}  // namespace tw
