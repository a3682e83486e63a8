#include "shared/archive/AudioListAttachments.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListLock.h"

namespace tw {

namespace {

constexpr size_t kPrefixLength = 11;  // "GAC" + 8 hex digits

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The first 11 characters of a name in upper case, when they can begin the
// files of an entry; empty otherwise.
std::string PrefixKey(std::string_view name) {
  if (name.size() < kPrefixLength) return "";
  std::string key(name.substr(0, kPrefixLength));
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (key.compare(0, 3, "GAC") != 0 || !std::all_of(key.begin() + 3, key.end(), IsUpperHex)) return "";
  return key;
}

// The endings the clip types give their files (the plot file's among them), each once.
const std::vector<std::string>& ClipExtensions() {
  static const std::vector<std::string> extensions = [] {
    std::vector<std::string> v;
    for (int t = 0; t <= 0xFF; ++t) {
      std::string e = GetClipTypeExtension(static_cast<TAudioClipType>(t));
      if (std::find(v.begin(), v.end(), e) == v.end()) v.push_back(std::move(e));
    }
    return v;
  }();
  return extensions;
}

// A clip name: the prefix as ClipFilePrefix writes it and one of the clip
// types' endings.
bool IsClipName(std::string_view name) {
  if (name.size() < kPrefixLength || name.substr(0, 3) != "GAC" ||
      !std::all_of(name.begin() + 3, name.begin() + kPrefixLength, IsUpperHex))
    return false;
  const std::vector<std::string>& e = ClipExtensions();
  return std::find(e.begin(), e.end(), name.substr(kPrefixLength)) != e.end();
}

// Deletes one file: true when it is gone, or is a folder (folders of an
// entry's name stay, as they always did).
bool DeleteNamed(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

// Reads the folder for the files of the prefix and deletes them.
bool DeleteByListing(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errno == ENOENT;  // no folder, no files
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < prefix.size() || !SameTextIgnoreCase(name.substr(0, prefix.size()), prefix)) continue;
    const std::string path = JoinPath(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
  }
  ::closedir(dir);
  return ok;
}

// File systems whose every change this machine sees (a network share's
// other clients change it unseen): a watch on their folders tells all.
bool WatchableFileSystem(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x58465342u:  // xfs
    case 0x9123683Eu:  // btrfs
    case 0x01021994u:  // tmpfs
    case 0xF2F52010u:  // f2fs
    case 0x2FC12FC1u:  // zfs
    case 0x794C7630u:  // overlay
      return true;
    default:
      return false;
  }
}

// The clip folders of this process under watch, each read once and then
// kept current from its events: the endings its clip names have had (an
// archiver's folder holds ".mp3" alone), and by name the other files that
// begin like an entry's.
class FolderWatches {
 public:
  // The names in folder (identified by id) that can be files of the entry
  // of prefix: prefix with each ending clip names in the folder have had,
  // and the other names that begin with prefix in any case. False when the
  // folder cannot be watched.
  bool EntryNames(const std::string& folder, const AudioListFileId& id, const std::string& prefix,
                  std::vector<std::string>& out) {
    std::lock_guard<std::mutex> g(fGuard);
    if (!fTried) {
      fTried = true;
      fFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (fFd < 0) return false;
    Drain();
    auto it = fFolders.find(id);
    if (it == fFolders.end()) {
      if (!WatchableFileSystem(folder)) return false;
      const int wd = ::inotify_add_watch(fFd, folder.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                             IN_MOVE_SELF | IN_ONLYDIR);
      if (wd < 0) return false;
      if (auto w = fByWatch.find(wd); w != fByWatch.end() && !(w->second == id)) return false;
      it = fFolders.emplace(id, Folder{}).first;
      it->second.Wd = wd;
      fByWatch[wd] = id;
    }
    Folder& f = it->second;
    if (!f.Listed && !List(f, folder, id)) return false;
    out.clear();
    for (const std::string& e : f.Endings) out.push_back(prefix + e);
    if (auto n = f.Names.find(prefix); n != f.Names.end()) out.insert(out.end(), n->second.begin(), n->second.end());
    return true;
  }

 private:
  struct Folder {
    int Wd = -1;
    bool Listed = false;
    std::set<std::string> Endings;                        // of the clip names seen, never forgotten
    std::map<std::string, std::set<std::string>> Names;  // the other names, by PrefixKey
  };

  static void Note(Folder& f, const std::string& name, bool present) {
    if (IsClipName(name)) {
      if (present) f.Endings.insert(name.substr(kPrefixLength));
      return;
    }
    const std::string key = PrefixKey(name);
    if (key.empty()) return;
    if (present) {
      f.Names[key].insert(name);
    } else if (auto n = f.Names.find(key); n != f.Names.end()) {
      n->second.erase(name);
      if (n->second.empty()) f.Names.erase(n);
    }
  }

  // Reads the folder once the watch is on, so that no change is missed:
  // what happens meanwhile comes as events after it.
  static bool List(Folder& f, const std::string& folder, const AudioListFileId& id) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    struct stat st {};
    const bool same = ::fstat(::dirfd(dir), &st) == 0 && AudioListFileId{st.st_dev, st.st_ino} == id;
    f.Endings.clear();
    f.Names.clear();
    if (same) {
      while (dirent* e = ::readdir(dir)) Note(f, e->d_name, true);
    }
    ::closedir(dir);
    f.Listed = same;
    return same;
  }

  void Forget(int wd) {
    auto w = fByWatch.find(wd);
    if (w == fByWatch.end()) return;
    fFolders.erase(w->second);
    fByWatch.erase(w);
  }

  void Drain() {
    char* const buffer = fEvents;
    for (;;) {
      const ssize_t n = ::read(fFd, buffer, sizeof fEvents);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // A read ends early only where the next event would not fit: with room
      // left for the largest one, the queue is empty.
      const bool drained = n <= static_cast<ssize_t>(sizeof fEvents - sizeof(inotify_event) - NAME_MAX - 1);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          // Events were lost: every folder is read again when next asked.
          for (auto& [key, f] : fFolders) f.Listed = false;
          continue;
        }
        auto w = fByWatch.find(e->wd);
        if (w == fByWatch.end()) continue;
        if (e->mask & IN_MOVE_SELF) ::inotify_rm_watch(fFd, e->wd);
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          Forget(e->wd);
          continue;
        }
        Folder& f = fFolders[w->second];
        if (!f.Listed || e->len == 0) continue;
        Note(f, std::string(e->name), (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0);
      }
      if (drained) return;
    }
  }

  std::mutex fGuard;
  alignas(inotify_event) char fEvents[16 * 1024];
  bool fTried = false;
  int fFd = -1;
  std::map<AudioListFileId, Folder> fFolders;
  std::map<int, AudioListFileId> fByWatch;
};

FolderWatches& Watches() {
  static FolderWatches* watches = new FolderWatches;  // lives as long as the process, as its descriptor does
  return *watches;
}

}  // namespace

bool DeleteEntryAttachments(const std::string& folder, const std::string& prefix) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno == ENOENT;  // no folder, no files
  if (!S_ISDIR(st.st_mode)) return false;
  std::vector<std::string> names;
  if (PrefixKey(prefix) != prefix || !Watches().EntryNames(folder, AudioListFileId{st.st_dev, st.st_ino}, prefix, names))
    return DeleteByListing(folder, prefix);
  bool ok = true;
  for (const std::string& name : names) ok = DeleteNamed(JoinPath(folder, name)) && ok;
  return ok;
}

}  // namespace tw
