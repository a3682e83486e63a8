/*
 * Sends client commands through DispatchClientCommand to a fake host and checks the reply fields,
 * the body bytes and the exact error texts. A test prepares the host's options, status, flags and
 * files in its temporary folder, then calls Run, or Failure for a refusal, and reads the reply
 * with BodyOf. The host records the live, start and stop calls it receives, so a test can also
 * show that a refused command never got that far. Channels count from 0 in the parameters, two to
 * a group: channel 5 is group 2, side 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/time/FakeClock.h"
#include "service/commands/ClientCommands.h"
#include "service/commands/tests/CommandTestFiles.h"
#include "service/http/HttpHelpers.h"
#include "service/skim/SkimMarkers.h"
#include "core/TextCodec.h"

namespace tw {
namespace {

using commands_test::Archive;
using commands_test::kSec;

// An engine stand-in: a data tree in a temporary folder, a settable status,
// and start and stop calls recorded as text.
class FakeHost : public TClientCommandHost {
 public:
  tw::testing::TempDir tmp{"twcommands"};
  // Built from tmp, so it must stay declared after it: members are initialised in the order they
  // are declared.
  std::string base = IncludeTrailingSlash(tmp.Path());
  // Eight groups, hence channels 0 to 15. The two flag arrays below have the same length and must
  // change with it.
  TAudioLoggerOptions options{8};
  TArchiveRecorderStatus status{};
  // Null until a test sets it, which is how a system without markers is played. The host keeps
  // ownership and hands out the bare pointer.
  std::unique_ptr<TSkimMarkers> markers;
  bool enabled[8] = {};
  bool logging[8] = {};
  // What the start calls answer. The stop calls drop the value, so setting it to false makes
  // starts fail and leaves stops as they were.
  bool startResult = true;
  std::vector<std::string> calls;
  // The arguments of the last live stream asked for. They keep their values between commands, so a
  // check proves something only where the expected value differs from the one before.
  TFifoReaderMode liveMode = frm_STEREO;
  TPcmToLameBitRate liveRate = br_32;

  std::string CurrentConfigFileName() override { return base + "Tapewarden.config"; }
  std::string CurrentBaseDataPath() override { return base; }
  const TAudioLoggerOptions& Options() override { return options; }
  void GetCurrentStatus(TArchiveRecorderStatus& s) override { s = status; }
  TSkimMarkers* SkimMarkers() override { return markers.get(); }
  // Indexes the array without a range check: a command has to refuse a bad channel before it asks
  // about the group.
  bool GroupEnabled(int g) override { return enabled[g]; }
  bool GroupIsLogging(int g) override { return logging[g]; }
  // Notes what was asked for and returns a short fixed stream. The start time is a constant, so
  // the test can work out the modified time it expects in the reply.
  std::unique_ptr<TDataStream> CreateLiveStream(int g, TPcmToLameBitRate rate, TFifoReaderMode mode,
                                                int64_t& startTime, std::string& error) override {
    calls.push_back("live " + std::to_string(g));
    liveRate = rate;
    liveMode = mode;
    startTime = UnixSecondsToTicks(1767225600);
    error.clear();
    return std::make_unique<TMemoryDataStream>("live");
  }
  // The recorder serves the whole group and has no side, so it passes -1 and its call reads "start
  // rec 0". The archiver and the player give theirs, as in "start arc 7/0".
  bool StartChannelRecorder(int g, bool) override { return Call("start rec", g, -1); }
  void StopChannelRecorder(int g, bool) override { Call("stop rec", g, -1); }
  bool StartChannelArchiver(int g, int s, bool) override { return Call("start arc", g, s); }
  void StopChannelArchiver(int g, int s, bool) override { Call("stop arc", g, s); }
  bool StartChannelPlayer(int g, int s, bool) override { return Call("start dly", g, s); }
  void StopChannelPlayer(int g, int s, bool) override { Call("stop dly", g, s); }

 private:
  // Records the call before answering, so a start that is made to fail is still listed.
  bool Call(const std::string& what, int g, int side) {
    calls.push_back(what + " " + std::to_string(g) + (side >= 0 ? "/" + std::to_string(side) : ""));
    return startResult;
  }
};

// Reads the body in one call and cuts it to the bytes really returned; a negative count gives an
// empty body. The buffer is allocated from ResultSize up front, so do not use this on a live
// reply, whose nominal size is about 1 GB.
std::string BodyOf(TClientCommandResult& r) {
  if (!r.ResultStream) return {};
  std::string out(static_cast<size_t>(r.ResultSize), '\0');
  int64_t n = r.ResultStream->Read(out.data(), r.ResultSize);
  out.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  return out;
}

class ClientCommandsTest : public ::testing::Test {
 protected:
  FakeHost host;

  TClientCommandResult Run(const std::string& command, const std::vector<std::string>& params = {},
                           TAudioLoggerAccountType account = at_Admin) {
    TClientCommandResult r;
    // The text and the seekable flag are set to wrong values first, so that a command which fails
    // to set its own result shows up in the checks.
    r.ResultStr = "left over";
    r.ResultStreamSeekable = true;
    DispatchClientCommand(host, account, command, params, r);
    return r;
  }
  // Runs a command that must be refused without a stream and returns its message. If the command
  // set no message, the caller sees "left over" and the comparison fails.
  std::string Failure(const std::string& command, const std::vector<std::string>& params) {
    TClientCommandResult r = Run(command, params);
    EXPECT_FALSE(r.ResultOk);
    EXPECT_FALSE(r.ResultStream);
    return r.ResultStr;
  }
};

TEST_F(ClientCommandsTest, StatusHasTheHeaderAndOneRowPerGroupInAnyLetterCase) {
  // The modes come out in the second column as 1 for stereo and 2 for dual mono; groups left alone
  // print 0.
  host.options.ChannelGroup(0)->Mode = acm_Stereo;
  host.options.ChannelGroup(1)->Mode = acm_DualMono;
  TArchiveChannelRecorderStatus& g1 = host.status[1];
  g1.Recorder.Status.State = 2;
  // Large values in the F columns are written with an exponent and without trailing zeros: this
  // one becomes 1.32202362434538E17 and the archiver's below 1.32202362E17, while the delta of
  // 300000000 stays plain.
  g1.Recorder.Status.LastTimeStamp = 132202362434538000;
  g1.Recorder.LeftPeak = 1200;
  g1.Recorder.RightPeak = 34;
  g1.Recorder.SilenceIntervalLeftPeak = 5;
  g1.Recorder.SilenceIntervalRightPeak = 6;
  g1.Recorder.Status.LastErrorCode = -3;
  // Only the second archiver and the second player are filled in, so a row that swapped the two of
  // a pair would put these values in the wrong columns.
  g1.Archiver2.Status.State = 4;
  g1.Archiver2.Status.LastTimeStamp = 132202362000000000;
  g1.Archiver2.Status.LastErrorCode = -1;
  g1.DelayPlayer2.Status.State = 3;
  g1.DelayPlayer2.Status.LastTimeDelta = 300000000;
  g1.DelayPlayer2.LeftPeak = 7;

  for (const char* name : {"status", "STATUS"}) {
    TClientCommandResult r = Run(name);
    ASSERT_TRUE(r.ResultOk) << name;
    EXPECT_EQ(r.ResultMineType, "text/plain");
    EXPECT_FALSE(r.ResultStreamSeekable);
    EXPECT_EQ(r.ResultBlockTransferSize, 32768);
    std::string body = BodyOf(r);
    EXPECT_EQ(static_cast<int64_t>(body.size()), r.ResultSize);
    std::vector<std::string> lines = SplitLines(body);
    // The header and eight groups; the line break that ends the body adds no tenth line.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
    EXPECT_EQ(lines[0],
              "\"Channel:N\",\"Mode:N\",\"RecState:N\",\"RecPos:F\",\"RecLeft:N\",\"RecRight:N\","
              "\"RecSilenceIntLeft:N\",\"RecSilenceIntRight:N\",\"RecError:N\",\"Arc1State:N\",\"Arc1Pos:F\","
              "\"Arc1Error:N\",\"Arc2State:N\",\"Arc2Pos:F\",\"Arc2Error:N\",\"Dly1State:N\",\"Dly1Pos:F\","
              "\"Dly1Delta:F\",\"Dly1Left:N\",\"Dly1Right:N\",\"Dly1SilenceIntLeft:N\",\"Dly1SilenceIntRight:N\","
              "\"Dly1Error:N\",\"Dly2State:N\",\"Dly2Pos:F\",\"Dly2Delta:F\",\"Dly2Left:N\",\"Dly2Right:N\","
              "\"Dly2SilenceIntLeft:N\",\"Dly2SilenceIntRight:N\",\"Dly2Error:N\"");
    EXPECT_EQ(lines[1], "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(lines[2],
              "1,2,2,1.32202362434538E17,1200,34,5,6,-3,0,0,0,4,1.32202362E17,-1,0,0,0,0,0,0,0,0,3,0,300000000,7,0,"
              "0,0,0");
    EXPECT_EQ(lines[8], "7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  }
}

TEST_F(ClientCommandsTest, UnknownCommandsAreRefused) {
  TClientCommandResult r = Run("reboot");
  EXPECT_FALSE(r.ResultOk);
  EXPECT_EQ(r.ResultStr, "Command not implemented!");
  EXPECT_FALSE(r.ResultStreamSeekable);
}

TEST_F(ClientCommandsTest, OptionsAndStartLogServeTheirFilesAsTheyAre) {
  // Neither file exists yet, so both commands have to name the full path they tried.
  EXPECT_EQ(Failure("options", {}), "Unable to open the file \"" + host.base + "Tapewarden.config\"!");
  EXPECT_EQ(Failure("startlog", {}), "Unable to open the file \"" + host.base + "Tapewarden.startup.txt\"!");

  // A character of two bytes, CRLF line ends and a blank last line: the reply matches only if
  // nothing is recoded or trimmed.
  const std::string config = "[Logger]\r\nName=Studio \xC3\xA9\r\n\r\n";
  tw::testing::WriteFile(host.base + "Tapewarden.config", config);
  tw::testing::WriteFile(host.base + "Tapewarden.startup.txt", "");
  TClientCommandResult r = Run("Options");
  ASSERT_TRUE(r.ResultOk);
  EXPECT_EQ(r.ResultMineType, "text/plain");
  EXPECT_EQ(BodyOf(r), config);
  r = Run("startlog");
  ASSERT_TRUE(r.ResultOk);  // an empty report is an empty reply
  EXPECT_EQ(r.ResultSize, 0);
  EXPECT_TRUE(r.ResultStream);
}

TEST_F(ClientCommandsTest, TestReportsADryRunOfThePreparation) {
  TClientCommandResult r = Run("test");
  ASSERT_TRUE(r.ResultOk) << r.ResultStr;
  std::string body = BodyOf(r);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
  EXPECT_FALSE(DirectoryExists(host.base + "Data"));  // nothing made on disk
}

TEST_F(ClientCommandsTest, SessionsListTheChannelsArchive) {
  Archive arc{host.base, 2};
  // The length is in milliseconds: 10800000 are 3 hours, or 0.125 day, so the row ends at
  // 45000.625. Both times are exact in binary, which allows comparing them as text.
  arc.Add(45000.5, 10800000, 1000, 1, 1000);
  TClientCommandResult r = Run("sessions", {"Channel=2"});
  ASSERT_TRUE(r.ResultOk) << r.ResultStr;
  EXPECT_EQ(BodyOf(r),
            "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n\"45000.5\",\"45000.625\",\"1000\"\r\n");

  // The messages count channels from 1, so channel=16 is reported as 17 and channel=-1 as 0.
  // Channel 3 is in range but has no archive, which is a different error. These texts end without
  // the exclamation mark that live and mp3 put on theirs.
  struct Case {
    std::vector<std::string> params;
    const char* error;
  } cases[] = {
      {{}, "The specified channel is not valid!"},
      {{"channel=two"}, "The specified channel is not valid!"},
      {{"channel=16"}, "Invalid channel number 17"},
      {{"channel=-1"}, "Invalid channel number 0"},
      {{"channel=3"}, "Unable to locate the archive database for channel 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure("sessions", c.params), c.error);
}

TEST_F(ClientCommandsTest, ImageServesTheChannelsPicture) {
  ForceDirectories(host.base + "Images/Server");
  // File names count from 1 as well: the picture of channel=1 is ChannelImage(2).jpg.
  tw::testing::WriteFile(host.base + "Images/Server/ChannelImage(2).jpg", "\xFF\xD8jpeg");
  TClientCommandResult r = Run("image", {"channel=1"});
  ASSERT_TRUE(r.ResultOk) << r.ResultStr;
  EXPECT_EQ(r.ResultMineType, "image/jpeg");
  EXPECT_EQ(BodyOf(r), "\xFF\xD8jpeg");
  EXPECT_EQ(Failure("image", {"channel=x"}), "The specified channel is not valid!");
  EXPECT_EQ(Failure("image", {"channel=4"}), "Unable to locate the image for channel 5");
}

TEST_F(ClientCommandsTest, MarkersComeFromTheStore) {
  // The missing store is reported although the channel is a good one.
  EXPECT_EQ(Failure("markers", {"channel=0"}), "Markers are not available on this system!");
  host.markers = std::make_unique<TSkimMarkers>();
  // An empty value is refused, not read as channel 0.
  EXPECT_EQ(Failure("markers", {"channel="}), "The specified channel is not valid!");
  TClientCommandResult r = Run("markers", {"channel=0"});
  ASSERT_TRUE(r.ResultOk);
  // A store without markers still answers with the header line.
  EXPECT_EQ(BodyOf(r), "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n");
}

TEST_F(ClientCommandsTest, LiveStreamsAnActiveChannelInBlocksOfOneSecond) {
  host.options.ChannelGroup(1)->Mode = acm_DualMono;
  // Channels 2 and 3 are the two sides of group 1, and a channel counts as active only when its
  // group is both enabled and logging.
  host.enabled[1] = host.logging[1] = true;
  struct Case {
    std::vector<std::string> params;
    // One second of audio is the bit rate divided by 8: 64 kbit/s, the rate used when none is
    // given, makes 8000 bytes and 32 makes 4000. 320 would make 40000 and is held at 32768.
    uint16_t block;
    TPcmToLameBitRate rate;
    TFifoReaderMode mode;
  } cases[] = {
      {{"channel=2"}, 8000, br_64, frm_MONO_LEFT},
      {{"channel=3", "bitrate=320"}, 32768, br_320, frm_MONO_RIGHT},
      {{"channel=3", "BITRATE=32"}, 4000, br_32, frm_MONO_RIGHT},
  };
  for (const auto& c : cases) {
    TClientCommandResult r = Run("live", c.params);
    ASSERT_TRUE(r.ResultOk) << r.ResultStr;
    EXPECT_EQ(r.ResultMineType, "audio/mpeg");
    EXPECT_FALSE(r.ResultStreamSeekable);
    EXPECT_EQ(r.ResultBlockTransferSize, c.block);
    // A live stream has no end, so the size is a large nominal figure rather than the length of
    // the data.
    EXPECT_EQ(r.ResultSize, 0x3FFFFFFF);
    EXPECT_EQ(host.liveRate, c.rate);
    EXPECT_EQ(host.liveMode, c.mode);
    EXPECT_NEAR(r.ResultModified, UnixSecondsToDays(1767225600), 1e-9);
  }
  // In a stereo group either channel number gives both sides. The last case left the mode at mono
  // right, so the new value must come from this call.
  host.options.ChannelGroup(1)->Mode = acm_Stereo;
  ASSERT_TRUE(Run("live", {"channel=3"}).ResultOk);
  EXPECT_EQ(host.liveMode, frm_STEREO);

  // The successful runs above have recorded their calls; once these are cleared, the empty list at
  // the end shows that no refused command created a stream.
  host.calls.clear();
  struct Fault {
    std::vector<std::string> params;
    const char* error;
  } faults[] = {
      {{}, "The specified channel \"\" is not valid!"},
      {{"channel=one"}, "The specified channel \"one\" is not valid!"},
      {{"channel=2", "bitrate=100"}, "The specified mp3 bit rate \"100\" is not valid!"},
      {{"channel=2", "bitrate=fast"}, "The specified mp3 bit rate \"fast\" is not valid!"},
      {{"channel=-1"}, "Invalid channel number 0!"},
      {{"channel=16"}, "Invalid channel number 17!"},
      {{"channel=0"}, "Channel 1 recorder is not active!"},
  };
  for (const auto& f : faults) EXPECT_EQ(Failure("live", f.params), f.error);
  // Enabled but not logging is still not active; channel 1 belongs to group 0 too.
  host.enabled[0] = true;
  EXPECT_EQ(Failure("live", {"channel=1"}), "Channel 2 recorder is not active!");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(ClientCommandsTest, Mp3SendsTheBytesOfTheRangeFromItsClips) {
  Archive arc{host.base, 0};
  DayTime t0 = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 3, 1, t0));
  t0 += 0.5;  // 12:00 UTC
  // Two clips of 60 seconds at 1000 bytes a second, the second starting where the first ends.
  // Their different fill letters show which clip each byte of the reply came from.
  arc.Add(t0, 60000, 60000, 1, 60000, false, 'a');
  arc.Add(t0 + 60 * kSec, 60000, 60000, 1, 60000, false, 'b');

  TClientCommandResult r =
      Run("mp3", {"channel=0", "StartDate=20240301", "StartTime=120015", "EndDate=20240301", "EndTime=120130"});
  ASSERT_TRUE(r.ResultOk) << r.ResultStr;
  EXPECT_EQ(r.ResultMineType, "audio/mpeg");
  EXPECT_TRUE(r.ResultStreamSeekable);
  EXPECT_EQ(r.ResultBlockTransferSize, 32768);
  // The modified and expires times carry the start and end of the range: 12:00:15 is 15 seconds
  // after t0 and 12:01:30 is 90.
  EXPECT_NEAR(r.ResultModified, t0 + 15 * kSec, 1e-8);
  EXPECT_NEAR(r.ResultExpires, t0 + 90 * kSec, 1e-8);
  // 75 seconds at 1000 bytes: the last 45 of the first clip and the first 30 of the second.
  EXPECT_EQ(r.ResultSize, 75000);
  EXPECT_EQ(BodyOf(r), std::string(45000, 'a') + std::string(30000, 'b'));

  // The cases reach further step by step: channel, dates and times, channel range, archive, then
  // the range itself. At 13:00:00 both clips are over, so the start is missing; in the last case
  // the start exists but the end lies before it, which gives the other message.
  struct Fault {
    std::vector<std::string> params;
    const char* error;
  } faults[] = {
      {{}, "The specified channel \"\" is not valid!"},
      {{"channel=a"}, "The specified channel \"a\" is not valid!"},
      {{"channel=0", "StartDate=2024031"}, "The specified date \"2024031\" is not formated correctly (yyyymmdd)!"},
      {{"channel=0", "StartDate=20240301", "StartTime=240000"},
       "The specified time \"240000\" is not formated correctly (hhmmss)!"},
      {{"channel=0", "StartDate=20240301", "EndDate=2024"},
       "The specified date \"2024\" is not formated correctly (yyyymmdd)!"},
      {{"channel=-1", "StartDate=20240301"}, "Invalid channel number 0!"},
      {{"channel=16", "StartDate=20240301"}, "Invalid channel number 17!"},
      {{"channel=1", "StartDate=20240301"}, "Unable to locate the archive database for channel 2!"},
      {{"channel=0", "StartDate=20240301", "StartTime=130000"},
       "The specified start time does not exist in the audio archive!"},
      {{"channel=0", "StartDate=20240301", "StartTime=120030", "EndDate=20240301", "EndTime=120010"},
       "The specified time range does not exist in the audio archive!"},
  };
  for (const auto& f : faults) EXPECT_EQ(Failure("mp3", f.params), f.error);
}

TEST_F(ClientCommandsTest, Mp3WithoutDatesTakesTheFirstHourOfTheLocalDate) {
  FakeClock clock;
  // Puts the fake clock in place for this test. It is declared after the clock it points to, so it
  // is destroyed first.
  ScopedClock scoped(&clock);
  const DayTime day = std::floor(UtcToLocal(clock.NowDays()));
  Archive arc{host.base, 0};
  // The clip starts 12 hours before the day and runs for two days, so the hour asked for lies well
  // inside it. At 1 byte a second the size of the reply is its length in seconds, 3600.
  arc.Add(day - 0.5, 86400000 * 2, 86400 * 2, 1, 86400 * 2);  // two days of 1 byte a second
  TClientCommandResult r = Run("mp3", {"channel=0"});
  ASSERT_TRUE(r.ResultOk) << r.ResultStr;
  EXPECT_NEAR(r.ResultModified, day, 1e-8);
  EXPECT_NEAR(r.ResultExpires, day + 1.0 / 24, 1e-8);
  EXPECT_EQ(r.ResultSize, 3600);
}

TEST_F(ClientCommandsTest, ControlStartsAndStopsTheDevicesOfAChannel) {
  // The group is the channel divided by 2 and the side the remainder: 14 gives 7/0 and 5 gives
  // 2/1. Action and device match in any letter case, and the reply repeats the device as the
  // client wrote it.
  struct Case {
    std::vector<std::string> params;
    const char* call;
    const char* body;
  } cases[] = {
      {{"channel=3", "action=start", "device=dly"}, "start dly 1/1", "The device \"dly\" on channel \"3\" is started."},
      {{"channel=0", "action=STOP", "device=REC"}, "stop rec 0", "The device \"REC\" on channel \"0\" is stopped."},
      {{"channel=14", "action=Start", "device=arc"}, "start arc 7/0",
       "The device \"arc\" on channel \"14\" is started."},
      {{"channel=5", "action=stop", "device=Dly"}, "stop dly 2/1", "The device \"Dly\" on channel \"5\" is stopped."},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison also proves that the command made exactly one call.
    host.calls.clear();
    TClientCommandResult r = Run("control", c.params);
    ASSERT_TRUE(r.ResultOk) << r.ResultStr;
    EXPECT_EQ(host.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(BodyOf(r), c.body);
    EXPECT_EQ(r.ResultSize, static_cast<int64_t>(std::string(c.body).size()));
  }

  host.calls.clear();
  // A missing channel and one that is not a number give the same message; a number outside 0 to 15
  // gives another.
  struct Fault {
    std::vector<std::string> params;
    const char* error;
  } faults[] = {
      {{"action=start", "device=rec"}, "The channel is not specified!"},
      {{"channel=x", "action=start", "device=rec"}, "The channel is not specified!"},
      {{"channel=16", "action=start", "device=rec"}, "The specified channel is not valid!"},
      {{"channel=-1", "action=start", "device=rec"}, "The specified channel is not valid!"},
      {{"channel=0", "action=restart", "device=rec"}, "The specified action \"restart\" is not valid!"},
      {{"channel=0", "device=rec"}, "The specified action \"\" is not valid!"},
      {{"channel=0", "action=start", "device=gpi"}, "The specified device \"gpi\" is not valid!"},
  };
  for (const auto& f : faults) EXPECT_EQ(Failure("control", f.params), f.error);
  // Every refusal above came before any device was touched.
  EXPECT_TRUE(host.calls.empty());

  host.startResult = false;
  EXPECT_EQ(Failure("control", {"channel=0", "action=start", "device=rec"}), "Unable to start the record channel!");
  EXPECT_EQ(Failure("control", {"channel=0", "action=start", "device=arc"}), "Unable to start the archive channel!");
  EXPECT_EQ(Failure("control", {"channel=0", "action=start", "device=dly"}), "Unable to start the delay channel!");
  // A stop of a device that is not running still succeeds.
  EXPECT_TRUE(Run("control", {"channel=0", "action=stop", "device=dly"}).ResultOk);
}

// The value starts after the first equals sign, so "x=a=b" gives "a=b". An empty value, a name
// without the sign and a missing name all give an empty string, so a caller cannot tell them
// apart.
TEST(CommandParamTest, NamesIgnoreCaseAndTheFirstMatchWins) {
  std::vector<std::string> params = {"Channel=1", "channel=2", "empty=", "flag", "x=a=b", "\xC3\x84rger=3"};
  EXPECT_EQ(FieldValue(params, "CHANNEL"), "1");
  EXPECT_EQ(FieldValue(params, "empty"), "");
  EXPECT_EQ(FieldValue(params, "flag"), "");
  EXPECT_EQ(FieldValue(params, "x"), "a=b");
  EXPECT_EQ(FieldValue(params, "missing"), "");
  // Case is folded per code point, not per byte.
  EXPECT_EQ(FieldValue(params, "\xC3\xA4RGER"), "3");
}

}  // namespace
}  // namespace tw
