#pragma once
// MPEG audio (with or without a leading ID3v2 tag) to 16-bit PCM through the
// decoder library libmp3dec.so (FrMp3DecDll.h): a read-only stream with a
// size estimate, a position and, for a seekable source, seeking by PCM
// position.
//
// The position and the estimate are counted from the input the decoder has
// consumed: PCM bytes per input byte (Ratio, from the first frame's bit rate)
// times the bytes consumed since the tag. One thread at a time uses a stream.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "reelhouse/audio/mp3dec/Mp3DecApi.h"
#include "core/DataStream.h"
#include "core/WaveFormat.h"

namespace tw {

class EFRMP3Stream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFRMP3DecodeStream : public TDataStream {
 public:
  static constexpr uint32_t kInputBufferSize = 4096;
  static constexpr const char* kNoAudioMessage = "The mp3 decoder is unable to locate the start of valid MP3 audio!";
  static constexpr const char* kOpenMessage = "The mp3 decoder is unable to decode the audio!";
  static constexpr const char* kDecodeMessage = "The mp3 decoder is unable to decode the remaining audio!";

  // Skips a leading ID3v2 tag, finds the format of the audio and opens a
  // decoder. Raises EFrMp3 when the library cannot be loaded, EFRMP3Stream
  // with kNoAudioMessage when no MPEG audio is found and kOpenMessage when
  // the decoder does not open (an owned source is freed then). SourceSize is
  // the source's length in bytes (0 or less when unknown).
  TFRMP3DecodeStream(TDataStream* Source, bool FreeSource, bool CanSeek, int64_t SourceSize);
  ~TFRMP3DecodeStream() override;
  TFRMP3DecodeStream(const TFRMP3DecodeStream&) = delete;
  TFRMP3DecodeStream& operator=(const TFRMP3DecodeStream&) = delete;

  // Raises EFRMP3Stream kDecodeMessage when the decoder fails, or when a full
  // input buffer gives nothing in the middle of the stream.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Seekable: moves to a PCM position (from the beginning, the current
  // position or back from the estimated end), limited to 0 .. the estimate,
  // and returns where it landed. Without seeking, or before a bit rate is
  // known, nothing moves: the current position is the answer (with offset 0:
  // 0 from the beginning, the estimate from the end).
  int64_t Seek(int64_t offset, Origin origin) override;
  // The estimate; raised to the position once decoding goes past it.
  int64_t GetSize() override { return fEstimatedSize; }

  // The source's bit rate in bits per second (from the first frame).
  int BitRate() const { return fBlock.InputBitRate; }
  const TWAVEFORMATEX& PcmFormat() const { return fPcmFormat; }
  // PCM bytes per input byte; 0 without a bit rate.
  double Ratio() const { return fRatio; }
  // Bytes before the audio (the ID3v2 tag).
  int64_t TagOffset() const { return fTagOffset; }

 private:
  int64_t FillFrom(uint32_t count);
  void SkipTag();
  bool DecodeStep();
  int64_t CurrentPosition();
  void FreeOwnedSource();

  TDataStream* fSource;
  bool fFreeSource;
  bool fCanSeek;
  int64_t fSourceSize;
  std::vector<uint8_t> fInput;  // room for the end guard behind it
  uint32_t fFill = 0;
  uint32_t fGuard = 0;  // end-guard bytes at the end of the fill
  bool fInputEnded = false;
  uint32_t fStreamHeader = 0;  // the first frame header of the stream (0: none found)
  std::vector<uint8_t> fOutput;
  uint32_t fOutputFill = 0;
  TMp3DecBlock fBlock{};
  TMp3DecBuffer fIn{};
  TMp3DecBuffer fOut{};
  bool fOpened = false;
  int64_t fTagOffset = 0;
  int64_t fConsumed = 0;
  TWAVEFORMATEX fPcmFormat{};
  double fRatio = 0;
  int64_t fEstimatedSize = 0;
};

}  // namespace tw
