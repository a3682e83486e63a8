#pragma once
// Plays one PCM stream to its end on one render endpoint, in shared mode (in
// the endpoint's mix format) or exclusive mode (in a format the device
// takes). When the endpoint does not take the stream's format as it is, a
// TPCMRateConverter sits between the stream and the device.
//
// Results are those of the render client (platform/audio/Endpoint.h), and 1
// when a wait for the device timed out or no converter could be made.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/DataStream.h"
#include "platform/audio/RenderClient.h"
#include "client/audio/RateConverter.h"
#include "client/audio/WaveFormatExt.h"

namespace tw {

// (sender, bytes per second of what the device plays, bytes played so far)
using TWasapiPlayerReadStatusProc =
    std::function<void(void* sender, const int64_t bytesPerSecond, const int64_t currentBytesRead)>;

// The wave format record that describes a format of the sound layer: plain
// PCM or float (cbSize 0) or extensible (cbSize 22).
TWaveFormatEXT WaveFormatOfPcm(const audio::PcmFormat& format, bool extensible);
// The sound layer's format of a wave format record; nullopt for tags it does not describe.
std::optional<audio::PcmFormat> PcmOfWaveFormat(const TWaveFormatEXT& format);

class TWasapiPlayer {
 public:
  static constexpr uint32_t kExclusiveWaitMs = 2000;  // device events missing this long end the playback
  static constexpr int32_t kTimedOut = 1;

  // Activates a client on the endpoint ("" the default one); failures stay in the result.
  explicit TWasapiPlayer(const std::string& playerEndpointId);
  ~TWasapiPlayer();
  TWasapiPlayer(const TWasapiPlayer&) = delete;
  TWasapiPlayer& operator=(const TWasapiPlayer&) = delete;

  // Plays the stream (described by format; a plain PCM format gets cbSize 0
  // in place) to its end or until Abort, in the calling thread. With
  // freeStream the player frees what it played when it returns; without it
  // the caller keeps the stream, except that a converter made for it owns it
  // and frees it when the player is destroyed.
  int32_t PlayStream(bool shared, TWaveFormatEXT* format, TDataStream* stream, bool freeStream);
  // Ends the playback soon; once only, from any thread.
  void Abort();
  // A flag the player also ends on (the player thread's own); it must outlive the player.
  void SetExternalAbort(const std::atomic<bool>* flag) { fExternalAbort = flag; }

  int64_t BytesPerSecond() const { return fPlayerBytesPerSecond; }
  int64_t BytesPlayed() const { return fPlayerBytesPlayed; }
  void SetOnReadStatusProc(TWasapiPlayerReadStatusProc proc) { fWasapiPlayerReadStatusProc = std::move(proc); }
  int32_t Result() const { return HRES; }
  // Why the playback failed, naming the device and the system's reason;
  // empty when the result is no failure.
  std::string ErrorText() const;
  bool PlayerActive() const { return fPlayerActive; }
  bool PlayerInitialized() const { return fPlayerInitialized; }
  bool HasConverter() const { return fTPCMRateConverter != nullptr; }
  uint32_t AudioFrameBytes() const { return fAudioFrameBytes; }
  uint32_t PlayerBufferFrameSize() const { return fPlayerBufferFrameSize; }
  const TWaveFormatEXT& SharedMixFormat() const { return fSharedMixFormat; }

  // The buffer duration (100-ns units) for a format: ten default device
  // periods, stretched so that the buffer's bytes are a multiple of 128.
  static int64_t AlignedBufferDuration(int64_t defaultPeriod, const TWaveFormatEXT& format);
  // The same with the client's device period; 0 when it cannot be had.
  int64_t GetAlignedBufferDuration(const TWaveFormatEXT& format);

 private:
  bool Aborted() const;
  int32_t InitPlayer(bool shared, TWaveFormatEXT* format, TDataStream* stream);
  int32_t InitSharedPlayer(TWaveFormatEXT* format, TDataStream* stream);
  int32_t InitExclusivePlayer(TWaveFormatEXT* format, TDataStream* stream);
  bool InitializeClient(audio::ShareMode mode, uint32_t flags, int64_t duration, const TWaveFormatEXT& format);
  void MakeConverter(const TWaveFormatEXT& format, TDataStream* stream);
  // The converter when the device plays another format; then initialised.
  int32_t FinishInit(bool direct, const TWaveFormatEXT& format, TDataStream* stream);
  int32_t PlaySharedLoop(TDataStream* s);
  int32_t PlayExclusiveLoop(TDataStream* s);
  void WaitForTheEnd();
  void ReportStatus();

  int32_t HRES = audio::kAudioOk;
  std::unique_ptr<audio::RenderClient> fAudioClient;
  bool fPlayerActive = false;
  bool fPlayerInitialized = false;
  std::shared_ptr<TEvent> fRenderEvent;
  std::unique_ptr<TPCMRateConverter> fTPCMRateConverter;
  int64_t fPlayerBytesPerSecond = 1;
  int64_t fPlayerBytesPlayed = 0;
  TWasapiPlayerReadStatusProc fWasapiPlayerReadStatusProc;
  bool fFreeSourceStream = false;
  std::atomic<bool> fAbortPlayback{false};
  std::atomic<bool> fAbortCalled{false};
  const std::atomic<bool>* fExternalAbort = nullptr;
  TWaveFormatEXT fSharedMixFormat;  // what the device plays when it is not the stream's format
  uint32_t fPlayerBufferFrameSize = 0;
  uint32_t fAudioFrameBytes = 0;
};

}  // namespace tw
