// An extraction from the real logger on its virtual sound devices: a tagged
// file whose audio is whole frames that decode to the channel's tone.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "platform/time/Clock.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/MadMp3DecoderStream.h"
#include "client/extract/ExtractClientThread.h"
#include "client/extract/tests/TagReading.h"
#include "client/logger/SentrovaRequestModule.h"
#include "service/testing/ProgramHarness.h"
#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {
namespace {

using namespace tw::testing;

TEST(ExtractProgramTest, AnArchivedRangeBecomesATaggedFileOfTheChannelsTone) {
  ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
  TLoggerSetup setup;
  setup.Prefix = "tw-extract-logger";
  setup.Options = [](TAudioLoggerOptions& o) { o.ChannelGroup(0)->DisplayName1 = "Studio A"; };
  TRunningLogger logger(setup);
  ASSERT_TRUE(logger.Start()) << logger.Error();
  TempDir home("tw-extract-user");
  ScopedEnv envHome("HOME", home.Path());
  ScopedEnv envConfig("XDG_CONFIG_HOME", home.File("config"));

  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger.HostPort());
  mod.SetUserName("user");
  mod.SetUserPassword(setup.UserPassword);
  ASSERT_TRUE(mod.ReadConfigFromServer());
  ASSERT_GE(mod.ChannelCount(), 1);
  // Four seconds ending five seconds ago, once the archive holds them (the
  // archiver lags the recorder, more so on a busy machine).
  const DayTime sec = 1 / 86400.0;
  ASSERT_TRUE(WaitUntil([&] { return GetClock().NowDays() > logger.StartedAt() + 12 * sec; }, 60000, 100));
  const DayTime to = std::floor(GetClock().NowDays() * 86400 - 5) / 86400, from = to - 4 * sec;
  ASSERT_TRUE(WaitUntil([&] { return mod.UpdateChannelSessions(0) && mod.GetChannelTimeRange(0).EndDate >= to; },
                        120000, 250));

  TExtractSentrovaInfo item;
  item.DateRange = {from, to};
  item.ByteSize = 4 * 96 * 1024 / 8;
  item.SourceUrl = mod.BuildPlayRequest(mod.GetChannelInfo(0).ChannelIdx, from, to);
  item.DestinationFullFileName = home.File("Extracts/Studio A.mp3");
  TExtractClientThread t({item});
  t.SetServerAddress(mod.ServerAddress());
  t.SetUserAccount(mod.UserName());
  t.SetUserPassword(mod.UserPassword());
  t.SetChannelName(mod.GetChannelInfo(0).DisplayName);
  t.SetTagJpegImage(std::make_unique<TMemoryDataStream>(std::string("\xFF\xD8\xFF\xE0 picture \xFF\xD9", 14)));
  t.Start();
  t.WaitFor();
  ASSERT_EQ(t.ServerResponceCode(), 200) << t.ServerResponce();
  EXPECT_EQ(t.FilesWritten(), 1u);

  const TTaggedMp3 mp3 = ReadTaggedMp3(item.DestinationFullFileName);
  EXPECT_EQ(t.BytesWritten(), double(mp3.File.size()));
  ASSERT_TRUE(mp3.Tag.Valid);
  ASSERT_GE(mp3.Tag.Frames.size(), 2u);
  EXPECT_EQ(mp3.Tag.Frames[0].first, "APIC");
  ExpectMutagenLines(item.DestinationFullFileName, {"TPE1=Studio A", "TRCK=1/1"});

  // Whole frames from the first byte behind the tag to the last.
  const std::string& audio = mp3.Audio;
  const auto* p = reinterpret_cast<const uint8_t*>(audio.data());
  uint32_t first = 0;
  size_t at = 0, frames = 0;
  TMPEGData d;
  while (at + 4 <= audio.size() && DecodeMpegHeader(MpegHeaderAt(p + at), d, first)) {
    if (first == 0) first = MpegHeaderAt(p + at);
    at += d.FrameLength;
    ++frames;
  }
  EXPECT_EQ(at, audio.size());
  EXPECT_GT(frames, 100u);

  // Input 1 plays 500 Hz on the group's first channel.
  const TDecodedMp3 decoded = DecodeMp3(audio);
  EXPECT_EQ(decoded.Channels, 1);
  ExpectToneOf(decoded, 4.0, 500);
}

}  // namespace
}  // namespace tw
