/*
 * Turns the sectioned text of an item's property package into typed definitions and "name=value"
 * lines. TPropertiesPackage parses the lines into sections, lets its TPropertiesListObject read
 * the definitions, and reads the values after that, because a value is decoded by the type of the
 * definition with its name. The two type tables and the comma text reader serve the definitions:
 * they supply the default editor class and split the list fields. A failure while definitions load
 * is logged and stops there, so the values are still read against the definitions that were
 * reached; other failures are logged and raised again.
 */
#include "reelhouse/browser/PropertiesObjects.h"

#include <algorithm>
#include <stdexcept>

#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "client/fileshare/GfsDebugLog.h"
#include "shared/config/Escaping.h"

namespace tw {

namespace {

// Indexed by TPropertyType, so the order must follow the enum. kTypeCount is taken from this table
// and also bounds kControlClasses; a new type needs an entry in both.
constexpr const char* kTypeNames[] = {"String",  "Text",    "Date",       "Time",         "Date Time", "Time Stamp",
                                      "Integer", "Float",   "Boolean",    "Csv Text",     "Text Blob", "Duration",
                                      "Key Value List", "Color", "Font", "Image", "NonData"};

// Comma text, split by CommaTextItems; the first class is the default, so pt_Integer starts with
// TSpinEdit. The empty entry of pt_TextBlob yields no class at all.
constexpr const char* kControlClasses[] = {
    "TEdit",
    "TMemo",
    "TDateTimePicker",
    "TDateTimePicker",
    "TDateTimePicker",
    "TEdit",
    "TSpinEdit, TEdit",
    "TEdit",
    "TCheckBox",
    "TCsvListView2, TCheckListBox",
    "",
    "TDateTimePicker",
    "TQUVValueListEditor",
    "TPanel",
    "TPanel",
    "TImage",
    "TEdit, TCheckBox, TMemo, TQuvValueListEditor, TPanel, TCsvListView2, TImage, TDateTimePicker, TBevel"};

constexpr int kTypeCount = static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));

// The types whose stored values are escaped text.
bool EscapedValueType(int t) {
  // A pt_String value is not in this set and stays exactly as stored.
  return t == pt_Text || t == pt_CsvText || t == pt_TextBlob || t == pt_KeyValueList || t == pt_Font;
}

// Line breaks of any kind as CR LF.
std::string UniformLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      // The LF of a CR LF pair is consumed with its CR, otherwise one break would become two:
      // "a\r\nb\rc" gives "a\r\nb\r\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PropertyTypeName(int PropertyType) {
  return PropertyType >= 0 && PropertyType < kTypeCount ? kTypeNames[PropertyType] : "";
}

std::vector<std::string> PropertyControlClasses(int PropertyType) {
  if (PropertyType < 0 || PropertyType >= kTypeCount) return {};
  std::vector<std::string> out;
  for (const std::string& item : CommaTextItems(kControlClasses[PropertyType])) out.push_back(item);
  return out;
}

std::vector<std::string> CommaTextItems(std::string_view Text) {
  std::vector<std::string> items;
  size_t i = 0;
  const size_t n = Text.size();
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (i < n && blank(Text[i])) ++i;
  // Each pass starts on a non-blank character and reads one item with its separator, so it always
  // moves on. Two commas in a row hold an empty item: "a,,b c" gives "a", "", "b" and "c".
  while (i < n) {
    std::string item;
    if (Text[i] == '"') {
      ++i;
      while (i < n) {
        if (Text[i] == '"') {
          // Inside quotes a doubled quote is one character and does not close the item. Without a
          // closing quote the item runs to the end of the text.
          if (i + 1 < n && Text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += Text[i++];
      }
      // Anything up to the next separator belongs to the item.
      while (i < n && Text[i] != ',' && !blank(Text[i])) item += Text[i++];
    } else {
      while (i < n && Text[i] != ',' && !blank(Text[i])) item += Text[i++];
    }
    items.push_back(std::move(item));
    while (i < n && blank(Text[i])) ++i;
    if (i < n && Text[i] == ',') {
      ++i;
      while (i < n && blank(Text[i])) ++i;
      // The loop ends at the end of the text, so the empty item after a last comma has to be added
      // here: "a," gives "a" and "".
      if (i == n) items.emplace_back();  // a trailing comma ends with an empty item
    }
  }
  return items;
}

// ---------------------------------------------------------------------------

TPropertiesObject::TPropertiesObject(int32_t aPropertyId, std::string aFieldName, uint8_t aPropertyType)
    : PropertyId(aPropertyId), PropertyFieldName(std::move(aFieldName)), PropertyType(aPropertyType) {
  // LoadFromConfigFile uses this class as the fallback when a section names none. It stays empty
  // for pt_TextBlob and for types outside the table.
  std::vector<std::string> classes = PropertyControlClasses(aPropertyType);
  if (!classes.empty()) ControlClassName = classes.front();
}

// ---------------------------------------------------------------------------

void TPropertiesListObject::Clear() {
  try {
    fList.clear();
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("PropertiesObject.TPropertiesListObject.Clear ") + e.what());
    throw;
  }
}

// The list keeps ownership. The pointer survives later calls of Add, since the vector holds the
// definitions by pointer, but not Clear. Passing the -1 of IndexFromFieldName is allowed and gives
// nullptr.
TPropertiesObject* TPropertiesListObject::fGetPropertyByIndex(int Index) const {
  if (Index < 0 || Index >= fGetCount()) return nullptr;
  return fList[static_cast<size_t>(Index)].get();
}

int TPropertiesListObject::IndexFromFieldName(std::string_view Name) const {
  for (size_t i = 0; i < fList.size(); ++i)
    if (SameTextIgnoreCase(fList[i]->PropertyFieldName, Name)) return static_cast<int>(i);
  return -1;
}

TPropertiesObject* TPropertiesListObject::Add(const std::string& FieldName, uint8_t PropertyType) {
  try {
    if (FieldName.empty()) throw std::runtime_error("The field name may not be blank!");
    if (IndexFromFieldName(FieldName) >= 0)
      throw std::runtime_error("The field name \"" + FieldName + "\" is already in use!");
    // Raised only after both checks, so a refused name uses up no id.
    ++fHighestId;
    fList.push_back(std::make_unique<TPropertiesObject>(fHighestId, FieldName, PropertyType));
    return fList.back().get();
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("PropertiesObject.TPropertiesListObject.Add ") + e.what());
    throw;
  }
}

void TPropertiesListObject::ApplyDefualtGeometry(TPropertiesObject& d) {
  int w = -1, h = -1;
  switch (d.PropertyType) {
    case pt_String:
    case pt_DateTime: w = 250; h = 24; break;
    case pt_Text: w = 250; h = 75; break;
    case pt_Date:
    case pt_Time: w = 75; h = 24; break;
    case pt_Integer:
    // The width depends on LookupType, which must be set before this runs: 50 for the default
    // lookup type, 150 for another one.
    case pt_Boolean: w = d.LookupType == kDefaultLookupType ? 50 : 150; h = 24; break;
    case pt_CsvText: w = 250; h = 200; break;
    case pt_KeyValueList: w = 200; h = 100; break;
    case pt_Color:
    case pt_Font: w = 100; h = 24; break;
    default: return;
  }
  // Each side is filled in on its own: a pt_Text definition with width 400 and height -1 becomes
  // 400 by 75. Types without a default have returned above and keep what they had.
  if (d.Width < 1) d.Width = w;
  if (d.Height < 1) d.Height = h;
}

void TPropertiesListObject::LoadFromConfigFile(const TGxKeyValueSections& s) {
  try {
    Clear();
    const int32_t count = s.ReadInteger("GENERAL", "PropertyCount", 0);
    PropertyGroups = CommaTextItems(s.ReadText("GENERAL", "PropertyGroups", ""));
    FormLayout = s.ReadInteger("GENERAL", "FormLayout", 0);
    for (int32_t n = 0; n < count; ++n) {
      const std::string sec = "PROPERTY_" + std::to_string(n);
      const int32_t id = s.ReadInteger(sec, "PropertyId", 0);
      const int32_t type = s.ReadInteger(sec, "PropertyType", 0);
      const std::string name = s.ReadString(sec, "PropertyFieldName", "");
      // A section without a field name is skipped and the numbering goes on. A name used twice is
      // different: Add raises, and the load ends at that section.
      if (name.empty()) continue;
      TPropertiesObject& d = *Add(name, static_cast<uint8_t>(type));
      // Add has already given out the next id; the stored one replaces it, and the highest id
      // never falls behind it. In a new list a stored id 7 first gets 1, then raises the highest
      // id to 7, so the next Add starts from 8.
      fHighestId = std::max(fHighestId, id);
      d.PropertyId = id;

      d.GroupId = s.ReadString(sec, "GroupId", d.GroupId);
      d.ControlClassName = s.ReadString(sec, "ControlClassName", d.ControlClassName);
      d.Caption = s.ReadString(sec, "Caption", d.Caption);
      d.MaxValue = s.ReadFloat(sec, "MaxValue", d.MaxValue);
      d.MinValue = s.ReadFloat(sec, "MinValue", d.MinValue);
      d.StepSize = s.ReadFloat(sec, "StepSize", d.StepSize);
      d.MaxLength = s.ReadInteger(sec, "MaxLength", d.MaxLength);
      d.DefaultIndex = s.ReadInteger(sec, "DefaultIndex", d.DefaultIndex);
      if (s.KeyExists(sec, "SelectionList")) d.SelectionList = CommaTextItems(s.Value(sec, "SelectionList"));
      // Only the exact text "1" sets a flag; a new definition starts with none, so nothing needs
      // clearing. Visible works the other way round and is true when its key is missing.
      if (s.Value(sec, "Required") == "1") d.SetRequired(true);
      if (s.Value(sec, "ReadOnly") == "1") d.SetReadOnly(true);
      d.Visible = s.ReadBool(sec, "Visible", true);
      d.Unique = s.Value(sec, "Unique") == "1";
      d.Align = s.ReadInteger(sec, "Align", 0);
      d.Top = s.ReadInteger(sec, "Top", -1);
      d.Left = s.ReadInteger(sec, "Left", -1);
      // A missing size becomes -1, which ApplyDefualtGeometry replaces with the type's default.
      d.Width = s.ReadInteger(sec, "Width", -1);
      d.Height = s.ReadInteger(sec, "Height", -1);
      d.BrowseName = s.ReadString(sec, "BrowseName", "");
      const int32_t lookup = s.ReadInteger(sec, "LookupType", kDefaultLookupType);
      d.LookupType = lookup < 0 || lookup > 255 ? kDefaultLookupType : static_cast<uint8_t>(lookup);
      d.LookupField = s.ReadString(sec, "LookupField", "");
      d.LookupTable = s.ReadString(sec, "LookupTable", "");
      if (s.KeyExists(sec, "DefaultValue")) d.DefaultList = CommaTextItems(s.Value(sec, "DefaultValue"));
      d.CsvDefinition = s.ReadString(sec, "CsvDefinition", "");
      d.CsvDefinitionText = s.ReadString(sec, "CsvDefinitionText", "");
      d.CsvTextKind = s.ReadInteger(sec, "CsvTextKind", 0);
      d.FilterConditions = s.ReadString(sec, "FilterConditions", d.FilterConditions);
      d.LengthLimited = d.MaxLength > 0;
      // Must come last, as it reads the LookupType, Width and Height set above.
      ApplyDefualtGeometry(d);
    }
  } catch (const std::exception& e) {
    // Not raised again, so LoadFromConfig goes on to the values.
    GfsDebugWrite(std::string("PropertiesObject.TPropertiesListObject.LoadFromConfigFile ") + e.what());
  }
}

// ---------------------------------------------------------------------------

void TPropertiesPackage::LoadFromConfig(const TGxKeyValueSections& s) {
  try {
    Definitions.Clear();
    Values.clear();
    Definitions.LoadFromConfigFile(s);
    std::vector<std::string> keys;
    s.GetKeyNames("Values", keys);
    for (const std::string& key : keys) {
      const int at = Definitions.IndexFromFieldName(key);
      const TPropertiesObject* d = Definitions.fGetPropertyByIndex(at);
      std::string value = s.Value("Values", key);
      // Decoding comes first so that line breaks that were escaped are made uniform too. A key
      // without a definition has no type to go by and keeps its stored text.
      if (d && EscapedValueType(d->PropertyType)) value = UniformLineBreaks(DecodeCGIString(value));
      // One entry per name: a later key replaces an earlier one, an empty value removes it.
      auto it = std::find_if(Values.begin(), Values.end(), [&](const std::string& line) {
        return SameTextIgnoreCase(line.substr(0, line.find('=')), key);
      });
      // Tested after decoding, so it is the final text that decides whether the field has an
      // entry.
      if (value.empty()) {
        if (it != Values.end()) Values.erase(it);
      } else if (it != Values.end()) {
        *it = key + "=" + value;
      } else {
        Values.push_back(key + "=" + value);
      }
    }
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("PropertiesObject.TPropertiesPackage.LoadFromConfig ") + e.what());
    throw;
  }
}

void TPropertiesPackage::LoadFromStrings(const std::vector<std::string>& Lines) {
  try {
    TGxKeyValueSections sections;
    sections.LoadFromStrings(Lines);
    LoadFromConfig(sections);
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("PropertiesObject.TPropertiesPackage.LoadFromStrings ") + e.what());
    throw;
  }
}

std::string TPropertiesPackage::Value(std::string_view FieldName) const {
  for (const std::string& line : Values) {
    const size_t eq = line.find('=');
    // The name ends at the first '=', so a value may hold more of them: "a=b=c" gives "b=c" for
    // "a".
    if (SameTextIgnoreCase(std::string_view(line).substr(0, eq), FieldName)) return line.substr(eq + 1);
  }
  return {};
}

}  // namespace tw
