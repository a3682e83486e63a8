#pragma once
// A channel's archive for tests and benchmarks, filled as the archiver fills
// it: in a temporary folder laid out as the service keeps it
// (<tmp>/Data/DB/Channel(1).gal, the clips in <tmp>/Data/Channel(1)/), each
// segment filed through an updater of its own with the archiver's calls and
// fields (added in the recording state with room made, its clip file
// created, then completed with its real size and length), back to back from
// 2021-01-01 00:00 UTC at 64 kbit/s.
//
// The archive is sized to be full at the entries asked for: the slots a
// tenth more (as the start-up preparation gives them, at least 2400), the
// largest entry a segment's bytes and 5 %, the space just short of one more
// segment. So each segment filed afterwards makes room by removing the
// oldest entry, as a full archive does.
#include <cstdint>
#include <string>

#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "shared/archive/AudioListUpdater.h"

namespace tw::testing {

struct ArchiveShape {
  int32_t Entries = 6;
  int32_t SegmentMinutes = 240;
  // Segments per recording session; 0 for one session over all of them.
  int32_t SegmentsPerSession = 0;
  // Bytes written into each clip file (the index states the segment's real size).
  int64_t ClipFileBytes = 0;
};

class ArchiveFixture {
 public:
  // Fills the archive; Error() tells why when that failed.
  explicit ArchiveFixture(const ArchiveShape& shape);
  // The same in the data tree under base (a logger's home, say): its
  // Data/DB/Channel(1).gal and Data/Channel(1)/ (empty: a temporary folder
  // of its own).
  ArchiveFixture(const ArchiveShape& shape, const std::string& base);

  // The archiver's start of a segment, through an updater of its own: the
  // entry added (making room) and its clip file created; the entry's id, 0
  // on failure.
  int32_t StartSegment();
  // The archiver's end of a segment: the entry completed.
  bool FinishSegment(int32_t id);
  bool FileSegment() { return FinishSegment(StartSegment()); }
  // The same through an updater open on the index.
  int32_t StartSegment(TAudioListUpdater& updater);
  bool FinishSegment(TAudioListUpdater& updater, int32_t id);
  // The entry of the n-th segment as the archiver files it.
  TAudioClipTransferObject SegmentEntry(int64_t n) const;

  const std::string& Error() const { return fError; }
  const ArchiveShape& Shape() const { return fShape; }
  const std::string& IndexFile() const { return fIndexFile; }
  const std::string& ClipFolder() const { return fClipFolder; }
  // Segments filed so far.
  int64_t Segments() const { return fSegments; }
  // Start of the n-th segment filed (0 for the first), as the index keeps it.
  DayTime SegmentStart(int64_t n) const;
  int32_t SegmentMs() const { return fShape.SegmentMinutes * 60000; }
  // A segment's size in the index: what it claims while recording, and its real size.
  double SegmentEstimate() const;
  double SegmentBytes() const;
  // The recording session of the n-th segment.
  int32_t SegmentSession(int64_t n) const;

 private:
  ArchiveShape fShape;
  TempDir fDir{"twarchive"};
  std::string fIndexFile, fClipFolder, fError;
  int64_t fSegments = 0;
};

}  // namespace tw::testing
