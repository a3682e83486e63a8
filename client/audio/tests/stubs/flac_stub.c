/* Stand-in for libFLAC with the stream-decoder entry points the FLAC decoder
   calls but FLAC__stream_decoder_seek_absolute, for the binding tests.
   Nothing here is ever called: such a library is not bound. */
#define EXPORT __attribute__((visibility("default")))

EXPORT void* FLAC__stream_decoder_new(void) { return 0; }
EXPORT void FLAC__stream_decoder_delete(void) {}
EXPORT int FLAC__stream_decoder_set_metadata_respond(void) { return 0; }
EXPORT int FLAC__stream_decoder_get_state(void) { return 9; }
EXPORT int FLAC__stream_decoder_init_stream(void) { return 3; }
EXPORT int FLAC__stream_decoder_flush(void) { return 0; }
EXPORT int FLAC__stream_decoder_process_single(void) { return 0; }
EXPORT int FLAC__stream_decoder_process_until_end_of_metadata(void) { return 0; }
