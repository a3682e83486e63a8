#pragma once
// The codec layer under the ACM streams (AcmToPcm.h, PcmToAcm.h): a
// registry of conversions between 16-bit PCM and compressed wave formats, by
// WAVE format tag, in place of the platform's audio compression manager.
//
// Built in: decoders of IMA ADPCM (0x11), MS ADPCM (2), A-law (6), mu-law (7)
// and MPEG audio (0x50, 0x55, through libmp3dec.so); encoders to IMA ADPCM
// and to MPEG layer 3 (through the LAME encoder, shared/mp3/LameEncoder.h).
// A conversion keeps the channels and the sample rate.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "core/WaveFormat.h"

namespace tw {

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatMsAdpcm = 2;
inline constexpr uint16_t kWaveFormatALaw = 6;
inline constexpr uint16_t kWaveFormatMuLaw = 7;
inline constexpr uint16_t kWaveFormatImaAdpcm = 0x11;
inline constexpr uint16_t kWaveFormatMpeg = 0x50;
inline constexpr uint16_t kWaveFormatMpegLayer3 = 0x55;

// A wave format record with its extra bytes: the 18-byte WAVEFORMATEX
// followed by cbSize bytes (a PCM format may be the 16 bytes alone).
class TAcmFormat {
 public:
  TAcmFormat() = default;
  // The bytes of a format chunk; a record shorter than 16 bytes is no format
  // (Valid() false); the extra bytes are cut to what is there.
  static TAcmFormat FromBytes(const uint8_t* bytes, size_t size);
  static TAcmFormat FromWaveFormat(const TWAVEFORMATEX& format, const std::vector<uint8_t>& extra = {});
  // 16-bit PCM of the given rate and channels.
  static TAcmFormat Pcm(uint32_t sampleRate, uint16_t channels);

  bool Valid() const { return fBytes.size() >= 16; }
  const TWAVEFORMATEX& Header() const { return fHeader; }
  uint16_t Tag() const { return fHeader.wFormatTag; }
  // The bytes behind the 18-byte record.
  std::vector<uint8_t> Extra() const;
  // 18 + cbSize bytes (16 for PCM as ToBytes(true) gives).
  std::vector<uint8_t> ToBytes(bool pcmShort = false) const;

 private:
  std::vector<uint8_t> fBytes;
  TWAVEFORMATEX fHeader{0, 0, 0, 0, 0, 0, 0};
};

enum class TAcmConvertMode {
  BlockAlign,  // whole source blocks only; the rest stays with the caller
  End,         // everything, and what the codec still holds
};

// One open conversion: the platform's ACM stream.
class TAcmCodecStream {
 public:
  virtual ~TAcmCodecStream() = default;
  // Destination bytes that `sourceBytes` source bytes give at most; 0 when
  // no size fits.
  virtual uint32_t DestSizeFor(uint32_t sourceBytes) const = 0;
  // Source bytes whose result fits in `destBytes` (whole blocks); 0 when
  // not even one block fits.
  virtual uint32_t SourceSizeFor(uint32_t destBytes) const = 0;
  // Converts from the source bytes, writing at most destLength bytes; false
  // when the codec fails.
  virtual bool Convert(const uint8_t* source, uint32_t sourceLength, uint32_t* sourceUsed, uint8_t* dest,
                       uint32_t destLength, uint32_t* destUsed, TAcmConvertMode mode) = 0;
};

// What a format tag can do: decoders take the compressed format and give
// 16-bit PCM; encoders take 16-bit PCM and the target format. Either may be
// empty; a factory answers null for a format it cannot convert.
struct TAcmCodec {
  std::function<std::unique_ptr<TAcmCodecStream>(const TAcmFormat& compressed)> Decoder;
  std::function<std::unique_ptr<TAcmCodecStream>(const TAcmFormat& pcm, const TAcmFormat& target)> Encoder;
};

// The codec of a tag (empty when none); replacing one returns the one before
// (tests put theirs in and the old one back).
TAcmCodec AcmCodecOf(uint16_t tag);
TAcmCodec SetAcmCodec(uint16_t tag, TAcmCodec codec);

// A conversion between the two formats: one of them PCM with the other's
// channels and rate. Null when no codec converts them.
std::unique_ptr<TAcmCodecStream> AcmStreamOpen(const TAcmFormat& source, const TAcmFormat& dest);

// What the ACM decoder and encoder streams share: a read-only stream that
// delivers the output of a conversion as it is made. It does not move; its
// size is the estimate until the bytes delivered pass it or the end has been
// converted, then the bytes delivered and those waiting.
class TAcmOutputStream : public TDataStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // The bytes delivered (with offset 0 from the beginning: 0).
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override;

 protected:
  // Puts the next output into fBuffered (empty at the end) and sets fEnded
  // once the conversion is done.
  virtual void Refill() = 0;
  virtual int64_t SizeEstimate() const = 0;

  std::vector<uint8_t> fBuffered;
  size_t fBufferedUsed = 0;
  bool fEnded = false;
  int64_t fTotalRead = 0;
};

// The built-in codecs (AcmCodecs.cpp, AcmMpegCodecs.cpp).
TAcmCodec ImaAdpcmCodec();
TAcmCodec MsAdpcmCodec();
TAcmCodec G711Codec(bool aLaw);
TAcmCodec MpegCodec();

// IMA ADPCM: samples per block of a format (its extra bytes, else from the
// block align), and an IMA ADPCM format for PCM of that rate and channels.
uint32_t ImaAdpcmSamplesPerBlock(const TAcmFormat& format);
TAcmFormat ImaAdpcmFormat(uint32_t sampleRate, uint16_t channels, uint16_t blockAlign);
// MPEG layer 3 target format of a bit rate.
TAcmFormat MpegLayer3Format(uint32_t sampleRate, uint16_t channels, uint32_t bitRate);

}  // namespace tw
