// The UI-thread seam under threads: posts arrive in order, blocking calls run
// on the draining thread, and a cancelled gate never leaves a worker waiting.
#include "shared/util/UiCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(UiCallsConcurrencyTest, BlockingCallsRunOnTheUiThreadInOrderWithPosts) {
  TUiCallQueue ui;
  TUiCallGate gate(ui.Poster());
  const auto uiThread = std::this_thread::get_id();
  std::vector<int> order;  // touched on the UI thread only
  std::atomic<bool> finished{false};
  std::atomic<int> blockingResults{0};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      ui.Post([&, i] { order.push_back(i); });
      bool ran = gate.Call([&, i] {
        if (std::this_thread::get_id() != uiThread) throw std::logic_error("not on the UI thread");
        order.push_back(1000 + i);
      });
      if (ran) ++blockingResults;
    }
    ui.Post([&] { throw std::runtime_error("a failing call ends only itself"); });
    ui.Post([&] { finished = true; });
  });
  EXPECT_TRUE(ui.RunUntil([&] { return finished.load(); }, 60000));
  worker.join();
  EXPECT_EQ(blockingResults.load(), 50);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[2 * i], i);
    EXPECT_EQ(order[2 * i + 1], 1000 + i);
  }
}

TEST(UiCallsConcurrencyTest, CancelEndsAWaitThatNoUiThreadAnswers) {
  TUiCallQueue ui;
  TUiCallGate gate(ui.Poster());
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread worker([&] {
    result = gate.Call([] {});
    returned = true;
  });
  // Nobody drains: the worker waits until the gate is cancelled.
  while (ui.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(returned.load());
  gate.Cancel();
  worker.join();
  EXPECT_FALSE(result);
  // Later calls return at once, and the skipped call does nothing when drained.
  EXPECT_FALSE(gate.Call([] { FAIL() << "ran after cancel"; }));
  EXPECT_EQ(ui.RunPending(), 1u);
  EXPECT_TRUE(gate.Cancelled());
}

}  // namespace
}  // namespace tw
