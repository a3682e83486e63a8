/*
 * Keeps a list of servers in an SQLite table and hands it out as rows in memory. OpenDB comes
 * first: until it succeeds, changes and the import return kSrNotOpen, and later failures inside
 * them are turned from exceptions into result codes. Passwords are sealed on the way into the
 * table, stay sealed in the rows read back and are opened only by PlainPassword. The query copies
 * the whole result and keeps no statement open, so changes to the table show only after a Refresh.
 * The import adds the entries of a JSON file through the same insert as a single new server.
 */
#include "clipdeck/store/ServerInfoModule.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <stdexcept>

#include "core/Files.h"
#include "platform/time/DateFormat.h"
#include "client/logger/DefaultPaths.h"
#include "shared/secret/SecretSeal.h"

namespace tw {

namespace {

// Runs at each opening and leaves an existing table as it is. AUTOINCREMENT never gives a deleted
// row's id to a new one, so an id kept elsewhere cannot come to mean another server.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS svserverinfo ("
    "RecordId INTEGER PRIMARY KEY AUTOINCREMENT, "
    "LastUsed REAL DEFAULT (0.0), "
    "Address TEXT NOT NULL, "
    "Password TEXT DEFAULT NULL, "
    "Description TEXT DEFAULT NULL);";
constexpr const char* kInsert =
    "insert into svserverinfo (LastUsed, Address, Password, Description) "
    "values (:LastUsed, :Address, :Password, :Description);";
constexpr const char* kMaxRecordId = "SELECT MAX(RecordId) from svserverinfo;";
// Leaves LastUsed out, so editing a server does not change its place in the list.
constexpr const char* kUpdate =
    "update svserverinfo set Address = :Address, Password = :Password, Description = :Description "
    "where RecordId = :RecordId;";
constexpr const char* kUpdateLastUsed = "update svserverinfo set LastUsed = :LastUsed where RecordId = :RecordId;";
constexpr const char* kDelete = "delete from svserverinfo where RecordId = :RecordId;";
constexpr const char* kSelectAll = "select * from svserverinfo order by LastUsed DESC;";

class ESqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

// The returned owner finalizes the statement even when a later bind or step throws.
Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    throw ESqlError(sqlite3_errmsg(db));
  }
  return Stmt(s);
}

void Run(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw ESqlError(text);
  }
}

// A null column reads as empty, the counterpart of BindText, which stores an empty text as null.
// The text is fetched before its length, so that the length is that of the UTF-8 form.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// A text field of an import row: empty when missing or null.
std::string JsonText(const QJsonObject& row, const char* name) {
  const QJsonValue v = row.value(QLatin1String(name));
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isString()) throw std::runtime_error(std::string("The field ") + name + " is not a text.");
  return v.toString().toStdString();
}

// A missing date becomes 0, which is later shown as [n/u]. A number in quotes is a string and is
// refused.
double JsonFloat(const QJsonObject& row, const char* name) {
  const QJsonValue v = row.value(QLatin1String(name));
  if (v.isUndefined() || v.isNull()) return 0.0;
  if (!v.isDouble()) throw std::runtime_error(std::string("The field ") + name + " is not a number.");
  return v.toDouble();
}

struct TImportRow {
  std::string Address, Password, Description;
  double LastUsed = 0;
};

// Takes a bare array or an object with a "servers" array. All entries are checked before any is
// returned, so a malformed one stops the import before the table is touched. Entries with equal
// dates keep their order in the file.
std::vector<TImportRow> ReadImportFile(const std::string& fileName) {
  std::string error;
  const std::optional<std::string> bytes = ReadWholeFile(fileName, &error);
  if (!bytes) throw std::runtime_error(error);
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())), &parse);
  if (parse.error != QJsonParseError::NoError) throw std::runtime_error(parse.errorString().toStdString());
  QJsonArray rows;
  if (doc.isArray()) {
    rows = doc.array();
  } else if (doc.isObject() && doc.object().value(QLatin1String("servers")).isArray()) {
    rows = doc.object().value(QLatin1String("servers")).toArray();
  } else {
    throw std::runtime_error("The import file holds no server list.");
  }
  std::vector<TImportRow> out;
  for (const QJsonValue& v : rows) {
    if (!v.isObject()) throw std::runtime_error("A server entry is not an object.");
    const QJsonObject o = v.toObject();
    out.push_back({JsonText(o, "Address"), JsonText(o, "Password"), JsonText(o, "Description"), JsonFloat(o, "LastUsed")});
  }
  // The in-memory table's index: the most recently used first.
  std::stable_sort(out.begin(), out.end(), [](const TImportRow& a, const TImportRow& b) { return a.LastUsed > b.LastUsed; });
  return out;
}

// Makes a missing database file private before SQLite creates it.
void PreparePrivateFile(const std::string& fileName) {
  // Without O_EXCL or O_TRUNC an existing file keeps its content. A failure is not reported here,
  // as SQLite's own opening comes next and reports it.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  ::chmod(fileName.c_str(), 0600);
}

}  // namespace

TServerInfoDataModule::TServerInfoDataModule() = default;

TServerInfoDataModule::~TServerInfoDataModule() { CloseDB(); }

// Created at the first use and then kept, so sealing and opening share one key file.
TSecretSeal& TServerInfoDataModule::Seal() {
  if (!fSeal)
    fSeal = std::make_unique<TSecretSeal>(JoinPath(TDefaultPaths::AppSecureConfigPath(QUV_SENTROVA), kKeyName));
  return *fSeal;
}

int TServerInfoDataModule::OpenDB() {
  if (fIsDatabaseOpen) return kSrAlreadyOpen;
  fDbStorePath = TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA);
  if (!DirectoryExists(fDbStorePath)) return kSrNoFolder;
  try {
    fDatabaseFileName = JoinPath(fDbStorePath, kDatabaseName);
    if (fDatabaseFileName.empty()) return kSrNoFileName;
  } catch (const std::exception&) {
    return kSrNoFileName;
  }
  // Must be asked before the file is prepared. Afterwards it would exist in any case, and a failed
  // creation would be reported as kSrOpenFailed and leave its empty file behind.
  const bool existed = FileExists(fDatabaseFileName);
  try {
    if (!existed) PreparePrivateFile(fDatabaseFileName);
    else ::chmod(fDatabaseFileName.c_str(), 0600);
    if (sqlite3_open_v2(fDatabaseFileName.c_str(), &fDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK)
      throw ESqlError(fDb ? sqlite3_errmsg(fDb) : "out of memory");
    // Waits up to 2 s for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(fDb, 2000);
    Run(fDb, "PRAGMA locking_mode = NORMAL;");
    Run(fDb, "PRAGMA synchronous = NORMAL;");
    // SQLite reads the file only when a statement needs it, so a file that is no database may
    // first be noticed here, still inside the try.
    Run(fDb, kCreateTable);
    fIsDatabaseOpen = true;
    return kSrOk;
  } catch (const std::exception&) {
    // A failed sqlite3_open_v2 usually leaves a handle that has to be closed as well.
    CloseDB();
    if (!existed) DeleteFileAt(fDatabaseFileName);  // leaves no empty file that would count as a database
    return existed ? kSrOpenFailed : kSrCreateFailed;
  }
}

void TServerInfoDataModule::CloseDB() {
  fIsDatabaseOpen = false;
  if (fDb) {
    sqlite3_close_v2(fDb);
    fDb = nullptr;
  }
}

// An empty value is stored as null. For Description that reads back as empty, but Address is NOT
// NULL, so an empty address makes the insert or update fail.
void TServerInfoDataModule::BindText(sqlite3_stmt* s, const char* name, const std::string& value) {
  const int i = sqlite3_bind_parameter_index(s, name);
  if (i == 0) throw ESqlError(std::string("no parameter ") + name);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value need not outlive the call.
  const int rc = value.empty() ? sqlite3_bind_null(s, i)
                               : sqlite3_bind_text(s, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw ESqlError(sqlite3_errmsg(fDb));
}

void TServerInfoDataModule::BindFloat(sqlite3_stmt* s, const char* name, double value) {
  const int i = sqlite3_bind_parameter_index(s, name);
  if (i == 0 || sqlite3_bind_double(s, i, value) != SQLITE_OK) throw ESqlError(std::string("bind ") + name);
}

void TServerInfoDataModule::BindInt64(sqlite3_stmt* s, const char* name, int64_t value) {
  const int i = sqlite3_bind_parameter_index(s, name);
  if (i == 0 || sqlite3_bind_int64(s, i, value) != SQLITE_OK) throw ESqlError(std::string("bind ") + name);
}

// Binding has to happen between preparing and the first step. Any end other than SQLITE_DONE, such
// as a violated constraint, throws.
void TServerInfoDataModule::Execute(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  Stmt s = Prepare(fDb, sql);
  bind(s.get());
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw ESqlError(sqlite3_errmsg(fDb));
}

// The password is sealed before the insert, so a failure there leaves no row.
int TServerInfoDataModule::AddNewServerInfo(const std::string& Address, const std::string& Password,
                                            const std::string& Description, DayTime LastUsed, int64_t& RecordId) {
  RecordId = -1;
  if (!fIsDatabaseOpen) return kSrNotOpen;
  try {
    const std::string sealed = Seal().Seal(Password);
    Execute(kInsert, [&](sqlite3_stmt* s) {
      BindFloat(s, ":LastUsed", LastUsed);
      BindText(s, ":Address", Address);
      BindText(s, ":Password", sealed);
      BindText(s, ":Description", Description);
    });
    // MAX gives exactly one row. If the step yields none, the server is stored all the same: the
    // result is kSrOk and RecordId stays -1.
    Stmt max = Prepare(fDb, kMaxRecordId);
    int rows = 0;
    int64_t id = -1;
    while (sqlite3_step(max.get()) == SQLITE_ROW) {
      ++rows;
      id = sqlite3_column_int64(max.get(), 0);
    }
    if (rows == 1) RecordId = id;
    return kSrOk;
  } catch (const std::exception&) {
    return kSrInsertFailed;
  }
}

// Password is the plain text; passing the stored one would seal it twice. An id that matches no
// row still gives kSrOk.
int TServerInfoDataModule::UpdateServerInfo(int64_t RecordId, const std::string& Address, const std::string& Password,
                                            const std::string& Description) {
  if (!fIsDatabaseOpen) return kSrNotOpen;
  try {
    const std::string sealed = Seal().Seal(Password);
    Execute(kUpdate, [&](sqlite3_stmt* s) {
      BindInt64(s, ":RecordId", RecordId);
      BindText(s, ":Address", Address);
      BindText(s, ":Password", sealed);
      BindText(s, ":Description", Description);
    });
    return kSrOk;
  } catch (const std::exception&) {
    return kSrUpdateFailed;
  }
}

int TServerInfoDataModule::UpdateServerInfoLastUpdated(int64_t RecordId, DayTime LastUsed) {
  if (!fIsDatabaseOpen) return kSrNotOpen;
  try {
    Execute(kUpdateLastUsed, [&](sqlite3_stmt* s) {
      BindInt64(s, ":RecordId", RecordId);
      BindFloat(s, ":LastUsed", LastUsed);
    });
    return kSrOk;
  } catch (const std::exception&) {
    return kSrUpdateFailed;
  }
}

int TServerInfoDataModule::DeleteServerInfo(int64_t RecordId) {
  if (!fIsDatabaseOpen) return kSrNotOpen;
  try {
    Execute(kDelete, [&](sqlite3_stmt* s) { BindInt64(s, ":RecordId", RecordId); });
    return kSrOk;
  } catch (const std::exception&) {
    return kSrDeleteFailed;
  }
}

// Adds to what is there and does not look for duplicates. Each insert stands alone: if the second
// of three rows has no address, the first stays, kSrInsertFailed is returned and the third is not
// tried.
int TServerInfoDataModule::ImportJsonServerInfo() {
  if (!fIsDatabaseOpen) return kSrNotOpen;
  const std::string fileName = JoinPath(fDbStorePath, kImportName);
  if (!FileExists(fileName)) return kSrNoImportFile;
  try {
    int result = kSrOk;
    for (const TImportRow& row : ReadImportFile(fileName)) {
      if (result != kSrOk) break;
      int64_t id = -1;
      result = AddNewServerInfo(row.Address, row.Password, row.Description, row.LastUsed, id);
    }
    return result;
  } catch (const std::exception&) {
    return kSrImportFailed;
  }
}

// Expects the text as stored in a row. Nothing is caught here, unlike in the methods that return a
// code.
std::string TServerInfoDataModule::PlainPassword(const std::string& storedPassword) {
  return Seal().Open(storedPassword);
}

// ---- the window's query ----

std::string TServerInfoQuery::DetailsText(const std::string& description, DayTime lastUsed) {
  if (lastUsed <= 0) return description + " [n/u]";
  return description + " [" + FormatDateTime("DDD, MMM DD hh:nn AM/PM", lastUsed) + "]";
}

// Closes first, so after a failure the query is empty and inactive instead of showing old rows.
bool TServerInfoQuery::Open(const TServerInfoDataModule& module) {
  Close();
  sqlite3* db = module.Connection();
  if (!db) return false;
  try {
    Stmt s = Prepare(db, kSelectAll);
    const int columns = sqlite3_column_count(s.get());
    // Columns are found by name, since "select *" leaves their order to the table.
    auto column = [&](const char* name) {
      for (int i = 0; i < columns; ++i)
        if (sqlite3_stricmp(sqlite3_column_name(s.get(), i), name) == 0) return i;
      throw ESqlError(std::string("no column ") + name);
    };
    const int cId = column("RecordId"), cLast = column("LastUsed"), cAddress = column("Address"),
              cPassword = column("Password"), cDescription = column("Description");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      TServerInfoRow row;
      row.RecordId = sqlite3_column_int64(s.get(), cId);
      row.LastUsed = sqlite3_column_double(s.get(), cLast);
      row.Address = ColumnText(s.get(), cAddress);
      row.Password = ColumnText(s.get(), cPassword);
      row.Description = ColumnText(s.get(), cDescription);
      row.DetailsStr = DetailsText(row.Description, row.LastUsed);
      fRows.push_back(std::move(row));
    }
    // An error in the middle of reading drops the rows already read, so no partial list is shown.
    if (rc != SQLITE_DONE) throw ESqlError(sqlite3_errmsg(db));
  } catch (const std::exception&) {
    fRows.clear();
    return false;
  }
  fActive = true;
  fRecNo = fRows.empty() ? -1 : 0;
  return true;
}

void TServerInfoQuery::Close() {
  fActive = false;
  fRows.clear();
  fRecNo = -1;
}

// The id and position are copied before Open, which clears the rows that current points into.
bool TServerInfoQuery::Refresh(const TServerInfoDataModule& module) {
  const TServerInfoRow* current = Current();
  const int64_t id = current ? current->RecordId : -1;
  const int recNo = fRecNo;
  if (!Open(module)) return false;
  // If the last of three rows was deleted, its id is not found and min(2, 1) selects the new last
  // row. Without a current row before, recNo is -1, which SetRecNo ignores, and Open's choice of
  // row 0 stands.
  if (!Locate(id) && !fRows.empty()) SetRecNo(std::min(recNo, RecordCount() - 1));
  return true;
}

void TServerInfoQuery::SetRecNo(int index) {
  if (index >= 0 && index < RecordCount()) fRecNo = index;
}

// Leaves the position alone when the id is not found; Refresh relies on that.
bool TServerInfoQuery::Locate(int64_t RecordId) {
  for (size_t i = 0; i < fRows.size(); ++i)
    if (fRows[i].RecordId == RecordId) {
      fRecNo = static_cast<int>(i);
      return true;
    }
  return false;
}

// The pointer is good only until the next Open, Refresh or Close.
const TServerInfoRow* TServerInfoQuery::Current() const {
  return fRecNo >= 0 && fRecNo < RecordCount() ? &fRows[static_cast<size_t>(fRecNo)] : nullptr;
}

}  // namespace tw
