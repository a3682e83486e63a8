/*
 * Works out where the client applications keep shared data, settings and working files, and
 * creates those folders on request. The shared paths grow from one another: the documents folder
 * gives the base, the base gives the shared data folder, and the database and audio folders lie
 * below that. Nothing is cached, so each call reads the user's folders again and repeats the
 * creation.
 */
#include "client/logger/DefaultPaths.h"

#include <filesystem>
#include <system_error>

#include "core/Files.h"
#include "platform/store/Folders.h"

namespace fs = std::filesystem;

namespace tw {

namespace {

// The path made lexical and without a trailing separator.
fs::path Normal(const std::string& path) {
  // Normalizing "/home/u/" keeps the final separator, which shows as an empty file name; the
  // parent is then "/home/u". The root has no relative part and stays "/".
  fs::path p = fs::path(path).lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// True when folder is a proper ancestor of path.
bool IsAbove(const fs::path& folder, const fs::path& path) {
  if (folder == path) return false;
  auto f = folder.begin(), p = path.begin();
  // Compares whole components, so "/home/a" is not above "/home/ab" although its text is a prefix.
  for (; f != folder.end(); ++f, ++p)
    if (p == path.end() || *f != *p) return false;
  return true;
}

std::string Ensured(const std::string& folder) {
  TDefaultPaths::EnsureFolder(folder);
  return folder;
}

}  // namespace

std::string AppIdentName(TQUVMobileAppIdent AppIdent) {
  switch (AppIdent) {
    case QUV_VOXLET: return "QUVVoxlet";
    case QUV_NOTATOR: return "QUVNotator";
    case QUV_SENTROVA: return "QUVSentrova";
  }
  return "Other";
}

std::string TDefaultPaths::DocumentsPath() {
  const fs::path home = Normal(UserHomeFolder());
  const fs::path documents = Normal(UserDocumentsFolder());
  // With home "/home/u", documents at "/home/u" have the parent "/home", which is above home, so
  // "/home/u/Documents" is used. Documents at "/home/u/Docs" have home itself as parent and are
  // kept. The last test catches the root when home is the root too.
  if (documents.is_relative() || IsAbove(documents.parent_path(), home) || documents == documents.parent_path())
    return (home / "Documents").string();
  return documents.string();
}

std::string TDefaultPaths::BaseSharedPath() { return Normal(DocumentsPath()).parent_path().string(); }

std::string TDefaultPaths::SharedAppDataPath() { return Ensured(JoinPath(BaseSharedPath(), "QUVMobile")); }

std::string TDefaultPaths::DataBasePath() { return Ensured(JoinPath(SharedAppDataPath(), "Database")); }

std::string TDefaultPaths::AudioStorePath() { return Ensured(JoinPath(DataBasePath(), "AudioStore")); }

std::string TDefaultPaths::AppSecureConfigPath(TQUVMobileAppIdent AppIdent) {
  return Ensured(JoinPath(JoinPath(UserConfigFolder(), AppIdentName(AppIdent)), "Settings"));
}

std::string TDefaultPaths::AppSharedConfigPath(TQUVMobileAppIdent AppIdent) {
  return Ensured(JoinPath(JoinPath(SharedAppDataPath(), AppIdentName(AppIdent)), "Settings"));
}

std::string TDefaultPaths::AppSharedWorkingPath(TQUVMobileAppIdent AppIdent) {
  return Ensured(JoinPath(JoinPath(SharedAppDataPath(), AppIdentName(AppIdent)), "Working"));
}

bool TDefaultPaths::EnsureFolder(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path full = fs::absolute(folder, ec);
  if (ec) return false;
  const std::string path = full.lexically_normal().string();
  // A file of that name counts as a failure, too.
  return ForceDirectories(path) && DirectoryExists(path);
}

}  // namespace tw
