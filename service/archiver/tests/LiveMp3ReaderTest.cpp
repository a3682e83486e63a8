#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/audio/VirtualAudio.h"
#include "service/archiver/AudioLogLiveMp3Reader.h"
#include "service/archiver/tests/ArchiverTestSupport.h"
#include "shared/mp3/tests/Mp3TestSupport.h"
#include "service/recorder/AudioLoggerRecorder.h"

namespace tw {
namespace {

using namespace archiver_test;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kLiveRate = 48000;

int64_t MsSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// Waits shortened for tests; the structure of the waits stays.
TAudioLogLiveMp3ReaderTimings Quick(uint32_t pauseMs = 0) {
  TAudioLogLiveMp3ReaderTimings t;
  t.StartWaitMs = 20;
  t.BlockWaitMs = 20;
  t.BlockPauseMs = pauseMs;
  return t;
}

struct Spool {
  tw::testing::TempDir tmp{"twlive"};
  std::string path = tmp.File("Channel(1).fifo");
  Spool() { TAudioLogFifoWritter::CreateLogFile(path, true, 1, kLiveRate, 2, 4, 2); }
  // Blocks stamped at the clock's time, from `fromSeconds` before now to `toSeconds` before now.
  int64_t Fill(double fromSeconds, double toSeconds) {
    TAudioLogFifoWritter w(path);
    const int64_t now = GetClock().NowTicks() / kTicksPerMs * kTicksPerMs;
    const int64_t first = now - static_cast<int64_t>(fromSeconds * kTicksPerSecond);
    const auto count = static_cast<int64_t>((fromSeconds - toSeconds) * 60) + 1;
    return WriteRun(w, kLiveRate, first, count);
  }
};

// Reads until the stream ends; answers the bytes.
std::vector<uint8_t> ReadToEnd(TAudioLogLiveMp3Reader& r, int64_t chunk = 8192) {
  std::vector<uint8_t> all, buf(static_cast<size_t>(chunk));
  for (;;) {
    const int64_t n = r.Read(buf.data(), chunk);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    if (n < chunk) break;
  }
  return all;
}

TEST(LiveMp3ReaderTest, AnEmptySpoolEndsTheStreamAfterItsStartWaits) {
  Spool spool;
  TAudioLogLiveMp3Reader r(nullptr, spool.path, nullptr, br_64, frm_STEREO, Quick());
  uint8_t buf[16];
  auto t0 = Steady::now();
  EXPECT_EQ(r.Read(buf, 0), 0);
  EXPECT_EQ(r.Read(buf, -5), 0);
  EXPECT_LT(MsSince(t0), 20);  // nothing was asked of the spool
  EXPECT_FALSE(r.Aborted());

  t0 = Steady::now();
  EXPECT_EQ(r.Read(buf, sizeof buf), 0);
  EXPECT_GE(MsSince(t0), 10 * 20 - 5);  // ten waits
  EXPECT_TRUE(r.Aborted());
  t0 = Steady::now();
  EXPECT_EQ(r.Read(buf, sizeof buf), 0);
  EXPECT_LT(MsSince(t0), 20);
}

TEST(LiveMp3ReaderTest, AMissingSpoolRaisesAtCreationAndRegistersNothing) {
  tw::testing::TempDir tmp("twlive");
  EXPECT_THROW(TAudioLogLiveMp3Reader(nullptr, tmp.File("none.fifo"), nullptr, br_64, frm_STEREO), std::exception);
  TAudioLogLiveMp3ReaderList list;
  EXPECT_THROW(list.CreateReader(tmp.File("none.fifo"), br_64, frm_STEREO), std::exception);
  EXPECT_EQ(list.Count(), 0u);
}

// Without a bound writer (recording stopped and the group unbound it) the
// stream still waits for new blocks and ends after its ten waits.
TEST(LiveMp3ReaderTest, StartsSixSecondsBackOrAtTheNewestBlockAndEndsWithoutAWriter) {
  struct Row {
    const char* name;
    double from, to;      // seconds before now
    TFifoReaderMode mode;
    double seconds;       // audio the stream should carry
    int channelMode;      // of the MPEG header
  } rows[] = {
      {"recent audio, stereo", 10, 0, frm_STEREO, 6, 1},
      {"recent audio, one side of dual mono", 10, 0, frm_MONO_RIGHT, 6, 3},
      {"only older audio", 60, 30, frm_STEREO, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Spool spool;
    const int64_t last = spool.Fill(row.from, row.to);
    TAudioLogLiveMp3Reader r(nullptr, spool.path, nullptr, br_64, row.mode, Quick());
    const int64_t wanted = r.StartTime();
    EXPECT_NEAR(static_cast<double>(GetClock().NowTicks() - wanted), 6e7, 1e6);
    EXPECT_EQ(r.PcmFormat().nChannels, row.mode == frm_STEREO ? 2 : 1);
    EXPECT_EQ(r.PcmFormat().nBlockAlign, row.mode == frm_STEREO ? 4 : 2);

    const auto t0 = Steady::now();
    const std::vector<uint8_t> mp3 = ReadToEnd(r);
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_TRUE(r.Aborted());
    uint8_t more[8];
    EXPECT_EQ(r.Read(more, sizeof more), 0);
    if (row.seconds == 0) {
      EXPECT_EQ(r.StartTime(), last);  // the newest block; nothing after it
      EXPECT_TRUE(mp3.empty());
      continue;
    }
    EXPECT_GE(r.StartTime(), wanted);
    EXPECT_LT(r.StartTime() - wanted, 170000);  // the first block at or after it
    ASSERT_GT(mp3.size(), 4u);
    const tw::testing::MpegHeader h = tw::testing::ParseMpegHeader(mp3.data(), mp3.size());
    EXPECT_EQ(h.kbps, 64);
    EXPECT_EQ(h.channelMode, row.channelMode);
    EXPECT_GT(tw::testing::CountMpegFrames(mp3, false), 0);
    // 64 kbit/s × the seconds from the start block to the last one, less the
    // PCM still in the encoder's block (a reader made late starts later).
    const double seconds = static_cast<double>(last - r.StartTime()) / 1e7 + 1.0 / 60;
    EXPECT_LE(seconds, row.seconds + 0.1);
    const double blockSeconds = 65536.0 / (kLiveRate * r.PcmFormat().nBlockAlign);
    EXPECT_GE(static_cast<double>(mp3.size()), 8000 * (seconds - blockSeconds - 0.1));
    EXPECT_LE(static_cast<double>(mp3.size()), 8000 * (seconds + 0.1));
  }
}

// A recorder writes the spool as the group does; the live stream begins six
// seconds back, catches up, and ends soon after the recording stops and the
// writer is unbound and freed.
TEST(LiveMp3ReaderConcurrencyTest, FollowsTheRecorderAndEndsSoonAfterItStops) {
  auto backend = audio::InstallVirtualBackend(audio::VirtualSettings{});
  Spool spool;
  const int64_t filledLast = spool.Fill(8, 0.05);  // what was recorded before the request came
  auto writer = std::make_shared<TAudioLogFifoWritter>(spool.path);
  TAudioLogLiveMp3ReaderList list;
  list.UpdateFifoWritter(writer);

  // The recorder's blocks: the stamps of its first and last, which tell how
  // long it ran (audio it lost on the way counts, as the time it missed).
  std::atomic<int64_t> firstStamp{0}, lastStamp{0};
  auto recorder = std::make_unique<TAudioLoggerRecorder>(0, 2, kLiveRate, 4, kLiveRate / 60);
  recorder->SetOnRecorderData(
      [&](TAudioLoggerRecorder*, const uint8_t* data, uint32_t bytes, DayTime stamp, int&) {
        writer->AddData(data, static_cast<uint16_t>(bytes), 0, stamp);
        if (firstStamp.load() == 0) firstStamp = DaysToTicks(stamp);
        lastStamp = DaysToTicks(stamp);
      });
  recorder->RecordStart();

  TAudioLogLiveMp3ReaderTimings timings;
  timings.BlockWaitMs = 100;  // ten waits of 100 ms in place of ten seconds
  std::unique_ptr<TAudioLogLiveMp3Reader> reader = list.CreateReader(spool.path, br_64, frm_STEREO, timings);
  ASSERT_EQ(list.Count(), 1u);
  const int64_t created = GetClock().NowTicks();

  // The request reads on until the stream ends; it notes when a read last
  // came back whole (the reader still had audio to hand out) and when the
  // stream ended.
  std::atomic<bool> ended{false};
  std::vector<uint8_t> mp3;
  Steady::time_point lastWhole{}, endedAt{};
  std::thread request([&] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      const int64_t n = reader->Read(buf.data(), 4096);
      mp3.insert(mp3.end(), buf.begin(), buf.begin() + n);
      if (n < 4096) break;
      lastWhole = Steady::now();
    }
    endedAt = Steady::now();
    ended = true;
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(ended.load());
  // The group's recorder-done steps: stop, unbind, free the writer.
  recorder->Terminate();
  ASSERT_TRUE(recorder->WaitFor(4000));
  const auto stopped = Steady::now();
  list.UpdateFifoWritter(nullptr);
  writer.reset();
  recorder.reset();

  // It ends on its own once it has read the last block and waited its ten
  // times for more: the tail counts from the stop, or from the last whole
  // read when a loaded machine left it behind the recorder; it then had
  // less than a read and the encoder's block of audio left to encode.
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 30000));
  request.join();
  auto ms = [](Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(ms(endedAt - stopped), 10 * 100 - 50);
  EXPECT_LT(ms(endedAt - std::max(stopped, lastWhole)), 10 * 100 + 2000)
      << "the last whole read came " << ms(lastWhole - stopped) << " ms after the stop";

  EXPECT_NEAR(static_cast<double>(created - reader->StartTime()), 6e7, 2e5);
  ASSERT_GT(mp3.size(), 4u);
  EXPECT_GT(tw::testing::CountMpegFrames(mp3, false), 0);
  // Everything after the start block: the filled blocks up to the last of
  // them, and the time the recorder ran from its first block's audio to its
  // last, but for the PCM left in the encoder's last block.
  ASSERT_GT(firstStamp.load(), filledLast);
  const double seconds = static_cast<double>(filledLast - reader->StartTime()) / 1e7 +
                         static_cast<double>(lastStamp.load() - firstStamp.load()) / 1e7 + 1.0 / 60;
  EXPECT_GE(static_cast<double>(mp3.size()), 8000 * (seconds - 65536.0 / (kLiveRate * 4) - 0.1));
  EXPECT_LE(static_cast<double>(mp3.size()), 8000 * (seconds + 0.1));
  uint8_t more[8];
  EXPECT_EQ(reader->Read(more, sizeof more), 0);
  reader.reset();
  EXPECT_EQ(list.Count(), 0u);
  audio::SetAudioBackend(nullptr);
}

TEST(LiveMp3ReaderConcurrencyTest, TheListBindsItsReadersAndTheyOutliveIt) {
  Spool spool;
  spool.Fill(3, 0);
  auto writer = std::make_shared<TAudioLogFifoWritter>(spool.path);
  auto list = std::make_unique<TAudioLogLiveMp3ReaderList>(writer);
  EXPECT_EQ(list->FifoWritter(), nullptr);  // bound only by UpdateFifoWritter

  auto early = list->CreateReader(spool.path, br_64, frm_STEREO, Quick());
  EXPECT_EQ(early->SpoolReader().GetFifoWritter(), nullptr);
  list->UpdateFifoWritter(writer);
  EXPECT_EQ(early->SpoolReader().GetFifoWritter(), writer);
  auto late = list->CreateReader(spool.path, br_64, frm_MONO_LEFT, Quick());
  EXPECT_EQ(late->SpoolReader().GetFifoWritter(), writer);
  EXPECT_EQ(late->Owner(), list.get());
  EXPECT_EQ(list->Count(), 2u);
  early.reset();
  EXPECT_EQ(list->Count(), 1u);

  // Binding changes from another thread while the reader fetches blocks.
  std::atomic<bool> stop{false};
  std::thread binder([&] {
    for (int i = 0; !stop.load(); ++i) {
      list->UpdateFifoWritter(i % 2 ? writer : nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<uint8_t> buf(20000);
  EXPECT_EQ(late->Read(buf.data(), 1000), 1000);
  stop = true;
  binder.join();

  // The list goes first: the reader loses its writer and owner and reads on.
  list->UpdateFifoWritter(writer);
  list.reset();
  EXPECT_EQ(late->Owner(), nullptr);
  EXPECT_EQ(late->SpoolReader().GetFifoWritter(), nullptr);
  writer.reset();
  EXPECT_GT(late->Read(buf.data(), static_cast<int64_t>(buf.size())), 1000);
  late.reset();

  // Abort from another thread ends a stream that is waiting for blocks.
  Spool empty;
  TAudioLogLiveMp3ReaderTimings slow;  // the service's waits: ten seconds of them
  TAudioLogLiveMp3Reader waiting(nullptr, empty.path, nullptr, br_64, frm_STEREO, slow);
  const auto t0 = Steady::now();
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiting.Abort();
  });
  uint8_t b[16];
  EXPECT_EQ(waiting.Read(b, sizeof b), 0);
  aborter.join();
  EXPECT_LT(MsSince(t0), 2000);
}

}  // namespace
}  // namespace tw
