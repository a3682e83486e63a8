#pragma once
// Run-time binding of the LAME MP3 encoder.
//
// The encoder is not linked into any program: its shared library is loaded
// with dlopen and its twenty entry points are bound by name, all or nothing;
// one more, the encoder delay, is bound where the library has it.
// The library is looked for first as "libmp3lame.so.0" in the program folder
// (tw::ProgramFolder()), then by that Debian name on the system's library
// path. The binding is decided once (at the first use, or by an explicit
// InitLameEncoderLib() at program start before any thread runs) and stays as
// it is while the program runs.
//
// Every encoder call goes through the forwarders below. A forwarder whose
// entry point is not bound calls nothing and returns -1 (null for
// win_lame_init).
#include <string>
#include <vector>

namespace tw {

// LAME's global-flags record; only ever handled through a pointer.
struct TLameGlobalFlags;
using PLameGlobalFlags = TLameGlobalFlags*;

// Default file name of the encoder library (in the program folder, then on the
// system's library path).
inline constexpr const char* kLameLibraryName = "libmp3lame.so.0";

// Files tried in order by InitLameEncoderLib(): the program folder's copy, then
// the Debian name. Tests replace the list with SetLameLibraryCandidates; an
// empty list passed there restores the default.
std::vector<std::string> LameLibraryCandidates();
void SetLameLibraryCandidates(std::vector<std::string> candidates);

// Releases any binding and binds the first candidate that loads with all
// entry points. Returns LameEncoderLibLoaded().
bool InitLameEncoderLib();

// Loads one library file and binds its entry points, all or nothing. Any
// earlier binding is released first. A name with a '/' is taken as a path and
// must exist; a plain name goes through the system's library search.
// Returns the library handle, or nullptr when the binding stays absent.
void* LoadLameEncoderLib(const std::string& fileName);

// True when the binding holds a library (binds on first use).
bool LameEncoderLibLoaded();
// The file name the bound library was loaded by; empty when absent.
std::string LameEncoderLibName();

// Clears every entry pointer and releases the library.
void FreeLameEncoderLib();

// Forwarders, one per entry point, in binding order.
PLameGlobalFlags win_lame_init();
int win_lame_close(PLameGlobalFlags gf);
int win_lame_set_num_channels(PLameGlobalFlags gf, int channels);
int win_lame_set_in_samplerate(PLameGlobalFlags gf, int samplesPerSec);
int win_lame_set_brate(PLameGlobalFlags gf, int kbps);
int win_lame_set_mode(PLameGlobalFlags gf, int mode);  // 0 stereo, 1 joint, 2 dual, 3 mono
int win_lame_set_quality(PLameGlobalFlags gf, int quality);  // 0 best .. 9 worst
int win_lame_init_params(PLameGlobalFlags gf);  // 0 = ready
// Interleaved 16-bit samples; samplesPerChannel <= 0 returns -1 without a call.
int win_lame_encode_buffer_interleaved(PLameGlobalFlags gf, short* pcm, int samplesPerChannel,
                                       unsigned char* mp3Buf, int mp3BufSize);
int win_lame_encode_buffer(PLameGlobalFlags gf, const short* left, const short* right,
                           int samplesPerChannel, unsigned char* mp3Buf, int mp3BufSize);
int win_lame_encode_flush(PLameGlobalFlags gf, unsigned char* mp3Buf, int mp3BufSize);
int win_lame_set_bWriteVbrTag(PLameGlobalFlags gf, int on);
int win_lame_set_VBR(PLameGlobalFlags gf, int vbrMode);  // 0 off, 3 ABR, 4 VBR
int win_lame_set_VBR_q(PLameGlobalFlags gf, int quality);
int win_lame_set_VBR_min_bitrate_kbps(PLameGlobalFlags gf, int kbps);
int win_lame_set_VBR_max_bitrate_kbps(PLameGlobalFlags gf, int kbps);
int win_lame_set_VBR_mean_bitrate_kbps(PLameGlobalFlags gf, int kbps);
int win_lame_set_copyright(PLameGlobalFlags gf, int flag);
int win_lame_set_original(PLameGlobalFlags gf, int flag);
int win_lame_set_error_protection(PLameGlobalFlags gf, int flag);
// Optional: the samples the encoder puts before the first input sample (its
// look-ahead), valid after win_lame_init_params; -1 when not bound.
int win_lame_get_encoder_delay(PLameGlobalFlags gf);

}  // namespace tw
