/*
 * Keeps one selected sound endpoint and passes volume, mute and peak readings between it and the
 * caller. Selecting an endpoint first releases the previous one, then sets up a small callback
 * object that the endpoint's notifications reach through a weak pointer; from there they go
 * through the mixer to the caller's handler. The raw endpoint and meter pointers refer to the
 * object held by the shared pointer, so they are set and cleared together with it. HRES keeps the
 * result of the last selection, setter or channel read.
 */
#include "client/audio/Vis78Mixer.h"

#include <algorithm>
#include <stdexcept>

#include "core/Numbers.h"

namespace tw {

using audio::kAudioOk;

namespace {
constexpr double kVolumeScale = 65535.0;

// Halves go to the even neighbour: a scalar of 0.5 gives 32767.5, which becomes 32768.
int ScalarToVolume(float scalar) { return int(RoundHalfEven(double(scalar) * kVolumeScale)); }
// The clamp comes before the division, so the scalar stays within 0.0 to 1.0: 70000 gives 1.0 and
// -5 gives 0.0.
float VolumeToScalar(int value) { return float(std::clamp(value, 0, 65535) / kVolumeScale); }
}  // namespace

// Null data or a missing handler is not an error; the notification is dropped and the result is
// still kAudioOk.
int32_t TVis78MixerCallBackObj::OnNotify(const audio::AudioEndpoint::VolumeState* data) {
  if (data && fVis78MixerVolChangeProc) fVis78MixerVolChangeProc(this, ScalarToVolume(data->master), data->muted);
  return kAudioOk;
}

TVis78Mixer::TVis78Mixer(bool captureMode) : fCaptureMode(captureMode) {
  DeviceEnumerator = audio::CurrentAudioBackend();
  if (DeviceEnumerator) EnumerateDevices();
  if (!DeviceEnumerator) throw std::runtime_error("Failure: Could not create mixer.");
  // No handler can be set yet, so this first selection is not reported to one.
  SelectAudioDevice("");
}

TVis78Mixer::~TVis78Mixer() {
  ReleaseAudioDevice();
  DeviceEnumerator.reset();
}

void TVis78Mixer::EnumerateDevices() {
  fDeviceIdList.clear();
  fDeviceNameList.clear();
  // The listed name is the id; every listed endpoint has its name.
  for (const std::string& name : DeviceEnumerator->DeviceNames(Direction())) {
    fDeviceIdList.push_back(name);
    fDeviceNameList.push_back(name);
  }
}

void TVis78Mixer::SelectAudioDevice(const std::string& playerIdString) {
  // Releasing comes first, so a failed lookup below leaves nothing selected rather than the old
  // endpoint.
  ReleaseAudioDevice();
  if (!DeviceEnumerator) return;
  // The index stays -1 for the default endpoint.
  int index = -1;
  if (!playerIdString.empty()) {
    // The names are read afresh, not taken from fDeviceIdList, so the index fits the backend's
    // present list. With equal names the first one is taken.
    std::vector<std::string> names = DeviceEnumerator->DeviceNames(Direction());
    auto it = std::find(names.begin(), names.end(), playerIdString);
    if (it == names.end()) {
      HRES = audio::kAudioNotFound;
      return;
    }
    index = int(it - names.begin());
  }
  DefaultDevice = DeviceEnumerator->Endpoint(Direction(), index);
  if (!DefaultDevice) {
    HRES = audio::kAudioNotFound;
    return;
  }
  HRES = kAudioOk;
  fAudioEndpoint = DefaultDevice.get();
  fVis78MixerCallBackObj = std::make_shared<TVis78MixerCallBackObj>();
  fVis78MixerCallBackObj->SetOnVolumeChanged([this](void* sender, int v, bool m) { DoVolumeChanged(sender, v, m); });
  if (!fCaptureMode) fAudioMeterInformation = fAudioEndpoint;
  // The registration holds only a weak pointer, so a notification that comes after the callback
  // object is gone does nothing.
  std::weak_ptr<TVis78MixerCallBackObj> callback = fVis78MixerCallBackObj;
  fRegistration = fAudioEndpoint->RegisterNotify([callback](const audio::AudioEndpoint::VolumeState& state) {
    if (auto c = callback.lock()) c->OnNotify(&state);
  });
  fIsRegistered = true;
  // Tells the handler the state of the new endpoint at once, on the selecting thread, without
  // waiting for a change.
  if (fVis78MixerVolChangeProc) fVis78MixerVolChangeProc(this, MasterVolume(), Mute());
}

void TVis78Mixer::ReleaseAudioDevice() {
  if (fIsRegistered && fAudioEndpoint) {
    // Unregistering must come before the callback object and the endpoint go, as the handler
    // inside captures this mixer.
    fAudioEndpoint->UnregisterNotify(fRegistration);  // waits for a notification in progress
    fVis78MixerCallBackObj.reset();
    fIsRegistered = false;
  }
  fAudioMeterInformation = nullptr;
  fAudioEndpoint = nullptr;
  DefaultDevice.reset();
}

void TVis78Mixer::DoVolumeChanged(void* sender, int newVol, bool isMuted) {
  // The handler gets the mixer as sender, not the callback object that arrives here.
  if (fVis78MixerVolChangeProc) fVis78MixerVolChangeProc(this, newVol, isMuted);
}

std::string TVis78Mixer::GetDevice(int deviceId) const { return DefaultDevice ? DefaultDevice->FriendlyName() : ""; }

int TVis78Mixer::MasterVolume() const {
  if (!fAudioEndpoint) throw std::runtime_error("Get master volume failed");
  return ScalarToVolume(fAudioEndpoint->MasterScalar());
}

void TVis78Mixer::SetMasterVolume(int value) {
  HRES = fAudioEndpoint ? fAudioEndpoint->SetMasterScalar(VolumeToScalar(value)) : audio::kAudioNotInitialized;
  if (HRES != kAudioOk) throw std::runtime_error("SetMasterVolume failed");
}

bool TVis78Mixer::Mute() const {
  if (!fAudioEndpoint) throw std::runtime_error("Get mute failed");
  return fAudioEndpoint->Mute();
}

void TVis78Mixer::SetMute(bool value) {
  HRES = fAudioEndpoint ? fAudioEndpoint->SetMute(value) : audio::kAudioNotInitialized;
  if (HRES != kAudioOk) throw std::runtime_error("Set mute failed");
}

int TVis78Mixer::GetChannelVolume(unsigned channel, int value) const {
  float scalar = 0;
  HRES = fAudioEndpoint ? fAudioEndpoint->GetChannelScalar(channel, &scalar) : audio::kAudioNotInitialized;
  if (HRES != kAudioOk) throw std::runtime_error("GetChannelVolume failed");
  return ScalarToVolume(scalar);
}

void TVis78Mixer::SetChannelVolume(unsigned channel, int value) {
  HRES = fAudioEndpoint ? fAudioEndpoint->SetChannelScalar(channel, VolumeToScalar(value)) : audio::kAudioNotInitialized;
  if (HRES != kAudioOk) throw std::runtime_error("SetChannelVolume failed");
}

float TVis78Mixer::PeekLevel() const { return fAudioMeterInformation ? fAudioMeterInformation->PeakValue() : 0.0f; }

unsigned TVis78Mixer::ChannelCount() const {
  return fAudioMeterInformation ? fAudioMeterInformation->MeteringChannelCount() : 0;
}

unsigned TVis78Mixer::GetPeekLevels(std::vector<float>& levels) const {
  const unsigned count = ChannelCount();
  if (!fAudioMeterInformation || count == 0) return 0;
  // From here on levels is resized even if the reading then fails and 0 is returned; without a
  // meter it is left as it was.
  levels.assign(count, 0.0f);
  if (fAudioMeterInformation->GetChannelsPeakValues(count, levels.data()) != kAudioOk) return 0;
  return count;
}

}  // namespace tw
