#include "shared/util/MaxLevel.h"

#include <algorithm>

namespace tw {

TMaxLevel::TMaxLevel(int maxReadingCount) : fReadingMaxCount(std::max(maxReadingCount, 1)) {
  fReadings.assign(static_cast<size_t>(fReadingMaxCount), 0);
}

void TMaxLevel::Clear() {
  std::fill(fReadings.begin(), fReadings.end(), 0);
  fNextReadingPtr = 0;
  fLastMaxValue = 0;
  fReadingCount = 0;
}

void TMaxLevel::AddReading(int32_t value) {
  auto slot = static_cast<size_t>(fNextReadingPtr);
  if (fReadingCount < fReadingMaxCount) {
    fReadings[slot] = value;
    if (value > fLastMaxValue) fLastMaxValue = value;
    ++fReadingCount;
  } else {
    int32_t leaving = fReadings[slot];
    fReadings[slot] = value;
    if (leaving >= fLastMaxValue) {
      // The peak may have left the window: scan for the new one, stopping at
      // a reading as large as the one that left (nothing can be larger).
      fLastMaxValue = value;
      for (int32_t r : fReadings) {
        if (r > fLastMaxValue) {
          fLastMaxValue = r;
          if (r >= leaving) break;
        }
      }
    } else if (value > fLastMaxValue) {
      fLastMaxValue = value;
    }
  }
  if (++fNextReadingPtr >= fReadingMaxCount) fNextReadingPtr = 0;
}

void TMaxStereoLevel::Clear() {
  fLeft.Clear();
  fRight.Clear();
  fLastLeftMaxValue = fLastRightMaxValue = 0;
}

void TMaxStereoLevel::AddReading(int32_t valueL, int32_t valueR) {
  fLeft.AddReading(valueL);
  fRight.AddReading(valueR);
  fLastLeftMaxValue = fLeft.MaxValue();
  fLastRightMaxValue = fRight.MaxValue();
}

}  // namespace tw
