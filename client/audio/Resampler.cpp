#include "client/audio/Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tw {

TResampler::TResampler(double srcSampleRate, double dstSampleRate, int maxInLen, double transitionBandPercent,
                       TResamplerResolution resolution)
    : fMaxInput(std::max(1, maxInLen)) {
  if (!(srcSampleRate > 0) || !(dstSampleRate > 0))
    throw EResamplerError("The resampler cannot convert between these sample rates.");
  // Output bursts beyond the rate ratio wait inside libsoxr; twice the ratio
  // lets such a backlog drain while the input goes on.
  const double ratio = dstSampleRate / srcSampleRate;
  fMaxOutput = int(std::ceil(fMaxInput * ratio)) * 2 + 16;
  fOutput.resize(size_t(fMaxOutput));

  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_quality_spec_t q = soxr_quality_spec(resolution == rr24Bit ? SOXR_24_BITQ : SOXR_16_BITQ, 0);
  const double band = std::clamp(transitionBandPercent, 0.5, 45.0) / 100.0;
  q.passband_end = 1.0 - band;
  q.stopband_begin = 1.0;
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  fSoxr = soxr_create(srcSampleRate, dstSampleRate, 1, &err, &io, &q, &rt);
  if (!fSoxr || err)
    throw EResamplerError(std::string("The resampler could not be made: ") + (err ? err : "unknown error") + ".");
}

TResampler::~TResampler() {
  if (fSoxr) soxr_delete(fSoxr);
}

void TResampler::Clear() { soxr_clear(fSoxr); }

int TResampler::Process(const double* in, int count, double** out) {
  *out = fOutput.data();
  count = std::clamp(count, 0, fMaxInput);
  static const double kNothing = 0.0;
  if (!in || count == 0) in = &kNothing, count = 0;  // a null input would end the signal
  size_t done = 0, produced = 0;
  // libsoxr takes every input sample and keeps what does not fit the output.
  soxr_error_t err = soxr_process(fSoxr, in, size_t(count), &done, fOutput.data(), fOutput.size(), &produced);
  if (err) return 0;
  return int(produced);
}

}  // namespace tw
