/*
 * Binds a shared library at run time and hands out its entry points by index. The helpers ending
 * in Locked expect fMutex to be held already and do the binding and releasing. Init, Load and Free
 * each mark the binding as decided, and the queries about it pass through EnsureDecided first. A
 * failed or released binding is therefore not tried again until Init or Load is called.
 */
#include "platform/dynlib/RuntimeLibrary.h"

#include <dlfcn.h>

#include "core/Files.h"
#include "platform/store/Folders.h"

namespace tw {

// fEntries takes its size from the member fEntryPoints, which is declared earlier and so already
// filled; the parameter has been moved from by then.
TRuntimeLibrary::TRuntimeLibrary(std::string libraryName, std::vector<TEntryPoint> entryPoints)
    : fLibraryName(std::move(libraryName)), fEntryPoints(std::move(entryPoints)), fEntries(fEntryPoints.size()) {}

void TRuntimeLibrary::FreeLocked() {
  // The pointers lead into the library, so they go before it is closed. The vector keeps its size,
  // which Entry relies on for its index check.
  for (auto& e : fEntries) e = nullptr;
  if (fHandle) ::dlclose(fHandle);
  fHandle = nullptr;
  fLoadedFrom.clear();
}

void* TRuntimeLibrary::LoadLocked(const std::string& fileName) {
  FreeLocked();
  fMissingEntry.clear();
  if (fileName.empty()) {
    fLoadError = "no library file named";
    return nullptr;
  }
  if (fileName.find('/') != std::string::npos && !FileExists(fileName)) {
    fLoadError = fileName + ": no such file";
    return nullptr;
  }
  // RTLD_NOW makes a library with unresolved functions fail here and not at its first call;
  // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
  void* h = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    fLoadError = why ? why : fileName + ": cannot be loaded";
    return nullptr;
  }
  for (size_t i = 0; i < fEntryPoints.size(); ++i) {
    fEntries[i] = ::dlsym(h, fEntryPoints[i].name);
    if (!fEntries[i] && fEntryPoints[i].required) {
      fLoadError = fileName + ": no entry point " + fEntryPoints[i].name;
      fMissingEntry = fEntryPoints[i].name;
      // Entries found before the missing one are already stored. fHandle is not set yet, so
      // FreeLocked would not close h.
      for (auto& e : fEntries) e = nullptr;
      ::dlclose(h);
      return nullptr;
    }
  }
  fHandle = h;
  fLoadedFrom = fileName;
  fLoadError.clear();
  return h;
}

std::vector<std::string> TRuntimeLibrary::CandidatesLocked() const {
  if (!fCandidates.empty()) return fCandidates;
  return {JoinPath(ProgramFolder(), fLibraryName), fLibraryName};
}

std::vector<std::string> TRuntimeLibrary::Candidates() {
  std::lock_guard lock(fMutex);
  return CandidatesLocked();
}

void TRuntimeLibrary::SetCandidates(std::vector<std::string> candidates) {
  std::lock_guard lock(fMutex);
  fCandidates = std::move(candidates);
}

void TRuntimeLibrary::InitLocked() {
  FreeLocked();
  fLoadError = "no library file named";
  // Each failed try overwrites fLoadError, so the last candidate's reason remains.
  for (const auto& c : CandidatesLocked())
    if (LoadLocked(c)) break;
  fDecided.store(true, std::memory_order_release);
}

bool TRuntimeLibrary::Init() {
  std::lock_guard lock(fMutex);
  InitLocked();
  return fHandle != nullptr;
}

void* TRuntimeLibrary::Load(const std::string& fileName) {
  std::lock_guard lock(fMutex);
  void* h = LoadLocked(fileName);
  fDecided.store(true, std::memory_order_release);
  return h;
}

void TRuntimeLibrary::Free() {
  std::lock_guard lock(fMutex);
  FreeLocked();
  fLoadError = fLibraryName + ": released";
  fDecided.store(true, std::memory_order_release);
}

void TRuntimeLibrary::EnsureDecided() {
  if (fDecided.load(std::memory_order_acquire)) return;
  std::lock_guard lock(fMutex);
  // Two threads may both have seen false above; the second to get the lock finds the work done.
  if (!fDecided.load(std::memory_order_relaxed)) InitLocked();
}

bool TRuntimeLibrary::Loaded() {
  EnsureDecided();
  std::lock_guard lock(fMutex);
  return fHandle != nullptr;
}

std::string TRuntimeLibrary::LoadedFrom() {
  EnsureDecided();
  std::lock_guard lock(fMutex);
  return fLoadedFrom;
}

std::string TRuntimeLibrary::LoadError() {
  EnsureDecided();
  std::lock_guard lock(fMutex);
  return fLoadError;
}

std::string TRuntimeLibrary::MissingEntryPoint() {
  EnsureDecided();
  std::lock_guard lock(fMutex);
  return fMissingEntry;
}

// Reads fEntries without the lock: the acquire load in EnsureDecided makes the pointers stored
// before the release visible.
void* TRuntimeLibrary::Entry(size_t index) {
  EnsureDecided();
  return index < fEntries.size() ? fEntries[index] : nullptr;
}

std::vector<void*> TRuntimeLibrary::Entries() {
  EnsureDecided();
  std::lock_guard lock(fMutex);
  return fEntries;
}

}  // namespace tw
