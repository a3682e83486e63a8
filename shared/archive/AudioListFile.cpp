/*
 * Keeps its own position beside the descriptor and hands it to pread and pwrite, so the kernel's
 * file offset is never moved. A stream must be opened first: Seek, Size, Read and Write answer -1
 * on a closed one. A transfer goes on until the count is met, the file ends or an error comes,
 * then moves the position by what was really done.
 */
#include "shared/archive/AudioListFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"

namespace tw {

AudioListFile::~AudioListFile() { Close(); }

bool AudioListFile::Open(const std::string& path, Mode mode, std::string* error) {
  Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::ReadOnly: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  // A signal can interrupt open before it yields a descriptor; that one error is tried again.
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = "Unable to open " + path + ": " + ErrnoText(errno);
    return false;
  }
  fFd = fd;
  fPath = path;
  fPosition = 0;
  return true;
}

void AudioListFile::Close() {
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  fPosition = 0;
  fPath.clear();
}

int64_t AudioListFile::Seek(int64_t position) {
  if (fFd < 0 || position < 0) return -1;
  fPosition = position;
  return fPosition;
}

int64_t AudioListFile::Size() const {
  if (fFd < 0) return -1;
  struct stat st {};
  if (::fstat(fFd, &st) != 0) return -1;
  return st.st_size;
}

int64_t AudioListFile::Read(void* buffer, int64_t count) {
  if (fFd < 0 || count < 0) return -1;
  auto* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fFd, p + done, static_cast<size_t>(count - done), fPosition + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes were moved is answered as a short count: of 100 bytes asked, 60
      // done gives 60 and a position 60 further.
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  fPosition += done;
  return done;
}

int64_t AudioListFile::Write(const void* buffer, int64_t count) {
  if (fFd < 0 || count < 0) return -1;
  const auto* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fFd, p + done, static_cast<size_t>(count - done), fPosition + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  fPosition += done;
  return done;
}

}  // namespace tw
