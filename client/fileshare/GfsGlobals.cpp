/*
 * Builds the paths under which a client keeps its data, creating the folders as they are asked
 * for, and holds the folder profile, the logon texts and the user name override in process-wide
 * variables behind one mutex. The path routines nest: the saved-file folders extend the user data
 * folder, which ends in the name from GetNetUserName, and the settings folder extends the system
 * folder. The profile and the override are read afresh at each call, so a program sets them before
 * it asks for its first folder.
 */
#include "client/fileshare/GfsGlobals.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "platform/store/Folders.h"

namespace tw {

namespace {

constexpr const char* kProductFolderName = "Gazetrix4";

// Guards the three variables below. A std::mutex is not recursive, so a function holding it must
// not call another one here that locks it.
std::mutex gGlobalsLock;
TGfsProfile gProfile = TGfsProfile::Classic;
// One slot for each TGfsLogonValue, indexed by the enumerator's number. operator[] does not check
// the index, so a new enumerator needs a larger array.
std::array<std::string, 6> gLogonValues;
std::string gUserNameOverride;

// The folder, created; "" when that fails.
std::string Created(const std::string& folder) { return ForceDirectories(folder) ? folder : std::string(); }

// A folder below base, created; "" when base is "".
std::string Below(const std::string& base, const std::string& sub) {
  // Without this test a failed base would leave just "Settings/", a path relative to the working
  // directory.
  return base.empty() ? std::string() : Created(base + sub);
}

// The launcher's system folder: returned even when it cannot be created.
std::string SetupSystemFolder() {
  // The result has no trailing "/", so callers begin what they append with one.
  const std::string folder = ExcludeTrailingSlash(SystemDataFolder()) + "/" + kProductFolderName + "/System";
  ForceDirectories(folder);
  return folder;
}

std::string LoginName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // pw_name points into the local buffer, so the name is copied into the result before the
  // function returns. A failed lookup falls through to the environment.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  const char* user = ::getenv("USER");
  return user ? user : "";
}

}  // namespace

void SetGfsGlobalsProfile(TGfsProfile profile) {
  std::lock_guard<std::mutex> lock(gGlobalsLock);
  gProfile = profile;
}

TGfsProfile GfsGlobalsProfile() {
  std::lock_guard<std::mutex> lock(gGlobalsLock);
  return gProfile;
}

std::string GfsLogonValue(TGfsLogonValue which) {
  std::lock_guard<std::mutex> lock(gGlobalsLock);
  return gLogonValues[static_cast<size_t>(which)];
}

void SetGfsLogonValue(TGfsLogonValue which, const std::string& value) {
  std::lock_guard<std::mutex> lock(gGlobalsLock);
  gLogonValues[static_cast<size_t>(which)] = value;
}

void ResetGfsGlobals() {
  std::lock_guard<std::mutex> lock(gGlobalsLock);
  for (std::string& v : gLogonValues) {
    // clear alone would only set the length to 0, so the characters are overwritten with blanks
    // first.
    std::fill(v.begin(), v.end(), ' ');
    v.clear();
  }
  gUserNameOverride.clear();
}

std::string AddTrailingChar(std::string_view Text, char Ch) {
  std::string out(Text);
  // An empty text stays empty: otherwise a missing folder would turn into "/", the root.
  if (!out.empty() && out.back() != Ch) out += Ch;
  return out;
}

std::string SafeFileName(std::string_view Text) {
  // The two tables pair by position and must keep the same length: ":" at index 4 becomes ";" at
  // index 4.
  static constexpr std::string_view kFrom = "\"*/\\:<>?|";
  static constexpr std::string_view kTo = "'#  ;{}! ";
  std::string out(Text);
  for (char& c : out) {
    const size_t at = kFrom.find(c);
    if (at != std::string_view::npos) c = kTo[at];
  }
  // Trimmed after the replacement because a slash at either end has become a blank by then: "/a/"
  // gives " a " and then "a".
  return std::string(Trim(out));
}

int GetWindowsVersionKind() { return 0; }

std::string GetProductFolderName() { return kProductFolderName; }

std::string GetSystemDataPath() {
  if (GfsGlobalsProfile() == TGfsProfile::SetupTool) return SetupSystemFolder();
  const std::string base = SystemDataFolder();
  if (base.empty()) return "";
  // The path ends in "/", which Below relies on when it appends a subfolder directly.
  return Created(AddTrailingChar(base, '/') + kProductFolderName + "/System/");
}

std::string GetSettingsPath() {
  if (GfsGlobalsProfile() == TGfsProfile::SetupTool) {
    const std::string folder = SetupSystemFolder() + "/Settings/";
    ForceDirectories(folder);
    return folder;
  }
  return Below(GetSystemDataPath(), "Settings/");
}

std::string GetUserDataPath() {
  const std::string base = UserDataFolder();
  if (base.empty()) return "";
  return Created(AddTrailingChar(base, '/') + kProductFolderName + "/Users/" + GetNetUserName() + "/");
}

std::string GetSavedCastsPath() { return Below(GetUserDataPath(), "Saved/Casts/"); }
std::string GetSavedItemsPath() { return Below(GetUserDataPath(), "Saved/Items/"); }
std::string GetSavedAudioPath() { return Below(GetUserDataPath(), "Saved/Audio/"); }

std::string GetNetUserName() {
  {
    std::lock_guard<std::mutex> lock(gGlobalsLock);
    // The override is returned uncut; the limit of 255 applies to the login name alone.
    if (!gUserNameOverride.empty()) return gUserNameOverride;
  }
  return std::string(Utf8Left(LoginName(), 255));
}

void SetNetUserNameOverride(const std::string& name) {
  std::lock_guard<std::mutex> lock(gGlobalsLock);
  gUserNameOverride = name;
}

std::string GetLocalComputerName() { return ComputerNameStr(GfsGlobalsProfile()); }

std::string GetTempFolder() { return TemporaryFolder(); }

std::string GetAliasesFileName() {
  std::string site = SafeFileName(GfsLogonValue(TGfsLogonValue::ServerAddress));
  // "." and ".." would name a folder outside the user's data.
  if (std::all_of(site.begin(), site.end(), [](char c) { return c == '.'; })) site.clear();
  // An empty site stays empty, which puts the file directly into the user data folder; "host:87"
  // has become "host;87" and gives "host;87/".
  site = AddTrailingChar(site, '/');
  const std::string user = GetUserDataPath();
  if (!user.empty() && !DirectoryExists(user + site + "cache/")) ForceDirectories(user + site + "cache/");
  return user + site + "Aliases.xml";
}

// Uses the launcher's system folder whatever the profile is.
std::string GetLogPath() {
  const std::string folder = SetupSystemFolder() + "/Log/";
  ForceDirectories(folder);
  return folder;
}

std::string GetDictionaryFileName() { return "English.Dct"; }

std::string GetLocalSiteName() { return GetLocalComputerName() + "Local"; }

}  // namespace tw
