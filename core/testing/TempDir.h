#pragma once
// Test helpers: a temporary folder removed at the end, and environment
// variables set for the life of a scope.
#include <cstddef>
#include <cstdint>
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

}  // namespace tw::testing
