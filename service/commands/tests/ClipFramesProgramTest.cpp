// Runs the real tapewarden program on virtual inputs that click on every
// whole UTC second, with clips of one minute, fetches clips of the archive
// over HTTP and decodes them with ffmpeg, which is not told their format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "service/commands/ClientCommands.h"
#include "service/testing/ProgramClient.h"
#include "service/testing/ProgramHarness.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioStreamReader.h"
#include "shared/datatree/DataTree.h"
#include "shared/mpeg/MpegFrameHeader.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kClipAdmin = "clip-desk";

using Reply = LoggerReply;

// The decoder's delay: an input sample comes out of the decoder this many
// samples after its place in the frames.
constexpr int kDecoderDelaySamples = 529;

class ClipFramesProgramTest : public ::testing::Test {
 protected:
  static inline TempDir* home = nullptr;
  static inline pid_t pid = -1;
  static inline int port = 0;
  static inline DayTime startedAt = 0;
  // How late each group's recording is timed (seconds): the session's time
  // line starts at the stamp of its first block, the time the recorder's
  // callback ran for it, which comes after the block's audio by as much as
  // the callback came late.
  static inline double startLate[3] = {};

  static std::string Home(const std::string& name) { return home->File(name); }

  static void SetUpTestSuite() {
    if (!HaveProgram("ffmpeg")) return;
    home = new TempDir("tw-clipframes");
    port = FreeLoopbackPort();
    // Group 1: dual mono at 44.1 kHz, both channels at 64 kbit/s; group 2:
    // stereo at 44.1 kHz, 128 kbit/s; group 3: stereo at 48 kHz, 320 kbit/s.
    TAudioLoggerOptions o(8);
    TAudioLoggerChannelOptions g;
    g.Mode = acm_DualMono;
    g.RecordDeviceSampleRate = 44100;
    g.RecordDeviceId = 0;
    g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
    g.ArchiveMaxDays1 = g.ArchiveMaxDays2 = 1;
    g.ArchiveBitRate1 = g.ArchiveBitRate2 = br_64;
    o.SetChannelGroup(0, &g);
    g = {};
    g.Mode = acm_Stereo;
    g.RecordDeviceSampleRate = 44100;
    g.RecordDeviceId = 1;
    g.ArchiveEnabled1 = true;
    g.ArchiveMaxDays1 = 1;
    g.ArchiveBitRate1 = br_128;
    o.SetChannelGroup(1, &g);
    g.RecordDeviceSampleRate = 48000;
    g.RecordDeviceId = 2;
    g.ArchiveBitRate1 = br_320;
    o.SetChannelGroup(2, &g);
    o.SetServiceTcpPort(std::to_string(port));
    ASSERT_TRUE(o.SaveToFile(Home("Tapewarden.config")));
    std::string audio = "backend = virtual\n[virtual]\ninputs = 3\noutputs = 1\n";
    for (int i = 1; i <= 3; ++i)
      audio += "[Virtual Input " + std::to_string(i) + "]\nsource = click\nlevel_db = -6\nclick_ms = 2\n";
    WriteFile(Home("audio.conf"), audio);

    TAudioLoggerPasswords accounts(Home("no-default-store"));
    accounts.SetAdminPwd(kClipAdmin);
    ASSERT_TRUE(accounts.SaveToFile(Home("Tapewarden.keys")));

    std::vector<std::string> env = ProgramEnvironment(*home);
    env.push_back("TAPEWARDEN_ACCOUNTS_STORE=" + Home("no-default-store"));
    env.push_back("TAPEWARDEN_TEST_SEGMENT_MINUTES=1");  // clips after the first within a minute
    pid = SpawnProgram({LoggerProgram()}, env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([] { return Get("command=status").code == 200; }, 30000, 100)) << ProgramEvents(*home);
    startedAt = GetClock().NowDays();
    for (int group = 0; group < 3; ++group) {
      ASSERT_TRUE(WaitUntil([&] { return RecordingLate(group, startLate[group]); }, 30000, 100)) << group;
      // In the XML report, to compare a start on a busy machine with a quiet one.
      RecordProperty("RecordingLateUsGroup" + std::to_string(group + 1),
                     std::to_string(std::lround(startLate[group] * 1e6)));
    }
  }

  static void TearDownTestSuite() {
    if (pid > 0) StopProgram(pid, 20000);
    pid = -1;
    delete home;
    home = nullptr;
  }

  void SetUp() override {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  }

  static Reply Get(const std::string& query, const std::vector<std::string>& extra = {}) {
    return LoggerGet(port, query, "ADMIN", kClipAdmin, *home, extra);
  }

  // The recorded end of a channel's newest session (UTC days), 0 when none.
  static DayTime SessionEnd(int channel) {
    std::vector<std::string> lines = SplitLines(Get("command=sessions&channel=" + std::to_string(channel)).body);
    if (lines.size() < 2) return 0;
    std::string cell = lines.back().substr(lines.back().find(',') + 1);
    cell = cell.substr(0, cell.find(','));
    if (cell.size() >= 2) cell = cell.substr(1, cell.size() - 2);
    return ParseFloat(cell).value_or(0);
  }

  // How late a group's recording is timed, read from its spool while it
  // still holds the session's first block (the archive's time line starts
  // at its stamp, with the audio of the next block): that stamp + the frames
  // from there to the first click, less the whole second the click began on.
  // False until the spool holds a click after a quiet 0.3 s.
  static bool RecordingLate(int group, double& late) {
    TAudioLogFifoReader reader(SpoolFileName(home->Path(), group), nullptr, frm_STEREO);
    TAudioLogFifoHeader h;
    reader.ReadHeader(h);
    int32_t index = -1;
    TAudioLogFifoDataBlockHeader first;
    reader.FindClosestLoggedTime(0, index, first);
    if (index < 0 || h.SampleRate == 0 || h.SampleByteSize == 0) return false;
    TAudioLogFifoDataBlock48 block;
    int64_t frames = 0, quiet = 0;
    while (reader.ReadNextDataBlock(&block)) {
      const uint32_t n = block.Header.DataBytesUsed / h.SampleByteSize;
      for (uint32_t f = 0; f < n; ++f, ++frames) {
        const uint8_t* left = block.Data.data() + f * h.SampleByteSize;
        const int v = int16_t(uint16_t(left[0] | (left[1] << 8)));
        if (std::abs(v) <= 8000) {
          ++quiet;
          continue;
        }
        if (quiet >= int64_t{h.SampleRate} * 3 / 10) {
          const int64_t at = first.TimeStamp + frames * kTicksPerSecond / h.SampleRate;
          const int64_t second = (at + kTicksPerSecond / 2) / kTicksPerSecond * kTicksPerSecond;
          late = static_cast<double>(at - second) / kTicksPerSecond;
          return true;
        }
        quiet = 0;
      }
    }
    return false;
  }

  // Where a reply begins in the archive: the byte of the clip file at which
  // the reply's bytes stand (to the clip's end, when the reply goes on into
  // the next clip), the time of that byte by the archive's own measure, in
  // proportion to the clip's length, and the time of the audio the reply's
  // first frame holds, by the clip's start and the frames before it. Clicks
  // that come each second give frames that repeat (every 3 s at 48 kHz): of
  // the places that match, the one nearest `near`. False when no clip holds
  // them.
  //
  // A clip starts at the time of the audio its first byte holds: the bytes
  // of a frame begun in the clip before count in proportion to the frame's
  // length. A session's first clip as well: its first frame begins with the
  // encoder's padding, which the clip's start counts as the audio before the
  // first recorded one, so that its bytes are in proportion to its times.
  static bool PlaceInArchive(int channel, const std::string& body, DayTime near, DayTime& start, int64_t& offset,
                             DayTime* audio = nullptr) {
    const std::string index = ArchiveIndexFileName(home->Path(), channel);
    AudioListFile file;
    TAudioListStreamReader r;
    if (body.size() < 64 || !file.Open(index, AudioListFile::Mode::ReadOnly) || r.Open(&file, 128) != kAlOk)
      return false;
    bool found = false;
    for (int32_t i = 0; r.GotoEntry(i) == kAlOk; ++i) {
      const std::string clip = ReadFile(r.GetClipFileName(index));
      // Frames of silence repeat: test every place where the start matches.
      for (size_t at = clip.find(body.substr(0, 64)); at != std::string::npos; at = clip.find(body.substr(0, 64), at + 1)) {
        // The bytes match as far as they go; a range that begins near a
        // clip's end goes on in the next clip.
        const size_t n = std::min(body.size(), clip.size() - at);
        if (clip.compare(at, n, body, 0, n) != 0) continue;
        if (n < std::min<size_t>(body.size(), 8192) && at + n != clip.size()) continue;
        double bytes = r.FileSize();
        if (HasClipFlag(r.Flags(), acf_RECORDING)) bytes /= 1.01;  // the estimate the archiver files
        const DayTime t = r.DateFiled() + at / bytes * r.Length() / 86400000.0;
        if (found && std::fabs(t - near) >= std::fabs(start - near)) continue;
        // The frames before the reply's first one (which may run on into
        // the next clip, as the reply does).
        const std::string bytesTo = clip.substr(0, at) + body.substr(0, 4096);
        uint32_t stream = 0;
        const std::vector<TMpegFrameSpan> frames =
            FindMpegFrames(reinterpret_cast<const uint8_t*>(bytesTo.data()), bytesTo.size(), 0, stream);
        size_t k = 0;
        while (k < frames.size() && frames[k].Offset < at) ++k;
        TMPEGData d;
        if (k == frames.size() || frames[k].Offset != at || !DecodeMpegHeader(stream, d) || d.SampleRate <= 0)
          continue;
        const double perFrame = MpegSamplesPerFrame(d);
        double samples = perFrame * static_cast<double>(k);
        if (frames.front().Offset > 0) samples += perFrame * frames.front().Offset / frames.front().Length;
        found = true;
        offset = static_cast<int64_t>(at);
        start = t;
        if (audio) *audio = r.DateFiled() + samples / d.SampleRate / 86400;
      }
    }
    return found;
  }

  // Decodes MP3 bytes with ffmpeg (format guessed from the bytes) into mono 16-bit PCM.
  static bool Decode(const std::string& mp3, std::vector<int16_t>& pcm, int& rate) {
    static int n = 0;
    const std::string in = Home("decode" + std::to_string(++n) + ".bin"), out = in + ".raw", probe = in + ".txt";
    WriteFile(in, mp3);
    std::string text;
    if (RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate", "-of", "csv=p=0", in}, &text) != 0)
      return false;
    rate = static_cast<int>(StrToIntDef(Trim(text), 0));
    if (RunProgram({"ffmpeg", "-v", "error", "-y", "-i", in, "-ac", "1", "-f", "s16le", "-acodec", "pcm_s16le", out}) != 0)
      return false;
    std::string raw = ReadFile(out);
    pcm.resize(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return rate > 0;
  }

  // Sample positions where a click begins: the first sample above a third
  // of full scale after at least 0.3 s below it.
  static std::vector<size_t> Clicks(const std::vector<int16_t>& pcm, int rate) {
    std::vector<size_t> at;
    size_t quiet = static_cast<size_t>(rate);
    for (size_t i = 0; i < pcm.size(); ++i) {
      if (std::abs(int{pcm[i]}) > 8000) {
        if (quiet >= static_cast<size_t>(rate) * 3 / 10) at.push_back(i);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return at;
  }
};

TEST_F(ClipFramesProgramTest, ClipsStartOnAFrameAndHoldEveryClickOfTheirRange) {
  ASSERT_TRUE(WaitUntil([] { return (GetClock().NowDays() - startedAt) * 86400 >= 16; }, 60000, 100));
  // Ten seconds that begin on a whole second, a few seconds back.
  const DayTime from = std::floor(GetClock().NowDays() * 86400 - 13) / 86400;
  const DayTime to = from + 10.0 / 86400;
  struct Case {
    int channel;
    int kbps;
    int channels;
    int rate;
  } cases[] = {{0, 64, 1, 44100}, {2, 128, 2, 44100}, {4, 320, 2, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ASSERT_TRUE(WaitUntil([&] { return SessionEnd(c.channel) >= to; }, 30000, 200));
    Reply r = Get(Mp3Query(c.channel, from, to));
    ASSERT_EQ(r.code, 200) << r.body;

    // The reply is whole frames of the channel's stream, from its first byte to its last.
    uint32_t stream = 0;
    std::vector<TMpegFrameSpan> frames = FindMpegFrames(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(), 0, stream);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().Offset, 0u);
    EXPECT_EQ(frames.back().Offset + frames.back().Length, r.body.size());
    TMPEGData d;
    ASSERT_TRUE(DecodeMpegHeader(stream, d));
    EXPECT_EQ(d.BitRate, c.kbps);
    EXPECT_EQ(d.SampleRate, c.rate);
    EXPECT_EQ(d.Mode == 3 ? 1 : 2, c.channels);
    const double frame = 1152.0 / c.rate;  // seconds

    // It begins before the asked start by no more than the frames that hold
    // a bit reservoir of 511 bytes, and a part of a frame.
    DayTime t0 = 0, audio = 0;
    int64_t offset = 0;
    ASSERT_TRUE(PlaceInArchive(c.channel, r.body, from, t0, offset, &audio));
    const double lead = (from - t0) * 86400;
    EXPECT_GE(lead, -0.001);
    EXPECT_LE(lead, (std::ceil(511.0 / MpegMainDataSize(d)) + 1) * frame) << "frames of " << d.FrameLength << " bytes";

    // Decoded without naming the format, it holds the clicks of the ten
    // seconds, each where its second lies by the audio the reply begins
    // with and how late the recording is timed, within 2 ms; the recording
    // itself is timed late by less than a frame (and early by no more than
    // the whole milliseconds of the stamps).
    const double late = startLate[c.channel / 2];
    EXPECT_GE(late, -0.0015);
    EXPECT_LE(late, frame);
    std::vector<int16_t> pcm;
    int rate = 0;
    ASSERT_TRUE(Decode(r.body, pcm, rate));
    ASSERT_EQ(rate, c.rate);
    std::vector<size_t> clicks = Clicks(pcm, rate);
    ASSERT_GE(clicks.size(), 10u);
    for (int second = 0; second < 10; ++second) {
      const double expected = ((from - audio) * 86400 + second + late) * rate + kDecoderDelaySamples;
      EXPECT_NEAR(static_cast<double>(clicks[static_cast<size_t>(second)]), expected, 0.002 * rate)
          << "second " << second << ", the recording timed " << late * 1000 << " ms late";
    }
    // Only the click of the end itself may follow.
    EXPECT_LE(clicks.size(), 11u);

    // A byte range of the reply is the same bytes of the whole reply. While
    // its clip is recorded, a time inside it is placed by the clip's planned
    // length; from the moment the clip is closed on its minute, by the length
    // it got, which may move the reply's ends by a frame. So each range is
    // compared with the whole reply asked for just before and just after it,
    // and asked for again if the clip closed in between.
    struct Range {
      std::string ask;
      int64_t first;  // from the end when negative
      int64_t count;  // to the end when 0
    } ranges[] = {{"0-99", 0, 100}, {"1000-", 1000, 0}, {"-4000", -4000, 4000}};
    std::string whole = r.body;
    for (const Range& range : ranges) {
      const std::string& ask = range.ask;
      for (int tries = 0; tries < 3; ++tries) {
        const size_t n = whole.size();
        const size_t first = static_cast<size_t>(range.first < 0 ? static_cast<int64_t>(n) + range.first : range.first);
        const size_t count = range.count ? static_cast<size_t>(range.count) : n - first;
        Reply part = Get(Mp3Query(c.channel, from, to), {"-r", ask});
        Reply after = Get(Mp3Query(c.channel, from, to));
        ASSERT_EQ(after.code, 200) << after.body;
        if (after.body != whole && tries < 2) {
          whole = after.body;
          continue;
        }
        EXPECT_EQ(part.code, 206) << ask;
        EXPECT_NE(part.headers.find("Content-Range: bytes " + std::to_string(first) + "-" +
                                    std::to_string(first + count - 1) + "/" + std::to_string(n) + "\r\n"),
                  std::string::npos)
            << part.headers;
        EXPECT_TRUE(part.body == whole.substr(first, count)) << ask;
        break;
      }
    }
  }
}

// The clips after the first of a session, and a range across a clip's end,
// hold their clicks where their seconds are, as the first clip does: a
// clip's times are those of the audio its frames hold, though the encoder
// hands out its frames some way behind the audio it is given.
TEST_F(ClipFramesProgramTest, LaterClipsAndRangesAcrossAClipEndHoldTheClicksOnTheirSeconds) {
  // The first whole minute that ends a clip of at least ten seconds.
  int64_t first = INT64_MAX;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int channel : {0, 2, 4})
          for (const ArchiveEntry& e : ArchiveEntries(ArchiveIndexFileName(home->Path(), channel)))
            first = std::min(first, e.start);
        return first != INT64_MAX;
      },
      30000, 200));
  int64_t minute = (first / kTicksPerMinute + 1) * kTicksPerMinute;
  if (minute - first < 10 * kTicksPerSecond) minute += kTicksPerMinute;
  const DayTime m = TicksToDays(minute), second = 1.0 / 86400;
  struct Range {
    const char* name;
    DayTime from, to;
  } ranges[] = {{"in the first clip", m - 8 * second, m - 4 * second},
                {"in the second clip", m + 2 * second, m + 8 * second},
                {"across the first clip's end", m - 3 * second, m + 3 * second}};
  for (int channel : {0, 2, 4}) {
    SCOPED_TRACE(channel);
    ASSERT_TRUE(WaitUntil([&] { return SessionEnd(channel) >= m + 10 * second; }, 180000, 200));
    const double late = startLate[channel / 2];
    for (const Range& range : ranges) {
      SCOPED_TRACE(range.name);
      Reply r = Get(Mp3Query(channel, range.from, range.to));
      ASSERT_EQ(r.code, 200) << r.body;
      std::vector<int16_t> pcm;
      int rate = 0;
      ASSERT_TRUE(Decode(r.body, pcm, rate));
      const std::vector<size_t> clicks = Clicks(pcm, rate);
      const int seconds = static_cast<int>(std::lround((range.to - range.from) * 86400));
      ASSERT_GE(clicks.size(), static_cast<size_t>(seconds));
      // The reply begins `lead` before the asked start: the frame holding
      // the start and those holding its bit reservoir.
      DayTime t0 = 0, audio = 0;
      int64_t offset = 0;
      ASSERT_TRUE(PlaceInArchive(channel, r.body, range.from, t0, offset, &audio));
      const double lead = (range.from - t0) * 86400;
      uint32_t stream = 0;
      FindMpegFrames(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(), 0, stream);
      TMPEGData d;
      ASSERT_TRUE(DecodeMpegHeader(stream, d));
      EXPECT_GE(lead, -0.001);
      EXPECT_LE(lead, (std::ceil(511.0 / MpegMainDataSize(d)) + 1) * 1152.0 / rate);
      // Each click where its second lies by the audio the reply begins with
      // and how late the recording is timed, at every bit rate, as in the
      // first clip.
      for (int k = 0; k < seconds; ++k) {
        const double expected = ((range.from - audio) * 86400 + k + late) * rate + kDecoderDelaySamples;
        EXPECT_NEAR(static_cast<double>(clicks[static_cast<size_t>(k)]), expected, 0.002 * rate)
            << "second " << k << ", the recording timed " << late * 1000 << " ms late";
      }
    }
  }
}

}  // namespace
}  // namespace tw
