#pragma once
// What the users of a device's buffer callbacks (the recorder and the delayed
// player) have in common: the registry their callback looks them up in, the
// thread they run the device on and the device's notifications they keep
// (DeviceClient), the blocks they hand the device and the rates and sizes
// they take, the FIFO of buffer references they keep their blocks in, and
// the peak levels of the buffers that pass through.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/ClientCodes.h"

namespace tw {
class TWorkerThread;
}  // namespace tw

namespace tw::audio {

// The live objects of one kind, each under an id of its own. A device
// callback carries only the id and looks its object up here, so that a late
// notification for an object that is gone is dropped.
template <class T>
class LiveRegistry {
 public:
  static uint64_t Add(T* object) {
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.m);
    uint64_t id = s.nextId++;
    s.live[id] = object;
    return id;
  }

  static void Remove(uint64_t id) {
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.m);
    s.live.erase(id);
  }

  static size_t Count() {
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.m);
    return s.live.size();
  }

  // Calls f(object) with the registry locked, when the id is still live: the
  // object cannot leave the registry (and so not be destroyed) meanwhile.
  template <class F>
  static void With(uint64_t id, F&& f) {
    State& s = TheState();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.live.find(id);
    if (it != s.live.end()) f(it->second);
  }

 private:
  struct State {
    std::mutex m;
    std::unordered_map<uint64_t, T*> live;
    uint64_t nextId = 1;
  };
  static State& TheState() {
    static State* s = new State;  // never freed: device threads may look it up during exit
    return *s;
  }
};

// A FIFO of N buffer references; Head and Tail wrap from N - 1 to 0. Full and
// empty are reported as kClientFifoFull and kClientFifoEmpty, the codes of
// the recorder and the player.
template <int N>
struct BlockPtrFifo {
  uint16_t Entries = 0;
  uint16_t Head = 0;  // where the next one is added
  uint16_t Tail = 0;  // where the next one is taken
  void* Blocks[N] = {};

  void Clear() { Entries = Head = Tail = 0; }

  // At the end; kClientOk, or kClientFifoFull.
  int Add(void* block) {
    if (Entries >= N) return kClientFifoFull;
    Blocks[Head] = block;
    Head = uint16_t((Head + 1) % N);
    ++Entries;
    return kClientOk;
  }

  // Back at the front; kClientOk, or kClientFifoFull.
  int AddFirst(void* block) {
    if (Entries >= N) return kClientFifoFull;
    Tail = uint16_t((Tail + N - 1) % N);
    Blocks[Tail] = block;
    ++Entries;
    return kClientOk;
  }

  // From the front; kClientOk, or kClientFifoEmpty.
  int Take(void** block) {
    if (Entries == 0) return kClientFifoEmpty;
    *block = Blocks[Tail];
    Blocks[Tail] = nullptr;
    Tail = uint16_t((Tail + 1) % N);
    --Entries;
    return kClientOk;
  }
};

// The peaks of `bytes` bytes of 16-bit little-endian samples: the magnitude of
// every even-numbered sample goes into peak[0] (left), of every odd-numbered
// one into peak[1] (right); -32768 counts as 32767. With `mono` both peaks
// become the larger of the two.
void Pcm16Peaks(const uint8_t* data, uint32_t bytes, bool mono, int peak[2]);

// Merges new peaks into levels that a reader takes: when `read` is set the
// levels are replaced and `read` is cleared; otherwise each level rises to its
// peak when that is larger.
void MergePeakLevels(std::atomic<int>& left, std::atomic<int>& right, std::atomic<bool>& read, const int peak[2]);

// A block of a device client: the device's buffer over the client's bytes.
// A client's blocks derive from it; the buffer's user value points back at it.
struct ClientBlock {
  AudioBuffer header;
  std::vector<uint8_t> data;
};

// The sample rates a client's device runs at, and the sizes of its blocks.
constexpr uint32_t kClientMinRate = 7200, kClientMaxRate = 48000;
constexpr uint64_t kClientMinBlockBytes = 512, kClientMaxBlockBytes = 32768;
inline bool ClientRateTaken(uint32_t rate) { return rate >= kClientMinRate && rate <= kClientMaxRate; }
inline bool ClientBlockTaken(uint64_t bytes) { return bytes >= kClientMinBlockBytes && bytes <= kClientMaxBlockBytes; }

// Prepares blocks of `size` bytes on `device` and appends them to `blocks`
// until there are `count` of them or the device refuses one. kClientOk, or
// when the device refused one before there were four (none is kept then)
// kClientNotAvailable for a closed device and kClientNoMemory for any other
// refusal.
template <class Block>
int PrepareBlocks(AudioDevice& device, uint64_t count, uint32_t size, std::vector<std::unique_ptr<Block>>& blocks) {
  while (blocks.size() < count) {
    auto blk = std::make_unique<Block>();
    blk->data.assign(size, 0);
    blk->header.data = blk->data.data();
    blk->header.length = size;
    blk->header.user = reinterpret_cast<uintptr_t>(static_cast<ClientBlock*>(blk.get()));
    const AudioResult r = device.Prepare(&blk->header);
    if (r != AudioResult::Ok) {
      if (blocks.size() >= 4) return kClientOk;
      for (auto& b : blocks) device.Unprepare(&b->header);
      blocks.clear();
      return r == AudioResult::InvalidHandle ? kClientNotAvailable : kClientNoMemory;
    }
    blocks.push_back(std::move(blk));
  }
  return kClientOk;
}

// The thread a device client opens, runs and closes its device on, whose
// done handler tells the client's owner: a worker (platform/thread), held
// here so that the headers of the clients' users need not see it. The
// client's destructor asks it to stop and joins it, then leaves the
// registry, before the client's fields go.
class ClientThread {
 public:
  // Asked to stop; ended (its done handler has run); waited for up to ms,
  // true when it has ended.
  bool Terminated() const;
  bool Finished() const;
  bool WaitFor(uint32_t ms);

 protected:
  ClientThread();
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
  TWorkerThread& Worker() const { return *fWorker; }

 private:
  const std::unique_ptr<TWorkerThread> fWorker;
};

// What a device client keeps of its device's notifications: the device is
// open, it failed, and the peak levels of the buffers that pass. Its callback
// carries only the client's id and finds the client in a registry of the
// live clients of its kind, so that a late notification for a client that is
// gone is dropped.
template <class Client>
class DeviceClient : public ClientThread {
 public:
  // Live clients of this kind.
  static size_t LiveCount() { return Registry::Count(); }

 protected:
  DeviceClient() : fClientId(Registry::Add(this)) {}
  virtual ~DeviceClient() { LeaveRegistry(); }

  // No notification reaches the client once this has returned. The client's
  // destructor calls it once its thread has ended, before its fields go.
  void LeaveRegistry() { Registry::Remove(fClientId); }
  // The callback to open the device with.
  DeviceCallback Callback() const {
    const uint64_t id = fClientId;
    return [id](DeviceEvent ev, AudioBuffer* b) { Registry::With(id, [&](DeviceClient* c) { c->Note(ev, b); }); };
  }
  // On the device's thread, after the flags have taken the notification:
  // what the client does with it; block is the client's block of a Data
  // notification (never null for one), else null.
  virtual void DeviceNotify(DeviceEvent ev, ClientBlock* block) = 0;

  // Merges the peaks of 16-bit samples into the levels.
  void AddPeaks(const uint8_t* data, uint32_t bytes, bool mono) {
    int peak[2];
    Pcm16Peaks(data, bytes, mono, peak);
    MergePeakLevels(fLeftLevel, fRightLevel, fLevelRead, peak);
  }
  // The levels gathered since the previous call; marks them read.
  void TakeLevels(int& left, int& right) {
    left = fLeftLevel.load();
    right = fRightLevel.load();
    fLevelRead = true;
  }
  void ClearLevels() { fLeftLevel = fRightLevel = 0; }

  std::atomic<bool> fDeviceOpen{false};    // between the Open and the Close notification
  std::atomic<bool> fDeviceFailed{false};  // the device sent Error

 private:
  using Registry = LiveRegistry<DeviceClient>;

  void Note(DeviceEvent ev, AudioBuffer* b) {
    switch (ev) {
      case DeviceEvent::Open: fDeviceOpen = true; break;
      case DeviceEvent::Close: fDeviceOpen = false; break;
      case DeviceEvent::Error: fDeviceFailed = true; break;
      case DeviceEvent::Data:
        if (!b || !b->user) return;  // no block of the client
        DeviceNotify(ev, reinterpret_cast<ClientBlock*>(b->user));
        return;
    }
    DeviceNotify(ev, nullptr);
  }

  const uint64_t fClientId;
  std::atomic<int> fLeftLevel{0}, fRightLevel{0};
  std::atomic<bool> fLevelRead{true};
};

}  // namespace tw::audio
