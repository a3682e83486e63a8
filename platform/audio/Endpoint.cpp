/*
 * Looks up endpoints in the current backend's device list and keeps the volume, mute and meter
 * state of one endpoint. The setters check their input, store it under fM, release fM and then
 * call NotifyChange, which hands a snapshot to the registered handlers under the separate
 * fNotifyM. Render clients read the result through Gain and report back through MeterPlayed and
 * MeterIdle, and the peak getters take the maximum over the packets kept. fM is not recursive, so
 * it has to be free before NotifyChange or another locking member is called.
 */
#include "platform/audio/Endpoint.h"

#include <algorithm>

namespace tw::audio {

std::vector<EndpointInfo> ListEndpoints(AudioDirection dir) {
  std::vector<EndpointInfo> out;
  for (const std::string& name : CurrentAudioBackend()->DeviceNames(dir)) out.push_back({name, name});
  return out;
}

// The index is a position in the list fetched by this call. On kAudioNotFound *index keeps the
// value the caller gave it.
int32_t FindEndpoint(AudioDirection dir, const std::string& id, int* index) {
  if (id.empty()) {
    *index = kDefaultOutput;
    return kAudioOk;
  }
  std::vector<std::string> names = CurrentAudioBackend()->DeviceNames(dir);
  auto it = std::find(names.begin(), names.end(), id);
  if (it == names.end()) return kAudioNotFound;
  *index = int(it - names.begin());
  return kAudioOk;
}

// At least one channel and one meter frame are kept even when 0 is passed; each channel starts at
// full volume.
AudioEndpoint::AudioEndpoint(AudioDirection dir, int index, std::string id, std::string name, uint32_t channels,
                             uint32_t meterFrames)
    : fDirection(dir), fIndex(index), fId(std::move(id)), fName(std::move(name)),
      fMeterFrames(std::max<uint32_t>(1, meterFrames)), fChannelScalars(std::max<uint32_t>(1, channels), 1.0f) {}

namespace {
bool ValidScalar(float v) { return v >= 0.0f && v <= 1.0f; }  // NaN fails both
}  // namespace

float AudioEndpoint::MasterScalar() const {
  std::lock_guard<std::mutex> g(fM);
  return fMaster;
}

int32_t AudioEndpoint::SetMasterScalar(float level) {
  if (!ValidScalar(level)) return kAudioInvalidArg;
  {
    // The inner scope ends the lock before NotifyChange, which locks fM again and would otherwise
    // deadlock.
    std::lock_guard<std::mutex> g(fM);
    fMaster = level;
  }
  NotifyChange();
  return kAudioOk;
}

bool AudioEndpoint::Mute() const {
  std::lock_guard<std::mutex> g(fM);
  return fMuted;
}

int32_t AudioEndpoint::SetMute(bool mute) {
  {
    std::lock_guard<std::mutex> g(fM);
    fMuted = mute;
  }
  NotifyChange();
  return kAudioOk;
}

uint32_t AudioEndpoint::ChannelCount() const {
  std::lock_guard<std::mutex> g(fM);
  return uint32_t(fChannelScalars.size());
}

int32_t AudioEndpoint::GetChannelScalar(uint32_t channel, float* level) const {
  if (!level) return kAudioPointer;
  std::lock_guard<std::mutex> g(fM);
  if (channel >= fChannelScalars.size()) return kAudioInvalidArg;
  *level = fChannelScalars[channel];
  return kAudioOk;
}

int32_t AudioEndpoint::SetChannelScalar(uint32_t channel, float level) {
  if (!ValidScalar(level)) return kAudioInvalidArg;
  {
    std::lock_guard<std::mutex> g(fM);
    if (channel >= fChannelScalars.size()) return kAudioInvalidArg;
    fChannelScalars[channel] = level;
  }
  NotifyChange();
  return kAudioOk;
}

float AudioEndpoint::Gain(uint32_t channel) const {
  std::lock_guard<std::mutex> g(fM);
  if (fMuted) return 0.0f;
  // A channel beyond the known ones counts as 1.0, so it still follows the master: master 0.5
  // gives a gain of 0.5.
  float c = channel < fChannelScalars.size() ? fChannelScalars[channel] : 1.0f;
  return fMaster * c;
}

uint64_t AudioEndpoint::RegisterNotify(VolumeNotify notify) {
  std::lock_guard<std::recursive_mutex> g(fNotifyM);
  uint64_t id = fNextNotify++;
  fNotify[id] = std::move(notify);
  return id;
}

void AudioEndpoint::UnregisterNotify(uint64_t id) {
  // The mutex is recursive so that a handler, which runs with it held, can unregister itself or
  // others without deadlock.
  std::lock_guard<std::recursive_mutex> g(fNotifyM);
  fNotify.erase(id);
}

void AudioEndpoint::NotifyChange() {
  VolumeState state;
  {
    std::lock_guard<std::mutex> g(fM);
    state.master = fMaster;
    state.muted = fMuted;
    state.channels = fChannelScalars;
  }
  std::lock_guard<std::recursive_mutex> g(fNotifyM);
  // The ids are copied first because handlers may change the map during the loop. A handler
  // registered meanwhile waits for the next change.
  std::vector<uint64_t> ids;
  for (const auto& [id, f] : fNotify) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = fNotify.find(id);  // a handler may have unregistered another one
    if (it == fNotify.end() || !it->second) continue;
    // Calling a copy keeps the function alive even if the handler erases its own map entry.
    VolumeNotify f = it->second;
    try {
      f(state);
    } catch (...) {
      // A handler's failure does not reach the one who changed the volume.
    }
  }
}

uint32_t AudioEndpoint::MeteringChannelCount() const { return ChannelCount(); }

float AudioEndpoint::PeakValue() const {
  std::lock_guard<std::mutex> g(fM);
  float peak = 0.0f;
  for (const Played& p : fPlayed)
    for (float v : p.peaks) peak = std::max(peak, v);
  return peak;
}

int32_t AudioEndpoint::GetChannelsPeakValues(uint32_t count, float* peaks) const {
  if (!peaks) return kAudioPointer;
  std::lock_guard<std::mutex> g(fM);
  if (count != fChannelScalars.size()) return kAudioInvalidArg;
  std::fill(peaks, peaks + count, 0.0f);
  for (const Played& p : fPlayed)
    for (uint32_t c = 0; c < count && c < p.peaks.size(); ++c) peaks[c] = std::max(peaks[c], p.peaks[c]);
  return kAudioOk;
}

void AudioEndpoint::SetChannelCount(uint32_t channels) {
  std::lock_guard<std::mutex> g(fM);
  // Growing from 2 to 6 channels adds four at 1.0; shrinking forgets the volumes cut off. The kept
  // packets go too, as their peaks belong to the old layout.
  fChannelScalars.resize(std::max<uint32_t>(1, channels), 1.0f);
  fPlayed.clear();
  fPlayedFrames = 0;
}

void AudioEndpoint::MeterPlayed(const std::vector<float>& peaks, uint32_t frames) {
  std::lock_guard<std::mutex> g(fM);
  fPlayed.push_back({peaks, frames});
  fPlayedFrames += frames;
  // Keep the newest packets that make up at least fMeterFrames frames.
  while (fPlayed.size() > 1 && fPlayedFrames - fPlayed.front().frames >= fMeterFrames) {
    // With fMeterFrames 1000 and packets of 480, three stay (1440 - 480 = 960 is too few); a
    // fourth makes 1920, and dropping the oldest leaves 1440.
    fPlayedFrames -= fPlayed.front().frames;
    fPlayed.pop_front();
  }
}

void AudioEndpoint::MeterIdle() {
  std::lock_guard<std::mutex> g(fM);
  fPlayed.clear();
  fPlayedFrames = 0;
}

}  // namespace tw::audio
