#pragma once
// A small byte-stream interface with 64-bit positions, and its memory and
// file forms: reply bodies, encoder output, clip files and several files as
// one stream. Errors raise EStreamError with a complete English sentence.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDataStream {
 public:
  enum Origin { soBeginning, soCurrent, soEnd };

  virtual ~TDataStream() = default;
  // Bytes read (0 at the end); never more than count.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Bytes written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // New position.
  virtual int64_t Seek(int64_t offset, Origin origin) = 0;

  virtual int64_t GetPosition() { return Seek(0, soCurrent); }
  virtual void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // The size found the usual way: position, end, back.
  virtual int64_t GetSize();

  // For senders that hand file bytes to a socket without copying them: the
  // open file (its handle), the place in it and the count of the bytes that
  // the next reads would give in one run; false when they are not the bytes
  // of an open file (or the stream is at its end). SkipSent then moves the
  // stream past Count bytes of that run that were sent by other means.
  virtual bool NextFileRun(int& Handle, int64_t& Offset, int64_t& Count) { return false; }
  virtual void SkipSent(int64_t Count) {}
};

// A growable in-memory byte stream.
class TMemoryDataStream : public TDataStream {
 public:
  TMemoryDataStream() = default;
  explicit TMemoryDataStream(std::string_view bytes) : fData(bytes.begin(), bytes.end()) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(fData.size()); }
  // Truncates or extends (with zeros); the position stays, clamped to the size.
  void SetSize(int64_t size);
  void Clear();
  const std::vector<uint8_t>& Data() const { return fData; }
  const uint8_t* Memory() const { return fData.data(); }
  std::string Bytes() const { return std::string(fData.begin(), fData.end()); }

 private:
  std::vector<uint8_t> fData;
  int64_t fPos = 0;
};

// A file opened by name. Files are opened without locks, so other threads
// and processes may read and write them at the same time.
class TFileDataStream : public TDataStream {
 public:
  enum Mode {
    fmOpenRead,       // existing file, read only
    fmOpenReadWrite,  // existing file, read and write
    fmCreate,         // created or truncated, read and write
  };
  // Raises EStreamError: "Unable to open the file \"<name>\"!" (or "create").
  TFileDataStream(const std::string& fileName, Mode mode);
  // Takes over a descriptor opened elsewhere (closed with the stream); the
  // name is for messages.
  TFileDataStream(int handle, const std::string& fileName) : fFileName(fileName), fFd(handle) {}
  ~TFileDataStream() override;
  TFileDataStream(const TFileDataStream&) = delete;
  TFileDataStream& operator=(const TFileDataStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;   // -1 never: 0 on error
  int64_t Write(const void* buffer, int64_t count) override;  // short on error
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override;
  // From the position to the file's present end.
  bool NextFileRun(int& Handle, int64_t& Offset, int64_t& Count) override;
  void SkipSent(int64_t Count) override { fPos += Count; }
  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fFd; }

 private:
  std::string fFileName;
  int fFd = -1;
  int64_t fPos = 0;
};

}  // namespace tw
