/*
 * Checks how the user and administrator digests are made, stored in a keys file and compared at
 * login. The AccountsTest fixture gives each test its own temporary folder and two possible stores
 * for the default administrator password, one set to "secret" and one never written. The file
 * tests construct the object with a store, load a keys file written beforehand, and then ask which
 * passwords are accepted and what AccountProblems reports. The default stands in only where the
 * file gives the administrator no digest. A last test runs logins in several threads while digests
 * are set, loaded and saved.
 */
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
// The account enters the digest, so one password gives different digests for the administrator and
// the user, and one cannot serve as the other.
const std::string kSecretAdmin = "8d0237a09349ffbab9ea9f725580b38c";
const std::string kSecretUser = "788409ad3635654b117275a01bcde2a3";
const std::string kUmlautUser = "2a38de8883a738eb206553f3f6dab0af";  // "Grüße" in UTF-8

// Returns the permission bits, or 0 when the path cannot be examined, which never equals the 0600
// the tests expect.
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
      // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
      // function that returns a string.
      EXPECT_TRUE(SetDefaultAdminPassword("secret", p));
    }
    return p;
  }
  // Only names the file; no test writes to it, so reading it finds no default.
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

  // Two 30-character passwords that differ only in the last character: the digest must reach to
  // the end of the password.
  const std::string p30(30, 'p');
  std::string q30 = p30;
  q30.back() = 'q';
  EXPECT_NE(AccountPasswordDigest(p30, at_BasicUser), AccountPasswordDigest(q30, at_BasicUser));
}

TEST_F(AccountsTest, FreshObjectWithADefault) {
  TAudioLoggerPasswords pw(WithDefault());
  // Without a loaded file the administrator has the default's digest and the user that of the
  // empty password.
  EXPECT_EQ(pw.AdminPwd(), kSecretAdmin);
  EXPECT_EQ(pw.BasicUserPwd(), kEmptyUser);
  EXPECT_TRUE(pw.HasAdminPassword());
  EXPECT_EQ(pw.ValidateAdminPassword("secret"), at_Admin);
  EXPECT_EQ(pw.ValidateUserPassword(""), at_BasicUser);
  // Letter case matters, and the administrator's password does not open the user account.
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
  // With no digest there is nothing a password could match, so even the empty one is refused.
  for (const char* p : {"", "secret", "admin", "password"}) EXPECT_EQ(pw.ValidateAdminPassword(p), at_None) << p;
  EXPECT_EQ(pw.ValidateUserPassword(""), at_BasicUser);

  // Saved without "key2"; loading it back still refuses the administrator.
  ASSERT_TRUE(pw.SaveToFile(Keys()));
  EXPECT_EQ(testing::ReadFile(Keys()), "key1=" + kEmptyUser + "\r\n");
  TAudioLoggerPasswords back(NoDefault());
  // Set beforehand to show that a load replaces the digest in memory even when the file has no
  // key2 line.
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
  // The user's line comes first, both end in CR LF, and each digest is made for its own account.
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
  // A folder already has this name, so the file cannot be put there; in the next check the parent
  // folder does not exist.
  EXPECT_FALSE(pw.SaveToFile(dir.File("taken.keys")));
  EXPECT_FALSE(pw.SaveToFile(dir.File("missing/folder.keys")));
}

// One keys file and the digests the object should hold after loading it. For the administrator
// that is the default's digest, kSecretAdmin, where the file has none.
struct KeyFileCase {
  const char* name;
  std::string file;
  std::string user;   // digest loaded for the user
  std::string admin;  // digest loaded for the administrator
};

TEST_F(AccountsTest, FileKeys) {
  // A further digest, neither the default's nor that of "secret", so that it is clear which line
  // was taken.
  const std::string other = AccountPasswordDigest("other", at_BasicUser);
  std::string upper = kSecretUser;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A name must stand directly before the equals sign, in any letter case, and its first line
  // wins. CR, LF and CR LF all end a line, and the last line needs no ending. An empty key2 leaves
  // the default in force, while an empty key1 leaves the user without a digest.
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
    // Odd content is no failed load; that state is for a file that cannot be read.
    EXPECT_FALSE(pw.LoadFailed());
    EXPECT_EQ(pw.BasicUserPwd(), c.user);
    EXPECT_EQ(pw.AdminPwd(), c.admin);
    // The expected result follows from the digest in the table: the upper-case form differs from
    // kSecretUser as text and so gives at_None.
    EXPECT_EQ(pw.ValidateUserPassword("secret"), c.user == kSecretUser ? at_BasicUser : at_None);
    EXPECT_EQ(pw.ValidateAdminPassword("secret"), c.admin == kSecretAdmin ? at_Admin : at_None);
  }
}

// Each account's line is judged on its own: one that is damaged, empty,
// missing, in upper case or cut short disables that account only (the
// administrator falls back to the default administrator password when its
// line is missing or empty), and every account that cannot log in is named
// with the file and what is wrong.
TEST_F(AccountsTest, EachAccountIsJudgedOnItsOwn) {
  const std::string user = "key1=" + kSecretUser + "\r\n", admin = "key2=" + kSecretAdmin + "\r\n";
  const std::string F = "the accounts file " + Keys();
  // Used on whole lines, so key1 becomes KEY1 too; names match in any case, so only the digest's
  // letters cause the refusal.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string damagedUser = "The user account cannot log in: its digest (\"key1\") in " + F +
                                  " is damaged: it is not 32 hexadecimal digits.";
  const std::string damagedAdmin = "The administrator account cannot log in: its digest (\"key2\") in " + F +
                                   " is damaged: it is not 32 hexadecimal digits.";
  const std::string noDefault = " and no default administrator password is set.";
  // Which password the administrator gets in with: none, the file's "secret" or the store's
  // "fallback".
  enum Admin { Refused, FilePassword, DefaultPassword };
  // The rows first vary one account's line while the other stays good, then the file as a whole. A
  // digest cut to 9 or 31 characters counts as damaged, and so does one with a blank after it. A
  // damaged or upper-case key2 refuses the administrator even with a default set; only a missing
  // or empty one lets the default in.
  const struct {
    const char* name;
    std::string file;  // "-": no file at all
    bool withDefault;  // the default administrator password is "fallback"
    bool userLogsIn;   // with "secret"
    Admin admin;
    std::vector<std::string> problems;
  } rows[] = {
      {"both good", user + admin, false, true, FilePassword, {}},
      // The user's line.
      {"user: damaged", "key1=" + std::string(32, 'x') + "\r\n" + admin, false, false, FilePassword, {damagedUser}},
      {"user: cut short", "key1=" + kSecretUser.substr(0, 9) + "\r\n" + admin, false, false, FilePassword,
       {damagedUser}},
      {"user: a blank after the digest", "key1=" + kSecretUser + " \r\n" + admin, false, false, FilePassword,
       {damagedUser}},
      {"user: empty", "key1=\r\n" + admin, false, false, FilePassword,
       {"The user account cannot log in: the user's line \"key1=\" of " + F + " is empty."}},
      {"user: missing", admin, false, false, FilePassword,
       {"The user account cannot log in: " + F + " has no user's line \"key1=\"."}},
      {"user: upper case", upper(user) + admin, false, false, FilePassword,
       {"The user account cannot log in: its digest (\"key1\") in " + F +
        " holds upper-case letters, and digests match only in lower case."}},
      // The administrator's line.
      {"administrator: damaged", user + "key2=" + std::string(32, 'x') + "\r\n", true, true, Refused, {damagedAdmin}},
      {"administrator: cut short", user + "key2=" + kSecretAdmin.substr(0, 9), true, true, Refused, {damagedAdmin}},
      {"administrator: empty, a default", user + "key2=\r\n", true, true, DefaultPassword, {}},
      {"administrator: empty, no default", user + "key2=\r\n", false, true, Refused,
       {"The administrator account cannot log in: the administrator's line \"key2=\" of " + F + " is empty" +
        noDefault}},
      {"administrator: missing, a default", user, true, true, DefaultPassword, {}},
      {"administrator: missing, no default", user, false, true, Refused,
       {"The administrator account cannot log in: " + F + " has no administrator's line \"key2=\"" + noDefault}},
      {"administrator: upper case", user + upper(admin), true, true, Refused,
       {"The administrator account cannot log in: its digest (\"key2\") in " + F +
        " holds upper-case letters, and digests match only in lower case."}},
      // The file as a whole.
      {"both damaged", "key1=" + kSecretUser.substr(1) + "\r\nkey2=" + kSecretAdmin.substr(1), true, false, Refused,
       {damagedUser, damagedAdmin}},
      {"an empty file", "", false, false, Refused,
       {"The user account cannot log in: " + F + " has no user's line \"key1=\" (the file is empty).",
        "The administrator account cannot log in: " + F + " has no administrator's line \"key2=\" (the file is empty)" +
            noDefault}},
      {"text without a key line", "\x89PNG\r\n\x1a\n key1 = value\x01\x02", true, false, DefaultPassword,
       {"The user account cannot log in: " + F + " has no user's line \"key1=\"."}},
      {"NUL bytes before the lines", std::string(8, '\0') + user + admin, false, false, Refused,
       {"The user account cannot log in: " + F +
            " has no user's line \"key1=\" (it holds NUL bytes, and nothing after the first one is read).",
        "The administrator account cannot log in: " + F +
            " has no administrator's line \"key2=\" (it holds NUL bytes, and nothing after the first one is read)" +
            noDefault}},
      // No file is no damage: a fresh object's digests stand.
      {"no file, no default", "-", false, false, Refused, {}},
      {"no file, a default", "-", true, false, DefaultPassword, {}},
  };
  // A default other than "secret", so that a login shows whether the file's or the store's digest
  // was used.
  const std::string fallbackStore = dir.File("fallback.txt");
  ASSERT_TRUE(SetDefaultAdminPassword("fallback", fallbackStore));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(Keys().c_str());
    // The file of the row before has been removed, so the rows marked "-" find none.
    if (r.file != "-") testing::WriteFile(Keys(), r.file);
    TAudioLoggerPasswords pw(r.withDefault ? fallbackStore : NoDefault());
    // True for each file that could be read, however damaged its lines; false only where there is
    // none.
    EXPECT_EQ(pw.LoadFromFile(Keys()), r.file != "-");
    EXPECT_FALSE(pw.LoadFailed());
    // Without a file the user keeps the empty password of a fresh object.
    EXPECT_EQ(pw.ValidateUserPassword(r.file == "-" ? "" : "secret"), r.file == "-" || r.userLogsIn ? at_BasicUser : at_None);
    EXPECT_EQ(pw.ValidateAdminPassword("secret"), r.admin == FilePassword ? at_Admin : at_None);
    EXPECT_EQ(pw.ValidateAdminPassword("fallback"), r.admin == DefaultPassword ? at_Admin : at_None);
    EXPECT_EQ(pw.HasAdminPassword(), r.admin != Refused);
    // Compared as a whole list: the user's problem comes before the administrator's, and accounts
    // that can log in are not named.
    EXPECT_EQ(pw.AccountProblems(), r.problems);
  }
  // A default that is no digest is named as the reason it cannot stand in.
  const std::string plain = dir.File("plain.txt");
  testing::WriteFile(plain, std::string("[") + kDefaultAdminRegistryKey + "]\n" + kDefaultAdminRegistryValue +
                                "=plaintext\n");
  // Only the user's line, so the administrator depends on the default, which cannot be used.
  testing::WriteFile(Keys(), user);
  TAudioLoggerPasswords pw(plain);
  ASSERT_TRUE(pw.LoadFromFile(Keys()));
  EXPECT_EQ(pw.AccountProblems(),
            std::vector<std::string>{"The administrator account cannot log in: " + F +
                                     " has no administrator's line \"key2=\" and the default administrator password "
                                     "cannot be used (" + pw.DefaultAdminProblem() + ")."});
  // Nothing loaded yet: nothing to say.
  EXPECT_EQ(TAudioLoggerPasswords(NoDefault()).AccountProblems(), std::vector<std::string>{});
}

TEST_F(AccountsTest, AFileThatCannotBeReadRefusesEveryLogin) {
  const struct {
    const char* name;
    std::function<std::string()> make;  // returns the path
  } cases[] = {
      {"a folder in place of the file",
       [&] {
         std::filesystem::create_directory(dir.File("folder.keys"));
         return dir.File("folder.keys");
       }},
      {"a FIFO",
       [&] {
         ::mkfifo(dir.File("fifo.keys").c_str(), 0600);
         // Opening a FIFO for reading normally waits for a writer, and there is none, so a load
         // that waited would hang the test.
         return dir.File("fifo.keys");
       }},
      {"a link to /dev/zero",
       [&] {
         ::symlink("/dev/zero", dir.File("zero.keys").c_str());
         // This source never reaches an end of file, so a load that read to the end would never
         // return.
         return dir.File("zero.keys");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default is set, so the refusals below show that it does not stand in after a failed read
    // either.
    TAudioLoggerPasswords failed(WithDefault());
    const std::string path = c.make();
    EXPECT_FALSE(failed.LoadFromFile(path));
    // Tells this case from a missing file, which also returns false but leaves the fresh digests
    // in force.
    EXPECT_TRUE(failed.LoadFailed());
    EXPECT_NE(failed.LoadError().find(path), std::string::npos) << failed.LoadError();  // names the file
    EXPECT_EQ(failed.ValidateAdminPassword("secret"), at_None);
    EXPECT_EQ(failed.ValidateUserPassword(""), at_None);
    EXPECT_FALSE(failed.HasAdminPassword());
    const std::vector<std::string> problems = failed.AccountProblems();
    // One entry for the file as a whole, in place of one for each account.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], failed.LoadError() + " No login is accepted until the accounts file can be read.");
    // A later good file is accepted again.
    testing::WriteFile(Keys(), "key1=" + kSecretUser + "\r\n");
    // The failed state is not permanent: the next good load ends it, and with no key2 line the
    // default applies again.
    ASSERT_TRUE(failed.LoadFromFile(Keys()));
    EXPECT_FALSE(failed.LoadFailed());
    EXPECT_EQ(failed.ValidateUserPassword("secret"), at_BasicUser);
    EXPECT_EQ(failed.ValidateAdminPassword("secret"), at_Admin);
  }
}

TEST_F(AccountsTest, DefaultAdministratorPasswordSetting) {
  const std::string store = dir.File("sys/accounts.txt");
  EXPECT_EQ(ReadDefaultAdminDigest(store), "");
  // The store's folder sys does not exist yet, so setting the password has to create it.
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
  // The digest stays empty and problem receives the reason, so the clear text cannot serve as a
  // password.
  EXPECT_EQ(ReadDefaultAdminDigest(store, &problem), "");
  EXPECT_FALSE(problem.empty());
  TAudioLoggerPasswords plain(store);
  EXPECT_EQ(plain.ValidateAdminPassword("plaintext"), at_None);
  EXPECT_FALSE(plain.DefaultAdminProblem().empty());

  testing::ScopedEnv env("TAPEWARDEN_ACCOUNTS_STORE", dir.File("env.txt"));
  EXPECT_EQ(DefaultAdminStorePath(), dir.File("env.txt"));
  // The accounts file lies beside the configuration, with the extension replaced.
  EXPECT_EQ(AccountsFileFor("/opt/tw/Tapewarden.config"), "/opt/tw/Tapewarden.keys");
}

TEST(AccountsConcurrencyTest, ValidationsRunAlongsideChangesAndLoads) {
  testing::TempDir dir;
  const std::string store = dir.File("accounts.txt");
  ASSERT_TRUE(SetDefaultAdminPassword("secret", store));
  TAudioLoggerPasswords pw(store);
  pw.SetBasicUserPwd("listen");
  // This file holds the digests of "listen" and, from the default, of "secret": the same pair the
  // object already has.
  ASSERT_TRUE(pw.SaveToFile(dir.File("a.keys")));

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each login must succeed or fail exactly as when nothing else runs. A load that cleared the
      // digests before filling them in, visible to these threads, would be counted as wrong.
      while (!stop) {
        // The digests only ever change between these same two values.
        if (pw.ValidateUserPassword("listen") != at_BasicUser) ++wrong;
        if (pw.ValidateAdminPassword("secret") != at_Admin) ++wrong;
        if (pw.ValidateUserPassword("nope") != at_None) ++wrong;
      }
    });
  // Every step rewrites the digests with equal values or reads them, so any change a thread sees
  // is a half-finished one.
  for (int i = 0; i < 200; ++i) {
    pw.SetBasicUserPwd("listen");
    pw.SetAdminPwd("secret");
    ASSERT_TRUE(pw.LoadFromFile(dir.File("a.keys")));
    ASSERT_TRUE(pw.SaveToFile(dir.File("b.keys")));
  }
  // Must come before the joins, because the threads run until they see it.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tw
