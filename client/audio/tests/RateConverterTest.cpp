/*
 * Drives TPCMRateConverter in both directions, pulling converted audio out of a source stream with
 * Read and pushing audio into a sink stream with Write, and compares sizes, sample values, pitch
 * and level with worked-out results. The format, both channel counts, both rates and the byte
 * length go in at construction, where the plan is fixed or an exception is thrown. Most
 * sample-level checks use equal rates, where the resampler changes nothing and bytes can be
 * compared exactly; tests with differing rates measure a tone within tolerances instead. Streams
 * are declared before the converters that borrow them, so they outlive them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/LittleEndian.h"
#include "client/audio/RateConverter.h"
#include "client/audio/tests/AudioTestSupport.h"
#include "client/audio/tests/PlaybackTestSupport.h"

namespace tw {
namespace {

using testing::FloatChannel;
using testing::MeasureTone;
using testing::Pcm16Channel;
using testing::TGeneratedPcm;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Everything a converter delivers, read in pieces of the given size.
std::vector<uint8_t> ReadAllOf(TDataStream& s, int64_t piece = 4096) {
  return Bytes(testing::ReadAll(s, piece));
}

// The converted size is the source frame count scaled by the rate ratio, times the output frame
// size. For the first case 17,640,000 bytes / 4 = 4,410,000 frames, x 48000 / 44100 = 4,800,000
// frames, x 8 bytes = 38,400,000.
TEST(RateConverterTest, PlansAndConvertedSizes) {
  struct Case {
    const char* name;
    TRateConverterFormat src;
    uint32_t srcChannels;
    double srcRate;
    TRateConverterFormat dst;
    uint32_t dstChannels;
    double dstRate;
    int64_t srcBytes, size;
    // The channels and rate the resampler is fed with, which can differ from the source's own.
    // Stereo to mono hands the interleaved samples over as one channel, so 2 channels at 44,100
    // become 1 at 88,200 with the duration unchanged.
    uint32_t plannedChannels;
    double plannedRate;
    uint32_t readSample, writeSample;
    TPCMRateConverterMixMode mix;
    uint32_t blockSamples;  // from a requested 100
  } cases[] = {
      {"44.1 kHz 16-bit stereo to 48 kHz float stereo", rcfPCM16, 2, 44100, rcfSINGLE, 2, 48000, 17640000, 38400000, 2,
       44100, 2, 4, cmmNone, 768},
      {"stereo to mono: one channel at twice the rate", rcfPCM16, 2, 44100, rcfPCM16, 1, 48000, 17640000, 9600000, 1,
       88200, 2, 2, cmmNone, 384},
      {"mono to stereo", rcfPCM16, 1, 48000, rcfPCM16, 2, 48000, 1000, 2000, 1, 48000, 2, 2, cmmMONO_TO_ALL, 384},
      {"two channels to four", rcfPCM16, 2, 48000, rcfPCM16, 4, 48000, 1000, 2000, 2, 48000, 2, 2, cmmNone, 768},
      {"24-bit 96 kHz to 16-bit 48 kHz", rcfPCM24, 2, 96000, rcfPCM16, 2, 48000, 600, 200, 2, 96000, 3, 2, cmmNone, 768},
      {"8-bit to double", rcfPCM8, 1, 8000, rcfDOUBLE, 1, 16000, 100, 1600, 1, 8000, 1, 8, cmmNone, 384},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The stream stays empty while srcBytes claims audio: the sizes and the plan follow from the
    // constructor arguments, not from what the stream holds.
    TMemoryDataStream source;
    TPCMRateConverter c(k.src, k.srcChannels, k.srcRate, k.dst, k.dstChannels, k.dstRate, &source, k.srcBytes, 100,
                        false);
    EXPECT_EQ(c.GetSize(), k.size);
    EXPECT_EQ(c.SourceChannels(), k.plannedChannels);
    EXPECT_EQ(c.SourceSampleRate(), k.plannedRate);
    EXPECT_EQ(c.ReadSampleSize(), k.readSample);
    EXPECT_EQ(c.WriteSampleSize(), k.writeSample);
    EXPECT_EQ(c.ConverterMixMode, k.mix);
    // A request of 100 is raised to 384 samples per planned channel, so 384 for one channel and
    // 768 for two. Stereo to mono counts as one channel here.
    EXPECT_EQ(c.BlockSamples(), k.blockSamples);
  }
}

// When several arguments are bad, the message of the last check to fail is the one thrown. The
// last case breaks the source channels, the source rate and the output rate, and reports just the
// output rate, so reordering the checks changes what callers see.
TEST(RateConverterTest, RefusesWithTheLastFailingCheck) {
  struct Case {
    const char* name;
    uint32_t srcChannels;
    double srcRate;
    uint32_t dstChannels;
    double dstRate;
    const char* message;
  } cases[] = {
      {"three channels to two", 3, 48000, 2, 48000,
       "Output audio channels and input audio channels do not match, remix is not supported"},
      {"three channels to one", 3, 48000, 1, 48000,
       "Output audio channels and input audio channels do not match, remix is not supported"},
      {"source rate below 4 kHz", 2, 3999, 2, 48000, "Source audio sample rate of 3999.00 is out of range (4000.00..192000.00)"},
      {"no source channels", 0, 48000, 2, 48000, "Source audio channel count of 0 is out of range (1..16)"},
      {"17 output channels", 2, 48000, 17, 48000, "Output audio channel count of 17 is out of range (1..16)"},
      {"output rate above 192 kHz", 2, 48000, 2, 192001,
       "Output audio sample rate of 192001.00 is out of range (4000.00..192000.00)"},
      {"several faults: the last one", 0, 3999, 2, 200000,
       "Output audio sample rate of 200000.00 is out of range (4000.00..192000.00)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The converter is told to own the stream, yet the unique_ptr keeps it too. If a throwing
    // constructor freed the stream, the unique_ptr would free it a second time.
    auto source = std::make_unique<TMemoryDataStream>();
    try {
      TPCMRateConverter c(rcfPCM16, k.srcChannels, k.srcRate, rcfPCM16, k.dstChannels, k.dstRate, source.get(), 0, 0,
                          true);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
    // A refused converter has not taken the stream: freeing it here is the only free.
  }

  // The same unsupported tag sits in two places: in wFormatTag of a plain record, and in the first
  // field of SubFormat of an extensible one. Both have to be looked at, because the extensible
  // record's own tag says nothing about its coding.
  TWaveFormatEXT mp3;
  mp3.SetFormatPCM16Ex(false, true, 44100);
  mp3.Format.wFormatTag = 0x55;
  TWaveFormatEXT ext;
  ext.SetFormatPCM16Ex(true, true, 44100);
  ext.SubFormat.D1 = 0x55;
  TWaveFormatEXT out;
  out.SetFormatPCMFloatEx(false, true, 48000);
  TMemoryDataStream source;
  for (const TWaveFormatEXT& f : {mp3, ext}) {
    try {
      TPCMRateConverter c(f, out, &source, 0, 0, false);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupport audio format");
    }
  }
}

// Bit depths without a format of their own fall back instead of failing: 12-bit PCM maps to
// rcfPCM16, and float maps to rcfSINGLE even at 64 bits. Extensible records are judged by their
// SubFormat.
TEST(RateConverterTest, WaveFormatsMapToConverterFormats) {
  struct Case {
    uint16_t tag;
    uint16_t subTag;  // for extensible records
    uint16_t bits;
    TRateConverterFormat want;
  } cases[] = {
      {1, 0, 8, rcfPCM8},     {1, 0, 16, rcfPCM16},  {1, 0, 20, rcfPCM20},    {1, 0, 24, rcfPCM24},
      {1, 0, 32, rcfPCM32},   {1, 0, 12, rcfPCM16},  {3, 0, 32, rcfSINGLE},   {3, 0, 64, rcfSINGLE},
      {0xFFFE, 1, 24, rcfPCM24}, {0xFFFE, 3, 32, rcfSINGLE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "tag " << k.tag << " bits " << k.bits);
    TWaveFormatEXT f;
    f.Format.wFormatTag = k.tag;
    f.Format.wBitsPerSample = k.bits;
    if (k.subTag) f.SubFormat = WaveSubFormatGuid(k.subTag);
    EXPECT_EQ(WaveFormatToRateFormat(f), k.want);
  }
}

// Converts single-channel samples between formats at equal rates, where the
// resampler passes them through unchanged.
std::vector<uint8_t> ConvertSamples(TRateConverterFormat src, const std::vector<uint8_t>& bytes,
                                    TRateConverterFormat dst) {
  // The stream is a local borrowed by the converter, hence the false for ownership. The byte count
  // is passed separately and has to match the stream's content.
  TMemoryDataStream source(std::string(bytes.begin(), bytes.end()));
  TPCMRateConverter c(src, 1, 48000, dst, 1, 48000, &source, int64_t(bytes.size()), 0, false);
  return ReadAllOf(c);
}

std::vector<uint8_t> Le16s(std::initializer_list<int> v) {
  std::vector<uint8_t> b;
  // Low byte first, negatives in two's complement: -32767 is 0x8001 and becomes 01 80.
  for (int x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
  return b;
}
std::vector<uint8_t> Floats(std::initializer_list<float> v) {
  std::vector<uint8_t> b(v.size() * 4);
  size_t i = 0;
  for (float x : v) PutLEFloat(&b[4 * i++], x);
  return b;
}
std::vector<uint8_t> Doubles(std::initializer_list<double> v) {
  std::vector<uint8_t> b(v.size() * 8);
  size_t i = 0;
  for (double x : v) PutLEDouble(&b[8 * i++], x);
  return b;
}

// Samples pass through a -1..1 scale. Float 0.5 x 32767 = 16383.5 is a tie and goes to the even
// 16384. In 8 bits, 0 lies at (0 - 128) / 127, just below -1, and is clamped to -32767 like 1.
// Towards 8 bits, 128 + 63.5 = 191.5 gives 192 and 128 - 63.5 = 64.5 gives 64.
TEST(RateConverterTest, SampleMapping) {
  struct Case {
    const char* name;
    TRateConverterFormat src;
    std::vector<uint8_t> in;
    TRateConverterFormat dst;
    std::vector<uint8_t> want;
  } cases[] = {
      {"16-bit to float: / 32,767", rcfPCM16, Le16s({0, 32767, -32767, 16384}), rcfSINGLE,
       Floats({0.0f, 1.0f, -1.0f, float(16384 / 32767.0)})},
      {"float to 16-bit: clamped, ties to even", rcfSINGLE, Floats({0.5f, -0.5f, 1.5f, -2.0f, 0.0f}), rcfPCM16,
       Le16s({16384, -16384, 32767, -32767, 0})},
      {"float stays unclamped", rcfSINGLE, Floats({1.5f, -3.25f}), rcfSINGLE, Floats({1.5f, -3.25f})},
      {"double is copied", rcfDOUBLE, Doubles({0.1, -7.5}), rcfDOUBLE, Doubles({0.1, -7.5})},
      {"8-bit centres on 128", rcfPCM8, {128, 255, 1, 0}, rcfPCM16, Le16s({0, 32767, -32767, -32767})},
      {"to 8-bit: 128 + 127 x", rcfSINGLE, Floats({0.0f, 0.5f, -0.5f, 1.0f, -1.0f}), rcfPCM8, {128, 192, 64, 255, 1}},
      {"16-bit to 24-bit in 3 bytes", rcfPCM16, Le16s({32767, 0, -32767}), rcfPCM24,
       {0xFF, 0xFF, 0x7F, 0, 0, 0, 0x00, 0x00, 0x80}},
      {"24-bit to 16-bit", rcfPCM24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40, 0, 0, 0}, rcfPCM16, Le16s({32767, 16384, 0})},
      {"32-bit to 16-bit", rcfPCM32, {0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80}, rcfPCM16, Le16s({32767, -32767})},
  };
  // The 24-bit ends are not symmetric: full scale gives FF FF 7F, 8,388,607, but minus full scale
  // gives 00 00 80, -8,388,608. Those are the top three bytes of the 32-bit samples 2147483647 and
  // -2147483647.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ConvertSamples(k.src, k.in, k.dst), k.want);
  }
}

TEST(RateConverterTest, ChannelPlans) {
  // Mono to stereo: both channels carry the converted channel.
  TGeneratedPcm mono(44100, 1, 4410, 1000, 0.5);
  TPCMRateConverter up(rcfPCM16, 1, 44100, rcfPCM16, 2, 48000, &mono, mono.GetSize(), 0, false);
  std::vector<uint8_t> both = ReadAllOf(up);
  // 4,410 frames at 44.1 kHz make about 4,800 at 48 kHz. The lower bound keeps the comparison
  // below from passing on two empty channels.
  ASSERT_GT(both.size(), 4000u * 4);
  EXPECT_EQ(Pcm16Channel(both, 2, 0), Pcm16Channel(both, 2, 1));

  // Two channels to four: the extra ones are silent, 128 in 8 bits.
  TGeneratedPcm stereo(48000, 2, 2000, 1000, 0.5);
  TPCMRateConverter wide(rcfPCM16, 2, 48000, rcfPCM8, 4, 48000, &stereo, stereo.GetSize(), 0, false);
  std::vector<uint8_t> four = ReadAllOf(wide);
  ASSERT_EQ(four.size(), 2000u * 4);
  int loud = 0;
  for (size_t f = 0; f < 2000; ++f) {
    // Counts first-channel samples away from the 8-bit zero, so a converter that silenced all four
    // channels would not pass. A few tone samples round to 128 near the zero crossings, which is
    // why fewer than 2,000 are asked for.
    loud += four[4 * f] != 128;
    ASSERT_EQ(four[4 * f + 2], 128) << f;
    ASSERT_EQ(four[4 * f + 3], 128) << f;
  }
  EXPECT_GT(loud, 1500);

  // Stereo to mono mixes the channels through the filter: equal channels keep
  // the tone, opposite ones cancel (but for the leak of the half-sample step
  // between them, 29 dB down at 1 kHz).
  for (bool opposite : {false, true}) {
    SCOPED_TRACE(opposite ? "opposite channels" : "equal channels");
    std::string pcm;
    TGeneratedPcm tone(44100, 1, 44100, 1000, 0.5);
    for (int64_t f = 0; f < 44100; ++f) {
      int16_t v = tone.Sample(f, 0);
      pcm += testing::Le16(uint16_t(v)) + testing::Le16(uint16_t(opposite ? -v : v));
    }
    TMemoryDataStream source(pcm);
    TPCMRateConverter down(rcfPCM16, 2, 44100, rcfSINGLE, 1, 48000, &source, int64_t(pcm.size()), 0, false);
    std::vector<double> out = FloatChannel(ReadAllOf(down), 1, 0);
    ASSERT_GT(out.size(), 40000u);
    auto m = MeasureTone(out, 48000, 0.01);
    if (opposite) {
      double middle = 0;  // away from the switched-on and switched-off edges
      // The assertion on more than 40,000 samples above keeps these indices inside the output.
      for (size_t i = 10000; i < 38000; ++i) middle = std::max(middle, std::fabs(out[i]));
      // The half-sample step leaves 0.5 x sin(pi x 1000 / 88200) = 0.018 of the tone, just under
      // this bound, where equal channels give 0.5.
      EXPECT_LT(middle, 0.025);
    } else {
      EXPECT_NEAR(m.hz, 1000, 2);
      EXPECT_NEAR(m.peak, 0.5, 0.02);
    }
  }
}

TEST(RateConverterTest, ToneKeepsPitchAndLevelAndEndsAtTheConvertedLength) {
  // The smallest block makes the resampler deliver bursts larger than the rate ratio.
  TGeneratedPcm tone(44100, 2, 44100, 1000, 0.5);
  TPCMRateConverter c(rcfPCM16, 2, 44100, rcfSINGLE, 2, 48000, &tone, tone.GetSize(), 0, false);
  ASSERT_EQ(c.GetSize(), 384000);
  // 1,000 bytes are 125 output frames, fewer than one converted block holds, so the converter has
  // to keep the remainder between calls without losing or repeating samples.
  std::vector<uint8_t> out = ReadAllOf(c, 1000);
  // Multiplying before dividing keeps the integer arithmetic exact enough: 768 x 48000 / 44100 =
  // 835, x 8 bytes = 6,680 bytes of tolerance. The delivered length may differ from GetSize by up
  // to that much.
  const int64_t block = int64_t(c.BlockSamples()) * 48000 / 44100 * 8;
  EXPECT_NEAR(double(out.size()), 384000.0, double(block));
  for (int ch = 0; ch < 2; ++ch) {
    auto m = MeasureTone(FloatChannel(out, 2, ch), 48000);
    EXPECT_NEAR(m.hz, 1000, 1);
    EXPECT_NEAR(m.peak, 0.5, 0.005);
    EXPECT_NEAR(double(m.length), 48000, 100);
  }
  EXPECT_EQ(c.Read(out.data(), 100), 0) << "flushed";

  // Float output is not clamped: a full-scale square wave rings beyond 1.0.
  std::string square;
  // The sign flips after 22 samples, a period of 44 or about 1,002 Hz. The input never exceeds
  // full scale, so a peak above 1.0 comes from the resampling filter cutting off the upper
  // harmonics.
  for (int i = 0; i < 4410; ++i) square += testing::Le16(uint16_t((i / 22) % 2 ? -32767 : 32767));
  TMemoryDataStream src(square);
  TPCMRateConverter sq(rcfPCM16, 1, 44100, rcfSINGLE, 1, 48000, &src, int64_t(square.size()), 0, false);
  double peak = 0;
  for (double v : FloatChannel(ReadAllOf(sq), 1, 0)) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 1.0);
}

TEST(RateConverterTest, FirstReadOfAShortSourceReturnsSamples) {
  // 100 frames are less than the resampler's delay: the first block gives
  // nothing, and Read must go on into the flush.
  TGeneratedPcm tone(44100, 2, 100, 1000, 0.5);
  TPCMRateConverter c(rcfPCM16, 2, 44100, rcfPCM16, 2, 48000, &tone, tone.GetSize(), 0, false);
  std::vector<uint8_t> first(4096);
  // 8 bytes are two output frames. A return of 0 here would look like the end of the stream to a
  // caller, and the whole short sound would be lost.
  int64_t n = c.Read(first.data(), 8);
  EXPECT_EQ(n, 8);
  std::vector<uint8_t> rest = ReadAllOf(c);
  // A lower bound and not an equality, since the flush may deliver more than the computed size.
  EXPECT_GE(int64_t(rest.size()) + n, c.GetSize());
}

TEST(RateConverterTest, WritesConvertedBlocksToItsStream) {
  TMemoryDataStream sink;
  TPCMRateConverter c(rcfPCM16, 1, 48000, rcfPCM16, 2, 48000, &sink, 0, 0, false);
  ASSERT_EQ(c.BlockSamples(), 384u);
  std::vector<uint8_t> in = Le16s({});
  // Sample i has the value i, so a dropped, repeated or swapped sample shows up at its index in
  // the sink.
  for (int i = 0; i < 1000; ++i) in.insert(in.end(), {uint8_t(i), uint8_t(i >> 8)});
  // 600 bytes are 300 samples, less than a block of 384. Write still reports them as taken and
  // holds them until the next call completes the block.
  EXPECT_EQ(c.Write(in.data(), 600), 600);
  EXPECT_EQ(c.Write(in.data() + 600, 1400), 1400);
  // Two whole blocks of 384 samples, each written to both channels; the rest waits.
  ASSERT_EQ(sink.GetSize(), 2 * 384 * 4);
  const uint8_t* out = sink.Memory();
  for (int k = 0; k < 768; ++k) {
    // Blocks follow each other without a seam: sample 384 is the first of the second block and
    // still has to read 384.
    ASSERT_EQ(GetLEi16(out + 4 * k), k) << k;
    ASSERT_EQ(GetLEi16(out + 4 * k + 2), k) << k;
  }
}

}  // namespace
}  // namespace tw
