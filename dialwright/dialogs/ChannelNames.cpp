/*
 * Converts between channel numbers and their shown names, and makes and reads numbered texts for
 * the setup tables. Lookups go through the list in order, so the first entry wins when names or
 * channels repeat.
 */
#include "dialwright/dialogs/ChannelNames.h"

#include "core/TextCodec.h"

namespace tw {

TChannelNames DefaultChannelNames() {
  TChannelNames names;
  for (int c = 0; c < 8; ++c) names.push_back({"Channel " + std::to_string(c + 1), c});
  return names;
}

QStringList ChannelNameList(const TChannelNames& names) {
  QStringList list;
  for (const TChannelName& n : names) list << QString::fromStdString(n.Name);
  return list;
}

std::string ChannelNameText(const TChannelNames& names, int32_t channel) {
  for (const TChannelName& n : names)
    if (n.Channel == channel) return n.Name;
  // The 64-bit sum keeps the largest channel number from overflowing.
  return "[n/a " + std::to_string(int64_t{channel} + 1) + "]";
}

std::optional<int32_t> ChannelOfName(const TChannelNames& names, std::string_view text) {
  for (const TChannelName& n : names)
    if (SameTextIgnoreCase(n.Name, text)) return n.Channel;
  return std::nullopt;
}

QStringList NumberedTexts(const QString& prefix, int count) {
  QStringList list;
  for (int i = 1; i <= count; ++i) list << prefix + QString::number(i);
  return list;
}

std::optional<int32_t> NumberEndingText(std::string_view text) {
  size_t end = text.size();
  size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == end) return std::nullopt;
  int64_t n = 0;
  // For "Input 12" n becomes 1, then 12. Checking after each digit keeps the 64-bit n from
  // overflowing however many digits follow.
  for (size_t i = start; i < end; ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

}  // namespace tw
