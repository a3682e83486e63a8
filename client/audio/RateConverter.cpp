/*
 * Converts interleaved samples of one format, rate and channel count into another by way of
 * doubles. A source block is split into channels, each channel runs through its own resampler, and
 * the results are interleaved into the output block. Read pulls blocks from the source and, once
 * that runs dry, feeds silence to drive out what the resamplers still hold; Write collects source
 * bytes and pushes converted blocks into the same stream. Both directions share the block buffers,
 * so one object should serve only one of them.
 */
#include "client/audio/RateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/LittleEndian.h"
#include "core/Numbers.h"

namespace tw {
namespace {

// Allocations grow in 1 KiB steps.
size_t RoundUpKiB(size_t bytes) { return (bytes + 1023) / 1024 * 1024; }

// Keeps scaled values inside the integer range: without it 1.1 * 32767 would not fit 16 bits and
// would wrap to a negative sample.
double Clamp1(double x) { return x < -1.0 ? -1.0 : x > 1.0 ? 1.0 : x; }

// The three bytes fill the upper 24 bits, so the sign lands in bit 31 without a separate sign
// extension: 00 00 40 becomes 0x40000000, about 0.5 once divided by 2147483647.
int32_t Get24As32(const uint8_t* p) { return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24); }

// Byte 128 becomes 0 and 255 becomes 1.0, while 0 gives -128 / 127, a little below -1, which the
// integer writers clamp.
void Pcm8ToDouble(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<double*>(d);
  for (uint32_t i = 0; i < n; ++i) out[i] = (int(in[i]) - 128) / 127.0;
}
void Pcm16ToDouble(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<double*>(d);
  for (uint32_t i = 0; i < n; ++i) out[i] = GetLEi16(in + 2 * i) / 32767.0;
}
void Pcm24ToDouble(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<double*>(d);
  for (uint32_t i = 0; i < n; ++i) out[i] = Get24As32(in + 3 * i) / 2147483647.0;
}
void Pcm32ToDouble(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<double*>(d);
  for (uint32_t i = 0; i < n; ++i) out[i] = GetLEi32(in + 4 * i) / 2147483647.0;
}
void SingleToDouble(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<double*>(d);
  for (uint32_t i = 0; i < n; ++i) out[i] = GetLEFloat(in + 4 * i);
}
void DoubleToDouble(const void* s, void* d, uint32_t n) { std::memcpy(d, s, size_t(n) * 8); }

// -1.0 maps to 1, 0 to 128 and 1.0 to 255, so byte 0 is never written.
void DoubleToPcm8(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const double*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(RoundHalfEven(Clamp1(in[i]) * 127.0) + 128);
}
void DoubleToPcm16(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const double*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t i = 0; i < n; ++i) PutLE16(out + 2 * i, uint16_t(int16_t(RoundHalfEven(Clamp1(in[i]) * 32767.0))));
}
// Scales to 32 bits and keeps the upper three bytes, the reverse of Get24As32: 1.0 gives
// 0x7FFFFFFF, stored as FF FF 7F.
void DoubleToPcm24(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const double*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t i = 0; i < n; ++i) {
    auto v = uint32_t(int32_t(RoundHalfEven(Clamp1(in[i]) * 2147483647.0)));
    out[3 * i] = uint8_t(v >> 8);
    out[3 * i + 1] = uint8_t(v >> 16);
    out[3 * i + 2] = uint8_t(v >> 24);
  }
}
void DoubleToPcm32(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const double*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t i = 0; i < n; ++i) PutLE32(out + 4 * i, uint32_t(int32_t(RoundHalfEven(Clamp1(in[i]) * 2147483647.0))));
}
// Not clamped, unlike the integer formats: peaks above 1.0 pass through.
void DoubleToSingle(const void* s, void* d, uint32_t n) {
  auto* in = static_cast<const double*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t i = 0; i < n; ++i) PutLEFloat(out + 4 * i, float(in[i]));
}

TRateConvertToDouble ToDoubleOf(TRateConverterFormat f) {
  switch (f) {
    case rcfPCM8: return Pcm8ToDouble;
    case rcfPCM16: return Pcm16ToDouble;
    case rcfPCM20:
    case rcfPCM24: return Pcm24ToDouble;
    case rcfPCM32: return Pcm32ToDouble;
    case rcfSINGLE: return SingleToDouble;
    case rcfDOUBLE: return DoubleToDouble;
  }
  return Pcm16ToDouble;
}

// Both directions have the same signature and so share one pointer type; here the doubles are the
// source block. The return after the switch serves values outside the enum.
TRateConvertToDouble FromDoubleOf(TRateConverterFormat f) {
  switch (f) {
    case rcfPCM8: return DoubleToPcm8;
    case rcfPCM16: return DoubleToPcm16;
    case rcfPCM20:
    case rcfPCM24: return DoubleToPcm24;
    case rcfPCM32: return DoubleToPcm32;
    case rcfSINGLE: return DoubleToSingle;
    case rcfDOUBLE: return DoubleToDouble;
  }
  return DoubleToPcm16;
}

// N is the sample size in bytes, which gives each memcpy a constant length. Channel 1 of 16-bit
// stereo is read from offsets 2, 6, 10, that is (1 + k * 2) * 2.
template <size_t N>
void DemuxChannel(uint32_t c, const void* s, void* d, uint32_t channels, uint32_t samples) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t k = 0; k < samples; ++k) std::memcpy(out + k * N, in + (c + size_t(k) * channels) * N, N);
}

// Touches only the slots of channel c, so channels can be written one after another into the same
// block.
template <size_t N>
void MuxChannel(uint32_t c, const void* s, void* d, uint32_t channels, uint32_t samples) {
  auto* in = static_cast<const uint8_t*>(s);
  auto* out = static_cast<uint8_t*>(d);
  for (uint32_t k = 0; k < samples; ++k) std::memcpy(out + (c + size_t(k) * channels) * N, in + k * N, N);
}

// A size without a case gives null, which DoTransformSourceBuffer checks. The cases here and in
// MuxOf have to cover each size RateFormatSampleBytes returns.
TPCMRateConverterDemuxChannelProc DemuxOf(uint32_t size) {
  switch (size) {
    case 1: return DemuxChannel<1>;
    case 2: return DemuxChannel<2>;
    case 3: return DemuxChannel<3>;
    case 4: return DemuxChannel<4>;
    case 8: return DemuxChannel<8>;
  }
  return nullptr;
}

TPCMRateConverterMuxChannelProc MuxOf(uint32_t size) {
  switch (size) {
    case 1: return MuxChannel<1>;
    case 2: return MuxChannel<2>;
    case 3: return MuxChannel<3>;
    case 4: return MuxChannel<4>;
    case 8: return MuxChannel<8>;
  }
  return nullptr;
}

// The byte that fills a block of silence.
uint8_t SilenceByte(TRateConverterFormat f) { return f == rcfPCM8 ? 0x80 : 0; }

std::string Printf(const char* pattern, double a, double b, double c) {
  char text[200];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

// These sizes are also the strides of the conversion routines above; a change here needs the same
// change there.
uint32_t RateFormatSampleBytes(TRateConverterFormat format) {
  switch (format) {
    case rcfPCM8: return 1;
    case rcfPCM16: return 2;
    case rcfPCM20:
    case rcfPCM24: return 3;
    case rcfPCM32:
    case rcfSINGLE: return 4;
    case rcfDOUBLE: return 8;
  }
  return 2;
}

TRateConverterFormat WaveFormatToRateFormat(const TWaveFormatEXT& format) {
  const uint16_t tag = format.Format.wFormatTag;
  // An extensible record carries its encoding in SubFormat, so the tag alone does not decide.
  const bool extensible = tag == WAVE_FORMAT_EXTENSIBLE;
  if (tag == WAVE_FORMAT_PCM || (extensible && format.SubFormat == WaveSubFormatGuid(WAVE_FORMAT_PCM))) {
    switch (format.Format.wBitsPerSample) {
      case 8: return rcfPCM8;
      case 20: return rcfPCM20;
      case 24: return rcfPCM24;
      case 32: return rcfPCM32;
      default: return rcfPCM16;
    }
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT || (extensible && format.SubFormat == WaveSubFormatGuid(WAVE_FORMAT_IEEE_FLOAT)))
    return rcfSINGLE;
  throw std::runtime_error("Unsupport audio format");
}

// ---- TRateConverter ----

TRateConverter::TRateConverter(TRateConverterFormat srcFormat, double srcSampleRate, TRateConverterFormat destFormat,
                               double destSampleRate, uint32_t scrMaxBufferSamples)
    : fRateConvertToDouble(ToDoubleOf(srcFormat)), fRateConvertFromDouble(FromDoubleOf(destFormat)),
      fSrcFormat(srcFormat), fDestFormat(destFormat), fSrcSampleRate(srcSampleRate), fDestSampleRate(destSampleRate),
      fScrMaxBufferSamples(std::max<uint32_t>(1, scrMaxBufferSamples)),
      fReadSampleSize(RateFormatSampleBytes(srcFormat)), fWRiteSampleSize(RateFormatSampleBytes(destFormat)) {
  // Rounded in bytes, then turned back into doubles: 400 samples take 3200 bytes, rounded to 4096,
  // which makes 512 doubles.
  fInputConvertBuffer.assign(RoundUpKiB(size_t(fScrMaxBufferSamples) * 8) / 8, 0.0);
  // Has to come before the output buffer is sized, because MaxOutputSamples asks the resampler.
  CreateResampler();
  // Room for the largest output the resampler delivers for one block.
  fOutputWriteBuffer.assign(RoundUpKiB(size_t(fWRiteSampleSize) * MaxOutputSamples()), 0);
}

void TRateConverter::CreateResampler() {
  fCR8BResampler = std::make_unique<TResampler>(fSrcSampleRate, fDestSampleRate, int(fScrMaxBufferSamples),
                                                kTransitionBandPercent, kResolution);
  fResampler = fCR8BResampler.get();
  fResampler->Clear();
}

uint32_t TRateConverter::ConvertNextBlock(uint32_t frames, const void* inputBuffer, const void** outputBuffer) {
  // Frames beyond the block size are dropped, not kept for the next call.
  frames = std::min(frames, fScrMaxBufferSamples);
  if (frames == 0 || !inputBuffer) return 0;
  fRateConvertToDouble(inputBuffer, fInputConvertBuffer.data(), frames);
  double* out = nullptr;
  int n = fResampler->Process(fInputConvertBuffer.data(), int(frames), &out);
  // *outputBuffer is left as it was on this return, so callers must test the count before using
  // it.
  if (n <= 0 || !out) return 0;
  fRateConvertFromDouble(out, fOutputWriteBuffer.data(), uint32_t(n));
  *outputBuffer = fOutputWriteBuffer.data();
  return uint32_t(n);
}

// ---- TPCMRateConverter ----

TPCMRateConverter::TPCMRateConverter(TRateConverterFormat srcFormat, uint32_t scrChannels, double srcSampleRate,
                                     TRateConverterFormat destFormat, uint32_t destChannels, double destSampleRate,
                                     TDataStream* sourceStream, int64_t sourceStreamBytes,
                                     uint32_t scrMaxBufferSamples, bool freeSuppliedStream)
    : fSourceStream(sourceStream), fSourceStreamBytes(sourceStreamBytes) {
  // If this throws, the destructor does not run, so the source stays with the caller.
  InitConverter(srcFormat, scrChannels, srcSampleRate, destFormat, destChannels, destSampleRate, scrMaxBufferSamples);
  fFreeSuppliedStream = freeSuppliedStream;
}

TPCMRateConverter::TPCMRateConverter(const TWaveFormatEXT& srcFormat, const TWaveFormatEXT& destFormat,
                                     TDataStream* sourceStream, int64_t sourceStreamBytes,
                                     uint32_t scrMaxBufferSamples, bool freeSuppliedStream)
    : fSourceStream(sourceStream), fSourceStreamBytes(sourceStreamBytes) {
  InitConverter(WaveFormatToRateFormat(srcFormat), srcFormat.Format.nChannels, srcFormat.Format.nSamplesPerSec,
                WaveFormatToRateFormat(destFormat), destFormat.Format.nChannels, destFormat.Format.nSamplesPerSec,
                scrMaxBufferSamples);
  fFreeSuppliedStream = freeSuppliedStream;
}

TPCMRateConverter::~TPCMRateConverter() {
  if (fFreeSuppliedStream) delete fSourceStream;
  fSourceStream = nullptr;
  fRateConverters.clear();
}

void TPCMRateConverter::InitConverter(TRateConverterFormat srcFormat, uint32_t scrChannels, double srcSampleRate,
                                      TRateConverterFormat destFormat, uint32_t destChannels, double destSampleRate,
                                      uint32_t scrMaxBufferSamples) {
  std::string message;
  if (scrChannels < 1 || scrChannels > kMaxChannels)
    message = "Source audio channel count of " + std::to_string(scrChannels) + " is out of range (1.." +
              std::to_string(kMaxChannels) + ")";
  // Written as a negated range so that a NaN rate, for which both comparisons are false, fails
  // too.
  if (!(srcSampleRate >= kMinSampleRate && srcSampleRate <= kMaxSampleRate))
    message = Printf("Source audio sample rate of %.2f is out of range (%.2f..%.2f)", srcSampleRate, kMinSampleRate,
                     kMaxSampleRate);
  if (destChannels < 1 || destChannels > kMaxChannels)
    message = "Output audio channel count of " + std::to_string(destChannels) + " is out of range (1.." +
              std::to_string(kMaxChannels) + ")";
  if (!(destSampleRate >= kMinSampleRate && destSampleRate <= kMaxSampleRate))
    message = Printf("Output audio sample rate of %.2f is out of range (%.2f..%.2f)", destSampleRate, kMinSampleRate,
                     kMaxSampleRate);

  // The channel plan.
  uint32_t plannedChannels = scrChannels;
  double plannedRate = srcSampleRate;
  ConverterMixMode = cmmNone;
  if (message.empty() && destChannels != scrChannels) {
    if (scrChannels == 2 && destChannels == 1) {
      plannedChannels = 1;
      // Left and right are read as successive samples: stereo at 44100 becomes one channel at
      // 88200. The range check was made on the given rate, so the planned one may exceed
      // kMaxSampleRate.
      plannedRate = srcSampleRate * 2;
    } else if (scrChannels == 1) {
      ConverterMixMode = cmmMONO_TO_ALL;
    } else if (destChannels < scrChannels) {
      // Reached with two or more source channels. A larger destination takes no branch and keeps
      // cmmNone, each source channel going to the output channel of the same index.
      message = "Output audio channels and input audio channels do not match, remix is not supported";
    }
  }
  if (!message.empty()) {
    fDestinationStreamBytes = 0;
    throw std::runtime_error(message);
  }

  fSrcFormat = srcFormat;
  fScrChannels = plannedChannels;
  fSrcSampleRate = plannedRate;
  fDestFormat = destFormat;
  fDestChannels = destChannels;
  fDestSampleRate = destSampleRate;
  // Counted in frames: asking for 100 with two planned channels gives 384 * 2 = 768, which for
  // 16-bit samples makes a read buffer of 768 * 4 = 3072 bytes.
  fScrMaxBufferSamples = std::max(scrMaxBufferSamples, kMinBlockSamples * plannedChannels);

  // Each channel needs its own converter, as a resampler carries state from block to block. Equal
  // settings keep their output counts in step, which DoTransformSourceBuffer relies on.
  for (uint32_t c = 0; c < fScrChannels; ++c)
    fRateConverters.push_back(
        std::make_unique<TRateConverter>(fSrcFormat, fSrcSampleRate, fDestFormat, fDestSampleRate, fScrMaxBufferSamples));
  // Order matters: SetupMux asks the converters for their largest output, and SourceToDestBytes
  // needs both sample sizes.
  SetupDemux();
  SetupMux();
  fDestinationStreamBytes = SourceToDestBytes(fSourceStreamBytes);
}

void TPCMRateConverter::SetupDemux() {
  fReadSampleSize = RateFormatSampleBytes(fSrcFormat);
  fReadFrameSize = fReadSampleSize * fScrChannels;
  fDemuxChannelProc = DemuxOf(fReadSampleSize);
  fSourceReadBufferSize = int64_t(fReadFrameSize) * fScrMaxBufferSamples;
  fSourceReadBuffer.assign(RoundUpKiB(size_t(fSourceReadBufferSize)), 0);
  fSourceReadBufferUsed = 0;
  fSourceReadChannelBuffer.assign(RoundUpKiB(size_t(fScrMaxBufferSamples) * fReadSampleSize), 0);
}

void TPCMRateConverter::SetupMux() {
  fWriteSampleSize = RateFormatSampleBytes(fDestFormat);
  fWriteFrameSize = fWriteSampleSize * fDestChannels;
  fMuxChannelProc = MuxOf(fWriteSampleSize);
  // Sized from the largest output of one block, which may exceed the rate ratio.
  const uint32_t maxOut = fRateConverters.empty() ? 0 : fRateConverters[0]->MaxOutputSamples();
  fOutputWriteBufferSize = int64_t(fWriteFrameSize) * maxOut;
  // Extra destination channels are never written: they keep this silence.
  fOutputWriteBuffer.assign(RoundUpKiB(size_t(fOutputWriteBufferSize)), SilenceByte(fDestFormat));
}

// Works on the planned source side. One second of 16-bit stereo at 44100 is 176400 bytes and
// becomes 192000 at 48000. Mixed to 16-bit mono at 44100, the plan is one channel at 88200, so the
// rate factor of one half gives 88200.
int64_t TPCMRateConverter::SourceToDestBytes(int64_t n) const {
  if (fScrChannels == 0 || fSrcSampleRate <= 0 || fReadSampleSize == 0) return 0;
  return RoundHalfEven(double(n) * (double(fDestChannels) / fScrChannels) * (fDestSampleRate / fSrcSampleRate) *
                       (double(fWriteSampleSize) / fReadSampleSize));
}

// Rounded on its own, so a round trip need not give back the same number, and the result need not
// be whole frames.
int64_t TPCMRateConverter::DestToSourceBytes(int64_t n) const {
  if (fDestChannels == 0 || fDestSampleRate <= 0 || fWriteSampleSize == 0) return 0;
  return RoundHalfEven(double(n) * (double(fScrChannels) / fDestChannels) * (fSrcSampleRate / fDestSampleRate) *
                       (double(fReadSampleSize) / fWriteSampleSize));
}

int TPCMRateConverter::DoTransformSourceBuffer(int byteCount) {
  if (!fMuxChannelProc || !fDemuxChannelProc || fSourceReadBuffer.empty() || fOutputWriteBuffer.empty() ||
      !fSourceStream || fRateConverters.size() != fScrChannels || fReadFrameSize == 0)
    return 0;
  // Only whole frames count: 10 bytes of 4-byte frames give 2, and the last two bytes are ignored.
  const auto frames = uint32_t(std::clamp<int64_t>(byteCount, 0, fSourceReadBufferSize) / fReadFrameSize);
  if (frames == 0) return 0;
  uint32_t produced = 0;
  const void* out = nullptr;
  if (ConverterMixMode == cmmMONO_TO_ALL) {
    // A mono block is already a single channel, so it is converted once without demuxing and the
    // result is copied to each output channel.
    produced = fRateConverters[0]->ConvertNextBlock(frames, fSourceReadBuffer.data(), &out);
    for (uint32_t c = 0; c < fDestChannels && produced; ++c)
      fMuxChannelProc(c, out, fOutputWriteBuffer.data(), fDestChannels, produced);
    return int(produced);
  }
  for (uint32_t c = 0; c < fScrChannels; ++c) {
    // The channel buffer is reused, so one channel must be converted before the next is demuxed.
    // The count of the last channel is returned for all of them.
    fDemuxChannelProc(c, fSourceReadBuffer.data(), fSourceReadChannelBuffer.data(), fScrChannels, frames);
    produced = fRateConverters[c]->ConvertNextBlock(frames, fSourceReadChannelBuffer.data(), &out);
    if (produced) fMuxChannelProc(c, out, fOutputWriteBuffer.data(), fDestChannels, produced);
  }
  return int(produced);
}

int64_t TPCMRateConverter::ReadSourceBlock() {
  // A source may hand out less than asked before its end: fill the block.
  int64_t got = 0;
  while (got < fSourceReadBufferSize) {
    int64_t n = fSourceStream->Read(fSourceReadBuffer.data() + got, fSourceReadBufferSize - got);
    // A negative result counts as the end too. A short last block is still returned; the end then
    // shows as 0 on the next call.
    if (n <= 0) break;
    got += n;
  }
  return got;
}

int TPCMRateConverter::ReadAndConvertBlock() {
  if (!fSourceStream || fRateConverters.empty()) {
    fSourceEOS = true;
    return 0;
  }
  int64_t bytes = fSourceEOS ? 0 : ReadSourceBlock();
  // The silence added below is not counted here, so the expected length stays put while flushing.
  fSourceStreamTotalBytesRead += bytes;
  bool flushing = false;
  if (bytes == 0 && !fSourceEOS) {
    // The target comes from the bytes really read, not from the length given at creation.
    const int64_t expected = SourceToDestBytes(fSourceStreamTotalBytesRead);
    if (fTotalBytesReadConverted >= expected) {
      fSourceEOS = true;
    } else {
      // If 1000 output bytes are missing at 48000 and the source has 44100 with the same channels
      // and sample size, this is 919 source bytes. Less than one frame could not be converted, so
      // that ends the stream.
      const int64_t missing = DestToSourceBytes(expected - fTotalBytesReadConverted);
      if (missing < fReadFrameSize) {
        fSourceEOS = true;
      } else {
        std::memset(fSourceReadBuffer.data(), SilenceByte(fSrcFormat), size_t(fSourceReadBufferSize));
        // For 919 missing bytes this asks for 5514 bytes of silence, cut to the block, say 3072.
        // Further rounds follow until the target is met, each trying the source again first.
        bytes = std::min<int64_t>(6 * missing, fSourceReadBufferSize);
        flushing = true;
      }
    }
  }
  if (bytes == 0) return 0;
  const int frames = DoTransformSourceBuffer(int(bytes));
  // Flushed frames count as well, which is what closes the gap to the expected length.
  fTotalBytesReadConverted += int64_t(frames) * fWriteFrameSize;
  fSourceReadBufferUsed = 0;
  if (flushing) {
    // A resampler that gives nothing for ever more silence has nothing left.
    fSilentRounds = frames ? 0 : fSilentRounds + 1;
    // Without this bound, Read would loop for ever on a resampler that gives nothing.
    if (fSilentRounds > 1000) fSourceEOS = true;
  }
  return frames;
}

int64_t TPCMRateConverter::Read(void* buffer, int64_t count) {
  if (count < 1) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t copied = 0;
  while (copied < count) {
    if (fOutputWriteBufferBytesUsed >= fOutputWriteBufferBytesAvailable) {
      // Tested only once the converted bytes are used up, so the output of the last block is still
      // delivered.
      if (fSourceEOS) break;
      // A block may give nothing while the resampler fills its delay line:
      // refill until the source has been flushed.
      fOutputWriteBufferBytesAvailable = int64_t(ReadAndConvertBlock()) * fWriteFrameSize;
      fOutputWriteBufferBytesUsed = 0;
      continue;
    }
    const int64_t n = std::min(count - copied, fOutputWriteBufferBytesAvailable - fOutputWriteBufferBytesUsed);
    std::memcpy(out + copied, fOutputWriteBuffer.data() + fOutputWriteBufferBytesUsed, size_t(n));
    fOutputWriteBufferBytesUsed += n;
    copied += n;
  }
  fBytesDelivered += copied;
  return copied;
}

int64_t TPCMRateConverter::Write(const void* buffer, int64_t count) {
  // Without a stream the bytes are reported as taken and dropped.
  if (count < 1 || !fSourceStream) return count < 1 ? 0 : count;
  auto* in = static_cast<const uint8_t*>(buffer);
  int64_t taken = 0;
  while (taken < count) {
    // A full buffer is emptied at once below, so there is room for at least one byte here and the
    // loop moves on. With an empty 3072-byte block, a write of 5000 converts one block and keeps
    // 1928 bytes for the next call.
    const int64_t n = std::min(count - taken, fSourceReadBufferSize - fSourceReadBufferUsed);
    std::memcpy(fSourceReadBuffer.data() + fSourceReadBufferUsed, in + taken, size_t(n));
    fSourceReadBufferUsed += n;
    taken += n;
    if (fSourceReadBufferUsed == fSourceReadBufferSize) {
      fSourceStreamTotalBytesRead += fSourceReadBufferUsed;
      const int frames = DoTransformSourceBuffer(int(fSourceReadBufferUsed));
      fSourceReadBufferUsed = 0;
      if (frames > 0) {
        fSourceStream->Write(fOutputWriteBuffer.data(), int64_t(frames) * fWriteFrameSize);
        fTotalBytesReadConverted += int64_t(frames) * fWriteFrameSize;
      }
    }
  }
  return count;
}

}  // namespace tw
