#pragma once
// The decoder behind libmp3dec.so: MPEG audio frames to 16-bit PCM through
// libmad (client/audio/MadLibrary.h), one object per open decoder block.
#include <cstdint>

#include "reelhouse/audio/mp3dec/Mp3DecApi.h"
#include "client/audio/MadLibrary.h"

namespace tw {

class TMp3Decoder {
 public:
  // PCM bytes of the largest frame: 1152 samples per channel.
  static constexpr uint32_t kMaxFrameSamples = 1152;

  // Fills the record from the first frame found in the buffer; false when
  // the buffer holds no MPEG audio.
  static bool ScanFormat(const uint8_t* buffer, uint32_t count, TMp3DecFormat* format);
  // A block that a decoder can be opened for: size 40, one or two channels,
  // a rate, 16 output bits, output channels and rate alike to the input's.
  static bool BlockValid(const TMp3DecBlock& block);
  // Size of an output buffer that takes the PCM of a conversion of `count`
  // input bytes (several frames; at least one).
  static uint32_t OutputBufferSize(const TMp3DecBlock& block, uint32_t count);

  // Needs a valid block and a bound libmad; Ready() tells.
  explicit TMp3Decoder(const TMp3DecBlock& block);
  ~TMp3Decoder();
  TMp3Decoder(const TMp3Decoder&) = delete;
  TMp3Decoder& operator=(const TMp3Decoder&) = delete;

  bool Ready() const { return fReady; }
  // One conversion (see Mp3DecApi.h); 0, or -1 for an unusable descriptor or
  // an error libmad cannot go on from.
  int Convert(TMp3DecBuffer* input, TMp3DecBuffer* output);
  // Forgets the stream so far (its bit reservoir and filter state), as after
  // a jump to another place of the stream.
  void Reset();

 private:
  void Init();
  void Finish();

  TMadEntryPoints fMad{};
  bool fReady = false;
  bool fInitialised = false;
  int fChannels;
  mad_stream fStream{};
  mad_frame fFrame{};
  mad_synth fSynth{};
};

}  // namespace tw
