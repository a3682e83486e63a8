/*
 * Turns a dB level into an integer ratio, expands the ratio into a table with one entry per 16-bit
 * sample value, and scales samples in place by looking them up there.
 */
#include "reelhouse/audio/PcmGain.h"

#include <algorithm>
#include <cmath>

#include "core/LittleEndian.h"
#include "core/Numbers.h"

namespace tw {

TGainRatio GainRatioForDb(double dB, TGainFloor floor) {
  dB = std::min(dB, kGainMaxDb);
  if (floor == TGainFloor::SilentAtFloor) {
    dB = std::max(dB, kGainMinDb);
    if (dB <= kGainMinDb) return {0, 1};
  } else if (dB < kGainMinDb) {
    return {0, 1};
  }
  if (dB == 0) return {1, 1};
  const double gain = std::exp(dB * std::log(10.0) / 20.0);
  // Coarser denominators at higher gains keep the numerator small: 6 dB is a gain of 1.9953, which
  // becomes 2043/1024.
  const int32_t den = gain < 1 ? 16384 : gain < 10 ? 1024 : gain < 100 ? 128 : 8;
  return {static_cast<int32_t>(RoundHalfEven(gain * den)), den};
}

std::shared_ptr<const TGainTable> BuildGainTable(TGainRatio ratio) {
  auto table = std::make_shared<TGainTable>();
  const int32_t den = ratio.Denominator > 0 ? ratio.Denominator : 1;
  for (int32_t s = -32768; s <= 32767; ++s) {
    // The product fits 32 bits for ratios from GainRatioForDb: their numerator is at most 16384,
    // and 32768 * 16384 is 2^29.
    const int32_t v = s * ratio.Numerator / den;
    (*table)[static_cast<size_t>(s + 32768)] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
  return table;
}

void ApplyGainTable(const TGainTable& table, uint8_t* data, uint32_t bytes) {
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    const auto s = static_cast<int16_t>(GetLE16(data + i));
    PutLE16(data + i, static_cast<uint16_t>(table[static_cast<size_t>(s + 32768)]));
  }
}

}  // namespace tw
