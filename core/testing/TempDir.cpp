/*
 * Helpers for tests that touch the world outside the process: temporary folders, environment and
 * time zone, whole files and patched bytes, child programs and loaded libraries. The scoped types
 * make their change in the constructor and undo it in the destructor. Environment and time zone
 * belong to the whole process, so nested scopes must end in reverse order. The file helpers throw
 * when a file cannot be opened, while RunProgram reports through its return value.
 */
#include "core/testing/TempDir.h"

#include <dlfcn.h>
#include "core/LittleEndian.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder, so tmpl holds the real name
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fPath = tmpl;
}

TempDir::~TempDir() {
  if (fKeep) return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : fName(name) {
  const char* old = std::getenv(name.c_str());
  // Tells a variable that was unset from one that was empty, so the destructor can restore either.
  // The old value is copied because setenv may invalidate the pointer.
  fHadOld = old != nullptr;
  if (old) fOld = old;
  // An empty value removes the variable instead of setting it to "".
  if (value.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (fHadOld)
    ::setenv(fName.c_str(), fOld.c_str(), 1);
  else
    ::unsetenv(fName.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : fEnv(std::make_unique<ScopedEnv>("TZ", tz)) { ::tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
  // Left to itself, the member would be destroyed only after this body, and tzset would still read
  // the temporary zone.
  fEnv.reset();  // the old value back before the library reads it again
  ::tzset();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void PatchFile(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
  // Opening for both reading and writing keeps the rest of the contents and requires the file to
  // exist.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) throw std::runtime_error("cannot open " + path);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  if (!f) throw std::runtime_error("cannot write " + path);
}

namespace {
// N must be the number of bytes that put writes, since it sizes the buffer and the patch.
template <size_t N, class T>
void PatchWith(const std::string& path, uint64_t offset, T v, void (*put)(uint8_t*, T)) {
  uint8_t b[N];
  put(b, v);
  PatchFile(path, offset, b, N);
}
}  // namespace

void PatchLE16(const std::string& path, uint64_t offset, uint16_t v) { PatchWith<2>(path, offset, v, &PutLE16); }
void PatchLE32(const std::string& path, uint64_t offset, uint32_t v) { PatchWith<4>(path, offset, v, &PutLE32); }
void PatchLE64(const std::string& path, uint64_t offset, uint64_t v) { PatchWith<8>(path, offset, v, &PutLE64); }
void PatchLEDouble(const std::string& path, uint64_t offset, double v) { PatchWith<8>(path, offset, v, &PutLEDouble); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// argv must hold at least the program name. With a null out the child keeps this process's
// standard output; standard error is never captured.
int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (out && ::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out) {
    ::close(pipefd[1]);
    // The write end is closed first, or read would never see the end of the output. Reading comes
    // before waiting, because a child facing a full pipe would never exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // 127 also stands for a program that could not be started; -1 means the child was ended by a
  // signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
  // "command" is built into the shell, hence the call through sh.
  return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}) == 0;
}

bool LibraryStillLoaded(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the library is already loaded. That handle adds a
  // reference, which dlclose gives back.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

}  // namespace tw::testing
