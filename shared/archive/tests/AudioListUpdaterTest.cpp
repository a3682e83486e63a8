/*
 * Runs the updater on real database files and clip folders and checks its answers against the
 * header it keeps, the index file read back through separate stream objects, and the files in the
 * clip folder. Entries go from being added, perhaps as a recording, through completion or abort to
 * removal. Each addition and removal counts up both the header's version and the slot's own
 * counter, whose low half is part of the entry's id. Tests that place a hold install a fake clock
 * first, so the holds do not depend on the real time.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>

#include "ArchiveTestFiles.h"
#include "shared/mpeg/testing/MpegTestFrames.h"
#include "platform/time/FakeClock.h"
#include "shared/archive/AudioListUpdater.h"
#include "shared/archive/testing/ArchiveFixture.h"
#include "core/Files.h"

namespace tw {
namespace {

using archive_test::FileBytes;
using archive_test::UpdaterFixture;

TEST(AudioListUpdaterTest, RingDeletesOldestEntriesBySpaceAndBySlots) {
  UpdaterFixture fx;
  // 10 slots, at most 1000 per entry and 3000 in all. The deque repeats the updater's bookkeeping
  // independently, oldest entry first, and the two are compared after each addition.
  fx.OpenDb(10, 1000, 3000);
  struct Live {
    int32_t id;
    double size;
  };
  std::deque<Live> model;
  std::vector<int32_t> gone;
  double space = 0;
  int32_t adds = 0, deletes = 0, bySpace = 0, bySlots = 0;
  uint32_t seed = 12345;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // Mostly small entries, so that the slot count limits as often as the space.
    seed = seed * 1103515245u + 12345u;
    // The fixed seed makes every run the same, and unsigned arithmetic wraps by definition. Sizes
    // are 400 to 999 or 50 to 199, so none exceeds the largest entry and no addition is refused
    // for its size.
    const double size = (seed >> 16) % 3 == 0 ? 400 + (seed >> 8) % 600 : 50 + (seed >> 8) % 150;
    // When both limits are reached the slot limit gets the credit, so bySpace counts only
    // additions that space alone held up.
    if (model.size() >= 10) ++bySlots;
    else if (space + size > 3000) ++bySpace;
    // An entry fits with space + size up to 3000, the limit included, and fewer than 10 entries in
    // the list; until then the oldest goes.
    while (!(space + size <= 3000 && model.size() < 10)) {
      space -= model.front().size;
      gone.push_back(model.front().id);
      model.pop_front();
      ++deletes;
    }
    int32_t r;
    const int32_t id = fx.Add(size, false, true, &r);
    ASSERT_EQ(r, kAlOk);
    ++adds;
    model.push_back({id, size});
    space += size;

    const TAudioListHeader* h = fx.updater.Header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->EntryCount(), static_cast<int32_t>(model.size()));
    EXPECT_DOUBLE_EQ(h->SpaceInUse(), space);
    // Each addition and each removal counts one, so an addition that first removes three entries
    // raises the version by four.
    EXPECT_EQ(h->FileVersion(), adds + deletes);
    std::vector<int32_t> want;
    for (const auto& m : model) want.push_back(m.id);
    EXPECT_EQ(fx.LiveIds(), want);
    // All removed ids are looked at again in every round, so a file that came back when its slot
    // was reused would be found.
    for (int32_t g : gone) {
      EXPECT_FALSE(FileExists(fx.ClipFile(g))) << std::hex << g;
      EXPECT_FALSE(FileExists(fx.ClipFile(g, ".plt"))) << std::hex << g;
    }
    for (const auto& m : model) EXPECT_TRUE(FileExists(fx.ClipFile(m.id))) << std::hex << m.id;
  }
  ASSERT_GT(gone.size(), 20u);
  EXPECT_GT(bySpace, 3) << "the scenario must hit the space limit";
  EXPECT_GT(bySlots, 3) << "and the slot limit";

  // Every slot has been reused: the old ids of a slot differ from the new
  // one and are refused everywhere.
  const int32_t oldId = gone.front();
  // The slot of the first removed entry has a newer tenant by now. Both ids share the high 16 bits
  // and differ only in the version, which is what keeps the old id from reaching the new entry.
  int32_t liveInSlot = 0;
  for (const auto& m : model)
    if (ClipIdSlot(m.id) == ClipIdSlot(oldId)) liveInSlot = m.id;
  ASSERT_NE(liveInSlot, 0);
  EXPECT_NE(liveInSlot, oldId);
  // The code depends on the operation: delete, abort and rename report a failed read, while
  // completing and holding report an invalid source.
  EXPECT_EQ(fx.updater.DeleteEntry(oldId), kAlReadFailed);
  EXPECT_EQ(fx.updater.AbortRecording(oldId), kAlReadFailed);
  EXPECT_EQ(fx.updater.RecordCompleted(oldId, 1, 1), kAlInvalidSource);
  EXPECT_EQ(fx.updater.HoldEntry(oldId, 1, "x"), kAlInvalidSource);
  EXPECT_EQ(fx.updater.RenameEntry(oldId, "x"), kAlReadFailed);
  EXPECT_TRUE(FileExists(fx.ClipFile(liveInSlot)));
}

TEST(AudioListUpdaterTest, DeleteRemovesOnlyTheFilesOfThatVersion) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 10000);
  const int32_t id = fx.Add(500);
  // The slot's counter moves once when an entry is placed and once when it is removed, so version
  // + 2 belongs to the slot's next entry. Its clip name has the same slot digits and must survive.
  const std::string otherVersion = fx.clipDir + ClipFilePrefix(MakeClipId(ClipIdVersion(id) + 2, ClipIdSlot(id))) + ".mp3";
  tw::testing::WriteFile(otherVersion, "x");
  tw::testing::WriteFile(fx.ClipFile(id, ".extra.txt"), "x");
  EXPECT_EQ(fx.updater.DeleteEntry(id), kAlOk);
  EXPECT_FALSE(FileExists(fx.ClipFile(id)));
  EXPECT_FALSE(FileExists(fx.ClipFile(id, ".extra.txt")));
  EXPECT_TRUE(FileExists(otherVersion));
  EXPECT_EQ(fx.updater.Header()->EntryCount(), 0);
  EXPECT_EQ(fx.updater.Header()->SpaceInUse(), 0.0);
  EXPECT_EQ(fx.updater.DeleteEntry(id), kAlReadFailed) << "already gone";
}

TEST(AudioListUpdaterTest, RefusalsChangeNothing) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  // An hour ahead of the fake clock, which nothing in this test advances, so the holds stay in
  // force.
  const DayTime later = clock.NowDays() + 1.0 / 24;
  using Op = std::function<int32_t()>;
  // Builds the addition without running it. The inner lambda refers to fx, so it may be called
  // only while that fixture lives, which is within one turn of the loop below.
  auto add = [](UpdaterFixture& fx, double size, bool purge) {
    return [&fx, size, purge] {
      int32_t r;
      fx.Add(size, false, purge, &r);
      return r;
    };
  };
  const struct {
    const char* name;
    int32_t want;
    // setup brings the database into its state and returns the call under test, so that the state
    // can be recorded between the two.
    std::function<Op(UpdaterFixture&)> setup;
  } cases[] = {
      {"delete while recording", kAlRecording,
       [](UpdaterFixture& fx) -> Op {
         const int32_t id = fx.Add(100, true);
         return [&fx, id] { return fx.updater.DeleteEntry(id); };
       }},
      {"abort of a completed entry", kAlNotRecording,
       [](UpdaterFixture& fx) -> Op {
         const int32_t id = fx.Add(100);
         return [&fx, id] { return fx.updater.AbortRecording(id); };
       }},
      {"complete of a completed entry", kAlNotRecording,
       [](UpdaterFixture& fx) -> Op {
         const int32_t id = fx.Add(100);
         return [&fx, id] { return fx.updater.RecordCompleted(id, 5, 5); };
       }},
      {"delete of a held entry", kAlHeld,
       [&](UpdaterFixture& fx) -> Op {
         const int32_t id = fx.Add(100);
         EXPECT_EQ(fx.updater.HoldEntry(id, later, "op"), kAlOk);
         return [&fx, id] { return fx.updater.DeleteEntry(id); };
       }},
      {"delete of a held recording", kAlHeld,
       [&](UpdaterFixture& fx) -> Op {
         // An entry that is both held and recording answers kAlHeld, so the hold takes precedence
         // over the recording.
         const int32_t id = fx.Add(100, true);
         EXPECT_EQ(fx.updater.HoldEntry(id, later, "op"), kAlOk);
         return [&fx, id] { return fx.updater.DeleteEntry(id); };
       }},
      {"full database without purge", kAlFull,
       [&](UpdaterFixture& fx) -> Op {
         // Ten entries of 100 use 1000 of the 5000, so only the slots are short.
         for (int i = 0; i < 10; ++i) fx.Add(100);
         return add(fx, 100, false);
       }},
      {"full database and no space without purge", kAlSpaceExceeded,
       [&](UpdaterFixture& fx) -> Op {
         // Ten entries of 500 use up the slots and the 5000 at once; the missing space is what
         // gets reported.
         for (int i = 0; i < 10; ++i) fx.Add(500);
         return add(fx, 500, false);
       }},
      {"no space without purge", kAlSpaceExceeded,
       [&](UpdaterFixture& fx) -> Op {
         // Five slots are free but the 5000 are used to the last, so even a size of 1 is too much.
         for (int i = 0; i < 5; ++i) fx.Add(1000);
         return add(fx, 1, false);
       }},
      {"entry above the largest size", kAlEntryTooLarge, [&](UpdaterFixture& fx) { return add(fx, 1000.5, true); }},
      {"negative size", kAlBadArgument, [&](UpdaterFixture& fx) { return add(fx, -1, true); }},
      {"purge finds only held entries", kAlSpaceExceeded,
       [&](UpdaterFixture& fx) -> Op {
         // Purging is allowed, yet each of the five entries is held, so no room can be made and
         // none may be removed.
         for (int i = 0; i < 5; ++i) fx.updater.HoldEntry(fx.Add(1000), later, "op");
         return add(fx, 1000, true);
       }},
      {"lock refused", kAlLockRefused,
       [&](UpdaterFixture& fx) -> Op {
         fx.Add(100);
         // The handler answers through the reference; false has to stop the addition before it
         // changes the file.
         fx.updater.OnRequestLock = [](TAudioListUpdater&, bool& locked) { locked = false; };
         return add(fx, 100, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture fx;
    fx.OpenDb(10, 1000, 5000);
    const Op op = c.setup(fx);
    const std::vector<int32_t> ids = fx.LiveIds();
    const std::string before = FileBytes(fx.dbPath);
    EXPECT_EQ(op(), c.want);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole database files.
    EXPECT_TRUE(FileBytes(fx.dbPath) == before) << "the database changed";
    EXPECT_EQ(fx.LiveIds(), ids);
    for (int32_t id : ids) EXPECT_TRUE(FileExists(fx.ClipFile(id))) << std::hex << id;
  }
}

TEST(AudioListUpdaterTest, PurgeCompletesRecordingsAndPassesOverEntriesThatStay) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 3000);
  const int32_t held = fx.Add(1000);
  ASSERT_EQ(fx.updater.HoldEntry(held, clock.NowDays() + 1, "op"), kAlOk);
  const int32_t old = fx.Add(900);
  const int32_t rec = fx.Add(1000, true);  // clip file of 1000 bytes
  int32_t r;
  // 2900 of 3000 are claimed at this point. Completing the recording frees nothing, as its clip
  // really has 1000 bytes, and the held entry is passed over, so the entry of 900 has to go: 1000
  // + 1000 + 1000 = 3000 fits exactly.
  const int32_t added = fx.Add(1000, false, true, &r);
  ASSERT_EQ(r, kAlOk);
  // The recording was completed (not deleted), the held entry stayed, the oldest deletable one went.
  EXPECT_EQ(fx.LiveIds(), (std::vector<int32_t>{held, rec, added}));
  EXPECT_FALSE(FileExists(fx.ClipFile(old)));
  EXPECT_EQ(fx.updater.Header()->SpaceInUse(), 3000);
  EXPECT_EQ(fx.updater.DeleteEntry(rec), kAlOk) << "no longer recording";
}

TEST(AudioListUpdaterTest, AbortAndCompleteOfARecording) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 5000);
  const int32_t a = fx.Add(0, true);  // no size: claims the largest entry size
  EXPECT_EQ(fx.updater.Header()->SpaceInUse(), 1000);
  const int32_t b = fx.Add(800, true);
  // Completion swaps the claimed size for the real one: 1800 - 800 + 612.5 = 1612.5.
  EXPECT_EQ(fx.updater.RecordCompleted(b, 612.5, 59000), kAlOk);
  EXPECT_DOUBLE_EQ(fx.updater.Header()->SpaceInUse(), 1612.5);
  EXPECT_EQ(fx.updater.Header()->FileVersion(), 2) << "completing does not count as a change";
  EXPECT_EQ(fx.updater.AbortRecording(a), kAlOk);
  EXPECT_FALSE(FileExists(fx.ClipFile(a)));
  EXPECT_DOUBLE_EQ(fx.updater.Header()->SpaceInUse(), 612.5);
  EXPECT_EQ(fx.updater.DeleteEntry(b), kAlOk);
  EXPECT_EQ(fx.updater.Header()->SpaceInUse(), 0.0) << "exactly 0 with no entries left";
  // Two additions and two removals; an abort counts as a removal.
  EXPECT_EQ(fx.updater.Header()->FileVersion(), 4);

  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStream db;
  ASSERT_EQ(db.Open(&f, 1), kAlOk);
  // b is no longer in the list, so its record is read straight from its slot. Deletion leaves the
  // record there with the deleted flag and the length from its completion.
  const auto info = db.fGetClipInfoEntry(ClipIdSlot(b));
  EXPECT_EQ(info->Flags(), ClipFlag(acf_UTC_TIMES) | ClipFlag(acf_DELETED));
  EXPECT_EQ(info->Length(), 59000);
  EXPECT_EQ(*db.fGetVersionEntry(ClipIdSlot(b)), 2) << "placed and removed once";
}

// A recording's estimated size is revised in its entry and in the space
// accounting; an entry no longer recording, or a size that cannot be, is refused.
TEST(AudioListUpdaterTest, ARecordingsEstimatedSizeIsRevised) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 5000);
  const int32_t a = fx.Add(800, true);
  const int32_t b = fx.Add(300);
  // The old estimate is taken back before the new one is added: 1100 - 800 + 812.25 = 1112.25.
  ASSERT_EQ(fx.updater.ReviseRecordingSize(a, 812.25), kAlOk);
  EXPECT_DOUBLE_EQ(fx.updater.Header()->SpaceInUse(), 1112.25);
  EXPECT_EQ(fx.updater.ReviseRecordingSize(b, 400), kAlNotRecording);
  EXPECT_EQ(fx.updater.ReviseRecordingSize(a, -1), kAlBadArgument);
  EXPECT_EQ(fx.updater.ReviseRecordingSize(a, std::nan("")), kAlBadArgument);
  // 1 << 30 names slot 16384, far beyond the 10 slots.
  EXPECT_EQ(fx.updater.ReviseRecordingSize(1 << 30, 400), kAlInvalidSource);
  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStream db;
  ASSERT_EQ(db.Open(&f, 1), kAlOk);
  const auto extra = db.fGetClipExtraInfoEntry(ClipIdSlot(a));
  ASSERT_TRUE(extra);
  EXPECT_DOUBLE_EQ(extra->FileSize(), 812.25);
  // A revision is not a completion: the entry goes on recording.
  const auto info = db.fGetClipInfoEntry(ClipIdSlot(a));
  EXPECT_TRUE(HasClipFlag(info->Flags(), acf_RECORDING));
}

TEST(AudioListUpdaterTest, PurgeCompletesStaleRecordingsWithTheirRealSize) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 3000);
  const int32_t stale = fx.Add(1000, true, true, nullptr, 45000);
  tw::testing::WriteFile(fx.ClipFile(stale), std::string(300, 'm'));
  fx.Add(1000);
  // 2000 claimed and 500 more fit: only the completion of the stale recording works here.
  fx.Add(500, false, true);
  // Purging was allowed but not needed, as 2500 fits into 3000. The recording is completed all the
  // same, with the 300 bytes its clip has: 300 + 1000 + 500 = 1800.
  EXPECT_DOUBLE_EQ(fx.updater.Header()->SpaceInUse(), 1800);
  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStreamReader r;
  ASSERT_EQ(r.Open(&f, 16), kAlOk);
  ASSERT_EQ(r.GotoEntryId(stale), kAlOk);
  EXPECT_EQ(r.Flags(), ClipFlag(acf_UTC_TIMES));
  EXPECT_EQ(r.FileSize(), 300);
  EXPECT_EQ(r.Length(), 45000);
  EXPECT_EQ(r.Count(), 3);
}

TEST(AudioListUpdaterTest, VersionCountersBeyond16BitsStillMatchTheirIds) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 5000);
  {
    TAudioListStream db;
    ASSERT_EQ(db.Open(&fx.file, 1), kAlOk);
    // An id holds 16 bits of the counter, so 0x40000 would show as 0. The next placement makes it
    // 0x40001, of which the id shows 1, and the operations below have to match the two by their
    // low half.
    ASSERT_EQ(db.fSetVersionEntry(0, 0x40000), kAlOk);  // a slot used 131,072 times
    ASSERT_EQ(db.fSetVersionEntry(1, 0x7FFFFFFE), kAlOk);
  }
  const int32_t a = fx.Add(100, true);
  EXPECT_EQ(a, MakeClipId(1, 0));
  EXPECT_EQ(fx.updater.RecordCompleted(a, 90, 1000), kAlOk);
  EXPECT_EQ(fx.updater.RenameEntry(a, "kept"), kAlOk);
  EXPECT_EQ(fx.updater.DeleteEntry(a), kAlOk);
  const int32_t b = fx.Add(100);
  // 0x40001 became 0x40002 on deletion and 0x40003 on this placement.
  EXPECT_EQ(b, MakeClipId(0x40003, 0)) << "slot 0 is free again and is taken first";
  const int32_t c = fx.Add(100);
  EXPECT_EQ(c, MakeClipId(0x7FFFFFFF, 1));
  // 0x7FFFFFFF plus one does not fit a signed 32-bit integer, and plain signed counting would be
  // undefined there.
  EXPECT_EQ(fx.updater.DeleteEntry(c), kAlOk) << "the counter passes 2^31 without trouble";
  EXPECT_EQ(fx.updater.Header()->EntryCount(), 1);
}

TEST(AudioListUpdaterTest, CleanListRemovesStaleRecordings) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 10000);
  // Three recordings in a row and one further on. The entry after a removed one moves up in the
  // list, so a walk that simply stepped on would miss it.
  const int32_t s0 = fx.Add(100, true);
  const int32_t s1 = fx.Add(100, true);
  const int32_t s2 = fx.Add(100, true);
  const int32_t keep1 = fx.Add(100);
  const int32_t s3 = fx.Add(100, true);
  // A hold keeps an entry from being deleted, but not a stale recording without a frame from being
  // cleaned away.
  ASSERT_EQ(fx.updater.HoldEntry(s3, clock.NowDays() + 10, "op"), kAlOk);
  const int32_t keep2 = fx.Add(100);
  ASSERT_EQ(ClipIdSlot(s0), 0);
  fx.updater.CleanList();
  EXPECT_EQ(fx.LiveIds(), (std::vector<int32_t>{keep1, keep2}));
  for (int32_t id : {s0, s1, s2, s3}) EXPECT_FALSE(FileExists(fx.ClipFile(id))) << std::hex << id;
  EXPECT_TRUE(FileExists(fx.ClipFile(keep1)));
  EXPECT_EQ(fx.updater.Header()->SpaceInUse(), 200);
  EXPECT_EQ(fx.updater.Header()->FileVersion(), 6 + 4);
}

// A stale recording (the service was killed while it was filed) keeps what
// its clip holds: it is completed with its whole frames, the broken last one
// cut off. One whose clip holds no frame goes, as before.
TEST(AudioListUpdaterTest, CleanListCompletesStaleRecordingsFromTheirFrames) {
  UpdaterFixture fx;
  fx.OpenDb(10, 100000, 1000000);
  const int32_t cut = fx.Add(50000, true), whole = fx.Add(50000, true), empty = fx.Add(50000, true),
                garbage = fx.Add(50000, true), missing = fx.Add(50000, true), done = fx.Add(3000);
  // A frame has 417 bytes here. The clip is 100 whole frames plus 99 bytes of another; the 99 must
  // go and 41700 remain.
  tw::testing::WriteFile(fx.ClipFile(cut), tw::testing::MpegZeroFrames(100) + tw::testing::MpegZeroFrames(1).substr(0, 99));
  // A clip that goes on with the stream of the one before: the tail of its
  // last frame first.
  tw::testing::WriteFile(fx.ClipFile(whole), tw::testing::MpegZeroFrames(1).substr(100) + tw::testing::MpegZeroFrames(7));
  tw::testing::WriteFile(fx.ClipFile(empty), "");
  ::unlink(fx.ClipFile(missing).c_str());
  fx.updater.CleanList();

  // Three clips yield no frame: one has no bytes, one still has what Add wrote and one is gone, so
  // their entries are removed. done was not recording and is left alone.
  EXPECT_EQ(fx.LiveIds(), (std::vector<int32_t>{cut, whole, done}));
  EXPECT_EQ(FileSizeOf(fx.ClipFile(cut)), 41700);
  // The first 100 bytes of the leading frame were left out, so its tail has 317 bytes. It stays in
  // front of the 7 frames, which makes 3236 bytes.
  EXPECT_EQ(FileSizeOf(fx.ClipFile(whole)), 317 + 7 * 417);
  for (int32_t id : {empty, garbage}) EXPECT_FALSE(FileExists(fx.ClipFile(id))) << std::hex << id;
  EXPECT_DOUBLE_EQ(fx.updater.Header()->SpaceInUse(), 41700 + 317 + 7 * 417 + 3000);
  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStreamReader r;
  ASSERT_EQ(r.Open(&f, 16), kAlOk);
  ASSERT_EQ(r.GotoEntryId(cut), kAlOk);
  EXPECT_EQ(r.Flags(), ClipFlag(acf_UTC_TIMES));
  EXPECT_EQ(r.FileSize(), 41700);
  EXPECT_EQ(r.Length(), 100 * 1152 * 1000 / 44100);  // 2612 ms, not the 60 s planned
  ASSERT_EQ(r.GotoEntryId(whole), kAlOk);
  // The tail of the frame begun in the clip before plays its share: the
  // length and the bytes agree.
  EXPECT_EQ(r.Length(), static_cast<int32_t>((7 + 317 / 417.0) * 1152 * 1000 / 44100));

  // Only recordings are completed this way.
  bool completed = true;
  EXPECT_EQ(fx.updater.CompleteFromClip(done, completed), kAlNotRecording);
  EXPECT_FALSE(completed);
}

// An entry whose size cannot be right (NaN, beyond 2^53) claims nothing in
// the space accounting: removing or completing it leaves a usable header.
TEST(AudioListUpdaterTest, DamagedSizesDoNotSpoilTheSpaceInUse) {
  for (double bad : {std::nan(""), 1e300, -5.0}) {
    SCOPED_TRACE(bad);
    UpdaterFixture fx;
    fx.OpenDb(10, 1000, 10000);
    const int32_t a = fx.Add(100), b = fx.Add(200, true), c = fx.Add(300);
    {
      TAudioListStream db;
      ASSERT_EQ(db.Open(&fx.file, 1), kAlOk);
      // Only the records are damaged; the header still carries the 600 claimed by the three
      // additions.
      for (int32_t id : {a, b}) {
        auto extra = db.fGetClipExtraInfoEntry(ClipIdSlot(id));
        ASSERT_TRUE(extra);
        extra->SetFileSize(bad);
        ASSERT_EQ(db.fSetClipExtraInfoEntry(ClipIdSlot(id), *extra), kAlOk);
      }
    }
    EXPECT_EQ(fx.updater.DeleteEntry(a), kAlOk);
    EXPECT_EQ(fx.updater.RecordCompleted(b, 150, 1000), kAlOk);
    // What the two claimed when they were added is unknown now; they give
    // back nothing, and the completion adds its real size.
    EXPECT_DOUBLE_EQ(fx.updater.Header()->SpaceInUse(), 600 + 150);
    EXPECT_EQ(fx.LiveIds(), (std::vector<int32_t>{b, c}));
  }
}

TEST(AudioListUpdaterTest, RecordOnlyOperations) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 10000);
  const int32_t id = fx.Add(100);
  // The 380 header bytes are taken after the addition, as the operations that follow may change
  // only the entry's own records.
  const std::string header = FileBytes(fx.dbPath).substr(0, 380);
  const DayTime now = clock.NowDays();
  EXPECT_EQ(fx.updater.RenameEntry(id, std::string(50, 'T')), kAlOk);
  EXPECT_EQ(fx.updater.UpdateNote(id, "Note \xE2\x82\xAC"), kAlOk);
  EXPECT_EQ(fx.updater.MarkAsCompressed(id), kAlOk);
  // The later end wins: the second hold ends a day sooner, so the date and the name of the first
  // stay, the name cut to its 15 bytes.
  EXPECT_EQ(fx.updater.HoldEntry(id, now + 2, "first-holder-name-long"), kAlOk);
  EXPECT_EQ(fx.updater.HoldEntry(id, now + 1, "earlier"), kAlOk) << "an earlier hold changes nothing";
  EXPECT_EQ(FileBytes(fx.dbPath).substr(0, 380), header) << "header untouched";

  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStreamReader r;
  ASSERT_EQ(r.Open(&f, 16), kAlOk);
  ASSERT_EQ(r.GotoEntry(0), kAlOk);
  EXPECT_EQ(r.Title(), std::string(45, 'T'));
  EXPECT_EQ(r.Note(), "Note \xE2\x82\xAC");
  EXPECT_TRUE(HasClipFlag(r.Flags(), acf_COMP));
  EXPECT_EQ(r.InfoCache()->CompType(), act_WAVE_ACM);
  EXPECT_TRUE(HasClipFlag(r.Flags(), acf_HELD));
  EXPECT_EQ(r.HoldDate(), now + 2);
  EXPECT_EQ(r.HeldBy(), "first-holder-na");

  // The hold has to go first, or the deletion would answer kAlHeld.
  EXPECT_EQ(fx.updater.ClearEntryHold(id), kAlOk);
  EXPECT_EQ(fx.updater.DeleteEntry(id), kAlOk);
  EXPECT_EQ(fx.updater.MarkAsCompressed(id), kAlInvalidSource);
  EXPECT_EQ(fx.updater.UpdateNote(id, "x"), kAlReadFailed);
  EXPECT_EQ(fx.updater.ClearEntryHold(id), kAlInvalidSource);
}

TEST(AudioListUpdaterTest, ArchiverEntriesUseUtcTimes) {
  // A zone far from UTC, so that local time would decide differently.
  tw::testing::ScopedTimeZone tz("PST8");
  FakeClock clock;
  ScopedClock scoped(&clock);
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 10000);
  const DayTime utcNow = clock.NowDays();
  const int32_t id = fx.Add(100);

  // Carries no UTC flag, while entries from fx.Add do, so one database holds both kinds of time.
  TAudioClipTransferObject local;
  local.FileSize = 100;
  ASSERT_EQ(fx.updater.AddEntry(local, false, false), kAlOk);

  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStreamReader r;
  ASSERT_EQ(r.Open(&f, 16), kAlOk);
  ASSERT_EQ(r.GotoEntryId(id), kAlOk);
  EXPECT_DOUBLE_EQ(r.DateFiled(), utcNow);
  ASSERT_EQ(r.GotoEntryId(local.Id), kAlOk);
  // Dates count in days: 8 / 24 is the zone's distance from UTC, and 1e-9 of a day is under a
  // tenth of a millisecond.
  EXPECT_NEAR(r.DateFiled(), utcNow - 8.0 / 24, 1e-9) << "entries without the UTC flag keep local time";

  ASSERT_EQ(fx.updater.HoldEntry(id, utcNow + 1.0 / 24, "op"), kAlOk);
  // The clock advances in milliseconds. The hold ends 60 minutes after utcNow, so it still applies
  // 30 minutes on and has run out 90 minutes on.
  clock.Advance(30 * 60 * 1000);
  EXPECT_EQ(fx.updater.DeleteEntry(id), kAlHeld);
  clock.Advance(60 * 60 * 1000);  // 1.5 h later in UTC; local time is still hours before the hold
  EXPECT_EQ(fx.updater.DeleteEntry(id), kAlOk);
}

TEST(AudioListUpdaterTest, ClosedUpdaterAndFailedWrites) {
  TAudioListUpdater closed;
  TAudioClipTransferObject e;
  EXPECT_EQ(closed.AddEntry(e, true, true), kAlInvalidSource);
  EXPECT_EQ(closed.DeleteEntry(1), kAlInvalidSource);
  EXPECT_EQ(closed.Header(), nullptr);
  EXPECT_EQ(closed.Open(nullptr, "x"), kAlInvalidSource);
  EXPECT_EQ(closed.GetClipFileName("x", 1, act_MPEG3), "");
  closed.CleanList();

  UpdaterFixture fx;
  // Creates the database without opening the updater on it, so that the updater can be given a
  // read-only file on which its write fails.
  fx.Create(10, 1000, 10000);
  AudioListFile ro;
  ASSERT_TRUE(ro.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  ASSERT_EQ(fx.updater.Open(&ro, fx.dbPath), kAlOk);
  const std::string before = FileBytes(fx.dbPath);
  e.FileSize = 10;
  EXPECT_EQ(fx.updater.AddEntry(e, true, true), kAlWriteFailed);
  // No id is handed out for an entry that did not reach the file.
  EXPECT_EQ(e.Id, 0);
  EXPECT_EQ(FileBytes(fx.dbPath), before);
  EXPECT_FALSE(fx.updater.LockActive()) << "the lock is released after a failure";

  tw::testing::WriteFile(fx.tmp.File("junk.gal"), "not a database");
  AudioListFile junk;
  ASSERT_TRUE(junk.Open(fx.tmp.File("junk.gal"), AudioListFile::Mode::ReadWrite));
  EXPECT_EQ(fx.updater.Open(&junk, "junk.gal"), kAlBadHeader);
  // A failed Open leaves the updater closed, not on the database it had before.
  EXPECT_EQ(fx.updater.Header(), nullptr);
}

TEST(AudioListUpdaterTest, ClipFileNames) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 10000);
  const int32_t id = MakeClipId(5, 3);
  EXPECT_EQ(fx.updater.GetClipFileName(fx.dbPath, 0, act_MPEG3), "");
  EXPECT_EQ(fx.updater.GetClipFileName(fx.dbPath, id, act_MPEG3), fx.clipDir + "GAC00030005.mp3");
  EXPECT_EQ(fx.updater.GetClipFileName(fx.dbPath, id, act_UNKNOWN), fx.clipDir + "GAC00030005");
  EXPECT_EQ(fx.updater.GetPlotFileName(fx.dbPath, id), fx.clipDir + "GAC00030005.plt");
}

TEST(AudioListUpdaterTest, DefaultLockIsHeldOnlyDuringAnOperation) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 10000);
  AudioListLock lock = GetAudioListLockForPath(fx.dbPath);
  ASSERT_NE(lock, nullptr);
  // Asking by path and by open file has to give the same lock object, as two objects for one file
  // would not exclude each other.
  EXPECT_EQ(lock, GetAudioListLock(fx.file)) << "one lock per database file";
  fx.Add(100);
  ASSERT_TRUE(lock->try_lock()) << "released after the operation";
  lock->unlock();

  // While a caller holds the lock, an operation waits for it.
  bool sawLocked = false;
  // The handler in place is copied before the assignment replaces it, since the new one calls it
  // to take the lock.
  auto handler = fx.updater.OnRequestLock;
  fx.updater.OnRequestLock = [&](TAudioListUpdater& u, bool& locked) {
    handler(u, locked);
    if (locked) sawLocked = !lock->try_lock_shared();
  };
  fx.Add(100);
  EXPECT_TRUE(sawLocked) << "held exclusively inside the operation";
  EXPECT_EQ(fx.updater.Header()->EntryCount(), 2);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

using archive_test::UpdaterFixture;
using tw::testing::ArchiveFixture;
using tw::testing::ArchiveShape;

// A folder that cannot be opened gives an empty set. The set is sorted, so two folder states
// compare whole, whatever order readdir gives.
std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(dir);
  }
  return names;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so each char passes through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Once the archive is full, each new entry removes the oldest with every file
// whose name begins with its id, whatever the case, whenever it was made: the
// folder is read when its first entry goes, later files are seen coming.
// Folders of that name, the files of other versions of the slot and every
// other file stay.
TEST(AudioListUpdaterTest, AFullArchiveRemovesTheOldestEntrysFilesAndNothingElse) {
  UpdaterFixture fx;
  fx.OpenDb(10, 1000, 3000);
  std::deque<int32_t> live;
  // Three entries of 1000 fill the 3000, so each later addition of 1000 has to remove exactly one.
  for (int i = 0; i < 3; ++i) live.push_back(fx.Add(1000, false, true));
  tw::testing::WriteFile(fx.clipDir + "notes.txt", "x");
  const int32_t first = live.front();
  tw::testing::WriteFile(fx.clipDir + ClipFilePrefix(MakeClipId(ClipIdVersion(first) + 2, ClipIdSlot(first))) + ".mp3", "x");
  // The prefix has 11 characters and this name has only the first 10 of them, so a looser
  // comparison would take it by mistake.
  tw::testing::WriteFile(fx.clipDir + ClipFilePrefix(first).substr(0, 10) + ".mp3", "x");  // too short a name
  // In the fourth round the oldest entry is the one added in the first, so its files appeared
  // after the folder had been read.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const int32_t oldest = live.front();
    const std::string prefix = ClipFilePrefix(oldest);
    const std::vector<std::string> theirs = {prefix + ".mp3", prefix + ".plt", prefix, prefix + ".extra.txt",
                                             Lower(prefix) + ".MP3", prefix + ".comp.wav"};
    // Starts at 2, as Add has already made the .mp3 and the .plt.
    for (size_t i = 2; i < theirs.size(); ++i) tw::testing::WriteFile(fx.clipDir + theirs[i], "a");
    // Made under another name and renamed to one of the entry's; made and deleted again.
    tw::testing::WriteFile(fx.clipDir + "moving", "a");
    ASSERT_EQ(::rename((fx.clipDir + "moving").c_str(), (fx.clipDir + prefix + ".moved").c_str()), 0);
    tw::testing::WriteFile(fx.clipDir + prefix + ".gone", "a");
    ASSERT_EQ(::unlink((fx.clipDir + prefix + ".gone").c_str()), 0);
    ASSERT_TRUE(ForceDirectories(fx.clipDir + prefix + ".d"));
    // Taken once all files are there, then reduced by those that must go. Each erase has to find
    // its name, so a file that was never made cannot count as removed. The folder ending in .d
    // stays in the set.
    std::set<std::string> want = FolderNames(fx.clipDir);
    for (const std::string& name : theirs) ASSERT_EQ(want.erase(name), 1u) << name;
    ASSERT_EQ(want.erase(prefix + ".moved"), 1u);

    int32_t r;
    const int32_t added = fx.Add(1000, false, true, &r);
    ASSERT_EQ(r, kAlOk);
    live.pop_front();
    live.push_back(added);
    EXPECT_EQ(fx.LiveIds(), std::vector<int32_t>(live.begin(), live.end()));
    // What remains plus the new entry's two files has to be the whole folder, which catches a file
    // removed too many as well as one left behind.
    want.insert({ClipFilePrefix(added) + ".mp3", ClipFilePrefix(added) + ".plt"});
    EXPECT_EQ(FolderNames(fx.clipDir), want);
  }
}

// A segment filed on a full archive (room made by removing the oldest entry,
// the entry added, then completed) reads the same from an index of 60 and of
// 1200 entries: neither making room nor cleaning reads the entries they leave
// alone.
TEST(AudioListUpdaterTest, UpdatesReadNoEntryTheyLeaveAlone) {
  struct Reads {
    int64_t segment = 0, clean = 0, removal = 0;
  };
  // The lambda returns a value, so its checks are EXPECT: an ASSERT returns without one and would
  // not compile here.
  auto measure = [](int32_t entries) {
    Reads reads;
    ArchiveFixture archive(ArchiveShape{entries, 30, 0});
    EXPECT_EQ(archive.Error(), "");
    AudioListFile file;
    TAudioListUpdater updater;
    EXPECT_TRUE(file.Open(archive.IndexFile(), AudioListFile::Mode::ReadWrite));
    EXPECT_EQ(updater.Open(&file, archive.IndexFile()), kAlOk);
    int64_t before = updater.ReadCount();
    // StartSegment runs first, as an argument of FinishSegment, so the difference in ReadCount
    // covers making room, adding and completing.
    EXPECT_TRUE(archive.FinishSegment(updater, archive.StartSegment(updater)));
    reads.segment = updater.ReadCount() - before;
    EXPECT_EQ(updater.Header()->EntryCount(), entries) << "full: the oldest went";
    before = updater.ReadCount();
    updater.CleanList();
    reads.clean = updater.ReadCount() - before;
    before = updater.ReadCount();
    EXPECT_EQ(updater.DeleteEntry(MakeClipId(1, 1)), kAlOk) << "the oldest now";
    reads.removal = updater.ReadCount() - before;
    return reads;
  };
  // Twenty times the entries must not cost a single read more. The fixed bound of 30 also catches
  // counts that are equal but high.
  const Reads small = measure(60), large = measure(1200);
  EXPECT_EQ(large.segment, small.segment);
  EXPECT_EQ(large.clean, small.clean);
  EXPECT_EQ(large.removal, small.removal);
  EXPECT_LT(large.segment, 30);
}

// What another writer did to the file (another process's updater, a copy
// of the file from elsewhere) is not known to this process: the next look
// for recordings reads every entry, so making room completes, and cleaning
// removes, every recording wherever it lies.
TEST(AudioListUpdaterTest, RecordingsMadeByAnotherWriterAreFound) {
  const struct {
    const char* name;
    std::vector<int32_t> recording;  // list positions the other writer marks
    bool clean;                      // cleaning, else making room
  } cases[] = {
      {"making room, a recording appended", {5}, false},
      {"making room, recordings amid the entries", {0, 2, 4}, false},
      {"cleaning, a recording appended", {5}, true},
      {"cleaning, recordings amid the entries", {1, 2, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture fx;
    fx.OpenDb(20, 1000, 100000);
    std::vector<int32_t> ids;
    // These six take list positions 0 to 5. The seventh is deleted again, so position 5 is the end
    // of the list when the other writer comes.
    for (int i = 0; i < 6; ++i) ids.push_back(fx.Add(100, false, true));
    fx.Add(100, false, true);  // what this process knows: no recording
    ASSERT_EQ(fx.updater.DeleteEntry(fx.LiveIds().back()), kAlOk);
    {
      // The other writer: the entries marked recording, the header changed
      // as its additions would change it.
      AudioListFile f;
      ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadWrite));
      TAudioListStream db;
      ASSERT_EQ(db.Open(&f, 1), kAlOk);
      for (const int32_t p : c.recording) {
        // The table names list positions, not slots; the position list gives the slot whose record
        // is to be marked.
        const int32_t slot = db.PositionList()[static_cast<size_t>(p)];
        auto info = db.fGetClipInfoEntry(slot);
        info->SetFlags(WithClipFlag(info->Flags(), acf_RECORDING));
        ASSERT_EQ(db.fSetClipInfoEntry(slot, *info), kAlOk);
        db.Header().SetFileVersion(db.Header().FileVersion() + 1);
      }
      ASSERT_EQ(db.WriteHeader(), kAlOk);
    }
    // 40 bytes without a frame: making room completes such a recording with that size, while
    // cleaning removes it.
    for (const int32_t p : c.recording) tw::testing::WriteFile(fx.ClipFile(ids[static_cast<size_t>(p)]), std::string(40, 'm'));
    std::vector<int32_t> kept;
    // Cleaning leaves only the entries that were not marked. Making room keeps all six, as neither
    // the 20 slots nor the space of 100000 is near its limit, and the new entry follows them.
    for (int32_t p = 0; p < 6; ++p)
      if (!c.clean || std::find(c.recording.begin(), c.recording.end(), p) == c.recording.end())
        kept.push_back(ids[static_cast<size_t>(p)]);
    if (c.clean) {
      fx.updater.CleanList();
    } else {
      kept.push_back(fx.Add(100, false, true));
    }
    EXPECT_EQ(fx.LiveIds(), kept);
    AudioListFile f;
    ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
    TAudioListStreamReader r;
    ASSERT_EQ(r.Open(&f, 16), kAlOk);
    // GotoEntry fails past the last position, which ends the walk.
    for (int32_t p = 0; r.GotoEntry(p) == kAlOk; ++p) EXPECT_FALSE(HasClipFlag(r.Flags(), acf_RECORDING)) << p;
    if (!c.clean) {
      ASSERT_EQ(r.GotoEntryId(ids[static_cast<size_t>(c.recording.front())]), kAlOk);
      EXPECT_EQ(r.FileSize(), 40) << "completed with its clip's size";
    }
  }
}

}  // namespace
}  // namespace tw
