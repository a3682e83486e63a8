/*
 * Turns compressed wave audio into 16-bit PCM, and PCM into IMA ADPCM, through codecs looked up by
 * format tag. Format bytes are first normalised into a TAcmFormat; AcmStreamOpen then compares two
 * formats, fetches the codec from a registry shared under one lock, and lets its factory check the
 * block layout and build the stream. The ADPCM and G.711 streams share one block loop in Convert
 * and differ only in how a single block is converted. TAcmOutputStream is the pulling side: Read
 * empties a buffer and has Refill fill it again until the data ends.
 */
#include "reelhouse/audio/AcmCodecs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "core/LittleEndian.h"

namespace tw {

// --- formats -------------------------------------------------------------------

TAcmFormat TAcmFormat::FromBytes(const uint8_t* bytes, size_t size) {
  // Fewer than 16 bytes cannot hold the fixed fields, so the default format goes back.
  TAcmFormat f;
  if (!bytes || size < 16) return f;
  f.fHeader.wFormatTag = GetLE16(bytes);
  f.fHeader.nChannels = GetLE16(bytes + 2);
  f.fHeader.nSamplesPerSec = GetLE32(bytes + 4);
  f.fHeader.nAvgBytesPerSec = GetLE32(bytes + 8);
  f.fHeader.nBlockAlign = GetLE16(bytes + 12);
  f.fHeader.wBitsPerSample = GetLE16(bytes + 14);
  const uint16_t cbSize = size >= 18 ? GetLE16(bytes + 16) : 0;
  // The extra bytes are cut to what is really there: 20 bytes stating a cbSize of 32 keep 2. Bytes
  // after the stated extra are dropped.
  const size_t whole = std::min<size_t>(size, 18 + size_t{cbSize});
  f.fHeader.cbSize = static_cast<uint16_t>(whole > 18 ? whole - 18 : 0);
  f.fBytes.assign(bytes, bytes + std::max<size_t>(whole, 16));
  // A 16-byte PCM header grows to 18, so the stored bytes always have room for cbSize. The
  // corrected size is written back below, so that header and bytes agree.
  if (f.fBytes.size() < 18) f.fBytes.resize(18, 0);
  PutLE16(f.fBytes.data() + 16, f.fHeader.cbSize);
  return f;
}

// The length of extra decides cbSize; the cbSize in format is not looked at. The bytes go through
// FromBytes, so both ways of making a format end in the same normal form.
TAcmFormat TAcmFormat::FromWaveFormat(const TWAVEFORMATEX& format, const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> b(18 + extra.size());
  PutLE16(b.data(), format.wFormatTag);
  PutLE16(b.data() + 2, format.nChannels);
  PutLE32(b.data() + 4, format.nSamplesPerSec);
  PutLE32(b.data() + 8, format.nAvgBytesPerSec);
  PutLE16(b.data() + 12, format.nBlockAlign);
  PutLE16(b.data() + 14, format.wBitsPerSample);
  PutLE16(b.data() + 16, static_cast<uint16_t>(extra.size()));
  if (!extra.empty()) std::memcpy(b.data() + 18, extra.data(), extra.size());
  return FromBytes(b.data(), b.size());
}

TAcmFormat TAcmFormat::Pcm(uint32_t sampleRate, uint16_t channels) {
  return FromWaveFormat(MakePcmFormat(sampleRate, channels));
}

// The codec's own data after the 18-byte header, as a copy; empty when there is none.
std::vector<uint8_t> TAcmFormat::Extra() const {
  if (fBytes.size() <= 18) return {};
  return {fBytes.begin() + 18, fBytes.end()};
}

// With pcmShort a PCM format is given in its 16-byte form, without cbSize; other formats keep all
// their bytes, since their decoders need the extra data.
std::vector<uint8_t> TAcmFormat::ToBytes(bool pcmShort) const {
  if (pcmShort && Tag() == kWaveFormatPcm) return {fBytes.begin(), fBytes.begin() + std::min<size_t>(16, fBytes.size())};
  return fBytes;
}

// --- output streams ----------------------------------------------------------------

int64_t TAcmOutputStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // The end is tested only once the buffer is empty, so what the last conversion left is still
    // delivered. A Refill that brings nothing also ends the read, which keeps the loop from
    // spinning; the caller then gets fewer bytes than it asked for.
    if (fBufferedUsed >= fBuffered.size()) {
      if (fEnded) break;
      fBuffered.clear();
      fBufferedUsed = 0;
      Refill();
      if (fBuffered.empty()) break;
    }
    const auto n = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(fBuffered.size() - fBufferedUsed)));
    std::memcpy(out + done, fBuffered.data() + fBufferedUsed, n);
    fBufferedUsed += n;
    done += static_cast<int64_t>(n);
  }
  fTotalRead += done;
  return done;
}

// Nothing moves here, for the stream only runs forward. A request for the very start is answered
// with 0, any other with the bytes read so far.
int64_t TAcmOutputStream::Seek(int64_t offset, Origin origin) {
  if (offset == 0 && origin == soBeginning) return 0;
  return fTotalRead;
}

int64_t TAcmOutputStream::GetSize() {
  // Once the end is converted the total is known: what was read and what waits.
  if (fEnded) return fTotalRead + static_cast<int64_t>(fBuffered.size() - fBufferedUsed);
  // Before the end the size is a guess, but never below what was already read: an estimate of 1000
  // after 1200 bytes read gives 1200.
  const int64_t estimate = SizeEstimate();
  return fTotalRead > estimate ? fTotalRead : estimate;
}

// --- registry --------------------------------------------------------------------

namespace {

// Lock guards Codecs; lookups and replacements both hold it.
struct TRegistry {
  std::mutex Lock;
  std::map<uint16_t, TAcmCodec> Codecs;
};

// Built on the first call and never freed, so it can still be used while other statics are
// destroyed. The two MPEG tags get the same kind of codec.
TRegistry& Registry() {
  static auto* r = [] {
    auto* reg = new TRegistry;
    reg->Codecs[kWaveFormatImaAdpcm] = ImaAdpcmCodec();
    reg->Codecs[kWaveFormatMsAdpcm] = MsAdpcmCodec();
    reg->Codecs[kWaveFormatALaw] = G711Codec(true);
    reg->Codecs[kWaveFormatMuLaw] = G711Codec(false);
    reg->Codecs[kWaveFormatMpeg] = MpegCodec();
    reg->Codecs[kWaveFormatMpegLayer3] = MpegCodec();
    return reg;
  }();
  return *r;
}

// The one PCM layout the codecs work with: 16 bits, channels packed without gaps, so stereo needs
// a block align of 4.
bool IsPcm16(const TAcmFormat& f) {
  const TWAVEFORMATEX& h = f.Header();
  return f.Valid() && h.wFormatTag == kWaveFormatPcm && h.wBitsPerSample == 16 && h.nChannels >= 1 &&
         h.nSamplesPerSec > 0 && h.nBlockAlign == h.nChannels * 2;
}

}  // namespace

// Hands out a copy, so the lock is released before a factory runs. An unknown tag gives a codec
// with neither decoder nor encoder.
TAcmCodec AcmCodecOf(uint16_t tag) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  auto it = r.Codecs.find(tag);
  return it == r.Codecs.end() ? TAcmCodec{} : it->second;
}

// Returns the codec that was there, so that a caller can put it back later. For a new tag the
// lookup first makes an empty entry, and that empty codec is returned.
TAcmCodec SetAcmCodec(uint16_t tag, TAcmCodec codec) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  TAcmCodec old = r.Codecs[tag];
  r.Codecs[tag] = std::move(codec);
  return old;
}

// One side must be 16-bit PCM and the other compressed, with equal rate and channels: nothing is
// resampled or mixed. Null also means that the tag has no codec for this direction or that its
// factory refused the format. PCM to PCM and compressed to compressed find no stream.
std::unique_ptr<TAcmCodecStream> AcmStreamOpen(const TAcmFormat& source, const TAcmFormat& dest) {
  if (!source.Valid() || !dest.Valid()) return nullptr;
  if (source.Header().nChannels != dest.Header().nChannels ||
      source.Header().nSamplesPerSec != dest.Header().nSamplesPerSec)
    return nullptr;
  if (IsPcm16(dest) && source.Tag() != kWaveFormatPcm) {
    TAcmCodec c = AcmCodecOf(source.Tag());
    return c.Decoder ? c.Decoder(source) : nullptr;
  }
  if (IsPcm16(source) && dest.Tag() != kWaveFormatPcm) {
    TAcmCodec c = AcmCodecOf(dest.Tag());
    return c.Encoder ? c.Encoder(source, dest) : nullptr;
  }
  return nullptr;
}

// --- block codecs ------------------------------------------------------------------

namespace {

// A codec of fixed blocks: `blockBytes` compressed bytes hold `blockSamples`
// sample frames. Decoders and encoders convert whole blocks; at the end a
// decoder also decodes a partial block, an encoder pads the last one.
class TBlockCodecStream : public TAcmCodecStream {
 public:
  // The PCM side of a block is 2 bytes per sample and channel: 505 samples in mono make 1010
  // bytes.
  TBlockCodecStream(bool decoding, uint32_t blockBytes, uint32_t blockSamples, uint16_t channels)
      : fDecoding(decoding), fBlockBytes(blockBytes), fPcmBlockBytes(blockSamples * 2u * channels), fChannels(channels) {}

  // Rounds up, as a partial last block may need a whole block of room. With 256-byte blocks of
  // 1010 PCM bytes, decoding 257 bytes asks for 2020. The sum is 64 bits wide so that rounding
  // near the top of the range does not wrap.
  uint32_t DestSizeFor(uint32_t sourceBytes) const override {
    const uint32_t inBlock = fDecoding ? fBlockBytes : fPcmBlockBytes;
    const uint32_t outBlock = fDecoding ? fPcmBlockBytes : fBlockBytes;
    return static_cast<uint32_t>((uint64_t{sourceBytes} + inBlock - 1) / inBlock * outBlock);
  }
  // Rounds down to the blocks that surely fit: 1500 bytes of room for 1010-byte PCM blocks give
  // one block of 256, and less than one block gives 0.
  uint32_t SourceSizeFor(uint32_t destBytes) const override {
    const uint32_t inBlock = fDecoding ? fBlockBytes : fPcmBlockBytes;
    const uint32_t outBlock = fDecoding ? fPcmBlockBytes : fBlockBytes;
    return destBytes / outBlock * inBlock;
  }

  bool Convert(const uint8_t* source, uint32_t sourceLength, uint32_t* sourceUsed, uint8_t* dest, uint32_t destLength,
               uint32_t* destUsed, TAcmConvertMode mode) override {
    const uint32_t inBlock = fDecoding ? fBlockBytes : fPcmBlockBytes;
    const uint32_t outBlock = fDecoding ? fPcmBlockBytes : fBlockBytes;
    uint32_t in = 0, out = 0;
    // Both remainders are unsigned; they stay right because a block takes exactly inBlock and
    // writes at most outBlock. Source left over is not kept here: the caller sees it from
    // sourceUsed and must offer it again.
    while (sourceLength - in >= inBlock && destLength - out >= outBlock) {
      out += ConvertBlock(source + in, inBlock, dest + out);
      in += inBlock;
    }
    // Even a short tail needs room for a whole output block. Without it the tail stays unused, and
    // the caller can call again with more room.
    if (mode == TAcmConvertMode::End && in < sourceLength && destLength - out >= outBlock) {
      if (fDecoding) {
        // A tail shorter than an ADPCM block header decodes to nothing but still counts as used.
        out += ConvertBlock(source + in, sourceLength - in, dest + out);
      } else {
        // Zeros are silence in 16-bit PCM, and the encoder needs a full block of samples.
        std::vector<uint8_t> padded(inBlock, 0);
        std::memcpy(padded.data(), source + in, sourceLength - in);
        out += ConvertBlock(padded.data(), inBlock, dest + out);
      }
      in = sourceLength;
    }
    *sourceUsed = in;
    *destUsed = out;
    return true;
  }

 protected:
  // One block (a decoder's last one may be short); returns the bytes written.
  virtual uint32_t ConvertBlock(const uint8_t* in, uint32_t bytes, uint8_t* out) = 0;

  const bool fDecoding;
  const uint32_t fBlockBytes;
  const uint32_t fPcmBlockBytes;
  const uint16_t fChannels;
};

// Moves out past the sample it wrote. The value must already fit 16 bits, for the cast would wrap
// it rather than clamp it.
void PutSample(uint8_t*& out, int v) {
  PutLE16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
  out += 2;
}

// --- IMA ADPCM ---

constexpr int kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole nibble; the upper half repeats the lower because the sign bit does not
// matter. Small differences let the step shrink slowly, large ones make it grow fast.
constexpr int kImaIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Running state of one channel. Index stays within 0 to 88, the bounds of kImaSteps.
struct TImaState {
  int Predictor = 0;
  int Index = 0;

  int Decode(int nibble) {
    const int step = kImaSteps[Index];
    // The eighth of a step is added whatever the bits say. From predictor 0 and index 0 the step
    // is 7, and nibble 7 gives 0 + 7 + 3 + 1 = 11; the index then rises to 8.
    int diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    Predictor = std::clamp(nibble & 8 ? Predictor - diff : Predictor + diff, -32768, 32767);
    Index = std::clamp(Index + kImaIndexAdjust[nibble], 0, 88);
    return Predictor;
  }

  int Encode(int sample) {
    int diff = sample - Predictor;
    int nibble = 0;
    if (diff < 0) {
      nibble = 8;
      diff = -diff;
    }
    int step = kImaSteps[Index];
    // Takes off the step, its half and its quarter in turn, the reverse of Decode. A difference of
    // 11 at step 7 leaves 4, then 1, then 0, which is nibble 7.
    for (int mask = 4; mask; mask >>= 1, step >>= 1) {
      if (diff >= step) {
        nibble |= mask;
        diff -= step;
      }
    }
    Decode(nibble);  // the decoder's state, so that both stay alike
    return nibble;
  }
};

class TImaAdpcmStream : public TBlockCodecStream {
 public:
  TImaAdpcmStream(bool decoding, uint32_t blockAlign, uint32_t samplesPerBlock, uint16_t channels)
      : TBlockCodecStream(decoding, blockAlign, samplesPerBlock, channels), fSamplesPerBlock(samplesPerBlock),
        fState(channels) {}

 protected:
  uint32_t ConvertBlock(const uint8_t* in, uint32_t bytes, uint8_t* out) override {
    return fDecoding ? DecodeBlock(in, bytes, out) : EncodeBlock(in, out);
  }

 private:
  // Per channel a 4-byte header (the first sample, the step index), then
  // groups of 8 samples: 4 bytes of each channel in turn, low nibble first.
  uint32_t DecodeBlock(const uint8_t* in, uint32_t bytes, uint8_t* out) {
    // Decoding takes both predictor and index from each block's header, so blocks do not depend on
    // one another.
    const uint32_t ch = fChannels;
    if (bytes < 4 * ch) return 0;
    // Only whole groups count, since a cut group would lack bytes of some channel. A stereo tail
    // of 20 bytes has 8 of header and one group of 8, hence 9 samples per channel.
    const uint32_t groups = (bytes - 4 * ch) / (4 * ch);
    const uint32_t samples = std::min(fSamplesPerBlock, 1 + groups * 8);
    uint8_t* const start = out;
    // Channels are decoded one after the other but must come out interleaved, so the samples are
    // gathered here first.
    std::vector<int16_t> pcm(size_t{samples} * ch);
    for (uint32_t c = 0; c < ch; ++c) {
      TImaState& s = fState[c];
      s.Predictor = static_cast<int16_t>(GetLE16(in + 4 * c));
      // The index comes from the data and is capped to stay inside the step table.
      s.Index = std::min<int>(in[4 * c + 2], 88);
      pcm[c] = static_cast<int16_t>(s.Predictor);
      for (uint32_t i = 1; i < samples; ++i) {
        const uint32_t k = i - 1;  // nibble number within the channel
        // For channel 1 of a stereo block, sample 10 is nibble 9: 8 of header, 8 for the first
        // group, 4 for channel 0, so the high half of byte 20.
        const uint8_t byte = in[4 * ch + (k / 8) * 4 * ch + 4 * c + (k % 8) / 2];
        const int nibble = k % 2 == 0 ? byte & 0x0F : byte >> 4;
        pcm[size_t{i} * ch + c] = static_cast<int16_t>(s.Decode(nibble));
      }
    }
    for (int16_t v : pcm) PutSample(out, v);
    return static_cast<uint32_t>(out - start);
  }

  uint32_t EncodeBlock(const uint8_t* in, uint8_t* out) {
    const uint32_t ch = fChannels;
    // The nibbles are OR-ed in below, so old contents of the output would spoil them. The fourth
    // header byte stays 0.
    std::memset(out, 0, fBlockBytes);
    for (uint32_t c = 0; c < ch; ++c) {
      TImaState& s = fState[c];
      // The first sample is stored exactly, so errors do not build up from block to block. The
      // index is carried over from the previous block, which is why blocks must be encoded in
      // order on one stream.
      s.Predictor = static_cast<int16_t>(GetLE16(in + 2 * c));
      PutLE16(out + 4 * c, static_cast<uint16_t>(static_cast<int16_t>(s.Predictor)));
      out[4 * c + 2] = static_cast<uint8_t>(s.Index);
      for (uint32_t i = 1; i < fSamplesPerBlock; ++i) {
        const int sample = static_cast<int16_t>(GetLE16(in + (size_t{i} * ch + c) * 2));
        const int nibble = s.Encode(sample);
        const uint32_t k = i - 1;
        // Same place as in DecodeBlock; the two must change together.
        uint8_t& byte = out[4 * ch + (k / 8) * 4 * ch + 4 * c + (k % 8) / 2];
        byte |= static_cast<uint8_t>(k % 2 == 0 ? nibble : nibble << 4);
      }
    }
    return fBlockBytes;
  }

  const uint32_t fSamplesPerBlock;
  std::vector<TImaState> fState;
};

// --- MS ADPCM ---

constexpr int kMsAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
// Weights of the last two samples in 256ths: {256, 0} repeats the last sample, {512, -256}
// continues the line through both.
constexpr int16_t kMsDefaultCoefs[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

// Keeps no state between blocks, as each header restarts every channel. fCoefs must not be empty,
// for predictor numbers are capped at its last entry.
class TMsAdpcmDecoder : public TBlockCodecStream {
 public:
  TMsAdpcmDecoder(uint32_t blockAlign, uint32_t samplesPerBlock, uint16_t channels,
                  std::vector<std::array<int, 2>> coefs)
      : TBlockCodecStream(true, blockAlign, samplesPerBlock, channels), fSamplesPerBlock(samplesPerBlock),
        fCoefs(std::move(coefs)) {}

 protected:
  // Per channel in turn: the predictor numbers, the deltas, the first
  // samples, the second samples; the second sample plays first. Then one
  // nibble per sample, high nibble first, channels interleaved.
  uint32_t ConvertBlock(const uint8_t* in, uint32_t bytes, uint8_t* out) override {
    const uint32_t ch = fChannels;
    // The header takes 7 bytes per channel: 1 of predictor number, 2 of delta and 2 for each of
    // two samples.
    if (bytes < 7 * ch) return 0;
    struct TChannel {
      int c1, c2, delta, s1, s2;
    };
    std::vector<TChannel> st(ch);
    for (uint32_t c = 0; c < ch; ++c) {
      const size_t p = std::min<size_t>(in[c], fCoefs.size() - 1);
      st[c].c1 = fCoefs[p][0];
      st[c].c2 = fCoefs[p][1];
      st[c].delta = static_cast<int16_t>(GetLE16(in + ch + 2 * c));
      st[c].s1 = static_cast<int16_t>(GetLE16(in + 3 * ch + 2 * c));
      st[c].s2 = static_cast<int16_t>(GetLE16(in + 5 * ch + 2 * c));
    }
    uint8_t* const start = out;
    for (uint32_t c = 0; c < ch; ++c) PutSample(out, st[c].s2);
    if (fSamplesPerBlock > 1)
      for (uint32_t c = 0; c < ch; ++c) PutSample(out, st[c].s1);
    // The limit is whichever runs out first, the bytes or the samples beyond the two in the
    // header. A full 256-byte mono block of 500 samples has 249 * 2 = 498 nibbles.
    const uint32_t nibbles = std::min((bytes - 7 * ch) * 2, fSamplesPerBlock > 2 ? (fSamplesPerBlock - 2) * ch : 0);
    for (uint32_t k = 0; k < nibbles; ++k) {
      const uint8_t byte = in[7 * ch + k / 2];
      const int n = k % 2 == 0 ? byte >> 4 : byte & 0x0F;
      TChannel& s = st[k % ch];
      const int predicted = (s.s1 * s.c1 + s.s2 * s.c2) >> 8;
      // The nibble is signed: 0 to 7 count up, 8 to 15 stand for -8 to -1.
      const int v = std::clamp(predicted + (n >= 8 ? n - 16 : n) * s.delta, -32768, 32767);
      // Changes only after v has used the old delta. Nibble 8, the largest step down, triples it
      // (768 / 256), so 100 becomes 300; the floor of 16 keeps it from dying out at zero.
      s.delta = std::max(16, kMsAdaptation[n] * s.delta / 256);
      // The older sample must be replaced before s1 takes the new one.
      s.s2 = s.s1;
      s.s1 = v;
      PutSample(out, v);
    }
    return static_cast<uint32_t>(out - start);
  }

 private:
  const uint32_t fSamplesPerBlock;
  std::vector<std::array<int, 2>> fCoefs;
};

// --- G.711 ---

int ALawToLinear(uint8_t a) {
  // A-law inverts every other bit; this undoes it. Then 0xD5 becomes 0x80, which is segment 0 with
  // a set sign bit, meaning positive, and gives 8. The loudest code, 0xAA, gives (240 + 264) << 6
  // = 32256.
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) t += 8;
  else t = (t + 0x108) << (seg - 1);
  return (a & 0x80) ? t : -t;
}

int MuLawToLinear(uint8_t u) {
  // Mu-law stores all bits inverted. The bias of 0x84 is added before the shift and removed after
  // it, so 0xFF gives 0 and 0x00 gives 132 - 32256 = -32124.
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// A block is one byte per channel and one sample frame. Bytes are decoded independently and keep
// their order, so the channels stay interleaved.
class TG711Decoder : public TBlockCodecStream {
 public:
  TG711Decoder(bool aLaw, uint16_t channels) : TBlockCodecStream(true, channels, 1, channels), fALaw(aLaw) {}

 protected:
  uint32_t ConvertBlock(const uint8_t* in, uint32_t bytes, uint8_t* out) override {
    for (uint32_t i = 0; i < bytes; ++i) {
      const int v = fALaw ? ALawToLinear(in[i]) : MuLawToLinear(in[i]);
      PutSample(out, v);
    }
    return bytes * 2;
  }

 private:
  const bool fALaw;
};

// At least one channel also keeps the block sizes and the divisions by channels in the factories
// away from zero.
bool ChannelsAndRateUsable(const TWAVEFORMATEX& h) { return h.nChannels >= 1 && h.nChannels <= 8 && h.nSamplesPerSec > 0; }

}  // namespace

// Returns 0 when the block cannot even hold its headers, which the factories take as a refusal.
uint32_t ImaAdpcmSamplesPerBlock(const TAcmFormat& format) {
  const TWAVEFORMATEX& h = format.Header();
  if (h.nChannels == 0 || h.nBlockAlign < 4u * h.nChannels) return 0;
  // One sample sits in the header and each further byte holds two: a stereo block of 1024 gives
  // (512 - 4) * 2 + 1 = 1017.
  const uint32_t fromAlign = (h.nBlockAlign / h.nChannels - 4) * 2 + 1;
  const std::vector<uint8_t> extra = format.Extra();
  if (extra.size() >= 2) {
    // The count in the extra data wins only if the block can hold that many; otherwise the block
    // align decides.
    const uint32_t stated = GetLE16(extra.data());
    if (stated >= 1 && stated <= fromAlign) return stated;
  }
  return fromAlign;
}

TAcmFormat ImaAdpcmFormat(uint32_t sampleRate, uint16_t channels, uint16_t blockAlign) {
  TWAVEFORMATEX h{};
  h.wFormatTag = kWaveFormatImaAdpcm;
  h.nChannels = channels;
  h.nSamplesPerSec = sampleRate;
  h.nBlockAlign = blockAlign;
  h.wBitsPerSample = 4;
  const uint32_t samples = channels ? (blockAlign / channels - 4) * 2 + 1 : 0;
  // Bytes per second, rounded down: 8000 Hz in mono with 256-byte blocks of 505 samples gives
  // 4055. The product is 64 bits wide because it can pass 32.
  h.nAvgBytesPerSec = samples ? static_cast<uint32_t>(uint64_t{sampleRate} * blockAlign / samples) : 0;
  std::vector<uint8_t> extra(2);
  PutLE16(extra.data(), static_cast<uint16_t>(samples));
  return TAcmFormat::FromWaveFormat(h, extra);
}

TAcmCodec ImaAdpcmCodec() {
  TAcmCodec c;
  c.Decoder = [](const TAcmFormat& f) -> std::unique_ptr<TAcmCodecStream> {
    const uint32_t samples = ImaAdpcmSamplesPerBlock(f);
    if (!ChannelsAndRateUsable(f.Header()) || samples == 0 || f.Header().wBitsPerSample != 4) return nullptr;
    return std::make_unique<TImaAdpcmStream>(true, f.Header().nBlockAlign, samples, f.Header().nChannels);
  };
  c.Encoder = [](const TAcmFormat& pcm, const TAcmFormat& target) -> std::unique_ptr<TAcmCodecStream> {
    // Channels and rate are read from the target alone; AcmStreamOpen has already matched them
    // with the PCM side. A block of 256 in mono with 505 samples passes: 504 is a multiple of 8
    // and 4 * (1 + 63) is 256.
    const uint32_t samples = ImaAdpcmSamplesPerBlock(target);
    if (!ChannelsAndRateUsable(target.Header()) || samples < 2 || target.Header().wBitsPerSample != 4) return nullptr;
    // The block holds exactly its samples: every nibble group is full.
    if ((samples - 1) % 8 != 0 || 4u * target.Header().nChannels * (1 + (samples - 1) / 8) != target.Header().nBlockAlign)
      return nullptr;
    return std::make_unique<TImaAdpcmStream>(false, target.Header().nBlockAlign, samples, target.Header().nChannels);
  };
  return c;
}

// Sets a decoder only, so AcmStreamOpen finds no way to encode to this format.
TAcmCodec MsAdpcmCodec() {
  TAcmCodec c;
  c.Decoder = [](const TAcmFormat& f) -> std::unique_ptr<TAcmCodecStream> {
    const TWAVEFORMATEX& h = f.Header();
    if (!ChannelsAndRateUsable(h) || h.nChannels > 2 || h.nBlockAlign < 7u * h.nChannels) return nullptr;
    const std::vector<uint8_t> extra = f.Extra();
    // Two samples come from the header and two from each further byte, shared among the channels:
    // 256 bytes in mono give 249 * 2 + 2 = 500.
    const uint32_t fromAlign = (h.nBlockAlign - 7u * h.nChannels) * 2 / h.nChannels + 2;
    uint32_t samples = fromAlign;
    std::vector<std::array<int, 2>> coefs;
    if (extra.size() >= 4) {
      const uint32_t stated = GetLE16(extra.data());
      if (stated >= 2 && stated <= fromAlign) samples = stated;
      const size_t count = GetLE16(extra.data() + 2);
      // Stops at the stated count or at the end of the extra data, whichever comes first, so a
      // pair cut short is left out.
      for (size_t i = 0; i < count && 4 + 4 * i + 4 <= extra.size(); ++i)
        coefs.push_back({static_cast<int16_t>(GetLE16(extra.data() + 4 + 4 * i)),
                         static_cast<int16_t>(GetLE16(extra.data() + 6 + 4 * i))});
    }
    // Without pairs of its own the format gets the seven standard ones, which also gives the
    // decoder the filled table it relies on.
    if (coefs.empty())
      for (const auto& p : kMsDefaultCoefs) coefs.push_back({p[0], p[1]});
    return std::make_unique<TMsAdpcmDecoder>(h.nBlockAlign, samples, h.nChannels, std::move(coefs));
  };
  return c;
}

// Decoder only. The flag is captured by value because the factory lives on in the registry after
// this call.
TAcmCodec G711Codec(bool aLaw) {
  TAcmCodec c;
  c.Decoder = [aLaw](const TAcmFormat& f) -> std::unique_ptr<TAcmCodecStream> {
    const TWAVEFORMATEX& h = f.Header();
    if (!ChannelsAndRateUsable(h) || h.wBitsPerSample != 8 || h.nBlockAlign != h.nChannels) return nullptr;
    return std::make_unique<TG711Decoder>(aLaw, h.nChannels);
  };
  return c;
}

}  // namespace tw
