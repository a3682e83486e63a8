#pragma once
// Small spool files for tests: a rate of 60 Hz gives one 4-byte frame per
// block, so a two-minute ring (7200 slots) is a 172 KB file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw::spooltest {

constexpr uint32_t kSmallRate = 60;      // 4 audio bytes per block
constexpr uint32_t kSmallRing = 7200;    // slots of a two-minute ring at kSmallRate
constexpr uint32_t kSmallSlot = 24;      // 20 + 4
constexpr DayTime kBaseDay = 45000.0;    // 2023-03-15

// Block k is stamped 20 ms after block k - 1.
inline DayTime StampDay(int64_t k) { return kBaseDay + static_cast<double>(k) * 20.0 / 86400000.0; }
inline int64_t StampTicks(int64_t k) { return DaysToTicks(StampDay(k)); }

// The payload of block k: its number, little-endian, repeated.
inline std::vector<uint8_t> Payload(int64_t k, size_t bytes) {
  std::vector<uint8_t> p(bytes);
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>((k >> (8 * (i % 4))) + i / 4);
  return p;
}

inline void AddBlocks(TAudioLogFifoWritter& w, int64_t from, int64_t count, size_t bytes = 4) {
  for (int64_t k = from; k < from + count; ++k) {
    auto p = Payload(k, bytes);
    w.AddData(p.data(), static_cast<uint16_t>(bytes), static_cast<uint32_t>(k), StampDay(k));
  }
}

// Block number held by a block written by AddBlocks (from its GPI word).
inline int64_t BlockNumber(const TAudioLogFifoDataBlockHeader& h) { return h.GpiData; }

}  // namespace tw::spooltest
