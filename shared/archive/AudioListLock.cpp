/*
 * Maps a file's device and inode to one shared mutex through a table of weak pointers. A lock
 * lives as long as somebody keeps a pointer to it and is made anew when the file is next asked
 * for.
 */
#include "shared/archive/AudioListLock.h"

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace tw {

namespace {

AudioListLock LockForKey(const AudioListFileId& key) {
  static std::mutex guard;
  static std::map<AudioListFileId, std::weak_ptr<std::shared_mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  if (auto it = locks.find(key); it != locks.end()) {
    if (auto lock = it->second.lock()) return lock;
  }
  // Forget locks nobody holds any more before adding one.
  for (auto it = locks.begin(); it != locks.end();) {
    if (it->second.expired())
      it = locks.erase(it);
    else
      ++it;
  }
  auto lock = std::make_shared<std::shared_mutex>();
  // The table's pointer is weak; a strong one would never expire, and the sweep above could forget
  // nothing.
  locks[key] = lock;
  return lock;
}

}  // namespace

std::optional<AudioListFileId> GetAudioListFileId(const AudioListFile& stream) {
  if (!stream.IsOpen()) return std::nullopt;
  struct stat st {};
  if (::fstat(stream.Fd(), &st) != 0) return std::nullopt;
  return AudioListFileId{st.st_dev, st.st_ino};
}

AudioListLock GetAudioListLock(const AudioListFile& stream) {
  const auto id = GetAudioListFileId(stream);
  return id ? LockForKey(*id) : nullptr;
}

AudioListLock GetAudioListLockForPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  return LockForKey({st.st_dev, st.st_ino});
}

}  // namespace tw
