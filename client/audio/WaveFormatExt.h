#pragma once
// The extensible wave format (the 40-byte WAVEFORMATEXTENSIBLE record) that
// describes every PCM stream of the player's audio chain, with the fillers
// for the sample formats the player uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/WaveFormat.h"

namespace tw {

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Speaker positions, bit 0 upward in the channel mask.
enum TWaveFormatEXTChannel : uint8_t { cmFL, cmFR, cmFC, cmLFE, cmBL, cmBR, cmFLC, cmFRC, cmBC, cmSL, cmSR };

// A set of speaker positions; its mask is the record's dwChannelMask.
class TWaveFormatEXTChannels {
 public:
  constexpr TWaveFormatEXTChannels() = default;
  constexpr TWaveFormatEXTChannels(std::initializer_list<TWaveFormatEXTChannel> channels) {
    for (auto c : channels) fMask |= 1u << c;
  }
  static constexpr TWaveFormatEXTChannels FromMask(uint32_t mask) {
    TWaveFormatEXTChannels s;
    s.fMask = mask & 0x7FF;
    return s;
  }
  constexpr uint32_t Mask() const { return fMask; }
  constexpr bool Contains(TWaveFormatEXTChannel c) const { return (fMask >> c) & 1; }
  constexpr bool operator==(const TWaveFormatEXTChannels&) const = default;

 private:
  uint32_t fMask = 0;
};

struct TGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};
  bool operator==(const TGuid&) const = default;
};

struct TWaveFormatEXT {
  static constexpr size_t kSize = 40;      // bytes of the record
  static constexpr size_t kPlainSize = 18;  // bytes of the plain part

  TWAVEFORMATEX Format{0, 0, 0, 0, 0, 0, 0};  // the plain format, the first 18 bytes
  uint16_t wValidBitsPerSample = 0;
  uint32_t dwChannelMask = 0;
  TGuid SubFormat;

  // Plain (not extensible) or extensible 8-bit, 16-bit or float PCM, mono or
  // stereo; all 40 bytes are set either way.
  void SetFormatPCM8Ex(bool extensibleFormat, bool isStereo, uint32_t sampleRate);
  void SetFormatPCM16Ex(bool extensibleFormat, bool isStereo, uint32_t sampleRate);
  void SetFormatPCMFloatEx(bool extensibleFormat, bool isStereo, uint32_t sampleRate);
  // Any layout: bits per sample from block align / channels, extensible size.
  void SetFormatExt(uint16_t dataFormat, uint16_t channels, uint16_t blockAlign, uint32_t sampleRate,
                    uint16_t dataSampleBits, TWaveFormatEXTChannels channelMask);
  void SetChannels(TWaveFormatEXTChannels channels) { dwChannelMask = channels.Mask(); }
  TWaveFormatEXTChannels Channels() const { return TWaveFormatEXTChannels::FromMask(dwChannelMask); }
  // "{00000001-0000-0010-8000-00AA00389B71}"
  std::string GetSubFormatAsStr() const;

  // The record as its 40 little-endian bytes, and back (bytes missing from a
  // shorter image read as 0).
  std::array<uint8_t, kSize> ToBytes() const;
  static TWaveFormatEXT FromBytes(const uint8_t* bytes, size_t size);
};

// The SubFormat GUID of a plain format tag: tag-0000-0010-8000-00AA00389B71.
TGuid WaveSubFormatGuid(uint16_t formatTag);

}  // namespace tw
