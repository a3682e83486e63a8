#pragma once
// Files of fixed-size records and block rings (archive index databases,
// news-wire stores): a file descriptor with a current position, every
// transfer done with pread/pwrite so that several streams (and threads) may
// share one file, and a cache that keeps a window of one table's records.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class TBlockFile {
 public:
  enum class Mode {
    ReadOnly,   // readers
    ReadWrite,  // updaters of an existing file
    Create,     // a new (or emptied) file
  };

  TBlockFile() = default;
  ~TBlockFile();
  TBlockFile(const TBlockFile&) = delete;
  TBlockFile& operator=(const TBlockFile&) = delete;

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

// Result codes of the cache (the formats built on it use the same numbers).
constexpr int32_t kBlockOk = 0;
constexpr int32_t kBlockWriteFailed = -3;
constexpr int32_t kBlockSeekFailed = -5;
constexpr int32_t kBlockOutOfRange = -10;
constexpr int32_t kBlockTooLarge = -12;

// A window of consecutive fixed-size items of one table of a file.
class TBlockStreamCache {
 public:
  TBlockStreamCache(TBlockFile* stream, int32_t streamOffset, int32_t streamEntries, int32_t blockingSize,
                    int32_t maxCacheEntries);

  bool ItemInCache(int32_t itemPos) const;
  // Pointer to the cached item (valid until this cache reloads), null when
  // the item is outside the table or cannot be read.
  const uint8_t* ReadItem(int32_t itemPos);
  // Writes one item straight to the file (and the cached copy): 0, -10, -5, -3.
  int32_t WriteItem(int32_t itemPos, const uint8_t* buffer);
  // Writes byteCount bytes from item startPos on, wrapping round to item 0;
  // answers the items from the table start up to the end of the written
  // bytes (rounded up), or -10, -12, -5, -3.
  int32_t BlockWrite(int32_t startPos, const uint8_t* buffer, int32_t byteCount);
  void Flush();

  int32_t FirstPos() const { return fFirstPos; }
  int32_t Entries() const { return fEntries; }
  int32_t StreamOffset() const { return fStreamOffset; }
  int32_t StreamEntries() const { return fStreamEntries; }
  int32_t BlockingSize() const { return fBlockingSize; }

 private:
  bool LoadWindow(int32_t itemPos);

  TBlockFile* fStream;
  int32_t fStreamOffset;
  int32_t fStreamEntries;
  int32_t fBlockingSize;
  int32_t fMaxEntries;
  int32_t fFirstPos = -1;
  int32_t fEntries = 0;
  std::vector<uint8_t> fBuffer;
};

}  // namespace tw
