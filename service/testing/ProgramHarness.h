#pragma once
// Test support for runs of the real tapewarden program: a temporary home with
// its configuration and virtual sound devices, the environment that points
// the program at it, and starting and stopping the program. TRunningLogger
// does all of it for the tests of the clients and the service.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/TempDir.h"
#include "core/testing/Wait.h"
#include "platform/time/Clock.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw::testing {

// A free TCP port on the loopback interface (0 when none could be had).
int FreeLoopbackPort();

// Sets up the options of a test run: group 1 dual mono on input 1 with both
// channels archived and a delayed player (5 s) on output 1, group 2 stereo on
// input 2 with its archive; archives keep one day; the service port `port`.
void SetProgramTestOptions(TAudioLoggerOptions& o, int port);

// Writes `options` as home/Tapewarden.config and a sound set-up of one
// virtual output and as many virtual inputs as the groups record from (two
// at the least) as home/audio.conf; false (the reason in *error) when the
// configuration cannot be saved.
bool WriteProgramHome(const TempDir& home, const TAudioLoggerOptions& options, std::string* error = nullptr);

// The environment of a run in `home`: this process's environment without its
// TAPEWARDEN_ variables, plus the home and data folders in `home`, the
// virtual sound devices of home/audio.conf, the event log home/events.log,
// a settle wait of 200 ms and spools of 2 minutes.
std::vector<std::string> ProgramEnvironment(const TempDir& home);

// What the program has written to home/events.log ("" before it exists).
std::string ProgramEvents(const TempDir& home);

// The tapewarden program of this build.
const std::string& LoggerProgram();

// How often `what` stands in `text` (a line in the events a run logged, say).
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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

// One GET of "/Logger?" + query from the control server on 127.0.0.1:port,
// with Basic credentials when user or password is given; the reply is read
// until the server closes. Code 0 when no reply came within timeoutMs.
struct TLoggerReply {
  int Code = 0;
  std::string Head;  // status line and headers, with their line ends
  std::string Body;
};
TLoggerReply LoggerGet(int port, const std::string& query, const std::string& user, const std::string& password,
                       int timeoutMs = 10000);

// How a TRunningLogger is set up.
struct TLoggerSetup {
  // The folder name's prefix in the temporary folder.
  std::string Prefix = "tw-logger";
  // The program; the tapewarden of this build by default.
  std::string Program;
  // The accounts: "user" (any user name but ADMIN logs in as the user) and "ADMIN".
  std::string UserPassword = "listen-only";
  std::string AdminPassword = "control-room";
  // Changes to the standard test options (SetProgramTestOptions) before they are written.
  std::function<void(TAudioLoggerOptions&)> Options;
  // Runs when the home is ready, before the program starts (pictures, skim marks).
  std::function<void(const TempDir& home)> Prepare;
  // Further environment entries ("NAME=value").
  std::vector<std::string> Environment;
  // How long Start waits for the first "status" reply.
  int StartTimeOutMs = 30000;
};

// One dual-mono group on a click input (a click on every whole second),
// channel 1 archived at 128 kbit/s in clips of a minute, its delayed player
// 10 s behind, the second group off; moreAudio gives further lines of the
// sound set-up (an output's, say).
TLoggerSetup ClickChannelSetup(const std::string& prefix,
                               std::function<std::string(const TempDir& home)> moreAudio = {});

// The real logger in a temporary home: the standard test options with the
// control server on a free port, the two accounts, the virtual sound devices.
// Start runs it and waits until it answers "status"; the destructor stops it
// and removes the home.
class TRunningLogger {
 public:
  explicit TRunningLogger(TLoggerSetup setup = {});
  ~TRunningLogger();
  TRunningLogger(const TRunningLogger&) = delete;
  TRunningLogger& operator=(const TRunningLogger&) = delete;

  // False with the reason (and the program's events) in Error.
  bool Start();
  // Asks the program to stop (SIGTERM) and waits up to ms; kills it after that.
  void Stop(int ms = 20000);
  bool Running() const { return fPid > 0; }

  int Port() const { return fPort; }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  const TempDir& Home() const { return *fHome; }
  std::string File(const std::string& name) const { return fHome->File(name); }
  pid_t Pid() const { return fPid; }
  const TLoggerSetup& Setup() const { return fSetup; }
  // The configuration text the program was given.
  const std::string& Config() const { return fConfig; }
  // When the first "status" reply came (UTC).
  DayTime StartedAt() const { return fStartedAt; }
  // What the program has logged so far.
  std::string Events() const;
  const std::string& Error() const { return fError; }
  // LoggerGet on this logger, as ADMIN by default.
  TLoggerReply Get(const std::string& query) const;
  TLoggerReply Get(const std::string& query, const std::string& user, const std::string& password) const;
  // A cell of the first channel's row of the "status" reply ("" when it has none).
  std::string StatusCell(size_t column) const;
  // Waits up to ms until the first channel's archiver has archived the audio up to `ticks` (UTC).
  bool WaitArchived(int64_t ticks, int ms = 120000) const;

 private:
  TLoggerSetup fSetup;
  std::unique_ptr<TempDir> fHome;
  int fPort = 0;
  pid_t fPid = -1;
  std::string fConfig;
  DayTime fStartedAt = 0;
  std::string fError;
};

}  // namespace tw::testing
