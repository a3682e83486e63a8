#pragma once
// The names of a channel group's parts as the engine's and the service's
// messages give them: "recorder for channels 1 & 2" (a recorder records
// both channels of its group), "archiver for channel 3", "delay player for
// channel 4" (an archiver or a player serves one channel).
#include <string>

#include "shared/config/ChannelRef.h"

namespace tw {

std::string RecorderName(int group);
std::string ArchiverName(TChannelRef channel);
std::string DelayPlayerName(TChannelRef channel);

}  // namespace tw
