#pragma once
// What the users of a device's buffer callbacks (the recorder and the delayed
// player) have in common: the registry their callback looks them up in, the
// FIFO of buffer references they keep their buffers in, and the peak levels
// of the buffers that pass through.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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
// empty are reported as -11 and -12, the codes of the recorder and the player.
template <int N>
struct BlockPtrFifo {
  uint16_t Entries = 0;
  uint16_t Head = 0;  // where the next one is added
  uint16_t Tail = 0;  // where the next one is taken
  void* Blocks[N] = {};

  void Clear() { Entries = Head = Tail = 0; }

  // At the end; 0, or -11 when full.
  int Add(void* block) {
    if (Entries >= N) return -11;
    Blocks[Head] = block;
    Head = uint16_t((Head + 1) % N);
    ++Entries;
    return 0;
  }

  // Back at the front; 0, or -11 when full.
  int AddFirst(void* block) {
    if (Entries >= N) return -11;
    Tail = uint16_t((Tail + N - 1) % N);
    Blocks[Tail] = block;
    ++Entries;
    return 0;
  }

  // From the front; 0, or -12 when empty.
  int Take(void** block) {
    if (Entries == 0) return -12;
    *block = Blocks[Tail];
    Blocks[Tail] = nullptr;
    Tail = uint16_t((Tail + 1) % N);
    --Entries;
    return 0;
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

}  // namespace tw::audio
