#pragma once
// The status records a channel group module fills for its recorder, insert
// recorder, delayed players and archivers.
//
// State: 0 not running, no error; 2 running (a player: it has played a block
// since it last synchronised); 3 a player that runs but has not played a
// block yet; 4 not running, its last run ended with an error.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/player/AudioLogPlayer.h"

namespace tw {

struct TQUVAudioDelayObjcetStatus {
  int32_t State = 0;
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
