#pragma once
// The render side of a sound endpoint, in the shape of the Windows audio
// client: a stream is initialised in shared mode (in the endpoint's mix
// format, which is a setting) or exclusive mode (any format the device
// takes), and fed through a buffer of a fixed number of frames: GetBuffer
// hands out room for frames, ReleaseBuffer queues them (or silence), and
// the padding counts the frames queued but not yet played. Start and Stop
// run and pause the device; a wake event, when set, is signalled at Start
// and whenever the device has played a packet.
//
// Works over any output of the current backend (ALSA or virtual); each
// released packet becomes one device buffer. The volume and mute of the
// endpoint (Endpoint.h) are applied to the samples, and the meter is fed
// with their peaks as the device plays them.
//
//   [render]                 # in the sound settings file
//   mix_rate = 48000         # the shared-mode mix format
//   mix_channels = 2
//   mix_sample = s16         # s16 | s32 | float
//   period_ms = 10           # the default device period
//   min_period_ms = 3        # the minimum device period
//
// A client is used by one thread; only the device's own thread calls in
// beside it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioSettings.h"
#include "platform/audio/Endpoint.h"

namespace tw {
class TEvent;  // platform/thread: the wake event is an auto-reset one
}

namespace tw::audio {

enum class ShareMode { Shared, Exclusive };
inline constexpr uint32_t kStreamFlagsEventCallback = 0x40000;  // Initialize: signal the wake event
inline constexpr uint32_t kBufferFlagsSilent = 0x2;             // ReleaseBuffer: play silence instead
inline constexpr int64_t kReferenceTimePerSecond = 10000000;    // durations are in 100-ns units

// The [render] section of the sound settings.
RenderSettings ReadRenderSettings(const AudioSettings& s);

class RenderClient {
 public:
  // A client on the render endpoint with this id (ListEndpoints), or on the
  // default one for "", of the current backend. kAudioNotFound for an id
  // that is not listed.
  static int32_t Activate(const std::string& endpointId, std::unique_ptr<RenderClient>* out);
  // The same by index on a given backend (-1: the default output).
  static int32_t Activate(std::shared_ptr<AudioBackend> backend, int index, std::unique_ptr<RenderClient>* out);
  ~RenderClient();
  RenderClient(const RenderClient&) = delete;
  RenderClient& operator=(const RenderClient&) = delete;

  int32_t GetMixFormat(PcmFormat* format) const;
  // Shared mode: kAudioOk for the mix format; for any other valid format
  // kAudioFalse with the mix format as the closest match. Exclusive mode:
  // kAudioOk when the device opens in the format, else
  // kAudioUnsupportedFormat (never a closest match). Formats that are not
  // 8/16/24/32-bit integers or 32-bit floats: kAudioUnsupportedFormat.
  int32_t IsFormatSupported(ShareMode mode, const PcmFormat& format, std::optional<PcmFormat>* closest);
  int32_t GetDevicePeriod(int64_t* defaultPeriod, int64_t* minimumPeriod) const;
  // Opens the device for the stream. The buffer holds bufferDuration (100-ns
  // units) of frames; shared mode takes at least the default period,
  // exclusive mode refuses less than the minimum period and, with
  // kStreamFlagsEventCallback, a periodicity other than 0 or the duration.
  // An exclusive event-driven stream may queue two buffers (the device's
  // double buffer): the event asks for the next whole one.
  int32_t Initialize(ShareMode mode, uint32_t streamFlags, int64_t bufferDuration, int64_t periodicity,
                     const PcmFormat& format);
  int32_t GetBufferSize(uint32_t* frames) const;
  int32_t GetCurrentPadding(uint32_t* frames) const;
  int32_t SetEventHandle(std::shared_ptr<TEvent> event);
  // Room for `frames` frames, valid until ReleaseBuffer; kAudioBufferTooLarge
  // when fewer are free. ReleaseBuffer queues the first `frames` of them
  // (0 queues nothing); with kBufferFlagsSilent they play as silence.
  int32_t GetBuffer(uint32_t frames, uint8_t** data);
  int32_t ReleaseBuffer(uint32_t frames, uint32_t flags);
  int32_t Start();
  int32_t Stop();   // kAudioFalse when not running; the queued frames stay
  int32_t Reset();  // drops the queued frames; only while stopped

  // Why the stream failed (a device that could not be opened, or was lost),
  // naming the device and the system's reason; empty while it works.
  std::string ErrorText() const;

  const std::shared_ptr<AudioEndpoint>& Endpoint() const { return fEndpoint; }
  const PcmFormat& StreamFormat() const { return fFormat; }

 private:
  // What GetBuffer hands out; released, it goes to the device as chunks of
  // at most one device period (an event-driven exclusive stream: one chunk),
  // so that the padding falls as the device plays.
  struct Packet;
  struct Chunk {
    AudioBuffer header;
    Packet* packet = nullptr;
    uint32_t frames = 0;
    std::vector<float> peaks;
    bool queued = false;
  };
  struct Packet {
    std::vector<uint8_t> data;
    std::vector<Chunk> chunks;
    uint32_t outstanding = 0;  // chunks the device still holds
  };

  RenderClient(std::shared_ptr<AudioBackend> backend, int index, std::shared_ptr<AudioEndpoint> endpoint);
  void OnDevice(DeviceEvent ev, AudioBuffer* b);
  void ApplyGainAndMeasure(uint8_t* samples, uint32_t frames, std::vector<float>& peaks);
  uint32_t Capacity() const;

  const std::shared_ptr<AudioBackend> fBackend;
  const int fIndex;
  const std::shared_ptr<AudioEndpoint> fEndpoint;
  const RenderSettings fSettings;

  // Set by Initialize, read-only afterwards.
  bool fInitialized = false;
  ShareMode fMode = ShareMode::Shared;
  uint32_t fFlags = 0;
  PcmFormat fFormat{};
  uint32_t fBufferFrames = 0;
  uint32_t fChunkFrames = 0;
  std::unique_ptr<OutputDevice> fDevice;

  std::shared_ptr<TEvent> fEvent;
  bool fStarted = false;

  mutable std::mutex fM;  // what the device's thread touches
  std::vector<std::unique_ptr<Packet>> fPackets;
  std::vector<Packet*> fFree;
  Packet* fPending = nullptr;  // handed out by GetBuffer
  uint32_t fPendingFrames = 0;
  uint32_t fPadding = 0;
  bool fMetering = false;  // packets coming back feed the meter (not on Reset)
  bool fInvalidated = false;
  std::string fOpenError;  // why Initialize could not open the device (the client's thread only)
};

// Raises the calling thread to SCHED_FIFO for its life when the system
// allows it, and restores the old scheduling; without the right it does
// nothing. The player's feeding loops run under one.
class RealtimeScheduling {
 public:
  explicit RealtimeScheduling(int priority = 10);
  ~RealtimeScheduling();
  RealtimeScheduling(const RealtimeScheduling&) = delete;
  RealtimeScheduling& operator=(const RealtimeScheduling&) = delete;
  bool Raised() const { return fRaised; }

 private:
  bool fRaised = false;
  int fOldPolicy = 0;
  int fOldPriority = 0;
};

}  // namespace tw::audio
