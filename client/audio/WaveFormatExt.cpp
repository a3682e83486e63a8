/*
 * Fills the wave format record and turns it into its byte image and back. The three short fillers
 * go through one helper, while SetFormatExt takes its layout from the caller; both derive the byte
 * rate from block align and sample rate and put the sample kind into SubFormat. ToBytes and
 * FromBytes use the same fixed offsets, so a change to one needs the same change in the other.
 */
#include "client/audio/WaveFormatExt.h"

#include <algorithm>
#include <cstdio>

#include "core/LittleEndian.h"

namespace tw {
namespace {

// Sets every field, so a reused record keeps nothing of its former format. Stereo 16-bit at 44,100
// Hz gives block align 2 * 2 = 4 and 176,400 bytes per second.
void SetSimple(TWaveFormatEXT& f, bool extensible, bool stereo, uint32_t rate, uint16_t tag, uint16_t bytesPerSample) {
  const uint16_t channels = stereo ? 2 : 1;
  const uint16_t blockAlign = static_cast<uint16_t>(bytesPerSample * channels);
  // The extensible tag hides whether samples are integer or float; SubFormat below still tells.
  f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = rate * blockAlign;
  f.Format.nBlockAlign = blockAlign;
  f.Format.wBitsPerSample = static_cast<uint16_t>(bytesPerSample * 8);
  f.Format.cbSize = extensible ? 22 : 0;
  f.wValidBitsPerSample = f.Format.wBitsPerSample;
  // Mono is front left alone (mask 1), stereo front left and right (mask 3).
  f.SetChannels(stereo ? TWaveFormatEXTChannels{cmFL, cmFR} : TWaveFormatEXTChannels{cmFL});
  f.SubFormat = WaveSubFormatGuid(tag);
}

}  // namespace

TGuid WaveSubFormatGuid(uint16_t formatTag) {
  return TGuid{formatTag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

void TWaveFormatEXT::SetFormatPCM8Ex(bool extensibleFormat, bool isStereo, uint32_t sampleRate) {
  SetSimple(*this, extensibleFormat, isStereo, sampleRate, WAVE_FORMAT_PCM, 1);
}

void TWaveFormatEXT::SetFormatPCM16Ex(bool extensibleFormat, bool isStereo, uint32_t sampleRate) {
  SetSimple(*this, extensibleFormat, isStereo, sampleRate, WAVE_FORMAT_PCM, 2);
}

void TWaveFormatEXT::SetFormatPCMFloatEx(bool extensibleFormat, bool isStereo, uint32_t sampleRate) {
  SetSimple(*this, extensibleFormat, isStereo, sampleRate, WAVE_FORMAT_IEEE_FLOAT, 4);
}

void TWaveFormatEXT::SetFormatExt(uint16_t dataFormat, uint16_t channels, uint16_t blockAlign, uint32_t sampleRate,
                                  uint16_t dataSampleBits, TWaveFormatEXTChannels channelMask) {
  Format.wFormatTag = dataFormat;
  Format.nChannels = channels;
  Format.nSamplesPerSec = sampleRate;
  Format.nAvgBytesPerSec = blockAlign * sampleRate;
  Format.nBlockAlign = blockAlign;
  // The container size of a sample, in whole bytes: block align 8 with 2 channels gives 32 bits,
  // of which dataSampleBits may use only 24. No channels give 0 instead of a division by zero.
  Format.wBitsPerSample = static_cast<uint16_t>(channels ? blockAlign / channels * 8 : 0);
  Format.cbSize = 22;
  wValidBitsPerSample = dataSampleBits;
  SetChannels(channelMask);
  SubFormat = WaveSubFormatGuid(dataFormat);
}

std::string TWaveFormatEXT::GetSubFormatAsStr() const {
  const auto& d = SubFormat.D4;
  // The text takes 38 characters and the closing zero, so 40 bytes suffice.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", SubFormat.D1, SubFormat.D2,
                SubFormat.D3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  return text;
}

std::array<uint8_t, TWaveFormatEXT::kSize> TWaveFormatEXT::ToBytes() const {
  // Writing at explicit offsets keeps the image independent of the struct's padding and the
  // machine's byte order.
  std::array<uint8_t, kSize> b{};
  PutLE16(&b[0], Format.wFormatTag);
  PutLE16(&b[2], Format.nChannels);
  PutLE32(&b[4], Format.nSamplesPerSec);
  PutLE32(&b[8], Format.nAvgBytesPerSec);
  PutLE16(&b[12], Format.nBlockAlign);
  PutLE16(&b[14], Format.wBitsPerSample);
  PutLE16(&b[16], Format.cbSize);
  PutLE16(&b[18], wValidBitsPerSample);
  PutLE32(&b[20], dwChannelMask);
  PutLE32(&b[24], SubFormat.D1);
  PutLE16(&b[28], SubFormat.D2);
  PutLE16(&b[30], SubFormat.D3);
  std::copy(SubFormat.D4.begin(), SubFormat.D4.end(), b.begin() + 32);
  return b;
}

TWaveFormatEXT TWaveFormatEXT::FromBytes(const uint8_t* bytes, size_t size) {
  std::array<uint8_t, kSize> b{};
  // Bytes beyond 40 are ignored. An 18-byte plain record leaves the valid bits, channel mask and
  // SubFormat at 0.
  std::copy(bytes, bytes + std::min(size, kSize), b.begin());
  TWaveFormatEXT f;
  f.Format.wFormatTag = GetLE16(&b[0]);
  f.Format.nChannels = GetLE16(&b[2]);
  f.Format.nSamplesPerSec = GetLE32(&b[4]);
  f.Format.nAvgBytesPerSec = GetLE32(&b[8]);
  f.Format.nBlockAlign = GetLE16(&b[12]);
  f.Format.wBitsPerSample = GetLE16(&b[14]);
  f.Format.cbSize = GetLE16(&b[16]);
  f.wValidBitsPerSample = GetLE16(&b[18]);
  f.dwChannelMask = GetLE32(&b[20]);
  f.SubFormat.D1 = GetLE32(&b[24]);
  f.SubFormat.D2 = GetLE16(&b[28]);
  f.SubFormat.D3 = GetLE16(&b[30]);
  std::copy(b.begin() + 32, b.end(), f.SubFormat.D4.begin());
  return f;
}

}  // namespace tw
