/*
 * Resets the kernel's peak mark, runs the function and subtracts two readings of
 * /proc/self/status.
 */
#include "client/testing/MemoryPeak.h"

#include <fstream>
#include <sstream>

namespace tw::testing {

namespace {

// A "<key>: <n> kB" line of /proc/self/status, in bytes; -1 when missing.
int64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a longer key with the same beginning does not count.
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    std::istringstream value(line.substr(key.size() + 1));
    int64_t kib = -1;
    value >> kib;
    // "VmHWM: 2048 kB" gives 2097152.
    return kib < 0 ? -1 : kib * 1024;
  }
  return -1;
}

}  // namespace

int64_t PeakMemoryGrowth(const std::function<void()>& fn, std::string* why) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    // Flushed so that a refused write shows in the stream's state before it is tested.
    reset.flush();
    if (!reset) {
      if (why) *why = "The peak resident size cannot be reset (/proc/self/clear_refs).";
      return -1;
    }
  }
  const int64_t start = StatusBytes("VmRSS");
  fn();
  const int64_t peak = StatusBytes("VmHWM");
  if (start < 0 || peak < 0) {
    if (why) *why = "The resident sizes cannot be read (/proc/self/status).";
    return -1;
  }
  return peak > start ? peak - start : 0;
}

}  // namespace tw::testing
