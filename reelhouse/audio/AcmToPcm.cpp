/*
 * Turns compressed wave data into 16-bit PCM in two layers. TAcmToPCM feeds an open codec from a
 * block buffer and keeps the bytes the codec did not take at its front for the next call.
 * TAcmDecoderStream reads its source into a staging buffer, passes that to the converter and
 * collects the PCM in fBuffered, which the base class delivers. Open must come before Convert, and
 * after Close a Convert raises until Open is called again.
 */
#include "reelhouse/audio/AcmToPcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Numbers.h"

namespace tw {

TAcmToPCM::TAcmToPCM(const TAcmFormat& SourceFormat) : fSource(SourceFormat) {
  const TWAVEFORMATEX& h = fSource.Header();
  // The destination format that a codec could be asked for: nothing to ask
  // for without channels or a rate.
  if (!fSource.Valid() || h.nChannels == 0 || h.nSamplesPerSec == 0)
    throw EAcmToPCM("Unable to convert specified wave file!");
  fDest = TAcmFormat::Pcm(h.nSamplesPerSec, h.nChannels);
}

TAcmToPCM::~TAcmToPCM() { Close(); }

void TAcmToPCM::Open(uint32_t SourceBlock, int64_t CompressedBytes, uint32_t& DestBlock) {
  if (fStream) {
    DestBlock = fDestBlock;
    return;
  }
  std::unique_ptr<TAcmCodecStream> stream = AcmStreamOpen(fSource, fDest);
  if (!stream) throw EAcmToPCM("Unable to convert specified wave file no decoder is installed for this format!");
  const uint32_t dest = SourceBlock > 0 ? stream->DestSizeFor(SourceBlock) : 0;
  if (dest == 0) throw EAcmToPCM("Unable to convert specified wave file block size!");
  // Members are set only once the codec and a usable size are known, so a failed Open leaves the
  // object as it was.
  fStream = std::move(stream);
  fSourceBlock = SourceBlock;
  fDestBlock = DestBlock = dest;
  fSourceBuffer.assign(size_t{2} * fSourceBlock, 0);
  fDestBuffer.assign(size_t{2} * fDestBlock, 0);
  fPending = 0;
  fClosed = false;
  const uint32_t sourceRate = fSource.Header().nAvgBytesPerSec;
  const uint32_t destRate = fDest.Header().nAvgBytesPerSec;
  if (CompressedBytes > 0 && sourceRate > 0 && destRate > 0) {
    const int64_t align = std::max<int64_t>(1, fDest.Header().nBlockAlign);
    const int64_t pcm = RoundHalfEven(static_cast<double>(CompressedBytes) * destRate / sourceRate);
    // Rounds up to whole sample frames: 1000 compressed bytes at 11000 bytes per second, going to
    // 22050 Hz mono (44100 bytes per second, align 2), give 4009 and then 4010.
    fPcmSizeEstimate = (pcm + align - 1) / align * align;
  }
}

uint32_t TAcmToPCM::Convert(const uint8_t* Data, uint32_t Count, bool Final, uint32_t& Produced,
                            std::vector<uint8_t>& Output) {
  Produced = 0;
  if (!fStream) throw EAcmToPCM("Unable to convert the compressed data!");
  uint32_t taken = 0;
  // Each pass tops the buffer up to one source block and converts it. With a block of 1024, 100
  // bytes pending and 1500 new ones, the first pass adds 924. If the codec takes all 1024, the
  // second adds 576; if it then takes 512, 64 stay pending and are returned.
  for (;;) {
    const uint32_t n = std::min(Count - taken, fSourceBlock - fPending);
    if (n > 0) std::memcpy(fSourceBuffer.data() + fPending, Data + taken, n);
    fPending += n;
    taken += n;
    uint32_t used = 0, made = 0;
    if (fPending > 0) {
      if (!fStream->Convert(fSourceBuffer.data(), fPending, &used, fDestBuffer.data(), fDestBlock, &made,
                            Final ? TAcmConvertMode::End : TAcmConvertMode::BlockAlign))
        throw EAcmToPCM("Unable to convert the compressed data!");
      used = std::min(used, fPending);
      made = std::min(made, fDestBlock);
      // The codec reads from the start of the buffer, so the remainder moves to the front; the
      // ranges may overlap, which rules out memcpy.
      std::memmove(fSourceBuffer.data(), fSourceBuffer.data() + used, fPending - used);
      fPending -= used;
      Output.insert(Output.end(), fDestBuffer.begin(), fDestBuffer.begin() + made);
      Produced += made;
    }
    const bool progress = used > 0 || made > 0;
    if (Final) {
      // A codec may need several calls to give everything, so the final run goes on until nothing
      // is pending or a call brings no progress; a remainder it will not take ends the loop
      // without an error.
      if (taken >= Count && (fPending == 0 || !progress)) break;
    } else {
      if (taken >= Count) break;
      // A full block the codec takes nothing of.
      if (!progress && fPending >= fSourceBlock) throw EAcmToPCM("Unable to convert the compressed data!");
    }
  }
  return fPending;
}

void TAcmToPCM::Close() {
  fStream.reset();
  fSourceBuffer.clear();
  fDestBuffer.clear();
  fPending = 0;
  fClosed = true;
}

// --- the stream ----------------------------------------------------------------

TAcmDecoderStream::TAcmDecoderStream(const TAcmFormat* Format, TDataStream* Source, int64_t DataSize)
    : fSource(Source) {
  if (!fSource) {
    fEnded = true;
    return;
  }
  if (!Format || !Format->Valid()) throw EAcmDecoderStream("Invalid compressed wave format!");
  fConverter = std::make_unique<TAcmToPCM>(*Format);
  const TWAVEFORMATEX& h = Format->Header();
  // A quarter of a second, in whole blocks of the format.
  fSourceBlock = h.nAvgBytesPerSec < 4 ? 2048 : h.nAvgBytesPerSec / 4;
  const uint32_t align = std::max<uint32_t>(1, h.nBlockAlign);
  // A rate of 11100 bytes per second gives 2775, which a block align of 512 rounds up to 3072.
  fSourceBlock = (fSourceBlock + align - 1) / align * align;
  fConverter->Open(fSourceBlock, DataSize, fDestBlock);
  fStaging.assign(size_t{2} * fSourceBlock, 0);
  fBuffered.reserve(size_t{2} * fDestBlock);
  fPcmFormat = fConverter->DestFormat().Header();
}

void TAcmDecoderStream::Refill() {
  if (!fConverter || fStaging.empty()) throw EAcmDecoderStream("The acm decoder is not initialized!");
  while (fBuffered.empty() && !fEnded) {
    // Reads only what still fits in the converter's block. When pending bytes fill it, the source
    // is left alone and the codec is offered those bytes again.
    const uint32_t want = fSourceBlock - std::min(fSourceBlock, fConverter->Pending());
    const int64_t got = want > 0 ? fSource->Read(fStaging.data(), want) : 0;
    const uint32_t n = got > 0 ? static_cast<uint32_t>(got) : 0;
    uint32_t produced = 0;
    fConverter->Convert(fStaging.data(), n, false, produced, fBuffered);
    // An empty read alone is not the end, since the codec may still give PCM from pending bytes.
    // Only a round with neither input nor output leads to the final conversion.
    if (n == 0 && produced == 0) {
      // The end: flush the codec.
      fConverter->Convert(nullptr, 0, true, produced, fBuffered);
      fConverter->Close();
      fEnded = true;
    }
  }
}

}  // namespace tw
