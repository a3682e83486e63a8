// Play by id against the scripted logger on the virtual sound backend: the
// reply's Last-Modified as the clip start, failed and frameless replies, a
// chain the playback module does not take, live audio, and local files.
#include "client/logger/PlayObjectsById.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/LittleEndian.h"
#include "core/testing/TempDir.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/MpegStreamDeblocker.h"
#include "client/audio/tests/PlaybackTestSupport.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/testing/FakeLogger.h"
#include "service/testing/ProgramHarness.h"
#include "shared/mpeg/testing/MpegTestFrames.h"
#include "client/logger/tests/LoggerTestTimes.h"

namespace tw {
namespace {

using namespace tw::testing;

// The tests pass and compare the addresses, so the two must stay separate objects; the values are
// not read.
const int kForm = 1, kOtherForm = 2;  // stand for the requesting windows
const audio::PcmFormat kMix16{44100, 2, 16, false};

// The given lines replace the reply's own header list; without a body argument it carries the
// playable fixture.
TFakeReply Mp3With(std::vector<std::string> headers, std::string body = TFakeLogger::Mp3Fixture()) {
  TFakeReply r = TFakeReply::Bytes(std::move(body), "audio/mpeg");
  r.Headers = std::move(headers);
  return r;
}

// A 16-bit stereo WAVE file of frames frames at 8 kHz.
std::string WaveOf(uint32_t frames) {
  // A frame is two 16-bit samples, 4 bytes, hence the 32000 bytes per second at 8 kHz below: 80000
  // frames give 320000 bytes, or 10 s.
  const uint32_t data = frames * 4;
  std::string w(44, '\0');
  auto* p = reinterpret_cast<uint8_t*>(w.data());
  std::memcpy(p, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36, plus the data.
  PutLE32(p + 4, 36 + data);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  PutLE32(p + 16, 16);
  PutLE16(p + 20, 1);
  PutLE16(p + 22, 2);
  PutLE32(p + 24, 8000);
  PutLE32(p + 28, 32000);
  PutLE16(p + 32, 4);
  PutLE16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  PutLE32(p + 40, data);
  // Bytes of 0x10 make each sample 0x1010, a constant level that is not zero.
  return w + std::string(data, '\x10');
}

// Plays server and local audio against a scripted logger, a virtual output and a user-interface
// queue that the test runs by hand. Members are built top down: the environment is set before mod,
// whose constructor takes its trust-bundle path from the settings folder, and play comes last
// because it works on mod and playback.
class PlayObjectsByIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
    logger.AddAccount("listener", "s3cret");
    mod.SetServerAddress(logger.HostPort());
    mod.SetUserName("listener");
    mod.SetUserPassword("s3cret");
  }
  // After stopping, the queue is run until the player reports inactive, so that the members are
  // not destroyed under a clip still playing.
  void TearDown() override {
    play.StopPlayObject();
    ui.RunUntil([&] { return !playback.PlayerActive(); });
  }
  // The command in the query, mp3, is also the key under which SetReply scripts the answer.
  std::string Mp3Url() { return "http://" + logger.Url("command=mp3&channel=0"); }

  TempDir home{"tw-play-by-id"};
  ScopedEnv envHome{"HOME", home.Path()};
  ScopedEnv envConfig{"XDG_CONFIG_HOME", home.File("config")};
  TVirtualRender render{kMix16};
  TUiQueue ui;
  TFakeLogger logger;
  TSentrovaRequestMod mod;
  TAudioPlaybackModule playback{ui.Poster()};
  TPlayObjectsById play{mod, playback};
};

TEST_F(PlayObjectsByIdTest, TheReplysLastModifiedIsTheClipStart) {
  // before goes in as the start and must survive when no usable date comes; otherwise date
  // replaces it. Nothing stops the clip between rows, so a pass can start while the last clip
  // still plays.
  const DayTime before = At(2001, 2, 3, 4, 5, 6), date = At(2018, 6, 5, 10, 0, 0);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    DayTime expected;
  } cases[] = {
      {"lower case", {"last-modified: Tue, 05 Jun 2018 10:00:00 GMT"}, date},
      {"the logger's spelling", {"Last-modified: Tue, 05 Jun 2018 10:00:00 GMT"}, date},
      {"the first of two", {"Last-Modified: Tue, 05 Jun 2018 10:00:00 GMT", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"},
       date},
      {"three parts", {"Last-Modified: Tue, 05 Jun 2018: 10:00:00 GMT"}, before},
      {"malformed", {"Last-Modified: yesterday at noon"}, before},
      {"none", {"Expires: Tue, 05 Jun 2018 10:00:00 GMT"}, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.SetReply("mp3", Mp3With(c.headers));
    DayTime start = before;
    ASSERT_TRUE(play.PlayServerUrl(&kForm, Mp3Url(), "Studio A", start));
    EXPECT_EQ(start, c.expected);
    EXPECT_EQ(play.GetPlayObjectKind(), pok_ServerAudio);
    EXPECT_EQ(play.GetPlayObjectUri(), Mp3Url());
    EXPECT_EQ(play.PlayObjectRequestForm(), &kForm);
    EXPECT_TRUE(playback.PlayerActive());
    // Server audio runs as clip 1 of type PLAY_PROJECT, whereas a local file has clip -1 and
    // PLAY_FILE.
    EXPECT_EQ(playback.PlayerClipID(), 1);
    EXPECT_EQ(playback.AudioCaption(), "Studio A");
    EXPECT_EQ(playback.PlaybackType(), PLAY_PROJECT);
  }
  // The request went with the module's account.
  EXPECT_EQ(logger.Requests().back().User, "listener");
  EXPECT_TRUE(logger.Requests().back().Authorized);

  // The fixture's 125 frames of 24 ms play out; the kind stays.
  ASSERT_TRUE(ui.RunUntil([&] { return !playback.PlayerActive(); }, 60000));
  EXPECT_EQ(play.GetPlayObjectKind(), pok_ServerAudio);
  EXPECT_NEAR(double(playback.PositionMS()), 3000, 100);
}

TEST_F(PlayObjectsByIdTest, FailedAndFramelessRepliesLeaveTheStateAsItWas) {
  const std::string wave = home.File("local.wav");
  WriteFile(wave, WaveOf(80000));
  // A 10 s file is started first, so that there is a state to keep and it should still be playing
  // at the last checks.
  ASSERT_TRUE(play.PlayLocalFile(&kForm, wave, 0));
  DayTime start = 7;
  // Not found, a wrong password, no server: false.
  logger.SetReply("mp3", TFakeReply::Error(404, "No audio"));
  EXPECT_FALSE(play.PlayServerUrl(&kOtherForm, Mp3Url(), "x", start));
  // The scripted 404 is removed on the next line, so this refusal comes from the password alone.
  mod.SetUserPassword("wrong");
  logger.ResetReply("mp3");
  EXPECT_FALSE(play.PlayServerUrl(&kOtherForm, Mp3Url(), "x", start));
  // The account is put right again, or the frameless reply further down would be refused before
  // its body counted.
  mod.SetUserPassword("s3cret");
  EXPECT_FALSE(play.PlayServerUrl(&kOtherForm, "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/Logger",
                                  "x", start));
  // A reply without MPEG frames raises, after its Last-Modified was read.
  logger.SetReply("mp3", Mp3With({"Last-modified: Tue, 05 Jun 2018 10:00:00 GMT"}, std::string(70000, 'x')));
  // A frameless body raises instead of returning false, so a caller has to handle both outcomes.
  try {
    play.PlayServerUrl(&kOtherForm, Mp3Url(), "x", start);
    ADD_FAILURE() << "no exception";
  } catch (const EMpegDeblockError& e) {
    EXPECT_STREQ(e.what(), "Unable to decode the mpeg audio!");
  }
  EXPECT_EQ(play.GetPlayObjectKind(), pok_LocalFile);
  EXPECT_EQ(play.GetPlayObjectUri(), wave);
  EXPECT_EQ(play.PlayObjectRequestForm(), &kForm);
  EXPECT_TRUE(play.IsPlayingLocalFile());
  // The 404, the wrong password and the frameless reply make three; the attempt on the unused port
  // does not reach this logger.
  EXPECT_EQ(logger.RequestCount(), 3u);
}

TEST_F(PlayObjectsByIdTest, SettingUpEndsWithinTheTimeOutHoweverSlowlyTheAudioComes) {
  mod.SetServerTimeOutSeconds(1);
  const std::string frames = TFakeLogger::Mp3Fixture(500);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(frames.size()) + "\r\n\r\n";
  // dripFrom is the byte offset from which the reply comes one byte every 20 ms, stallAfter the
  // offset where it stops; -1 turns either off. In 1 s a drip brings about 50 bytes, less than the
  // head alone, and no single wait is long, so the limit on the whole request has to end it.
  auto reply = [&](int64_t dripFrom, int64_t stallAfter) {
    TFakeReply r = TFakeReply::RawBytes(head + frames);
    r.DripFrom = dripFrom;
    r.DripMs = 20;
    r.StallAfter = stallAfter;
    return r;
  };
  // Offsets count from the start of the reply, so the head's size is added to let 1000 bytes of
  // audio through.
  const int64_t fewFrames = static_cast<int64_t>(head.size()) + 1000;
  struct Row {
    const char* what;
    TFakeReply reply;
  } rows[] = {
      {"the head a byte at a time", reply(0, -1)},
      {"a few frames, then a byte at a time", reply(fewFrames, -1)},
      {"a few frames, then nothing", reply(-1, fewFrames)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    logger.SetReply("mp3", r.reply);
    DayTime start = 7;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(play.PlayServerUrl(&kForm, Mp3Url(), "x", start));
    // One second of time-out plus 5 s of slack for a busy machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1 + 5.0);
    EXPECT_EQ(play.LastError(), "The server did not answer in time.");
    EXPECT_EQ(play.GetPlayObjectKind(), pok_None);
    EXPECT_FALSE(playback.PlayerActive());
    logger.ReleaseStalls();
  }
}

TEST_F(PlayObjectsByIdTest, AChainThePlaybackModuleDoesNotTakeIsFreed) {
  // Frames the deblocker passes but the decoder rejects (each one's CRC is
  // wrong): a decoder of rate 0, which the playback module refuses (the
  // leak check of the sanitizer build shows that the chain is freed).
  const uint32_t header = MpegTestHeader(1, 3, 9, 0, 1, false, true);
  logger.SetReply("mp3", Mp3With({}, MpegTestStream(header, std::vector<int>(30, 0))));
  DayTime start = 7;
  // Refusal by the playback module gives false, unlike a reply without frames, which raises.
  EXPECT_FALSE(play.PlayServerUrl(&kForm, Mp3Url(), "x", start));
  EXPECT_EQ(play.GetPlayObjectKind(), pok_None);
  EXPECT_FALSE(playback.PlayerActive());
}

TEST_F(PlayObjectsByIdTest, LiveAudioPlaysUntilStopped) {
  // The live fixture: endless frames, a Content-length of 1073741823.
  DayTime start = 0;
  ASSERT_TRUE(play.PlayServerUrl(&kForm, "http://" + logger.Url("command=live&channel=0&bitrate=128"), "Live", start));
  // start went in as 0, so a time near now shows that the call filled it in.
  EXPECT_NEAR(start, GetClock().NowDays(), 60.0 / 86400);
  // The estimated length follows the announced size: 1073741823 bytes at 16000 per second.
  EXPECT_NEAR(double(playback.MaxPositionMS()), 1073741823 / 16.0, 1000);
  // Real time has to pass for the output to advance. Draining the queue then delivers a change of
  // state, had there been one, before PlayerActive is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ui.Drain();
  EXPECT_TRUE(playback.PlayerActive());
  EXPECT_GT(playback.PositionMS(), 0);
  play.StopPlayObject();
  // The kind is cleared at once, while the player may need the queue to run before it is inactive.
  EXPECT_EQ(play.GetPlayObjectKind(), pok_None);
  ASSERT_TRUE(ui.RunUntil([&] { return !playback.PlayerActive(); }));
}

TEST_F(PlayObjectsByIdTest, LocalFilesPlayFromAFractionAndReposition) {
  const std::string wave = home.File("take one.wav");
  WriteFile(wave, WaveOf(80000));  // 10 s, 320,000 bytes
  EXPECT_FALSE(play.PlayLocalFile(&kForm, "", 0));
  EXPECT_FALSE(play.PlayLocalFile(&kForm, home.File("missing.wav"), 0));
  EXPECT_EQ(play.GetPlayObjectKind(), pok_None);

  // A quarter of 10000 ms is 2500; the position check below is a lower bound because the clip is
  // already moving.
  ASSERT_TRUE(play.PlayLocalFile(&kForm, wave, 0.25));
  EXPECT_EQ(play.GetPlayObjectKind(), pok_LocalFile);
  EXPECT_EQ(play.GetPlayObjectUri(), wave);
  EXPECT_TRUE(play.IsPlayingLocalFile());
  EXPECT_EQ(playback.AudioCaption(), "take one.wav");
  EXPECT_EQ(playback.PlayerClipID(), -1);
  EXPECT_EQ(playback.PlaybackType(), PLAY_FILE);
  EXPECT_EQ(playback.MaxPositionMS(), 10000);
  EXPECT_GE(playback.PositionMS(), 2500);

  // Repositioning starts it again, with the module's request form.
  ASSERT_TRUE(play.RepositionLocalFile(0.5));
  EXPECT_GE(playback.PositionMS(), 5000);
  // From a start at 5000 ms this leaves up to 4 s for a slow machine and still rules out a start
  // at the end.
  EXPECT_LT(playback.PositionMS(), 9000);
  EXPECT_EQ(play.PlayObjectRequestForm(), &kForm);

  // More than the whole: from the end, so it is over at once.
  ASSERT_TRUE(play.PlayLocalFile(&kOtherForm, wave, 1.5));
  // The fraction 1.5 is cut to the whole, giving 10000 ms and not 15000.
  EXPECT_EQ(playback.PositionMS(), 10000);
  ASSERT_TRUE(ui.RunUntil([&] { return !playback.PlayerActive(); }));
  // Running out leaves the kind at pok_LocalFile, so the kind alone does not tell whether a file
  // is playing, and a finished file cannot be repositioned.
  EXPECT_FALSE(play.IsPlayingLocalFile());
  EXPECT_FALSE(play.RepositionLocalFile(0.5));
  EXPECT_EQ(play.GetPlayObjectKind(), pok_LocalFile);

  // While server audio plays, a reposition changes nothing.
  DayTime start = 0;
  ASSERT_TRUE(play.PlayServerUrl(&kForm, Mp3Url(), "Studio A", start));
  // A local file played earlier in this test, so the refusal also shows that its path is not
  // picked up again.
  EXPECT_FALSE(play.RepositionLocalFile(0.5));
  EXPECT_EQ(play.GetPlayObjectKind(), pok_ServerAudio);
  EXPECT_EQ(playback.PlaybackType(), PLAY_PROJECT);
  play.StopPlayObject();
  EXPECT_EQ(play.GetPlayObjectKind(), pok_None);
}

}  // namespace
}  // namespace tw
