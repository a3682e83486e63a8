#include "platform/thread/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/time/FakeClock.h"

namespace tw {
namespace {

TEST(WorkerThreadTest, RunsOnceThenTheDoneHandlerThenTellsItFinished) {
  std::vector<std::string> order;
  std::mutex lock;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(what);
  };
  TEvent go;
  TWorkerThread worker;
  EXPECT_FALSE(worker.WaitFor(0));
  ASSERT_TRUE(worker.Start(
      [&] {
        go.WaitFor(60000);
        note("body");
      },
      [&] { note(worker.Finished() ? "done after finished" : "done"); }));
  EXPECT_FALSE(worker.Start([&] { note("again"); }));
  EXPECT_FALSE(worker.WaitFor(20));  // held by the event
  go.Set();
  ASSERT_TRUE(worker.WaitFor(60000));
  worker.Join();
  EXPECT_EQ(order, (std::vector<std::string>{"body", "done"}));
  EXPECT_FALSE(worker.Escaped());
}

// The system's clock, but a test may run it out: from then on it reads a
// day later, and every sleep on it ends. A worker whose sleep a stop does
// not cut then still ends, and the test fails instead of waiting for it.
class RunOutClock final : public Clock {
 public:
  FileTimeTicks NowTicks() override { return fSystem.NowTicks() + fAhead.load(); }
  int64_t MonotonicTicks() override { return fSystem.MonotonicTicks() + fAhead.load(); }
  uint32_t TickMs() override { return static_cast<uint32_t>(MonotonicTicks() / kTicksPerMs); }
  void SleepMs(uint32_t ms) override {
    std::unique_lock<std::mutex> hold(fLock);
    const int64_t until = MonotonicTicks() + ms * kTicksPerMs;
    for (int64_t now = MonotonicTicks(); now < until; now = MonotonicTicks())
      fRunOut.wait_for(hold, std::chrono::microseconds((until - now) / 10));
  }
  void RunOut() {
    {
      std::lock_guard<std::mutex> hold(fLock);
      fAhead += kTicksPerDay;
    }
    fRunOut.notify_all();
  }

 private:
  SystemClock fSystem;
  std::atomic<int64_t> fAhead{0};
  std::mutex fLock;
  std::condition_variable fRunOut;
};

TEST(WorkerThreadTest, AStopRequestEndsASleepAndAnEscapedExceptionReachesTheDoneHandler) {
  RunOutClock clock;  // outlives the worker
  ScopedClock scoped(&clock);
  TWorkerThread worker;
  std::atomic<bool> slept{true}, sawEscape{false};
  TEvent sleeping;
  worker.Start(
      [&] {
        sleeping.Set();
        slept = worker.Sleep(3600000);
        throw std::runtime_error("after the sleep");
      },
      [&] {
        try {
          if (worker.Escaped()) std::rethrow_exception(worker.Escaped());
        } catch (const std::runtime_error& e) {
          sawEscape = std::string(e.what()) == "after the sleep";
        }
      });
  ASSERT_TRUE(sleeping.WaitFor(60000));
  worker.Terminate();
  if (!worker.WaitFor(60000)) {
    clock.RunOut();
    ASSERT_TRUE(worker.WaitFor(60000));
    FAIL() << "the stop did not end the worker's sleep";
  }
  EXPECT_FALSE(slept);
  EXPECT_TRUE(sawEscape);
  EXPECT_FALSE(worker.Sleep(1));  // asked to stop: at once
}

TEST(WorkerThreadTest, ANeverStartedWorkerJoinsAtOnce) {
  TWorkerThread worker;
  worker.Terminate();
  worker.Join();
  EXPECT_FALSE(worker.Started());
  EXPECT_FALSE(worker.Finished());
}

// The bound is the shared clock's: a test clock's sleeps move it.
TEST(WaitUntilTest, TheBoundAndThePollsRunOnTheSharedClock) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  const int64_t start = clock.MonotonicTicks();
  int looks = 0;
  EXPECT_FALSE(sync::WaitUntil([&] { return ++looks < 0; }, 1000, 100));
  EXPECT_EQ(clock.MonotonicTicks() - start, 1000 * kTicksPerMs);
  EXPECT_EQ(looks, 11);  // at 0, 100, ... 1000 ms

  looks = 0;
  EXPECT_TRUE(sync::WaitUntil([&] { return ++looks == 3; }, 1000, 100));
  looks = 0;
  EXPECT_FALSE(sync::WaitUntil([] { return false; }, 1000, 100, [&] { return ++looks == 2; }));
  EXPECT_EQ(looks, 2);
}

TEST(EventTest, ManualEventsStaySetAutoEventsAreResetByTheWaitThatSawThem) {
  TEvent manual, automatic(false);
  EXPECT_FALSE(manual.WaitFor(0));
  manual.Set();
  automatic.Set();
  EXPECT_TRUE(manual.WaitFor(0));
  EXPECT_TRUE(manual.IsSet());
  EXPECT_TRUE(automatic.WaitFor(0));
  EXPECT_FALSE(automatic.IsSet());
  EXPECT_FALSE(automatic.WaitFor(0));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// An owner may let go of its worker in the done handler, on the worker's
// own thread: the thread ends by itself, with nothing freed under it.
TEST(WorkerThreadTest, AnOwnerMayLetGoOfItsWorkerInTheDoneHandler) {
  auto worker = std::make_unique<TWorkerThread>();
  TEvent released;
  TWorkerThread* raw = worker.get();
  raw->Start([] {},
             [&] {
               worker.reset();
               released.Set();
             });
  ASSERT_TRUE(released.WaitFor(60000));
  EXPECT_EQ(worker, nullptr);
}

}  // namespace
}  // namespace tw
