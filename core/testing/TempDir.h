#pragma once
// Test helpers: a temporary folder removed at the end, and environment
// variables set for the life of a scope.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tw");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& name) const { return fPath + "/" + name; }
  // Keeps the folder after the test (for looking at it by hand).
  void Keep() { fKeep = true; }

 private:
  std::string fPath;
  bool fKeep = false;
};

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);  // empty value unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string fName, fOld;
  bool fHadOld;
};

// The machine's time zone (a TZ value such as "EST5" or
// "CET-1CEST,M3.5.0,M10.5.0/3") for the life of a scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::unique_ptr<ScopedEnv> fEnv;
};

// Writes bytes to a file (test fixtures); throws on failure.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// Overwrites n bytes of an existing file at offset (damaging fixtures);
// throws on failure.
void PatchFile(const std::string& path, uint64_t offset, const void* bytes, size_t n);
// The same with one little-endian field.
void PatchLE16(const std::string& path, uint64_t offset, uint16_t v);
void PatchLE32(const std::string& path, uint64_t offset, uint32_t v);
void PatchLE64(const std::string& path, uint64_t offset, uint64_t v);
void PatchLEDouble(const std::string& path, uint64_t offset, double v);
// Runs a program (argument vector, no shell) and returns its exit code; its
// standard output is collected into *out when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);
// True when a program is on PATH.
bool HaveProgram(const std::string& name);
// True while the process holds the shared library at this path (loaded and
// not yet released).
bool LibraryStillLoaded(const std::string& path);

}  // namespace tw::testing
