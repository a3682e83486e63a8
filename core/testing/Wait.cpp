#include "core/testing/Wait.h"

#include <chrono>
#include <thread>

namespace tw::testing {

bool WaitUntil(const std::function<bool()>& pred, int ms, int pollMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return pred();
}

}  // namespace tw::testing
