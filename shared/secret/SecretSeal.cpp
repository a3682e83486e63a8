/*
 * Encrypts and decrypts text values through OpenSSL's EVP interface, under one key held in a file.
 * Sealing and opening both go through LoadKey, which reads the file on first use and then keeps
 * the key in memory until the destructor wipes it. Only sealing may make a key file; opening
 * reports a missing or unusable key as a value that does not open.
 */
#include "shared/secret/SecretSeal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/Files.h"
#include "shared/web/HttpAuth.h"

namespace tw {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool IsBase64Text(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  return true;
}

// Writes the key into a private temporary file and links it to its name, so
// that of two programs making a key at once one wins and both use its key.
bool CreateKeyFile(const std::string& fileName, const std::string& text) {
  const std::string dir = ExtractFileDir(fileName);
  if (!dir.empty() && !DirectoryExists(dir)) {
    if (!ForceDirectories(dir)) return false;
    ::chmod(dir.c_str(), 0700);
  }
  // The temporary file sits in the key's own folder because link() cannot cross file systems.
  // mkostemp fills in the X's in place, so tmp then holds the real name.
  std::string tmp = JoinPath(dir.empty() ? "." : dir, "." + ExtractFileName(fileName) + ".XXXXXX");
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as a failure, and the data is synced before link() gives it the key's
  // name, so a partly written key does not appear there.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // link() refuses a name that exists, where rename() would replace it. EEXIST is a success here
  // because LoadKey reads the file back and so takes up the key that won.
  ok = ok && (::link(tmp.c_str(), fileName.c_str()) == 0 || errno == EEXIST);
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

TSecretSeal::TSecretSeal(std::string keyFileName) : fKeyFileName(std::move(keyFileName)) {}

TSecretSeal::~TSecretSeal() { OPENSSL_cleanse(fKey.data(), fKey.size()); }

bool TSecretSeal::LoadKey(bool create) {
  // fKey is set only after its length has been checked, so a full length means the file need not
  // be read again.
  if (fKey.size() == kKeyBytes) return true;
  if (!FileExists(fKeyFileName)) {
    if (!create) return false;
    std::string key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
      throw ESecretSealError("No random bytes for a new secret key.");
    std::string text = EncodeBase64(key) + "\n";
    OPENSSL_cleanse(key.data(), key.size());
    const bool made = CreateKeyFile(fKeyFileName, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!made) throw ESecretSealError("Unable to create the secret key file " + fKeyFileName + ".");
  }
  std::string error;
  // Read even when a key was just made, as another program's file may have taken the name first.
  std::optional<std::string> text = ReadWholeFile(fKeyFileName, &error);
  if (!text) {
    if (!create) return false;
    throw ESecretSealError(error);
  }
  const std::string b64 = Trimmed(*text);
  // Text outside the Base64 alphabet gives an empty key, which the length check below turns down.
  std::string key = IsBase64Text(b64) ? DecodeBase64(b64) : std::string();
  OPENSSL_cleanse(text->data(), text->size());
  if (key.size() != kKeyBytes) {
    if (!create) return false;
    throw ESecretSealError("The secret key file " + fKeyFileName + " holds no key.");
  }
  fKey = std::move(key);
  return true;
}

std::string TSecretSeal::Seal(std::string_view plain) {
  if (plain.empty()) return {};
  LoadKey(true);
  // GCM output is as long as its input, so a 2-byte secret takes 12 + 2 + 16 = 30 bytes, or 40
  // Base64 characters after the prefix.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonceBytes) != 1) throw ESecretSealError("No random bytes for a nonce.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(fKey.data());
  // The nonce length is set between the two init calls because it must be known before the nonce
  // is passed in. The tag can be fetched only after EncryptFinal.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceBytes + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kNonceBytes + plain.size()) != 1)
    throw ESecretSealError("The secret could not be sealed.");
  return std::string(kPrefix) + EncodeBase64(out);
}

std::optional<std::string> TSecretSeal::TryOpen(std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  const std::string_view b64 = stored.substr(kPrefix.size());
  if (!IsBase64Text(b64)) return std::nullopt;
  const std::string raw = DecodeBase64(b64);
  // Under 28 bytes there is no room for a nonce and a tag, and the subtraction for n below would
  // wrap around.
  if (raw.size() < kNonceBytes + kTagBytes) return std::nullopt;
  try {
    if (!LoadKey(false)) return std::nullopt;
  } catch (const ESecretSealError&) {
    return std::nullopt;
  }
  const size_t n = raw.size() - kNonceBytes - kTagBytes;
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  std::string plain(n, '\0');
  std::string tag = raw.substr(kNonceBytes + n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(fKey.data());
  // DecryptUpdate writes plain text that is still unverified. DecryptFinal checks the tag, so the
  // tag must be set before it, and its result decides whether plain is returned.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceBytes,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::string TSecretSeal::Open(std::string_view stored) {
  std::optional<std::string> plain = TryOpen(stored);
  return plain ? *plain : std::string(stored);
}

}  // namespace tw
