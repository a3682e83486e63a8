/*
 * Each encoder call is forwarded to a function found by name in a shared library that is loaded
 * while the program runs. One binding object, created at first use and shared by all callers,
 * holds the entry pointers; the functions that load, free or query the library act on it directly.
 * A forwarder looks up its pointer by an enum index, casts it to the matching prototype and calls
 * it, or answers with a failure value when the pointer is null. Freeing or reloading the library
 * changes the pointers under every caller, so encoder handles must be closed before that.
 */
#include "shared/mp3/LameEncoder.h"

#include "platform/dynlib/RuntimeLibrary.h"

namespace tw {
namespace {

// Entry points in the order they are bound; every one is required, then the
// optional ones.
constexpr const char* kEntryNames[] = {
    "lame_init",
    "lame_close",
    "lame_set_num_channels",
    "lame_set_in_samplerate",
    "lame_set_brate",
    "lame_set_mode",
    "lame_set_quality",
    "lame_init_params",
    "lame_encode_buffer_interleaved",
    "lame_encode_buffer",
    "lame_encode_flush",
    "lame_set_bWriteVbrTag",
    "lame_set_VBR",
    "lame_set_VBR_q",
    "lame_set_VBR_min_bitrate_kbps",
    "lame_set_VBR_max_bitrate_kbps",
    "lame_set_VBR_mean_bitrate_kbps",
    "lame_set_copyright",
    "lame_set_original",
    "lame_set_error_protection",
};
constexpr int kEntryCount = sizeof kEntryNames / sizeof kEntryNames[0];
// Guards the count only: swapping two names still compiles but would send calls to the wrong
// function.
static_assert(kEntryCount == 20);
constexpr const char* kOptionalEntryNames[] = {"lame_get_encoder_delay"};

// Each value is the position of its name in the two lists joined together, so both must change in
// the same order. For example, eSetErrorProtection is 19, the last required name, and
// eGetEncoderDelay is 20, the first optional one.
enum Entry {
  eInit, eClose, eSetNumChannels, eSetInSamplerate, eSetBrate, eSetMode, eSetQuality, eInitParams,
  eEncodeInterleaved, eEncodeBuffer, eEncodeFlush, eSetWriteVbrTag, eSetVbr, eSetVbrQ,
  eSetVbrMin, eSetVbrMax, eSetVbrMean, eSetCopyright, eSetOriginal, eSetErrorProtection,
  eGetEncoderDelay
};

// Prototypes of the entry points as the library exports them.
using InitFn = PLameGlobalFlags (*)();
using HandleFn = int (*)(PLameGlobalFlags);
using SetIntFn = int (*)(PLameGlobalFlags, int);
using EncodeInterleavedFn = int (*)(PLameGlobalFlags, short*, int, unsigned char*, int);
using EncodeBufferFn = int (*)(PLameGlobalFlags, const short*, const short*, int, unsigned char*, int);
using EncodeFlushFn = int (*)(PLameGlobalFlags, unsigned char*, int);

// The binding, kept to the program's very end (threads may still call in
// while static objects are destroyed).
TRuntimeLibrary& Lib() {
  // The language runs this initializer once, even when several threads arrive together. The object
  // is never deleted, so no destructor unloads the library at exit.
  static auto* lib = new TRuntimeLibrary(kLameLibraryName, [] {
    std::vector<TRuntimeLibrary::TEntryPoint> entries;
    // Required names go in first, so that an entry's position equals its enum value; true marks a
    // name as required.
    for (const char* name : kEntryNames) entries.push_back({name, true});
    for (const char* name : kOptionalEntryNames) entries.push_back({name, false});
    return entries;
  }());
  return *lib;
}

// The cast is unchecked: Fn must match the prototype of the entry named by e, or the call has
// undefined behaviour.
template <typename Fn>
Fn EntryOf(Entry e) {
  return reinterpret_cast<Fn>(Lib().Entry(e));
}

// Shared path of all the integer setters. A result of -1 can mean an unbound entry or a refusal by
// LAME itself, and the caller cannot tell the two apart.
int CallSet(Entry e, PLameGlobalFlags gf, int value) {
  auto fn = EntryOf<SetIntFn>(e);
  return fn ? fn(gf, value) : -1;
}

}  // namespace

std::vector<std::string> LameLibraryCandidates() { return Lib().Candidates(); }
// The list is moved into the binding, sparing a copy of the strings.
void SetLameLibraryCandidates(std::vector<std::string> candidates) { Lib().SetCandidates(std::move(candidates)); }
bool InitLameEncoderLib() { return Lib().Init(); }
void* LoadLameEncoderLib(const std::string& fileName) { return Lib().Load(fileName); }
bool LameEncoderLibLoaded() { return Lib().Loaded(); }
std::string LameEncoderLibName() { return Lib().LoadedFrom(); }
void FreeLameEncoderLib() { Lib().Free(); }

// The returned handle belongs to the caller, who gives it back through win_lame_close.
PLameGlobalFlags win_lame_init() {
  auto fn = EntryOf<InitFn>(eInit);
  return fn ? fn() : nullptr;
}

// The handle must not be used after this call, since LAME releases its memory.
int win_lame_close(PLameGlobalFlags gf) {
  auto fn = EntryOf<HandleFn>(eClose);
  return fn ? fn(gf) : -1;
}

int win_lame_set_num_channels(PLameGlobalFlags gf, int channels) { return CallSet(eSetNumChannels, gf, channels); }
int win_lame_set_in_samplerate(PLameGlobalFlags gf, int rate) { return CallSet(eSetInSamplerate, gf, rate); }
int win_lame_set_brate(PLameGlobalFlags gf, int kbps) { return CallSet(eSetBrate, gf, kbps); }
int win_lame_set_mode(PLameGlobalFlags gf, int mode) { return CallSet(eSetMode, gf, mode); }
int win_lame_set_quality(PLameGlobalFlags gf, int quality) { return CallSet(eSetQuality, gf, quality); }

// Call this after the setters and before the first encode call: LAME works out its internal
// settings here from the values set so far.
int win_lame_init_params(PLameGlobalFlags gf) {
  auto fn = EntryOf<HandleFn>(eInitParams);
  return fn ? fn(gf) : -1;
}

int win_lame_encode_buffer_interleaved(PLameGlobalFlags gf, short* pcm, int samplesPerChannel,
                                       unsigned char* mp3Buf, int mp3BufSize) {
  auto fn = EntryOf<EncodeInterleavedFn>(eEncodeInterleaved);
  // The count is per channel, so 1152 stereo samples mean 2304 shorts in pcm.
  if (!fn || samplesPerChannel <= 0) return -1;
  return fn(gf, pcm, samplesPerChannel, mp3Buf, mp3BufSize);
}

int win_lame_encode_buffer(PLameGlobalFlags gf, const short* left, const short* right,
                           int samplesPerChannel, unsigned char* mp3Buf, int mp3BufSize) {
  // Unlike the interleaved form, the count is passed on as it is.
  auto fn = EntryOf<EncodeBufferFn>(eEncodeBuffer);
  return fn ? fn(gf, left, right, samplesPerChannel, mp3Buf, mp3BufSize) : -1;
}

// Pushes out the frames LAME still holds back, so it comes after the last encode call.
int win_lame_encode_flush(PLameGlobalFlags gf, unsigned char* mp3Buf, int mp3BufSize) {
  auto fn = EntryOf<EncodeFlushFn>(eEncodeFlush);
  return fn ? fn(gf, mp3Buf, mp3BufSize) : -1;
}

int win_lame_set_bWriteVbrTag(PLameGlobalFlags gf, int on) { return CallSet(eSetWriteVbrTag, gf, on); }
int win_lame_set_VBR(PLameGlobalFlags gf, int mode) { return CallSet(eSetVbr, gf, mode); }
int win_lame_set_VBR_q(PLameGlobalFlags gf, int q) { return CallSet(eSetVbrQ, gf, q); }
int win_lame_set_VBR_min_bitrate_kbps(PLameGlobalFlags gf, int kbps) { return CallSet(eSetVbrMin, gf, kbps); }
int win_lame_set_VBR_max_bitrate_kbps(PLameGlobalFlags gf, int kbps) { return CallSet(eSetVbrMax, gf, kbps); }
int win_lame_set_VBR_mean_bitrate_kbps(PLameGlobalFlags gf, int kbps) { return CallSet(eSetVbrMean, gf, kbps); }
int win_lame_set_copyright(PLameGlobalFlags gf, int flag) { return CallSet(eSetCopyright, gf, flag); }
int win_lame_set_original(PLameGlobalFlags gf, int flag) { return CallSet(eSetOriginal, gf, flag); }
int win_lame_set_error_protection(PLameGlobalFlags gf, int flag) { return CallSet(eSetErrorProtection, gf, flag); }

// The library may be bound and this entry still be null, since its name is optional; callers need
// a fallback value for -1.
int win_lame_get_encoder_delay(PLameGlobalFlags gf) {
  auto fn = EntryOf<HandleFn>(eGetEncoderDelay);
  return fn ? fn(gf) : -1;
}

}  // namespace tw
