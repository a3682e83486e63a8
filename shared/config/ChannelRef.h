#pragma once
// A channel of the logger as the code names it. Channels 0..15 (1..16 where
// people read them) lie in eight groups of two: a group records one stereo
// input, its channels are the group's two sides (0 the left or first, 1 the
// right or second). Every turn of a channel into its group and side, or
// back, goes through this.
namespace tw {

constexpr int kChannelGroupCount = 8;
constexpr int kChannelsPerGroup = 2;
constexpr int kChannelCount = kChannelGroupCount * kChannelsPerGroup;

struct TChannelRef {
  int Group = 0;
  int Side = 0;

  // The group and side of a channel (0-based).
  static constexpr TChannelRef Of(int channel) { return {channel / kChannelsPerGroup, channel % kChannelsPerGroup}; }
  // The first and the second channel of a group.
  static constexpr TChannelRef First(int group) { return {group, 0}; }
  static constexpr TChannelRef Second(int group) { return {group, 1}; }

  // The channel (0-based), and its number as people read it (1-based).
  constexpr int Channel() const { return Group * kChannelsPerGroup + Side; }
  constexpr int Number() const { return Channel() + 1; }
  constexpr bool IsFirst() const { return Side == 0; }
  // One of the logger's channels.
  constexpr bool Valid() const { return Group >= 0 && Group < kChannelGroupCount && Side >= 0 && Side < kChannelsPerGroup; }
};

}  // namespace tw
