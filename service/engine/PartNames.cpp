/*
 * Builds the part names used in messages, taking the channel numbers from TChannelRef, so that
 * group 0 gives channels 1 and 2.
 */
#include "service/engine/PartNames.h"

namespace tw {

std::string RecorderName(int group) {
  return "recorder for channels " + std::to_string(TChannelRef::First(group).Number()) + " & " +
         std::to_string(TChannelRef::Second(group).Number());
}

std::string ArchiverName(TChannelRef channel) { return "archiver for channel " + std::to_string(channel.Number()); }

std::string DelayPlayerName(TChannelRef channel) {
  return "delay player for channel " + std::to_string(channel.Number());
}

}  // namespace tw
