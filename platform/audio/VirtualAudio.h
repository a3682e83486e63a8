#pragma once
// The virtual backend: inputs that play a tone, clicks on every whole UTC
// second, silence or a WAVE file, and outputs that consume at their rate and
// keep what they played. Both run on real time with absolute deadlines.
//
// Without settings there are 8 inputs, "Virtual Input 1" … "Virtual Input 8",
// and 8 outputs, "Virtual Output 1" … "Virtual Output 8". Input k (0-based)
// plays a sine at -12 dBFS of 500 × (k + 1) Hz on the left and
// 500 × (k + 1) + 250 Hz on the right. Inputs record 16-bit PCM, mono or
// stereo; outputs play 1 to 8 channels of 16-bit or 32-bit integers or
// 32-bit floats.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioSettings.h"
#include "platform/time/Clock.h"

namespace tw::audio {

enum class VirtualSource { Sine, Silence, Click, Wave };

struct VirtualInputSettings {
  VirtualSource source = VirtualSource::Sine;
  double leftHz = 0;        // 0: 500 × (k + 1)
  double rightHz = 0;       // 0: 500 × (k + 1) + 250
  double levelDb = -12;     // peak of the sine and height of the clicks, dBFS
  uint32_t clickMs = 2;     // length of each click
  std::string waveFile;     // for VirtualSource::Wave, played in a loop
  double driftPpm = 0;      // the device clock runs this much fast (+) or slow (-)
  uint32_t stallAfterMs = 0;        // 0: never; else stops delivering this long after the first start
  bool stallReportsError = true;    // the stall sends the Error event
  bool stallHoldsBuffers = false;   // a stalled device keeps its buffers even on Reset
  uint32_t pauseAfterMs = 0;        // with pauseMs: the device's thread does not run for pauseMs
  uint32_t pauseMs = 0;             // this long after the first start, once (a process held up)
  uint32_t pauseEveryMs = 0;        // with pauseMs: held again this long after each hold began (a busy machine)
  uint32_t loseEveryMs = 0;         // with loseMs: every this long after the first start, the device
  uint32_t loseMs = 0;              // loses this much audio (counted, as in an overrun)
  uint32_t maxQueued = 0;           // 0: any; else more queued buffers are refused
  uint32_t prepareLimit = 0;        // 0: any; else more prepared buffers fail with NoMemory
};

// The sample formats a virtual output opens in.
enum : uint32_t { kVirtualS16 = 1, kVirtualS32 = 2, kVirtualFloat = 4 };

struct VirtualOutputSettings {
  double driftPpm = 0;
  uint32_t sampleTypes = kVirtualS16 | kVirtualS32 | kVirtualFloat;  // others are refused as BadFormat
  std::string waveFile;      // when set, everything played is written there
  size_t keepBuffers = 3600; // played buffers kept in memory (the newest)
  uint32_t stallAfterMs = 0;       // 0: never; else stops playing this long after the first restart
  bool stallReportsError = true;   // the stall sends the Error event
  bool stallHoldsBuffers = false;  // a stalled device keeps its buffers even on Reset
};

struct VirtualSettings {
  int inputCount = 8;
  int outputCount = 8;
  std::map<int, VirtualInputSettings> inputs;    // by 0-based index; others default
  std::map<int, VirtualOutputSettings> outputs;

  // Reads the sections "[Virtual Input n]" / "[Virtual Output n]" (n 1-based,
  // as in the device names) and "[virtual]" with "inputs" and "outputs".
  static VirtualSettings FromSettings(const AudioSettings& s);
};

// One buffer as a virtual output played it.
struct PlayedBuffer {
  std::vector<uint8_t> data;
  FileTimeTicks endTime = 0;     // UTC at which its last frame was due to be played
  FileTimeTicks returnedAt = 0;  // UTC at which the device handed it back
  int64_t startFrame = 0;        // frames played on this output before it
};

class VirtualAudioBackend final : public AudioBackend {
 public:
  explicit VirtualAudioBackend(VirtualSettings settings = {});
  ~VirtualAudioBackend() override;
  std::string Name() const override { return "virtual"; }
  std::vector<std::string> DeviceNames(AudioDirection dir) override;
  AudioResult OpenInput(int index, const PcmFormat& format, DeviceCallback callback,
                        std::unique_ptr<InputDevice>* out) override;
  AudioResult OpenOutput(int index, const PcmFormat& format, DeviceCallback callback,
                         std::unique_ptr<OutputDevice>* out) override;

  // What output `index` has played since it was last cleared (over all its opens).
  std::vector<PlayedBuffer> Played(int index) const;
  void ClearPlayed(int index);
  const VirtualSettings& Settings() const { return fSettings; }

  struct Shared;  // what the backend and its open devices share

 private:
  VirtualSettings fSettings;
  std::shared_ptr<Shared> fShared;
};

// Installs a virtual backend as the process-wide one and returns it.
std::shared_ptr<VirtualAudioBackend> InstallVirtualBackend(const VirtualSettings& settings = {});

// 32767 × 10^(dB / 20), rounded.
int16_t PeakForLevel(double levelDb);

}  // namespace tw::audio
