#pragma once
// The volume, mute switch and peak meter of one sound endpoint, and the list
// of the endpoints of one direction (render or capture) with their ids and
// names. Volumes are integers 0 .. 65,535 mapped linearly to the endpoint's
// scalar 0.0 .. 1.0 (rounded to the nearest, ties to even).
//
// The player thread makes one for render devices and reads the peaks of the
// endpoint it plays on for the level meter. Volume notifications arrive on
// the thread that changed the volume, not necessarily the one that made the
// mixer. Capture endpoints have volume and mute but no meter.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/Endpoint.h"

namespace tw {

// (sender, new volume 0 .. 65,535, muted)
using TVis78MixerVolChangeProc = std::function<void(void* sender, int newVol, bool isMuted)>;

// Receives the endpoint's change notifications and hands them on.
class TVis78MixerCallBackObj {
 public:
  void SetOnVolumeChanged(TVis78MixerVolChangeProc proc) { fVis78MixerVolChangeProc = std::move(proc); }
  const TVis78MixerVolChangeProc& OnVolumeChanged() const { return fVis78MixerVolChangeProc; }
  // With data and a handler: the handler gets (this, master × 65,535, muted).
  int32_t OnNotify(const audio::AudioEndpoint::VolumeState* data);

 private:
  TVis78MixerVolChangeProc fVis78MixerVolChangeProc;
};

class TVis78Mixer {
 public:
  // Lists the endpoints of the direction and selects the default one.
  // Raises std::runtime_error "Failure: Could not create mixer." without a
  // sound backend.
  explicit TVis78Mixer(bool captureMode);
  ~TVis78Mixer();
  TVis78Mixer(const TVis78Mixer&) = delete;
  TVis78Mixer& operator=(const TVis78Mixer&) = delete;

  // Selects the endpoint with this id ("" the default one); never raises. An
  // id that is not listed leaves no endpoint selected and HRES set.
  void SelectAudioDevice(const std::string& playerIdString);
  // The name of the selected endpoint ("" without one); the argument is not used.
  std::string GetDevice(int deviceId) const;

  // Raise std::runtime_error when the endpoint refuses them or none is selected.
  int MasterVolume() const;              // "Get master volume failed"
  void SetMasterVolume(int value);       // clamped to 0 .. 65,535; "SetMasterVolume failed"
  bool Mute() const;                     // "Get mute failed"
  void SetMute(bool value);              // "Set mute failed"
  int GetChannelVolume(unsigned channel, int value) const;  // "GetChannelVolume failed"; value is not used
  void SetChannelVolume(unsigned channel, int value);       // "SetChannelVolume failed"

  // The meter; 0 without one.
  float PeekLevel() const;
  unsigned ChannelCount() const;
  // Sizes levels to the channel count and fills it (0.0 .. 1.0); returns the
  // count, 0 without a meter or when the reading fails.
  unsigned GetPeekLevels(std::vector<float>& levels) const;

  void SetOnVolumeChanged(TVis78MixerVolChangeProc proc) { fVis78MixerVolChangeProc = std::move(proc); }
  const std::vector<std::string>& DeviceIdList() const { return fDeviceIdList; }
  const std::vector<std::string>& DeviceNameList() const { return fDeviceNameList; }
  int32_t LastResult() const { return HRES; }

 private:
  void EnumerateDevices();
  void ReleaseAudioDevice();
  void DoVolumeChanged(void* sender, int newVol, bool isMuted);
  audio::AudioDirection Direction() const {
    return fCaptureMode ? audio::AudioDirection::Input : audio::AudioDirection::Output;
  }

  mutable int32_t HRES = audio::kAudioOk;
  std::shared_ptr<audio::AudioEndpoint> DefaultDevice;   // the selected endpoint
  std::shared_ptr<audio::AudioBackend> DeviceEnumerator;
  audio::AudioEndpoint* fAudioEndpoint = nullptr;        // its volume
  TVis78MixerVolChangeProc fVis78MixerVolChangeProc;
  bool fIsRegistered = false;
  uint64_t fRegistration = 0;
  audio::AudioEndpoint* fAudioMeterInformation = nullptr;  // its meter
  std::shared_ptr<TVis78MixerCallBackObj> fVis78MixerCallBackObj;
  std::vector<std::string> fDeviceIdList;
  std::vector<std::string> fDeviceNameList;
  bool fCaptureMode;
};

}  // namespace tw
