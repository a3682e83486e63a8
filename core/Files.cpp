/*
 * Does file work through POSIX calls and path work on plain strings, keeping no state between
 * calls. The whole-file readers loop until read gives 0, and the positioned helpers loop until the
 * full count is moved; both repeat a call interrupted by a signal. Failures come back as false,
 * nullopt or -1, with a text built by ErrnoText where the caller passes an error string. The path
 * functions know '/' alone as separator, so Windows-style paths have to go through
 * NormalizeSlashes first.
 */
#include "core/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns a pointer to the text, which need not be buf, so the returned
  // pointer is what gets copied.
  return std::string(strerror_r(err, buf, sizeof buf));
}

bool SaveFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, std::string* error) {
  std::string dir = ExtractFileDir(path);
  // The temporary must be in the target's folder, because rename cannot cross file systems. For
  // "/a/b.txt" the template is "/a/.b.txt.XXXXXX", and mkostemp writes the final name into buf.
  std::string tmpl = JoinPath(dir.empty() ? "." : dir, "." + ExtractFileName(path) + ".XXXXXX");
  std::string buf = tmpl;
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  // Takes errno before anything else, so it has to run ahead of the close and unlink calls, which
  // may change it.
  auto fail = [&](const char* what) {
    int e = errno;
    if (error) *error = std::string(what) + " " + path + ": " + ErrnoText(e);
    return false;
  };
  if (fd < 0) return fail("Unable to create a temporary file for");
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      bool r = fail("Unable to write");
      ::close(fd);
      ::unlink(buf.c_str());
      return r;
    }
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte.
    p += w;
    left -= static_cast<size_t>(w);
  }
  // mkostemp creates the file for its owner alone; fchmod sets the wanted mode, unaffected by the
  // umask. The data is flushed before the rename, so that a crash cannot leave the new name on
  // incomplete contents.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    bool r = fail("Unable to flush");
    ::close(fd);
    ::unlink(buf.c_str());
    return r;
  }
  if (::close(fd) != 0) {
    bool r = fail("Unable to close");
    ::unlink(buf.c_str());
    return r;
  }
  if (::rename(buf.c_str(), path.c_str()) != 0) {
    bool r = fail("Unable to replace");
    ::unlink(buf.c_str());
    return r;
  }
  // Flushing the folder makes the rename itself durable. The new file is already in place by now,
  // so a failure here does not change the result.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "Unable to open " + path + ": " + ErrnoText(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (error) *error = "Unable to read " + path + ": " + ErrnoText(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// Checks the opened descriptor rather than the path, so the type and size tests apply to the very
// file that is read, even if the name is given to another one meanwhile.
std::optional<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("Unable to open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("Unable to read " + path + ": " + ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("The file " + path + " is not a regular file and is not read.");
  }
  const std::string tooLarge =
      "The file " + path + " is larger than " + std::to_string(maxBytes) + " bytes and is not read.";
  // A file of exactly maxBytes is accepted.
  if (st.st_size > maxBytes) {
    ::close(fd);
    return fail(tooLarge);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int err = errno;
      ::close(fd);
      return fail("Unable to read " + path + ": " + ErrnoText(err));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    // The size from fstat is only a first test. Checking after each piece keeps the excess held in
    // memory to at most one buffer, 65536 bytes.
    if (static_cast<int64_t>(out.size()) > maxBytes) {  // it grew while read
      ::close(fd);
      return fail(tooLarge);
    }
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first by recursion: for "a/b/c" with only "a" present, it makes "a/b"
// and then "a/b/c". An empty path gives false. EEXIST counts as success, since another process may
// create the folder between the test and mkdir.
bool ForceDirectories(const std::string& path) {
  std::string p = ExcludeTrailingSlash(path);
  if (p.empty() || DirectoryExists(p)) return !p.empty();
  std::string parent = ExtractFileDir(p);
  if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
  return ::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST;
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool DeleteFileAt(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// False also when the file ends before n bytes; buf may then be partly filled. A count of 0
// succeeds without touching the file.
bool PReadExact(int fd, void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// On failure the pieces already written stay in the file.
bool PWriteExact(int fd, const void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

std::string NormalizeSlashes(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string IncludeTrailingSlash(std::string_view dir) {
  std::string s(dir);
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Keeps a lone "/", so the root does not turn into an empty path.
std::string ExcludeTrailingSlash(std::string_view dir) {
  std::string s(dir);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return IncludeTrailingSlash(dir) + std::string(name);
}

// "/a/b" gives "/a", "/b" gives "/", and "b" gives an empty string, which JoinPath treats as no
// folder.
std::string ExtractFileDir(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return "";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string ExtractFileName(std::string_view path) {
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// Only the last dot counts: "a.tar.gz" gives ".gz", and a name such as ".profile" is all
// extension.
std::string ExtractFileExt(std::string_view path) {
  std::string name = ExtractFileName(path);
  size_t p = name.rfind('.');
  return p == std::string::npos ? "" : name.substr(p);
}

// Looks for the dot in the file name alone, so dots in folder names are left be: "/a.b/c" with
// ".txt" becomes "/a.b/c.txt". ext has to bring its own dot.
std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  std::string name = ExtractFileName(path);
  size_t p = name.rfind('.');
  std::string base(path.substr(0, path.size() - (p == std::string::npos ? 0 : name.size() - p)));
  return base + std::string(ext);
}

// The backslash is refused because NormalizeSlashes would make it a separator, and the zero byte
// because it would end the name early in a system call.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace tw
