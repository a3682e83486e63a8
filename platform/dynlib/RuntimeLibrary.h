#pragma once
// Shared libraries bound at run time (the MP3 encoder, the MPEG and FLAC
// decoders).
//
// Nothing links against these libraries. A binding names its library file
// and its entry points; the library is loaded with dlopen and the entry
// points are looked up by name, at the first use or by an explicit Init() at
// program start before any thread runs. The files tried, in order: a copy in
// the program folder (tw::ProgramFolder()), then the library's Debian name on
// the system's library path. A file is taken when it loads and has every
// required entry point; optional entry points it lacks stay null. The binding
// is decided once and stays as it is while the program runs: entry points
// may be read from any thread, but Init, Load and Free run only while no
// caller uses the library (start-up, tests). Tests replace the candidate list
// and bind again.
//
// A binding releases nothing when it is destroyed. Bindings that live for
// the whole program are best created with new and never deleted, so that a
// thread still calling in while static objects are destroyed finds them.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace tw {

class TRuntimeLibrary {
 public:
  struct TEntryPoint {
    const char* name;
    bool required = true;
  };

  TRuntimeLibrary(std::string libraryName, std::vector<TEntryPoint> entryPoints);
  TRuntimeLibrary(const TRuntimeLibrary&) = delete;
  TRuntimeLibrary& operator=(const TRuntimeLibrary&) = delete;

  // The Debian name of the library ("libmad.so.0").
  const std::string& LibraryName() const { return fLibraryName; }
  size_t EntryCount() const { return fEntryPoints.size(); }

  // Files tried in order by Init(): the program folder's copy, then the
  // Debian name; or the list that tests set (an empty list restores that).
  std::vector<std::string> Candidates();
  void SetCandidates(std::vector<std::string> candidates);

  // Releases any binding and binds the first candidate that loads with its
  // required entry points. Returns Loaded().
  bool Init();
  // Releases any binding and binds one file. A name with a '/' is taken as a
  // path and must exist; a plain name goes through the system's library
  // search. Returns the library handle, or nullptr when nothing is bound.
  void* Load(const std::string& fileName);
  // Clears every entry point and releases the library.
  void Free();

  // These decide the binding on first use.
  bool Loaded();
  // The file name the bound library was loaded by; empty when absent.
  std::string LoadedFrom();
  // Why the last file tried was not bound ("<file>: no entry point <name>",
  // or the loader's message); empty when a library is bound.
  std::string LoadError();
  // The required entry point that the last file tried lacked; empty when it
  // did not load at all, or when a library is bound.
  std::string MissingEntryPoint();
  // The entry point at an index of the list given at construction; null
  // while unbound or when the library lacks an optional one.
  void* Entry(size_t index);
  // A copy of all entry points, in the order of the list.
  std::vector<void*> Entries();
  // The same as a struct of one function pointer per entry point, declared
  // in the order of the list (all null when the counts differ).
  template <typename TTable>
  TTable EntryTable() {
    static_assert(std::is_trivially_copyable_v<TTable> && sizeof(TTable) % sizeof(void*) == 0);
    TTable table{};
    const std::vector<void*> entries = Entries();
    if (entries.size() * sizeof(void*) == sizeof(TTable)) std::memcpy(&table, entries.data(), sizeof table);
    return table;
  }

 private:
  void EnsureDecided();
  void InitLocked();
  void FreeLocked();
  void* LoadLocked(const std::string& fileName);
  std::vector<std::string> CandidatesLocked() const;

  const std::string fLibraryName;
  const std::vector<TEntryPoint> fEntryPoints;
  std::mutex fMutex;
  std::atomic<bool> fDecided{false};
  std::vector<std::string> fCandidates;  // empty: the default list
  void* fHandle = nullptr;
  std::string fLoadedFrom;
  std::string fLoadError;
  std::string fMissingEntry;
  // Sized once; written only under fMutex while no caller uses the library.
  std::vector<void*> fEntries;
};

}  // namespace tw
