// The Tapewarden service program: with -install or -uninstall it registers or
// removes the service, otherwise it runs the logger (in the foreground when
// started from a shell; SIGTERM or SIGINT stop it).
//
// TAPEWARDEN_TEST_CLOCK_STEPS ("<Unix ms>:<ms>,…", with slews "<Unix
// ms>:<ppm>:<ms>" among them) steps or slews the program's wall clock at
// those times, for tests of what a clock that is set does to a running
// logger; unset, the program runs on the system clock.
#include <cstdlib>
#include <memory>

#include "core/BrokenPipes.h"
#include "platform/time/Clock.h"
#include "service/app/TapewardenService.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  std::unique_ptr<tw::SteppedClock> stepped;
  if (const char* steps = std::getenv("TAPEWARDEN_TEST_CLOCK_STEPS")) {
    stepped = std::make_unique<tw::SteppedClock>(tw::ParseClockSteps(steps));
    tw::SetClock(stepped.get());
  }
  int rc = 0;
  {
    tw::TTapewardenService service;
    rc = tw::RunService(service, argc, argv);
  }
  tw::SetClock(nullptr);
  return rc;
}
