#pragma once
// The one stream through which the classic player gets 16-bit PCM from any
// source: MPEG audio through the MP3 decode stream, anything else read as a
// RIFF WAVE file (compressed data decoded through the codec layer), and
// optionally encoded again into a target format. The caller says whether the
// source is MPEG audio; nothing sniffs the data. The source is never owned.
#include <cstdint>
#include <memory>

#include "reelhouse/audio/AcmCodecs.h"
#include "core/DataStream.h"
#include "core/WaveFormat.h"

namespace tw {

class TWaveReaderStream;
class TAcmDecoderStream;
class TAcmEncoderStream;
class TFRMP3DecodeStream;

class TAudioToPcmStream : public TDataStream {
 public:
  // TargetFormat may be null. The exceptions of the stages pass through
  // (the stages made so far are freed).
  TAudioToPcmStream(TDataStream* Source, const TAcmFormat* TargetFormat, bool CanSeek, bool IsMpeg);
  ~TAudioToPcmStream() override;
  TAudioToPcmStream(const TAudioToPcmStream&) = delete;
  TAudioToPcmStream& operator=(const TAudioToPcmStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Forwarded to the last stage (0 without one).
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override;

  // The output's wave format (18 bytes with cbSize).
  const TWAVEFORMATEX& Format() const { return fFormat; }
  // The source's bit rate in bits per second: the MPEG decoder's, or a WAVE
  // source's byte rate × 8; 0 without output.
  int BitRate() const;

 private:
  void SetOutput(TDataStream* pcmStage, const TAcmFormat& pcm, const TAcmFormat* TargetFormat);

  std::unique_ptr<TWaveReaderStream> fWaveReader;
  std::unique_ptr<TFRMP3DecodeStream> fMpegDecoder;
  std::unique_ptr<TAcmDecoderStream> fAcmDecoder;
  std::unique_ptr<TAcmEncoderStream> fAcmEncoder;
  TDataStream* fOutput = nullptr;
  TWAVEFORMATEX fFormat{0, 0, 0, 0, 0, 0, 0};
};

}  // namespace tw
