#pragma once
// The engine's two GPI tables of the options: which relays of the GPI box
// follow the GPI data a channel's delayed player plays ("Input:N,
// Channel:N,Relay:N"), and which inputs of the box start skim marks or
// delayed playback of a channel ("Input:N,Channel:N,Action:N"). Both list
// a header first, then one row per input and channel.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/relay/RelayBoxThread.h"
#include "shared/csv/CsvDataSet.h"

namespace tw {

// The GPI inputs 0..15 the recorder stamps into its blocks, and the relays
// 0..31 of the GPI box.
constexpr int kGpiInputCount = 16;
constexpr int kGpiRelayCount = 32;

// For each GPI input 0..15, the relays that follow it.
using THERelayBoxResponce = std::array<THERelayBoxRelays, kGpiInputCount>;

// The GPI table: the relays of the channel's rows, per input. Rows with an
// input outside 0..15 or a relay outside 0..31 change nothing.
THERelayBoxResponce DecodeGpiRelays(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel);
// The control table: the channel's inputs whose action is 0 (skim) or not
// 0 (delay).
THERelayBoxInputs DecodeControlInputs(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel,
                                      bool skim);

// The relays that the GPI data of a played block closes through a mask.
THERelayBoxRelays GpiRelays(const THERelayBoxResponce& mask, uint32_t gpiData);

}  // namespace tw
