/*
 * Turns a compressed MPEG byte stream into PCM on demand. Read empties the PCM of the current
 * frame and calls DecodeNextFrame for more, which refills the input buffer, runs libmad's frame
 * and synthesis steps and stores the result. The first decoded frame fixes the output format, the
 * bit rate and the ratio of PCM bytes to source bytes. Seeking and size estimates rest on that
 * ratio, and a seek restarts libmad at the new source byte.
 */
#include "client/audio/MadMp3DecoderStream.h"

#include "shared/mpeg/MpegFrameHeader.h"

#include <algorithm>
#include <cstring>

#include "core/Numbers.h"
#include "platform/dynlib/RuntimeLibrary.h"

namespace tw {

// The library check comes first, because InitMadDecoder calls through the bound pointers. A
// constructor that throws gets no destructor call, so both failure paths release what was taken,
// including an owned source.
TMadMp3Decoder::TMadMp3Decoder(TDataStream* sourceStream, int64_t estimatedSourceSize, bool canSeekSource,
                               bool readyEncoder, bool freeSource)
    : fFreeSource(freeSource),
      fCanSeekSource(canSeekSource),
      fSourceMp3Stream(sourceStream),
      fEstimatedSoureSize(estimatedSourceSize) {
  fMad = MadEntryPoints();
  if (!fMad.CanDecodeStreams()) {
    const std::string why = MadLibrary().LoadError();
    FreeOwnedSource();
    throw EMADMP3Stream("Unable to decode mp3 audio: the MPEG decoder library is not available (" + why + ").");
  }
  try {
    InitMadDecoder();
    if (!readyEncoder) throw EMADMP3Stream("Unable to decode mp3 audio: " + std::to_string(gMadStream.error));
    // The result is ignored on purpose of the flow: without a decodable frame the object stays
    // usable and Read returns 0 bytes.
    DecodeNextFrame();
  } catch (...) {
    FreeMadDecoder();
    FreeOwnedSource();
    throw;
  }
}

TMadMp3Decoder::~TMadMp3Decoder() {
  FreeMadDecoder();
  FreeOwnedSource();
}

// Clearing the pointer, owned or not, makes a second call harmless and lets DecodeNextFrame and
// GetPcmPosition see that the source is gone.
void TMadMp3Decoder::FreeOwnedSource() {
  if (fFreeSource) delete fSourceMp3Stream;
  fSourceMp3Stream = nullptr;
}

void TMadMp3Decoder::InitMadDecoder() {
  // The extra 8 bytes let the zero guard fit even behind a completely full 40960-byte buffer.
  gSourceBuffer.assign(kSourceBufferSize + MAD_BUFFER_GUARD, 0);
  fGuardBytes = 0;
  fMad.mad_stream_init(&gMadStream);
  fMad.mad_synth_init(&gMadSynth);
  fMad.mad_frame_init(&gMadFrame);
  fMadReady = true;
}

void TMadMp3Decoder::FreeMadDecoder() {
  // Lets the constructor's catch block call this before anything was set up, and keeps the finish
  // functions from running twice on the same structures.
  if (!fMadReady) return;
  fMad.mad_frame_finish(&gMadFrame);
  fMad.mad_stream_finish(&gMadStream);
  gSourceBuffer.clear();
  fMadReady = false;
}

int16_t TMadMp3Decoder::FixedToPcm16(mad_fixed_t s) {
  if (s >= MAD_F_ONE)
    s = MAD_F_ONE - 1;
  else if (s < -MAD_F_ONE)
    s = -MAD_F_ONE;
  // The shift is 28 + 1 - 16 = 13. Half scale, 0x08000000, becomes 16384; the clipped maximum
  // 0x0FFFFFFF becomes 32767 and -MAD_F_ONE becomes -32768, so the cast cannot overflow.
  return static_cast<int16_t>(s >> (MAD_F_FRACBITS + 1 - 16));
}

void TMadMp3Decoder::StoreFramePcm() {
  const mad_pcm& pcm = gMadSynth.pcm;
  const bool stereo = pcm.channels == 2;
  const size_t samples = std::min<size_t>(pcm.length, 1152);
  // A full stereo frame of 1152 samples takes 4608 bytes, a mono one 2304.
  FramePcmOut.resize(samples * (stereo ? 4 : 2));
  uint8_t* out = FramePcmOut.data();
  for (size_t i = 0; i < samples; ++i) {
    for (int c = 0; c < (stereo ? 2 : 1); ++c) {
      const auto v = static_cast<uint16_t>(FixedToPcm16(pcm.samples[c][i]));
      *out++ = static_cast<uint8_t>(v);
      *out++ = static_cast<uint8_t>(v >> 8);
    }
  }
  fFramePcmRead = 0;
}

// At 128000 bit/s the source runs at 16000 bytes/s; 44.1 kHz stereo PCM runs at 176400, giving a
// ratio of 11.025. The first frame's bit rate stands for the whole stream, so the length is only
// an estimate when the rate varies. A ratio of 0 marks it as unknown.
void TMadMp3Decoder::CalcDecodeRatio() {
  const int byteRate = fSourceBitRate / 8;
  fMp3DecodeRatio = byteRate <= 1 ? 0.0 : static_cast<double>(gWaveFormat.Format.nAvgBytesPerSec) / byteRate;
  fEstimatedPcmDataLength = static_cast<int64_t>(fMp3DecodeRatio * static_cast<double>(fEstimatedSoureSize - fSourceFirstFrameOffset));
}

bool TMadMp3Decoder::DecodeNextFrame() {
  if (!fMadReady || !fSourceMp3Stream) return false;
  uint8_t* const buffer = gSourceBuffer.data();
  for (;;) {
    // Refills at the very start and whenever libmad has run out of whole frames. After the source
    // has ended this is skipped, so the next BUFLEN reaches the check below and ends decoding.
    if (!fSourceMp3StreamSawEOF && (gMadStream.buffer == nullptr || gMadStream.error == MAD_ERROR_BUFLEN)) {
      int64_t kept = 0;
      if (gMadStream.next_frame) {
        // The unfinished frame at the end of the buffer moves to the front so that the new bytes
        // continue it; the ranges can overlap, hence memmove.
        kept = std::max<int64_t>(0, gMadStream.bufend - gMadStream.next_frame);
        if (kept > 0) std::memmove(buffer, gMadStream.next_frame, static_cast<size_t>(kept));
      }
      // Guard bytes kept from an earlier end are not source bytes.
      fGuardBytes = static_cast<int>(std::min<int64_t>(fGuardBytes, kept));
      const int64_t want = kSourceBufferSize - kept;
      const int64_t got = want > 0 ? fSourceMp3Stream->Read(buffer + kept, want) : 0;
      if (got < 1) {
        // libmad decodes a frame only with guard bytes behind it: give the
        // last frame its guard once, so that it is not lost.
        fSourceMp3StreamSawEOF = true;
        std::memset(buffer + kept, 0, MAD_BUFFER_GUARD);
        fGuardBytes += MAD_BUFFER_GUARD;
        fMad.mad_stream_buffer(&gMadStream, buffer, static_cast<unsigned long>(kept + MAD_BUFFER_GUARD));
      } else {
        fSourceMp3StreamBytesRead += got;
        fMad.mad_stream_buffer(&gMadStream, buffer, static_cast<unsigned long>(kept + got));
      }
      // mad_stream_buffer leaves the old error in place, and a remaining BUFLEN would make the
      // next check give up.
      gMadStream.error = MAD_ERROR_NONE;
    }
    if (gMadStream.error != MAD_ERROR_NONE && !MadIsRecoverable(gMadStream.error)) return false;
    if (fMad.mad_frame_decode(&gMadFrame, &gMadStream) != 0) {
      // BUFLEN loops back for more input. Recoverable errors such as LOSTSYNC (0x0101) loop back
      // to try the next frame.
      if (gMadStream.error == MAD_ERROR_BUFLEN || MadIsRecoverable(gMadStream.error)) continue;
      return false;
    }
    fMad.mad_synth_frame(&gMadSynth, &gMadFrame);
    if (!fSourceFirstFrameFound) {
      fSourceFirstFrameFound = true;
      fSourceBitRate = static_cast<int>(gMadFrame.header.bitrate);
      // Source bytes from the start of this frame to the end of the buffer, without the guard.
      // With 40960 bytes read and the frame at byte 1000, 39960 lie behind it and the first frame
      // offset is 1000, which skips leading data such as tags.
      const int64_t sourceBytesBehind = (gMadStream.bufend - fGuardBytes) - gMadStream.this_frame;
      fSourceFirstFrameOffset = std::max<int64_t>(0, fSourceMp3StreamBytesRead - sourceBytesBehind);
      if (gMadStream.bufend - gMadStream.this_frame >= 4) fSourceFirstFrameHeader = MpegHeaderAt(gMadStream.this_frame);
      // The format has to be set before CalcDecodeRatio, which reads its byte rate.
      gWaveFormat.SetFormatPCM16Ex(false, gMadSynth.pcm.channels > 1, gMadFrame.header.samplerate);
      CalcDecodeRatio();
    }
    if (gMadSynth.pcm.length > 0) {
      StoreFramePcm();
      return true;
    }
  }
}

int64_t TMadMp3Decoder::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // A request may span frames: with 4608-byte frames, reading 5000 bytes takes one whole frame
    // and 392 bytes of the next, and fFramePcmRead keeps the place for the following call.
    if (fFramePcmRead >= FramePcmOut.size() && !DecodeNextFrame()) break;
    const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(FramePcmOut.size() - fFramePcmRead));
    std::memcpy(out + done, FramePcmOut.data() + fFramePcmRead, static_cast<size_t>(n));
    fFramePcmRead += static_cast<size_t>(n);
    done += n;
  }
  return done;
}

// Derived from how far the source has been read, including input still waiting in the buffer, not
// from the PCM handed out. It also raises the estimated length when the position passes it.
int64_t TMadMp3Decoder::GetPcmPosition() {
  if (!fSourceMp3Stream) return 0;
  const int64_t sourcePosition = fSourceMp3Stream->GetPosition();
  const auto p = static_cast<int64_t>(fMp3DecodeRatio * static_cast<double>(sourcePosition - fSourceFirstFrameOffset));
  if (p > fEstimatedPcmDataLength) fEstimatedPcmDataLength = p;
  return p;
}

int64_t TMadMp3Decoder::Seek(int64_t offset, Origin origin) {
  if (fCanSeekSource && offset != 0) {
    int64_t p;
    switch (origin) {
      case soBeginning: p = offset; break;
      case soCurrent: p = GetPcmPosition() + offset; break;
      case soEnd: p = fEstimatedPcmDataLength - offset; break;
      default: return GetPcmPosition();
    }
    p = std::clamp<int64_t>(p, 0, fEstimatedPcmDataLength);
    SeekToPcmPosition(p);
    return p;
  }
  // An offset of 0 only asks a question: 0 for the beginning, the estimated length for the end and
  // the current position otherwise.
  if (offset == 0) {
    if (origin == soBeginning) return 0;
    if (origin == soEnd) return fEstimatedPcmDataLength;
  }
  return GetPcmPosition();
}

void TMadMp3Decoder::SeekToPcmPosition(int64_t position) {
  // Without a decoded frame there is no ratio to find a source byte with.
  if (!fSourceMp3Stream || fMp3DecodeRatio <= 0) return;
  fSourceMp3StreamSawEOF = false;
  // With a ratio of 11.025 and a first frame at byte 1000, PCM position 1102500 maps to source
  // byte 101000.
  const int64_t target = RoundHalfEven(static_cast<double>(position) / fMp3DecodeRatio) + fSourceFirstFrameOffset;
  if (fSourceMp3Stream->GetPosition() == target) return;
  fSourceMp3Stream->Seek(target, soBeginning);
  // libmad takes the first sync it finds behind the target, and a sync
  // pattern inside audio data can pass for a (free-format) frame: it then
  // plays a burst of noise and skips the real frames that bogus frame
  // covers. Move on to the first frame of this stream, confirmed by the
  // header that follows it, before libmad starts.
  if (fSourceFirstFrameHeader != 0) {
    std::vector<uint8_t> ahead(kResyncLookAhead);
    const int64_t got = fSourceMp3Stream->Read(ahead.data(), static_cast<int64_t>(ahead.size()));
    uint32_t stream = fSourceFirstFrameHeader;
    const auto frames = got > 0 ? FindMpegFrames(ahead.data(), static_cast<size_t>(got), 0, stream)
                                : std::vector<TMpegFrameSpan>();
    // Reading ahead moved the source, so it is positioned again: at the confirmed frame, or at the
    // plain target when none was found.
    fSourceMp3Stream->Seek(target + (frames.empty() ? 0 : static_cast<int64_t>(frames.front().Offset)), soBeginning);
  }
  // Must run before the structures are zeroed, because they hold the pointers to memory that
  // libmad allocated and frees here.
  FreeMadDecoder();
  gMadStream = {};
  gMadFrame = {};
  gMadSynth = {};
  InitMadDecoder();
  // Discards PCM from the old position, so the next Read starts with a newly decoded frame.
  FramePcmOut.clear();
  fFramePcmRead = 0;
}

}  // namespace tw
