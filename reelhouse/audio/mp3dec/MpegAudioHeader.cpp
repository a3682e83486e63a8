/*
 * Turns the four bytes of an MPEG audio frame header into rates, channels and frame length, and
 * finds the first frame in a buffer. The search runs the parser at each offset, then uses the
 * frame length it returned to check the place where the next header must be. Both functions write
 * the caller's header on success alone.
 */
#include "reelhouse/audio/mp3dec/MpegAudioHeader.h"

namespace tw {
namespace {

// kbit/s by bit-rate index (1 .. 14).
constexpr int kMpeg1Kbps[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
};
constexpr int kMpeg2Kbps[3][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layers II and III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};

}  // namespace

bool ParseMpegAudioHeader(const uint8_t* p, size_t n, TMpegAudioHeader* header) {
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int versionBits = (p[1] >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
  const int layerBits = (p[1] >> 1) & 3;    // 0 reserved, 1 layer III, 2 layer II, 3 layer I
  const int rateIndex = p[2] >> 4;
  const int freqIndex = (p[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3) return false;
  if ((p[3] & 3) == 2) return false;  // reserved emphasis
  TMpegAudioHeader h;
  h.Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  h.Layer = 4 - layerBits;
  const int kbps = h.Version == 1 ? kMpeg1Kbps[h.Layer - 1][rateIndex] : kMpeg2Kbps[h.Layer - 1][rateIndex];
  h.BitRate = kbps * 1000;
  // MPEG-2 halves and MPEG-2.5 quarters the MPEG-1 rates, so index 0 gives 44100, 22050 or 11025
  // Hz.
  h.SampleRate = kMpeg1Rates[freqIndex] / (h.Version == 1 ? 1 : h.Version == 2 ? 2 : 4);
  h.Channels = (p[3] >> 6) == 3 ? 1 : 2;
  h.Padding = ((p[2] >> 1) & 1) != 0;
  h.Crc = (p[1] & 1) == 0;
  const int pad = h.Padding ? 1 : 0;
  if (h.Layer == 1) {
    h.FrameBytes = (12 * h.BitRate / h.SampleRate + pad) * 4;
    h.SamplesPerFrame = 384;
  } else if (h.Layer == 2 || h.Version == 1) {
    // 128 kbit/s at 44,100 Hz gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
    h.FrameBytes = 144 * h.BitRate / h.SampleRate + pad;
    h.SamplesPerFrame = 1152;
  } else {
    h.FrameBytes = 72 * h.BitRate / h.SampleRate + pad;
    h.SamplesPerFrame = 576;
  }
  *header = h;
  return true;
}

int64_t FindMpegAudioStart(const uint8_t* p, size_t n, TMpegAudioHeader* header) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    TMpegAudioHeader h;
    if (!ParseMpegAudioHeader(p + i, n - i, &h)) continue;
    const size_t next = i + static_cast<size_t>(h.FrameBytes);
    // Without room for a second header the first one is accepted unconfirmed, so a buffer holding
    // a single frame still matches.
    if (next + 4 <= n) {
      TMpegAudioHeader h2;
      if (!ParseMpegAudioHeader(p + next, n - next, &h2) || h2.Version != h.Version || h2.Layer != h.Layer ||
          h2.SampleRate != h.SampleRate)
        continue;
    }
    *header = h;
    return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace tw
