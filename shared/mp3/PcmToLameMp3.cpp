/*
 * PCM bytes written to this stream are gathered in a fixed block, encoded by LAME and passed on as
 * MP3 data to a destination stream. The constructor checks the format and the library, but the
 * encoder itself is set up by the first Write, so settings must be in place before then. Full
 * blocks are encoded as they fill up; Flush encodes the remainder and drains the encoder, and the
 * destructor calls it too. The encoder handle, the block's fill level and the initialized and
 * flushed flags are the state these steps share.
 */
#include "shared/mp3/PcmToLameMp3.h"

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

// Indexed by the bit rate enum's value, so the order must follow the enum.
constexpr int kKbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256};

constexpr const char* kNotPcm = "Only PCM audio can be passed to the MP3 encoder!";
constexpr const char* kBadLayout = "Only 16-bit mono or stereo PCM audio can be passed to the MP3 encoder!";
constexpr const char* kNoLibrary = "MP3 encoder library is not available!";
constexpr const char* kNoData = "The PCM audio stream has no data!";
constexpr const char* kInitFailed = "Unable to initialize the MPEG encoder!";
constexpr const char* kInvalidDest = "The MP3 destination stream is invalid!";
constexpr const char* kWriteFailed = "Unable to write MP3 data to the destination stream!";
constexpr const char* kEncodeFailed = "The MP3 encoder failed to encode the audio data!";

// LAME takes its header flags as 0 or 1 and refuses any other value.
int LameFlag(bool on) { return on ? 1 : 0; }

}  // namespace

// Index 8 gives 128 and index 12 gives 256; anything past the table gives 320. A negative value
// turns into a huge unsigned one and so gives 320 as well.
int BitRateToKbps(TPcmToLameBitRate bitRate) {
  unsigned i = bitRate;
  return i < sizeof kKbps / sizeof kKbps[0] ? kKbps[i] : 320;
}

std::string BitRateToLabel(TPcmToLameBitRate bitRate) { return std::to_string(BitRateToKbps(bitRate)) + "kbs"; }

// The format is copied, so the caller's record may go away afterwards. When a check throws, the
// destructor does not run, and destStream stays with the caller even if freeDestStream is set.
TPcmToLameMp3Stream::TPcmToLameMp3Stream(TDataStream* destStream, const TWAVEFORMATEX* waveFormat,
                                         TPcmToLameBitRate bitRate, TPcmToLameEncodeMode mode, bool freeDestStream)
    : fLameEncodeMode(mode),
      fLameBitRate(bitRate),
      fLameMaxVbrBitRate(bitRate),
      fWaveFormat(waveFormat ? *waveFormat : TWAVEFORMATEX{}),
      fDestStream(destStream),
      fFreeDestStream(freeDestStream) {
  // The block is cut into whole sample frames by the block align: a layout
  // other than 16-bit mono or stereo would make the encoder read past it.
  if (!waveFormat || fWaveFormat.wFormatTag != 1) throw EStreamError(kNotPcm);
  // The block align must be 2 for mono and 4 for stereo; EncodeBlock divides by it.
  if ((fWaveFormat.nChannels != 1 && fWaveFormat.nChannels != 2) || fWaveFormat.wBitsPerSample != 16 ||
      fWaveFormat.nBlockAlign != fWaveFormat.nChannels * 2 || fWaveFormat.nSamplesPerSec == 0)
    throw EStreamError(kBadLayout);
  // This query binds the library on first use, so no earlier load call is needed.
  if (!LameEncoderLibLoaded()) throw EStreamError(kNoLibrary);
}

// The order matters: Flush needs both the encoder handle and the destination, so they are released
// after it.
TPcmToLameMp3Stream::~TPcmToLameMp3Stream() {
  try {
    Flush();
  } catch (...) {
    // Swallowed: nothing may leave a destructor. A caller that needs the last
    // frames' errors calls Flush itself first, which raises them.
  }
  if (fLameStream) win_lame_close(fLameStream);
  fLameStream = nullptr;
  if (fFreeDestStream) delete fDestStream;
}

// Setting the same stream again must not delete it. PCM still waiting in the block is not flushed
// here, so its MP3 data goes to the new destination.
void TPcmToLameMp3Stream::SetDestStream(TDataStream* dest) {
  if (dest == fDestStream) return;
  if (fFreeDestStream) delete fDestStream;
  fDestStream = dest;
}

// Counted in the destination's MP3 bytes, not in PCM bytes taken in.
int64_t TPcmToLameMp3Stream::GetPosition() { return fDestStream ? fDestStream->GetPosition() : 0; }

int64_t TPcmToLameMp3Stream::GetSize() { return fDestStream ? fDestStream->GetSize() : 0; }

// Returns 0 with fLameStream ready for encoding, or another value with fLameStream null.
int TPcmToLameMp3Stream::SetupLameEncoder() {
  fLameStream = win_lame_init();
  if (!fLameStream) return -1;
  PLameGlobalFlags gf = fLameStream;
  const int kbps = BitRateToKbps(fLameBitRate);
  win_lame_set_num_channels(gf, fWaveFormat.nChannels);
  win_lame_set_in_samplerate(gf, static_cast<int>(fWaveFormat.nSamplesPerSec));
  win_lame_set_brate(gf, kbps);
  win_lame_set_quality(gf, fLameAudioQuality);
  // Mono input overrides the chosen mode, because the stereo modes need two channels.
  win_lame_set_mode(gf, fWaveFormat.nChannels == 1 ? em_Mono : fLameEncodeMode);
  switch (fLameEncodeType) {
    case et_CBR:
      win_lame_set_brate(gf, kbps);
      win_lame_set_bWriteVbrTag(gf, 0);
      win_lame_set_VBR(gf, 0);
      break;
    case et_ABR:
      win_lame_set_brate(gf, kbps);
      win_lame_set_VBR_mean_bitrate_kbps(gf, kbps);
      win_lame_set_VBR(gf, 3);
      break;
    // Here fLameBitRate is the lower limit and fLameMaxVbrBitRate the upper one. The constructor
    // sets both to the same rate, so the range has no width until one of them is changed.
    case et_VBR:
      win_lame_set_VBR_q(gf, fLameAudioQuality);
      win_lame_set_brate(gf, BitRateToKbps(fLameMaxVbrBitRate));
      win_lame_set_VBR_min_bitrate_kbps(gf, kbps);
      win_lame_set_VBR_max_bitrate_kbps(gf, BitRateToKbps(fLameMaxVbrBitRate));
      win_lame_set_bWriteVbrTag(gf, 1);
      win_lame_set_VBR(gf, 4);
      break;
  }
  win_lame_set_copyright(gf, LameFlag(fLameSetCopyright));
  win_lame_set_original(gf, LameFlag(fLameSetOriginal));
  win_lame_set_error_protection(gf, LameFlag(fLameSetCRC));
  int r = win_lame_init_params(gf);
  if (r != 0) {
    // Clearing the pointer after closing keeps InitEncoder and the destructor from closing the
    // handle twice.
    win_lame_close(gf);
    fLameStream = nullptr;
  }
  return r;
}

// Falls back to the constant before the first successful Write, and when the library lacks the
// optional entry.
int TPcmToLameMp3Stream::EncoderDelay() const {
  const int delay = fLameStream && fEncoderIsInitialized ? win_lame_get_encoder_delay(fLameStream) : -1;
  return delay >= 0 ? delay : kLameEncoderDelay;
}

bool TPcmToLameMp3Stream::InitEncoder() {
  if (fLameStream) win_lame_close(fLameStream);
  fLameStream = nullptr;
  if (!fDestStream) {
    fLastError = kNoData;
    return false;
  }
  if (SetupLameEncoder() != 0) {
    fLastError = kInitFailed;
    return false;
  }
  if (!fLameOutputBuf) fLameOutputBuf = std::make_unique<uint8_t[]>(kLameOutputBufSize);
  // The size is in bytes, hence half as many 16-bit elements. Both buffers are kept if the encoder
  // is set up again.
  if (!fLameInputBuf) fLameInputBuf = std::make_unique<int16_t[]>(kLameInputBufSize / 2);
  fLameInputBufUsed = 0;
  fLastError.clear();
  return true;
}

void TPcmToLameMp3Stream::WriteMp3(const uint8_t* data, int count) {
  if (!fDestStream) throw EStreamError(kInvalidDest);
  // A short write counts as a failure, since a gap would damage the MP3 data.
  if (fDestStream->Write(data, count) != count) throw EStreamError(kWriteFailed);
}

int TPcmToLameMp3Stream::EncodeBlock() {
  // Division drops an incomplete frame: 10 bytes of stereo give 10 / 4 = 2 frames, and the last 2
  // bytes are lost.
  const int samples = fLameInputBufUsed / fWaveFormat.nBlockAlign;
  // Every call consumes the block, whatever the encoder answers: the same PCM
  // is never handed over twice.
  fLameInputBufUsed = 0;
  if (samples <= 0) return 0;
  int n;
  // Mono samples are passed as both left and right, as the interleaved call expects two channels.
  if (fWaveFormat.nChannels == 1)
    n = win_lame_encode_buffer(fLameStream, fLameInputBuf.get(), fLameInputBuf.get(), samples, fLameOutputBuf.get(),
                               kLameOutputBufSize);
  else
    n = win_lame_encode_buffer_interleaved(fLameStream, fLameInputBuf.get(), samples, fLameOutputBuf.get(),
                                           kLameOutputBufSize);
  if (n < 0) throw EStreamError(kEncodeFailed);
  // Zero is normal: LAME keeps samples back until it can complete a frame.
  if (n > 0) WriteMp3(fLameOutputBuf.get(), n);
  return n;
}

// Returns the PCM count taken, not the MP3 bytes produced. If setup fails, the next Write tries it
// again.
int64_t TPcmToLameMp3Stream::Write(const void* buffer, int64_t count) {
  if (!fEncoderIsInitialized) fEncoderIsInitialized = InitEncoder();
  if (!fEncoderIsInitialized) throw EStreamError(fLastError);
  // New input makes another Flush necessary.
  fEncoderIsFlushed = false;
  auto* src = static_cast<const uint8_t*>(buffer);
  int64_t taken = 0;
  auto* block = reinterpret_cast<uint8_t*>(fLameInputBuf.get());
  while (taken < count) {
    // Takes what fits: with 100 bytes free and 250 to store, this pass takes 100, the block is
    // encoded, and the next pass takes the other 150 if the block holds that many.
    int64_t n = std::min<int64_t>(count - taken, kLameInputBufSize - fLameInputBufUsed);
    std::memcpy(block + fLameInputBufUsed, src + taken, static_cast<size_t>(n));
    fLameInputBufUsed += static_cast<int>(n);
    taken += n;
    if (fLameInputBufUsed == kLameInputBufSize) EncodeBlock();
  }
  return count;
}

int TPcmToLameMp3Stream::Flush() {
  if (!fEncoderIsInitialized || fEncoderIsFlushed) return 0;
  // Set before the work, so that after an exception the destructor does not repeat the flush.
  fEncoderIsFlushed = true;
  int written = 0;
  // Less than one whole frame cannot be encoded and is discarded.
  if (fLameInputBufUsed >= fWaveFormat.nBlockAlign) written += EncodeBlock();
  fLameInputBufUsed = 0;
  int n = win_lame_encode_flush(fLameStream, fLameOutputBuf.get(), kLameOutputBufSize);
  if (n > 0 && fDestStream) {
    WriteMp3(fLameOutputBuf.get(), n);
    written += n;
  }
  // Counts only the MP3 bytes written by this call, not those of earlier blocks.
  return written;
}

}  // namespace tw
