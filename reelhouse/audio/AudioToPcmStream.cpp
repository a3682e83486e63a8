/*
 * Presents an audio source as one stream by chaining stages. MPEG data goes through its own
 * decoder; wave data goes through a reader, followed by an ACM decoder unless it is already PCM.
 * When a target format is given, an encoder is put behind the PCM stage. fOutput points to the
 * last stage without owning it, and reads, seeks and size queries go there.
 */
#include "reelhouse/audio/AudioToPcmStream.h"

#include "reelhouse/audio/AcmToPcm.h"
#include "reelhouse/audio/FrMp3DecodeStream.h"
#include "reelhouse/audio/PcmToAcm.h"
#include "client/audio/WaveReaderStream.h"

namespace tw {

TAudioToPcmStream::TAudioToPcmStream(TDataStream* Source, const TAcmFormat* TargetFormat, bool CanSeek, bool IsMpeg) {
  if (IsMpeg) {
    fMpegDecoder = std::make_unique<TFRMP3DecodeStream>(Source, false, CanSeek, Source ? Source->GetSize() : 0);
    SetOutput(fMpegDecoder.get(), TAcmFormat::FromWaveFormat(fMpegDecoder->PcmFormat()), TargetFormat);
    fFormat.cbSize = 0;
    return;
  }
  fWaveReader = std::make_unique<TWaveReaderStream>(Source, CanSeek, false);
  const TAcmFormat read = TAcmFormat::FromBytes(fWaveReader->WaveFormat(), fWaveReader->WaveFormatSize());
  if (fWaveReader->FormatTag() == kWaveFormatPcm) {
    SetOutput(fWaveReader.get(), read, TargetFormat);
    return;
  }
  fAcmDecoder = std::make_unique<TAcmDecoderStream>(&read, fWaveReader.get(), fWaveReader->GetSize());
  SetOutput(fAcmDecoder.get(), TAcmFormat::FromWaveFormat(fAcmDecoder->PcmFormat()), TargetFormat);
}

// The PCM stage is the output, or the source of an encoder to the target.
void TAudioToPcmStream::SetOutput(TDataStream* pcmStage, const TAcmFormat& pcm, const TAcmFormat* TargetFormat) {
  if (TargetFormat) {
    fAcmEncoder = std::make_unique<TAcmEncoderStream>(pcm, pcmStage->GetSize(), pcmStage, *TargetFormat);
    // The format reported is the one the encoder settled on, not the caller's TargetFormat.
    fFormat = fAcmEncoder->Format().Header();
    fOutput = fAcmEncoder.get();
  } else {
    fFormat = pcm.Header();
    fOutput = pcmStage;
  }
}

TAudioToPcmStream::~TAudioToPcmStream() {
  // Stages go from the output end back to the source, because the later ones were given pointers
  // to the earlier ones.
  fAcmEncoder.reset();
  fAcmDecoder.reset();
  fMpegDecoder.reset();
  fWaveReader.reset();
}

int64_t TAudioToPcmStream::Read(void* buffer, int64_t count) { return fOutput ? fOutput->Read(buffer, count) : 0; }

int64_t TAudioToPcmStream::Seek(int64_t offset, Origin origin) { return fOutput ? fOutput->Seek(offset, origin) : 0; }

int64_t TAudioToPcmStream::GetSize() { return fOutput ? fOutput->GetSize() : 0; }

int TAudioToPcmStream::BitRate() const {
  if (!fOutput) return 0;
  if (fMpegDecoder) return fMpegDecoder->BitRate();
  // This is the rate of the source data, even when an encoder produces the output. Without an MPEG
  // decoder the wave reader exists, since the constructor sets up one or the other.
  return static_cast<int>(fWaveReader->AverageBytesPerSec() * 8);
}

}  // namespace tw
