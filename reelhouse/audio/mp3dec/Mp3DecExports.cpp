// The seven entry points of libmp3dec.so. Each open decoder block is looked
// up by its address; the decoder behind it is used by one thread at a time.
#include <map>
#include <memory>
#include <mutex>

#include "reelhouse/audio/mp3dec/Mp3DecApi.h"
#include "reelhouse/audio/mp3dec/Mp3Decoder.h"

// C linkage keeps the names unmangled, so that they can be looked up by plain name when the
// library is loaded at run time.
#define MP3DEC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kVersion = 0x00020001;

// Owns every open decoder; the lock guards the map, not the decoding.
struct TOpenDecoders {
  std::mutex Lock;
  std::map<const TMp3DecBlock*, std::unique_ptr<tw::TMp3Decoder>> Decoders;
};

TOpenDecoders& Open() {
  static auto* open = new TOpenDecoders;  // kept to the end: a late call still finds it
  return *open;
}

// The pointer is used after the lock is released. Opening or closing other blocks does not disturb
// it, but closing this block during a conversion would leave it dangling.
tw::TMp3Decoder* Find(const TMp3DecBlock* block) {
  TOpenDecoders& o = Open();
  std::lock_guard<std::mutex> g(o.Lock);
  auto it = o.Decoders.find(block);
  return it == o.Decoders.end() ? nullptr : it->second.get();
}

// The size check turns away a caller built with another pointer width, whose Buffer field would
// lie elsewhere.
bool DescriptorValid(const TMp3DecBuffer* b) { return b && b->RecordSize == sizeof(TMp3DecBuffer); }

}  // namespace

MP3DEC_EXPORT int32_t mp3dec2GetVersion(void) { return kVersion; }

MP3DEC_EXPORT int32_t mp3dec2ScanBufferFormat(const uint8_t* buffer, uint32_t count, TMp3DecFormat* format,
                                              int32_t flags) {
  return tw::TMp3Decoder::ScanFormat(buffer, count, format) ? 0 : -1;
}

MP3DEC_EXPORT int32_t mp3dec2BufferSize(TMp3DecBlock* block, TMp3DecBuffer* input, TMp3DecBuffer* output,
                                        uint32_t count) {
  if (!block || !tw::TMp3Decoder::BlockValid(*block) || !DescriptorValid(input) || !DescriptorValid(output)) return -1;
  // Only the output size is filled in; the input descriptor is merely checked.
  output->Size = tw::TMp3Decoder::OutputBufferSize(*block, count);
  return 0;
}

MP3DEC_EXPORT int32_t mp3dec2Open(TMp3DecBlock* block, int32_t flags) {
  if (!block) return -1;
  // Built before the lock is taken. If the block is open already, this new decoder is dropped and
  // the existing one keeps its state.
  auto decoder = std::make_unique<tw::TMp3Decoder>(*block);
  if (!decoder->Ready()) return -1;
  TOpenDecoders& o = Open();
  std::lock_guard<std::mutex> g(o.Lock);
  if (o.Decoders.count(block)) return -1;  // open already
  o.Decoders[block] = std::move(decoder);
  return 0;
}

MP3DEC_EXPORT int32_t mp3dec2Close(TMp3DecBlock* block) {
  // Declared before the guard, so it is destroyed after the unlock and the decoder's cleanup does
  // not hold up other threads.
  std::unique_ptr<tw::TMp3Decoder> gone;
  TOpenDecoders& o = Open();
  std::lock_guard<std::mutex> g(o.Lock);
  auto it = o.Decoders.find(block);
  if (it == o.Decoders.end()) return -1;
  gone = std::move(it->second);
  o.Decoders.erase(it);
  return 0;
}

MP3DEC_EXPORT int32_t mp3dec2Convert(TMp3DecBlock* block, TMp3DecBuffer* input, TMp3DecBuffer* output) {
  tw::TMp3Decoder* d = Find(block);
  if (!d || !DescriptorValid(input) || !DescriptorValid(output)) return -1;
  return d->Convert(input, output);
}

MP3DEC_EXPORT int32_t mp3dec2Reset(TMp3DecBlock* block) {
  tw::TMp3Decoder* d = Find(block);
  if (!d) return -1;
  d->Reset();
  return 0;
}
