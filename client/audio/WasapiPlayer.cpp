/*
 * Plays a data stream on one sound output, in shared or exclusive mode. PlayStream runs the whole
 * course: it opens the client, puts a converter in front of the source when the device does not
 * take the stream's format, fills the first buffer, and feeds the device in one of two loops until
 * the source is empty, playback is aborted or a call fails. HRES carries the result from step to
 * step, so a later step runs only while it is kAudioOk. Abort flags and the render event are how a
 * stop request reaches the loops.
 */
#include "client/audio/WasapiPlayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/Numbers.h"
#include "platform/thread/WorkerThread.h"

namespace tw {

using audio::kAudioOk;
using audio::AudioFailed;
using audio::ShareMode;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A copy of a format as the device interfaces hand them over: 18 bytes when
// cbSize exceeds the extensible part, else 18 + cbSize bytes.
TWaveFormatEXT CopyOfFormat(const TWaveFormatEXT& f) {
  auto bytes = f.ToBytes();
  // A cbSize of 22 gives 18 + 22 = 40 bytes; with 0 only the plain part is copied.
  size_t n = f.Format.cbSize > 22 ? TWaveFormatEXT::kPlainSize : TWaveFormatEXT::kPlainSize + f.Format.cbSize;
  return TWaveFormatEXT::FromBytes(bytes.data(), std::min(n, TWaveFormatEXT::kSize));
}

}  // namespace

TWaveFormatEXT WaveFormatOfPcm(const audio::PcmFormat& format, bool extensible) {
  TWaveFormatEXT f;
  const uint16_t tag = format.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  const auto align = uint16_t(format.BlockAlign());
  // One bit for each channel from the lowest up: 2 channels give 0x3, 6 give 0x3F, and 11 or more
  // stop at 0x7FF.
  const uint32_t mask = format.channels == 1 ? 1u : format.channels >= 11 ? 0x7FFu : (1u << format.channels) - 1;
  f.SetFormatExt(extensible ? WAVE_FORMAT_EXTENSIBLE : tag, format.channels, align, format.sampleRate,
                 format.bitsPerSample, TWaveFormatEXTChannels::FromMask(mask));
  f.SubFormat = WaveSubFormatGuid(tag);
  // A plain header has no extensible part, so those fields go back to zero after SetFormatExt.
  if (!extensible) {
    f.Format.cbSize = 0;
    f.wValidBitsPerSample = 0;
    f.dwChannelMask = 0;
    f.SubFormat = TGuid{};
  }
  return f;
}

// Accepts integer PCM and float, given either by the plain tag or by the extensible subformat;
// other formats give nullopt. The sample size is that of the container, so 16 valid bits in a
// 32-bit container count as 32.
std::optional<audio::PcmFormat> PcmOfWaveFormat(const TWaveFormatEXT& format) {
  const auto& f = format.Format;
  bool isFloat;
  if (f.wFormatTag == WAVE_FORMAT_PCM) isFloat = false;
  else if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) isFloat = true;
  else if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.SubFormat == WaveSubFormatGuid(WAVE_FORMAT_PCM)) isFloat = false;
  else if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.SubFormat == WaveSubFormatGuid(WAVE_FORMAT_IEEE_FLOAT)) isFloat = true;
  else return std::nullopt;
  return audio::PcmFormat{f.nSamplesPerSec, f.nChannels, f.wBitsPerSample, isFloat};
}

TWasapiPlayer::TWasapiPlayer(const std::string& playerEndpointId)
    : fRenderEvent(std::make_shared<TEvent>(false)) {
  HRES = audio::RenderClient::Activate(playerEndpointId, &fAudioClient);
  // If activation fails, InitPlayer returns early and HRES still holds the reason from here.
  fPlayerActive = HRES == kAudioOk && fAudioClient;
}

TWasapiPlayer::~TWasapiPlayer() {
  fAudioClient.reset();
  fTPCMRateConverter.reset();
}

std::string TWasapiPlayer::ErrorText() const {
  if (HRES == kAudioOk) return {};
  if (!fAudioClient) return "there is no such sound output";
  std::string text = fAudioClient->ErrorText();
  if (!text.empty()) return text;
  // kTimedOut has two sources: MakeConverter sets it before fPlayerInitialized is true, the
  // exclusive loop sets it when the device sends no event. The flag tells them apart.
  if (HRES == kTimedOut)
    return fPlayerInitialized ? "the sound output stopped asking for audio"
                              : "the stream's format cannot be converted for the sound output";
  char code[16];
  std::snprintf(code, sizeof code, "%08X", unsigned(HRES));
  return std::string("the sound output refused the stream (error 0x") + code + ")";
}

void TWasapiPlayer::Abort() {
  // Only the first call acts. The flag is set before the event, so an exclusive loop woken by it
  // finds the abort when it checks.
  if (fAbortCalled.exchange(true)) return;
  fAbortPlayback = true;
  fRenderEvent->Set();
}

bool TWasapiPlayer::Aborted() const { return fAbortPlayback || (fExternalAbort && fExternalAbort->load()); }

void TWasapiPlayer::ReportStatus() {
  if (fWasapiPlayerReadStatusProc) fWasapiPlayerReadStatusProc(this, fPlayerBytesPerSecond, fPlayerBytesPlayed);
}

// Takes ten default periods and rounds the buffer up to a multiple of 128 bytes. With a period of
// 100,000 (10 ms) at 44,100 Hz and 4 bytes a frame, 1,000,000 units hold 17,640 bytes; these
// become 17,664, or 4,416 frames, which last 1,001,361 units. At 48,000 Hz the 19,200 bytes
// already fit and the duration stays 1,000,000.
int64_t TWasapiPlayer::AlignedBufferDuration(int64_t defaultPeriod, const TWaveFormatEXT& format) {
  const int64_t rate = format.Format.nSamplesPerSec;
  const int64_t align = format.Format.nBlockAlign;
  int64_t period = 10 * defaultPeriod;
  int64_t bytes = period * rate * align / audio::kReferenceTimePerSecond;
  if (bytes % 128 == 0 || rate == 0 || align == 0) return period;
  bytes = (bytes + 127) / 128 * 128;
  const int64_t frames = bytes / align;
  return RoundHalfEven(double(frames) * double(audio::kReferenceTimePerSecond) / double(rate));
}

int64_t TWasapiPlayer::GetAlignedBufferDuration(const TWaveFormatEXT& format) {
  int64_t defaultPeriod = 0, minimumPeriod = 0;
  if (AudioFailed(fAudioClient->GetDevicePeriod(&defaultPeriod, &minimumPeriod))) return 0;
  return AlignedBufferDuration(defaultPeriod, format);
}

bool TWasapiPlayer::InitializeClient(ShareMode mode, uint32_t flags, int64_t duration, const TWaveFormatEXT& format) {
  std::optional<audio::PcmFormat> pcm = PcmOfWaveFormat(format);
  HRES = pcm ? fAudioClient->Initialize(mode, flags, duration, duration, *pcm) : audio::kAudioUnsupportedFormat;
  if (HRES != kAudioOk) return false;
  // Both values describe the format the device accepted, which is the converter's output when
  // there is one. Byte counts and the reported rate are therefore in device bytes, not source
  // bytes.
  fAudioFrameBytes = format.Format.nBlockAlign;
  fPlayerBytesPerSecond = format.Format.nAvgBytesPerSec;
  return true;
}

void TWasapiPlayer::MakeConverter(const TWaveFormatEXT& format, TDataStream* stream) {
  try {
    fTPCMRateConverter = std::make_unique<TPCMRateConverter>(format, fSharedMixFormat, stream, stream->GetSize(),
                                                             fPlayerBufferFrameSize, true);
  } catch (const std::exception&) {
    // A converter that cannot be made is reported through HRES instead of an exception, so
    // InitPlayer's callers see it like a refused format.
    HRES = kTimedOut;
  }
}

int32_t TWasapiPlayer::InitSharedPlayer(TWaveFormatEXT* format, TDataStream* stream) {
  if (format->Format.wFormatTag == WAVE_FORMAT_PCM) format->Format.cbSize = 0;
  fAbortPlayback = false;

  bool haveMix = false, haveProposal = false;
  audio::PcmFormat mix;
  if (fAudioClient->GetMixFormat(&mix) == kAudioOk) {
    // The mix format is the fallback; a closer format proposed by the device replaces it below.
    fSharedMixFormat = CopyOfFormat(WaveFormatOfPcm(mix, true));
    haveMix = true;
  }
  std::optional<audio::PcmFormat> own = PcmOfWaveFormat(*format);
  std::optional<audio::PcmFormat> closest;
  HRES = own ? fAudioClient->IsFormatSupported(ShareMode::Shared, *own, &closest) : audio::kAudioUnsupportedFormat;
  const bool direct = HRES == kAudioOk;
  if (!direct && closest) {
    haveProposal = true;
    TWaveFormatEXT proposal = WaveFormatOfPcm(*closest, true);
    const uint16_t tag = proposal.Format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && proposal.Format.cbSize == 22) {
      fSharedMixFormat = proposal;
    } else if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) {
      fSharedMixFormat = TWaveFormatEXT{};
      fSharedMixFormat.Format = proposal.Format;
      fSharedMixFormat.Format.cbSize = 0;
    }
  }
  if (haveProposal || haveMix) HRES = kAudioOk;  // a refused stream format is no failure then
  // Reached with a failure only when the stream's format is refused and there is neither a
  // proposal nor a mix format to convert to.
  if (HRES != kAudioOk) return HRES;

  const int64_t duration = GetAlignedBufferDuration(*format);
  if (!InitializeClient(ShareMode::Shared, 0, duration, direct ? *format : fSharedMixFormat)) return HRES;
  HRES = fAudioClient->GetBufferSize(&fPlayerBufferFrameSize);
  if (HRES != kAudioOk) return HRES;
  return FinishInit(direct, *format, stream);
}

int32_t TWasapiPlayer::FinishInit(bool direct, const TWaveFormatEXT& format, TDataStream* stream) {
  if (!direct) {
    // The converter is built with fPlayerBufferFrameSize and fSharedMixFormat, so both must be
    // settled before this call.
    MakeConverter(format, stream);
    if (!fTPCMRateConverter) return HRES;
  }
  fPlayerInitialized = true;  // the render client is there with the stream
  return HRES;
}

int32_t TWasapiPlayer::InitExclusivePlayer(TWaveFormatEXT* format, TDataStream* stream) {
  if (format->Format.wFormatTag == WAVE_FORMAT_PCM) format->Format.cbSize = 0;
  fAbortPlayback = false;
  const uint32_t flags = audio::kStreamFlagsEventCallback;

  // The stream's own format is tried first; only if the device refuses it does the search for a
  // format to convert to begin.
  bool direct = InitializeClient(ShareMode::Exclusive, flags, GetAlignedBufferDuration(*format), *format);
  if (!direct) {
    const int32_t refusal = HRES;
    std::optional<audio::PcmFormat> own = PcmOfWaveFormat(*format);
    std::optional<audio::PcmFormat> closest;
    if (own) fAudioClient->IsFormatSupported(ShareMode::Exclusive, *own, &closest);
    const uint16_t bits = format->Format.wBitsPerSample;
    if (closest) {
      fSharedMixFormat = CopyOfFormat(WaveFormatOfPcm(*closest, true));
      if (!InitializeClient(ShareMode::Exclusive, flags, GetAlignedBufferDuration(fSharedMixFormat), fSharedMixFormat))
        return HRES;
    } else if (format->Format.wFormatTag == WAVE_FORMAT_PCM && (bits == 8 || bits == 16 || bits == 20 || bits == 24)) {
      // The stream's samples in a 32-bit container.
      TWaveFormatEXT f;
      f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      f.Format.nChannels = format->Format.nChannels;
      f.Format.nSamplesPerSec = format->Format.nSamplesPerSec;
      f.Format.wBitsPerSample = 32;
      f.Format.cbSize = 22;
      // For 16-bit stereo at 44,100 Hz this gives 8 bytes a frame and 352,800 bytes a second, with
      // 16 valid bits in each 32-bit sample.
      f.Format.nBlockAlign = uint16_t(4 * f.Format.nChannels);
      f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
      f.wValidBitsPerSample = bits;
      f.SetChannels({cmFL, cmFR});
      f.SubFormat = WaveSubFormatGuid(WAVE_FORMAT_PCM);
      fSharedMixFormat = f;
      if (!InitializeClient(ShareMode::Exclusive, flags, GetAlignedBufferDuration(fSharedMixFormat), fSharedMixFormat))
        return HRES;
    } else {
      HRES = refusal;
      return HRES;
    }
  }
  HRES = fAudioClient->GetBufferSize(&fPlayerBufferFrameSize);
  if (HRES != kAudioOk) return HRES;
  // Clears an earlier signal, so that the first wait of the loop does not return on it. The event
  // has to be in place before the client is started.
  fRenderEvent->Reset();
  HRES = fAudioClient->SetEventHandle(fRenderEvent);
  if (HRES != kAudioOk) return HRES;
  return FinishInit(direct, *format, stream);
}

int32_t TWasapiPlayer::InitPlayer(bool shared, TWaveFormatEXT* format, TDataStream* stream) {
  if (!fPlayerActive || !fAudioClient) return HRES;
  HRES = shared ? InitSharedPlayer(format, stream) : InitExclusivePlayer(format, stream);
  // The first report gives the handler the byte rate before any audio is played.
  if (HRES == kAudioOk) ReportStatus();
  return HRES;
}

int32_t TWasapiPlayer::PlayStream(bool shared, TWaveFormatEXT* format, TDataStream* stream, bool freeStream) {
  fFreeSourceStream = freeStream;
  TDataStream* s = stream;
  bool started = false;
  // Frees what was played: the converter (which frees the source) or the
  // stream itself; also when an exception leaves.
  auto release = [&] {
    // When the stream is not to be freed, the converter is kept as well. Otherwise exactly one of
    // the two is deleted here, since the converter frees its source and a second delete would free
    // it twice.
    if (!fFreeSourceStream) return;
    if (fTPCMRateConverter) fTPCMRateConverter.reset();
    else delete stream;
  };
  try {
    InitPlayer(shared, format, stream);
    if (HRES == kAudioOk && fPlayerInitialized) {
      // From here on the loops read converted samples through the same interface as the plain
      // stream.
      if (fTPCMRateConverter) s = fTPCMRateConverter.get();
      uint8_t* data = nullptr;
      // The whole buffer is filled before the client starts, so the device has audio from its
      // first moment.
      HRES = fAudioClient->GetBuffer(fPlayerBufferFrameSize, &data);
      if (HRES == kAudioOk) {
        int64_t n = std::max<int64_t>(0, s->Read(data, int64_t(fPlayerBufferFrameSize) * fAudioFrameBytes));
        HRES = fAudioClient->ReleaseBuffer(uint32_t(n / fAudioFrameBytes), 0);
      }
      if (HRES == kAudioOk) {
        started = true;
        HRES = shared ? PlaySharedLoop(s) : PlayExclusiveLoop(s);
      }
      if (started) {
        // After an abort a silent buffer is offered before stopping; if the device does not give
        // the buffer, this is skipped.
        if (Aborted() && HRES == kAudioOk) {
          uint8_t* silence = nullptr;
          if (fAudioClient->GetBuffer(fPlayerBufferFrameSize, &silence) == kAudioOk)
            fAudioClient->ReleaseBuffer(fPlayerBufferFrameSize, audio::kBufferFlagsSilent);
        }
        fAudioClient->Stop();
      }
    }
  } catch (...) {
    // Stops the device before the source is freed, then passes the exception on.
    if (started) fAudioClient->Stop();
    release();
    throw;
  }
  release();
  return HRES;
}

int32_t TWasapiPlayer::PlaySharedLoop(TDataStream* s) {
  audio::RealtimeScheduling proAudio;
  bool clientStarted = false, goOn = true;
  while (!Aborted() && HRES == kAudioOk && goOn) {
    uint32_t padding = 0;
    HRES = fAudioClient->GetCurrentPadding(&padding);
    if (HRES != kAudioOk) break;
    // Padding is what is queued but not yet played: with a buffer of 4,410 frames and 1,000
    // queued, 3,410 can be written.
    const uint32_t free = fPlayerBufferFrameSize > padding ? fPlayerBufferFrameSize - padding : 0;
    if (free > fAudioFrameBytes) {
      uint8_t* data = nullptr;
      HRES = fAudioClient->GetBuffer(free, &data);
      if (HRES != kAudioOk) break;
      int64_t n = 0;
      try {
        n = std::max<int64_t>(0, s->Read(data, int64_t(free) * fAudioFrameBytes));
      } catch (...) {
        // A buffer obtained from the client must be given back before the next one is requested;
        // releasing 0 frames returns it without playing anything.
        fAudioClient->ReleaseBuffer(0, 0);
        throw;
      }
      fPlayerBytesPlayed += n;
      ReportStatus();
      const auto frames = uint32_t(n / fAudioFrameBytes);
      if (frames >= 1) {
        HRES = fAudioClient->ReleaseBuffer(frames, 0);
      } else {
        // The source is empty: the free space is filled with silence and this is the last pass.
        HRES = fAudioClient->ReleaseBuffer(free, audio::kBufferFlagsSilent);
        goOn = false;
      }
    } else {
      SleepMs(2);
    }
    // The client starts once, at the end of the first pass. An error from the writing above is
    // kept rather than overwritten by the result of Start.
    if (!clientStarted) {
      clientStarted = true;
      int32_t r = fAudioClient->Start();
      if (HRES == kAudioOk) HRES = r;
    }
  }
  WaitForTheEnd();
  return HRES;
}

int32_t TWasapiPlayer::PlayExclusiveLoop(TDataStream* s) {
  const int64_t bufferBytes = int64_t(fPlayerBufferFrameSize) * fAudioFrameBytes;
  std::vector<uint8_t> transfer(size_t(bufferBytes) + 1024);
  HRES = fAudioClient->Start();
  audio::RealtimeScheduling proAudio;
  int64_t lastRead = 1;
  while (!Aborted() && HRES == kAudioOk && lastRead >= 1) {
    // Reading into the transfer buffer happens before the wait, so only a copy remains once the
    // device asks. An exception from Read also leaves no device buffer open.
    lastRead = std::max<int64_t>(0, s->Read(transfer.data(), bufferBytes));
    if (!fRenderEvent->WaitFor(kExclusiveWaitMs)) {
      HRES = kTimedOut;
      break;
    }
    // Abort sets the same event, so a wake-up is not always a request for audio.
    if (Aborted()) break;
    uint8_t* data = nullptr;
    HRES = fAudioClient->GetBuffer(fPlayerBufferFrameSize, &data);
    if (HRES != kAudioOk) break;
    const auto frames = uint32_t(lastRead / fAudioFrameBytes);
    if (frames >= 1) {
      std::memcpy(data, transfer.data(), size_t(frames) * fAudioFrameBytes);
      HRES = fAudioClient->ReleaseBuffer(frames, 0);
      fPlayerBytesPlayed += lastRead;
      ReportStatus();
    } else {
      // With less than one whole frame read, the device still gets its full buffer, as silence. A
      // read of 0 then ends the loop.
      HRES = fAudioClient->ReleaseBuffer(fPlayerBufferFrameSize, audio::kBufferFlagsSilent);
    }
  }
  WaitForTheEnd();
  return HRES;
}

// Lets the queued frames play out, so that the Stop in PlayStream does not cut off the end. After
// an error or an abort there is no waiting, and a failed padding query ends it without changing
// HRES.
void TWasapiPlayer::WaitForTheEnd() {
  if (HRES != kAudioOk) return;
  while (!Aborted()) {
    uint32_t padding = 0;
    if (fAudioClient->GetCurrentPadding(&padding) != kAudioOk || padding == 0) return;
    SleepMs(1);
  }
}

}  // namespace tw
