#pragma once
// The ranges of the configuration values the logger engine uses. A hand-
// edited configuration may hold any number; the engine brings every value
// into its range once, right after loading, so that every part (the data
// tree's preparation, the channel table, the archivers, the players, the
// silence alarms) works with the same value, and no value stops a channel.
// The ranges are the engine's own where it has one (segments of 30 to 240
// minutes, archives of 1 to 1096 days, at most 600 s of silence) and the
// configuration program's elsewhere.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/AudioLoggerOptions.h"

namespace tw {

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
