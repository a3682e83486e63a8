#pragma once
// Starting a program detached from this process: its own session,
// reparented to init by a double fork, so it outlives the caller and is
// never waited for. The service manager starts services this way, the
// launcher the other programs and the package installer.
#include <string>
#include <vector>

#include <sys/types.h>

namespace tw {

struct TDetachedStart {
  // Argv[0]: the program's full path (no search on PATH).
  std::vector<std::string> Argv;
  // Exactly the environment the program gets ("NAME=value").
  std::vector<std::string> Environment;
  // Standard output and error are appended here.
  std::string LogPath = "/dev/null";
  std::string WorkingFolder = "/";
  // Descriptors the program inherits under their own numbers; every other
  // descriptor of this process above 2 is closed for it.
  std::vector<int> KeepDescriptors;
};

// Starts the program with standard input on /dev/null, a clean signal mask,
// default signal dispositions and umask 022. True once it has been executed;
// pid is its process id. False with the reason in *error when it could not
// be started (the log cannot be opened, the folder or the program is
// missing, no process could be made).
bool SpawnDetached(const TDetachedStart& start, pid_t& pid, std::string* error = nullptr);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace tw
