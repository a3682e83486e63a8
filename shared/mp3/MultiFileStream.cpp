#include "shared/mp3/MultiFileStream.h"

#include <algorithm>

#include "core/Files.h"

namespace tw {

TMultiFileStream::TMultiFileStream(bool aStreamCanSeek) : fStreamCanSeek(aStreamCanSeek) {}

TMultiFileStream::~TMultiFileStream() { Clear(); }

void TMultiFileStream::CloseCurrent() { fCurrentSourceStream.reset(); }

void TMultiFileStream::Clear() {
  CloseCurrent();
  fFileList.Clear();
  fCurrentFileIndex = -1;
  fTotalFileBytes = fTotalBytesRead = fFirstFileOffset = fLastFileMaxPosition = fLastFileSize = 0;
}

void TMultiFileStream::AddFile(const std::string& fileName) {
  int64_t size = FileSizeOf(fileName);
  if (size < 0) throw EStreamError("Unable to access the file \"" + fileName + "\"!");
  // Every file added is one item of its own (identified by its place), so a
  // file that is listed twice is also read twice and the sizes add up.
  TFileItem* item = fFileList.Add(fileName, std::to_string(fFileList.Count()), false);
  item->ByteSize = size;
  fTotalFileBytes += size;
  fLastFileMaxPosition = size;
  fLastFileSize = size;
}

int64_t TMultiFileStream::FileSize(int index) const {
  const TFileItem* item = fFileList.FileItems(index);
  return item ? std::max<int64_t>(0, item->ByteSize) : 0;
}

int64_t TMultiFileStream::LogicalSize() const {
  int64_t size = fTotalFileBytes - fFirstFileOffset;
  if (fLastFileMaxPosition > 0 && fLastFileMaxPosition < fLastFileSize) size -= fLastFileSize - fLastFileMaxPosition;
  // Offsets past each other (a range over the part of a clip not recorded
  // yet) give an empty stream, never a negative size.
  return std::max<int64_t>(0, size);
}

void TMultiFileStream::OpenNextFile() {
  CloseCurrent();
  if (fFileList.Count() == 0 || fCurrentFileIndex >= fFileList.Count() - 1) return;
  ++fCurrentFileIndex;
  try {
    fCurrentSourceStream = std::make_unique<TFileDataStream>(fFileList.FileItems(fCurrentFileIndex)->FileName,
                                                             TFileDataStream::fmOpenRead);
  } catch (const EStreamError&) {
    return;
  }
  if (fCurrentFileIndex == 0 && fFirstFileOffset > 0) fCurrentSourceStream->SetPosition(fFirstFileOffset);
}

int64_t TMultiFileStream::Read(void* buffer, int64_t count) {
  // Only the very first read opens a file here: after a file that could not
  // be opened the data ends, rather than going on with the next file's bytes
  // at the wrong place.
  if (!fCurrentSourceStream && fCurrentFileIndex < 0) OpenNextFile();
  count = std::min(count, LogicalSize() - fTotalBytesRead);
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (fCurrentSourceStream && done < count) {
    int64_t left = CurrentFileLeft();
    int64_t n = left > 0 ? fCurrentSourceStream->Read(out + done, std::min(count - done, left)) : 0;
    if (n <= 0) {
      OpenNextFile();
      continue;
    }
    done += n;
    fTotalBytesRead += n;
  }
  return done;
}

int64_t TMultiFileStream::CurrentFileLeft() {
  // Never beyond the size the file had when it was added.
  return fCurrentSourceStream ? FileSize(fCurrentFileIndex) - fCurrentSourceStream->GetPosition() : 0;
}

bool TMultiFileStream::NextFileRun(int& Handle, int64_t& Offset, int64_t& Count) {
  if (!fCurrentSourceStream && fCurrentFileIndex < 0) OpenNextFile();
  // The runs end where Read would end: at the stream's size, or where a
  // file cannot be opened.
  const int64_t rest = LogicalSize() - fTotalBytesRead;
  while (fCurrentSourceStream && rest > 0) {
    const int64_t left = std::min(CurrentFileLeft(), rest);
    if (left > 0) {
      Handle = fCurrentSourceStream->Handle();
      Offset = fCurrentSourceStream->GetPosition();
      Count = left;
      return true;
    }
    OpenNextFile();
  }
  return false;
}

void TMultiFileStream::SkipSent(int64_t Count) {
  if (!fCurrentSourceStream || Count <= 0) return;
  fCurrentSourceStream->SkipSent(Count);
  fTotalBytesRead += Count;
}

void TMultiFileStream::MoveTo(int64_t p) {
  p = std::clamp<int64_t>(p, 0, LogicalSize());
  const int64_t target = p + fFirstFileOffset;
  int64_t sum = 0;
  int k = -1;
  for (int i = 0; i < fFileList.Count(); ++i) {
    sum += FileSize(i);
    if (sum >= target) {
      k = i;
      break;
    }
  }
  if (k < 0) return;
  fCurrentFileIndex = k - 1;
  OpenNextFile();
  if (!fCurrentSourceStream) return;
  fCurrentSourceStream->SetPosition(std::max<int64_t>(0, FileSize(k) - (sum - target)));
  fTotalBytesRead = p;
}

int64_t TMultiFileStream::Seek(int64_t offset, Origin origin) {
  if (!fStreamCanSeek) {
    if (offset != 0) return fTotalBytesRead;
    switch (origin) {
      case soBeginning: return 0;
      case soCurrent: return fTotalBytesRead;
      case soEnd: return LogicalSize();
    }
    return fTotalBytesRead;
  }
  int64_t wanted;
  switch (origin) {
    case soBeginning: wanted = offset; break;
    case soCurrent: wanted = fTotalBytesRead + offset; break;
    case soEnd: wanted = LogicalSize() - offset; break;
    default: wanted = fTotalBytesRead; break;
  }
  wanted = std::clamp<int64_t>(wanted, 0, LogicalSize());
  if (wanted != fTotalBytesRead) MoveTo(wanted);
  return fTotalBytesRead;
}

}  // namespace tw
