#pragma once
// Sliding-window peak meters: the largest of the last N readings of one
// channel, and of a left/right pair. No lock of their own.
#include <cstdint>
#include <vector>

namespace tw {

class TMaxLevel {
 public:
  // A window of fewer than 1 reading is taken as 1.
  explicit TMaxLevel(int maxReadingCount);
  void Clear();
  void AddReading(int32_t value);
  int32_t MaxValue() const { return fLastMaxValue; }
  int WindowLength() const { return fReadingMaxCount; }

 private:
  std::vector<int32_t> fReadings;
  int fReadingMaxCount;
  int fReadingCount = 0;
  int fNextReadingPtr = 0;
  int32_t fLastMaxValue = 0;
};

class TMaxStereoLevel {
 public:
  explicit TMaxStereoLevel(int maxReadingCount) : fLeft(maxReadingCount), fRight(maxReadingCount) {}
  void Clear();
  void AddReading(int32_t valueL, int32_t valueR);
  int32_t LeftMax() const { return fLastLeftMaxValue; }
  int32_t RightMax() const { return fLastRightMaxValue; }

 private:
  TMaxLevel fLeft;
  TMaxLevel fRight;
  int32_t fLastLeftMaxValue = 0;
  int32_t fLastRightMaxValue = 0;
};

}  // namespace tw
