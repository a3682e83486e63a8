// The clip command's two steps together: the range search gives the frame
// alignment the first clip's bit rate, which tells the clip's own stream from
// a chain of headers of another rate in its bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/TempDir.h"
#include "service/commands/ClipFrames.h"
#include "service/commands/tests/CommandTestFiles.h"
#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {
namespace rangerate {

// The clip's stream: MPEG-1 layer III, 128 kbit/s, 44.1 kHz (417-byte
// frames); the other: 32 kbit/s (104-byte frames).
const uint32_t kStream = testing::MpegTestHeader(1, 3, 9, 0, 1);
const uint32_t kOther = testing::MpegTestHeader(1, 3, 1, 0, 1);
constexpr int64_t kFrame = 417, kOtherFrame = 104;

std::string HeaderBytes(uint32_t h) { return {char(h >> 24), char(h >> 16 & 0xFF), char(h >> 8 & 0xFF), char(h & 0xFF)}; }

// Puts two headers of the other rate one such frame apart at At.
void PutChain(std::string& bytes, int64_t at) {
  bytes.replace(static_cast<size_t>(at), 4, HeaderBytes(kOther));
  bytes.replace(static_cast<size_t>(at + kOtherFrame), 4, HeaderBytes(kOther));
}

// One clip: the last 200 bytes of a frame begun before it (the clip opens
// inside the stream), then 60 frames; a chain of the other rate in the
// opening bytes and another inside frame 30. Its index entry holds its
// bytes and the length of its audio at 128 kbit/s.
TEST(ClipRangeRateTest, TheReplyStartsOnTheClipsOwnStreamPastHeadersOfAnotherRate) {
  constexpr int64_t kLead = 200;
  std::string bytes = testing::MpegTestFrame(kStream, 0, 0x21).substr(static_cast<size_t>(kFrame - kLead)) +
                      testing::MpegTestStream(kStream, std::vector<int>(60, 0));
  const int64_t inFrames = kLead + 30 * kFrame + 40;
  PutChain(bytes, 10);
  PutChain(bytes, inFrames);
  const double size = static_cast<double>(bytes.size());
  const int32_t lengthMs = static_cast<int32_t>(bytes.size() * 8 / 128);

  testing::TempDir dir{"tw-cliprangerate"};
  commands_test::Archive archive{dir.Path(), 0};
  const DayTime clipStart = 45000;
  const std::string file = archive.ClipFile(archive.Add(clipStart, lengthMs, size, 1, -1));
  testing::WriteFile(file, bytes);
  // The time of a byte position of the clip, as the search maps it.
  auto timeAt = [&](int64_t position) { return clipStart + position / size * lengthMs / 86400000.0; };

  struct Case {
    const char* what;
    int64_t from, to;             // the asked range, as positions in the clip
    int64_t firstFrame, endFrame;  // the frames of the stream (after the lead) the reply starts and ends with
  } cases[] = {
      {"from the clip's start", 0, kLead + 20 * kFrame + 100, 0, 21},
      // The scan for the start begins 8192 bytes back, 10 bytes before the second chain.
      {"inside the clip", inFrames - 10 + static_cast<int64_t>(kClipFrameScanBack), kLead + 55 * kFrame + 5,
       (inFrames - 10 + static_cast<int64_t>(kClipFrameScanBack) - kLead) / kFrame, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    std::optional<TArchiveClipRange> r = FindArchiveClips(archive.dbPath, timeAt(c.from), timeAt(c.to), error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->ClipFiles, std::vector<std::string>{file});
    AlignClipRangeToFrames(archive.dbPath, *r);
    const int64_t first = kLead + c.firstFrame * kFrame, end = kLead + c.endFrame * kFrame;
    EXPECT_EQ(r->FirstFileOffset, first);
    EXPECT_EQ(bytes.substr(static_cast<size_t>(r->FirstFileOffset), 4), HeaderBytes(kStream));
    EXPECT_EQ(r->LastFileMaxPosition, end);
    EXPECT_EQ(r->TotalBytes, end - first);
  }
}

}  // namespace rangerate
}  // namespace
}  // namespace tw
