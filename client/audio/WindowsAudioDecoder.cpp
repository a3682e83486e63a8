/*
 * Opens a local audio file with the decoder its extension selects and passes reads, seeks and size
 * queries on to it. InitDecoder has to succeed first: OpenDecoder sets the type, channels and
 * sample rate and moves the decoder into fMediaDecoderStream, from which the duration is then
 * worked out. The last error code gates both opening and reading, so a failure is final for the
 * object.
 */
#include "client/audio/WindowsAudioDecoder.h"

#include <algorithm>

#include "core/Files.h"
#include "client/audio/FlacDecoderStream.h"
#include "client/audio/MadMp3DecoderStream.h"
#include "client/audio/WaveReaderStream.h"

namespace tw {
namespace {

// Changes A to Z only, so the result does not depend on the locale and bytes above 127 stay as
// they are.
std::string AsciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s;
}

}  // namespace

TWindowsAudioDecoder::TWindowsAudioDecoder(std::string mediaUri) : fSourceUri(std::move(mediaUri)) {}

TWindowsAudioDecoder::~TWindowsAudioDecoder() = default;

int64_t TWindowsAudioDecoder::PcmDurationUS(int64_t sampleRate, int64_t channels, int64_t bytes) {
  const int64_t byteRate = sampleRate * channels * 2;
  if (byteRate <= 100) return 0;
  // The product is taken in 128 bits so that large sizes cannot overflow. Stereo at 44,100 Hz is
  // 176,400 bytes per second, so 352,800 bytes give 2,000,000.
  return static_cast<int64_t>(static_cast<__int128>(bytes) * 1000000 / byteRate);
}

int TWindowsAudioDecoder::InitDecoder() {
  fLastErrorCode = OpenDecoder();
  if (fLastErrorCode == adOk) {
    fTotalBytesRead = 0;
    fSourceDuration = PcmDurationUS(fSourceSampleRate, fSourceChannelCount, fMediaDecoderStream->GetSize());
  }
  return fLastErrorCode;
}

int TWindowsAudioDecoder::OpenDecoder() {
  if (fSourceUri.empty() || fLastErrorCode != adOk) return adCannotOpen;
  const std::string ext = AsciiLower(ExtractFileExt(fSourceUri));
  if (!FileExists(fSourceUri)) return adCannotOpen;
  TFileDataStream* file;
  try {
    file = new TFileDataStream(fSourceUri, TFileDataStream::fmOpenRead);
  } catch (...) {
    return adCannotOpen;
  }
  // Each decoder owns the file from here; one that raises frees it.
  try {
    if (ext == ".wav") {
      auto reader = std::make_unique<TWaveReaderStream>(file, true, true);
      // Only the plain PCM tag passes; an extensible header is refused even when it holds 16-bit
      // PCM. Returning destroys the reader, and the file with it.
      if (reader->FormatTag() != WAVE_FORMAT_PCM || reader->SampleBits() != 16 || reader->SampleChannels() < 1 ||
          reader->SampleChannels() > 2)
        return adCannotDecode;
      fSourceMimeType = "audio/wav";
      fSourceChannelCount = reader->SampleChannels();
      fSourceSampleRate = static_cast<int>(reader->SampleRate());
      fMediaDecoderStream = std::move(reader);
      return adOk;
    }
    if (ext == ".mp3") {
      const int64_t fileSize = file->GetSize();
      auto mp3 = std::make_unique<TMadMp3Decoder>(file, fileSize, true, true, true);
      fSourceMimeType = "audio/mpeg";
      fSourceChannelCount = mp3->Channels();
      fSourceSampleRate = mp3->SampleRate();
      fMediaDecoderStream = std::move(mp3);
      return adOk;
    }
    if (ext == ".flc" || ext == ".flac") {
      auto flac = std::make_unique<TFlacDecoder>(file, true, true);
      // Readers of this stream expect 16-bit samples, and PcmDurationUS counts two bytes for each.
      flac->DitherTo16Bit = true;
      if (flac->ReadyDecoder() != 0 || flac->DecodeChannels() > 2) return adCannotDecode;
      fSourceMimeType = "audio/flac";
      fSourceChannelCount = static_cast<int>(flac->DecodeChannels());
      fSourceSampleRate = static_cast<int>(flac->DecodeSampleRate());
      fMediaDecoderStream = std::move(flac);
      return adOk;
    }
    // No decoder took the file over, so it is freed here.
    delete file;
    return adCannotDecode;
  } catch (...) {
    return adCannotDecode;
  }
}

int64_t TWindowsAudioDecoder::Read(void* buffer, int64_t count) {
  if (fAbortEncoding || !fMediaDecoderStream || fLastErrorCode != adOk) return 0;
  const int64_t n = fMediaDecoderStream->Read(buffer, count);
  // A negative result goes back to the caller but is not counted.
  fTotalBytesRead += std::max<int64_t>(n, 0);
  return n;
}

// Origins mean what the decoder makes of them: for a WAVE file a positive offset from the end
// counts backwards.
int64_t TWindowsAudioDecoder::Seek(int64_t offset, Origin origin) {
  return fMediaDecoderStream ? fMediaDecoderStream->Seek(offset, origin) : 0;
}

int64_t TWindowsAudioDecoder::GetSize() { return fMediaDecoderStream ? fMediaDecoderStream->GetSize() : 0; }

}  // namespace tw
