#include "shared/config/AudioLoggerPasswords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/testing/TempDir.h"
#include "core/Files.h"

namespace tw {
namespace {

// Digests from md5sum of the salted texts.
const std::string kEmptyUser = "40c2f018912deab9d6a82448700783de";   // "VWP_TAPEBOX_KEYRING::plainlisten"
const std::string kEmptyAdmin = "730f580d4ede1a96f46db1b6046f99fd";  // "VWP_TAPEBOX_KEYRING::chiefmarshal"
const std::string kSecretAdmin = "8d9bd1d323617f429b0a5993edc97451";
const std::string kSecretUser = "78e0c66bf14c000bea79e02e933e37d9";
const std::string kUmlautUser = "2a38de8883a738eb206553f3f6dab0af";  // "Grüße" in UTF-8

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AccountsTest : public ::testing::Test {
 protected:
  // A store where the default administrator password is "secret", and one without a default.
  std::string WithDefault() {
    std::string p = dir.File("with-default.txt");
    if (!FileExists(p)) {
      EXPECT_TRUE(SetDefaultAdminPassword("secret", p));
    }
    return p;
  }
  std::string NoDefault() const { return dir.File("no-default.txt"); }
  std::string Keys() const { return dir.File(kLoggerKeysFileName); }

  testing::TempDir dir;
};

TEST_F(AccountsTest, DigestsMatchMd5sum) {
  struct {
    std::string password;
    TAudioLoggerAccountType account;
    std::string digest;
  } const cases[] = {
      {"", at_BasicUser, kEmptyUser}, {"", at_Admin, kEmptyAdmin},     {"secret", at_Admin, kSecretAdmin},
      {"secret", at_BasicUser, kSecretUser}, {"Grüße", at_BasicUser, kUmlautUser}, {"secret", at_None, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountPasswordDigest(c.password, c.account), c.digest) << c.password;

  const std::string p30(30, 'p');
  std::string q30 = p30;
  q30.back() = 'q';
  EXPECT_NE(AccountPasswordDigest(p30, at_BasicUser), AccountPasswordDigest(q30, at_BasicUser));
}

TEST_F(AccountsTest, FreshObjectWithADefault) {
  TAudioLoggerPasswords pw(WithDefault());
  EXPECT_EQ(pw.AdminPwd(), kSecretAdmin);
  EXPECT_EQ(pw.BasicUserPwd(), kEmptyUser);
  EXPECT_TRUE(pw.HasAdminPassword());
  EXPECT_EQ(pw.ValidateAdminPassword("secret"), at_Admin);
  EXPECT_EQ(pw.ValidateUserPassword(""), at_BasicUser);
  EXPECT_EQ(pw.ValidateAdminPassword("Secret"), at_None);
  EXPECT_EQ(pw.ValidateUserPassword("secret"), at_None);
  EXPECT_EQ(pw.ValidateAdminPassword(""), at_None);

  pw.SetBasicUserPwd("listen");
  EXPECT_EQ(pw.ValidateUserPassword("listen"), at_BasicUser);
  EXPECT_EQ(pw.ValidateUserPassword(""), at_None);
  pw.SetAdminPwd("boss");
  EXPECT_EQ(pw.ValidateAdminPassword("boss"), at_Admin);
  EXPECT_EQ(pw.ValidateAdminPassword("secret"), at_None);
}

TEST_F(AccountsTest, AdministratorRefusedWithoutDefaultOrKey2) {
  TAudioLoggerPasswords pw(NoDefault());
  EXPECT_EQ(pw.AdminPwd(), "");
  EXPECT_FALSE(pw.HasAdminPassword());
  for (const char* p : {"", "secret", "admin", "password"}) EXPECT_EQ(pw.ValidateAdminPassword(p), at_None) << p;
  EXPECT_EQ(pw.ValidateUserPassword(""), at_BasicUser);

  // Saved without "key2"; loading it back still refuses the administrator.
  ASSERT_TRUE(pw.SaveToFile(Keys()));
  EXPECT_EQ(testing::ReadFile(Keys()), "key1=" + kEmptyUser + "\r\n");
  TAudioLoggerPasswords back(NoDefault());
  back.SetAdminPwd("will be replaced");
  ASSERT_TRUE(back.LoadFromFile(Keys()));
  EXPECT_EQ(back.ValidateAdminPassword("will be replaced"), at_None);
  EXPECT_FALSE(back.HasAdminPassword());

  // A file with "key2" gives the administrator its password even without a default.
  testing::WriteFile(Keys(), "key2=" + kSecretAdmin + "\r\n");
  ASSERT_TRUE(back.LoadFromFile(Keys()));
  EXPECT_EQ(back.ValidateAdminPassword("secret"), at_Admin);
  // No "key1": no password is accepted for the user.
  for (const char* p : {"", "secret"}) EXPECT_EQ(back.ValidateUserPassword(p), at_None);
}

TEST_F(AccountsTest, SaveAndLoadReproduceBothDigests) {
  TAudioLoggerPasswords pw(NoDefault());
  pw.SetBasicUserPwd("listen");
  pw.SetAdminPwd("boss");
  ASSERT_TRUE(pw.SaveToFile(Keys()));
  const std::string text = testing::ReadFile(Keys());
  EXPECT_EQ(text, "key1=" + AccountPasswordDigest("listen", at_BasicUser) + "\r\nkey2=" +
                      AccountPasswordDigest("boss", at_Admin) + "\r\n");
  EXPECT_EQ(ModeOf(Keys()), 0600u);
  TAudioLoggerPasswords back(WithDefault());
  ASSERT_TRUE(back.LoadFromFile(Keys()));
  EXPECT_EQ(back.AdminPwd(), pw.AdminPwd());
  EXPECT_EQ(back.BasicUserPwd(), pw.BasicUserPwd());
  EXPECT_EQ(back.ValidateAdminPassword("secret"), at_None);  // the file's key2 wins over the default

  // With a default and no administrator digest, the default is saved as "key2".
  TAudioLoggerPasswords withDefault(WithDefault());
  ASSERT_TRUE(withDefault.SaveToFile(Keys()));
  EXPECT_EQ(testing::ReadFile(Keys()), "key1=" + kEmptyUser + "\r\nkey2=" + kSecretAdmin + "\r\n");

  // A failed save reports false and keeps the old file.
  std::filesystem::create_directory(dir.File("taken.keys"));
  EXPECT_FALSE(pw.SaveToFile(dir.File("taken.keys")));
  EXPECT_FALSE(pw.SaveToFile(dir.File("missing/folder.keys")));
}

struct KeyFileCase {
  const char* name;
  std::string file;
  std::string user;   // digest loaded for the user
  std::string admin;  // digest loaded for the administrator
};

TEST_F(AccountsTest, FileKeys) {
  const std::string other = AccountPasswordDigest("other", at_BasicUser);
  std::string upper = kSecretUser;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const KeyFileCase cases[] = {
      {"names in another case", "KEY1=" + kSecretUser + "\r\nKey2=" + kSecretAdmin + "\r\n", kSecretUser, kSecretAdmin},
      {"a blank before = is another name", "key1 =" + kSecretUser + "\r\nkey2=" + kSecretAdmin + "\r\n", "",
       kSecretAdmin},
      {"the first line of a name counts", "key1=" + kSecretUser + "\nkey1=" + other + "\n", kSecretUser, kSecretAdmin},
      {"upper-case hexadecimal is kept and never matches", "key1=" + upper + "\r\n", upper, kSecretAdmin},
      {"empty key1 and key2", "key1=\r\nkey2=\r\n", "", kSecretAdmin},
      {"order and other lines do not matter", "note\r\nkey2=" + kEmptyAdmin + "\rkey1=" + other, other, kEmptyAdmin},
      {"byte-order mark and a section header", "\xEF\xBB\xBF[x]\r\nkey1=" + other + "\r\n", other, kSecretAdmin},
      {"an empty file", "", "", kSecretAdmin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(Keys(), c.file);
    TAudioLoggerPasswords pw(WithDefault());
    ASSERT_TRUE(pw.LoadFromFile(Keys()));
    EXPECT_FALSE(pw.LoadFailed());
    EXPECT_EQ(pw.BasicUserPwd(), c.user);
    EXPECT_EQ(pw.AdminPwd(), c.admin);
    EXPECT_EQ(pw.ValidateUserPassword("secret"), c.user == kSecretUser ? at_BasicUser : at_None);
    EXPECT_EQ(pw.ValidateAdminPassword("secret"), c.admin == kSecretAdmin ? at_Admin : at_None);
  }
}

// A file that lets nobody in says why, account by account; which logins it
// accepts does not change.
TEST_F(AccountsTest, AFileThatLetsNobodyInSaysWhy) {
  std::string upper = "key1=" + kSecretUser + "\r\nkey2=" + kSecretAdmin + "\r\n";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string file;
    bool withDefault;
    std::string why;  // empty: someone can log in
  } cases[] = {
      {"an empty file", "", false,
       "the file is empty; it has no user's line \"key1=\"; it has no administrator's line \"key2=\" and no default "
       "administrator password is set."},
      {"empty digest lines", "key1=\r\nkey2=\r\n", false,
       "the user's line \"key1=\" is empty; the administrator's line \"key2=\" is empty and no default administrator "
       "password is set."},
      {"NUL bytes first", std::string(8, '\0') + "key2=" + kSecretAdmin, false,
       "it holds NUL bytes, and nothing after the first one is read; it has no user's line \"key1=\"; it has no "
       "administrator's line \"key2=\" and no default administrator password is set."},
      {"upper-case digests", upper, false,
       "the user's digest (\"key1\") holds upper-case letters, and digests match only in lower case; the "
       "administrator's digest (\"key2\") holds upper-case letters, and digests match only in lower case."},
      {"an administrator only", "key2=" + kSecretAdmin + "\r\n", false, ""},
      {"a user only", "key1=" + kSecretUser + "\r\n", false, ""},
      {"empty lines with a default administrator password", "key1=\r\nkey2=\r\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(Keys(), c.file);
    TAudioLoggerPasswords pw(c.withDefault ? WithDefault() : NoDefault());
    ASSERT_TRUE(pw.LoadFromFile(Keys()));
    const std::string why = pw.NoLoginReason();
    if (c.why.empty()) {
      EXPECT_EQ(why, "");
      continue;
    }
    EXPECT_EQ(why.rfind("Nobody can log in with the accounts file " + Keys() + ": ", 0), 0u) << why;
    EXPECT_EQ(why.substr(why.find(": ") + 2), c.why);
    EXPECT_EQ(pw.ValidateUserPassword("secret"), at_None);
    EXPECT_EQ(pw.ValidateAdminPassword("secret"), at_None);
  }
  // A missing file keeps the user's empty password: someone can log in.
  TAudioLoggerPasswords missing(NoDefault());
  EXPECT_FALSE(missing.LoadFromFile(dir.File("missing.keys")));
  EXPECT_EQ(missing.NoLoginReason(), "");
  // One that cannot be read says so.
  testing::WriteFile(Keys(), "key2=" + std::string(32, 'x'));
  EXPECT_FALSE(missing.LoadFromFile(Keys()));
  EXPECT_NE(missing.NoLoginReason().find("is damaged"), std::string::npos);
}

TEST_F(AccountsTest, UnreadableOrDamagedFileRefusesEveryLogin) {
  // A missing file keeps the digests of creation.
  TAudioLoggerPasswords pw(WithDefault());
  EXPECT_FALSE(pw.LoadFromFile(dir.File("missing.keys")));
  EXPECT_FALSE(pw.LoadFailed());
  EXPECT_EQ(pw.ValidateAdminPassword("secret"), at_Admin);
  EXPECT_EQ(pw.ValidateUserPassword(""), at_BasicUser);

  const struct {
    const char* name;
    std::function<std::string()> make;  // returns the path
  } cases[] = {
      {"a folder in place of the file",
       [&] {
         std::filesystem::create_directory(dir.File("folder.keys"));
         return dir.File("folder.keys");
       }},
      {"a digest cut short",
       [&] {
         testing::WriteFile(dir.File("torn.keys"), "key1=" + kEmptyUser + "\r\nkey2=" + kSecretAdmin.substr(0, 9));
         return dir.File("torn.keys");
       }},
      {"a digest of 32 characters that are no hexadecimal digits",
       [&] {
         testing::WriteFile(dir.File("text.keys"), "key2=" + std::string(32, 'x'));
         return dir.File("text.keys");
       }},
      {"text without a key line",
       [&] {
         testing::WriteFile(dir.File("noise.keys"), "\x89PNG\r\n\x1a\n key1 = value\x01\x02");
         return dir.File("noise.keys");
       }},
      {"a FIFO",
       [&] {
         ::mkfifo(dir.File("fifo.keys").c_str(), 0600);
         return dir.File("fifo.keys");
       }},
      {"a link to /dev/zero",
       [&] {
         ::symlink("/dev/zero", dir.File("zero.keys").c_str());
         return dir.File("zero.keys");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAudioLoggerPasswords failed(WithDefault());
    const std::string path = c.make();
    EXPECT_FALSE(failed.LoadFromFile(path));
    EXPECT_TRUE(failed.LoadFailed());
    EXPECT_NE(failed.LoadError().find(path), std::string::npos) << failed.LoadError();  // names the file
    EXPECT_EQ(failed.ValidateAdminPassword("secret"), at_None);
    EXPECT_EQ(failed.ValidateUserPassword(""), at_None);
    EXPECT_FALSE(failed.HasAdminPassword());
    // A later good file is accepted again.
    testing::WriteFile(Keys(), "key1=" + kSecretUser + "\r\n");
    ASSERT_TRUE(failed.LoadFromFile(Keys()));
    EXPECT_FALSE(failed.LoadFailed());
    EXPECT_EQ(failed.ValidateUserPassword("secret"), at_BasicUser);
  }
}

TEST_F(AccountsTest, DefaultAdministratorPasswordSetting) {
  const std::string store = dir.File("sys/accounts.txt");
  EXPECT_EQ(ReadDefaultAdminDigest(store), "");
  ASSERT_TRUE(SetDefaultAdminPassword("s3cr3t-Pa55", store));
  EXPECT_EQ(ModeOf(store), 0600u);
  EXPECT_EQ(testing::ReadFile(store).find("s3cr3t"), std::string::npos);  // only the digest is stored
  EXPECT_EQ(ReadDefaultAdminDigest(store), AccountPasswordDigest("s3cr3t-Pa55", at_Admin));
  TAudioLoggerPasswords pw(store);
  EXPECT_EQ(pw.ValidateAdminPassword("s3cr3t-Pa55"), at_Admin);

  ASSERT_TRUE(ClearDefaultAdminPassword(store));
  EXPECT_EQ(ReadDefaultAdminDigest(store), "");
  EXPECT_EQ(TAudioLoggerPasswords(store).ValidateAdminPassword("s3cr3t-Pa55"), at_None);
  EXPECT_TRUE(ClearDefaultAdminPassword(dir.File("never-written.txt")));

  // A password written in clear where the digest belongs is not taken.
  testing::WriteFile(store, std::string("[") + kDefaultAdminRegistryKey + "]\n" + kDefaultAdminRegistryValue +
                                "=plaintext\n");
  std::string problem;
  EXPECT_EQ(ReadDefaultAdminDigest(store, &problem), "");
  EXPECT_FALSE(problem.empty());
  TAudioLoggerPasswords plain(store);
  EXPECT_EQ(plain.ValidateAdminPassword("plaintext"), at_None);
  EXPECT_FALSE(plain.DefaultAdminProblem().empty());

  testing::ScopedEnv env("TAPEWARDEN_ACCOUNTS_STORE", dir.File("env.txt"));
  EXPECT_EQ(DefaultAdminStorePath(), dir.File("env.txt"));
  EXPECT_EQ(AccountsFileFor("/opt/tw/Tapewarden.config"), "/opt/tw/Tapewarden.keys");
}

TEST(AccountsConcurrencyTest, ValidationsRunAlongsideChangesAndLoads) {
  testing::TempDir dir;
  const std::string store = dir.File("accounts.txt");
  ASSERT_TRUE(SetDefaultAdminPassword("secret", store));
  TAudioLoggerPasswords pw(store);
  pw.SetBasicUserPwd("listen");
  ASSERT_TRUE(pw.SaveToFile(dir.File("a.keys")));

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        // The digests only ever change between these same two values.
        if (pw.ValidateUserPassword("listen") != at_BasicUser) ++wrong;
        if (pw.ValidateAdminPassword("secret") != at_Admin) ++wrong;
        if (pw.ValidateUserPassword("nope") != at_None) ++wrong;
      }
    });
  for (int i = 0; i < 200; ++i) {
    pw.SetBasicUserPwd("listen");
    pw.SetAdminPwd("secret");
    ASSERT_TRUE(pw.LoadFromFile(dir.File("a.keys")));
    ASSERT_TRUE(pw.SaveToFile(dir.File("b.keys")));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tw
