#include "platform/audio/DeviceCore.h"

namespace tw::audio {

void SafeCall(const DeviceCallback& cb, DeviceEvent ev, AudioBuffer* b) {
  if (!cb) return;
  try {
    cb(ev, b);
  } catch (...) {
    // A callback's failure must not end the device thread.
  }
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

}  // namespace tw::audio
