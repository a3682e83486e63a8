#pragma once
// Waiting for an event in tests: the condition is polled until it holds or
// the deadline passes. Deadlines are many times what the event needs, so a
// test holds on a loaded machine; the default suits anything that happens
// well within a second on an idle one.
#include <functional>

namespace tw::testing {

inline constexpr int kWaitMs = 30000;

// Polls pred every pollMs until it holds or ms have passed; its last value.
bool WaitUntil(const std::function<bool()>& pred, int ms = kWaitMs, int pollMs = 10);

}  // namespace tw::testing
