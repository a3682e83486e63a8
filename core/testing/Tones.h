#pragma once
// Measuring decoded test tones.
#include <cstdint>
#include <vector>

namespace tw::testing {

// Frequency of a steady tone from its rising zero crossings; 0 with fewer
// than two crossings.
double ToneFrequency(const std::vector<int16_t>& samples, uint32_t sampleRate);

}  // namespace tw::testing
