#include "client/audio/FlacLibrary.h"

#include <iterator>

#include "platform/dynlib/RuntimeLibrary.h"

namespace tw {
namespace {

// In the order of TFlacEntryPoints.
constexpr TRuntimeLibrary::TEntryPoint kFlacEntries[] = {
    {"FLAC__stream_decoder_new"},
    {"FLAC__stream_decoder_delete"},
    {"FLAC__stream_decoder_set_metadata_respond"},
    {"FLAC__stream_decoder_get_state"},
    {"FLAC__stream_decoder_init_stream"},
    {"FLAC__stream_decoder_flush"},
    {"FLAC__stream_decoder_process_single"},
    {"FLAC__stream_decoder_process_until_end_of_metadata"},
    {"FLAC__stream_decoder_seek_absolute"},
};
static_assert(sizeof(TFlacEntryPoints) == std::size(kFlacEntries) * sizeof(void*));

}  // namespace

TRuntimeLibrary& FlacLibrary() {
  // Kept to the program's very end: a player thread may still decode while
  // static objects are destroyed.
  static auto* lib = new TRuntimeLibrary(kFlacLibraryName, {std::begin(kFlacEntries), std::end(kFlacEntries)});
  return *lib;
}

TFlacEntryPoints FlacEntryPoints() { return FlacLibrary().EntryTable<TFlacEntryPoints>(); }

bool LoadFlacLibrary() { return FlacLibrary().Init(); }
void FreeFlacLibrary() { FlacLibrary().Free(); }

}  // namespace tw
