#pragma once
// The background thread of one playback: it makes a TWasapiPlayer, plays
// the stream to its end (or until Terminate), keeps the play position for
// the user interface, and reads the endpoint's peak meter through a mixer.
//
// The owner starts the thread, may Terminate it from any thread, and joins
// it (WaitFor, or the destructor, which terminates first). The position and
// level fields are atomics that the owner's thread reads while the player
// thread writes them. A Terminate before the player exists is kept: the
// thread tests its own abort flag before it plays and hands it to the
// player, so a stop is never lost.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/DataStream.h"
#include "client/audio/Vis78Mixer.h"
#include "client/audio/WasapiPlayer.h"
#include "client/audio/WaveFormatExt.h"

namespace tw {

class TWindowsPlayerThread {
 public:
  // Keeps the arguments (the format is copied; the stream is the thread's,
  // freed exactly once, when freeStream is set); makes the mixer of the
  // endpoint ("" the default render device). Nothing runs before Start.
  TWindowsPlayerThread(const std::string& playerEndpointId, bool shared, const TWaveFormatEXT& format,
                       TDataStream* stream, bool freeStream);
  // Terminates and joins the thread; frees a stream that never reached a player.
  ~TWindowsPlayerThread();
  TWindowsPlayerThread(const TWindowsPlayerThread&) = delete;
  TWindowsPlayerThread& operator=(const TWindowsPlayerThread&) = delete;

  // Runs the thread; raises std::system_error when no thread can be made.
  void Start();
  // Stops the playback soon: aborts the player (now or, when it does not
  // exist yet, as soon as it does) and marks the thread terminated.
  void Terminate();
  bool Terminated() const { return fTerminated; }
  // Joins the thread (at once when it never started).
  void WaitFor();
  // The thread is done playing (its end handler may still be running).
  bool Finished() const { return fFinished; }

  // Called on the player thread as its last act, unless cleared before.
  void SetOnTerminate(std::function<void()> handler);

  // Refreshes the levels from the endpoint's peak meter (owner's thread).
  void UpdateVolumeLevels();
  int LastLeftLevel() const { return fLastLeftBlockLevel; }
  int LastRightLevel() const { return fLastRightBlockLevel; }
  int64_t CurrentPosition() const { return fCurrentPosition; }
  // Milliseconds (ties to even) and day fraction of the position; 0 while
  // the byte rate is at most 1.
  uint32_t PlayTimeMS() const;
  double PlayTime() const;
  // The player's result once the thread has ended.
  int32_t PlayerResult() const { return fPlayerResult; }
  // Why the player failed (the device and the system's reason), once the
  // thread has ended; empty when it played or was stopped.
  std::string PlayerErrorText() const;

 private:
  void Execute();
  void PlayerReadStatus(int64_t bytesPerSecond, int64_t currentBytesRead);

  std::atomic<int> fLastLeftBlockLevel{0};
  std::atomic<int> fLastRightBlockLevel{0};
  std::atomic<int64_t> fCurrentPosition{0};
  std::atomic<double> fStreamBytesPerSecond{0};
  const bool fFreeStream;
  const bool fShared;
  TWaveFormatEXT fFormat;
  TDataStream* fStream;
  bool fStreamHandedOver = false;  // the player has taken the stream
  const std::string fPlayerEndpointId;
  std::unique_ptr<TVis78Mixer> Mixer;

  mutable std::mutex fPlayerM;  // Player, fOnTerminate, fPlayerErrorText
  TWasapiPlayer* Player = nullptr;
  std::function<void()> fOnTerminate;
  std::string fPlayerErrorText;
  std::atomic<bool> fAbort{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<int32_t> fPlayerResult{0};
  std::thread fThread;
};

}  // namespace tw
