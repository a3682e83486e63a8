#include "shared/mpeg/MpegFrameHeader.h"

#include <gtest/gtest.h>

#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

using testing::MpegTestFrame;
using testing::MpegTestHeader;
using testing::MpegTestStream;

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(MpegFrameHeaderTest, DecodesVersionLayerRatesAndFrameLength) {
  struct Case {
    int version, layer, bitRateIndex, sampleRateIndex;
    bool padding;
    int kbps, hz, length, samples;
  } cases[] = {
      {1, 3, 9, 0, false, 128, 44100, 417, 1152},  // 128 kbit/s, 44.1 kHz
      {1, 3, 9, 0, true, 128, 44100, 418, 1152},
      {1, 3, 14, 1, false, 320, 48000, 960, 1152},
      {1, 3, 5, 0, false, 64, 44100, 208, 1152},
      {2, 3, 8, 1, false, 64, 24000, 192, 576},  // MPEG-2 layer III, lower-rate table
      {2, 3, 8, 1, true, 64, 24000, 193, 576},
      {3, 3, 8, 2, false, 64, 8000, 576, 576},   // MPEG-2.5
      {1, 1, 12, 1, false, 384, 48000, 384, 384},  // layer I counts in 4-byte slots
      {1, 1, 12, 1, true, 384, 48000, 388, 384},
      {1, 2, 14, 2, false, 384, 32000, 1728, 1152},
      {2, 2, 8, 1, false, 64, 24000, 384, 1152},  // MPEG-2 layer II uses the 144000 factor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " layer " << c.layer << " " << c.kbps);
    TMPEGData d;
    ASSERT_TRUE(DecodeMpegHeader(MpegTestHeader(c.version, c.layer, c.bitRateIndex, c.sampleRateIndex, 1, c.padding), d));
    EXPECT_EQ(d.Version, c.version);
    EXPECT_EQ(d.Layer, c.layer);
    EXPECT_EQ(d.BitRate, c.kbps);
    EXPECT_EQ(d.SampleRate, c.hz);
    EXPECT_EQ(d.FrameLength, c.length);
    EXPECT_EQ(d.Padding, c.padding);
    EXPECT_EQ(MpegSamplesPerFrame(d), c.samples);
  }
}

TEST(MpegFrameHeaderTest, ReadsTheFlagsAndMode) {
  // FF FA: no CRC bit clear (protected); mode 3 (mono), copyright and original set.
  TMPEGData d;
  ASSERT_TRUE(DecodeMpegHeader(0xFFFA900Cu | 0xC0u, d));
  EXPECT_TRUE(d.ErrorProtection);
  EXPECT_EQ(d.Mode, 3);
  EXPECT_TRUE(d.Copyright);
  EXPECT_TRUE(d.Original);
  ASSERT_TRUE(DecodeMpegHeader(0xFFFB9040u, d));
  EXPECT_FALSE(d.ErrorProtection);
  EXPECT_EQ(d.Mode, 1);
  EXPECT_FALSE(d.Copyright);
  EXPECT_FALSE(d.Original);
}

TEST(MpegFrameHeaderTest, RefusesWhatIsNotAFrameHeader) {
  struct Case {
    const char* what;
    uint32_t header;
  } cases[] = {
      {"sync bits missing", 0xFFDB9040u},
      {"reserved version", 0xFFEB9040u},
      {"layer 0", 0xFFF99040u},
      {"free format", MpegTestHeader(1, 3, 0, 0)},
      {"bit-rate index 15", MpegTestHeader(1, 3, 15, 0)},
      {"sample-rate index 3", MpegTestHeader(1, 3, 9, 3)},
  };
  for (const Case& c : cases) {
    TMPEGData d;
    EXPECT_FALSE(DecodeMpegHeader(c.header, d)) << c.what;
  }
}

TEST(MpegFrameHeaderTest, SameStreamIgnoresPaddingProtectionAndFlagsOnly) {
  const uint32_t a = MpegTestHeader(1, 3, 9, 0, 1);
  EXPECT_TRUE(SameMpegStream(a, MpegTestHeader(1, 3, 9, 0, 1, true, true) | 0x0F));  // padding, CRC, copyright, original, emphasis
  EXPECT_FALSE(SameMpegStream(a, MpegTestHeader(1, 3, 10, 0, 1)));  // bit rate
  EXPECT_FALSE(SameMpegStream(a, MpegTestHeader(1, 3, 9, 1, 1)));   // sample rate
  EXPECT_FALSE(SameMpegStream(a, MpegTestHeader(1, 3, 9, 0, 3)));   // channel mode
  EXPECT_FALSE(SameMpegStream(a, MpegTestHeader(2, 3, 9, 0, 1)));   // version
  EXPECT_FALSE(SameMpegStream(a, MpegTestHeader(1, 2, 9, 0, 1)));   // layer
  // A first frame makes every other stream invalid.
  TMPEGData d;
  EXPECT_TRUE(DecodeMpegHeader(MpegTestHeader(1, 3, 9, 0, 1, true), d, a));
  EXPECT_FALSE(DecodeMpegHeader(MpegTestHeader(1, 3, 10, 0, 1), d, a));
}

TEST(MpegFrameHeaderTest, ReadsHowFarALayerThreeFrameReachesBack) {
  struct Case {
    uint32_t header;
    int mainDataBegin, sideInfo, mainData;
  } cases[] = {
      {MpegTestHeader(1, 3, 9, 0, 1), 511, 32, 417 - 36},         // MPEG-1 stereo: 9 bits
      {MpegTestHeader(1, 3, 9, 0, 1, false, true), 300, 32, 417 - 38},  // after the CRC
      {MpegTestHeader(1, 3, 5, 0, 3), 257, 17, 208 - 21},          // MPEG-1 mono
      {MpegTestHeader(2, 3, 8, 1, 1), 255, 17, 192 - 21},          // MPEG-2: 8 bits
      {MpegTestHeader(2, 3, 8, 1, 3), 7, 9, 192 - 13},
  };
  for (const Case& c : cases) {
    TMPEGData d;
    ASSERT_TRUE(DecodeMpegHeader(c.header, d));
    const std::string frame = MpegTestFrame(c.header, c.mainDataBegin, 0x11);
    EXPECT_EQ(MpegMainDataBegin(U(frame), frame.size(), d), c.mainDataBegin);
    EXPECT_EQ(MpegSideInfoSize(d), c.sideInfo);
    EXPECT_EQ(MpegMainDataSize(d), c.mainData);
    EXPECT_EQ(MpegMainDataBegin(U(frame), 5, d), -1);
  }
  TMPEGData layer2;
  ASSERT_TRUE(DecodeMpegHeader(MpegTestHeader(1, 2, 9, 0), layer2));
  EXPECT_EQ(MpegMainDataBegin(U(MpegTestFrame(MpegTestHeader(1, 2, 9, 0), 0, 0x11)), 8, layer2), 0);
}

TEST(MpegFrameHeaderTest, FindsWholeFramesPastGarbageAndFalseSyncs) {
  const uint32_t h = MpegTestHeader(1, 3, 9, 0, 1);
  const std::string frames = MpegTestStream(h, {0, 10, 20, 30});
  // Half a frame, then bytes that look like the start of a header of the
  // stream but are not followed by one.
  const std::string lead = frames.substr(200, 217) + std::string("\xFF\xFB\x90\x40", 4) + "xyz";
  std::string data = lead + frames + frames.substr(0, 100);  // ends inside a frame
  uint32_t stream = 0;
  std::vector<TMpegFrameSpan> found = FindMpegFrames(U(data), data.size(), 0, stream);
  ASSERT_EQ(found.size(), 4u);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].Offset, lead.size() + 417 * i);
    EXPECT_EQ(found[i].Length, 417);
  }
  EXPECT_EQ(stream, h);

  // A broken header in the middle: the frames after it are found again.
  std::string broken = frames + frames;
  broken[417 * 2] = 0;
  stream = 0;
  found = FindMpegFrames(U(broken), broken.size(), 0, stream);
  ASSERT_EQ(found.size(), 7u);
  EXPECT_EQ(found[1].Offset, 417u);
  EXPECT_EQ(found[2].Offset, 417u * 3);

  // Frames of another stream are passed over; one frame alone is not confirmed.
  std::string mixed = MpegTestStream(MpegTestHeader(1, 3, 10, 0, 1), {0, 0}) + frames;
  stream = h;
  found = FindMpegFrames(U(mixed), mixed.size(), 0, stream);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].Offset, mixed.size() - frames.size());
  const std::string one = MpegTestFrame(h, 0, 0x22);
  stream = 0;
  EXPECT_TRUE(FindMpegFrames(U(one), one.size(), 0, stream).empty());
  EXPECT_EQ(stream, 0u);
}

}  // namespace
}  // namespace tw
