#include "shared/archive/AudioListWrites.h"

#include <sys/stat.h>

#include <map>

#include "shared/archive/AudioListLock.h"

namespace tw {

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

timespec TAudioListWrites::ModifiedOf(const AudioListFile& stream) {
  struct stat st {};
  if (!stream.IsOpen() || ::fstat(stream.Fd(), &st) != 0) return timespec{};
  return st.st_mtim;
}

std::shared_ptr<TAudioListWrites> TAudioListWrites::ForFile(const AudioListFile& stream) {
  const std::optional<AudioListFileId> id = GetAudioListFileId(stream);
  if (!id) return nullptr;
  static std::mutex guard;
  static std::map<AudioListFileId, std::weak_ptr<TAudioListWrites>> files;
  std::lock_guard<std::mutex> hold(guard);
  std::shared_ptr<TAudioListWrites> found = files[*id].lock();
  if (!found) {
    // The changes of a file no stream holds any more are forgotten: a mark
    // taken before then no longer matches (its counts are ahead).
    for (auto it = files.begin(); it != files.end();) it = it->second.expired() ? files.erase(it) : std::next(it);
    found = std::make_shared<TAudioListWrites>();
    files[*id] = found;
  }
  return found;
}

void TAudioListWrites::Wrote(const AudioListFile& stream, int32_t slot, const HeaderBytes* header) {
  const timespec modified = ModifiedOf(stream);
  std::lock_guard<std::mutex> hold(fGuard);
  ++fWrites;
  fKnown = true;
  fModified = modified;
  if (header) {
    fHeader = *header;
    fHeaderKnown = true;
  }
  if (slot < 0) return;
  fSlots.emplace_back(fWrites, slot);
  if (fSlots.size() > kKept) fSlots.pop_front();
}

void TAudioListWrites::Looked(const timespec& modifiedBefore, const HeaderBytes& header) {
  std::lock_guard<std::mutex> hold(fGuard);
  const bool same = fKnown && SameTime(modifiedBefore, fModified) && (!fHeaderKnown || header == fHeader);
  if (!same) ++fOthers;
  fKnown = true;
  fModified = modifiedBefore;
  fHeader = header;
  fHeaderKnown = true;
}

TAudioListWrites::Mark TAudioListWrites::Now() const {
  std::lock_guard<std::mutex> hold(fGuard);
  return Mark{fWrites, fOthers};
}

bool TAudioListWrites::WrittenHereSince(const Mark& then, const Mark& now, std::vector<int32_t>* slots) const {
  if (slots) slots->clear();
  if (now.Writes < then.Writes || now.Others != then.Others) return false;
  if (now.Writes == then.Writes) return true;
  std::lock_guard<std::mutex> hold(fGuard);
  // `now` must be the moment of the last write here: the slots kept are
  // those of the writes up to it.
  if (now.Writes != fWrites) return false;
  for (auto it = fSlots.rbegin(); it != fSlots.rend() && it->first > then.Writes; ++it)
    if (slots) slots->push_back(it->second);
  // Every slot write after `then` is kept: none was dropped, or the oldest
  // kept is not after it.
  return fSlots.size() < kKept || fSlots.front().first <= then.Writes;
}

}  // namespace tw
