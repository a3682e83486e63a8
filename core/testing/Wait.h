#pragma once
// Waiting for an event in tests: the condition is polled until it holds or
// the deadline passes. Deadlines are many times what the event needs, so a
// test holds on a loaded machine; the default suits anything that happens
// well within a second on an idle one.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tw::testing {

inline constexpr int kWaitMs = 30000;

// Polls pred every pollMs until it holds or ms have passed; its last value.
bool WaitUntil(const std::function<bool()>& pred, int ms = kWaitMs, int pollMs = 10);

// A bound on the end of an object whose destructor joins its thread (a
// recorder, a player asked to stop): a fault that keeps the thread running
// would hold the test in that destructor until CTest's time-out. Declared
// before the object and armed once the object is asked to end, it ends the
// test program with a message (a failure) when it is not destroyed within
// ms; the bound must exceed the test's own waits after the arming, so that
// they fail first with their own messages.
class EndDeadline {
 public:
  EndDeadline() = default;
  ~EndDeadline();
  EndDeadline(const EndDeadline&) = delete;
  EndDeadline& operator=(const EndDeadline&) = delete;

  // Once; what names what has to end.
  void Arm(int ms, const std::string& what);

 private:
  std::mutex fLock;
  std::condition_variable fEnded;
  bool fDone = false;
  std::thread fWatch;
};

}  // namespace tw::testing
