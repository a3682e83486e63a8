/*
 * Loads a WAVE file into 16-bit samples by walking its chunks in memory, and writes one whose
 * header is brought up to date after each block. The reader needs the format chunk ahead of the
 * data and stops at the first data chunk. The writer lays down a fixed 44-byte header when it
 * opens; appended blocks go behind it by offset, counted in fDataBytes, and the two size fields
 * are then rewritten in place.
 */
#include "platform/audio/WaveFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/Files.h"
#include "core/LittleEndian.h"

namespace tw::audio {

bool ReadWaveFile(const std::string& path, WaveData* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  std::string err;
  auto bytes = ReadWholeFile(path, &err);
  if (!bytes) return fail(err);
  const std::string& b = *bytes;
  auto u8 = reinterpret_cast<const uint8_t*>(b.data());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return fail("not a WAVE file");
  bool haveFmt = false;
  uint16_t formatTag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t size = GetLE32(u8 + pos + 4);
    size_t body = pos + 8;
    // The loop condition keeps body within the file, so this subtraction cannot wrap, as body +
    // size could where size_t has 32 bits.
    if (size > b.size() - body) {
      // A data chunk cut short (a recording that was not closed) still plays.
      if (b.compare(pos, 4, "data") != 0) return fail("truncated chunk");
      size = uint32_t(b.size() - body);
    }
    if (b.compare(pos, 4, "fmt ") == 0) {
      if (size < 16) return fail("short format chunk");
      formatTag = GetLE16(u8 + body);
      channels = GetLE16(u8 + body + 2);
      rate = GetLE32(u8 + body + 4);
      bits = GetLE16(u8 + body + 14);
      // The extensible tag 0xFFFE keeps the real one in the first two bytes of the sub-format
      // GUID, at offset 24, hence the 26 bytes required.
      if (formatTag == 0xFFFE && size >= 26) formatTag = GetLE16(u8 + body + 24);
      haveFmt = true;
    } else if (b.compare(pos, 4, "data") == 0) {
      if (!haveFmt) return fail("data before format");
      if (formatTag != 1 || bits != 16 || channels < 1 || channels > 2 || rate == 0)
        return fail("only 16-bit PCM with 1 or 2 channels is supported");
      // Rounds down to whole frames: 10 bytes of stereo give 2 frames and the last 2 bytes are
      // dropped.
      size_t frames = size / (2u * channels);
      if (frames == 0) return fail("no audio");
      // *out is first touched here, after the last check, so a failed read leaves it as it was.
      out->sampleRate = rate;
      out->channels = channels;
      out->samples.resize(frames * channels);
      for (size_t i = 0; i < out->samples.size(); ++i)
        out->samples[i] = int16_t(GetLE16(u8 + body + 2 * i));
      return true;
    }
    // An odd chunk is followed by a pad byte that its size leaves out: body 20 with size 5
    // continues at 26.
    pos = body + size + (size & 1);
  }
  return fail("no data chunk");
}

WaveWriter::~WaveWriter() { Close(); }

bool WaveWriter::Open(const std::string& path, uint32_t sampleRate, uint16_t channels, std::string* error,
                      uint16_t bitsPerSample, bool isFloat) {
  Close();
  fFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fFd < 0) {
    if (error) *error = path + ": " + ErrnoText(errno);
    return false;
  }
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 while there is no data.
  PutLE32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLE32(h + 16, 16);
  const uint16_t align = uint16_t(channels * (bitsPerSample / 8));
  PutLE16(h + 20, isFloat ? 3 : 1);
  PutLE16(h + 22, channels);
  PutLE32(h + 24, sampleRate);
  PutLE32(h + 28, sampleRate * align);
  PutLE16(h + 32, align);
  PutLE16(h + 34, bitsPerSample);
  std::memcpy(h + 36, "data", 4);
  PutLE32(h + 40, 0);
  fDataBytes = 0;
  if (!PWriteExact(fFd, h, sizeof h, 0)) {
    if (error) *error = path + ": " + ErrnoText(errno);
    Close();
    return false;
  }
  return true;
}

bool WaveWriter::Append(const void* data, size_t bytes) {
  if (fFd < 0) return false;
  // RIFF sizes are 32-bit: stop growing before they would wrap.
  if (fDataBytes + bytes > 0xFFFFFFFFull - 36) return false;
  // Data goes first and the sizes after it, so a failed write here leaves a header that still
  // describes the earlier blocks.
  if (!PWriteExact(fFd, data, bytes, 44 + fDataBytes)) return false;
  fDataBytes += bytes;
  uint8_t v[4];
  PutLE32(v, uint32_t(36 + fDataBytes));
  bool ok = PWriteExact(fFd, v, 4, 4);
  PutLE32(v, uint32_t(fDataBytes));
  return PWriteExact(fFd, v, 4, 40) && ok;
}

void WaveWriter::Close() {
  if (fFd >= 0) ::close(fFd);
  // Makes a second Close, such as the destructor's, do nothing.
  fFd = kNoFile;
}

}  // namespace tw::audio
