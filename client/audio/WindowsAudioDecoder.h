#pragma once
// A local audio file as a read-only stream of 16-bit PCM (mono or stereo),
// decoded by the reader its extension names: ".wav" (16-bit PCM WAVE),
// ".mp3" (libmad) or ".flc" / ".flac" (libFLAC, cut to 16 bits).
#include <cstdint>
#include <memory>
#include <string>

#include "core/DataStream.h"

namespace tw {

class TWindowsAudioDecoder : public TDataStream {
 public:
  enum : int {
    adOk = 0,
    adCannotOpen = -1,    // no name, no such file, or it cannot be opened
    adCannotDecode = -2,  // no decoder for it, or the decoder refused it
  };

  // Keeps the name; nothing is opened yet.
  explicit TWindowsAudioDecoder(std::string mediaUri);
  ~TWindowsAudioDecoder() override;
  TWindowsAudioDecoder(const TWindowsAudioDecoder&) = delete;
  TWindowsAudioDecoder& operator=(const TWindowsAudioDecoder&) = delete;

  // Opens the file and picks its decoder; returns the new LastErrorCode. Once
  // it failed, every later call answers -1.
  int InitDecoder();

  // 0 when aborted, without a decoder or after an error; else the decoder's.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // The decoder's own Seek (0 before a successful InitDecoder).
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override;

  // From now on Read returns 0.
  void AbortEncoding() { fAbortEncoding = true; }

  const std::string& SourceUri() const { return fSourceUri; }
  const std::string& SourceMimeType() const { return fSourceMimeType; }
  int SourceChannelCount() const { return fSourceChannelCount; }
  int SourceSampleRate() const { return fSourceSampleRate; }
  int64_t SourceDurationUS() const { return fSourceDuration; }
  int LastErrorCode() const { return fLastErrorCode; }

  // Microseconds of 16-bit PCM, truncated; 0 for a byte rate of 100 or less.
  static int64_t PcmDurationUS(int64_t sampleRate, int64_t channels, int64_t bytes);

 private:
  int OpenDecoder();

  int fLastErrorCode = adOk;
  std::unique_ptr<TDataStream> fMediaDecoderStream;
  bool fAbortEncoding = false;
  std::string fSourceUri;
  std::string fSourceMimeType;
  int fSourceChannelCount = 0;
  int fSourceSampleRate = 0;
  int64_t fSourceDuration = 0;
  int64_t fTotalBytesRead = 0;
};

}  // namespace tw
