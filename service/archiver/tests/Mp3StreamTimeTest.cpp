/*
 * Checks how a stream of MP3 bytes is turned into a time: bytes go in through Add in pieces, and
 * samples and ticks are read back for the end of what was added. One test cuts the same run of
 * equal frames in different ways; the other breaks a stream and starts it again with Reset.
 */
#include "service/archiver/Mp3StreamTime.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/time/Clock.h"
#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

void Add(TMp3StreamTime& t, const std::string& bytes) {
  t.Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Frames of 1152 samples at 48 kHz, 192 bytes (64 kbit/s): 24 ms each.
TEST(Mp3StreamTimeTest, TheTimeFollowsTheBytesFrameByFrameAndInsideAFrame) {
  const std::string frames = testing::MpegZeroFrames(10, 0x54);
  ASSERT_EQ(frames.size(), 1920u);
  struct Row {
    const char* name;
    std::vector<size_t> pieces;  // bytes added at a time
    double samples;              // at the end
  } rows[] = {
      {"whole frames", {192, 192, 192}, 3 * 1152},
      {"half a frame more", {192, 96}, 1.5 * 1152},
      {"a header cut in two", {192, 2, 2, 92}, 1.5 * 1152},
      {"byte by byte", std::vector<size_t>(480, 1), 2.5 * 1152},
      {"all at once", {1920}, 10 * 1152},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TMp3StreamTime t;
    size_t at = 0;
    for (size_t n : r.pieces) {
      Add(t, frames.substr(at, n));
      at += n;
    }
    EXPECT_EQ(t.Bytes(), at);
    EXPECT_TRUE(t.Known());
    EXPECT_EQ(t.SampleRate(), 48000);
    EXPECT_DOUBLE_EQ(t.SamplesAtEnd(), r.samples);
    // Rounded to the nearest tick: 1.5 frames are 1728 samples, which is 36 ms at 48 kHz.
    EXPECT_EQ(t.TicksAtEnd(), static_cast<int64_t>(r.samples * kTicksPerSecond / 48000 + 0.5));
  }
}

TEST(Mp3StreamTimeTest, BytesThatAreNoFrameWhereOneMustBeginMakeTheTimeUnknown) {
  TMp3StreamTime t;
  Add(t, testing::MpegZeroFrames(2, 0x54));
  Add(t, std::string(300, 'x'));
  EXPECT_FALSE(t.Known());
  // The two good frames before the break no longer give a time either.
  EXPECT_EQ(t.TicksAtEnd(), 0);
  // Bytes are counted even when the time is unknown: 2 * 192 + 300.
  EXPECT_EQ(t.Bytes(), 684u);
  t.Reset();
  EXPECT_EQ(t.Bytes(), 0u);
  EXPECT_EQ(t.SamplesAtEnd(), 0);
  Add(t, testing::MpegZeroFrames(1, 0x54));
  EXPECT_TRUE(t.Known());
  // A frame of another sample rate is no frame of this stream.
  Add(t, testing::MpegZeroFrames(1, 0x90));
  EXPECT_FALSE(t.Known());
}

}  // namespace
}  // namespace tw
