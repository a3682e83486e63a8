#pragma once
// A file-backed registry: keys (paths like "Software/Tapewarden/Http") hold
// named string values. Names of keys and values compare without regard to
// case, as the platform's registry does. Every change is saved at once,
// atomically, under an exclusive lock of the file, so several processes can
// share it; reads load the file fresh.
#include <optional>
#include <string>
#include <vector>

namespace tw {

class RegistryStore {
 public:
  // The store file; default: SystemDataFolder()/registry.txt, or $TAPEWARDEN_REGISTRY.
  explicit RegistryStore(std::string path = DefaultPath());
  static std::string DefaultPath();

  const std::string& Path() const { return fPath; }

  std::optional<std::string> ReadString(const std::string& key, const std::string& name) const;
  std::string ReadString(const std::string& key, const std::string& name, const std::string& def) const;
  int64_t ReadInt(const std::string& key, const std::string& name, int64_t def) const;
  bool WriteString(const std::string& key, const std::string& name, const std::string& value, std::string* error = nullptr);
  bool WriteInt(const std::string& key, const std::string& name, int64_t value, std::string* error = nullptr);
  bool DeleteValue(const std::string& key, const std::string& name, std::string* error = nullptr);
  // Removes the key, its values and every key below it.
  bool DeleteKey(const std::string& key, std::string* error = nullptr);
  bool KeyExists(const std::string& key) const;
  std::vector<std::string> ValueNames(const std::string& key) const;
  std::vector<std::string> SubKeys(const std::string& key) const;  // direct children, their last path element
  // Makes the file readable only by its owner (for stores that hold secrets).
  void SetPrivate(bool priv) { fPrivate = priv; }

 private:
  struct Entry {
    std::string key, name, value;
  };
  std::vector<Entry> Load() const;
  bool Save(const std::vector<Entry>& entries, std::string* error) const;
  template <class F>
  bool Modify(F&& f, std::string* error);

  std::string fPath;
  bool fPrivate = false;
};

// Normalises a key path: '\' to '/', no leading, trailing or doubled '/'.
std::string NormalizeRegistryKey(const std::string& key);

}  // namespace tw
