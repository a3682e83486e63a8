#include "service/archiver/Mp3StreamTime.h"

#include <algorithm>
#include <cmath>

#include "platform/time/Clock.h"
#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {

namespace {
// Frames kept to find a cut in: more than the encoder hands out in one write.
constexpr size_t kRecentFrames = 64;
}  // namespace

void TMp3StreamTime::Reset() { *this = TMp3StreamTime(); }

void TMp3StreamTime::Add(const uint8_t* data, size_t count) {
  const uint64_t start = fTotal;
  fTotal += count;
  // Every frame whose header begins in what has come so far.
  while (!fBroken && fNextHeader < fTotal) {
    for (uint64_t k = fNextHeader + static_cast<uint64_t>(fHeadHave); fHeadHave < 4 && k < fTotal; ++k)
      fHead[fHeadHave++] = data[k - start];
    if (fHeadHave < 4) return;  // the rest of the header comes with the next bytes
    TMPEGData d;
    if (!DecodeMpegHeader(MpegHeaderAt(fHead), d) || d.FrameLength == 0 || (fRate != 0 && d.SampleRate != fRate)) {
      fBroken = true;
      return;
    }
    fSamplesBefore += fFrameSamples;
    fRate = d.SampleRate;
    fFrameStart = fNextHeader;
    fFrameLength = d.FrameLength;
    fFrameSamples = static_cast<uint32_t>(MpegSamplesPerFrame(d));
    fNextHeader += d.FrameLength;
    fHeadHave = 0;
    fRecent.push_back({fFrameStart, fFrameLength, fSamplesBefore, fFrameSamples});
    if (fRecent.size() > kRecentFrames) fRecent.pop_front();
  }
}

std::optional<uint64_t> TMp3StreamTime::ByteOfSample(double sample) const {
  if (fBroken || fRecent.empty()) return std::nullopt;
  if (sample <= 0) return 0;
  for (const Frame& f : fRecent) {
    const double from = static_cast<double>(f.SamplesBefore), to = from + f.Samples;
    if (sample < from) return std::nullopt;  // older than the frames kept
    if (sample < to)
      return f.Start + static_cast<uint64_t>(std::llround((sample - from) / f.Samples * f.Length));
  }
  return std::nullopt;
}

double TMp3StreamTime::SamplesAtEnd() const {
  double samples = static_cast<double>(fSamplesBefore);
  if (fFrameLength > 0) {
    const uint64_t in = std::min<uint64_t>(fTotal - fFrameStart, fFrameLength);
    samples += static_cast<double>(fFrameSamples) * static_cast<double>(in) / fFrameLength;
  }
  return samples;
}

int64_t TMp3StreamTime::TicksAtEnd() const {
  if (!Known()) return 0;
  return std::llround(SamplesAtEnd() * static_cast<double>(kTicksPerSecond) / fRate);
}

}  // namespace tw
