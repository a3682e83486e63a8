#pragma once
// The status records a channel group module fills for its recorder, insert
// recorder, delayed players and archivers.
//
// State: one of TQUVAudioDelayObjectState.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/player/AudioLogPlayer.h"

namespace tw {

// The state of a recorder, player or archiver in its status record.
enum TQUVAudioDelayObjectState : int32_t {
  dos_Stopped = 0,  // not running, no error
  // Running (a player: it has played a block since it last synchronised).
  dos_Running = 2,
  // A player that runs but has not played a block yet; an archiver that has
  // archived all the spool holds while no recorder writes to it.
  dos_Waiting = 3,
  dos_Failed = 4,  // not running, its last run ended with an error
};

struct TQUVAudioDelayObjcetStatus {
  int32_t State = dos_Stopped;
  int64_t LastTimeStamp = 0;  // 100-ns UTC since 1601
  int64_t LastTimeDelta = 0;  // 100-ns
  int32_t LeftLevel = 0;      // 0 .. 32767
  int32_t RightLevel = 0;
  int32_t LastErrorCode = 0;
  TAudioLogPlayerTimeAdustMode TimeAdustMode = tam_None;
  uint32_t GpiData = 0;
};

struct TQUVAudioDelayStatus {
  TQUVAudioDelayObjcetStatus Recorder;
  TQUVAudioDelayObjcetStatus Inserter;
  std::array<TQUVAudioDelayObjcetStatus, 8> Players;
  std::array<TQUVAudioDelayObjcetStatus, 8> Archivers;
};

// What the recorder of a group told since it was last asked: audio it lost
// (Loss: the text says how much and from when to when), a spool file that
// is slow to take its blocks, or a step of the clock its stamps followed
// (Warning where it is larger than a few seconds).
struct TRecorderNote {
  bool Loss = false;
  std::string Text;
  bool Warning = false;
};

struct TQUVAudioDelayErrorStrings {
  std::string Recorder;
  std::string Inserter;
  std::array<std::string, 8> Players;
  std::array<std::string, 8> Archivers;
};

}  // namespace tw
