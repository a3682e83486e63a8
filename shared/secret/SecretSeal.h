#pragma once
// Secrets kept at rest (passwords in the clients' databases and settings),
// sealed with AES-256-GCM under a random 256-bit key of the user. The key is
// kept, as Base64 text, in a file of its own (mode 0600, its folder 0700)
// that lives apart from the data it protects; it is made on the first seal.
//
// A sealed value is the text "p1:" + Base64(nonce (12 bytes) + cipher text
// + tag (16 bytes)); every seal draws a new nonce, so equal secrets give
// different texts. A stored value without the prefix is a plain value
// written by an older program or by hand, and reads as it stands.
//
//   TSecretSeal seal(JoinPath(secureFolder, "Secrets.key"));
//   std::string stored = seal.Seal(password);    // "p1:..."
//   std::string plain = seal.Open(stored);
//
// Not thread-safe; one instance per thread.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tw {

// The key cannot be read or made, or the cipher failed.
class ESecretSealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSecretSeal {
 public:
  static constexpr std::string_view kPrefix = "p1:";

  explicit TSecretSeal(std::string keyFileName);
  ~TSecretSeal();
  TSecretSeal(const TSecretSeal&) = delete;
  TSecretSeal& operator=(const TSecretSeal&) = delete;

  const std::string& KeyFileName() const { return fKeyFileName; }

  // The sealed form of a secret; an empty secret stays empty. Makes the key
  // file when there is none. Raises ESecretSealError when the key file exists
  // but is not a key (it is never replaced then: the values sealed under it
  // would be lost) or cannot be written.
  std::string Seal(std::string_view plain);
  // The secret of a stored value: a plain value as it stands; a sealed one
  // opened, or nothing when it does not open (another key, damaged text, no
  // key file).
  std::optional<std::string> TryOpen(std::string_view stored);
  // TryOpen, with a value that does not open returned as it stands.
  std::string Open(std::string_view stored);

  static bool IsSealed(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

 private:
  // The key, read or (when create) made; false when there is none.
  bool LoadKey(bool create);

  std::string fKeyFileName;
  std::string fKey;  // 32 bytes once loaded
};

}  // namespace tw
