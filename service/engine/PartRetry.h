#pragma once
// The retries of the engine. A recorder or an archiver that ends on a
// failure that can pass (a device that went away, a full disk) is started
// again by the engine at its retry interval, on every status refresh, until
// a try records or archives again. Through the tries its status stays
// failed with the failure's code and text; its return is logged once. A
// part stopped on request is not tried again until it is started again.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/engine/ArchiveStatus.h"
#include "shared/config/ChannelRef.h"

namespace tw {

// What the engine knows of an archiver or a recorder beyond its group
// module: it ended on a failure and has not worked since, and when to try
// again.
struct TPartRetry {
  bool Failing = false;
  bool Held = false;    // stopped on request: not tried until started again
  bool Trying = false;  // a part started by a try runs
  uint32_t NextTryMs = 0;
  int ErrorCode = 0;
  std::string ErrorText;
  // The part has ended on a failure (the first time, or a try that
  // failed) with this code and text (an empty text keeps the one before):
  // true when the next try is due at `now`.
  bool Ended(uint32_t now, uint32_t retryMs, int code, const std::string& text);
};

// How one look at a part sees it; each is asked only when the look needs it.
struct TPartProbe {
  std::function<bool()> Running;
  // Running: it has recorded or archived since its start.
  std::function<bool()> Worked;
  // Not running: the code its last run ended with (0: no failure).
  std::function<int()> ErrorCode;
  std::function<std::string()> ErrorText;
  // Starts the part again: true when the try is under way, false when it
  // failed at once (the next try then comes after the retry interval).
  std::function<bool()> TryAgain;
  // A failing part works again (logged once).
  std::function<void()> Recovered;
};

// The retry records of the eight recorders and sixteen archivers, under one
// lock (taken after the engine's status lock, never before it).
class TPartRetries {
 public:
  // A part started on request (its failures are tried again) or stopped on
  // request (held: no more tries until it is started again).
  void RecorderRequested(int group, bool held);
  void ArchiverRequested(TChannelRef archiver, bool held);

  // One look at a running engine's part, at `now` (ms tick): a failing part
  // that works again is well; one that ended on a failure is tried again
  // when its try is due. The probe runs under the lock.
  void LookAtRecorder(int group, uint32_t now, uint32_t retryMs, const TPartProbe& probe);
  void LookAtArchiver(TChannelRef archiver, uint32_t now, uint32_t retryMs, const TPartProbe& probe);

  // Puts the failure of each failing part of the group into its status.
  void ShowFailures(int group, TArchiveChannelRecorderStatus& status);

 private:
  void Look(TPartRetry& r, uint32_t now, uint32_t retryMs, const TPartProbe& probe);

  std::mutex fLock;
  std::array<std::array<TPartRetry, kChannelsPerGroup>, kChannelGroupCount> fArchivers;
  std::array<TPartRetry, kChannelGroupCount> fRecorders;
};

}  // namespace tw
