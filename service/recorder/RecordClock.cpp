#include "service/recorder/RecordClock.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tw {

namespace {

// How far the stamps follow a small departure of the device's clock per block.
constexpr int64_t kFollowTicks = kTicksPerMs;
// A whole window of blocks that lead the frame count by more than the
// tolerance: the sound card's clock runs slow against the monotonic clock.
// A callback's time jitters with the machine's load, the device's own time
// of a block does not: its window is shorter.
constexpr int64_t kDriftWindowTicks = 10 * kTicksPerSecond;
constexpr int64_t kDriftToleranceTicks = 2 * kTicksPerMs;
constexpr int64_t kCapturedDriftWindowTicks = kTicksPerSecond;
constexpr int64_t kCapturedDriftToleranceTicks = kTicksPerMs;
// Half a second of blocks that all lead by more than a step: audio the
// device lost without counting it.
constexpr int64_t kLossWindowTicks = kTicksPerSecond / 2;
// Two reads of the wall clock further apart than this had a thread switch
// between them: the clocks are read again.
constexpr int64_t kReadingSpreadTicks = 2000;
constexpr int kReadingAttempts = 5;
// A departure of the wall clock smaller than this is followed as it comes
// (a clock that NTP slews moves a few microseconds a block); a larger one
// only where the readings after it show it too, within the tolerance.
constexpr int64_t kFollowFreelyTicks = kTicksPerMs;
constexpr int64_t kConfirmToleranceTicks = 2 * kTicksPerMs;

FileTimeTicks CeilMs(int64_t t) {
  const int64_t r = t % kTicksPerMs;
  return r == 0 ? t : t - r + (r > 0 ? kTicksPerMs : 0);
}

// A departure that is a step: kClockStepTicks or more, to the millisecond.
bool IsStep(int64_t departure) {
  const int64_t ms = (std::llabs(departure) + kTicksPerMs / 2) / kTicksPerMs;
  return ms * kTicksPerMs >= kClockStepTicks;
}

}  // namespace

TClockReading ReadClocks() { return ReadClocks(GetClock()); }

TClockReading ReadClocks(Clock& clock) {
  TClockReading r;
  for (int attempt = 0; attempt < kReadingAttempts; ++attempt) {
    const FileTimeTicks before = clock.NowTicks();
    r.Mono = clock.MonotonicTicks();
    const FileTimeTicks after = clock.NowTicks();
    r.Wall = before + (after - before) / 2;
    if (after >= before && after - before <= kReadingSpreadTicks) return r;
  }
  r.Split = true;
  return r;
}

TClockReading AtCapture(const TClockReading& reading, int64_t capturedAt) {
  if (capturedAt <= 0 || capturedAt > reading.Mono) return reading;
  TClockReading r = reading;
  r.Wall -= reading.Mono - capturedAt;
  r.Mono = capturedAt;
  r.Captured = true;
  return r;
}

TRecordClock::TRecordClock(uint32_t sampleRate, uint32_t blockFrames)
    : fRate(std::max<uint32_t>(sampleRate, 1)), fBlockFrames(blockFrames) {}

int64_t TRecordClock::CountTicks(uint64_t frames) const {
  // In two parts: the frames of years of recording times 10^7 overflow.
  return static_cast<int64_t>(frames / fRate) * kTicksPerSecond +
         static_cast<int64_t>((frames % fRate) * uint64_t(kTicksPerSecond) / fRate);
}

int64_t TRecordClock::Departure(const TClockReading& reading) const {
  return reading.Split ? 0 : (reading.Wall - reading.Mono) - fOffset;
}

bool TRecordClock::Unconfirmed(const TClockReading& reading) const {
  return fRunning && std::llabs(Departure(reading)) >= kFollowFreelyTicks;
}

int64_t TRecordClock::ConfirmedDeparture(const TClockReading& reading,
                                         const std::vector<TClockReading>& following) const {
  const int64_t departure = Departure(reading);
  if (std::llabs(departure) < kFollowFreelyTicks) return departure;
  // A clock that was set reads so from then on; a reading split by a thread
  // switch reads so alone.
  size_t agreeing = 0;
  for (const TClockReading& f : following) {
    if (f.Split) continue;
    if (std::llabs(Departure(f) - departure) > kConfirmToleranceTicks) return 0;
    if (++agreeing == kConfirmingReadings) return departure;
  }
  return 0;
}

TRecordClock::Stamp TRecordClock::Make(int64_t departure) {
  Stamp s;
  const int64_t end = fAnchor + CountTicks(fFrames);
  if (IsStep(departure)) {
    s.Step = departure;
    s.Before = CeilMs(end + fOffset);
  }
  fOffset += departure;
  // The stamps of a run rise (a run after lost audio goes on after it) but
  // where the clock was set back: by a step, or by less, which they follow
  // at once as well, so that the audio after it is at its time.
  s.Time = CeilMs(end + fOffset);
  fLast = s.Time;
  return s;
}

TRecordClock::Stamp TRecordClock::BeginRun(uint64_t lostFrames, const std::vector<TClockReading>& readings) {
  fFrames += lostFrames + fBlockFrames;
  if (readings.empty()) return Make(0);  // nothing to time it by: it follows the count
  // A block's last frame was recorded no later than its reading, and a late
  // callback comes later: each block's audio ended by the earliest time the
  // readings after it allow (theirs less the audio between them).
  int64_t anchor = INT64_MAX;
  for (size_t j = 0; j < readings.size(); ++j)
    anchor = std::min(anchor, readings[j].Mono - CountTicks(fFrames + j * uint64_t(fBlockFrames)));
  fAnchor = anchor;
  fCaptured = readings[0].Captured;
  fAhead = 0;
  fLongLow = fShortLow = fLastShortLow = INT64_MAX;
  fLongFrom = fShortFrom = fFrames;
  if (!fRunning) {
    // The recording's wall clock: the first reading not split by a thread switch.
    auto sound = std::find_if(readings.begin(), readings.end(), [](const TClockReading& r) { return !r.Split; });
    const TClockReading& first = sound != readings.end() ? *sound : readings[0];
    fOffset = first.Wall - first.Mono;
    fRunning = true;
    return Make(0);
  }
  return Make(ConfirmedDeparture(readings[0], std::vector<TClockReading>(readings.begin() + 1, readings.end())));
}

int64_t TRecordClock::FollowLead(const TClockReading& reading) {
  const int64_t lead = reading.Mono - (fAnchor + CountTicks(fFrames));
  int64_t lost = 0;
  if (lead < 0) {
    // The block came before the count says its audio ended: the card's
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
    const int64_t window = fCaptured ? kCapturedDriftWindowTicks : kDriftWindowTicks;
    const int64_t tolerance = fCaptured ? kCapturedDriftToleranceTicks : kDriftToleranceTicks;
    if (CountTicks(fFrames - fLongFrom) >= window) {
      // The card's clock is slow: the stamps go on by as much as the latest
      // blocks lead, not only by the lead the window began with.
      if (fLongLow > tolerance) fAhead = std::max(fLongLow, std::min(fShortLow, fLastShortLow));
      fLongLow = INT64_MAX;
      fLongFrom = fFrames;
    }
  }
  if (fAhead > 0) {
    const int64_t step = std::min(fAhead, kFollowTicks);
    fAnchor += step;
    fAhead -= step;
  }
  return lost;
}

TRecordClock::Stamp TRecordClock::Next(const TClockReading& reading, const std::vector<TClockReading>& following) {
  fFrames += fBlockFrames;
  const int64_t lost = FollowLead(reading);
  Stamp s = Make(ConfirmedDeparture(reading, following));
  s.Lost = lost;
  return s;
}

}  // namespace tw
