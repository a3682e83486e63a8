/*
 * Gives C++ code the data layouts, callback signatures and function table it needs to drive
 * libFLAC's stream decoder. A caller takes a table from FlacEntryPoints, creates a decoder, picks
 * the metadata kinds it wants and passes its callbacks with a client_data pointer to the init
 * entry. Each process call then pulls bytes through the read callback and pushes metadata, samples
 * and errors out through the others. The compiler cannot check these declarations against the
 * loaded library, so field order, field widths and enum values are a binary contract.
 */
#pragma once
// Run-time binding of libFLAC's stream decoder.
//
// Nothing links against libFLAC: the types below are declared as libFLAC
// 1.4 declares them (C layout, for the machine's ABI), and the stream-decoder
// entry points that the FLAC decoder calls are bound by name, all or nothing
// (see platform/dynlib/RuntimeLibrary.h for where the library is looked for:
// the program folder's "libFLAC.so.12", then the system's).
#include <cstddef>
#include <cstdint>

namespace tw {

// A forward declaration is enough because only a reference is returned here; code that calls
// methods on the binding must include RuntimeLibrary.h itself.
class TRuntimeLibrary;

extern "C" {

using FLAC__bool = int;
using FLAC__byte = uint8_t;
using FLAC__int32 = int32_t;
using FLAC__uint32 = uint32_t;
using FLAC__uint64 = uint64_t;

struct FLAC__StreamDecoder;  // opaque

// The values count up from 0 in libFLAC's order, so READ_FRAME is 3 and END_OF_STREAM is 4;
// inserting or moving a name would misread every state after it. The fixed int type keeps the size
// equal to the C enum's.
enum FLAC__StreamDecoderState : int {
  FLAC__STREAM_DECODER_SEARCH_FOR_METADATA = 0,
  FLAC__STREAM_DECODER_READ_METADATA,
  FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC,
  FLAC__STREAM_DECODER_READ_FRAME,
  FLAC__STREAM_DECODER_END_OF_STREAM,
  FLAC__STREAM_DECODER_OGG_ERROR,
  FLAC__STREAM_DECODER_SEEK_ERROR,
  FLAC__STREAM_DECODER_ABORTED,
  FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR,
  FLAC__STREAM_DECODER_UNINITIALIZED,
};

// Success is 0 here, while an FLAC__bool result is nonzero on success, so compare with STATUS_OK
// instead of testing for truth.
enum FLAC__StreamDecoderInitStatus : int {
  FLAC__STREAM_DECODER_INIT_STATUS_OK = 0,
  FLAC__STREAM_DECODER_INIT_STATUS_UNSUPPORTED_CONTAINER,
  FLAC__STREAM_DECODER_INIT_STATUS_INVALID_CALLBACKS,
  FLAC__STREAM_DECODER_INIT_STATUS_MEMORY_ALLOCATION_ERROR,
  FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE,
  FLAC__STREAM_DECODER_INIT_STATUS_ALREADY_INITIALIZED,
};

enum FLAC__StreamDecoderReadStatus : int {
  FLAC__STREAM_DECODER_READ_STATUS_CONTINUE = 0,
  FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM,
  FLAC__STREAM_DECODER_READ_STATUS_ABORT,
};
// UNSUPPORTED tells libFLAC that the source cannot seek at all, ERROR that this one seek failed;
// the tell and length results make the same distinction.
enum FLAC__StreamDecoderSeekStatus : int {
  FLAC__STREAM_DECODER_SEEK_STATUS_OK = 0,
  FLAC__STREAM_DECODER_SEEK_STATUS_ERROR,
  FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED,
};
enum FLAC__StreamDecoderTellStatus : int {
  FLAC__STREAM_DECODER_TELL_STATUS_OK = 0,
  FLAC__STREAM_DECODER_TELL_STATUS_ERROR,
  FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED,
};
enum FLAC__StreamDecoderLengthStatus : int {
  FLAC__STREAM_DECODER_LENGTH_STATUS_OK = 0,
  FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR,
  FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED,
};
enum FLAC__StreamDecoderWriteStatus : int {
  FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE = 0,
  FLAC__STREAM_DECODER_WRITE_STATUS_ABORT,
};
// Passed to the error callback, not returned by a process call: after lost sync or a CRC mismatch
// libFLAC looks for the next frame and decoding can go on.
enum FLAC__StreamDecoderErrorStatus : int {
  FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC = 0,
  FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER,
  FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH,
  FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM,
  FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA,
};

// These are the block type numbers of the FLAC format itself. They select blocks in
// set_metadata_respond and name the valid union member in FLAC__StreamMetadata.
enum FLAC__MetadataType : int {
  FLAC__METADATA_TYPE_STREAMINFO = 0,
  FLAC__METADATA_TYPE_PADDING = 1,
  FLAC__METADATA_TYPE_APPLICATION = 2,
  FLAC__METADATA_TYPE_SEEKTABLE = 3,
  FLAC__METADATA_TYPE_VORBIS_COMMENT = 4,
  FLAC__METADATA_TYPE_CUESHEET = 5,
  FLAC__METADATA_TYPE_PICTURE = 6,
};

// The start of a frame as the write callback gets it (the subframes that
// follow are not read).
struct FLAC__FrameHeader {
  // Samples per channel, so a stereo frame with blocksize 4096 carries 8192 values in two separate
  // channel buffers.
  uint32_t blocksize;
  uint32_t sample_rate;
  uint32_t channels;
  int channel_assignment;
  uint32_t bits_per_sample;
  int number_type;
  // number_type tells which member is set: a frame number or the number of the frame's first
  // sample.
  union {
    FLAC__uint32 frame_number;
    FLAC__uint64 sample_number;
  } number;
  uint8_t crc;
};
// Use it only through the pointer the write callback receives. It is shorter than libFLAC's own
// frame, so copying one or stepping through an array of them would not cover the real object.
struct FLAC__Frame {
  FLAC__FrameHeader header;
  // subframes and footer follow
};

struct FLAC__StreamMetadata_StreamInfo {
  uint32_t min_blocksize, max_blocksize;
  uint32_t min_framesize, max_framesize;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t bits_per_sample;
  // A total of 0 means the length is unknown. With 8-byte alignment the seven 32-bit fields before
  // it take 28 bytes and 4 bytes of padding put it at offset 32.
  FLAC__uint64 total_samples;
  FLAC__byte md5sum[16];
};

struct FLAC__StreamMetadata_VorbisComment_Entry {
  // Length in bytes of the "NAME=value" text, without the terminating zero.
  FLAC__uint32 length;
  FLAC__byte* entry;
};
struct FLAC__StreamMetadata_VorbisComment {
  FLAC__StreamMetadata_VorbisComment_Entry vendor_string;
  FLAC__uint32 num_comments;
  FLAC__StreamMetadata_VorbisComment_Entry* comments;
};

struct FLAC__StreamMetadata_Picture {
  int type;
  char* mime_type;
  FLAC__byte* description;
  FLAC__uint32 width;
  FLAC__uint32 height;
  FLAC__uint32 depth;
  FLAC__uint32 colors;
  // Byte count of the image in data, which is binary and must not be handled as a zero-terminated
  // string.
  FLAC__uint32 data_length;
  FLAC__byte* data;
};

// The other kinds of the union are not read; the cue sheet is its largest.
struct FLAC__StreamMetadata {
  FLAC__MetadataType type;
  FLAC__bool is_last;
  uint32_t length;
  // Check type before reading: STREAMINFO (0) goes with stream_info, VORBIS_COMMENT (4) with
  // vorbis_comment and PICTURE (6) with picture. The block belongs to libFLAC and lasts only for
  // the callback, so whatever is needed later has to be copied.
  union {
    FLAC__StreamMetadata_StreamInfo stream_info;
    FLAC__StreamMetadata_VorbisComment vorbis_comment;
    FLAC__StreamMetadata_Picture picture;
  } data;
};

using FLAC__StreamDecoderReadCallback = FLAC__StreamDecoderReadStatus (*)(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                                          size_t* bytes, void* client_data);
using FLAC__StreamDecoderSeekCallback = FLAC__StreamDecoderSeekStatus (*)(const FLAC__StreamDecoder*,
                                                                          FLAC__uint64 absolute_byte_offset,
                                                                          void* client_data);
using FLAC__StreamDecoderTellCallback = FLAC__StreamDecoderTellStatus (*)(const FLAC__StreamDecoder*,
                                                                          FLAC__uint64* absolute_byte_offset,
                                                                          void* client_data);
using FLAC__StreamDecoderLengthCallback = FLAC__StreamDecoderLengthStatus (*)(const FLAC__StreamDecoder*,
                                                                              FLAC__uint64* stream_length,
                                                                              void* client_data);
using FLAC__StreamDecoderEofCallback = FLAC__bool (*)(const FLAC__StreamDecoder*, void* client_data);
using FLAC__StreamDecoderWriteCallback = FLAC__StreamDecoderWriteStatus (*)(const FLAC__StreamDecoder*,
                                                                            const FLAC__Frame* frame,
                                                                            const FLAC__int32* const buffer[],
                                                                            void* client_data);
using FLAC__StreamDecoderMetadataCallback = void (*)(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                                                     void* client_data);
using FLAC__StreamDecoderErrorCallback = void (*)(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                                                  void* client_data);

}  // extern "C"

// The bound entry points, in binding order; all null while unbound.
struct TFlacEntryPoints {
  // Member order must equal the name order in kFlacEntries. The static_assert there compares only
  // total size, so two swapped members would still compile and call the wrong function.
  FLAC__StreamDecoder* (*FLAC__stream_decoder_new)();
  void (*FLAC__stream_decoder_delete)(FLAC__StreamDecoder*);
  // Works only between new and init_stream. By default libFLAC reports just STREAMINFO, so
  // comments and pictures each need their own call.
  FLAC__bool (*FLAC__stream_decoder_set_metadata_respond)(FLAC__StreamDecoder*, FLAC__MetadataType);
  FLAC__StreamDecoderState (*FLAC__stream_decoder_get_state)(const FLAC__StreamDecoder*);
  // The read, write and error callbacks are mandatory, and a seek callback also needs tell, length
  // and eof; otherwise the result is INVALID_CALLBACKS. client_data comes back unchanged in each
  // callback.
  FLAC__StreamDecoderInitStatus (*FLAC__stream_decoder_init_stream)(
      FLAC__StreamDecoder*, FLAC__StreamDecoderReadCallback, FLAC__StreamDecoderSeekCallback,
      FLAC__StreamDecoderTellCallback, FLAC__StreamDecoderLengthCallback, FLAC__StreamDecoderEofCallback,
      FLAC__StreamDecoderWriteCallback, FLAC__StreamDecoderMetadataCallback, FLAC__StreamDecoderErrorCallback,
      void* client_data);
  // Drops buffered input and returns to the search for a frame sync.
  FLAC__bool (*FLAC__stream_decoder_flush)(FLAC__StreamDecoder*);
  // Handles at most one metadata block or frame. True does not prove that samples were written,
  // since the end of the stream also gives true; get_state tells them apart.
  FLAC__bool (*FLAC__stream_decoder_process_single)(FLAC__StreamDecoder*);
  FLAC__bool (*FLAC__stream_decoder_process_until_end_of_metadata)(FLAC__StreamDecoder*);
  // Counts samples per channel: two seconds at 44100 Hz is 88200 for mono and stereo alike. The
  // write callback can run before this returns.
  FLAC__bool (*FLAC__stream_decoder_seek_absolute)(FLAC__StreamDecoder*, FLAC__uint64 sample);
};

// The number after ".so" is the library's binary interface version, so it and the layouts above
// have to change together.
inline constexpr const char* kFlacLibraryName = "libFLAC.so.12";

// The binding: candidates, Init, Load, Free, Loaded, LoadError.
TRuntimeLibrary& FlacLibrary();
// A copy of the bound entry points (binds on first use).
TFlacEntryPoints FlacEntryPoints();

bool LoadFlacLibrary();
// Tables already handed out by FlacEntryPoints are copies and keep their old pointers after this
// call.
void FreeFlacLibrary();

}  // namespace tw
