// The real tapewarden started on a data tree with one damaged file: it never
// hangs or crashes (on the sanitizer build: no report either), refuses the
// file with a message naming it or recovers, and leaves the other files be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kDamageAdmin = "damage-admin";
constexpr uint64_t kSlot = 3220;  // a spool slot at 48 kHz stereo

std::string Db(const std::string& home, int channel) {
  return home + "/Data/DB/Channel(" + std::to_string(channel + 1) + ").gal";
}
std::string Spool(const std::string& home) { return home + "/Spool/Channels_1_2.qal"; }
std::string Marks(const std::string& home) { return home + "/Spool/SkimData(1).txt"; }
std::string Keys(const std::string& home) { return home + "/Tapewarden.keys"; }
std::string Config(const std::string& home) { return home + "/Tapewarden.config"; }

int64_t Read64(const std::string& file, uint64_t offset) {
  uint8_t b[8] = {};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    PReadExact(fd, b, 8, offset);
    ::close(fd);
  }
  return GetLEi64(b);
}

// The spool of group 1 without its archive: the archivers start over from
// its oldest block, through the blocks damaged here.
void SpoolWithoutArchive(const std::string& home) { std::filesystem::remove_all(home + "/Data"); }

// The first entry's size in channel 1's index (extra-info table at the
// offset the header keeps at 308).
void SpoilFirstEntrySize(const std::string& home, double v) {
  uint8_t b[4] = {};
  const int fd = ::open(Db(home, 0).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PReadExact(fd, b, 4, 308));
  ::close(fd);
  PatchLEDouble(Db(home, 0), GetLE32(b), v);  // slot 0 holds the oldest entry
}

// What a row can look at while the program runs on its tree.
struct TreeRun {
  std::string home;
  int port = 0;
  const TempDir* scratch = nullptr;
  int64_t startedAt = GetClock().NowTicks();
  std::string Events() const { return FileExists(home + "/events.log") ? ReadFile(home + "/events.log") : ""; }
  LoggerReply Get(const std::string& query, const std::string& password = kDamageAdmin) const {
    return LoggerGet(port, query, "ADMIN", password, *scratch);
  }
  bool EventsHave(const std::string& text, int ms = 30000) const {
    return WaitUntil([&] { return Events().find(text) != std::string::npos; }, ms, 100);
  }
  // Column `column` of the status row of `group`.
  std::string Status(int group, int column) const {
    const auto rows = CsvRows(Get("command=status").body);
    return rows.size() > static_cast<size_t>(group + 1) && rows[group + 1].size() > static_cast<size_t>(column)
               ? rows[group + 1][column]
               : std::string();
  }
  // The archiver of a channel (0..2: the dual-mono group's two, the stereo
  // group's one) has archived a block recorded a second after this run
  // started: it has passed all that was in the spool before.
  bool Archives(int channel) const {
    const int group = channel / 2, column = channel % 2 == 0 ? 10 : 13;  // Arc1Pos, Arc2Pos
    return WaitUntil(
        [&] {
          const double pos = ParseFloat(Status(group, column)).value_or(0);
          return pos > static_cast<double>(startedAt + kTicksPerSecond);
        },
        60000, 250);
  }
};

constexpr int kArc1State = 9, kArc2State = 12;

struct Row {
  const char* name;
  std::function<void(const std::string& home)> damage;
  std::function<void(const TreeRun& run)> check;
  // The file the row damages, when the program must leave it as it is.
  std::function<std::string(const std::string& home)> damaged;
  bool ends = false;  // the program ends by itself (no configuration to run)
};


// ---- What the rows look for ------------------------------------------------

void NoArchiverError(const TreeRun& run) {
  EXPECT_EQ(run.Events().find("archiver for channel"), std::string::npos) << run.Events();
}

// Every channel archives, and no archiver has stopped.
void ArchivesAll(const TreeRun& run) {
  for (int channel : {0, 1, 2}) EXPECT_TRUE(run.Archives(channel)) << "channel " << channel;
  EXPECT_EQ(run.Status(0, kArc1State), "2");
  EXPECT_EQ(run.Status(0, kArc2State), "2");
  NoArchiverError(run);
}

// "sessions" gives numbers only, and a range over the damaged entry's time is answered.
void SessionsAreNumbers(const TreeRun& run) {
  const LoggerReply r = run.Get("command=sessions&channel=0");
  ASSERT_EQ(r.code, 200) << r.body;
  const auto rows = CsvRows(r.body);
  ASSERT_GE(rows.size(), 2u) << r.body;
  for (size_t i = 1; i < rows.size(); ++i)
    for (const std::string& cell : rows[i]) {
      const double v = ParseFloat(cell).value_or(std::nan(""));
      EXPECT_TRUE(std::isfinite(v) && v >= 0 && v < 1e12) << r.body;
    }
  const DayTime now = GetClock().NowDays();
  const int code = run.Get(Mp3Query(0, now - 600.0 / 86400, now - 1.0 / 86400)).code;
  EXPECT_TRUE(code == 200 || code == 404) << code;
}

// The refusal names the accounts file and says why; no login is taken.
std::function<void(const TreeRun&)> LoginsRefused(const std::string& why) {
  return [why](const TreeRun& run) {
    EXPECT_TRUE(run.EventsHave(Keys(run.home))) << run.Events();
    EXPECT_TRUE(run.EventsHave(why)) << run.Events();
    EXPECT_TRUE(run.EventsHave("No login is accepted until the accounts file can be read."));
    EXPECT_EQ(run.Get("command=status").code, 401);
  };
}

constexpr const char* kDamagedUser =
    "The user account cannot log in: its digest (\"key1\") in %F is damaged: it is not 32 hexadecimal digits.";

// Each account that cannot log in is named, with the file and what is
// wrong, in the event log and in the start-up report; the other account
// logs in as before.
std::function<void(const TreeRun&)> AccountsNamed(std::vector<std::string> whys, bool userLogsIn, bool adminLogsIn) {
  return [whys, userLogsIn, adminLogsIn](const TreeRun& run) {
    EXPECT_EQ(run.Get("command=status").code, adminLogsIn ? 200 : 401);
    EXPECT_EQ(LoggerGet(run.port, "command=status", "listener", "damage-user", *run.scratch).code,
              userLogsIn ? 200 : 401);
    const std::string report = ReadFile(run.home + "/Tapewarden.startup.txt");
    for (std::string why : whys) {
      const size_t at = why.find("%F");
      if (at != std::string::npos) why.replace(at, 2, "the accounts file " + Keys(run.home));
      EXPECT_TRUE(run.EventsHave(why)) << run.Events();
      EXPECT_NE(report.find("ERROR " + why), std::string::npos) << report;
    }
    // The account that can log in is not named.
    size_t named = 0;
    for (size_t at = report.find(" account cannot log in"); at != std::string::npos;
         at = report.find(" account cannot log in", at + 1))
      ++named;
    EXPECT_EQ(named, whys.size()) << report;
  };
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void MarksRefused(const TreeRun& run) {
  EXPECT_TRUE(run.EventsHave("Unable to access selected file \"" + Marks(run.home) + "\"!")) << run.Events();
  const LoggerReply r = run.Get("command=markers&channel=0");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(CsvRows(r.body).size(), 1u) << r.body;  // the header: the channel starts empty
  EXPECT_TRUE(run.Archives(0));
}

void ProgramEndsNamingTheConfiguration(const TreeRun& run) {
  EXPECT_NE(run.Events().find(Config(run.home)), std::string::npos) << run.Events();
  EXPECT_NE(run.Events().find("is not a regular file"), std::string::npos) << run.Events();
}

uint64_t SpoolBlock(uint64_t slot, uint64_t field) { return 4096 + slot * kSlot + field; }

void PutBlockBytes(const std::string& home, uint32_t bytes) {
  SpoolWithoutArchive(home);
  PatchLE32(Spool(home), SpoolBlock(100, 16), bytes);
}

std::string KeysOf(const std::string& h) { return Keys(h); }
std::string MarksOf(const std::string& h) { return Marks(h); }
std::string ConfigOf(const std::string& h) { return Config(h); }

class DamagedFilesProgramTest : public ::testing::Test {
 protected:
  // One tree recorded and archived for some seconds, copied for every row.
  static void SetUpTestSuite() {
    base = new TempDir("tw-damage-base");
    port = FreeLoopbackPort();
    TAudioLoggerOptions o(8);
    SetProgramTestOptions(o, port);
    ASSERT_TRUE(WriteProgramHome(*base, o));
    accountsStore = WriteProgramAccounts(*base, kDamageAdmin, "damage-user");
    ForceDirectories(base->File("Spool"));
    WriteFile(base->File("Spool/SkimData(1).txt"), "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n45000.5,45000.51\r\n");
    ChildGuard child;
    child.pid = SpawnProgram({LoggerProgram()}, Environment(*base));
    ASSERT_GT(child.pid, 0);
    TreeRun run{base->Path(), port, base};
    ASSERT_TRUE(WaitUntil([&] { return run.Status(0, 2) == "2"; }, 60000, 100)) << run.Events();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the spool blocks the rows damage
    ASSERT_TRUE(run.Archives(0)) << run.Events();
    ASSERT_TRUE(run.Archives(2)) << run.Events();
    StopProgram(child.pid, 20000);
    child.pid = -1;
    ::unlink(base->File("events.log").c_str());
  }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }
  static std::vector<std::string> Environment(const TempDir& home) {
    std::vector<std::string> env = ProgramEnvironment(home);
    // The accounts store of the base tree: a row's copy keeps its path.
    env.push_back(accountsStore);
    env.push_back("TAPEWARDEN_TEST_SEGMENT_MINUTES=1");
    return env;
  }

  // Runs the program once per row on a copy of the base tree with the row's
  // damage.
  void RunRows(const std::vector<Row>& rows);

  static inline TempDir* base = nullptr;
  static inline int port = 0;
  static inline std::string accountsStore;
};



void DamagedFilesProgramTest::RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home("tw-damage");
    std::filesystem::copy(base->Path(), home.Path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks |
                              std::filesystem::copy_options::overwrite_existing);
    row.damage(home.Path());
    if (::testing::Test::HasFatalFailure()) return;
    const std::string damaged = row.damaged ? row.damaged(home.Path()) : std::string();
    auto state = [](const std::string& f) {
      struct stat st {};
      if (::lstat(f.c_str(), &st) != 0) return std::string("missing");
      if (S_ISREG(st.st_mode)) return "file:" + ReadFile(f);
      return "mode " + std::to_string(st.st_mode);
    };
    // The files a row leaves alone stay as they are; so does the one it
    // refuses.
    std::vector<std::string> kept = {Config(home.Path()), Keys(home.Path())};
    if (!damaged.empty() && damaged != Config(home.Path()) && damaged != Keys(home.Path())) kept.push_back(damaged);
    std::vector<std::string> before;
    for (const std::string& f : kept) before.push_back(state(f));

    ChildGuard child;
    child.pid = SpawnProgram({LoggerProgram()}, Environment(home));
    ASSERT_GT(child.pid, 0);
    TreeRun run{home.Path(), port, &home};
    if (row.ends) {
      EXPECT_EQ(WaitExit(child.pid, 60000), 1) << run.Events();
      child.pid = -1;
      row.check(run);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return run.Get("command=status", "").code != 0; }, 60000, 100)) << run.Events();
      row.check(run);
      ::kill(child.pid, SIGTERM);
      EXPECT_EQ(WaitExit(child.pid, 30000), 0) << run.Events();  // a sanitizer report ends it otherwise
      child.pid = -1;
    }
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(state(kept[i]), before[i]) << kept[i];
  }
}

TEST_F(DamagedFilesProgramTest, IndexDatabases) {
  RunRows({
      {"index: space in use -1e308", [](const std::string& h) { PatchLEDouble(Db(h, 0), 288, -1e308); },
       [](const TreeRun& run) {
         // Refused by name; only that channel's archiver stops.
         EXPECT_TRUE(run.EventsHave("Unable to open archive database file \"" + Db(run.home, 0) +
                                    "\"! The database header is not valid."))
             << run.Events();
         EXPECT_TRUE(run.EventsHave("The archiver for channel 1 reported an error. "
                                    "Unable to access the audio archive index!"))
             << run.Events();
         EXPECT_EQ(run.Status(0, kArc1State), "4");
         EXPECT_TRUE(run.Archives(1));
         EXPECT_TRUE(run.Archives(2));
         EXPECT_EQ(run.Status(0, kArc2State), "2");
         EXPECT_EQ(run.Status(1, 2), "2");  // every group records
       },
       [](const std::string& h) { return Db(h, 0); }},
      {"index: an entry's size NaN", [](const std::string& h) { SpoilFirstEntrySize(h, std::nan("")); },
       [](const TreeRun& run) {
         ArchivesAll(run);
         SessionsAreNumbers(run);
       },
       nullptr},
      {"index: an entry's size 1e300", [](const std::string& h) { SpoilFirstEntrySize(h, 1e300); },
       [](const TreeRun& run) {
         ArchivesAll(run);
         SessionsAreNumbers(run);
       },
       nullptr},
  });
}

// The archivers start over from the oldest block of the spool and meet the
// damaged blocks (at 1.7 s into it).
TEST_F(DamagedFilesProgramTest, SpoolBlocks) {
  RunRows({
      {"spool: a stamp of 2^63 - 1",
       [](const std::string& h) {
         SpoolWithoutArchive(h);
         PatchLE64(Spool(h), SpoolBlock(100, 4), 0x7FFFFFFFFFFFFFFFull);
       },
       ArchivesAll, nullptr},
      {"spool: stamps running backwards",
       [](const std::string& h) {
         // From block 100 on, each of 60 blocks 17 ms before the one before,
         // the first an hour back.
         SpoolWithoutArchive(h);
         const int64_t first = Read64(Spool(h), SpoolBlock(100, 4)) - kTicksPerHour;
         for (uint64_t slot = 100; slot < 160; ++slot)
           PatchLE64(Spool(h), SpoolBlock(slot, 4), static_cast<uint64_t>(first - int64_t(slot - 100) * 170000));
       },
       ArchivesAll, nullptr},
      {"spool: a block of 3,201 bytes", [](const std::string& h) { PutBlockBytes(h, 3201); }, ArchivesAll, nullptr},
      {"spool: a block of 0xFFFFFFFF bytes", [](const std::string& h) { PutBlockBytes(h, 0xFFFFFFFF); }, ArchivesAll,
       nullptr},
  });
}

// The files read whole at the start: accounts, marks, configuration.
TEST_F(DamagedFilesProgramTest, FilesReadAtTheStart) {
  RunRows({
      {"accounts: a link to /dev/zero",
       [](const std::string& h) {
         ::unlink(Keys(h).c_str());
         ASSERT_EQ(::symlink("/dev/zero", Keys(h).c_str()), 0);
       },
       LoginsRefused("is not a regular file"), KeysOf},
      {"accounts: a FIFO",
       [](const std::string& h) {
         ::unlink(Keys(h).c_str());
         ASSERT_EQ(::mkfifo(Keys(h).c_str(), 0600), 0);
       },
       LoginsRefused("is not a regular file"), KeysOf},
      // One damaged account leaves the other usable.
      {"accounts: the user's digest cut short",
       [](const std::string& h) {
         const std::string keys = ReadFile(Keys(h));
         WriteFile(Keys(h), keys.substr(0, 20) + "\r\n" + keys.substr(keys.find("key2=")));
       },
       AccountsNamed({kDamagedUser}, false, true), KeysOf},
      {"accounts: an empty user line",
       [](const std::string& h) {
         const std::string keys = ReadFile(Keys(h));
         WriteFile(Keys(h), "key1=\r\n" + keys.substr(keys.find("key2=")));
       },
       AccountsNamed({"The user account cannot log in: the user's line \"key1=\" of %F is empty."}, false, true),
       KeysOf},
      {"accounts: the administrator's digest damaged",
       [](const std::string& h) {
         const std::string keys = ReadFile(Keys(h));
         WriteFile(Keys(h), keys.substr(0, keys.find("key2=")) + "key2=" + std::string(32, 'x'));
       },
       AccountsNamed({"The administrator account cannot log in: its digest (\"key2\") in %F is damaged: it is not "
                      "32 hexadecimal digits."},
                     true, false),
       KeysOf},
      {"accounts: an empty file", [](const std::string& h) { WriteFile(Keys(h), ""); },
       AccountsNamed({"The user account cannot log in: %F has no user's line \"key1=\" (the file is empty).",
                      "The administrator account cannot log in: %F has no administrator's line \"key2=\" (the file "
                      "is empty) and no default administrator password is set."},
                     false, false),
       KeysOf},
      {"accounts: NUL bytes before the lines",
       [](const std::string& h) { WriteFile(Keys(h), std::string(16, '\0') + ReadFile(Keys(h))); },
       AccountsNamed({"The user account cannot log in: %F has no user's line \"key1=\" (it holds NUL bytes, and "
                      "nothing after the first one is read).",
                      "The administrator account cannot log in: %F has no administrator's line \"key2=\" (it holds "
                      "NUL bytes, and nothing after the first one is read) and no default administrator password is "
                      "set."},
                     false, false),
       KeysOf},
      {"accounts: digests in upper case",
       [](const std::string& h) { WriteFile(Keys(h), UpperCase(ReadFile(Keys(h)))); },
       AccountsNamed({"The user account cannot log in: its digest (\"key1\") in %F holds upper-case letters, and "
                      "digests match only in lower case.",
                      "The administrator account cannot log in: its digest (\"key2\") in %F holds upper-case "
                      "letters, and digests match only in lower case."},
                     false, false),
       KeysOf},
      {"marks: a link to /dev/zero",
       [](const std::string& h) {
         ::unlink(Marks(h).c_str());
         ASSERT_EQ(::symlink("/dev/zero", Marks(h).c_str()), 0);
       },
       MarksRefused, MarksOf},
      {"marks: a FIFO",
       [](const std::string& h) {
         ::unlink(Marks(h).c_str());
         ASSERT_EQ(::mkfifo(Marks(h).c_str(), 0600), 0);
       },
       MarksRefused, MarksOf},
      {"configuration: 100,000 extra lines",
       [](const std::string& h) {
         std::string extra = ReadFile(Config(h)) + "[EXTRA]\r\n";
         for (int i = 0; i < 100000; ++i) extra += "Line" + std::to_string(i) + "=some value\r\n";
         WriteFile(Config(h), extra);
       },
       ArchivesAll, ConfigOf},
      {"configuration: a link to /dev/zero",
       [](const std::string& h) {
         ::unlink(Config(h).c_str());
         ASSERT_EQ(::symlink("/dev/zero", Config(h).c_str()), 0);
       },
       ProgramEndsNamingTheConfiguration, ConfigOf, true},
      {"configuration: a FIFO",
       [](const std::string& h) {
         ::unlink(Config(h).c_str());
         ASSERT_EQ(::mkfifo(Config(h).c_str(), 0600), 0);
       },
       ProgramEndsNamingTheConfiguration, ConfigOf, true},
  });
}

}  // namespace
}  // namespace tw
