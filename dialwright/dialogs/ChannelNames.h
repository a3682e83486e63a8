#pragma once
// The channel names the setup tables offer, and the text rules their
// columns share ("Input 12", "Relay 3", a channel by its shown name).
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct TChannelName {
  std::string Name;  // as shown
  int Channel = 0;   // 0-based channel number
};
using TChannelNames = std::vector<TChannelName>;

// "Channel 1" .. "Channel 8" for the channels 0..7.
TChannelNames DefaultChannelNames();
QStringList ChannelNameList(const TChannelNames& names);
// The name of a channel, or "[n/a " + (channel + 1) + "]" when no entry has it.
std::string ChannelNameText(const TChannelNames& names, int32_t channel);
// The channel of the entry named text (letter case ignored); nullopt when none.
std::optional<int32_t> ChannelOfName(const TChannelNames& names, std::string_view text);

// prefix + 1 .. prefix + count ("Input 1", "Input 2", ...).
QStringList NumberedTexts(const QString& prefix, int count);
// The decimal number that ends a text ("Input 12" gives 12); nullopt when
// the text does not end in a digit or the number is too large.
std::optional<int32_t> NumberEndingText(std::string_view text);

}  // namespace tw
