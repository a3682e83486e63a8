/*
 * Turns settings text into sections of key and value pairs and answers typed lookups on them. Load
 * reads and decodes a file and passes the text to Parse, which stores each pair through Set. The
 * typed getters go through Get, and Get through Find, which lower-cases the section name just as
 * Set does. An absent or unparsable value yields the caller's default, so a getter reports no
 * error.
 */
#include "platform/audio/AudioSettings.h"

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw::audio {

AudioSettings AudioSettings::Parse(std::string_view text) {
  AudioSettings s;
  // A byte order mark left in place would hide a '#' or '[' that starts the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  int lineNo = 0;
  for (const std::string& raw : SplitLines(text)) {
    ++lineNo;
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        s.fProblems.push_back("line " + std::to_string(lineNo) + ": unclosed section name");
        continue;
      }
      // The line both starts with '[' and ends with ']', so it has at least two characters and
      // size() - 2 cannot wrap. "[]" names the section "".
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      // The lookup alone creates the section, so HasSection finds one without keys; a repeated
      // header adds to the values already there.
      s.fSections[AsciiLower(section)];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq)).empty()) {
      s.fProblems.push_back("line " + std::to_string(lineNo) + ": expected key = value");
      continue;
    }
    // Only the first '=' splits: "source = a=b" gives the value "a=b".
    s.Set(section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return s;
}

AudioSettings AudioSettings::Load(const std::string& path) {
  std::string err;
  auto bytes = ReadWholeFile(path, &err);
  if (!bytes) {
    AudioSettings s;
    s.fProblems.push_back(path + ": " + err);
    return s;
  }
  return Parse(DecodeText(*bytes));
}

const AudioSettings::Section* AudioSettings::Find(std::string_view section) const {
  auto it = fSections.find(AsciiLower(section));
  return it == fSections.end() ? nullptr : &it->second;
}

std::optional<std::string> AudioSettings::Get(std::string_view section, std::string_view key) const {
  const Section* sec = Find(section);
  if (!sec) return std::nullopt;
  for (const auto& [k, v] : sec->values)
    if (SameTextIgnoreCase(k, key)) return v;
  return std::nullopt;
}

std::string AudioSettings::GetString(std::string_view section, std::string_view key, const std::string& def) const {
  auto v = Get(section, key);
  return v ? *v : def;
}

double AudioSettings::GetFloat(std::string_view section, std::string_view key, double def) const {
  auto v = Get(section, key);
  if (!v) return def;
  auto f = ParseFloat(*v);
  return f ? *f : def;
}

int64_t AudioSettings::GetInt(std::string_view section, std::string_view key, int64_t def) const {
  auto v = Get(section, key);
  if (!v) return def;
  auto i = ParseInt64(*v);
  return i ? *i : def;
}

bool AudioSettings::GetBool(std::string_view section, std::string_view key, bool def) const {
  auto v = Get(section, key);
  if (!v) return def;
  std::string l = AsciiLower(*v);
  if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return false;
  return def;
}

bool AudioSettings::HasSection(std::string_view section) const { return Find(section) != nullptr; }

std::vector<std::string> AudioSettings::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* sec = Find(section))
    for (const auto& kv : sec->values) keys.push_back(kv.first);
  return keys;
}

// A key that matches without regard to case keeps its first spelling and place and takes the new
// value, so the last duplicate wins: "Rate=1" then "rate=2" leaves Rate at 2.
void AudioSettings::Set(std::string_view section, std::string_view key, std::string_view value) {
  Section& sec = fSections[AsciiLower(section)];
  for (auto& kv : sec.values)
    if (SameTextIgnoreCase(kv.first, key)) {
      kv.second = std::string(value);
      return;
    }
  sec.values.emplace_back(std::string(key), std::string(value));
}

}  // namespace tw::audio
