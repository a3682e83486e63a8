// MPEG audio in the codec layer: decoding through libmp3dec.so and encoding
// to layer 3 through the LAME encoder.
#include <algorithm>
#include <cstring>
#include <deque>

#include "reelhouse/audio/AcmCodecs.h"
#include "reelhouse/audio/FrMp3DecDll.h"
#include "core/LittleEndian.h"
#include "shared/mp3/PcmToLameMp3.h"

namespace tw {
namespace {

constexpr uint32_t kMp3FrameSamples = 1152;

// One fBlock carries the decoder's state from Mp3DecOpen in the constructor through the Convert
// calls to Mp3DecClose, so an instance serves one stream whose data must come in order.
class TMpegDecoder : public TAcmCodecStream {
 public:
  // Raises EFrMp3 when the library cannot be loaded; Opened() tells whether
  // the decoder took the format.
  explicit TMpegDecoder(const TAcmFormat& f) {
    const TWAVEFORMATEX& h = f.Header();
    const std::vector<uint8_t> extra = f.Extra();
    fBlock.RecordSize = sizeof(TMp3DecBlock);
    fBlock.InputBitRate = static_cast<int32_t>(h.nAvgBytesPerSec * 8);
    fBlock.InputChannels = h.nChannels;
    fBlock.InputSampleRate = static_cast<int32_t>(h.nSamplesPerSec);
    // MPEGLAYER3WAVEFORMAT: wID, fdwFlags, nBlockSize, nFramesPerBlock.
    if (f.Tag() == kWaveFormatMpegLayer3 && extra.size() >= 10) {
      // The fields are packed: 2 bytes of wID and 4 of fdwFlags put nBlockSize at offset 6 and
      // nFramesPerBlock at 8, hence the 10 bytes required above.
      fBlock.BlockSize = GetLE16(extra.data() + 6);
      fBlock.FramesPerBlock = GetLE16(extra.data() + 8);
    } else {
      fBlock.BlockSize = h.nBlockAlign > 1 ? h.nBlockAlign : 0;
      fBlock.FramesPerBlock = 1;
    }
    fBlock.OutputChannels = h.nChannels;
    fBlock.OutputSampleRate = static_cast<int32_t>(h.nSamplesPerSec);
    fBlock.OutputBits = 16;
    fOpened = Mp3DecOpen(&fBlock, 0) == 0;
  }
  ~TMpegDecoder() override {
    if (fOpened) Mp3DecClose(&fBlock);
  }
  bool Opened() const { return fOpened; }

  uint32_t DestSizeFor(uint32_t sourceBytes) const override {
    // The size query takes a mutable block, so this const method hands it a copy. A failed query
    // gives 0, which TAcmToPCM::Open turns into an exception.
    TMp3DecBlock block = fBlock;
    TMp3DecBuffer in{sizeof(TMp3DecBuffer), sourceBytes, 0, nullptr};
    TMp3DecBuffer out{sizeof(TMp3DecBuffer), 0, 0, nullptr};
    return Mp3DecBufferSize(&block, &in, &out, sourceBytes) == 0 ? out.Size : 0;
  }
  uint32_t SourceSizeFor(uint32_t destBytes) const override { return 0; }

  bool Convert(const uint8_t* source, uint32_t sourceLength, uint32_t* sourceUsed, uint8_t* dest, uint32_t destLength,
               uint32_t* destUsed, TAcmConvertMode mode) override {
    // At the end the decoder needs a few zero bytes behind the last frame.
    const bool end = mode == TAcmConvertMode::End;
    fWork.assign(source, source + sourceLength);
    if (end) fWork.resize(fWork.size() + MP3DEC_END_GUARD, 0);
    uint32_t in = 0, out = 0;
    // In BlockAlign mode the library is called once and the caller comes back with the rest. At
    // End the loop runs until the input is used up or a call neither takes nor gives a byte, which
    // also stops a stalled decoder from looping forever. A library error with input left returns
    // false without setting the two result counts.
    for (;;) {
      TMp3DecBuffer i{sizeof(TMp3DecBuffer), static_cast<uint32_t>(fWork.size()) - in, 0, fWork.data() + in};
      TMp3DecBuffer o{sizeof(TMp3DecBuffer), destLength - out, 0, dest + out};
      if (i.Size == 0 || Mp3DecConvert(&fBlock, &i, &o) != 0) {
        if (i.Size != 0) return false;
        break;
      }
      in += std::min(i.Used, i.Size);
      out += std::min(o.Used, o.Size);
      if ((i.Used == 0 && o.Used == 0) || !end) break;
    }
    // What is left at the end is no whole frame.
    *sourceUsed = end ? sourceLength : std::min(in, sourceLength);
    *destUsed = out;
    return true;
  }

 private:
  TMp3DecBlock fBlock{};
  bool fOpened = false;
  std::vector<uint8_t> fWork;
};

// Later matches overwrite earlier ones, so the result is the highest rate not above the request
// only as long as the enum ascends. A request below them all keeps br_32.
TPcmToLameBitRate LameBitRateOf(uint32_t bitsPerSecond) {
  TPcmToLameBitRate best = br_32;
  for (int i = 0; i < kBitRateCount; ++i) {
    const auto b = static_cast<TPcmToLameBitRate>(i);
    if (static_cast<uint32_t>(BitRateToKbps(b)) * 1000 <= bitsPerSecond) best = b;
  }
  return best;
}

// PCM to MPEG layer 3: whole frames of 1152 samples at a time (all of it at
// the end); MP3 bytes the destination has no room for wait for the next call.
class TMpegLayer3Encoder : public TAcmCodecStream {
 public:
  // fFrameBytes is the average frame size: at 128 kbit/s and 44100 Hz, 16000 * 1152 / 44100 gives
  // 417. The lower bounds of 1 prevent a division by zero here and in SourceSizeFor.
  TMpegLayer3Encoder(const TAcmFormat& pcm, const TAcmFormat& target)
      : fPcmFormat(pcm.Header()),
        fFrameBytes(std::max<uint32_t>(1, target.Header().nAvgBytesPerSec * kMp3FrameSamples /
                                              std::max<uint32_t>(1, target.Header().nSamplesPerSec))),
        fEncoder(&fMp3, &fPcmFormat, LameBitRateOf(target.Header().nAvgBytesPerSec * 8),
                 pcm.Header().nChannels == 1 ? em_Mono : em_JointStrereo, false) {}

  uint32_t DestSizeFor(uint32_t sourceBytes) const override {
    const uint64_t samples = sourceBytes / std::max<uint32_t>(1, fPcmFormat.nBlockAlign);
    // LAME's worst case is 1.25 bytes per sample plus 7200: 4608 bytes of 16-bit stereo are 1152
    // samples and give 1440 + 7200 = 8640.
    return static_cast<uint32_t>(samples * 5 / 4 + 7200);
  }
  uint32_t SourceSizeFor(uint32_t destBytes) const override {
    // At least one frame is asked for even when the destination is smaller, because Convert keeps
    // the surplus in fPending. With 417-byte frames, 8192 bytes give 19 frames, or 87552 bytes of
    // 16-bit stereo.
    const uint32_t frames = std::max<uint32_t>(1, destBytes / fFrameBytes);
    return frames * kMp3FrameSamples * fPcmFormat.nBlockAlign;
  }

  bool Convert(const uint8_t* source, uint32_t sourceLength, uint32_t* sourceUsed, uint8_t* dest, uint32_t destLength,
               uint32_t* destUsed, TAcmConvertMode mode) override {
    const uint32_t frame = kMp3FrameSamples * fPcmFormat.nBlockAlign;
    // With a 4608-byte frame, 10000 source bytes give 9216 here, and the caller must offer the
    // other 784 again.
    const uint32_t take = mode == TAcmConvertMode::End ? sourceLength : sourceLength / frame * frame;
    try {
      if (take > 0) fEncoder.Write(source, take);
      if (mode == TAcmConvertMode::End) fEncoder.Flush();
    } catch (const EStreamError&) {
      return false;
    }
    const std::vector<uint8_t>& made = fMp3.Data();
    fPending.insert(fPending.end(), made.begin(), made.end());
    // Without this the next call would queue the same MP3 bytes a second time; made refers to this
    // buffer, so the copy has to come first.
    fMp3.Clear();
    const uint32_t n = std::min<uint32_t>(destLength, static_cast<uint32_t>(fPending.size()));
    std::copy_n(fPending.begin(), n, dest);
    fPending.erase(fPending.begin(), fPending.begin() + n);
    *sourceUsed = take;
    *destUsed = n;
    return true;
  }

 private:
  TWAVEFORMATEX fPcmFormat;
  uint32_t fFrameBytes;
  TMemoryDataStream fMp3;
  // The constructor gives it pointers to fPcmFormat and fMp3, so it must stay declared after both:
  // they are then built before it and destroyed after it.
  TPcmToLameMp3Stream fEncoder;
  std::deque<uint8_t> fPending;
};

}  // namespace

TAcmFormat MpegLayer3Format(uint32_t sampleRate, uint16_t channels, uint32_t bitRate) {
  TWAVEFORMATEX h{};
  h.wFormatTag = kWaveFormatMpegLayer3;
  h.nChannels = channels;
  h.nSamplesPerSec = sampleRate;
  h.nAvgBytesPerSec = bitRate / 8;
  h.nBlockAlign = 1;
  h.wBitsPerSample = 0;
  std::vector<uint8_t> extra(12, 0);
  PutLE16(extra.data(), 1);  // wID: MPEG
  PutLE32(extra.data() + 2, 0);
  // A frame of 1152 samples takes 1152 / 8 = 144 times the bit rate over the sample rate: 144 *
  // 128000 / 44100 gives 417. A sample rate of 0 stores 0.
  PutLE16(extra.data() + 6, static_cast<uint16_t>(sampleRate ? 144u * bitRate / sampleRate : 0));
  PutLE16(extra.data() + 8, 1);
  return TAcmFormat::FromWaveFormat(h, extra);
}

TAcmCodec MpegCodec() {
  TAcmCodec c;
  c.Decoder = [](const TAcmFormat& f) -> std::unique_ptr<TAcmCodecStream> {
    try {
      auto d = std::make_unique<TMpegDecoder>(f);
      if (d->Opened()) return d;
    } catch (const EFrMp3&) {
      // No decoder library: no decoder for the format.
    }
    return nullptr;
  };
  c.Encoder = [](const TAcmFormat& pcm, const TAcmFormat& target) -> std::unique_ptr<TAcmCodecStream> {
    // The encoder's constructor chooses only between mono and joint stereo, so more than two
    // channels must be turned away here.
    if (target.Tag() != kWaveFormatMpegLayer3 || pcm.Header().nChannels > 2) return nullptr;
    try {
      return std::make_unique<TMpegLayer3Encoder>(pcm, target);
    } catch (const EStreamError&) {
      return nullptr;  // no encoder library, or a layout it does not take
    }
  };
  return c;
}

}  // namespace tw
