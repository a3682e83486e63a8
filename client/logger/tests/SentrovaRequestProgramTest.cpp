// The logger request module against the real logger on its virtual sound
// devices.
#include <gtest/gtest.h>

#include <string>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/logger/tests/ChannelRows.h"
#include "service/testing/ProgramHarness.h"

using namespace tw;
using namespace tw::testing;

namespace {

const std::string kPicture("\xFF\xD8\xFF\xE0 channel one picture \xFF\xD9", 26);
// Skim marks of channel 1, placed before the start: one 20 s after it
// (inside the session once the archive reaches it), one an hour before.
DayTime gMarkStart = 0;

class SentrovaRequestProgramTest : public ::testing::Test {
 protected:
  static inline TRunningLogger* logger = nullptr;

  static void SetUpTestSuite() {
    TLoggerSetup setup;
    setup.Prefix = "tw-player-logger";
    setup.Options = [](TAudioLoggerOptions& o) {
      o.ChannelGroup(0)->DisplayName1 = "Studio A";
      o.ChannelGroup(0)->ArchiveBitRate1 = br_96;
      o.ChannelGroup(1)->DisplayName1 = "Main Out";
      o.ChannelGroup(1)->ArchiveBitRate1 = br_128;
    };
    setup.Prepare = [](const TempDir& home) {
      ForceDirectories(home.File("Images/Server"));
      WriteFile(home.File("Images/Server/ChannelImage(1).jpg"), kPicture);
      const DayTime now = GetClock().NowDays(), sec = 1 / 86400.0;
      gMarkStart = now + 20 * sec;
      ForceDirectories(home.File("Spool"));
      WriteFile(home.File("Spool/SkimData(1).txt"), "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n" +
                                                        FormatFloat(gMarkStart) + "," + FormatFloat(now + 25 * sec) +
                                                        "\r\n" + FormatFloat(now - 3600 * sec) + "," +
                                                        FormatFloat(now - 3590 * sec) + "\r\n");
    };
    logger = new TRunningLogger(setup);
    ASSERT_TRUE(logger->Start()) << logger->Error();
  }
  static void TearDownTestSuite() {
    delete logger;
    logger = nullptr;
  }

  TempDir home{"tw-player-logger-user"};
  ScopedEnv envHome{"HOME", home.Path()};
  ScopedEnv envConfig{"XDG_CONFIG_HOME", home.File("config")};
};

}  // namespace

TEST_F(SentrovaRequestProgramTest, ListsTheArchivedChannelsAndReadsSessionsAndThePicture) {
  TSentrovaRequestMod mod;
  mod.SetServerAddress(logger->HostPort());
  mod.SetUserName("user");
  mod.SetUserPassword(logger->Setup().UserPassword);
  ASSERT_TRUE(mod.ReadConfigFromServer());
  ExpectChannels(mod, {{0, "Studio A", 2, 96}, {1, "Channel(2)", 2, 64}, {2, "Main Out", 1, 128}});

  // The picture placed for channel 1; none for the stereo group's channel.
  ASSERT_TRUE(mod.UpdateChannelImage(0));
  EXPECT_EQ(mod.ChannelImage().Bytes(), kPicture);
  EXPECT_FALSE(mod.UpdateChannelImage(2));
  EXPECT_EQ(mod.ChannelImage().GetSize(), 0);

  // The archiver lags the recorder, more so on a busy machine: wait for the
  // first session of each channel with a generous deadline.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitUntil([&] { return mod.UpdateChannelSessions(i) && !mod.GetChannelInfo(i).DateRanges.empty(); },
                          120000, 250));
    const TQuvCalendarDateRange r = mod.GetChannelTimeRange(i);
    EXPECT_NEAR(r.StartDate, logger->StartedAt(), 30.0 / 86400);
    EXPECT_GE(r.EndDate, r.StartDate);
    EXPECT_LE(r.EndDate, GetClock().NowDays() + 1.0 / 86400);
    // Only channel 1 has marks; the others get an empty list, and a success.
    if (i > 0) {
      EXPECT_TRUE(mod.UpdateChannelMarkers(i));
      EXPECT_TRUE(mod.GetChannelInfo(i).Markers.empty());
    }
  }

  // Once the session reaches the first mark, that mark is kept; the one
  // before the session never is.
  ASSERT_TRUE(WaitUntil([&] { return mod.UpdateChannelSessions(0) && mod.GetChannelTimeRange(0).EndDate > gMarkStart; },
                        120000, 250));
  ASSERT_TRUE(mod.UpdateChannelMarkers(0));
  const std::vector<TChannelMarker> marks = mod.GetChannelInfo(0).Markers;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_NEAR(marks[0].StartDateTime, gMarkStart, 0.001 / 86400);
  EXPECT_NEAR(marks[0].DurationTime, 5.0 / 86400, 0.001 / 86400);

  // A wrong password fails.
  mod.SetUserPassword("not-the-password");
  EXPECT_FALSE(mod.UpdateChannelSessions(0));
  EXPECT_FALSE(mod.ChannelRangesValid());
  EXPECT_EQ(mod.GetChannelInfo(0).DateRanges.size(), 1u);
}
