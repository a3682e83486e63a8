/*
 * Runs ReadyEnv against a temporary folder with two virtual input devices and, in nearly every
 * run, an invented drive size. The tests build spool files and archive databases with the real
 * writers, run an estimate or a real preparation, then compare the report, the byte totals and the
 * files on disk. Reading back goes through read-only helpers, so that checking does not alter what
 * is checked. Expected sizes are written as products of slots, blocks and bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/audio/VirtualAudio.h"
#include "core/testing/TempDir.h"
#include "shared/util/DriveSpace.h"
#include "shared/datatree/ReadyLoggerEnv.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListUpdater.h"
#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {
namespace {

using Lines = std::vector<std::string>;

// Holds the temporary data folder and the helpers that put files into it and read them back.
class ReadyEnvTest : public ::testing::Test {
 protected:
  // The backend must be in place before a TReadyLoggerEnv is constructed, since the constructor
  // reads the device names. Two inputs make 0 and 1 the valid device ids.
  void SetUp() override {
    audio::VirtualSettings vs;
    vs.inputCount = 2;
    vs.outputCount = 2;
    audio::InstallVirtualBackend(vs);
    base = dir.Path() + "/";
  }
  // The backend is shared by the whole process and would otherwise stay in force for tests that
  // run later.
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  // Everything else keeps its default, and the sums below rely on that: 48000 Hz, 64 kbit/s, 60
  // minute segments and 32 days, thus 768 slots of 30,240,000 bytes.
  static void Stereo(TAudioLoggerOptions& o, int g, int device, bool archive) {
    TAudioLoggerChannelOptions* c = o.ChannelGroup(g);
    c->Mode = acm_Stereo;
    c->RecordDeviceId = device;
    c->ArchiveEnabled1 = archive;
  }

  // A drive of the given free and total bytes.
  static TGetDriveSpaceProc Drive(uint64_t free, uint64_t total = 1000000000000) {
    // The function fills total before free, the other way round from the parameters of Drive.
    return [free, total](const std::string&, uint64_t& t, uint64_t& f) {
      t = total;
      f = free;
      return true;
    };
  }

  // Paths are spelled out instead of taken from the DataTree helpers, so a change of the layout
  // makes these tests fail. The group here counts from 0, the channel in Db and DataPath from 1.
  std::string Spool(int g) const {
    return base + "Spool/Channels_" + std::to_string(2 * g + 1) + "_" + std::to_string(2 * g + 2) + ".qal";
  }
  std::string Db(int n) const { return base + "Data/DB/Channel(" + std::to_string(n) + ").gal"; }
  std::string DataPath(int n) const { return base + "Data/Channel(" + std::to_string(n) + ")/"; }

  // Uses a reader because a writer would start a new session and change the very number being
  // asked for.
  static uint32_t SpoolSession(const std::string& name, uint32_t* rate = nullptr) {
    TAudioLogFifoReader r(name, nullptr, frm_STEREO);
    TAudioLogFifoHeader h;
    r.ReadHeader(h);
    if (rate) *rate = h.SampleRate;
    return h.CurrentSessionId;
  }

  // An archive database with one entry of the given session, left recording or completed.
  static void MakeDb(const std::string& name, const std::string& dataPath, int32_t session, bool recording) {
    ForceDirectories(ExtractFileDir(name));
    ForceDirectories(ExcludeTrailingSlash(dataPath));
    AudioListFile f;
    // A failing ASSERT leaves only this helper, which is why it returns void; the calling test
    // carries on.
    ASSERT_TRUE(f.Open(name, AudioListFile::Mode::Create));
    ASSERT_GT(TAudioListStream::CreateList(&f, 100, dataPath, 1000000, 100000000), 0);
    f.Close();
    AudioListFile g;
    ASSERT_TRUE(g.Open(name, AudioListFile::Mode::ReadWrite));
    TAudioListUpdater u;
    ASSERT_EQ(u.Open(&g, name), kAlOk);
    TAudioClipTransferObject e;
    // Every entry begins as a recording. Left that way it looks like one cut off by a crash, which
    // the cleaning in real mode removes.
    e.Flags = ClipFlag(acf_RECORDING) | ClipFlag(acf_UTC_TIMES);
    e.ClipType = act_MPEG3;
    // The size matters to the sums: 50000 bytes are in use while the entry is recording, 40000
    // once it is completed below.
    e.FileSize = 50000;
    e.Length = 1000;
    e.DateFiled = 45000.5;
    e.UseCount = session;
    ASSERT_EQ(u.AddEntry(e, true, false), kAlOk);
    if (!recording) {
      ASSERT_EQ(u.RecordCompleted(e.Id, 40000, 1000), kAlOk);
    }
    u.Close();
  }

  // A count of -1 means the database could not be opened or read, as opposed to 0 for an empty
  // list.
  struct DbFacts {
    int32_t count = -1, maxEntries = 0;
    double space = 0, entrySize = 0, inUse = 0;
    std::string dataPath;
  };
  static DbFacts ReadDb(const std::string& name) {
    DbFacts d;
    AudioListFile f;
    if (!f.Open(name, AudioListFile::Mode::ReadOnly)) return d;
    TAudioListStream s;
    if (s.Open(&f, 16) != kAlOk) return d;
    d.count = s.Count();
    d.maxEntries = s.Header().MaxEntries();
    d.space = s.Header().MaxAllowedSpace();
    d.entrySize = s.Header().MaxAllowedEntrySize();
    d.inUse = s.Header().SpaceInUse();
    d.dataPath = s.Header().EntryDataPath();
    s.Close();
    return d;
  }

  testing::TempDir dir{"tw-readyenv"};
  std::string base;
};

// Both refusals come from the device check, so the report ends there and no line about active
// recorders follows.
TEST_F(ReadyEnvTest, DeviceChecksRefuseAMissingDeviceAndAnEmptySetup) {
  {
    TAudioLoggerOptions o;
    TReadyLoggerEnv env;
    EXPECT_FALSE(env.ReadyEnv(base, o, true));
    EXPECT_EQ(env.LogData(), Lines{"There are no valid record devices configured for logging!"});
  }
  {
    TAudioLoggerOptions o;
    Stereo(o, 0, 1, false);
    Stereo(o, 2, 2, false);  // only devices 0 and 1 exist
    TReadyLoggerEnv env;
    EXPECT_FALSE(env.ReadyEnv(base, o, true));
    EXPECT_EQ(env.LogData(), (Lines{"Audio device \"Virtual Input 2\" used by recorder 1.",
                                    "Audio device used by recorder 3 is not available!"}));
    // Recorder 1 is valid and counted, yet the run fails because of recorder 3.
    EXPECT_EQ(env.RecordDeviceCount(), 1);
  }
}

// Archive sizing per channel: split minutes and days are clamped, and the
// free space must exceed what is still missing.
TEST_F(ReadyEnvTest, SizingTable) {
  // split and days are what the options ask for, finalSplit and finalDays what is left after
  // limiting; slotSize and slots follow from the limited values.
  struct Row {
    TPcmToLameBitRate rate;
    uint16_t split, days;
    uint16_t finalSplit, finalDays;
    int64_t slotSize, slots;
  };
  // A split of 10 minutes is raised to 30 and one of 600 cut to 240; 0 days become 1 and 2000
  // become 1096. In the 32 kbit/s row a slot is 4000 * 14400 * 1.05 = 60,480,000 bytes, with 6
  // slots a day for 1096 days.
  const Row rows[] = {
      {br_64, 60, 32, 60, 32, 30240000, 768},
      {br_64, 10, 1, 30, 1, 15120000, 48},
      {br_128, 60, 0, 60, 1, 60480000, 24},
      {br_32, 600, 2000, 240, 1096, 60480000, 6576},
      {br_320, 45, 7, 45, 7, 113400000, 224},
  };
  // The default spool length of 300 minutes is 18000 seconds.
  const int64_t spool = int64_t{48000} * 4 * 18000;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.split) + " min, " + std::to_string(r.days) + " days");
    TAudioLoggerOptions o;
    Stereo(o, 0, 0, true);
    o.ChannelGroup(0)->ArchiveBitRate1 = r.rate;
    o.ChannelGroup(0)->ArchiveSplitTimeMinutes1 = r.split;
    o.ChannelGroup(0)->ArchiveMaxDays1 = r.days;
    EXPECT_EQ(ArchiveSlotSize(r.rate, r.finalSplit), r.slotSize);
    EXPECT_EQ(ArchiveSlotCount(r.finalSplit, r.finalDays), r.slots);
    const int64_t required = spool + r.slotSize * r.slots;

    TReadyLoggerEnv env;
    // Nothing is allocated, so the missing bytes equal the required ones. Free space of exactly
    // that amount fails, and one byte more passes further down.
    env.SetDriveSpaceProc(Drive(static_cast<uint64_t>(required)));
    EXPECT_FALSE(env.ReadyEnv(base, o, true));
    EXPECT_EQ(env.RequiredBytes(), required);
    EXPECT_EQ(env.FinalOptions().ChannelGroup(0)->ArchiveSplitTimeMinutes1, r.finalSplit);
    EXPECT_EQ(env.FinalOptions().ChannelGroup(0)->ArchiveMaxDays1, r.finalDays);

    // The same object runs again, which works only because ReadyEnv resets its totals.
    env.SetDriveSpaceProc(Drive(static_cast<uint64_t>(required) + 1));
    EXPECT_TRUE(env.ReadyEnv(base, o, true));
  }
  EXPECT_FALSE(DirectoryExists(base + "Spool"));
}

// The estimate reckons with the values the logger will use: a sample rate or
// a bit rate out of the logger's ranges counts as the one it records with.
TEST_F(ReadyEnvTest, EstimateUsesTheLoggersRanges) {
  TAudioLoggerOptions o;
  Stereo(o, 0, 0, true);
  o.ChannelGroup(0)->RecordDeviceSampleRate = 192000;
  // A number that is no bit rate of the enumeration, as a damaged configuration might hold;
  // limiting turns it into the highest rate.
  o.ChannelGroup(0)->ArchiveBitRate1 = static_cast<TPcmToLameBitRate>(200);
  o.ChannelGroup(0)->ArchiveSplitTimeMinutes1 = 60;
  o.ChannelGroup(0)->ArchiveMaxDays1 = 2;
  TReadyLoggerEnv env;
  env.SetDriveSpaceProc(Drive(1000000000000));
  EXPECT_TRUE(env.ReadyEnv(base, o, true)) << env.LogText();
  const int64_t spool = int64_t{48000} * 4 * 18000;
  // Two days of 60 minute segments are 48 slots, each 40000 * 3600 * 1.05 = 151,200,000 bytes at
  // 320 kbit/s.
  EXPECT_EQ(env.RequiredBytes(), spool + ArchiveSlotSize(br_320, 60) * 48);
  EXPECT_EQ(env.FinalOptions().ChannelGroup(0)->RecordDeviceSampleRate, 48000u);
  EXPECT_EQ(env.FinalOptions().ChannelGroup(0)->ArchiveBitRate1, br_320);
  // The options given stay as they were.
  EXPECT_EQ(o.ChannelGroup(0)->RecordDeviceSampleRate, 192000u);
}

TEST_F(ReadyEnvTest, NewDatabasesHoldTheSlotsTheDaysNeed) {
  // The four cases are the floor, a value just above it, a tenth that has to be rounded up (26304
  // + 2631) and the ceiling, where 77000 would be wanted.
  EXPECT_EQ(NewArchiveDatabaseEntries(768), 2400);
  EXPECT_EQ(NewArchiveDatabaseEntries(2400), 2640);
  EXPECT_EQ(NewArchiveDatabaseEntries(24 * 1096), 28935);
  EXPECT_EQ(NewArchiveDatabaseEntries(70000), 65500);

  TAudioLoggerOptions o;
  Stereo(o, 0, 0, true);
  o.ChannelGroup(0)->ArchiveMaxDays1 = 365;  // 8760 slots of 60 minutes
  // Set after Stereo, which would overwrite it; without dual mono the second side is not archived.
  o.ChannelGroup(0)->Mode = acm_DualMono;
  o.ChannelGroup(0)->ArchiveEnabled2 = true;  // 32 days
  TReadyLoggerEnv env;
  // Real mode writes the spool at full length, so two minutes keep it at about 23 MB where the
  // default would take more than 3 GB.
  env.SetSpoolMinutes(2);
  env.SetDriveSpaceProc(Drive(uint64_t{1} << 50));
  ASSERT_TRUE(env.ReadyEnv(base, o, false)) << env.LogText();
  // 8760 slots plus 876. The second channel needs just 768 slots and gets the floor.
  EXPECT_EQ(ReadDb(Db(1)).maxEntries, 9636);
  EXPECT_EQ(ReadDb(Db(2)).maxEntries, 2400);
  EXPECT_EQ(env.FinalOptions().ChannelGroup(0)->DisplayName1, "Virtual Input 1 Left");
  EXPECT_EQ(env.FinalOptions().ChannelGroup(0)->DisplayName2, "Virtual Input 1 Right");
}

// Real mode: a spool of another rate is replaced and goes on with the next
// session, a missing spool starts from the archive's last session, a stale
// recording entry is cleaned, and the report says exactly that.
TEST_F(ReadyEnvTest, RealModePreparesTheTree) {
  ForceDirectories(base + "Spool");
  // The session number 5 and the rate of 44100 are what the test turns on: the rate forces a
  // replacement, the number must be carried over.
  TAudioLogFifoWritter::CreateLogFile(Spool(0), true, 5, 44100, 2, 4, 2);
  TAudioLogFifoWritter::CreateLogFile(Spool(2), false, 1, 48000, 2, 4, 2);  // group 3 is off
  MakeDb(Db(1), DataPath(1), 3, true);
  // Group 2 has no spool file, so its new one has to take the number 41 from this database.
  MakeDb(Db(3), DataPath(3), 41, false);
  MakeDb(Db(2), DataPath(2), 1, false);  // group 1 is stereo: channel 2 is not archived
  const DbFacts before = ReadDb(Db(1));
  ASSERT_EQ(before.count, 1);

  TAudioLoggerOptions o;
  Stereo(o, 0, 0, true);
  Stereo(o, 1, 1, true);
  o.ChannelGroup(1)->ArchiveMaxDays1 = 2;
  o.ChannelGroup(1)->ArchiveBitRate1 = br_32;
  TReadyLoggerEnv env;
  env.SetSpoolMinutes(2);
  env.SetDriveSpaceProc(Drive(30000000000, 90000000000));
  ASSERT_TRUE(env.ReadyEnv(base, o, false));

  // 7200 blocks of 3220 bytes; 64 kbit/s, 32 days and 32 kbit/s, 2 days.
  const int64_t spool = 7200 * 3220;
  // The second product is 32 kbit/s: 4000 * 3600 * 1.05 = 15,120,000 bytes for each of 48 slots.
  const int64_t archive = int64_t{30240000} * 768 + int64_t{15120000} * 48;
  // The unfinished entry of channel 1 adds nothing, because its space is read again after the
  // cleaning.
  const int64_t allocated = 2 * spool + 40000;  // the completed entry of channel 3
  // The two empty lines after the archivers stand around the folder step, which writes no line
  // when it succeeds. The bytes that remain are 30,000,000,000 less the missing 23,996,448,000 -
  // 46,408,000.
  const Lines expected = {
      "Audio device \"Virtual Input 1\" used by recorder 1.",
      "Audio device \"Virtual Input 2\" used by recorder 2.",
      "There are 2 active recorders.",
      "There are 2 active archivers.",
      "",
      "",
      "Spool file \"" + Spool(0) + "\" sample rate does not match settings. A new spool File will be created!",
      "Created spool file \"" + Spool(0) + "\" sample rate 48000.",
      "Created spool file \"" + Spool(1) + "\" sample rate 48000.",
      "",
      "Archive database file \"" + Db(1) + "\" was validated and cleaned.",
      "Archive database file \"" + Db(3) + "\" was validated and cleaned.",
      "",
      "",
      "A total of 23,996,448,000 bytes are reserved with total of 46,408,000 bytes allocated.",
      "A total of 30,000,000,000 bytes of storage are available on the data volume.",
      "A total of 6,049,960,000 bytes of storage will remain when all archives are full.",
      "The total data volume size is 90,000,000,000 bytes of storage.",
  };
  EXPECT_EQ(env.RequiredBytes(), 2 * spool + archive);
  EXPECT_EQ(env.AllocatedBytes(), allocated);
  EXPECT_EQ(env.LogData(), expected) << env.LogText();

  uint32_t rate = 0;
  // One more than the session 5 of the replaced file.
  EXPECT_EQ(SpoolSession(Spool(0), &rate), 6u);
  EXPECT_EQ(rate, 48000u);
  // The file is preallocated: all 7200 blocks are there from the start, plus 4096 bytes.
  EXPECT_EQ(FileSizeOf(Spool(0)), 4096 + spool);
  // The archive's highest session is taken over as it is, without adding one.
  EXPECT_EQ(SpoolSession(Spool(1)), 41u);
  const DbFacts cleaned = ReadDb(Db(1));
  // Cleaning removes the unfinished entry but keeps the database, whose limits now follow the
  // options instead of the values MakeDb gave it.
  EXPECT_EQ(cleaned.count, 0);
  EXPECT_EQ(cleaned.inUse, 0);
  EXPECT_EQ(cleaned.space, 30240000.0 * 768);
  EXPECT_EQ(cleaned.entrySize, 30240000.0);
  EXPECT_EQ(cleaned.dataPath, DataPath(1));
  EXPECT_EQ(ReadDb(Db(3)).count, 1);
  // Folders exist for all 16 channels, although two are archived.
  for (int n = 1; n <= 16; ++n) EXPECT_TRUE(DirectoryExists(ExcludeTrailingSlash(DataPath(n)))) << n;
  ASSERT_EQ(env.UnusedSpoolFiles().size(), 1u);
  EXPECT_EQ(env.UnusedSpoolFiles()[0].FileName, Spool(2));
  // Object is the zero-based group for a spool file but the one-based channel for a database, so
  // the two values of 2 in this test mean different things.
  EXPECT_EQ(env.UnusedSpoolFiles()[0].Object, 2);
  ASSERT_EQ(env.UnusedArchiveFiles().size(), 1u);
  EXPECT_EQ(env.UnusedArchiveFiles()[0].FileName, Db(2));
  EXPECT_EQ(env.UnusedArchiveFiles()[0].Object, 2);

  // A second run finds everything in place.
  ASSERT_TRUE(env.ReadyEnv(base, o, false));
  // Index 6 is the first spool line, after two device lines, two counts and two empty lines. The
  // file replaced in the first run is now accepted.
  EXPECT_EQ(env.LogData()[6], "Spool file \"" + Spool(0) + "\" was validated.");
  EXPECT_EQ(env.AllocatedBytes(), allocated);
}


// Names, sizes and times of everything under a folder.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Maps each path to its size, times and mode, so an added, removed or altered file makes two
  // snapshots differ.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The change time is included because it moves even when a file is rewritten at the same size
    // and its modification time is put back. The access time is left out, since reading alone may
    // move it.
    out[e.path().string()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ctim.tv_sec) + "." +
                             std::to_string(st.st_ctim.tv_nsec) + "/" + std::to_string(st.st_mode);
  }
  return out;
}

TEST_F(ReadyEnvTest, EstimateOnlyChangesNothingOnDisk) {
  ForceDirectories(base + "Spool");
  TAudioLogFifoWritter::CreateLogFile(Spool(0), true, 5, 44100, 2, 4, 2);    // wrong rate
  // The reader throws on this file. A real run would delete and replace it; the estimate has to
  // leave it alone.
  testing::WriteFile(Spool(1), std::string(100, 'x'));                      // not a spool file
  TAudioLogFifoWritter::CreateLogFile(Spool(3), false, 1, 48000, 2, 4, 2);   // group 4 is off
  MakeDb(Db(1), DataPath(1), 3, true);
  MakeDb(Db(4), DataPath(4), 1, false);  // group 2 is stereo: channel 4 is not archived
  const auto before = Snapshot(dir.Path());

  TAudioLoggerOptions o;
  Stereo(o, 0, 0, true);
  Stereo(o, 1, 1, true);
  o.ChannelGroup(1)->ArchiveMaxDays1 = 1;
  // Shares device 1 with the group before it, which the device check allows, and has no spool file
  // yet.
  Stereo(o, 2, 1, false);
  TReadyLoggerEnv env;
  // So little free space leads to the failure report, the one place where unused files are listed.
  env.SetDriveSpaceProc(Drive(1000));
  EXPECT_FALSE(env.ReadyEnv(base, o, true));
  EXPECT_EQ(Snapshot(dir.Path()), before);
  EXPECT_EQ(ReadDb(Db(1)).count, 1);  // not cleaned

  const int64_t spool = int64_t{48000} * 4 * 18000;
  // Three new spools at the default 300 minutes: one for the wrong rate, one for the unreadable
  // file and one that is missing. The archives are 32 days and 1 day of 60 minute slots.
  const int64_t required = 3 * spool + int64_t{30240000} * 768 + int64_t{30240000} * 24;
  const int64_t allocated = 50000;  // the entry still recording in channel 1
  // The spool file, the database file and the completed clip the database accounts for.
  const int64_t unused = FileSizeOf(Spool(3)) + FileSizeOf(Db(4)) + 40000;
  // One empty line follows the archivers here, because an estimate skips the folder step and its
  // separator.
  const Lines expected = {
      "Audio device \"Virtual Input 1\" used by recorder 1.",
      "Audio device \"Virtual Input 2\" used by recorder 2.",
      "Audio device \"Virtual Input 2\" used by recorder 3.",
      "There are 3 active recorders.",
      "There are 2 active archivers.",
      "",
      "Spool file \"" + Spool(0) + "\" sample rate does not match settings. A new spool File will be created!",
      "Require new spool file \"" + Spool(0) + "\".",
      "Unable to access existing spool file \"" + Spool(1) + "\"!",
      "The specified log file is not a valid log file!",
      "Require new spool file \"" + Spool(1) + "\".",
      "Require new spool file \"" + Spool(2) + "\".",
      "",
      "Archive database file \"" + Db(1) + "\" was validated.",
      "Require new archive database \"" + Db(3) + "\".",
      "",
      "",
      "ERROR There is not enough free space on the data volume!",
      "",
      "A total of " + FormatThousands(required) + " bytes are required for the current settings.",
      "With total of 50,000 bytes allocated.",
      "A total of 1,000 bytes of storage are available on the data volume.",
      "A total of " + FormatThousands(required - allocated - 1000) +
          " bytes of extra space will be required when all archives are full!",
      "",
      "Found 1 unused spool file(s).",
      "Found 1 unused archive database(s).",
      "Deleting the unused data files will add " + FormatThousands(unused) + " bytes to the available free space.",
  };
  EXPECT_EQ(env.LogData(), expected) << env.LogText();

  // Nothing at all yet: no folder appears.
  testing::TempDir empty("tw-readyenv-empty");
  const std::string none = empty.Path() + "/data/";
  // No drive function is set, so this run asks the real GetDriveSpace.
  TReadyLoggerEnv env2;
  EXPECT_FALSE(env2.ReadyEnv(none, o, true));  // a missing folder has no space
  EXPECT_FALSE(DirectoryExists(empty.Path() + "/data"));
}

// One channel's damaged database is reported by name and left out; the
// others are prepared and the preparation succeeds.
TEST_F(ReadyEnvTest, ADamagedDatabaseFailsOnlyItsChannel) {
  MakeDb(Db(1), DataPath(1), 3, true);
  MakeDb(Db(3), DataPath(3), 4, false);
  testing::PatchLEDouble(Db(1), 288, -1e308);  // SpaceInUse: a size no database can have
  // Kept to show at the end that neither mode rewrites the damaged file.
  const std::string damaged = testing::ReadFile(Db(1));
  TAudioLoggerOptions o;
  Stereo(o, 0, 0, true);
  Stereo(o, 1, 1, true);
  // The refusal has to be the same in an estimate and in a real run, although they open the file
  // in different modes.
  for (bool estimate : {true, false}) {
    SCOPED_TRACE(estimate);
    TReadyLoggerEnv env;
    env.SetSpoolMinutes(2);
    env.SetDriveSpaceProc(Drive(uint64_t{1} << 50));
    EXPECT_TRUE(env.ReadyEnv(base, o, estimate)) << env.LogText();
    const std::string report = env.LogText();
    // In the report the two lines are separated by CR LF, while the refused entry below holds them
    // joined by a space.
    EXPECT_NE(report.find("Unable to open archive database file \"" + Db(1) + "\"!\r\n" +
                          GetAudioListErrorText(kAlBadHeader)),
              std::string::npos)
        << report;
    ASSERT_EQ(env.RefusedArchiveFiles().size(), 1u);
    EXPECT_EQ(env.RefusedArchiveFiles()[0].FileName, Db(1));
    EXPECT_EQ(env.RefusedArchiveFiles()[0].Channel, 1);
    EXPECT_EQ(env.RefusedArchiveFiles()[0].Text,
              "Unable to open archive database file \"" + Db(1) + "\"! " + GetAudioListErrorText(kAlBadHeader));
    // Stops before the end of the sentence so that it matches both the estimate's wording and the
    // real run's "validated and cleaned".
    EXPECT_NE(report.find("Archive database file \"" + Db(3) + "\" was validated"), std::string::npos) << report;
  }
  // Opening the list fails before the step that writes the settings, so the bytes are untouched.
  EXPECT_EQ(testing::ReadFile(Db(1)), damaged);  // left as it is
}

TEST_F(ReadyEnvTest, ADataPathBeyondTheFormatIsRefused) {
  // Each folder name stays below the usual limit of 255 characters, so the folders can be made,
  // while the whole path is too long for the database's data path field.
  const std::string deep = dir.Path() + "/" + std::string(200, 'd') + "/" + std::string(60, 'e') + "/";
  TAudioLoggerOptions o;
  Stereo(o, 0, 0, true);
  TReadyLoggerEnv env;
  env.SetSpoolMinutes(2);
  env.SetDriveSpaceProc(Drive(uint64_t{1} << 50));
  EXPECT_FALSE(env.ReadyEnv(deep, o, false));
  const Lines& log = env.LogData();
  ASSERT_GE(log.size(), 3u);
  // The folders and the spool file succeed first. Unlike a damaged existing database, one that
  // cannot be created ends the whole run, which adds the last line.
  EXPECT_EQ(log[log.size() - 3], "Unable to create archive database file \"" + deep + "Data/DB/Channel(1).gal\"!");
  EXPECT_EQ(log[log.size() - 2], GetAudioListErrorText(kAlSettingsTooLarge));
  EXPECT_EQ(log.back(), "Unable to initialize archiver storage database!");
}

}  // namespace
}  // namespace tw
