#pragma once
// The plain PCM wave format record (WAVEFORMATEX, 18 bytes in files), as the
// logger's encoders and the players' decoders describe their PCM.
#include <cstdint>

namespace tw {

struct TWAVEFORMATEX {
  uint16_t wFormatTag = 1;  // 1 = PCM
  uint16_t nChannels = 2;
  uint32_t nSamplesPerSec = 48000;
  uint32_t nAvgBytesPerSec = 192000;
  uint16_t nBlockAlign = 4;
  uint16_t wBitsPerSample = 16;
  uint16_t cbSize = 0;
};

// A 16-bit PCM format with the derived fields filled in.
inline TWAVEFORMATEX MakePcmFormat(uint32_t samplesPerSec, uint16_t channels) {
  TWAVEFORMATEX f;
  f.wFormatTag = 1;
  f.nChannels = channels;
  f.nSamplesPerSec = samplesPerSec;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<uint16_t>(channels * 2);
  f.nAvgBytesPerSec = samplesPerSec * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

}  // namespace tw
