#pragma once
// The status records a channel group module fills for its parts.
#include <array>
#include <cstdint>
#include <string>

namespace tw {

struct TQUVAudioDelayObjcetStatus {
  int32_t State = 0;
  int64_t LastTimeStamp = 0;  // 100-ns UTC since 1601
  int64_t LastTimeDelta = 0;  // 100-ns
  int32_t LeftLevel = 0;
  int32_t RightLevel = 0;
  int32_t LastErrorCode = 0;
  uint8_t TimeAdustMode = 0;
  uint32_t GpiData = 0;
};

struct TQUVAudioDelayStatus {
  TQUVAudioDelayObjcetStatus Recorder;
  TQUVAudioDelayObjcetStatus Inserter;
  std::array<TQUVAudioDelayObjcetStatus, 8> Players;
  std::array<TQUVAudioDelayObjcetStatus, 8> Archivers;
};

struct TQUVAudioDelayErrorStrings {
  std::string Recorder;
  std::string Inserter;
  std::array<std::string, 8> Players;
  std::array<std::string, 8> Archivers;
};

}  // namespace tw
