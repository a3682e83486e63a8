/*
 * Forwards the client's thread queries to its worker and measures sample peaks, which are merged
 * into atomic levels without a lock.
 */
#include "platform/audio/DeviceClient.h"

#include <algorithm>

#include "platform/thread/WorkerThread.h"

namespace tw::audio {

namespace {

void RaiseTo(std::atomic<int>& level, int peak) {
  int cur = level.load();
  // A failed exchange reloads cur, so the peak is compared again with the newer level and a larger
  // one is not lowered.
  while (peak > cur && !level.compare_exchange_weak(cur, peak)) {
  }
}

}  // namespace

ClientThread::ClientThread() : fWorker(std::make_unique<TWorkerThread>()) {}
// Defined here because deleting the worker needs its complete type, which the header only
// declares.
ClientThread::~ClientThread() = default;
bool ClientThread::Terminated() const { return fWorker->Terminated(); }
bool ClientThread::Finished() const { return fWorker->Finished(); }
bool ClientThread::WaitFor(uint32_t ms) { return fWorker->WaitFor(ms); }

void Pcm16Peaks(const uint8_t* data, uint32_t bytes, bool mono, int peak[2]) {
  peak[0] = peak[1] = 0;
  for (uint32_t i = 0, n = bytes / 2; i < n; ++i) {
    int v = int16_t(uint16_t(data[2 * i] | (data[2 * i + 1] << 8)));
    int mag = v < 0 ? std::min(-v, 32767) : v;
    if (mag > peak[i & 1]) peak[i & 1] = mag;
  }
  if (mono) peak[0] = peak[1] = std::max(peak[0], peak[1]);
}

void MergePeakLevels(std::atomic<int>& left, std::atomic<int>& right, std::atomic<bool>& read, const int peak[2]) {
  if (read.load()) {
    left = peak[0];
    right = peak[1];
    read = false;
  } else {
    RaiseTo(left, peak[0]);
    RaiseTo(right, peak[1]);
  }
}

}  // namespace tw::audio
