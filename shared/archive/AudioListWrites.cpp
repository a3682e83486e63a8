#include "shared/archive/AudioListWrites.h"

#include <sys/stat.h>

#include <map>

#include "shared/archive/AudioListLock.h"

namespace tw {

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

timespec ModifiedOf(const AudioListFile& stream) {
  struct stat st {};
  if (!stream.IsOpen() || ::fstat(stream.Fd(), &st) != 0) return timespec{};
  return st.st_mtim;
}

}  // namespace

std::shared_ptr<TAudioListWrites> TAudioListWrites::ForFile(const AudioListFile& stream) {
  const std::optional<AudioListFileId> id = GetAudioListFileId(stream);
  if (!id) return nullptr;
  static std::mutex guard;
  static std::map<AudioListFileId, std::weak_ptr<TAudioListWrites>> files;
  std::lock_guard<std::mutex> hold(guard);
  std::shared_ptr<TAudioListWrites> found = files[*id].lock();
  if (!found) {
    // The writes of a file no stream holds any more are forgotten: a mark
    // taken before then no longer matches (its count is ahead).
    for (auto it = files.begin(); it != files.end();) it = it->second.expired() ? files.erase(it) : std::next(it);
    found = std::make_shared<TAudioListWrites>();
    files[*id] = found;
  }
  return found;
}

void TAudioListWrites::Wrote(const AudioListFile& stream, int32_t slot) {
  const timespec modified = ModifiedOf(stream);
  std::lock_guard<std::mutex> hold(fGuard);
  ++fWrites;
  fModifiedByLast = modified;
  if (slot < 0) return;
  fSlots.emplace_back(fWrites, slot);
  if (fSlots.size() > kKept) fSlots.pop_front();
}

TAudioListWrites::Mark TAudioListWrites::Now(const AudioListFile& stream) const {
  Mark m;
  m.Modified = ModifiedOf(stream);
  std::lock_guard<std::mutex> hold(fGuard);
  m.Writes = fWrites;
  return m;
}

bool TAudioListWrites::WrittenHereSince(const Mark& then, const Mark& now, std::vector<int32_t>* slots) const {
  if (slots) slots->clear();
  if (now.Writes < then.Writes) return false;
  if (now.Writes == then.Writes) return SameTime(now.Modified, then.Modified);
  std::lock_guard<std::mutex> hold(fGuard);
  // `now` must be the moment of the last write here (a write after it may
  // hide a change of another process between), and the file as that write
  // left it.
  if (now.Writes != fWrites || !SameTime(now.Modified, fModifiedByLast)) return false;
  for (auto it = fSlots.rbegin(); it != fSlots.rend() && it->first > then.Writes; ++it)
    if (slots) slots->push_back(it->second);
  // Every slot write after `then` is kept: none was dropped, or the oldest
  // kept is not after it.
  return fSlots.size() < kKept || fSlots.front().first <= then.Writes;
}

}  // namespace tw
