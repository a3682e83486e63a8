#include "client/logger/PlayObjectsById.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "core/Files.h"
#include "core/TextCodec.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/MadMp3DecoderStream.h"
#include "client/audio/MpegStreamDeblocker.h"
#include "client/audio/WindowsAudioDecoder.h"
#include "client/logger/SentrovaRequestModule.h"
#include "client/net/HttpClientStream.h"
#include "shared/web/HttpDate.h"

namespace tw {

TPlayObjectsById::TPlayObjectsById(TSentrovaRequestMod& Requests, TAudioPlaybackModule& Playback)
    : fRequests(Requests), fPlayback(Playback) {}

bool TPlayObjectsById::LastModifiedOf(const std::vector<std::string>& ResponceHeaders, DayTime& Value) {
  static constexpr std::string_view kName = "last-modified: ";
  for (const std::string& line : ResponceHeaders) {
    if (line.size() < kName.size() || !SameTextIgnoreCase(std::string_view(line).substr(0, kName.size()), kName))
      continue;
    // The line must split at ": " into exactly two parts.
    const size_t first = line.find(": ");
    if (line.find(": ", first + 2) != std::string::npos) return false;
    try {
      Value = GMTStrToDateTime(Trim(std::string_view(line).substr(first + 2)));
      return true;
    } catch (const std::exception&) {
      return false;  // a date that does not read counts as none
    }
  }
  return false;
}

bool TPlayObjectsById::PlayServerUrl(const void* RequestForm, const std::string& Url, const std::string& Caption,
                                     DayTime& ClipStart) {
  fLastError.clear();
  std::unique_ptr<TClientHttpStream> http = fRequests.BuildConnector();
  const auto started = std::chrono::steady_clock::now();
  const auto timeOut = std::chrono::milliseconds(http->RequestTimeOut());
  if (!http->Get(Url, nullptr, false) || http->ResponceCode() != 200) {
    fLastError = TSentrovaRequestMod::FailureOf(*http);
    return false;
  }
  DayTime start = 0;
  if (LastModifiedOf(http->ResponceHeaders(), start)) ClipStart = start;

  // The chain owns its source at every step: a stage that raises frees
  // what it was given. Its first reads (the frame search, the decoder's
  // first frame) still belong to the request and its time-out.
  const int64_t size = http->ResponceContentLength();
  TClientHttpStream* source = http.get();
  std::unique_ptr<TMadMp3Decoder> decoder;
  try {
    std::unique_ptr<TMpegDeblockedStream> frames(new TMpegDeblockedStream(http.release(), size, true));
    decoder.reset(new TMadMp3Decoder(frames.release(), size, false, true, true));
  } catch (const std::exception&) {
    // The source is gone with the chain; a search that ran out of time
    // found no frame because the server sent none in time.
    if (timeOut.count() > 0 && std::chrono::steady_clock::now() - started >= timeOut) {
      fLastError = kHttpNoAnswerInTime;
      return false;
    }
    throw;
  }
  if (source->TimedOut()) {
    fLastError = kHttpNoAnswerInTime;
    return false;
  }
  // From here on the player reads at the pace of the audio.
  source->SetDeadline(0);
  const int64_t pcmSize = decoder->GetSize();
  const bool stereo = decoder->Channels() > 1;
  const auto rate = static_cast<uint32_t>(decoder->SampleRate());
  if (!fPlayback.PlayPCM16Stream(RequestForm, Caption, 1, decoder.get(), pcmSize, stereo, rate, PLAY_PROJECT, 0))
    return false;  // not taken: the chain goes here
  decoder.release();
  fPlayObjectKind = pok_ServerAudio;
  fRequestForm = RequestForm;
  fPlayObjectUri = Url;
  return true;
}

bool TPlayObjectsById::PlayLocalFile(const void* RequestForm, const std::string& aMediaUri, double Fraction) {
  if (aMediaUri.empty()) return false;
  auto decoder = std::make_unique<TWindowsAudioDecoder>(aMediaUri);
  if (decoder->InitDecoder() != TWindowsAudioDecoder::adOk) return false;
  const int64_t size = decoder->GetSize();
  const int64_t start = Fraction > 0 ? static_cast<int64_t>(std::trunc(std::min(Fraction, 1.0) * double(size))) : 0;
  const bool stereo = decoder->SourceChannelCount() > 1;
  const auto rate = static_cast<uint32_t>(decoder->SourceSampleRate());
  if (!fPlayback.PlayPCM16Stream(RequestForm, ExtractFileName(aMediaUri), -1, decoder.get(), size, stereo, rate,
                                 PLAY_FILE, start))
    return false;
  decoder.release();
  fPlayObjectKind = pok_LocalFile;
  fRequestForm = RequestForm;
  fPlayObjectUri = aMediaUri;
  return true;
}

void TPlayObjectsById::StopPlayObject() {
  fPlayback.StopPlayer();
  fPlayObjectKind = pok_None;
}

bool TPlayObjectsById::IsPlayingLocalFile() const {
  return fPlayObjectKind == pok_LocalFile && fPlayback.PlayerActive();
}

bool TPlayObjectsById::RepositionLocalFile(double Fraction) {
  if (!IsPlayingLocalFile()) return false;
  const std::string name = fPlayObjectUri;  // PlayLocalFile replaces it
  return PlayLocalFile(fPlayback.RequestForm(), name, Fraction);
}

}  // namespace tw
