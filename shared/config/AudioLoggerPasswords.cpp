/*
 * Turns account passwords into salted MD5 digests, keeps the two digests in force and checks
 * logins against them. The constructor takes the default administrator digest from a registry
 * store, and LoadFromFile then replaces both digests with those of the accounts file, falling back
 * to that default when the administrator line is missing or empty. What a load finds is
 * remembered, so that AccountProblems can later say why an account refuses every password. The
 * object's state and its one MD5 stream are shared under a recursive mutex, because public methods
 * call one another while holding it.
 */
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

// Returns for at_None before the first Write, so a refused account type puts no bytes into the
// caller's stream. The suffix differs by account, so the same password gives different digests for
// administrator and user, and a digest copied from one line to the other matches nothing.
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
  // An empty stored digest means the account is disabled, so it must match nothing. The length
  // test also keeps the loop below inside both texts.
  if (stored.empty() || computed.size() != stored.size()) return false;
  unsigned char diff = 0;
  // Every byte is visited and the differences are gathered with OR; leaving at the first mismatch
  // would let the time show how many leading characters were right.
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

// An unset value returns empty without touching *problem; only a stored text of the wrong form
// writes there. A caller that reuses its string must therefore clear it first.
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

// Objects read the default only in their constructor, so a TAudioLoggerPasswords that already
// exists keeps the old one.
bool SetDefaultAdminPassword(std::string_view password, const std::string& storePath, std::string* error) {
  RegistryStore store(storePath);
  // Must come before WriteString, which is the call that puts the digest into the store's file.
  store.SetPrivate(true);
  return store.WriteString(kDefaultAdminRegistryKey, kDefaultAdminRegistryValue,
                           AccountPasswordDigest(password, at_Admin), error);
}

bool ClearDefaultAdminPassword(const std::string& storePath, std::string* error) {
  // With no store there is no default to remove, so this counts as success and no store is opened.
  if (!FileExists(storePath)) return true;
  RegistryStore store(storePath);
  store.SetPrivate(true);
  return store.DeleteValue(kDefaultAdminRegistryKey, kDefaultAdminRegistryValue, error);
}

// ---- TAudioLoggerPasswords ----

TAudioLoggerPasswords::TAudioLoggerPasswords(const std::string& defaultStorePath) {
  // The default is in force as administrator digest from the start, so a missing accounts file
  // still leaves that login usable when a default is set.
  fDefaultAdminDigest = ReadDefaultAdminDigest(defaultStorePath, &fDefaultAdminProblem);
  fAdminPwd = fDefaultAdminDigest;
  fBasicUserPwd = Digest("", at_BasicUser);
}

std::string TAudioLoggerPasswords::Digest(std::string_view password, TAudioLoggerAccountType account) const {
  // The lock guards Md5Stream, which even const calls write to. SetAdminPwd and the Validate
  // methods already hold the mutex when they get here, so a plain mutex would deadlock.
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
  // Checks the form of the digest, not just that there is one: a damaged "key2" text is kept in
  // fAdminPwd but can match no password.
  return !fLoadFailed && IsLowerHexDigest(fAdminPwd);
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
  fLoadedFile = fileName;
  // Findings of an earlier load are wiped first, so AccountProblems describes this file alone.
  fFileMissing = fFileEmpty = fFileHasNul = false;
  fUserLine = fAdminLine = TLine::Good;
  // Only these two errors mean that there is no file. Other stat failures, such as a denied
  // directory, go on to ReadRegularFile, whose failure refuses all logins.
  if (::stat(fileName.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    fFileMissing = true;
    return false;
  }
  std::string error;
  auto bytes = ReadRegularFile(fileName, kStartupFileLimit, &error);
  if (!bytes) {
    fLoadFailed = true;
    fLoadError = "The accounts file cannot be read: " + error;
    return false;
  }
  fFileEmpty = bytes->empty();
  // Lines are read up to the first NUL byte only.
  fFileHasNul = DecodeText(*bytes).find('\0') != std::string::npos;

  std::string user, admin;
  bool haveUser = false, haveAdmin = false;
  for (const std::string& line : DecodeSettingsLines(*bytes)) {
    size_t eq = line.find('=');
    // Names are compared untrimmed, so "key1 =..." is not recognised. The first "key1" and the
    // first "key2" win, in either letter case, and later repeats are ignored.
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
  // Each account stands alone: a digest that a torn or damaged write left
  // behind, or one in upper case, is kept as it is and matches no password.
  auto judge = [](bool have, const std::string& digest) {
    // The order matters: a 32-digit text that reaches the upper-case test has already failed the
    // lower-case one, so it holds at least one capital. A digest cut to 31 digits ends up as
    // Damaged.
    if (!have) return TLine::Missing;
    if (digest.empty()) return TLine::Empty;
    if (IsLowerHexDigest(digest)) return TLine::Good;
    if (digest.size() == kDigestLength && digest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      return TLine::UpperCase;
    return TLine::Damaged;
  };
  fUserLine = judge(haveUser, user);
  fAdminLine = judge(haveAdmin, admin);
  // A file that was read replaces the user digest even when it has no "key1" line; the empty text
  // then disables the account. The administrator falls back to the default only for an empty
  // digest, so a damaged one is kept and blocks the login.
  fBasicUserPwd = user;
  fAdminPwd = admin.empty() ? fDefaultAdminDigest : admin;
  fLoadFailed = false;
  fLoadError.clear();
  return true;
}

bool TAudioLoggerPasswords::SaveToFile(const std::string& fileName, std::string* error) {
  std::lock_guard lock(Mutex);
  // A default in use is written out as "key2", so after this save the file has its own
  // administrator digest and later changes of the default no longer reach it.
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

std::vector<std::string> TAudioLoggerPasswords::AccountProblems() const {
  std::lock_guard lock(Mutex);
  // No file is no damage: the digests of a fresh object stand.
  if (fLoadedFile.empty() || fFileMissing) return {};
  if (fLoadFailed) return {fLoadError + " No login is accepted until the accounts file can be read."};
  const std::string file = "the accounts file " + fLoadedFile;
  // What a missing line says about the file as a whole.
  std::string notes;
  if (fFileEmpty) notes = " (the file is empty)";
  else if (fFileHasNul) notes = " (it holds NUL bytes, and nothing after the first one is read)";
  std::vector<std::string> problems;
  // A digest matches only when it is 32 lower-case hexadecimal digits: the
  // computed ones are, and they are compared exactly.
  auto account = [&](const char* title, const char* whose, const char* key, TLine line, const std::string& digest,
                     bool admin) {
    // Judges the digest in force, not the line in the file: a missing "key2" covered by a good
    // default, or a password set since the load, is no problem to report.
    if (IsLowerHexDigest(digest)) return;
    std::string why;
    switch (line) {
      case TLine::Damaged:
        why = std::string("its digest (\"") + key + "\") in " + file +
              " is damaged: it is not 32 hexadecimal digits";
        break;
      case TLine::UpperCase:
        why = std::string("its digest (\"") + key + "\") in " + file +
              " holds upper-case letters, and digests match only in lower case";
        break;
      case TLine::Empty:
        why = std::string("the ") + whose + " line \"" + key + "=\" of " + file + " is empty";
        break;
      case TLine::Missing:
      case TLine::Good:
        why = file + " has no " + whose + " line \"" + key + "=\"" + notes;
        break;
    }
    // The default is mentioned only where it would have stood in. Damaged and upper-case digests
    // are left out because LoadFromFile does not replace those.
    if (admin && (line == TLine::Empty || line == TLine::Missing || line == TLine::Good))
      why += fDefaultAdminProblem.empty()
                 ? " and no default administrator password is set"
                 : " and the default administrator password cannot be used (" + fDefaultAdminProblem + ")";
    problems.push_back(std::string("The ") + title + " account cannot log in: " + why + ".");
  };
  account("user", "user's", "key1", fUserLine, fBasicUserPwd, false);
  account("administrator", "administrator's", "key2", fAdminLine, fAdminPwd, true);
  return problems;
}

}  // namespace tw
