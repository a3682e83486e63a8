#pragma once
// The memory a piece of code takes at its peak, for the tests that bound
// what a hostile peer can make a client hold: the process's peak resident
// size is reset to its current size (Linux: "5" into /proc/self/clear_refs),
// the code runs, and the peak is read back. It measures memory, not time,
// so a loaded machine does not change it; what other threads of the test
// allocate meanwhile counts too (a bound with a margin of a few megabytes
// allows for that).
#include <cstdint>
#include <functional>
#include <string>

namespace tw::testing {

// How far the peak resident size rose above the size at the start while fn
// ran (bytes); -1, with the reason in *why, when the peak cannot be reset or
// read.
int64_t PeakMemoryGrowth(const std::function<void()>& fn, std::string* why = nullptr);

}  // namespace tw::testing
