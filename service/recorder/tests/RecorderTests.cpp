#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/audio/AlsaAudio.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveFile.h"
#include "core/testing/TempDir.h"
#include "core/testing/Wait.h"
#include "service/recorder/AudioLoggerRecorder.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Installs a virtual backend for one test.
struct VirtualDevices {
  std::shared_ptr<audio::VirtualAudioBackend> backend;
  explicit VirtualDevices(const audio::VirtualSettings& s = {}) : backend(audio::InstallVirtualBackend(s)) {}
  ~VirtualDevices() { audio::SetAudioBackend(nullptr); }
};

// What a recorder handed to its owner.
struct Sink {
  std::mutex m;
  std::vector<DayTime> stamps;
  std::vector<uint32_t> sizes;
  std::vector<std::vector<uint8_t>> data;
  std::atomic<int> doneCalls{0};
  std::atomic<int> doneError{1};
  int returnCodeAfter = -1;  // buffers after which ErrorCode is set
  int returnCode = 0;
  bool throwAfter = false;
  int stallAt = -1;  // the owner holds this buffer (a write the disk holds) ...
  int stallMs = 0;   // ... this long
  std::vector<TRecorderLoss> losses;
  DayTime doneAt = 0;  // UTC when the recorder ended

  void Attach(TAudioLoggerRecorder& r) {
    r.SetOnRecorderData([this](TAudioLoggerRecorder*, const uint8_t* d, uint32_t n, DayTime t, int& ec) {
      if (int(Count()) == stallAt) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      std::lock_guard<std::mutex> g(m);
      stamps.push_back(t);
      sizes.push_back(n);
      data.emplace_back(d, d + n);
      if (returnCodeAfter >= 0 && int(stamps.size()) >= returnCodeAfter) {
        if (throwAfter) throw std::runtime_error("Unable to write data block to the log file!");
        ec = returnCode;
      }
    });
    r.SetOnRecorderLoss([this](TAudioLoggerRecorder*, const TRecorderLoss& loss) {
      std::lock_guard<std::mutex> g(m);
      losses.push_back(loss);
    });
    r.SetOnRecorderDone([this](TAudioLoggerRecorder* s) {
      {
        std::lock_guard<std::mutex> g(m);
        doneAt = GetClock().NowDays();
      }
      doneError = s->LastError();
      ++doneCalls;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return stamps.size();
  }
  bool WaitCount(size_t n, int timeoutMs) {
    auto until = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (Count() < n) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST(RecorderTest, RecordsBuffersOfASixtiethStampedInStepWithTheVirtualSine) {
  VirtualDevices devices;
  struct Row {
    uint32_t rate, frames, bytes;
  } rows[] = {{48000, 800, 3200}, {44100, 735, 2940}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(1, 2, row.rate, 4, row.frames);
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(sink.WaitCount(31, 5000));
    int left = 0, right = 0;
    rec.GetAudioLevel(left, right);
    EXPECT_EQ(rec.BufferCount(), 15u);
    rec.Terminate();
    ASSERT_TRUE(rec.WaitFor(4000));
    EXPECT_EQ(rec.LastError(), 0);
    EXPECT_EQ(sink.doneCalls.load(), 1);
    EXPECT_FALSE(rec.IsRecordDeviceOpen());

    std::lock_guard<std::mutex> g(sink.m);
    for (uint32_t n : sink.sizes) EXPECT_EQ(n, row.bytes);
    // Stamps: UTC, millisecond resolution, the time each buffer came back.
    // Buffers handed back together on a busy machine carry equal stamps, so
    // they never fall but need not rise; their mean step (the slope of a
    // least-squares line, which a late stamp moves little) is 1/60 s.
    const double ms = 86400000.0;
    for (size_t i = 1; i < sink.stamps.size(); ++i) EXPECT_GE(sink.stamps[i], sink.stamps[i - 1]);
    const size_t n = sink.stamps.size();
    auto msAfterFirst = [&](size_t i) { return (sink.stamps[i] - sink.stamps[0]) * ms; };
    double meanX = (n - 1) / 2.0, meanY = 0, sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) meanY += msAfterFirst(i) / n;
    for (size_t i = 0; i < n; ++i) {
      sxy += (i - meanX) * (msAfterFirst(i) - meanY);
      sxx += (i - meanX) * (i - meanX);
    }
    EXPECT_NEAR(sxy / sxx, 1000.0 * row.frames / row.rate, 2.0);
    EXPECT_NEAR(sink.stamps.back(), GetClock().NowDays(), 5000 / ms);
    // Input 1 plays 1000 Hz left and 1250 Hz right at -12 dBFS.
    const int peak = audio::PeakForLevel(-12);
    EXPECT_LE(left, peak);
    EXPECT_GE(left, peak * 0.99);
    EXPECT_LE(right, peak);
    EXPECT_GE(right, peak * 0.99);
    int crossings[2] = {0, 0}, prev[2] = {0, 0};
    for (auto& d : sink.data)
      for (size_t i = 0; i + 1 < d.size(); i += 2) {
        int ch = (i / 2) & 1;
        int v = int16_t(uint16_t(d[i] | (d[i + 1] << 8)));
        if (prev[ch] < 0 && v >= 0) ++crossings[ch];
        prev[ch] = v;
      }
    double seconds = double(sink.data.size()) * row.frames / row.rate;
    EXPECT_NEAR(crossings[0], 1000 * seconds, 2);
    EXPECT_NEAR(crossings[1], 1250 * seconds, 2);
  }
}

// The stamp handed with each block is the time its audio ended, whenever
// the device's thread ran: the input clicks on every whole second of the
// wall clock, and its thread is held up for 150 ms of every 170 (a busy
// machine), so that most buffers come back late and several at once. Each
// click, timed back from its block's stamp at the sample rate, lies on its
// second within a millisecond (the stamps' grain), and nothing is lost.
TEST(RecorderTest, EachStampIsTheTimeItsAudioEndedHoweverLateTheDeviceHandsItBack) {
  audio::VirtualSettings s;
  audio::VirtualInputSettings& in = s.inputs[0];
  in.source = audio::VirtualSource::Click;
  in.levelDb = -6;
  in.pauseAfterMs = 300;
  in.pauseMs = 150;
  in.pauseEveryMs = 170;
  VirtualDevices devices(s);
  Sink sink;  // outlives the recorder
  TAudioLoggerRecorder rec(0, 2, 48000, 4, 800);
  sink.Attach(rec);
  rec.RecordStart();
  ASSERT_TRUE(sink.WaitCount(60 * 5, 20000));  // five seconds
  rec.Terminate();
  ASSERT_TRUE(rec.WaitFor(4000));
  EXPECT_EQ(rec.LastError(), 0);
  std::lock_guard<std::mutex> g(sink.m);
  EXPECT_TRUE(sink.losses.empty());
  int clicks = 0;
  int64_t quiet = 48000;
  for (size_t b = 0; b < sink.data.size(); ++b) {
    const size_t frames = sink.data[b].size() / 4;
    for (size_t f = 0; f < frames; ++f) {
      const uint8_t* left = sink.data[b].data() + f * 4;
      if (std::abs(int(int16_t(uint16_t(left[0] | (left[1] << 8))))) < 8000) {
        ++quiet;
        continue;
      }
      if (quiet >= 48000 * 3 / 10) {
        const FileTimeTicks at = DaysToTicks(sink.stamps[b]) - FileTimeTicks(frames - f) * kTicksPerSecond / 48000;
        const FileTimeTicks second = (at + kTicksPerSecond / 2) / kTicksPerSecond * kTicksPerSecond;
        EXPECT_NEAR(double(at - second) / kTicksPerMs, 0.0, 1.0) << "the click of block " << b;
        ++clicks;
      }
      quiet = 0;
    }
  }
  EXPECT_GE(clicks, 4);
}

TEST(RecorderTest, RefusesBadSettingsBeforeAnyBuffer) {
  audio::VirtualSettings s;
  s.inputs[6].prepareLimit = 3;
  s.inputs[7].prepareLimit = 4;
  VirtualDevices devices(s);
  struct Row {
    const char* what;
    int device;
    uint32_t channels, rate, bytesPerFrame, frames;
    int expected;
  } rows[] = {
      {"rate below 7200", 0, 2, 7000, 4, 116, -16},
      {"rate above 48000", 0, 2, 96000, 4, 1600, -16},
      {"no such device", 99, 2, 48000, 4, 800, -9},
      {"negative device", -1, 2, 48000, 4, 800, -9},
      {"buffer of 511 bytes", 0, 1, 48000, 1, 511, -15},
      {"buffer of 508 bytes", 0, 2, 48000, 4, 127, -15},
      {"buffer above 32768 bytes", 0, 2, 48000, 4, 8193, -15},
      {"format the device refuses", 0, 3, 48000, 6, 800, -10},
      {"only 3 buffers prepared", 6, 2, 48000, 4, 800, -6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(row.device, row.channels, row.rate, row.bytesPerFrame, row.frames);
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(rec.WaitFor(3000));
    EXPECT_EQ(rec.LastError(), row.expected);
    EXPECT_EQ(sink.doneError.load(), row.expected);
    EXPECT_EQ(sink.doneCalls.load(), 1);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_FALSE(rec.IsRecordDeviceOpen());
    EXPECT_FALSE(AudioLoggerRecorderErrorText(row.expected).empty());
  }
  // The edges that are accepted: 512 bytes, and four buffers prepared.
  for (auto [device, frames, buffers] : {std::tuple{0, 128u, 15u}, std::tuple{7, 800u, 4u}}) {
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(device, 2, 48000, 4, frames);
    sink.Attach(rec);
    rec.RecordStart();
    EXPECT_TRUE(sink.WaitCount(3, 3000));
    EXPECT_EQ(rec.BufferCount(), buffers);
    rec.Terminate();
    ASSERT_TRUE(rec.WaitFor(4000));
    EXPECT_EQ(rec.LastError(), 0);
  }
}

TEST(RecorderTest, ErrorTexts) {
  EXPECT_EQ(AudioLoggerRecorderErrorText(0), "");
  EXPECT_EQ(AudioLoggerRecorderErrorText(-9), "The selected audio device is not available!");
  EXPECT_EQ(AudioLoggerRecorderErrorText(-13), "The audio device reports an unknow error!");
  EXPECT_EQ(AudioLoggerRecorderErrorText(-16), "The audio device is not ready to accept any audio!");
  EXPECT_EQ(AudioLoggerRecorderErrorText(-19), "Unable to activate the selected audio device!");
  EXPECT_EQ(AudioLoggerRecorderErrorText(-20), "");
  EXPECT_EQ(AudioLoggerRecorderErrorText(5), "");
}

TEST(RecorderTest, AStalledInputEndsTheRecorderWithMinus9) {
  audio::VirtualSettings s;
  s.inputs[0].stallAfterMs = 200;
  s.inputs[0].stallReportsError = false;  // silent: only the missing buffers tell
  s.inputs[1].stallAfterMs = 200;         // reports the stall
  s.inputs[2].stallAfterMs = 200;
  s.inputs[2].stallReportsError = false;
  s.inputs[2].stallHoldsBuffers = true;  // and never gives its buffers back
  VirtualDevices devices(s);
  struct Row {
    int device;
    uint32_t stallTimeoutMs;  // 0: the default of 2 s
    double minSeconds, maxSeconds;
  } rows[] = {{0, 0, 1.8, 3.5}, {1, 0, 0.0, 1.0}, {2, 300, 0.25, 3.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(row.device, 2, 48000, 4, 800);
    if (row.stallTimeoutMs) rec.SetStallTimeoutMs(row.stallTimeoutMs);
    rec.SetCloseWaitMs(300);
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(sink.WaitCount(3, 3000));
    // From the last buffer the device returned (its stamp) to the end.
    ASSERT_TRUE(rec.WaitFor(5000));
    double took = 0;
    {
      std::lock_guard<std::mutex> g(sink.m);
      ASSERT_FALSE(sink.stamps.empty());
      took = (sink.doneAt - sink.stamps.back()) * 86400.0;
    }
    EXPECT_EQ(rec.LastError(), -9);
    EXPECT_EQ(sink.doneCalls.load(), 1);
    EXPECT_GE(took, row.minSeconds - 0.15);
    EXPECT_LE(took, row.maxSeconds);
    EXPECT_FALSE(rec.IsRecordDeviceOpen());
  }
  // The stalled device was closed all the same: it opens again.
  Sink sink;  // outlives the recorder
  TAudioLoggerRecorder again(2, 2, 48000, 4, 800);
  sink.Attach(again);
  again.RecordStart();
  EXPECT_TRUE(sink.WaitCount(2, 3000));
}

TEST(RecorderTest, BuffersTheDeviceRefusesDoNotHoldUpTheStop) {
  audio::VirtualSettings s;
  s.inputs[3].maxQueued = 5;
  VirtualDevices devices(s);
  Sink sink;  // outlives the recorder
  TAudioLoggerRecorder rec(3, 2, 48000, 4, 800);
  rec.SetCloseWaitMs(3000);
  sink.Attach(rec);
  rec.RecordStart();
  ASSERT_TRUE(sink.WaitCount(20, 5000));  // recording goes on with the buffers taken
  auto t0 = Steady::now();
  rec.Terminate();
  ASSERT_TRUE(rec.WaitFor(4000));
  EXPECT_LT(Steady::now() - t0, 2500ms);  // not the bound of the wait
  EXPECT_EQ(rec.LastError(), 0);
}

TEST(RecorderTest, ConsumerErrorsEndRecording) {
  VirtualDevices devices;
  struct Row {
    bool throws;
    int code;
    int expected;
  } rows[] = {{false, -17, -17}, {false, -3, -3}, {true, 0, -3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(4, 2, 48000, 4, 800);
    sink.returnCodeAfter = 3;
    sink.returnCode = row.code;
    sink.throwAfter = row.throws;
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(rec.WaitFor(3000));
    EXPECT_EQ(sink.Count(), 3u);
    EXPECT_EQ(rec.LastError(), row.expected);
    EXPECT_EQ(sink.doneError.load(), row.expected);
    EXPECT_FALSE(rec.IsRecordDeviceOpen());
  }
}

TEST(RecorderTest, PeakLevels) {
  testing::TempDir dir;
  // A stereo file: full negative scale on the left, a small value on the right.
  std::string loud = dir.File("loud.wav");
  {
    audio::WaveWriter w;
    ASSERT_TRUE(w.Open(loud, 48000, 2, nullptr));
    std::vector<int16_t> s = {-32768, 100, 0, -200};
    ASSERT_TRUE(w.Append(s.data(), s.size() * 2));
  }
  audio::VirtualSettings s;
  s.inputs[0].source = audio::VirtualSource::Wave;
  s.inputs[0].waveFile = loud;
  s.inputs[1].stallAfterMs = 150;
  VirtualDevices devices(s);

  {
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(0, 2, 48000, 4, 800);
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(sink.WaitCount(2, 3000));
    int l = 0, r = 0;
    rec.GetAudioLevel(l, r);
    EXPECT_EQ(l, 32767);
    EXPECT_EQ(r, 200);
  }
  {
    // A mono recorder reports one peak on both sides.
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(2, 1, 48000, 2, 800);
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(sink.WaitCount(2, 3000));
    int l = 0, r = 0;
    rec.GetAudioLevel(l, r);
    EXPECT_GE(l, audio::PeakForLevel(-12) * 0.98);
    EXPECT_EQ(l, r);
  }
  {
    // Read twice without a new buffer: the same peaks. The levels start at 0.
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(1, 2, 48000, 4, 800);
    rec.SetStallTimeoutMs(60000);
    int l = -1, r = -1;
    rec.GetAudioLevel(l, r);
    EXPECT_EQ(l + r, 0);
    sink.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(sink.WaitCount(2, 3000));
    std::this_thread::sleep_for(300ms);  // the input has stalled by now
    int l1, r1, l2, r2;
    rec.GetAudioLevel(l1, r1);
    rec.GetAudioLevel(l2, r2);
    EXPECT_GT(l1, 0);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
  }
}

// A WAVE file whose frames count themselves: left the frame number's low
// 15 bits, right its high bits, so that a gap or a repeat in the recorded
// audio shows exactly.
std::string CountingWave(const testing::TempDir& dir) {
  const std::string file = dir.File("count.wav");
  audio::WaveWriter w;
  EXPECT_TRUE(w.Open(file, 48000, 2, nullptr));
  std::vector<int16_t> samples;
  for (int i = 0; i < 48000 * 60; ++i) {
    samples.push_back(int16_t(i & 0x7FFF));
    samples.push_back(int16_t(i >> 15));
  }
  EXPECT_TRUE(w.Append(samples.data(), samples.size() * 2));
  return file;
}

int FrameNumber(const std::vector<uint8_t>& block, size_t frame) {
  auto sample = [&](size_t i) { return int(uint16_t(block[i * 2] | (block[i * 2 + 1] << 8))); };
  return sample(frame * 2) | (sample(frame * 2 + 1) << 15);
}

// Where the frame numbers of the blocks jump: (block index, frames skipped).
// Within a block and from block to block they count on by one.
std::vector<std::pair<size_t, int>> Jumps(const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<std::pair<size_t, int>> jumps;
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (size_t f = 1; f < blocks[b].size() / 4; ++f)
      if (FrameNumber(blocks[b], f) != FrameNumber(blocks[b], f - 1) + 1) jumps.push_back({b, -1});
    if (b > 0) {
      const int skipped = FrameNumber(blocks[b], 0) - FrameNumber(blocks[b - 1], blocks[b - 1].size() / 4 - 1) - 1;
      if (skipped != 0) jumps.push_back({b, skipped});
    }
  }
  return jumps;
}

bool Silent(const std::vector<uint8_t>& block) {
  for (uint8_t b : block)
    if (b != 0) return false;
  return true;
}

// The blocks handed in place of a hole (silence) apart from the recorded
// ones; the frames of silence go to `silentFrames`, and where each
// recorded block was handed to `handedAt`.
std::vector<std::vector<uint8_t>> Recorded(const std::vector<std::vector<uint8_t>>& blocks, uint64_t& silentFrames,
                                           std::vector<size_t>* handedAt = nullptr) {
  std::vector<std::vector<uint8_t>> recorded;
  silentFrames = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (Silent(blocks[b]) && !recorded.empty()) {
      silentFrames += blocks[b].size() / 4;
    } else {
      recorded.push_back(blocks[b]);
      if (handedAt) handedAt->push_back(b);
    }
  }
  return recorded;
}

// A recorder of input 1 playing the counting wave, with a short queue; the
// owner holds its eleventh block (a write the disk holds) for StallMs.
struct CountingRecorder {
  testing::TempDir dir;
  std::unique_ptr<VirtualDevices> devices;
  Sink sink;  // outlives the recorder
  std::unique_ptr<TAudioLoggerRecorder> rec;
  explicit CountingRecorder(int stallMs, audio::VirtualInputSettings in = {}) {
    in.source = audio::VirtualSource::Wave;
    in.waveFile = CountingWave(dir);
    audio::VirtualSettings s;
    s.inputs[0] = in;
    devices = std::make_unique<VirtualDevices>(s);
    sink.stallAt = stallMs > 0 ? 10 : -1;
    sink.stallMs = stallMs;
    rec = std::make_unique<TAudioLoggerRecorder>(0, 2, 48000, 4, 800);
    rec->SetRecordBufferSeconds(1);  // 61 blocks wait in memory, and the run's first half second
    sink.Attach(*rec);
    rec->RecordStart();
  }
  // Records until `blocks` have come, then stops; false when they did not come.
  bool RecordAndStop(size_t blocks) {
    const bool came = sink.WaitCount(blocks, 15000);
    rec->Terminate();
    return rec->WaitFor(4000) && came;
  }
};

// The owner stalls (a disk that holds a write): capture goes on into the
// queue in memory, and once the owner takes blocks again every block comes,
// in order, none lost, each with the time it was recorded.
TEST(RecorderTest, AnOwnerThatStallsWithinTheQueueLosesNothing) {
  CountingRecorder r(700);
  ASSERT_TRUE(r.RecordAndStop(120));
  TAudioLoggerRecorder& rec = *r.rec;
  Sink& sink = r.sink;
  EXPECT_EQ(rec.QueueBlocks(), 61u + kRetimeBlocks);
  EXPECT_EQ(rec.BufferCount(), 15u);
  EXPECT_EQ(rec.LastError(), 0);
  EXPECT_EQ(rec.LossCount(), 0u);
  std::lock_guard<std::mutex> g(sink.m);
  EXPECT_TRUE(sink.losses.empty());
  EXPECT_TRUE(Jumps(sink.data).empty());
  // The blocks held while the owner stalled keep the times they were
  // recorded at: the stamps step by a sixtieth, not by the stall.
  for (size_t i = 1; i < sink.stamps.size(); ++i) EXPECT_GE(sink.stamps[i], sink.stamps[i - 1]);
  const double ms = 86400000.0;
  EXPECT_LT((sink.stamps[11] - sink.stamps[10]) * ms, 400);
}

// A stall longer than the queue loses what did not fit: one hole, told
// once, whose frames are exactly the frames missing in the audio, and whose
// times lie where the stamps around it say.
TEST(RecorderTest, AStallLongerThanTheQueueLosesOnlyWhatDidNotFitAndSaysSoOnce) {
  CountingRecorder r(2500);
  ASSERT_TRUE(r.RecordAndStop(200));
  TAudioLoggerRecorder& rec = *r.rec;
  Sink& sink = r.sink;
  EXPECT_EQ(rec.LastError(), 0);
  std::lock_guard<std::mutex> g(sink.m);
  ASSERT_EQ(sink.losses.size(), 1u);
  EXPECT_EQ(rec.LossCount(), 1u);
  const TRecorderLoss& loss = sink.losses[0];
  EXPECT_EQ(rec.FramesLost(), loss.Frames);
  uint64_t silent = 0;
  std::vector<size_t> handedAt;
  const auto jumps = Jumps(Recorded(sink.data, silent, &handedAt));
  ASSERT_EQ(jumps.size(), 1u);
  EXPECT_EQ(uint64_t(jumps[0].second), loss.Frames);
  // About the stall less the second the queue held.
  EXPECT_GT(loss.Frames, 48000u * 1);
  EXPECT_LT(loss.Frames, 48000u * 5 / 2);
  // A hole shorter than two seconds comes as silence of its length (to a
  // millisecond, the stamps' grain); a longer one stays a hole.
  if (loss.Frames < 96000u - 48u) EXPECT_NEAR(double(silent), double(loss.Frames), 48.0);
  if (loss.Frames > 96000u + 48u) EXPECT_EQ(silent, 0u);
  // The hole lies between the blocks around it.
  const size_t after = handedAt[jumps[0].first], last = handedAt[jumps[0].first - 1];
  const FileTimeTicks before = DaysToTicks(sink.stamps[last]), next = DaysToTicks(sink.stamps[after]);
  EXPECT_GE(loss.From, before - 20 * kTicksPerMs);
  EXPECT_LE(loss.To, next + kTicksPerMs);
  EXPECT_LT(loss.From, loss.To);
}

// The device's thread is held up (as a stopped process is) for longer than
// the device holds: an overrun. The capture goes on, the frames lost are
// counted and told once, and the recorder does not end.
TEST(RecorderTest, AnOverrunOfTheDeviceIsCountedAndRecordingGoesOn) {
  audio::VirtualInputSettings held;
  held.pauseAfterMs = 300;
  held.pauseMs = 1500;
  CountingRecorder r(0, held);
  TAudioLoggerRecorder& rec = *r.rec;
  Sink& sink = r.sink;
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.LossCount() > 0; }, 10000));
  ASSERT_TRUE(r.RecordAndStop(sink.Count() + 30));  // it records on
  EXPECT_EQ(rec.LastError(), 0);
  std::lock_guard<std::mutex> g(sink.m);
  ASSERT_EQ(sink.losses.size(), 1u);
  uint64_t silent = 0;
  const auto jumps = Jumps(Recorded(sink.data, silent));
  ASSERT_EQ(jumps.size(), 1u);
  EXPECT_EQ(uint64_t(jumps[0].second), sink.losses[0].Frames);
  EXPECT_GT(sink.losses[0].Frames, 48000u);
  EXPECT_LT(sink.losses[0].Frames, 48000u * 5 / 2);
  if (sink.losses[0].Frames < 96000u - 48u) EXPECT_NEAR(double(silent), double(sink.losses[0].Frames), 48.0);
}

TEST(RecorderTest, RegistryHoldsTheLiveRecorders) {
  VirtualDevices devices;
  size_t before = TAudioLoggerRecorder::LiveCount();
  {
    TAudioLoggerRecorder a(0, 2, 48000, 4, 800), b(1, 2, 48000, 4, 800);
    EXPECT_EQ(TAudioLoggerRecorder::LiveCount(), before + 2);
    a.RecordStart();  // destroyed while recording: stops and closes first
  }
  EXPECT_EQ(TAudioLoggerRecorder::LiveCount(), before);
  Sink sink;  // outlives the recorder
  TAudioLoggerRecorder c(0, 2, 48000, 4, 800);  // the device was freed
  sink.Attach(c);
  c.RecordStart();
  EXPECT_TRUE(sink.WaitCount(1, 3000));
}

TEST(RecorderTest, RecordsFromTheAlsaNullDevice) {
  audio::AlsaSettings s;
  s.inputPins[0] = "null";
  audio::SetAudioBackend(std::make_shared<audio::AlsaAudioBackend>(s));
  {
    Sink sink;  // outlives the recorder
    TAudioLoggerRecorder rec(0, 2, 48000, 4, 800);
    sink.Attach(rec);
    rec.RecordStart();
    EXPECT_TRUE(sink.WaitCount(5, 5000));
    rec.Terminate();
    ASSERT_TRUE(rec.WaitFor(4000));
    EXPECT_EQ(rec.LastError(), 0);
    int l, r;
    rec.GetAudioLevel(l, r);
    EXPECT_EQ(l + r, 0);  // the null device records silence
    TAudioLoggerRecorder missing(1, 2, 48000, 4, 800);
    missing.RecordStart();
    ASSERT_TRUE(missing.WaitFor(3000));
    EXPECT_EQ(missing.LastError(), -9);
  }
  audio::SetAudioBackend(nullptr);
}

// Eight recorders at once, their levels read by a status thread and stopped
// from another thread, as the engine does.
TEST(RecorderConcurrencyTest, EightRecordersWithStatusReadsAndStops) {
  VirtualDevices devices;
  std::vector<std::unique_ptr<Sink>> sinks;  // outlive the recorders
  testing::EndDeadline ends;                 // as well
  std::vector<std::unique_ptr<TAudioLoggerRecorder>> recs;
  for (int k = 0; k < 8; ++k) {
    recs.push_back(std::make_unique<TAudioLoggerRecorder>(k, 2, 48000, 4, 800));
    sinks.push_back(std::make_unique<Sink>());
    sinks.back()->Attach(*recs.back());
  }
  for (auto& r : recs) r->RecordStart();
  std::atomic<bool> stop{false};
  std::atomic<int> maxLeft{0};
  std::thread status([&] {
    while (!stop) {
      for (auto& r : recs) {
        int l, rr;
        r->GetAudioLevel(l, rr);
        if (l > maxLeft) maxLeft = l;
        (void)r->LastError();
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& s : sinks) EXPECT_TRUE(s->WaitCount(10, 5000));
  std::thread stopper([&] {
    for (auto& r : recs) r->Terminate();
  });
  stopper.join();
  ends.Arm(2 * testing::kWaitMs, "a recorder stopped from another thread");
  for (auto& r : recs) {
    EXPECT_TRUE(r->WaitFor(4000));
    EXPECT_EQ(r->LastError(), 0);
  }
  stop = true;
  status.join();
  EXPECT_GT(maxLeft.load(), 0);
  for (auto& s : sinks) EXPECT_EQ(s->doneCalls.load(), 1);
}

}  // namespace
}  // namespace tw
