#pragma once
// How worker threads reach the user-interface thread. A TUiInvoker runs
// calls on the UI thread in the order they were posted: the programs use the
// Qt one (platform/ui/QtUiInvoker.h), tests and programs without an event
// loop a TQueuedUiInvoker whose queue the UI thread drains. A TUiCallGate
// makes the blocking calls of one worker thread: each waits until the UI
// thread has run it, unless the gate was cancelled, so an owner that cancels
// the gate before it joins its thread never waits on itself.
//
//   TQueuedUiInvoker ui;
//   TUiCallGate gate(ui);
//   std::thread worker([&] { gate.Call([] { /* on the UI thread */ }); ui.Post(done); });
//   ui.DrainUntil([&] { return finished; }, 5000);  // the UI thread
//   gate.Cancel(); worker.join();
//
// Calls capture what they use by value (or hold it alive): a call may run
// after the worker that posted it has ended. An exception that a call raises
// ends that call only.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tw {

class TUiInvoker {
 public:
  virtual ~TUiInvoker() = default;
  // Queues call for the UI thread, after every call posted before it. Any
  // thread may post; the call never runs inside Post.
  virtual void Post(std::function<void()> call) = 0;
};

// A queue that the UI thread drains itself.
class TQueuedUiInvoker final : public TUiInvoker {
 public:
  void Post(std::function<void()> call) override;
  // Runs the queued calls, and those they post, on the calling thread; the
  // number run.
  size_t Drain();
  // Drains, waiting for further posts, until pred holds or ms have passed;
  // pred's last value.
  bool DrainUntil(const std::function<bool()>& pred, int ms);
  size_t Pending() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<std::function<void()>> fQueue;
};

class TUiCallGate {
 public:
  explicit TUiCallGate(TUiInvoker& invoker);
  TUiCallGate(const TUiCallGate&) = delete;
  TUiCallGate& operator=(const TUiCallGate&) = delete;

  // From the worker thread: runs call on the UI thread and waits until it
  // has run. False at once once the gate is cancelled; a cancel while it
  // waits ends the wait (the call is then skipped unless it already began).
  bool Call(std::function<void()> call);
  // From any thread, any number of times.
  void Cancel();
  bool Cancelled() const;

 private:
  struct State {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Cancelled = false;
  };
  TUiInvoker& fInvoker;
  std::shared_ptr<State> fState;
};

// Runs call, swallowing whatever it raises (the UI loop must go on).
void RunUiCall(const std::function<void()>& call) noexcept;

}  // namespace tw
