/*
 * Remembers for each database file which slots may be recording, with a copy of the header and
 * position list for which that holds. Known compares the copy with the store before it hands out
 * slots; Learn and Changed replace the copy after a full read or a change. One mutex guards the
 * table of databases, another the state of each object.
 */
#include "shared/archive/AudioListRecordings.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "shared/archive/AudioListLock.h"

namespace tw {

namespace {

// Databases a process knows at once; the least recently asked one is
// forgotten beyond this (it is read whole again when next asked).
constexpr size_t kKeptDatabases = 64;

}  // namespace

std::shared_ptr<TAudioListRecordings> TAudioListRecordings::ForFile(const AudioListFile& stream) {
  const auto id = GetAudioListFileId(stream);
  if (!id) return nullptr;
  struct Kept {
    std::shared_ptr<TAudioListRecordings> Recordings;
    uint64_t LastAsked = 0;
  };
  static std::mutex guard;
  static std::map<AudioListFileId, Kept> kept;
  static uint64_t asked = 0;
  std::lock_guard<std::mutex> g(guard);
  Kept& k = kept[*id];
  k.LastAsked = ++asked;
  if (!k.Recordings) {
    k.Recordings = std::make_shared<TAudioListRecordings>();
    // The entry just asked for has the highest LastAsked, so it is not the one erased and k stays
    // valid. An updater that still holds the erased object keeps it through its shared pointer.
    if (kept.size() > kKeptDatabases) {
      auto oldest = std::min_element(kept.begin(), kept.end(),
                                     [](const auto& a, const auto& b) { return a.second.LastAsked < b.second.LastAsked; });
      kept.erase(oldest);
    }
  }
  return k.Recordings;
}

bool TAudioListRecordings::Matches(const TAudioListStream& store) const {
  if (!fValid || fHeader.bytes != store.Header().bytes) return false;
  const size_t count = fPositions.size();
  // Equal headers are not enough, as the same count can list other slots. What lies beyond the
  // kept count names no entry and is not compared.
  if (store.PositionList().size() < count) return false;
  return count == 0 || std::memcmp(store.PositionList().data(), fPositions.data(), count * sizeof(uint16_t)) == 0;
}

void TAudioListRecordings::Take(const TAudioListStream& store) {
  fHeader = store.Header();
  const size_t count = std::min(static_cast<size_t>(std::max(store.Count(), 0)), store.PositionList().size());
  fPositions.assign(store.PositionList().begin(), store.PositionList().begin() + static_cast<std::ptrdiff_t>(count));
  fValid = true;
}

bool TAudioListRecordings::Known(const TAudioListStream& store, std::vector<uint16_t>* slots) {
  std::lock_guard<std::mutex> g(fGuard);
  if (!Matches(store)) {
    // An empty database has no entry that could be recording, so it needs no reading.
    if (!store.ValidStream() || store.Count() != 0) return false;
    Take(store);
    fSlots.clear();
  }
  if (slots) *slots = fSlots;
  return true;
}

void TAudioListRecordings::Learn(const TAudioListStream& store, std::vector<uint16_t> slots) {
  std::lock_guard<std::mutex> g(fGuard);
  Take(store);
  fSlots = std::move(slots);
}

void TAudioListRecordings::Changed(const TAudioListStream& store, int32_t slot, bool recording) {
  std::lock_guard<std::mutex> g(fGuard);
  Take(store);
  std::erase(fSlots, static_cast<uint16_t>(slot));
  if (recording) fSlots.push_back(static_cast<uint16_t>(slot));
}

void TAudioListRecordings::NotRecording(int32_t slot) {
  std::lock_guard<std::mutex> g(fGuard);
  std::erase(fSlots, static_cast<uint16_t>(slot));
}

void TAudioListRecordings::Forget() {
  std::lock_guard<std::mutex> g(fGuard);
  fValid = false;
  fPositions.clear();
  fSlots.clear();
}

}  // namespace tw
