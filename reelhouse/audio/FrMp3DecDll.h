#pragma once
// Run-time binding of libmp3dec.so, the classic player's MPEG audio decoder
// library (see mp3dec/Mp3DecApi.h for its entry points and records).
//
// The library is loaded on the first decoding and stays loaded: from the
// folder of the running executable (not the program folder, which
// TAPEWARDEN_HOME may replace), then by its name through the system's library
// search. A load that fails raises EFrMp3 and leaves the library unloaded, so
// that the next decoding tries again. Every wrapper loads first, then calls
// its entry point with the same arguments.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "reelhouse/audio/mp3dec/Mp3DecApi.h"

namespace tw {

class TRuntimeLibrary;

class EFrMp3 : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kMp3DecLibraryName = "libmp3dec.so";

// The entry points in binding order.
struct TMp3DecEntryPoints {
  TMp3Dec2GetVersion mp3dec2GetVersion;
  TMp3Dec2ScanBufferFormat mp3dec2ScanBufferFormat;
  TMp3Dec2BufferSize mp3dec2BufferSize;
  TMp3Dec2Open mp3dec2Open;
  TMp3Dec2Close mp3dec2Close;
  TMp3Dec2Convert mp3dec2Convert;
  TMp3Dec2Reset mp3dec2Reset;
};

TRuntimeLibrary& Mp3DecLibrary();

// The files a load without a name tries: the executable's folder's copy,
// then the plain name. Tests replace the list (an empty list restores it).
std::vector<std::string> Mp3DecLibraryCandidates();
void SetMp3DecLibraryCandidates(std::vector<std::string> candidates);

// Nothing when loaded already. Otherwise loads the named file, or the
// candidates when no name is given, and binds all seven entry points. Raises
// EFrMp3 "Invalid FR mpeg decoder library \"<name>\"!" when no file loads, and
// "Unable to load FR mpeg decoder library \"<name>\"!" when one loads but
// lacks an entry point (it is unloaded again); <name> is the given name or
// "libmp3dec.so".
void LoadMp3DecLibrary(const std::string& LibraryName = {});
void UnloadMp3DecLibrary();
bool Mp3DecLibraryLoaded();

// The wrappers (each loads the library first, raising EFrMp3).
int32_t Mp3DecScanBufferFormat(const uint8_t* Buffer, uint32_t Count, TMp3DecFormat* Format, int32_t Flags = 0);
int32_t Mp3DecBufferSize(TMp3DecBlock* Block, TMp3DecBuffer* Input, TMp3DecBuffer* Output, uint32_t Count);
int32_t Mp3DecOpen(TMp3DecBlock* Block, int32_t Flags = 0);
int32_t Mp3DecClose(TMp3DecBlock* Block);
int32_t Mp3DecConvert(TMp3DecBlock* Block, TMp3DecBuffer* Input, TMp3DecBuffer* Output);
int32_t Mp3DecReset(TMp3DecBlock* Block);

}  // namespace tw
