#pragma once
// One channel of sample-rate conversion over libsoxr, in blocks of doubles:
// made for a pair of rates and a largest input block, cleared for a fresh
// signal, and run block by block; the output of a call stays valid until
// the next one.
//
// The resampler delays its output (a first block may give nothing while its
// filter fills); pushing silence through it brings the delayed samples out.
// Each call delivers at most MaxOutput() samples; what a call could not
// deliver waits inside for the next one, so nothing is lost.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

struct soxr;

namespace tw {

class EResamplerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The precision of the filter (the value order of the converters' resolution).
enum TResamplerResolution { rr16Bit = 0, rr16BitIR = 1, rr24Bit = 2 };

class TResampler {
 public:
  // transitionBand: the width of the filter's roll-off in percent of the
  // band. Raises EResamplerError for rates libsoxr refuses.
  TResampler(double srcSampleRate, double dstSampleRate, int maxInLen, double transitionBandPercent,
             TResamplerResolution resolution);
  ~TResampler();
  TResampler(const TResampler&) = delete;
  TResampler& operator=(const TResampler&) = delete;

  // Forgets the signal so far (the filter is empty again).
  void Clear();
  // Resamples `count` samples (at most the largest input block); *out points
  // at the output, valid until the next call. Returns the output count.
  int Process(const double* in, int count, double** out);
  // The most samples one call delivers.
  int MaxOutput() const { return fMaxOutput; }
  int MaxInput() const { return fMaxInput; }

 private:
  soxr* fSoxr = nullptr;
  int fMaxInput;
  int fMaxOutput;
  std::vector<double> fOutput;
};

}  // namespace tw
