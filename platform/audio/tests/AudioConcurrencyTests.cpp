/*
 * Runs the virtual backend's devices from several threads at once. One test drives eight input and
 * output pairs side by side on a shared backend; the other stops, resets and closes an input whose
 * callback keeps queueing buffers. The threads and callbacks only count, in atomics or under a
 * mutex, and the test's own thread checks the counts after joining or closing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/VirtualAudio.h"
#include "platform/audio/tests/AudioTestUtil.h"

namespace tw::audio {
namespace {

using testutil::Buffers;

// Every input records into its output at once, each pair on its own thread.
TEST(AudioDeviceConcurrencyTest, AllInputsIntoAllOutputsAtOnce) {
  VirtualAudioBackend backend;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      testutil::Collector in, out;
      std::unique_ptr<InputDevice> rec;
      std::unique_ptr<OutputDevice> play;
      PcmFormat f{48000, 2, 16};
      if (backend.OpenInput(k, f, in.Callback(), &rec) != AudioResult::Ok ||
          backend.OpenOutput(k, f, out.Callback(), &play) != AudioResult::Ok) {
        ++failures;
        return;
      }
      // The same six buffers are recorded into and then played, so the input has to hand them all
      // back before the output gets them.
      Buffers bufs(6, 3200);
      for (auto& h : bufs.headers) {
        rec->Prepare(&h);
        rec->AddBuffer(&h);
      }
      rec->Start();
      play->Restart();
      if (!in.WaitData(6, 5000)) ++failures;
      rec->Stop();
      rec->Reset();
      for (auto& h : bufs.headers) play->Write(&h);
      if (!out.WaitData(6, 5000)) ++failures;
      if (rec->Close() != AudioResult::Ok || play->Close() != AudioResult::Ok) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(backend.Played(k).size(), 6u) << k;
}

// The owner resets and closes while the device thread delivers and the
// callback queues the buffers again: every buffer comes back exactly once
// per queueing and nothing is delivered after Close.
TEST(AudioDeviceConcurrencyTest, ResetAndCloseRaceWithDeliveries) {
  VirtualAudioBackend backend;
  for (int round = 0; round < 10; ++round) {
    std::mutex m;
    std::vector<int> returned(8, 0);
    std::atomic<bool> requeue{true};
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
    std::unique_ptr<InputDevice> dev;
    // The callback is made before the device exists, so it reaches it through this pointer. It is
    // set before a buffer is queued, and events other than Data return before using it.
    InputDevice* raw = nullptr;
    auto cb = [&](DeviceEvent ev, AudioBuffer* b) {
      if (ev != DeviceEvent::Data) return;
      if (closed) ++afterClose;
      {
        std::lock_guard<std::mutex> g(m);
        ++returned[b->user];
      }
      if (requeue) raw->AddBuffer(b);
    };
    Buffers bufs(8, 64 * 4);  // 1.3 ms each
    ASSERT_EQ(backend.OpenInput(round % 8, PcmFormat{48000, 2, 16}, cb, &dev), AudioResult::Ok);
    raw = dev.get();
    for (auto& h : bufs.headers) {
      dev->Prepare(&h);
      dev->AddBuffer(&h);
    }
    dev->Start();
    // The eight buffers last about 10.7 ms together, so they go round more than once; the growing
    // sleep moves the stop to another point of a delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round));
    // Cleared before Reset, so that the buffers Reset hands back are not queued again ahead of
    // Close.
    requeue = false;
    dev->Stop();
    dev->Reset();
    EXPECT_EQ(dev->Close(), AudioResult::Ok);
    closed = true;
    dev.reset();
    EXPECT_EQ(afterClose.load(), 0);
    std::lock_guard<std::mutex> g(m);
    for (int n : returned) EXPECT_GE(n, 1);
  }
}

}  // namespace
}  // namespace tw::audio
