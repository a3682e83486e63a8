#pragma once
// Run-time binding of libmad, the MPEG audio decoder library.
//
// Nothing links against libmad: its structures are declared here as libmad
// 0.15 lays them out (C layout, for the machine's ABI), and its eighteen
// entry points are bound by name (see platform/dynlib/RuntimeLibrary.h for
// where the library is looked for: the program folder's "libmad.so.0", then
// the system's). A library is taken when it has the eight entry points that
// stream decoding calls (stream, frame and synthesis); the others stay null
// when it lacks them.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class TRuntimeLibrary;

extern "C" {

using mad_fixed_t = int32_t;  // fixed point with 28 fractional bits
inline constexpr int MAD_F_FRACBITS = 28;
inline constexpr mad_fixed_t MAD_F_ONE = 0x10000000;

// Bytes of zeros that must follow the last frame in the input buffer, so that
// libmad decodes it.
inline constexpr int MAD_BUFFER_GUARD = 8;
inline constexpr int MAD_BUFFER_MDLEN = 511 + 2048 + MAD_BUFFER_GUARD;

enum mad_error : int {
  MAD_ERROR_NONE = 0x0000,
  MAD_ERROR_BUFLEN = 0x0001,  // input buffer too small (or end of data)
  MAD_ERROR_BUFPTR = 0x0002,
  MAD_ERROR_NOMEM = 0x0031,
  MAD_ERROR_LOSTSYNC = 0x0101,
  MAD_ERROR_BADLAYER = 0x0102,
  MAD_ERROR_BADBITRATE = 0x0103,
  MAD_ERROR_BADSAMPLERATE = 0x0104,
  MAD_ERROR_BADEMPHASIS = 0x0105,
  MAD_ERROR_BADCRC = 0x0201,
  MAD_ERROR_BADBITALLOC = 0x0211,
  MAD_ERROR_BADSCALEFACTOR = 0x0221,
  MAD_ERROR_BADMODE = 0x0222,
  MAD_ERROR_BADFRAMELEN = 0x0231,
  MAD_ERROR_BADBIGVALUES = 0x0232,
  MAD_ERROR_BADBLOCKTYPE = 0x0233,
  MAD_ERROR_BADSCFSI = 0x0234,
  MAD_ERROR_BADDATAPTR = 0x0235,
  MAD_ERROR_BADPART3LEN = 0x0236,
  MAD_ERROR_BADHUFFTABLE = 0x0237,
  MAD_ERROR_BADHUFFDATA = 0x0238,
  MAD_ERROR_BADSTEREO = 0x0239,
};

enum mad_layer : int { MAD_LAYER_I = 1, MAD_LAYER_II = 2, MAD_LAYER_III = 3 };
enum mad_mode : int {
  MAD_MODE_SINGLE_CHANNEL = 0,
  MAD_MODE_DUAL_CHANNEL = 1,
  MAD_MODE_JOINT_STEREO = 2,
  MAD_MODE_STEREO = 3,
};
enum mad_emphasis : int { MAD_EMPHASIS_NONE = 0, MAD_EMPHASIS_50_15_US = 1, MAD_EMPHASIS_CCITT_J_17 = 3 };

struct mad_bitptr {
  const unsigned char* byte;
  unsigned short cache;
  unsigned short left;
};

struct mad_stream {
  const unsigned char* buffer;  // input bitstream buffer
  const unsigned char* bufend;  // end of buffer
  unsigned long skiplen;        // bytes to skip before the next frame
  int sync;                     // stream sync found
  unsigned long freerate;       // free bit rate (fixed)
  const unsigned char* this_frame;  // start of the current frame
  const unsigned char* next_frame;  // start of the next frame
  mad_bitptr ptr;                   // current processing bit pointer
  mad_bitptr anc_ptr;               // ancillary bits pointer
  unsigned int anc_bitlen;          // number of ancillary bits
  unsigned char (*main_data)[MAD_BUFFER_MDLEN];  // layer III main_data()
  unsigned int md_len;                           // bytes in main_data
  int options;
  mad_error error;
};

struct mad_timer_t {
  long seconds;
  unsigned long fraction;
};

struct mad_header {
  mad_layer layer;
  mad_mode mode;
  int mode_extension;
  mad_emphasis emphasis;
  unsigned long bitrate;    // bits per second
  unsigned int samplerate;  // Hz
  unsigned short crc_check;
  unsigned short crc_target;
  int flags;
  int private_bits;
  mad_timer_t duration;
};

struct mad_frame {
  mad_header header;
  int options;
  mad_fixed_t sbsample[2][36][32];
  mad_fixed_t (*overlap)[2][32][18];
};

struct mad_pcm {
  unsigned int samplerate;
  unsigned short channels;
  unsigned short length;  // samples per channel
  mad_fixed_t samples[2][1152];
};

struct mad_synth {
  mad_fixed_t filter[2][2][2][16][8];
  unsigned int phase;
  mad_pcm pcm;
};

// The high-level decoder (mad_decoder_run with callbacks).
enum mad_decoder_mode : int { MAD_DECODER_MODE_SYNC = 0, MAD_DECODER_MODE_ASYNC = 1 };
enum mad_flow : int { MAD_FLOW_CONTINUE = 0x0000, MAD_FLOW_STOP = 0x0010, MAD_FLOW_BREAK = 0x0011, MAD_FLOW_IGNORE = 0x0020 };

using mad_input_func = mad_flow (*)(void* data, mad_stream* stream);
using mad_header_func = mad_flow (*)(void* data, const mad_header* header);
using mad_filter_func = mad_flow (*)(void* data, const mad_stream* stream, mad_frame* frame);
using mad_output_func = mad_flow (*)(void* data, const mad_header* header, mad_pcm* pcm);
using mad_error_func = mad_flow (*)(void* data, mad_stream* stream, mad_frame* frame);
using mad_message_func = mad_flow (*)(void* data, void* message, unsigned int* size);

struct mad_decoder {
  mad_decoder_mode mode;
  int options;
  struct {
    long pid;
    int in;
    int out;
  } async;
  void* sync;  // libmad's own stream, frame and synthesis while it runs
  void* cb_data;
  mad_input_func input_func;
  mad_header_func header_func;
  mad_filter_func filter_func;
  mad_output_func output_func;
  mad_error_func error_func;
  mad_message_func message_func;
};

}  // extern "C"

// A recoverable error: the decoder skips the frame and goes on.
inline bool MadIsRecoverable(int error) { return (error & 0xFF00) != 0; }

// The entry points, in binding order; each null while unbound or when the
// library lacks it. Decoders copy them once when they are made.
struct TMadEntryPoints {
  void (*mad_decoder_init)(mad_decoder*, void*, mad_input_func, mad_header_func, mad_filter_func, mad_output_func,
                           mad_error_func, mad_message_func);
  int (*mad_decoder_finish)(mad_decoder*);
  int (*mad_decoder_run)(mad_decoder*, mad_decoder_mode);
  int (*mad_decoder_message)(mad_decoder*, void*, unsigned int*);
  void (*mad_stream_init)(mad_stream*);
  void (*mad_stream_finish)(mad_stream*);
  void (*mad_stream_buffer)(mad_stream*, const unsigned char*, unsigned long);
  void (*mad_stream_skip)(mad_stream*, unsigned long);
  int (*mad_stream_sync)(mad_stream*);
  void (*mad_header_init)(mad_header*);
  int (*mad_header_decode)(mad_header*, mad_stream*);
  void (*mad_frame_init)(mad_frame*);
  void (*mad_frame_finish)(mad_frame*);
  int (*mad_frame_decode)(mad_frame*, mad_stream*);
  void (*mad_frame_mute)(mad_frame*);
  void (*mad_synth_init)(mad_synth*);
  void (*mad_synth_mute)(mad_synth*);
  void (*mad_synth_frame)(mad_synth*, const mad_frame*);

  // The eight that stream decoding calls are all there.
  bool CanDecodeStreams() const;
};

inline constexpr const char* kMadLibraryName = "libmad.so.0";

// The binding: candidates, Init, Load, Free, Loaded, LoadError.
TRuntimeLibrary& MadLibrary();
// A copy of the bound entry points (binds on first use).
TMadEntryPoints MadEntryPoints();

// Binds the first candidate (start-up); true when bound.
bool LoadMadLibrary();
void FreeMadLibrary();

}  // namespace tw
