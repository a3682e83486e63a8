// The logger request module against the scripted logger: the channel list
// from the service's own options text, sessions and marks, pictures, cut
// and failed replies, and the URLs of archived and live audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/net/HttpClientStream.h"
#include "client/testing/FakeLogger.h"
#include "client/logger/tests/ChannelRows.h"
#include "shared/config/AudioLoggerOptions.h"
#include "client/logger/tests/LoggerTestTimes.h"

using namespace tw;
using tw::testing::At;
using tw::testing::ExpectChannels;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;
using tw::testing::TFakeLogger;
using tw::testing::TFakeReply;

namespace {

// The service's options text, written by the service's own options class.
std::string OptionsText(const TAudioLoggerOptions& o) {
  // The expected channel lists rest on what the service's own class writes, so a change to its
  // keys or number format reaches these tests without any edit here.
  std::ostringstream text;
  o.SaveToStream(&text);
  return text.str();
}

// The same text with raw keys set as they stand.
std::string WithKeys(const std::string& text, const std::vector<std::vector<std::string>>& keys) {
  // Each inner vector is section, key, value and must hold all three, since the indexing is
  // unchecked. Starting from an empty text gives a document with just the listed keys, which is
  // how the section-name test uses it.
  TGxKeyValueSections s;
  s.LoadFromText(text);
  for (const std::vector<std::string>& k : keys) s.SetValue(k[0], k[1], k[2]);
  return s.SaveToText();
}

// Group 1 (channels 1, 2) stereo "Studio A" with its second channel also
// marked archived; group 2 (channels 3, 4) dual mono, both archived, no
// names; group 3 off although archived; group 4 dual mono with only its
// second channel archived.
std::string GroupExamples() {
  // Eight channels make four groups of two, so group indexes 0 to 3 are in use. The list built
  // from this has four entries: one from the stereo group, two from the dual mono group, none from
  // the third and one from the fourth.
  TAudioLoggerOptions o(8);
  TAudioLoggerChannelOptions g;
  g.Mode = acm_Stereo;
  g.DisplayName1 = "Studio A";
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.ArchiveBitRate1 = br_128;
  o.SetChannelGroup(0, &g);
  // The same variable serves all four groups, so it is reset before each new one. Without that,
  // "Studio A" and the archive flags would carry over into the next group.
  g = {};
  g.Mode = acm_DualMono;
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.ArchiveBitRate1 = br_32;
  g.ArchiveBitRate2 = br_256;
  o.SetChannelGroup(1, &g);
  g = {};
  // Mode stays at its default here, so the archive flag alone must not be enough to list a
  // channel.
  g.ArchiveEnabled1 = true;
  o.SetChannelGroup(2, &g);
  g = {};
  g.Mode = acm_DualMono;
  // This name belongs to the half of the pair that is not archived. If it turned up in the list,
  // the name or the flag would have been taken from the wrong channel.
  g.DisplayName1 = "Not archived";
  g.DisplayName2 = "News desk";
  g.ArchiveEnabled2 = true;
  g.ArchiveBitRate2 = br_96;
  o.SetChannelGroup(3, &g);
  return OptionsText(o);
}

// Every line ends in CRLF, the last one included. An empty row list gives the header alone, which
// stands for a table without entries rather than for an empty reply.
std::string Csv(const std::string& header, const std::vector<std::string>& rows) {
  std::string text = header + "\r\n";
  for (const std::string& r : rows) text += r + "\r\n";
  return text;
}
const char* const kSessionsHeader = "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"";
const char* const kMarkersHeader = "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"";

// Member order matters. The environment variables need the temporary directory, and the module is
// built after both, so its settings paths fall inside that directory. Destruction runs in reverse,
// so the directory goes last. Googletest builds a new fixture for each test, so request counts and
// channel lists start from nothing.
class SentrovaRequestTest : public ::testing::Test {
 protected:
  TempDir home{"tw-request"};
  ScopedEnv envHome{"HOME", home.Path()};
  ScopedEnv envConfig{"XDG_CONFIG_HOME", home.File("config")};
  TFakeLogger logger;
  TSentrovaRequestMod mod;

  // The account on the scripted logger has to match the name and password given to the module.
  // Tests that need a refusal change the module's side afterwards.
  void SetUp() override {
    mod.SetServerAddress(logger.HostPort());
    mod.SetUserName("listener");
    mod.SetUserPassword("secret");
    logger.AddAccount("listener", "secret");
  }
  // Reads the group examples: entry 3 is channel 8 ("News desk").
  void ReadGroups() {
    // The reply set here stays in force for later option reads, until a test sets, resets or
    // queues another. The assertions return from this helper alone, not from the test that called
    // it.
    logger.SetReply("options", TFakeReply::Text(GroupExamples()));
    ASSERT_TRUE(mod.ReadConfigFromServer());
    ASSERT_EQ(mod.ChannelCount(), 4);
  }
};

}  // namespace

// Each expected row is the zero-based service channel, the name, the mode (1 for stereo, 2 for
// dual mono) and the bit rate in kbps. The position in the list is a different number: entry 3 is
// service channel 7, shown to people as channel 8.
TEST_F(SentrovaRequestTest, OptionsGiveTheArchivedChannelsInGroupOrder) {
  EXPECT_EQ(mod.ChannelCount(), 0);
  ReadGroups();
  EXPECT_TRUE(mod.ServerSettingsValid());
  ExpectChannels(mod, {
                          {0, "Studio A", 1, 128},   // stereo: the second channel is never listed
                          {2, "Channel(3)", 2, 32},  // dual mono without names
                          {3, "Channel(4)", 2, 256},
                          {7, "News desk", 2, 96},   // only the second channel is archived
                      });
  // Reading the options fills in the channels but no sessions; those need their own request for
  // each entry.
  EXPECT_TRUE(mod.GetChannelInfo(3).DateRanges.empty());
  EXPECT_EQ(mod.ServerOptions().ReadString("CHANNELS_1_2", "DisplayName1", ""), "Studio A");
  // The valid entries are 0 to 3, so these are the nearest indexes on either side. They give a
  // default entry, recognisable by its channel index of -1, instead of an error.
  for (int outside : {-1, 4}) {
    const TSentrovaChannelInfo c = mod.GetChannelInfo(outside);
    EXPECT_EQ(c.ChannelIdx, -1);
    EXPECT_EQ(c.Mode, 0);
  }

  // One GET with the account and no keep-alive.
  ASSERT_EQ(logger.RequestCount(), 1u);
  const tw::testing::TFakeRequest r = logger.Requests()[0];
  EXPECT_EQ(r.Target, "/Logger?command=options");
  EXPECT_TRUE(r.Authorized);
  EXPECT_EQ(r.User, "listener");
  EXPECT_EQ(r.Header("Connection"), "close");

  // The options of the scripted logger's fixture: three archived channels.
  logger.ResetReply("options");
  // A second successful read replaces the whole list: four entries become three, with nothing left
  // over from the group examples.
  ASSERT_TRUE(mod.ReadConfigFromServer());
  ASSERT_EQ(mod.ChannelCount(), 3);
  EXPECT_EQ(mod.GetChannelInfo(1).DisplayName, "Studio B");
  EXPECT_EQ(mod.GetChannelInfo(2).ChannelIdx, 2);
}

// The stored value is an index into the bit rates, not a rate. 130 is 128 + 2, so its low seven
// bits give 2, which is 48 kbps. 40 fits in seven bits unchanged and gives the same 320 as 13, and
// text that is no number counts as 0, giving 32.
TEST_F(SentrovaRequestTest, RawBitRateKeysUseTheirLowSevenBits) {
  struct Row {
    const char* key;
    int kbps;
  } rows[] = {{"0", 32}, {"12", 256}, {"13", 320}, {"40", 320}, {"130", 48}, {"x", 32}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // Just the first group's rate key changes between rows, so entry 0, the stereo channel, is the
    // one to look at.
    logger.SetReply("options", TFakeReply::Text(WithKeys(GroupExamples(), {{"CHANNELS_1_2", "ArchiveBitRate1", r.key}})));
    ASSERT_TRUE(mod.ReadConfigFromServer());
    EXPECT_EQ(mod.GetChannelInfo(0).BitRate, r.kbps);
  }
}

// A group section must be named with exactly two channel numbers, counted from 1. The rejected
// CHANNELS sections also carry an active mode and an archive flag, so their names alone keep them
// out. CHANNELS_9_10 passes and yields index 8, that is 9 - 1: the index comes from the name, not
// from the section's place in the text.
TEST_F(SentrovaRequestTest, SectionsThatNameNoGroupAreSkipped) {
  const std::string text = WithKeys("", {{"CHANNELS_5", "Mode", "1"},
                                         {"CHANNELS_5", "ArchiveEnabled1", "1"},
                                         {"CHANNELS_1_2_3", "Mode", "1"},
                                         {"CHANNELS_1_2_3", "ArchiveEnabled1", "1"},
                                         {"CHANNELS_x_2", "Mode", "1"},
                                         {"CHANNELS_x_2", "ArchiveEnabled1", "1"},
                                         {"CHANNELS_0_1", "Mode", "1"},
                                         {"CHANNELS_0_1", "ArchiveEnabled1", "1"},
                                         {"GPI", "Mode", "1"},
                                         {"CHANNELS_9_10", "Mode", "1"},
                                         {"CHANNELS_9_10", "ArchiveEnabled1", "1"}});
  logger.SetReply("options", TFakeReply::Text(text));
  ASSERT_TRUE(mod.ReadConfigFromServer());
  ASSERT_EQ(mod.ChannelCount(), 1);
  EXPECT_EQ(mod.GetChannelInfo(0).DisplayName, "Channel(9)");
  EXPECT_EQ(mod.GetChannelInfo(0).ChannelIdx, 8);
}

// The file goes through the same channel listing as a server reply, but without any request being
// sent.
TEST_F(SentrovaRequestTest, OptionsFromAFile) {
  tw::testing::WriteFile(home.File("saved.config"), GroupExamples());
  ASSERT_TRUE(mod.ReadConfigFromFile(home.File("saved.config")));
  EXPECT_TRUE(mod.ServerSettingsValid());
  EXPECT_EQ(mod.ChannelCount(), 4);
  EXPECT_EQ(logger.RequestCount(), 0u);
  // A missing file fails and keeps the list.
  EXPECT_FALSE(mod.ReadConfigFromFile(home.File("missing.config")));
  // The valid flag tells how the last read went, not whether a list is held. After a failure it is
  // false while the four earlier entries can still be used.
  EXPECT_FALSE(mod.ServerSettingsValid());
  EXPECT_EQ(mod.ChannelCount(), 4);
}

TEST_F(SentrovaRequestTest, SessionsKeepReadableForwardRangesInLineOrder) {
  ReadGroups();
  // This date is day 45413 in the day count used here, so the literal cells below fall on the same
  // day as the computed ones. Of the ten lines, the first, second, eighth and last survive.
  const DayTime d = At(2024, 5, 1, 0, 0, 0);
  logger.SetReply("sessions", TFakeReply::Text(Csv(kSessionsHeader, {
      "\"" + FormatFloat(d + 0.5) + "\",\"" + FormatFloat(d + 0.6) + "\",\"1000\"",
      "\"45413,25\",\"45413,75\",\"5\"",                  // comma decimals
      FormatFloat(d + 0.9) + "," + FormatFloat(d + 0.8) + ",1",  // ends before it starts
      "\"x\",\"45413.9\",\"1\"",                          // not a number
      "\"45413.1\",\"45413.2\"",                          // two cells
      "\"45413.1\",\"45413.2\",\"1\",\"2\"",              // four cells
      "\"INF\",\"45413.2\",\"1\"",                        // no date-time
      " \"45413.6\" , \"45413.7\" ,\"1\" ",                 // blanks around the cells
      "",
      "\"" + FormatFloat(d + 0.2) + "\",\"" + FormatFloat(d + 0.3) + "\",\"1\"",  // earlier, still in line order
  })));
  ASSERT_TRUE(mod.UpdateChannelSessions(3));
  EXPECT_TRUE(mod.ChannelRangesValid());
  // Entry 3 is the service's channel 7.
  EXPECT_EQ(logger.Requests().back().Target, "/Logger?command=sessions&channel=7");
  // A bad line is dropped by itself and does not fail the reply, so the ranges after it still
  // count.
  const std::vector<TQuvCalendarDateRange> r = mod.GetChannelInfo(3).DateRanges;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_DOUBLE_EQ(r[0].StartDate, d + 0.5);
  EXPECT_DOUBLE_EQ(r[0].EndDate, d + 0.6);
  EXPECT_DOUBLE_EQ(r[1].StartDate, 45413.25);
  EXPECT_DOUBLE_EQ(r[1].EndDate, 45413.75);
  EXPECT_DOUBLE_EQ(r[2].StartDate, 45413.6);
  EXPECT_DOUBLE_EQ(r[2].EndDate, 45413.7);
  EXPECT_DOUBLE_EQ(r[3].StartDate, d + 0.2);
  // The span runs from the start of the first range to the end of the last one in line order, not
  // from the smallest to the largest time. Here that is d + 0.5 to d + 0.3, so the end lies before
  // the start, although one range starts at d + 0.2 and another ends at d + 0.75.
  const TQuvCalendarDateRange span = mod.GetChannelTimeRange(3);
  EXPECT_DOUBLE_EQ(span.StartDate, d + 0.5);
  EXPECT_DOUBLE_EQ(span.EndDate, d + 0.3);
  EXPECT_EQ(mod.GetChannelTimeRange(0).StartDate, 0);  // no ranges yet
  // An index outside the list gives the same zero range as a channel without sessions, so callers
  // can't tell the two apart from this result.
  EXPECT_EQ(mod.GetChannelTimeRange(9).EndDate, 0);

  // Only the header: no ranges, and still a success.
  logger.SetReply("sessions", TFakeReply::Text(Csv(kSessionsHeader, {})));
  // The four ranges from before are replaced by none. A header without rows is a valid answer,
  // unlike a reply with no body at all, which fails.
  ASSERT_TRUE(mod.UpdateChannelSessions(3));
  EXPECT_TRUE(mod.GetChannelInfo(3).DateRanges.empty());
}

TEST_F(SentrovaRequestTest, MarksLongerThanASecondThatStartInsideASession) {
  ReadGroups();
  // Times are in days, so one second is 1/86400. The session set further down runs from 10:00 to
  // 11:00.
  const DayTime s = At(2024, 5, 1, 10, 0, 0), sec = 1 / 86400.0;
  // Marks are dropped while the channel has no sessions.
  const std::string marks = Csv(kMarkersHeader, {
      FormatFloat(s + 600 * sec) + "," + FormatFloat(s + 660 * sec),    // kept, listed first but later
      FormatFloat(s + 60 * sec) + "," + FormatFloat(s + 61 * sec),      // exactly one second
      FormatFloat(s + 70 * sec) + "," + FormatFloat(s + 71.01 * sec),   // a little over one second: kept
      FormatFloat(s) + "," + FormatFloat(s + 30 * sec),                 // at the session's start
      FormatFloat(s + 3600 * sec) + "," + FormatFloat(s + 3630 * sec),  // at its end
      FormatFloat(s - 100 * sec) + "," + FormatFloat(s - 10 * sec),     // before it
      "\"" + FormatFloat(s + 1800 * sec) + "\",\"" + FormatFloat(s + 1810 * sec) + "\",\"1\"",  // three cells
      "\"45413,4375\",\"45413,5\"",  // 10:30 to 12:00 with comma decimals
  });
  logger.SetReply("markers", TFakeReply::Text(marks));
  // The request succeeds although every mark is dropped, because marks are filtered against the
  // sessions held at that moment.
  ASSERT_TRUE(mod.UpdateChannelMarkers(1));
  EXPECT_TRUE(mod.GetChannelInfo(1).Markers.empty());
  EXPECT_EQ(logger.Requests().back().Target, "/Logger?command=markers&channel=2");

  logger.SetReply("sessions", TFakeReply::Text(Csv(kSessionsHeader, {
      FormatFloat(s) + "," + FormatFloat(s + 3600 * sec) + ",1",
  })));
  // Sessions have to be read before marks. The marks dropped earlier are not kept aside, so they
  // must be requested again once the sessions are there.
  ASSERT_TRUE(mod.UpdateChannelSessions(1));
  ASSERT_TRUE(mod.UpdateChannelMarkers(1));
  const std::vector<TChannelMarker> m = mod.GetChannelInfo(1).Markers;
  // Three marks remain, sorted by start: 70 s, 600 s and 1800 s into the session. The last runs
  // until 12:00, past the session's end at 11:00, which shows that the start alone decides. Its
  // end also tells it from the three-cell line, which has the same start but lasts 10 s.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_NEAR(m[0].StartDateTime, s + 70 * sec, 1e-9);
  EXPECT_NEAR(m[1].StartDateTime, s + 600 * sec, 1e-9);
  EXPECT_NEAR(m[1].DurationTime, 60 * sec, 1e-9);
  EXPECT_DOUBLE_EQ(m[1].LastDateTime - m[1].StartDateTime, m[1].DurationTime);
  EXPECT_DOUBLE_EQ(m[2].StartDateTime, 45413.4375);
  EXPECT_DOUBLE_EQ(m[2].LastDateTime, 45413.5);
  // The sessions stay as they were.
  EXPECT_EQ(mod.GetChannelInfo(1).DateRanges.size(), 1u);
}

TEST_F(SentrovaRequestTest, CutOrFailedRepliesFailAndReplaceNothing) {
  ReadGroups();
  // One session and one mark inside it are loaded first, so that each list has something to lose.
  // The mark lasts 0.01 day, or 864 s, well over the one-second minimum.
  logger.SetReply("sessions", TFakeReply::Text(Csv(kSessionsHeader, {"45413.5,45413.6,1"})));
  logger.SetReply("markers", TFakeReply::Text(Csv(kMarkersHeader, {"45413.52,45413.53"})));
  ASSERT_TRUE(mod.UpdateChannelSessions(0));
  ASSERT_TRUE(mod.UpdateChannelMarkers(0));

  auto cut = [](std::string body) {
    TFakeReply r = TFakeReply::Text(body);
    r.ContentLength = static_cast<int64_t>(body.size()) + 40;  // the connection closes before the rest
    return r;
  };
  // The cut body is a complete, readable session table with a different range. If the module
  // ignored the missing bytes, it would swap in that range, and the checks on the old data are
  // there to notice such a swap.
  struct Row {
    const char* what;
    TFakeReply reply;
  } rows[] = {
      {"cut", cut(Csv(kSessionsHeader, {"45413.7,45413.8,1"}))},
      {"error page", TFakeReply::Error(500, "Unable to locate the archive database for channel 1")},
      {"no length", [] { TFakeReply r = TFakeReply::Text("x"); r.ContentLength = -2; return r; }()},
      {"no body", TFakeReply::Text("")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A queued reply is used once, and then the standing reply returns. One is queued for each
    // command because the three calls below each use up their own.
    logger.PushReply("options", r.reply);
    logger.PushReply("sessions", r.reply);
    logger.PushReply("markers", r.reply);
    EXPECT_FALSE(mod.ReadConfigFromServer());
    EXPECT_FALSE(mod.ServerSettingsValid());
    EXPECT_FALSE(mod.UpdateChannelSessions(0));
    EXPECT_FALSE(mod.ChannelRangesValid());
    EXPECT_FALSE(mod.UpdateChannelMarkers(0));
    // Nothing was replaced.
    ASSERT_EQ(mod.ChannelCount(), 4);
    // The failed options read must also leave the sessions and marks attached to the old entries,
    // not just the names.
    EXPECT_EQ(mod.GetChannelInfo(0).DisplayName, "Studio A");
    EXPECT_EQ(mod.GetChannelInfo(0).DateRanges.size(), 1u);
    EXPECT_EQ(mod.GetChannelInfo(0).Markers.size(), 1u);
  }

  // Indexes outside the list send nothing.
  const size_t sent = logger.RequestCount();
  EXPECT_FALSE(mod.UpdateChannelSessions(4));
  EXPECT_FALSE(mod.UpdateChannelMarkers(-1));
  EXPECT_FALSE(mod.UpdateChannelImage(4));
  EXPECT_EQ(logger.RequestCount(), sent);

  // A wrong password and a server that is not there.
  mod.SetUserPassword("wrong");
  EXPECT_FALSE(mod.UpdateChannelSessions(0));
  EXPECT_EQ(logger.Requests().back().AnsweredCode, 401);
  // The address is read while the logger still runs, then used once it has stopped, so the module
  // calls a port where nobody answers. The one-second limit keeps that attempt short.
  const std::string address = logger.HostPort();
  logger.Stop();
  mod.SetServerAddress(address);
  mod.SetServerTimeOutSeconds(1);
  EXPECT_FALSE(mod.ReadConfigFromServer());
  EXPECT_EQ(mod.ChannelCount(), 4);
}

TEST_F(SentrovaRequestTest, ARequestEndsWithinTheServerTimeOutHoweverSlowlyTheServerSends) {
  ReadGroups();
  ASSERT_TRUE(mod.UpdateChannelSessions(0));
  // The limit is shortened after the setup requests, so those still run under the default one.
  mod.SetServerTimeOutSeconds(1);
  // The second argument is the byte offset from which the reply trickles out: 0 slows the head as
  // well, while the head's size plus 5 lets the head and five body bytes through first. With -1
  // nothing trickles, and the connection is held open instead.
  auto raw = [](std::string bytes, int64_t dripFrom, bool holdOpen) {
    return TFakeReply::Dripped(std::move(bytes), dripFrom, holdOpen);
  };
  // The declared length matches the 2000 body bytes sent with it, so these replies would be
  // complete if given enough time. What ends them has to be the clock, not a length mismatch.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2000\r\n\r\n";
  TFakeReply never = TFakeReply::Text(TFakeLogger::OptionsFixture());
  never.StallAfter = 0;
  struct Row {
    const char* what;
    const char* command;
    TFakeReply reply;
  } rows[] = {
      {"options that never come", "options", never},
      {"a picture without a length that never ends",
       "image", raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n\xFF\xD8", -1, true)},
      {"sessions whose head comes a byte at a time", "sessions", raw(head + std::string(2000, '1'), 0, false)},
      {"marks whose body comes a byte at a time", "markers",
       raw(head + std::string(2000, '2'), static_cast<int64_t>(head.size()) + 5, false)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    logger.PushReply(r.command, r.reply);
    // The time limit covers the whole request. A limit on each receive would start afresh with
    // every byte that trickles in, and such a reply could run on far beyond a second. The steady
    // clock keeps changes of the system time out of the measurement.
    const auto started = std::chrono::steady_clock::now();
    const std::string command = r.command;
    const bool ok = command == "options"  ? mod.ReadConfigFromServer()
                    : command == "image"  ? mod.UpdateChannelImage(0)
                    : command == "sessions" ? mod.UpdateChannelSessions(0)
                                            : mod.UpdateChannelMarkers(0);
    EXPECT_FALSE(ok);
    // One second is the limit set above; the other five are slack for a busy machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1 + 5.0);
    EXPECT_EQ(mod.LastError(), "The server did not answer in time.");
    EXPECT_EQ(mod.ChannelImage().GetSize(), 0);
    ASSERT_EQ(mod.ChannelCount(), 4);
    EXPECT_EQ(mod.GetChannelInfo(0).DateRanges.size(), 2u) << "nothing replaced";
  }
}

TEST_F(SentrovaRequestTest, RepliesLargerThanWhatTheyCarryFailAtTheirLimit) {
  ReadGroups();
  ASSERT_TRUE(mod.UpdateChannelSessions(0));
  // The declared length and the bytes sent are set apart from each other, so a reply can promise a
  // terabyte, give no length (-2) or go on without end.
  auto reply = [](std::string body, const char* type, int64_t length, bool endless) {
    TFakeReply r = TFakeReply::Bytes(std::move(body), type);
    r.ContentLength = length;
    r.Endless = endless;
    return r;
  };
  // The rows reach the limit in two ways. The picture has no declared length, so the received
  // bytes must be counted. The sessions reply sends a single byte but declares one more than the
  // limit, so the declared length alone must be enough to refuse it.
  struct Row {
    const char* what;
    const char* command;
    TFakeReply reply;
    int64_t limit;
  } rows[] = {
      {"options of a terabyte", "options", reply(std::string(65536, 'o'), "text/plain", 1000000000000, true),
       kReplyLimitText},
      {"a text picture without a length or an end", "image", reply(std::string(65536, 'p'), "text/plain", -2, true),
       kReplyLimitPicture},
      {"sessions a byte over their limit", "sessions", reply("x", "text/plain", kReplyLimitList + 1, false),
       kReplyLimitList},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    logger.PushReply(r.command, r.reply);
    const std::string command = r.command;
    const bool ok = command == "options" ? mod.ReadConfigFromServer()
                    : command == "image" ? mod.UpdateChannelImage(0)
                                         : mod.UpdateChannelSessions(0);
    EXPECT_FALSE(ok);
    // The message is built from the row's own limit, so the test also ties each command to the
    // limit meant for it.
    EXPECT_EQ(mod.LastError(), HttpTooLargeText(r.limit));
    EXPECT_EQ(mod.ChannelImage().GetSize(), 0);
    ASSERT_EQ(mod.ChannelCount(), 4);
    EXPECT_EQ(mod.GetChannelInfo(0).DateRanges.size(), 2u);
  }
}

TEST_F(SentrovaRequestTest, LongListsAndMarksAmongOverlappingSessions) {
  ReadGroups();
  // Fifty thousand sessions, and a mark in each, newest first.
  logger.SetReply("sessions", TFakeReply::Text(TFakeLogger::SessionsTable(50000)));
  // Checking each mark against each session could take 50,000 x 50,000, or 2.5 billion,
  // comparisons. Keep that in mind when changing how marks are matched.
  logger.SetReply("markers", TFakeReply::Text(TFakeLogger::MarkersTable(50000)));
  ASSERT_TRUE(mod.UpdateChannelSessions(0));
  ASSERT_TRUE(mod.UpdateChannelMarkers(0));
  const TSentrovaChannelInfo info = mod.GetChannelInfo(0);
  ASSERT_EQ(info.DateRanges.size(), 50000u);
  ASSERT_EQ(info.Markers.size(), 50000u);
  // The marks arrive newest first, so ascending order here means the module sorted them.
  EXPECT_TRUE(std::is_sorted(info.Markers.begin(), info.Markers.end(),
                             [](const TChannelMarker& a, const TChannelMarker& b) { return a.StartDateTime < b.StartDateTime; }));
  EXPECT_GT(info.Markers.front().StartDateTime, info.DateRanges.front().StartDate);
  EXPECT_LT(info.Markers.back().StartDateTime, info.DateRanges.back().EndDate);

  // Sessions that overlap and come out of order: a mark is kept when it
  // starts strictly inside any of them.
  const DayTime s = At(2024, 5, 1, 0, 0, 0), min = 1 / 1440.0;
  // The parsers are called directly on a local entry, without a server. In minutes, the sessions
  // are 5-20, 0-10, 2-3 and 30-40.
  TSentrovaChannelInfo entry;
  ParseChannelSessions(Csv(kSessionsHeader, {FormatFloat(s + 5 * min) + "," + FormatFloat(s + 20 * min) + ",1",
                                             FormatFloat(s) + "," + FormatFloat(s + 10 * min) + ",1",
                                             FormatFloat(s + 2 * min) + "," + FormatFloat(s + 3 * min) + ",1",
                                             FormatFloat(s + 30 * min) + "," + FormatFloat(s + 40 * min) + ",1"}),
                       entry);
  // Minute 4 comes after the short 2-3 session but still lies inside 0-10, so a nested session
  // must not hide the longer one around it. Minute 10 is the end of one session yet inside 5-20,
  // so it is kept. Minutes 0, 20, 30 and 40 are edges that no other session covers.
  struct Row {
    double at;  // minutes
    bool kept;
  } rows[] = {{0, false}, {1, true}, {2, true}, {4, true}, {10, true}, {19.5, true}, {20, false},
              {25, false}, {30, false}, {35, true}, {40, false}, {41, false}, {-1, false}};
  std::vector<std::string> lines;
  // Each mark lasts two seconds, so none is dropped for its length and the start time alone
  // decides.
  for (const Row& r : rows) lines.push_back(FormatFloat(s + r.at * min) + "," + FormatFloat(s + r.at * min + 2 / 86400.0));
  ParseChannelMarkers(Csv(kMarkersHeader, lines), entry);
  std::vector<double> kept, expected;
  // Going from minutes to days and back leaves small floating-point errors. Rounding to a tenth of
  // a minute removes them, so the lists can be compared exactly, and it still keeps 19.5 apart
  // from 20.
  for (const TChannelMarker& m : entry.Markers) kept.push_back(std::round((m.StartDateTime - s) / min * 10) / 10);
  for (const Row& r : rows)
    if (r.kept) expected.push_back(r.at);
  // Just the expected list is sorted here; the marks have to come out of the parser in order by
  // themselves.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
}

TEST_F(SentrovaRequestTest, PictureOfAChannel) {
  ReadGroups();
  ASSERT_TRUE(mod.UpdateChannelImage(1));
  EXPECT_EQ(mod.ChannelImage().Bytes(), TFakeLogger::ImageFixture());
  EXPECT_EQ(logger.Requests().back().Target, "/Logger?command=image&channel=2");

  struct Row {
    const char* what;
    TFakeReply reply;
  } rows[] = {
      {"no picture", TFakeReply::Error(404, "Unable to locate image file!")},
      {"empty", TFakeReply::Bytes("", "image/jpeg")},
      {"cut", [] { TFakeReply r = TFakeReply::Bytes("\xFF\xD8\xFF", "image/jpeg"); r.ContentLength = 100; return r; }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A good picture is loaded before each failure, so that the size of 0 afterwards shows the old
    // picture was cleared. This differs from the lists, which survive a failed request. It also
    // shows that an empty body counts as a failure.
    ASSERT_TRUE(mod.UpdateChannelImage(1));
    logger.PushReply("image", r.reply);
    EXPECT_FALSE(mod.UpdateChannelImage(1));
    EXPECT_EQ(mod.ChannelImage().GetSize(), 0);
  }
}

TEST_F(SentrovaRequestTest, AddressesUrlsAndTheConnector) {
  TSentrovaRequestMod fresh;
  // The built-in address has no port, so its URLs fall back to the HTTP default of 80. An address
  // set without a port gets 5501 added, while an explicit port, even 80, stays as given.
  EXPECT_EQ(fresh.ServerAddress(), "127.0.0.1");
  EXPECT_EQ(fresh.UserName(), "kkxwkqd");
  EXPECT_EQ(fresh.BuildMonitorRequest(0, 64), "http://127.0.0.1/Logger?command=live&channel=0&bitrate=64");
  EXPECT_EQ(ParseUrl(fresh.BuildMonitorRequest(0, 64)).Port, "80");
  fresh.SetServerAddress("10.0.0.2");
  EXPECT_EQ(fresh.ServerAddress(), "10.0.0.2:5501");
  fresh.SetServerAddress("10.0.0.2:80");
  EXPECT_EQ(fresh.ServerAddress(), "10.0.0.2:80");
  fresh.SetServerAddress("logger.example");
  EXPECT_EQ(fresh.BuildMonitorRequest(15, 320), "http://logger.example:5501/Logger?command=live&channel=15&bitrate=320");

  // The start has one-digit parts, so it shows the zero padding: 9:05:07 becomes 090507, and 2
  // January becomes 20240102.
  const DayTime start = At(2024, 1, 2, 9, 5, 7), end = At(2024, 12, 31, 23, 59, 59);
  EXPECT_EQ(UtcTimeToRequestStr(start), "090507");
  EXPECT_EQ(UtcDateToRequestStr(start), "20240102");
  EXPECT_EQ(UtcTimeToRequestStr(end), "235959");
  EXPECT_EQ(fresh.BuildPlayRequest(3, start, end),
            "http://logger.example:5501/Logger?command=mp3&channel=3&startdate=20240102&starttime=090507"
            "&enddate=20241231&endtime=235959");
  // Without an end after the start the service serves an hour.
  EXPECT_EQ(fresh.BuildPlayRequest(3, start, start),
            "http://logger.example:5501/Logger?command=mp3&channel=3&startdate=20240102&starttime=090507");
  // An end before the start is treated like an equal one: the end date is left out of the URL.
  EXPECT_EQ(fresh.BuildPlayRequest(3, end, start).find("enddate"), std::string::npos);

  fresh.SetUserName("ops");
  fresh.SetUserPassword("pw");
  fresh.SetServerTimeOutSeconds(7);
  // The single server time-out fills all three of the connector's limits, and the account goes
  // along with it. The connector therefore has to be built after these settings are made.
  std::unique_ptr<TClientHttpStream> c = fresh.BuildConnector();
  EXPECT_EQ(c->ConnectTimeOut(), 7);
  EXPECT_EQ(c->RxTimeOut(), 7);
  EXPECT_EQ(c->TxTimeOut(), 7);
  EXPECT_EQ(c->UserName(), "ops");
  EXPECT_EQ(c->UserPassword(), "pw");
  EXPECT_FALSE(c->UseSSL());
  EXPECT_FALSE(c->VerifyCert());
  EXPECT_EQ(c->MaxBufferSize(), 32768);
  // The path follows XDG_CONFIG_HOME, which the fixture points into its temporary directory. The
  // test doesn't create the Settings directory itself, so finding it shows that the code under
  // test made it.
  EXPECT_EQ(c->CACertFile(), home.File("config") + "/QUVSentrova/Settings/TrustBundle.pem");
  EXPECT_TRUE(DirectoryExists(home.File("config") + "/QUVSentrova/Settings"));
}
