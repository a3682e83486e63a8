#pragma once
// The status the engine keeps for its eight channel groups: per group the
// records of its recorder, two delayed players and two archivers, each with
// the part's own status, its peaks over the last second and over the
// silence time, and its last error text.
#include <array>
#include <cstdint>
#include <string>

#include "service/engine/GroupStatus.h"
#include "shared/config/ChannelRef.h"

namespace tw {

constexpr int kArchiveChannelGroups = kChannelGroupCount;

// Component states as the group module reports them.
constexpr int32_t kStateStopped = 0;
constexpr int32_t kStateRunning = 2;
constexpr int32_t kStateWaiting = 3;  // player started, no delayed block played yet
constexpr int32_t kStateFailed = 4;

// The error code of a part whose last run ended without a failure (or that
// never ran); every other code is its failure's.
constexpr int32_t kNoErrorCode = 0;

struct TArchiveChannelStatus {
  TQUVAudioDelayObjcetStatus Status;
  int32_t LeftPeak = 0;
  int32_t RightPeak = 0;
  int32_t SilenceIntervalLeftPeak = 0;
  int32_t SilenceIntervalRightPeak = 0;
  std::string ErrorString;
};

struct TArchiveChannelRecorderStatus {
  TArchiveChannelStatus Recorder;
  TArchiveChannelStatus DelayPlayer1;
  TArchiveChannelStatus DelayPlayer2;
  TArchiveChannelStatus Archiver1;
  TArchiveChannelStatus Archiver2;
};

using TArchiveRecorderStatus = std::array<TArchiveChannelRecorderStatus, kArchiveChannelGroups>;

// The delayed player and the archiver of a group's side (0 or 1).
inline TArchiveChannelStatus& DelayPlayerStatus(TArchiveChannelRecorderStatus& s, int side) {
  return side == 0 ? s.DelayPlayer1 : s.DelayPlayer2;
}
inline const TArchiveChannelStatus& DelayPlayerStatus(const TArchiveChannelRecorderStatus& s, int side) {
  return side == 0 ? s.DelayPlayer1 : s.DelayPlayer2;
}
inline TArchiveChannelStatus& ArchiverStatus(TArchiveChannelRecorderStatus& s, int side) {
  return side == 0 ? s.Archiver1 : s.Archiver2;
}
inline const TArchiveChannelStatus& ArchiverStatus(const TArchiveChannelRecorderStatus& s, int side) {
  return side == 0 ? s.Archiver1 : s.Archiver2;
}

}  // namespace tw
