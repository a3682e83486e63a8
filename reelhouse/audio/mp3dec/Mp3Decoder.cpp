/*
 * Decodes MPEG audio to interleaved 16-bit PCM by driving libmad's stream, frame and synth states.
 * ScanFormat describes the first audio found in a buffer, and the block made from that is checked
 * by BlockValid before the constructor sets up libmad. Convert then decodes frame by frame and
 * reports how far it got, so the caller can hand over the rest again. The libmad states carry data
 * from one call to the next until Reset rebuilds them.
 */
#include "reelhouse/audio/mp3dec/Mp3Decoder.h"

#include <algorithm>
#include <cstddef>

#include "reelhouse/audio/mp3dec/MpegAudioHeader.h"
#include "client/audio/MadMp3DecoderStream.h"

namespace tw {

// These records cross a library boundary, so a shifted field would be misread by the other side
// without any error.
static_assert(offsetof(TMp3DecFormat, cbSize) == 16 && offsetof(TMp3DecFormat, wID) == 18 &&
              offsetof(TMp3DecFormat, fdwFlags) == 20 && offsetof(TMp3DecFormat, nCodecDelay) == 28);
static_assert(sizeof(TMp3DecBlock) == 40);

namespace {

constexpr uint32_t kMaxFramesPerConversion = 64;
constexpr uint32_t kSmallestFrame = 24;  // bytes: MPEG-2.5 layer III at 8 kbit/s

uint32_t FramePcmBytes(int channels) { return TMp3Decoder::kMaxFrameSamples * 2u * static_cast<uint32_t>(channels); }

}  // namespace

bool TMp3Decoder::ScanFormat(const uint8_t* buffer, uint32_t count, TMp3DecFormat* format) {
  if (!buffer || !format) return false;
  TMpegAudioHeader h;
  if (FindMpegAudioStart(buffer, count, &h) < 0) return false;
  TMp3DecFormat f{};
  f.wFormatTag = h.Layer == 3 ? MP3DEC_TAG_MPEGLAYER3 : MP3DEC_TAG_MPEG;
  f.nChannels = static_cast<uint16_t>(h.Channels);
  f.nSamplesPerSec = static_cast<uint32_t>(h.SampleRate);
  f.nAvgBytesPerSec = static_cast<uint32_t>(h.BitRate / 8);
  f.nBlockAlign = 1;
  f.wBitsPerSample = 0;
  f.cbSize = 12;
  f.wID = 1;
  f.fdwFlags = 0;
  // Takes the padding back out: 4 bytes in layer I, 1 in the others. A padded layer III frame of
  // 418 bytes gives 417.
  f.nBlockSize = static_cast<uint16_t>(h.FrameBytes - (h.Padding ? 1 : 0) * (h.Layer == 1 ? 4 : 1));
  f.nFramesPerBlock = 1;
  f.nCodecDelay = 0;
  *format = f;
  return true;
}

// Neither resampling nor channel conversion is offered, so the output side must equal the input
// side.
bool TMp3Decoder::BlockValid(const TMp3DecBlock& b) {
  return b.RecordSize == static_cast<int32_t>(sizeof(TMp3DecBlock)) && (b.InputChannels == 1 || b.InputChannels == 2) &&
         b.InputSampleRate > 0 && b.OutputChannels == b.InputChannels && b.OutputSampleRate == b.InputSampleRate &&
         b.OutputBits == 16;
}

uint32_t TMp3Decoder::OutputBufferSize(const TMp3DecBlock& block, uint32_t count) {
  const uint32_t frame = block.BlockSize > static_cast<int32_t>(kSmallestFrame) ? static_cast<uint32_t>(block.BlockSize)
                                                                                 : kSmallestFrame;
  // With 417-byte frames, 4170 input bytes give 10 + 2 = 12 frames; 100000 bytes would give 241
  // and are held at 64. The lower bound on the frame size also rules out a division by zero.
  const uint32_t frames = std::min(kMaxFramesPerConversion, count / frame + 2);
  return frames * FramePcmBytes(block.OutputChannels);
}

TMp3Decoder::TMp3Decoder(const TMp3DecBlock& block) : fChannels(block.OutputChannels) {
  fMad = MadEntryPoints();
  // On this early return fReady stays false and nothing is initialised, so Finish has nothing to
  // release.
  if (!BlockValid(block) || !fMad.CanDecodeStreams()) return;
  Init();
  fReady = true;
}

TMp3Decoder::~TMp3Decoder() { Finish(); }

void TMp3Decoder::Init() {
  fStream = {};
  fFrame = {};
  fSynth = {};
  fMad.mad_stream_init(&fStream);
  fMad.mad_frame_init(&fFrame);
  fMad.mad_synth_init(&fSynth);
  fInitialised = true;
}

// The flag makes a repeated call harmless. The synth state holds no memory of its own in libmad
// and needs no finish.
void TMp3Decoder::Finish() {
  if (!fInitialised) return;
  fMad.mad_frame_finish(&fFrame);
  fMad.mad_stream_finish(&fStream);
  fInitialised = false;
}

void TMp3Decoder::Reset() {
  if (!fReady) return;
  Finish();
  Init();
}

int TMp3Decoder::Convert(TMp3DecBuffer* input, TMp3DecBuffer* output) {
  if (!fReady || !input || !output || (input->Size > 0 && !input->Buffer) || (output->Size > 0 && !output->Buffer))
    return -1;
  input->Used = 0;
  output->Used = 0;
  if (input->Size == 0) return 0;
  const uint32_t frameBytes = FramePcmBytes(fChannels);
  // libmad reads the caller's bytes in place, so the buffer must stay unchanged during the call.
  fMad.mad_stream_buffer(&fStream, input->Buffer, input->Size);
  fStream.error = MAD_ERROR_NONE;
  int result = 0;
  // Room for a full frame is checked before decoding, because a decoded frame could not be put
  // back. Each round adds at most frameBytes, so the subtraction cannot wrap.
  while (output->Size - output->Used >= frameBytes) {
    if (fMad.mad_frame_decode(&fFrame, &fStream) != 0) {
      // The next frame is not complete in the buffer: a normal end, not a failure.
      if (fStream.error == MAD_ERROR_BUFLEN) break;
      if (MadIsRecoverable(fStream.error)) continue;  // bad CRC, lost sync, a frame without its reservoir
      result = -1;
      break;
    }
    fMad.mad_synth_frame(&fSynth, &fFrame);
    const mad_pcm& pcm = fSynth.pcm;
    const size_t samples = std::min<size_t>(pcm.length, kMaxFrameSamples);
    uint8_t* out = output->Buffer + output->Used;
    for (size_t i = 0; i < samples; ++i) {
      for (int c = 0; c < fChannels; ++c) {
        // A mono frame in a stereo stream goes to both sides; a stereo frame
        // in a mono stream gives its left side.
        const int from = pcm.channels == 2 ? c : 0;
        // Stored low byte first whatever the host's byte order: -2 becomes FE FF.
        const auto v = static_cast<uint16_t>(TMadMp3Decoder::FixedToPcm16(pcm.samples[from][i]));
        *out++ = static_cast<uint8_t>(v);
        *out++ = static_cast<uint8_t>(v >> 8);
      }
    }
    output->Used += static_cast<uint32_t>(samples) * 2u * static_cast<uint32_t>(fChannels);
  }
  // next_frame marks the first byte not yet decoded. After two 417-byte frames in a 1000-byte
  // buffer Used is 834, and the caller keeps the other 166.
  const uint8_t* next = fStream.next_frame ? fStream.next_frame : fStream.buffer;
  input->Used = static_cast<uint32_t>(std::clamp<ptrdiff_t>(next - input->Buffer, 0, input->Size));
  return result;
}

}  // namespace tw
