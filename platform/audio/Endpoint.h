#pragma once
// One sound endpoint as its users see it: a master volume, a mute switch and
// per-channel volumes (scalars 0.0 .. 1.0) with change notifications, and a
// peak meter over the samples that the render clients on it have played.
//
// The render clients apply the volume to what they hand the device (muted:
// silence) and feed the meter with the peaks of the samples as the stream
// delivered them, so the meter shows the stream's level whatever the volume.
// Every member may be called from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"

namespace tw::audio {

// Results in the numbering of the Windows audio interfaces, so that callers
// that pass them on keep their codes.
enum : int32_t {
  kAudioOk = 0,
  kAudioFalse = 1,                                     // done, but nothing to do / not exactly as asked
  kAudioNotInitialized = int32_t(0x88890001),          // the client has no stream yet
  kAudioAlreadyInitialized = int32_t(0x88890002),
  kAudioDeviceInvalidated = int32_t(0x88890004),       // the device is gone or failed
  kAudioNotStopped = int32_t(0x88890005),
  kAudioBufferTooLarge = int32_t(0x88890006),          // more frames asked than the buffer has free
  kAudioOutOfOrder = int32_t(0x88890007),              // GetBuffer / ReleaseBuffer out of turn
  kAudioUnsupportedFormat = int32_t(0x88890008),
  kAudioInvalidSize = int32_t(0x88890009),
  kAudioDeviceInUse = int32_t(0x8889000A),
  kAudioEventHandleNotSet = int32_t(0x88890014),
  kAudioInvalidDevicePeriod = int32_t(0x88890020),
  kAudioPointer = int32_t(0x80004003),
  kAudioInvalidArg = int32_t(0x80070057),
  kAudioNotFound = int32_t(0x80070490),                // no endpoint with that id
};
inline bool AudioFailed(int32_t r) { return r < 0; }

// An endpoint of the device list: its id (what selects it) and the name a
// person reads.
struct EndpointInfo {
  std::string id;
  std::string name;
};
// The endpoints of one direction of the current backend, in the order of its
// device list; the id is the listed name.
std::vector<EndpointInfo> ListEndpoints(AudioDirection dir);
// The index of an endpoint id in the current backend's list; "" is the
// default endpoint (-1). kAudioNotFound for an id not listed.
int32_t FindEndpoint(AudioDirection dir, const std::string& id, int* index);

class AudioEndpoint {
 public:
  AudioEndpoint(AudioDirection dir, int index, std::string id, std::string name, uint32_t channels,
                uint32_t meterFrames);
  AudioEndpoint(const AudioEndpoint&) = delete;
  AudioEndpoint& operator=(const AudioEndpoint&) = delete;

  AudioDirection Direction() const { return fDirection; }
  int Index() const { return fIndex; }
  const std::string& Id() const { return fId; }
  const std::string& FriendlyName() const { return fName; }

  // Volume and mute. Scalars outside 0.0 .. 1.0 (or a channel that does not
  // exist) give kAudioInvalidArg and change nothing.
  float MasterScalar() const;
  int32_t SetMasterScalar(float level);
  bool Mute() const;
  int32_t SetMute(bool mute);
  uint32_t ChannelCount() const;
  int32_t GetChannelScalar(uint32_t channel, float* level) const;
  int32_t SetChannelScalar(uint32_t channel, float level);
  // What a render client multiplies the samples of a channel by: master ×
  // channel volume, 0 when muted.
  float Gain(uint32_t channel) const;

  // Called after every change of volume or mute (also one that leaves the
  // value as it was), on the thread that made it, with no lock of the
  // endpoint held: master scalar, mute, channel scalars. Unregister waits for
  // a call in progress on another thread, so that its handler may go away.
  struct VolumeState {
    float master = 1.0f;
    bool muted = false;
    std::vector<float> channels;
  };
  using VolumeNotify = std::function<void(const VolumeState& state)>;
  uint64_t RegisterNotify(VolumeNotify notify);
  void UnregisterNotify(uint64_t id);

  // The meter: per channel, the peak magnitude (0.0 .. 1.0 for integer
  // samples) of the most recently played samples, at least meterFrames
  // frames of them; all 0 while nothing plays.
  uint32_t MeteringChannelCount() const;
  float PeakValue() const;  // the largest of the channels
  // Fills `count` values; kAudioInvalidArg when count differs from the meter's channels.
  int32_t GetChannelsPeakValues(uint32_t count, float* peaks) const;

  // For the render clients. The channel count follows the stream that plays
  // (it keeps the channel volumes that still exist).
  void SetChannelCount(uint32_t channels);
  void MeterPlayed(const std::vector<float>& peaks, uint32_t frames);
  void MeterIdle();

 private:
  void NotifyChange();

  const AudioDirection fDirection;
  const int fIndex;
  const std::string fId, fName;
  const uint32_t fMeterFrames;

  mutable std::mutex fM;
  float fMaster = 1.0f;
  bool fMuted = false;
  std::vector<float> fChannelScalars;
  struct Played {
    std::vector<float> peaks;
    uint32_t frames;
  };
  std::deque<Played> fPlayed;  // the newest packets, at least fMeterFrames frames
  uint64_t fPlayedFrames = 0;

  std::recursive_mutex fNotifyM;  // held while the handlers run
  std::map<uint64_t, VolumeNotify> fNotify;
  uint64_t fNextNotify = 1;
};

}  // namespace tw::audio
