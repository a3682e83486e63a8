/*
 * Works out the user's, the program's and the data folders from environment variables, with the
 * password database, user-dirs.dirs and fixed paths as fallbacks. Nothing is cached, so a changed
 * environment shows at the next call.
 */
#include "platform/store/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw {

std::string GetEnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  // A variable set to empty text counts as unset, which the fallback chains below rely on.
  return v && *v ? std::string(v) : def;
}

std::string UserHomeFolder() {
  std::string home = GetEnvOr("HOME", "");
  if (home.empty()) {
    // getpwuid_r puts the strings that entry points to into this buffer, so the path is copied
    // into home while the buffer still exists.
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) home = "/tmp";
  return home == "/" ? home : ExcludeTrailingSlash(home);
}

std::string UserConfigFolder() {
  std::string x = GetEnvOr("XDG_CONFIG_HOME", "");
  // Relative values are invalid and ignored, as the base-directory rules say.
  if (!x.empty() && x[0] == '/') return x == "/" ? x : ExcludeTrailingSlash(x);
  return JoinPath(UserHomeFolder(), ".config");
}

namespace {

// The value of one "NAME=value" line of user-dirs.dirs: a double-quoted,
// shell-escaped path that is either "$HOME/..." or absolute.
std::optional<std::string> UserDirValue(std::string_view raw, const std::string& home) {
  raw = Trim(raw);
  std::string value;
  if (!raw.empty() && raw[0] == '"') {
    size_t i = 1;
    for (; i < raw.size() && raw[i] != '"'; ++i) {
      // A backslash is dropped and the next character taken literally, so an escaped quote does
      // not end the value.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    if (i >= raw.size()) return std::nullopt;  // no closing quote
  } else {
    value = std::string(raw);
  }
  if (value == "$HOME") return home;
  // With home /home/u, "$HOME/Docs/" becomes /home/u/Docs: six characters are cut, the rest is
  // joined to home, and trailing slashes go last. Other relative paths are rejected.
  if (value.rfind("$HOME/", 0) == 0) value = JoinPath(home, value.substr(6));
  else if (value.empty() || value[0] != '/') return std::nullopt;
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::string UserDocumentsFolder() {
  const std::string home = UserHomeFolder();
  if (std::optional<std::string> text = ReadWholeFile(JoinPath(UserConfigFolder(), "user-dirs.dirs"))) {
    for (const std::string& line : SplitLines(DecodeText(*text))) {
      std::string_view l = Trim(line);
      const size_t eq = l.find('=');
      if (eq == std::string_view::npos || Trim(l.substr(0, eq)) != "XDG_DOCUMENTS_DIR") continue;
      // An unusable value does not end the search; a later line may still supply the folder.
      if (std::optional<std::string> dir = UserDirValue(l.substr(eq + 1), home)) return *dir;
    }
  }
  return JoinPath(home, "Documents");
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
  std::string home = GetEnvOr("TAPEWARDEN_HOME", "");
  if (!home.empty()) return ExcludeTrailingSlash(home);
  std::string dir = ExtractFileDir(ProgramPath());
  return dir.empty() ? "." : dir;
}

namespace {
std::string XdgData() {
  std::string x = GetEnvOr("XDG_DATA_HOME", "");
  if (!x.empty()) return x;
  return JoinPath(GetEnvOr("HOME", "/tmp"), ".local/share");
}
}  // namespace

// The most specific setting wins: TAPEWARDEN_HOME=/srv/tw/ gives /srv/tw/.system, but only while
// TAPEWARDEN_DATA is unset. Root gets the machine-wide folder, other users one of their own.
std::string SystemDataFolder() {
  std::string d = GetEnvOr("TAPEWARDEN_DATA", "");
  if (!d.empty()) return ExcludeTrailingSlash(d);
  std::string home = GetEnvOr("TAPEWARDEN_HOME", "");
  if (!home.empty()) return JoinPath(ExcludeTrailingSlash(home), ".system");
  if (::geteuid() == 0) return "/var/lib/tapewarden";
  return JoinPath(XdgData(), "tapewarden");
}

// Has no special case for root. With none of the TAPEWARDEN variables set, an ordinary user gets
// the same folder here as from SystemDataFolder.
std::string UserDataFolder() {
  std::string d = GetEnvOr("TAPEWARDEN_USER_DATA", "");
  if (!d.empty()) return ExcludeTrailingSlash(d);
  std::string home = GetEnvOr("TAPEWARDEN_HOME", "");
  if (!home.empty()) return JoinPath(ExcludeTrailingSlash(home), ".user");
  return JoinPath(XdgData(), "tapewarden");
}

}  // namespace tw
