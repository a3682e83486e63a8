/*
 * Keeps a table in memory, with typed fields, records, named indexes and a cursor, and saves and
 * loads it as a binary packet or as XML lines. Records stay in the order they were added; fOrder
 * holds their numbers sorted by the current index, and fPos is a place in fOrder, not a record
 * number. Code that changes records or the index therefore calls Reorder and then sets the cursor
 * again. Values are brought to the type of their field on the way in, which sorting and saving
 * rely on. The loaders fill a separate set and move it over this one at the end, so a failed load
 * leaves the old contents in place.
 */
#include "client/util/ClientDataSet.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "shared/csv/CsvData.h"

namespace tw {

namespace {

constexpr const char* kNotAPacket = "The data packet is not valid!";
// LoadFromPacket reads exactly five bytes for this mark, so a longer or shorter one needs a change
// there too.
constexpr char kMagic[] = "TWCDS";
constexpr uint8_t kVersion = 1;

// Cuts a list at semicolons, trims the parts and drops empty ones: "Name; Date;" gives "Name" and
// "Date".
std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last part sets end to the size and start to one past it, which ends the loop.
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view part = Trim(names.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Null and text count as 0 here; callers that want text parsed do that first.
double NumberOf(const TCsvValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

// Null becomes empty text, so a caller that must tell the two apart has to test for null before.
std::string TextOf(const TCsvValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return CsvFloatToCell(*d);
  return {};
}

// Orders two cells as -1, 0 or 1. Null comes before any value and equals another null. If either
// side is text, both are compared as text, so "10" comes before "9", while the numbers 10 and 9
// compare by value.
int CompareValues(const TCsvValue& a, const TCsvValue& b, bool caseInsensitive) {
  const bool an = std::holds_alternative<std::monostate>(a), bn = std::holds_alternative<std::monostate>(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (std::holds_alternative<std::string>(a) || std::holds_alternative<std::string>(b)) {
    const std::string x = TextOf(a), y = TextOf(b);
    if (caseInsensitive) return CompareCsvText(x, y);
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
  }
  const double x = NumberOf(a), y = NumberOf(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The same letters that FieldDefOf accepts, so both must change together.
const char* TypeLetter(TCdsFieldType t) {
  switch (t) {
    case TCdsFieldType::Integer: return "N";
    case TCdsFieldType::Float: return "F";
    default: return "S";
  }
}

std::string OptionLetters(uint8_t options) {
  std::string out;
  if (options & kCdsCaseInsensitive) out += 'C';
  if (options & kCdsDescending) out += 'D';
  return out;
}

// ---- Binary packet ----

class TPacketWriter {
 public:
  void U8(uint8_t v) { fOut.push_back(static_cast<char>(v)); }
  // Low byte first: 258 is written as 02 01 00 00.
  void U32(uint32_t v) {
    uint8_t b[4];
    PutLE32(b, v);
    fOut.append(reinterpret_cast<char*>(b), 4);
  }
  void I64(int64_t v) {
    uint8_t b[8];
    PutLE64(b, static_cast<uint64_t>(v));
    fOut.append(reinterpret_cast<char*>(b), 8);
  }
  void F64(double v) {
    uint8_t b[8];
    PutLEDouble(b, v);
    fOut.append(reinterpret_cast<char*>(b), 8);
  }
  // The length goes in front as four bytes, so text may hold any byte, zero included; "ab" takes
  // six bytes.
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    fOut.append(s);
  }
  void Raw(std::string_view s) { fOut.append(s); }
  // Moves the buffer out, so this is the last call on a writer.
  std::string Take() { return std::move(fOut); }

 private:
  std::string fOut;
};

// Reads what TPacketWriter wrote, in the same order. Need runs before each read, so fAt never
// passes the end of the bytes, and a packet that is cut short ends in an exception.
class TPacketReader {
 public:
  explicit TPacketReader(std::string_view bytes) : fBytes(bytes) {}
  void Need(size_t n) const {
    // Written as a subtraction because fAt + n could wrap for a huge n; fAt is at most the size,
    // so the difference cannot.
    if (fBytes.size() - fAt < n) throw EClientDataSet(kNotAPacket);
  }
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(fBytes[fAt++]);
  }
  uint32_t U32() {
    Need(4);
    const uint32_t v = GetLE32(reinterpret_cast<const uint8_t*>(fBytes.data() + fAt));
    fAt += 4;
    return v;
  }
  int64_t I64() {
    Need(8);
    const int64_t v = GetLEi64(reinterpret_cast<const uint8_t*>(fBytes.data() + fAt));
    fAt += 8;
    return v;
  }
  double F64() {
    Need(8);
    const double v = GetLEDouble(reinterpret_cast<const uint8_t*>(fBytes.data() + fAt));
    fAt += 8;
    return v;
  }
  std::string Text() {
    const uint32_t n = U32();
    Need(n);
    std::string s(fBytes.substr(fAt, n));
    fAt += n;
    return s;
  }
  // A count of items that each take at least `least` bytes.
  uint32_t Count(size_t least) {
    const uint32_t n = U32();
    // Refuses a count that the remaining bytes cannot hold, before a loop starts on it: with 90
    // bytes left and at least 9 per item, 10 passes and 11 throws. The test of least avoids a
    // division by zero.
    if (least && n > (fBytes.size() - fAt) / least) throw EClientDataSet(kNotAPacket);
    return n;
  }
  // The result points into the packet and is valid only as long as its bytes are.
  std::string_view Raw(size_t n) {
    Need(n);
    std::string_view s = fBytes.substr(fAt, n);
    fAt += n;
    return s;
  }
  bool AtEnd() const { return fAt == fBytes.size(); }

 private:
  std::string_view fBytes;
  size_t fAt = 0;
};

// ---- XML packet ----

std::string XmlEscape(std::string_view s) {
  // The loader takes one element per line and ends a value at the next double quote, so line
  // breaks and quotes inside a value must not appear as they are: a line feed becomes "&#10;".
  // Bytes from 0x20 up, UTF-8 included, pass through unchanged.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        else
          out += c;
    }
  }
  return out;
}

std::string XmlUnescape(std::string_view s) {
  // Reverses XmlEscape and also knows "&apos;". An ampersand without a semicolon, or a name not
  // listed here, makes the whole packet invalid.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) throw EClientDataSet(kNotAPacket);
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      auto code = ParseInt32(ref.substr(1));
      // 0x10FFFF is the last Unicode code point.
      if (!code || *code < 0 || *code > 0x10FFFF) throw EClientDataSet(kNotAPacket);
      AppendUtf8(out, static_cast<char32_t>(*code));
    } else {
      throw EClientDataSet(kNotAPacket);
    }
    // The loop's own step then moves past the semicolon.
    i = semi;
  }
  return out;
}

struct TXmlElement {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;
  bool Closing = false;

  // Returns null for a missing attribute, where Get gives empty text for both a missing and an
  // empty one. The pointer is good only while the element lives.
  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : Attributes)
      if (n == name) return &v;
    return nullptr;
  }
  std::string Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
  }
};

// One element of a line: <NAME a="v" .../>, <NAME ...> or </NAME>.
TXmlElement ParseElement(std::string_view line) {
  line = Trim(line);
  if (line.size() < 3 || line.front() != '<' || line.back() != '>') throw EClientDataSet(kNotAPacket);
  line = line.substr(1, line.size() - 2);
  TXmlElement e;
  if (!line.empty() && line.front() == '/') {
    e.Closing = true;
    e.Name = std::string(Trim(line.substr(1)));
    return e;
  }
  // The slash is dropped without being recorded, so <ROW/> and <ROW> read the same.
  if (!line.empty() && line.back() == '/') line.remove_suffix(1);
  size_t i = 0;
  while (i < line.size() && line[i] != ' ') ++i;
  e.Name = std::string(line.substr(0, i));
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t eq = line.find('=', i);
    // The value has to open with a double quote right after the equals sign.
    if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"')
      throw EClientDataSet(kNotAPacket);
    // Starts behind the opening quote. In ROW A="x" the equals sign is at 5 and the closing quote
    // at 8, so the value is the one character at 7.
    const size_t close = line.find('"', eq + 2);
    if (close == std::string_view::npos) throw EClientDataSet(kNotAPacket);
    e.Attributes.emplace_back(std::string(Trim(line.substr(i, eq - i))),
                              XmlUnescape(line.substr(eq + 2, close - eq - 2)));
    i = close + 1;
  }
  return e;
}

// The field of a FIELD element: a name and the type S, N or F.
TCdsFieldDef FieldDefOf(const TXmlElement& e) {
  TCdsFieldDef d;
  d.Name = e.Get("Name");
  const std::string type = e.Get("Type");
  // A missing attribute reads as empty text, so it is refused here like a wrong one.
  if (d.Name.empty() || (type != "S" && type != "N" && type != "F")) throw EClientDataSet(kNotAPacket);
  d.Type = type == "N" ? TCdsFieldType::Integer : type == "F" ? TCdsFieldType::Float : TCdsFieldType::String;
  d.Size = StrToIntDef(e.Get("Size"), 0);
  return d;
}

// The options of an INDEX element: C without case, D descending.
uint8_t IndexOptionsOf(const TXmlElement& e) {
  const std::string options = e.Get("Options");
  uint8_t o = 0;
  // Letters other than C and D are ignored.
  if (options.find('C') != std::string::npos) o |= kCdsCaseInsensitive;
  if (options.find('D') != std::string::npos) o |= kCdsDescending;
  return o;
}

}  // namespace

// ---- Structure ----

void TClientDataSet::DefineFields(std::vector<TCdsFieldDef> Fields) {
  // Old records go first, because each record must have as many values as there are fields.
  Clear();
  fFields = std::move(Fields);
}

int TClientDataSet::FieldIndex(std::string_view Name) const {
  // Compares without case; with two equal names the first is found.
  for (size_t i = 0; i < fFields.size(); ++i)
    if (SameTextIgnoreCase(fFields[i].Name, Name)) return static_cast<int>(i);
  return -1;
}

// Drops the structure as well as the records, but leaves ProviderName alone; Empty is the one that
// keeps fields and indexes.
void TClientDataSet::Clear() {
  fFields.clear();
  fRecords.clear();
  fIndexes.clear();
  fIndexName.clear();
  fOrder.clear();
  fPos = -1;
  // A set without records is at its beginning and its end at once.
  fBof = fEof = true;
}

// ---- Records ----

TCsvValue TClientDataSet::Converted(int Field, TCsvValue v) const {
  // Null fits every field type. Otherwise the result has the type of the field, and text that is
  // not a number becomes null in a number field instead of raising an error. Field must be a valid
  // index, as it is not checked here.
  if (std::holds_alternative<std::monostate>(v)) return v;
  switch (fFields[static_cast<size_t>(Field)].Type) {
    case TCdsFieldType::String: return TextOf(v);
    case TCdsFieldType::Integer:
      if (auto* s = std::get_if<std::string>(&v)) {
        auto n = ParseInt64(Trim(*s));
        return n ? TCsvValue(*n) : TCsvValue(std::monostate{});
      }
      // A half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
      if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(RoundHalfEven(*d));
      return v;
    case TCdsFieldType::Float:
      if (auto* s = std::get_if<std::string>(&v)) {
        auto n = CsvCellToFloat(*s);
        return n ? TCsvValue(*n) : TCsvValue(std::monostate{});
      }
      return NumberOf(v);
  }
  return v;
}

void TClientDataSet::AppendRecord(std::vector<TCsvValue> Values) {
  if (!Active()) throw EClientDataSet("The data set has no fields!");
  // Missing values at the end become null and surplus ones are dropped.
  Values.resize(fFields.size());
  for (size_t i = 0; i < Values.size(); ++i) Values[i] = Converted(static_cast<int>(i), std::move(Values[i]));
  fRecords.push_back(std::move(Values));
  const int added = RecordCount() - 1;
  Reorder();
  // With an index in use the new record may land anywhere in the order, so its place is looked up
  // and the cursor put on it.
  const auto at = std::find(fOrder.begin(), fOrder.end(), added);
  fPos = static_cast<int>(at - fOrder.begin());
  fBof = fEof = false;
}

void TClientDataSet::Empty() {
  fRecords.clear();
  fOrder.clear();
  fPos = -1;
  fBof = fEof = true;
}

void TClientDataSet::Delete() {
  const int r = CurrentRecord();
  if (r < 0) return;
  fRecords.erase(fRecords.begin() + r);
  const int pos = fPos;
  // Erasing moves the later records down by one number, so the old fOrder no longer fits and is
  // rebuilt.
  Reorder();
  if (fOrder.empty()) {
    fPos = -1;
    fBof = fEof = true;
  } else {
    // The cursor keeps its place and so shows the record that followed, or the new last one:
    // deleting at place 4 of five records leaves min(4, 3) = 3.
    fPos = std::min(pos, static_cast<int>(fOrder.size()) - 1);
    fBof = fEof = false;
  }
}

// ---- Cursor ----

int TClientDataSet::CurrentRecord() const {
  // Turns the cursor's place into a record number; -1 means there is no current record, which the
  // callers test for.
  return fPos >= 0 && fPos < static_cast<int>(fOrder.size()) ? fOrder[static_cast<size_t>(fPos)] : -1;
}

void TClientDataSet::First() {
  fPos = fOrder.empty() ? -1 : 0;
  fBof = true;
  fEof = fOrder.empty();
}

void TClientDataSet::Last() {
  // Gives -1 for an empty set.
  fPos = static_cast<int>(fOrder.size()) - 1;
  fEof = true;
  fBof = fOrder.empty();
}

// On the last record the cursor stays and only fEof is set. A loop of First, Eof and Next thus
// visits each record once, and the last one remains current afterwards.
void TClientDataSet::Next() {
  fBof = false;
  if (fPos + 1 < static_cast<int>(fOrder.size()))
    ++fPos;
  else
    fEof = true;
}

void TClientDataSet::Prior() {
  fEof = false;
  if (fPos > 0)
    --fPos;
  else
    fBof = true;
}

// Counts from 1 in the order of the current index; 0 means no current record.
int TClientDataSet::RecNo() const { return CurrentRecord() < 0 ? 0 : fPos + 1; }

void TClientDataSet::SetRecNo(int RecNo) {
  // A number out of range leaves the cursor where it is, without an error.
  if (RecNo < 1 || RecNo > RecordCount()) return;
  fPos = RecNo - 1;
  fBof = fEof = false;
}

TCsvValue TClientDataSet::Value(int Field) const {
  const int r = CurrentRecord();
  // No current record and an unknown field both read as null, just like an empty cell.
  if (r < 0 || Field < 0 || Field >= FieldCount()) return std::monostate{};
  return fRecords[static_cast<size_t>(r)][static_cast<size_t>(Field)];
}

TCsvValue TClientDataSet::FieldValue(std::string_view Name) const {
  const int f = FieldIndex(Name);
  // A wrong name is an error, while a missing record is not: Value then gives null.
  if (f < 0) throw EClientDataSet("Field '" + std::string(Name) + "' not found");
  return Value(f);
}

std::string TClientDataSet::AsString(std::string_view Name) const { return TextOf(FieldValue(Name)); }

// Null and text that is not a whole number give 0; a float is rounded as in Converted.
int64_t TClientDataSet::AsInteger(std::string_view Name) const {
  const TCsvValue v = FieldValue(Name);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(RoundHalfEven(*d));
  if (auto* s = std::get_if<std::string>(&v)) return ParseInt64(Trim(*s)).value_or(0);
  return 0;
}

double TClientDataSet::AsFloat(std::string_view Name) const {
  const TCsvValue v = FieldValue(Name);
  if (auto* s = std::get_if<std::string>(&v)) return CsvCellToFloat(*s).value_or(0);
  return NumberOf(v);
}

void TClientDataSet::SetValue(int Field, TCsvValue Value) {
  const int r = CurrentRecord();
  if (r < 0 || Field < 0 || Field >= FieldCount()) return;
  fRecords[static_cast<size_t>(r)][static_cast<size_t>(Field)] = Converted(Field, std::move(Value));
  // The new value may move the record within the index. Its number r does not change, so the
  // cursor can find it again.
  Reorder();
  fPos = static_cast<int>(std::find(fOrder.begin(), fOrder.end(), r) - fOrder.begin());
}

// ---- Indexes ----

void TClientDataSet::AddIndex(const std::string& Name, const std::string& Fields, uint8_t Options) {
  for (const TCdsIndexDef& d : fIndexes)
    if (SameTextIgnoreCase(d.Name, Name)) throw EClientDataSet("Duplicate index name '" + Name + "'");
  const std::vector<std::string> names = SplitFieldNames(Fields);
  if (names.empty()) throw EClientDataSet("Index '" + Name + "' names no field");
  // Checked now because Reorder uses the field numbers without looking for -1.
  for (const std::string& n : names)
    if (FieldIndex(n) < 0) throw EClientDataSet("Field '" + n + "' not found");
  // The order changes only when SetIndexName picks the index.
  fIndexes.push_back({Name, Fields, Options});
}

void TClientDataSet::SetIndexName(const std::string& Name) {
  // An empty name is allowed and brings back the order in which the records were added.
  if (!Name.empty() && std::none_of(fIndexes.begin(), fIndexes.end(),
                                    [&](const TCdsIndexDef& d) { return SameTextIgnoreCase(d.Name, Name); }))
    throw EClientDataSet("Index '" + Name + "' not found");
  // Remembered by number, so the same record stays current after the sort.
  const int r = CurrentRecord();
  fIndexName = Name;
  Reorder();
  if (r >= 0) fPos = static_cast<int>(std::find(fOrder.begin(), fOrder.end(), r) - fOrder.begin());
}

// Rebuilds fOrder from nothing and leaves fPos as it was, so each caller has to set the cursor
// afterwards.
void TClientDataSet::Reorder() {
  fOrder.resize(fRecords.size());
  std::iota(fOrder.begin(), fOrder.end(), 0);
  const TCdsIndexDef* index = nullptr;
  for (const TCdsIndexDef& d : fIndexes)
    if (!fIndexName.empty() && SameTextIgnoreCase(d.Name, fIndexName)) index = &d;
  if (!index) return;
  std::vector<int> fields;
  for (const std::string& n : SplitFieldNames(index->Fields)) fields.push_back(FieldIndex(n));
  const bool ci = index->Options & kCdsCaseInsensitive, desc = index->Options & kCdsDescending;
  // The sort is stable: records equal in all index fields keep the order they were added in.
  std::stable_sort(fOrder.begin(), fOrder.end(), [&](int a, int b) {
    for (int f : fields) {
      const int c = CompareValues(fRecords[static_cast<size_t>(a)][static_cast<size_t>(f)],
                                  fRecords[static_cast<size_t>(b)][static_cast<size_t>(f)], ci);
      // The first field that differs decides. Descending turns the whole comparison round, so
      // nulls then come last.
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return false;
  });
}

// ---- Packets ----

std::string TClientDataSet::SavePacket() const {
  // LoadFromPacket reads these parts in exactly this order. Records are written as stored, not as
  // sorted; the name of the current index is saved and the order built again on loading.
  TPacketWriter w;
  w.Raw(kMagic);
  w.U8(kVersion);
  w.Text(ProviderName);
  w.U32(static_cast<uint32_t>(fFields.size()));
  for (const TCdsFieldDef& f : fFields) {
    // The number of the enum value goes into the packet, so renumbering TCdsFieldType would change
    // the meaning of saved files.
    w.U8(static_cast<uint8_t>(f.Type));
    w.U32(static_cast<uint32_t>(f.Size));
    w.Text(f.Name);
  }
  w.U32(static_cast<uint32_t>(fIndexes.size()));
  for (const TCdsIndexDef& d : fIndexes) {
    w.Text(d.Name);
    w.Text(d.Fields);
    w.U8(d.Options);
  }
  w.Text(fIndexName);
  w.U32(static_cast<uint32_t>(fRecords.size()));
  for (const auto& record : fRecords) {
    for (size_t i = 0; i < fFields.size(); ++i) {
      const TCsvValue& v = record[i];
      if (std::holds_alternative<std::monostate>(v)) {
        // One byte before each cell tells null from a value: null takes one byte, an integer 1 + 8
        // = 9.
        w.U8(0);
        continue;
      }
      w.U8(1);
      switch (fFields[i].Type) {
        case TCdsFieldType::String: w.Text(TextOf(v)); break;
        // std::get throws for any other type, so this relies on the cell having been converted
        // when it was stored.
        case TCdsFieldType::Integer: w.I64(std::get<int64_t>(v)); break;
        case TCdsFieldType::Float: w.F64(NumberOf(v)); break;
      }
    }
  }
  return w.Take();
}

void TClientDataSet::LoadFromPacket(std::string_view Bytes) {
  TPacketReader r(Bytes);
  if (r.Raw(5) != kMagic || r.U8() != kVersion) throw EClientDataSet(kNotAPacket);
  TClientDataSet loaded;
  loaded.ProviderName = r.Text();
  // A field takes at least 9 bytes: 1 for the type, 4 for the size and 4 for the length of its
  // name.
  const uint32_t fields = r.Count(9);
  std::vector<TCdsFieldDef> defs;
  for (uint32_t i = 0; i < fields; ++i) {
    TCdsFieldDef d;
    const uint8_t type = r.U8();
    // Tested before the cast, so that no value outside the enum gets in.
    if (type > 2) throw EClientDataSet(kNotAPacket);
    d.Type = static_cast<TCdsFieldType>(type);
    d.Size = static_cast<int32_t>(r.U32());
    d.Name = r.Text();
    defs.push_back(std::move(d));
  }
  loaded.DefineFields(std::move(defs));
  // Again at least 9: two text lengths of 4 bytes and one byte of options.
  const uint32_t indexes = r.Count(9);
  for (uint32_t i = 0; i < indexes; ++i) {
    std::string name = r.Text(), names = r.Text();
    const uint8_t options = r.U8();
    loaded.AddIndex(name, names, options);
  }
  const std::string current = r.Text();
  // Each cell has at least its presence byte, so a record needs as many bytes as there are fields:
  // with 3 fields and 30 bytes left, at most 10 records.
  const uint32_t records = r.Count(fields);
  for (uint32_t n = 0; n < records; ++n) {
    std::vector<TCsvValue> values(fields);
    for (uint32_t i = 0; i < fields; ++i) {
      const uint8_t present = r.U8();
      if (present > 1) throw EClientDataSet(kNotAPacket);
      if (!present) continue;
      switch (loaded.fFields[i].Type) {
        case TCdsFieldType::String: values[i] = r.Text(); break;
        case TCdsFieldType::Integer: values[i] = r.I64(); break;
        case TCdsFieldType::Float: values[i] = r.F64(); break;
      }
    }
    loaded.fRecords.push_back(std::move(values));
  }
  // Bytes left over mean that the packet was not read as it was written.
  if (!r.AtEnd()) throw EClientDataSet(kNotAPacket);
  // Besides choosing the index this builds fOrder, which the records added directly above have not
  // done; First needs it.
  loaded.SetIndexName(current);
  loaded.First();
  *this = std::move(loaded);
}

std::vector<std::string> TClientDataSet::SaveXmlPacket() const {
  std::vector<std::string> out;
  out.push_back("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  out.push_back("<DATAPACKET Version=\"1\" Provider=\"" + XmlEscape(ProviderName) + "\" Index=\"" +
                XmlEscape(fIndexName) + "\">");
  for (const TCdsFieldDef& f : fFields)
    out.push_back("<FIELD Name=\"" + XmlEscape(f.Name) + "\" Type=\"" + TypeLetter(f.Type) + "\" Size=\"" +
                  std::to_string(f.Size) + "\"/>");
  for (const TCdsIndexDef& d : fIndexes)
    out.push_back("<INDEX Name=\"" + XmlEscape(d.Name) + "\" Fields=\"" + XmlEscape(d.Fields) + "\" Options=\"" +
                  OptionLetters(d.Options) + "\"/>");
  for (const auto& record : fRecords) {
    std::string row = "<ROW";
    for (size_t i = 0; i < fFields.size(); ++i) {
      // Null is left out of the row while empty text is written as "", so loading can tell them
      // apart.
      if (std::holds_alternative<std::monostate>(record[i])) continue;
      row += " " + XmlEscape(fFields[i].Name) + "=\"" + XmlEscape(TextOf(record[i])) + "\"";
    }
    out.push_back(row + "/>");
  }
  out.push_back("</DATAPACKET>");
  return out;
}

void TClientDataSet::LoadFromXmlPacket(const std::vector<std::string>& Lines) {
  TClientDataSet loaded;
  std::vector<TCdsFieldDef> defs;
  // The stages of the packet: open after the DATAPACKET line, fieldsDone from the first element
  // that is not a FIELD, closed after the end element. Beyond that end, only blank lines and lines
  // beginning with "<?" are accepted.
  bool open = false, closed = false, fieldsDone = false;
  std::string current;
  for (const std::string& line : Lines) {
    const std::string_view l = Trim(line);
    if (l.empty() || l.rfind("<?", 0) == 0) continue;
    if (closed) throw EClientDataSet(kNotAPacket);
    const TXmlElement e = ParseElement(l);
    if (!open) {
      if (e.Name != "DATAPACKET" || e.Closing) throw EClientDataSet(kNotAPacket);
      open = true;
      loaded.ProviderName = e.Get("Provider");
      current = e.Get("Index");
      continue;
    }
    if (e.Closing) {
      if (e.Name != "DATAPACKET") throw EClientDataSet(kNotAPacket);
      closed = true;
      continue;
    }
    if (e.Name == "FIELD") {
      // Indexes and rows already depend on the fields by now, so a late one is refused.
      if (fieldsDone) throw EClientDataSet(kNotAPacket);
      defs.push_back(FieldDefOf(e));
      continue;
    }
    if (!fieldsDone) {
      loaded.DefineFields(std::move(defs));
      fieldsDone = true;
    }
    if (e.Name == "INDEX") {
      loaded.AddIndex(e.Get("Name"), e.Get("Fields"), IndexOptionsOf(e));
    } else if (e.Name == "ROW") {
      // Begins with all nulls, so attributes may come in any order and a missing one stays null.
      std::vector<TCsvValue> values(loaded.fFields.size());
      for (const auto& [name, value] : e.Attributes) {
        const int f = loaded.FieldIndex(name);
        if (f < 0) throw EClientDataSet(kNotAPacket);
        // XML values are text, so number fields are parsed here; in an N field "12" becomes 12 and
        // "abc" becomes null.
        values[static_cast<size_t>(f)] = loaded.Converted(f, value);
      }
      loaded.fRecords.push_back(std::move(values));
    } else {
      throw EClientDataSet(kNotAPacket);
    }
  }
  // Catches a packet whose end is missing.
  if (!closed) throw EClientDataSet(kNotAPacket);
  // Needed for a packet with neither indexes nor rows, where nothing in the loop defined the
  // fields.
  if (!fieldsDone) loaded.DefineFields(std::move(defs));
  loaded.SetIndexName(current);
  loaded.First();
  *this = std::move(loaded);
}

bool TClientDataSet::SaveToFile(const std::string& FileName, std::string* Error) const {
  return SaveFileAtomic(FileName, SavePacket(), 0644, Error);
}

bool TClientDataSet::LoadFromFile(const std::string& FileName, std::string* Error) {
  const std::optional<std::string> bytes = ReadWholeFile(FileName, Error);
  if (!bytes) return false;
  try {
    // Errors in the contents arrive as exceptions and are turned into false and a message, the
    // same way a failed read is reported.
    LoadFromPacket(*bytes);
    return true;
  } catch (const std::exception& e) {
    if (Error) *Error = e.what();
    return false;
  }
}

void TClientDataSet::AssignCsv(TCsvDataSet& Source) {
  if (!Source.Active()) throw EClientDataSet("The source data set is not open!");
  std::vector<TCdsFieldDef> defs;
  for (const TCsvFieldDef& f : Source.FieldDefs()) {
    TCdsFieldDef d;
    d.Name = f.Name;
    // Date-times are kept as plain floats, and the size is taken over only for text fields.
    switch (f.DataType) {
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc: d.Type = TCdsFieldType::Integer; break;
      case TFieldType::ftFloat:
      case TFieldType::ftDateTime: d.Type = TCdsFieldType::Float; break;
      default: d.Type = TCdsFieldType::String; d.Size = f.Size;
    }
    defs.push_back(std::move(d));
  }
  TClientDataSet loaded;
  // Copied because the move at the end replaces the name too. Indexes are not carried over, so the
  // result starts in the order of the source.
  loaded.ProviderName = ProviderName;
  loaded.DefineFields(std::move(defs));
  // Moves the cursor of the source, which is left at its end.
  for (Source.First(); !Source.Eof(); Source.Next()) {
    std::vector<TCsvValue> values;
    for (int i = 0; i < Source.FieldCount(); ++i) values.push_back(loaded.Converted(i, Source.Fields(i).Value()));
    loaded.fRecords.push_back(std::move(values));
  }
  // The records were added directly, so the order has to be built before First can find one.
  loaded.Reorder();
  loaded.First();
  *this = std::move(loaded);
}

}  // namespace tw
