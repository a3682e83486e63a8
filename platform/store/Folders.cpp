#include "platform/store/Folders.h"

#include <cstdlib>
#include <unistd.h>

#include "core/Files.h"

namespace tw {

std::string GetEnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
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

std::string SystemDataFolder() {
  std::string d = GetEnvOr("TAPEWARDEN_DATA", "");
  if (!d.empty()) return ExcludeTrailingSlash(d);
  std::string home = GetEnvOr("TAPEWARDEN_HOME", "");
  if (!home.empty()) return JoinPath(ExcludeTrailingSlash(home), ".system");
  if (::geteuid() == 0) return "/var/lib/tapewarden";
  return JoinPath(XdgData(), "tapewarden");
}

std::string UserDataFolder() {
  std::string d = GetEnvOr("TAPEWARDEN_USER_DATA", "");
  if (!d.empty()) return ExcludeTrailingSlash(d);
  std::string home = GetEnvOr("TAPEWARDEN_HOME", "");
  if (!home.empty()) return JoinPath(ExcludeTrailingSlash(home), ".user");
  return JoinPath(XdgData(), "tapewarden");
}

}  // namespace tw
