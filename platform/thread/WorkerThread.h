#pragma once
// The threads of the service: one worker-thread class, one event and one
// bounded wait, all timed by the shared clock (platform/time) so that a test
// clock drives them and a step of the wall clock stretches none of them.
//
// A worker runs one body on a thread of its own: started once, asked to
// stop (Terminate), waited for with a bound (WaitFor) and joined by its
// owner, never freed under itself. An exception that leaves the body is
// caught on the thread (Escaped() tells the done handler so); the done
// handler runs on the thread after the body and before the finished flag is
// set, so an owner that waits for the flag sees what the handler did.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tw {

// An event that threads set and wait for, with a bound. A manual-reset
// event stays set until Reset; an auto-reset one is reset by the wait that
// saw it set.
class TEvent {
 public:
  explicit TEvent(bool manualReset = true) : fManualReset(manualReset) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits up to ms for the event; true when it was set.
  bool WaitFor(uint32_t ms);

 private:
  const bool fManualReset;
  mutable std::mutex fLock;
  std::condition_variable fSet;
  bool fIsSet = false;
};

namespace sync {
// Looks at condition every pollMs (a sleep on the shared clock) until it
// holds or boundMs have passed on the shared clock's monotonic time; true
// when it held. A stop condition, when given, ends the wait at once when it
// turns true (false then, unless condition holds). In a namespace of its
// own, so that it hides no other WaitUntil of the code that includes it.
bool WaitUntil(const std::function<bool()>& condition, uint32_t boundMs, uint32_t pollMs = 10,
               const std::function<bool()>& stop = {});
}  // namespace sync

class TWorkerThread {
 public:
  TWorkerThread();
  // Asks the body to stop and joins the thread. On the worker's own thread
  // (its owner let go of it in the done handler) the thread is left to end
  // by itself: what it still uses after the handler is its own.
  ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Runs body on a new thread, then done. Once: false (and nothing run)
  // when it was started before.
  bool Start(std::function<void()> body, std::function<void()> done = {});
  // Asks the body to stop: Terminated() turns true and Sleep returns at once.
  void Terminate();
  bool Terminated() const;
  bool Started() const;
  // The body and the done handler have ended.
  bool Finished() const;
  // Waits up to ms for Finished; true when it came.
  bool WaitFor(uint32_t ms);
  // Waits for the thread to end (at once when it never started).
  void Join();
  // On the worker's thread: sleeps ms on the shared clock or until
  // Terminate; false when asked to stop.
  bool Sleep(uint32_t ms);
  // In the done handler: the exception that left the body (null when none).
  std::exception_ptr Escaped() const;

 private:
  // What the thread uses: shared with it, so that it outlives this object
  // where the owner lets go of it on the thread.
  struct State;
  static void Run(State& state);

  std::shared_ptr<State> fState;
  std::mutex fJoinLock;
  std::thread fThread;
};

}  // namespace tw
