// The timeline kept of an index between requests: brought up to date by
// reading what was written since, the same as a timeline read whole, and
// read whole again where the file was changed in a way this process did not
// see.
#include "service/commands/ArchiveTimeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "core/Files.h"
#include "shared/archive/testing/ArchiveFixture.h"

namespace tw {
namespace {

using testing::ArchiveFixture;
using testing::ArchiveShape;

// The timeline of the index read whole.
std::shared_ptr<const TArchiveTimeline> ReadWhole(const std::string& indexFile) {
  AudioListFile file;
  if (!file.Open(indexFile, AudioListFile::Mode::ReadOnly)) return nullptr;
  return TArchiveTimeline::Read(file, nullptr);
}

// The two timelines hold the same entries in the same sessions.
void ExpectSame(const TArchiveTimeline& kept, const TArchiveTimeline& whole) {
  ASSERT_EQ(kept.Entries().size(), whole.Entries().size());
  for (size_t i = 0; i < kept.Entries().size(); ++i) {
    const TArchiveEntry &a = kept.Entries()[i], &b = whole.Entries()[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(a.Sane, b.Sane);
    EXPECT_EQ(a.Id, b.Id);
    EXPECT_EQ(a.Length, b.Length);
    EXPECT_EQ(a.Start, b.Start);
    EXPECT_TRUE(a.FileSize == b.FileSize || (std::isnan(a.FileSize) && std::isnan(b.FileSize)));
    EXPECT_EQ(a.Session, b.Session);
    EXPECT_EQ(a.Flags, b.Flags);
  }
  ASSERT_EQ(kept.Runs().size(), whole.Runs().size());
  for (size_t r = 0; r < kept.Runs().size(); ++r) {
    EXPECT_EQ(kept.Runs()[r].First, whole.Runs()[r].First);
    EXPECT_EQ(kept.Runs()[r].Last, whole.Runs()[r].Last);
    EXPECT_EQ(kept.Runs()[r].RowBytes, whole.Runs()[r].RowBytes);
  }
  EXPECT_EQ(kept.Recording(), whole.Recording());
}

// Per segment the archiver adds an entry (making room: the oldest goes) and
// completes it; a request between the two finds it recording.
TEST(ArchiveTimelineTest, ARequestReadsWhatWasWrittenSinceAsMuchInALargeArchiveAsInASmallOne) {
  for (int32_t entries : {60, 1200}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    ArchiveFixture archive(ArchiveShape{entries, 30, 7});
    ASSERT_EQ(archive.Error(), "");
    const std::string& index = archive.IndexFile();

    auto first = CurrentArchiveTimeline(index);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->EntriesRead(), static_cast<size_t>(entries));
    // Nothing written: the same timeline, nothing read.
    EXPECT_EQ(CurrentArchiveTimeline(index), first);

    const int32_t id = archive.StartSegment();
    ASSERT_NE(id, 0);
    auto recording = CurrentArchiveTimeline(index);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->EntriesRead(), 1u);  // the new entry
    ASSERT_EQ(recording->Recording().size(), 1u);
    EXPECT_EQ(recording->Entries()[recording->Recording()[0]].Id, id);
    ExpectSame(*recording, *ReadWhole(index));

    ASSERT_TRUE(archive.FinishSegment(id));
    auto finished = CurrentArchiveTimeline(index);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->EntriesRead(), 1u);  // the completed one
    EXPECT_TRUE(finished->Recording().empty());
    ExpectSame(*finished, *ReadWhole(index));
    ASSERT_TRUE(finished->PositionOfId(id));
    EXPECT_EQ(*finished->PositionOfId(id), finished->Entries().size() - 1);

    // Segments filed while no request came, sessions ending among them.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(archive.FileSegment());
    auto later = CurrentArchiveTimeline(index);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->EntriesRead(), 9u);
    ExpectSame(*later, *ReadWhole(index));
    EXPECT_FALSE(later->PositionOfId(id - 1));  // not an id the index lists
  }
}

// The size field of a slot's extra record, written straight into the file
// as another program would (the file's time then set apart from any write
// of this process).
void WriteSizeFromOutside(const std::string& indexFile, int32_t slot, double size) {
  AudioListFile file;
  ASSERT_TRUE(file.Open(indexFile, AudioListFile::Mode::ReadOnly));
  TAudioListStream db;
  ASSERT_EQ(db.Open(&file, 1), kAlOk);
  std::optional<TAudioClipExtraInfo> extra = db.fGetClipExtraInfoEntry(slot);
  ASSERT_TRUE(extra);
  extra->SetFileSize(size);
  const off_t at = db.Header().ExtraInfoOffset() + static_cast<off_t>(slot) * kAudioClipExtraInfoSize;
  const int fd = ::open(indexFile.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, extra->bytes.data(), extra->bytes.size(), at), static_cast<ssize_t>(extra->bytes.size()));
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST(ArchiveTimelineTest, AFileChangedOtherwiseIsReadWhole) {
  ArchiveFixture archive(ArchiveShape{40, 30, 0});
  ASSERT_EQ(archive.Error(), "");
  const std::string& index = archive.IndexFile();
  auto before = CurrentArchiveTimeline(index);
  ASSERT_TRUE(before);
  const TArchiveEntry third = before->Entries()[2];

  // Through a stream of this process, in place: the entry is read again.
  {
    AudioListFile file;
    ASSERT_TRUE(file.Open(index, AudioListFile::Mode::ReadWrite));
    TAudioListStream db;
    ASSERT_EQ(db.Open(&file, 1), kAlOk);
    auto extra = db.fGetClipExtraInfoEntry(ClipIdSlot(third.Id));
    ASSERT_TRUE(extra);
    extra->SetFileSize(std::nan(""));
    ASSERT_EQ(db.fSetClipExtraInfoEntry(ClipIdSlot(third.Id), *extra), kAlOk);
  }
  auto spoiled = CurrentArchiveTimeline(index);
  ASSERT_TRUE(spoiled);
  EXPECT_EQ(spoiled->EntriesRead(), 1u);
  EXPECT_FALSE(spoiled->Entries()[2].Sane);
  ExpectSame(*spoiled, *ReadWhole(index));

  // By another program: all of it is read.
  WriteSizeFromOutside(index, ClipIdSlot(third.Id), 12345);
  auto outside = CurrentArchiveTimeline(index);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->EntriesRead(), 40u);
  ASSERT_TRUE(outside->Entries()[2].Sane);
  EXPECT_EQ(outside->Entries()[2].FileSize, 12345);

  // Another file put in its place (an archive of other entries): read anew.
  ArchiveFixture other(ArchiveShape{25, 240, 0});
  ASSERT_EQ(other.Error(), "");
  ASSERT_EQ(::rename(other.IndexFile().c_str(), index.c_str()), 0);
  auto replaced = CurrentArchiveTimeline(index);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->EntriesRead(), 25u);
  EXPECT_EQ(replaced->Entries().size(), 25u);

  // Gone: none, and no error thrown.
  ASSERT_EQ(::unlink(index.c_str()), 0);
  EXPECT_FALSE(CurrentArchiveTimeline(index));
}

}  // namespace
}  // namespace tw
