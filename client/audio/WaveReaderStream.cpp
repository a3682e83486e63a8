/*
 * Parses a RIFF WAVE header and then serves the data chunk as a stream. Both constructors run
 * ReadWaveHeader, which walks the chunks to "fmt " and then "data" and leaves the source at the
 * first data byte. fCurrentStreamPosition holds the absolute source position for all later reads
 * and seeks, so nothing else may move the source while the reader uses it.
 */
#include "client/audio/WaveReaderStream.h"

#include <algorithm>
#include <cstring>

#include "core/LittleEndian.h"

namespace tw {

std::string TWaveReaderStream::MessageOfCode(int code) {
  switch (code) {
    case wrOk: return "";
    case wrReadFailed: return "Unable to read the wave stream!";
    case wrPositionFailed: return "Unable to position the wave stream!";
    case wrEndOfStream: return "End of the wave stream reached!";
    case wrInvalidRiff: return "Invalid riff format in stream!";
    case wrInvalidWave: return "Invalid wave format in stream!";
    case wrIncompleteFormat: return "Incomplete wave format information in stream!";
    case wrFormatReadFailed: return "Unable to read from wave stream";
    default: return "Unable to read wave stream!";
  }
}

TWaveReaderStream::TWaveReaderStream(TDataStream* sourceStream, bool canSeekStream, bool freeSourceStream)
    : fSourceStream(sourceStream), fFreeSourceStream(freeSourceStream), fCanSeekStream(canSeekStream) {
  Construct();
}

TWaveReaderStream::TWaveReaderStream(const std::string& waveFileName)
    : fSourceStream(new TFileDataStream(waveFileName, TFileDataStream::fmOpenRead)),
      fFreeSourceStream(true),
      fCanSeekStream(true) {
  Construct();
}

// When a constructor throws, the destructor does not run, so an owned source has to be freed here
// on both ways of failing.
void TWaveReaderStream::Construct() {
  int code;
  try {
    code = ReadWaveHeader();
  } catch (...) {
    if (fFreeSourceStream) delete fSourceStream;
    throw;
  }
  if (code != wrOk) {
    if (fFreeSourceStream) delete fSourceStream;
    throw EWaveReaderError(code, MessageOfCode(code));
  }
}

TWaveReaderStream::~TWaveReaderStream() {
  if (fFreeSourceStream) delete fSourceStream;
}

// A failed read counts as 0 bytes, so callers cannot tell it from the end of the source. The
// position advances only by what was delivered.
int64_t TWaveReaderStream::ReadSource(void* buffer, int64_t count) {
  int64_t n = fSourceStream->Read(buffer, count);
  if (n > 0) fCurrentStreamPosition += n;
  return std::max<int64_t>(n, 0);
}

// Without seeking, the gap is read and thrown away, which works forward only; a target behind the
// current position returns false.
bool TWaveReaderStream::GotoPosition(int64_t target) {
  if (!fSourceStream || fCurrentStreamPosition == target) return true;
  if (fCanSeekStream) {
    fCurrentStreamPosition = fSourceStream->Seek(target, soBeginning);
  } else {
    // Allocated at the first skip and then kept, so a later SetReadBufferSize does not resize it.
    if (fDummyReadBuffer.empty()) fDummyReadBuffer.resize(static_cast<size_t>(fReadBufferSize));
    while (fCurrentStreamPosition < target) {
      int64_t want = std::min<int64_t>(target - fCurrentStreamPosition, static_cast<int64_t>(fDummyReadBuffer.size()));
      if (ReadSource(fDummyReadBuffer.data(), want) <= 0) break;
    }
  }
  return fCurrentStreamPosition == target;
}

// On success the source stands just behind the 8-byte chunk header, while headerPosition is where
// that header began. The limit counts from the position at entry and is checked after a foreign
// chunk was skipped.
int TWaveReaderStream::FindSubChunk(const char* id, int64_t limit, uint32_t* size, int64_t* headerPosition) {
  if (!fSourceStream) return wrNoSource;
  const int64_t start = fCurrentStreamPosition;
  if (start < 0) return wrPositionFailed;
  for (;;) {
    uint8_t header[8];
    const int64_t at = fCurrentStreamPosition;
    if (ReadSource(header, 8) < 8) return wrEndOfStream;
    const uint32_t chunkSize = GetLE32(header + 4);
    if (std::memcmp(header, id, 4) == 0) {
      *size = chunkSize;
      *headerPosition = at;
      return wrOk;
    }
    // RIFF has to be the very first chunk, so nothing is skipped in search of it.
    if (std::memcmp(id, "RIFF", 4) == 0) return wrInvalidRiff;
    // Chunks are padded to an even length: a body of 5 bytes starting at 20 puts the next header
    // at 20 + 5 + 1 = 26.
    const int64_t next = fCurrentStreamPosition + chunkSize + (chunkSize & 1);
    if (!GotoPosition(next)) return wrPositionFailed;
    if (next >= start + limit) return wrIncompleteFormat;
  }
}

int TWaveReaderStream::FindRiffChunk(uint32_t* size) {
  if (!fSourceStream) return wrNoSource;
  if (fCurrentStreamPosition != 0) return wrPositionFailed;
  int64_t at = 0;
  return FindSubChunk("RIFF", 0, size, &at);
}

int TWaveReaderStream::ReadWaveHeader() {
  uint32_t riffSize = 0;
  uint8_t form[4];
  if (FindRiffChunk(&riffSize) != wrOk || ReadSource(form, 4) < 4 || std::memcmp(form, "WAVE", 4) != 0)
    return wrInvalidWave;
  // Each search below measures this limit from its own start, so it bounds the search distance
  // rather than marking the end of the file.
  const int64_t limit = riffSize ? riffSize : kNoRiffSizeLimit;

  uint32_t formatSize = 0;
  int64_t formatHeader = 0;
  if (FindSubChunk("fmt ", limit, &formatSize, &formatHeader) != wrOk) return wrInvalidWave;
  // Anything shorter than the plain PCM format lacks the fields the player
  // reads.
  if (formatSize < 16) return wrIncompleteFormat;
  fFormatDescSize = std::min(formatSize, kMaxFormatBytes);
  // The zeros behind the chunk keep the cbSize read at offset 16 in bounds. A 16-byte PCM format
  // gets a 272-byte buffer, reads cbSize as 0 and reports a size of 18.
  fFormatDesc.assign(fFormatDescSize + 256, 0);
  if (ReadSource(fFormatDesc.data(), fFormatDescSize) < fFormatDescSize) return wrFormatReadFailed;
  fFormatActualSize = std::min<size_t>(GetLE16(&fFormatDesc[16]) + 18u, fFormatDesc.size());
  // The data is looked for behind the whole format chunk, also when only its
  // first 4,096 bytes were kept.
  if (!GotoPosition(formatHeader + 8 + formatSize + (formatSize & 1))) return wrInvalidWave;

  uint32_t dataSize = 0;
  int64_t dataHeader = 0;
  // Other chunks between the format and the data are skipped on the way.
  if (FindSubChunk("data", limit, &dataSize, &dataHeader) != wrOk) return wrInvalidWave;
  const int64_t dataStart = dataHeader + 8;
  if (!GotoPosition(dataStart)) return wrEndOfStream;
  fSourceDataStartPosition = dataStart;
  fReportedDataLength = dataSize;
  fReportedMaxStreamPosition = dataStart + dataSize;
  return wrOk;
}

int64_t TWaveReaderStream::Read(void* buffer, int64_t count) {
  // Behind the end of the data the difference is negative, and the next line turns that into 0
  // bytes.
  const int64_t n = std::min(count, fReportedMaxStreamPosition - fCurrentStreamPosition);
  if (n <= 0 || !fSourceStream) return 0;
  return ReadSource(buffer, n);
}

int64_t TWaveReaderStream::Seek(int64_t offset, Origin origin) {
  if (fCanSeekStream && fSourceStream) {
    int64_t target = fCurrentStreamPosition;
    switch (origin) {
      case soBeginning: target = fSourceDataStartPosition + offset; break;
      // With the data at 44 and 1,000 bytes long, offset 100 goes to source position 944, and the
      // call returns 900.
      case soEnd: target = fSourceDataStartPosition + fReportedDataLength - offset; break;
      case soCurrent: target = fCurrentStreamPosition + offset; break;
    }
    fCurrentStreamPosition = fSourceStream->Seek(target, soBeginning);
  }
  return fCurrentStreamPosition - fSourceDataStartPosition;
}

}  // namespace tw
