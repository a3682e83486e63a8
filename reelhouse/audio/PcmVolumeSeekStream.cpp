/*
 * Passes 16-bit PCM from a source stream through a gain table, at a set level or along a plan of
 * fades. Read works in output blocks: before filling one it asks the fader whether a segment
 * starts, then it moves a running ramp one step and scales the block. Seek drops buffered audio
 * and recomputes level and ramp for the new position. The level, ramp state and serial are shared
 * under fLevelLock, so SetVolume may run beside Read; the fade plan and buffers have no lock, so
 * AddFade and Seek must not overlap Read.
 */
#include "reelhouse/audio/PcmVolumeSeekStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Numbers.h"

namespace tw {
namespace {

double LimitDb(double dB) { return std::clamp(dB, kGainMinDb, kGainMaxDb); }

}  // namespace

// --- fade plan ---------------------------------------------------------------

void TPcmVolumeStreamFader::AddSegment(uint32_t StartMs, uint32_t DurationMs, double Level) {
  // Segments past the limit are dropped without notice.
  if (fSegments.size() >= kMaxSegments) return;
  TSegment s;
  s.Id = static_cast<uint32_t>(fSegments.size() + 1);
  s.StartPos = static_cast<int64_t>(fBytesPerSecond) * StartMs / 1000;
  // Computed from the summed times rather than from StartPos, so that a segment ending at 1500 ms
  // and one starting there share the same byte. At 176,400 bytes/s, 1000 ms plus 500 ms gives
  // 176,400 .. 264,600.
  s.EndPos = static_cast<int64_t>(fBytesPerSecond) * (static_cast<int64_t>(StartMs) + DurationMs) / 1000;
  s.DurationMs = DurationMs;
  s.Level = Level;
  fSegments.push_back(s);
}

// Hands out a segment once: the hint moves past it, so its ramp is not restarted at the next
// block. Stopping at the first later start relies on segments having been added in order of time.
const TPcmVolumeStreamFader::TSegment* TPcmVolumeStreamFader::FindSegment(int64_t Position) {
  for (size_t i = fHint; i < fSegments.size(); ++i) {
    const TSegment& s = fSegments[i];
    if (s.StartPos > Position) break;
    if (Position < s.EndPos) {
      fHint = i + 1;
      return &s;
    }
  }
  return nullptr;
}

// No segments: 0 dB and nothing to ramp. Before the end of the first
// segment (or with only one): that segment's level. Past the end of the last
// one: its level. In between, after segment b ended and before segment n = b
// + 1 ends: the level runs linearly from b's level at b's end to n's level at
// n's end, and ramps on to n's level in the time left.
void TPcmVolumeStreamFader::LevelAt(int64_t Position, double& Level, double& Target, uint32_t& RemainingMs) const {
  Level = Target = 0;
  RemainingMs = 0;
  if (fSegments.empty()) return;
  if (fSegments.size() == 1 || Position < fSegments[0].EndPos) {
    Level = Target = fSegments[0].Level;
    return;
  }
  size_t b = 0;
  for (size_t i = 0; i < fSegments.size(); ++i)
    if (fSegments[i].EndPos <= Position) b = i;
  if (b + 1 >= fSegments.size()) {
    Level = Target = fSegments[b].Level;
    return;
  }
  const TSegment& sb = fSegments[b];
  const TSegment& sn = fSegments[b + 1];
  Target = sn.Level;
  if (fBytesPerSecond > 0 && sn.EndPos > Position)
    RemainingMs = static_cast<uint32_t>(
        RoundHalfEven(static_cast<double>(sn.EndPos - Position) / fBytesPerSecond * 1000.0));
  if (sn.EndPos == sb.EndPos) {
    Level = sn.Level;
    return;
  }
  // With b ending at byte 100,000 on 0 dB and n ending at 200,000 on -20 dB, position 150,000
  // gives -10 dB.
  Level = sb.Level + static_cast<double>(Position - sb.EndPos) * (sn.Level - sb.Level) /
                         static_cast<double>(sn.EndPos - sb.EndPos);
}

// Counts segments that have already started as handed out. Seek starts the rest of their ramp
// itself from LevelAt, and FindSegment must not start it again.
void TPcmVolumeStreamFader::SeekHint(int64_t Position) {
  fHint = 0;
  while (fHint < fSegments.size() && fSegments[fHint].StartPos <= Position) ++fHint;
}

void TPcmVolumeStreamFader::Clear() {
  fSegments.clear();
  fHint = 0;
}

// --- the stream ----------------------------------------------------------------

TPcmVolumeSeekStream::TPcmVolumeSeekStream(TDataStream* Source, const TWAVEFORMATEX& Format, bool CanSeek,
                                           bool FreeSource)
    : fSource(Source),
      fFreeSource(FreeSource),
      fCanSeek(CanSeek),
      fSourceSize(Source ? Source->GetSize() : 0),
      fFormat(Format),
      fOutBlock(Format.nAvgBytesPerSec / 10 / 8 * 8),
      fInBlock(8 * fOutBlock),
      fFader(Format.nAvgBytesPerSec) {
  fFormat.cbSize = 0;
  if (fOutBlock == 0) {
    // A format without a byte rate still moves audio, a frame at a time.
    fOutBlock = 8;
    fInBlock = 64;
  }
  // An output block is a tenth of a second, rounded down to a multiple of 8 bytes (176,400 bytes/s
  // gives 17,640), so a ramp moves about ten times a second.
  fOut.assign(fOutBlock, 0);
  fIn.assign(fInBlock, 0);
}

TPcmVolumeSeekStream::~TPcmVolumeSeekStream() {
  if (fFreeSource) delete fSource;
}

double TPcmVolumeSeekStream::Level() const {
  std::lock_guard<std::mutex> g(fLevelLock);
  return fLevel;
}

bool TPcmVolumeSeekStream::Ramping() const {
  std::lock_guard<std::mutex> g(fLevelLock);
  return fRamping;
}

// Builds the table for a level outside the lock and puts it in unless a
// later change came first.
void TPcmVolumeSeekStream::InstallTable(double level, uint64_t serial) {
  auto table = BuildGainTable(GainRatioForDb(level, TGainFloor::SilentAtFloor));
  std::lock_guard<std::mutex> g(fLevelLock);
  if (serial == fLevelSerial) fTable.Set(std::move(table));
}

void TPcmVolumeSeekStream::SetVolume(double dB) {
  dB = LimitDb(dB);
  uint64_t serial;
  bool rebuild;
  {
    std::lock_guard<std::mutex> g(fLevelLock);
    // An unchanged level skips rebuilding the 65,536 entries, but the call still ends a running
    // ramp.
    rebuild = dB != fLevel;
    fLevel = dB;
    fTarget = dB;
    fStep = 0;
    fRamping = false;
    serial = rebuild ? ++fLevelSerial : fLevelSerial;
  }
  if (rebuild) InstallTable(dB, serial);
}

void TPcmVolumeSeekStream::AddFade(uint32_t StartMs, uint32_t DurationMs, double Level) {
  fFader.AddSegment(StartMs, DurationMs, LimitDb(Level));
}

uint32_t TPcmVolumeSeekStream::DurationMs() {
  const int64_t size = fSource ? fSource->GetSize() : 0;
  if (size <= 0 || fFormat.nAvgBytesPerSec == 0) return 0;
  return static_cast<uint32_t>(size * 1000 / fFormat.nAvgBytesPerSec);
}

// The level difference spread over the output blocks that fit in the time.
void TPcmVolumeSeekStream::StartRamp(uint32_t DurationMs, double TargetDb) {
  // Seek passes 0 when no time is left to ramp: the level it has just set is kept and TargetDb is
  // not used. Level and SetVolume lock fLevelLock themselves, so this must stay ahead of the lock
  // below.
  if (DurationMs == 0) {
    SetVolume(Level());
    return;
  }
  std::lock_guard<std::mutex> g(fLevelLock);
  fTarget = LimitDb(TargetDb);
  // At 176,400 bytes/s with blocks of 17,640, 2000 ms is 20 blocks, so going from 0 to -20 dB
  // takes -1 dB per block. Without a byte rate the whole difference is one step.
  const double blocks = static_cast<double>(fFormat.nAvgBytesPerSec) / fOutBlock / 1000.0 * DurationMs;
  fStep = blocks > 0 ? (fTarget - fLevel) / blocks : fTarget - fLevel;
  fRamping = true;
}

void TPcmVolumeSeekStream::RampStep() {
  double level;
  uint64_t serial;
  {
    std::lock_guard<std::mutex> g(fLevelLock);
    if (!fRamping) return;
    fLevel += fStep;
    // Tested in the direction of travel, so a step that overshoots lands exactly on the target; a
    // step of 0 up to an equal target ends at once.
    if ((fStep >= 0 && fLevel >= fTarget) || (fStep < 0 && fLevel <= fTarget)) {
      fLevel = fTarget;
      fRamping = false;
    }
    level = fLevel;
    serial = ++fLevelSerial;
  }
  InstallTable(level, serial);
}

int64_t TPcmVolumeSeekStream::Read(void* buffer, int64_t count) {
  if (!fSource) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (fOutUsed >= fOutFill) {
      if (fFader.Count() > 0) {
        if (const auto* s = fFader.FindSegment(fDelivered)) StartRamp(s->DurationMs, s->Level);
      }
      fOutFill = fOutUsed = 0;
      bool sourceDone = false;
      // Short source reads are joined until the block is full; the last block may be partial, and
      // a read of 0 or less ends the filling.
      while (fOutFill < fOutBlock && !sourceDone) {
        if (fInUsed >= fInFill) {
          fInUsed = 0;
          const int64_t n = fSource->Read(fIn.data(), fInBlock);
          fInFill = n > 0 ? static_cast<uint32_t>(n) : 0;
          if (fInFill == 0) sourceDone = true;
        }
        const uint32_t n = std::min(fOutBlock - fOutFill, fInFill - fInUsed);
        std::memcpy(fOut.data() + fOutFill, fIn.data() + fInUsed, n);
        fOutFill += n;
        fInUsed += n;
      }
      if (fOutFill == 0) break;
      // The step comes first, so the first block of a fade is already one step along. The pointer
      // from Get keeps this table alive for the whole block even if SetVolume swaps in another.
      RampStep();
      ApplyGainTable(*fTable.Get(), fOut.data(), fOutFill);
    }
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count - done, fOutFill - fOutUsed));
    std::memcpy(out + done, fOut.data() + fOutUsed, n);
    fOutUsed += n;
    fDelivered += n;
    done += n;
  }
  return done;
}

int64_t TPcmVolumeSeekStream::Seek(int64_t offset, Origin origin) {
  if (!fCanSeek || !fSource) {
    if (offset == 0 && origin == soBeginning) return 0;
    if (offset == 0 && origin == soEnd) return fSourceSize;
    return fDelivered;
  }
  int64_t target;
  switch (origin) {
    case soBeginning: target = offset; break;
    case soCurrent:
      // A plain position query returns here, before the buffers are dropped and the ramp is reset.
      if (offset == 0) return fDelivered;
      target = fDelivered + offset;
      break;
    case soEnd: target = fSourceSize - offset; break;
    default: target = fDelivered; break;
  }
  target = std::clamp<int64_t>(target, 0, std::max<int64_t>(fSourceSize, 0));
  // Both buffers hold audio from the old position, which would otherwise be played before the new
  // data.
  fOutFill = fOutUsed = 0;
  fInFill = fInUsed = 0;
  if (fFader.Count() > 0) {
    double level, targetLevel;
    uint32_t remainingMs;
    fFader.LevelAt(target, level, targetLevel, remainingMs);
    // SetVolume must come first: it cancels the old ramp and sets the level from which StartRamp
    // works out its step.
    SetVolume(level);
    StartRamp(remainingMs, targetLevel);
    fFader.SeekHint(target);
  }
  fDelivered = fSource->Seek(target, soBeginning);
  return target;
}

}  // namespace tw
