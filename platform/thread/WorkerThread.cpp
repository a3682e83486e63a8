/*
 * Runs a body on a worker thread and lets its owner stop it and wait for it. The thread holds a
 * shared State rather than the worker, so it can finish after the worker is destroyed. Stopping is
 * cooperative: Terminate raises a flag that the body must look at, directly or through Sleep.
 * Sleep and WaitUntil follow the shared clock, while both WaitFor methods wait on condition
 * variables in real time.
 */
#include "platform/thread/WorkerThread.h"

#include <algorithm>
#include <chrono>

#include "platform/time/Clock.h"

namespace tw {

namespace {

// A sleep is cut into slices this long, to see a stop request in time.
constexpr uint32_t kSliceMs = 10;

int64_t MonotonicMs() { return GetClock().MonotonicTicks() / kTicksPerMs; }

}  // namespace

void TEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(fLock);
    fIsSet = true;
  }
  fSet.notify_all();
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> hold(fLock);
  fIsSet = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fIsSet;
}

bool TEvent::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> hold(fLock);
  const bool set = fSet.wait_for(hold, std::chrono::milliseconds(ms), [&] { return fIsSet; });
  // Still under the lock, so one Set of an auto-reset event lets a single waiter through; the
  // others wake, find it reset and wait on.
  if (set && !fManualReset) fIsSet = false;
  return set;
}

namespace sync {
bool WaitUntil(const std::function<bool()>& condition, uint32_t boundMs, uint32_t pollMs,
               const std::function<bool()>& stop) {
  const int64_t start = MonotonicMs();
  for (;;) {
    // Tested before the bound, so a bound of 0 still gets one look.
    if (condition()) return true;
    if (stop && stop()) return false;
    const int64_t waited = MonotonicMs() - start;
    if (waited >= boundMs) return false;
    // The last sleep is cut to the time left: with a bound of 250 and a poll of 100 it sleeps 100,
    // 100 and 50. A poll of 0 becomes 1, so the loop does not spin.
    GetClock().SleepMs(static_cast<uint32_t>(std::min<int64_t>(std::max<uint32_t>(pollMs, 1), boundMs - waited)));
  }
}
}  // namespace sync

struct TWorkerThread::State {
  std::function<void()> Body, Done;
  std::atomic<bool> Started{false};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Finished{false};
  std::exception_ptr Escaped;
  std::mutex DoneLock;
  std::condition_variable DoneCv;
};

TWorkerThread::TWorkerThread() : fState(std::make_shared<State>()) {}

TWorkerThread::~TWorkerThread() {
  Terminate();
  std::lock_guard<std::mutex> hold(fJoinLock);
  if (!fThread.joinable()) return;
  // A thread cannot join itself, so here it is detached; its own reference keeps State alive.
  if (fThread.get_id() == std::this_thread::get_id())
    fThread.detach();
  else
    fThread.join();
}

bool TWorkerThread::Start(std::function<void()> body, std::function<void()> done) {
  // The exchange lets one of several racing callers through, and the flag stays set after the
  // thread ends.
  if (fState->Started.exchange(true)) return false;
  fState->Body = std::move(body);
  fState->Done = std::move(done);
  std::lock_guard<std::mutex> hold(fJoinLock);
  fThread = std::thread([state = fState] { Run(*state); });
  return true;
}

void TWorkerThread::Run(State& state) {
  try {
    if (state.Body) state.Body();
  } catch (...) {
    state.Escaped = std::current_exception();
  }
  try {
    if (state.Done) state.Done();
  } catch (...) {
    // The owner's handler failed; the thread still ends as finished, so that
    // nobody waits for it in vain. What the handler had to tell is lost with it.
  }
  // The owner's functions may hold what the owner frees once it knows the
  // thread finished: they go first.
  state.Body = nullptr;
  state.Done = nullptr;
  {
    // Setting the flag under the lock keeps the notification from falling between a waiter's check
    // and its sleep.
    std::lock_guard<std::mutex> hold(state.DoneLock);
    state.Finished = true;
  }
  state.DoneCv.notify_all();
}

void TWorkerThread::Terminate() { fState->Terminated = true; }
bool TWorkerThread::Terminated() const { return fState->Terminated.load(); }
bool TWorkerThread::Started() const { return fState->Started.load(); }
bool TWorkerThread::Finished() const { return fState->Finished.load(); }
std::exception_ptr TWorkerThread::Escaped() const { return fState->Escaped; }

bool TWorkerThread::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> hold(fState->DoneLock);
  return fState->DoneCv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return fState->Finished.load(); });
}

void TWorkerThread::Join() {
  std::lock_guard<std::mutex> hold(fJoinLock);
  // On the worker's own thread this returns without waiting.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

bool TWorkerThread::Sleep(uint32_t ms) {
  // The condition never holds, so only the time or a stop request ends the wait.
  sync::WaitUntil([] { return false; }, ms, kSliceMs, [this] { return Terminated(); });
  return !Terminated();
}

}  // namespace tw
