// The timeline kept of an index between requests: brought up to date by
// reading what was written since, the same as a timeline read whole, and
// read whole again where the file was changed in a way this process did not
// see.
#include "service/commands/ArchiveTimeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "service/commands/ClientCommands.h"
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
    EXPECT_EQ(a.FileBytes, b.FileBytes);
    EXPECT_EQ(a.Recorded, b.Recorded);
  }
  ASSERT_EQ(kept.Runs().size(), whole.Runs().size());
  for (size_t r = 0; r < kept.Runs().size(); ++r) {
    EXPECT_EQ(kept.Runs()[r].First, whole.Runs()[r].First);
    EXPECT_EQ(kept.Runs()[r].Last, whole.Runs()[r].Last);
    EXPECT_EQ(kept.Runs()[r].From, whole.Runs()[r].From);
    EXPECT_EQ(kept.Runs()[r].To, whole.Runs()[r].To);
    EXPECT_EQ(kept.Runs()[r].RowTo, whole.Runs()[r].RowTo);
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

// Another process changes the index through the index's own code (its own
// updater, its own lock): the child of a fork, which ends when it is done.
void InAnotherProcess(const std::string& index, const std::function<int32_t(TAudioListUpdater&)>& change) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AudioListFile file;
    TAudioListUpdater updater;
    const bool ok = file.Open(index, AudioListFile::Mode::ReadWrite) && updater.Open(&file, index) == kAlOk &&
                    change(updater) == kAlOk;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's change failed";
}

// An entry of the other process: a 30-minute segment of 1000 bytes a second
// from `start`, in a session of its own, its clip file holding `fileBytes`.
TAudioClipTransferObject OtherEntry(DayTime start, bool recording) {
  TAudioClipTransferObject e;
  e.Length = 1800000;
  e.Rate = 48000;
  e.Channels = 1;
  e.Flags = ClipFlag(acf_UTC_TIMES) | (recording ? ClipFlag(acf_RECORDING) : 0);
  e.ClipType = act_MPEG3;
  e.FileSize = recording ? 1800000 * 1.01 : 1800000;
  e.DateFiled = start;
  e.UseCount = 900;
  return e;
}

// A second writer's changes, each followed by a write of this process (the
// archiver filing its next segment) before the next request: every one is
// seen by that request, in the entries, the sessions list and a range. (A
// view that compared only the file's time with the one its own last write
// left took the other's completion of a recording for none.)
TEST(ArchiveTimelineTest, AnotherWritersChangesAreSeenAlsoWhenThisProcessWroteSince) {
  ArchiveFixture archive(ArchiveShape{60, 30, 7, 16});
  ASSERT_EQ(archive.Error(), "");
  const std::string& index = archive.IndexFile();
  const DayTime t = archive.SegmentStart(0) - 10;  // well before the archive
  const DayTime s = kOneSecond;
  std::string text, error;
  ASSERT_TRUE(CurrentArchiveTimeline(index));
  auto row = [&](DayTime from, DayTime to, double bytes) {
    return "\"" + FormatFloat(from) + "\",\"" + FormatFloat(to) + "\",\"" + FormatFloat(bytes) + "\"\r\n";
  };
  // The bytes of the range from t + at, 10 s long; none when it is refused.
  auto rangeBytes = [&](double at) -> int64_t {
    auto r = FindArchiveClips(index, t + at * s, t + (at + 10) * s, error);
    return r ? r->TotalBytes : -1;
  };
  auto clipOf = [&](int32_t id) { return archive.ClipFolder() + ClipFilePrefix(id) + ".mp3"; };
  int32_t id = 0, reused = 0;
  struct Step {
    const char* what;
    std::function<int32_t(TAudioListUpdater&)> change;
    std::function<void()> expect;
  } steps[] = {
      {"AddEntry",
       [&](TAudioListUpdater& u) {
         TAudioClipTransferObject e = OtherEntry(t, true);
         const int32_t r = u.AddEntry(e, false, false);
         tw::testing::WriteFile(u.GetClipFileName(index, e.Id, act_MPEG3), std::string(1800000, 'o'));
         return r;
       },
       [&] {
         const auto tl = CurrentArchiveTimeline(index);
         ASSERT_TRUE(tl);
         ASSERT_EQ(tl->Recording().size(), 1u);  // the other's
         id = tl->Entries()[tl->Recording().front()].Id;
         ASSERT_TRUE(ListSessionsText(index, text, error)) << error;
         EXPECT_NE(text.find(row(t, t + 1800 * s, 1800000)), std::string::npos) << text;
         EXPECT_EQ(rangeBytes(700), 10000);
       }},
      {"RecordCompleted",  // shortened from 30 to 10 minutes
       [&](TAudioListUpdater& u) { return u.RecordCompleted(id, 600000, 600000); },
       [&] {
         ASSERT_TRUE(ListSessionsText(index, text, error)) << error;
         EXPECT_NE(text.find(row(t, t + 600 * s, 600000)), std::string::npos) << text;
         EXPECT_EQ(rangeBytes(300), 10000);
         EXPECT_EQ(rangeBytes(700), -1);
       }},
      {"DeleteEntry",
       [&](TAudioListUpdater& u) { return u.DeleteEntry(id); },
       [&] {
         ASSERT_TRUE(ListSessionsText(index, text, error)) << error;
         EXPECT_EQ(text.find("\"" + FormatFloat(t) + "\""), std::string::npos) << text;
         EXPECT_EQ(rangeBytes(300), -1);
       }},
      {"an entry filed into the freed slot",
       [&](TAudioListUpdater& u) {
         TAudioClipTransferObject e = OtherEntry(t + 3600 * s, false);
         const int32_t r = u.AddEntry(e, false, false);
         tw::testing::WriteFile(u.GetClipFileName(index, e.Id, act_MPEG3), std::string(1800000, 'p'));
         return r;
       },
       [&] {
         const auto tl = CurrentArchiveTimeline(index);
         ASSERT_TRUE(tl);
         for (const TArchiveEntry& e : tl->Entries())
           if (e.Start == t + 3600 * s) reused = e.Id;
         EXPECT_EQ(ClipIdSlot(reused), ClipIdSlot(id));
         EXPECT_NE(reused, id);
         ASSERT_TRUE(ListSessionsText(index, text, error)) << error;
         EXPECT_NE(text.find(row(t + 3600 * s, t + 5400 * s, 1800000)), std::string::npos) << text;
         auto r = FindArchiveClips(index, t + 3900 * s, t + 3910 * s, error);
         ASSERT_TRUE(r) << error;
         EXPECT_EQ(r->ClipFiles, std::vector<std::string>{clipOf(reused)});
         EXPECT_EQ(r->FirstFileOffset, 300000);
       }},
  };
  int32_t recording = archive.StartSegment();
  ASSERT_NE(recording, 0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(CurrentArchiveTimeline(index));  // a request before the change
    InAnotherProcess(index, step.change);
    // The archiver writes after the other: it completes its segment, or
    // files the next (which would complete a recording nobody finished: so
    // not while the other's is recording).
    if (recording) {
      ASSERT_TRUE(archive.FinishSegment(recording));
      recording = 0;
    } else {
      recording = archive.StartSegment();
      ASSERT_NE(recording, 0);
    }
    step.expect();
    const auto kept = CurrentArchiveTimeline(index);
    ASSERT_TRUE(kept);
    ExpectSame(*kept, *ReadWhole(index));
  }
}

// The runs a write of the archiver touches are built again, no more: an
// archive of a session per segment (as many runs as entries) builds two
// runs when one segment goes, one is added and one completed.
TEST(ArchiveTimelineTest, AWriteBuildsTheRunsItTouches) {
  ArchiveFixture archive(ArchiveShape{1200, 30, 1});
  ASSERT_EQ(archive.Error(), "");
  const std::string& index = archive.IndexFile();
  auto first = CurrentArchiveTimeline(index);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RunsBuilt(), 1200u);
  const int32_t id = archive.StartSegment();
  ASSERT_NE(id, 0);
  auto added = CurrentArchiveTimeline(index);
  ASSERT_TRUE(added);
  EXPECT_LE(added->RunsBuilt(), 2u);
  ExpectSame(*added, *ReadWhole(index));
  ASSERT_TRUE(archive.FinishSegment(id));
  auto finished = CurrentArchiveTimeline(index);
  ASSERT_TRUE(finished);
  EXPECT_LE(finished->RunsBuilt(), 2u);
  EXPECT_EQ(finished->EntriesRead(), 1u);
  ExpectSame(*finished, *ReadWhole(index));
}

void KeepUpToDate(uint32_t seed);

// Whatever this process writes, in any order, the timeline brought up to
// date is the one read whole: segments filed and completed, entries removed
// anywhere, sessions whose clock was set back, a clip being recorded whose
// file grows. The places of ranges are compared too.
TEST(ArchiveTimelineTest, KeptUpToDateItIsTheTimelineReadWhole) {
  for (uint32_t seed : {12345u, 777u, 4242u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    KeepUpToDate(seed);
    if (::testing::Test::HasFailure()) break;
  }
}

void KeepUpToDate(uint32_t seed) {
  ArchiveFixture archive(ArchiveShape{50, 30, 7, 16});
  ASSERT_EQ(archive.Error(), "");
  const std::string& index = archive.IndexFile();
  ASSERT_TRUE(CurrentArchiveTimeline(index));
  AudioListFile file;
  ASSERT_TRUE(file.Open(index, AudioListFile::Mode::ReadWrite));
  TAudioListUpdater updater;
  ASSERT_EQ(updater.Open(&file, index), kAlOk);
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  int32_t recording = 0, session = 5000;
  const DayTime begin = archive.SegmentStart(0);
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto before = CurrentArchiveTimeline(index);
    ASSERT_TRUE(before);
    switch (next(6)) {
      case 0:  // the archiver's next segment, or the end of the one it records
        if (recording) {
          ASSERT_TRUE(archive.FinishSegment(updater, recording));
          recording = 0;
        } else {
          recording = archive.StartSegment(updater);
          ASSERT_NE(recording, 0);
        }
        break;
      case 1: {  // an entry removed anywhere
        const auto& entries = before->Entries();
        if (entries.size() < 10) break;
        const TArchiveEntry& e = entries[next(static_cast<uint32_t>(entries.size()))];
        if (!e.Recording()) EXPECT_EQ(updater.DeleteEntry(e.Id), kAlOk);
        break;
      }
      case 2: {  // a session whose clock was set back: it claims older times
        if (recording) break;  // making room completes any recording
        TAudioClipTransferObject e = archive.SegmentEntry(archive.Segments());
        e.DateFiled = begin + next(static_cast<uint32_t>(archive.Segments())) / 48.0;
        e.UseCount = ++session;
        e.Flags = ClipFlag(acf_UTC_TIMES);
        e.FileSize = archive.SegmentBytes();
        EXPECT_EQ(updater.AddEntry(e, true, false), kAlOk);
        tw::testing::WriteFile(updater.GetClipFileName(index, e.Id, act_MPEG3), "x");
        break;
      }
      case 3:  // the clip being recorded grows
        if (recording)
          tw::testing::WriteFile(updater.GetClipFileName(index, recording, act_MPEG3),
                                 std::string(1000 * next(1000), 'r'));
        break;
      default:  // nothing written
        break;
    }
    const auto kept = CurrentArchiveTimeline(index);
    const auto whole = ReadWhole(index);
    ASSERT_TRUE(kept && whole);
    ExpectSame(*kept, *whole);
    if (::testing::Test::HasFailure()) break;
    for (int probe = 0; probe < 8; ++probe) {
      const DayTime from = begin + next(100000) / 1000.0;
      const auto a = kept->FindStart(from, from + 0.01), b = whole->FindStart(from, from + 0.01);
      ASSERT_EQ(a.has_value(), b.has_value()) << "from " << from;
      if (!a) continue;
      EXPECT_EQ(a->Entry, b->Entry);
      EXPECT_EQ(a->At, b->At);
      EXPECT_EQ(a->HiddenFrom, b->HiddenFrom);
    }
  }
}

// Requests on threads of their own while the archiver files segments: the
// view is brought up to date in place when no request holds it, in a copy
// when one does, and every request sees a whole state of the index.
TEST(ArchiveTimelineConcurrencyTest, RequestsWhileTheArchiverFilesSeeWholeStates) {
  // Clip files that hold the ten seconds asked for (8000 bytes a second).
  ArchiveFixture archive(ArchiveShape{200, 30, 3, 100000});
  ASSERT_EQ(archive.Error(), "");
  const std::string& index = archive.IndexFile();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int64_t> newest{archive.Segments() - 1};
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t)
    requests.emplace_back([&] {
      std::string error, text;
      while (!done) {
        // A finished segment that stays listed while the archiver files on.
        const int64_t n = newest - 5;
        const DayTime from = archive.SegmentStart(n) + kOneSecond;
        auto r = FindArchiveClips(index, from, from + 10 * kOneSecond, error);
        if (!r || r->ClipFiles.size() != 1 || std::fabs(r->RangeStart - from) > 1e-9 ||
            std::fabs(r->RangeEnd - from - 10 * kOneSecond) > 1e-9)
          ++wrong;
        if (!ListSessionsText(index, text, error) || text.empty()) ++wrong;
      }
    });
  for (int i = 0; i < 60; ++i) {
    const int32_t id = archive.StartSegment();
    newest = archive.Segments() - 1;
    if (!archive.FinishSegment(id)) ++wrong;
  }
  done = true;
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(wrong, 0);
  const auto kept = CurrentArchiveTimeline(index);
  ASSERT_TRUE(kept);
  ExpectSame(*kept, *ReadWhole(index));
}

}  // namespace
}  // namespace tw
