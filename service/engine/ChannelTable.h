#pragma once
// The engine's channel table: per channel group whether it is enabled, its
// group module, devices, spool and archive files, delays, GPI masks and
// control inputs (fixed once the configuration is read), and its status
// with the meters behind its peaks.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "service/engine/ArchiveStatus.h"
#include "service/engine/GpiTables.h"
#include "service/engine/LoggerGroup.h"
#include "shared/config/LoggerTypes.h"
#include "shared/util/MaxLevel.h"

namespace tw {

// A group without a record device; a delayed player on the default output.
constexpr int32_t kNoRecordDevice = -1;
constexpr int32_t kDefaultPlayerDevice = -1;
constexpr uint32_t kDefaultSampleRate = 48000;
constexpr int64_t kDefaultPlayerDelay = 10000000;  // 1 s in 100-ns units
constexpr uint16_t kDefaultSplitMinutes = 60;
// Readings a peak meter holds: the last second of 100-ms refreshes.
constexpr int kPeakReadings = 10;

struct TArchiveRecorder {
  bool Enabled = false;
  std::unique_ptr<TLoggerGroup> RecordModule;
  THERelayBoxResponce Delay1GPIControMask{};
  THERelayBoxResponce Delay2GPIControMask{};
  THERelayBoxInputs SkimControlInputs1 = 0;
  THERelayBoxInputs DelayControlInputs1 = 0;
  THERelayBoxInputs SkimControlInputs2 = 0;
  THERelayBoxInputs DelayControlInputs2 = 0;
  int32_t RecordDeviceId = kNoRecordDevice;
  uint32_t RecordDeviceSampleRate = kDefaultSampleRate;
  int32_t DelayPlayerDeviceId = kDefaultPlayerDevice;
  int64_t DelayPlayerDelay1 = kDefaultPlayerDelay;
  int64_t DelayPlayerDelay2 = kDefaultPlayerDelay;
  std::string SpoolFileName;
  std::string ArchiveFileName1;
  std::string ArchiveFileName2;
  bool DualMonoMode = false;
  uint16_t ArchiveSpitRecordMinutes1 = kDefaultSplitMinutes;
  uint16_t ArchiveSpitRecordMinutes2 = kDefaultSplitMinutes;
  TPcmToLameBitRate ArchiveBitRate1 = br_64;
  TPcmToLameBitRate ArchiveBitRate2 = br_64;
  TArchiveChannelRecorderStatus LastStatus;  // under the engine's status lock
  TMaxStereoLevel RecordPeakLevel{kPeakReadings};
  TMaxStereoLevel Player1PeakLevel{kPeakReadings};
  TMaxStereoLevel Player2PeakLevel{kPeakReadings};
  int32_t SilenceDetectLevelDelay = 0;
  std::unique_ptr<TMaxStereoLevel> RecordSilenceDetectLevel;
  std::unique_ptr<TMaxStereoLevel> Player1SilenceDetectLevel;
  std::unique_ptr<TMaxStereoLevel> Player2SilenceDetectLevel;
  TQUVAudioDelayErrorStrings ErrorStrings;

  // The archive index of a side ("" when that archiver is not to run).
  const std::string& ArchiveFileName(int side) const { return side == 0 ? ArchiveFileName1 : ArchiveFileName2; }
  // The archiver of a side is to run: the first always when it has an
  // archive, the second only in dual mono.
  bool HasArchiver(int side) const {
    return side == 0 ? !ArchiveFileName1.empty() : DualMonoMode && !ArchiveFileName2.empty();
  }
  THERelayBoxInputs SkimControlInputs(int side) const { return side == 0 ? SkimControlInputs1 : SkimControlInputs2; }
  THERelayBoxInputs DelayControlInputs(int side) const { return side == 0 ? DelayControlInputs1 : DelayControlInputs2; }
};
using TArchiveChannels = std::array<TArchiveRecorder, kArchiveChannelGroups>;

// Adds the levels of the group's last status to its meters and puts their
// peaks into that status: over the last second, and (read every tenth
// refresh) over the silence time.
void UpdateChannelMeters(TArchiveRecorder& ch);

}  // namespace tw
