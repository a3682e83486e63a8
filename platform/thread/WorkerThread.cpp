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
  if (set && !fManualReset) fIsSet = false;
  return set;
}

bool WaitUntil(const std::function<bool()>& condition, uint32_t boundMs, uint32_t pollMs,
               const std::function<bool()>& stop) {
  const int64_t start = MonotonicMs();
  for (;;) {
    if (condition()) return true;
    if (stop && stop()) return false;
    const int64_t waited = MonotonicMs() - start;
    if (waited >= boundMs) return false;
    GetClock().SleepMs(static_cast<uint32_t>(std::min<int64_t>(std::max<uint32_t>(pollMs, 1), boundMs - waited)));
  }
}

TWorkerThread::~TWorkerThread() {
  Terminate();
  Join();
}

bool TWorkerThread::Start(std::function<void()> body, std::function<void()> done) {
  if (fStarted.exchange(true)) return false;
  fBody = std::move(body);
  fDone = std::move(done);
  std::lock_guard<std::mutex> hold(fJoinLock);
  fThread = std::thread([this] { Run(); });
  return true;
}

void TWorkerThread::Run() {
  try {
    if (fBody) fBody();
  } catch (...) {
    fEscaped = std::current_exception();
  }
  try {
    if (fDone) fDone();
  } catch (...) {
    // The owner's handler failed; the thread still ends as finished, so that
    // nobody waits for it in vain. What the handler had to tell is lost with it.
  }
  {
    std::lock_guard<std::mutex> hold(fDoneLock);
    fFinished = true;
  }
  fDoneCv.notify_all();
}

void TWorkerThread::Terminate() { fTerminated = true; }

bool TWorkerThread::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> hold(fDoneLock);
  return fDoneCv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return fFinished.load(); });
}

void TWorkerThread::Join() {
  std::lock_guard<std::mutex> hold(fJoinLock);
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

bool TWorkerThread::Sleep(uint32_t ms) {
  WaitUntil([] { return false; }, ms, kSliceMs, [this] { return Terminated(); });
  return !Terminated();
}

}  // namespace tw
