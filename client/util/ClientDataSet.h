#pragma once
// In-memory client data sets: a table of typed fields and records with a
// cursor, named indexes over one or more fields (case-insensitive or exact,
// ascending or descending), and two packet forms in which a table travels
// and is stored. The file-share browser keeps its alias and listing tables
// in them; the data-set utilities (XmlDataSetUtils.h) fill them from the
// server's CSV replies.
//
// Binary packet (SavePacket, LoadFromPacket, SaveToFile), little-endian:
//   "TWCDS" and the version byte 1
//   u32 n, n bytes             the provider name (UTF-8)
//   u32 fields; per field:     u8 type (0 text, 1 integer, 2 number),
//                              i32 size (characters of a text field, else 0),
//                              u32 n, n bytes of the name
//   u32 indexes; per index:    u32 n, n bytes of the name, u32 n, n bytes of
//                              the field names (";" between), u8 options
//                              (1 case-insensitive, 2 descending)
//   u32 n, n bytes             the current index's name ("" for none)
//   u32 records; per record, per field: u8 0 (null) or 1, then for 1:
//                              text u32 n and n bytes, integer i64, number
//                              an IEEE double
// Loading checks every count and length against the bytes that remain.
//
// XML packet (SaveXmlPacket, LoadFromXmlPacket), one element a line, UTF-8:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <DATAPACKET Version="1" Provider="Dp1" Index="NAME-0">
//   <FIELD Name="Name" Type="S" Size="256"/>        Type S, N or F
//   <INDEX Name="NAME-0" Fields="Name" Options="C"/> Options: C, D, CD or ""
//   <ROW Name="News" Size="12"/>                    a null field is left out
//   </DATAPACKET>
// Attribute values escape & < > " and control characters as character
// references; numbers are written as the CSV tables write them.
//
// One thread uses a data set at a time.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/csv/CsvDataSet.h"

namespace tw {

class EClientDataSet : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TCdsFieldType : uint8_t { String = 0, Integer = 1, Float = 2 };

struct TCdsFieldDef {
  std::string Name;
  TCdsFieldType Type = TCdsFieldType::String;
  int32_t Size = 0;  // characters of a text field
};

enum : uint8_t { kCdsCaseInsensitive = 1, kCdsDescending = 2 };

struct TCdsIndexDef {
  std::string Name;
  std::string Fields;  // field names separated by ";"
  uint8_t Options = 0;
};

class TClientDataSet {
 public:
  // ---- Structure ----
  // Replaces the fields; records and indexes go.
  void DefineFields(std::vector<TCdsFieldDef> Fields);
  const std::vector<TCdsFieldDef>& FieldDefs() const { return fFields; }
  int FieldCount() const { return static_cast<int>(fFields.size()); }
  // The field with that name (without case); -1 when none.
  int FieldIndex(std::string_view Name) const;
  // Fields, records and indexes.
  void Clear();
  // Has fields.
  bool Active() const { return !fFields.empty(); }
  std::string ProviderName;

  // ---- Records ----
  int RecordCount() const { return static_cast<int>(fRecords.size()); }
  // Appends a record (missing values are null, values convert to the
  // field's type) and makes it current.
  void AppendRecord(std::vector<TCsvValue> Values);
  // Removes every record.
  void Empty();
  // Removes the current record.
  void Delete();

  // ---- Cursor, in the order of the current index ----
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return fEof; }
  bool Bof() const { return fBof; }
  // 1 .. RecordCount, 0 without a current record.
  int RecNo() const;
  void SetRecNo(int RecNo);
  // The current record's values (null without one).
  TCsvValue Value(int Field) const;
  TCsvValue FieldValue(std::string_view Name) const;  // raises for an unknown field
  std::string AsString(std::string_view Name) const;
  int64_t AsInteger(std::string_view Name) const;
  double AsFloat(std::string_view Name) const;
  void SetValue(int Field, TCsvValue Value);

  // ---- Indexes ----
  const std::vector<TCdsIndexDef>& IndexDefs() const { return fIndexes; }
  // Raises EClientDataSet for a name already defined or an unknown field.
  void AddIndex(const std::string& Name, const std::string& Fields, uint8_t Options);
  const std::string& IndexName() const { return fIndexName; }
  // "" for the order of insertion; raises for an unknown name. The cursor
  // stays on its record.
  void SetIndexName(const std::string& Name);

  // ---- Packets ----
  std::string SavePacket() const;
  // Raises EClientDataSet "The data packet is not valid!" for bytes that are not one.
  void LoadFromPacket(std::string_view Bytes);
  std::vector<std::string> SaveXmlPacket() const;
  void LoadFromXmlPacket(const std::vector<std::string>& Lines);
  // The binary packet to a file, saved atomically.
  bool SaveToFile(const std::string& FileName, std::string* Error = nullptr) const;
  bool LoadFromFile(const std::string& FileName, std::string* Error = nullptr);

  // The table of an open CSV data set (text, integer and number fields).
  void AssignCsv(TCsvDataSet& Source);

 private:
  TCsvValue Converted(int Field, TCsvValue v) const;
  void Reorder();
  int CurrentRecord() const;  // index into fRecords, -1 when none

  std::vector<TCdsFieldDef> fFields;
  std::vector<std::vector<TCsvValue>> fRecords;
  std::vector<TCdsIndexDef> fIndexes;
  std::string fIndexName;
  std::vector<int> fOrder;  // record indexes in index order
  int fPos = -1;            // position in fOrder
  bool fBof = true, fEof = true;
};

}  // namespace tw
