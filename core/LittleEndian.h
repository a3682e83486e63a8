/*
 * Builds and splits integers byte by byte with shifts, so the result is the same on any machine
 * and p needs no alignment. The signed and floating-point forms go through the unsigned ones.
 * Nothing checks bounds: p must have room for the full width of the value.
 */
#pragma once
// Little-endian field access on byte buffers, for binary file formats.
#include <cstdint>
#include <cstring>

namespace tw {

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, as a byte promoted to int could be shifted
// into the sign bit. Bytes 78 56 34 12 (hex) give 0x12345678.
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}
inline int16_t GetLEi16(const uint8_t* p) { return static_cast<int16_t>(GetLE16(p)); }
inline int32_t GetLEi32(const uint8_t* p) { return static_cast<int32_t>(GetLE32(p)); }
inline int64_t GetLEi64(const uint8_t* p) { return static_cast<int64_t>(GetLE64(p)); }
inline double GetLEDouble(const uint8_t* p) {
  uint64_t u = GetLE64(p);
  double d;
  // memcpy carries the bit pattern over unchanged; a cast would convert the number instead.
  std::memcpy(&d, &u, 8);
  return d;
}

inline float GetLEFloat(const uint8_t* p) {
  uint32_t u = GetLE32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLEDouble(uint8_t* p, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  PutLE64(p, u);
}

inline void PutLEFloat(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PutLE32(p, u);
}

}  // namespace tw
