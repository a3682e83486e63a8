#pragma once
// The file stream an archive index database is read and written through:
// a file descriptor with a current position, all transfers done with
// pread/pwrite so that several streams (and threads) may share one file.
#include <cstdint>
#include <string>

namespace tw {

class AudioListFile {
 public:
  enum class Mode {
    ReadOnly,   // readers
    ReadWrite,  // updaters on an existing database
    Create,     // a new (or emptied) file for CreateList
  };

  AudioListFile() = default;
  ~AudioListFile();
  AudioListFile(const AudioListFile&) = delete;
  AudioListFile& operator=(const AudioListFile&) = delete;

  bool Open(const std::string& path, Mode mode, std::string* error = nullptr);
  void Close();
  bool IsOpen() const { return fFd >= 0; }
  int Fd() const { return fFd; }
  const std::string& Path() const { return fPath; }

  int64_t Position() const { return fPosition; }
  // Moves the position; answers the new position, or -1 for a negative one
  // or a closed file.
  int64_t Seek(int64_t position);
  // Current length of the file, -1 on failure.
  int64_t Size() const;
  // Reads up to count bytes at the position and advances by what was read;
  // fewer bytes at the end of the file, -1 on failure.
  int64_t Read(void* buffer, int64_t count);
  // Writes count bytes at the position and advances; answers the bytes
  // written (fewer only on failure part-way) or -1.
  int64_t Write(const void* buffer, int64_t count);

 private:
  int fFd = -1;
  int64_t fPosition = 0;
  std::string fPath;
};

}  // namespace tw
