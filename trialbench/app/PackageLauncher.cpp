/*
 * Starts dpkg as a detached process that reads the package through a descriptor it inherits.
 */
#include "trialbench/app/PackageLauncher.h"

#include "core/Files.h"
#include "platform/service/Spawn.h"

namespace tw {

TDpkgPackageLauncher::TDpkgPackageLauncher(std::string dpkg) : fDpkg(std::move(dpkg)) {}

std::vector<std::string> TDpkgPackageLauncher::Argv(int handle) const {
  // For handle 7 the last argument is "/proc/self/fd/7". "self" is the process that opens the
  // path, so the descriptor must be open in dpkg under the same number.
  return {fDpkg, "-i", "--", "/proc/self/fd/" + std::to_string(handle)};
}

bool TDpkgPackageLauncher::Launch(int handle, const std::string& path, std::string* error) {
  TDetachedStart start;
  start.Argv = Argv(handle);
  start.Environment = CurrentEnvironment();
  start.LogPath = path + ".log";
  start.WorkingFolder = ExtractFileDir(path);
  start.KeepDescriptors = {handle};
  pid_t pid = 0;
  return SpawnDetached(start, pid, error);
}

}  // namespace tw
