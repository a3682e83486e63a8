#include "client/audio/MadLibrary.h"

#include <iterator>

#include "platform/dynlib/RuntimeLibrary.h"

namespace tw {
namespace {

// In the order of TMadEntryPoints; required: the ones stream decoding calls.
constexpr TRuntimeLibrary::TEntryPoint kMadEntries[] = {
    {"mad_decoder_init", false},  {"mad_decoder_finish", false}, {"mad_decoder_run", false},
    {"mad_decoder_message", false}, {"mad_stream_init", true},   {"mad_stream_finish", true},
    {"mad_stream_buffer", true},  {"mad_stream_skip", false},    {"mad_stream_sync", false},
    {"mad_header_init", false},   {"mad_header_decode", false},  {"mad_frame_init", true},
    {"mad_frame_finish", true},   {"mad_frame_decode", true},    {"mad_frame_mute", false},
    {"mad_synth_init", true},     {"mad_synth_mute", false},     {"mad_synth_frame", true},
};
static_assert(sizeof(TMadEntryPoints) == std::size(kMadEntries) * sizeof(void*));

}  // namespace

bool TMadEntryPoints::CanDecodeStreams() const {
  return mad_stream_init && mad_stream_finish && mad_stream_buffer && mad_frame_init && mad_frame_finish &&
         mad_frame_decode && mad_synth_init && mad_synth_frame;
}

TRuntimeLibrary& MadLibrary() {
  // Kept to the program's very end: a player thread may still decode while
  // static objects are destroyed.
  static auto* lib = new TRuntimeLibrary(kMadLibraryName, {std::begin(kMadEntries), std::end(kMadEntries)});
  return *lib;
}

TMadEntryPoints MadEntryPoints() { return MadLibrary().EntryTable<TMadEntryPoints>(); }

bool LoadMadLibrary() { return MadLibrary().Init(); }
void FreeMadLibrary() { MadLibrary().Free(); }

}  // namespace tw
