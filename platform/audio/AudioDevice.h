#pragma once
// Sound devices: a list of names per direction and devices opened by index.
//
// Input devices record 16-bit PCM into buffers the caller queues; each buffer
// comes back through the callback on the device's own thread as soon as it is
// full. Output devices open paused, take buffers of any length, start at a
// call and hand each buffer back through the callback once it has been
// played. Both notify open, close and errors through the same callback.
//
// Two backends: ALSA and a virtual one clocked by real time. The backend is
// chosen by $TAPEWARDEN_AUDIO ("alsa", the default, or "virtual") or by the
// "backend" key of the settings file named by $TAPEWARDEN_AUDIO_CONFIG;
// tests install one in-process with SetAudioBackend / InstallVirtualBackend.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/ClientCodes.h"

namespace tw::audio {

enum class AudioDirection { Input, Output };

// The index that opens the default output.
constexpr int kDefaultOutput = -1;

// Interleaved little-endian samples: signed integers of bitsPerSample bits,
// or 32-bit IEEE floats when isFloat is set.
struct PcmFormat {
  uint32_t sampleRate = 48000;
  uint16_t channels = 2;
  uint16_t bitsPerSample = 16;
  bool isFloat = false;
  uint32_t BlockAlign() const { return uint32_t(channels) * bitsPerSample / 8; }
  uint32_t BytesPerSecond() const { return sampleRate * BlockAlign(); }
  bool operator==(const PcmFormat&) const = default;
};

// What the render side (RenderClient.h) takes from the settings: the format
// the shared mode mixes in, and the device periods it reports (100-ns units).
struct RenderSettings {
  PcmFormat mixFormat{48000, 2, 16, false};
  int64_t defaultPeriod = 100000;  // 10 ms
  int64_t minimumPeriod = 30000;   // 3 ms
};

class AudioEndpoint;

// What a device call reports, in the device's own terms; the recorder and the
// player map these to their error codes (RecorderOpenError, PlayerOpenError).
enum class AudioResult {
  Ok = 0,
  BadDeviceId,    // no device with that index
  NoDriver,       // the device exists in the list but cannot be reached
  Allocated,      // the device is in use by another client
  NoMemory,
  BadFormat,      // the device refuses the format
  SyncOnly,       // the device works synchronously only
  AlreadyOpen,
  InvalidHandle,  // a call on a closed device
  StillPlaying,   // close while the device still holds buffers
  Unprepared,     // a buffer that was not prepared
  Refused,        // the device does not take the buffer now
  Failed,         // anything else
};
const char* AudioResultText(AudioResult r);

// A buffer of the caller. The device fills (input) or plays (output) `length`
// bytes starting at `data`. Between AddBuffer/Write and its return through the
// callback the device owns it; the caller must not touch it.
struct AudioBuffer {
  uint8_t* data = nullptr;
  uint32_t length = 0;         // input: room to fill; output: bytes to play
  uint32_t bytesRecorded = 0;  // input: bytes filled when it came back
  // Input: frames the device lost just before this buffer's first frame (an
  // overrun it recovered from: the capture restarted where the buffer begins).
  uint32_t framesLost = 0;
  // Input: when the buffer's last frame was recorded, on the shared clock's
  // monotonic time (0 where the device cannot tell). A callback that runs
  // late (a busy machine) comes after it; this does not move.
  int64_t capturedAt = 0;
  uintptr_t user = 0;          // the caller's own value; the device never reads it
  bool prepared = false;       // set by Prepare, cleared by Unprepare
};

enum class DeviceEvent {
  Open,   // the device is open (sent before Open... returns)
  Data,   // input: a buffer is full (or came back from Reset); output: a buffer was played (or reset)
  Close,  // the device is closed (sent before Close returns)
  Error,  // the device stopped delivering (lost, stalled); sent once
};
using DeviceCallback = std::function<void(DeviceEvent event, AudioBuffer* buffer)>;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;  // ends the device thread; no callback after it returns
  virtual const PcmFormat& Format() const = 0;
  virtual AudioResult Prepare(AudioBuffer* b);
  virtual AudioResult Unprepare(AudioBuffer* b);
  // Hands back every queued buffer through the callback (input: with what
  // was recorded so far), before it returns. The device keeps its state.
  virtual AudioResult Reset() = 0;
  // Closes the device: StillPlaying while it holds buffers.
  virtual AudioResult Close() = 0;
  // What the device said when it failed (before its Error event): the
  // device and the system's reason; empty while it works. Any thread.
  virtual std::string ErrorText() const { return {}; }
};

class InputDevice : public AudioDevice {
 public:
  virtual AudioResult AddBuffer(AudioBuffer* b) = 0;
  virtual AudioResult Start() = 0;
  virtual AudioResult Stop() = 0;  // stops recording; the queued buffers stay queued
  // An overrun (the device's own buffer ran full because nobody took its
  // audio in time, or no buffer was queued) is not a failure: the capture
  // goes on from the moment it could again, and the frames lost are told in
  // the framesLost of the next buffer.
};

class OutputDevice : public AudioDevice {
 public:
  virtual AudioResult Write(AudioBuffer* b) = 0;
  virtual AudioResult Pause() = 0;
  virtual AudioResult Restart() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend();
  virtual std::string Name() const = 0;
  // One name per index, in a stable order.
  virtual std::vector<std::string> DeviceNames(AudioDirection dir) = 0;
  // Opens an input by index. On success *out holds the device, and the Open
  // event has been sent.
  virtual AudioResult OpenInput(int index, const PcmFormat& format, DeviceCallback callback,
                                std::unique_ptr<InputDevice>* out) = 0;
  // Opens an output by index (-1: the default output), paused.
  virtual AudioResult OpenOutput(int index, const PcmFormat& format, DeviceCallback callback,
                                 std::unique_ptr<OutputDevice>* out) = 0;
  // The default output (-1) is a device of its own (ALSA's "default" PCM),
  // not the first one of the list.
  virtual bool HasOwnDefaultOutput() const { return false; }

  // The render side's settings, for every output of the backend.
  RenderSettings GetRenderSettings() const;
  void SetRenderSettings(const RenderSettings& settings);
  // The state (volume, mute, peak meter) of one endpoint, shared by every
  // render client and mixer on it and kept for the backend's life. The index
  // -1 (the default output) names the default device where the backend has
  // one of its own, else the first output when there is one.
  std::shared_ptr<AudioEndpoint> Endpoint(AudioDirection dir, int index);

 private:
  mutable std::mutex fRenderMutex;
  RenderSettings fRenderSettings;
  std::map<std::pair<AudioDirection, int>, std::shared_ptr<AudioEndpoint>> fEndpoints;
};

// The process-wide backend, chosen at first use from the environment and the
// settings file (see CreateBackendFromEnvironment). Never null.
std::shared_ptr<AudioBackend> CurrentAudioBackend();
// Installs a backend; nullptr makes the next use choose again from the environment.
void SetAudioBackend(std::shared_ptr<AudioBackend> backend);
// The backend that $TAPEWARDEN_AUDIO and the settings file name.
std::shared_ptr<AudioBackend> CreateBackendFromEnvironment();
// The settings file in use: $TAPEWARDEN_AUDIO_CONFIG, else "tapewarden-audio.conf"
// in the program folder when it exists, else "".
std::string AudioSettingsFileName();

// Why the last OpenInput / OpenOutput of any backend on the calling thread
// failed, in the backend's words (the device and the system's reason); empty
// after one that succeeded. The backends set it.
std::string LastOpenErrorText();
void SetLastOpenErrorText(std::string text);

// Shorthands over the current backend.
std::vector<std::string> GetInputDeviceNames();
std::vector<std::string> GetOutputDeviceNames();
AudioResult OpenInputDevice(int index, const PcmFormat& format, DeviceCallback callback,
                            std::unique_ptr<InputDevice>* out);
AudioResult OpenOutputDevice(int index, const PcmFormat& format, DeviceCallback callback,
                             std::unique_ptr<OutputDevice>* out);

// Open failures in the numbering of the recorder and of the delayed player
// (ClientCodes.h): bad device or no driver kClientNotAvailable, allocated
// kClientDeviceInUse, no memory kClientNoMemory, bad format kClientBadFormat,
// synchronous only kClientBadFormat (recorder) / kClientSyncOnly (player),
// already open kClientAlreadyActive, else kClientActivateFailed.
int RecorderOpenError(AudioResult r);
int PlayerOpenError(AudioResult r);

}  // namespace tw::audio
