#pragma once
// A RIFF WAVE file as a read-only stream of its audio data: the header is
// parsed when the reader is made, and reads deliver only the bytes of the
// "data" chunk.
//
// Positions are 64-bit and chunk sizes unsigned 32-bit, so data chunks up to
// 4 GiB play. A data chunk whose size field exceeds the file just ends early.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "client/audio/WaveFormatExt.h"

namespace tw {

// A header the reader cannot use; Code() is the reader's result code.
class EWaveReaderError : public std::runtime_error {
 public:
  EWaveReaderError(int code, const std::string& message) : std::runtime_error(message), fCode(code) {}
  int Code() const { return fCode; }

 private:
  int fCode;
};

class TWaveReaderStream : public TDataStream {
 public:
  // Result codes of the header parser.
  enum : int {
    wrOk = 0,
    wrReadFailed = 2,         // "Unable to read the wave stream!"
    wrNoSource = 3,           // "Unable to read wave stream!"
    wrPositionFailed = 4,     // "Unable to position the wave stream!"
    wrEndOfStream = 5,        // "End of the wave stream reached!"
    wrInvalidRiff = 6,        // "Invalid riff format in stream!"
    wrInvalidWave = 7,        // "Invalid wave format in stream!"
    wrIncompleteFormat = 8,   // "Incomplete wave format information in stream!"
    wrFormatReadFailed = 14,  // "Unable to read from wave stream"
  };
  static constexpr int kDefaultReadBufferSize = 8192;
  static constexpr uint32_t kMaxFormatBytes = 4096;    // bytes of a format chunk kept
  static constexpr uint32_t kNoRiffSizeLimit = 65536;  // chunk search range when the RIFF size is 0
  static std::string MessageOfCode(int code);

  // Parses the header of a source that stands at its first byte. A source
  // that cannot seek is only ever read forward. Raises EWaveReaderError (an
  // owned source is freed then).
  TWaveReaderStream(TDataStream* sourceStream, bool canSeekStream, bool freeSourceStream);
  // The same over the named file, opened for reading, seekable and owned;
  // a file that cannot be opened raises EStreamError.
  explicit TWaveReaderStream(const std::string& waveFileName);
  ~TWaveReaderStream() override;
  TWaveReaderStream(const TWaveReaderStream&) = delete;
  TWaveReaderStream& operator=(const TWaveReaderStream&) = delete;

  // Never past the end of the data chunk; 0 at the end.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Moves the source only when it can seek: to data start + offset from the
  // beginning, data start + data length - offset from the end (a positive
  // offset counts back from the end, unlike TMemoryDataStream), or by offset
  // from the current position. Returns the position relative to the data
  // start; without seeking nothing moves and the current one is returned.
  int64_t Seek(int64_t offset, Origin origin) override;
  // The data chunk's size field.
  int64_t GetSize() override { return fReportedDataLength; }

  // The format chunk's bytes (zero-filled behind them); null before a format
  // was read. WaveFormatSize() is the format's cbSize + 18, at most the bytes
  // held.
  const uint8_t* WaveFormat() const { return fFormatDesc.empty() ? nullptr : fFormatDesc.data(); }
  size_t WaveFormatSize() const { return fFormatActualSize; }
  TWaveFormatEXT WaveFormatEXT() const { return TWaveFormatEXT::FromBytes(fFormatDesc.data(), fFormatDesc.size()); }
  // Fields of the format, each 0 when no format was read.
  uint16_t FormatTag() const { return WaveFormatEXT().Format.wFormatTag; }
  uint16_t SampleBits() const { return WaveFormatEXT().Format.wBitsPerSample; }
  uint32_t SampleRate() const { return WaveFormatEXT().Format.nSamplesPerSec; }
  uint32_t AverageBytesPerSec() const { return WaveFormatEXT().Format.nAvgBytesPerSec; }
  uint16_t SampleBytes() const { return WaveFormatEXT().Format.nBlockAlign; }
  uint16_t SampleChannels() const { return WaveFormatEXT().Format.nChannels; }

  int ReadBufferSize() const { return fReadBufferSize; }
  void SetReadBufferSize(int size) { fReadBufferSize = size > 0 ? size : kDefaultReadBufferSize; }
  // Absolute position of the first data byte in the source.
  int64_t StreamDataOffset() const { return fSourceDataStartPosition; }

 private:
  void Construct();
  int ReadWaveHeader();
  int FindRiffChunk(uint32_t* size);
  int FindSubChunk(const char* id, int64_t limit, uint32_t* size, int64_t* headerPosition);
  bool GotoPosition(int64_t target);
  int64_t ReadSource(void* buffer, int64_t count);

  std::vector<uint8_t> fDummyReadBuffer;
  TDataStream* fSourceStream;
  bool fFreeSourceStream;
  int64_t fCurrentStreamPosition = 0;
  int64_t fReportedDataLength = 0;
  int64_t fReportedMaxStreamPosition = 0;
  bool fCanSeekStream;
  std::vector<uint8_t> fFormatDesc;
  uint32_t fFormatDescSize = 0;
  size_t fFormatActualSize = 0;
  int64_t fSourceDataStartPosition = 0;
  int fReadBufferSize = kDefaultReadBufferSize;
};

}  // namespace tw
