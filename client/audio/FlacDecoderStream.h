#pragma once
// FLAC to PCM through libFLAC's stream decoder: a read-only stream over a
// FLAC byte stream, with the file's stream information, Vorbis comments and
// embedded pictures handed out through events.
//
// The output is interleaved samples, 4 bytes each holding the decoded value
// left-justified in 32 bits, or with DitherTo16Bit the top 16 bits of it
// (2 bytes per sample; the low bits are dropped, nothing is dithered).
// Seeks are recorded and done at the next Read.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "client/audio/FlacLibrary.h"

namespace tw {

class EFlacDecoderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFlacDecoder : public TDataStream {
 public:
  // fLastDecoderError when libFLAC or an entry point the decoder calls is
  // missing (libFLAC's own codes are 0 and up).
  static constexpr int kLibraryMissing = -1;

  using TFlacDecoderOnStreamInfo = std::function<void(TFlacDecoder* sender, const FLAC__StreamMetadata_StreamInfo&)>;
  using TFlacDecoderOnVorbisComments =
      std::function<void(TFlacDecoder* sender, const std::vector<std::string>& comments)>;
  using TFlacDecoderOnImage =
      std::function<void(TFlacDecoder* sender, int imageType, int height, int width, int colorDepth,
                         TDataStream& imageData, const std::string& mimeType, const std::string& description)>;

  // Nothing is read yet: ReadyDecoder (or the first Read) starts decoding.
  TFlacDecoder(TDataStream* inputStream, bool freeInputStream, bool canSeekInput);
  ~TFlacDecoder() override;
  TFlacDecoder(const TFlacDecoder&) = delete;
  TFlacDecoder& operator=(const TFlacDecoder&) = delete;

  // Initialises libFLAC and reads the metadata (the events run from here).
  // Raises EFlacDecoderError "Unable to initialize flac decoder, error code
  // (n)." when that fails; 0 once ready (again: the stored error).
  int ReadyDecoder();

  // Makes the decoder ready first (its exception passes); 0 after a decoding
  // error, without stream information, or at the end.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Records the target for the next Read: offset from the beginning, the
  // current target + offset, or TotalPcmBytes - offset from the end (a
  // positive offset counts back from the end, unlike TMemoryDataStream),
  // clamped to 0 .. TotalPcmBytes. Returns the target.
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override { return TotalPcmBytes(); }
  // Total samples x channels x bytes per output sample (0 when STREAMINFO
  // gives no total).
  int64_t TotalPcmBytes() const;

  bool DitherTo16Bit = false;  // set before the first Read

  TDataStream* InputStream() const { return fInputStream; }
  bool CanSeekInput() const { return fCanSeekInput; }
  int LastDecoderError() const { return fLastDecoderError; }
  uint32_t DecodeBitsPerSample() const { return fDecodeBitsPerSample; }
  uint32_t DecodeSampleRate() const { return fDecodeSampleRate; }
  uint32_t DecodeChannels() const { return fDecodeChannels; }
  uint32_t SourceBitRate() const { return fSourceBitRate; }
  const std::vector<std::string>& VorbisComments() const { return fComments; }
  void SetOnStreamInfo(TFlacDecoderOnStreamInfo handler) { fFlacDecoderOnStreamInfo = std::move(handler); }
  void SetOnVorbisComments(TFlacDecoderOnVorbisComments handler) { fFlacDecoderOnVorbisComments = std::move(handler); }
  void SetOnImage(TFlacDecoderOnImage handler) { fFlacDecoderOnImage = std::move(handler); }

 private:
  friend struct TFlacCallbacks;

  void AllocDecodeBuffer(size_t size);
  bool ReadStreamInfo();
  bool DecodeNextBlock();
  void DoPendingSeek(int64_t position);
  void OnMetadata(const FLAC__StreamMetadata& metadata);
  FLAC__StreamDecoderWriteStatus OnFrame(const FLAC__Frame& frame, const FLAC__int32* const buffer[]);

  TFlacEntryPoints fFlac{};
  bool fDecoderReady = false;
  std::vector<uint8_t> fDecodeBuffer;  // its size is fDecodeBufferSize
  size_t fDecodeBufferUsed = 0;
  size_t fDecodeBufferRead = 0;
  std::vector<std::string> fComments;
  int64_t fSourceStartOfAudio = -1;
  TFlacDecoderOnStreamInfo fFlacDecoderOnStreamInfo;
  TFlacDecoderOnVorbisComments fFlacDecoderOnVorbisComments;
  TFlacDecoderOnImage fFlacDecoderOnImage;
  bool fDecodeHasStreamInfo = false;
  int64_t fDecodeTotalSamples = 0;
  uint32_t fDecodeBitsPerSample = 0;
  uint32_t fDecodeSampleRate = 0;
  uint32_t fDecodeChannels = 0;
  int fLastDecoderError = 0;
  uint32_t fSourceBitRate = 0;
  FLAC__StreamDecoder* fFlacDecoder = nullptr;
  bool fHitEndOfStream = false;
  TDataStream* fInputStream;
  bool fFreeInputStream;
  bool fCanSeekInput;
  int64_t fTotalBytesRead = 0;
  bool fSeekRequired = false;
  int64_t fNewSeekPosition = 0;
};

}  // namespace tw
