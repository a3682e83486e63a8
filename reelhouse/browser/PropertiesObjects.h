#pragma once
// Item property definitions and property packages of the file-share
// server. A package is a set of definitions (which fields an item has, their
// types, captions, limits and editor layout) and the item's values. It
// travels as sectioned key/value text (TGxKeyValueSections):
//
//   [GENERAL]      PropertyCount, PropertyGroups (escaped comma text), FormLayout
//   [PROPERTY_0]   PropertyId, GroupId, PropertyType, ControlClassName,
//   ...            PropertyFieldName, Caption, MaxValue, MinValue, StepSize,
//                  MaxLength, DefaultIndex, SelectionList (comma text),
//                  Required, ReadOnly, Visible, Unique, Align, Top, Left,
//                  Width, Height, BrowseName, LookupType, LookupField,
//                  LookupTable, DefaultValue (comma text), CsvDefinition,
//                  CsvDefinitionText, CsvTextKind, FilterConditions
//   [Values]       one key per field name with the item's value (escaped
//                  for the text-like types)
//
// Failures are written to the debug log (GfsDebugWrite, kind 0) as
// "PropertiesObject.<class>.<operation> " + message.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config/ConfigObject.h"

namespace tw {

enum TPropertyType : uint8_t {
  pt_String = 0,
  pt_Text = 1,
  pt_Date = 2,
  pt_Time = 3,
  pt_DateTime = 4,
  pt_TimeStamp = 5,
  pt_Integer = 6,
  pt_Float = 7,
  pt_Boolean = 8,
  pt_CsvText = 9,
  pt_TextBlob = 10,
  pt_Duration = 11,
  pt_KeyValueList = 12,
  pt_Color = 13,
  pt_Font = 14,
  pt_Image = 15,
  pt_NonData = 16,
};

// "String", "Text", ... "NonData"; empty from 17 on.
std::string PropertyTypeName(int PropertyType);
// The editor control classes a type offers, the default first; none from 17 on.
std::vector<std::string> PropertyControlClasses(int PropertyType);
// The lookup type of a definition that names none.
inline constexpr uint8_t kDefaultLookupType = 8;

// Comma text: items separated by commas or blanks; an item in double quotes
// may hold both (a doubled quote stands for one). WriteCsvCells
// (shared/csv/CsvData.h) writes it.
std::vector<std::string> CommaTextItems(std::string_view Text);

// Bits of a definition's flags.
enum : uint8_t { kPropertyReadOnly = 1, kPropertyRequired = 2 };

class TPropertiesObject {
 public:
  TPropertiesObject(int32_t aPropertyId, std::string aFieldName, uint8_t aPropertyType);

  bool ReadOnly() const { return (Flags & kPropertyReadOnly) != 0; }
  bool Required() const { return (Flags & kPropertyRequired) != 0; }
  void SetReadOnly(bool v) { Flags = v ? (Flags | kPropertyReadOnly) : (Flags & ~kPropertyReadOnly); }
  void SetRequired(bool v) { Flags = v ? (Flags | kPropertyRequired) : (Flags & ~kPropertyRequired); }

  int32_t PropertyId = 0;
  std::string GroupId;
  std::string PropertyFieldName;
  uint8_t PropertyType = pt_String;
  uint8_t Flags = 0;
  std::string ControlClassName;
  std::string Caption;
  bool Visible = true;
  bool LengthLimited = false;
  double MaxValue = 0, MinValue = 0, StepSize = 0;
  int32_t MaxLength = 0, DefaultIndex = 0;
  std::vector<std::string> SelectionList;
  uint8_t LookupType = kDefaultLookupType;
  std::vector<std::string> DefaultList;
  std::string LookupField, LookupTable;
  std::string CsvDefinition, CsvDefinitionText;
  int32_t CsvTextKind = 0;
  bool Unique = false;
  std::string FilterConditions;
  int32_t Align = 0, Top = 0, Left = 0, Width = 0, Height = 0;
  std::string BrowseName;
};

class TPropertiesListObject {
 public:
  int fGetCount() const { return static_cast<int>(fList.size()); }
  int Count() const { return fGetCount(); }
  // Frees every definition; the highest id stays.
  void Clear();
  // nullptr for a negative or too large index.
  TPropertiesObject* fGetPropertyByIndex(int Index) const;
  // The first definition whose field name matches without regard to case; -1 when none.
  int IndexFromFieldName(std::string_view Name) const;
  // Appends a definition with the next id. Raises std::runtime_error
  // "The field name may not be blank!" or "The field name \"<name>\" is already in use!".
  TPropertiesObject* Add(const std::string& FieldName, uint8_t PropertyType);
  // Replaces the definitions with those of the sections; a failure is logged
  // and ends the load, keeping the definitions read so far.
  void LoadFromConfigFile(const TGxKeyValueSections& Sections);
  // A width or height below 1 takes the type's default.
  static void ApplyDefualtGeometry(TPropertiesObject& Definition);

  std::vector<std::string> PropertyGroups;
  int32_t FormLayout = 0;
  int32_t HighestId() const { return fHighestId; }

 private:
  std::vector<std::unique_ptr<TPropertiesObject>> fList;
  int32_t fHighestId = 0;
};

class TPropertiesPackage {
 public:
  // Definitions and values of the sections; failures are logged and raised again.
  void LoadFromConfig(const TGxKeyValueSections& Sections);
  // The lines as sectioned text, then LoadFromConfig.
  void LoadFromStrings(const std::vector<std::string>& Lines);

  // The value of a field ("" when none).
  std::string Value(std::string_view FieldName) const;

  TPropertiesListObject Definitions;
  // "name=value", one per field with a value, in the order of the section.
  std::vector<std::string> Values;
};

}  // namespace tw
