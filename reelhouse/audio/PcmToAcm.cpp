/*
 * Feeds PCM to a codec stream piece by piece and gathers what comes out. TPcmToAcm keeps the bytes
 * the codec did not take at the front of fSourceBuffer, counted by fPending, and appends the next
 * data to them. TAcmEncoderStream drives it on demand: Refill reads the source, encodes, and
 * leaves the result in fBuffered. Open must succeed before Encode, and the flushing call with
 * Count 0 must come before Close, which drops pending bytes.
 */
#include "reelhouse/audio/PcmToAcm.h"

#include <algorithm>
#include <cstring>

#include "core/Numbers.h"

namespace tw {
namespace {

constexpr uint32_t kMpegPadBytes = 2304;

bool IsMpegTag(uint16_t tag) { return tag == kWaveFormatMpeg || tag == kWaveFormatMpegLayer3; }

}  // namespace

TPcmToAcm::TPcmToAcm(const TAcmFormat& SourceFormat, uint32_t DestBlock, const TAcmFormat& TargetFormat)
    : fSource(SourceFormat), fTarget(TargetFormat), fDestBlock(DestBlock) {
  if (IsMpegTag(fTarget.Tag())) fDestBlock = std::max<uint32_t>(fDestBlock, fTarget.Header().nChannels == 2 ? 4608 : 2304);
}

TPcmToAcm::~TPcmToAcm() { Close(); }

bool TPcmToAcm::Open() {
  if (!fSource.Valid() || fOpened) {
    fLastError = "Compressor error - Invalid Format";
    return fOpened;
  }
  fStream = AcmStreamOpen(fSource, fTarget);
  if (!fStream) {
    fLastError = "Compressor error - unable to open acm stream";
    return false;
  }
  // The codec says how much PCM goes with one destination block. With 0, Encode could never take
  // any input, so this counts as a failure.
  fSourceBlock = fStream->SourceSizeFor(fDestBlock);
  if (fSourceBlock == 0) {
    fStream.reset();
    fLastError = "Compressor error - unable to size stream";
    return false;
  }
  // Room for a padded final block too.
  fSourceBuffer.assign(size_t{2} * std::max(fSourceBlock, kMpegPadBytes), 0);
  fDestBuffer.assign(size_t{2} * fDestBlock, 0);
  fOutput.reserve(size_t{2} * fDestBlock);
  fPending = 0;
  fOpened = true;
  return true;
}

void TPcmToAcm::ConvertPending(TAcmConvertMode mode) {
  uint32_t used = 0, made = 0;
  if (!fStream->Convert(fSourceBuffer.data(), fPending, &used, fDestBuffer.data(), fDestBlock, &made, mode))
    throw EPcmToAcm("Unable to encode audio!");
  // Capping the codec's counts keeps the subtraction below from wrapping and the insert inside
  // fDestBuffer.
  used = std::min(used, fPending);
  made = std::min(made, fDestBlock);
  std::memmove(fSourceBuffer.data(), fSourceBuffer.data() + used, fPending - used);
  fPending -= used;
  fOutput.insert(fOutput.end(), fDestBuffer.begin(), fDestBuffer.begin() + made);
  // At the end the codec may hold more than one destination block.
  if (mode == TAcmConvertMode::End && made == fDestBlock) ConvertPending(mode);
}

uint32_t TPcmToAcm::Encode(const uint8_t* Data, uint32_t Count) {
  fOutput.clear();
  if (!fOpened) throw EPcmToAcm("Unable to encode audio!");
  if (Count == 0) {
    if (IsMpegTag(fTarget.Tag()) && fPending < kMpegPadBytes) {
      std::memset(fSourceBuffer.data() + fPending, 0, kMpegPadBytes - fPending);
      fPending = kMpegPadBytes;
    }
    ConvertPending(TAcmConvertMode::End);
    return static_cast<uint32_t>(fOutput.size());
  }
  // Each conversion sees at most one source block.
  for (uint32_t taken = 0; taken < Count;) {
    // Tops the pending bytes up to one block: with a block of 4608 and 1000 left over, at most
    // 3608 new bytes are taken. When a full block is already waiting, n is 0.
    const uint32_t n = std::min(Count - taken, fSourceBlock - std::min(fSourceBlock, fPending));
    std::memcpy(fSourceBuffer.data() + fPending, Data + taken, n);
    fPending += n;
    taken += n;
    const uint32_t before = fPending;
    ConvertPending(TAcmConvertMode::BlockAlign);
    // An untouched partial block just waits for more input, but a full one that the codec refuses
    // would keep this loop running forever.
    if (fPending == before && fPending >= fSourceBlock) throw EPcmToAcm("Unable to encode audio!");
  }
  return static_cast<uint32_t>(fOutput.size());
}

bool TPcmToAcm::Close() {
  if (!fOpened) return false;
  fStream.reset();
  fSourceBuffer.clear();
  fDestBuffer.clear();
  fPending = 0;
  fOpened = false;
  return true;
}

// --- the stream ----------------------------------------------------------------

TAcmEncoderStream::TAcmEncoderStream(const TAcmFormat& PcmFormat, int64_t PcmSize, TDataStream* Source,
                                     const TAcmFormat& TargetFormat)
    : fSource(Source), fPcm(PcmFormat), fTarget(TargetFormat) {
  if (!fPcm.Valid() || fPcm.Tag() != kWaveFormatPcm) throw EAcmEncoderStream("Audio encoder source format must be PCM audio!");
  const uint32_t targetRate = fTarget.Header().nAvgBytesPerSec;
  // A quarter of a second of target data per conversion: 16,000 bytes/s gives 4000, which
  // TPcmToAcm raises to 4608 for stereo MPEG. Rates of 3 or less would divide to 0.
  fEncoder = std::make_unique<TPcmToAcm>(fPcm, targetRate <= 3 ? 4096 : targetRate / 4, fTarget);
  if (!fEncoder->Open())
    throw EAcmEncoderStream("Unable to encode the audio to the requested format! " + fEncoder->LastError());
  fInput.assign(fEncoder->SourceBlock() + 256, 0);
  const uint32_t pcmRate = fPcm.Header().nAvgBytesPerSec;
  // Scales by the two byte rates: 1,764,000 PCM bytes at 176,400 bytes/s give 160,000 at a target
  // of 16,000 bytes/s.
  if (PcmSize > 0 && pcmRate > 0 && targetRate > 0)
    fSizeEstimate = RoundHalfEven(static_cast<double>(PcmSize) * targetRate / pcmRate);
}

void TAcmEncoderStream::Refill() {
  // An encoder may give nothing for the first blocks: read on until it does
  // or the source ends.
  while (fBuffered.empty() && !fEnded) {
    // A null source or a negative count is handled like the end of the data, so the encoder is
    // still flushed.
    const int64_t n = fSource ? fSource->Read(fInput.data(), fEncoder->SourceBlock()) : 0;
    if (n > 0) {
      fEncoder->Encode(fInput.data(), static_cast<uint32_t>(n));
    } else {
      fEncoder->Encode(nullptr, 0);
      fEnded = true;
    }
    fBuffered = fEncoder->Output();
  }
  if (fEnded) fEncoder->Close();
}

}  // namespace tw
