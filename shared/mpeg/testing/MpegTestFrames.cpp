/*
 * Builds MPEG audio bytes in steps: the header bits, then one frame, then frames joined into a
 * string. Frame sizes come from DecodeMpegHeader, so in a joined stream each next header lies
 * where a walk by decoded lengths looks for it. Nothing is encoded; the payload is filler.
 */
#include "shared/mpeg/testing/MpegTestFrames.h"

#include "shared/mpeg/MpegFrameHeader.h"

namespace tw::testing {

uint32_t MpegTestHeader(int Version, int Layer, int BitRateIndex, int SampleRateIndex, int Mode, bool Padding, bool Crc) {
  const uint32_t versionBits = Version == 1 ? 3 : Version == 2 ? 2 : 0;
  // Layer and CRC are stored inverted: layer III becomes 1, and a set bit 16 means no CRC. MPEG-1
  // layer III with indexes 9 and 0 and mode 1 gives 0xFFFB9040.
  return 0xFFE00000u | versionBits << 19 | uint32_t(4 - Layer) << 17 | uint32_t(Crc ? 0 : 1) << 16 |
         uint32_t(BitRateIndex & 15) << 12 | uint32_t(SampleRateIndex & 3) << 10 | uint32_t(Padding ? 1 : 0) << 9 |
         uint32_t(Mode & 3) << 6;
}

std::string MpegTestFrame(uint32_t Header, int MainDataBegin, uint8_t Fill) {
  TMPEGData d;
  DecodeMpegHeader(Header, d);
  std::string frame(d.FrameLength > 4 ? d.FrameLength : 4, static_cast<char>(Fill));
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(Header >> (24 - 8 * i));
  size_t at = 4;
  if (d.ErrorProtection) {
    frame[4] = frame[5] = 0;
    at = 6;
  }
  if (d.Layer == 3) {
    for (int i = 0; i < MpegSideInfoSize(d) && at + i < frame.size(); ++i) frame[at + i] = 0;
    if (d.Version == 1) {
      // Nine bits over two bytes, the lowest one on top of the second: 301 is stored as 0x96 0x80.
      frame[at] = static_cast<char>((MainDataBegin >> 1) & 0xFF);
      frame[at + 1] = static_cast<char>((MainDataBegin & 1) << 7);
    } else {
      frame[at] = static_cast<char>(MainDataBegin & 0xFF);
    }
  }
  return frame;
}

std::string MpegTestStream(uint32_t Header, const std::vector<int>& MainDataBegin) {
  std::string s;
  for (size_t i = 0; i < MainDataBegin.size(); ++i)
    s += MpegTestFrame(Header, MainDataBegin[i], static_cast<uint8_t>(1 + i % 200));
  return s;
}

std::string MpegZeroFrames(int n, uint8_t b2) {
  const uint8_t header[4] = {0xFF, 0xFB, b2, 0x00};
  TMPEGData data;
  DecodeMpegHeader(MpegHeaderAt(header), data);
  std::string frame(data.FrameLength, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>(header[i]);
  std::string out;
  for (int i = 0; i < n; ++i) out += frame;
  return out;
}

}  // namespace tw::testing
