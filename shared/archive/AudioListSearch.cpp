/*
 * Keeps one bit for each id of a range and a running count of the bits set. The searches test bit
 * after bit from the cursor or from an end; the count lets them give up at once when nothing is
 * marked.
 */
#include "shared/archive/AudioListSearch.h"

#include <algorithm>

namespace tw {

// At least 128 flags are kept: asking for 10 gives 128 flags in 17 bytes.
TAudioListSearchFlags::TAudioListSearchFlags(int32_t flagCount) : fSize(std::max(flagCount, 128)) {
  fBuffer.assign(static_cast<size_t>(fSize / 8 + 1), 0);
}

void TAudioListSearchFlags::SetFlag(int32_t index, bool state) {
  // A flag that already has the state is left alone, so fSetFlagCount moves on real changes.
  if (index < 0 || index >= fSize || GetFlag(index) == state) return;
  uint8_t& b = fBuffer[static_cast<size_t>(index / 8)];
  const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
  if (state) {
    b |= bit;
    ++fSetFlagCount;
  } else {
    b &= static_cast<uint8_t>(~bit);
    --fSetFlagCount;
  }
}

bool TAudioListSearchFlags::GetFlag(int32_t index) const {
  if (index < 0 || index >= fSize) return false;
  return (fBuffer[static_cast<size_t>(index / 8)] >> (index % 8)) & 1u;
}

void TAudioListSearchFlags::SetAll() {
  // This also sets bits past fSize in the last byte; GetFlag's range test keeps them unseen.
  std::fill(fBuffer.begin(), fBuffer.end(), 0xFF);
  fSetFlagCount = fSize;
}

void TAudioListSearchFlags::ClearAll() {
  std::fill(fBuffer.begin(), fBuffer.end(), 0);
  fSetFlagCount = 0;
}

// The span is worked out in 64 bits, since lastId - firstId can overflow 32. Through the base's
// minimum, ids past lastId may have flags too.
TAudioListSearchIds::TAudioListSearchIds(int32_t firstId, int32_t lastId)
    : TAudioListSearchFlags(static_cast<int32_t>(
          std::clamp<int64_t>(static_cast<int64_t>(lastId) - firstId + 1, 0, INT32_MAX))),
      fFirstId(firstId) {}

bool TAudioListSearchIds::GetIdState(int32_t idNum) const {
  return GetFlag(static_cast<int32_t>(static_cast<int64_t>(idNum) - fFirstId));
}

void TAudioListSearchIds::SetIdState(int32_t idNum, bool newState) {
  const int64_t index = static_cast<int64_t>(idNum) - fFirstId;
  if (index < 0 || index >= fSize) return;
  SetFlag(static_cast<int32_t>(index), newState);
}

bool TAudioListSearchIds::FindFirst(int32_t& firstId) {
  fLastFindPos = kAlSearchNone;
  firstId = kAlSearchNone;
  if (fSetFlagCount <= 0) return false;
  for (int32_t i = 0; i < fSize; ++i)
    if (GetFlag(i)) {
      fLastFindPos = i;
      firstId = fFirstId + i;
      return true;
    }
  return false;
}

bool TAudioListSearchIds::FindLast(int32_t& lastId) {
  fLastFindPos = kAlSearchNone;
  lastId = kAlSearchNone;
  if (fSetFlagCount <= 0) return false;
  for (int32_t i = fSize - 1; i >= 0; --i)
    if (GetFlag(i)) {
      fLastFindPos = i;
      lastId = fFirstId + i;
      return true;
    }
  return false;
}

// With the cursor at -1 this starts at the first id. A search that finds nothing leaves the cursor
// on the last id found.
bool TAudioListSearchIds::FindNext(int32_t& nextId) {
  nextId = kAlSearchNone;
  if (fSetFlagCount <= 0) return false;
  for (int32_t i = fLastFindPos + 1; i < fSize; ++i)
    if (GetFlag(i)) {
      fLastFindPos = i;
      nextId = fFirstId + i;
      return true;
    }
  return false;
}

bool TAudioListSearchIds::FindPrior(int32_t& priorId) {
  priorId = kAlSearchNone;
  if (fSetFlagCount <= 0 || fLastFindPos < 0) return false;
  for (int32_t i = fLastFindPos - 1; i >= 0; --i)
    if (GetFlag(i)) {
      fLastFindPos = i;
      priorId = fFirstId + i;
      return true;
    }
  return false;
}

bool TAudioListSearchIds::FindIndex(int32_t index, int32_t& indexId) const {
  indexId = kAlSearchNone;
  if (index < 0 || index >= fSetFlagCount) return false;
  int32_t seen = 0;
  for (int32_t i = 0; i < fSize; ++i)
    if (GetFlag(i)) {
      if (seen == index) {
        indexId = fFirstId + i;
        return true;
      }
      ++seen;
    }
  return false;
}

// The inverse of FindIndex: with 3, 5 and 9 marked, id 5 has rank 1, and FindIndex(1) yields 5.
int32_t TAudioListSearchIds::IndexOfId(int32_t idNum) const {
  if (!GetIdState(idNum)) return kAlSearchNone;
  const int32_t upTo = static_cast<int32_t>(static_cast<int64_t>(idNum) - fFirstId);
  int32_t rank = 0;
  for (int32_t i = 0; i < upTo; ++i)
    if (GetFlag(i)) ++rank;
  return rank;
}

}  // namespace tw
