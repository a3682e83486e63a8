#pragma once
// What the launcher's tests share: signing keys made with the openssl
// program, stand-ins for the installed-products layer and the package
// launcher, and the update package the test server offers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "trialbench/app/InstalledProducts.h"
#include "trialbench/app/PackageLauncher.h"
#include "client/testing/GfsTestServer.h"

namespace tw::testing {

inline constexpr const char* kUpdateUser = "Updates";
inline constexpr const char* kUpdatePassword = "pkg-secret";
inline constexpr const char* kPackageUri = "/_dynupdate/QUVSentrovaServer64-Demo.msi";

// A key pair of the openssl program ("rsa" or "ed25519") in a folder of its own.
class TSigningKey {
 public:
  explicit TSigningKey(const std::string& kind) : fDir("tw-signkey") {
    fPrivate = fDir.File("key.pem");
    const std::vector<std::string> make =
        kind == "rsa" ? std::vector<std::string>{"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                                                 "rsa_keygen_bits:2048", "-out", fPrivate}
                      : std::vector<std::string>{"openssl", "genpkey", "-quiet", "-algorithm", "ED25519", "-out", fPrivate};
    fEd = kind != "rsa";
    std::string out;
    if (RunProgram(make, &out) != 0) ADD_FAILURE() << out;
    if (RunProgram({"openssl", "pkey", "-in", fPrivate, "-pubout", "-out", fDir.File("pub.pem")}, &out) != 0)
      ADD_FAILURE() << out;
    fPublic = ReadFile(fDir.File("pub.pem"));
  }
  // The public key as PEM text.
  const std::string& PublicPem() const { return fPublic; }
  // The public key as one line of Base64 (the PEM body).
  std::string PublicBase64() const {
    std::string body;
    for (const std::string& line : SplitLines(fPublic))
      if (line.rfind("-----", 0) != 0) body += line;
    return body;
  }
  // A signature of bytes, as the update share's keeper makes it.
  std::string Sign(const std::string& bytes) const {
    const std::string in = fDir.File("message"), sig = fDir.File("message.sig");
    WriteFile(in, bytes);
    std::string out;
    const std::vector<std::string> sign =
        fEd ? std::vector<std::string>{"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", fPrivate, "-in", in, "-out", sig}
            : std::vector<std::string>{"openssl", "dgst", "-sha256", "-sign", fPrivate, "-out", sig, in};
    if (RunProgram(sign, &out) != 0) ADD_FAILURE() << out;
    return ReadFile(sig);
  }

 private:
  TempDir fDir;
  std::string fPrivate, fPublic;
  bool fEd = false;
};

// One key of each kind for the whole test program (making them takes a while).
inline const TSigningKey& RsaKey() {
  static const TSigningKey key("rsa");
  return key;
}
inline const TSigningKey& OtherRsaKey() {
  static const TSigningKey key("rsa");
  return key;
}
inline const TSigningKey& Ed25519Key() {
  static const TSigningKey key("ed25519");
  return key;
}

// Answers every command with the same output and exit code (as dpkg-query
// or the service program would); records what it was given. Any thread may run it.
class TScriptedRunner final : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, std::string* out) override {
    std::lock_guard<std::mutex> lock(fLock);
    Calls.push_back(argv);
    if (out) *out = Output;
    return Code;
  }
  std::vector<std::vector<std::string>> Calls;
  std::string Output;
  int Code = 0;

 private:
  std::mutex fLock;
};

// Installed versions by product code; records what was asked.
class TFakeProducts final : public TInstalledProducts {
 public:
  std::string InstalledVersion(const std::string& productCode) override {
    Asked.push_back(productCode);
    auto it = Versions.find(productCode);
    return it == Versions.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> Versions;
  std::vector<std::string> Asked;
};

// Records each package handed over: its name and the bytes read through the
// descriptor it came with.
class TFakePackageLauncher final : public TPackageLauncher {
 public:
  struct TLaunch {
    std::string Path;
    std::string Bytes;
    bool SameFile = false;  // the descriptor is the file at Path
    mode_t Mode = 0;
  };
  bool Launch(int handle, const std::string& path, std::string* error) override {
    TLaunch l;
    l.Path = path;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(handle, buf, sizeof buf, at)) > 0; at += n) l.Bytes.append(buf, static_cast<size_t>(n));
    struct stat byHandle {}, byName {};
    l.SameFile = ::fstat(handle, &byHandle) == 0 && ::stat(path.c_str(), &byName) == 0 &&
                 byHandle.st_ino == byName.st_ino && byHandle.st_dev == byName.st_dev;
    l.Mode = byHandle.st_mode & 07777;
    Launches.push_back(l);
    if (!Refusal.empty() && error) *error = Refusal;
    return Refusal.empty();
  }
  std::vector<TLaunch> Launches;
  std::string Refusal;  // set: every launch fails with it
};

// The update package of the tests: bytes, properties and its signature on
// the server.
inline std::vector<std::string> PackageProperties(const std::string& version, const std::string& code = "tapewarden") {
  return {"ProductCode=" + code, "ProductVersion=" + version, "Created=45000.5", "Modified=45001.25"};
}

inline void OfferPackage(TGfsTestServer& server, const std::string& bytes, const std::vector<std::string>& properties,
                         const std::string& signature) {
  server.PutFile(kPackageUri, bytes, properties);
  if (signature.empty())
    server.RemoveFile(std::string(kPackageUri) + ".sig");
  else
    server.PutFile(std::string(kPackageUri) + ".sig", signature);
}

}  // namespace tw::testing
