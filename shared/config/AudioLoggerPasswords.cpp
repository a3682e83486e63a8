#include "shared/config/AudioLoggerPasswords.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"
#include "shared/config/ConfigObject.h"
#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

constexpr std::string_view kSaltPrefix = "VWP_TAPEBOX_KEYRING:";
constexpr std::string_view kAdminSuffix = ":chiefmarshal";
constexpr std::string_view kUserSuffix = ":plainlisten";
constexpr size_t kDigestLength = 32;

std::string DigestWith(TMd5Stream& md5, std::string_view password, TAudioLoggerAccountType account) {
  if (account == at_None) return {};
  // Text is UTF-8, the 8-bit code page of this platform.
  md5.Write(kSaltPrefix);
  md5.Write(password);
  md5.Write(account == at_Admin ? kAdminSuffix : kUserSuffix);
  return DigestBytesToHex(md5.DigestBytes());
}

// Exact comparison whose time does not depend on where the texts differ.
bool SameDigest(std::string_view computed, std::string_view stored) {
  if (stored.empty() || computed.size() != stored.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < computed.size(); ++i)
    diff |= static_cast<unsigned char>(computed[i] ^ stored[i]);
  return diff == 0;
}

bool IsLowerHexDigest(std::string_view s) {
  return s.size() == kDigestLength && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string AccountsFileFor(std::string_view configFileName) { return ChangeFileExt(configFileName, ".keys"); }

std::string AccountPasswordDigest(std::string_view password, TAudioLoggerAccountType account) {
  TMd5Stream md5;
  return DigestWith(md5, password, account);
}

// ---- the default administrator password ----

std::string DefaultAdminStorePath() {
  return GetEnvOr("TAPEWARDEN_ACCOUNTS_STORE", JoinPath(SystemDataFolder(), "accounts.txt"));
}

std::string ReadDefaultAdminDigest(const std::string& storePath, std::string* problem) {
  RegistryStore store(storePath);
  auto v = store.ReadString(kDefaultAdminRegistryKey, kDefaultAdminRegistryValue);
  if (!v || v->empty()) return {};
  if (!IsLowerHexDigest(*v)) {
    if (problem)
      *problem = "The default administrator password in " + storePath +
                 " is not a digest of 32 lower-case hexadecimal digits; it is ignored.";
    return {};
  }
  return *v;
}

bool SetDefaultAdminPassword(std::string_view password, const std::string& storePath, std::string* error) {
  RegistryStore store(storePath);
  store.SetPrivate(true);
  return store.WriteString(kDefaultAdminRegistryKey, kDefaultAdminRegistryValue,
                           AccountPasswordDigest(password, at_Admin), error);
}

bool ClearDefaultAdminPassword(const std::string& storePath, std::string* error) {
  if (!FileExists(storePath)) return true;
  RegistryStore store(storePath);
  store.SetPrivate(true);
  return store.DeleteValue(kDefaultAdminRegistryKey, kDefaultAdminRegistryValue, error);
}

// ---- TAudioLoggerPasswords ----

TAudioLoggerPasswords::TAudioLoggerPasswords(const std::string& defaultStorePath) {
  fDefaultAdminDigest = ReadDefaultAdminDigest(defaultStorePath, &fDefaultAdminProblem);
  fAdminPwd = fDefaultAdminDigest;
  fBasicUserPwd = Digest("", at_BasicUser);
}

std::string TAudioLoggerPasswords::Digest(std::string_view password, TAudioLoggerAccountType account) const {
  std::lock_guard lock(Mutex);
  return DigestWith(Md5Stream, password, account);
}

std::string TAudioLoggerPasswords::AdminPwd() const {
  std::lock_guard lock(Mutex);
  return fAdminPwd;
}

std::string TAudioLoggerPasswords::BasicUserPwd() const {
  std::lock_guard lock(Mutex);
  return fBasicUserPwd;
}

void TAudioLoggerPasswords::SetAdminPwd(std::string_view password) {
  std::lock_guard lock(Mutex);
  fAdminPwd = Digest(password, at_Admin);
}

void TAudioLoggerPasswords::SetBasicUserPwd(std::string_view password) {
  std::lock_guard lock(Mutex);
  fBasicUserPwd = Digest(password, at_BasicUser);
}

std::string TAudioLoggerPasswords::DefaultAdminDigest() const {
  std::lock_guard lock(Mutex);
  return fDefaultAdminDigest;
}

std::string TAudioLoggerPasswords::DefaultAdminProblem() const {
  std::lock_guard lock(Mutex);
  return fDefaultAdminProblem;
}

bool TAudioLoggerPasswords::HasAdminPassword() const {
  std::lock_guard lock(Mutex);
  return !fLoadFailed && !fAdminPwd.empty();
}

TAudioLoggerAccountType TAudioLoggerPasswords::ValidateUserPassword(std::string_view userPassword) const {
  std::lock_guard lock(Mutex);
  if (fLoadFailed) return at_None;
  return SameDigest(Digest(userPassword, at_BasicUser), fBasicUserPwd) ? at_BasicUser : at_None;
}

TAudioLoggerAccountType TAudioLoggerPasswords::ValidateAdminPassword(std::string_view userPassword) const {
  std::lock_guard lock(Mutex);
  if (fLoadFailed) return at_None;
  return SameDigest(Digest(userPassword, at_Admin), fAdminPwd) ? at_Admin : at_None;
}

bool TAudioLoggerPasswords::LoadFromFile(const std::string& fileName) {
  std::lock_guard lock(Mutex);
  struct stat st {};
  fLoadedFile.clear();
  if (::stat(fileName.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
  auto fail = [&](std::string why) {
    fLoadFailed = true;
    fLoadError = std::move(why);
    return false;
  };
  fLoadedFile = fileName;
  std::string error;
  auto bytes = ReadRegularFile(fileName, kStartupFileLimit, &error);
  if (!bytes) return fail("The accounts file cannot be read: " + error);
  fFileEmpty = bytes->empty();
  // Lines are read up to the first NUL byte only.
  fFileHasNul = DecodeText(*bytes).find('\0') != std::string::npos;

  std::string user, admin;
  bool haveUser = false, haveAdmin = false, blank = true;
  for (const std::string& line : DecodeSettingsLines(*bytes)) {
    if (!Trim(line).empty()) blank = false;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name = std::string_view(line).substr(0, eq);
    if (!haveUser && SameTextIgnoreCase(name, "key1")) {
      user = line.substr(eq + 1);
      haveUser = true;
    } else if (!haveAdmin && SameTextIgnoreCase(name, "key2")) {
      admin = line.substr(eq + 1);
      haveAdmin = true;
    }
  }
  // A digest that is neither empty nor 32 hexadecimal digits is what a torn
  // or damaged write leaves behind, and so is text without any key line;
  // nothing in such a file can be trusted.
  for (const std::string* d : {&user, &admin})
    if (!d->empty() &&
        (d->size() != kDigestLength || d->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
      return fail("The accounts file " + fileName + " is damaged: a digest is not 32 hexadecimal digits.");
  if (!haveUser && !haveAdmin && !blank)
    return fail("The accounts file " + fileName + " is damaged: it holds no key line.");

  fHaveUserLine = haveUser;
  fHaveAdminLine = haveAdmin;
  fBasicUserPwd = user;
  fAdminPwd = admin.empty() ? fDefaultAdminDigest : admin;
  fLoadFailed = false;
  fLoadError.clear();
  return true;
}

bool TAudioLoggerPasswords::SaveToFile(const std::string& fileName, std::string* error) {
  std::lock_guard lock(Mutex);
  if (fAdminPwd.empty()) fAdminPwd = fDefaultAdminDigest;
  std::vector<std::string> lines;
  if (!fBasicUserPwd.empty()) lines.push_back("key1=" + fBasicUserPwd);
  if (!fAdminPwd.empty()) lines.push_back("key2=" + fAdminPwd);
  return SaveFileAtomic(fileName, JoinLinesCrLf(lines), 0600, error);
}

bool TAudioLoggerPasswords::LoadFailed() const {
  std::lock_guard lock(Mutex);
  return fLoadFailed;
}

std::string TAudioLoggerPasswords::LoadError() const {
  std::lock_guard lock(Mutex);
  return fLoadError;
}

std::string TAudioLoggerPasswords::NoLoginReason() const {
  std::lock_guard lock(Mutex);
  if (fLoadedFile.empty()) return {};
  if (fLoadFailed) return fLoadError + " Nobody can log in.";
  // A digest matches only when it is 32 lower-case hexadecimal digits: the
  // computed ones are, and they are compared exactly.
  if (IsLowerHexDigest(fBasicUserPwd) || IsLowerHexDigest(fAdminPwd)) return {};
  std::vector<std::string> why;
  if (fFileEmpty) why.push_back("the file is empty");
  if (fFileHasNul) why.push_back("it holds NUL bytes, and nothing after the first one is read");
  auto account = [&](const char* key, const std::string& digest, bool haveLine, const char* whose, bool admin) {
    std::string text;
    if (!digest.empty())
      text = std::string("the ") + whose + " digest (\"" + key +
             "\") holds upper-case letters, and digests match only in lower case";
    else if (haveLine)
      text = std::string("the ") + whose + " line \"" + key + "=\" is empty";
    else
      text = std::string("it has no ") + whose + " line \"" + key + "=\"";
    if (admin && digest.empty()) text += " and no default administrator password is set";
    why.push_back(text);
  };
  account("key1", fBasicUserPwd, fHaveUserLine, "user's", false);
  account("key2", fAdminPwd, fHaveAdminLine, "administrator's", true);
  std::string text = "Nobody can log in with the accounts file " + fLoadedFile + ": ";
  for (size_t i = 0; i < why.size(); ++i) text += (i ? "; " : "") + why[i];
  return text + ".";
}

}  // namespace tw
