#pragma once
// Volume as a table lookup: a level in dB becomes a ratio of two integers,
// and the ratio a table of the scaled value of every 16-bit sample. Tables
// are built aside and swapped in whole (TGainTableHolder), so a reader sees
// one table or the other, never a half-built one.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tw {

struct TGainRatio {
  int32_t Numerator = 1;
  int32_t Denominator = 1;
  bool operator==(const TGainRatio&) const = default;
};

// Which levels are silence: the volume stream silences -64 dB and below
// (levels are first limited to -64 .. 63.5 dB); the player only levels
// below -64 dB (and limits above 63.5 dB).
enum class TGainFloor { SilentAtFloor, SilentBelowFloor };

inline constexpr double kGainMinDb = -64.0;
inline constexpr double kGainMaxDb = 63.5;

// 0 dB is 1/1; else gain = 10^(dB / 20) over a denominator of 16384 (gain
// below 1), 1024 (below 10), 128 (below 100) or 8, the numerator rounded.
TGainRatio GainRatioForDb(double dB, TGainFloor floor);

// One entry per sample value, indexed by sample + 32768.
using TGainTable = std::array<int16_t, 65536>;
// Each entry is sample * numerator / denominator, truncated toward zero and
// clamped to 16 bits.
std::shared_ptr<const TGainTable> BuildGainTable(TGainRatio ratio);

// Scales `bytes` bytes of 16-bit little-endian samples in place.
void ApplyGainTable(const TGainTable& table, uint8_t* data, uint32_t bytes);

// The table in use: any thread may swap in a new one while another takes
// the current one for a block.
class TGainTableHolder {
 public:
  TGainTableHolder() : fTable(BuildGainTable({})) {}
  std::shared_ptr<const TGainTable> Get() const {
    std::lock_guard<std::mutex> g(fLock);
    return fTable;
  }
  void Set(std::shared_ptr<const TGainTable> table) {
    std::lock_guard<std::mutex> g(fLock);
    fTable.swap(table);
  }

 private:
  mutable std::mutex fLock;
  std::shared_ptr<const TGainTable> fTable;
};

}  // namespace tw
