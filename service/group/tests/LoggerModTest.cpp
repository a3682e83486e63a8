#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/VirtualAudio.h"
#include "core/testing/TempDir.h"
#include "service/group/LoggerMod.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "core/Files.h"
#include "core/testing/Wait.h"

using tw::testing::WaitUntil;

namespace tw {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kMissingInput = 5;  // the virtual backend below has inputs 0..4 and outputs 0..3

int64_t MsSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

struct Entry {
  TAudioClipFlags flags = 0;
  int32_t useCount = 0;
  double fileSize = 0;
};

std::vector<Entry> ReadEntries(const std::string& index) {
  std::vector<Entry> out;
  AudioListFile f;
  if (!f.Open(index, AudioListFile::Mode::ReadOnly)) return out;
  TAudioListStream s;
  if (s.Open(&f, 16) != kAlOk) return out;
  for (int32_t i = 0; i < s.Count(); ++i) {
    const int32_t slot = s.PositionList()[static_cast<size_t>(i)];
    Entry e;
    if (auto info = s.fGetClipInfoEntry(slot)) e.flags = info->Flags();
    if (auto extra = s.fGetClipExtraInfoEntry(slot)) {
      e.useCount = extra->UseCount();
      e.fileSize = extra->FileSize();
    }
    out.push_back(e);
  }
  s.Close();
  return out;
}

class LoggerModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio::VirtualSettings vs;
    vs.inputCount = 5;
    vs.outputCount = 4;
    // Input 4 stops delivering after 300 ms and then keeps its buffers, so
    // closing it takes its recorder a second per wait.
    audio::VirtualInputSettings stuck;
    stuck.stallAfterMs = 300;
    stuck.stallReportsError = false;
    stuck.stallHoldsBuffers = true;
    vs.inputs[4] = stuck;
    backend = audio::InstallVirtualBackend(vs);

    spool = dir.File("Channels_1_2.qal");
    TAudioLogFifoWritter::CreateLogFile(spool, false, 10, 48000, 2, 4, 2);
    index0 = CreateIndex(1);
    index1 = CreateIndex(2);

    timings.PlayerSyncRetryMs = 20;
    timings.Archiver.SpoolPollMs = 20;
    timings.Archiver.NoDataWaitMs = 50;
    timings.Live.StartWaitMs = 50;
    timings.Live.BlockWaitMs = 50;
    timings.Live.BlockPauseMs = 0;
  }
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  std::string CreateIndex(int n) {
    const std::string clips = dir.Path() + "/Data/Channel(" + std::to_string(n) + ")/";
    ForceDirectories(ExcludeTrailingSlash(clips));
    ForceDirectories(dir.Path() + "/Data/DB");
    const std::string name = dir.Path() + "/Data/DB/Channel(" + std::to_string(n) + ").gal";
    AudioListFile f;
    EXPECT_TRUE(f.Open(name, AudioListFile::Mode::Create));
    EXPECT_GT(TAudioListStream::CreateList(&f, 50, clips, 4e7, 1e9), 0);
    return name;
  }

  std::unique_ptr<TLoggerModule> NewModule() {
    auto m = std::make_unique<TLoggerModule>();
    m->SetTimings(timings);
    m->SetLogFileName(spool);
    m->SetArchiveIndexFile(0, index0);
    m->SetArchiveIndexFile(1, index1);
    return m;
  }

  static TQUVAudioDelayStatus Status(TLoggerModule& m) {
    TQUVAudioDelayStatus s;
    m.UpdateStatus(s);
    return s;
  }

  uint32_t SpoolSession() const {
    TAudioLogFifoReader r(spool, nullptr, frm_STEREO);
    TAudioLogFifoHeader h;
    r.ReadHeader(h);
    return h.CurrentSessionId;
  }

  testing::TempDir dir{"tw-group"};
  std::shared_ptr<audio::VirtualAudioBackend> backend;
  std::string spool, index0, index1;
  TLoggerModuleTimings timings;
};

// The multi-threaded cases.
class LoggerModConcurrencyTest : public LoggerModTest {};

// Recording, two archivers, a delayed player and a live stream at once.
TEST_F(LoggerModConcurrencyTest, GroupRunsAllPartsTogether) {
  auto m = NewModule();
  {
    const TQUVAudioDelayStatus s = Status(*m);
    EXPECT_EQ(s.Recorder.State, 0);
    EXPECT_EQ(s.Players[0].State, 0);
    EXPECT_EQ(s.Archivers[0].State, 0);
  }
  m->SetRecordGPIData(0x5A);
  m->StartLogging(0, 44100);
  ASSERT_TRUE(m->IsLogging());
  m->StartArchiver(0, frm_STEREO);
  m->StartArchiver(1, frm_MONO_RIGHT);
  m->StartPlayer(0, 0, 3000000, frm_STEREO);  // 0.3 s behind
  ASSERT_TRUE(m->IsPlaying(0));
  {
    // Started, but its first block is not due yet.
    const TQUVAudioDelayStatus s = Status(*m);
    EXPECT_EQ(s.Players[0].State, 3);
    EXPECT_EQ(s.Players[0].LastTimeStamp, 0);
    EXPECT_EQ(s.Players[1].State, 0);
  }
  auto live = m->CreateLiveStream(br_64, frm_STEREO);
  ASSERT_NE(live, nullptr);

  ASSERT_TRUE(WaitUntil([&] { return Status(*m).Players[0].State == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return m->GetArchiverTimeStatus(0) > 0 && m->GetArchiverTimeStatus(1) > 0; }))
      << [&] {
           TQUVAudioDelayErrorStrings e;
           m->GetErrorStrings(e);
           return e.Archivers[0] + " / " + e.Archivers[1];
         }();
  std::vector<uint8_t> mp3(1500);
  ASSERT_EQ(live->Read(mp3.data(), static_cast<int64_t>(mp3.size())), 1500);
  EXPECT_EQ(mp3[0], 0xFF);  // an MP3 frame header

  const TQUVAudioDelayStatus s = Status(*m);
  EXPECT_EQ(s.Recorder.State, 2);
  EXPECT_GT(s.Recorder.LastTimeStamp, 0);
  EXPECT_EQ(s.Recorder.LastTimeStamp, m->GetLastRecordTime());
  EXPECT_EQ(s.Players[0].State, 2);
  EXPECT_GT(s.Players[0].LastTimeStamp, 0);
  EXPECT_EQ(s.Players[0].GpiData, 0x5Au);
  EXPECT_EQ(s.Archivers[0].State, 2);
  EXPECT_EQ(s.Archivers[1].State, 2);
  EXPECT_EQ(s.Archivers[2].State, 0);
  EXPECT_FALSE(backend->Played(0).empty());
  ASSERT_EQ(ReadEntries(index0).size(), 1u);
  EXPECT_TRUE(HasClipFlag(ReadEntries(index0)[0].flags, acf_RECORDING));

  live.reset();
  auto t = Steady::now();
  m->StopPlayer(0);
  EXPECT_LT(MsSince(t), 4000);
  t = Steady::now();
  m->StopArchiver(0);
  m->StopArchiver(1);
  EXPECT_LT(MsSince(t), 2 * 6000);
  t = Steady::now();
  m->StopLogging();
  EXPECT_LT(MsSince(t), 4000);

  EXPECT_FALSE(m->IsLogging());
  EXPECT_FALSE(m->IsPlaying(0));
  EXPECT_FALSE(m->IsArchiving(0));
  const TQUVAudioDelayStatus after = Status(*m);
  EXPECT_EQ(after.Recorder.State, 0);
  EXPECT_EQ(after.Recorder.LastTimeStamp, 0);
  EXPECT_EQ(after.Players[0].State, 0);
  EXPECT_EQ(after.Archivers[0].State, 0);
  EXPECT_EQ(after.Archivers[1].State, 0);
  TQUVAudioDelayErrorStrings texts;
  m->GetErrorStrings(texts);
  EXPECT_EQ(texts.Recorder, "");
  EXPECT_EQ(texts.Players[0], "");
  EXPECT_EQ(texts.Archivers[0], "");

  // Each archiver completed its segment of this session (the writer's session is the file's + 1).
  EXPECT_EQ(SpoolSession(), 11u);
  for (const std::string& index : {index0, index1}) {
    const auto entries = ReadEntries(index);
    ASSERT_EQ(entries.size(), 1u) << index;
    EXPECT_FALSE(HasClipFlag(entries[0].flags, acf_RECORDING));
    EXPECT_EQ(entries[0].useCount, 11);
    EXPECT_GT(entries[0].fileSize, 0);
  }
}

// With its recorder stopped, an archiver that has archived all the spool
// holds shows that it waits (3) rather than runs, and goes on by itself
// when recording starts again.
TEST_F(LoggerModConcurrencyTest, AnArchiverWaitsWhileItsRecorderIsStopped) {
  auto m = NewModule();
  m->StartLogging(0, 48000);
  ASSERT_TRUE(m->IsLogging());
  m->StartArchiver(0, frm_STEREO);
  ASSERT_TRUE(WaitUntil([&] { return m->GetArchiverTimeStatus(0) > 0; }));
  EXPECT_EQ(Status(*m).Archivers[0].State, 2);
  m->StopLogging();
  ASSERT_TRUE(WaitUntil([&] { return Status(*m).Archivers[0].State == 3; })) << Status(*m).Archivers[0].State;
  const TQUVAudioDelayStatus waiting = Status(*m);
  EXPECT_TRUE(m->IsArchiving(0));
  EXPECT_EQ(waiting.Archivers[0].LastErrorCode, 0);
  EXPECT_GT(waiting.Archivers[0].LastTimeStamp, 0);  // the last block it archived

  const int64_t restart = GetClock().NowTicks();
  m->StartLogging(0, 48000);
  ASSERT_TRUE(WaitUntil([&] { return m->GetArchiverTimeStatus(0) > restart; }));
  EXPECT_EQ(Status(*m).Archivers[0].State, 2);
  m->StopArchiver(0);
  m->StopLogging();
}

TEST_F(LoggerModTest, FailuresShowStateFourAndTheirTexts) {
  auto m = NewModule();
  // Without a spool file nothing starts and the last error stays.
  m->SetLogFileName(dir.File("missing.qal"));
  m->StartLogging(0, 48000);
  EXPECT_FALSE(m->IsLogging());
  m->SetLogFileName(spool);

  // A record device that does not exist.
  m->StartLogging(kMissingInput, 48000);
  ASSERT_TRUE(WaitUntil([&] { return !m->IsLogging(); }));
  EXPECT_EQ(m->LastLoggerErrorCode(), -9);
  m->SetLogFileName(dir.File("missing.qal"));
  m->StartLogging(0, 48000);
  EXPECT_EQ(m->LastLoggerErrorCode(), -9);
  m->SetLogFileName(spool);

  // No index file, and an index file that is no index.
  m->SetArchiveIndexFile(0, "");
  m->StartArchiver(0, frm_STEREO);
  EXPECT_FALSE(m->IsArchiving(0));
  const std::string bad = dir.File("bad.gal");
  testing::WriteFile(bad, std::string(1000, 'x'));
  m->SetArchiveIndexFile(1, bad);
  m->StartArchiver(1, frm_STEREO);
  ASSERT_TRUE(WaitUntil([&] { return !m->IsArchiving(1); }));

  // An output device that does not exist.
  m->StartPlayer(2, 40, 1000000, frm_STEREO);
  ASSERT_TRUE(WaitUntil([&] { return !m->IsPlaying(2); }));

  const TQUVAudioDelayStatus s = Status(*m);
  EXPECT_EQ(s.Recorder.State, 4);
  EXPECT_EQ(s.Recorder.LastErrorCode, -9);
  EXPECT_EQ(s.Archivers[0].State, 4);
  EXPECT_EQ(s.Archivers[0].LastErrorCode, -1);
  EXPECT_EQ(s.Archivers[1].State, 4);
  EXPECT_EQ(s.Players[2].State, 4);
  EXPECT_NE(s.Players[2].LastErrorCode, 0);
  TQUVAudioDelayErrorStrings texts;
  m->GetErrorStrings(texts);
  EXPECT_EQ(texts.Recorder, "The selected audio device is not available!");
  EXPECT_EQ(texts.Archivers[0], "Unable to access the archive index file!");
  EXPECT_EQ(texts.Archivers[1], "Unable to access the audio archive index!");
  EXPECT_EQ(texts.Players[2], AudioLogPlayerErrorText(s.Players[2].LastErrorCode));
  EXPECT_EQ(m->LastArchiverErrorCode(1), -1);

  // A new start clears the error.
  m->StartLogging(0, 48000);
  EXPECT_TRUE(m->IsLogging());
  EXPECT_EQ(Status(*m).Recorder.State, 2);
  EXPECT_EQ(m->LastLoggerErrorCode(), 0);
  m->StopLogging();
  EXPECT_EQ(Status(*m).Recorder.State, 0);
}

// The spool stalls longer than the recorder's queue holds (1 s here): the
// recorder records on, its status says it lost audio (-11) and its text
// how much and when; the notes tell the loss once, and that the spool was slow.
TEST_F(LoggerModTest, AudioLostToAStalledSpoolIsToldOnceAndInTheStatus) {
  timings.RecordBufferSeconds = 1;
  timings.SpoolStalls = {{GetClock().NowTicks() + kTicksPerSecond / 2, 2500}};
  auto m = NewModule();
  m->StartLogging(0, 48000);
  ASSERT_TRUE(m->IsLogging());
  EXPECT_EQ(Status(*m).Recorder.LastErrorCode, 0);
  std::vector<TRecorderNote> notes;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (TRecorderNote& n : m->TakeRecorderNotes()) notes.push_back(std::move(n));
        return notes.size() >= 2;
      },
      15000));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_FALSE(notes[0].Loss);
  EXPECT_EQ(notes[0].Text.rfind("The spool file is slow to write: ", 0), 0u) << notes[0].Text;
  EXPECT_TRUE(notes[1].Loss);
  EXPECT_EQ(notes[1].Text.rfind("The record buffers are full! ", 0), 0u) << notes[1].Text;
  EXPECT_NE(notes[1].Text.find(" s of audio were lost from "), std::string::npos) << notes[1].Text;
  const TQUVAudioDelayStatus s = Status(*m);
  EXPECT_EQ(s.Recorder.State, 2);
  EXPECT_EQ(s.Recorder.LastErrorCode, -11);
  TQUVAudioDelayErrorStrings texts;
  m->GetErrorStrings(texts);
  EXPECT_EQ(texts.Recorder, notes[1].Text);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(m->TakeRecorderNotes().empty());
  // A new recording starts without it.
  m->StopLogging();
  m->StartLogging(0, 48000);
  EXPECT_EQ(Status(*m).Recorder.LastErrorCode, 0);
  m->StopLogging();
}

// A damaged block in the spool is passed over: the delayed player plays on
// with the blocks after it and does not end with a read error.
TEST_F(LoggerModTest, APlayerPassesOverADamagedBlock) {
  const int64_t now = GetClock().NowTicks() / kTicksPerMs * kTicksPerMs;
  const int64_t block = 17 * kTicksPerMs;
  int64_t last = 0;
  {
    TAudioLogFifoWritter w(spool);
    std::vector<uint8_t> pcm(3200, 0x10);
    for (int k = 0; k < 180; ++k) {  // 3 s up to now
      last = now - (179 - k) * block;
      w.AddData(pcm.data(), static_cast<uint16_t>(pcm.size()), 0, TicksToDays(last));
    }
  }
  testing::PatchLE32(spool, 4096 + 120 * 3220 + 16, 0xFFFFFFFF);  // 1 s before now
  auto m = NewModule();
  m->StartPlayer(0, 0, 2 * kTicksPerSecond, frm_STEREO);  // finds its place 2 s back, before the damage
  auto played = [&] {
    int64_t stamp = 0, delta = 0;
    uint32_t gpi = 0;
    TAudioLogPlayerTimeAdustMode mode;
    m->GetPlayerTimeStatus(0, stamp, delta, gpi, mode);
    return stamp;
  };
  EXPECT_TRUE(WaitUntil([&] { return played() == last; }, 10000)) << played();
  EXPECT_TRUE(m->IsPlaying(0));
  EXPECT_EQ(m->LastPlayerErrorCode(0), 0);
  m->StopPlayer(0);
  EXPECT_EQ(m->LastPlayerErrorCode(0), 0);
}

TEST_F(LoggerModTest, IndexesOutsideTheSlotsAreIgnored) {
  auto m = NewModule();
  m->StartPlayer(8, 0, 1000000, frm_STEREO);
  m->StartPlayer(-1);
  m->StartArchiver(8, frm_STEREO);
  EXPECT_FALSE(m->IsPlaying(8));
  EXPECT_FALSE(m->IsArchiving(-1));
  EXPECT_EQ(m->LastPlayerErrorCode(8), -9);
  EXPECT_EQ(m->LastArchiverErrorCode(8), -9);
  m->SetArchiveBitRate(9, br_320);
  EXPECT_EQ(m->ArchiveBitRate(9), br_64);
  m->SetArchiveIndexFile(9, "x");
  EXPECT_EQ(m->ArchiveIndexFile(9), "");
  EXPECT_EQ(m->PlayerOptions[3].Device, 4);
  EXPECT_EQ(m->PlayerOptions[3].Delta, 18000000000);
  EXPECT_EQ(m->ArchiverOptions[3].MinutesPerFile, 60);
}

// Blocks of the spool in filing order: time stamp, session and audio.
struct Block {
  int64_t stamp;
  uint32_t session;
  std::vector<uint8_t> audio;
};
std::vector<Block> ReadBlocks(const std::string& spool) {
  std::vector<Block> out;
  TAudioLogFifoReader r(spool, nullptr, frm_STEREO);
  int32_t index = -1;
  TAudioLogFifoDataBlockHeader first;
  r.FindClosestLoggedTime(0, index, first);
  if (index < 0) return out;
  TAudioLogFifoDataBlock48 b;
  // The reader reads on after the block it found: take that one first.
  r.FindClosestLoggedTime(0, index, first);
  out.push_back({first.TimeStamp, first.SessionId, {}});
  while (r.ReadNextDataBlock(&b))
    out.push_back({b.Header.TimeStamp, b.Header.SessionId,
                   std::vector<uint8_t>(b.Data.begin(), b.Data.begin() + b.Header.DataBytesUsed)});
  return out;
}

TEST_F(LoggerModConcurrencyTest, InsertRecordingRewritesAStretchInPlace) {
  auto m = NewModule();
  m->StartLogging(0, 48000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  m->StopLogging();
  const std::vector<Block> before = ReadBlocks(spool);
  ASSERT_GT(before.size(), 30u);
  const int64_t t0 = before[1].stamp;
  const int64_t tl = before.back().stamp;

  EXPECT_FALSE(m->CueForInsert(0, t0, tl - t0 + 1));  // would end beyond the newest block
  EXPECT_FALSE(m->IsInsertActive());
  // Device 0 + 1: the second input, another tone. The stretch ends between
  // two blocks: an end on a block's own stamp is refused.
  const size_t k = before.size() / 2;
  const int64_t end = before[k].stamp + (before[k + 1].stamp - before[k].stamp) / 2;
  ASSERT_GT(end, before[k].stamp);
  EXPECT_FALSE(m->CueForInsert(0, t0, before[k].stamp - t0));
  ASSERT_TRUE(m->CueForInsert(0, t0, end - t0));
  EXPECT_TRUE(m->IsInsertActive());
  EXPECT_FALSE(m->CueForInsert(0, t0, 1));  // one at a time
  ASSERT_TRUE(WaitUntil([&] { return m->GetLastInsertTime() > t0; }));
  m->StopInsert();
  EXPECT_FALSE(m->IsInsertActive());
  EXPECT_EQ(m->GetLastInsertTime(), 0);

  const std::vector<Block> after = ReadBlocks(spool);
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].stamp, before[i].stamp);
    EXPECT_EQ(after[i].session, before[i].session);
    if (after[i].audio != before[i].audio) ++changed;
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(before[0].audio, after[0].audio);  // the stretch starts after the cue point
  EXPECT_EQ(before[1].audio, after[1].audio);
}

// A recorder that does not end within the stop wait is taken out of the
// group but keeps its writer until its thread ends; recording cannot start
// a second writer on the file before that.
TEST_F(LoggerModConcurrencyTest, StopThatGivesUpLeavesTheThreadItsWriter) {
  timings.RecorderStopWaitMs = 50;
  timings.RecorderStallTimeoutMs = 10000;
  auto m = NewModule();
  m->StartLogging(4, 48000);
  ASSERT_TRUE(m->IsLogging());
  m->StartPlayer(0, 0, 1000000, frm_STEREO);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the input has stalled by now

  const auto t = Steady::now();
  m->StopLogging();
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_FALSE(m->IsLogging());
  EXPECT_EQ(Status(*m).Recorder.State, 0);

  m->StartLogging(0, 48000);
  EXPECT_FALSE(m->IsLogging());  // the old recorder still ends
  ASSERT_TRUE(WaitUntil([&] {
    m->StartLogging(0, 48000);
    return m->IsLogging();
  }, 8000));
  m->StopPlayer(0);
  m->StopLogging();
}

// Start and stop cycles with status readers and the GPI word set from other threads.
TEST_F(LoggerModConcurrencyTest, RepeatedStartStopCycles) {
  auto m = NewModule();
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::thread status([&] {
    while (!done) {
      TQUVAudioDelayStatus s;
      TQUVAudioDelayErrorStrings e;
      m->UpdateStatus(s);
      m->GetErrorStrings(e);
      int l = 0, r = 0;
      m->GetRecordLevel(l, r);
      m->GetAudioLevel(0, l, r);
      (void)m->GetLastRecordTime();
      (void)m->GetArchiverTimeStatus(0);
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread gpi([&] {
    uint32_t v = 0;
    while (!done) {
      m->SetRecordGPIData(++v);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread live([&] {
    while (!done) {
      if (auto stream = m->CreateLiveStream(br_32, frm_MONO_LEFT)) {
        uint8_t buf[256];
        stream->Read(buf, sizeof buf);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    m->StartPlayer(1, 1, 2000000, frm_LEFT);  // started before the recording: bound once it starts
    m->StartLogging(cycle % 2, 48000);
    m->StartArchiver(0, frm_STEREO);
    m->StartPlayer(0, 0, 1000000, frm_STEREO);
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 100 * cycle));
    if (cycle == 1) m->StopLogging();  // readers go on through the flushed header
    m->StopPlayer(0);
    m->StopPlayer(1);
    m->StopArchiver(0);
    m->StopLogging();
    EXPECT_FALSE(m->IsLogging());
    EXPECT_FALSE(m->IsPlaying(0));
    EXPECT_FALSE(m->IsArchiving(0));
  }
  done = true;
  status.join();
  gpi.join();
  live.join();
  EXPECT_GT(polls.load(), 0);
  const TQUVAudioDelayStatus s = Status(*m);
  EXPECT_EQ(s.Recorder.State, 0);
  EXPECT_EQ(s.Players[0].State, 0);
  EXPECT_EQ(s.Archivers[0].State, 0);
  EXPECT_EQ(SpoolSession(), 13u);
}

}  // namespace
}  // namespace tw
