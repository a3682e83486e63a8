/*
 * Checks how decibels become an integer ratio, how a ratio becomes a table with an entry for each
 * 16-bit sample, and which level the volume stream applies to each block it puts out. The stream's
 * source holds a constant 10000, so the value of an output block shows the level it was given.
 * Volume and fades are set before the first read or seek, since both depend on them. The last test
 * drives the fade segments directly, without a stream.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "reelhouse/audio/PcmGain.h"
#include "reelhouse/audio/PcmVolumeSeekStream.h"
#include "reelhouse/audio/tests/ClassicAudioTestSupport.h"

namespace tw {
namespace {

using namespace tw::testing;

// The denominator shrinks as the gain grows: 16384 at -6 dB, 1024 at 6 dB, 128 at 30 dB, 8 at 50
// dB. The numerator is rounded: 30 dB is a factor of 31.623, times 128 is 4047.7, hence 4048.
// Levels above 63.5 dB are held there, so 70 dB gives the same ratio.
TEST(PcmGainTest, LevelsBecomeRatios) {
  constexpr auto At = TGainFloor::SilentAtFloor;      // the volume stream
  constexpr auto Below = TGainFloor::SilentBelowFloor;  // the player
  struct Row {
    double dB;
    TGainFloor floor;
    TGainRatio ratio;
  } rows[] = {
      {0, At, {1, 1}},         {0, Below, {1, 1}},      {-64, At, {0, 1}},        {-64, Below, {10, 16384}},
      {-64.5, Below, {0, 1}},  {-100, At, {0, 1}},      {-6, At, {8211, 16384}},  {6, Below, {2043, 1024}},
      {30, At, {4048, 128}},   {50, Below, {2530, 8}},  {70, At, {11970, 8}},     {63.5, Below, {11970, 8}},
  };
  for (const Row& r : rows) EXPECT_EQ(GainRatioForDb(r.dB, r.floor), r.ratio) << r.dB;
}

// 32767 * 10 / 16384 is 19.99 and gives 19; -1638 comes to -0.9998 and gives 0, where rounding
// down would give -1. 20000 * 2043 / 1024 is about 39902 and stops at 32767.
TEST(PcmGainTest, TablesTruncateTowardZeroAndClamp) {
  auto quiet = BuildGainTable({10, 16384});
  auto loud = BuildGainTable({2043, 1024});
  struct Row {
    const TGainTable* table;
    int16_t in, out;
  } rows[] = {{quiet.get(), 32767, 19},   {quiet.get(), -32768, -20}, {quiet.get(), -1639, -1},
              {quiet.get(), -1638, 0},    {quiet.get(), 1639, 1},     {loud.get(), 20000, 32767},
              {loud.get(), -20000, -32768}, {loud.get(), 1000, 1995}, {loud.get(), -1000, -1995}};
  // Entry 0 belongs to -32768 and entry 65535 to 32767; the sum is done in int, so it can't wrap.
  for (const Row& r : rows) EXPECT_EQ((*r.table)[static_cast<size_t>(r.in + 32768)], r.out) << r.in;
  uint8_t pcm[4] = {0xFF, 0x7F, 0x00, 0x80};  // 32767, -32768
  ApplyGainTable(*quiet, pcm, sizeof pcm);
  EXPECT_EQ(GetLEi16(pcm), 19);
  EXPECT_EQ(GetLEi16(pcm + 2), -20);
}

// 16-bit stereo at 44.1 kHz, every sample 10000.
std::string ConstantPcm(double seconds) {
  std::string pcm;
  const auto frames = static_cast<size_t>(44100 * seconds);
  for (size_t i = 0; i < frames * 2; ++i) pcm += Le16(10000);
  return pcm;
}

// Cuts the fraction as the gain table does: at -6 dB, 10000 * 8211 / 16384 is 5011.6 and gives
// 5011.
int16_t Scaled(double dB) {
  const TGainRatio r = GainRatioForDb(dB, TGainFloor::SilentAtFloor);
  return static_cast<int16_t>(10000 * r.Numerator / r.Denominator);
}

// The value of every sample of the next output block (-1 when they differ).
int BlockValue(TPcmVolumeSeekStream& s) {
  // Exactly one block is read, so each call moves a fade on by one step. A short read gives -2.
  const std::string block = ReadN(s, s.OutBlock());
  if (block.size() != s.OutBlock()) return -2;
  const int first = GetLEi16(reinterpret_cast<const uint8_t*>(block.data()));
  for (size_t i = 0; i < block.size(); i += 2)
    if (GetLEi16(reinterpret_cast<const uint8_t*>(block.data()) + i) != first) return -1;
  return first;
}

TEST(PcmVolumeSeekStreamTest, FadesRampPerBlock) {
  TMemoryDataStream source(ConstantPcm(2.5));
  TPcmVolumeSeekStream s(&source, MakePcmFormat(44100, 2), true, false);
  // An output block is 100 ms, a tenth of 176400 bytes; an input block is eight of those.
  EXPECT_EQ(s.OutBlock(), 17640u);
  EXPECT_EQ(s.InBlock(), 141120u);
  EXPECT_EQ(s.DurationMs(), 2500u);
  EXPECT_EQ(s.GetSize(), 441000);
  s.SetVolume(-64);
  s.AddFade(0, 2000, 0);
  // 3.2 dB a block: the first at -60.8 dB, the twentieth at 0 dB.
  EXPECT_EQ(BlockValue(s), Scaled(-60.8));
  for (int k = 2; k <= 19; ++k) EXPECT_EQ(BlockValue(s), Scaled(-64 + 3.2 * k)) << k;
  EXPECT_EQ(BlockValue(s), 10000);
  EXPECT_NEAR(s.Level(), 0, 1e-9);
  EXPECT_FALSE(s.Ramping());
  EXPECT_EQ(BlockValue(s), 10000);
}

TEST(PcmVolumeSeekStreamTest, ASeekIntoAFadeTakesItsLevelAndTheTimeLeft) {
  TMemoryDataStream source(ConstantPcm(3.0));
  TPcmVolumeSeekStream s(&source, MakePcmFormat(44100, 2), true, false);
  s.SetVolume(-64);
  // This fade is never played: the seek has to work out the level from the segments alone.
  s.AddFade(0, 1000, -20);
  s.AddFade(1000, 2000, 0);
  // At 2 s: halfway from -20 dB (at 1 s) to 0 dB (at 3 s), 1 s to go.
  EXPECT_EQ(s.Seek(2 * 176400, TDataStream::soBeginning), 2 * 176400);
  EXPECT_EQ(source.GetPosition(), 2 * 176400);
  EXPECT_NEAR(s.Level(), -10, 1e-9);
  EXPECT_TRUE(s.Ramping());
  // Ten blocks of 1 dB fill the last second and use up the source, so the read after them gets
  // nothing.
  for (int k = 1; k <= 10; ++k) EXPECT_EQ(BlockValue(s), Scaled(-10 + k)) << k;
  EXPECT_EQ(ReadN(s, 100).size(), 0u);
  // Seeks are limited to the source; only a question does not move.
  EXPECT_EQ(s.Seek(-5, TDataStream::soBeginning), 0);
  EXPECT_EQ(s.Seek(0, TDataStream::soEnd), 3 * 176400);
  EXPECT_EQ(s.Seek(0, TDataStream::soCurrent), 3 * 176400);
  EXPECT_NEAR(s.Level(), 0, 1e-9);  // past the last segment: its level

  TMemoryDataStream other(ConstantPcm(1.0));
  // With false as the third argument a seek stays at 0, yet asking for the end still gives the
  // size.
  TPcmVolumeSeekStream fixed(&other, MakePcmFormat(44100, 2), false, false);
  EXPECT_EQ(fixed.Seek(5000, TDataStream::soBeginning), 0);
  EXPECT_EQ(fixed.Seek(0, TDataStream::soEnd), 176400);
  EXPECT_EQ(other.GetPosition(), 0);
}

TEST(PcmVolumeStreamFaderTest, SegmentsAreFoundOnceAndInterpolated) {
  TPcmVolumeStreamFader f(1000);  // a byte a millisecond
  f.AddSegment(0, 100, -20);
  f.AddSegment(100, 0, -40);  // never found: it holds no position
  f.AddSegment(200, 100, 0);
  // Ids count from 1 in the order of adding, and the segment without length uses one too.
  EXPECT_EQ(f.FindSegment(50)->Id, 1u);
  EXPECT_EQ(f.FindSegment(60), nullptr);  // started once
  EXPECT_EQ(f.FindSegment(100), nullptr);
  EXPECT_EQ(f.FindSegment(250)->Id, 3u);
  struct Row {
    int64_t at;
    double level, target;
    uint32_t remaining;
  } rows[] = {{50, -20, -20, 0}, {100, -40, 0, 200}, {150, -30, 0, 150}, {250, -10, 0, 50}, {400, 0, 0, 0}};
  // A ramp starts where the segment before it ended, gap included: -40 dB at 100 ms to 0 dB at 300
  // ms is 0.2 dB a millisecond, so 150 gives -30 with 150 ms left. The first segment has no level
  // to start from and gives its target at once.
  for (const Row& r : rows) {
    double level, target;
    uint32_t remaining;
    f.LevelAt(r.at, level, target, remaining);
    EXPECT_NEAR(level, r.level, 1e-9) << r.at;
    EXPECT_EQ(target, r.target) << r.at;
    EXPECT_EQ(remaining, r.remaining) << r.at;
  }
  for (int i = 3; i < 130; ++i) f.AddSegment(1000 + i, 10, 0);
  EXPECT_EQ(f.Count(), TPcmVolumeStreamFader::kMaxSegments);
  f.Clear();
  EXPECT_EQ(f.Count(), 0);
}

}  // namespace
}  // namespace tw
