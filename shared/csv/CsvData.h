#pragma once
// In-memory CSV table. The first line is a header of typed field cells
// ("Name:S:256", "Channel:N", "Start:F"); every further line is one record.
// Records stay text lines; only the current one is parsed into a typed
// record buffer. Every record carries a bookmark that survives sorting.
//
// This unit also owns the cell rules of the system's CSV text (quoting,
// reading cells, number cells) used by every tabular reply and file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

enum TCsvDataType : uint8_t { cdt_String, cdt_Integer, cdt_Float, cdt_Auto, cdt_TimeStamp };
enum TCsvEncodeType : uint8_t { cet_ASCII, cet_ANSI, cet_UTF7, cet_UTF8, cet_UNICODE, cet_Default };
enum TCsvSortType : uint8_t { cst_QuickSort, cst_BubbleSort };

// A header is refused when a text field holds more characters than this, or
// when one record's typed block would be larger than kCsvMaxRecordBytes.
constexpr int64_t kCsvMaxTextFieldChars = 65535;
constexpr size_t kCsvMaxRecordBytes = size_t{4} << 20;

// ---- Cell rules ---------------------------------------------------------

// Splits one line into cells (quoted cells with doubled quotes, blanks
// between cells skipped, a trailing comma adds an empty cell).
std::vector<std::string> ReadCsvCells(std::string_view line);
// Joins cells into a line, quoting cells that hold a quote, a comma or a
// character with a code of 1..32; one single empty cell is written as "".
std::string WriteCsvCells(const std::vector<std::string>& cells);
// A cell as a signed 32-bit integer: leading blanks and a sign, then decimal
// digits, or hexadecimal after $, x, X, 0x or 0X; nothing may follow.
std::optional<int32_t> CsvCellToInteger(std::string_view cell);
// A cell as a number, with "." or "," as decimal separator.
std::optional<double> CsvCellToFloat(std::string_view cell);
// The cell text of a float (the shared general format, "." separator).
std::string CsvFloatToCell(double v);
// Case-insensitive ordinal comparison: UTF-16 code units one by one after
// folding a-z to A-Z only; a prefix is smaller. Answers <0, 0 or >0.
int CompareCsvText(std::string_view a, std::string_view b);

// ---- Header -------------------------------------------------------------

class TCsvFieldInfo {
 public:
  TCsvDataType DataType() const { return fDataType; }
  int32_t DataSize() const { return fDataSize; }
  const std::string& DisplayName() const { return fDisplayName; }
  void SetDisplayName(std::string name) { fDisplayName = std::move(name); }
  // Name + ":" + type letter + ":" + size, e.g. "Channel:N:4".
  std::string Text() const;
  // Parses one header cell.
  void SetText(std::string_view cell);

 private:
  TCsvDataType fDataType = cdt_String;
  int32_t fDataSize = 1024;
  std::string fDisplayName;
};

class TCsvFieldInfoList {
 public:
  int Count() const { return static_cast<int>(fList.size()); }
  // Every field's Text in double quotes, joined by commas.
  std::string Text() const;
  // Clears the list and parses a header line; empty cells make no field.
  void SetText(std::string_view line);
  void Clear() { fList.clear(); }
  void Assign(const TCsvFieldInfoList& from) { SetText(from.Text()); }
  // nullptr outside 0..Count-1.
  const TCsvFieldInfo* fGetFieldInfo(int index) const;
  // Index of the field with this name (case-insensitive), -1 when none.
  int IndexOfName(std::string_view name) const;
  // Bytes of one typed record of these fields (computed without overflow).
  size_t RecordByteSize() const;
  // False when a text field or the record layout exceeds the limits above.
  bool WithinLimits() const;

 private:
  std::vector<TCsvFieldInfo> fList;
};

// ---- Typed record buffer ------------------------------------------------

struct TCsvRecFieldInfo {
  size_t FieldOffset = 0;  // position of the field's bytes in the buffer
  size_t FieldSize = 0;    // bytes
  TCsvDataType FieldType = cdt_String;
};
using TCsvRecFields = std::vector<TCsvRecFieldInfo>;

// One record in typed form. Fields lie one after the other in header order:
// text as (size + 1) UTF-16LE units with a zero terminator, integers as 4
// bytes, floats and time stamps as 8-byte doubles, all little-endian.
class TCsvRecTransBuffer {
 public:
  // Throws std::length_error when the fields exceed the record limits.
  explicit TCsvRecTransBuffer(const TCsvFieldInfoList& fieldInfo);

  uint8_t* Buffer() { return fBuffer.data(); }
  const uint8_t* Buffer() const { return fBuffer.data(); }
  size_t BufferSize() const { return fBuffer.size(); }
  int FieldCount() const { return static_cast<int>(fRecFields.size()); }
  bool Modified() const { return fIsModified; }
  void SetModified(bool v) { fIsModified = v; }
  int32_t BookMark() const { return fBookMark; }
  void SetBookMark(int32_t v) { fBookMark = v; }

  // The record as a line.
  std::string Text() const;
  // Parses a line into the buffer (BookMark 0, Modified false first).
  void SetText(std::string_view line);
  // Empties the buffer (BookMark 0, Modified false).
  void ClearText();

  // A zeroed block of BufferSize + extraBytes bytes.
  std::vector<uint8_t> AllocateNewBuffer(size_t extraBytes) const;
  void InitBuffer(uint8_t* recBuf) const;
  void AssignBufferTo(uint8_t* recBuf) const;
  void AssignBuffer(const uint8_t* recBuf);

  // Address, size and type of a field; nullptr, 0 and cdt_String outside 0..FieldCount-1.
  uint8_t* fGetFieldPtr(int fieldIndex);
  const uint8_t* fGetFieldPtr(int fieldIndex) const;
  size_t fGetFieldSize(int fieldIndex) const;
  TCsvDataType fGetFieldType(int fieldIndex) const;

  // Typed access. Text is cut to the field's capacity; a value of another
  // field type is converted as a cell would be (text fields hold the cell
  // text of numbers). Out-of-range indexes read empty or 0 and write nothing.
  std::string GetString(int fieldIndex) const;
  int32_t GetInteger(int fieldIndex) const;
  double GetFloat(int fieldIndex) const;
  void SetString(int fieldIndex, std::string_view value);
  void SetInteger(int fieldIndex, int32_t value);
  void SetFloat(int fieldIndex, double value);
  // The field as its cell text.
  std::string CellText(int fieldIndex) const;

 private:
  std::vector<uint8_t> fBuffer;
  TCsvRecFields fRecFields;
  bool fIsModified = false;
  int32_t fBookMark = 0;
};

// ---- Table --------------------------------------------------------------

class TCsvData {
 public:
  TCsvData();
  ~TCsvData();
  TCsvData(const TCsvData&) = delete;
  TCsvData& operator=(const TCsvData&) = delete;

  void Close();
  bool LoadFromList(const std::vector<std::string>& list);
  bool LoadFromFile(const std::string& fileName, std::string* error = nullptr);
  bool SaveToList(std::vector<std::string>& list) const;
  // Writes atomically in FileEncodeType; false when closed or the write fails.
  bool SaveToFile(const std::string& fileName, std::string* error = nullptr) const;

  // A new record buffer for the header, owned by the caller; nullptr when closed.
  std::unique_ptr<TCsvRecTransBuffer> AllocateTransBuffer() const;
  const TCsvFieldInfo* fGetFieldInfo(int index) const;
  const TCsvFieldInfoList& FieldInfo() const { return fFieldInfo; }

  bool IsOpen() const { return fRecBuffer != nullptr; }
  int Count() const;
  int FieldCount() const;
  bool Modified() const { return fIsModified; }
  bool ReadOnly() const { return fReadOnly; }
  void SetReadOnly(bool v) { fReadOnly = v; }
  int RecPos() const { return fCurPos; }
  void SetRecPos(int pos);
  // The record buffer holding the current record; nullptr when closed.
  TCsvRecTransBuffer* RecBuffer();

  int SortBy() const { return fSortByIndex; }
  void SetSortBy(int index);
  bool Decending() const { return fDecending; }
  void SetDecending(bool v);
  TCsvEncodeType FileEncodeType() const { return fCsvEncodeType; }
  void SetFileEncodeType(TCsvEncodeType v) { fCsvEncodeType = v; }
  TCsvSortType SortType() const { return fCsvSortType; }
  void SetSortType(TCsvSortType v) { fCsvSortType = v; }

  int32_t GetBookMark() const;
  // The bookmark of record pos (0 outside 1..Count), and the position of a
  // bookmark (-1 when no record has it); neither moves the current record.
  int32_t BookMarkAt(int pos) const;
  int PositionOfBookMark(int32_t bookMark) const;
  int GotoBookMark(int32_t bookMark);
  int FindString(std::string_view data);
  int FindDouble(double data);
  int FindInteger(int32_t data);
  void Delete();
  void Empty();
  void Post();

  // Lines as they stand, the header first (line i = record i).
  const std::string& LineText(int index) const { return fData[static_cast<size_t>(index)].text; }
  int LineCount() const { return static_cast<int>(fData.size()); }

 private:
  struct Line {
    std::string text;
    int32_t bookMark = 0;
  };
  struct Key;

  Key KeyOf(const Line& line, int field, bool asText = false) const;
  int CompareKeys(const Key& a, const Key& b) const;
  void QuickSort(int lo, int hi, int field);
  void BubbleSort(int field);
  void Reverse();
  int Search(const Key& data, bool asText);
  int IndexOfBookMark(int32_t bookMark) const;

  std::vector<Line> fData;
  TCsvFieldInfoList fFieldInfo;
  std::unique_ptr<TCsvRecTransBuffer> fRecBuffer;
  bool fIsModified = false;
  bool fReadOnly = false;
  int32_t fLastUsedBookMark = 0;
  int32_t fLastUsedAutoInc = 0;
  int fCurPos = 0;
  int fSortByIndex = -1;
  bool fDecending = false;
  TCsvEncodeType fCsvEncodeType = cet_ANSI;
  TCsvSortType fCsvSortType = cst_QuickSort;
};

}  // namespace tw
