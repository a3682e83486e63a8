/*
 * Turns a FLAC byte stream into interleaved PCM on demand: Read empties fDecodeBuffer, and
 * DecodeNextBlock has libFLAC refill it a frame at a time. libFLAC works through the static
 * callbacks, which fetch input from fInputStream and pass metadata and frames to OnMetadata and
 * OnFrame. ReadyDecoder has to succeed first, and Read calls it when needed. Seek merely records a
 * byte target, which DoPendingSeek turns into a sample seek at the next Read. A nonzero
 * fLastDecoderError stops decoding, while fHitEndOfStream stops it until a seek clears the flag.
 */
#include "client/audio/FlacDecoderStream.h"

#include <algorithm>
#include <cstring>

#include "platform/dynlib/RuntimeLibrary.h"

namespace tw {

// libFLAC's callbacks. No exception may unwind through libFLAC: each one
// catches what the input stream or an event raises and reports an error
// status instead.
struct TFlacCallbacks {
  // Null also when the decoder has no input stream, so the callbacks that use it answer with an
  // error status instead of following a null pointer.
  static TFlacDecoder* Self(void* clientData) {
    auto* self = static_cast<TFlacDecoder*>(clientData);
    return self && self->fInputStream ? self : nullptr;
  }

  static FLAC__StreamDecoderReadStatus Read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                            void* clientData) {
    TFlacDecoder* self = Self(clientData);
    if (!self) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    try {
      const int64_t n = *bytes > 0 ? self->fInputStream->Read(buffer, static_cast<int64_t>(*bytes)) : 0;
      if (n > 0) {
        *bytes = static_cast<size_t>(n);
        // Fewer bytes than asked for are fine here; libFLAC calls again when it needs more.
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
      }
      *bytes = 0;
      self->fHitEndOfStream = true;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    } catch (...) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
  }

  static FLAC__StreamDecoderSeekStatus Seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* clientData) {
    TFlacDecoder* self = Self(clientData);
    if (!self) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    // With such an input libFLAC's seek fails, and DoPendingSeek then leaves the decoder at the
    // end.
    if (!self->fCanSeekInput) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    try {
      self->fInputStream->Seek(static_cast<int64_t>(offset), TDataStream::soBeginning);
      return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    } catch (...) {
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
  }

  static FLAC__StreamDecoderTellStatus Tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* clientData) {
    TFlacDecoder* self = Self(clientData);
    if (!self) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    try {
      *offset = static_cast<FLAC__uint64>(std::max<int64_t>(0, self->fInputStream->GetPosition()));
      return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    } catch (...) {
      return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }
  }

  static FLAC__StreamDecoderLengthStatus Length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* clientData) {
    TFlacDecoder* self = Self(clientData);
    if (!self) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    try {
      *length = static_cast<FLAC__uint64>(std::max<int64_t>(0, self->fInputStream->GetSize()));
      return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    } catch (...) {
      return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    }
  }

  // Answers from the flag that Read sets when the input gives no bytes, not by comparing position
  // and size. A missing stream counts as ended.
  static FLAC__bool Eof(const FLAC__StreamDecoder*, void* clientData) {
    TFlacDecoder* self = Self(clientData);
    return self ? self->fHitEndOfStream : true;
  }

  static FLAC__StreamDecoderWriteStatus Write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* clientData) {
    TFlacDecoder* self = Self(clientData);
    if (!self) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    try {
      return self->OnFrame(*frame, buffer);
    } catch (...) {
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
  }

  static void Metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* clientData) {
    TFlacDecoder* self = Self(clientData);
    if (!self) return;
    try {
      self->OnMetadata(*metadata);
    } catch (...) {
      // A failing event handler loses its event, not the audio.
    }
  }

  // Needs no input stream, so it does without Self. DecodeNextBlock stops on a nonzero status;
  // libFLAC's lost-sync status is 0, so decoding goes on after that one.
  static void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* clientData) {
    auto* self = static_cast<TFlacDecoder*>(clientData);
    if (self) self->fLastDecoderError = status;
  }
};

TFlacDecoder::TFlacDecoder(TDataStream* inputStream, bool freeInputStream, bool canSeekInput)
    : fInputStream(inputStream), fFreeInputStream(freeInputStream), fCanSeekInput(canSeekInput) {
  fFlac = FlacEntryPoints();
  // Without the entry point fFlacDecoder stays null, which ReadyDecoder reports as
  // kLibraryMissing.
  if (fFlac.FLAC__stream_decoder_new) fFlacDecoder = fFlac.FLAC__stream_decoder_new();
  fHitEndOfStream = fInputStream == nullptr;
}

TFlacDecoder::~TFlacDecoder() {
  // The decoder goes first, while the input stream that its callbacks use still exists.
  if (fFlacDecoder) fFlac.FLAC__stream_decoder_delete(fFlacDecoder);
  if (fFreeInputStream) {
    try {
      delete fInputStream;
    } catch (...) {
      // A destructor has no one to tell, and the stream is gone either way.
    }
  }
}

int64_t TFlacDecoder::TotalPcmBytes() const {
  // 441,000 stereo samples make 1,764,000 bytes at 16 bits and 3,528,000 at 32.
  return fDecodeTotalSamples * fDecodeChannels * (DitherTo16Bit ? 2 : 4);
}

// Rounds up to whole kilobytes, 5,000 to 5,120, and zeroes the buffer, so what it held is lost. A
// size of 0 leaves it empty, which OnFrame takes as no stream information yet.
void TFlacDecoder::AllocDecodeBuffer(size_t size) {
  fDecodeBuffer.assign((size + 1023) / 1024 * 1024, 0);
}

// After a failed initialization fDecoderReady stays false, so the next call, or the next Read,
// tries again and can throw again.
int TFlacDecoder::ReadyDecoder() {
  if (fDecoderReady) return fLastDecoderError;
  fTotalBytesRead = 0;
  int status = kLibraryMissing;
  if (fFlacDecoder) {
    // Without these libFLAC hands out the stream information only.
    fFlac.FLAC__stream_decoder_set_metadata_respond(fFlacDecoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    fFlac.FLAC__stream_decoder_set_metadata_respond(fFlacDecoder, FLAC__METADATA_TYPE_PICTURE);
    status = fFlac.FLAC__stream_decoder_init_stream(
        fFlacDecoder, &TFlacCallbacks::Read, &TFlacCallbacks::Seek, &TFlacCallbacks::Tell, &TFlacCallbacks::Length,
        &TFlacCallbacks::Eof, &TFlacCallbacks::Write, &TFlacCallbacks::Metadata, &TFlacCallbacks::Error, this);
  }
  if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    fLastDecoderError = status;
    throw EFlacDecoderError("Unable to initialize flac decoder, error code (" + std::to_string(status) + ").");
  }
  // Set before the metadata is read, so an event handler that calls ReadyDecoder gets the stored
  // error and not a second initialization.
  fDecoderReady = true;
  if (!fDecodeHasStreamInfo) ReadStreamInfo();
  // Without stream information the first frame has to supply the format. Its samples stay in the
  // buffer, and the first Read hands them out.
  if (!fDecodeHasStreamInfo) DecodeNextBlock();
  return 0;
}

bool TFlacDecoder::ReadStreamInfo() {
  const bool ok = fFlac.FLAC__stream_decoder_process_until_end_of_metadata(fFlacDecoder);
  // libFLAC can reach the end of the metadata without having met a STREAMINFO block, so the buffer
  // that OnMetadata allocates for one serves as the proof.
  fDecodeHasStreamInfo = ok && !fDecodeBuffer.empty() && fLastDecoderError == 0;
  return fDecodeHasStreamInfo;
}

void TFlacDecoder::OnMetadata(const FLAC__StreamMetadata& metadata) {
  switch (metadata.type) {
    case FLAC__METADATA_TYPE_STREAMINFO: {
      const auto& info = metadata.data.stream_info;
      // The rate of the unpacked audio, not of the FLAC data: 16 bits x 44,100 Hz x 2 channels is
      // 1,411,200. The 64-bit product lets the next line notice a value too large for 32 bits and
      // store 0.
      const uint64_t bitRate = uint64_t{info.bits_per_sample} * info.sample_rate * info.channels;
      fSourceBitRate = bitRate > UINT32_MAX ? 0 : static_cast<uint32_t>(bitRate);
      fDecodeBitsPerSample = DitherTo16Bit ? 16 : info.bits_per_sample;
      // TotalPcmBytes multiplies by at most 8 channels x 4 bytes, so a total capped at INT64_MAX /
      // 64 cannot overflow there.
      fDecodeTotalSamples = static_cast<int64_t>(std::min<uint64_t>(info.total_samples, INT64_MAX / 64));
      fDecodeSampleRate = info.sample_rate;
      fDecodeChannels = info.channels;
      // Four bytes per sample and room for one channel more than the frame has: 4,096 stereo
      // samples get 49,152 bytes and fill at most 32,768.
      AllocDecodeBuffer(size_t{info.max_blocksize} * 4 * (info.channels + 1));
      if (fFlacDecoderOnStreamInfo) fFlacDecoderOnStreamInfo(this, info);
      break;
    }
    case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
      const auto& vc = metadata.data.vorbis_comment;
      auto entry = [](const FLAC__StreamMetadata_VorbisComment_Entry& e) {
        return e.entry ? std::string(reinterpret_cast<const char*>(e.entry), e.length) : std::string();
      };
      // The vendor string becomes the first line, even when it is empty and comments follow. A
      // comment with line breaks inside it ends up as several entries.
      std::string text = entry(vc.vendor_string);
      for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) text += "\r\n" + entry(vc.comments[i]);
      // One line per line break (CR LF, LF or CR), as a string list loads text.
      fComments.clear();
      size_t at = 0;
      while (at < text.size()) {
        const size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) {
          fComments.push_back(text.substr(at));
          break;
        }
        fComments.push_back(text.substr(at, end - at));
        // CR LF is skipped as one break; taken singly, the two characters would put an empty entry
        // between neighbouring comments.
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
      }
      if (fFlacDecoderOnVorbisComments) fFlacDecoderOnVorbisComments(this, fComments);
      break;
    }
    case FLAC__METADATA_TYPE_PICTURE: {
      // Without a handler the picture is not even copied.
      if (!fFlacDecoderOnImage) break;
      const auto& p = metadata.data.picture;
      // Lives only for the duration of the event, so a handler that wants to keep the picture has
      // to copy it. It is rewound below so that reading starts at the first byte.
      TMemoryDataStream image;
      if (p.data && p.data_length) image.Write(p.data, p.data_length);
      image.SetPosition(0);
      const std::string mime = p.mime_type ? p.mime_type : "";
      const std::string description = p.description ? reinterpret_cast<const char*>(p.description) : "";
      fFlacDecoderOnImage(this, p.type, static_cast<int>(p.height), static_cast<int>(p.width),
                          static_cast<int>(p.depth), image, mime, description);
      break;
    }
    default: break;
  }
}

// Replaces the whole buffer with one frame, so a new frame may be asked for only when the earlier
// one has been read or is to be dropped.
FLAC__StreamDecoderWriteStatus TFlacDecoder::OnFrame(const FLAC__Frame& frame, const FLAC__int32* const buffer[]) {
  const FLAC__FrameHeader& h = frame.header;
  if (fSourceStartOfAudio < 0) fSourceStartOfAudio = fInputStream->GetPosition();
  if (fDecodeBuffer.empty()) {
    // A stream without stream information: the frame tells the format.
    const uint64_t bitRate = uint64_t{h.bits_per_sample} * h.sample_rate * h.channels;
    fSourceBitRate = bitRate > UINT32_MAX ? 0 : static_cast<uint32_t>(bitRate);
    fDecodeBitsPerSample = DitherTo16Bit ? 16 : h.bits_per_sample;
    fDecodeSampleRate = h.sample_rate;
    fDecodeChannels = h.channels;
    AllocDecodeBuffer(size_t{h.blocksize} * 4 * (h.channels + 1));
    fDecodeHasStreamInfo = true;
  }
  // STREAMINFO's maximum block size is only a claim: make room for this frame.
  const size_t need = size_t{h.blocksize} * h.channels * 4;
  // Growing clears the buffer, which is harmless at this point because the frame's samples are
  // written afterwards.
  if (need > fDecodeBuffer.size()) AllocDecodeBuffer(need);
  // Moves the sample's top bit to bit 31: 16-bit audio shifts by 16 and 24-bit by 8. A depth
  // outside 1 to 32 is not shifted, since a shift by 32 or more is undefined.
  const int shift = h.bits_per_sample >= 1 && h.bits_per_sample <= 32 ? 32 - static_cast<int>(h.bits_per_sample) : 0;
  // Cut to 16 bits here, where every frame passes: libFLAC also writes the
  // frame it lands in during a seek.
  const size_t sampleBytes = DitherTo16Bit ? 2 : 4;
  uint8_t* out = fDecodeBuffer.data();
  for (uint32_t i = 0; i < h.blocksize; ++i) {
    for (uint32_t c = 0; c < h.channels; ++c) {
      // The shift is done unsigned so that negative samples are well defined. The 24-bit value
      // 0x123456 becomes 0x12345600, and its upper half, 0x1234, is the 16-bit output.
      const auto v = static_cast<int32_t>(static_cast<uint32_t>(buffer[c][i]) << shift);
      if (DitherTo16Bit) {
        const auto top = static_cast<int16_t>(v >> 16);
        std::memcpy(out, &top, 2);
      } else {
        std::memcpy(out, &v, 4);
      }
      out += sampleBytes;
    }
  }
  fDecodeBufferUsed = size_t{h.blocksize} * h.channels * sampleBytes;
  fDecodeBufferRead = 0;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

bool TFlacDecoder::DecodeNextBlock() {
  fDecodeBufferUsed = 0;
  fDecodeBufferRead = 0;
  if (!fFlacDecoder || fLastDecoderError != 0 || fHitEndOfStream) return false;
  // One step of libFLAC may process a metadata block and yield no samples, so this repeats until
  // OnFrame has filled the buffer or decoding stops.
  while (fDecodeBufferUsed == 0 && fLastDecoderError == 0) {
    if (fFlac.FLAC__stream_decoder_get_state(fFlacDecoder) == FLAC__STREAM_DECODER_END_OF_STREAM) {
      // Flushing takes libFLAC out of its end state and back to looking for a frame, so that a
      // later seek can go on from here.
      fFlac.FLAC__stream_decoder_flush(fFlacDecoder);
      fHitEndOfStream = true;
      break;
    }
    // A failed step, such as a read callback that aborted, leaves the buffer empty, and Read sees
    // that as the end.
    if (!fFlac.FLAC__stream_decoder_process_single(fFlacDecoder)) break;
  }
  return fDecodeBufferUsed > 0;
}

void TFlacDecoder::DoPendingSeek(int64_t position) {
  fSeekRequired = false;
  position = std::max<int64_t>(0, position);
  // The byte position over the bytes of one sample frame (the same as the
  // position's share of the total samples, and known without a total).
  const int64_t frameBytes = int64_t{fDecodeChannels} * (DitherTo16Bit ? 2 : 4);
  // In 16-bit stereo a frame is 4 bytes, so byte 10,000 is sample 2,500.
  const int64_t sample = frameBytes > 0 ? position / frameBytes : 0;
  // The old block has to go before the seek: libFLAC delivers the frame it lands on through
  // OnFrame during the seek call, and clearing afterwards would throw away the audio wanted.
  fDecodeBufferUsed = 0;
  fDecodeBufferRead = 0;
  // The end flag answers libFLAC's end-of-input question: it must be clear
  // for the seek to read the stream again.
  fHitEndOfStream = false;
  if (!fFlac.FLAC__stream_decoder_seek_absolute(fFlacDecoder, static_cast<FLAC__uint64>(sample))) {
    // Nowhere to go on from (past the end, or a failed seek): no audio
    // from a wrong place, the decoder stands at the end.
    fFlac.FLAC__stream_decoder_flush(fFlacDecoder);
    fHitEndOfStream = true;
  }
  fTotalBytesRead = position;
}

int64_t TFlacDecoder::Read(void* buffer, int64_t count) {
  if (!fDecoderReady) ReadyDecoder();
  if (!fFlacDecoder || fLastDecoderError != 0 || count < 1) return 0;
  // Comes after ReadyDecoder, because turning bytes into samples needs the channel count.
  if (fSeekRequired) DoPendingSeek(fNewSeekPosition);
  if (!fDecodeHasStreamInfo) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  try {
    while (done < count) {
      // The rest of the current block is used up before another is decoded. With blocks of 16,384
      // bytes, a Read of 20,000 takes one whole block and 3,616 bytes of the next, and leaves
      // 12,768 for later.
      if (fDecodeBufferRead >= fDecodeBufferUsed && !DecodeNextBlock()) break;
      const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(fDecodeBufferUsed - fDecodeBufferRead));
      std::memcpy(out + done, fDecodeBuffer.data() + fDecodeBufferRead, static_cast<size_t>(n));
      fDecodeBufferRead += static_cast<size_t>(n);
      done += n;
    }
  } catch (...) {
    // A source or decoder that fails ends the audio: no bytes is how a
    // stream tells its reader so.
    return 0;
  }
  fTotalBytesRead += done;
  return done;
}

int64_t TFlacDecoder::Seek(int64_t offset, Origin origin) {
  // Zero until the stream information is known, or when it gives no total; a nonzero offset is
  // then clamped to the beginning.
  const int64_t total = TotalPcmBytes();
  // Counting from a pending target lets relative seeks add up: 1,000 and then 500 more gives
  // 1,500, although nothing has been decoded between them.
  const int64_t current = fSeekRequired ? fNewSeekPosition : fTotalBytesRead;
  int64_t target;
  if (offset != 0) {
    switch (origin) {
      case soBeginning: target = offset; break;
      case soCurrent: target = current + offset; break;
      case soEnd: target = total - offset; break;
      default: target = fTotalBytesRead; break;
    }
    target = std::clamp<int64_t>(target, 0, total);
  } else {
    // A zero offset from the current place or the end is a pure question: it returns the number
    // and leaves a pending seek as it was.
    if (origin == soCurrent) return current;
    if (origin == soEnd) return total;
    target = 0;
  }
  // A target equal to where reading stands cancels an earlier pending seek.
  fSeekRequired = target != fTotalBytesRead;
  if (fSeekRequired) fNewSeekPosition = target;
  return target;
}

}  // namespace tw
