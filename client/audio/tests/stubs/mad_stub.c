/* Stand-in for libmad with every entry point but mad_synth_frame, for the
   binding tests. Nothing here is ever called: a library without
   mad_synth_frame is not bound. */
#define EXPORT __attribute__((visibility("default")))

EXPORT void mad_decoder_init(void) {}
EXPORT int mad_decoder_finish(void) { return 0; }
EXPORT int mad_decoder_run(void) { return -1; }
EXPORT int mad_decoder_message(void) { return -1; }
EXPORT void mad_stream_init(void) {}
EXPORT void mad_stream_finish(void) {}
EXPORT void mad_stream_buffer(void) {}
EXPORT void mad_stream_skip(void) {}
EXPORT int mad_stream_sync(void) { return -1; }
EXPORT void mad_header_init(void) {}
EXPORT int mad_header_decode(void) { return -1; }
EXPORT void mad_frame_init(void) {}
EXPORT void mad_frame_finish(void) {}
EXPORT int mad_frame_decode(void) { return -1; }
EXPORT void mad_frame_mute(void) {}
EXPORT void mad_synth_init(void) {}
EXPORT void mad_synth_mute(void) {}
