#pragma once
// The ranges of the configuration values the logger engine uses, written
// here once. A hand-edited configuration may hold any number; the engine
// brings every value into its range once, right after loading, so that every
// part (the data tree's preparation, the channel table, the archivers, the
// players, the silence alarms) works with the same value, and no value stops
// a channel. The data tree's preparation brings its own copy of the options
// into the same ranges, so that the configuration program's estimate reckons
// with the values the logger will use.
// The ranges are the engine's own where it has one (segments of 30 to 240
// minutes, archives of 1 to 1096 days, at most 600 s of silence) and the
// configuration program's elsewhere.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/AudioLoggerOptions.h"

namespace tw {

// A range of a configuration value, both ends included.
struct TOptionRange {
  int64_t Min = 0;
  int64_t Max = 0;
  constexpr bool Holds(int64_t v) const { return v >= Min && v <= Max; }
};

inline constexpr TOptionRange kModeRange{acm_Off, acm_DualMono};
inline constexpr TOptionRange kRecordDeviceSampleRateRange{8000, 48000};
inline constexpr TOptionRange kPlayerDelayRange{0, (5 * 3600 + 59 * 60 + 59) * int64_t{10000000}};  // 5:59:59, 100 ns
inline constexpr TOptionRange kSilenceDetectSecondsRange{5, 600};
inline constexpr TOptionRange kSilenceDetectAudioLevelRange{-64, -3};  // dB
inline constexpr TOptionRange kArchiveSplitTimeMinutesRange{30, 240};
inline constexpr TOptionRange kArchiveMaxDaysRange{1, 1096};
inline constexpr TOptionRange kArchiveBitRateRange{br_32, br_320};

// One value that was out of range.
struct TOptionLimit {
  int Group = 0;     // 0..7
  std::string Key;   // "ArchiveSplitTimeMinutes1"
  std::string Given;
  std::string Used;
  // "ArchiveSplitTimeMinutes1=1 in section "CHANNELS_1_2" is out of range
  // (30 to 240); 30 is used."
  std::string Text;
};

// Brings the values of every group that is used (its mode not off) into
// range; the mode is checked for every group. Keys that only matter for an
// archive or a second channel are checked where they do.
std::vector<TOptionLimit> LimitLoggerOptions(TAudioLoggerOptions& options);

}  // namespace tw
