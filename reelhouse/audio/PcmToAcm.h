#pragma once
// 16-bit PCM to another wave format through the codec layer (AcmCodecs.h):
// TPcmToAcm converts block by block, TAcmEncoderStream reads a PCM source as
// a read-only stream of the target format's data.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reelhouse/audio/AcmCodecs.h"
#include "core/DataStream.h"

namespace tw {

class EPcmToAcm : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EAcmEncoderStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPcmToAcm {
 public:
  // DestBlock: the target bytes a conversion may give; at least 4,608 (two
  // channels) or 2,304 for MPEG targets.
  TPcmToAcm(const TAcmFormat& SourceFormat, uint32_t DestBlock, const TAcmFormat& TargetFormat);
  ~TPcmToAcm();
  TPcmToAcm(const TPcmToAcm&) = delete;
  TPcmToAcm& operator=(const TPcmToAcm&) = delete;

  // True when open. Failures leave LastError: "Compressor error - Invalid
  // Format" (no source format, or open already), "Compressor error - unable
  // to open acm stream", "Compressor error - unable to size stream".
  bool Open();
  // Converts the pending bytes and Data (Count 0: the final call, which
  // flushes the codec; for MPEG targets a final block under 2,304 bytes is
  // padded with zeros to 2,304). Output() then holds what this call made;
  // returns its byte count. Raises EPcmToAcm "Unable to encode audio!".
  uint32_t Encode(const uint8_t* Data, uint32_t Count);
  // True when an open encoder was closed.
  bool Close();

  const std::string& LastError() const { return fLastError; }
  const std::vector<uint8_t>& Output() const { return fOutput; }
  uint32_t SourceBlock() const { return fSourceBlock; }
  uint32_t DestBlock() const { return fDestBlock; }
  bool Opened() const { return fOpened; }

 private:
  void ConvertPending(TAcmConvertMode mode);

  TAcmFormat fSource;
  TAcmFormat fTarget;
  std::unique_ptr<TAcmCodecStream> fStream;
  uint32_t fSourceBlock = 0;
  uint32_t fDestBlock;
  std::vector<uint8_t> fSourceBuffer;
  uint32_t fPending = 0;
  std::vector<uint8_t> fDestBuffer;
  std::vector<uint8_t> fOutput;
  bool fOpened = false;
  std::string fLastError;
};

class TAcmEncoderStream : public TAcmOutputStream {
 public:
  // Source (not owned) delivers PcmSize bytes (an estimate) of PCM in
  // PcmFormat. Raises EAcmEncoderStream "Audio encoder source format must be
  // PCM audio!" and "Unable to encode the audio to the requested format! "
  // followed by the encoder's LastError.
  TAcmEncoderStream(const TAcmFormat& PcmFormat, int64_t PcmSize, TDataStream* Source, const TAcmFormat& TargetFormat);
  TAcmEncoderStream(const TAcmEncoderStream&) = delete;
  TAcmEncoderStream& operator=(const TAcmEncoderStream&) = delete;

  const TAcmFormat& Format() const { return fTarget; }

 private:
  void Refill() override;
  int64_t SizeEstimate() const override { return fSizeEstimate; }

  TDataStream* fSource;
  TAcmFormat fPcm;
  TAcmFormat fTarget;
  std::unique_ptr<TPcmToAcm> fEncoder;
  std::vector<uint8_t> fInput;
  int64_t fSizeEstimate = 0;
};

}  // namespace tw
