// A clip's stream is told by the clip's own bit rate: a layer III header of
// another rate inside the audio bytes, even one that a second such header
// follows a frame later, is not taken for it.
#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "service/commands/ClipFrames.h"
#include "service/commands/tests/CommandTestFiles.h"
#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

TEST(ClipStreamRateTest, AChainOfHeadersOfAnotherRateInsideTheFramesIsPassedOver) {
  // 70 frames at 128 kbit/s, 44.1 kHz (417 bytes); inside frame 30, two
  // headers of 32 kbit/s (104-byte frames) one such frame apart.
  constexpr int64_t kFrame128 = 417, kFrame32 = 104;
  const uint32_t stream = testing::MpegTestHeader(1, 3, 9, 0, 1);
  const uint32_t other = testing::MpegTestHeader(1, 3, 1, 0, 1);
  std::string bytes = testing::MpegTestStream(stream, std::vector<int>(70, 0));
  const std::string otherHeader{char(other >> 24), char(other >> 16 & 0xFF), char(other >> 8 & 0xFF),
                                char(other & 0xFF)};
  const int64_t fake = 30 * kFrame128 + 40;
  bytes.replace(static_cast<size_t>(fake), 4, otherHeader);
  bytes.replace(static_cast<size_t>(fake + kFrame32), 4, otherHeader);

  testing::TempDir dir{"tw-cliprate"};
  commands_test::Archive archive{dir.Path(), 0};
  const std::string file = archive.ClipFile(archive.Add(45000, 70 * 26, double(bytes.size()), 1, -1));
  testing::WriteFile(file, bytes);

  // The scan for the start begins 8192 bytes back, just before the chain.
  TArchiveClipRange r;
  r.ClipFiles = {file};
  r.FirstFileOffset = fake - 10 + static_cast<int64_t>(kClipFrameScanBack);
  r.LastFileMaxPosition = 60 * kFrame128 + 5;
  r.FirstClipKbps = 128;
  AlignClipRangeToFrames(archive.dbPath, r);
  EXPECT_EQ(r.FirstFileOffset, (fake - 10 + static_cast<int64_t>(kClipFrameScanBack)) / kFrame128 * kFrame128);
  EXPECT_EQ(r.LastFileMaxPosition, 61 * kFrame128);
}

}  // namespace
}  // namespace tw
