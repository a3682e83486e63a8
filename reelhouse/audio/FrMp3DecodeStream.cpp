/*
 * Decodes MPEG audio pulled from a source stream into PCM through a small input buffer and an
 * output buffer sized for one conversion. The constructor skips the tag, probes the first bytes
 * for the format and opens the decoder; Read then hands out leftover PCM and calls DecodeStep
 * whenever none is left. Both buffers keep their unread bytes at the front. Positions are the
 * count of consumed input bytes times a fixed ratio, which Seek inverts to find an input byte.
 */
#include "reelhouse/audio/FrMp3DecodeStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "reelhouse/audio/FrMp3DecDll.h"
#include "reelhouse/audio/Syncsafe.h"
#include "core/Numbers.h"
#include "shared/mpeg/MpegFrameHeader.h"

namespace tw {

TFRMP3DecodeStream::TFRMP3DecodeStream(TDataStream* Source, bool FreeSource, bool CanSeek, int64_t SourceSize)
    : fSource(Source), fFreeSource(FreeSource), fCanSeek(CanSeek), fSourceSize(SourceSize) {
  try {
    fInput.assign(kInputBufferSize + MP3DEC_END_GUARD, 0);
    fIn.RecordSize = sizeof(TMp3DecBuffer);
    fOut.RecordSize = sizeof(TMp3DecBuffer);
    if (!fSource) throw EFRMP3Stream(kNoAudioMessage);
    SkipTag();
    // SkipTag may have left up to ten bytes that belong to the audio, so only the rest of the
    // buffer is filled.
    FillFrom(kInputBufferSize - fFill);
    TMp3DecFormat format{};
    if (Mp3DecScanBufferFormat(fInput.data(), fFill, &format, 0) == -1) throw EFRMP3Stream(kNoAudioMessage);
    FindMpegFrames(fInput.data(), fFill, 0, fStreamHeader);
    fBlock.RecordSize = sizeof(TMp3DecBlock);
    fBlock.InputBitRate = static_cast<int32_t>(format.nAvgBytesPerSec * 8);
    fBlock.InputChannels = format.nChannels;
    fBlock.InputSampleRate = static_cast<int32_t>(format.nSamplesPerSec);
    fBlock.BlockSize = format.nBlockSize;
    fBlock.FramesPerBlock = format.nFramesPerBlock;
    fBlock.OutputChannels = format.nChannels;
    fBlock.OutputSampleRate = static_cast<int32_t>(format.nSamplesPerSec);
    fBlock.OutputBits = 16;
    fBlock.Reserved = 0;
    fIn.Buffer = fInput.data();
    fIn.Size = fFill;
    fOut.Buffer = nullptr;
    // With no output buffer yet, this call asks how large one must be for this much input.
    if (Mp3DecBufferSize(&fBlock, &fIn, &fOut, fFill) != 0 || fOut.Size == 0) throw EFRMP3Stream(kNoAudioMessage);
    fOutput.assign(fOut.Size, 0);
    fOut.Buffer = fOutput.data();
    fPcmFormat = MakePcmFormat(static_cast<uint32_t>(fBlock.OutputSampleRate), static_cast<uint16_t>(fBlock.OutputChannels));
    const double inputBytesPerSecond = fBlock.InputBitRate / 8.0;
    // 44,100 Hz 16-bit stereo gives 176,400 bytes per second; from 128,000 bits per second, or
    // 16,000 bytes, the ratio is 11.025, so 1,000,000 bytes behind the tag are estimated as
    // 11,025,000 of PCM. A missing bit rate gives 0 instead of a division by zero.
    fRatio = inputBytesPerSecond > 1 ? fPcmFormat.nAvgBytesPerSec / inputBytesPerSecond : 0;
    fEstimatedSize = std::max<int64_t>(0, static_cast<int64_t>(fRatio * static_cast<double>(fSourceSize - fTagOffset)));
    if (Mp3DecOpen(&fBlock, 0) != 0) throw EFRMP3Stream(kOpenMessage);
    fOpened = true;
    fIn.Used = 0;
    fOut.Used = 0;
    fInputEnded = false;
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so an owned source is
    // freed here.
    FreeOwnedSource();
    throw;
  }
}

TFRMP3DecodeStream::~TFRMP3DecodeStream() {
  if (fOpened) {
    try {
      Mp3DecClose(&fBlock);
    } catch (...) {
      // A destructor may not throw: the decoder's handle goes with the stream either way.
    }
  }
  FreeOwnedSource();
}

void TFRMP3DecodeStream::FreeOwnedSource() {
  if (fFreeSource) delete fSource;
  fSource = nullptr;
}

// Appends behind fFill and loops because a source may return less than asked. The caller keeps
// count within the free room; a result below count means that the source ended or failed.
int64_t TFRMP3DecodeStream::FillFrom(uint32_t count) {
  int64_t total = 0;
  while (count > 0) {
    const int64_t n = fSource->Read(fInput.data() + fFill, count);
    if (n <= 0) break;
    fFill += static_cast<uint32_t>(n);
    count -= static_cast<uint32_t>(n);
    total += n;
  }
  return total;
}

void TFRMP3DecodeStream::SkipTag() {
  fTagOffset = 0;
  fFill = 0;
  if (FillFrom(10) < 10 || std::memcmp(fInput.data(), "ID3", 3) != 0) return;
  // The size has seven bits in each of four bytes: 00 00 02 01 is 2 × 128 + 1 = 257, and with the
  // ten-byte header the tag is 267 bytes long.
  const uint32_t stored = (uint32_t{fInput[6]} << 24) | (uint32_t{fInput[7]} << 16) | (uint32_t{fInput[8]} << 8) | fInput[9];
  const int64_t size = SyncSafeToInteger(stored);
  const int64_t tagLength = 10 + size;
  fFill = 0;
  if (fCanSeek) {
    fTagOffset = fSource->Seek(tagLength, soBeginning);
    return;
  }
  // Without seeking, the tag is read away through the input buffer, which counts as empty here.
  // The header's ten bytes are already gone, hence size and not tagLength.
  for (int64_t left = size; left > 0;) {
    const int64_t n = fSource->Read(fInput.data(), std::min<int64_t>(left, kInputBufferSize));
    if (n <= 0) break;
    left -= n;
  }
  fTagOffset = tagLength;
}

// Also raises the estimate when decoding has passed it; DecodeStep calls it for that effect alone.
int64_t TFRMP3DecodeStream::CurrentPosition() {
  const auto p = static_cast<int64_t>(fRatio * static_cast<double>(fConsumed));
  if (p > fEstimatedSize) fEstimatedSize = p;
  return p;
}

// One conversion; false when it neither consumed nor produced anything.
bool TFRMP3DecodeStream::DecodeStep() {
  if (!fInputEnded && fFill < kInputBufferSize) {
    const int64_t n = fSource->Read(fInput.data() + fFill, kInputBufferSize - fFill);
    if (n <= 0) {
      // The decoder needs a few bytes behind the last frame.
      fInputEnded = true;
      if (fFill > 0) {
        std::memset(fInput.data() + fFill, 0, MP3DEC_END_GUARD);
        fFill += MP3DEC_END_GUARD;
        fGuard = MP3DEC_END_GUARD;
      }
    } else {
      fFill += static_cast<uint32_t>(n);
    }
  }
  if (fFill == 0) return false;
  fIn.Buffer = fInput.data();
  fIn.Size = fFill;
  fIn.Used = 0;
  fOut.Buffer = fOutput.data();
  fOut.Size = static_cast<uint32_t>(fOutput.size());
  fOut.Used = 0;
  if (Mp3DecConvert(&fBlock, &fIn, &fOut) != 0) throw EFRMP3Stream(kDecodeMessage);
  const uint32_t consumed = std::min(fIn.Used, fFill);
  // The zero guard bytes did not come from the source and stay out of the position: with 200
  // source bytes and the guard in the buffer, consuming it all adds 200.
  fConsumed += std::min(consumed, fFill - fGuard);
  fOutputFill = std::min<uint32_t>(fOut.Used, static_cast<uint32_t>(fOutput.size()));
  std::memmove(fInput.data(), fInput.data() + consumed, fFill - consumed);
  fFill -= consumed;
  fGuard = std::min(fGuard, fFill);
  CurrentPosition();
  return consumed > 0 || fOutputFill > 0;
}

int64_t TFRMP3DecodeStream::Read(void* buffer, int64_t count) {
  if (fOutput.empty() || !fSource || !fOpened) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count && (fFill > 0 || !fInputEnded || fOutputFill > 0)) {
    if (fOutputFill == 0 && !DecodeStep()) {
      if (fInputEnded) {
        // What is left at the end is no whole frame.
        fFill = 0;
        fGuard = 0;
        break;
      }
      // A buffer that is not yet full is tried again with more input. Each further try reads at
      // least one byte or ends the input, so the loop cannot turn forever.
      if (fFill >= kInputBufferSize) throw EFRMP3Stream(kDecodeMessage);
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count - done, fOutputFill));
    std::memcpy(out + done, fOutput.data(), n);
    std::memmove(fOutput.data(), fOutput.data() + n, fOutputFill - n);
    fOutputFill -= n;
    done += n;
  }
  return done;
}

int64_t TFRMP3DecodeStream::Seek(int64_t offset, Origin origin) {
  // Without a bit rate there is no input byte to find for a PCM position.
  if (!fCanSeek || fRatio <= 0 || !fSource) {
    if (offset == 0 && origin == soBeginning) return 0;
    if (offset == 0 && origin == soEnd) return fEstimatedSize;
    return CurrentPosition();
  }
  int64_t target;
  switch (origin) {
    case soBeginning: target = offset; break;
    case soCurrent:
      // A plain question for the position must not reset the decoder or drop decoded audio.
      if (offset == 0) return CurrentPosition();
      target = CurrentPosition() + offset;
      break;
    case soEnd: target = fEstimatedSize - offset; break;
    default: return CurrentPosition();
  }
  target = std::clamp<int64_t>(target, 0, fEstimatedSize);
  // With a ratio of 11.025, PCM position 176,400 maps to input byte 16,000 behind the tag. The
  // decoder is then reset and both buffers are emptied, as they hold audio from the old place.
  const int64_t inputBytes = RoundHalfEven(static_cast<double>(target) / fRatio);
  const int64_t landed = fSource->Seek(inputBytes + fTagOffset, soBeginning);
  Mp3DecReset(&fBlock);
  fIn.Used = 0;
  fOut.Used = 0;
  fFill = 0;
  fGuard = 0;
  fOutputFill = 0;
  fConsumed = inputBytes;
  fInputEnded = false;
  // The decoder takes the first sync it finds behind the byte landed on, and
  // a sync pattern inside audio data can pass for a (free-format) frame: it
  // then plays a burst of noise and skips the real frames that bogus frame
  // covers. Start at the first frame of this stream, confirmed by the header
  // that follows it.
  if (fStreamHeader != 0) {
    FillFrom(kInputBufferSize);
    uint32_t stream = fStreamHeader;
    const auto frames = FindMpegFrames(fInput.data(), fFill, 0, stream);
    if (!frames.empty() && frames.front().Offset > 0) {
      const auto skip = static_cast<uint32_t>(frames.front().Offset);
      std::memmove(fInput.data(), fInput.data() + skip, fFill - skip);
      fFill -= skip;
      // The bytes dropped before the first frame count as consumed, or later positions would lag
      // behind the audio.
      fConsumed += skip;
    }
  }
  return RoundHalfEven(static_cast<double>(landed - fTagOffset) * fRatio);
}

}  // namespace tw
