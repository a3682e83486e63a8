#pragma once
// One multi-reader single-writer lock per archive index database, shared by
// every updater and reader of the process. Updaters hold it exclusively for
// one operation; readers hold it shared while they read the header and the
// position list (open and refresh), so a reader never sees a half-written list.
//
// The database is identified by its file (device and inode), so different
// spellings of one path, and streams opened separately, meet at one lock.
#include <memory>
#include <shared_mutex>
#include <string>

#include "shared/archive/AudioListFile.h"

namespace tw {

using AudioListLock = std::shared_ptr<std::shared_mutex>;

// The lock of the database open in stream; null when the file cannot be identified.
AudioListLock GetAudioListLock(const AudioListFile& stream);
// The lock of the database at path; null when the file does not exist.
AudioListLock GetAudioListLockForPath(const std::string& path);

}  // namespace tw
