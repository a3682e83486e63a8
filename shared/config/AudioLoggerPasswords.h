#pragma once
// The two accounts of the control server, the administrator and one basic
// user, kept as salted MD5 digests in the accounts file "Tapewarden.keys":
//   key1=<digest of the basic user's password>
//   key2=<digest of the administrator password>
// Passwords themselves are never stored.
//
// The default administrator password stands in whenever no administrator
// digest is loaded. It is a setting, unset unless an operator sets it: it is
// kept as its administrator digest in a private registry store (mode 0600)
// shared by the service and the configuration program. With no default and
// no "key2", administrator logins are refused.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config/Md5Stream.h"

namespace tw {

enum TAudioLoggerAccountType : uint8_t { at_None, at_Admin, at_BasicUser };

inline constexpr const char* kLoggerKeysFileName = "Tapewarden.keys";
// The accounts file of a configuration file: its extension replaced by ".keys".
std::string AccountsFileFor(std::string_view configFileName);

// Digest text of an account's password: MD5 over the UTF-8 bytes of
// "VWP_TAPEBOX_KEYRING:" + password + ":chiefmarshal" (administrator) or
// ":plainlisten" (basic user), as 32 lower-case hexadecimal digits.
// at_None gives the empty text.
std::string AccountPasswordDigest(std::string_view password, TAudioLoggerAccountType account);

// ---- the default administrator password ----
inline constexpr const char* kDefaultAdminRegistryKey = "Software/Tapewarden/Accounts";
inline constexpr const char* kDefaultAdminRegistryValue = "DefaultAdminPasswordDigest";
// SystemDataFolder()/accounts.txt, or $TAPEWARDEN_ACCOUNTS_STORE when set.
std::string DefaultAdminStorePath();
// The administrator digest of the default password; empty when none is set.
// A stored text that is no digest counts as none; *problem then says why.
std::string ReadDefaultAdminDigest(const std::string& storePath = DefaultAdminStorePath(),
                                   std::string* problem = nullptr);
// Sets the default (only its digest is stored) / removes it.
bool SetDefaultAdminPassword(std::string_view password, const std::string& storePath = DefaultAdminStorePath(),
                             std::string* error = nullptr);
bool ClearDefaultAdminPassword(const std::string& storePath = DefaultAdminStorePath(), std::string* error = nullptr);

class TAudioLoggerPasswords {
 public:
  // Reads the default administrator password from the store at defaultStorePath.
  explicit TAudioLoggerPasswords(const std::string& defaultStorePath = DefaultAdminStorePath());
  TAudioLoggerPasswords(const TAudioLoggerPasswords&) = delete;
  TAudioLoggerPasswords& operator=(const TAudioLoggerPasswords&) = delete;

  // Digest texts as stored (empty when there is none).
  std::string AdminPwd() const;
  std::string BasicUserPwd() const;
  // Take a password in clear and store its account digest.
  void SetAdminPwd(std::string_view password);
  void SetBasicUserPwd(std::string_view password);
  // The default administrator digest this object falls back to (empty: none).
  std::string DefaultAdminDigest() const;
  // Why the stored default was ignored (empty when it was fine or unset).
  std::string DefaultAdminProblem() const;
  // True when some password can log in as administrator.
  bool HasAdminPassword() const;

  // Digests are compared in constant time. After a failed load every login is refused.
  TAudioLoggerAccountType ValidateUserPassword(std::string_view userPassword) const;
  TAudioLoggerAccountType ValidateAdminPassword(std::string_view userPassword) const;

  // A missing file returns false and keeps the digests (LoadFailed stays
  // false). A file that exists but cannot be read returns false and sets
  // LoadFailed with the reason in LoadError; the digests stay as they were
  // and every login is refused. A file that can be read is judged account by
  // account: a line that is missing, empty, or whose digest is not 32
  // lower-case hexadecimal digits (cut short, damaged, upper case) disables
  // that account only (an administrator without a "key2" digest takes the
  // default administrator password); the other keeps its digest. A
  // successful load clears LoadFailed.
  bool LoadFromFile(const std::string& fileName);
  // Saved atomically with mode 0600; "key1" and "key2" are left out when empty.
  bool SaveToFile(const std::string& fileName, std::string* error = nullptr);
  bool LoadFailed() const;
  std::string LoadError() const;
  // After a load: one text for each account that no password can log in
  // to, naming the account, the accounts file and what is wrong; a file
  // that could not be read gives one text for all. Empty when both accounts
  // can log in, when the file is missing (the digests of creation stand) or
  // when nothing was loaded.
  std::vector<std::string> AccountProblems() const;

 private:
  std::string Digest(std::string_view password, TAudioLoggerAccountType account) const;

  mutable std::recursive_mutex Mutex;
  mutable TMd5Stream Md5Stream;
  std::string fDefaultAdminDigest;
  std::string fDefaultAdminProblem;
  std::string fAdminPwd;
  std::string fBasicUserPwd;
  bool fLoadFailed = false;
  std::string fLoadError;
  // What the last load found, for AccountProblems.
  enum class TLine : uint8_t { Good, Missing, Empty, Damaged, UpperCase };
  std::string fLoadedFile;
  bool fFileMissing = false;
  bool fFileEmpty = false;
  bool fFileHasNul = false;
  TLine fUserLine = TLine::Good;
  TLine fAdminLine = TLine::Good;
};

}  // namespace tw
