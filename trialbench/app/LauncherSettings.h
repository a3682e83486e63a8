#pragma once
// The launcher's settings. The update share (address, account, TLS) and the
// key that signs its packages live in a private registry store (mode 0600)
// in the system data folder:
//
//   [Software/Tapewarden/Trialbench/UpdateShare]
//   Address=updates.example.net:87      (host, host:port or name@host:port)
//   UserId=...
//   Password=...
//   UseTLS=1            VerifyCert=1            CAFile=/etc/ssl/certs/ca.pem
//   SigningKey=MIIBIjANBgkqhkiG9w0BAQEFAAOC...   (the public key, Base64 DER
//                                                or PEM with \n line ends)
//
// The support web site whose pages the documentation buttons open is the
// value "SupportSite" (scheme and host, e.g. "https://support.example.net")
// under "Software/Tapewarden/Trialbench" in the machine's registry store.
// None of them has a built-in value.
#include <string>

namespace tw {

inline constexpr const char* kLauncherRegistryKey = "Software/Tapewarden/Trialbench";
inline constexpr const char* kUpdateShareRegistryKey = "Software/Tapewarden/Trialbench/UpdateShare";

struct TUpdateShareSettings {
  std::string Address;
  std::string UserId;
  std::string Password;
  bool UseTLS = false;
  bool VerifyCert = false;
  std::string CAFile;
  std::string SigningKey;
};

// SystemDataFolder() + "/trialbench-private.txt"
std::string LauncherPrivateStorePath();

// The settings as stored (all empty without a store). A signing key is only
// taken from a store that no one but its owner (this user or root) may
// write; otherwise it stays empty and *problem says why.
TUpdateShareSettings LoadUpdateShareSettings(const std::string& storePath = LauncherPrivateStorePath(),
                                             std::string* problem = nullptr);
// Saves them with mode 0600.
bool SaveUpdateShareSettings(const TUpdateShareSettings& settings,
                             const std::string& storePath = LauncherPrivateStorePath(), std::string* error = nullptr);

// The support site without a trailing '/'; "" when it is not set.
std::string LoadSupportSite(const std::string& registryPath);

}  // namespace tw
