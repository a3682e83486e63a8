#include "shared/mpeg/MpegFileWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {

namespace {

// Longer than any frame: where the first whole frame of a clip must begin.
constexpr uint64_t kFirstFrameWithin = 4096;

}  // namespace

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

  // The bit rate may change from frame to frame; the kind of stream may not.
  auto sameKind = [](const TMPEGData& a, const TMPEGData& b) {
    return a.Version == b.Version && a.Layer == b.Layer && a.SampleRate == b.SampleRate;
  };
  auto headerOf = [&](uint64_t pos) -> std::optional<TMPEGData> {
    if (pos + 4 > size) return std::nullopt;
    const uint8_t* p = headerAt(pos);
    TMPEGData d;
    if (!p || !DecodeMpegHeader(MpegHeaderAt(p), d)) return std::nullopt;
    return d;
  };

  // The first frame: the bytes before it are the tail of the frame that the
  // clip before began. A header counts when the next one follows it.
  std::optional<TMPEGData> first;
  uint64_t pos = 0;
  for (; pos < kFirstFrameWithin && pos + 4 <= size; ++pos) {
    const auto h = headerOf(pos);
    if (!h || pos + h->FrameLength > size) continue;
    const uint64_t next = pos + h->FrameLength;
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
    if (!h || pos + h->FrameLength > size || !sameKind(*h, *first)) break;
    ++walk.Frames;
    walk.Samples += static_cast<uint64_t>(MpegSamplesPerFrame(*h));
    pos += h->FrameLength;
  }
  walk.WholeBytes = walk.Frames > 0 ? pos : 0;
  walk.SampleRate = first ? first->SampleRate : 0;
  ::close(fd);
  return true;
}

}  // namespace tw
