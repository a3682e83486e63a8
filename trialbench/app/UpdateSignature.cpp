/*
 * Checks a detached signature over an open file with OpenSSL. The key text is brought into PEM
 * form and parsed, and the key's type then decides how the file is read: whole for Ed25519 and
 * Ed448, in blocks through SHA-256 for the others. Each refusal returns false with its own
 * sentence.
 */
#include "trialbench/app/UpdateSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace tw {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

struct TKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;

// A key given as Base64 on one line becomes the PEM text of the same DER bytes.
std::string AsPem(std::string_view key) {
  // Text with a PEM header is passed on as it is; anything else is taken for the bare Base64 body.
  if (key.find("-----BEGIN") != std::string_view::npos) return std::string(key);
  std::string body;
  for (char c : key)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // PEM lines hold 64 characters: a body of 100 becomes one line of 64 and one of 36.
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

TKey ReadPublicKey(std::string_view text) {
  const std::string pem = AsPem(text);
  // The BIO reads straight from pem's memory without a copy, so pem must live until the BIO is
  // freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  TKey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Reads the file at handle from offset on into buf; bytes read, -1 on failure.
ssize_t ReadAt(int handle, std::vector<unsigned char>& buf, off_t offset) {
  for (;;) {
    // pread leaves the descriptor's own position alone, so it does not matter where the download
    // left it. A call broken off by a signal is repeated.
    const ssize_t n = ::pread(handle, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

bool VerifyFileSignature(int handle, std::string_view signature, std::string_view publicKey, std::string* error) {
  // What OpenSSL queued about a refusal is not left for the next caller.
  struct TClearErrors {
    ~TClearErrors() { ERR_clear_error(); }
  } clearErrors;
  // The key is looked at before the signature, so a missing key is reported even when the package
  // is unsigned too.
  if (publicKey.empty()) {
    SetError(error, "No key for checking update packages is set.");
    return false;
  }
  TKey key = ReadPublicKey(publicKey);
  if (!key) {
    SetError(error, "The key for checking update packages cannot be read.");
    return false;
  }
  if (signature.empty()) {
    SetError(error, "The update package is not signed.");
    return false;
  }
  struct stat st {};
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetError(error, "The update package cannot be read.");
    return false;
  }
  const int type = EVP_PKEY_get_base_id(key.get());
  const bool wholeMessage = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448;
  std::unique_ptr<EVP_MD_CTX, TContextFree> ctx(EVP_MD_CTX_new());
  // Ed25519 and Ed448 do their own hashing, and OpenSSL wants no digest named for them.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, wholeMessage ? nullptr : EVP_sha256(), nullptr, key.get()) != 1) {
    SetError(error, "The key for checking update packages cannot be used.");
    return false;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  int verdict = 0;
  if (wholeMessage) {
    // These keys sign the message in one piece.
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    // A count that differs from the size fstat gave refuses the package. An empty file skips the
    // read, as there is nothing to fetch.
    if (!bytes.empty() && ReadAt(handle, bytes, 0) != st.st_size) {
      SetError(error, "The update package cannot be read.");
      return false;
    }
    verdict = EVP_DigestVerify(ctx.get(), sig, signature.size(), bytes.data(), bytes.size());
  } else {
    // A file of 150000 bytes is read as 65536, 65536 and 18928 bytes; the next read gives 0 and
    // ends the loop.
    std::vector<unsigned char> buf(65536);
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ReadAt(handle, buf, offset);
      if (n < 0) {
        SetError(error, "The update package cannot be read.");
        return false;
      }
      if (n == 0) break;
      EVP_DigestVerifyUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
      offset += n;
    }
    verdict = EVP_DigestVerifyFinal(ctx.get(), sig, signature.size());
  }
  // OpenSSL answers 1 for a match, 0 for a mismatch and may give a negative value for other
  // errors, so anything but 1 is a refusal.
  if (verdict != 1) {
    SetError(error, "The signature of the update package does not match it.");
    return false;
  }
  return true;
}

}  // namespace tw
