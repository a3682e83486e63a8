#include "platform/audio/DeviceCore.h"

#include <algorithm>
#include <utility>

namespace tw::audio {

void SafeCall(const DeviceCallback& cb, DeviceEvent ev, AudioBuffer* b) {
  if (!cb) return;
  try {
    cb(ev, b);
  } catch (...) {
    // A callback's failure must not end the device thread.
  }
}

void DeviceCore::StartThread() {
  fThread = std::thread([this] {
    Run();
    std::lock_guard<std::mutex> lk(fM);
    fThreadEnded = true;
    fCv.notify_all();
  });
}

void DeviceCore::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(fM);
    if (fClosed) return;
    fClosed = true;
    fQuit = true;
    fCv.notify_all();
  }
  if (fThread.joinable()) fThread.join();
  Stopped();
}

AudioResult DeviceCore::RequestReset() {
  std::unique_lock<std::mutex> lk(fM);
  if (fClosed) return AudioResult::InvalidHandle;
  if (std::this_thread::get_id() == fThread.get_id()) {
    DoReset(lk);
    return AudioResult::Ok;
  }
  uint64_t want = ++fResetRequests;
  fCv.notify_all();
  fCv.wait(lk, [&] { return fResetsDone >= want || fThreadEnded; });
  return AudioResult::Ok;
}

AudioResult DeviceCore::CloseDevice() {
  {
    std::lock_guard<std::mutex> lk(fM);
    if (fClosed) return AudioResult::InvalidHandle;
    if (HoldsBuffers()) return AudioResult::StillPlaying;
  }
  Shutdown();
  SafeCall(fCallback, DeviceEvent::Close, nullptr);
  return AudioResult::Ok;
}

AudioResult DeviceCore::QueueBuffer(AudioBuffer* b, bool fill) {
  std::lock_guard<std::mutex> lk(fM);
  if (fClosed) return AudioResult::InvalidHandle;
  if (!b || !b->prepared) return AudioResult::Unprepared;
  const AudioResult r = Admit(b);
  if (r != AudioResult::Ok) return r;
  if (fill) {
    b->bytesRecorded = 0;
    b->framesLost = 0;
  }
  fQueue.push_back(b);
  fCv.notify_all();
  return AudioResult::Ok;
}

bool DeviceCore::HoldsBuffer(const AudioBuffer* b) const {
  return std::find(fQueue.begin(), fQueue.end(), b) != fQueue.end();
}

void DeviceCore::DoReset(std::unique_lock<std::mutex>& lk) { HandBack(lk, std::exchange(fQueue, {})); }

bool DeviceCore::HandleResets(std::unique_lock<std::mutex>& lk) {
  if (fResetsDone >= fResetRequests) return false;
  uint64_t upTo = fResetRequests;
  DoReset(lk);
  fResetsDone = upTo;
  fCv.notify_all();
  return true;
}

void DeviceCore::Notify(std::unique_lock<std::mutex>& lk, DeviceEvent ev, AudioBuffer* b) {
  lk.unlock();
  SafeCall(fCallback, ev, b);
  lk.lock();
}

void DeviceCore::HandBack(std::unique_lock<std::mutex>& lk, std::deque<AudioBuffer*> buffers) {
  if (buffers.empty()) return;
  lk.unlock();
  for (AudioBuffer* b : buffers) SafeCall(fCallback, DeviceEvent::Data, b);
  lk.lock();
}

void DeviceCore::ReportError(std::unique_lock<std::mutex>& lk, std::string text) {
  {
    std::lock_guard<std::mutex> g(fErrorM);
    fErrorText = std::move(text);
  }
  Notify(lk, DeviceEvent::Error, nullptr);
}

std::string DeviceCore::CoreErrorText() const {
  std::lock_guard<std::mutex> g(fErrorM);
  return fErrorText;
}

void InputCore::HandBackPartBuffer(std::unique_lock<std::mutex>& lk) {
  if (fQueue.empty() || fQueue.front()->bytesRecorded == 0) return;
  AudioBuffer* b = fQueue.front();
  fQueue.pop_front();
  Notify(lk, DeviceEvent::Data, b);
}

void InputCore::TellLostFrames(AudioBuffer* b) {
  if (b->bytesRecorded != 0 || fLostFrames <= 0) return;
  b->framesLost = uint32_t(std::min<int64_t>(fLostFrames, UINT32_MAX));
  fLostFrames = 0;
}

}  // namespace tw::audio
