// Delayed playback and skim marks on request (the control inputs of the
// alarm box, through the service), and the GPI inputs handed to the
// recorders.
#include <algorithm>
#include <exception>

#include "service/engine/ArchiveModule.h"

namespace tw {

namespace {

// The shortest delay a delayed player is started with.
constexpr int64_t kMinGpiDelay = 10000000;  // 1 s in 100-ns units

// The answers of StartDelay.
constexpr const char* kMsgDelayInvalidChannel = "Unable to start delay, invalid channel number!";
constexpr const char* kMsgDelayNotEnabled = "Unable to start delay, record channel is not currently enabled!";
constexpr const char* kMsgDelayNotActive = "Unable to start delay, record channel is not active!";
constexpr const char* kMsgDelayAlreadyActive = "Delay was already activated.";
constexpr const char* kMsgDelayActivated = "Delay was activated.";
constexpr const char* kMsgDelayFailed = "Unable to start delay, ";

}  // namespace

bool TArchiveModule::StartDelay(int Channel, std::string& ErrorMsg) {
  ErrorMsg.clear();
  const TChannelRef ref = TChannelRef::Of(Channel);
  if (!ref.Valid()) {
    ErrorMsg = kMsgDelayInvalidChannel;
    return false;
  }
  const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(ref.Group);
  TLoggerGroup* m = ArchiveChannels[ref.Group].RecordModule.get();
  if (!opt || opt->Mode == acm_Off || !m) {
    ErrorMsg = kMsgDelayNotEnabled;
    return false;
  }
  if (!m->IsLogging()) {
    ErrorMsg = kMsgDelayNotActive;
    return false;
  }
  // Without a player device of its own the group plays on its record device.
  const int32_t device = opt->DelayPlayerId < 0 ? opt->RecordDeviceId : opt->DelayPlayerId;
  // A stereo group plays both channels on its first player; a dual mono
  // group plays each channel on the player of its side.
  const bool stereo = opt->Mode == acm_Stereo;
  const int player = stereo ? 0 : ref.Side;
  try {
    if (stereo) {
      if (m->IsPlaying(player)) {
        ErrorMsg = kMsgDelayAlreadyActive;
        return true;
      }
      m->StartPlayer(player, device, std::max<int64_t>(opt->PlayerDelay1, kMinGpiDelay), frm_STEREO);
    } else {
      const int64_t delay = ref.IsFirst() ? opt->PlayerDelay1 : opt->PlayerDelay2;
      m->StartPlayer(player, device, std::max<int64_t>(delay, kMinGpiDelay),
                     ref.IsFirst() ? frm_BLANK_RIGHT : frm_BLANK_LEFT);
    }
  } catch (const std::exception& e) {
    ErrorMsg = std::string(kMsgDelayFailed) + e.what();
    return false;
  }
  if (m->IsPlaying(player)) {
    ErrorMsg = kMsgDelayActivated;
    return true;
  }
  ErrorMsg = kMsgDelayFailed + m->PlayerErrorText(m->LastPlayerErrorCode(player));
  return false;
}

void TArchiveModule::StopDelay(int Channel) {
  const TChannelRef ref = TChannelRef::Of(Channel);
  if (!ref.Valid()) return;
  const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(ref.Group);
  TLoggerGroup* m = ArchiveChannels[ref.Group].RecordModule.get();
  if (!opt || opt->Mode == acm_Off || !m) return;
  m->StopPlayer(ref.Side);
}

THERelayBoxInputs TArchiveModule::GetChannelSkimControlInputs(int Channel) {
  const TChannelRef ref = TChannelRef::Of(Channel);
  return ref.Valid() ? ArchiveChannels[ref.Group].SkimControlInputs(ref.Side) : 0;
}

THERelayBoxInputs TArchiveModule::GetChannelDelayControlInputs(int Channel) {
  const TChannelRef ref = TChannelRef::Of(Channel);
  return ref.Valid() ? ArchiveChannels[ref.Group].DelayControlInputs(ref.Side) : 0;
}

void TArchiveModule::StartSkiming(int Channel) {
  if (fSkimMarkers) fSkimMarkers->StartSkim(Channel);
}

void TArchiveModule::StopSkiming(int Channel) {
  if (!fSkimMarkers) return;
  std::string error;
  if (!fSkimMarkers->StopSkim(Channel, &error)) Log(TControlLogLevel::Error, error);
}

void TArchiveModule::GpiInputsChanged(THERelayBoxInputs, THERelayBoxInputs current) {
  for (auto& ch : ArchiveChannels)
    if (ch.Enabled && ch.RecordModule) ch.RecordModule->SetRecordGPIData(current);
}

}  // namespace tw
