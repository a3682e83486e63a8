#pragma once
// Test support: MPEG audio frames made to order, with a chosen header and
// layer III bit reservoir, for tests of code that cuts or deblocks streams.
#include <cstdint>
#include <string>
#include <vector>

namespace tw::testing {

// A header from its fields: version 1, 2 or 3 (MPEG-2.5), layer 1..3, the
// bit-rate and sample-rate indexes, the channel mode (3 = mono), and
// whether the frame is padded and carries a CRC.
uint32_t MpegTestHeader(int Version, int Layer, int BitRateIndex, int SampleRateIndex, int Mode = 1,
                        bool Padding = false, bool Crc = false);

// One frame of Header: the header bytes, a zero CRC where it has one, the
// layer III side information with main_data_begin = MainDataBegin (its
// other bits zero), and Fill (which must not be 0xFF) up to its length.
std::string MpegTestFrame(uint32_t Header, int MainDataBegin, uint8_t Fill);

// Frames of Header, frame i with main_data_begin MainDataBegin[i] and
// filled with the byte 1 + i % 200, so that each frame can be told by its bytes.
std::string MpegTestStream(uint32_t Header, const std::vector<int>& MainDataBegin);

// n frames of MPEG-1 layer III with zero payload; b2 is the header's third
// byte (0x90: 128 kbit/s at 44.1 kHz, 417 bytes a frame; 0x54: 64 kbit/s at
// 48 kHz, 192 bytes).
std::string MpegZeroFrames(int n, uint8_t b2 = 0x90);

}  // namespace tw::testing
