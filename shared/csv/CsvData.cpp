#include "shared/csv/CsvData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

// The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and
// pass for blanks.
inline bool IsBlank(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 32;
}

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
}

// Reads the cell that starts at i (blanks already skipped) and moves i past it.
std::string ReadOneCell(std::string_view s, size_t& i) {
  std::string cell;
  // Reads s[i] unchecked, so the caller must make sure that i is inside the line, as the loop in
  // ForEachCell does.
  if (s[i] == '"') {
    ++i;
    while (i < s.size()) {
      if (s[i] == '"') {
        // A doubled quote stands for one quote inside the cell: "a""b" reads as a"b.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cell += '"';
          i += 2;
          continue;
        }
        ++i;
        return cell;
      }
      cell += s[i++];
    }
    return cell;  // no closing quote: the cell runs to the end of the line
  }
  // A blank ends an unquoted cell just as a comma does, so John Smith without quotes gives two
  // cells. At a comma the cell is empty and i stays put; ForEachCell then steps over the comma.
  size_t start = i;
  while (i < s.size() && s[i] != ',' && !IsBlank(s[i])) ++i;
  return std::string(s.substr(start, i - start));
}

// Walks the cells of a line; fn(cell) returns false to stop early.
template <typename Fn>
void ForEachCell(std::string_view s, Fn&& fn) {
  size_t i = 0;
  SkipBlanks(s, i);
  while (i < s.size()) {
    if (!fn(ReadOneCell(s, i))) return;
    SkipBlanks(s, i);
    if (i < s.size() && s[i] == ',') {
      // A comma as the last character still has an empty cell behind it, which the loop would
      // miss: "a," gives a and an empty cell.
      if (i == s.size() - 1) {
        fn(std::string());
        return;
      }
      ++i;
      SkipBlanks(s, i);
    }
  }
}

// Cell number `index` of a line; empty when the line has fewer cells.
std::string CellAt(std::string_view line, int index) {
  std::string out;
  int n = 0;
  ForEachCell(line, [&](std::string cell) {
    if (n++ == index) {
      out = std::move(cell);
      return false;
    }
    return true;
  });
  return out;
}

// Blanks call for quotes because ReadOneCell would otherwise split the cell there. An empty cell
// needs none between commas.
bool NeedsQuotes(std::string_view cell) {
  for (char c : cell) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == ',' || (u >= 1 && u <= 32)) return true;
  }
  return false;
}

// Folds only a to z, so accented letters stay case sensitive. Folding goes to upper case, which
// puts letters before the underscore: AB sorts before A_B because B is 0x42 and _ is 0x5F.
std::u16string FoldedUtf16(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  for (char16_t& c : u)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return u;
}

// The array is indexed by the enum value, so its order must follow that of TCsvDataType.
char TypeLetter(TCsvDataType t) {
  static const char kLetters[] = {'S', 'N', 'F', 'A', 'T'};
  return kLetters[t];
}

// Text takes two bytes per UTF-16 unit plus a terminator, so size 10 needs 22 bytes and a negative
// size counts as 0. Numbers have a fixed width whatever size the header gives. The cast comes
// before the + 1 so that the largest int32 does not overflow.
size_t FieldBytes(TCsvDataType type, int32_t dataSize) {
  switch (type) {
    case cdt_String: return (static_cast<size_t>(std::max<int32_t>(dataSize, 0)) + 1) * 2;
    case cdt_Integer:
    case cdt_Auto: return 4;
    default: return 8;
  }
}

TextEncoding CodecOf(TCsvEncodeType e) {
  switch (e) {
    case cet_ASCII: return TextEncoding::Ascii;
    case cet_UTF7: return TextEncoding::Utf7;
    case cet_UTF8: return TextEncoding::Utf8;
    case cet_UNICODE: return TextEncoding::Utf16LE;
    default: return TextEncoding::Ansi;
  }
}

}  // namespace

// ---- Cell rules ---------------------------------------------------------

std::vector<std::string> ReadCsvCells(std::string_view line) {
  std::vector<std::string> cells;
  ForEachCell(line, [&](std::string cell) {
    cells.push_back(std::move(cell));
    return true;
  });
  return cells;
}

std::string WriteCsvCells(const std::vector<std::string>& cells) {
  // An empty line reads back as no cells at all, so a lone empty cell has to be written as a pair
  // of quotes.
  if (cells.size() == 1 && cells[0].empty()) return "\"\"";
  std::string out;
  for (size_t k = 0; k < cells.size(); ++k) {
    if (k) out += ',';
    const std::string& c = cells[k];
    if (!NeedsQuotes(c)) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

std::optional<int32_t> CsvCellToInteger(std::string_view cell) {
  size_t i = 0;
  while (i < cell.size() && cell[i] >= 1 && cell[i] <= ' ') ++i;
  std::string t;
  if (i < cell.size() && (cell[i] == '-' || cell[i] == '+')) t += cell[i++];
  // Rewrites a leading x as $ and keeps the sign in front, so -x1F reaches ParseInt32 as -$1F.
  if (i < cell.size() && (cell[i] == 'x' || cell[i] == 'X')) {
    t += '$';
    ++i;
  }
  t.append(cell.substr(i));
  return ParseInt32(t);
}

std::optional<double> CsvCellToFloat(std::string_view cell) {
  size_t i = 0;
  while (i < cell.size() && cell[i] >= 1 && cell[i] <= ' ') ++i;
  return ParseFloat(cell.substr(i));
}

std::string CsvFloatToCell(double v) { return FormatFloat(v); }

int CompareCsvText(std::string_view a, std::string_view b) {
  std::u16string x = FoldedUtf16(a), y = FoldedUtf16(b);
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- Header -------------------------------------------------------------

std::string TCsvFieldInfo::Text() const {
  return fDisplayName + ":" + TypeLetter(fDataType) + ":" + std::to_string(fDataSize);
}

// Accepts Name, Name:type, Name:size and Name:type:size. The type is judged by its first
// character, in upper case; other letters make a text field. The default text size depends on the
// form: Name alone gets 1024, "Name:" gets 2048 and Name:S gets 1024.
void TCsvFieldInfo::SetText(std::string_view cellIn) {
  std::string_view cell = Trim(cellIn);
  size_t colon = cell.find(':');
  if (colon == std::string_view::npos) {
    fDisplayName = std::string(cell);
    fDataType = cdt_String;
    fDataSize = 1024;
    return;
  }
  fDisplayName = std::string(Trim(cell.substr(0, colon)));
  std::string_view rest = Trim(cell.substr(colon + 1));
  std::string_view typePart = rest, sizePart;
  size_t second = rest.find(':');
  if (second != std::string_view::npos) {
    typePart = Trim(rest.substr(0, second));
    sizePart = Trim(rest.substr(second + 1));
  }
  if (typePart.empty() && sizePart.empty()) {
    fDataType = cdt_String;
    fDataSize = 2048;
    return;
  }
  if (!typePart.empty() && !sizePart.empty()) {
    int32_t n = StrToIntDef(sizePart, 0);
    // A size of 0, which is also the fallback passed to StrToIntDef, selects whenZero; other sizes
    // are raised to least. N:0 gives 4, N:3 gives 10 and S:-5 gives 1. For numbers this does not
    // alter the stored width, which FieldBytes fixes.
    auto pick = [&](TCsvDataType t, int32_t whenZero, int32_t least) {
      fDataType = t;
      fDataSize = n == 0 ? whenZero : std::max(n, least);
    };
    switch (typePart[0]) {
      case 'S': pick(cdt_String, 2048, 1); break;
      case 'N': pick(cdt_Integer, 4, 10); break;
      case 'F': pick(cdt_Float, 8, 20); break;
      case 'A': pick(cdt_Auto, 4, 10); break;
      case 'T': pick(cdt_TimeStamp, 8, 20); break;
      default:
        fDataType = cdt_String;
        fDataSize = 2048;
    }
    return;
  }
  // Exactly one of the two is non-empty here, so part[0] exists.
  std::string_view part = typePart.empty() ? sizePart : typePart;
  char first = part[0];
  // A bare number is a text size: Name:20 gives 20, Name:0 gives 2 and Name:1500 gives 2048. The
  // explicit form Name:S:1500 keeps 1500.
  if (first >= '0' && first <= '9') {
    fDataType = cdt_String;
    auto n = ParseInt32(part);
    if (!n)
      fDataSize = 1024;
    else if (*n < 1)
      fDataSize = 2;
    else if (*n > 1024)
      fDataSize = 2048;
    else
      fDataSize = *n;
    return;
  }
  switch (first) {
    case 'A': fDataType = cdt_Auto; fDataSize = 4; break;
    case 'F': fDataType = cdt_Float; fDataSize = 8; break;
    case 'N': fDataType = cdt_Integer; fDataSize = 4; break;
    case 'T': fDataType = cdt_TimeStamp; fDataSize = 8; break;
    default: fDataType = cdt_String; fDataSize = 1024;
  }
}

std::string TCsvFieldInfoList::Text() const {
  std::string out;
  for (size_t k = 0; k < fList.size(); ++k) {
    if (k) out += ',';
    out += '"' + fList[k].Text() + '"';
  }
  return out;
}

// Fields are numbered after empty cells are dropped, and data cells are matched by that number:
// under the header A,,B the second data cell belongs to B.
void TCsvFieldInfoList::SetText(std::string_view line) {
  fList.clear();
  for (const std::string& cell : ReadCsvCells(line)) {
    if (Trim(cell).empty()) continue;  // an empty cell makes no field
    TCsvFieldInfo f;
    f.SetText(cell);
    fList.push_back(std::move(f));
  }
}

const TCsvFieldInfo* TCsvFieldInfoList::fGetFieldInfo(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &fList[static_cast<size_t>(index)];
}

// Ignores the case of a to z; with duplicate names the first field wins.
int TCsvFieldInfoList::IndexOfName(std::string_view name) const {
  for (int k = 0; k < Count(); ++k)
    if (CompareCsvText(fList[static_cast<size_t>(k)].DisplayName(), name) == 0) return k;
  return -1;
}

size_t TCsvFieldInfoList::RecordByteSize() const {
  size_t total = 0;
  for (const TCsvFieldInfo& f : fList) {
    size_t b = FieldBytes(f.DataType(), f.DataSize());
    // Sticks at SIZE_MAX instead of wrapping round, so a huge layout cannot look small to
    // WithinLimits.
    total = total > SIZE_MAX - b ? SIZE_MAX : total + b;
  }
  return total;
}

bool TCsvFieldInfoList::WithinLimits() const {
  for (const TCsvFieldInfo& f : fList)
    if (f.DataType() == cdt_String && f.DataSize() > kCsvMaxTextFieldChars) return false;
  return RecordByteSize() <= kCsvMaxRecordBytes;
}

// ---- Typed record buffer ------------------------------------------------

TCsvRecTransBuffer::TCsvRecTransBuffer(const TCsvFieldInfoList& fieldInfo) {
  // The sizes come from header text, so they are checked before any memory is reserved.
  // LoadFromList makes the same check first and returns false rather than letting this throw.
  if (!fieldInfo.WithinLimits()) throw std::length_error("CSV record layout exceeds the size limit");
  // Fields are packed without padding: S:10, N, F lie at offsets 0, 22 and 26, and the record
  // takes 34 bytes. Numbers can thus be unaligned, which is why they go through the little-endian
  // helpers and not through a cast pointer.
  size_t offset = 0;
  for (int k = 0; k < fieldInfo.Count(); ++k) {
    const TCsvFieldInfo* f = fieldInfo.fGetFieldInfo(k);
    TCsvRecFieldInfo r;
    r.FieldOffset = offset;
    r.FieldSize = FieldBytes(f->DataType(), f->DataSize());
    r.FieldType = f->DataType();
    offset += r.FieldSize;
    fRecFields.push_back(r);
  }
  fBuffer.assign(offset, 0);
}

// GetString comes back here for numeric fields, and this calls GetString for text fields alone, so
// the two cannot loop. An index out of range counts as text and gives an empty string.
std::string TCsvRecTransBuffer::CellText(int k) const {
  switch (fGetFieldType(k)) {
    case cdt_String: return GetString(k);
    case cdt_Integer:
    case cdt_Auto: return std::to_string(GetInteger(k));
    default: return CsvFloatToCell(GetFloat(k));
  }
}

std::string TCsvRecTransBuffer::Text() const {
  std::vector<std::string> cells;
  cells.reserve(fRecFields.size());
  for (int k = 0; k < FieldCount(); ++k) cells.push_back(CellText(k));
  return WriteCsvCells(cells);
}

// Bookmark 0 belongs to no record, so a Post after this appends a new one.
void TCsvRecTransBuffer::ClearText() {
  fBookMark = 0;
  fIsModified = false;
  std::fill(fBuffer.begin(), fBuffer.end(), 0);
}

// Clears first, so fields without a cell stay empty or 0, as do numbers that cannot be read. The
// bookmark is lost as well; RecBuffer sets it again afterwards.
void TCsvRecTransBuffer::SetText(std::string_view line) {
  ClearText();
  int k = 0;
  ForEachCell(line, [&](std::string cell) {
    if (k >= FieldCount()) return false;  // surplus cells are ignored
    switch (fRecFields[static_cast<size_t>(k)].FieldType) {
      case cdt_String: SetString(k, cell); break;
      case cdt_Integer:
      case cdt_Auto: SetInteger(k, CsvCellToInteger(cell).value_or(0)); break;
      default: SetFloat(k, CsvCellToFloat(cell).value_or(0.0)); break;
    }
    ++k;
    return true;
  });
}

std::vector<uint8_t> TCsvRecTransBuffer::AllocateNewBuffer(size_t extraBytes) const {
  return std::vector<uint8_t>(fBuffer.size() + extraBytes, 0);
}

// recBuf must hold at least a whole record, fBuffer.size() bytes; the same goes for the two copies
// below.
void TCsvRecTransBuffer::InitBuffer(uint8_t* recBuf) const {
  if (recBuf && !fBuffer.empty()) std::memset(recBuf, 0, fBuffer.size());
}

void TCsvRecTransBuffer::AssignBufferTo(uint8_t* recBuf) const {
  if (recBuf && !fBuffer.empty()) std::memcpy(recBuf, fBuffer.data(), fBuffer.size());
}

// Copies field data but not the bookmark, so Post still writes to the record this buffer was
// filled from.
void TCsvRecTransBuffer::AssignBuffer(const uint8_t* recBuf) {
  if (recBuf && !fBuffer.empty()) std::memcpy(fBuffer.data(), recBuf, fBuffer.size());
}

uint8_t* TCsvRecTransBuffer::fGetFieldPtr(int k) {
  if (k < 0 || k >= FieldCount()) return nullptr;
  return fBuffer.data() + fRecFields[static_cast<size_t>(k)].FieldOffset;
}

const uint8_t* TCsvRecTransBuffer::fGetFieldPtr(int k) const {
  if (k < 0 || k >= FieldCount()) return nullptr;
  return fBuffer.data() + fRecFields[static_cast<size_t>(k)].FieldOffset;
}

size_t TCsvRecTransBuffer::fGetFieldSize(int k) const {
  if (k < 0 || k >= FieldCount()) return 0;
  return fRecFields[static_cast<size_t>(k)].FieldSize;
}

TCsvDataType TCsvRecTransBuffer::fGetFieldType(int k) const {
  if (k < 0 || k >= FieldCount()) return cdt_String;
  return fRecFields[static_cast<size_t>(k)].FieldType;
}

std::string TCsvRecTransBuffer::GetString(int k) const {
  const uint8_t* p = fGetFieldPtr(k);
  if (!p) return {};
  switch (fGetFieldType(k)) {
    case cdt_String: {
      size_t units = fGetFieldSize(k) / 2;
      std::u16string u;
      // Stops at the terminator or at the end of the field, so raw data taken in by AssignBuffer
      // without a terminator cannot lead the read into the next field.
      for (size_t i = 0; i < units; ++i) {
        char16_t c = GetLE16(p + 2 * i);
        if (c == 0) break;
        u += c;
      }
      return Utf16ToUtf8(u);
    }
    default: return CellText(k);
  }
}

int32_t TCsvRecTransBuffer::GetInteger(int k) const {
  const uint8_t* p = fGetFieldPtr(k);
  if (!p) return 0;
  switch (fGetFieldType(k)) {
    case cdt_Integer:
    case cdt_Auto: return GetLEi32(p);
    case cdt_String: return CsvCellToInteger(GetString(k)).value_or(0);
    default: {
      double d = GetLEDouble(p);
      // Written as a negated range test so that NaN fails it too. Converting a double outside the
      // int32 range would be undefined behaviour, hence 0 instead.
      if (!(d >= -2147483648.0 && d <= 2147483647.0)) return 0;
      return static_cast<int32_t>(RoundHalfEven(d));
    }
  }
}

double TCsvRecTransBuffer::GetFloat(int k) const {
  const uint8_t* p = fGetFieldPtr(k);
  if (!p) return 0;
  switch (fGetFieldType(k)) {
    case cdt_Integer:
    case cdt_Auto: return GetLEi32(p);
    case cdt_String: return CsvCellToFloat(GetString(k)).value_or(0.0);
    default: return GetLEDouble(p);
  }
}

void TCsvRecTransBuffer::SetString(int k, std::string_view value) {
  uint8_t* p = fGetFieldPtr(k);
  if (!p) return;
  switch (fGetFieldType(k)) {
    case cdt_String: {
      size_t size = fGetFieldSize(k);
      // One unit is kept for the terminator: a 22-byte field holds 22 / 2 - 1 = 10 units.
      // FieldBytes never returns less than 2 for text, so this cannot drop below 0.
      size_t capacity = size / 2 - 1;
      std::u16string u = Utf8ToUtf16(value);
      if (u.size() > capacity) {
        u.resize(capacity);
        // never leave half of a surrogate pair at the end
        if (!u.empty() && u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();
      }
      // Clears the whole field, which supplies the terminator and removes the tail of a longer
      // earlier value.
      std::memset(p, 0, size);
      for (size_t i = 0; i < u.size(); ++i) PutLE16(p + 2 * i, u[i]);
      break;
    }
    case cdt_Integer:
    case cdt_Auto: SetInteger(k, CsvCellToInteger(value).value_or(0)); break;
    default: SetFloat(k, CsvCellToFloat(value).value_or(0.0)); break;
  }
}

void TCsvRecTransBuffer::SetInteger(int k, int32_t value) {
  uint8_t* p = fGetFieldPtr(k);
  if (!p) return;
  switch (fGetFieldType(k)) {
    case cdt_Integer:
    case cdt_Auto: PutLE32(p, static_cast<uint32_t>(value)); break;
    case cdt_String: SetString(k, std::to_string(value)); break;
    default: PutLEDouble(p, value); break;
  }
}

void TCsvRecTransBuffer::SetFloat(int k, double value) {
  uint8_t* p = fGetFieldPtr(k);
  if (!p) return;
  switch (fGetFieldType(k)) {
    case cdt_Integer:
    case cdt_Auto: {
      // NaN and values outside int32 are stored as 0, matching what GetInteger returns for them.
      int32_t v = (value >= -2147483648.0 && value <= 2147483647.0) ? static_cast<int32_t>(RoundHalfEven(value)) : 0;
      PutLE32(p, static_cast<uint32_t>(v));
      break;
    }
    case cdt_String: SetString(k, CsvFloatToCell(value)); break;
    default: PutLEDouble(p, value); break;
  }
}

// ---- Table --------------------------------------------------------------

// A sort or search key: folded UTF-16 text, or a number.
struct TCsvData::Key {
  // Chooses which of the other two members counts. CompareKeys goes by text as soon as one side is
  // text, so both keys must be built the same way.
  bool isText = false;
  std::u16string text;
  double num = 0;
};

namespace {

// A cell that cannot be read sorts as 0, the value the record buffer shows for it. NaN would
// compare as equal to every number and upset the sort.
double NumberOfCell(std::string_view cell, TCsvDataType type) {
  if (type == cdt_Integer || type == cdt_Auto) return CsvCellToInteger(cell).value_or(0);
  double d = CsvCellToFloat(cell).value_or(0.0);
  return std::isnan(d) ? 0.0 : d;  // keeps the order total
}

}  // namespace

TCsvData::TCsvData() = default;
TCsvData::~TCsvData() = default;

// Drops unsaved changes. The encoding, sort method and direction are left alone; LoadFromFile
// depends on this, as it closes the table before it looks at fCsvEncodeType.
void TCsvData::Close() {
  fFieldInfo.Clear();
  fData.clear();
  fRecBuffer.reset();
  fSortByIndex = -1;
  fIsModified = false;
  fReadOnly = false;
  fLastUsedBookMark = 0;
  fLastUsedAutoInc = 0;
  fCurPos = 0;
}

bool TCsvData::LoadFromList(const std::vector<std::string>& list) {
  Close();
  size_t n = list.size();
  while (n > 0 && Trim(list[n - 1]).empty()) --n;
  // Blank lines at the end are dropped, but those between records stay and count as records.
  if (n == 0) return false;
  fFieldInfo.SetText(list[0]);
  if (!fFieldInfo.WithinLimits()) {
    Close();
    return false;
  }
  fRecBuffer = std::make_unique<TCsvRecTransBuffer>(fFieldInfo);
  fData.reserve(n);
  // The header occupies index 0, so record i is fData[i] and starts out with bookmark i.
  fData.push_back(Line{list[0], 0});
  for (size_t i = 1; i < n; ++i) fData.push_back(Line{list[i], static_cast<int32_t>(i)});
  fLastUsedBookMark = static_cast<int32_t>(n - 1);
  // Finds the highest number in use in the auto fields, so that Post can go on from there: with 3,
  // 7 and 5 in the file the next record gets 7 + 1 = 8. One counter serves all auto fields, and it
  // starts at 0 even if the cells are negative.
  std::vector<int> autoFields;
  for (int k = 0; k < fFieldInfo.Count(); ++k)
    if (fFieldInfo.fGetFieldInfo(k)->DataType() == cdt_Auto) autoFields.push_back(k);
  if (!autoFields.empty()) {
    for (size_t i = 1; i < fData.size(); ++i) {
      std::vector<std::string> cells = ReadCsvCells(fData[i].text);
      for (int k : autoFields) {
        if (static_cast<size_t>(k) >= cells.size()) continue;
        if (auto v = CsvCellToInteger(cells[static_cast<size_t>(k)])) fLastUsedAutoInc = std::max(fLastUsedAutoInc, *v);
      }
    }
  }
  return true;
}

bool TCsvData::LoadFromFile(const std::string& fileName, std::string* error) {
  // Comes first, so a failed load leaves the table closed and not with its former contents.
  Close();
  auto bytes = ReadRegularFile(fileName, kStartupFileLimit, error);
  if (!bytes) return false;
  std::string_view b = *bytes;
  std::string text;
  if (fCsvEncodeType == cet_UNICODE) {
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE)
      b.remove_prefix(2);
    text = DecodeAs(b, TextEncoding::Utf16LE);
  } else {
    // Only the UTF-8 mark is known to the 8-bit encodings; it is skipped.
    if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
    text = DecodeAs(b, CodecOf(fCsvEncodeType));
  }
  // The text ends at the first NUL character; anything behind it is ignored.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (!LoadFromList(SplitLines(text))) {
    if (error) *error = "no header line";
    return false;
  }
  return true;
}

// Hands out the stored text in the present order, so a sorted table is saved sorted and records
// never posted keep their original spelling.
bool TCsvData::SaveToList(std::vector<std::string>& list) const {
  list.clear();
  for (const Line& l : fData) list.push_back(l.text);
  return true;
}

bool TCsvData::SaveToFile(const std::string& fileName, std::string* error) const {
  if (!IsOpen()) {
    if (error) *error = "table is not open";
    return false;
  }
  std::vector<std::string> lines;
  SaveToList(lines);
  // Writes a byte order mark for the two encodings whose marks LoadFromFile strips.
  bool bom = fCsvEncodeType == cet_UTF8 || fCsvEncodeType == cet_UNICODE;
  std::string bytes = EncodeText(JoinLinesCrLf(lines), CodecOf(fCsvEncodeType), bom);
  return SaveFileAtomic(fileName, bytes, 0644, error);
}

std::unique_ptr<TCsvRecTransBuffer> TCsvData::AllocateTransBuffer() const {
  if (!IsOpen()) return nullptr;
  return std::make_unique<TCsvRecTransBuffer>(fFieldInfo);
}

const TCsvFieldInfo* TCsvData::fGetFieldInfo(int index) const {
  if (!IsOpen()) return nullptr;
  return fFieldInfo.fGetFieldInfo(index);
}

int TCsvData::Count() const { return IsOpen() ? static_cast<int>(fData.size()) - 1 : 0; }
int TCsvData::FieldCount() const { return IsOpen() ? fFieldInfo.Count() : 0; }

// Positions outside 1 to Count() are ignored, 0 included, and the current record stays.
void TCsvData::SetRecPos(int pos) {
  if (pos >= 1 && pos <= Count()) fCurPos = pos;
}

TCsvRecTransBuffer* TCsvData::RecBuffer() {
  if (!fRecBuffer) return nullptr;
  if (fCurPos >= 1 && fCurPos <= Count()) {
    const Line& l = fData[static_cast<size_t>(fCurPos)];
    // Parses the line only when the buffer belongs to another record. Edits not yet posted
    // therefore survive repeated calls on the same record, and are lost when this is called after
    // a move.
    if (fRecBuffer->BookMark() != l.bookMark) {
      fRecBuffer->SetText(l.text);
      fRecBuffer->SetBookMark(l.bookMark);
    }
  } else if (fCurPos == 0) {
    // At position 0 each call clears the buffer. To add a record, fetch the pointer once, fill it
    // and call Post.
    fRecBuffer->ClearText();
  }
  return fRecBuffer.get();
}

TCsvData::Key TCsvData::KeyOf(const Line& line, int field, bool asText) const {
  Key k;
  // Without a field the key is the bookmark, so sorting by -1 restores the order of loading and
  // adding.
  if (field < 0) {
    k.num = line.bookMark;
    return k;
  }
  TCsvDataType type = fFieldInfo.fGetFieldInfo(field)->DataType();
  std::string cell = CellAt(line.text, field);
  if (type == cdt_String || asText) {
    k.isText = true;
    k.text = FoldedUtf16(cell);
  } else {
    k.num = NumberOfCell(cell, type);
  }
  return k;
}

int TCsvData::CompareKeys(const Key& a, const Key& b) const {
  if (a.isText || b.isText) {
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
}

// Sorts positions lo to hi in ascending order and needs lo < hi on entry. Equal keys may change
// places: a pair of equal integers is swapped by the partition loop, while a pair of equal strings
// is caught by the check for small ranges and stays.
void TCsvData::QuickSort(int lo, int hi, int field) {
  TCsvDataType type = field < 0 ? cdt_Integer : fFieldInfo.fGetFieldInfo(field)->DataType();
  bool smallRanges = type == cdt_String || type == cdt_Float || type == cdt_TimeStamp;
  auto key = [&](int i) { return KeyOf(fData[static_cast<size_t>(i)], field); };
  auto swapLines = [&](int a, int b) { std::swap(fData[static_cast<size_t>(a)], fData[static_cast<size_t>(b)]); };
  while (true) {
    if (smallRanges) {
      if (hi - lo < 1) return;
      if (hi - lo == 1) {
        if (CompareKeys(key(lo), key(hi)) > 0) swapLines(lo, hi);
        return;
      }
    }
    // The pivot is a copy of the key, so swapping the middle line does not alter it. In the first
    // round i stops at or before the middle and j at or after it; both then move inwards, so the
    // remaining parts are shorter. Keys 3, 1, 2 with pivot 1 become 1, 3, 2, and the rest goes on
    // with positions 2 to 3.
    Key pivot = key((lo + hi) / 2);
    int i = lo, j = hi;
    do {
      while (i < hi && CompareKeys(key(i), pivot) < 0) ++i;
      while (j > lo && CompareKeys(key(j), pivot) > 0) --j;
      if (i <= j) {
        swapLines(i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    if (lo < j) QuickSort(lo, j, field);
    if (i >= hi) return;
    lo = i;  // the second half iteratively: same order of work, less stack
  }
}

void TCsvData::BubbleSort(int field) {
  int hi = Count();
  bool swapped = true;
  while (swapped && hi >= 2) {
    swapped = false;
    // Starts at 2 because index 0 is the header. Swapping on > alone keeps equal records in their
    // order. After a pass the largest key sits at hi, so the next pass can stop one earlier.
    for (int k = 2; k <= hi; ++k) {
      if (CompareKeys(KeyOf(fData[static_cast<size_t>(k - 1)], field), KeyOf(fData[static_cast<size_t>(k)], field)) > 0) {
        std::swap(fData[static_cast<size_t>(k - 1)], fData[static_cast<size_t>(k)]);
        swapped = true;
      }
    }
    --hi;
  }
}

void TCsvData::Reverse() {
  if (fData.size() >= 3) std::reverse(fData.begin() + 1, fData.end());
}

void TCsvData::SetSortBy(int v) {
  if (!IsOpen() || v < -1 || v >= FieldCount()) return;
  if (Count() < 2) {
    fSortByIndex = v;
    return;
  }
  if (fCsvSortType == cst_BubbleSort)
    BubbleSort(v);
  else
    QuickSort(1, Count(), v);
  fCurPos = 0;
  // Both sorts produce ascending order, and the reversal makes it descending.
  if (fDecending) Reverse();
  fSortByIndex = v;
}

// Turns the existing order round instead of sorting again, which works without a sort field as
// well. On an empty or closed table the flag is kept for a later SetSortBy.
void TCsvData::SetDecending(bool v) {
  if (v == fDecending) return;
  fDecending = v;
  fCurPos = 0;
  if (Count() >= 2) Reverse();
}

int32_t TCsvData::GetBookMark() const {
  if (!IsOpen() || fCurPos < 1 || fCurPos > Count()) return -1;
  return fData[static_cast<size_t>(fCurPos)].bookMark;
}

// Tries the current record before scanning. Values of 0 or less match nothing, which keeps out the
// header line with its bookmark 0.
int TCsvData::IndexOfBookMark(int32_t bookMark) const {
  if (bookMark <= 0) return -1;
  if (fCurPos >= 1 && fCurPos <= Count() && fData[static_cast<size_t>(fCurPos)].bookMark == bookMark) return fCurPos;
  for (size_t i = 1; i < fData.size(); ++i)
    if (fData[i].bookMark == bookMark) return static_cast<int>(i);
  return -1;
}

int32_t TCsvData::BookMarkAt(int pos) const {
  if (pos < 1 || pos > Count()) return 0;
  return fData[static_cast<size_t>(pos)].bookMark;
}

int TCsvData::PositionOfBookMark(int32_t bookMark) const { return IsOpen() ? IndexOfBookMark(bookMark) : -1; }

int TCsvData::GotoBookMark(int32_t bookMark) {
  if (!IsOpen()) return -1;
  // Bookmark 0 is answered with 0 and does not move the current record; an unknown bookmark gives
  // -1.
  if (bookMark == 0) return 0;
  int i = IndexOfBookMark(bookMark);
  if (i < 0) return -1;
  fCurPos = i;
  return i;
}

// Records are in ascending key order (descending when Decending is set). The
// answer is the first record whose key equals data, else the first that
// lies beyond data in the table's order, else the last record. asText
// compares the cells as text whatever the field's type.
int TCsvData::Search(const Key& data, bool asText) {
  if (!IsOpen() || fSortByIndex < 0 || fSortByIndex >= FieldCount() || Count() < 1) return -1;
  // Records before lo lie before data, and those from hi on do not; hi starts one past the end for
  // the case that all lie before. With keys 10, 20, 30 a search for 25 checks 20, then 30, and
  // ends at 3. A search for 40 ends at 4 and is pulled back to 3. The caller has to compare the
  // record itself to tell a hit from a neighbour.
  int lo = 1, hi = Count() + 1;
  while (lo < hi) {
    int m = lo + (hi - lo) / 2;
    int c = CompareKeys(KeyOf(fData[static_cast<size_t>(m)], fSortByIndex, asText), data);
    bool before = fDecending ? c > 0 : c < 0;
    if (before)
      lo = m + 1;
    else
      hi = m;
  }
  if (lo > Count()) lo = Count();
  fCurPos = lo;
  return lo;
}

int TCsvData::FindString(std::string_view data) {
  Key k;
  k.isText = true;
  k.text = FoldedUtf16(data);
  return Search(k, true);
}

// On a text field a number search compares the number's cell text.
int TCsvData::FindDouble(double data) {
  // Checked here as well as in Search, since fGetFieldInfo returns a null pointer for an index out
  // of range.
  if (!IsOpen() || fSortByIndex < 0 || fSortByIndex >= FieldCount()) return -1;
  if (fFieldInfo.fGetFieldInfo(fSortByIndex)->DataType() == cdt_String) return FindString(CsvFloatToCell(data));
  Key k;
  k.num = data;
  return Search(k, false);
}

int TCsvData::FindInteger(int32_t data) {
  if (!IsOpen() || fSortByIndex < 0 || fSortByIndex >= FieldCount()) return -1;
  if (fFieldInfo.fGetFieldInfo(fSortByIndex)->DataType() == cdt_String) return FindString(std::to_string(data));
  Key k;
  k.num = data;
  return Search(k, false);
}

void TCsvData::Delete() {
  if (!IsOpen() || fCurPos < 1 || fCurPos > Count()) return;
  fData.erase(fData.begin() + fCurPos);
  fIsModified = true;
  // The next record has moved into the freed position and becomes current. After deleting the last
  // one, the new last record does, or 0 when none is left.
  if (fCurPos > Count()) fCurPos = Count();
}

void TCsvData::Empty() {
  if (Count() < 1) return;
  // Keeps the header. The bookmark and auto counters carry on, so old numbers are not given out
  // again.
  fData.resize(1);
  // Removing records is a change: an auto-saved table must be written.
  fIsModified = true;
  fCurPos = 0;
}

void TCsvData::Post() {
  if (!IsOpen()) return;
  TCsvRecTransBuffer& buf = *fRecBuffer;
  // The target is found by the buffer's bookmark and not by the current position, so moving to
  // another record in between does not redirect the write.
  int pos = IndexOfBookMark(buf.BookMark());
  bool isNew = pos < 0;
  std::optional<Key> oldKey;
  if (isNew) {
    // A new record gets the next bookmark, and its auto fields are overwritten with fresh numbers
    // whatever the buffer held.
    buf.SetBookMark(++fLastUsedBookMark);
    for (int k = 0; k < buf.FieldCount(); ++k)
      if (buf.fGetFieldType(k) == cdt_Auto) buf.SetInteger(k, ++fLastUsedAutoInc);
    fData.push_back(Line{buf.Text(), buf.BookMark()});
    pos = Count();
  } else {
    // A number typed into an auto field may exceed the counter, which is raised to keep later
    // numbers above it.
    for (int k = 0; k < buf.FieldCount(); ++k)
      if (buf.fGetFieldType(k) == cdt_Auto) fLastUsedAutoInc = std::max(fLastUsedAutoInc, buf.GetInteger(k));
    Line& l = fData[static_cast<size_t>(pos)];
    // Must be read before l.text is replaced, since keys are built from the text.
    if (fSortByIndex >= 0) oldKey = KeyOf(l, fSortByIndex);
    l.text = buf.Text();
  }
  if (fSortByIndex >= 0 && fSortByIndex < FieldCount()) {
    Key key = KeyOf(fData[static_cast<size_t>(pos)], fSortByIndex);
    // A record whose key did not change keeps its place among equals; a new one has no old key and
    // is always placed.
    if (!oldKey || CompareKeys(*oldKey, key) != 0) {
      // Taken out first, so that the search runs over records that are still in order. With keys
      // 10, 20, 30 and 10 changed to 25, it sees 20 and 30, ends at position 2 and yields 20, 25,
      // 30.
      Line moving = std::move(fData[static_cast<size_t>(pos)]);
      fData.erase(fData.begin() + pos);
      // before the first other record whose key is equal or lies beyond
      int lo = 1, hi = static_cast<int>(fData.size());
      while (lo < hi) {
        int m = lo + (hi - lo) / 2;
        int c = CompareKeys(KeyOf(fData[static_cast<size_t>(m)], fSortByIndex), key);
        bool before = fDecending ? c > 0 : c < 0;
        if (before)
          lo = m + 1;
        else
          hi = m;
      }
      fData.insert(fData.begin() + lo, std::move(moving));
      pos = lo;
    }
  }
  fCurPos = pos;
  fIsModified = true;
}

}  // namespace tw
