#pragma once
// Whole MPEG audio frames out of a plain MPEG byte stream (the logger's
// archived and live audio over HTTP, which may begin and end inside a frame
// and, live, never ends).
//
// TMpegStreamDeblocker finds the first genuine frame (a header whose frame is
// followed by a header of the same stream), then hands out one whole frame
// at a time, skipping garbage and frames of another stream format byte by
// byte, up to 64 KiB per frame. TMpegDeblockedStream wraps it as a read-only
// stream of the bytes of whole frames, for the MP3 decoder and for the
// extraction into MP3 files.
//
// The source is any stream that reads forward. A read of 0 bytes is its
// end; a short read is not. Refills ask for about one second of audio at the
// stream's bit rate (at most 32 KiB), so that a source whose reads wait for
// the whole count (the HTTP body) keeps live audio moving.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/DataStream.h"
#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {

// "Unable to decode the mpeg audio!": no confirmed frame where one must be.
class EMpegDeblockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMpegStreamDeblocker {
 public:
  static constexpr int kFrameMaxSize = 8192;
  static constexpr int kStreamBufferSize = 36864;  // the largest refill plus room for pushed-back bytes
  static constexpr int kFirstRefillSize = 32768;
  static constexpr int kSearchLimit = 65536;       // bytes a frame search may look at

  // Finds the first frame (raises EMpegDeblockError when none is confirmed
  // within 64 KiB); it is then in Frame. The source is not owned.
  explicit TMpegStreamDeblocker(TDataStream* InputStream);
  TMpegStreamDeblocker(const TMpegStreamDeblocker&) = delete;
  TMpegStreamDeblocker& operator=(const TMpegStreamDeblocker&) = delete;

  // The next whole frame of the stream into Frame; false when none came
  // within 64 KiB or the source ended.
  bool ReadNextFrame();
  // Drops the read-ahead bytes and finds the next frame of the stream;
  // raises EMpegDeblockError when there is none within 64 KiB.
  void Resync();

  // The current frame, header first; BufferSize is 0 when there is none.
  int BufferSize() const { return fFrameSize; }
  const uint8_t* Frame() const { return fFrameBuffer.data(); }
  const TMPEGData& HeaderData() const { return fData; }
  // The header every frame must match (0 before the first is confirmed).
  uint32_t FirstValidFrame() const { return fFirstValidFrame; }
  // How many bytes one refill asks the source for.
  int RefillSize() const { return fSteamBufferSize; }

 private:
  // The frame length, or 0 when the source ended or the limit was passed.
  int FindFrame(int limit);
  // n bytes from the read-ahead buffer (refilling it); fewer at the source's end.
  int ReadBytes(uint8_t* to, int n);
  bool Refill();
  // Puts n (at most 4096) bytes back in front of the unread ones.
  void PushBack(const uint8_t* bytes, int n);

  TDataStream* fInputStream;
  uint32_t fFirstValidFrame = 0;
  std::vector<uint8_t> fFrameBuffer;
  int fFrameSize = 0;
  std::vector<uint8_t> fSteamBuffer;
  int fSteamBufferSize = kFirstRefillSize;
  int fSteamBufferDataCount = 0;
  int fSteamBufferUsed = 0;
  TMPEGData fData;
};

// A read-only stream of the bytes of whole frames, every frame handed out
// completely and in order. Its size is the StreamSize given (the source's
// expected length), its position the bytes handed out; it never moves.
class TMpegDeblockedStream : public TDataStream {
 public:
  // Raises EMpegDeblockError when the source holds no confirmed frame in its
  // first 64 KiB; an owned source is freed then.
  TMpegDeblockedStream(TDataStream* InputStream, int64_t StreamSize, bool FreeSourceStream);
  ~TMpegDeblockedStream() override;
  TMpegDeblockedStream(const TMpegDeblockedStream&) = delete;
  TMpegDeblockedStream& operator=(const TMpegDeblockedStream&) = delete;

  // Fewer than count bytes only when no further frame comes; 0 from then on.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Offset 0: beginning 0, end StreamSize, current the bytes handed out;
  // any other offset: the bytes handed out.
  int64_t Seek(int64_t offset, Origin origin) override;

  const TMpegStreamDeblocker& Deblocker() const { return *fDeblocker; }

 private:
  int fFrameSize = 0;
  int fFrameUsed = 0;
  std::unique_ptr<TMpegStreamDeblocker> fDeblocker;
  TDataStream* fSourceStream;
  int64_t fSourceSize;
  bool fFreeSourceStream;
  int64_t fTotalBytesRead = 0;
  bool fEnded = false;
};

}  // namespace tw
