#include "service/recorder/RecordClock.h"

#include <algorithm>
#include <climits>

namespace tw {

namespace {

// How far the stamps follow a small departure of either clock per block.
constexpr int64_t kFollowTicks = kTicksPerMs;
// A whole window of callbacks that lead the frame count by more than the
// tolerance: the sound card's clock runs slow against the monotonic clock.
constexpr int64_t kDriftWindowTicks = 10 * kTicksPerSecond;
constexpr int64_t kDriftToleranceTicks = 2 * kTicksPerMs;
// Half a second of callbacks that all lead by more than a step: audio the
// device lost without counting it.
constexpr int64_t kLossWindowTicks = kTicksPerSecond / 2;
// A thread switch between the reads of the two clocks longer than this reads them again.
constexpr int64_t kReadingSpreadTicks = 2000;

FileTimeTicks CeilMs(int64_t t) {
  const int64_t r = t % kTicksPerMs;
  return r == 0 ? t : t - r + (r > 0 ? kTicksPerMs : 0);
}

}  // namespace

TClockReading ReadClocks() {
  Clock& clock = GetClock();
  TClockReading r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const FileTimeTicks before = clock.NowTicks();
    r.Mono = clock.MonotonicTicks();
    const FileTimeTicks after = clock.NowTicks();
    r.Wall = before + (after - before) / 2;
    if (after >= before && after - before <= kReadingSpreadTicks) break;
  }
  return r;
}

TRecordClock::TRecordClock(uint32_t sampleRate, uint32_t blockFrames)
    : fRate(std::max<uint32_t>(sampleRate, 1)), fBlockFrames(blockFrames) {}

int64_t TRecordClock::CountTicks(uint64_t frames) const {
  // In two parts: the frames of years of recording times 10^7 overflow.
  return static_cast<int64_t>(frames / fRate) * kTicksPerSecond +
         static_cast<int64_t>((frames % fRate) * uint64_t(kTicksPerSecond) / fRate);
}

TRecordClock::Stamp TRecordClock::Make(const TClockReading& reading) {
  Stamp s;
  const int64_t end = fAnchor + CountTicks(fFrames);
  const int64_t departure = (reading.Wall - reading.Mono) - fOffset;
  if (departure > kClockStepTicks || departure < -kClockStepTicks) {
    s.Step = departure;
    s.Before = CeilMs(end + fOffset);
    fOffset += departure;
  } else {
    fOffset += std::clamp(departure, -kFollowTicks, kFollowTicks);
  }
  s.Time = CeilMs(end + fOffset);
  // The stamps of a run rise (a run after lost audio goes on after it) but
  // where the clock was set back.
  if (s.Step >= 0 && fLast != 0 && s.Time <= fLast) s.Time = fLast + kTicksPerMs;
  fLast = s.Time;
  return s;
}

TRecordClock::Stamp TRecordClock::BeginRun(uint64_t lostFrames, const std::vector<TClockReading>& readings) {
  fFrames += lostFrames + fBlockFrames;
  if (readings.empty()) {
    // Nothing to time it by: it follows the count.
    const int64_t mono = fAnchor + CountTicks(fFrames);
    return Make(TClockReading{mono + fOffset, mono});
  }
  // A callback never runs before its block's audio ended, and a late one
  // runs later: each block's audio ended by the earliest time the callbacks
  // after it allow (theirs less the audio between them).
  int64_t anchor = INT64_MAX;
  for (size_t j = 0; j < readings.size(); ++j)
    anchor = std::min(anchor, readings[j].Mono - CountTicks(fFrames + j * uint64_t(fBlockFrames)));
  fAnchor = anchor;
  if (!fRunning) fOffset = readings[0].Wall - readings[0].Mono;
  fRunning = true;
  fAhead = 0;
  fLongLow = fShortLow = fLastShortLow = INT64_MAX;
  fLongFrom = fShortFrom = fFrames;
  return Make(readings[0]);
}

TRecordClock::Stamp TRecordClock::Next(const TClockReading& reading) {
  fFrames += fBlockFrames;
  const int64_t lead = reading.Mono - (fAnchor + CountTicks(fFrames));
  int64_t lost = 0;
  if (lead < 0) {
    // The callback came before the count says its audio ended: the card's
    // clock runs fast (or the run was anchored late).
    fAnchor += std::max(lead, -kFollowTicks);
    fAhead = 0;
  } else {
    fShortLow = std::min(fShortLow, lead);
    fLongLow = std::min(fLongLow, lead);
    if (CountTicks(fFrames - fShortFrom) >= kLossWindowTicks) {
      if (fShortLow > kClockStepTicks) {
        lost = fShortLow;
        fAnchor += lost;
        fAhead = 0;
        fLongLow = INT64_MAX;
        fLongFrom = fFrames;
      }
      fLastShortLow = lost > 0 ? INT64_MAX : fShortLow;
      fShortLow = INT64_MAX;
      fShortFrom = fFrames;
    }
    if (CountTicks(fFrames - fLongFrom) >= kDriftWindowTicks) {
      // The card's clock is slow: the stamps go on by as much as the latest
      // callbacks lead, not only by the lead the window began with.
      if (fLongLow > kDriftToleranceTicks) fAhead = std::max(fLongLow, std::min(fShortLow, fLastShortLow));
      fLongLow = INT64_MAX;
      fLongFrom = fFrames;
    }
  }
  if (fAhead > 0) {
    const int64_t step = std::min(fAhead, kFollowTicks);
    fAnchor += step;
    fAhead -= step;
  }
  Stamp s = Make(reading);
  s.Lost = lost;
  return s;
}

}  // namespace tw
