/*
 * Keeps a one-record cursor and an edit buffer on top of a TCsvData table, so callers can walk,
 * change and search records without touching table lines. fCurRec is the 1-based position here,
 * and the table is moved to it before its record buffer is read. Field reads go through
 * ActiveBuffer, field writes through EditBuffer, and changed values reach the table only when Post
 * hands the edit buffer over. Nearly every operation that moves the cursor first calls
 * CheckBrowseMode, which settles a pending edit. Sorting and key search are delegated to the
 * table, with bookmarks used to find a record again after its position changed.
 */
#include "shared/csv/CsvDataSet.h"

#include <cmath>

#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

const char kNotActive[] = "Dataset is not active";
const char kClosed[] = "Cannot perform this operation on a closed dataset";
const char kNotEditing[] = "Dataset not in edit or insert mode";
const char kEmpty[] = "Cannot perform this operation on an empty dataset";

// Text is the fallback, so a type without a case of its own is presented as ftWideString.
TFieldType FieldTypeOf(TCsvDataType t) {
  switch (t) {
    case cdt_Integer: return TFieldType::ftInteger;
    case cdt_Float: return TFieldType::ftFloat;
    case cdt_Auto: return TFieldType::ftAutoInc;
    case cdt_TimeStamp: return TFieldType::ftDateTime;
    default: return TFieldType::ftWideString;
  }
}

// Writes a value into field k of buf, converted to the field's type.
// False when the value does not convert.
bool PutValue(TCsvRecTransBuffer& buf, int k, const TCsvValue& v) {
  TCsvDataType type = buf.fGetFieldType(k);
  // A null has no typed form in the record buffer, so it counts as not convertible; LocateRecord
  // then reports no match.
  if (std::holds_alternative<std::monostate>(v)) return false;
  if (type == cdt_String) {
    if (auto s = std::get_if<std::string>(&v))
      buf.SetString(k, *s);
    else if (auto i = std::get_if<int64_t>(&v))
      buf.SetString(k, std::to_string(*i));
    else
      buf.SetString(k, CsvFloatToCell(std::get<double>(v)));
    return true;
  }
  if (type == cdt_Integer || type == cdt_Auto) {
    std::optional<int32_t> n;
    if (auto s = std::get_if<std::string>(&v))
      n = CsvCellToInteger(*s);
    else if (auto i = std::get_if<int64_t>(&v)) {
      // Values outside 32 bits are refused rather than wrapped: 3000000000 leaves n empty and the
      // function answers false.
      if (*i >= INT32_MIN && *i <= INT32_MAX) n = static_cast<int32_t>(*i);
    } else {
      double d = std::get<double>(v);
      // The range test comes before the cast because converting an out-of-range double to an
      // integer is undefined. A NaN fails both comparisons and is refused too.
      if (d >= INT32_MIN && d <= INT32_MAX) n = static_cast<int32_t>(RoundHalfEven(d));
    }
    if (!n) return false;
    buf.SetInteger(k, *n);
    return true;
  }
  std::optional<double> d;
  if (auto s = std::get_if<std::string>(&v))
    d = CsvCellToFloat(*s);
  else if (auto i = std::get_if<int64_t>(&v))
    d = static_cast<double>(*i);
  else
    d = std::get<double>(v);
  if (!d) return false;
  buf.SetFloat(k, *d);
  return true;
}

// Integers are widened to int64_t because TCsvValue has no 32-bit alternative. Floats and time
// stamps both come back as double.
TCsvValue GetValue(const TCsvRecTransBuffer& buf, int k) {
  switch (buf.fGetFieldType(k)) {
    case cdt_String: return buf.GetString(k);
    case cdt_Integer:
    case cdt_Auto: return static_cast<int64_t>(buf.GetInteger(k));
    default: return buf.GetFloat(k);
  }
}

// Equality as LocateRecord needs it: text ignores the case of a-z, so "abc" equals "ABC", while
// floats must be exactly equal. The type is taken from a, so both buffers must have been built
// from the same header.
bool SameField(const TCsvRecTransBuffer& a, const TCsvRecTransBuffer& b, int k) {
  switch (a.fGetFieldType(k)) {
    case cdt_String: return CompareCsvText(a.GetString(k), b.GetString(k)) == 0;
    case cdt_Integer:
    case cdt_Auto: return a.GetInteger(k) == b.GetInteger(k);
    default: return a.GetFloat(k) == b.GetFloat(k);
  }
}

}  // namespace

// ---- TCsvField ------------------------------------------------------------

std::string TCsvField::FieldName() const { return fOwner->fFieldDefs[static_cast<size_t>(fIndex)].Name; }
// Looks the definition up by position without a range check, so a handle is usable only while its
// data set stays open; Close empties the definition list.
TFieldType TCsvField::DataType() const { return fOwner->fFieldDefs[static_cast<size_t>(fIndex)].DataType; }

std::string TCsvField::AsString() const {
  const TCsvRecTransBuffer* b = fOwner->ActiveBuffer();
  return b ? b->GetString(fIndex) : std::string();
}

int32_t TCsvField::AsInteger() const {
  const TCsvRecTransBuffer* b = fOwner->ActiveBuffer();
  return b ? b->GetInteger(fIndex) : 0;
}

double TCsvField::AsFloat() const {
  const TCsvRecTransBuffer* b = fOwner->ActiveBuffer();
  return b ? b->GetFloat(fIndex) : 0.0;
}

// Without an active record the answer is still typed by the field: empty text, integer 0 or 0.0,
// never the null alternative.
TCsvValue TCsvField::Value() const {
  const TCsvRecTransBuffer* b = fOwner->ActiveBuffer();
  if (b) return GetValue(*b, fIndex);
  if (DataType() == TFieldType::ftWideString) return std::string();
  if (DataType() == TFieldType::ftInteger || DataType() == TFieldType::ftAutoInc) return int64_t{0};
  return 0.0;
}

// EditBuffer throws unless the data set is in edit or insert mode. The Modified mark matters as
// much as the value: CheckBrowseMode posts a marked buffer and cancels an unmarked one, so a write
// without it would be dropped on the next cursor move.
void TCsvField::SetAsString(std::string_view v) {
  TCsvRecTransBuffer& b = fOwner->EditBuffer();
  b.SetString(fIndex, v);
  b.SetModified(true);
}

void TCsvField::SetAsInteger(int32_t v) {
  TCsvRecTransBuffer& b = fOwner->EditBuffer();
  b.SetInteger(fIndex, v);
  b.SetModified(true);
}

void TCsvField::SetAsFloat(double v) {
  TCsvRecTransBuffer& b = fOwner->EditBuffer();
  b.SetFloat(fIndex, v);
  b.SetModified(true);
}

// ---- TCsvDataSet: life ------------------------------------------------------

TCsvDataSet::TCsvDataSet() = default;

TCsvDataSet::~TCsvDataSet() { Close(); }

// Builds the table in a local pointer and stores it in fCsvDb only at the end. Active() tests
// fCsvDb, so a load that fails and throws leaves the data set closed.
void TCsvDataSet::Open() {
  if (Active()) return;
  auto db = std::make_unique<TCsvData>();
  db->SetSortType(fCsvSortType);
  bool loaded;
  if (fLoadList) {
    loaded = db->LoadFromList(*fLoadList);
    // The pending list serves one Open only; a later Open without a new list reads FileName.
    fLoadList.reset();
  } else {
    db->SetFileEncodeType(fCsvEncodeType);
    loaded = db->LoadFromFile(fFileName);
  }
  if (!loaded) throw EDatabaseError("Unable to access selected file \"" + fFileName + "\"!");
  db->SetSortType(fCsvSortType);
  db->SetDecending(fDecending);
  db->SetSortBy(fSortField);
  // Read back so that this class and the table agree on the sort field, whatever the table made of
  // the requested index.
  fSortField = db->SortBy();
  // The edit buffer comes from the table's own header, so its layout matches the table's record
  // buffer. Edit and Post rely on that when they copy raw bytes between the two.
  fCsvTransRec = db->AllocateTransBuffer();
  fFieldDefs.clear();
  for (int k = 0; k < db->FieldCount(); ++k) {
    const TCsvFieldInfo* f = db->fGetFieldInfo(k);
    TCsvFieldDef d;
    d.Name = f->DisplayName();
    d.DataType = FieldTypeOf(f->DataType());
    d.Size = f->DataType() == cdt_String ? f->DataSize() : 0;
    d.FieldNo = k + 1;
    fFieldDefs.push_back(std::move(d));
  }
  fCsvDb = std::move(db);
  fCurRec = 0;
  fState = TDataSetState::dsBrowse;
  First();
}

// Only posted changes can be saved, since values still in the edit buffer are discarded with it.
// The save must run before fCsvDb is released, and its failure changes only the answer, not the
// closing.
bool TCsvDataSet::Close(std::string* error) {
  fLoadList.reset();
  if (!Active()) return true;
  bool ok = true;
  // A data set without a file name (a table filled from a list) has nowhere to save to.
  if (fCsvDb->Modified() && !fIsReadOnly && fAutoSave && !fFileName.empty()) {
    fCsvDb->SetFileEncodeType(fCsvEncodeType);
    ok = fCsvDb->SaveToFile(fFileName, error);
  }
  fCsvDb.reset();
  fCsvTransRec.reset();
  fFieldDefs.clear();
  fCurRec = 0;
  fBof = fEof = true;
  fState = TDataSetState::dsInactive;
  return ok;
}

bool TCsvDataSet::LoadFromList(const std::vector<std::string>& list, std::string* error) {
  // Close also clears fLoadList, so it has to run before the new list is stored. Its result is
  // kept because Open reports failure by throwing, not through this value.
  bool ok = Close(error);
  fLoadList = list;
  Open();
  return ok;
}

void TCsvDataSet::SaveToList(std::vector<std::string>& list) const {
  list.clear();
  if (fCsvDb) fCsvDb->SaveToList(list);
}

std::vector<std::string> TCsvDataSet::SaveToList() const {
  std::vector<std::string> list;
  SaveToList(list);
  return list;
}

bool TCsvDataSet::SaveToFile(const std::string& fileName, std::string* error) const {
  if (!fCsvDb) {
    if (error) *error = kNotActive;
    return false;
  }
  // The encoding is passed on at save time, so a change made to FileEncodeType after Open still
  // takes effect.
  fCsvDb->SetFileEncodeType(fCsvEncodeType);
  return fCsvDb->SaveToFile(fileName, error);
}

void TCsvDataSet::Empty() {
  if (!Active()) return;
  // Leaves edit or insert mode first, so no edit buffer refers to a record that is about to
  // vanish.
  if (fState != TDataSetState::dsBrowse) Cancel();
  fCsvDb->Empty();
  fCurRec = 0;
  fBof = fEof = true;
}

bool TCsvDataSet::AssignFrom(const TCsvDataSet& from, std::string* error) {
  // A closed data set on either side, or assigning a data set to itself, is a no-op that counts as
  // success. Otherwise the lines are copied out of the source before this data set closes.
  if (!Active() || !from.Active() || &from == this) return true;
  return LoadFromList(from.SaveToList(), error);
}

// ---- Cursor -------------------------------------------------------------------

void TCsvDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(kClosed);
}

// Brings the data set back to browse mode before the cursor moves. An edit or insert with changed
// fields is posted, one without changes is cancelled, so an untouched Append leaves no empty
// record behind. Post can move fCurRec and change the record count, so callers should read both
// afterwards.
void TCsvDataSet::CheckBrowseMode() {
  CheckActive();
  if (fState == TDataSetState::dsEdit || fState == TDataSetState::dsInsert) {
    if (fCsvTransRec->Modified())
      Post();
    else
      Cancel();
  }
}

// The single step all cursor moves share. fCurRec changes only when the step succeeds, and the
// table is then moved along with it. An empty table answers Eof for every mode, even Prior, so
// callers compare with Ok instead of a particular end.
TCsvDataSet::GetResult TCsvDataSet::GetRecord(GetMode mode, bool doCheck) {
  int count = RecordCount();
  if (!fCsvDb || count == 0) return GetResult::Eof;
  switch (mode) {
    case GetMode::Current:
      if (fCurRec < 1 || fCurRec > count) {
        if (doCheck) throw EDatabaseError("No Records");
        return GetResult::Error;
      }
      break;
    case GetMode::Next:
      if (fCurRec >= count) return GetResult::Eof;
      ++fCurRec;
      break;
    case GetMode::Prior:
      if (fCurRec <= 1) return GetResult::Bof;
      --fCurRec;
      break;
  }
  fCsvDb->SetRecPos(fCurRec);
  return GetResult::Ok;
}

void TCsvDataSet::First() {
  CheckBrowseMode();
  // Position 0 lies before the first record, so one Next step lands on 1 or fails when there are
  // no records. fBof is set even though a record is current.
  fCurRec = 0;
  GetResult r = GetRecord(GetMode::Next, false);
  fBof = true;
  fEof = r != GetResult::Ok;
}

void TCsvDataSet::Last() {
  CheckBrowseMode();
  // One past the end, so that a Prior step lands on the last record: with 5 records, 6 becomes 5.
  fCurRec = RecordCount() + 1;
  GetResult r = GetRecord(GetMode::Prior, false);
  fEof = true;
  fBof = r != GetResult::Ok;
}

void TCsvDataSet::Next() {
  CheckBrowseMode();
  if (fEof) return;
  // At the last record the step fails, fCurRec stays there and only fEof changes. A loop that runs
  // until Eof therefore handles the last record once, and the fields still read it afterwards.
  if (GetRecord(GetMode::Next, false) == GetResult::Ok)
    fBof = false;
  else
    fEof = true;
}

void TCsvDataSet::Prior() {
  CheckBrowseMode();
  if (fBof) return;
  if (GetRecord(GetMode::Prior, false) == GetResult::Ok)
    fEof = false;
  else
    fBof = true;
}

int TCsvDataSet::RecordCount() const { return fCsvDb ? fCsvDb->Count() : 0; }

int TCsvDataSet::RecNo() const {
  if (!fCsvDb) return 0;
  // A cursor standing before the first record is reported as record 1 when there are records.
  if (fCurRec == 0 && RecordCount() > 0) return 1;
  return fCurRec;
}

void TCsvDataSet::SetRecNo(int v) {
  // Settled before the range check, because posting a new record can raise RecordCount. A pending
  // edit is thus posted or cancelled even when v is then ignored.
  CheckBrowseMode();
  if (v < 1 || v > RecordCount()) return;
  fCurRec = v;
  fCsvDb->SetRecPos(v);
  fBof = fEof = false;
}

void TCsvDataSet::Resync(bool exact) {
  CheckActive();
  if (GetRecord(GetMode::Current, exact) != GetResult::Ok) {
    // fall back to the nearest record, as a refreshed window does
    if (RecordCount() == 0) {
      fCurRec = 0;
      fBof = fEof = true;
    } else {
      // A cursor before the table goes to record 1, one past the end to the last: position 7 of 5
      // records becomes 5.
      fCurRec = fCurRec < 1 ? 1 : RecordCount();
      fCsvDb->SetRecPos(fCurRec);
    }
  }
}

// ---- Fields -------------------------------------------------------------------

int TCsvDataSet::FieldCount() const { return static_cast<int>(fFieldDefs.size()); }

// Names are compared without regard to case after trimming the argument. If two fields share a
// name, the first one is found.
int TCsvDataSet::FieldIndex(std::string_view name) const {
  std::string_view n = Trim(name);
  for (size_t k = 0; k < fFieldDefs.size(); ++k)
    if (CompareCsvText(fFieldDefs[k].Name, n) == 0) return static_cast<int>(k);
  return -1;
}

TCsvField TCsvDataSet::FieldByName(std::string_view name) {
  int k = FieldIndex(name);
  if (k < 0) throw EDatabaseError("Field '" + std::string(Trim(name)) + "' not found");
  return TCsvField(this, k);
}

TCsvField TCsvDataSet::Fields(int index) {
  if (index < 0 || index >= FieldCount()) throw EDatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  return TCsvField(this, index);
}

size_t TCsvDataSet::RecordSize() const { return fCsvTransRec ? fCsvTransRec->BufferSize() : 0; }

// While editing, fields read the edit buffer, so callers see their own unposted values. Otherwise
// the table is moved to fCurRec first, because it holds just one parsed record; the pointer
// returned should not be kept across a cursor move.
const TCsvRecTransBuffer* TCsvDataSet::ActiveBuffer() {
  if (!fCsvDb) return nullptr;
  if (fState == TDataSetState::dsEdit || fState == TDataSetState::dsInsert) return fCsvTransRec.get();
  if (fCurRec < 1 || fCurRec > RecordCount()) return nullptr;
  fCsvDb->SetRecPos(fCurRec);
  return fCsvDb->RecBuffer();
}

TCsvRecTransBuffer& TCsvDataSet::EditBuffer() {
  CheckActive();
  if (fState != TDataSetState::dsEdit && fState != TDataSetState::dsInsert) throw EDatabaseError(kNotEditing);
  return *fCsvTransRec;
}

// ---- Editing ------------------------------------------------------------------

void TCsvDataSet::StartNew(bool appending) {
  // Must come before ClearText: a pending edit lives in the same buffer and would be wiped before
  // it could be posted.
  CheckBrowseMode();
  if (appending) {
    // a new record always goes to the end of the table (or its sorted place)
    fCurRec = RecordCount() + 1;
  }
  fCsvTransRec->ClearText();
  fState = TDataSetState::dsInsert;
}

void TCsvDataSet::Append() { StartNew(true); }
void TCsvDataSet::Insert() { StartNew(false); }

void TCsvDataSet::Edit() {
  CheckActive();
  if (fState == TDataSetState::dsEdit || fState == TDataSetState::dsInsert) return;
  if (RecordCount() == 0) {
    Insert();
    return;
  }
  // A cursor on no record, such as position 0, edits the first record.
  if (fCurRec < 1 || fCurRec > RecordCount()) fCurRec = 1;
  fCsvDb->SetRecPos(fCurRec);
  const TCsvRecTransBuffer* cur = fCsvDb->RecBuffer();
  // Works on a copy, so Cancel can drop the changes without restoring anything in the table. The
  // bookmark travels along because Post uses it to say which record the bytes belong to.
  cur->AssignBufferTo(fCsvTransRec->Buffer());
  fCsvTransRec->SetBookMark(cur->BookMark());
  fCsvTransRec->SetModified(false);
  fState = TDataSetState::dsEdit;
}

void TCsvDataSet::Post() {
  CheckActive();
  if (fState != TDataSetState::dsEdit && fState != TDataSetState::dsInsert) return;
  // An edited record keeps its bookmark, while a new one is handed over with 0, meaning none.
  int32_t bookmark = fState == TDataSetState::dsEdit ? fCsvTransRec->BookMark() : 0;
  TCsvRecTransBuffer* tb = fCsvDb->RecBuffer();
  tb->AssignBuffer(fCsvTransRec->Buffer());
  tb->SetBookMark(bookmark);
  fCsvDb->Post();
  // On a sorted table the posted record may land elsewhere, so the position is taken from the
  // table and the cursor follows the record.
  fCurRec = fCsvDb->RecPos();
  fCsvTransRec->ClearText();
  fState = TDataSetState::dsBrowse;
  fBof = fEof = false;
}

void TCsvDataSet::Cancel() {
  CheckActive();
  if (fState == TDataSetState::dsBrowse) return;
  bool inserting = fState == TDataSetState::dsInsert;
  fCsvTransRec->ClearText();
  fState = TDataSetState::dsBrowse;
  // Append had moved the cursor one past the end, so it returns to the last record: with 5 records
  // 6 becomes 5, and on an empty table it becomes 0. After Insert the cursor still stands on its
  // old record and stays there if that is valid.
  if (inserting && (fCurRec < 1 || fCurRec > RecordCount())) {
    fCurRec = RecordCount();
    if (fCurRec > 0) fCsvDb->SetRecPos(fCurRec);
  }
  fBof = fEof = RecordCount() == 0;
}

void TCsvDataSet::Delete() {
  CheckActive();
  // A record being inserted is not in the table yet, so deleting it means cancelling.
  if (fState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (RecordCount() == 0) throw EDatabaseError(kEmpty);
  fState = TDataSetState::dsBrowse;
  fCsvDb->SetRecPos(fCurRec);
  if (fCsvDb->RecPos() == fCurRec) fCsvDb->Delete();
  // The following record takes the deleted one's place and becomes current. Only deleting the last
  // one steps back: removing record 5 of 5 leaves 4, so the cursor moves to 4.
  if (fCurRec > RecordCount()) --fCurRec;
  if (RecordCount() == 0) {
    fCurRec = 0;
    fBof = fEof = true;
  } else {
    fBof = fEof = false;
    fCsvDb->SetRecPos(fCurRec);
  }
}

// ---- Ordering -----------------------------------------------------------------

void TCsvDataSet::KeepRecordAfterReorder(int32_t bookmark) {
  // Positions change meaning when the order does, but bookmarks stay with their records. Without a
  // usable bookmark the cursor falls back to the first record.
  int i = bookmark > 0 ? fCsvDb->GotoBookMark(bookmark) : -1;
  if (i > 0) {
    fCurRec = i;
  } else {
    fCurRec = 0;
    First();
  }
}

void TCsvDataSet::SetSortField(int v) {
  if (v < -1) return;
  if (!Active()) {
    fSortField = v;
    return;
  }
  // A pending edit is posted before the bookmark is read, since in insert mode GetBookmark answers
  // 0 and the new record would be lost track of.
  CheckBrowseMode();
  int32_t bm = GetBookmark();
  fCsvDb->SetSortType(fCsvSortType);
  fCsvDb->SetSortBy(v);
  fSortField = fCsvDb->SortBy();
  KeepRecordAfterReorder(bm);
}

void TCsvDataSet::SetDecending(bool v) {
  if (v == fDecending) return;
  // Stored even when closed, so the next Open applies it.
  fDecending = v;
  if (!Active()) return;
  CheckBrowseMode();
  int32_t bm = GetBookmark();
  fCsvDb->SetDecending(v);
  KeepRecordAfterReorder(bm);
}

// ---- Searching ----------------------------------------------------------------

int TCsvDataSet::Find(std::string_view searchFor) {
  if (!Active() || fSortField < 0) return -1;
  const TCsvFieldInfo* f = fCsvDb->fGetFieldInfo(fSortField);
  if (!f) return -1;
  CheckBrowseMode();  // a pending edit is posted before the search
  int j;
  switch (f->DataType()) {
    case cdt_String: j = fCsvDb->FindString(searchFor); break;
    case cdt_Integer:
    case cdt_Auto: {
      auto n = CsvCellToInteger(searchFor);
      if (!n) return -1;
      j = fCsvDb->FindInteger(*n);
      break;
    }
    default: {
      auto d = CsvCellToFloat(searchFor);
      if (!d) return -1;
      j = fCsvDb->FindDouble(*d);
      break;
    }
  }
  // Any position found becomes current, including that of a nearest record that does not equal the
  // search text; callers needing an exact hit must compare the field.
  if (j > 0) {
    fCurRec = j;
    fCsvDb->SetRecPos(j);
    fBof = fEof = false;
  }
  return j;
}

std::vector<int> TCsvDataSet::FieldList(std::string_view names) const {
  std::vector<int> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t semi = names.find(';', start);
    // Blank parts are skipped and names are trimmed, so "Name; Channel;" gives two fields.
    // Repeated names stay in the list, each needing its own key value in LocateRecord.
    std::string_view name = Trim(names.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!name.empty()) {
      int k = FieldIndex(name);
      if (k < 0) throw EDatabaseError("Field '" + std::string(name) + "' not found");
      out.push_back(k);
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

bool TCsvDataSet::RecordMatches(const TCsvRecTransBuffer& key, const std::vector<int>& fields) {
  const TCsvRecTransBuffer* rec = fCsvDb->RecBuffer();
  for (int k : fields)
    if (!SameField(*rec, key, k)) return false;
  return true;
}

bool TCsvDataSet::LocateRecord(std::string_view keyFields, const std::vector<TCsvValue>& keyValues) {
  if (!Active()) return false;
  CheckBrowseMode();
  int remembered = fCurRec;
  std::vector<int> fields = FieldList(keyFields);
  if (fields.empty() || fields.size() != keyValues.size()) return false;
  // The key is a record buffer of its own, so values pass through the same conversion and text
  // cutting as stored fields and can be compared field by field. Until the scan starts the cursor
  // has not moved, so a value that does not convert can return at once.
  std::unique_ptr<TCsvRecTransBuffer> key = fCsvDb->AllocateTransBuffer();
  for (size_t j = 0; j < fields.size(); ++j)
    if (!PutValue(*key, fields[j], keyValues[j])) return false;

  int count = RecordCount();
  int match = -1;
  auto visit = [&](int j) {
    fCurRec = j;
    fCsvDb->SetRecPos(j);
  };
  int sortKey = -1;
  for (int k : fields)
    if (k == fSortField) sortKey = k;
  // When the sort field is among the keys, the table's search supplies the starting point and only
  // the run of equal sort keys is scanned. Otherwise every record is tried in order until one
  // matches.
  if (sortKey >= 0) {
    int j = -1;
    switch (key->fGetFieldType(sortKey)) {
      case cdt_String: j = fCsvDb->FindString(key->GetString(sortKey)); break;
      case cdt_Integer:
      case cdt_Auto: j = fCsvDb->FindInteger(key->GetInteger(sortKey)); break;
      default: j = fCsvDb->FindDouble(key->GetFloat(sortKey)); break;
    }
    // The search answers the nearest record; only records that really hold
    // the key match, and the run of equal sort keys ends the scan.
    for (; j >= 1 && j <= count; ++j) {
      visit(j);
      if (!SameField(*fCsvDb->RecBuffer(), *key, sortKey)) break;
      if (RecordMatches(*key, fields)) {
        match = j;
        break;
      }
    }
  } else {
    for (int j = 1; j <= count; ++j) {
      visit(j);
      if (RecordMatches(*key, fields)) {
        match = j;
        break;
      }
    }
  }
  if (match > 0) {
    visit(match);
    fBof = fEof = false;
    return true;
  }
  // The scan moved both cursor and table, so both are put back. A remembered position on no
  // record, such as 0, restores only fCurRec.
  if (remembered > 0 && remembered <= count) {
    visit(remembered);
  } else {
    fCurRec = remembered;
  }
  return false;
}

std::vector<TCsvValue> TCsvDataSet::Lookup(std::string_view keyFields, const std::vector<TCsvValue>& keyValues,
                                           std::string_view resultFields) {
  std::vector<TCsvValue> out;
  // A hit leaves the cursor on the located record. The result names are resolved only after that,
  // so an unknown one throws with the cursor already moved.
  if (!LocateRecord(keyFields, keyValues)) return out;
  std::vector<int> fields = FieldList(resultFields);
  const TCsvRecTransBuffer* rec = fCsvDb->RecBuffer();
  for (int k : fields) out.push_back(GetValue(*rec, k));
  return out;
}

// ---- Bookmarks ----------------------------------------------------------------

int32_t TCsvDataSet::GetBookmark() const {
  // A record being inserted has no bookmark yet, so 0 is returned even if fCurRec still points at
  // an existing record.
  if (!fCsvDb || fState == TDataSetState::dsInsert) return 0;
  if (fCurRec < 1 || fCurRec > RecordCount()) return 0;
  return fCsvDb->BookMarkAt(fCurRec);
}

void TCsvDataSet::GotoBookmark(int32_t bookmark) {
  if (!fCsvDb) throw EDatabaseError(kNotActive);
  if (bookmark == 0) return;
  // Posting may reorder the table, so the pending edit is settled before the bookmark is turned
  // into a position.
  CheckBrowseMode();
  int i = fCsvDb->GotoBookMark(bookmark);
  if (i == -1) throw EDatabaseError("Bookmark not found");
  fCurRec = i;
  fBof = fEof = false;
}

bool TCsvDataSet::BookmarkValid(int32_t bookmark) const {
  return fCsvDb && fCsvDb->PositionOfBookMark(bookmark) > 0;
}

}  // namespace tw
