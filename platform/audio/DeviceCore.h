#pragma once
// What the devices of both backends share: the device thread, the callback,
// the queue of the owner's buffers and the requests the owner's calls leave
// for the thread (start or pause, reset, close), and the owner's calls
// themselves (DeviceShell, InputCore, OutputCore), so that a device class
// holds only its own loop and its own state.
//
// A device derives from InputCore or OutputCore, starts its thread with
// StartThread once it is set up and calls Shutdown in its destructor. The
// thread runs the device's Run, which calls HandleResets.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/AudioDevice.h"
#include "platform/thread/WorkerThread.h"

namespace tw::audio {

// Calls the owner's callback; a callback's failure must not end the device thread.
void SafeCall(const DeviceCallback& cb, DeviceEvent ev, AudioBuffer* b);

class DeviceCore {
 protected:
  DeviceCore(const PcmFormat& f, DeviceCallback cb) : fFormat(f), fCallback(std::move(cb)) {}
  virtual ~DeviceCore() = default;

  // Starts the thread on Run.
  void StartThread();
  // Marks the device closed, ends the thread and then calls Stopped; once.
  void Shutdown();
  // The owner's Reset: carried out by the thread (at once when called on the
  // thread itself); returns when it is done.
  AudioResult RequestReset();
  // The owner's Close: InvalidHandle when closed, StillPlaying while the
  // device holds buffers; else ends the thread and sends Close.
  AudioResult CloseDevice();
  // The owner's AddBuffer (fill: what the buffer recorded before is
  // cleared) or Write: queues a prepared buffer unless Admit refuses it.
  AudioResult QueueBuffer(AudioBuffer* b, bool fill);
  // A request of the owner for the thread: set(), with fM held, unless the
  // device is closed; then wakes the thread.
  template <class F>
  AudioResult Request(F&& set) {
    std::lock_guard<std::mutex> lk(fM);
    if (fClosed) return AudioResult::InvalidHandle;
    set();
    fCv.notify_all();
    return AudioResult::Ok;
  }
  // On the thread, with fM held: carries out the resets asked for; true when there were any.
  bool HandleResets(std::unique_lock<std::mutex>& lk);
  // Sends an event with fM released for the call.
  void Notify(std::unique_lock<std::mutex>& lk, DeviceEvent ev, AudioBuffer* b);
  // Hands buffers back (Data), in order, with fM released for the calls.
  void HandBack(std::unique_lock<std::mutex>& lk, std::deque<AudioBuffer*> buffers);
  // Keeps the device's words for a failure (ErrorText) and sends Error.
  void ReportError(std::unique_lock<std::mutex>& lk, std::string text);
  std::string CoreErrorText() const;
  void SendOpen() { SafeCall(fCallback, DeviceEvent::Open, nullptr); }

  // The device's own loop, on its thread, until fQuit. What escapes it ends
  // the device with an Error.
  virtual void Run() = 0;
  // With fM held, before a buffer is queued: Ok, or why the device does not take it.
  virtual AudioResult Admit(AudioBuffer*) { return AudioResult::Ok; }
  // With fM held: the device holds this buffer (or any buffer) of the owner.
  virtual bool HoldsBuffer(const AudioBuffer* b) const;
  virtual bool HoldsBuffers() const { return !fQueue.empty(); }
  // With fM held: hands back every buffer the device holds (the callbacks run without fM).
  virtual void DoReset(std::unique_lock<std::mutex>& lk);
  // After the thread has ended: releases what the device has open.
  virtual void Stopped() {}

  const PcmFormat fFormat;
  const DeviceCallback fCallback;
  std::mutex fM;
  std::condition_variable fCv;
  bool fClosed = false, fQuit = false, fThreadEnded = false;
  uint64_t fResetRequests = 0, fResetsDone = 0;
  std::deque<AudioBuffer*> fQueue;  // the owner's buffers, in the order they came

 private:
  // On the thread, after Run: a failure that escaped it is the device's
  // Error; then the thread has ended.
  void ThreadEnded();
  bool OnThread() const { return std::this_thread::get_id() == fThreadId.load(); }

  TWorkerThread fThread;
  std::atomic<std::thread::id> fThreadId{};
  mutable std::mutex fErrorM;
  std::string fErrorText;
};

// The owner's calls that inputs and outputs share.
template <class Device>
class DeviceShell : public Device, protected DeviceCore {
 public:
  const PcmFormat& Format() const override { return fFormat; }
  AudioResult Unprepare(AudioBuffer* b) override {
    std::lock_guard<std::mutex> lk(fM);
    return HoldsBuffer(b) ? AudioResult::StillPlaying : AudioDevice::Unprepare(b);
  }
  AudioResult Reset() override { return RequestReset(); }
  AudioResult Close() override { return CloseDevice(); }
  std::string ErrorText() const override { return CoreErrorText(); }
  using DeviceCore::SendOpen;

 protected:
  DeviceShell(const PcmFormat& f, DeviceCallback cb) : DeviceCore(f, std::move(cb)) {}
};

// The owner's calls of an input.
class InputCore : public DeviceShell<InputDevice> {
 public:
  AudioResult AddBuffer(AudioBuffer* b) override { return QueueBuffer(b, true); }
  AudioResult Start() override { return SetStarted(true); }
  AudioResult Stop() override { return SetStarted(false); }

 protected:
  using DeviceShell::DeviceShell;
  // On the thread, with fM held, when the capture stops: hands back the
  // buffer being filled with what it holds.
  void HandBackPartBuffer(std::unique_lock<std::mutex>& lk);
  // With fM held, before frames go into an empty buffer: tells it the frames
  // lost before them.
  void TellLostFrames(AudioBuffer* b);

  bool fStartRequested = false;
  int64_t fLostFrames = 0;  // lost and not yet told in a buffer

 private:
  AudioResult SetStarted(bool on) {
    return Request([&] { fStartRequested = on; });
  }
};

// The owner's calls of an output, which opens paused.
class OutputCore : public DeviceShell<OutputDevice> {
 public:
  AudioResult Write(AudioBuffer* b) override { return QueueBuffer(b, false); }
  AudioResult Pause() override { return SetPaused(true); }
  AudioResult Restart() override { return SetPaused(false); }

 protected:
  using DeviceShell::DeviceShell;
  // With fM held, before fPauseRequested takes `on`.
  virtual void PauseRequested(bool /*on*/) {}

  bool fPauseRequested = true;

 private:
  AudioResult SetPaused(bool on) {
    return Request([&] {
      PauseRequested(on);
      fPauseRequested = on;
    });
  }
};

}  // namespace tw::audio
