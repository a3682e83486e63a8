#pragma once
// The sectioned key/value store in which every program keeps its settings.
// Text form: "[Section]" header lines, each followed by "Key=Value" lines.
// Section and key names match without regard to case (per-character upper
// case); values are kept and compared exactly.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace tw {

class RegistryStore;

// Lines of a settings file: a UTF-8 or UTF-16 byte-order mark selects the
// encoding (else UTF-8, with Windows-1252 for invalid bytes); CR LF, LF or CR
// end a line; a NUL character ends the text.
std::vector<std::string> DecodeSettingsLines(std::string_view bytes);

// Raised when a settings file exists but cannot be opened or read.
class EConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One key.
class TGxKeyValuePair {
 public:
  TGxKeyValuePair() = default;
  TGxKeyValuePair(std::string_view name, std::string value);

  const std::string& KeyName() const { return fKeyName; }
  // An empty name changes nothing.
  void SetKeyName(std::string_view name);
  const std::string& SearchName() const { return fKeySearchName; }
  const std::string& KeyValue() const { return fKeyValue; }
  void SetKeyValue(std::string value) { fKeyValue = std::move(value); }

  // KeyName + "=" + KeyValue.
  std::string Text() const;
  // Parses one key line: name and value split at the first "=", both trimmed.
  // A line without "=", or starting with it, is all name with an empty value.
  void SetText(std::string_view line);

 private:
  std::string fKeyName;
  std::string fKeySearchName;
  std::string fKeyValue;
};

// One section: pairs in insertion order.
class TGxKeyValueList {
 public:
  TGxKeyValueList() = default;
  explicit TGxKeyValueList(std::string_view name) { SetName(name); }
  TGxKeyValueList(const TGxKeyValueList&) = delete;
  TGxKeyValueList& operator=(const TGxKeyValueList&) = delete;

  const std::string& Name() const { return fName; }
  void SetName(std::string_view name);  // an empty name changes nothing
  const std::string& SearchName() const { return fSearchName; }
  int Count() const { return static_cast<int>(fKeys.size()); }

  void Clear() {
    fKeys.clear();
    fKeyIndex.clear();
  }
  // Position of the key, -1 when absent or key is empty. One look-up in the
  // index by name, so loading n keys costs O(n).
  int KeyIndex(std::string_view key) const;
  // Empty when absent.
  std::string Value(std::string_view key) const;
  // Replaces the value of a matching key, else appends the key as given; an empty key does nothing.
  void SetValue(std::string_view key, std::string value);
  // Out of range gives nullptr / empty text. Read-only: keys are found
  // through an index by name, which a renamed pair would leave behind.
  const TGxKeyValuePair* Pairs(int index) const;
  std::string Keys(int index) const;
  std::string Values(int index) const;
  void Delete(int index);  // out of range does nothing
  void DeleteKey(std::string_view key);
  // True when every pair of this list has the same value in other (a key other
  // lacks reads as empty). Keys only in other are not looked at.
  bool CompareTo(const TGxKeyValueList* other) const;

 private:
  void Reindex();

  std::vector<std::unique_ptr<TGxKeyValuePair>> fKeys;
  std::unordered_map<std::string, size_t> fKeyIndex;  // upper-cased name -> position
  std::string fName;
  std::string fSearchName;
};

// The store: sections in insertion order. Sections are found through an
// index by name: a section keeps the name it had when it was added.
class TGxKeyValueSections {
 public:
  TGxKeyValueSections() = default;
  TGxKeyValueSections(const TGxKeyValueSections&) = delete;
  TGxKeyValueSections& operator=(const TGxKeyValueSections&) = delete;
  TGxKeyValueSections(TGxKeyValueSections&&) = default;
  TGxKeyValueSections& operator=(TGxKeyValueSections&&) = default;

  int Count() const { return static_cast<int>(fSections.size()); }
  TGxKeyValueList* Sections(int index);  // nullptr when out of range
  const TGxKeyValueList* Sections(int index) const;
  // Empty when the section or key is absent or a name is empty.
  std::string Value(std::string_view section, std::string_view key) const;
  // Creates the section when absent; empty names do nothing.
  void SetValue(std::string_view section, std::string_view key, std::string value);

  void Clear() {
    fSections.clear();
    fSectionIndex.clear();
  }
  // Clears this store and copies every pair of from; sections without pairs are not copied.
  void Assign(const TGxKeyValueSections* from);
  int IndexOf(std::string_view section) const;  // -1 when absent or empty
  TGxKeyValueList* FindSection(std::string_view section);
  const TGxKeyValueList* FindSection(std::string_view section) const;
  bool KeyExists(std::string_view section, std::string_view key) const;
  void Delete(int index);  // out of range does nothing
  void AddSection(std::string_view section);  // unless empty or present
  void DeleteSection(std::string_view section);
  void GetSectionNames(std::vector<std::string>& list) const;
  void GetKeyNames(std::string_view section, std::vector<std::string>& list) const;
  void GetKeyValues(std::string_view section, std::vector<std::string>& list) const;
  // One-directional: every section and pair of this store must be matched in other.
  bool CompareTo(const TGxKeyValueSections* other) const;

  // Text form as lines.
  void SaveToStrings(std::vector<std::string>& list) const;
  // Clears the store, then parses the lines.
  void LoadFromStrings(const std::vector<std::string>& list);
  // File bytes: UTF-8 without a byte-order mark, every line ended by CR LF.
  std::string SaveToText() const;
  // Parses file bytes: a UTF-8 or UTF-16 byte-order mark selects the encoding
  // (else UTF-8, with Windows-1252 for invalid bytes); CR LF, LF or CR end a
  // line; a NUL character ends the text.
  void LoadFromText(std::string_view bytes);
  // False only when no stream is given or the stream fails.
  bool SaveToStream(std::ostream* stream) const;
  // Reads from the stream's current position to its end.
  bool LoadFromStream(std::istream* stream);
  // Atomic: a failed save keeps the old file and returns false (reason in *error).
  bool SaveToFile(const std::string& fileName, std::string* error = nullptr) const;
  // A missing file returns false and leaves the store unchanged. A file that
  // exists but cannot be read raises EConfigFileError.
  bool LoadFromFile(const std::string& fileName);
  // Registry form: under keyName each section is a subkey holding one string
  // value per pair. Saving first removes every subkey of keyName.
  bool SaveToRegistry(RegistryStore& root, const std::string& keyName) const;
  bool LoadFromRegistry(const RegistryStore& root, const std::string& keyName);

  // Typed reads return the default when the key is absent; numeric reads also
  // when the text does not convert.
  std::string ReadString(std::string_view section, std::string_view key, const std::string& defaultValue) const;
  void WriteString(std::string_view section, std::string_view key, const std::string& value);
  // Values escaped with EncodeCGIString; a missing key gives the default as it stands.
  std::string ReadText(std::string_view section, std::string_view key, const std::string& defaultValue) const;
  void WriteText(std::string_view section, std::string_view key, std::string_view value);
  // Values scrambled under password; a missing or damaged value reads as empty.
  std::string ReadCrypt(std::string_view section, std::string_view key, std::string_view password) const;
  void WriteCrypt(std::string_view section, std::string_view key, std::string_view password, std::string_view value);
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  int64_t ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
  void WriteInt64(std::string_view section, std::string_view key, int64_t value);
  // Written in the general float format with "."; read with "." or ",".
  double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;
  void WriteFloat(std::string_view section, std::string_view key, double value);
  // "1" / "0"; any other integer reads as false, text that is no integer as the default.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
  void WriteBool(std::string_view section, std::string_view key, bool value);

 private:
  void Reindex();
  TGxKeyValueList* Append(std::string_view section);

  std::vector<std::unique_ptr<TGxKeyValueList>> fSections;
  std::unordered_map<std::string, size_t> fSectionIndex;  // upper-cased name -> position
};

}  // namespace tw
