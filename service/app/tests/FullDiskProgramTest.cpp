// The real tapewarden with the clip folder of one channel on a small file
// system that fills while it archives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/testing/Capabilities.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/mpeg/MpegFileWalk.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kDiskAdmin = "disk-admin";

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A clip holds frames up to its last byte: none is cut off inside.
void ExpectEndsOnAWholeFrame(const ArchiveEntry& e) {
  TMpegFrameWalk walk;
  ASSERT_TRUE(WalkMpegFrames(e.clip, walk)) << e.clip;
  EXPECT_GT(walk.Frames, 0u) << e.clip;
  EXPECT_EQ(static_cast<int64_t>(walk.WholeBytes), FileSizeOf(e.clip)) << e.clip;
  EXPECT_EQ(e.size, static_cast<double>(FileSizeOf(e.clip))) << e.clip;
}

TEST(FullDiskProgramTest, AFullClipFolderStopsOnlyItsArchiverWhichComesBackByItselfAndFillsTheGap) {
  ASSERT_TRUE(FileExists(LoggerProgram())) << LoggerProgram();
  TempDir home("tw-disk");
  const std::string clips = home.File("Data/Channel(1)");
  ASSERT_TRUE(ForceDirectories(clips));
  if (::mount("tmpfs", clips.c_str(), "tmpfs", 0, "size=4m") != 0)
    TW_SKIP_FOR_WANT_OF(std::string("a small file system to fill (mounting needs root): ") + std::strerror(errno));
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{clips};

  // Channel 1 archives at 320 kbit/s into the small file system, so that it
  // fills within seconds; channel 2 beside it archives to the main disk.
  const int port = FreeLoopbackPort();
  TAudioLoggerOptions o(8);
  SetProgramTestOptions(o, port);
  o.ChannelGroup(0)->ArchiveBitRate1 = br_320;
  o.ChannelGroup(1)->Mode = acm_Off;
  ASSERT_TRUE(WriteProgramHome(home, o));
  std::vector<std::string> env = ProgramEnvironment(home);
  env.push_back(WriteProgramAccounts(home, kDiskAdmin, "disk-user"));
  env.push_back("TAPEWARDEN_TEST_SEGMENT_MINUTES=1");
  env.push_back("TAPEWARDEN_TEST_ARCHIVER_RETRY_MS=2000");  // tries again every 2 s, not every 30 s
  auto get = [&](const std::string& q) { return LoggerGet(port, q, "ADMIN", kDiskAdmin, home); };
  auto status = [&](int column) {
    const auto rows = CsvRows(get("command=status").body);
    return rows.size() > 1 && rows[1].size() > static_cast<size_t>(column) ? rows[1][column] : std::string();
  };
  const std::string db = home.File("Data/DB/Channel(1).gal");

  // A first run leaves a clip that is complete.
  ChildGuard child;
  child.pid = SpawnProgram({LoggerProgram()}, env);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return status(2) == "2"; }, 60000, 100)) << ProgramEvents(home);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  StopProgram(child.pid, 20000);
  child.pid = -1;
  const std::vector<ArchiveEntry> earlier = ArchiveEntries(db);
  ASSERT_GE(earlier.size(), 1u);
  std::map<std::string, std::string> earlierClips;
  size_t used = 0;
  for (const std::string& name : ListFolder(clips)) {
    earlierClips[name] = ReadFile(clips + "/" + name);
    used += earlierClips[name].size();
  }
  ASSERT_GT(used, 100000u);

  // Room for some seconds more, then the disk is full.
  WriteFile(clips + "/filler", std::string(4 * 1024 * 1024 - used - 200 * 1024, 'f'));
  child.pid = SpawnProgram({LoggerProgram()}, env);
  ASSERT_GT(child.pid, 0);
  const std::string failure =
      "The archiver for channel 1 reported an error. Unable to write MP3 data to the destination stream!";
  const std::string back = "The archiver for channel 1 archives again.";
  ASSERT_TRUE(WaitUntil([&] { return ProgramEvents(home).find(failure) != std::string::npos; }, 60000, 200))
      << ProgramEvents(home);
  const int64_t failedAt = GetClock().NowTicks();
  EXPECT_EQ(status(9), "4");   // Arc1State
  EXPECT_EQ(status(12), "2");  // the other channel archives on
  EXPECT_EQ(status(2), "2");   // and the group records
  // The earlier clip and entry are as they were; the clip cut by the full
  // disk keeps its whole frames, and its entry says so.
  // (The second run may first archive the last blocks of the first, which
  // came after the first run's archiver stopped.)
  std::vector<ArchiveEntry> now = ArchiveEntries(db);
  ASSERT_GT(now.size(), earlier.size());
  for (size_t i = 0; i < earlier.size(); ++i) {
    EXPECT_EQ(now[i].start, earlier[i].start);
    EXPECT_EQ(now[i].end, earlier[i].end);
  }
  for (const auto& [name, bytes] : earlierClips) EXPECT_EQ(ReadFile(clips + "/" + name), bytes) << name;
  for (const ArchiveEntry& e : now) EXPECT_FALSE(e.recording);
  const ArchiveEntry cut = now.back();
  ExpectEndsOnAWholeFrame(cut);
  size_t clipFiles = 0;
  for (const std::string& name : ListFolder(clips)) clipFiles += name.rfind("GAC", 0) == 0 ? 1 : 0;
  EXPECT_EQ(clipFiles, now.size());
  const size_t cutIndex = now.size() - 1;

  // While the disk stays full, the tries every 2 s fail: the archiver stays
  // failed, with its text, and the failure is logged once.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(status(9), "4");
  EXPECT_EQ(status(11), "-1");  // Arc1Error
  ::unlink((clips + "/filler").c_str());
  // Space returns: with no command the archiver comes back by itself and
  // archives what was recorded meanwhile from the spool.
  ASSERT_TRUE(WaitUntil([&] { return ProgramEvents(home).find(back) != std::string::npos; }, 60000, 200))
      << ProgramEvents(home);
  ASSERT_TRUE(WaitUntil(
      [&] { return ParseFloat(status(10)).value_or(0) > static_cast<double>(GetClock().NowTicks() - 3 * kTicksPerSecond); },
      60000, 200));
  EXPECT_EQ(status(9), "2");
  const std::string events = ProgramEvents(home);
  EXPECT_EQ(CountOf(events, failure), 1u) << events;
  EXPECT_EQ(CountOf(events, back), 1u) << events;
  EXPECT_LT(events.find(failure), events.find(back));
  now = ArchiveEntries(db);
  ASSERT_GT(now.size(), cutIndex + 1);
  EXPECT_EQ(now[cutIndex].end, cut.end);
  // Goes on where the cut clip ends: the new stream's first frame begins
  // with the encoder's padding, timed before its first audio, within a frame.
  const int64_t frame = kTicksPerSecond * 1152 / 44100;
  EXPECT_GE(now[cutIndex + 1].start + frame, cut.end);
  EXPECT_LE(now[cutIndex + 1].start - cut.end, kTicksPerSecond / 10);

  // The seconds around the failure and the wait are served and hold the
  // channel's tone (500 Hz).
  const DayTime from = std::ceil(TicksToDays(failedAt - 2 * kTicksPerSecond) * 86400) / 86400,
                to = from + 5.0 / 86400;
  const LoggerReply r = get(Mp3Query(0, from, to));
  ASSERT_EQ(r.code, 200) << r.body;
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  ASSERT_TRUE(DecodeMp3(r.body, home, samples, rate));
  EXPECT_GT(samples.size(), rate * 4);
  EXPECT_NEAR(MedianToneFrequency(samples, rate), 500, 5);  // the clips meet in the range

  // What the archiver recorded once it was back is served whole: ranges of
  // 4 s from 2 s after its return on, each cut to its frames at another
  // place of the stream, decode to their length with the channel's tone.
  const int64_t backAt = GetClock().NowTicks();
  ASSERT_TRUE(WaitUntil(
      [&] { return ParseFloat(status(10)).value_or(0) > static_cast<double>(backAt + 16 * kTicksPerSecond); }, 60000,
      200));
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE("the range from " + std::to_string(2 + 2 * k) + " s after the archiver came back");
    const DayTime start = std::ceil(TicksToDays(backAt + (2 + 2 * k) * kTicksPerSecond) * 86400) / 86400;
    const LoggerReply after = get(Mp3Query(0, start, start + 4.0 / 86400));
    ASSERT_EQ(after.code, 200) << after.body;
    ASSERT_TRUE(DecodeMp3(after.body, home, samples, rate));
    EXPECT_GT(samples.size(), rate * 3.95);
    EXPECT_LT(samples.size(), rate * 4.15);
    EXPECT_NEAR(MedianToneFrequency(samples, rate), 500, 5);
  }

  StopProgram(child.pid, 20000);
  child.pid = -1;
}

}  // namespace
}  // namespace tw
