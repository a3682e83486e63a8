/*
 * Exercises sealing and opening against key files in temporary folders: the round trip and file
 * modes, values that must not open, and a key file with unusable content. Separate TSecretSeal
 * instances play separate runs or users.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "shared/secret/SecretSeal.h"

namespace tw {
namespace {

using testing::TempDir;

// Gives 0 when stat fails, so a missing path cannot match the modes expected below.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(SecretSealTest, SealsUnderAPrivateKeyAndOpensAgain) {
  TempDir dir("tw-seal");
  const std::string keyFile = dir.File("secure/Settings/Secrets.key");
  TSecretSeal seal(keyFile);
  const std::string a = seal.Seal("s3cret pass");
  const std::string b = seal.Seal("s3cret pass");
  EXPECT_TRUE(TSecretSeal::IsSealed(a));
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_NE(a, b) << "every seal draws a new nonce";
  EXPECT_EQ(seal.Open(a), "s3cret pass");
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  EXPECT_EQ(ModeOf(dir.File("secure/Settings")), 0700u);
  EXPECT_EQ(seal.Seal(""), "") << "nothing to hide";

  // Another instance (another run of the program) reads the same key.
  TSecretSeal later(keyFile);
  EXPECT_EQ(later.Open(b), "s3cret pass");
  EXPECT_EQ(later.Open("plain old value"), "plain old value");
}

TEST(SecretSealTest, AValueThatDoesNotOpenIsReportedOrKeptAsItStands) {
  TempDir dir("tw-seal");
  TSecretSeal mine(dir.File("mine.key"));
  TSecretSeal other(dir.File("other.key"));
  const std::string sealed = mine.Seal("pw");
  std::string tampered = sealed;
  // The sealed text is 3 + 40 characters without padding, for 12 + 2 + 16 = 30 bytes, so this
  // character falls inside the tag.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // With a key of its own, the other instance fails below for the wrong key and not for a missing
  // file.
  other.Seal("make the other key");
  // QUJD decodes to the 3 bytes ABC, under the 28 that a nonce and tag need.
  for (const std::string& bad : {tampered, std::string("p1:"), std::string("p1:%%%"), std::string("p1:QUJD")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mine.TryOpen(bad).has_value());
    EXPECT_EQ(mine.Open(bad), bad);
  }
  EXPECT_FALSE(other.TryOpen(sealed).has_value()) << "another user's key";
  TSecretSeal none(dir.File("missing.key"));
  EXPECT_FALSE(none.TryOpen(sealed).has_value());
  EXPECT_FALSE(FileExists(dir.File("missing.key"))) << "opening makes no key";
}

TEST(SecretSealTest, ADamagedKeyFileIsNeverReplaced) {
  TempDir dir("tw-seal");
  const std::string keyFile = dir.File("bad.key");
  // The spaces are outside the Base64 alphabet, so no key is decoded from this.
  testing::WriteFile(keyFile, "not a key\n");
  TSecretSeal seal(keyFile);
  EXPECT_THROW(seal.Seal("pw"), ESecretSealError);
  EXPECT_EQ(testing::ReadFile(keyFile), "not a key\n");
}

}  // namespace
}  // namespace tw
