/*
 * Polls a condition up to a deadline, and runs a watcher thread that ends the whole process unless
 * its owner is destroyed in time.
 */
#include "core/testing/Wait.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tw::testing {

bool WaitUntil(const std::function<bool()>& pred, int ms, int pollMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  // One more look after the deadline catches a condition that came true during the last sleep, and
  // makes pred run at least once even when ms is 0.
  return pred();
}

EndDeadline::~EndDeadline() {
  {
    // Setting the flag under the watcher's lock keeps the wake-up from falling between its check
    // and its sleep.
    std::lock_guard<std::mutex> hold(fLock);
    fDone = true;
  }
  fEnded.notify_all();
  if (fWatch.joinable()) fWatch.join();
}

void EndDeadline::Arm(int ms, const std::string& what) {
  if (fWatch.joinable()) return;
  fWatch = std::thread([this, ms, what] {
    std::unique_lock<std::mutex> hold(fLock);
    if (fEnded.wait_for(hold, std::chrono::milliseconds(ms), [&] { return fDone; })) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\nFailure: %s did not end within %d ms of being asked to; the test program ends here.\n",
                 what.c_str(), ms);
    std::fflush(stderr);
    // _Exit runs no destructors, so a stuck join cannot hold it up; nor does it have to flush
    // streams, hence the calls before it.
    std::_Exit(1);
  });
}

}  // namespace tw::testing
