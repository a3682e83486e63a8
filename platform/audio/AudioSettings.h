#pragma once
// The sound settings file: a text file a person can edit.
//
//   # comment (also ';')
//   backend = virtual
//   [Virtual Input 2]
//   source = click
//
// Section and key names are compared without regard to case; keys before the
// first section belong to the section "".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::audio {

class AudioSettings {
 public:
  // Parses text; lines that are neither a section, a key nor a comment are
  // collected in Problems() (with their line numbers) and otherwise ignored.
  static AudioSettings Parse(std::string_view text);
  // Reads a file; a missing or unreadable file gives empty settings and a problem.
  static AudioSettings Load(const std::string& path);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key, const std::string& def) const;
  double GetFloat(std::string_view section, std::string_view key, double def) const;
  int64_t GetInt(std::string_view section, std::string_view key, int64_t def) const;
  bool GetBool(std::string_view section, std::string_view key, bool def) const;
  bool HasSection(std::string_view section) const;
  // Keys of a section in file order.
  std::vector<std::string> Keys(std::string_view section) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  const std::vector<std::string>& Problems() const { return fProblems; }

 private:
  struct Section {
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Section* Find(std::string_view section) const;
  std::map<std::string, Section> fSections;  // by lower-case name
  std::vector<std::string> fProblems;
};

}  // namespace tw::audio
