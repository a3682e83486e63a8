#pragma once
// The small stream interface of reply bodies: read, write, seek and size with
// 64-bit positions. Files and memory come with it; commands add their own
// (several files as one stream, live audio).
#include <cstdint>
#include <string>

namespace tw {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TDataStream {
 public:
  virtual ~TDataStream() = default;
  // Reads up to count bytes; returns the count read, 0 at the end.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes; returns the count taken (0 for read-only streams).
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // The size; the default asks Seek for the end and goes back.
  virtual int64_t Size();

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
};

// Bytes held in memory. Seeking clamps to 0 … size; writes past the end grow it.
class TMemoryDataStream : public TDataStream {
 public:
  TMemoryDataStream() = default;
  explicit TMemoryDataStream(std::string bytes) : fData(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(fData.size()); }

  const std::string& Bytes() const { return fData; }
  void Clear() {
    fData.clear();
    fPosition = 0;
  }

 private:
  std::string fData;
  int64_t fPosition = 0;
};

// A file. Opening failures raise std::runtime_error with a complete sentence.
class TFileDataStream : public TDataStream {
 public:
  enum class Mode { ReadOnly, Create, ReadWrite };
  TFileDataStream(const std::string& fileName, Mode mode = Mode::ReadOnly);
  ~TFileDataStream() override;
  TFileDataStream(const TFileDataStream&) = delete;
  TFileDataStream& operator=(const TFileDataStream&) = delete;

  // Read and write failures raise std::runtime_error.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  const std::string& FileName() const { return fFileName; }

 private:
  std::string fFileName;
  int fHandle = -1;
};

}  // namespace tw
