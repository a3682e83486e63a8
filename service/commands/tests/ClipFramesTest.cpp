#include "service/commands/ClipFrames.h"

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "service/commands/tests/CommandTestFiles.h"
#include "shared/mpeg/MpegFrameHeader.h"
#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

using commands_test::Archive;
using commands_test::kSec;

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: frames of 417 bytes with room for
// 381 bytes of main data each.
const uint32_t kHeader = testing::MpegTestHeader(1, 3, 9, 0, 1);
constexpr int64_t kFrame = 417;
constexpr int kRoom = 381;

// The range of Files from First (in the first) to Last (in the last), aligned.
TArchiveClipRange Aligned(const Archive& archive, std::vector<std::string> files, int64_t first, int64_t last) {
  TArchiveClipRange r;
  r.ClipFiles = std::move(files);
  r.FirstFileOffset = first;
  r.LastFileMaxPosition = last;
  AlignClipRangeToFrames(archive.dbPath, r);
  return r;
}

// One clip of 40 frames, frame 20 taking Reach bytes from the frames before it.
struct AlignClipRangeTest : ::testing::Test {
  testing::TempDir dir{"tw-clipframes"};
  Archive archive{dir.Path(), 0};
  std::string file;
  void Write(int reach, const std::string& tail = {}) {
    std::vector<int> begins(40, 0);
    begins[20] = reach;
    file = archive.ClipFile(archive.Add(45000, 1000, 40 * kFrame, 1, -1));
    testing::WriteFile(file, testing::MpegTestStream(kHeader, begins) + tail);
  }
};

TEST_F(AlignClipRangeTest, StartsEnoughWholeFramesBackToHoldTheReservoir) {
  struct Case {
    int reach;
    int64_t asked, expected;
  } cases[] = {
      {0, 20 * kFrame + 100, 20 * kFrame},        // the frame that holds the start
      {0, 20 * kFrame, 20 * kFrame},              // on its header
      {kRoom, 20 * kFrame + 100, 19 * kFrame},    // one frame holds it
      {kRoom + 1, 20 * kFrame + 100, 18 * kFrame},
      {511, 20 * kFrame + 416, 18 * kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reach << " at " << c.asked);
    Write(c.reach);
    TArchiveClipRange r = Aligned(archive, {file}, c.asked, 30 * kFrame + 5);
    EXPECT_EQ(r.FirstFileOffset, c.expected);
    EXPECT_EQ(r.LastFileMaxPosition, 31 * kFrame);
    EXPECT_EQ(r.TotalBytes, 31 * kFrame - c.expected);
    ASSERT_EQ(r.ClipFiles.size(), 1u);
  }
}

TEST_F(AlignClipRangeTest, EndsWithTheFrameThatHoldsTheEnd) {
  struct Case {
    const char* what;
    int64_t asked, expected;
  } cases[] = {
      {"inside a frame", 25 * kFrame + 1, 26 * kFrame},
      {"on a frame's end", 25 * kFrame, 25 * kFrame},
      {"the whole file (0)", 0, 40 * kFrame},
      // The file ends inside a frame that the next clip goes on with.
      {"in the part of a frame", 40 * kFrame + 50, 40 * kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(0, testing::MpegTestFrame(kHeader, 0, 0x33).substr(0, 100));
    TArchiveClipRange r = Aligned(archive, {file}, 10 * kFrame, c.asked);
    EXPECT_EQ(r.FirstFileOffset, 10 * kFrame);
    EXPECT_EQ(r.LastFileMaxPosition, c.expected);
  }
}

// Steady frames of a tone (MPEG-2 layer III, 32 kbit/s at 16 kHz, 144 bytes)
// whose data all hold, at byte 110, what reads as a layer I header of 576
// bytes: in repeating frames it is followed by its like four frames on. A
// start whose scan begins just before one of them still lands on a frame.
TEST_F(AlignClipRangeTest, AHeaderOfAnotherKindInsideSteadyFramesIsNotTakenForTheStream) {
  const uint32_t header = testing::MpegTestHeader(2, 3, 4, 2, 1);
  std::string frame = testing::MpegTestFrame(header, 0, 0x55);
  ASSERT_EQ(frame.size(), 144u);
  frame.replace(110, 4, std::string("\xFF\xFF\xC9\x7F", 4));
  std::string bytes;
  for (int i = 0; i < 120; ++i) bytes += frame;
  file = archive.ClipFile(archive.Add(45000, 120 * 36, 120 * 144, 1, -1));
  testing::WriteFile(file, bytes);
  const int64_t asked = static_cast<int64_t>(kClipFrameScanBack) + 100 + 144 * 30;  // the scan starts 10 bytes before one
  for (double kbps : {0.0, 32.0}) {
    SCOPED_TRACE(kbps);
    TArchiveClipRange r;
    r.ClipFiles = {file};
    r.FirstFileOffset = asked;
    r.LastFileMaxPosition = 110 * 144 + 20;
    r.FirstClipKbps = kbps;
    AlignClipRangeToFrames(archive.dbPath, r);
    EXPECT_EQ(r.FirstFileOffset, asked / 144 * 144);
    EXPECT_EQ(r.LastFileMaxPosition, 111 * 144);
  }
}

TEST_F(AlignClipRangeTest, BytesWithoutFramesKeepTheirPositions) {
  file = archive.ClipFile(archive.Add(45000, 1000, 20000, 1, 20000));
  TArchiveClipRange r = Aligned(archive, {file}, 1234, 15000);
  EXPECT_EQ(r.FirstFileOffset, 1234);
  EXPECT_EQ(r.LastFileMaxPosition, 15000);
  EXPECT_EQ(r.TotalBytes, 13766);
}

// One stream of 60 frames cut into two clips 150 bytes into frame 30; the
// frame after the cut takes 400 bytes of its reservoir from before it.
struct AlignSplitStreamTest : ::testing::Test {
  testing::TempDir dir{"tw-clipframes"};
  Archive archive{dir.Path(), 0};
  std::string a, b;
  const int64_t cut = 30 * kFrame + 150;
  void Write(int32_t sessionOfA) {
    std::vector<int> begins(60, 0);
    begins[31] = 400;
    const std::string stream = testing::MpegTestStream(kHeader, begins);
    a = archive.ClipFile(archive.Add(45000, 60000, static_cast<double>(cut), sessionOfA, -1));
    b = archive.ClipFile(archive.Add(45000 + 60 * kSec, 60000, 30 * kFrame - 150, 2, -1));
    testing::WriteFile(a, stream.substr(0, static_cast<size_t>(cut)));
    testing::WriteFile(b, stream.substr(static_cast<size_t>(cut)));
  }
};

TEST_F(AlignSplitStreamTest, AStartAtAClipsBeginningReachesIntoTheClipBeforeIt) {
  Write(2);
  TArchiveClipRange r = Aligned(archive, {b}, 0, 10 * kFrame);
  // The asked start lies in the end of frame 30, which began in the first
  // clip and takes nothing from before it.
  ASSERT_EQ(r.ClipFiles.size(), 2u);
  EXPECT_EQ(r.ClipFiles[0], a);
  EXPECT_EQ(r.ClipFiles[1], b);
  EXPECT_EQ(r.FirstFileOffset, 30 * kFrame);
  // The end of frame 40 of the stream, in the second clip.
  EXPECT_EQ(r.LastFileMaxPosition, 10 * kFrame + 417 - 150);
  EXPECT_EQ(r.TotalBytes, 150 + r.LastFileMaxPosition);

  // A start on the first header of the second clip (frame 31) needs 400
  // bytes from before it: frames 30 and 29.
  r = Aligned(archive, {b}, kFrame - 150, 10 * kFrame);
  ASSERT_EQ(r.ClipFiles.size(), 2u);
  EXPECT_EQ(r.FirstFileOffset, 29 * kFrame);
}

TEST_F(AlignSplitStreamTest, AClipOfAnotherSessionIsNotReachedInto) {
  Write(1);
  TArchiveClipRange r = Aligned(archive, {b}, 0, 10 * kFrame);
  ASSERT_EQ(r.ClipFiles.size(), 1u);
  EXPECT_EQ(r.FirstFileOffset, kFrame - 150);  // its first header
}

TEST_F(AlignSplitStreamTest, ARangeOverBothClipsEndsInTheLastOne) {
  Write(2);
  TArchiveClipRange r = Aligned(archive, {a, b}, 5 * kFrame + 7, 3 * kFrame);
  ASSERT_EQ(r.ClipFiles.size(), 2u);
  EXPECT_EQ(r.FirstFileOffset, 5 * kFrame);
  EXPECT_EQ(r.LastFileMaxPosition, 3 * kFrame + 417 - 150);
  EXPECT_EQ(r.TotalBytes, cut - 5 * kFrame + r.LastFileMaxPosition);
}

}  // namespace
}  // namespace tw
