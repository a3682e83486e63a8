#pragma once
// Tests that need something a run may lack (root rights, a small file system
// mounted for them) skip where it is missing, and show as skipped. A CI run
// (CI=true) runs as root and can mount them: there a test that would skip
// fails instead, so that none goes untried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tw::testing {

inline bool InCiRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace tw::testing

// Ends the test for want of `why` (a text): skipped, or failed in a CI run.
#define TW_SKIP_FOR_WANT_OF(why)                                                    \
  do {                                                                              \
    if (::tw::testing::InCiRun()) GTEST_FAIL() << (why) << " (a CI run must have it)"; \
    GTEST_SKIP() << (why);                                                          \
  } while (0)
