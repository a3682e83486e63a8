/* Stand-in for the LAME encoder library, for the binding tests. It exports
   the encoder's entry points (all of them, or all but the last one when built
   with STUB_WITHOUT_ERROR_PROTECTION) plus a few probes that tell the tests
   which calls reached it. An encode call writes as many 0xA5 bytes as the
   configured result (or returns that result when it is 0 or negative). */
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct stub_flags { int channels, rate, kbps, mode, quality, vbr, crc, copyright, original; };
/* One static struct serves as every encoder handle, so two handles open at once share their
   settings and the last setter call wins. */
static struct stub_flags g_flags;
static int g_encode_calls;
static int g_last_samples;
static int g_encode_result = 100;
static int g_flush_result = 10;
static int g_init_result = 0;

EXPORT int tw_lame_stub_encode_calls(void) { return g_encode_calls; }
EXPORT int tw_lame_stub_last_samples(void) { return g_last_samples; }
EXPORT void tw_lame_stub_set_results(int encode, int flush) { g_encode_result = encode; g_flush_result = flush; }
EXPORT void tw_lame_stub_set_init_result(int init) { g_init_result = init; }
/* Puts the counters and the results back to their starting values, so that one test's settings do
   not leak into the next. g_flags is left alone; lame_init clears that. */
EXPORT void tw_lame_stub_reset(void) {
  g_encode_calls = 0;
  g_last_samples = 0;
  g_encode_result = 100;
  g_flush_result = 10;
  g_init_result = 0;
}
/* Still readable after lame_close, which frees nothing; the next lame_init sets it back to 0. */
EXPORT int tw_lame_stub_mode(void) { return g_flags.mode; }

static int produce(unsigned char* buf, int size, int result) {
  /* A result of 0 or below leaves buf untouched and never reaches the size_t conversion, where a
     negative would become a huge length. */
  if (result <= 0) return result;
  /* A result that does not fit writes nothing: with the default of 100, a size of 100 is filled
     whole and a size of 99 gives -1. */
  if (result > size) return -1;
  memset(buf, 0xA5, (size_t)result);
  return result;
}

EXPORT void* lame_init(void) { memset(&g_flags, 0, sizeof g_flags); return &g_flags; }
EXPORT int lame_close(void* gf) { (void)gf; return 0; }
EXPORT int lame_set_num_channels(void* gf, int v) { ((struct stub_flags*)gf)->channels = v; return 0; }
EXPORT int lame_set_in_samplerate(void* gf, int v) { ((struct stub_flags*)gf)->rate = v; return 0; }
EXPORT int lame_set_brate(void* gf, int v) { ((struct stub_flags*)gf)->kbps = v; return 0; }
EXPORT int lame_set_mode(void* gf, int v) { ((struct stub_flags*)gf)->mode = v; return 0; }
EXPORT int lame_set_quality(void* gf, int v) { ((struct stub_flags*)gf)->quality = v; return 0; }
/* Returns the configured result whatever the setters stored, so initialisation can be made to fail
   with valid settings. */
EXPORT int lame_init_params(void* gf) { (void)gf; return g_init_result; }
EXPORT int lame_encode_buffer_interleaved(void* gf, short* pcm, int n, unsigned char* out, int size) {
  (void)gf; (void)pcm;
  /* Counted before produce() runs, so a call that returns an error still shows in the probes. */
  ++g_encode_calls;
  g_last_samples = n;
  return produce(out, size, g_encode_result);
}
/* Shares the counter and the sample count with the interleaved call, so the probes do not tell
   which of the two ran. */
EXPORT int lame_encode_buffer(void* gf, const short* l, const short* r, int n, unsigned char* out, int size) {
  (void)gf; (void)l; (void)r;
  ++g_encode_calls;
  g_last_samples = n;
  return produce(out, size, g_encode_result);
}
/* Touches neither probe, so the encode count leaves flushes out. */
EXPORT int lame_encode_flush(void* gf, unsigned char* out, int size) { (void)gf; return produce(out, size, g_flush_result); }
EXPORT int lame_set_bWriteVbrTag(void* gf, int v) { (void)gf; (void)v; return 0; }
EXPORT int lame_set_VBR(void* gf, int v) { ((struct stub_flags*)gf)->vbr = v; return 0; }
EXPORT int lame_set_VBR_q(void* gf, int v) { (void)gf; (void)v; return 0; }
EXPORT int lame_set_VBR_min_bitrate_kbps(void* gf, int v) { (void)gf; (void)v; return 0; }
EXPORT int lame_set_VBR_max_bitrate_kbps(void* gf, int v) { (void)gf; (void)v; return 0; }
EXPORT int lame_set_VBR_mean_bitrate_kbps(void* gf, int v) { (void)gf; (void)v; return 0; }
EXPORT int lame_set_copyright(void* gf, int v) { ((struct stub_flags*)gf)->copyright = v; return 0; }
EXPORT int lame_set_original(void* gf, int v) { ((struct stub_flags*)gf)->original = v; return 0; }
#ifndef STUB_WITHOUT_ERROR_PROTECTION
EXPORT int lame_set_error_protection(void* gf, int v) { ((struct stub_flags*)gf)->crc = v; return 0; }
#endif
