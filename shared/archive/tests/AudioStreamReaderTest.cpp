/*
 * Checks that a list reader walks a clip database in both directions, finds entries by id, refuses
 * damaged records and keeps a steady picture while a writer changes the file. ReaderFixture writes
 * through the updater and reads through a separate read-only handle on the same path. The reader
 * takes its list at open or refresh; GotoEntry and GotoEntryId then choose the current entry, and
 * the property calls answer for it. The last test moves the writer to its own thread and compares
 * each refreshed list with its header.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "ArchiveTestFiles.h"
#include "shared/archive/AudioStreamReader.h"

namespace tw {
namespace {

using archive_test::UpdaterFixture;

// A reader without a file answers zero, empty or -1 instead of failing. A negative position is a
// bad argument, while 0 is merely out of range in an empty list. Open with null returns an error
// yet leaves the reader active, so Close is still needed after a failed open.
TEST(AudioStreamReaderTest, ClosedReaderAnswersEmpty) {
  TAudioListStreamReader r;
  EXPECT_FALSE(r.IsActive());
  EXPECT_EQ(r.Count(), 0);
  EXPECT_EQ(r.Id(), 0);
  EXPECT_EQ(r.Title(), "");
  EXPECT_EQ(r.FileSize(), 0.0);
  EXPECT_EQ(r.ListPosition(), -1);
  EXPECT_EQ(r.GetClipFileName("/x/y.gal"), "");
  EXPECT_EQ(r.InfoCache(), nullptr);
  EXPECT_EQ(r.GotoEntry(0), kAlPositionOutOfRange);
  EXPECT_EQ(r.GotoEntry(-1), kAlBadArgument);
  EXPECT_EQ(r.GotoEntryId(1), kAlInvalidSource);
  EXPECT_EQ(r.Open(nullptr, 16), kAlInvalidSource);
  EXPECT_TRUE(r.IsActive()) << "active even after a failed open";
  EXPECT_EQ(r.Close(), kAlOk);
  EXPECT_FALSE(r.IsActive());
}

// After Fill, ids[p] is the id expected at position p, oldest first: entries 0, 2, 3, 4 and
// "Reused", which sit in slots 0, 2, 3, 4 and 1.
struct ReaderFixture : UpdaterFixture {
  std::vector<int32_t> ids;
  AudioListFile rf;
  TAudioListStreamReader reader;
  // Five entries in slots 0..4, then slot 1 freed and reused: the list order
  // (oldest first) differs from the slot order.
  void Fill() {
    OpenDb(10, 1000, 100000);
    for (int i = 0; i < 5; ++i) {
      TAudioClipTransferObject e;
      e.Flags = ClipFlag(acf_UTC_TIMES);
      e.ClipType = act_MPEG3;
      e.FileSize = 100 + i;
      e.Title = "Entry " + std::to_string(i);
      e.DateFiled = 46000 + i;
      e.UseCount = i;
      e.Note = "note " + std::to_string(i);
      ASSERT_EQ(updater.AddEntry(e, false, false), kAlOk);
      ids.push_back(e.Id);
    }
    ASSERT_EQ(updater.DeleteEntry(ids[1]), kAlOk);
    TAudioClipTransferObject e;
    e.FileSize = 50;
    e.ClipType = act_UNKNOWN;
    e.Title = "Reused";
    ASSERT_EQ(updater.AddEntry(e, false, true), kAlOk);
    // If slot 1 were not reused, list order and slot order would agree, and a reader that walked
    // slots instead of the list would still pass.
    ASSERT_EQ(ClipIdSlot(e.Id), 1);
    ids.erase(ids.begin() + 1);
    ids.push_back(e.Id);
    ASSERT_TRUE(rf.Open(dbPath, AudioListFile::Mode::ReadOnly));
    ASSERT_EQ(reader.Open(&rf, 2), kAlOk);
  }
};

// Entries whose numbers cannot be right are refused one by one; the walk
// goes on past them.
TEST(AudioStreamReaderTest, DamagedEntriesAreRefusedAndPassedOver) {
  const struct {
    const char* name;
    std::function<void(TAudioClipInfo&, TAudioClipExtraInfo&)> spoil;
  } rows[] = {
      {"size NaN", [](auto&, auto& e) { e.SetFileSize(std::nan("")); }},
      {"size 1e300", [](auto&, auto& e) { e.SetFileSize(1e300); }},
      {"negative size", [](auto&, auto& e) { e.SetFileSize(-1); }},
      {"negative length", [](auto& i, auto&) { i.SetLength(-1); }},
      {"filing date NaN", [](auto&, auto& e) { e.SetDateFiled(std::nan("")); }},
      {"filing date after 9999", [](auto&, auto& e) { e.SetDateFiled(3e6); }},
      {"filing date before 1601", [](auto&, auto& e) { e.SetDateFiled(-2e5); }},
      {"hold date infinite", [](auto&, auto& e) { e.SetHoldDate(HUGE_VAL); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReaderFixture fx;
    fx.Fill();
    {
      TAudioListStream db;
      ASSERT_EQ(db.Open(&fx.file, 1), kAlOk);
      // ids[1] is "Entry 2": it sits in slot 2 but at list position 1, so the refusal must appear
      // as the second code below.
      const int32_t slot = ClipIdSlot(fx.ids[1]);
      auto info = db.fGetClipInfoEntry(slot);
      auto extra = db.fGetClipExtraInfoEntry(slot);
      ASSERT_TRUE(info && extra);
      row.spoil(*info, *extra);
      ASSERT_EQ(db.fSetClipInfoEntry(slot, *info), kAlOk);
      ASSERT_EQ(db.fSetClipExtraInfoEntry(slot, *extra), kAlOk);
    }
    std::vector<int32_t> codes;
    // Runs to Count() instead of stopping at the first error, so the codes after position 1 show
    // that the refused entry does not block later ones.
    for (int32_t p = 0; p < fx.reader.Count(); ++p) codes.push_back(fx.reader.GotoEntry(p));
    EXPECT_EQ(codes, (std::vector<int32_t>{kAlOk, kAlReadFailed, kAlOk, kAlOk, kAlOk}));
    EXPECT_EQ(fx.reader.GotoEntry(5), kAlPositionOutOfRange);
  }
}

TEST(AudioStreamReaderTest, WalksOldestAndNewestFirst) {
  ReaderFixture fx;
  fx.Fill();
  TAudioListStreamReader& r = fx.reader;
  ASSERT_EQ(r.Count(), 5);
  EXPECT_EQ(r.Id(), 0) << "no current entry after open";
  EXPECT_EQ(r.GetDataPath(""), fx.clipDir);

  std::vector<int32_t> seen;
  // The loop ends at the first code other than kAlOk, so an early refusal shows up as a shorter
  // list in the comparison below.
  for (int32_t p = 0; r.GotoEntry(p) == kAlOk; ++p) {
    EXPECT_EQ(r.ListPosition(), p);
    seen.push_back(r.Id());
  }
  EXPECT_EQ(seen, fx.ids);

  r.SetSortDirection(alsd_NewestFirst);
  seen.clear();
  std::vector<int32_t> listPositions;
  for (int32_t p = 0; r.GotoEntry(p) == kAlOk; ++p) {
    seen.push_back(r.Id());
    listPositions.push_back(r.ListPosition());
  }
  EXPECT_EQ(seen, std::vector<int32_t>(fx.ids.rbegin(), fx.ids.rend()));
  // ListPosition counts from the oldest entry in either direction. With five entries, position p
  // newest first is list index 4 - p, so position 0 gives 4.
  EXPECT_EQ(listPositions, (std::vector<int32_t>{4, 3, 2, 1, 0}));

  ASSERT_EQ(r.GotoEntry(0), kAlOk);
  EXPECT_EQ(r.Title(), "Reused");
  EXPECT_EQ(r.FileSize(), 50);
  EXPECT_EQ(r.GetClipFileName(""), fx.clipDir + ClipFilePrefix(fx.ids[4])) << "no extension for an unknown type";
  ASSERT_EQ(r.GotoEntry(4), kAlOk);
  EXPECT_EQ(r.Title(), "Entry 0");
  EXPECT_EQ(r.Flags(), ClipFlag(acf_UTC_TIMES));
  EXPECT_EQ(r.DateFiled(), 46000);
  EXPECT_EQ(r.Note(), "note 0");
  EXPECT_EQ(r.FiledBy(), "");
  EXPECT_EQ(r.GetClipFileName(""), fx.ClipFile(fx.ids[0]));
  EXPECT_EQ(r.GetPlotFileName(""), fx.ClipFile(fx.ids[0], ".plt"));

  EXPECT_EQ(r.GotoEntry(5), kAlPositionOutOfRange);
  EXPECT_EQ(r.GotoEntry(-1), kAlBadArgument);
  EXPECT_EQ(r.Title(), "Entry 0") << "a refused move keeps the current entry";
}

TEST(AudioStreamReaderTest, GotoEntryIdInBothOrders) {
  ReaderFixture fx;
  fx.Fill();
  TAudioListStreamReader& r = fx.reader;
  // ids[3] is "Entry 4", not "Entry 3", because the deleted entry 1 has left the list.
  ASSERT_EQ(r.GotoEntryId(fx.ids[3]), kAlOk);
  EXPECT_EQ(r.ListPosition(), 3);
  EXPECT_EQ(r.Title(), "Entry 4");
  r.SetSortDirection(alsd_NewestFirst);
  ASSERT_EQ(r.GotoEntryId(fx.ids[3]), kAlOk);
  EXPECT_EQ(r.ListPosition(), 3);
  EXPECT_EQ(r.Id(), fx.ids[3]);
  ASSERT_EQ(r.GotoEntry(1), kAlOk);
  EXPECT_EQ(r.Id(), fx.ids[3]) << "position 1 newest first is list index 3";

  // An id must match as a whole, not just by slot: slot 1 is in use again, but the old id must not
  // lead to "Reused".
  const int32_t removedWhoseSlotWasReused = MakeClipId(1, 1);
  EXPECT_EQ(r.GotoEntryId(removedWhoseSlotWasReused), kAlNoSuchEntry);
  EXPECT_EQ(r.GotoEntryId(MakeClipId(1, 7)), kAlNoSuchEntry) << "never used slot";
  EXPECT_EQ(r.GotoEntryId(MakeClipId(1, 9000)), kAlNoSuchEntry) << "slot beyond the database";
  EXPECT_EQ(r.Id(), fx.ids[3]);
}

TEST(AudioStreamReaderTest, RefreshShowsChangesAndDropsTheCurrentEntry) {
  ReaderFixture fx;
  fx.Fill();
  TAudioListStreamReader& r = fx.reader;
  ASSERT_EQ(r.GotoEntry(0), kAlOk);
  ASSERT_EQ(r.Title(), "Entry 0");

  // Records are read when first needed, the list only as of open or refresh.
  ASSERT_EQ(fx.updater.RenameEntry(fx.ids[1], "Renamed"), kAlOk);
  ASSERT_EQ(fx.updater.DeleteEntry(fx.ids[0]), kAlOk);
  // Position 1 still means ids[1], since the reader keeps its five-entry list. That record was not
  // visited before the rename, so the new title is what gets read.
  ASSERT_EQ(r.GotoEntry(1), kAlOk);
  EXPECT_EQ(r.Title(), "Renamed");
  EXPECT_EQ(r.Count(), 5) << "the removal is not seen before a refresh";

  EXPECT_EQ(r.Refresh(), kAlOk);
  EXPECT_EQ(r.Id(), 0);
  EXPECT_EQ(r.ListPosition(), -1);
  EXPECT_EQ(r.Count(), 4);
  ASSERT_EQ(r.GotoEntry(0), kAlOk);
  // With ids[0] gone, the remaining entries move down by one.
  EXPECT_EQ(r.Id(), fx.ids[1]);
  EXPECT_EQ(r.GotoEntryId(fx.ids[0]), kAlNoSuchEntry);
}

// One thread adds and removes entries in a loop while another refreshes and
// walks its reader. Every slot's entries claim a size of their own, so a list
// read half-way through a rewrite does not add up to the header's space.
TEST(AudioListReaderConcurrencyTest, RefreshNeverSeesATornList) {
  UpdaterFixture fx;
  fx.OpenDb(40, 100000, 1e12);
  auto sizeOfSlot = [](int32_t slot) { return 1000.0 * (slot + 1); };
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};

  std::thread writer([&] {
    AudioListFile f;
    // If the writer cannot start, rounds stays 0; the cap on refreshes then ends the reading loop
    // and the final check on rounds fails the test.
    if (!f.Open(fx.dbPath, AudioListFile::Mode::ReadWrite)) return;
    TAudioListUpdater u;
    if (u.Open(&f, fx.dbPath) != kAlOk) return;
    std::vector<int32_t> live;
    uint32_t seed = 7;
    while (!stop.load()) {
      seed = seed * 1103515245u + 12345u;
      // Below 5 entries it always adds, at 35 it always removes, and in between it adds about two
      // times in three, so the list keeps changing length.
      const bool add = live.size() < 5 || (live.size() < 35 && (seed >> 16) % 3 != 0);
      if (add) {
        // The updater takes the lowest slot not in the list.
        std::set<int32_t> used;
        // The reader works out each size from the slot alone, so the slot predicted here must be
        // the one AddEntry picks. A wrong guess would look like a torn list.
        for (int32_t id : live) used.insert(ClipIdSlot(id));
        int32_t slot = 0;
        while (used.count(slot)) ++slot;
        TAudioClipTransferObject e;
        e.FileSize = sizeOfSlot(slot);
        if (u.AddEntry(e, false, true) == kAlOk) live.push_back(e.Id);
      } else {
        const size_t victim = (seed >> 8) % live.size();
        if (u.DeleteEntry(live[victim]) == kAlOk) live.erase(live.begin() + static_cast<long>(victim));
      }
      rounds.fetch_add(1);
    }
  });

  AudioListFile f;
  ASSERT_TRUE(f.Open(fx.dbPath, AudioListFile::Mode::ReadOnly));
  TAudioListStreamReader r;
  ASSERT_EQ(r.Open(&f, 16), kAlOk);
  int refreshes = 0, torn = 0;
  while (refreshes < 2000 || rounds.load() < 2000) {
    ASSERT_EQ(r.Refresh(), kAlOk);
    ++refreshes;
    const TAudioListHeader* h = r.Header();
    ASSERT_NE(h, nullptr);
    double sum = 0;
    std::set<uint16_t> slots;
    r.SetSortDirection(refreshes % 2 ? alsd_NewestFirst : Alsd_OldestFirst);
    for (int32_t p = 0; r.GotoEntry(p) == kAlOk; ++p) {
      ASSERT_GE(r.ListPosition(), 0);
      const int32_t id = r.Id();
      slots.insert(static_cast<uint16_t>(ClipIdSlot(id)));
      // Sizes are whole thousands, which doubles add exactly, so the sum can be compared with !=.
      // Slots 0 and 2 give 1000 + 3000 = 4000.
      sum += sizeOfSlot(ClipIdSlot(id));
    }
    // The set drops duplicates, so a list that names a slot twice fails the count, as does a walk
    // that stops early.
    if (static_cast<int32_t>(slots.size()) != h->EntryCount() || sum != h->SpaceInUse()) ++torn;
    if (refreshes > 200000) break;
  }
  // The writer uses locals of this test by reference, so it must be joined before they go out of
  // scope.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << refreshes << " refreshes";
  EXPECT_GE(rounds.load(), 2000);
}

}  // namespace
}  // namespace tw
