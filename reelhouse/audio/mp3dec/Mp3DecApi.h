/* The interface of libmp3dec.so, the classic player's MPEG audio decoder
   library: seven C entry points and the records they take. The library is
   loaded at run time (reelhouse/audio/FrMp3DecDll.h); nothing links
   against it. This header is plain C so that stand-in libraries for tests
   can use it too.

   A decoder is a TMp3DecBlock that the caller fills from the format that
   mp3dec2ScanBufferFormat found and keeps at one address from mp3dec2Open to
   mp3dec2Close: the block is the decoder's handle. Each conversion takes the
   bytes of the input descriptor's buffer, decodes every whole MPEG audio
   frame whose successor's header is in the buffer too (libmad reads a little
   past a frame), as long as the output has room for one more frame, and
   reports the input bytes consumed and the PCM bytes produced. The rest of
   the input is the caller's to keep and hand over again with what follows.
   At the end of the stream the caller appends MP3DEC_END_GUARD zero bytes,
   so that the last frame is decoded too.

   Every entry point returns 0 on success (mp3dec2ScanBufferFormat: -1 when
   the buffer holds no MPEG audio). Different decoders may be used on
   different threads at the same time; one decoder by one thread at a time. */
#ifndef TW_MP3DEC_API_H
#define TW_MP3DEC_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP3DEC_END_GUARD 8

/* Format tags of the scanned record. */
#define MP3DEC_TAG_MPEG 0x0050       /* layer I or II */
#define MP3DEC_TAG_MPEGLAYER3 0x0055 /* layer III */

/* The multimedia MPEGLAYER3WAVEFORMAT layout (30 bytes: the 18-byte wave
   format, then the MPEG fields), field by field at its offsets. */
typedef struct TMp3DecFormat {
  uint16_t wFormatTag;      /* 0 */
  uint16_t nChannels;       /* 2 */
  uint32_t nSamplesPerSec;  /* 4 */
  uint32_t nAvgBytesPerSec; /* 8: the bit rate / 8 */
  uint16_t nBlockAlign;     /* 12 */
  uint16_t wBitsPerSample;  /* 14 */
  uint16_t cbSize;          /* 16: 12 */
  uint16_t wID;             /* 18: 1 = MPEG */
  uint32_t fdwFlags;        /* 20 */
  uint16_t nBlockSize;      /* 24: bytes of a frame without padding */
  uint16_t nFramesPerBlock; /* 26 */
  uint16_t nCodecDelay;     /* 28 */
} TMp3DecFormat;

/* The decoder block: ten 32-bit fields, 40 bytes. */
typedef struct TMp3DecBlock {
  int32_t RecordSize;       /* 40 */
  int32_t InputBitRate;     /* bits per second */
  int32_t InputChannels;
  int32_t InputSampleRate;
  int32_t BlockSize;        /* nBlockSize */
  int32_t FramesPerBlock;   /* nFramesPerBlock */
  int32_t OutputChannels;   /* = input channels */
  int32_t OutputSampleRate; /* = input sample rate */
  int32_t OutputBits;       /* 16 */
  int32_t Reserved;         /* 0 */
} TMp3DecBlock;

/* An input or output descriptor. RecordSize is sizeof(TMp3DecBuffer): 16 bytes
   where a pointer has 4, 24 where it has 8. */
typedef struct TMp3DecBuffer {
  uint32_t RecordSize;
  uint32_t Size; /* input: bytes in the buffer; output: the buffer's size (mp3dec2BufferSize fills it) */
  uint32_t Used; /* input: bytes consumed; output: bytes produced (the library fills both) */
  uint8_t* Buffer;
} TMp3DecBuffer;

typedef int32_t (*TMp3Dec2GetVersion)(void);
typedef int32_t (*TMp3Dec2ScanBufferFormat)(const uint8_t* buffer, uint32_t count, TMp3DecFormat* format, int32_t flags);
typedef int32_t (*TMp3Dec2BufferSize)(TMp3DecBlock* block, TMp3DecBuffer* input, TMp3DecBuffer* output, uint32_t count);
typedef int32_t (*TMp3Dec2Open)(TMp3DecBlock* block, int32_t flags);
typedef int32_t (*TMp3Dec2Close)(TMp3DecBlock* block);
typedef int32_t (*TMp3Dec2Convert)(TMp3DecBlock* block, TMp3DecBuffer* input, TMp3DecBuffer* output);
typedef int32_t (*TMp3Dec2Reset)(TMp3DecBlock* block);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
