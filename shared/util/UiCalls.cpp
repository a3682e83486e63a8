#include "shared/util/UiCalls.h"

#include <algorithm>
#include <chrono>

namespace tw {

void RunUiCall(const std::function<void()>& call) noexcept {
  try {
    if (call) call();
  } catch (...) {
    // Swallowed: no poster takes an outcome back (a gate's caller waits until
    // the call has run, not for how it ended), and the UI loop must go on
    // with the calls that follow. A call reports its own failures.
  }
}

void TUiCallQueue::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fCalls.push_back(std::move(call));
  }
  fPosted.notify_all();
}

TUiPoster TUiCallQueue::Poster() {
  return [this](std::function<void()> call) { Post(std::move(call)); };
}

size_t TUiCallQueue::RunPending() {
  size_t run = 0;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(fLock);
      if (fCalls.empty()) return run;
      call = std::move(fCalls.front());
      fCalls.pop_front();
    }
    RunUiCall(call);
    ++run;
  }
}

bool TUiCallQueue::RunUntil(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    RunPending();
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // Posts wake the wait; pred is looked at again every few milliseconds.
    std::unique_lock<std::mutex> lock(fLock);
    fPosted.wait_until(lock, std::min(end, now + std::chrono::milliseconds(5)), [this] { return !fCalls.empty(); });
  }
}

size_t TUiCallQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fCalls.size();
}

TUiCallGate::TUiCallGate(TUiPoster post) : fPost(std::move(post)), fState(std::make_shared<State>()) {}

bool TUiCallGate::Call(std::function<void()> call) {
  auto state = fState;
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(state->Lock);
    if (state->Cancelled) return false;
  }
  fPost([state, done, call = std::move(call)] {
    {
      std::lock_guard<std::mutex> lock(state->Lock);
      if (state->Cancelled) return;
    }
    RunUiCall(call);
    {
      std::lock_guard<std::mutex> lock(state->Lock);
      *done = true;
    }
    state->Changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->Lock);
  state->Changed.wait(lock, [&] { return *done || state->Cancelled; });
  return *done;
}

void TUiCallGate::Cancel() {
  {
    std::lock_guard<std::mutex> lock(fState->Lock);
    fState->Cancelled = true;
  }
  fState->Changed.notify_all();
}

bool TUiCallGate::Cancelled() const {
  std::lock_guard<std::mutex> lock(fState->Lock);
  return fState->Cancelled;
}

}  // namespace tw
