#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {

namespace {

// kbit/s by bit-rate index; index 0 (free format) and 15 are not allowed.
constexpr int16_t kBitRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2 and 2.5 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2 and 2.5 layers II, III
};

// Hz by sample-rate index, per version (1, 2, 2.5).
constexpr int32_t kSampleRates[3][4] = {{44100, 48000, 32000, 0}, {22050, 24000, 16000, 0}, {11025, 12000, 8000, 0}};

// Version, layer, bit-rate index, sample-rate index and channel mode.
constexpr uint32_t kStreamMask = 0x001EFCC0;

}  // namespace

uint32_t MpegHeaderAt(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool SameMpegStream(uint32_t a, uint32_t b) { return (a & kStreamMask) == (b & kStreamMask); }

bool DecodeMpegHeader(uint32_t Header, TMPEGData& Data, uint32_t FirstValidFrame) {
  Data = {};
  if (Header < 0xFFE00000u) return false;
  if (FirstValidFrame != 0 && !SameMpegStream(Header, FirstValidFrame)) return false;
  switch ((Header >> 19) & 3) {
    case 0: Data.Version = 3; break;
    case 2: Data.Version = 2; break;
    case 3: Data.Version = 1; break;
    default: return false;
  }
  const uint32_t layerBits = (Header >> 17) & 3;
  if (layerBits == 0) return false;
  Data.Layer = static_cast<uint8_t>(4 - layerBits);
  Data.SampleRate = kSampleRates[Data.Version - 1][(Header >> 10) & 3];
  const int table = Data.Version == 1 ? Data.Layer - 1 : (Data.Layer == 1 ? 3 : 4);
  Data.BitRate = kBitRates[table][(Header >> 12) & 15];
  Data.ErrorProtection = ((Header >> 16) & 1) == 0;
  Data.Padding = ((Header >> 9) & 1) != 0;
  Data.Mode = static_cast<uint8_t>((Header >> 6) & 3);
  Data.Copyright = ((Header >> 3) & 1) != 0;
  Data.Original = ((Header >> 2) & 1) != 0;
  if (Data.SampleRate > 0) {
    const int pad = Data.Padding ? 1 : 0;
    int length;
    if (Data.Layer == 1)
      length = 4 * (12000 * Data.BitRate / Data.SampleRate + pad);
    else if (Data.Layer == 3 && Data.Version != 1)
      length = 72000 * Data.BitRate / Data.SampleRate + pad;
    else
      length = 144000 * Data.BitRate / Data.SampleRate + pad;
    Data.FrameLength = static_cast<uint16_t>(length);
  }
  return Data.BitRate != 0 && Data.SampleRate > 0;
}

int MpegSamplesPerFrame(const TMPEGData& Data) {
  if (Data.Layer == 1) return 384;
  if (Data.Layer == 3 && Data.Version != 1) return 576;
  return Data.Layer == 0 ? 0 : 1152;
}

int MpegSideInfoSize(const TMPEGData& Data) {
  if (Data.Layer != 3) return 0;
  const bool mono = Data.Mode == 3;
  if (Data.Version == 1) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

int MpegMainDataSize(const TMPEGData& Data) {
  if (Data.Layer != 3) return 0;
  const int size = Data.FrameLength - 4 - (Data.ErrorProtection ? 2 : 0) - MpegSideInfoSize(Data);
  return size > 0 ? size : 0;
}

int MpegMainDataBegin(const uint8_t* Frame, size_t Size, const TMPEGData& Data) {
  if (Data.Layer != 3) return 0;
  const size_t at = 4 + (Data.ErrorProtection ? 2 : 0);
  if (Size < at + 2) return -1;
  // The first bits of the side information: 9 for MPEG-1, 8 otherwise.
  if (Data.Version == 1) return Frame[at] << 1 | Frame[at + 1] >> 7;
  return Frame[at];
}

std::vector<TMpegFrameSpan> FindMpegFrames(const uint8_t* Data, size_t Size, size_t From, uint32_t& StreamHeader) {
  std::vector<TMpegFrameSpan> frames;
  TMPEGData d;
  // A header of the stream at p whose frame ends within the bytes.
  auto frameAt = [&](size_t p, uint32_t stream) -> uint16_t {
    if (p + 4 > Size || !DecodeMpegHeader(MpegHeaderAt(Data + p), d, stream)) return 0;
    return p + d.FrameLength <= Size ? d.FrameLength : 0;
  };
  // The next place at or after p where a frame is followed by a header of
  // its stream; Size when there is none.
  auto confirmedFrom = [&](size_t p) {
    for (; p + 4 <= Size; ++p) {
      if (Data[p] != 0xFF) continue;
      const uint32_t h = MpegHeaderAt(Data + p);
      const uint16_t n = frameAt(p, StreamHeader);
      if (n == 0 || p + n + 4 > Size) continue;
      TMPEGData next;
      if (DecodeMpegHeader(MpegHeaderAt(Data + p + n), next, h)) return p;
    }
    return Size;
  };
  size_t p = confirmedFrom(From);
  if (p < Size && StreamHeader == 0) StreamHeader = MpegHeaderAt(Data + p);
  while (p + 4 <= Size) {
    if (!DecodeMpegHeader(MpegHeaderAt(Data + p), d, StreamHeader)) {
      // No header of the stream where the last frame ended.
      p = confirmedFrom(p + 1);
      continue;
    }
    if (p + d.FrameLength > Size) break;  // the bytes end inside this frame
    frames.push_back({p, d.FrameLength, MpegHeaderAt(Data + p)});
    p += d.FrameLength;
  }
  return frames;
}

}  // namespace tw
