/*
 * Looks up content types by extension and the reverse, first in a fixed table and then in entries
 * parsed from a mime.types file. The file is read at the first lookup the fixed table cannot
 * answer and kept in one process-wide table under a lock; setting another path makes the next such
 * lookup read again.
 */
#include "platform/store/ContentTypes.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "core/TextCodec.h"

namespace tw {

namespace {

struct MimeTable {
  std::mutex lock;
  std::string path = "/etc/mime.types";
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> entries;  // extension without dot (lower case), type
};

MimeTable& Mime() {
  static MimeTable t;
  return t;
}

const std::pair<const char*, const char*> kBuiltInMime[] = {
    {".txt", "text/plain"}, {".mp3", "audio/mpeg"}, {".jpg", "image/jpeg"}};


// The caller must hold t.lock.
void LoadMime(MimeTable& t) {
  if (t.loaded) return;
  // Set before the file is opened, so a missing file gives an empty table and is not tried again
  // at each lookup.
  t.loaded = true;
  t.entries.clear();
  std::ifstream in(t.path);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // "audio/ogg oga OGG # x" adds oga and ogg; a type without extensions adds nothing.
    if (!(words >> type)) continue;
    while (words >> ext) t.entries.emplace_back(AsciiLower(ext), type);
  }
}

}  // namespace

void SetMimeTypesFile(const std::string& path) {
  MimeTable& t = Mime();
  std::lock_guard<std::mutex> g(t.lock);
  t.path = path;
  t.loaded = false;
}

std::string GetMimeType(std::string_view fileExtn) {
  if (fileExtn.size() < 2 || fileExtn[0] != '.') return {};
  for (const auto& [ext, type] : kBuiltInMime)
    if (SameAsciiIgnoreCase(fileExtn, ext)) return type;
  MimeTable& t = Mime();
  std::lock_guard<std::mutex> g(t.lock);
  LoadMime(t);
  std::string want = AsciiLower(fileExtn.substr(1));
  for (const auto& [ext, type] : t.entries)
    if (ext == want) return type;
  return {};
}

std::string GetMimeExtnFromTypeName(std::string_view mimeTypeName) {
  if (mimeTypeName.empty()) return {};
  for (const auto& [ext, type] : kBuiltInMime)
    if (SameAsciiIgnoreCase(mimeTypeName, type)) return ext;
  MimeTable& t = Mime();
  std::lock_guard<std::mutex> g(t.lock);
  LoadMime(t);
  // With several extensions for a type, the first one listed wins.
  for (const auto& [ext, type] : t.entries)
    if (SameAsciiIgnoreCase(type, mimeTypeName)) return "." + ext;
  return {};
}

}  // namespace tw
