// The Tapewarden service program: with -install or -uninstall it registers or
// removes the service, otherwise it runs the logger (in the foreground when
// started from a shell; SIGTERM or SIGINT stop it).
#include "core/BrokenPipes.h"
#include "service/app/TapewardenService.h"

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  tw::TTapewardenService service;
  return tw::RunService(service, argc, argv);
}
