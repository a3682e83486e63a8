#pragma once
// Compressed wave data to 16-bit PCM of the same channels and rate, through
// the codec layer (AcmCodecs.h): TAcmToPCM converts block by block,
// TAcmDecoderStream reads a WAVE reader's compressed data as a read-only PCM
// stream.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "reelhouse/audio/AcmCodecs.h"
#include "core/DataStream.h"

namespace tw {

class EAcmToPCM : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EAcmDecoderStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TAcmToPCM {
 public:
  // The destination: PCM, the source's channels and rate, 16 bits. Raises
  // EAcmToPCM "Unable to convert specified wave file!" for a format that has
  // no channels or no rate.
  explicit TAcmToPCM(const TAcmFormat& SourceFormat);
  ~TAcmToPCM();
  TAcmToPCM(const TAcmToPCM&) = delete;
  TAcmToPCM& operator=(const TAcmToPCM&) = delete;

  // Opens the conversion for source blocks of SourceBlock bytes (nothing
  // when open already); DestBlock receives the most PCM one block gives.
  // CompressedBytes > 0 gives the PCM size estimate. Raises EAcmToPCM
  // "Unable to convert specified wave file no decoder is installed for this
  // format!" when no codec takes the format, and "Unable to convert specified
  // wave file block size!" when no size fits.
  void Open(uint32_t SourceBlock, int64_t CompressedBytes, uint32_t& DestBlock);
  // Takes the bytes after those pending from earlier calls, converts, keeps
  // what the codec did not take as pending and appends the PCM to Output
  // (Produced: its byte count). Final converts everything and flushes the
  // codec. Returns the bytes pending. Raises EAcmToPCM "Unable to convert the
  // compressed data!".
  uint32_t Convert(const uint8_t* Data, uint32_t Count, bool Final, uint32_t& Produced, std::vector<uint8_t>& Output);
  void Close();

  uint32_t Pending() const { return fPending; }
  int64_t PcmSizeEstimate() const { return fPcmSizeEstimate; }
  const TAcmFormat& SourceFormat() const { return fSource; }
  const TAcmFormat& DestFormat() const { return fDest; }
  bool IsOpen() const { return fStream != nullptr; }
  bool Closed() const { return fClosed; }

 private:
  TAcmFormat fSource;
  TAcmFormat fDest;
  std::unique_ptr<TAcmCodecStream> fStream;
  std::vector<uint8_t> fSourceBuffer;
  std::vector<uint8_t> fDestBuffer;
  uint32_t fSourceBlock = 0;
  uint32_t fDestBlock = 0;
  uint32_t fPending = 0;
  int64_t fPcmSizeEstimate = 0;
  bool fClosed = false;
};

class TAcmDecoderStream : public TAcmOutputStream {
 public:
  // Format: the compressed format of the data that Source (a WAVE reader,
  // not owned) delivers; DataSize its byte count. Without a source nothing
  // is set up and the stream is at its end. Raises EAcmDecoderStream
  // "Invalid compressed wave format!" for a source without a format, and the
  // converter's EAcmToPCM.
  TAcmDecoderStream(const TAcmFormat* Format, TDataStream* Source, int64_t DataSize);
  TAcmDecoderStream(const TAcmDecoderStream&) = delete;
  TAcmDecoderStream& operator=(const TAcmDecoderStream&) = delete;

  // Reads raise EAcmDecoderStream "The acm decoder is not initialized!" when
  // a part is missing, and the converter's EAcmToPCM. The size is 0 without
  // a converter.
  int64_t GetSize() override { return fConverter ? TAcmOutputStream::GetSize() : 0; }

  const TWAVEFORMATEX& PcmFormat() const { return fPcmFormat; }
  uint32_t SourceBlock() const { return fSourceBlock; }

 private:
  void Refill() override;
  int64_t SizeEstimate() const override { return fConverter ? fConverter->PcmSizeEstimate() : 0; }

  TDataStream* fSource;
  std::unique_ptr<TAcmToPCM> fConverter;
  std::vector<uint8_t> fStaging;
  uint32_t fSourceBlock = 0;
  uint32_t fDestBlock = 0;
  TWAVEFORMATEX fPcmFormat{0, 0, 0, 0, 0, 0, 0};
};

}  // namespace tw
