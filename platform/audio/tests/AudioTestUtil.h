/*
 * Records what a device tells its callback and supplies the buffers to give it. The collector
 * copies returned bytes under its mutex and signals a condition variable, on which the waiting
 * methods sleep; the sample helpers turn the copies back into 16-bit values. Both the collector
 * and the buffers are used by pointer, so a test must keep them alive longer than the device.
 */
#pragma once
// Collects what a device reports through its callback.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/audio/AudioDevice.h"

namespace tw::audio::testutil {

struct Collector {
  struct Returned {
    AudioBuffer* buffer;
    std::vector<uint8_t> bytes;  // what it held when it came back
    std::chrono::steady_clock::time_point at;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Returned> data;
  int opens = 0, closes = 0, errors = 0;

  DeviceCallback Callback() {
    return [this](DeviceEvent ev, AudioBuffer* b) {
      std::lock_guard<std::mutex> g(m);
      switch (ev) {
        case DeviceEvent::Open: ++opens; break;
        case DeviceEvent::Close: ++closes; break;
        case DeviceEvent::Error: ++errors; break;
        case DeviceEvent::Data: {
          // Played buffers have nothing recorded, so their full length is copied. The same happens
          // to an input buffer that Reset returns empty.
          uint32_t n = b->bytesRecorded ? b->bytesRecorded : b->length;
          // Copied at once, because the owner may queue the buffer again and have it overwritten.
          data.push_back({b, std::vector<uint8_t>(b->data, b->data + n), std::chrono::steady_clock::now()});
          break;
        }
      }
      cv.notify_all();
    };
  }
  // Waits until `count` buffers came back; false on time-out.
  bool WaitData(size_t count, int timeoutMs) {
    // Counts from the collector's start, not from this call: after three buffers, waiting for one
    // more takes a count of 4.
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return data.size() >= count; });
  }
  bool WaitErrors(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return errors >= count; });
  }
  size_t DataCount() {
    std::lock_guard<std::mutex> g(m);
    return data.size();
  }
};

// Buffers owned by a test.
struct Buffers {
  std::vector<std::vector<uint8_t>> memory;
  std::vector<AudioBuffer> headers;
  Buffers(size_t count, uint32_t bytes) : memory(count, std::vector<uint8_t>(bytes)), headers(count) {
    for (size_t i = 0; i < count; ++i) {
      // Points into this object's own memory; a copy of the struct would still point at the
      // original's.
      headers[i].data = memory[i].data();
      headers[i].length = bytes;
      headers[i].user = i;
    }
  }
};

// The index counts samples, not bytes, and is not checked: index 3 reads bytes 6 and 7, in the
// machine's byte order.
inline int16_t SampleAt(const std::vector<uint8_t>& bytes, size_t index) {
  int16_t v;
  std::memcpy(&v, bytes.data() + 2 * index, 2);
  return v;
}

// Interleaved samples of everything that came back, in order.
inline std::vector<int16_t> Samples(const std::vector<Collector::Returned>& data) {
  std::vector<int16_t> out;
  for (auto& r : data)
    for (size_t i = 0; i < r.bytes.size() / 2; ++i) out.push_back(SampleAt(r.bytes, i));
  return out;
}

}  // namespace tw::audio::testutil
