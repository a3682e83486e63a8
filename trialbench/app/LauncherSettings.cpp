/*
 * Reads and writes the update share's settings in a private registry store and reads the support
 * site from a store of the caller's choice. Loading hands out the signing key only after a look at
 * the store file's owner and mode; saving marks the store private before the first value is
 * written.
 */
#include "trialbench/app/LauncherSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"
#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"

namespace tw {

std::string LauncherPrivateStorePath() { return JoinPath(SystemDataFolder(), "trialbench-private.txt"); }

TUpdateShareSettings LoadUpdateShareSettings(const std::string& storePath, std::string* problem) {
  TUpdateShareSettings s;
  if (problem) problem->clear();
  // A missing file is no problem to report: the result has empty strings and both flags false.
  if (!FileExists(storePath)) return s;
  RegistryStore store(storePath);
  const char* key = kUpdateShareRegistryKey;
  s.Address = store.ReadString(key, "Address", "");
  s.UserId = store.ReadString(key, "UserId", "");
  s.Password = store.ReadString(key, "Password", "");
  // The stored number must be exactly 1; 0, 2 or a missing value leaves TLS off.
  s.UseTLS = store.ReadInt(key, "UseTLS", 0) == 1;
  s.VerifyCert = store.ReadInt(key, "VerifyCert", 0) == 1;
  s.CAFile = store.ReadString(key, "CAFile", "");
  const std::string signingKey = store.ReadString(key, "SigningKey", "");
  // Whoever may change the store could put a key of their own in it.
  struct stat st {};
  // 022 picks the write bits of group and others: mode 0644 gives 0 and the key is taken, 0664
  // gives 020 and it is dropped. The other settings are returned either way.
  if (::stat(storePath.c_str(), &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
      (st.st_mode & 022) == 0) {
    s.SigningKey = signingKey;
  } else if (!signingKey.empty() && problem) {
    *problem = "The key for checking update packages in " + storePath +
               " is not used: others than its owner may change the file.";
  }
  return s;
}

bool SaveUpdateShareSettings(const TUpdateShareSettings& s, const std::string& storePath, std::string* error) {
  RegistryStore store(storePath);
  store.SetPrivate(true);
  const char* key = kUpdateShareRegistryKey;
  // The chain stops at the first write that fails, so the values before it may already be stored.
  return store.WriteString(key, "Address", s.Address, error) && store.WriteString(key, "UserId", s.UserId, error) &&
         store.WriteString(key, "Password", s.Password, error) && store.WriteInt(key, "UseTLS", s.UseTLS, error) &&
         store.WriteInt(key, "VerifyCert", s.VerifyCert, error) && store.WriteString(key, "CAFile", s.CAFile, error) &&
         store.WriteString(key, "SigningKey", s.SigningKey, error);
}

std::string LoadSupportSite(const std::string& registryPath) {
  if (!FileExists(registryPath)) return {};
  RegistryStore store(registryPath);
  std::string site = store.ReadString(kLauncherRegistryKey, "SupportSite", "");
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

}  // namespace tw
