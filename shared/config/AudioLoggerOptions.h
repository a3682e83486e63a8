#pragma once
// The logger's settings: eight channel groups (one record device each), the
// control server port, the GPI input box and its table, the control-input
// table and the alarm relay box with the alarms that close each relay. They
// are stored as sections and keys of the configuration store.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/ConfigObject.h"
#include "shared/config/LoggerTypes.h"
#include "shared/config/LoggerAddress.h"

namespace tw {

class RegistryStore;

// The configuration file beside the service program.
inline constexpr const char* kLoggerConfigFileName = "Tapewarden.config";

enum TAudioLoggerChannelMode : uint8_t {
  acm_Off,       // group not used
  acm_Stereo,    // one stereo channel
  acm_DualMono,  // left half = first channel, right half = second channel
};

// Four alarms per channel, channel 1 first: ordinal = (channel - 1) * 4 + kind.
enum TAudioLoggerAlarm : uint8_t {
  C1_Rec, C1_RecAudio, C1_Delay, C1_Archiver,
  C2_Rec, C2_RecAudio, C2_Delay, C2_Archiver,
  C3_Rec, C3_RecAudio, C3_Delay, C3_Archiver,
  C4_Rec, C4_RecAudio, C4_Delay, C4_Archiver,
  C5_Rec, C5_RecAudio, C5_Delay, C5_Archiver,
  C6_Rec, C6_RecAudio, C6_Delay, C6_Archiver,
  C7_Rec, C7_RecAudio, C7_Delay, C7_Archiver,
  C8_Rec, C8_RecAudio, C8_Delay, C8_Archiver,
  C9_Rec, C9_RecAudio, C9_Delay, C9_Archiver,
  C10_Rec, C10_RecAudio, C10_Delay, C10_Archiver,
  C11_Rec, C11_RecAudio, C11_Delay, C11_Archiver,
  C12_Rec, C12_RecAudio, C12_Delay, C12_Archiver,
  C13_Rec, C13_RecAudio, C13_Delay, C13_Archiver,
  C14_Rec, C14_RecAudio, C14_Delay, C14_Archiver,
  C15_Rec, C15_RecAudio, C15_Delay, C15_Archiver,
  C16_Rec, C16_RecAudio, C16_Delay, C16_Archiver,
};
constexpr int kAlarmCount = 64;
constexpr int kRelayCount = 32;

// A set of alarms: bit i stands for the alarm with ordinal i.
using TAudioLoggerAlarms = uint64_t;
// Entry i: the alarms that close relay i of the alarm relay box.
using TAudioLoggerRelayAlarams = std::array<TAudioLoggerAlarms, kRelayCount>;

constexpr TAudioLoggerAlarms AlarmBit(TAudioLoggerAlarm a) { return TAudioLoggerAlarms{1} << (a & 63); }
constexpr bool AlarmInSet(TAudioLoggerAlarms set, TAudioLoggerAlarm a) { return (set & AlarmBit(a)) != 0; }

inline constexpr std::array<std::string_view, kIOBoxTypeCount> IOBoxTypeNames = {
    "Original RS232", "USB no chained boxes", "USB plus 1 chained box", "USB plus 2 chained boxes",
    "USB plus 3 chained boxes"};

inline constexpr std::array<std::string_view, kAlarmCount> AlarmNames = {
    "Channel 1 record failed", "Channel 1 audio silence", "Channel 1 delay failed", "Channel 1 archiver failed",
    "Channel 2 record failed", "Channel 2 audio silence", "Channel 2 delay failed", "Channel 2 archiver failed",
    "Channel 3 record failed", "Channel 3 audio silence", "Channel 3 delay failed", "Channel 3 archiver failed",
    "Channel 4 record failed", "Channel 4 audio silence", "Channel 4 delay failed", "Channel 4 archiver failed",
    "Channel 5 record failed", "Channel 5 audio silence", "Channel 5 delay failed", "Channel 5 archiver failed",
    "Channel 6 record failed", "Channel 6 audio silence", "Channel 6 delay failed", "Channel 6 archiver failed",
    "Channel 7 record failed", "Channel 7 audio silence", "Channel 7 delay failed", "Channel 7 archiver failed",
    "Channel 8 record failed", "Channel 8 audio silence", "Channel 8 delay failed", "Channel 8 archiver failed",
    "Channel 9 record failed", "Channel 9 audio silence", "Channel 9 delay failed", "Channel 9 archiver failed",
    "Channel 10 record failed", "Channel 10 audio silence", "Channel 10 delay failed", "Channel 10 archiver failed",
    "Channel 11 record failed", "Channel 11 audio silence", "Channel 11 delay failed", "Channel 11 archiver failed",
    "Channel 12 record failed", "Channel 12 audio silence", "Channel 12 delay failed", "Channel 12 archiver failed",
    "Channel 13 record failed", "Channel 13 audio silence", "Channel 13 delay failed", "Channel 13 archiver failed",
    "Channel 14 record failed", "Channel 14 audio silence", "Channel 14 delay failed", "Channel 14 archiver failed",
    "Channel 15 record failed", "Channel 15 audio silence", "Channel 15 delay failed", "Channel 15 archiver failed",
    "Channel 16 record failed", "Channel 16 audio silence", "Channel 16 delay failed", "Channel 16 archiver failed",
};

// The alarm of the same kind as alarm (a channel-1 alarm) for the channel
// counted from 0; channels from 15 up give channel 16.
TAudioLoggerAlarm GetChannelAlarm(uint16_t channel, TAudioLoggerAlarm alarm);
// 64 characters, character k is "1" when alarm k - 1 is in the set.
std::string AlarmSetToText(TAudioLoggerAlarms set);
// Text that is not exactly 64 characters gives the empty set; "1" includes an alarm.
TAudioLoggerAlarms TextToAlarmSet(std::string_view text);

// The settings of one channel group; "first" and "second" channel are the
// group's channel numbers 2g + 1 and 2g + 2.
class TAudioLoggerChannelOptions {
 public:
  TAudioLoggerChannelOptions() = default;
  void Clear() { *this = TAudioLoggerChannelOptions(); }
  // Copies every field; nullptr resets to the defaults.
  void Assign(const TAudioLoggerChannelOptions* from);
  // Resets to the defaults, then reads every key of the section.
  void LoadFromConfig(std::string_view section, const TGxKeyValueSections& config);
  void SaveToConfig(std::string_view section, TGxKeyValueSections& config) const;

  TAudioLoggerChannelMode Mode = acm_Off;
  int32_t RecordDeviceId = -1;
  uint32_t RecordDeviceSampleRate = 48000;
  int32_t DelayPlayerId = -1;
  std::string DisplayName1;
  int64_t PlayerDelay1 = 10000000;  // 100-ns units
  bool ArchiveEnabled1 = false;
  uint16_t ArchiveSplitTimeMinutes1 = 60;
  uint16_t ArchiveMaxDays1 = 32;
  std::string DisplayName2;
  int64_t PlayerDelay2 = 10000000;
  bool ArchiveEnabled2 = false;
  uint16_t ArchiveSplitTimeMinutes2 = 60;
  uint16_t ArchiveMaxDays2 = 32;
  uint16_t SilenceDetectSeconds = 60;
  int32_t SilenceDetectAudioLevel = -24;  // dB relative to full scale
  TPcmToLameBitRate ArchiveBitRate1 = br_64;
  TPcmToLameBitRate ArchiveBitRate2 = br_64;
};

// "CHANNELS_" + (2g + 1) + "_" + (2g + 2).
std::string ChannelGroupSection(int group);

class TAudioLoggerOptions {
 public:
  explicit TAudioLoggerOptions(uint16_t maxRecordDevices = 8);
  TAudioLoggerOptions(const TAudioLoggerOptions&) = delete;
  TAudioLoggerOptions& operator=(const TAudioLoggerOptions&) = delete;

  int Count() const { return static_cast<int>(fChannelGroups.size()); }
  // nullptr when index is outside 0 .. Count - 1.
  TAudioLoggerChannelOptions* ChannelGroup(int index);
  const TAudioLoggerChannelOptions* ChannelGroup(int index) const;
  // Copies groupInfo into the group (nullptr resets it); out of range does nothing.
  void SetChannelGroup(int index, const TAudioLoggerChannelOptions* groupInfo);

  TAudioLoggerIOBoxType AlarmBoxType() const { return fAlarmBoxType; }
  void SetAlarmBoxType(TAudioLoggerIOBoxType t) { fAlarmBoxType = t; }
  TAudioLoggerRelayAlarams& RelayAlarmGroups() { return fRelayAlarms; }
  const TAudioLoggerRelayAlarams& RelayAlarmGroups() const { return fRelayAlarms; }
  const std::string& AlarmBoxComPort() const { return fAlarmBoxComPort; }
  void SetAlarmBoxComPort(std::string port) { fAlarmBoxComPort = std::move(port); }
  const std::string& GPIDelayComPort() const { return fGPIDelayComPort; }
  void SetGPIDelayComPort(std::string port) { fGPIDelayComPort = std::move(port); }
  // The GPI table and the control-input table, one CSV line per entry, header first.
  std::vector<std::string>& GPIDelayData() { return fGPIDelayData; }
  const std::vector<std::string>& GPIDelayData() const { return fGPIDelayData; }
  std::vector<std::string>& ControlData() { return fControlData; }
  const std::vector<std::string>& ControlData() const { return fControlData; }
  const std::string& ServiceTcpPort() const { return fServiceTcpPort; }
  void SetServiceTcpPort(std::string port) { fServiceTcpPort = std::move(port); }

  // Copies everything; nullptr changes nothing. Groups are copied up to the smaller count.
  void Assign(const TAudioLoggerOptions* from);
  void LoadFromConfig(const TGxKeyValueSections& config);
  // Sets keys only; rows beyond the new table lengths stay in the store.
  void SaveToConfig(TGxKeyValueSections& config) const;
  // A missing file returns false and leaves the defaults; a file that exists
  // but cannot be read raises EConfigFileError.
  bool LoadFromFile(const std::string& fileName);
  bool SaveToFile(const std::string& fileName, std::string* error = nullptr) const;
  bool LoadFromStream(std::istream* stream);
  bool SaveToStream(std::ostream* stream) const;
  bool LoadFromRegistry(const RegistryStore& root, const std::string& keyName);
  bool SaveToRegistry(RegistryStore& root, const std::string& keyName) const;

 private:
  std::vector<TAudioLoggerChannelOptions> fChannelGroups;
  TAudioLoggerIOBoxType fAlarmBoxType = ibt_ORIGINAL;
  TAudioLoggerRelayAlarams fRelayAlarms{};
  std::string fAlarmBoxComPort;
  std::string fGPIDelayComPort;
  std::vector<std::string> fGPIDelayData;
  std::vector<std::string> fControlData;
  std::string fServiceTcpPort = std::to_string(kDefaultLoggerPort);
};

}  // namespace tw
