/*
 * Holds what the audio backends have in common: result texts and codes, buffer preparation, a
 * cache of endpoints, and the choice of the process's one backend. The free functions at the end
 * go through CurrentAudioBackend, which builds the backend from environment and settings file on
 * first use unless SetAudioBackend has put one in place. An open returns an AudioResult, and its
 * detailed message is kept separately for each thread.
 */
#include "platform/audio/AudioDevice.h"

#include <cstdio>
#include <mutex>

#include "platform/audio/AlsaAudio.h"
#include "platform/audio/AudioSettings.h"
#include "platform/audio/Endpoint.h"
#include "platform/audio/RenderClient.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/store/Folders.h"
#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw::audio {

const char* AudioResultText(AudioResult r) {
  switch (r) {
    case AudioResult::Ok: return "no error";
    case AudioResult::BadDeviceId: return "no such device";
    case AudioResult::NoDriver: return "the device cannot be reached";
    case AudioResult::Allocated: return "the device is in use";
    case AudioResult::NoMemory: return "out of memory";
    case AudioResult::BadFormat: return "the format is not supported";
    case AudioResult::SyncOnly: return "the device works synchronously only";
    case AudioResult::AlreadyOpen: return "the device is open already";
    case AudioResult::InvalidHandle: return "the device is closed";
    case AudioResult::StillPlaying: return "the device still holds buffers";
    case AudioResult::Unprepared: return "the buffer is not prepared";
    case AudioResult::Refused: return "the device does not take the buffer";
    case AudioResult::Failed: return "the device failed";
  }
  return "unknown";
}

namespace {
// One text per thread, so opens on different threads do not overwrite each other's message. It has
// to be read on the thread that made the open.
thread_local std::string tLastOpenError;
}  // namespace

std::string LastOpenErrorText() { return tLastOpenError; }
void SetLastOpenErrorText(std::string text) { tLastOpenError = std::move(text); }

// Only checks the buffer and sets its flag. A null buffer, null data and a zero length all give
// NoMemory.
AudioResult AudioDevice::Prepare(AudioBuffer* b) {
  if (!b || !b->data || b->length == 0) return AudioResult::NoMemory;
  b->prepared = true;
  return AudioResult::Ok;
}

// Does not ask whether the buffer was prepared, so calling it twice also gives Ok; only null is
// refused.
AudioResult AudioDevice::Unprepare(AudioBuffer* b) {
  if (!b) return AudioResult::Unprepared;
  b->prepared = false;
  return AudioResult::Ok;
}

// Several results share a code: a bad index and a missing driver both become kClientNotAvailable.
// Those without a case, such as Refused or StillPlaying, end as kClientActivateFailed.
int RecorderOpenError(AudioResult r) {
  switch (r) {
    case AudioResult::Ok: return kClientOk;
    case AudioResult::BadDeviceId:
    case AudioResult::NoDriver: return kClientNotAvailable;
    case AudioResult::Allocated: return kClientDeviceInUse;
    case AudioResult::NoMemory: return kClientNoMemory;
    case AudioResult::BadFormat:
    case AudioResult::SyncOnly: return kClientBadFormat;
    case AudioResult::AlreadyOpen: return kClientAlreadyActive;
    default: return kClientActivateFailed;
  }
}

int PlayerOpenError(AudioResult r) {
  // The one result that differs between the two: a player reports it with its own code, a recorder
  // as a bad format.
  if (r == AudioResult::SyncOnly) return kClientSyncOnly;
  return RecorderOpenError(r);
}

AudioBackend::~AudioBackend() = default;

RenderSettings AudioBackend::GetRenderSettings() const {
  std::lock_guard<std::mutex> g(fRenderMutex);
  return fRenderSettings;
}

void AudioBackend::SetRenderSettings(const RenderSettings& settings) {
  std::lock_guard<std::mutex> g(fRenderMutex);
  fRenderSettings = settings;
}

// Returns the same endpoint for the same direction and index for as long as the backend keeps it,
// so its users share its state. An index outside the list gives null.
std::shared_ptr<AudioEndpoint> AudioBackend::Endpoint(AudioDirection dir, int index) {
  // Asked before the lock is taken, so a slow device search does not hold up other users of the
  // render settings.
  std::vector<std::string> names = DeviceNames(dir);
  // The default stands for the first listed device, and shares its endpoint, unless this is an
  // output and the backend has a default of its own.
  if (index == kDefaultOutput && !names.empty() && !(dir == AudioDirection::Output && HasOwnDefaultOutput())) index = 0;
  // The size is cast to int because a comparison with an unsigned size would turn -1 into a huge
  // number and reject the default.
  if (index < kDefaultOutput || index >= int(names.size())) return nullptr;
  std::lock_guard<std::mutex> g(fRenderMutex);
  // Creates an empty entry when there is none, which is filled just below. An endpoint keeps the
  // mix format it was made with; a later SetRenderSettings does not alter it.
  auto& e = fEndpoints[{dir, index}];
  if (!e) {
    std::string name = index >= 0 ? names[size_t(index)] : std::string("default");
    const PcmFormat& mix = fRenderSettings.mixFormat;
    // Widened first because the product outgrows 32 bits: 48000 times a period of 100000 is
    // 4800000000, and the division then gives 480 frames.
    auto meterFrames = uint32_t(int64_t(mix.sampleRate) * fRenderSettings.defaultPeriod / 10000000);
    e = std::make_shared<AudioEndpoint>(dir, index, index >= 0 ? name : std::string(), name, mix.channels,
                                        meterFrames);
  }
  return e;
}

namespace {
std::mutex gBackendMutex;
std::shared_ptr<AudioBackend> gBackend;
}  // namespace

// A path from the environment is returned without a check that the file exists; the default path
// is returned only if it does. Empty means to run without a settings file.
std::string AudioSettingsFileName() {
  std::string env = GetEnvOr("TAPEWARDEN_AUDIO_CONFIG", "");
  if (!env.empty()) return env;
  std::string def = JoinPath(ProgramFolder(), "tapewarden-audio.conf");
  return FileExists(def) ? def : std::string();
}

std::shared_ptr<AudioBackend> CreateBackendFromEnvironment() {
  std::string file = AudioSettingsFileName();
  AudioSettings settings;
  if (!file.empty()) {
    settings = AudioSettings::Load(file);
    for (const std::string& p : settings.Problems()) std::fprintf(stderr, "audio settings: %s\n", p.c_str());
  }
  std::string name = GetEnvOr("TAPEWARDEN_AUDIO", "");
  // The environment wins over the file, and "alsa" is used when neither names a backend. The name
  // is trimmed and lowercased, so " Virtual " also works.
  if (name.empty()) name = settings.GetString("", "backend", "alsa");
  name = AsciiLower(std::string(Trim(name)));
  std::shared_ptr<AudioBackend> backend;
  if (name == "virtual") {
    backend = std::make_shared<VirtualAudioBackend>(VirtualSettings::FromSettings(settings));
  } else {
    if (name != "alsa")
      std::fprintf(stderr, "audio settings: unknown backend \"%s\", using alsa\n", name.c_str());
    backend = std::make_shared<AlsaAudioBackend>(AlsaSettings::FromSettings(settings));
  }
  // Set before the backend is returned, so no endpoint can be made with other settings first.
  backend->SetRenderSettings(ReadRenderSettings(settings));
  return backend;
}

// Creation happens under the lock, so two threads calling first still get one backend. The code
// that creates it must not call back into this function, as the mutex is not recursive. The
// returned pointer keeps the backend alive even if it is replaced meanwhile.
std::shared_ptr<AudioBackend> CurrentAudioBackend() {
  std::lock_guard<std::mutex> g(gBackendMutex);
  if (!gBackend) gBackend = CreateBackendFromEnvironment();
  return gBackend;
}

// Devices already open are not moved to the new backend. Passing null makes the next
// CurrentAudioBackend call build one from the environment again.
void SetAudioBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> g(gBackendMutex);
  gBackend = std::move(backend);
}

std::vector<std::string> GetInputDeviceNames() { return CurrentAudioBackend()->DeviceNames(AudioDirection::Input); }
std::vector<std::string> GetOutputDeviceNames() { return CurrentAudioBackend()->DeviceNames(AudioDirection::Output); }

AudioResult OpenInputDevice(int index, const PcmFormat& format, DeviceCallback callback,
                            std::unique_ptr<InputDevice>* out) {
  return CurrentAudioBackend()->OpenInput(index, format, std::move(callback), out);
}

AudioResult OpenOutputDevice(int index, const PcmFormat& format, DeviceCallback callback,
                             std::unique_ptr<OutputDevice>* out) {
  return CurrentAudioBackend()->OpenOutput(index, format, std::move(callback), out);
}

}  // namespace tw::audio
