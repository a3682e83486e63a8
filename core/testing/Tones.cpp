/*
 * Averages a tone's period over the span between its first and last rising zero crossing, so
 * partial periods at either end do not count.
 */
#include "core/testing/Tones.h"

#include <cstddef>

namespace tw::testing {

double ToneFrequency(const std::vector<int16_t>& s, uint32_t rate) {
  int64_t first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
      ++crossings;
    }
  if (crossings < 2) return 0;
  // Crossings bound one period fewer than their number: 11 crossings spread over 480 samples at
  // 48000 per second give 10 * 48000 / 480 = 1000.
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace tw::testing
