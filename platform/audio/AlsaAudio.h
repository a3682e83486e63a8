#pragma once
// The ALSA backend: one device per card and PCM device ("plughw:CARD=id,DEV=n"),
// in card and device order. The default output (-1) is ALSA's "default" PCM
// (on a desktop the sound server's, which mixes every program's streams and
// follows the user's choice of output); each open is a PCM of its own. The
// settings file can pin an index to a device, because USB cards change order
// between boots:
//
//   [alsa]
//   input 0 = plughw:CARD=USB,DEV=0     # or the device's listed name, or any ALSA PCM ("null")
//   output 0 = plughw:CARD=PCH,DEV=0
//   period_ms = 5
#include <map>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioSettings.h"

namespace tw::audio {

struct AlsaSettings {
  std::map<int, std::string> inputPins;   // index -> PCM name or listed device name
  std::map<int, std::string> outputPins;
  uint32_t periodMs = 5;                  // device period; buffers come back within about one
  uint32_t captureBufferMs = 200;         // room for the thread to fall behind
  uint32_t playbackBufferMs = 40;         // audio ahead of what has been returned as played
  static AlsaSettings FromSettings(const AudioSettings& s);
};

struct AlsaDeviceEntry {
  std::string name;  // what the device list shows
  std::string pcm;   // what is opened; empty for an index no device fills
};

// The plughw devices of the machine for one direction (none without a card).
std::vector<AlsaDeviceEntry> DiscoverAlsaDevices(AudioDirection dir);
// The list after the pins: pinned indexes hold their device, the others are
// filled in order with the devices not pinned.
std::vector<AlsaDeviceEntry> ApplyAlsaPins(std::vector<AlsaDeviceEntry> found, const std::map<int, std::string>& pins);

class AlsaAudioBackend final : public AudioBackend {
 public:
  explicit AlsaAudioBackend(AlsaSettings settings = {}) : fSettings(std::move(settings)) {}
  std::string Name() const override { return "alsa"; }
  std::vector<std::string> DeviceNames(AudioDirection dir) override;
  std::vector<AlsaDeviceEntry> Devices(AudioDirection dir);
  AudioResult OpenInput(int index, const PcmFormat& format, DeviceCallback callback,
                        std::unique_ptr<InputDevice>* out) override;
  AudioResult OpenOutput(int index, const PcmFormat& format, DeviceCallback callback,
                         std::unique_ptr<OutputDevice>* out) override;
  bool HasOwnDefaultOutput() const override { return true; }

 private:
  AlsaSettings fSettings;
};

}  // namespace tw::audio
