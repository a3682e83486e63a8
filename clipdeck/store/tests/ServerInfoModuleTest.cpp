// The server list database in a home of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "platform/time/DateFormat.h"
#include "client/logger/DefaultPaths.h"
#include "clipdeck/store/ServerInfoModule.h"
#include "shared/secret/SecretSeal.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Gives the permission bits, or 0 when stat fails, so a missing file can't pass a comparison with
// 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class ServerInfoModuleTest : public ::testing::Test {
 protected:
  // The order of these members matters: home is built from root and both environment values from
  // home, and they are destroyed in reverse, so the folder goes last.
  TempDir root{"tw-serverinfo"};
  std::string home = root.File("Operator");
  ScopedEnv envHome{"HOME", home};
  ScopedEnv envConfig{"XDG_CONFIG_HOME", home + "/.config"};
  // The expected LastUsed text holds English day and month names, so the format locale is pinned.
  ScopedFormatLocale locale{"C"};

  std::string Settings() const { return home + "/QUVMobile/QUVSentrova/Settings"; }
  std::string Database() const { return Settings() + "/svserverinfo.db"; }
  std::string KeyFile() const { return home + "/.config/QUVSentrova/Settings/ServerInfo.key"; }
  // Creates the home alone. Tests that skip ForceDirectories(Settings()) rely on OpenDB getting
  // along without a settings folder.
  void SetUp() override { ASSERT_TRUE(ForceDirectories(home)); }

  // The rows as stored: RecordId, Address and Password columns.
  std::vector<std::vector<std::string>> RawRows() const {
    // Reads through a read-only connection of its own, past the module, so a test sees the sealed
    // text as it lies in the table. If the statement can't be prepared, s stays null and the
    // result is empty, which the callers' size checks catch.
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "select RecordId, Address, Password, Description from svserverinfo order by RecordId", -1,
                       &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      // Index 0 is RecordId, 1 Address, 2 Password and 3 Description; the tests address the
      // columns by these numbers.
      for (int i = 0; i < 4; ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        // SQL NULL gets a marker of its own, which keeps it apart from a stored empty text.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  // Gives the addresses in the query's order, the highest LastUsed first, not in the order of
  // insertion.
  std::vector<std::string> Addresses(const TServerInfoDataModule& m) {
    TServerInfoQuery q;
    EXPECT_TRUE(q.Open(m));
    std::vector<std::string> out;
    for (const TServerInfoRow& r : q.Rows()) out.push_back(r.Address);
    return out;
  }
};

// Follows a first start: an empty private database, then the import. The JSON rows are out of
// order on purpose: 45100.5 must be inserted before 45000.25, and the two rows without LastUsed
// count as 0 and follow in file order.
TEST_F(ServerInfoModuleTest, FirstStartCreatesThePrivateTableAndImportsTheFileBesideIt) {
  ASSERT_TRUE(ForceDirectories(Settings()));
  WriteFile(Settings() + "/svservers.json", R"({"servers": [
      {"Address": "studio-b", "Password": "pw-b", "Description": "Older", "LastUsed": 45000.25},
      {"Address": "10.0.0.2:5510", "Password": "pw-a", "Description": "Newest", "LastUsed": 45100.5},
      {"Address": "10.0.0.2:5510", "Description": "Same address again"},
      {"Address": "spare", "Password": null}
    ]})");
  TServerInfoDataModule m;
  EXPECT_FALSE(m.IsDBOpen());
  ASSERT_EQ(m.OpenDB(), kSrOk);
  EXPECT_TRUE(m.IsDBOpen());
  EXPECT_EQ(m.DatabaseFileName(), Database());
  EXPECT_EQ(ModeOf(Database()), 0600u);
  // Opened before the import, so its rows are those of the empty table until Refresh fetches again
  // below.
  TServerInfoQuery q;
  ASSERT_TRUE(q.Open(m));
  EXPECT_TRUE(q.IsEmpty()) << "a new table is empty";
  EXPECT_EQ(q.RecNo(), -1);

  ASSERT_EQ(m.ImportJsonServerInfo(), kSrOk);
  EXPECT_TRUE(FileExists(Settings() + "/svservers.json")) << "the import file stays";
  // Inserted from the most recently used on; equal addresses are allowed.
  const auto raw = RawRows();
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0][1], "10.0.0.2:5510");
  EXPECT_EQ(raw[1][1], "studio-b");
  EXPECT_EQ(raw[2][1], "10.0.0.2:5510");
  EXPECT_EQ(raw[3][2], "<null>") << "no password";
  for (const auto& row : raw) {
    // Looks for the prefix shared by both test passwords anywhere in the stored value, so a
    // password wrapped in other text would be noticed too.
    EXPECT_EQ(row[2].find("pw-"), std::string::npos) << "stored passwords are sealed";
    if (row[2] != "<null>") {
      EXPECT_TRUE(TSecretSeal::IsSealed(row[2]));
    }
  }
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_FALSE(FileExists(Settings() + "/ServerInfo.key")) << "the key lies apart from the database";

  ASSERT_TRUE(q.Refresh(m));
  ASSERT_EQ(q.RecordCount(), 4);
  EXPECT_EQ(q.Current()->Address, "10.0.0.2:5510");
  EXPECT_EQ(m.PlainPassword(q.Current()->Password), "pw-a");
  // 45100.5 is 45100 days after 1899-12-30, which is Friday, June 23, 2023; the half day gives
  // 12:00 PM.
  EXPECT_EQ(q.Current()->DetailsStr, "Newest [Fri, Jun 23 12:00 PM]");
  // The last row has neither description nor LastUsed, so the text is the suffix alone with its
  // leading space.
  EXPECT_EQ(q.Rows()[3].DetailsStr, " [n/u]");
}

// The import is not one transaction: a and b (3 and 2) go in, the row with 1 is refused for its
// missing address, and d with 0 is not reached.
TEST_F(ServerInfoModuleTest, ImportStopsAtARowWithoutAddressAndKeepsTheRowsBefore) {
  TServerInfoDataModule m;
  ASSERT_EQ(m.OpenDB(), kSrOk);
  EXPECT_EQ(m.ImportJsonServerInfo(), kSrNoImportFile);
  const std::string file = Settings() + "/svservers.json";
  WriteFile(file, R"([{"Address": "a", "LastUsed": 3}, {"Address": "b", "LastUsed": 2},
                      {"Description": "no address", "LastUsed": 1}, {"Address": "d", "LastUsed": 0}])");
  EXPECT_EQ(m.ImportJsonServerInfo(), kSrInsertFailed);
  EXPECT_EQ(Addresses(m), (std::vector<std::string>{"a", "b"}));

  struct Case {
    const char* what;
    const char* json;
    int result;
  } cases[] = {
      {"no rows", R"({"servers": []})", kSrOk},
      {"not JSON", "{\"servers\": [", kSrImportFailed},
      {"no server list", R"({"rows": []})", kSrImportFailed},
      {"an address that is a number", R"([{"Address": 5}])", kSrImportFailed},
  };
  // The same file is overwritten for each case. The count after the loop shows that no case added
  // a row or removed the two from before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file, c.json);
    EXPECT_EQ(m.ImportJsonServerInfo(), c.result);
  }
  EXPECT_EQ(Addresses(m).size(), 2u);
}

TEST_F(ServerInfoModuleTest, EveryOperationOnAClosedDatabaseGivesFive) {
  TServerInfoDataModule m;
  // Starts at a value other than -1, to show that AddNewServerInfo resets the id even when it
  // refuses at once.
  int64_t id = 77;
  EXPECT_EQ(m.AddNewServerInfo("a", "b", "c", 0, id), kSrNotOpen);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(m.UpdateServerInfo(1, "a", "b", "c"), kSrNotOpen);
  EXPECT_EQ(m.UpdateServerInfoLastUpdated(1, 45000), kSrNotOpen);
  EXPECT_EQ(m.DeleteServerInfo(1), kSrNotOpen);
  EXPECT_EQ(m.ImportJsonServerInfo(), kSrNotOpen);
  TServerInfoQuery q;
  EXPECT_FALSE(q.Open(m));
  EXPECT_FALSE(q.Active());
  ASSERT_EQ(m.OpenDB(), kSrOk);
  EXPECT_EQ(m.OpenDB(), kSrAlreadyOpen);
  m.CloseDB();
  EXPECT_EQ(m.DeleteServerInfo(1), kSrNotOpen);
}

// Takes two identical rows through update, last use and delete, checking the sealed form in the
// table and the plain one through PlainPassword.
TEST_F(ServerInfoModuleTest, AddChangeUseAndDeleteKeepPasswordsSealed) {
  TServerInfoDataModule m;
  ASSERT_EQ(m.OpenDB(), kSrOk);
  int64_t first = -1, second = -1;
  ASSERT_EQ(m.AddNewServerInfo("host-one", "first secret", "One", 0, first), kSrOk);
  ASSERT_EQ(m.AddNewServerInfo("host-one", "first secret", "One", 0, second), kSrOk);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  int64_t none = -1;
  EXPECT_EQ(m.AddNewServerInfo("", "pw", "no address", 0, none), kSrInsertFailed);
  EXPECT_EQ(none, -1);

  ASSERT_EQ(m.UpdateServerInfo(second, "host-two:5600", "second secret", "Two"), kSrOk);
  ASSERT_EQ(m.UpdateServerInfoLastUpdated(second, 45100.5), kSrOk);
  // The empty address is bound as NULL and refused by the table. The row must keep its earlier
  // values, which the query below confirms.
  EXPECT_EQ(m.UpdateServerInfo(second, "", "x", "y"), kSrUpdateFailed);
  TServerInfoQuery q;
  ASSERT_TRUE(q.Open(m));
  ASSERT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.Current()->Address, "host-two:5600") << "the last used first";
  EXPECT_EQ(m.PlainPassword(q.Current()->Password), "second secret");
  for (const auto& row : RawRows()) EXPECT_TRUE(TSecretSeal::IsSealed(row[2])) << row[2];

  // The row first was never used and sorts behind second, hence index 1. Once second is deleted it
  // moves to index 0, and Refresh must follow it by RecordId rather than by position.
  ASSERT_TRUE(q.Locate(first));
  EXPECT_EQ(q.RecNo(), 1);
  ASSERT_EQ(m.DeleteServerInfo(second), kSrOk);
  ASSERT_TRUE(q.Refresh(m));
  EXPECT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(q.Current()->RecordId, first) << "the current row survives the refresh";
  EXPECT_FALSE(q.Locate(second));
}

TEST_F(ServerInfoModuleTest, ADatabaseWithPlainPasswordsReadsThemAndSealsOnTheNextWrite) {
  // SQLite creates a missing file but no missing folder, so the settings folder must be there
  // before the direct open.
  ASSERT_TRUE(ForceDirectories(Settings()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE svserverinfo (RecordId INTEGER PRIMARY KEY AUTOINCREMENT, LastUsed REAL DEFAULT "
                         "(0.0), Address TEXT NOT NULL, Password TEXT DEFAULT NULL, Description TEXT DEFAULT NULL);"
                         "insert into svserverinfo (Address, Password, Description) values ('old-host', 'plain pw', 'x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ::chmod(Database().c_str(), 0644);

  TServerInfoDataModule m;
  ASSERT_EQ(m.OpenDB(), kSrOk);
  EXPECT_EQ(ModeOf(Database()), 0600u) << "an existing database is made private";
  TServerInfoQuery q;
  ASSERT_TRUE(q.Open(m));
  ASSERT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(m.PlainPassword(q.Current()->Password), "plain pw");
  // The caller passes the password in plain text and unchanged; the write itself is what turns the
  // stored value into a sealed one.
  ASSERT_EQ(m.UpdateServerInfo(q.Current()->RecordId, "old-host", "plain pw", "x"), kSrOk);
  const auto raw = RawRows();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(TSecretSeal::IsSealed(raw[0][2]));
  ASSERT_TRUE(q.Refresh(m));
  EXPECT_EQ(m.PlainPassword(q.Current()->Password), "plain pw");
}

// The result depends on whether a database file was there before: a broken file gives
// kSrOpenFailed, a folder of that name kSrCreateFailed, and an unreachable settings folder
// kSrNoFolder.
TEST_F(ServerInfoModuleTest, OpenFailuresTellWhetherADatabaseExisted) {
  {
    SCOPED_TRACE("a file that is no database");
    ASSERT_TRUE(ForceDirectories(Settings()));
    // 4096 bytes of x lack the SQLite file header, so the file exists but can't be read as a
    // database.
    WriteFile(Database(), std::string(4096, 'x'));
    TServerInfoDataModule m;
    EXPECT_EQ(m.OpenDB(), kSrOpenFailed);
    EXPECT_FALSE(m.IsDBOpen());
    EXPECT_EQ(testing::ReadFile(Database()), std::string(4096, 'x')) << "left as it was";
    // Frees the name, since the next block creates a folder under the same path.
    DeleteFileAt(Database());
  }
  {
    SCOPED_TRACE("the database's name taken by a folder");
    ASSERT_TRUE(ForceDirectories(Database()));
    TServerInfoDataModule m;
    EXPECT_EQ(m.OpenDB(), kSrCreateFailed);
    EXPECT_FALSE(m.IsDBOpen());
  }
  {
    SCOPED_TRACE("no settings folder");
    TempDir other("tw-serverinfo");
    // A plain file named QUVMobile keeps the folders below it from being created.
    WriteFile(other.File("QUVMobile"), "a file where the folder belongs");
    ScopedEnv otherHome("HOME", other.Path());
    TServerInfoDataModule m;
    EXPECT_EQ(m.OpenDB(), kSrNoFolder);
  }
}

}  // namespace
}  // namespace tw
