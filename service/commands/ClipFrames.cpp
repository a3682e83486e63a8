#include "service/commands/ClipFrames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/Files.h"
#include "service/commands/ArchiveTimeline.h"
#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {

namespace {

// A clip file opened for reading, with its size; closed when it goes.
struct OpenClip {
  int fd = -1;
  int64_t size = -1;
  explicit OpenClip(const std::string& fileName) {
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) size = st.st_size;
  }
  ~OpenClip() {
    if (fd >= 0) ::close(fd);
  }
  OpenClip(const OpenClip&) = delete;
  OpenClip& operator=(const OpenClip&) = delete;

  // Bytes [from, from + count), fewer where the file ends or cannot be read.
  std::string Read(int64_t from, int64_t count) const {
    std::string bytes;
    if (fd < 0 || count <= 0 || from < 0) return bytes;
    bytes.resize(static_cast<size_t>(count));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The clip before FileName in the index when it belongs to the same
// recording session (its stream runs on into FileName); empty when none.
// FileName's entry is found by the id its name holds.
std::string PreviousClipOfSession(const std::string& IndexFileName, const std::string& FileName) {
  const std::optional<int32_t> id = ClipIdOfFileName(FileName);
  const std::shared_ptr<const TArchiveTimeline> timeline = id ? CurrentArchiveTimeline(IndexFileName) : nullptr;
  const std::optional<size_t> at = timeline ? timeline->PositionOfId(*id) : std::nullopt;
  if (!at || *at == 0) return {};
  const TArchiveEntry& clip = timeline->Entries()[*at];
  const TArchiveEntry& previous = timeline->Entries()[*at - 1];
  if (!clip.Sane || !previous.Sane || previous.Session != clip.Session ||
      timeline->ClipFileName(IndexFileName, clip) != FileName)
    return {};
  return timeline->ClipFileName(IndexFileName, previous);
}

// The header of the clips' stream in Bytes: the first layer III header (of
// the clip's bit rate, within an eighth, when it is known) whose frame is
// followed by another of the same stream. A frame's data may hold what looks
// like a header of another kind, and where the frames repeat (a steady tone)
// it repeats with them: a layer I header of 576 bytes amid layer III frames
// of 144, say, is followed by its own kind in the fourth frame after it.
// The archive's clips are layer III at one bit rate, so such a chain is not
// taken for the stream. 0 when there is none.
uint32_t ClipStreamHeader(const std::string& Bytes_, double Kbps) {
  const uint8_t* data = Bytes(Bytes_);
  const size_t size = Bytes_.size();
  for (size_t p = 0; p + 4 <= size; ++p) {
    if (data[p] != 0xFF) continue;
    const uint32_t h = MpegHeaderAt(data + p);
    TMPEGData d, next;
    if (!DecodeMpegHeader(h, d) || d.Layer != 3) continue;
    if (Kbps > 0 && std::abs(d.BitRate - Kbps) > Kbps / 8) continue;
    if (p + d.FrameLength + 4 > size) continue;
    if (DecodeMpegHeader(MpegHeaderAt(data + p + d.FrameLength), next, h)) return h;
  }
  return 0;
}

struct StartCut {
  int64_t offset = 0;     // in the file that holds it
  bool inPrevious = false;
  bool reservoirHeld = true;
};

// Where the reply starts when the asked start is byte Target of Bytes,
// whose first Shift bytes are the end of the previous clip (size PrevSize)
// and the rest the bytes of the first clip from WindowStart on.
bool FindStart(const std::string& Bytes_, size_t Shift, int64_t PrevSize, int64_t WindowStart, size_t Target,
               double Kbps, uint32_t& Stream, StartCut& Cut) {
  Stream = ClipStreamHeader(Bytes_, Kbps);
  if (Stream == 0) return false;
  std::vector<TMpegFrameSpan> frames = FindMpegFrames(Bytes(Bytes_), Bytes_.size(), 0, Stream);
  if (frames.empty()) return false;
  // The frame that holds the asked start (the first one when the start lies before it).
  size_t f = 0;
  while (f + 1 < frames.size() && frames[f + 1].Offset <= Target) ++f;
  TMPEGData d;
  DecodeMpegHeader(frames[f].Header, d);
  int need = MpegMainDataBegin(Bytes(Bytes_) + frames[f].Offset, frames[f].Length, d);
  // Back by whole frames until their room for main data holds what this
  // frame takes from before its header.
  size_t s = f;
  while (need > 0 && s > 0 && frames[s - 1].Offset + frames[s - 1].Length == frames[s].Offset) {
    --s;
    DecodeMpegHeader(frames[s].Header, d);
    need -= MpegMainDataSize(d);
  }
  Cut.reservoirHeld = need <= 0;
  const size_t at = frames[s].Offset;
  Cut.inPrevious = at < Shift;
  Cut.offset = Cut.inPrevious ? PrevSize - static_cast<int64_t>(Shift - at) : WindowStart + static_cast<int64_t>(at - Shift);
  return true;
}

// Where a start at `asked` in the first clip (whose bytes from windowStart
// on are `window`) finds its frames when the start lies in the first frames
// of the clip: those may hold the end of a frame begun in the previous clip
// of the session and take their reservoir from it. False when the joined
// bytes show no frames (or there is no such clip).
bool StartInPreviousClip(const std::string& IndexFileName, TArchiveClipRange& Range, const std::string& window,
                         int64_t asked, uint32_t& stream, StartCut& cut) {
  const std::string previous = PreviousClipOfSession(IndexFileName, Range.ClipFiles.front());
  if (previous.empty()) return false;
  const OpenClip previousClip(previous);
  if (previousClip.size <= 0) return false;
  const int64_t tail = std::min<int64_t>(previousClip.size, kClipFrameScanBack);
  const std::string joined = previousClip.Read(previousClip.size - tail, tail) + window;
  if (!FindStart(joined, static_cast<size_t>(tail), previousClip.size, 0, static_cast<size_t>(tail + asked),
                 Range.FirstClipKbps, stream, cut))
    return false;
  if (cut.inPrevious) Range.ClipFiles.insert(Range.ClipFiles.begin(), previous);
  return true;
}

// Moves the start back to a frame header (first: the first clip, open); the
// stream's header, 0 when no frames were found.
uint32_t AlignStart(const std::string& IndexFileName, TArchiveClipRange& Range, const OpenClip& first) {
  const int64_t asked = std::clamp<int64_t>(Range.FirstFileOffset, 0, first.size);
  const int64_t windowStart = std::max<int64_t>(0, asked - static_cast<int64_t>(kClipFrameScanBack));
  const std::string window =
      first.Read(windowStart, std::min<int64_t>(first.size, asked + kClipFrameScanAhead) - windowStart);
  uint32_t stream = 0;
  StartCut cut;
  bool found = FindStart(window, 0, 0, windowStart, static_cast<size_t>(asked - windowStart), Range.FirstClipKbps,
                         stream, cut);
  const bool atClipStart = found ? (!cut.reservoirHeld || asked < cut.offset) : asked < 4096;
  if (windowStart == 0 && atClipStart) {
    uint32_t joinedStream = 0;
    StartCut joinedCut;
    if (StartInPreviousClip(IndexFileName, Range, window, asked, joinedStream, joinedCut)) {
      found = true;
      cut = joinedCut;
      stream = joinedStream;
    }
  }
  if (found) Range.FirstFileOffset = cut.offset;
  return stream;
}

// Moves the end to the end of the frame that holds it, in the last clip
// (open); its part begins at partStart (the start, when the range lies in
// one clip).
void AlignEnd(TArchiveClipRange& Range, const OpenClip& last, uint32_t stream, int64_t partStart) {
  if (last.size <= 0) return;
  int64_t end = Range.LastFileMaxPosition;
  if (end <= 0 || end > last.size) end = last.size;
  const int64_t from = std::max<int64_t>(partStart, end - static_cast<int64_t>(kClipFrameScanBack));
  const std::string tail = last.Read(from, std::min<int64_t>(last.size, end + kClipFrameScanAhead) - from);
  if (stream == 0) stream = ClipStreamHeader(tail, Range.FirstClipKbps);
  std::vector<TMpegFrameSpan> frames;
  if (stream != 0) frames = FindMpegFrames(Bytes(tail), tail.size(), 0, stream);
  if (frames.empty()) return;
  const size_t target = static_cast<size_t>(end - from);
  size_t g = 0;
  while (g + 1 < frames.size() && frames[g].Offset + frames[g].Length < target) ++g;
  const int64_t newEnd = from + static_cast<int64_t>(frames[g].Offset + frames[g].Length);
  if (newEnd > partStart) Range.LastFileMaxPosition = newEnd;
}

// The bytes of the range at its positions.
int64_t RangeBytes(const TArchiveClipRange& Range) {
  if (Range.ClipFiles.size() == 1) return std::max<int64_t>(0, Range.LastFileMaxPosition - Range.FirstFileOffset);
  int64_t total = std::max<int64_t>(0, FileSizeOf(Range.ClipFiles.front()) - Range.FirstFileOffset);
  for (size_t k = 1; k + 1 < Range.ClipFiles.size(); ++k) total += std::max<int64_t>(0, FileSizeOf(Range.ClipFiles[k]));
  return total + Range.LastFileMaxPosition;
}

}  // namespace

void AlignClipRangeToFrames(const std::string& IndexFileName, TArchiveClipRange& Range) {
  if (Range.ClipFiles.empty()) return;
  const std::string first = Range.ClipFiles.front();
  const OpenClip firstClip(first);
  if (firstClip.size <= 0) return;
  const uint32_t stream = AlignStart(IndexFileName, Range, firstClip);
  const bool oneFile = Range.ClipFiles.size() == 1;
  const int64_t partStart = oneFile ? Range.FirstFileOffset : 0;
  if (Range.ClipFiles.back() == first) {
    AlignEnd(Range, firstClip, stream, partStart);
  } else {
    AlignEnd(Range, OpenClip(Range.ClipFiles.back()), stream, partStart);
  }
  Range.TotalBytes = RangeBytes(Range);
}

}  // namespace tw
