#pragma once
// What the devices of both backends share: the device thread, the callback
// and the requests the owner's calls leave for the thread (reset, close).
//
// A device derives from its InputDevice/OutputDevice and from DeviceCore,
// starts fThread in its constructor and calls Shutdown in its destructor
// (the thread runs the device's own loop, which calls HandleResets).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/audio/AudioDevice.h"

namespace tw::audio {

// Calls the owner's callback; a callback's failure must not end the device thread.
void SafeCall(const DeviceCallback& cb, DeviceEvent ev, AudioBuffer* b);

class DeviceCore {
 protected:
  DeviceCore(const PcmFormat& f, DeviceCallback cb) : fFormat(f), fCallback(std::move(cb)) {}
  virtual ~DeviceCore() = default;

  // Marks the device closed, ends the thread and then calls Stopped; once.
  void Shutdown();
  // The owner's Reset: carried out by the thread (at once when called on the
  // thread itself); returns when it is done.
  AudioResult RequestReset();
  // The owner's Close: InvalidHandle when closed, StillPlaying while the
  // device holds buffers; else ends the thread and sends Close.
  AudioResult CloseDevice();
  // On the thread, with fM held: carries out the resets asked for; true when there were any.
  bool HandleResets(std::unique_lock<std::mutex>& lk);
  // Sends an event with fM released for the call.
  void Notify(std::unique_lock<std::mutex>& lk, DeviceEvent ev, AudioBuffer* b);
  void SendOpen() { SafeCall(fCallback, DeviceEvent::Open, nullptr); }

  // With fM held: hands back every buffer the device holds (the callbacks run without fM).
  virtual void DoReset(std::unique_lock<std::mutex>& lk) = 0;
  // With fM held: the device holds buffers of the owner.
  virtual bool HoldsBuffers() const = 0;
  // After the thread has ended: releases what the device has open.
  virtual void Stopped() {}

  const PcmFormat fFormat;
  const DeviceCallback fCallback;
  std::mutex fM;
  std::condition_variable fCv;
  bool fClosed = false, fQuit = false, fThreadEnded = false;
  uint64_t fResetRequests = 0, fResetsDone = 0;
  std::thread fThread;
};

}  // namespace tw::audio
