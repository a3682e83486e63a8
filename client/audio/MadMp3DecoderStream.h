#pragma once
// MPEG audio to 16-bit PCM through libmad: a read-only stream over a byte
// stream of MPEG audio frames (the logger's MP3 over HTTP, or a local file).
//
// The output is 16-bit signed little-endian PCM, interleaved left/right for
// a stereo source, in the format of the first frame (decoded when the
// decoder is made). Its size is an estimate: the first frame's PCM bytes per
// source byte times the source's estimated length.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/WaveFormatExt.h"

namespace tw {

class EMADMP3Stream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMadMp3Decoder : public TDataStream {
 public:
  static constexpr int kSourceBufferSize = 40960;  // bytes of input read at a time
  static constexpr int kResyncLookAhead = 16384;   // bytes searched for a genuine frame after a seek

  // readyEncoder must be true: the first frame is then decoded at once, so
  // that the format and the size are known. Raises EMADMP3Stream "Unable to
  // decode mp3 audio: ..." when libmad or an entry point the decoder calls is
  // missing, or (followed by the stream's libmad error code) for a false
  // readyEncoder; an owned source is freed then. A source without any
  // decodable frame still gives a decoder, of 0 channels, rate 0 and size 0.
  TMadMp3Decoder(TDataStream* sourceStream, int64_t estimatedSourceSize, bool canSeekSource, bool readyEncoder,
                 bool freeSource);
  ~TMadMp3Decoder() override;
  TMadMp3Decoder(const TMadMp3Decoder&) = delete;
  TMadMp3Decoder& operator=(const TMadMp3Decoder&) = delete;

  // Fewer bytes than asked only at the end of the decodable audio.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Moves only a seekable decoder, and only for an offset that is not 0 (so
  // a seek to 0 from the beginning does not rewind): to offset from the
  // beginning, the position + offset, or the estimate - offset from the end
  // (a positive offset counts back from the end, unlike TMemoryDataStream),
  // clamped to 0 .. the estimate. Decoding resumes at the first frame libmad
  // finds behind the matching source byte. Returns the new PCM position.
  int64_t Seek(int64_t offset, Origin origin) override;
  // The estimated PCM length; the position raises it when it runs past it.
  int64_t GetSize() override { return fEstimatedPcmDataLength; }

  const TWaveFormatEXT* PcmWaveFormat() const { return &gWaveFormat; }
  double DecodeRatio() const { return fMp3DecodeRatio; }
  int BitRate() const { return fSourceBitRate; }
  int Channels() const { return fSourceFirstFrameFound ? gWaveFormat.Format.nChannels : 0; }
  int SampleRate() const { return fSourceFirstFrameFound ? static_cast<int>(gWaveFormat.Format.nSamplesPerSec) : 0; }

  // One of libmad's fixed-point samples as a 16-bit one: clipped to
  // -1 .. just below 1, then the floor of s / 8192 (no rounding, no dither).
  static int16_t FixedToPcm16(mad_fixed_t s);

 private:
  void InitMadDecoder();
  void FreeMadDecoder();
  bool DecodeNextFrame();
  void StoreFramePcm();
  void CalcDecodeRatio();
  int64_t GetPcmPosition();
  void SeekToPcmPosition(int64_t position);
  void FreeOwnedSource();

  TMadEntryPoints fMad{};
  bool fMadReady = false;
  std::vector<uint8_t> gSourceBuffer;  // input, with room for the guard bytes
  int fGuardBytes = 0;                 // guard bytes behind the source bytes in the buffer
  mad_stream gMadStream{};
  mad_frame gMadFrame{};
  mad_synth gMadSynth{};
  TWaveFormatEXT gWaveFormat;
  bool fSourceFirstFrameFound = false;
  int64_t fSourceFirstFrameOffset = 0;
  uint32_t fSourceFirstFrameHeader = 0;  // the stream's first frame header, for resyncs after a seek
  int fSourceBitRate = 0;
  bool fFreeSource;
  bool fCanSeekSource;
  TDataStream* fSourceMp3Stream;
  int64_t fSourceMp3StreamBytesRead = 0;
  bool fSourceMp3StreamSawEOF = false;
  int64_t fEstimatedSoureSize;
  std::vector<uint8_t> FramePcmOut;  // the PCM of the current frame
  size_t fFramePcmRead = 0;          // bytes of it already read
  double fMp3DecodeRatio = 0;
  int64_t fEstimatedPcmDataLength = 0;
};

}  // namespace tw
