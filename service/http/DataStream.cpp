/*
 * Gives reply bodies held in memory or in a file the same read, write, seek and size behaviour.
 * Each stream has one position, which reads and writes share and advance, so a read after a write
 * goes on where the write ended. The memory stream keeps that position itself; the file stream
 * leaves it to the descriptor that its constructor opens and its destructor closes. A seek to an
 * impossible place raises nothing, so callers learn from the returned position where they really
 * are.
 */
#include "service/http/DataStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "shared/core/Files.h"

namespace tw {

int64_t TDataStream::Size() {
  // The position is saved first because asking for the end moves it. Both seeks go to the derived
  // class, whose Seek must therefore support soEnd.
  int64_t pos = Position();
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

int64_t TMemoryDataStream::Read(void* buffer, int64_t count) {
  int64_t size = static_cast<int64_t>(fData.size());
  if (count <= 0 || fPosition >= size) return 0;
  // With 10 bytes held and the position at 8, a request for 5 copies 2; the next call returns 0.
  int64_t n = std::min(count, size - fPosition);
  std::memcpy(buffer, fData.data() + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TMemoryDataStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing 4 bytes at position 8 of 10 grows the data to 12; a write that ends inside it leaves
  // the size alone.
  size_t end = static_cast<size_t>(fPosition + count);
  if (end > fData.size()) fData.resize(end);
  std::memcpy(fData.data() + fPosition, buffer, static_cast<size_t>(count));
  fPosition += count;
  return count;
}

int64_t TMemoryDataStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t size = static_cast<int64_t>(fData.size());
  int64_t p = origin == TSeekOrigin::soBeginning ? offset
              : origin == TSeekOrigin::soCurrent ? fPosition + offset
                                                 : size + offset;
  fPosition = std::clamp<int64_t>(p, 0, size);
  return fPosition;
}

TFileDataStream::TFileDataStream(const std::string& fileName, Mode mode) : fFileName(fileName) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::ReadOnly: flags |= O_RDONLY; break;
    case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
  }
  fHandle = ::open(fileName.c_str(), flags, 0644);
  if (fHandle < 0)
    throw std::runtime_error("Unable to open the file \"" + fileName + "\": " + ErrnoText(errno) + ".");
}

TFileDataStream::~TFileDataStream() {
  if (fHandle >= 0) ::close(fHandle);
}

int64_t TFileDataStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  ssize_t rc;
  do {
    rc = ::read(fHandle, buffer, static_cast<size_t>(count));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw std::runtime_error("Unable to read the file \"" + fFileName + "\": " + ErrnoText(errno) + ".");
  return rc;
}

int64_t TFileDataStream::Write(const void* buffer, int64_t count) {
  const char* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t rc = ::write(fHandle, p + done, static_cast<size_t>(count - done));
    // A signal arrived before anything was written, so the same part is tried again. A short write
    // goes on from done.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) throw std::runtime_error("Unable to write the file \"" + fFileName + "\": " + ErrnoText(errno) + ".");
    done += rc;
  }
  return done;
}

int64_t TFileDataStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t p = ::lseek(fHandle, offset, whence);
  // A refused seek leaves the offset where it was, and this reports it.
  if (p < 0) p = ::lseek(fHandle, 0, SEEK_CUR);
  return p;
}

int64_t TFileDataStream::Size() {
  struct stat st {};
  if (::fstat(fHandle, &st) != 0) return 0;
  return st.st_size;
}

}  // namespace tw
