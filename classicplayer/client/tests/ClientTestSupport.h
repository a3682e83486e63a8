#pragma once
// Test support of the classic client: the owner's thread of a test (calls
// posted from other threads wait in a queue until the test runs them) and
// day counts written as dates.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "classicplayer/client/LoggerClientMod.h"

namespace tw::testing {

// The day count of a date and time (UTC or local, as the test means it).
inline DayTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  DateTimeParts p;
  p.year = y;
  p.month = mo;
  p.day = d;
  p.hour = h;
  p.minute = mi;
  p.second = s;
  return EncodeDateTime(p);
}

class TCallQueue {
 public:
  TPostToOwner Poster() {
    return [this](std::function<void()> call) {
      {
        std::lock_guard<std::mutex> lock(fLock);
        fCalls.push_back(std::move(call));
      }
      fPosted.notify_all();
    };
  }

  // Runs posted calls until pred holds; false when ms passed first.
  bool RunUntil(const std::function<bool()>& pred, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      RunPending();
      if (pred()) return true;
      std::unique_lock<std::mutex> lock(fLock);
      if (!fPosted.wait_until(lock, deadline, [this] { return !fCalls.empty(); })) return pred();
    }
  }

  // Runs what is queued now (and what those calls post).
  void RunPending() {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard<std::mutex> lock(fLock);
        if (fCalls.empty()) return;
        call = std::move(fCalls.front());
        fCalls.pop_front();
      }
      call();
    }
  }

  size_t Waiting() {
    std::lock_guard<std::mutex> lock(fLock);
    return fCalls.size();
  }

 private:
  std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<std::function<void()>> fCalls;
};

}  // namespace tw::testing
