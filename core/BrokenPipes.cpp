/*
 * Replaces the default SIGPIPE action through std::call_once, so threads arriving together wait
 * until the one sigaction call is done.
 */
#include "core/BrokenPipes.h"

#include <signal.h>

#include <mutex>

namespace tw {

namespace {
extern "C" void OnBrokenPipe(int) {}
}  // namespace

void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnBrokenPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace tw
