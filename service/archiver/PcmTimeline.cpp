#include "service/archiver/PcmTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/time/Clock.h"

namespace tw {

namespace {
// Blocks kept: what the encoder may still hold and a clip begun after a cut
// takes in are well under a second of them.
constexpr size_t kKeptBlocks = 3600;
// The pace is measured over points this far apart, and over this much at most.
constexpr int64_t kPacePointTicks = 10 * kTicksPerSecond;
constexpr int64_t kPaceSpanTicks = 30 * kTicksPerMinute;
}  // namespace

void TPcmTimeline::Reset(int64_t start, uint32_t rate) {
  fStart = start;
  fRate = rate;
  fFrames = 0;
  fBlocks.clear();
  fPace.clear();
  fPace.push_back({0, start});
}

double TPcmTimeline::Ticks(double frames) const {
  return fRate ? frames * static_cast<double>(kTicksPerSecond) / fRate : 0;
}

void TPcmTimeline::Add(uint64_t frames, int64_t stamp) {
  fFrames += frames;
  fBlocks.push_back({fFrames, static_cast<uint32_t>(frames), stamp});
  if (fBlocks.size() > kKeptBlocks) fBlocks.pop_front();
  if (fPace.empty() || Ticks(static_cast<double>(fFrames - fPace.back().Frame)) >= kPacePointTicks)
    fPace.push_back({fFrames, stamp});
  while (fPace.size() > 2 && Ticks(static_cast<double>(fFrames - fPace[1].Frame)) >= kPaceSpanTicks) fPace.pop_front();
}

int64_t TPcmTimeline::TimeAt(double frame) const {
  double t;
  if (fBlocks.empty()) {
    t = static_cast<double>(fStart) + Ticks(frame);
  } else {
    // The first block that ends at or after the place holds it.
    auto b = std::lower_bound(fBlocks.begin(), fBlocks.end(), frame,
                              [](const Block& x, double f) { return static_cast<double>(x.End) < f; });
    if (b == fBlocks.end()) --b;  // after the last frame: on from the last block
    const double front = static_cast<double>(fBlocks.front().End - fBlocks.front().Frames);
    if (b == fBlocks.begin() && frame <= front && fBlocks.front().End == fBlocks.front().Frames) {
      // Before the stream's first block: on from its start, the stream's.
      t = static_cast<double>(fStart) + Ticks(frame);
    } else {
      t = static_cast<double>(b->Stamp) - Ticks(static_cast<double>(b->End) - frame);
    }
  }
  return static_cast<int64_t>(std::llround(t));
}

double TPcmTimeline::TicksPerFrame() const {
  const double nominal = Ticks(1);
  if (fPace.empty() || fBlocks.empty()) return nominal;
  const PacePoint& from = fPace.front();
  const double frames = static_cast<double>(fFrames - from.Frame);
  if (Ticks(frames) < kPacePointTicks) return nominal;
  return static_cast<double>(fBlocks.back().Stamp - from.Time) / frames;
}

double TPcmTimeline::PaceStretch() const {
  if (fPace.empty() || fBlocks.empty()) return 0;
  const double ticks = Ticks(static_cast<double>(fFrames - fPace.front().Frame));
  return ticks < kPacePointTicks ? 0 : ticks;
}

void TPcmTimeline::ForgetPace() {
  // From the next block's stamp on: that block is the one that left the line.
  fPace.clear();
}

void TClipCorridor::Reset(double frame, int64_t time) {
  fFrame = frame;
  fTime = time;
  fAny = false;
  fLow = -std::numeric_limits<double>::infinity();
  fHigh = std::numeric_limits<double>::infinity();
}

bool TClipCorridor::Fits(double frame, int64_t time) const {
  const double dx = frame - fFrame;
  if (dx <= 0) return std::llabs(time - fTime) <= kToleranceTicks;
  if (!fAny) return true;
  const double slope = static_cast<double>(time - fTime) / dx;
  // A hair of slack for the rounding of the slopes.
  const double slack = 1e-9 * std::fabs(slope) + 1e-12;
  return slope >= fLow - slack && slope <= fHigh + slack;
}

void TClipCorridor::Add(double frame, int64_t time) {
  const double dx = frame - fFrame;
  if (dx <= 0) return;
  fLow = std::max(fLow, static_cast<double>(time - kToleranceTicks - fTime) / dx);
  fHigh = std::min(fHigh, static_cast<double>(time + kToleranceTicks - fTime) / dx);
  fAny = true;
}

}  // namespace tw
