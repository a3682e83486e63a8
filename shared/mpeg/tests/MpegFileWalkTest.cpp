/*
 * Checks header decoding by itself, then the file walk that is built on it. Both tests are tables
 * of rows, with SCOPED_TRACE or a message naming the row that fails. The walk test writes each
 * byte string to a file in a temporary directory and compares the frame count, offsets and play
 * time with values worked out by hand from 417-byte frames.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/TempDir.h"
#include "shared/mpeg/MpegFileWalk.h"
#include "shared/mpeg/MpegFrameHeader.h"
#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

using tw::testing::MpegZeroFrames;
using tw::testing::TempDir;

TEST(MpegFileWalkTest, HeadersOfEveryVersionAndLayer) {
  struct Row {
    const char* name;
    uint8_t b1, b2;
    int version, layer, kbps, rate, samples;
    uint32_t length;
  };
  const Row rows[] = {
      {"MPEG-1 III 128k 44.1k", 0xFB, 0x90, 1, 3, 128, 44100, 1152, 417},
      {"the same, padded", 0xFB, 0x92, 1, 3, 128, 44100, 1152, 418},
      {"MPEG-1 III 64k 48k", 0xFB, 0x54, 1, 3, 64, 48000, 1152, 192},
      {"MPEG-1 II 192k 48k", 0xFD, 0xA4, 1, 2, 192, 48000, 1152, 576},
      {"MPEG-1 I 384k 32k", 0xFF, 0xC8, 1, 1, 384, 32000, 384, 576},
      {"MPEG-2 III 64k 24k", 0xF3, 0x84, 2, 3, 64, 24000, 576, 192},
      {"MPEG-2.5 III 32k 12k", 0xE3, 0x44, 3, 3, 32, 12000, 576, 192},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint8_t p[4] = {0xFF, r.b1, r.b2, 0x00};
    TMPEGData h;
    ASSERT_TRUE(DecodeMpegHeader(MpegHeaderAt(p), h));
    EXPECT_EQ(h.Version, r.version);
    EXPECT_EQ(h.Layer, r.layer);
    EXPECT_EQ(h.BitRate, r.kbps);
    EXPECT_EQ(h.SampleRate, r.rate);
    EXPECT_EQ(MpegSamplesPerFrame(h), r.samples);
    EXPECT_EQ(h.FrameLength, r.length);
  }
  // Each row spoils one field of a good header: 0xDB clears one of the eleven sync bits, 0xEB sets
  // the version bits to 1, 0xF9 sets the layer bits to 0, and 0x9C picks sample-rate index 3.
  const struct {
    const char* name;
    uint8_t b0, b1, b2;
  } refused[] = {
      {"no sync", 0xFE, 0xFB, 0x90},       {"sync cut short", 0xFF, 0xDB, 0x90},
      {"reserved version", 0xFF, 0xEB, 0x90}, {"reserved layer", 0xFF, 0xF9, 0x90},
      {"free bit rate", 0xFF, 0xFB, 0x00},  {"bad bit rate", 0xFF, 0xFB, 0xF0},
      {"reserved sample rate", 0xFF, 0xFB, 0x9C},
  };
  for (const auto& r : refused) {
    const uint8_t p[4] = {r.b0, r.b1, r.b2, 0x00};
    TMPEGData h;
    EXPECT_FALSE(DecodeMpegHeader(MpegHeaderAt(p), h)) << r.name;
  }
}

TEST(MpegFileWalkTest, WalkCountsTheWholeFramesFromTheFirst) {
  TempDir dir;
  const std::string frames = MpegZeroFrames(10);  // 417 bytes each at 44.1 kHz
  struct Row {
    const char* name;
    std::string bytes;
    uint64_t frames, firstFrame, wholeBytes;
  };
  // The tail of a frame: what a clip holds first when the clip before it
  // ended inside that frame (a sync pattern in it is no frame).
  const std::string tail = "\xFF\xFB\x90" + std::string(296, 'z');
  const Row rows[] = {
      {"whole frames", frames, 10, 0, 4170},
      {"a cut last frame", frames + MpegZeroFrames(1).substr(0, 200), 10, 0, 4170},
      {"a cut header", frames + std::string("\xFF\xFB", 2), 10, 0, 4170},
      {"garbage after frames", frames + std::string(1000, 'x') + MpegZeroFrames(3), 10, 0, 4170},
      {"a frame of another rate", frames + MpegZeroFrames(2, 0x54), 10, 0, 4170},
      {"the tail of a frame first", tail + frames, 10, 299, 299 + 4170},
      {"one frame after a tail", tail + MpegZeroFrames(1), 1, 299, 299 + 417},
      {"no frame in the first 4 KiB", std::string(5000, 'x') + frames, 0, 0, 0},
      {"empty", "", 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    tw::testing::WriteFile(dir.File("c.mp3"), r.bytes);
    TMpegFrameWalk walk;
    ASSERT_TRUE(WalkMpegFrames(dir.File("c.mp3"), walk));
    EXPECT_EQ(walk.Frames, r.frames);
    EXPECT_EQ(walk.FirstFrame, r.firstFrame);
    EXPECT_EQ(walk.WholeBytes, r.wholeBytes);
    // Ten frames are 11520 samples, or 261 ms rounded down. Rows without frames expect 0, which
    // Milliseconds() returns for a sample rate of 0.
    EXPECT_EQ(walk.Milliseconds(), static_cast<int64_t>(r.frames * 1152 * 1000 / 44100));
  }
  // Not a regular file: not read, and a FIFO does not block.
  TMpegFrameWalk walk;
  EXPECT_FALSE(WalkMpegFrames(dir.File("missing.mp3"), walk));
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(dir.File("fifo.mp3").c_str(), 0600), 0);
  EXPECT_FALSE(WalkMpegFrames(dir.File("fifo.mp3"), walk));
  EXPECT_EQ(walk.Frames, 0u);
}

}  // namespace
}  // namespace tw
