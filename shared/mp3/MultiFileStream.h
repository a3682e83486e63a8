#pragma once
// A list of files read as one stream, optionally starting some bytes into the
// first file and ending some bytes before the end of the last one. The "mp3"
// reply sends the clip files of a time range through it.
//
// Sizes are those seen when the files were added: a clip still being
// recorded is read only up to its size at that moment (or to
// LastFileMaxPosition). Failures to open or read a file end the data early;
// only AddFile raises.
#include <cstdint>
#include <memory>
#include <string>

#include "core/DataStream.h"
#include "shared/util/FileList.h"

namespace tw {

class TMultiFileStream : public TDataStream {
 public:
  explicit TMultiFileStream(bool aStreamCanSeek = true);
  ~TMultiFileStream() override;
  TMultiFileStream(const TMultiFileStream&) = delete;
  TMultiFileStream& operator=(const TMultiFileStream&) = delete;

  // Closes the open file and forgets every file and offset.
  void Clear();
  // Appends a file with its present size; raises EStreamError
  // "Unable to access the file \"<name>\"!" when it cannot be found.
  void AddFile(const std::string& fileName);

  // Bytes of the first file that are skipped.
  int64_t FirstFileOffset() const { return fFirstFileOffset; }
  void SetFirstFileOffset(int64_t v) { fFirstFileOffset = v; }
  // Bytes of the last file that belong to the stream; 0 or the file's size
  // (as AddFile leaves it) means all of it. Set after the last AddFile.
  int64_t LastFileMaxPosition() const { return fLastFileMaxPosition; }
  void SetLastFileMaxPosition(int64_t v) { fLastFileMaxPosition = v; }

  int64_t Read(void* buffer, int64_t count) override;
  // Nothing is written: always 0.
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Offsets from the end count backwards (size - offset). A stream created
  // without seeking only answers: 0, the position or the size for offset 0,
  // the position for any other offset, and never moves.
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetPosition() override { return fTotalBytesRead; }
  int64_t GetSize() override { return LogicalSize(); }

  // The rest of the open file's part (the first file opened when none is),
  // going on to the next file where one is used up, so that a sender can
  // hand the bytes to a socket straight from the files.
  bool NextFileRun(int& Handle, int64_t& Offset, int64_t& Count) override;
  void SkipSent(int64_t Count) override;

  bool StreamCanSeek() const { return fStreamCanSeek; }
  int FileCount() const { return fFileList.Count(); }
  // Never below 0, also when the offsets overlap.
  int64_t LogicalSize() const;

 private:
  void CloseCurrent();
  void OpenNextFile();
  void MoveTo(int64_t p);
  int64_t FileSize(int index) const;
  // Bytes of the open file's part not read yet.
  int64_t CurrentFileLeft();

  TFileItemList fFileList;
  int64_t fTotalFileBytes = 0;
  int64_t fTotalBytesRead = 0;
  int64_t fFirstFileOffset = 0;
  int64_t fLastFileMaxPosition = 0;
  int64_t fLastFileSize = 0;
  int fCurrentFileIndex = -1;
  std::unique_ptr<TFileDataStream> fCurrentSourceStream;
  bool fStreamCanSeek;
};

}  // namespace tw
