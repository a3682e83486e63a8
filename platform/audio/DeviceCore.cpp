/*
 * Connects the owner's calls with the device's thread through state guarded by fM: calls queue
 * buffers or leave requests and wake the thread through fCv, and the thread answers through the
 * callback. fM is not held while a callback runs, so the callback may call back into the device,
 * and queue and flags may have changed when it returns. Once Shutdown has set fClosed, queueing,
 * reset and close return InvalidHandle.
 */
#include "platform/audio/DeviceCore.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tw::audio {

void SafeCall(const DeviceCallback& cb, DeviceEvent ev, AudioBuffer* b) {
  if (!cb) return;
  try {
    cb(ev, b);
  } catch (...) {
    // A callback's failure must not end the device thread; the failure is
    // the owner's, told by the owner's own code.
  }
}

void DeviceCore::StartThread() {
  fThread.Start(
      [this] {
        fThreadId = std::this_thread::get_id();
        Run();
      },
      [this] { ThreadEnded(); });
}

void DeviceCore::ThreadEnded() {
  std::unique_lock<std::mutex> lk(fM);
  if (const std::exception_ptr escaped = fThread.Escaped()) {
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      // Reported below as the device's Error, without words of its own.
    }
    ReportError(lk, "the sound device's thread failed: " + why);
  }
  // Set after a normal end too, since it releases a RequestReset whose reset the thread will no
  // longer carry out.
  fThreadEnded = true;
  fCv.notify_all();
}

void DeviceCore::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(fM);
    if (fClosed) return;
    fClosed = true;
    fQuit = true;
    fCv.notify_all();
  }
  // fM must be free here, because ThreadEnded takes it before the thread can finish.
  fThread.Join();
  Stopped();
}

AudioResult DeviceCore::RequestReset() {
  std::unique_lock<std::mutex> lk(fM);
  if (fClosed) return AudioResult::InvalidHandle;
  // A reset called from a callback on the device's thread would otherwise wait for itself.
  if (OnThread()) {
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
    b->capturedAt = 0;
  }
  fQueue.push_back(b);
  fCv.notify_all();
  return AudioResult::Ok;
}

bool DeviceCore::HoldsBuffer(const AudioBuffer* b) const {
  return std::find(fQueue.begin(), fQueue.end(), b) != fQueue.end();
}

// The queue is emptied before the callbacks run, so a buffer that a callback queues again stays
// queued instead of coming back in the same reset.
void DeviceCore::DoReset(std::unique_lock<std::mutex>& lk) { HandBack(lk, std::exchange(fQueue, {})); }

bool DeviceCore::HandleResets(std::unique_lock<std::mutex>& lk) {
  if (fResetsDone >= fResetRequests) return false;
  // Read before DoReset, which lets go of fM during callbacks: if request 3 arrives while 2 is
  // carried out, fResetsDone becomes 2 and the next call serves 3.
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
    // The text is stored before Error is sent, so the callback can already read it.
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
  // Taken off the queue first, so the device no longer counts it as held when the callback gets
  // it.
  AudioBuffer* b = fQueue.front();
  fQueue.pop_front();
  Notify(lk, DeviceEvent::Data, b);
}

void InputCore::TellLostFrames(AudioBuffer* b) {
  // A loss is told only in a buffer that is still empty, as it lies before the first frame;
  // otherwise it waits for the next one.
  if (b->bytesRecorded != 0 || fLostFrames <= 0) return;
  b->framesLost = uint32_t(std::min<int64_t>(fLostFrames, UINT32_MAX));
  fLostFrames = 0;
}

}  // namespace tw::audio
