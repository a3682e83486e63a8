#pragma once
// PCM to MP3 on the fly: a write-only stream that collects 16-bit PCM into
// fixed 65,536-byte blocks, encodes every full block with the LAME encoder
// (see LameEncoder.h) and writes the MP3 frames to a destination stream.
#include <cstdint>
#include <memory>
#include <string>

#include "core/DataStream.h"
#include "core/WaveFormat.h"
#include "shared/mp3/LameEncoder.h"
#include "shared/config/LoggerTypes.h"

namespace tw {

enum TPcmToLameEncodeMode : uint8_t { em_Stereo, em_JointStrereo, em_DualChannel, em_Mono };
enum TPcmToLameQuality : uint8_t {
  wlq_Best, wlq_VeryHigh, wlq_High, wlq_Better, wlqNormal, wlq_Lowwer, wlq_Low, wlq_Poor, wlq_Worst
};
enum TPcmToLameEncodeType : uint8_t { et_CBR, et_ABR, et_VBR };

// kbit/s of a bit rate: 32 .. 256 for br_32 .. br_256, 320 for everything else.
int BitRateToKbps(TPcmToLameBitRate bitRate);
// The kbit/s followed by "kbs", e.g. "64kbs".
std::string BitRateToLabel(TPcmToLameBitRate bitRate);

class TPcmToLameMp3Stream : public TDataStream {
 public:
  static constexpr int kLameInputBufSize = 65536;   // PCM bytes per encoded block
  static constexpr int kLameOutputBufSize = 65536;  // MP3 bytes room per encode call
  static constexpr int kLameEncoderDelay = 576;     // LAME's look-ahead when it does not tell

  // Raises EStreamError "Only PCM audio can be passed to the MP3 encoder!" for
  // a format that is not PCM, "Only 16-bit mono or stereo PCM audio can be
  // passed to the MP3 encoder!" for other PCM layouts, and "MP3 encoder library
  // is not available!" when the encoder is not bound. With freeDestStream the
  // stream owns its destination (the current one, whichever was assigned).
  TPcmToLameMp3Stream(TDataStream* destStream, const TWAVEFORMATEX* waveFormat, TPcmToLameBitRate bitRate,
                      TPcmToLameEncodeMode mode, bool freeDestStream);
  // Flushes (errors ignored), closes the encoder, frees an owned destination.
  ~TPcmToLameMp3Stream() override;
  TPcmToLameMp3Stream(const TPcmToLameMp3Stream&) = delete;
  TPcmToLameMp3Stream& operator=(const TPcmToLameMp3Stream&) = delete;

  // Takes count bytes of interleaved 16-bit PCM and returns count. The first
  // Write sets the encoder up (and every later one until that succeeds).
  int64_t Write(const void* buffer, int64_t count) override;
  // Nothing to read: always 0.
  int64_t Read(void* buffer, int64_t count) override { return 0; }
  // Does not move: answers the destination's position.
  int64_t Seek(int64_t offset, Origin origin) override { return GetPosition(); }
  int64_t GetPosition() override;
  int64_t GetSize() override;

  // Encodes what is pending, ends the MP3 stream with its final frames and
  // returns the MP3 bytes this call wrote. 0 when not set up yet or already
  // flushed since the last Write. A later Write goes on with the same encoder.
  int Flush();

  // Changes the destination without touching the encoder, so the MP3 stream
  // goes on without a gap in the new destination.
  TDataStream* DestStream() const { return fDestStream; }
  void SetDestStream(TDataStream* dest);

  // Settings; they take effect when set before the first Write.
  TPcmToLameEncodeMode EncodeMode() const { return fLameEncodeMode; }
  void SetEncodeMode(TPcmToLameEncodeMode v) { fLameEncodeMode = v; }
  TPcmToLameQuality AudioQuality() const { return fLameAudioQuality; }
  void SetAudioQuality(TPcmToLameQuality v) { fLameAudioQuality = v; }
  TPcmToLameBitRate BitRate() const { return fLameBitRate; }
  void SetBitRate(TPcmToLameBitRate v) { fLameBitRate = v; }
  TPcmToLameEncodeType EncodeType() const { return fLameEncodeType; }
  void SetEncodeType(TPcmToLameEncodeType v) { fLameEncodeType = v; }
  TPcmToLameQuality VbrQuality() const { return fLameVbrQuality; }
  void SetVbrQuality(TPcmToLameQuality v) { fLameVbrQuality = v; }
  TPcmToLameBitRate MaxVbrBitRate() const { return fLameMaxVbrBitRate; }
  void SetMaxVbrBitRate(TPcmToLameBitRate v) { fLameMaxVbrBitRate = v; }
  bool PrivateFlag() const { return fLameSetPrivate; }
  void SetPrivateFlag(bool v) { fLameSetPrivate = v; }
  bool CRCFlag() const { return fLameSetCRC; }
  void SetCRCFlag(bool v) { fLameSetCRC = v; }
  bool CopyrightFlag() const { return fLameSetCopyright; }
  void SetCopyrightFlag(bool v) { fLameSetCopyright = v; }
  bool OriginalFlag() const { return fLameSetOriginal; }
  void SetOriginalFlag(bool v) { fLameSetOriginal = v; }

  // Samples of the encoder's look-ahead at the start of its MP3 stream (at
  // the stream's own sample rate): what LAME reports once it is set up, else
  // LAME's usual 576.
  int EncoderDelay() const;

  const std::string& LastError() const { return fLastError; }
  const TWAVEFORMATEX& WaveFormat() const { return fWaveFormat; }
  bool EncoderIsInitialized() const { return fEncoderIsInitialized; }

 private:
  bool InitEncoder();
  int SetupLameEncoder();
  // Encodes the whole sample frames of the block, empties it and writes the
  // MP3 bytes; returns the bytes written.
  int EncodeBlock();
  void WriteMp3(const uint8_t* data, int count);

  TPcmToLameEncodeMode fLameEncodeMode;
  TPcmToLameQuality fLameAudioQuality = wlq_Best;
  TPcmToLameBitRate fLameBitRate;
  TPcmToLameEncodeType fLameEncodeType = et_CBR;
  TPcmToLameQuality fLameVbrQuality = wlq_Best;
  TPcmToLameBitRate fLameMaxVbrBitRate;
  bool fLameSetPrivate = false;
  bool fLameSetCRC = false;
  bool fLameSetCopyright = false;
  bool fLameSetOriginal = false;
  std::string fLastError;
  TWAVEFORMATEX fWaveFormat;
  TDataStream* fDestStream;
  bool fFreeDestStream;
  bool fEncoderIsInitialized = false;
  bool fEncoderIsFlushed = false;
  PLameGlobalFlags fLameStream = nullptr;
  std::unique_ptr<uint8_t[]> fLameOutputBuf;
  int fLameInputBufUsed = 0;
  // 16-bit aligned for the encoder's sample pointer.
  std::unique_ptr<int16_t[]> fLameInputBuf;
};

}  // namespace tw
