/* Stand-in for libmp3dec.so, for the binding and stream tests: every entry
   point (or all but mp3dec2Reset with STUB_WITHOUT_RESET) and probes that set
   what it reports. The scanned format is 44.1 kHz stereo at the byte rate
   set (16,000 by default); a conversion either turns each input byte into
   four PCM bytes of its value, or (when stuck) takes and gives nothing. */
#include <string.h>

#include "reelhouse/audio/mp3dec/Mp3DecApi.h"

#define EXPORT __attribute__((visibility("default")))

static uint32_t g_byte_rate = 16000;
static int g_stuck;
static int g_resets;

EXPORT void tw_mp3dec_stub_set(uint32_t byteRate, int stuck) {
  g_byte_rate = byteRate;
  g_stuck = stuck;
  g_resets = 0;
}
EXPORT int tw_mp3dec_stub_resets(void) { return g_resets; }

EXPORT int32_t mp3dec2GetVersion(void) { return 1; }

EXPORT int32_t mp3dec2ScanBufferFormat(const uint8_t* buffer, uint32_t count, TMp3DecFormat* format, int32_t flags) {
  (void)buffer;
  (void)flags;
  if (count == 0) return -1;
  memset(format, 0, sizeof *format);
  format->wFormatTag = MP3DEC_TAG_MPEGLAYER3;
  format->nChannels = 2;
  format->nSamplesPerSec = 44100;
  format->nAvgBytesPerSec = g_byte_rate;
  format->nBlockAlign = 1;
  format->cbSize = 12;
  format->wID = 1;
  format->nBlockSize = 417;
  format->nFramesPerBlock = 1;
  return 0;
}

EXPORT int32_t mp3dec2BufferSize(TMp3DecBlock* block, TMp3DecBuffer* input, TMp3DecBuffer* output, uint32_t count) {
  (void)block;
  (void)input;
  (void)count;
  output->Size = 4608;
  return 0;
}

EXPORT int32_t mp3dec2Open(TMp3DecBlock* block, int32_t flags) {
  (void)block;
  (void)flags;
  return 0;
}

EXPORT int32_t mp3dec2Close(TMp3DecBlock* block) {
  (void)block;
  return 0;
}

EXPORT int32_t mp3dec2Convert(TMp3DecBlock* block, TMp3DecBuffer* input, TMp3DecBuffer* output) {
  (void)block;
  input->Used = 0;
  output->Used = 0;
  if (g_stuck) return 0;
  uint32_t n = input->Size < output->Size / 4 ? input->Size : output->Size / 4;
  for (uint32_t i = 0; i < n; ++i) memset(output->Buffer + 4 * i, input->Buffer[i], 4);
  input->Used = n;
  output->Used = 4 * n;
  return 0;
}

#ifndef STUB_WITHOUT_RESET
EXPORT int32_t mp3dec2Reset(TMp3DecBlock* block) {
  (void)block;
  ++g_resets;
  return 0;
}
#endif
