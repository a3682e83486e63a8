/*
 * Holds settings as an ordered list of named sections, each an ordered list of key and value
 * texts, and moves them to and from INI-like text, streams, files and a registry store. Both
 * levels find names without regard to case through a map from the upper-case name to the position,
 * which has to be rebuilt whenever an entry is removed. Every load and Assign clears the content
 * and refills it through SetValue, which creates sections and keys on first use and overwrites
 * repeats. The typed reads and writes at the end are conversions laid over those same texts.
 */
#include "shared/config/ConfigObject.h"

#include <cerrno>
#include <istream>
#include <iterator>
#include <ostream>
#include <sys/stat.h>

#include "platform/store/RegistryStore.h"
#include "shared/config/Escaping.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

// ---- TGxKeyValuePair ----

TGxKeyValuePair::TGxKeyValuePair(std::string_view name, std::string value) : fKeyValue(std::move(value)) {
  SetKeyName(name);
}

void TGxKeyValuePair::SetKeyName(std::string_view name) {
  // An empty name is ignored and the old one stays, so a pair that has a name cannot lose it. The
  // upper-case copy must change together with the name, because the list's index is built from it.
  if (name.empty()) return;
  fKeyName = std::string(name);
  fKeySearchName = UpperCase(name);
}

std::string TGxKeyValuePair::Text() const { return fKeyName + "=" + fKeyValue; }

void TGxKeyValuePair::SetText(std::string_view line) {
  // Splits at the first "=" only: "Port = 5=x" gives the name "Port" and the value "5=x". The old
  // value is dropped even when the line is blank, while the name then stays.
  std::string_view t = Trim(line);
  fKeyValue.clear();
  if (t.empty()) return;
  size_t eq = t.find('=');
  // Without a "=", or with one in front, the whole text becomes the name and the value is empty:
  // "abc" gives the key "abc", and "=5" gives the key "=5".
  if (eq == std::string_view::npos || eq == 0) {
    SetKeyName(t);
    return;
  }
  SetKeyName(Trim(t.substr(0, eq)));
  if (eq + 1 < t.size()) fKeyValue = std::string(Trim(t.substr(eq + 1)));
}

// ---- TGxKeyValueList ----

void TGxKeyValueList::SetName(std::string_view name) {
  // The map of the owning sections object is not updated here: a list stays findable under the
  // name it was indexed with until the next Reindex there.
  if (name.empty()) return;
  fName = std::string(name);
  fSearchName = UpperCase(name);
}

int TGxKeyValueList::KeyIndex(std::string_view key) const {
  if (key.empty()) return -1;
  const auto it = fKeyIndex.find(UpperCase(key));
  return it == fKeyIndex.end() ? -1 : static_cast<int>(it->second);
}

// Needed after an erase, which shifts the positions: deleting entry 1 of 4 moves entries 2 and 3
// to 1 and 2. Because emplace does not overwrite, the earliest of two equal names would keep the
// lookup.
void TGxKeyValueList::Reindex() {
  fKeyIndex.clear();
  for (size_t i = 0; i < fKeys.size(); ++i) fKeyIndex.emplace(fKeys[i]->SearchName(), i);
}

std::string TGxKeyValueList::Value(std::string_view key) const {
  int i = KeyIndex(key);
  return i < 0 ? std::string() : fKeys[static_cast<size_t>(i)]->KeyValue();
}

// A known key keeps its place and its first spelling: setting "Port" and then "PORT" leaves one
// entry, named "Port". An empty value is stored like any other and does not remove the key.
void TGxKeyValueList::SetValue(std::string_view key, std::string value) {
  if (key.empty()) return;
  int i = KeyIndex(key);
  if (i >= 0) {
    fKeys[static_cast<size_t>(i)]->SetKeyValue(std::move(value));
  } else {
    fKeys.push_back(std::make_unique<TGxKeyValuePair>(key, std::move(value)));
    fKeyIndex.emplace(fKeys.back()->SearchName(), fKeys.size() - 1);
  }
}

// The list owns the pair. Each pair is allocated on its own, so the pointer survives later
// additions and ends only when that pair or the list goes.
const TGxKeyValuePair* TGxKeyValueList::Pairs(int index) const {
  return index >= 0 && index < Count() ? fKeys[static_cast<size_t>(index)].get() : nullptr;
}

std::string TGxKeyValueList::Keys(int index) const {
  const TGxKeyValuePair* p = Pairs(index);
  return p ? p->KeyName() : std::string();
}

std::string TGxKeyValueList::Values(int index) const {
  const TGxKeyValuePair* p = Pairs(index);
  return p ? p->KeyValue() : std::string();
}

void TGxKeyValueList::Delete(int index) {
  // Also catches the -1 that KeyIndex gives for an unknown key, which makes DeleteKey do nothing
  // in that case.
  if (index < 0 || index >= Count()) return;
  fKeys.erase(fKeys.begin() + index);
  Reindex();
}

void TGxKeyValueList::DeleteKey(std::string_view key) { Delete(KeyIndex(key)); }

// Looks one way only: every key here must have the same value in the other list, but extra keys
// there are not noticed. {A=1} against {A=1, B=2} is true, the reverse false. A key the other list
// lacks reads as empty and so equals an empty value here.
bool TGxKeyValueList::CompareTo(const TGxKeyValueList* other) const {
  if (!other) return false;
  for (const auto& p : fKeys)
    if (other->Value(p->KeyName()) != p->KeyValue()) return false;
  return true;
}

// ---- TGxKeyValueSections: content ----

TGxKeyValueList* TGxKeyValueSections::Sections(int index) {
  return index >= 0 && index < Count() ? fSections[static_cast<size_t>(index)].get() : nullptr;
}

const TGxKeyValueList* TGxKeyValueSections::Sections(int index) const {
  return index >= 0 && index < Count() ? fSections[static_cast<size_t>(index)].get() : nullptr;
}

int TGxKeyValueSections::IndexOf(std::string_view section) const {
  if (section.empty()) return -1;
  const auto it = fSectionIndex.find(UpperCase(section));
  return it == fSectionIndex.end() ? -1 : static_cast<int>(it->second);
}

void TGxKeyValueSections::Reindex() {
  fSectionIndex.clear();
  for (size_t i = 0; i < fSections.size(); ++i) fSectionIndex.emplace(fSections[i]->SearchName(), i);
}

// Callers must first make sure that the name is neither empty nor already present: emplace would
// keep the older entry, and the new section could not be found by name. The returned pointer stays
// good when more sections are added.
TGxKeyValueList* TGxKeyValueSections::Append(std::string_view section) {
  fSections.push_back(std::make_unique<TGxKeyValueList>(section));
  fSectionIndex.emplace(fSections.back()->SearchName(), fSections.size() - 1);
  return fSections.back().get();
}

TGxKeyValueList* TGxKeyValueSections::FindSection(std::string_view section) { return Sections(IndexOf(section)); }

const TGxKeyValueList* TGxKeyValueSections::FindSection(std::string_view section) const {
  return Sections(IndexOf(section));
}

std::string TGxKeyValueSections::Value(std::string_view section, std::string_view key) const {
  if (key.empty()) return {};
  const TGxKeyValueList* s = FindSection(section);
  return s ? s->Value(key) : std::string();
}

void TGxKeyValueSections::SetValue(std::string_view section, std::string_view key, std::string value) {
  if (section.empty() || key.empty()) return;
  TGxKeyValueList* s = FindSection(section);
  if (!s) s = Append(section);
  s->SetValue(key, std::move(value));
}

void TGxKeyValueSections::Assign(const TGxKeyValueSections* from) {
  if (from == this) return;  // clearing first would lose everything
  Clear();
  if (!from) return;
  // Copies key by key, so the two objects share nothing afterwards. A section without keys is not
  // carried over, since only SetValue creates sections here.
  for (const auto& s : from->fSections)
    for (int i = 0; i < s->Count(); ++i) SetValue(s->Name(), s->Keys(i), s->Values(i));
}

// Tells a key stored with an empty value from one that is absent, which Value cannot do. The typed
// reads rely on it to choose between the stored text and the default.
bool TGxKeyValueSections::KeyExists(std::string_view section, std::string_view key) const {
  if (section.empty() || key.empty()) return false;
  const TGxKeyValueList* s = FindSection(section);
  return s && s->KeyIndex(key) >= 0;
}

void TGxKeyValueSections::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  fSections.erase(fSections.begin() + index);
  Reindex();
}

void TGxKeyValueSections::AddSection(std::string_view section) {
  if (section.empty() || IndexOf(section) >= 0) return;
  Append(section);
}

void TGxKeyValueSections::DeleteSection(std::string_view section) { Delete(IndexOf(section)); }

void TGxKeyValueSections::GetSectionNames(std::vector<std::string>& list) const {
  list.clear();
  for (const auto& s : fSections) list.push_back(s->Name());
}

void TGxKeyValueSections::GetKeyNames(std::string_view section, std::vector<std::string>& list) const {
  list.clear();
  if (const TGxKeyValueList* s = FindSection(section))
    for (int i = 0; i < s->Count(); ++i) list.push_back(s->Keys(i));
}

void TGxKeyValueSections::GetKeyValues(std::string_view section, std::vector<std::string>& list) const {
  list.clear();
  if (const TGxKeyValueList* s = FindSection(section))
    for (int i = 0; i < s->Count(); ++i) list.push_back(s->Values(i));
}

// One-way like the list's comparison: sections found only in the other object are ignored, but a
// section missing there gives false even when it has no keys here.
bool TGxKeyValueSections::CompareTo(const TGxKeyValueSections* other) const {
  if (!other) return false;
  for (const auto& s : fSections) {
    const TGxKeyValueList* o = other->FindSection(s->Name());
    if (!o || !s->CompareTo(o)) return false;
  }
  return true;
}

// ---- text form ----

void TGxKeyValueSections::SaveToStrings(std::vector<std::string>& list) const {
  list.clear();
  for (const auto& s : fSections) {
    list.push_back("[" + s->Name() + "]");
    for (int i = 0; i < s->Count(); ++i) list.push_back(s->Pairs(i)->Text());
  }
}

// There is no comment syntax: any line that is neither blank nor a header becomes a key, so
// ";note" is kept as a key with an empty value and is written back on the next save.
void TGxKeyValueSections::LoadFromStrings(const std::vector<std::string>& list) {
  Clear();
  std::string current;
  TGxKeyValuePair scratch;
  for (const std::string& raw : list) {
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = Trim(line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string_view());
      // A header only selects the section; it comes into being with its first key, so an empty
      // section does not survive saving and loading. "[]" leaves the previous section selected.
      if (!name.empty()) current = std::string(name);
      continue;
    }
    // Keys before the first named header belong to no section and are dropped.
    if (current.empty()) continue;
    // The line is trimmed and not empty, so SetText always sets a name and scratch cannot carry
    // one over from the line before. When a key is repeated, the last value wins.
    scratch.SetText(line);
    SetValue(current, scratch.KeyName(), scratch.KeyValue());
  }
}

std::string TGxKeyValueSections::SaveToText() const {
  std::vector<std::string> lines;
  SaveToStrings(lines);
  return EncodeText(JoinLinesCrLf(lines), TextEncoding::Ansi, false);
}

// Also used for the accounts file, so both formats break lines and stop at a NUL in the same way.
// Whatever follows the NUL is lost, even if it is well formed.
std::vector<std::string> DecodeSettingsLines(std::string_view bytes) {
  std::string text = DecodeText(bytes);
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return SplitLines(text);
}

void TGxKeyValueSections::LoadFromText(std::string_view bytes) { LoadFromStrings(DecodeSettingsLines(bytes)); }

bool TGxKeyValueSections::SaveToStream(std::ostream* stream) const {
  if (!stream) return false;
  const std::string bytes = SaveToText();
  stream->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return stream->good();
}

// Reads from the stream's current position to its end and replaces the whole content; an empty
// stream therefore leaves no sections and still returns true.
bool TGxKeyValueSections::LoadFromStream(std::istream* stream) {
  if (!stream) return false;
  std::string bytes((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
  LoadFromText(bytes);
  return true;
}

bool TGxKeyValueSections::SaveToFile(const std::string& fileName, std::string* error) const {
  // An existing file keeps its permissions; a new one is readable by all.
  mode_t mode = 0644;
  struct stat st {};
  // The mask drops the file type bits and keeps the permissions: 0100640 becomes 0640.
  if (::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return SaveFileAtomic(fileName, SaveToText(), mode, error);
}

bool TGxKeyValueSections::LoadFromFile(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) {
    // A missing file is an ordinary first start, reported by false so that the caller can go on
    // with defaults; any other failure throws. In both cases the current content is untouched,
    // because LoadFromText runs only after a complete read.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw EConfigFileError("Cannot open file \"" + fileName + "\". " + ErrnoText(errno));
  }
  std::string error;
  auto bytes = ReadRegularFile(fileName, kStartupFileLimit, &error);
  if (!bytes) throw EConfigFileError("Cannot open file \"" + fileName + "\". " + error);
  LoadFromText(*bytes);
  return true;
}

// ---- registry form ----

bool TGxKeyValueSections::SaveToRegistry(RegistryStore& root, const std::string& keyName) const {
  const std::string key = NormalizeRegistryKey(keyName);
  if (key.empty()) return false;
  // The old subkeys go first, otherwise sections removed since the last save would come back on
  // the next load. The method stops at the first failing call and does not undo the steps before
  // it.
  for (const std::string& sub : root.SubKeys(key))
    if (!Trim(sub).empty() && !root.DeleteKey(key + "/" + sub)) return false;
  for (const auto& s : fSections)
    for (int i = 0; i < s->Count(); ++i)
      if (!root.WriteString(key + "/" + s->Name(), s->Keys(i), s->Values(i))) return false;
  return true;
}

bool TGxKeyValueSections::LoadFromRegistry(const RegistryStore& root, const std::string& keyName) {
  const std::string key = NormalizeRegistryKey(keyName);
  if (key.empty()) return false;
  // Unlike a missing file, a missing registry key empties the object before false is returned;
  // only an unusable key name leaves the content alone.
  Clear();
  if (!root.KeyExists(key)) return false;
  TGxKeyValuePair scratch;
  for (const std::string& sub : root.SubKeys(key)) {
    std::string section(Trim(sub));
    if (section.empty()) continue;
    // The path uses the name as the store gave it, since the trimmed form might not address the
    // same key; the trimmed form only names the section.
    const std::string subKey = key + "/" + sub;
    for (const std::string& name : root.ValueNames(subKey)) {
      std::string value = root.ReadString(subKey, name, std::string());
      // Empty values are not loaded, so KeyExists is false for them afterwards and the typed reads
      // give their defaults.
      if (value.empty()) continue;
      // Going through SetText gives names and values the same trimming as the text form.
      scratch.SetText(name + "=" + value);
      SetValue(section, scratch.KeyName(), scratch.KeyValue());
    }
  }
  return true;
}

// ---- typed reads and writes ----

std::string TGxKeyValueSections::ReadString(std::string_view section, std::string_view key,
                                            const std::string& defaultValue) const {
  // A key stored with an empty value gives the empty text, not the default.
  return KeyExists(section, key) ? Value(section, key) : defaultValue;
}

// The text is stored raw, so it should hold no line break and no outer blanks that matter: the
// text form gives each pair one line, and loading trims it.
void TGxKeyValueSections::WriteString(std::string_view section, std::string_view key, const std::string& value) {
  SetValue(section, key, value);
}

std::string TGxKeyValueSections::ReadText(std::string_view section, std::string_view key,
                                          const std::string& defaultValue) const {
  // Only stored text is decoded; the default must be passed in plain form, since it is returned as
  // it is.
  return KeyExists(section, key) ? DecodeCGIString(Value(section, key)) : defaultValue;
}

void TGxKeyValueSections::WriteText(std::string_view section, std::string_view key, std::string_view value) {
  SetValue(section, key, EncodeCGIString(value));
}

std::string TGxKeyValueSections::ReadCrypt(std::string_view section, std::string_view key,
                                           std::string_view password) const {
  // A missing key unscrambles an empty text. The password must be the one given to WriteCrypt.
  return UnscrambleText(password, ReadString(section, key, std::string()));
}

void TGxKeyValueSections::WriteCrypt(std::string_view section, std::string_view key, std::string_view password,
                                     std::string_view value) {
  SetValue(section, key, ScrambleText(password, value));
}

int32_t TGxKeyValueSections::ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const {
  if (!KeyExists(section, key)) return defaultValue;
  // The default serves twice: for an absent key above, and here as the converter's fallback.
  return StrToIntDef(Value(section, key), defaultValue);
}

void TGxKeyValueSections::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  SetValue(section, key, std::to_string(value));
}

int64_t TGxKeyValueSections::ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const {
  if (!KeyExists(section, key)) return defaultValue;
  return StrToInt64Def(Value(section, key), defaultValue);
}

void TGxKeyValueSections::WriteInt64(std::string_view section, std::string_view key, int64_t value) {
  SetValue(section, key, std::to_string(value));
}

double TGxKeyValueSections::ReadFloat(std::string_view section, std::string_view key, double defaultValue) const {
  if (!KeyExists(section, key)) return defaultValue;
  return StrToFloatDef(Value(section, key), defaultValue);
}

void TGxKeyValueSections::WriteFloat(std::string_view section, std::string_view key, double value) {
  SetValue(section, key, FormatFloat(value));
}

bool TGxKeyValueSections::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  if (!KeyExists(section, key)) return defaultValue;
  auto v = ParseInt32(Value(section, key));
  // Only the number 1 is true: "0", "2" and "-1" all read as false, whatever the default. Text
  // that is no number, such as "true", gives the default.
  return v ? *v == 1 : defaultValue;
}

void TGxKeyValueSections::WriteBool(std::string_view section, std::string_view key, bool value) {
  SetValue(section, key, value ? "1" : "0");
}

}  // namespace tw
