#pragma once
// A data-set cursor over a CSV table: open from a file or a list, walk the
// records, read and write typed fields, append, insert, edit, post, cancel
// and delete, search the sorted field, locate by key fields, and save.
// Errors of the kind a database layer raises come as EDatabaseError.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/csv/CsvData.h"

namespace tw {

class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A field value: null (std::monostate), text, integer or number.
using TCsvValue = std::variant<std::monostate, std::string, int64_t, double>;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };
enum class TFieldType { ftWideString, ftInteger, ftFloat, ftAutoInc, ftDateTime };

struct TCsvFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftWideString;
  int Size = 0;     // characters for text fields, else 0
  int FieldNo = 0;  // position + 1
};

class TCsvDataSet;

// A handle on one field of a data set's active record.
class TCsvField {
 public:
  TCsvField(TCsvDataSet* owner, int index) : fOwner(owner), fIndex(index) {}
  int Index() const { return fIndex; }
  int FieldNo() const { return fIndex + 1; }
  std::string FieldName() const;
  TFieldType DataType() const;
  bool IsNull() const { return false; }  // values are never null
  std::string AsString() const;
  int32_t AsInteger() const;
  double AsFloat() const;
  double AsDateTime() const { return AsFloat(); }  // the table's day count
  TCsvValue Value() const;
  void SetAsString(std::string_view v);
  void SetAsInteger(int32_t v);
  void SetAsFloat(double v);
  void SetAsDateTime(double v) { SetAsFloat(v); }

 private:
  TCsvDataSet* fOwner;
  int fIndex;
};

class TCsvDataSet {
 public:
  TCsvDataSet();
  // Closes the data set; an automatic save that fails there is lost, so
  // owners that care call Close first.
  ~TCsvDataSet();
  TCsvDataSet(const TCsvDataSet&) = delete;
  TCsvDataSet& operator=(const TCsvDataSet&) = delete;

  // ---- Properties ----
  const std::string& FileName() const { return fFileName; }
  void SetFileName(std::string v) { fFileName = std::move(v); }
  int SortField() const { return fSortField; }
  // Values below -1 are ignored; an open data set is re-ordered at once.
  void SetSortField(int v);
  bool Decending() const { return fDecending; }
  void SetDecending(bool v);
  // Only stops the automatic save on close; editing stays possible.
  bool ReadOnly() const { return fIsReadOnly; }
  void SetReadOnly(bool v) { fIsReadOnly = v; }
  bool AutoSave() const { return fAutoSave; }
  void SetAutoSave(bool v) { fAutoSave = v; }
  TCsvEncodeType FileEncodeType() const { return fCsvEncodeType; }
  void SetFileEncodeType(TCsvEncodeType v) { fCsvEncodeType = v; }
  TCsvSortType SortType() const { return fCsvSortType; }
  void SetSortType(TCsvSortType v) { fCsvSortType = v; }

  // ---- Life ----
  // Opens from the pending list or from FileName. Throws EDatabaseError
  // "Unable to access selected file "<FileName>"!" when nothing loads.
  void Open();
  // Saves a modified table to FileName (AutoSave on, ReadOnly off, a file
  // name given) and closes. Answers false, with the reason, when that save
  // failed; the data set is closed in every case.
  bool Close(std::string* error = nullptr);
  bool Active() const { return fCsvDb != nullptr; }
  TDataSetState State() const { return fState; }
  // Closes (answering the close's save result) and opens from list, whose
  // first line is the header; throws the open error when it has none.
  bool LoadFromList(const std::vector<std::string>& list, std::string* error = nullptr);
  // Every line of the table, the header first; empty when closed.
  void SaveToList(std::vector<std::string>& list) const;
  std::vector<std::string> SaveToList() const;
  // Writes the table to fileName in FileEncodeType; false when closed or the write fails.
  bool SaveToFile(const std::string& fileName, std::string* error = nullptr) const;
  // Removes every record; the cursor goes before the first record.
  void Empty();
  // Reloads this open data set from the lines of another open one.
  bool AssignFrom(const TCsvDataSet& from, std::string* error = nullptr);

  // ---- Cursor ----
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return fEof; }
  bool Bof() const { return fBof; }
  bool IsEmpty() const { return RecordCount() == 0; }
  int RecordCount() const;
  int RecNo() const;
  void SetRecNo(int v);  // 1..RecordCount; others are ignored
  // Re-reads the current record; with exact set, a cursor on no record
  // raises "No Records".
  void Resync(bool exact = false);

  // ---- Fields ----
  int FieldCount() const;
  const std::vector<TCsvFieldDef>& FieldDefs() const { return fFieldDefs; }
  int FieldIndex(std::string_view name) const;  // -1 when none
  TCsvField FieldByName(std::string_view name);  // throws "Field 'x' not found"
  TCsvField Fields(int index);                   // throws when out of range
  size_t RecordSize() const;                     // bytes of one typed record, 0 when closed

  // ---- Editing ----
  void Append();
  void Insert();
  void Edit();    // on an empty data set: Insert
  void Post();
  void Cancel();
  void Delete();

  // ---- Searching ----
  // Searches the sorted field for SearchFor converted to its type: the first
  // equal key, else the next greater, else the last record; -1 when closed,
  // unsorted, or the text does not convert (the cursor then stays).
  int Find(std::string_view searchFor);
  // Key fields separated by ";", one value per field. On a match the
  // matched record becomes current; otherwise the cursor goes back.
  bool LocateRecord(std::string_view keyFields, const std::vector<TCsvValue>& keyValues);
  // The values of resultFields (";"-separated) of the located record; empty when none matches.
  std::vector<TCsvValue> Lookup(std::string_view keyFields, const std::vector<TCsvValue>& keyValues,
                                std::string_view resultFields);

  // ---- Bookmarks (the table's record bookmarks; 0 means none) ----
  int32_t GetBookmark() const;
  // Throws "Dataset is not active" when closed, "Bookmark not found" when no record has it.
  void GotoBookmark(int32_t bookmark);
  bool BookmarkValid(int32_t bookmark) const;
  static int CompareBookmarks(int32_t a, int32_t b) { return a == b ? 0 : 1; }

  // The table, for views that show every record (nullptr when closed).
  const TCsvData* Table() const { return fCsvDb.get(); }

 private:
  friend class TCsvField;
  enum class GetMode { Current, Next, Prior };
  enum class GetResult { Ok, Bof, Eof, Error };

  GetResult GetRecord(GetMode mode, bool doCheck);
  void CheckActive() const;
  void CheckBrowseMode();
  // The typed record the fields read: the edit buffer, the current record, or nullptr.
  const TCsvRecTransBuffer* ActiveBuffer();
  TCsvRecTransBuffer& EditBuffer();
  void StartNew(bool appending);
  void KeepRecordAfterReorder(int32_t bookmark);
  std::vector<int> FieldList(std::string_view names) const;
  bool RecordMatches(const TCsvRecTransBuffer& key, const std::vector<int>& fields);

  std::unique_ptr<TCsvData> fCsvDb;
  std::unique_ptr<TCsvRecTransBuffer> fCsvTransRec;  // the edit buffer
  std::vector<TCsvFieldDef> fFieldDefs;
  int fCurRec = 0;
  bool fBof = true, fEof = true;
  TDataSetState fState = TDataSetState::dsInactive;
  std::string fFileName;
  int fSortField = -1;
  bool fDecending = false;
  bool fIsReadOnly = false;
  bool fAutoSave = true;
  TCsvEncodeType fCsvEncodeType = cet_ANSI;
  TCsvSortType fCsvSortType = cst_QuickSort;
  std::optional<std::vector<std::string>> fLoadList;
};

}  // namespace tw
