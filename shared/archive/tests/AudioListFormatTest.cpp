/*
 * Checks the binary layout of the audio list database and the helpers around it: slot records,
 * table caches, clip ids, paths, error texts and text fields. The database tests write a real file
 * in a temporary folder and read it back another way, from its raw bytes or through a second
 * stream object, so that a mistake shared by reader and writer is not hidden. Their numbers rest
 * on a 380-byte header followed by five tables that take 390 bytes per slot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unistd.h>

#include "ArchiveTestFiles.h"
#include "core/testing/TempDir.h"
#include "shared/archive/AudioList.h"
#include "core/Files.h"
#include "core/LittleEndian.h"

namespace tw {
namespace {

using archive_test::ArchiveFolder;
using tw::testing::ReadFile;
using tw::testing::TempDir;
using tw::testing::WriteFile;

const uint8_t* U(const std::string& s, size_t at) { return reinterpret_cast<const uint8_t*>(s.data()) + at; }

struct CreateCase {
  int32_t asked;
  int32_t slots;
  int64_t fileSize;
  int32_t offsets[5];
};

TEST(AudioListCreateTest, FileSizesAndHeaderBytes) {
  // A slot takes 2 + 4 + 64 + 64 + 256 = 390 bytes over the five tables, so 10 slots give 380 +
  // 3900 = 4280 bytes. With 2400 slots the position list takes 4800 bytes and the second table
  // starts at 5180. Requests are held to 10..65500 slots: 0 gives 10 and 70000 gives 65500.
  const CreateCase cases[] = {
      {0, 10, 4280, {380, 400, 440, 1080, 1720}},
      {10, 10, 4280, {380, 400, 440, 1080, 1720}},
      {2400, 2400, 936380, {380, 5180, 14780, 168380, 321980}},
      {70000, 65500, 25545380, {380, 131380, 393380, 4585380, 8777380}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string path = tmp.File("db" + std::to_string(c.asked) + ".gal");
    {
      AudioListFile f;
      ASSERT_TRUE(f.Open(path, AudioListFile::Mode::Create));
      // The call takes the largest entry before the allowed space, while the header stores them
      // the other way round: 3.6e9 at byte 8 and 1.5e6 at byte 16.
      EXPECT_EQ(TAudioListStream::CreateList(&f, c.asked, "/srv/Data/Channel(1)/", 1.5e6, 3.6e9), c.fileSize);
    }
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), c.fileSize);
    EXPECT_EQ(std::memcmp(bytes.data(), "\x11\x04\x55\x0A", 4), 0);
    EXPECT_EQ(GetLEi32(U(bytes, 4)), c.slots);
    EXPECT_EQ(GetLEDouble(U(bytes, 8)), 3.6e9);
    EXPECT_EQ(GetLEDouble(U(bytes, 16)), 1.5e6);
    // The data path is a length byte followed by its text. Its field runs from byte 24 up to the
    // version at 280, which leaves 255 bytes for the text.
    EXPECT_EQ(bytes[24], 21);
    EXPECT_EQ(bytes.substr(25, 21), "/srv/Data/Channel(1)/");
    EXPECT_EQ(GetLEi32(U(bytes, 280)), 0);  // version
    EXPECT_EQ(GetLEi32(U(bytes, 284)), 0);  // count
    EXPECT_EQ(GetLEDouble(U(bytes, 288)), 0.0);
    for (int t = 0; t < 5; ++t) EXPECT_EQ(GetLEi32(U(bytes, 296 + 4 * t)), c.offsets[t]) << "table " << t;
    EXPECT_EQ(bytes.find_first_not_of('\0', 316), std::string::npos) << "padding and tables are zero";
  }
}

TEST(AudioListCreateTest, RefusesDataPathThatDoesNotFit) {
  TempDir tmp;
  AudioListFile f;
  ASSERT_TRUE(f.Open(tmp.File("a.gal"), AudioListFile::Mode::Create));
  const std::string fits(255, 'a');
  // 254 ASCII bytes and a 2-byte character: 256 bytes, one too many.
  const std::string tooLong = std::string(254, 'a') + "\xC3\xA9";
  // The path is checked before the first write, so the file stays at 0 bytes and the same object
  // can still take a valid database afterwards.
  EXPECT_EQ(TAudioListStream::CreateList(&f, 10, tooLong, 1, 10), kAlSettingsTooLarge);
  EXPECT_EQ(f.Size(), 0) << "nothing written";
  EXPECT_EQ(TAudioListStream::CreateList(&f, 10, fits, 1, 10), 4280);
  TAudioListStream db;
  ASSERT_EQ(db.Open(&f, 1), kAlOk);
  EXPECT_EQ(db.Header().EntryDataPath(), fits);

  TAudioListHeader h;
  EXPECT_FALSE(h.SetEntryDataPath(tooLong));
  EXPECT_EQ(h.EntryDataPath(), "");
  EXPECT_EQ(TAudioListStream::CreateList(nullptr, 10, "", 1, 1), kAlInvalidSource);
}

// Writes a valid 10-slot database, lets mutate change its bytes, and opens it.
int32_t OpenMutated(const std::string& path, const std::function<void(std::string&)>& mutate) {
  {
    AudioListFile f;
    f.Open(path, AudioListFile::Mode::Create);
    TAudioListStream::CreateList(&f, 10, "/d/", 100, 1000);
  }
  std::string bytes = ReadFile(path);
  mutate(bytes);
  WriteFile(path, bytes);
  AudioListFile f;
  // 1 is none of the list's own codes, which run from 0 down to -22, so a file that fails to open
  // cannot pass for a refused header.
  if (!f.Open(path, AudioListFile::Mode::ReadOnly)) return 1;
  TAudioListStream db;
  const int32_t r = db.Open(&f, 16);
  if (r != kAlOk) {
    // A refused database reads as empty; nothing below may touch the tables.
    EXPECT_EQ(db.Count(), 0);
    EXPECT_EQ(db.Size(), 0);
    EXPECT_FALSE(db.fGetClipInfoEntry(0).has_value());
  }
  return r;
}

// Overwrites four bytes in place without growing the string, so at + 4 must not exceed its size.
void Put32(std::string& b, size_t at, int32_t v) { PutLE32(reinterpret_cast<uint8_t*>(&b[at]), static_cast<uint32_t>(v)); }

TEST(AudioListOpenTest, RefusesInvalidHeaders) {
  // Many values sit just past a limit of the valid 4280-byte file. A position list at 4279 needs
  // 20 bytes and a note table at 1800 needs 2560, so both end beyond 4280. Cutting the file to
  // 4279 takes the note table's last byte; cutting it to 420 spares the position list (380 to 400)
  // but not the next table (400 to 440). 65500 slots are allowed as a number, yet the offsets are
  // still those of 10 slots.
  const struct {
    const char* name;
    std::function<void(std::string&)> mutate;
  } cases[] = {
      {"bad ident", [](std::string& b) { b[0] = 0x12; }},
      {"empty file", [](std::string& b) { b.clear(); }},
      {"shorter than a header", [](std::string& b) { b.resize(379); }},
      {"too few slots", [](std::string& b) { Put32(b, 4, 9); }},
      {"too many slots", [](std::string& b) { Put32(b, 4, 65501); }},
      {"slots beyond the tables", [](std::string& b) { Put32(b, 4, 65500); }},
      {"count beyond the slots", [](std::string& b) { Put32(b, 284, 11); }},
      {"huge count", [](std::string& b) { Put32(b, 284, 0x7FFFFFFF); }},
      {"negative count", [](std::string& b) { Put32(b, 284, -1); }},
      {"position list past the end", [](std::string& b) { Put32(b, 296, 4279); }},
      {"negative offset", [](std::string& b) { Put32(b, 300, -400); }},
      {"table inside the header", [](std::string& b) { Put32(b, 304, 0); }},
      {"note table past the end", [](std::string& b) { Put32(b, 312, 1800); }},
      {"truncated note table", [](std::string& b) { b.resize(4279); }},
      {"truncated after the position list", [](std::string& b) { b.resize(420); }},
      {"space not a number",
       [](std::string& b) { PutLEDouble(reinterpret_cast<uint8_t*>(&b[288]), std::nan("")); }},
      {"space in use -1e308", [](std::string& b) { PutLEDouble(reinterpret_cast<uint8_t*>(&b[288]), -1e308); }},
      {"space in use 1e300", [](std::string& b) { PutLEDouble(reinterpret_cast<uint8_t*>(&b[288]), 1e300); }},
      {"allowed space -1", [](std::string& b) { PutLEDouble(reinterpret_cast<uint8_t*>(&b[8]), -1); }},
      {"largest entry infinite",
       [](std::string& b) { PutLEDouble(reinterpret_cast<uint8_t*>(&b[16]), HUGE_VAL); }},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenMutated(tmp.File("bad.gal"), c.mutate), kAlBadHeader);
  }
  // All ten list positions still hold slot 0 here, so Open checks the count against the slots but
  // does not refuse repeated slots.
  EXPECT_EQ(OpenMutated(tmp.File("good.gal"), [](std::string& b) { Put32(b, 284, 10); }), kAlOk)
      << "a full list is valid";
  // Rounding leaves the space in use a little below 0 at times.
  EXPECT_EQ(OpenMutated(tmp.File("good.gal"),
                        [](std::string& b) { PutLEDouble(reinterpret_cast<uint8_t*>(&b[288]), -0.7); }),
            kAlOk);
}

TEST(AudioListOpenTest, RefreshKeepsOldStateWhenTheFileTurnsBad) {
  ArchiveFolder a;
  a.Create(10, 100, 1000);
  AudioListFile f;
  ASSERT_TRUE(f.Open(a.dbPath, AudioListFile::Mode::ReadWrite));
  TAudioListStream db;
  ASSERT_EQ(db.Open(&f, 0), kAlOk);
  EXPECT_EQ(db.Size(), 10);
  // 2000 bytes keep the header but cut the note table, which runs from 1720 to 4280. Refresh has
  // to check the new state before it replaces the old one, so Size still answers 10.
  ASSERT_EQ(::truncate(a.dbPath.c_str(), 2000), 0);
  EXPECT_EQ(db.Refresh(), kAlBadHeader);
  EXPECT_EQ(db.Size(), 10);
  db.Close();
  EXPECT_EQ(db.Size(), 0);
  EXPECT_EQ(db.Count(), 0);
  EXPECT_FALSE(db.fGetVersionEntry(0));
  EXPECT_EQ(db.Open(nullptr, 1), kAlInvalidSource);
}

TEST(AudioListStreamTest, SlotRecordsRoundTripAndOutOfRangeSlotsAreNull) {
  ArchiveFolder a;
  a.Create(10, 100, 1000);
  AudioListFile f;
  ASSERT_TRUE(f.Open(a.dbPath, AudioListFile::Mode::ReadWrite));
  TAudioListStream db;
  ASSERT_EQ(db.Open(&f, 4), kAlOk);
  TAudioClipInfo info;
  info.SetLength(60000);
  info.SetFlags(272);
  info.SetTitle("Morning show");
  info.SetClipType(act_MPEG3);
  EXPECT_EQ(db.fSetClipInfoEntry(9, info), kAlOk);
  EXPECT_EQ(db.fSetVersionEntry(9, 7), kAlOk);
  EXPECT_EQ(db.fSetClipInfoEntry(10, info), kAlNoSuchEntry);
  EXPECT_EQ(db.LastError(), kAlNoSuchEntry);
  for (int32_t slot : {-1, 10, 65535}) {
    EXPECT_FALSE(db.fGetVersionEntry(slot)) << slot;
    EXPECT_FALSE(db.fGetClipNoteEntry(slot)) << slot;
  }
  // A second database object sees the writes in the file.
  TAudioListStream other;
  ASSERT_EQ(other.Open(&f, 1), kAlOk);
  EXPECT_EQ(other.fGetClipInfoEntry(9)->Title(), "Morning show");
  EXPECT_EQ(other.fGetClipInfoEntry(9)->Flags(), 272);
  EXPECT_EQ(*other.fGetVersionEntry(9), 7);
  // The raw bytes are compared as well, since two stream objects would also agree on a wrong
  // position. Slot 9 has its info record at 440 + 576 = 1016, with the length first, and its
  // counter at 400 + 36 = 436.
  const std::string bytes = ReadFile(a.dbPath);
  EXPECT_EQ(GetLEi32(U(bytes, 440 + 9 * 64)), 60000) << "info record at InfoOffset + slot * 64";
  EXPECT_EQ(GetLEi32(U(bytes, 400 + 9 * 4)), 7);
}

// A table of 40 four-byte items holding their own index.
struct CacheFile {
  TempDir tmp;
  AudioListFile f;
  // Not 0, so that a cache that forgets to add the table's offset reads wrong values.
  static constexpr int32_t kOffset = 100;
  CacheFile() {
    std::string bytes(kOffset + 40 * 4, '\0');
    for (int i = 0; i < 40; ++i) PutLE32(reinterpret_cast<uint8_t*>(&bytes[kOffset + 4 * i]), i);
    WriteFile(tmp.File("t"), bytes);
    f.Open(tmp.File("t"), AudioListFile::Mode::ReadWrite);
  }
};

TEST(AudioListCacheTest, WindowsLieAheadWhenReadingForwardAndBehindWhenReadingBackward) {
  CacheFile cf;
  TAudioListStreamCache cache(&cf.f, CacheFile::kOffset, 40, 4, 8);
  // The steps share one cache and depend on their order, as the direction is judged against the
  // window left by the step before. Item 26 lies above 18..25, so the window starts at 26 - 2 =
  // 24; item 23 lies below that, so it starts at 23 - 6 = 17. Item 2 would give -4 and is held to
  // 0; item 39 would give 37 and is held to 40 - 8 = 32.
  const struct {
    int32_t item, first, entries;
  } steps[] = {
      {20, 18, 8},  // empty window: a quarter before the item
      {25, 18, 8},  // cached
      {26, 24, 8},  // forward
      {23, 17, 8},  // backward: three quarters before the item
      {2, 0, 8},    // not below 0
      {39, 32, 8},  // the last window ends with the table
  };
  for (const auto& s : steps) {
    const uint8_t* p = cache.ReadItem(s.item);
    ASSERT_NE(p, nullptr) << s.item;
    EXPECT_EQ(GetLEi32(p), s.item);
    EXPECT_EQ(cache.FirstPos(), s.first) << s.item;
    EXPECT_EQ(cache.Entries(), s.entries) << s.item;
  }
  EXPECT_EQ(cache.ReadItem(40), nullptr);
  EXPECT_EQ(cache.ReadItem(-1), nullptr);
  TAudioListStreamCache wide(&cf.f, CacheFile::kOffset, 40, 4, 100);
  ASSERT_NE(wide.ReadItem(5), nullptr);
  EXPECT_EQ(wide.FirstPos(), 0);
  EXPECT_EQ(wide.Entries(), 40);
  // This cache is told of 50 items while the file holds 40. The window for item 45 is 42..49,
  // wholly past the end, and the failed read leaves no entries that could be served later.
  TAudioListStreamCache pastEnd(&cf.f, CacheFile::kOffset, 50, 4, 8);
  EXPECT_EQ(pastEnd.ReadItem(45), nullptr) << "short read";
  EXPECT_EQ(pastEnd.Entries(), 0);
}

TEST(AudioListCacheTest, WriteItemIsWrittenThroughAndBlockWriteWraps) {
  CacheFile cf;
  TAudioListStreamCache cache(&cf.f, CacheFile::kOffset, 40, 4, 8);
  ASSERT_NE(cache.ReadItem(10), nullptr);
  uint8_t v[4];
  PutLE32(v, 1000);
  EXPECT_EQ(cache.WriteItem(10, v), kAlOk);
  EXPECT_EQ(GetLEi32(cache.ReadItem(10)), 1000);
  EXPECT_EQ(cache.WriteItem(40, v), kAlNoSuchEntry);

  // 3 items from item 38 on: 38, 39, then 0.
  uint8_t block[12];
  for (int i = 0; i < 3; ++i) PutLE32(block + 4 * i, 500 + i);
  // BlockWrite returns the item after the last one touched. 38 + 3 = 41 wraps to 1, and items 38,
  // 39 and 0 now hold 500, 501 and 502.
  EXPECT_EQ(cache.BlockWrite(38, block, 12), 1);
  EXPECT_EQ(cache.BlockWrite(0, block, 10), 3) << "rounded up";
  // A block that ends with the table returns 40, not 0. As 40 is refused as a start, a caller that
  // goes on writing has to wrap it.
  EXPECT_EQ(cache.BlockWrite(39, block, 4), 40) << "ends exactly at the table end";
  EXPECT_EQ(cache.BlockWrite(40, block, 4), kAlNoSuchEntry);
  EXPECT_EQ(cache.BlockWrite(-1, block, 4), kAlNoSuchEntry);
  std::vector<uint8_t> big(40 * 4 + 1);
  EXPECT_EQ(cache.BlockWrite(0, big.data(), static_cast<int32_t>(big.size())), kAlEntryTooLarge);
  cache.Flush();
  // A separate cache reads the file itself, after the flush. Later writes win: item 39 went from
  // 501 to 500 and item 0 from 502 to 500.
  TAudioListStreamCache check(&cf.f, CacheFile::kOffset, 40, 4, 40);
  EXPECT_EQ(GetLEi32(check.ReadItem(38)), 500);
  EXPECT_EQ(GetLEi32(check.ReadItem(39)), 500);
  EXPECT_EQ(GetLEi32(check.ReadItem(0)), 500);
  // Only the low two bytes of item 2 were written; its upper two were 0 already, so it reads as
  // the full 502.
  EXPECT_EQ(GetLEi32(check.ReadItem(2)), 502) << "the 10-byte write covered half of item 2";
  EXPECT_EQ(GetLEi32(check.ReadItem(10)), 1000);
}

TEST(AudioListNamesTest, IdsClipNamesAndExtensions) {
  // The slot fills the high 16 bits and the low half of the version counter the rest. From slot
  // 32768 on the id is negative as an int32_t, so taking the slot out must not carry the sign:
  // 65499 is 0xFFDB.
  EXPECT_EQ(MakeClipId(5, 3), 0x00030005);
  EXPECT_EQ(MakeClipId(0x12345, 2), 0x00022345) << "only the low 16 bits of the counter";
  EXPECT_EQ(ClipIdSlot(MakeClipId(1, 65499)), 65499);
  EXPECT_EQ(ClipIdVersion(MakeClipId(0xFFFF, 40000)), 0xFFFF);
  EXPECT_TRUE(ClipIdMatchesCounter(MakeClipId(0x10001, 1), 0x10001));
  EXPECT_FALSE(ClipIdMatchesCounter(MakeClipId(3, 1), 5));
  EXPECT_EQ(GetClipBaseName("", "/A/Data/Channel(2)/", MakeClipId(5, 3)), "/A/Data/Channel(2)/GAC00030005");
  EXPECT_EQ(ClipFilePrefix(MakeClipId(0xABCD, 0xFFDB)), "GACFFDBABCD");
  const struct {
    uint8_t type;
    const char* ext;
  } exts[] = {{act_UNKNOWN, ""}, {act_RAW8, ".raw"},      {act_WAVE_PCM16, ".wav"}, {act_WAVE_ACM, ".comp.wav"},
              {act_MPEG1, ".mp"}, {act_MPEG3, ".mp3"},    {act_ASF, ".afs"},        {act_fax, ".apf"},
              {act_JPEG_IMAGE, ".jpg"}, {21, ""},         {0x20, ""},               {255, ""}};
  for (const auto& e : exts) EXPECT_EQ(GetClipTypeExtension(static_cast<TAudioClipType>(e.type)), e.ext) << +e.type;
}

TEST(AudioListNamesTest, DataPathRules) {
  const char* db = "/L/Data/DB/Channel(1).gal";
  // Relative paths start from the folder of the database file: from /L/Data/DB, ../../Arc/./x/
  // climbs to /L and ends as /L/Arc/x/. Backslashes count as separators, a dot is special only as
  // a whole part, as .hidden shows, and a result that is not empty ends with a slash.
  const struct {
    const char* file;
    const char* data;
    const char* want;
  } cases[] = {
      {db, "./Clips", "/L/Data/DB/Clips/"},
      {db, ".\\Clips", "/L/Data/DB/Clips/"},
      {db, "../Channel(1)", "/L/Data/Channel(1)/"},
      {db, "../../Arc/./x/", "/L/Arc/x/"},
      {db, "/Arc", "/Arc/"},
      {db, "/Arc/", "/Arc/"},
      {db, "", "/L/Data/DB/"},
      {db, ".", "/L/Data/DB/"},
      {db, ".hidden", "/L/Data/DB/.hidden/"},
      {"", "/L/Data/Channel(3)/", "/L/Data/Channel(3)/"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetAudioListDataPath(c.file, c.data), c.want) << c.file << " + " << c.data;
}

TEST(AudioListNamesTest, ErrorTexts) {
  EXPECT_EQ(GetAudioListErrorText(0), "Operaton completed.");
  EXPECT_EQ(GetAudioListErrorText(-9), "The database header is not valid.");
  EXPECT_EQ(GetAudioListErrorText(-17), "Unable to aquire exclusive access to the database.");
  EXPECT_EQ(GetAudioListErrorText(-22), "The channel seleted is not a valid channel.");
  EXPECT_EQ(GetAudioListErrorText(-23), "Unknown error code -23");
  EXPECT_EQ(GetAudioListErrorText(1), "Unknown error code 1");
  for (int c = -22; c <= 0; ++c) EXPECT_EQ(GetAudioListErrorText(c).rfind("Unknown", 0), std::string::npos) << c;
}

TEST(AudioClipTransferObjectTest, RecordsFromFields) {
  TAudioClipTransferObject t;
  EXPECT_EQ(t.ClipType, act_RAW16);
  t.Length = 1234;
  t.Rate = 44100;
  t.Channels = 2;
  t.Flags = 272;
  t.Title = std::string(44, 't') + "\xC3\xA9";  // 46 bytes: the 2-byte character does not fit
  t.ClipType = act_MPEG3;
  t.FileSize = 5e5;
  t.DateFiled = 46000.5;
  t.HeldBy = "operator-with-a-long-name";
  t.FiledBy = "archiver";
  t.UseCount = 77;
  t.Note = std::string(300, 'n');
  // Info, ExtraInfo and NoteInfo give records made from the public fields. Text that is too long
  // is cut to its field: 45 bytes for the title, 15 for a name and 255 for the note. The title
  // stops at 44, since half of a 2-byte character would not be valid UTF-8.
  const TAudioClipInfo& info = t.Info();
  EXPECT_EQ(info.bytes[59], 0x20) << "CompType of a new record is a space";
  EXPECT_EQ(info.bytes[60], 0x20);
  EXPECT_EQ(info.Title(), std::string(44, 't'));
  EXPECT_EQ(info.Flags(), 272);
  EXPECT_EQ(info.ClipType(), act_MPEG3);
  const TAudioClipExtraInfo& extra = t.ExtraInfo();
  EXPECT_EQ(extra.HeldBy(), "operator-with-a");
  EXPECT_EQ(extra.UseCount(), 77);
  EXPECT_EQ(extra.DateFiled(), 46000.5);
  EXPECT_EQ(t.NoteInfo().Note(), std::string(255, 'n'));

  TAudioClipTransferObject back;
  back.SetInfo(&info);
  back.SetExtraInfo(&extra);
  EXPECT_EQ(back.Length, 1234);
  EXPECT_EQ(back.Channels, 2);
  EXPECT_EQ(back.FiledBy, "archiver");
  back.SetInfo(nullptr);
  EXPECT_EQ(back.ClipType, act_RAW16);
  EXPECT_EQ(back.Length, 0);
  t.Clear();
  EXPECT_EQ(t.Title, "");
  EXPECT_EQ(t.Info().bytes[59], 0x20) << "Clear frees the buffer";
}

TEST(AudioClipTransferObjectTest, ShortStringsInWindows1252ReadAsText) {
  TAudioClipInfo info;
  // The title is a length byte at 12 with its text from 13. 0xE9 alone is not valid UTF-8, so it
  // is read as Windows-1252 and comes out as the two bytes C3 A9.
  info.bytes[12] = 4;
  std::memcpy(&info.bytes[13], "Caf\xE9", 4);
  EXPECT_EQ(info.Title(), "Caf\xC3\xA9");
  info.bytes[12] = 200;  // length byte beyond the field is held to the field
  EXPECT_LE(info.Title().size(), 2 * 45u);
}

TEST(AudioListStreamTest, CopyWithMoreSlotsKeepsEntriesAndNeverShrinks) {
  ArchiveFolder a;
  a.Create(10, 100, 1000);
  {
    AudioListFile f;
    ASSERT_TRUE(f.Open(a.dbPath, AudioListFile::Mode::ReadWrite));
    TAudioListStream db;
    ASSERT_EQ(db.Open(&f, 1), kAlOk);
    TAudioClipInfo info;
    info.SetTitle("slot 4");
    db.fSetClipInfoEntry(4, info);
    db.fSetVersionEntry(4, 3);
    // Unlike the slot records, the position list and the header are changed in memory here and
    // reach the file through the two write calls.
    db.PositionList()[0] = 4;
    db.Header().SetEntryCount(1);
    db.Header().SetFileVersion(3);
    db.Header().SetSpaceInUse(99);
    ASSERT_EQ(db.WritePositionList(), kAlOk);
    ASSERT_EQ(db.WriteHeader(), kAlOk);
  }
  // 20 grows the list; 5 asks for fewer than the old 10 and gets 10. The file sizes are 380 + 20 *
  // 390 = 8180 and 4280.
  for (int32_t asked : {20, 5}) {
    SCOPED_TRACE(asked);
    const int32_t want = asked < 10 ? 10 : asked;
    AudioListFile oldF, newF;
    ASSERT_TRUE(oldF.Open(a.dbPath, AudioListFile::Mode::ReadOnly));
    const std::string copy = a.tmp.File("copy.gal");
    ASSERT_TRUE(newF.Open(copy, AudioListFile::Mode::Create));
    EXPECT_EQ(TAudioListStream::UpdateNewListEntries(&oldF, &newF, asked), AudioListFileSize(want));
    TAudioListStream db;
    ASSERT_EQ(db.Open(&newF, 1), kAlOk);
    EXPECT_EQ(db.Size(), want);
    EXPECT_EQ(db.Count(), 1);
    EXPECT_EQ(db.Header().FileVersion(), 3);
    EXPECT_EQ(db.Header().SpaceInUse(), 99);
    EXPECT_EQ(db.Header().EntryDataPath(), a.clipDir);
    // The entry keeps slot 4 in the copy. Clip ids contain the slot, so moving it would part the
    // entry from its clip files.
    EXPECT_EQ(db.PositionList()[0], 4);
    EXPECT_EQ(db.fGetClipInfoEntry(4)->Title(), "slot 4");
    EXPECT_EQ(*db.fGetVersionEntry(4), 3);
    EXPECT_EQ(newF.Size(), AudioListFileSize(want));
  }
}

}  // namespace
}  // namespace tw
