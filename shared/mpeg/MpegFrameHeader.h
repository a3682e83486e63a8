#pragma once
// MPEG audio frame headers (ISO/IEC 11172-3 and 13818-3, with MPEG-2.5):
// decoding a 32-bit header, the "same stream" test, the layer III side
// information that tells how far a frame's data reaches back into the frames
// before it, and a scan for whole frames in a block of bytes.
//
// The service cuts clips on these frames; the players' deblocker hands out
// whole frames with the same rules.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw {

// The decoded header of one frame.
struct TMPEGData {
  uint8_t Version = 0;     // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
  uint8_t Layer = 0;       // 1, 2 or 3
  int32_t SampleRate = 0;  // Hz
  int32_t BitRate = 0;     // kbit/s
  uint8_t Mode = 0;        // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  bool Copyright = false;
  bool Original = false;
  bool ErrorProtection = false;  // a 16-bit CRC follows the header
  bool Padding = false;
  uint16_t FrameLength = 0;  // bytes of the whole frame, its 4-byte header included
};

// The four bytes at p as a header, the first byte highest.
uint32_t MpegHeaderAt(const uint8_t* p);

// Two headers of the same stream: equal version, layer, bit-rate index,
// sample-rate index and channel mode (padding, protection, copyright,
// original and emphasis may differ).
bool SameMpegStream(uint32_t a, uint32_t b);

// Decodes Header into Data (cleared first); true for a valid header: the
// eleven sync bits set, a known version and layer, a bit rate that is not
// free format, a known sample rate, and, when FirstValidFrame is not 0, of
// the same stream as that header.
bool DecodeMpegHeader(uint32_t Header, TMPEGData& Data, uint32_t FirstValidFrame = 0);

// PCM samples per channel that one frame carries: 384 for layer I, 1152 for
// layer II and MPEG-1 layer III, 576 for layer III of MPEG-2 and 2.5.
int MpegSamplesPerFrame(const TMPEGData& Data);

// Layer III only (0 for the other layers): bytes of side information after
// the header and its CRC, and the frame's room for main data (its length
// less header, CRC and side information).
int MpegSideInfoSize(const TMPEGData& Data);
int MpegMainDataSize(const TMPEGData& Data);

// Layer III: how many bytes of main data the frame at Frame takes from the
// frames before it (its "main_data_begin", at most 511 for MPEG-1 and 255
// for MPEG-2 and 2.5); 0 for the other layers, -1 when Size is too short
// to hold it.
int MpegMainDataBegin(const uint8_t* Frame, size_t Size, const TMPEGData& Data);

// One whole frame found in a block of bytes.
struct TMpegFrameSpan {
  size_t Offset = 0;
  uint16_t Length = 0;
  uint32_t Header = 0;
};

// The whole frames of Data, in order. The stream is fixed by the first
// header at or after From whose frame is followed by a header of the same
// stream (StreamHeader, when not 0 on entry, fixes it instead); then frame
// follows frame, and where the bytes at the next place are not a header of
// that stream the search goes on byte by byte for the next confirmed one.
// A frame that runs past the end of Data is left out. StreamHeader holds
// the stream's header on return (0 when none was found).
std::vector<TMpegFrameSpan> FindMpegFrames(const uint8_t* Data, size_t Size, size_t From, uint32_t& StreamHeader);

}  // namespace tw
