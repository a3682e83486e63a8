#pragma once
// Test support for runs of the real tapewarden program: a temporary home with
// its configuration and virtual sound devices, the environment that points
// the program at it, and starting and stopping the program.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "core/testing/TempDir.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw::testing {

// Polls `pred` every pollMs until it holds or `ms` have passed; its last value.
bool WaitUntil(const std::function<bool()>& pred, int ms, int pollMs = 50);

// A free TCP port on the loopback interface (0 when none could be had).
int FreeLoopbackPort();

// Sets up the options of a test run: group 1 dual mono on input 1 with both
// channels archived and a delayed player (5 s) on output 1, group 2 stereo on
// input 2 with its archive; archives keep one day; the service port `port`.
void SetProgramTestOptions(TAudioLoggerOptions& o, int port);

// Writes `options` as home/Tapewarden.config and a sound set-up of two
// virtual inputs and one virtual output as home/audio.conf; false (the
// reason in *error) when the configuration cannot be saved.
bool WriteProgramHome(const TempDir& home, const TAudioLoggerOptions& options, std::string* error = nullptr);

// The environment of a run in `home`: this process's environment without its
// TAPEWARDEN_ variables, plus the home and data folders in `home`, the
// virtual sound devices of home/audio.conf, the event log home/events.log,
// a settle wait of 200 ms and spools of 2 minutes.
std::vector<std::string> ProgramEnvironment(const TempDir& home);

// What the program has written to home/events.log ("" before it exists).
std::string ProgramEvents(const TempDir& home);

// Starts a program (args[0] is its path) with exactly `env`; its pid, or -1.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env);
// Waits for the process; its exit code (128 + signal when a signal ended it),
// or -1 when it did not end within `ms`.
int WaitExit(pid_t pid, int ms);
// Asks the process to stop (SIGTERM); kills it when it has not ended within `ms`.
void StopProgram(pid_t pid, int ms);

// Kills a program the test started, whatever way the test ends.
struct ChildGuard {
  pid_t pid = -1;
  ChildGuard() = default;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();
};

}  // namespace tw::testing
