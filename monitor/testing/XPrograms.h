#pragma once
// Running the desktop programs on a real X display in tests: an X server of
// the test's own (Xvfb, 1280 × 800) and the environment a program started
// there as a user would gets.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor/testing/XWindows.h"

namespace tw::testing {

class TempDir;

// An Xvfb on a free display, stopped with the object.
class TXvfb {
 public:
  TXvfb();
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  // ":<n>", empty when the server did not start.
  const std::string& Display() const { return fDisplay; }
  // A client of the display, once it answers (within 10 s); nullptr otherwise.
  std::unique_ptr<TXDisplayClient> Connect() const;

 private:
  pid_t fPid = -1;
  std::string fDisplay;
};

// This process's environment without its display, platform, TAPEWARDEN_ and
// leak-checker settings, plus the display, Qt's X platform, home as
// TAPEWARDEN_HOME and a leak-checker exception for the session bus library
// that Qt's X platform loads (written into home).
std::vector<std::string> XProgramEnvironment(const std::string& display, const TempDir& home);

}  // namespace tw::testing
