#pragma once
// Sample-rate, sample-format and (within limits) channel-count conversion of
// interleaved PCM: TPCMRateConverter reads a source stream and delivers the
// same audio in another format, converting block by block through one
// TRateConverter (a resampler of doubles) per channel.
//
// Channel plans: equal counts convert channel by channel; stereo to mono
// treats the interleaved source as one channel at twice its rate (the
// resampler's low-pass filter mixes left and right); mono to more channels
// writes the converted channel into each of them; two or more channels to
// more leaves the extra channels silent; any other smaller destination is
// refused.
//
// 8-bit samples are unsigned and centre on 128; 20- and 24-bit samples sit in
// 3-byte containers on both sides.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "client/audio/Resampler.h"
#include "client/audio/WaveFormatExt.h"

namespace tw {

enum TRateConverterFormat { rcfPCM8, rcfPCM16, rcfPCM20, rcfPCM24, rcfPCM32, rcfSINGLE, rcfDOUBLE };

// Bytes of one sample of a format, as read and as written.
uint32_t RateFormatSampleBytes(TRateConverterFormat format);

// The format of a wave format record: plain or extensible PCM by its
// container bits (8, 16, 20, 24, 32; anything else counts as 16), plain or
// extensible IEEE float as single. Raises std::runtime_error "Unsupport
// audio format" for anything else.
TRateConverterFormat WaveFormatToRateFormat(const TWaveFormatEXT& format);

// One direction of the sample mapping: `samples` samples from a block of
// one format to a block of doubles, or back.
using TRateConvertToDouble = void (*)(const void* sourceBlock, void* destBlock, uint32_t samples);

// One channel: samples of the source format at the source rate in, samples
// of the destination format at the destination rate out.
class TRateConverter {
 public:
  static constexpr double kTransitionBandPercent = 3.0;
  static constexpr TResamplerResolution kResolution = rr24Bit;

  TRateConverter(TRateConverterFormat srcFormat, double srcSampleRate, TRateConverterFormat destFormat,
                 double destSampleRate, uint32_t scrMaxBufferSamples);
  TRateConverter(const TRateConverter&) = delete;
  TRateConverter& operator=(const TRateConverter&) = delete;

  // Converts up to one block (`frames` is cut to the block size); points
  // *outputBuffer at the converted samples, valid until the next call, and
  // returns their count (0 while the resampler fills its delay line, for 0
  // frames and without input).
  uint32_t ConvertNextBlock(uint32_t frames, const void* inputBuffer, const void** outputBuffer);
  // The most samples one block gives.
  uint32_t MaxOutputSamples() const { return uint32_t(fResampler->MaxOutput()); }
  uint32_t ReadSampleSize() const { return fReadSampleSize; }
  uint32_t WriteSampleSize() const { return fWRiteSampleSize; }

 private:
  void CreateResampler();

  TRateConvertToDouble fRateConvertToDouble;
  TRateConvertToDouble fRateConvertFromDouble;
  TRateConverterFormat fSrcFormat, fDestFormat;
  double fSrcSampleRate, fDestSampleRate;
  uint32_t fScrMaxBufferSamples;
  std::vector<double> fInputConvertBuffer;
  std::vector<uint8_t> fOutputWriteBuffer;
  uint32_t fReadSampleSize, fWRiteSampleSize;
  std::unique_ptr<TResampler> fCR8BResampler;
  TResampler* fResampler = nullptr;
};

enum TPCMRateConverterMixMode { cmmNone, cmmMONO_TO_ALL };

// Copies the samples of one channel out of an interleaved block (sample k of
// channel c is element c + k × channels), or back into one.
using TPCMRateConverterDemuxChannelProc = void (*)(uint32_t channelIdx, const void* sourceBlock, void* destBlock,
                                                   uint32_t channels, uint32_t samples);
using TPCMRateConverterMuxChannelProc = TPCMRateConverterDemuxChannelProc;

class TPCMRateConverter : public TDataStream {
 public:
  static constexpr uint32_t kMaxChannels = 16;
  static constexpr double kMinSampleRate = 4000.0;
  static constexpr double kMaxSampleRate = 192000.0;
  static constexpr uint32_t kMinBlockSamples = 384;  // per planned source channel

  // Checks the formats and plans the conversion; raises std::runtime_error
  // with the message of the last failing check. A converter that raises
  // has not taken the source stream, whatever freeSuppliedStream says.
  TPCMRateConverter(TRateConverterFormat srcFormat, uint32_t scrChannels, double srcSampleRate,
                    TRateConverterFormat destFormat, uint32_t destChannels, double destSampleRate,
                    TDataStream* sourceStream, int64_t sourceStreamBytes, uint32_t scrMaxBufferSamples,
                    bool freeSuppliedStream);
  // The same with both sides taken from wave format records.
  TPCMRateConverter(const TWaveFormatEXT& srcFormat, const TWaveFormatEXT& destFormat, TDataStream* sourceStream,
                    int64_t sourceStreamBytes, uint32_t scrMaxBufferSamples, bool freeSuppliedStream);
  ~TPCMRateConverter() override;
  TPCMRateConverter(const TPCMRateConverter&) = delete;
  TPCMRateConverter& operator=(const TPCMRateConverter&) = delete;

  // Converted bytes; fewer than asked only at the end, which comes when the
  // source is exhausted and the resampler's delay has been flushed with
  // silence up to the converted length.
  int64_t Read(void* buffer, int64_t count) override;
  // The converter as a writer: source bytes are collected up to a block,
  // converted, and written to the source stream; a final partial block is
  // not converted. Returns count.
  int64_t Write(const void* buffer, int64_t count) override;
  // Never moves; answers the number of bytes read so far.
  int64_t Seek(int64_t offset, Origin origin) override { return fBytesDelivered; }
  // The converted length of the source length given at creation.
  int64_t GetSize() override { return fDestinationStreamBytes; }

  // Converts the first byteCount bytes of the source block into the
  // destination block; returns the destination frames.
  int DoTransformSourceBuffer(int byteCount);
  int64_t SourceToDestBytes(int64_t n) const;
  int64_t DestToSourceBytes(int64_t n) const;

  TPCMRateConverterMixMode ConverterMixMode = cmmNone;
  // The planned source side.
  uint32_t SourceChannels() const { return fScrChannels; }
  double SourceSampleRate() const { return fSrcSampleRate; }
  uint32_t BlockSamples() const { return fScrMaxBufferSamples; }
  uint32_t ReadSampleSize() const { return fReadSampleSize; }
  uint32_t WriteSampleSize() const { return fWriteSampleSize; }

 private:
  void InitConverter(TRateConverterFormat srcFormat, uint32_t scrChannels, double srcSampleRate,
                     TRateConverterFormat destFormat, uint32_t destChannels, double destSampleRate,
                     uint32_t scrMaxBufferSamples);
  void SetupDemux();
  void SetupMux();
  int ReadAndConvertBlock();
  int64_t ReadSourceBlock();

  TRateConverterFormat fSrcFormat = rcfPCM16;
  uint32_t fScrChannels = 0;
  double fSrcSampleRate = 0;
  TRateConverterFormat fDestFormat = rcfPCM16;
  uint32_t fDestChannels = 0;
  double fDestSampleRate = 0;
  TDataStream* fSourceStream;
  int64_t fSourceStreamBytes;
  bool fSourceEOS = false;
  int64_t fSourceStreamTotalBytesRead = 0;
  int64_t fTotalBytesReadConverted = 0;
  uint32_t fScrMaxBufferSamples = 0;
  std::vector<std::unique_ptr<TRateConverter>> fRateConverters;
  TPCMRateConverterMuxChannelProc fMuxChannelProc = nullptr;
  TPCMRateConverterDemuxChannelProc fDemuxChannelProc = nullptr;
  int64_t fOutputWriteBufferBytesAvailable = 0;
  int64_t fOutputWriteBufferBytesUsed = 0;
  int64_t fDestinationStreamBytes = 0;
  bool fFreeSuppliedStream = false;
  uint32_t fReadSampleSize = 0, fReadFrameSize = 0, fWriteSampleSize = 0, fWriteFrameSize = 0;
  std::vector<uint8_t> fSourceReadBuffer;
  int64_t fSourceReadBufferSize = 0, fSourceReadBufferUsed = 0;
  std::vector<uint8_t> fSourceReadChannelBuffer;
  std::vector<uint8_t> fOutputWriteBuffer;
  int64_t fOutputWriteBufferSize = 0;
  int64_t fBytesDelivered = 0;
  int fSilentRounds = 0;  // flushing blocks in a row that gave nothing
};

}  // namespace tw
