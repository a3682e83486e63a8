/*
 * Binds the decoder's C entry points at run time and forwards calls to them. A wrapper asks Ensure
 * for the entry table, and Ensure goes through LoadMp3DecLibrary while the atomic flag is down.
 * One mutex guards loading, unloading and the candidate list, whereas the wrappers read the table
 * without it and rely on the flag being raised only after the table is filled.
 */
#include "reelhouse/audio/FrMp3DecDll.h"

#include <atomic>
#include <iterator>
#include <mutex>

#include "core/Files.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "platform/store/Folders.h"

namespace tw {
namespace {

// The order must match the fields of TMp3DecEntryPoints, since the table is handed over as that
// struct; the assertion below compares sizes only, so two swapped names would still compile.
constexpr TRuntimeLibrary::TEntryPoint kEntries[] = {
    {"mp3dec2GetVersion"}, {"mp3dec2ScanBufferFormat"}, {"mp3dec2BufferSize"}, {"mp3dec2Open"},
    {"mp3dec2Close"},      {"mp3dec2Convert"},          {"mp3dec2Reset"},
};
static_assert(sizeof(TMp3DecEntryPoints) == std::size(kEntries) * sizeof(void*));

// The unit's state: loads and unloads under the lock; the wrappers read the
// table once the flag says it is bound.
struct TBinding {
  std::mutex Lock;
  std::atomic<bool> Loaded{false};
  TMp3DecEntryPoints Entries{};
  std::vector<std::string> Candidates;  // empty: the default list
};

TBinding& Binding() {
  static auto* b = new TBinding;  // kept to the end: a reader thread may still decode at exit
  return *b;
}

std::vector<std::string> DefaultCandidates() {
  return {JoinPath(ExtractFileDir(ProgramPath()), kMp3DecLibraryName), kMp3DecLibraryName};
}

// The acquire load pairs with the release store in LoadMp3DecLibrary, so a thread that sees the
// flag up also sees the filled table. If two threads find it down, the second waits for the lock
// and then finds the library loaded by the first.
const TMp3DecEntryPoints& Ensure() {
  TBinding& b = Binding();
  if (!b.Loaded.load(std::memory_order_acquire)) LoadMp3DecLibrary();
  return b.Entries;
}

}  // namespace

TRuntimeLibrary& Mp3DecLibrary() {
  static auto* lib = new TRuntimeLibrary(kMp3DecLibraryName, {std::begin(kEntries), std::end(kEntries)});
  return *lib;
}

std::vector<std::string> Mp3DecLibraryCandidates() {
  TBinding& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  return b.Candidates.empty() ? DefaultCandidates() : b.Candidates;
}

void SetMp3DecLibraryCandidates(std::vector<std::string> candidates) {
  TBinding& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  b.Candidates = std::move(candidates);
}

void LoadMp3DecLibrary(const std::string& LibraryName) {
  TBinding& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  if (b.Loaded.load(std::memory_order_relaxed)) return;
  // A given name is tried alone. The list is built here rather than through
  // Mp3DecLibraryCandidates, which would lock the same non-recursive mutex again.
  const std::vector<std::string> files =
      !LibraryName.empty() ? std::vector<std::string>{LibraryName} : b.Candidates.empty() ? DefaultCandidates() : b.Candidates;
  const std::string shown = LibraryName.empty() ? kMp3DecLibraryName : LibraryName;
  TRuntimeLibrary& lib = Mp3DecLibrary();
  bool lacksEntry = false;
  for (const std::string& file : files) {
    if (lib.Load(file)) {
      b.Entries = lib.EntryTable<TMp3DecEntryPoints>();
      b.Loaded.store(true, std::memory_order_release);
      return;
    }
    // One incomplete file decides the message, even when a later candidate is not found at all.
    if (!lib.MissingEntryPoint().empty()) lacksEntry = true;
  }
  if (lacksEntry) throw EFrMp3("Unable to load FR mpeg decoder library \"" + shown + "\"!");
  throw EFrMp3("Invalid FR mpeg decoder library \"" + shown + "\"!");
}

void UnloadMp3DecLibrary() {
  TBinding& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  // A wrapper called after this finds the flag down and loads again instead of calling through the
  // emptied table.
  b.Loaded.store(false, std::memory_order_release);
  b.Entries = {};
  Mp3DecLibrary().Free();
}

bool Mp3DecLibraryLoaded() { return Binding().Loaded.load(std::memory_order_acquire); }

int32_t Mp3DecScanBufferFormat(const uint8_t* Buffer, uint32_t Count, TMp3DecFormat* Format, int32_t Flags) {
  return Ensure().mp3dec2ScanBufferFormat(Buffer, Count, Format, Flags);
}

int32_t Mp3DecBufferSize(TMp3DecBlock* Block, TMp3DecBuffer* Input, TMp3DecBuffer* Output, uint32_t Count) {
  return Ensure().mp3dec2BufferSize(Block, Input, Output, Count);
}

int32_t Mp3DecOpen(TMp3DecBlock* Block, int32_t Flags) { return Ensure().mp3dec2Open(Block, Flags); }
int32_t Mp3DecClose(TMp3DecBlock* Block) { return Ensure().mp3dec2Close(Block); }

int32_t Mp3DecConvert(TMp3DecBlock* Block, TMp3DecBuffer* Input, TMp3DecBuffer* Output) {
  return Ensure().mp3dec2Convert(Block, Input, Output);
}

int32_t Mp3DecReset(TMp3DecBlock* Block) { return Ensure().mp3dec2Reset(Block); }

}  // namespace tw
