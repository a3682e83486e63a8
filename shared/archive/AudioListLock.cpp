#include "shared/archive/AudioListLock.h"

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace tw {

namespace {

using FileKey = std::pair<dev_t, ino_t>;

AudioListLock LockForKey(const FileKey& key) {
  static std::mutex guard;
  static std::map<FileKey, std::weak_ptr<std::shared_mutex>> locks;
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
  locks[key] = lock;
  return lock;
}

}  // namespace

AudioListLock GetAudioListLock(const AudioListFile& stream) {
  if (!stream.IsOpen()) return nullptr;
  struct stat st {};
  if (::fstat(stream.Fd(), &st) != 0) return nullptr;
  return LockForKey({st.st_dev, st.st_ino});
}

AudioListLock GetAudioListLockForPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  return LockForKey({st.st_dev, st.st_ino});
}

}  // namespace tw
