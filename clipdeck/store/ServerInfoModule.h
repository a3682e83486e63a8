#pragma once
// The logger servers the player can connect to, kept in the SQLite database
// "svserverinfo.db" of the player's shared settings folder: one row per
// server with its address, the password of the player's account on it, a
// comment and the local time of the last successful connection.
//
//   CREATE TABLE IF NOT EXISTS svserverinfo (
//     RecordId    INTEGER PRIMARY KEY AUTOINCREMENT,
//     LastUsed    REAL DEFAULT (0.0),   -- local date-time (days), 0 = never
//     Address     TEXT NOT NULL,        -- host or host:port
//     Password    TEXT DEFAULT NULL,    -- sealed (see below)
//     Description TEXT DEFAULT NULL);
//
// Passwords are stored sealed ("p1:..." of shared/secret's TSecretSeal)
// under the user's key "ServerInfo.key" in the player's secure settings
// folder, which lies apart from the shared database. Every insert and update
// seals; a value stored in plain text (by an older program or an import of
// one) reads as it stands and is sealed when its row is next written.
// PlainPassword gives a row's password for the connection and the editor.
// The database file has mode 0600. Empty texts are stored as NULL, so an
// entry without an address is refused by the table.
//
// The one-time import "svservers.json" beside the database is a JSON
// document holding the rows, either as an array or as the array "servers"
// of an object:
//
//   { "servers": [
//       { "Address": "10.0.0.2", "Password": "secret", "Description": "Studio A",
//         "LastUsed": 45123.5 },
//       { "Address": "logger.example:5510" } ] }
//
// Address, Password and Description are texts, LastUsed a number (local
// days since 1899-12-30); a missing or null field is empty (0 for LastUsed).
// The rows are inserted from the most recently used on, and the import
// stops at the first row the table refuses (a row without an address).
//
// Every operation but CloseDB returns a result code (kSr...); 0 is success.
// The module shows no messages. User-interface thread only; one connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/Clock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw {

class TSecretSeal;

enum TServerInfoResult : int {
  kSrOk = 0,
  kSrNoFileName = 1,       // the database file name could not be built
  kSrCreateFailed = 2,     // opening or creating failed; there was no database file before
  kSrAlreadyOpen = 3,      // OpenDB on an open database
  kSrOpenFailed = 4,       // opening failed although the database file existed
  kSrNotOpen = 5,          // the database is not open
  kSrInsertFailed = 6,
  kSrUpdateFailed = 7,     // entry or last use
  kSrDeleteFailed = 8,
  kSrNoFolder = 11,        // the settings folder does not exist
  kSrNoImportFile = 12,
  kSrImportFailed = 13,    // the import raised an error
};

class TServerInfoDataModule {
 public:
  static constexpr const char* kDatabaseName = "svserverinfo.db";
  static constexpr const char* kImportName = "svservers.json";
  static constexpr const char* kKeyName = "ServerInfo.key";

  // Closed. The folders are those of the player's identity, taken at OpenDB.
  TServerInfoDataModule();
  ~TServerInfoDataModule();
  TServerInfoDataModule(const TServerInfoDataModule&) = delete;
  TServerInfoDataModule& operator=(const TServerInfoDataModule&) = delete;

  int OpenDB();
  void CloseDB();
  bool IsDBOpen() const { return fIsDatabaseOpen; }

  // RecordId is -1 unless the row was added.
  int AddNewServerInfo(const std::string& Address, const std::string& Password, const std::string& Description,
                       DayTime LastUsed, int64_t& RecordId);
  int UpdateServerInfo(int64_t RecordId, const std::string& Address, const std::string& Password,
                       const std::string& Description);
  int UpdateServerInfoLastUpdated(int64_t RecordId, DayTime LastUsed);
  int DeleteServerInfo(int64_t RecordId);
  int ImportJsonServerInfo();

  // The plain password of a stored value.
  std::string PlainPassword(const std::string& storedPassword);

  // The connection while open (for the window's list query), else null.
  sqlite3* Connection() const { return fIsDatabaseOpen ? fDb : nullptr; }
  const std::string& DbStorePath() const { return fDbStorePath; }
  const std::string& DatabaseFileName() const { return fDatabaseFileName; }

 private:
  // Runs one prepared statement to its end; raises on failure.
  void Execute(const char* sql, const std::function<void(sqlite3_stmt*)>& bind);
  void BindText(sqlite3_stmt* s, const char* name, const std::string& value);
  void BindFloat(sqlite3_stmt* s, const char* name, double value);
  void BindInt64(sqlite3_stmt* s, const char* name, int64_t value);
  TSecretSeal& Seal();

  bool fIsDatabaseOpen = false;
  std::string fDbStorePath;
  std::string fDatabaseFileName;
  sqlite3* fDb = nullptr;
  std::unique_ptr<TSecretSeal> fSeal;
};

// One row of the server list as the window shows it.
struct TServerInfoRow {
  int64_t RecordId = -1;
  DayTime LastUsed = 0;
  std::string Address;
  std::string Password;  // as stored (sealed or plain)
  std::string Description;
  // Description + " [n/u]" when never used, else Description + " [" + LastUsed
  // as "DDD, MMM DD hh:nn AM/PM" + "]".
  std::string DetailsStr;
};

// The window's read-only view of the list: every row, the most recently used
// first, fetched at Open; a current row that Refresh keeps by its RecordId.
class TServerInfoQuery {
 public:
  // "select * from svserverinfo order by LastUsed DESC;" on the module's
  // connection; false (closed) when the module is not open or the query fails.
  bool Open(const TServerInfoDataModule& module);
  void Close();
  // Runs the query again; the current row stays on the same RecordId when it is still there.
  bool Refresh(const TServerInfoDataModule& module);
  bool Active() const { return fActive; }
  bool IsEmpty() const { return fRows.empty(); }
  int RecordCount() const { return static_cast<int>(fRows.size()); }
  const std::vector<TServerInfoRow>& Rows() const { return fRows; }
  // The current row's index; -1 when closed or empty.
  int RecNo() const { return fRecNo; }
  void SetRecNo(int index);
  // Moves to the row with this RecordId; false when there is none.
  bool Locate(int64_t RecordId);
  // The current row, or null.
  const TServerInfoRow* Current() const;

  static std::string DetailsText(const std::string& description, DayTime lastUsed);

 private:
  bool fActive = false;
  std::vector<TServerInfoRow> fRows;
  int fRecNo = -1;
};

}  // namespace tw
