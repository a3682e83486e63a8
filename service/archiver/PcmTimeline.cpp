#include "service/archiver/PcmTimeline.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tw {

namespace {
// Places further back than this behind the newest frames are no longer asked
// for (the encoder holds a few seconds at most): their steps fold into one.
constexpr int64_t kKeepTicks = 3600LL * 10000000;
}  // namespace

TPcmTimeline::TPcmTimeline(int64_t windowTicks, int64_t toleranceTicks)
    : fWindow(std::max<int64_t>(windowTicks, 0)), fTolerance(std::max<int64_t>(toleranceTicks, 0)) {}

void TPcmTimeline::Reset(int64_t start, uint32_t rate) {
  fStart = start;
  fRate = rate;
  fFrames = 0;
  fShift = 0;
  fHaveFloor = false;
  fFloor = 0;
  fLastLow = 0;
  fHighLowest = INT64_MAX;
  fSteps.clear();
  fBaseShift = 0;
}

int64_t TPcmTimeline::CountTime(uint64_t frames) const {
  if (fRate == 0) return 0;
  return static_cast<int64_t>(std::llround(static_cast<double>(frames) * 1e7 / fRate));
}

void TPcmTimeline::Add(uint64_t frames, int64_t stamp) {
  fFrames += frames;
  const int64_t lead = stamp - (fStart + CountTime(fFrames) + fShift);
  if (!fHaveFloor || lead < fFloor) {
    fFloor = lead;
    fHaveFloor = true;
  }
  if (lead <= fFloor + fTolerance) {
    fLastLow = fFrames;
    fHighLowest = INT64_MAX;
    return;
  }
  fHighLowest = std::min(fHighLowest, lead);
  if (CountTime(fFrames - fLastLow) < fWindow) return;
  // A whole window of blocks that all came late: the audio before them is
  // lost, and the frames from the last block on time are timed on by it.
  fShift += fHighLowest - fFloor;
  fSteps.push_back({fLastLow, fShift});
  fLastLow = fFrames;
  fHighLowest = INT64_MAX;
  const uint64_t keep = fRate ? static_cast<uint64_t>(kKeepTicks / 10000000) * fRate : 0;
  while (fSteps.size() > 1 && fFrames - fSteps[1].frame > keep) {
    fBaseShift = fSteps.front().shift;
    fSteps.erase(fSteps.begin());
  }
}

int64_t TPcmTimeline::TimeAt(double frame) const {
  int64_t shift = fBaseShift;
  auto it = std::upper_bound(fSteps.begin(), fSteps.end(), frame,
                             [](double f, const Step& s) { return f < static_cast<double>(s.frame); });
  if (it != fSteps.begin()) shift = std::prev(it)->shift;
  const double count = fRate ? frame * 1e7 / fRate : 0;
  return fStart + static_cast<int64_t>(std::llround(count)) + shift;
}

}  // namespace tw
