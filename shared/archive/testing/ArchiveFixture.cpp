/*
 * Builds an index whose space is used up at the entries asked for, then files segments into it one
 * by one. StartSegment adds an entry in the recording state and writes its clip file;
 * FinishSegment completes that entry by its id. The counter fSegments numbers the segments and so
 * sets the next one's start, title and session; it goes up at the start, whether or not the
 * segment is finished.
 */
#include "shared/archive/testing/ArchiveFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "core/Files.h"
#include "shared/archive/AudioList.h"

namespace tw::testing {

namespace {

constexpr double kBytesPerSecond = 64000 / 8;
constexpr int32_t kFewestSlots = 2400;
constexpr const char* kFiledBy = "QUV Audio Logger";

FileTimeTicks FirstStart() {
  DayTime day = 0;
  TryEncodeDate(2021, 1, 1, day);
  return DaysToTicks(day);
}

// "From Fri 00:00:00"
std::string Title(DayTime start) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const DateTimeParts p = DecodeDateTime(start);
  char text[32];
  std::snprintf(text, sizeof text, "From %s %02d:%02d:%02d", kDays[DayOfWeek(start) - 1], p.hour, p.minute, p.second);
  return text;
}

}  // namespace

ArchiveFixture::ArchiveFixture(const ArchiveShape& shape) : ArchiveFixture(shape, "") {}

// fDir is declared before the two paths, so its folder exists when they are built from it; it is
// made even when base is given.
ArchiveFixture::ArchiveFixture(const ArchiveShape& shape, const std::string& base)
    : fShape(shape),
      fIndexFile((base.empty() ? fDir.Path() : base) + "/Data/DB/Channel(1).gal"),
      fClipFolder((base.empty() ? fDir.Path() : base) + "/Data/Channel(1)/") {
  ForceDirectories(ExtractFileDir(fIndexFile));
  ForceDirectories(fClipFolder);
  const int32_t entries = std::max(shape.Entries, 1);
  // 6 entries give 7 slots, raised to 2400; 52,608 entries give 57,869.
  const int32_t slots = std::clamp(entries + (entries + 9) / 10, kFewestSlots, kAudioListMaxEntries);
  // A 240-minute segment is 115,200,000 bytes and claims 116,352,000 while recording, which the 5
  // % here covers. With 6 entries the space below is 6.51 segments: six completed ones and a new
  // claim need 7.01, but 6.01 once the oldest is gone.
  const double largest = std::trunc(SegmentBytes() * 1.05);
  // Entries - 1 segments and the claim of one being recorded fit; one more does not.
  const double space = (entries - 1) * SegmentBytes() + SegmentEstimate() + SegmentBytes() / 2;
  AudioListFile file;
  if (!file.Open(fIndexFile, AudioListFile::Mode::Create) ||
      TAudioListStream::CreateList(&file, slots, fClipFolder, largest, space) != AudioListFileSize(slots)) {
    fError = "the archive index cannot be made";
    return;
  }
  file.Close();
  for (int32_t i = 0; i < entries; ++i) {
    if (!FileSegment()) {
      fError = "segment " + std::to_string(i) + " cannot be filed";
      return;
    }
  }
}

DayTime ArchiveFixture::SegmentStart(int64_t n) const {
  // Multiplied out in ticks from the first start, so rounding to days does not add up: segment 7
  // of 240 minutes starts 28 hours in, at 2021-01-02 04:00.
  return TicksToDays(FirstStart() + n * fShape.SegmentMinutes * kTicksPerMinute);
}

double ArchiveFixture::SegmentBytes() const { return kBytesPerSecond * 60.0 * fShape.SegmentMinutes; }
double ArchiveFixture::SegmentEstimate() const { return SegmentBytes() * 1.01; }

int32_t ArchiveFixture::SegmentSession(int64_t n) const {
  // With 2 segments per session, n of 0 and 1 give session 1, and 2 and 3 give session 2.
  return 1 + static_cast<int32_t>(fShape.SegmentsPerSession > 0 ? n / fShape.SegmentsPerSession : 0);
}

TAudioClipTransferObject ArchiveFixture::SegmentEntry(int64_t n) const {
  const DayTime start = SegmentStart(n);
  TAudioClipTransferObject entry;
  entry.Length = SegmentMs();
  entry.Rate = 48000;
  entry.Channels = 2;
  entry.Flags = ClipFlag(acf_RECORDING) | ClipFlag(acf_UTC_TIMES);
  entry.ClipType = act_MPEG3;
  entry.FileSize = SegmentEstimate();
  entry.DateFiled = start;
  entry.Title = Title(start);
  entry.HoldDate = 0;
  entry.FiledBy = kFiledBy;
  entry.UseCount = SegmentSession(n);
  return entry;
}

int32_t ArchiveFixture::StartSegment(TAudioListUpdater& updater) {
  TAudioClipTransferObject entry = SegmentEntry(fSegments);
  if (updater.AddEntry(entry, true, false) != kAlOk) return 0;
  const std::string clip = updater.GetClipFileName(fIndexFile, entry.Id, act_MPEG3);
  ::unlink(clip.c_str());
  WriteFile(clip, std::string(static_cast<size_t>(std::max<int64_t>(fShape.ClipFileBytes, 0)), 'm'));
  // Counted once the entry is added, so a failed add leaves its number to the next try.
  ++fSegments;
  return entry.Id;
}

bool ArchiveFixture::FinishSegment(TAudioListUpdater& updater, int32_t id) {
  return id != 0 && updater.RecordCompleted(id, SegmentBytes(), SegmentMs()) == kAlOk;
}

int32_t ArchiveFixture::StartSegment() {
  // Declared before the updater, so it is destroyed after it.
  AudioListFile file;
  TAudioListUpdater updater;
  if (!file.Open(fIndexFile, AudioListFile::Mode::ReadWrite) || updater.Open(&file, fIndexFile) != kAlOk) return 0;
  return StartSegment(updater);
}

bool ArchiveFixture::FinishSegment(int32_t id) {
  AudioListFile file;
  TAudioListUpdater updater;
  return id != 0 && file.Open(fIndexFile, AudioListFile::Mode::ReadWrite) &&
         updater.Open(&file, fIndexFile) == kAlOk && FinishSegment(updater, id);
}

}  // namespace tw::testing
