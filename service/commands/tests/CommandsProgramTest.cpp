// Runs the real tapewarden program on the virtual sound devices in a
// temporary home folder and asks every command over HTTP with curl.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/http/HttpHelpers.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/mpeg/MpegFrameHeader.h"
#include "shared/config/AudioLoggerOptions.h"
#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kAdminPassword = "control-room";
const char* const kUserPassword = "listen-only";

using Reply = LoggerReply;

// 16-bit PCM of a WAVE file: the samples of its first channel and its rate.
bool ReadWave(const std::string& bytes, std::vector<int16_t>& samples, uint32_t& rate) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  uint16_t channels = 0;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    uint32_t size = GetLE32(p + pos + 4);
    std::string id = bytes.substr(pos, 4);
    if (id == "fmt " && pos + 8 + 16 <= bytes.size()) {
      channels = GetLE16(p + pos + 10);
      rate = GetLE32(p + pos + 12);
    } else if (id == "data" && channels > 0) {
      size_t end = std::min(bytes.size(), pos + 8 + static_cast<size_t>(size));
      for (size_t i = pos + 8; i + 2 * channels <= end; i += 2 * channels)
        samples.push_back(static_cast<int16_t>(GetLE16(p + i)));
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

std::vector<std::string> Cells(const std::string& line, char sep) {
  std::vector<std::string> cells(1);
  for (char c : line) {
    if (c == sep)
      cells.emplace_back();
    else
      cells.back() += c;
  }
  return cells;
}

// Bit rate (kbit/s) of the MPEG-1 layer III frame at p, 0 when none starts there.
int FrameKbps(const uint8_t* p) {
  TMPEGData d;
  return DecodeMpegHeader(MpegHeaderAt(p), d) && d.Version == 1 && d.Layer == 3 ? d.BitRate : 0;
}

// Length of the MPEG-1 layer III frame at p, 0 when none starts there.
size_t FrameLength(const uint8_t* p) {
  TMPEGData d;
  return DecodeMpegHeader(MpegHeaderAt(p), d) && d.Version == 1 && d.Layer == 3 ? d.FrameLength : 0;
}

class CommandsProgramTest : public ::testing::Test {
 protected:
  static inline TRunningLogger* logger = nullptr;
  static inline int port = 0;
  static inline std::string config;
  static inline DayTime startedAt = 0;

  static std::string Home(const std::string& name) { return logger->File(name); }

  static void SetUpTestSuite() {
    // The standard groups (see SetProgramTestOptions) with a second delayed
    // channel, a picture for channel 1 and its skim marks.
    TLoggerSetup setup;
    setup.Prefix = "tw-commands";
    setup.AdminPassword = kAdminPassword;
    setup.UserPassword = kUserPassword;
    setup.Options = [](TAudioLoggerOptions& o) { o.ChannelGroup(0)->PlayerDelay2 = 50000000; };
    setup.Prepare = [](const TempDir& home) {
      ForceDirectories(home.File("Images/Server"));
      tw::testing::WriteFile(home.File("Images/Server/ChannelImage(1).jpg"), std::string("\xFF\xD8\xFF\xE0picture", 11));
      ForceDirectories(home.File("Spool"));
      tw::testing::WriteFile(home.File("Spool/SkimData(1).txt"),
                             "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n45000.5,45000.51\r\n45001.25,45001.3\r\n");
    };
    setup.Environment = {"TAPEWARDEN_TEST_SEGMENT_MINUTES=1"};
    logger = new TRunningLogger(setup);
    ASSERT_TRUE(logger->Start()) << logger->Error();
    port = logger->Port();
    config = logger->Config();
    startedAt = logger->StartedAt();
  }

  static void TearDownTestSuite() {
    delete logger;
    logger = nullptr;
  }

  // GET /Logger?<query> with the account, through curl.
  static Reply Get(const std::string& query, const std::string& user = "ADMIN",
                   const std::string& password = kAdminPassword, const std::vector<std::string>& extra = {}) {
    static int n = 0;
    const std::string body = Home("reply" + std::to_string(++n)), head = body + ".head";
    std::vector<std::string> argv = {"curl", "-s", "-g", "-o", body, "-D", head, "-w", "%{http_code}",
                                     "-u", user + ":" + password};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/Logger?" + query);
    std::string out;
    tw::testing::RunProgram(argv, &out);
    Reply r;
    r.code = static_cast<int>(StrToIntDef(Trim(out), 0));
    if (FileExists(head)) r.headers = tw::testing::ReadFile(head);
    if (FileExists(body)) r.body = tw::testing::ReadFile(body);
    ::unlink(body.c_str());
    ::unlink(head.c_str());
    return r;
  }

  // Waits until the service has been recording for some seconds.
  static void WaitForArchive(double seconds) {
    ASSERT_TRUE(WaitUntil([&] { return (GetClock().NowDays() - startedAt) * 86400 >= seconds; }, 60000, 100));
  }

  // The mp3 reply of the range decoded: samples of its first channel.
  static void DecodeRange(int channel, DayTime from, DayTime to, std::vector<int16_t>& samples, uint32_t& rate,
                          size_t& frames, size_t& frameBytes) {
    Reply r = Get("command=mp3&channel=" + std::to_string(channel) + "&StartDate=" + DateParam(from) +
                  "&StartTime=" + TimeParam(from) + "&EndDate=" + DateParam(to) + "&EndTime=" + TimeParam(to));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(r.Has("Accept-Ranges: bytes")) << r.headers;
    EXPECT_TRUE(r.Has("Content-type: audio/mpeg")) << r.headers;
    // The reply is dated with the range, as the parameters name it.
    std::string error;
    DayTime exactFrom = ParseDateTimeParams(DateParam(from), TimeParam(from), 0, error).value_or(0),
            exactTo = ParseDateTimeParams(DateParam(to), TimeParam(to), 0, error).value_or(0);
    EXPECT_TRUE(r.Has("Last-modified: " + DateTimeToGMTStr(exactFrom) + "\r\n")) << r.headers;
    EXPECT_TRUE(r.Has("Expires: " + DateTimeToGMTStr(exactTo) + "\r\n")) << r.headers;
    const std::string mp3 = Home("clip" + std::to_string(channel) + ".mp3"),
                      wav = Home("clip" + std::to_string(channel) + ".wav");
    const std::string body = FromFirstFrame(r.body);
    frames = frameBytes = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    for (size_t i = 0, n = 0; i + 4 <= body.size() && (n = FrameLength(p + i)) > 0 && i + n <= body.size(); i += n) {
      ++frames;
      frameBytes = n;
    }
    tw::testing::WriteFile(mp3, body);
    ASSERT_EQ(tw::testing::RunProgram({"lame", "--quiet", "--decode", mp3, wav}), 0);
    ASSERT_TRUE(ReadWave(tw::testing::ReadFile(wav), samples, rate));
  }
};

TEST_F(CommandsProgramTest, StatusShowsTheRunningGroups) {
  Reply r = Get("command=STATUS", "user", kUserPassword);
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(r.Has("Content-type: text/plain")) << r.headers;
  EXPECT_TRUE(r.Has("Accept-Ranges: none")) << r.headers;
  std::vector<std::string> lines = SplitLines(r.body);
  ASSERT_EQ(lines.size(), 9u) << r.body;
  EXPECT_EQ(lines[0].substr(0, 40), "\"Channel:N\",\"Mode:N\",\"RecState:N\",\"RecPo");
  std::vector<std::string> g0 = Cells(lines[1], ','), g1 = Cells(lines[2], ','), g2 = Cells(lines[3], ',');
  ASSERT_EQ(g0.size(), 31u);
  EXPECT_EQ(g0[0], "0");
  EXPECT_EQ(g0[1], "2");  // dual mono
  EXPECT_EQ(g0[2], "2");  // recording
  EXPECT_EQ(g1[1], "1");
  EXPECT_EQ(g1[2], "2");
  EXPECT_EQ(g2[1], "0");
  EXPECT_EQ(g2[2], "0");
  // The recorder's last block is about now, as a 100-ns stamp in the float format.
  double recPos = ParseFloat(g0[3]).value_or(0);
  EXPECT_NEAR(recPos, static_cast<double>(GetClock().NowTicks()), 5.0 * kTicksPerSecond) << g0[3];
  EXPECT_NE(g0[3].find('E'), std::string::npos);
}

TEST_F(CommandsProgramTest, OptionsAndStartLogServeTheFiles) {
  Reply r = Get("command=options");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body, config);
  r = Get("command=startlog");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body, tw::testing::ReadFile(Home("Tapewarden.startup.txt")));
  EXPECT_NE(r.body.find("Spool"), std::string::npos);
  r = Get("command=test");
  ASSERT_EQ(r.code, 200);
  EXPECT_FALSE(r.body.empty());
}

// Run as one test: the archive has to grow for some seconds first.
TEST_F(CommandsProgramTest, TheGrowingArchiveIsListedAndServedByRange) {
  // The session row of a channel: start, end, size; empty while there is none.
  auto session = [&](int channel) {
    Reply r = Get("command=sessions&channel=" + std::to_string(channel));
    std::vector<double> v;
    std::vector<std::string> lines = SplitLines(r.body);
    if (r.code != 200 || lines.size() != 2 || lines[0] != "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"") return v;
    for (std::string cell : Cells(lines[1], ','))
      v.push_back(ParseFloat(cell.substr(1, cell.size() - 2)).value_or(0));
    return v;
  };
  // The archiver lags the spool, more so on a busy machine: every wait below
  // is for the archive to reach a point, with a generous deadline.
  std::vector<double> first, later;
  ASSERT_TRUE(WaitUntil([&] { return (first = session(0)).size() == 3; }, 60000, 200));
  ASSERT_TRUE(WaitUntil([&] { later = session(0); return later.size() == 3 && later[1] > first[1]; }, 60000, 200));
  EXPECT_NEAR(first[0], startedAt, 10.0 / 86400);
  EXPECT_DOUBLE_EQ(later[0], first[0]);
  EXPECT_GT(later[2], first[2]);
  EXPECT_LT(later[1], GetClock().NowDays());

  // Four seconds ending five seconds ago, on both channels of the group,
  // once both archives reach two seconds past the end of the range (so no
  // reply is cut short: under load the stamps that give a session its end
  // may run some blocks ahead of the audio archived so far).
  // The range may lie anywhere, also across the end of a clip.
  WaitForArchive(14);
  const DayTime to = std::floor(GetClock().NowDays() * 86400 - 5) / 86400;  // whole seconds
  const DayTime from = to - 4 / 86400.0;
  for (int channel : {0, 1})
    ASSERT_TRUE(WaitUntil(
        [&] { std::vector<double> now = session(channel); return now.size() == 3 && now[1] >= to + 2 / 86400.0; },
        120000, 200))
        << "channel " << channel;
  for (int channel : {0, 1}) {
    SCOPED_TRACE(channel);
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    size_t frames = 0, frameBytes = 0;
    DecodeRange(channel, from, to, samples, rate, frames, frameBytes);
    ASSERT_GT(frameBytes, 0u);
    ASSERT_GT(rate, 0u);
    const double frame = 1152.0 / rate;
    // The reply holds the range's whole frames: from those that hold the bit
    // reservoir of the frame with its start (at most 511 bytes before it,
    // in the room for main data of mono frames) to the frame with its end.
    const double reservoir = std::ceil(511.0 / static_cast<double>(frameBytes - 21));
    // A clip's times are those of the audio its frames hold, so a range
    // that reaches a clip's end comes no shorter.
    EXPECT_GE(frames * frame, 4.0 - frame);
    EXPECT_LE(frames * frame, 4.0 + (reservoir + 2) * frame);
    // Decoded, it lasts the range give or take those frames (the decoder
    // drops the first one, whose own reservoir lies before the reply).
    EXPECT_NEAR(static_cast<double>(samples.size()) / rate, 4.0, (2 + reservoir) * frame);
    // Input 1 plays 500 Hz left and 750 Hz right.
    std::vector<int16_t> middle(samples.begin() + samples.size() / 4, samples.end() - samples.size() / 4);
    EXPECT_NEAR(ToneFrequency(middle, rate), channel == 0 ? 500 : 750, 5);
  }

  // A byte range of the same reply.
  const std::string query = "command=mp3&channel=0&StartDate=" + DateParam(from) + "&StartTime=" + TimeParam(from) +
                            "&EndDate=" + DateParam(to) + "&EndTime=" + TimeParam(to);
  Reply whole = Get(query);
  ASSERT_EQ(whole.code, 200) << whole.body;
  ASSERT_GT(whole.body.size(), 1000u);
  Reply part = Get(query, "ADMIN", kAdminPassword, {"-r", "100-599"});
  EXPECT_EQ(part.code, 206);
  EXPECT_TRUE(part.Has("Content-Range: bytes 100-599/" + std::to_string(whole.body.size()))) << part.headers;
  EXPECT_EQ(part.body, whole.body.substr(100, 500));
}

TEST_F(CommandsProgramTest, LiveDeliversFramesAtTheAskedBitRate) {
  WaitForArchive(7);  // so that the six seconds before the request are recorded
  Reply r = Get("command=live&channel=2&bitrate=96", "user", kUserPassword, {"--max-time", "8"});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.Has("Content-type: audio/mpeg")) << r.headers;
  // Six seconds of backlog come at once, then one second a second.
  ASSERT_GT(r.body.size(), 5u * 12000u);
  size_t frames = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(r.body.data());
  for (size_t i = 0; i + 4 <= r.body.size(); ++i) {
    int kbps = FrameKbps(p + i);
    if (kbps == 0) continue;
    EXPECT_EQ(kbps, 96) << "at byte " << i;
    ++frames;
    i += FrameLength(p + i) - 1;
  }
  // At least three seconds of audio (about 41.7 frames a second at 48 kHz),
  // however busy the machine is.
  EXPECT_GT(frames, 125u);
}

TEST_F(CommandsProgramTest, ImageAndMarkersServeTheirFiles) {
  Reply r = Get("command=image&channel=0", "user", kUserPassword);
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(r.Has("Content-type: image/jpeg")) << r.headers;
  EXPECT_EQ(r.body, std::string("\xFF\xD8\xFF\xE0picture", 11));

  r = Get("command=markers&channel=0", "user", kUserPassword);
  ASSERT_EQ(r.code, 200);
  std::vector<std::string> lines = SplitLines(r.body);
  ASSERT_EQ(lines.size(), 3u) << r.body;
  EXPECT_EQ(lines[0], "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"");
  EXPECT_EQ(lines[1].substr(0, 7), "45000.5");
}

TEST_F(CommandsProgramTest, ControlStartsAndStopsADelayedPlayerForTheAdministratorOnly) {
  Reply r = Get("command=control&channel=1&action=start&device=dly", "user", kUserPassword);
  EXPECT_EQ(r.code, 401);
  EXPECT_NE(r.body.find("Only the admin account may run control commands!"), std::string::npos) << r.body;

  auto dly2State = [] {
    std::vector<std::string> lines = SplitLines(Get("command=status").body);
    return lines.size() > 1 ? Cells(lines[1], ',')[23] : std::string();
  };
  EXPECT_EQ(dly2State(), "0");
  r = Get("command=control&channel=1&action=start&device=dly");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "The device \"dly\" on channel \"1\" is started.");
  EXPECT_TRUE(WaitUntil([&] { return dly2State() == "2" || dly2State() == "3"; }, 5000, 100));
  r = Get("command=control&channel=1&action=stop&device=dly", "admin", kAdminPassword);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "The device \"dly\" on channel \"1\" is stopped.");
  EXPECT_TRUE(WaitUntil([&] { return dly2State() == "0"; }, 5000, 100));
}

TEST_F(CommandsProgramTest, FailuresAnswer404WithTheirText) {
  struct Case {
    const char* query;
    const char* text;
  } cases[] = {
      {"command=reboot", "Command not implemented!"},
      {"command=sessions&channel=16", "Invalid channel number 17"},
      {"command=sessions&channel=5", "Unable to locate the archive database for channel 6"},
      {"command=image&channel=3", "Unable to locate the image for channel 4"},
      {"command=markers&channel=x", "The specified channel is not valid!"},
      {"command=live&channel=-1", "Invalid channel number 0!"},
      {"command=live&channel=4", "Channel 5 recorder is not active!"},
      {"command=live&channel=0&bitrate=100", "The specified mp3 bit rate \"100\" is not valid!"},
      {"command=mp3&channel=zero", "The specified channel \"zero\" is not valid!"},
      {"command=mp3&channel=0&StartDate=2024011", "The specified date \"2024011\" is not formated correctly (yyyymmdd)!"},
      {"command=mp3&channel=0&StartTime=240000", "The specified time \"240000\" is not formated correctly (hhmmss)!"},
      {"command=mp3&channel=0&StartDate=20000101", "The specified start time does not exist in the audio archive!"},
      {"command=mp3&channel=0&StartDate=20300101&EndDate=20200101",
       "The specified time range does not exist in the audio archive!"},
      {"command=mp3&channel=-1", "Invalid channel number 0!"},
      {"command=control&channel=-1&action=start&device=dly", "The specified channel is not valid!"},
      {"command=control&channel=0&action=pause&device=dly", "The specified action \"pause\" is not valid!"},
      {"command=control&channel=0&action=start&device=gpi", "The specified device \"gpi\" is not valid!"},
      {"command=control&channel=8&action=start&device=rec", "Unable to start the record channel!"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.query);
    EXPECT_EQ(r.code, 404) << c.query;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.query << "\n" << r.body;
  }
}

}  // namespace
}  // namespace tw
