#pragma once
// How worker threads reach the user-interface thread. A poster runs calls
// later on the UI thread, in the order they were posted: the programs use
// platform/ui's QtPoster, tests and programs without an event loop a
// TUiCallQueue whose calls the UI thread runs itself. A TUiCallGate makes
// the blocking calls of one worker thread: each waits until the UI thread
// has run it, unless the gate was cancelled, so an owner that cancels the
// gate before it joins its thread never waits on itself.
//
//   TUiCallQueue ui;
//   TUiCallGate gate(ui.Poster());
//   std::thread worker([&] { gate.Call([] { /* on the UI thread */ }); post(done); });
//   ui.RunUntil([&] { return finished; }, 5000);  // the UI thread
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

// Queues a call for the UI thread; any thread may post, and the call never
// runs inside the post.
using TUiPoster = std::function<void(std::function<void()>)>;

// Calls that wait until the UI thread runs them.
class TUiCallQueue {
 public:
  void Post(std::function<void()> call);
  TUiPoster Poster();
  // Runs the queued calls, and those they post, on the calling thread; the
  // number run.
  size_t RunPending();
  // Runs calls, waiting for further posts, until pred holds or ms have
  // passed; pred's last value.
  bool RunUntil(const std::function<bool()>& pred, int ms);
  // Calls queued and not run yet.
  size_t Waiting() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<std::function<void()>> fCalls;
};

class TUiCallGate {
 public:
  explicit TUiCallGate(TUiPoster post);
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
  TUiPoster fPost;
  std::shared_ptr<State> fState;
};

// Runs call, swallowing whatever it raises (the UI loop must go on).
void RunUiCall(const std::function<void()>& call) noexcept;

}  // namespace tw
