#pragma once
// WAVE files: 16-bit PCM read whole for the virtual inputs; 16- or 32-bit
// integers or 32-bit floats written block by block for the virtual outputs.
#include <cstdint>
#include <string>
#include <vector>

namespace tw::audio {

struct WaveData {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a RIFF/WAVE file with 16-bit PCM (1 or 2 channels). False with a
// message in *error for anything else or a damaged file.
bool ReadWaveFile(const std::string& path, WaveData* out, std::string* error);

// Writes a WAVE file as data arrives; the header sizes are kept up to date
// after every Append, so the file is whole at any moment.
class WaveWriter {
 public:
  WaveWriter() = default;
  ~WaveWriter();
  WaveWriter(const WaveWriter&) = delete;
  WaveWriter& operator=(const WaveWriter&) = delete;
  bool Open(const std::string& path, uint32_t sampleRate, uint16_t channels, std::string* error,
            uint16_t bitsPerSample = 16, bool isFloat = false);
  bool Append(const void* data, size_t bytes);
  void Close();
  bool IsOpen() const { return fFd >= 0; }

 private:
  static constexpr int kNoFile = -1;
  int fFd = kNoFile;
  uint64_t fDataBytes = 0;
};

}  // namespace tw::audio
