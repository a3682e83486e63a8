#pragma once
// File helpers: atomic save, whole-file reads, positioned exact I/O, paths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tw {

// Writes a temporary file in the same folder, flushes it and renames it over
// path. On failure the old file is kept, the temporary removed, and false
// returned with the reason in *error.
bool SaveFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644, std::string* error = nullptr);

// Whole file; nullopt when it cannot be opened or read (reason in *error).
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr);

// The limit of every file the programs read whole at start-up
// (configuration, accounts, marks, pictures): 16 MiB.
constexpr int64_t kStartupFileLimit = int64_t{16} << 20;

// Whole file, read only when it is a regular file of at most maxBytes (a
// link is followed). A FIFO, a device or a folder is refused without being
// read, so nothing blocks or runs out of memory. nullopt with the reason,
// which names the file, in *error.
std::optional<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes = kStartupFileLimit,
                                           std::string* error = nullptr);

bool FileExists(const std::string& path);       // a regular file
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path);  // mkdir -p
int64_t FileSizeOf(const std::string& path);     // -1 when missing
bool DeleteFileAt(const std::string& path);

// Reads or writes exactly n bytes at offset; false on a short transfer or error.
bool PReadExact(int fd, void* buf, size_t n, uint64_t offset);
bool PWriteExact(int fd, const void* buf, size_t n, uint64_t offset);

std::string JoinPath(std::string_view dir, std::string_view name);
std::string ExtractFileDir(std::string_view path);    // without the trailing '/'
std::string ExtractFileName(std::string_view path);
std::string ExtractFileExt(std::string_view path);    // with the dot, "" when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);
std::string IncludeTrailingSlash(std::string_view dir);
std::string ExcludeTrailingSlash(std::string_view dir);
// Windows-style separators become '/'.
std::string NormalizeSlashes(std::string_view path);
// True when name is a plain file name: no separator, not "." or "..", not empty.
bool IsPlainFileName(std::string_view name);

std::string ErrnoText(int err);

}  // namespace tw
