/*
 * Wraps a file descriptor with a position of its own and builds a cache of fixed-size records on
 * top. The file class reads and writes with pread and pwrite at that position, so a seek is mere
 * bookkeeping. The cache treats part of the file as a table of records and keeps one contiguous
 * window of it in memory, loaded on a read miss. Writes go to the file first, and the window is
 * then updated or emptied so that it does not serve old data.
 */
#include "core/BlockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Files.h"

namespace tw {

TBlockFile::~TBlockFile() { Close(); }

// The previous file is closed before the new one is tried, so after a failure the object is
// closed, not still on the old file. The error text is optional.
bool TBlockFile::Open(const std::string& path, Mode mode, std::string* error) {
  Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::ReadOnly: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  // A signal can interrupt open before it finishes, which is no real failure, so the call is
  // repeated.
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

// Resetting the descriptor to -1 makes a second call harmless, which matters because Open and the
// destructor both come through here.
void TBlockFile::Close() {
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  fPosition = 0;
  fPath.clear();
}

// Nothing is checked against the file's size. A position past the end is accepted, and a read from
// there returns 0.
int64_t TBlockFile::Seek(int64_t position) {
  if (fFd < 0 || position < 0) return -1;
  fPosition = position;
  return fPosition;
}

int64_t TBlockFile::Size() const {
  if (fFd < 0) return -1;
  struct stat st {};
  if (::fstat(fFd, &st) != 0) return -1;
  return st.st_size;
}

namespace {

// Moves up to count bytes at position with op (pread or pwrite), going on
// after short transfers: the bytes moved, -1 when nothing could be.
template <class Buffer, class Op>
int64_t Transfer(int fd, Buffer* p, int64_t count, int64_t position, Op op) {
  // An error after some bytes have moved returns the partial count; only an error before the first
  // byte gives -1. Callers must therefore compare the result with the count they asked for.
  int64_t done = 0;
  while (done < count) {
    ssize_t n = op(fd, p + done, static_cast<size_t>(count - done), position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

int64_t TBlockFile::Read(void* buffer, int64_t count) {
  if (fFd < 0 || count < 0) return -1;
  const int64_t done = Transfer(fFd, static_cast<char*>(buffer), count, fPosition, ::pread);
  // The position advances by what was really moved and stays put after an error or at the end of
  // the file.
  if (done > 0) fPosition += done;
  return done;
}

int64_t TBlockFile::Write(const void* buffer, int64_t count) {
  if (fFd < 0 || count < 0) return -1;
  const int64_t done = Transfer(fFd, static_cast<const char*>(buffer), count, fPosition, ::pwrite);
  if (done > 0) fPosition += done;
  return done;
}

// ---------------------------------------------------------------------------
// Record cache.

TBlockStreamCache::TBlockStreamCache(TBlockFile* stream, int32_t streamOffset, int32_t streamEntries,
                                     int32_t blockingSize, int32_t maxCacheEntries)
    : fStream(stream),
      fStreamOffset(streamOffset),
      fStreamEntries(std::max(streamEntries, 0)),
      fBlockingSize(std::max(blockingSize, 1)),
      // A window never needs to be larger than the table.
      fMaxEntries(std::max(1, std::min(maxCacheEntries, std::max(fStreamEntries, 1)))) {
  // The buffer holds one record more than the window. The factors are widened first so that the
  // product is not computed in 32 bits.
  fBuffer.assign(static_cast<size_t>(fBlockingSize) * (static_cast<size_t>(fMaxEntries) + 1), 0);
}

bool TBlockStreamCache::ItemInCache(int32_t itemPos) const {
  return fFirstPos >= 0 && itemPos >= fFirstPos && itemPos < fFirstPos + fEntries;
}

void TBlockStreamCache::Flush() {
  fFirstPos = -1;
  fEntries = 0;
}

// Loads a window around p. The old first position must be saved before Flush clears it, and the
// window stays empty if the seek or the read fails, since the buffer may be partly overwritten by
// then.
bool TBlockStreamCache::LoadWindow(int32_t p) {
  if (p < 0 || p >= fStreamEntries || !fStream) return false;
  const int32_t oldFirst = fFirstPos;
  Flush();
  // Places most of the window in the direction of travel. With 8 entries, a first load at 100
  // covers 98 to 105; a step back to 97 then loads 91 to 98.
  int32_t start = (oldFirst >= 0 && p < oldFirst) ? p - (fMaxEntries * 3) / 4 : p - fMaxEntries / 4;
  if (start < 0) start = 0;
  int32_t last = start + fMaxEntries - 1;
  // Near the end the window slides back to stay full: with 1000 records and 8 entries, record 998
  // gives 992 to 999.
  if (last >= fStreamEntries) {
    start = std::max(0, fStreamEntries - fMaxEntries);
    last = fStreamEntries - 1;
  }
  const int64_t pos = static_cast<int64_t>(fStreamOffset) + static_cast<int64_t>(start) * fBlockingSize;
  const int64_t want = static_cast<int64_t>(last - start + 1) * fBlockingSize;
  if (fStream->Seek(pos) != pos) return false;
  if (fStream->Read(fBuffer.data(), want) != want) return false;
  fFirstPos = start;
  fEntries = static_cast<int32_t>(want / fBlockingSize);
  return true;
}

// The pointer leads into the window's buffer, so its contents may change with the next load or
// write. Copy the record to keep it.
const uint8_t* TBlockStreamCache::ReadItem(int32_t itemPos) {
  if (!ItemInCache(itemPos) && !LoadWindow(itemPos)) return nullptr;
  if (!ItemInCache(itemPos)) return nullptr;
  return fBuffer.data() + static_cast<size_t>(itemPos - fFirstPos) * fBlockingSize;
}

int32_t TBlockStreamCache::WriteItem(int32_t itemPos, const uint8_t* buffer) {
  if (itemPos < 0 || itemPos >= fStreamEntries) return kBlockOutOfRange;
  if (!fStream) return kBlockWriteFailed;
  const int64_t pos = static_cast<int64_t>(fStreamOffset) + static_cast<int64_t>(itemPos) * fBlockingSize;
  if (fStream->Seek(pos) != pos) return kBlockSeekFailed;
  // A failed write may have changed part of the record on disk.
  if (fStream->Write(buffer, fBlockingSize) != fBlockingSize) {
    // The window may no longer match the file.
    Flush();
    return kBlockWriteFailed;
  }
  if (ItemInCache(itemPos))
    std::memcpy(fBuffer.data() + static_cast<size_t>(itemPos - fFirstPos) * fBlockingSize, buffer, fBlockingSize);
  return kBlockOk;
}

// Writes a run of bytes that may pass the end of the table and continue at its start. With 10
// records of 100 bytes, 500 bytes from record 8 put 200 at the end and 300 at the start.
int32_t TBlockStreamCache::BlockWrite(int32_t startPos, const uint8_t* buffer, int32_t byteCount) {
  if (startPos < 0 || startPos >= fStreamEntries) return kBlockOutOfRange;
  const int64_t tableBytes = static_cast<int64_t>(fStreamEntries) * fBlockingSize;
  if (byteCount < 0 || byteCount > tableBytes) return kBlockTooLarge;
  if (!fStream) return kBlockWriteFailed;
  const int64_t startByte = static_cast<int64_t>(startPos) * fBlockingSize;
  const int64_t first = std::min<int64_t>(byteCount, tableBytes - startByte);
  const int64_t rest = byteCount - first;
  // The window is emptied so that no stale copy of the written items is served.
  Flush();
  int64_t pos = fStreamOffset + startByte;
  if (fStream->Seek(pos) != pos) return kBlockSeekFailed;
  if (fStream->Write(buffer, first) != first) return kBlockWriteFailed;
  int64_t end = startByte + first;
  if (rest > 0) {
    pos = fStreamOffset;
    if (fStream->Seek(pos) != pos) return kBlockSeekFailed;
    if (fStream->Write(buffer + first, rest) != rest) return kBlockWriteFailed;
    end = rest;
  }
  // Returns the record after the last one touched, counting a partial record as whole: 300 bytes
  // at the start give 3, and 250 bytes from record 2 end at byte 450 and give 5. A run that ends
  // exactly at the table's end gives the record count, not 0, so a caller must wrap it before
  // using it as a start.
  return static_cast<int32_t>((end + fBlockingSize - 1) / fBlockingSize);
}

}  // namespace tw
