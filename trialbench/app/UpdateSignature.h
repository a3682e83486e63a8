#pragma once
// The check of a downloaded update package: a detached signature over the
// package's bytes, made with the private key of the update share's keeper
// and checked with its public key.
//
//   openssl dgst -sha256 -sign key.pem -out package.sig package      (RSA, EC)
//   openssl pkeyutl -sign -rawin -inkey key.pem -in package -out package.sig   (Ed25519)
#include <string>
#include <string_view>

namespace tw {

// Checks signature (raw bytes, as openssl writes them) over the bytes of
// the file open at handle, from its start to its end. publicKey: a PEM
// public key, or the Base64 text of its DER form on one line. RSA and EC
// keys sign the SHA-256 digest, Ed25519 and Ed448 keys the bytes
// themselves. False with the reason (a sentence) in *error.
bool VerifyFileSignature(int handle, std::string_view signature, std::string_view publicKey, std::string* error);

}  // namespace tw
