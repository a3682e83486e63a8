#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/testing/TempDir.h"
#include "service/archiver/AudioLogArchiver.h"
#include "service/archiver/Mp3StreamTime.h"
#include "service/archiver/tests/ArchiverTestSupport.h"
#include "service/testing/Capabilities.h"
#include "shared/mp3/tests/Mp3TestSupport.h"

namespace tw {
namespace {

using namespace archiver_test;

constexpr uint32_t kRate = 12000;  // small blocks keep the encoding quick
// The encoder's look-ahead: a stream's first bytes play it before its audio.
constexpr int64_t kEncoderDelay = 576 * kTicksPerSecond / kRate;
// A frame at this rate (576 samples); a stream's last frame is padded after its audio.
constexpr int64_t kFrameTicks = 576 * kTicksPerSecond / kRate;

// Stands in for the channel group: creates the reader and the archiver the
// way the group does, keeps the error of the last run, and drops both when
// the archiver reports that it is done.
struct StandInOwner {
  std::mutex m;
  std::shared_ptr<TAudioLogFifoReader> reader;
  std::shared_ptr<TAudioLogArchiver> archiver;
  int errorCode = 0;
  std::string errorStr;
  int doneCalls = 0;

  void Start(const std::string& spool, std::shared_ptr<TAudioLogFifoWritter> writer, TFifoReaderMode mode,
             const std::string& index, TPcmToLameBitRate bitRate, const TAudioLogArchiverTimings& timings) {
    std::lock_guard<std::mutex> g(m);
    errorCode = 0;
    errorStr.clear();
    reader = std::make_shared<TAudioLogFifoReader>(spool, std::move(writer), mode);
    TAudioLogFifoHeader h;
    reader->ReadHeader(h);
    TWAVEFORMATEX f;
    f.wFormatTag = 1;
    f.wBitsPerSample = 16;
    f.nSamplesPerSec = h.SampleRate;
    f.nChannels = mode == frm_STEREO ? h.SampleChannels : 1;
    f.nBlockAlign = static_cast<uint16_t>(mode == frm_STEREO ? h.SampleByteSize : h.SampleByteSize / 2);
    f.nAvgBytesPerSec = h.SampleRate * f.nBlockAlign;
    archiver = TAudioLogArchiver::Create(reader, f, h.TotalDataBlockSize, index, 60, timings);
    archiver->SetMp3Bitrate(bitRate);
    archiver->SetMp3Mode(mode == frm_STEREO ? em_JointStrereo : em_Mono);
    archiver->SetOnArchiverDone([this](TAudioLogArchiver* sender) {
      std::lock_guard<std::mutex> g(m);
      if (sender != archiver.get()) return;
      errorStr = sender->LastError();
      errorCode = errorStr.empty() ? 0 : -1;
      ++doneCalls;
      reader.reset();
      archiver.reset();
    });
    archiver->Resume();
  }
  bool Running() {
    std::lock_guard<std::mutex> g(m);
    return archiver != nullptr;
  }
  int64_t LastTimeStamp() {
    std::lock_guard<std::mutex> g(m);
    return archiver ? archiver->ArchiveLastTimeStamp() : 0;
  }
  // Terminate, then wait up to 6 s for the done notification.
  bool Stop() {
    {
      std::lock_guard<std::mutex> g(m);
      if (archiver) archiver->Terminate();
    }
    return WaitUntil([this] { return !Running(); }, 6000);
  }
  bool WaitDone(int timeoutMs) {
    return WaitUntil([this] { return !Running(); }, timeoutMs);
  }
};

TAudioLogArchiverTimings ShortTimings() {
  TAudioLogArchiverTimings t;
  t.SpoolPollMs = 10;
  t.NoDataWaitMs = 20;
  t.SplitDurationOverride = kTicksPerMinute;
  return t;
}

TEST(AudioLogArchiverTest, SegmentsEndOnWholeMinutesOneSplitApart) {
  constexpr int64_t kMin = kTicksPerMinute;
  struct Row {
    int64_t start, split, end;
  } rows[] = {
      {Utc(2024, 3, 12, 10, 17, 35, 200), 60 * kMin, Utc(2024, 3, 12, 11, 17, 0)},
      {Utc(2024, 3, 12, 11, 17, 0), 60 * kMin, Utc(2024, 3, 12, 12, 17, 0)},
      {Utc(2024, 3, 12, 23, 59, 59, 999), 30 * kMin, Utc(2024, 3, 13, 0, 29, 0)},
      {Utc(2024, 3, 12, 10, 18, 45), kMin, Utc(2024, 3, 12, 10, 19, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(FormatDayTime(TicksToDays(r.start), true));
    EXPECT_EQ(TAudioLogArchiver::NextSplitTime(r.start, r.split), r.end);
  }
}

TEST(AudioLogArchiverTest, MinutesPerFileAreClampedAndTheSizeEstimateFollowsTheBitRate) {
  tw::testing::TempDir tmp("twarch");
  const std::string spool = tmp.File("s.fifo");
  TAudioLogFifoWritter::CreateLogFile(spool, false, 1, kRate, 2, 4, 3);
  auto reader = std::make_shared<TAudioLogFifoReader>(spool, nullptr, frm_STEREO);
  const TWAVEFORMATEX f = MakePcmFormat(kRate, 2);
  struct Row {
    int64_t asked, minutes;
  } rows[] = {{10, 30}, {30, 30}, {60, 60}, {240, 240}, {600, 240}};
  for (const Row& r : rows) {
    auto a = TAudioLogArchiver::Create(reader, f, 820, tmp.File("x.gal"), r.asked);
    EXPECT_EQ(a->SplitDuration(), r.minutes * kTicksPerMinute) << r.asked;
    EXPECT_EQ(a->Mp3Bitrate(), br_128);
    EXPECT_EQ(a->Mp3Mode(), em_JointStrereo);
  }
  EXPECT_EQ(TAudioLogArchiver::Create(reader, MakePcmFormat(kRate, 1), 820, "x", 60)->Mp3Mode(), em_Mono);
  EXPECT_THROW(TAudioLogArchiver::Create(nullptr, f, 820, "x", 60), std::invalid_argument);

  // One hour: 3600 s × bits per second ÷ 8 × 1.01.
  const int64_t hour = 60 * kTicksPerMinute;
  EXPECT_DOUBLE_EQ(TAudioLogArchiver::EstimateSegmentBytes(hour, br_32), 3600 * 4000 * 1.01);
  EXPECT_DOUBLE_EQ(TAudioLogArchiver::EstimateSegmentBytes(hour, br_128), 3600 * 16000 * 1.01);
  EXPECT_DOUBLE_EQ(TAudioLogArchiver::EstimateSegmentBytes(hour, br_320), 3600 * 40000 * 1.01);
}

TEST(AudioLogArchiverTest, TitlesUseEnglishDayNamesInAnyLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // when installed; the names must not follow it
  EXPECT_EQ(TAudioLogArchiver::SegmentTitle(Utc(2024, 3, 12, 10, 17, 35, 200)), "From Tue 10:17:35");
  EXPECT_EQ(TAudioLogArchiver::SegmentTitle(Utc(2024, 3, 17, 0, 0, 0)), "From Sun 00:00:00");
  EXPECT_EQ(TAudioLogArchiver::SegmentTitle(Utc(2024, 3, 16, 23, 59, 59, 999)), "From Sat 23:59:59");
  std::setlocale(LC_ALL, saved.c_str());
}

// Session A from 10:17:35.200 to 10:18:40.200, a gap, session B from
// 10:18:45.000 to 10:20:10.000; one-minute segments.
TEST(AudioLogArchiverConcurrencyTest, ArchivesEachSessionIntoMinuteSegmentsThatDecode) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 4);
  tree.CreateIndex();
  const int64_t a0 = Utc(2024, 3, 12, 10, 17, 35, 200), b0 = Utc(2024, 3, 12, 10, 18, 45);
  uint32_t sessionA = 0, sessionB = 0;
  int64_t lastB = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    sessionA = h.CurrentSessionId;
    EXPECT_EQ(WriteRun(w, kRate, a0, 3901), Utc(2024, 3, 12, 10, 18, 40, 200));
  }
  {
    TAudioLogFifoWritter w(tree.spool);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    sessionB = h.CurrentSessionId;
    lastB = WriteRun(w, kRate, b0, 5101, 3901);
  }
  ASSERT_NE(sessionA, sessionB);
  ASSERT_EQ(lastB, Utc(2024, 3, 12, 10, 20, 10));

  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == lastB; }, 60000));
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.doneCalls, 1);
  EXPECT_EQ(owner.errorStr, "");

  // Where the spool's blocks put the ends of the segments: a clip ends with
  // the block that reaches its whole minute, and the next begins there,
  // inside the session's one MP3 stream; the stream's first clip begins with
  // the encoder's delay before its first audio, and its last ends with the
  // padding of its last frame after its last audio.
  struct Want {
    int64_t start;     // 0: where the clip before ends
    int64_t lastData;  // the time of its last audio (its end inside a stream)
    bool streamEnds;
    uint32_t session;
  } want[] = {
      {a0 - kEncoderDelay, Utc(2024, 3, 12, 10, 18, 0), false, sessionA},  // up to the first whole minute
      {0, Utc(2024, 3, 12, 10, 18, 40, 200), true, sessionA},              // ended by the new session
      {b0 - kEncoderDelay, Utc(2024, 3, 12, 10, 19, 0), false, sessionB},  // the new session's time
      {0, Utc(2024, 3, 12, 10, 20, 0), false, sessionB},
      {0, Utc(2024, 3, 12, 10, 20, 10), true, sessionB},                   // completed on stop
  };
  const std::vector<Entry> got = Entries(tree.index);
  ASSERT_EQ(got.size(), std::size(want));
  std::vector<uint8_t> stream[2];  // the clips of each session, one after another
  TMp3StreamTime played[2];        // what the bytes of each session play, clip by clip
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Entry& e = got[i];
    const int64_t end = e.start + int64_t{e.length} * kTicksPerMs;
    if (want[i].start != 0)
      EXPECT_EQ(e.start, want[i].start);
    else
      EXPECT_EQ(e.start, got[i - 1].start + int64_t{got[i - 1].length} * kTicksPerMs);  // no gap in a session
    if (want[i].streamEnds) {
      EXPECT_GT(end, want[i].lastData);
      EXPECT_LE(end, want[i].lastData + 2 * kFrameTicks);
    } else {
      EXPECT_EQ(end, want[i].lastData);
    }
    EXPECT_EQ(static_cast<uint32_t>(e.useCount), want[i].session);
    EXPECT_EQ(e.flags, ClipFlag(acf_UTC_TIMES));  // recording mark gone
    EXPECT_EQ(e.type, act_MPEG3);
    EXPECT_EQ(e.rate, 12000);
    EXPECT_EQ(e.channels, 2);
    EXPECT_EQ(e.filedBy, "QUV Audio Logge");  // the index keeps 15 characters
    EXPECT_EQ(e.title, TAudioLogArchiver::SegmentTitle(e.start));
    EXPECT_EQ(e.clip, tree.clipDir + ClipFilePrefix(e.id) + ".mp3");

    // Last access and last write are the time of the clip's last audio.
    struct stat st {};
    ASSERT_EQ(::stat(e.clip.c_str(), &st), 0);
    EXPECT_EQ(UnixNsToTicks(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec), want[i].lastData);
    EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(e.size, static_cast<double>(st.st_size));

    // A clip's span is what its bytes play, to the millisecond: a time
    // inside it is found in proportion to its bytes.
    const std::string bytes = tw::testing::ReadFile(e.clip);
    const int k = want[i].session == sessionA ? 0 : 1;
    const double before = played[k].SamplesAtEnd();
    played[k].Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(played[k].Known());
    EXPECT_NEAR((played[k].SamplesAtEnd() - before) / kRate, e.length / 1000.0, 0.0015);
    auto& s = stream[k];
    s.insert(s.end(), bytes.begin(), bytes.end());
  }
  // Each session is one MP3 stream of whole frames at the chosen rate, cut
  // into clips, and decodes to the recorded audio.
  const double recorded[2] = {65.0, 85.0};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GT(tw::testing::CountMpegFrames(stream[k]), 0);
    const tw::testing::MpegHeader h = tw::testing::ParseMpegHeader(stream[k].data(), stream[k].size());
    EXPECT_EQ(h.kbps, 48);
    EXPECT_EQ(h.sampleRate, 12000);
    const std::string path = tree.tmp.File("session.mp3");
    tw::testing::WriteFile(path, std::string(stream[k].begin(), stream[k].end()));
    EXPECT_NEAR(DecodedSeconds(path, tree.tmp.File("d.wav")), recorded[k], 0.3);
  }
}

TEST(AudioLogArchiverConcurrencyTest, ARestartResumesExactlyAtTheNewestEntryEnd) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  auto writer = std::make_shared<TAudioLogFifoWritter>(tree.spool);
  const int64_t t0 = Utc(2024, 3, 12, 10, 17, 35, 200);
  const int64_t firstEnd = WriteRun(*writer, kRate, t0, 2401);  // 40 s, to 10:18:15.200

  StandInOwner owner;
  owner.Start(tree.spool, writer, frm_MONO_LEFT, tree.index, br_32, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == firstEnd; }, 30000));
  ASSERT_TRUE(owner.Stop());
  std::vector<Entry> before = Entries(tree.index);
  ASSERT_EQ(before.size(), 2u);
  // The stop ends the stream: its last clip ends with the padding of its
  // last frame after its last audio, whose time its file keeps.
  const int64_t firstClipEnd = before[1].start + int64_t{before[1].length} * kTicksPerMs;
  EXPECT_GT(firstClipEnd, firstEnd);
  EXPECT_LE(firstClipEnd, firstEnd + 2 * kFrameTicks);
  struct stat st {};
  ASSERT_EQ(::stat(before[1].clip.c_str(), &st), 0);
  EXPECT_EQ(UnixNsToTicks(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec), firstEnd);

  // The same session goes on while no archiver runs.
  const int64_t secondEnd = WriteRun(*writer, kRate, firstEnd + 17 * kTicksPerMs, 1200, 2401);
  owner.Start(tree.spool, writer, frm_MONO_LEFT, tree.index, br_32, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == secondEnd; }, 30000));
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");

  const std::vector<Entry> after = Entries(tree.index);
  ASSERT_EQ(after.size(), 3u);
  // A new stream from the block after the last one archived.
  EXPECT_EQ(after[2].start, firstEnd - kEncoderDelay);
  EXPECT_GT(after[2].start + int64_t{after[2].length} * kTicksPerMs, secondEnd);
  EXPECT_EQ(after[2].useCount, after[1].useCount);
  EXPECT_EQ(after[2].channels, 1);
  EXPECT_EQ(after[2].title, TAudioLogArchiver::SegmentTitle(firstEnd - kEncoderDelay));
  EXPECT_NEAR(SoxSeconds(after[2].clip, tree.tmp.File("d.raw"), 1, 12000), 20.0, 1.6);
  writer.reset();
}

// The clips of the entries, one after another, decoded: seconds of audio.
double DecodedArchive(ArchiveTree& tree, const std::vector<Entry>& entries) {
  std::string all;
  for (const Entry& e : entries) all += tw::testing::ReadFile(e.clip);
  tw::testing::WriteFile(tree.tmp.File("all.mp3"), all);
  return DecodedSeconds(tree.tmp.File("all.mp3"), tree.tmp.File("all.wav"));
}

// Stamps as a clock that is set and a damaged spool give them: a run with
// every fifth stamp 2 ms late (within the clips' tolerance), a run that
// starts 5 s earlier than the first one ended, with a damaged block in it,
// and one an hour ahead. Nothing is lost, each clip is cut where its
// stamps leave their line, and no clip claims a time its audio does not have.
TEST(AudioLogArchiverConcurrencyTest, AStepBackADamagedBlockAndALeapCutTheClipsAndLoseNoAudio) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  const int64_t t0 = Utc(2024, 3, 12, 10, 17, 5), t1 = t0 + 5 * kTicksPerSecond;
  int64_t end0 = 0, end1 = 0, end2 = 0;
  uint32_t session = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    session = h.CurrentSessionId;
    for (int64_t k = 0; k < 600; ++k) {
      const std::vector<uint8_t> pcm = ToneBlock(kRate, k);
      end0 = BlockStamp(t0, k);
      w.AddData(pcm.data(), static_cast<uint16_t>(pcm.size()), 0,
                TicksToDays(end0 + (k % 5 == 2 ? 2 * kTicksPerMs : 0)));
    }
    end1 = WriteRun(w, kRate, t1, 600, 600);
    // Set an hour ahead again.
    end2 = WriteRun(w, kRate, end1 + kTicksPerHour, 300, 1200);
  }
  const uint8_t damaged[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  tw::testing::PatchFile(tree.spool, 4096 + 900 * 820 + 16, damaged, 4);  // block 300 of the second run

  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == end2; }, 60000));
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");

  const std::vector<Entry> got = Entries(tree.index);
  ASSERT_EQ(got.size(), 4u);
  auto endOf = [](const Entry& e) { return e.start + int64_t{e.length} * kTicksPerMs; };
  EXPECT_EQ(got[0].start, t0 - kEncoderDelay);
  EXPECT_EQ(endOf(got[0]), end0);
  // The second clip starts where the audio of the block that stepped back
  // starts (1/60 s, 17 ms, before its stamp), and ends with the block
  // before the damaged one; the third starts with the block after it.
  EXPECT_EQ(got[1].start, t1 - 17 * kTicksPerMs);
  EXPECT_EQ(endOf(got[1]), BlockStamp(t1, 299));
  EXPECT_EQ(got[2].start, BlockStamp(t1, 301) - 17 * kTicksPerMs);
  EXPECT_EQ(endOf(got[2]), end1);
  EXPECT_EQ(got[3].start, end1 + kTicksPerHour - 17 * kTicksPerMs);
  EXPECT_GT(endOf(got[3]), end2);
  EXPECT_LE(endOf(got[3]), end2 + 2 * kFrameTicks);
  for (const Entry& e : got) EXPECT_EQ(static_cast<uint32_t>(e.useCount), session);
  // The audio of every block but the first (the start of the archive) and
  // the damaged one: 1498 blocks.
  EXPECT_NEAR(DecodedArchive(tree, got), 1498 / 60.0, 0.3);
}

// The clock was set back an hour while the service was down: the new
// session's stamps lie before the end of the archive. Archiving goes on
// with that session all the same.
TEST(AudioLogArchiverConcurrencyTest, ARestartAfterTheClockWasSetBackGoesOnWithTheNewSession) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  const int64_t t0 = Utc(2024, 3, 12, 10, 17, 5);
  int64_t endA = 0, endB = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    endA = WriteRun(w, kRate, t0, 1200);
  }
  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == endA; }, 60000));
  ASSERT_TRUE(owner.Stop());
  const std::vector<Entry> before = Entries(tree.index);
  ASSERT_EQ(before.size(), 1u);

  const int64_t b0 = t0 - kTicksPerHour;
  uint32_t sessionB = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    TAudioLogFifoHeader h;
    w.ReadHeader(h);
    sessionB = h.CurrentSessionId;
    endB = WriteRun(w, kRate, b0, 600, 1200);
  }
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == endB; }, 60000));
  ASSERT_TRUE(owner.Stop());
  const std::vector<Entry> after = Entries(tree.index);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(after[1].useCount), sessionB);
  EXPECT_EQ(after[1].start, b0 - kEncoderDelay);
  EXPECT_GT(after[1].start + int64_t{after[1].length} * kTicksPerMs, endB);
  EXPECT_LE(after[1].start + int64_t{after[1].length} * kTicksPerMs, endB + 2 * kFrameTicks);
}

// The recorder lost 120 ms of audio in the first clip (its buffers ran out
// while the machine was starved): the blocks after it are stamped that much
// later than the ones before. The clip ends with the audio before the hole,
// and the clip after it starts at the time of the audio it starts with, not
// at the time a frame count would give it.
TEST(AudioLogArchiverConcurrencyTest, AudioLostByTheRecorderDoesNotMoveTheLaterClipsEarlier) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  const int64_t a0 = Utc(2024, 3, 12, 10, 17, 35, 200), lost = 120 * kTicksPerMs;
  int64_t lastA = 0, lastB = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    lastA = WriteRun(w, kRate, a0, 600);  // 10 s
    // The frames go on where they stopped; their stamps 120 ms later.
    lastB = WriteRun(w, kRate, lastA + 17 * kTicksPerMs + lost, 2400, 600);
  }
  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == lastB; }, 60000));
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");
  const std::vector<Entry> got = Entries(tree.index);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].start, a0 - kEncoderDelay);
  EXPECT_EQ(got[0].start + int64_t{got[0].length} * kTicksPerMs, lastA);
  EXPECT_EQ(got[1].start, lastA + lost);
  EXPECT_EQ(got[1].start + int64_t{got[1].length} * kTicksPerMs, got[2].start);
  EXPECT_GT(got[2].start + int64_t{got[2].length} * kTicksPerMs, lastB);
  for (const Entry& e : got) EXPECT_EQ(e.useCount, got[0].useCount);

  // The first clip holds the audio before the hole, all of it (the first
  // block but starts the archive), and the clips go on in one stream.
  const std::string first = tw::testing::ReadFile(got[0].clip);
  TMp3StreamTime frames;
  frames.Add(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  ASSERT_TRUE(frames.Known());
  EXPECT_GE(frames.SamplesAtEnd() - 576, 599.0 * kRate / 60);
}

// A card 500 ppm fast: its stamps run slower than its frames. While the
// clip is recorded, its estimated size is planned by the pace its stamps
// show, once they show it, not by the sample rate: its planned span holds
// the audio the card records in it.
TEST(AudioLogArchiverConcurrencyTest, TheEstimateOfTheClipBeingRecordedFollowsTheCardsPace) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  const int64_t a0 = Utc(2024, 3, 12, 10, 17, 5, 200);
  const double pace = 1 / 1.0005;  // the card's time per time of audio at its rate
  int64_t last = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    for (int64_t k = 0; k < 1800; ++k) {  // 30 s
      const std::vector<uint8_t> pcm = ToneBlock(kRate, k);
      last = a0 + static_cast<int64_t>(std::llround(static_cast<double>(k) * 1000 / 60 * pace)) * kTicksPerMs;
      w.AddData(pcm.data(), static_cast<uint16_t>(pcm.size()), 0, TicksToDays(last));
    }
  }
  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == last; }, 60000));
  const std::vector<Entry> got = Entries(tree.index);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(HasClipFlag(got[0].flags, acf_RECORDING));
  // The audio the estimate plans for its span, and the pace that makes.
  const double audio = got[0].size / 1.01 / (48000.0 / 8);
  const double planned = got[0].length / 1000.0 / audio;
  EXPECT_NEAR(planned, pace, 150e-6) << "the sample rate's would be 1";
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");
}

// The clip folder on a file system of 48 KiB: the archiver stops with its
// error, the clip it was writing keeps its whole frames, and once there is
// room again a new archiver goes on from there.
TEST(AudioLogArchiverConcurrencyTest, AFullDiskEndsTheClipAtItsLastWholeFrameAndARestartGoesOn) {
  ArchiveTree tree;
  if (::mount("tmpfs", tree.clipDir.c_str(), "tmpfs", 0, "size=48k") != 0)
    TW_SKIP_FOR_WANT_OF(std::string("a small file system to fill (mounting needs root): ") + std::strerror(errno));
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{tree.clipDir};
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex(50, 4e6, 1e9);
  const int64_t t0 = Utc(2024, 3, 12, 10, 17, 5);
  int64_t end = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    end = WriteRun(w, kRate, t0, 60 * 30);  // 30 s, some 180 KB at 48 kbit/s
  }
  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(owner.WaitDone(30000));
  EXPECT_EQ(owner.errorStr, "Unable to write MP3 data to the destination stream!");
  std::vector<Entry> got = Entries(tree.index);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, ClipFlag(acf_UTC_TIMES));
  EXPECT_EQ(got[0].size, static_cast<double>(FileSizeOf(got[0].clip)));
  const std::string bytes = tw::testing::ReadFile(got[0].clip);
  EXPECT_GT(tw::testing::CountMpegFrames(std::vector<uint8_t>(bytes.begin(), bytes.end())), 0);  // whole frames only
  const double cut = DecodedArchive(tree, got);
  EXPECT_NEAR(cut, got[0].length / 1000.0, 0.2);
  EXPECT_LT(cut, 15.0);

  ASSERT_EQ(::mount("tmpfs", tree.clipDir.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == end; }, 60000));
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");
  got = Entries(tree.index);
  ASSERT_EQ(got.size(), 2u);
  // Going on at the first block at or after the end of the cut clip, in a
  // new stream (which begins with the encoder's delay).
  const int64_t cutEnd = got[0].start + int64_t{got[0].length} * kTicksPerMs;
  EXPECT_GE(got[1].start, cutEnd - kEncoderDelay);
  EXPECT_LE(got[1].start, cutEnd + 17 * kTicksPerMs - kEncoderDelay);
  EXPECT_GT(got[1].start + int64_t{got[1].length} * kTicksPerMs, end);
  // Lost: the first block (the start of the archive), what the encoder still
  // held when the disk was full, and the block at the resume point.
  EXPECT_NEAR(DecodedArchive(tree, got), 30.0, 0.5);
}

TEST(AudioLogArchiverConcurrencyTest, ACaughtUpStartWaitsInItsSegmentAndAddsNothingOnStop) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  int64_t end = 0;
  {
    TAudioLogFifoWritter w(tree.spool);
    end = WriteRun(w, kRate, Utc(2024, 3, 12, 10, 17, 35, 200), 1201);  // to 10:17:55.200
  }
  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == end; }, 30000));
  ASSERT_TRUE(owner.Stop());
  const std::vector<Entry> archived = Entries(tree.index);
  ASSERT_EQ(archived.size(), 1u);

  // Nothing new in the spool: the new segment starts at the end of the
  // archive and stays open, with its planned length and estimated size,
  // through many empty polls.
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  std::vector<Entry> now;
  ASSERT_TRUE(WaitUntil([&] { return (now = Entries(tree.index)).size() == 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten empty polls
  now = Entries(tree.index);
  ASSERT_EQ(now.size(), 2u);
  const Entry open = now[1];
  EXPECT_EQ(open.start, end - kEncoderDelay);  // a new stream
  EXPECT_EQ(open.flags, ClipFlag(acf_RECORDING) | ClipFlag(acf_UTC_TIMES));  // 272
  EXPECT_EQ(open.length, 4848);  // to 10:18:00
  EXPECT_DOUBLE_EQ(open.size, TAudioLogArchiver::EstimateSegmentBytes(4848 * kTicksPerMs, br_48));
  EXPECT_EQ(open.useCount, archived[0].useCount);
  EXPECT_TRUE(owner.Running());

  // Stopped before its first block: the entry and its clip go again.
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");
  now = Entries(tree.index);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, archived[0].id);
  EXPECT_FALSE(FileExists(open.clip));
}

// Caught up means every block the recording wrote is read: a look that found
// no next block before the recording's last blocks were written does not
// count once the recording has ended (the status says "waiting" on it, and
// an operator or a script stops the logger then).
TEST(AudioLogArchiverConcurrencyTest, CaughtUpOnlyAfterALookPastTheEndOfTheRecording) {
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  auto writer = std::make_shared<TAudioLogFifoWritter>(tree.spool);
  const int64_t t0 = Utc(2024, 3, 12, 10, 17, 35, 200);
  const int64_t firstEnd = WriteRun(*writer, kRate, t0, 60);
  StandInOwner owner;
  owner.Start(tree.spool, writer, frm_STEREO, tree.index, br_48, ShortTimings());
  auto caughtUp = [&] {
    std::lock_guard<std::mutex> g(owner.m);
    return owner.archiver && owner.archiver->CaughtUp();
  };
  ASSERT_TRUE(WaitUntil([&] { return owner.LastTimeStamp() == firstEnd && caughtUp(); }, 30000));

  // The recording's last blocks, then its end: the earlier look is stale.
  const int64_t lastEnd = WriteRun(*writer, kRate, firstEnd + 17 * kTicksPerMs, 60, 60);
  {
    std::lock_guard<std::mutex> g(owner.m);
    owner.archiver->RecordingEnded();
    EXPECT_FALSE(owner.archiver->CaughtUp() && owner.archiver->ArchiveLastTimeStamp() != lastEnd);
  }
  ASSERT_TRUE(WaitUntil(caughtUp, 30000));
  EXPECT_EQ(owner.LastTimeStamp(), lastEnd);
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "");
  writer.reset();
}

TEST(AudioLogArchiverConcurrencyTest, FailuresStopTheArchiverWithTheirText) {
  struct Row {
    const char* name;
    std::function<void(ArchiveTree&)> prepare;
    std::string error;  // empty: the text starts with "Unable to open"
  } rows[] = {
      {"no index file", [](ArchiveTree&) {}, ""},
      {"not an index", [](ArchiveTree& t) { tw::testing::WriteFile(t.index, std::string(2000, 'x')); },
       "Unable to access the audio archive index!"},
      {"entry larger than the archive allows", [](ArchiveTree& t) { t.CreateIndex(10, 1000, 1e6); },
       "Unable to aquire space in the archive for the next audio segment!"},
      {"no clip folder",
       [](ArchiveTree& t) {
         t.CreateIndex();
         std::filesystem::remove_all(t.clipDir);
       },
       "Unable to create a new archive file for the audio segment!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ArchiveTree tree;
    tree.CreateSpool(kRate, 3);
    {
      TAudioLogFifoWritter w(tree.spool);
      WriteRun(w, kRate, Utc(2024, 3, 12, 10, 0, 0), 120);
    }
    r.prepare(tree);
    StandInOwner owner;
    owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
    ASSERT_TRUE(owner.WaitDone(5000));
    EXPECT_EQ(owner.errorCode, -1);
    if (r.error.empty())
      EXPECT_EQ(owner.errorStr.rfind("Unable to open", 0), 0u) << owner.errorStr;
    else
      EXPECT_EQ(owner.errorStr, r.error);
    if (FileExists(tree.index) && r.error != "Unable to access the audio archive index!") {
      EXPECT_TRUE(Entries(tree.index).empty());  // an entry without its clip is taken back
    }
  }

  // An empty spool keeps the archiver waiting for its first block; stopped,
  // it reports that it never got one.
  ArchiveTree tree;
  tree.CreateSpool(kRate, 3);
  tree.CreateIndex();
  StandInOwner owner;
  owner.Start(tree.spool, nullptr, frm_STEREO, tree.index, br_48, ShortTimings());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(owner.Running());
  ASSERT_TRUE(owner.Stop());
  EXPECT_EQ(owner.errorStr, "Unable to allocate archive space for the next audio segment!");
  EXPECT_TRUE(Entries(tree.index).empty());
}

}  // namespace
}  // namespace tw
