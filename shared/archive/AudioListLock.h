#pragma once
// One multi-reader single-writer lock per archive index database, shared by
// every updater and reader of the process. Updaters hold it exclusively for
// one operation; readers hold it shared while they read the header and the
// position list (open and refresh), so a reader never sees a half-written list.
//
// The database is identified by its file (device and inode), so different
// spellings of one path, and streams opened separately, meet at one lock.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>

#include "shared/archive/AudioListFile.h"

namespace tw {

using AudioListLock = std::shared_ptr<std::shared_mutex>;

// The identity of a file: its device and inode.
struct AudioListFileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator<(const AudioListFileId& o) const { return Device != o.Device ? Device < o.Device : Inode < o.Inode; }
  bool operator==(const AudioListFileId& o) const { return Device == o.Device && Inode == o.Inode; }
};
// The identity of the file open in stream; none when it cannot be had.
std::optional<AudioListFileId> GetAudioListFileId(const AudioListFile& stream);

// The lock of the database open in stream; null when the file cannot be identified.
AudioListLock GetAudioListLock(const AudioListFile& stream);
// The lock of the database at path; null when the file does not exist.
AudioListLock GetAudioListLockForPath(const std::string& path);

}  // namespace tw
