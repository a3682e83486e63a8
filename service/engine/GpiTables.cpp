// The GPI tables of the options, decoded per channel.
#include "service/engine/GpiTables.h"

#include <functional>

namespace tw {

namespace {

// The action of a control-table row that starts skim marks; every other
// action starts delayed playback.
constexpr int32_t kSkimAction = 0;

// Calls row(input, value) for each row of the channel in a table whose
// columns are "Channel", "Input" and valueField. A table of fewer than two
// lines (a header alone) or without those columns has no rows.
void ForEachChannelRow(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel,
                       const char* valueField, const std::function<void(int32_t input, int32_t value)>& row) {
  if (lines.size() < 2) return;
  decoder.LoadFromList(lines);
  const int fChannel = decoder.FieldIndex("Channel"), fInput = decoder.FieldIndex("Input"),
            fValue = decoder.FieldIndex(valueField);
  if (fChannel < 0 || fInput < 0 || fValue < 0) return;
  decoder.First();
  while (!decoder.Eof()) {
    if (decoder.Fields(fChannel).AsInteger() == channel)
      row(decoder.Fields(fInput).AsInteger(), decoder.Fields(fValue).AsInteger());
    decoder.Next();
  }
}

// Negative numbers are as out of range as large ones.
bool IsGpiInput(int32_t i) { return i >= 0 && i < kGpiInputCount; }
bool IsGpiRelay(int32_t r) { return r >= 0 && r < kGpiRelayCount; }

}  // namespace

THERelayBoxResponce DecodeGpiRelays(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel) {
  THERelayBoxResponce result{};
  ForEachChannelRow(decoder, lines, channel, "Relay", [&](int32_t input, int32_t relay) {
    if (IsGpiInput(input) && IsGpiRelay(relay)) result[input] |= RelayBit(static_cast<THERelayBoxRelay>(relay));
  });
  return result;
}

THERelayBoxInputs DecodeControlInputs(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel,
                                      bool skim) {
  THERelayBoxInputs result = 0;
  ForEachChannelRow(decoder, lines, channel, "Action", [&](int32_t input, int32_t action) {
    if ((action == kSkimAction) == skim && IsGpiInput(input)) result |= InputBit(static_cast<THERelayBoxInput>(input));
  });
  return result;
}

THERelayBoxRelays GpiRelays(const THERelayBoxResponce& mask, uint32_t gpiData) {
  THERelayBoxRelays result = 0;
  for (int i = 0; i < kGpiInputCount; ++i)
    if (gpiData & (1u << i)) result |= mask[i];
  return result;
}

}  // namespace tw
