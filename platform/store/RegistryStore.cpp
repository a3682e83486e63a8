/*
 * Keeps a tree of named string values in one text file, with no cache in memory. Reads parse the
 * whole file under a shared lock; changes go through Modify, which loads, edits, regroups and
 * saves under one exclusive lock. Keys are normalized on entry, so later comparisons need only
 * ignore case. A key has no record of its own: it exists as long as it or a key below it holds a
 * value.
 */
#include "platform/store/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/store/Folders.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

// File form: "[key]" lines followed by "name=value" lines; names and values
// escape '\', '=', CR, LF and a leading '[' with a backslash.

namespace {
// No raw '=' or line break survives, so Load can split the text into lines and cut each at its
// first '='. A name "[a=b" is stored as "\ba\eb", which cannot pass for a key header.
std::string Esc(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') o += "\\\\";
    else if (c == '=') o += "\\e";
    else if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else if (c == '[' && i == 0) o += "\\b";
    else o += c;
  }
  return o;
}
// Works in one pass, so an escaped backslash followed by 'e' yields a backslash and an 'e', not
// '='. An unlisted letter after a backslash stands for itself, and a lone backslash at the end is
// kept.
std::string Unesc(std::string_view s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      o += n == 'e' ? '=' : n == 'r' ? '\r' : n == 'n' ? '\n' : n == 'b' ? '[' : n;
    } else {
      o += s[i];
    }
  }
  return o;
}

// Locks a ".lock" file beside the store, so the lock holds even if a save puts a new file in the
// store's place. The flock call blocks until it is granted. Each object opens the file anew, so a
// callback inside Modify must not call the public reads or writes: their lock would wait for
// Modify's own.
class FileLock {
 public:
  explicit FileLock(const std::string& path, bool exclusive) {
    ForceDirectories(ExtractFileDir(path));
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};
}  // namespace

std::string NormalizeRegistryKey(const std::string& key) {
  std::string k = NormalizeSlashes(key);
  std::string out;
  for (char c : k) {
    // Drops a slash at the start or after another one: "/Software//Tapewarden/" becomes
    // "Software/Tapewarden/" here, and the loop below removes the last slash.
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

RegistryStore::RegistryStore(std::string path) : fPath(std::move(path)) {}

std::string RegistryStore::DefaultPath() {
  return GetEnvOr("TAPEWARDEN_REGISTRY", JoinPath(SystemDataFolder(), "registry.txt"));
}

// Takes no lock itself; the callers hold one. A file that cannot be read gives an empty list, so a
// store not yet created reads as empty.
std::vector<RegistryStore::Entry> RegistryStore::Load() const {
  std::vector<Entry> out;
  auto bytes = ReadWholeFile(fPath);
  if (!bytes) return out;
  std::string key;
  for (const std::string& line : SplitLines(DecodeText(*bytes))) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      key = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    // Lines without '=' and values ahead of the first key header are skipped.
    if (eq == std::string::npos || key.empty()) continue;
    out.push_back({key, Unesc(std::string_view(line).substr(0, eq)), Unesc(std::string_view(line).substr(eq + 1))});
  }
  return out;
}

bool RegistryStore::Save(const std::vector<Entry>& entries, std::string* error) const {
  std::string text;
  std::string key;
  bool first = true;
  for (const Entry& e : entries) {
    // Writes a header when the key changes, so entries of one key must be adjacent to share one.
    // The group takes the spelling of its first entry.
    if (first || !SameTextIgnoreCase(e.key, key)) {
      text += "[" + e.key + "]\n";
      key = e.key;
      first = false;
    }
    text += Esc(e.name) + "=" + Esc(e.value) + "\n";
  }
  if (!ForceDirectories(ExtractFileDir(fPath))) {
    if (error) *error = "Unable to create the folder of " + fPath;
    return false;
  }
  // SetPrivate changes only the flag; the mode is passed on with the next save.
  mode_t mode = fPrivate ? 0600 : 0644;
  return SaveFileAtomic(fPath, text, mode, error);
}

template <class F>
bool RegistryStore::Modify(F&& f, std::string* error) {
  // Held from the load to the save; otherwise two processes could load the same state and the
  // later save would drop the other's change.
  FileLock lock(fPath, true);
  std::vector<Entry> entries = Load();
  f(entries);
  // Keep entries of one key together so the file stays readable.
  std::vector<Entry> sorted;
  for (const Entry& e : entries) {
    bool placed = false;
    // Searching from the end puts an entry behind the last one of its key, which keeps the order
    // within the key: A1, B1, A2 becomes A1, A2, B1. An entry with a new key goes last.
    for (size_t i = sorted.size(); i-- > 0;) {
      if (SameTextIgnoreCase(sorted[i].key, e.key)) {
        sorted.insert(sorted.begin() + static_cast<long>(i) + 1, e);
        placed = true;
        break;
      }
    }
    if (!placed) sorted.push_back(e);
  }
  return Save(sorted, error);
}

std::optional<std::string> RegistryStore::ReadString(const std::string& key, const std::string& name) const {
  std::string k = NormalizeRegistryKey(key);
  FileLock lock(fPath, false);
  for (const Entry& e : Load())
    if (SameTextIgnoreCase(e.key, k) && SameTextIgnoreCase(e.name, name)) return e.value;
  return std::nullopt;
}

std::string RegistryStore::ReadString(const std::string& key, const std::string& name, const std::string& def) const {
  return ReadString(key, name).value_or(def);
}

int64_t RegistryStore::ReadInt(const std::string& key, const std::string& name, int64_t def) const {
  auto v = ReadString(key, name);
  return v ? StrToInt64Def(*v, def) : def;
}

bool RegistryStore::WriteString(const std::string& key, const std::string& name, const std::string& value,
                                std::string* error) {
  std::string k = NormalizeRegistryKey(key);
  return Modify(
      [&](std::vector<Entry>& es) {
        for (Entry& e : es)
          if (SameTextIgnoreCase(e.key, k) && SameTextIgnoreCase(e.name, name)) {
            // Only the value changes, so the entry keeps the spelling of its key and name from the
            // first write.
            e.value = value;
            return;
          }
        es.push_back({k, name, value});
      },
      error);
}

bool RegistryStore::WriteInt(const std::string& key, const std::string& name, int64_t value, std::string* error) {
  return WriteString(key, name, std::to_string(value), error);
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name, std::string* error) {
  std::string k = NormalizeRegistryKey(key);
  return Modify(
      [&](std::vector<Entry>& es) {
        // Deleting a value that is not there still saves, and reports the result of that save.
        std::erase_if(es, [&](const Entry& e) { return SameTextIgnoreCase(e.key, k) && SameTextIgnoreCase(e.name, name); });
      },
      error);
}

bool RegistryStore::DeleteKey(const std::string& key, std::string* error) {
  std::string k = UpperCase(NormalizeRegistryKey(key));
  return Modify(
      [&](std::vector<Entry>& es) {
        std::erase_if(es, [&](const Entry& e) {
          std::string u = UpperCase(e.key);
          // The added '/' limits the prefix to whole path elements: deleting "Soft/A" takes
          // "Soft/A/B" along but leaves "Soft/AB".
          return u == k || u.rfind(k + "/", 0) == 0;
        });
      },
      error);
}

bool RegistryStore::KeyExists(const std::string& key) const {
  std::string k = UpperCase(NormalizeRegistryKey(key));
  FileLock lock(fPath, false);
  for (const Entry& e : Load()) {
    std::string u = UpperCase(e.key);
    if (u == k || u.rfind(k + "/", 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> RegistryStore::ValueNames(const std::string& key) const {
  std::string k = NormalizeRegistryKey(key);
  std::vector<std::string> out;
  FileLock lock(fPath, false);
  for (const Entry& e : Load())
    if (SameTextIgnoreCase(e.key, k)) out.push_back(e.name);
  return out;
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& key) const {
  std::string k = UpperCase(NormalizeRegistryKey(key));
  std::vector<std::string> out;
  FileLock lock(fPath, false);
  for (const Entry& e : Load()) {
    std::string u = UpperCase(e.key);
    // The entry needs at least one character after the key and its '/'. For "Software/Tapewarden",
    // the entry key "Software/Tapewarden/Ports/X" leaves "Ports/X", and the child is "Ports", even
    // when "Ports" has no values itself.
    if (u.size() <= k.size() + 1 || u.rfind(k + "/", 0) != 0) continue;
    // Cut from the stored key, not its upper-case copy, so the caller gets the original spelling.
    std::string rest = e.key.substr(k.size() + 1);
    std::string child = rest.substr(0, rest.find('/'));
    bool seen = false;
    for (auto& o : out) seen = seen || SameTextIgnoreCase(o, child);
    if (!seen) out.push_back(child);
  }
  return out;
}

}  // namespace tw
