// A stop asked while the owner's writes stall (a disk that holds a write):
// the recorder ends only once its queue has run out into the owner.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/testing/TempDir.h"
#include "core/testing/Wait.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveFile.h"
#include "service/recorder/AudioLoggerRecorder.h"

namespace tw {
namespace {
namespace stoptest {

// The owner, whose data procedure the test holds from one block on.
struct HeldOwner {
  size_t holdAt = 3;  // the block whose write is held
  std::mutex m;
  std::condition_variable cv;
  bool released = false, holding = false, slow = false;
  std::vector<std::vector<uint8_t>> blocks;
  size_t blocksAtDone = 0;
  bool done = false;

  void Attach(TAudioLoggerRecorder& r) {
    r.SetOnRecorderData([this](TAudioLoggerRecorder*, const uint8_t* d, uint32_t n, DayTime, int&) {
      std::unique_lock<std::mutex> lk(m);
      if (blocks.size() == holdAt) {
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      blocks.emplace_back(d, d + n);
    });
    r.SetOnRecorderSlow([this](TAudioLoggerRecorder*, uint32_t) { Note(slow); });
    r.SetOnRecorderDone([this](TAudioLoggerRecorder*) {
      std::lock_guard<std::mutex> g(m);
      blocksAtDone = blocks.size();
      done = true;
    });
  }
  void Note(bool& flag) {
    std::lock_guard<std::mutex> g(m);
    flag = true;
    cv.notify_all();
  }
  bool WaitFor(const bool& flag) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(testing::kWaitMs), [&] { return flag; });
  }
};

// Lets a held write go when the test leaves its scope, also on a failed
// assertion: the recorder's end waits for its owner, and a write held for
// ever would hold the test until CTest's time-out instead of failing it.
struct ReleaseOnExit {
  HeldOwner& owner;
  ~ReleaseOnExit() { owner.Note(owner.released); }
};

// A mono WAVE file whose samples count its frames (mod 2^15): played in a
// loop, the recorded audio counts on by one through every block but where
// audio was lost.
std::string RampWave(const testing::TempDir& dir) {
  const std::string file = dir.File("ramp.wav");
  std::vector<int16_t> samples(0x8000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i);
  audio::WaveWriter w;
  EXPECT_TRUE(w.Open(file, 48000, 1, nullptr));
  EXPECT_TRUE(w.Append(samples.data(), samples.size() * 2));
  return file;
}

// The owner holds a write; more than a second of audio waits in the queue
// when the stop comes. The stop closes the device at once, but the recorder
// ends only after the write is let go and every queued block has been
// handed over, in order, none lost.
TEST(RecorderStopTest, AStopDuringAStalledWriteStillWritesEveryQueuedBlock) {
  testing::TempDir dir;
  audio::VirtualSettings s;
  s.inputs[0].source = audio::VirtualSource::Wave;
  s.inputs[0].waveFile = RampWave(dir);
  audio::InstallVirtualBackend(s);
  HeldOwner owner;  // outlives the recorder
  {
    testing::EndDeadline ends;  // outlives the recorder
    TAudioLoggerRecorder rec(0, 1, 48000, 2, 800);
    const ReleaseOnExit release{owner};  // goes before the recorder
    owner.Attach(rec);
    rec.RecordStart();
    ASSERT_TRUE(owner.WaitFor(owner.holding)) << "no write reached the owner";
    // A second of audio waits.
    ASSERT_TRUE(owner.WaitFor(owner.slow))
        << "the queue of " << rec.QueueBlocks() << " blocks never held a second of audio for the held owner";
    rec.Terminate();
    ends.Arm(3 * testing::kWaitMs, "the recorder");
    // The capture ends and its device closes while the write is held ...
    EXPECT_TRUE(testing::WaitUntil([&] { return !rec.IsRecordDeviceOpen(); }));
    // ... but the recorder waits for its queue.
    EXPECT_FALSE(rec.WaitFor(200));
    owner.Note(owner.released);
    ASSERT_TRUE(rec.WaitFor(testing::kWaitMs)) << "the recorder did not end once the write was let go";
    EXPECT_EQ(rec.LastError(), kRecOk);
    EXPECT_EQ(rec.LossCount(), 0u);
  }
  audio::SetAudioBackend(nullptr);

  std::lock_guard<std::mutex> g(owner.m);
  EXPECT_TRUE(owner.done);
  EXPECT_EQ(owner.blocksAtDone, owner.blocks.size());  // all of them came before the end
  // The blocks before the held one, and the more than a second (60 blocks)
  // that waited with it when the recorder said the owner was slow.
  ASSERT_GE(owner.blocks.size(), owner.holdAt + 61);
  int16_t expected = 0;
  bool first = true;
  for (size_t b = 0; b < owner.blocks.size(); ++b) {
    const std::vector<uint8_t>& block = owner.blocks[b];
    ASSERT_EQ(block.size(), 1600u);
    for (size_t i = 0; i < block.size(); i += 2) {
      const int16_t v = int16_t(uint16_t(block[i] | (block[i + 1] << 8)));
      if (!first) ASSERT_EQ(v, expected) << "block " << b << " of " << owner.blocks.size() << ", frame " << i / 2;
      first = false;
      expected = int16_t((v + 1) & 0x7FFF);
    }
  }
}

}  // namespace stoptest
}  // namespace
}  // namespace tw
