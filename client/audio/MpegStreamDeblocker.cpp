/*
 * Cuts a forward-only byte stream into whole MPEG audio frames and offers them again as a stream.
 * Bytes pass from the source through a read-ahead buffer into a frame buffer, where FindFrame
 * tests four-byte windows as headers and puts back what it read too far. The first confirmed
 * header fixes the format that later frames have to match. The wrapper copies out of the current
 * frame and asks for the next only when that is used up, since each search overwrites the frame.
 */
#include "client/audio/MpegStreamDeblocker.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

const char* const kNoMpegAudio = "Unable to decode the mpeg audio!";
constexpr int kMaxPushBack = TMpegStreamDeblocker::kStreamBufferSize - TMpegStreamDeblocker::kFirstRefillSize;

}  // namespace

// ---- TMpegStreamDeblocker ---------------------------------------------------

TMpegStreamDeblocker::TMpegStreamDeblocker(TDataStream* InputStream)
    : fInputStream(InputStream), fFrameBuffer(kFrameMaxSize), fSteamBuffer(kStreamBufferSize) {
  if (FindFrame(kSearchLimit) == 0) throw EMpegDeblockError(kNoMpegAudio);
  // About one second of audio per refill.
  fSteamBufferSize = std::min(fData.BitRate * 128, kFirstRefillSize);
}

bool TMpegStreamDeblocker::ReadNextFrame() { return FindFrame(kSearchLimit) > 0; }

// fFirstValidFrame stays, so the next frame must match the old format but needs no following
// header to confirm it.
void TMpegStreamDeblocker::Resync() {
  fSteamBufferDataCount = 0;
  fSteamBufferUsed = 0;
  if (FindFrame(kSearchLimit) == 0) throw EMpegDeblockError(kNoMpegAudio);
}

bool TMpegStreamDeblocker::Refill() {
  // Cleared before the read, so that a failed refill leaves an empty buffer and no old bytes are
  // handed out twice.
  fSteamBufferUsed = 0;
  fSteamBufferDataCount = 0;
  if (fInputStream == nullptr) return false;
  const int64_t got = fInputStream->Read(fSteamBuffer.data(), fSteamBufferSize);
  if (got <= 0) return false;
  fSteamBufferDataCount = static_cast<int>(std::min<int64_t>(got, fSteamBufferSize));
  return true;
}

int TMpegStreamDeblocker::ReadBytes(uint8_t* to, int n) {
  int done = 0;
  while (done < n) {
    if (fSteamBufferUsed >= fSteamBufferDataCount && !Refill()) break;
    const int k = std::min(n - done, fSteamBufferDataCount - fSteamBufferUsed);
    std::memcpy(to + done, fSteamBuffer.data() + fSteamBufferUsed, static_cast<size_t>(k));
    fSteamBufferUsed += k;
    done += k;
  }
  return done;
}

void TMpegStreamDeblocker::PushBack(const uint8_t* bytes, int n) {
  if (n <= 0) return;
  // Frames are at most 2881 bytes, and a refill at most 32 KiB: the bytes
  // held never pass the buffer's size.
  n = std::min(n, kMaxPushBack);
  // Enough consumed space lies ahead of the unread bytes: with 500 used and 416 pushed back,
  // reading goes on at 84.
  if (fSteamBufferUsed >= n) {
    fSteamBufferUsed -= n;
    std::memcpy(fSteamBuffer.data() + fSteamBufferUsed, bytes, static_cast<size_t>(n));
    return;
  }
  const int unread = fSteamBufferDataCount - fSteamBufferUsed;
  // The unread bytes must move up before the copy, which would overwrite them; the two ranges can
  // overlap, hence memmove.
  std::memmove(fSteamBuffer.data() + n, fSteamBuffer.data() + fSteamBufferUsed, static_cast<size_t>(unread));
  std::memcpy(fSteamBuffer.data(), bytes, static_cast<size_t>(n));
  fSteamBufferUsed = 0;
  fSteamBufferDataCount = n + unread;
}

int TMpegStreamDeblocker::FindFrame(int limit) {
  fFrameSize = 0;
  fData = {};
  uint8_t* frame = fFrameBuffer.data();
  int counted = ReadBytes(frame, 4);
  if (counted < 4) return 0;
  for (;;) {
    TMPEGData d;
    const uint32_t header = MpegHeaderAt(frame);
    if (!DecodeMpegHeader(header, d, fFirstValidFrame)) {
      // Slide the window on by one byte.
      if (counted > limit) return 0;
      std::memmove(frame, frame + 1, 3);
      if (ReadBytes(frame + 3, 1) < 1) return 0;
      ++counted;
      continue;
    }
    const int rest = d.FrameLength - 4;
    const int got = ReadBytes(frame + 4, rest);
    counted += got;
    if (got < rest) return 0;  // the source ended inside the frame
    bool accepted = true;
    if (fFirstValidFrame == 0) {
      // The stream is fixed only by a frame that a header of the same
      // stream follows, sync bits and all.
      uint8_t next[4];
      const int n = ReadBytes(next, 4);
      // Put back whether they confirm or not: they belong to whatever is read next.
      PushBack(next, n);
      TMPEGData nextData;
      accepted = n == 4 && DecodeMpegHeader(MpegHeaderAt(next), nextData, header);
      if (accepted) fFirstValidFrame = header;
    }
    if (accepted) {
      fData = d;
      fFrameSize = d.FrameLength;
      return fFrameSize;
    }
    // A false sync: go on from the byte after it.
    PushBack(frame + 1, d.FrameLength - 1);
    // Only the rejected byte stays counted: for a length of 417, 417 - 416 leaves 1, and the new
    // window makes it 5.
    counted -= d.FrameLength - 1;
    const int window = ReadBytes(frame, 4);
    counted += window;
    if (window < 4) return 0;
  }
}

// ---- TMpegDeblockedStream ---------------------------------------------------

TMpegDeblockedStream::TMpegDeblockedStream(TDataStream* InputStream, int64_t StreamSize, bool FreeSourceStream)
    : fSourceStream(InputStream), fSourceSize(StreamSize), fFreeSourceStream(FreeSourceStream) {
  try {
    fDeblocker = std::make_unique<TMpegStreamDeblocker>(InputStream);
  } catch (...) {
    // A constructor that throws gets no destructor call, so an owned source has to be freed here.
    if (fFreeSourceStream) delete fSourceStream;
    throw;
  }
  // The deblocker already holds the first frame; without this line Read would fetch the next one
  // and lose it.
  fFrameSize = fDeblocker->BufferSize();
}

TMpegDeblockedStream::~TMpegDeblockedStream() {
  fDeblocker.reset();
  if (fFreeSourceStream) delete fSourceStream;
}

int64_t TMpegDeblockedStream::Read(void* buffer, int64_t count) {
  if (buffer == nullptr || count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (fFrameUsed >= fFrameSize) {
      // The deblocker would ask the source again after its end; fEnded makes the end final.
      if (fEnded || !fDeblocker->ReadNextFrame()) {
        fEnded = true;
        break;
      }
      fFrameSize = fDeblocker->BufferSize();
      fFrameUsed = 0;
    }
    // With frames of 417 bytes, a read of 300 leaves 117, which the next read takes before another
    // frame is fetched.
    const int k = static_cast<int>(std::min<int64_t>(count - done, fFrameSize - fFrameUsed));
    std::memcpy(out + done, fDeblocker->Frame() + fFrameUsed, static_cast<size_t>(k));
    fFrameUsed += k;
    done += k;
  }
  fTotalBytesRead += done;
  return done;
}

int64_t TMpegDeblockedStream::Seek(int64_t offset, Origin origin) {
  if (offset != 0) return fTotalBytesRead;
  switch (origin) {
    case soBeginning: return 0;
    case soEnd: return fSourceSize;
    default: return fTotalBytesRead;
  }
}

}  // namespace tw
