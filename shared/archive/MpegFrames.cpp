#include "shared/archive/MpegFrames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tw {

namespace {

// kbit/s by bit-rate index 1..14: MPEG-1 layers I, II, III; MPEG-2 and 2.5
// layer I; MPEG-2 and 2.5 layers II and III.
constexpr int kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int kSampleRates[3] = {44100, 48000, 32000};  // MPEG-1; halved for 2, quartered for 2.5
// Longer than any frame: where the first whole frame of a clip must begin.
constexpr uint64_t kFirstFrameWithin = 4096;

}  // namespace

std::optional<TMpegFrameHeader> DecodeMpegFrameHeader(const uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int versionBits = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
  const int rateIndex = p[2] >> 4, srIndex = (p[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || srIndex == 3) return std::nullopt;

  TMpegFrameHeader h;
  h.Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  h.Layer = 4 - layerBits;
  const int table = h.Version == 1 ? h.Layer - 1 : h.Layer == 1 ? 3 : 4;
  h.BitRateKbps = kBitRates[table][rateIndex];
  h.SampleRate = kSampleRates[srIndex] / (h.Version == 1 ? 1 : h.Version == 2 ? 2 : 4);
  h.Padding = ((p[2] >> 1) & 1) != 0;
  const int64_t bitsPerSecond = int64_t{h.BitRateKbps} * 1000;
  if (h.Layer == 1) {
    h.Samples = 384;
    h.Length = static_cast<uint32_t>((12 * bitsPerSecond / h.SampleRate + (h.Padding ? 1 : 0)) * 4);
  } else if (h.Layer == 3 && h.Version != 1) {
    h.Samples = 576;
    h.Length = static_cast<uint32_t>(72 * bitsPerSecond / h.SampleRate + (h.Padding ? 1 : 0));
  } else {
    h.Samples = 1152;
    h.Length = static_cast<uint32_t>(144 * bitsPerSecond / h.SampleRate + (h.Padding ? 1 : 0));
  }
  return h;
}

bool WalkMpegFrames(const std::string& fileName, TMpegFrameWalk& walk) {
  walk = {};
  // A clip is a regular file; anything else is not read (a FIFO would block).
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::vector<uint8_t> buffer(65536);
  uint64_t bufferStart = 0, bufferLength = 0;
  // The 4 header bytes at pos, read through the buffer.
  auto headerAt = [&](uint64_t pos) -> const uint8_t* {
    if (pos < bufferStart || pos + 4 > bufferStart + bufferLength) {
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(pos));
      if (n < 4) return nullptr;
      bufferStart = pos;
      bufferLength = static_cast<uint64_t>(n);
    }
    return buffer.data() + (pos - bufferStart);
  };

  auto sameKind = [](const TMpegFrameHeader& a, const TMpegFrameHeader& b) {
    return a.Version == b.Version && a.Layer == b.Layer && a.SampleRate == b.SampleRate;
  };
  auto headerOf = [&](uint64_t pos) -> std::optional<TMpegFrameHeader> {
    if (pos + 4 > size) return std::nullopt;
    const uint8_t* p = headerAt(pos);
    return p ? DecodeMpegFrameHeader(p) : std::nullopt;
  };

  // The first frame: the bytes before it are the tail of the frame that the
  // clip before began. A header counts when the next one follows it.
  std::optional<TMpegFrameHeader> first;
  uint64_t pos = 0;
  for (; pos < kFirstFrameWithin && pos + 4 <= size; ++pos) {
    const auto h = headerOf(pos);
    if (!h || pos + h->Length > size) continue;
    const uint64_t next = pos + h->Length;
    const auto following = headerOf(next);
    if (next == size || (following && sameKind(*h, *following))) {
      first = h;
      break;
    }
  }
  if (!first) pos = 0;
  walk.FirstFrame = first ? pos : 0;
  while (first && pos + 4 <= size) {
    const auto h = headerOf(pos);
    if (!h || pos + h->Length > size || !sameKind(*h, *first)) break;
    ++walk.Frames;
    walk.Samples += static_cast<uint64_t>(h->Samples);
    pos += h->Length;
  }
  walk.WholeBytes = walk.Frames > 0 ? pos : 0;
  walk.SampleRate = first ? first->SampleRate : 0;
  ::close(fd);
  return true;
}

}  // namespace tw
