/*
 * Marks a running program with a shared flock on a per-name lock file; closing the descriptor
 * releases it, and Exists probes by asking for an exclusive lock that a shared holder blocks.
 */
#include "platform/store/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"
#include "platform/store/Folders.h"

namespace tw {

std::string TNamedMutex::LockFileName(const std::string& name) {
  std::string folder = GetEnvOr("XDG_RUNTIME_DIR", "");
  if (folder.empty() || folder.front() != '/') folder = "/tmp/tapewarden-" + std::to_string(::geteuid());
  return JoinPath(folder, name + ".lock");
}

TNamedMutex::TNamedMutex(const std::string& name) : fFileName(LockFileName(name)) {
  const std::string folder = ExtractFileDir(fFileName);
  if (!DirectoryExists(folder) && ::mkdir(folder.c_str(), 0700) != 0) return;
  fFd = ::open(fFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fFd >= 0 && ::flock(fFd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fFd);
    fFd = -1;
  }
}

TNamedMutex::~TNamedMutex() {
  if (fFd >= 0) ::close(fFd);
}

bool TNamedMutex::Exists(const std::string& name) {
  const int fd = ::open(LockFileName(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The probe sees holders in this process too: flock ties a lock to the open file description,
  // and this open made a new one.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace tw
