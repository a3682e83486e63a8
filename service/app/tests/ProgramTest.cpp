// Runs the real tapewarden program on the virtual sound devices in a
// temporary home folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/service/OwnServiceManager.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/ProgramHarness.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioStreamReader.h"
#include "shared/config/AudioLoggerOptions.h"
#include "core/Files.h"
#include "shared/spool/AudioLogFifo.h"

using namespace tw;
using namespace tw::testing;

namespace {


int RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  pid_t pid = SpawnProgram(args, env);
  return pid < 0 ? -2 : WaitExit(pid, 20000);
}

// One dual-mono group on input 1 (both channels archived, a delayed player)
// and one stereo group on input 2 (archived).
void WriteConfiguration(const TempDir& home, int port) {
  TAudioLoggerOptions o(8);
  SetProgramTestOptions(o, port);
  o.ChannelGroup(1)->ArchiveBitRate1 = br_128;
  ASSERT_TRUE(WriteProgramHome(home, o));
}

int FreePort() {
  // Ports move around between test runs; take one from a quiet range by pid.
  return 20000 + (::getpid() % 20000);
}

TAudioLogFifoHeader SpoolHeader(const std::string& file) {
  TAudioLogFifoReader reader(file, nullptr, frm_STEREO);
  TAudioLogFifoHeader h;
  reader.ReadHeader(h);
  return h;
}

// The newest time stamp among the spool's slots, read from the file itself
// (the header on disk is only flushed now and then while recording).
int64_t NewestStamp(const std::string& file) {
  TAudioLogFifoHeader h = SpoolHeader(file);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t newest = 0;
  for (uint32_t i = 0; i < h.FifoBlocksAllocated; ++i) {
    uint8_t raw[20];
    if (!PReadExact(fd, raw, sizeof raw, h.FirstBlockOffset + uint64_t{i} * h.TotalDataBlockSize)) break;
    TAudioLogFifoDataBlockHeader b;
    DecodeFifoDataBlockHeader(raw, b);
    if (b.DataBytesUsed > 0 && b.TimeStamp > newest) newest = b.TimeStamp;
  }
  ::close(fd);
  return newest;
}

struct ArchiveFacts {
  int32_t open = -1;
  int32_t ident = 0;
  int32_t count = 0;
  int32_t newestLength = 0;
  std::string newestClip;
};

ArchiveFacts Archive(const std::string& file) {
  ArchiveFacts f;
  AudioListFile stream;
  if (!stream.Open(file, AudioListFile::Mode::ReadOnly)) return f;
  TAudioListStreamReader reader;
  reader.SetSortDirection(alsd_NewestFirst);
  f.open = reader.Open(&stream, 10);
  if (f.open != 0) return f;
  f.ident = reader.Header()->FileIdent();
  f.count = reader.Count();
  if (f.count > 0 && reader.GotoEntry(0) == 0) {
    f.newestLength = reader.Length();
    f.newestClip = reader.GetClipFileName(file);
  }
  reader.Close();
  return f;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(LoggerProgram())) << LoggerProgram();
    port = FreePort();
    WriteConfiguration(home, port);
    env = ProgramEnvironment(home);
  }
  std::string Events() { return ProgramEvents(home); }

  TempDir home{"tw-program"};
  int port = 0;
  std::vector<std::string> env;
};

}  // namespace

TEST_F(ProgramTest, RecordsArchivesStopsOnSigtermAndResumes) {
  const std::string spool1 = home.File("Spool/Channels_1_2.qal"), spool2 = home.File("Spool/Channels_3_4.qal");
  const std::string db1 = home.File("Data/DB/Channel(1).gal"), db2 = home.File("Data/DB/Channel(2).gal"),
                    db3 = home.File("Data/DB/Channel(3).gal");
  ChildGuard child;
  pid_t pid = child.pid = SpawnProgram({LoggerProgram()}, env);
  ASSERT_GT(pid, 0);

  // The engine is up once the start is logged.
  ASSERT_TRUE(WaitUntil([&] { return Events().find("The service control port is") != std::string::npos; }, 20000))
      << Events();
  std::string report = tw::testing::ReadFile(home.File("Tapewarden.startup.txt"));
  EXPECT_NE(report.find("Created spool file \"" + spool1 + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("Created archive database file \"" + db3 + "\""), std::string::npos) << report;
  EXPECT_FALSE(FileExists(home.File("Data/DB/Channel(4).gal")));  // a stereo group has one archive

  for (const std::string& s : {spool1, spool2}) {
    TAudioLogFifoHeader h = SpoolHeader(s);
    EXPECT_EQ(h.SampleRate, 48000u) << s;
    EXPECT_EQ(h.SampleChannels, 2u) << s;
  }
  // Blocks with current UTC stamps arrive.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int64_t age = GetClock().NowTicks() - NewestStamp(spool2);
        return age >= 0 && age < 2 * kTicksPerSecond;
      },
      5000));
  for (const std::string& db : {db1, db2, db3}) EXPECT_EQ(Archive(db).ident, kAudioListFileIdent) << db;

  // The archivers' entries and clip files grow.
  ArchiveFacts first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        first = Archive(db3);
        return first.count >= 1 && first.newestLength > 0 && FileSizeOf(first.newestClip) > 0;
      },
      10000));
  int64_t clipSize = FileSizeOf(first.newestClip);
  EXPECT_TRUE(WaitUntil([&] { return FileSizeOf(first.newestClip) > clipSize; }, 10000));
  EXPECT_GE(Archive(db1).count, 1);
  EXPECT_GE(Archive(db2).count, 1);

  // SIGTERM: the program stops everything and exits with 0 within seconds.
  uint32_t session = SpoolHeader(spool1).CurrentSessionId;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 8000), 0) << Events();
  child.pid = -1;
  EXPECT_NE(Events().find("The QUV audio logger service was stopped."), std::string::npos);
  int64_t stoppedAt = GetClock().NowTicks();
  ArchiveFacts afterStop = Archive(db3);
  int64_t clipAfterStop = FileSizeOf(afterStop.newestClip);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FileSizeOf(afterStop.newestClip), clipAfterStop);  // nothing writes any more
  TAudioLogFifoHeader flushed = SpoolHeader(spool1);
  EXPECT_GT(flushed.Entries, 0u);
  EXPECT_LE(flushed.LastTimeStamp, stoppedAt);

  // A second start keeps the archive and goes on with it.
  pid = child.pid = SpawnProgram({LoggerProgram()}, env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return Archive(db3).count > afterStop.count; }, 20000)) << Events();
  report = tw::testing::ReadFile(home.File("Tapewarden.startup.txt"));
  EXPECT_EQ(report.find("Created archive database file"), std::string::npos) << report;
  EXPECT_TRUE(FileExists(afterStop.newestClip));
  EXPECT_GT(SpoolHeader(spool1).CurrentSessionId, session);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 8000), 0);
  child.pid = -1;
}

// A stop asked for while the logger still starts (here in a settle wait of
// a minute) ends it at once, not after the waits of the start.
TEST_F(ProgramTest, AStopDuringTheStartDoesNotWaitForTheStart) {
  for (std::string& v : env)
    if (v.rfind("TAPEWARDEN_TEST_SETTLE_MS=", 0) == 0) v = "TAPEWARDEN_TEST_SETTLE_MS=60000";
  ChildGuard child;
  child.pid = SpawnProgram({LoggerProgram()}, env);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events().find("Logger working path") != std::string::npos; }, 20000))
      << Events();
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(child.pid, 30000), 0) << Events();
  child.pid = -1;
}

TEST_F(ProgramTest, WithoutConfigurationTheProgramEndsWithAnError) {
  ::unlink(home.File("Tapewarden.config").c_str());
  EXPECT_EQ(RunToEnd({LoggerProgram()}, env), 1);
  EXPECT_NE(Events().find("Unable to start QUV audio logger service, no configuration file was found!"),
            std::string::npos);
}

TEST_F(ProgramTest, InstallStartQueryStopUninstallWithTheOwnServiceManager) {
  env.push_back("TAPEWARDEN_SERVICE_MANAGER=own");
  env.push_back("TAPEWARDEN_SERVICE_STATE=" + home.File("services"));
  ASSERT_EQ(RunToEnd({LoggerProgram(), "/INSTALL", "-silent"}, env), 0);
  // The service runs in a session of its own, which the kernel schedules as a
  // group of its own: on a loaded machine such a group may get no processor
  // time for tens of seconds. The waits for its events are made for that.
  constexpr int kServiceEventWaitMs = 90000;
  OwnServiceManagerOptions options;
  options.stateFolder = home.File("services");
  options.stopWaitMs = kServiceEventWaitMs;
  OwnServiceManager manager(options);
  // A test that ends early takes the service down with it: no logger of it
  // records on beside the tests that follow.
  struct ServiceGuard {
    OwnServiceManager& manager;
    ~ServiceGuard() {
      const pid_t pid = manager.ProcessId("TapewardenService");
      if (pid <= 0 || manager.Stop("TapewardenService")) return;
      if (manager.ProcessId("TapewardenService") == pid) ::kill(pid, SIGKILL);
      WaitUntil([&] { return !ProcessAlive(pid); }, 10000);
    }
  } guard{manager};
  ASSERT_TRUE(manager.IsInstalled("TapewardenService"));
  auto desc = manager.Registration("TapewardenService");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->displayName, "Tapewarden");
  EXPECT_EQ(desc->programPath, LoggerProgram());

  // The installed service runs the logger with the environment of the install.
  std::string error;
  ASSERT_TRUE(manager.Start("TapewardenService", &error)) << error;
  ServiceState state = ServiceState::Stopped;
  EXPECT_TRUE(WaitUntil([&] { return manager.QueryState("TapewardenService", state) && state == ServiceState::Running; },
                        kServiceEventWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return FileSizeOf(home.File("Spool/Channels_3_4.qal")) > 0 && Archive(home.File("Data/DB/Channel(3).gal")).count > 0; },
                        kServiceEventWaitMs))
      << Events();
  EXPECT_TRUE(manager.Stop("TapewardenService", &error)) << error;
  EXPECT_TRUE(manager.QueryState("TapewardenService", state));
  EXPECT_EQ(state, ServiceState::Stopped);
  EXPECT_EQ(manager.LastExitCode("TapewardenService"), std::optional<int>(0));

  ASSERT_EQ(RunToEnd({LoggerProgram(), "-Uninstall", "/SILENT"}, env), 0);
  EXPECT_FALSE(manager.IsInstalled("TapewardenService"));
}
