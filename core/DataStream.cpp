/*
 * Implements streams over a byte vector and over a file descriptor, both keeping their place in
 * fPos, which Read and Write advance and Seek sets. The file form hands fPos to pread and pwrite,
 * so the descriptor's own offset plays no part. In both, Seek from the end asks GetSize; each
 * therefore overrides the base GetSize, which is built on Seek and would otherwise recurse without
 * end.
 */
#include "core/DataStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw {

int64_t TDataStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

int64_t TMemoryDataStream::Read(void* buffer, int64_t count) {
  // Negative when the position lies past the end, which Seek permits; nothing is copied then.
  int64_t n = std::min<int64_t>(count, GetSize() - fPos);
  if (n <= 0) return 0;
  std::memcpy(buffer, fData.data() + fPos, static_cast<size_t>(n));
  fPos += n;
  return n;
}

int64_t TMemoryDataStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing past the end fills the gap with zeros: with 4 bytes held and position 6, writing 2
  // bytes gives size 8, and bytes 4 and 5 are zero.
  if (fPos + count > GetSize()) fData.resize(static_cast<size_t>(fPos + count));
  std::memcpy(fData.data() + fPos, buffer, static_cast<size_t>(count));
  fPos += count;
  return count;
}

int64_t TMemoryDataStream::Seek(int64_t offset, Origin origin) {
  int64_t p = origin == soBeginning ? offset : origin == soCurrent ? fPos + offset : GetSize() + offset;
  fPos = std::max<int64_t>(0, p);
  return fPos;
}

void TMemoryDataStream::SetSize(int64_t size) {
  fData.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
  fPos = std::min(fPos, GetSize());
}

void TMemoryDataStream::Clear() {
  fData.clear();
  fPos = 0;
}

TFileDataStream::TFileDataStream(const std::string& fileName, Mode mode) : fFileName(fileName) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  fFd = ::open(fileName.c_str(), flags, 0644);
  if (fFd < 0)
    throw EStreamError(std::string(mode == fmCreate ? "Unable to create the file \"" : "Unable to open the file \"") +
                       fileName + "\"!");
}

TFileDataStream::~TFileDataStream() {
  if (fFd >= 0) ::close(fFd);
}

int64_t TFileDataStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::pread(fFd, p + done, static_cast<size_t>(count - done), fPos);
    if (n < 0 && errno == EINTR) continue;
    // End of file and an error both end the loop; the caller sees just a short count, and fPos
    // stands after the last byte read.
    if (n <= 0) break;
    done += n;
    fPos += n;
  }
  return done;
}

int64_t TFileDataStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::pwrite(fFd, p + done, static_cast<size_t>(count - done), fPos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
    fPos += n;
  }
  return done;
}

int64_t TFileDataStream::Seek(int64_t offset, Origin origin) {
  int64_t p = origin == soBeginning ? offset : origin == soCurrent ? fPos + offset : GetSize() + offset;
  fPos = std::max<int64_t>(0, p);
  return fPos;
}

bool TFileDataStream::NextFileRun(int& Handle, int64_t& Offset, int64_t& Count) {
  // The outputs are set even when the answer is false. The position stays put until SkipSent or
  // another call moves it.
  Handle = fFd;
  Offset = fPos;
  Count = GetSize() - fPos;
  return fFd >= 0 && Count > 0;
}

int64_t TFileDataStream::GetSize() {
  struct stat st {};
  if (::fstat(fFd, &st) != 0) return 0;
  return st.st_size;
}

}  // namespace tw
